// The worst-case depth search: the deepest call chain from one entry, with recursion
// charged a bounded number of times and unknown frames charged a fixed size.
#include <boost/multiprecision/cpp_int.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <random>
#include <unordered_set>

#include "pellam/service/vorrel/quillet/depth_internal.h"
#include "pellam/service/vorrel/quillet/text_util.h"
#include "pellam/service/vorrel/support/json_text.h"

namespace pellam::quillet {

using BigInt = boost::multiprecision::cpp_int;

double py_round1(double x) { return support::py_round(x, 1); }

namespace detail {

IntGraph reachable_graph(const std::string& entry, const CallGraph& call_graph) {
  IntGraph g;
  g.intern(entry);
  for (size_t i = 0; i < g.names.size(); ++i) {
    const auto* list = call_graph.find(g.names[i]);
    if (!list) continue;
    std::vector<int> out;
    out.reserve(list->size());
    for (const auto& c : *list) out.push_back(g.intern(c));
    g.callees[i] = std::move(out);
  }
  return g;
}

GraphIndex::GraphIndex(const CallGraph& call_graph, const FrameSizes& frames) : frame_sizes(&frames) {
  for (const auto& [caller, list] : call_graph) {
    int c = intern(caller);
    std::vector<int> out;
    out.reserve(list.size());
    for (const auto& name : list) out.push_back(intern(name));
    callees[c] = std::move(out);
  }
}

int GraphIndex::intern(const std::string& name) {
  // Most calls name a node met before: the name is copied into the map only when it is new.
  auto [it, fresh] = ids.try_emplace(name, static_cast<int>(names.size()));
  if (fresh) {
    names.push_back(name);
    callees.emplace_back();
    const int64_t* f = frame_sizes->find(name);
    frames.push_back(f ? std::optional<int64_t>(*f) : std::nullopt);
  }
  return it->second;
}

const std::vector<int>& ReachableWalk::from(int entry) {
  if (seen_.size() < index_->names.size()) seen_.resize(index_->names.size(), walk_);
  if (++walk_ == 0) {  // the marks wrapped: none of them may read as this walk's
    std::fill(seen_.begin(), seen_.end(), 0);
    walk_ = 1;
  }
  out_.clear();
  stack_.assign(1, entry);
  while (!stack_.empty()) {
    int v = stack_.back();
    stack_.pop_back();
    if (seen_[v] == walk_) continue;
    seen_[v] = walk_;
    out_.push_back(v);
    const auto& list = index_->callees[v];
    for (auto it = list.rbegin(); it != list.rend(); ++it) stack_.push_back(*it);
  }
  return out_;
}

namespace {

// Buffers of the component pass, kept by a caller that runs it many times.
struct TarjanBuffers {
  std::vector<int> index, low, stack;
  std::vector<char> on_stack;
  std::vector<std::pair<int, size_t>> work;
};

// Iterative Tarjan over n nodes whose callee lists callees_of(node) gives.
template <class CalleesOf>
void tarjan(int entry, size_t n, const CalleesOf& callees_of, std::vector<int>& comp, std::vector<int>& completed,
            TarjanBuffers& b) {
  b.index.assign(n, -1);
  b.low.assign(n, 0);
  b.on_stack.assign(n, 0);
  b.stack.clear();
  b.work.clear();
  comp.assign(n, -1);
  completed.clear();
  int counter = 0;
  b.index[entry] = b.low[entry] = counter++;
  b.stack.push_back(entry);
  b.on_stack[entry] = 1;
  b.work.emplace_back(entry, 0);
  while (!b.work.empty()) {
    auto& [node, pos] = b.work.back();
    const auto& list = callees_of(node);
    bool descended = false;
    while (pos < list.size()) {
      int c = list[pos++];
      if (b.index[c] < 0) {
        b.index[c] = b.low[c] = counter++;
        b.stack.push_back(c);
        b.on_stack[c] = 1;
        b.work.emplace_back(c, 0);
        descended = true;
        break;
      }
      if (b.on_stack[c]) b.low[node] = std::min(b.low[node], b.index[c]);
    }
    if (descended) continue;
    int v = node;
    b.work.pop_back();
    if (!b.work.empty()) b.low[b.work.back().first] = std::min(b.low[b.work.back().first], b.low[v]);
    if (b.low[v] == b.index[v]) {
      while (true) {
        int w = b.stack.back();
        b.stack.pop_back();
        b.on_stack[w] = 0;
        comp[w] = b.index[v];
        completed.push_back(w);
        if (w == v) break;
      }
    }
  }
}

}  // namespace

void tarjan(int entry, const std::vector<std::vector<int>>& callees, std::vector<int>& comp,
            std::vector<int>& completed) {
  TarjanBuffers buffers;
  tarjan(
      entry, callees.size(), [&](int v) -> const std::vector<int>& { return callees[v]; }, comp, completed, buffers);
}

namespace {

// An exact integer: 64 bits while they suffice, which they do on real call graphs, and from
// the first sum that would not fit a multiprecision value kept aside in a WideValues, the
// Count holding its place there. Plain data: the summaries and frames a search makes by the
// thousand copy as bytes.
struct Count {
  int64_t small = 0;
  int32_t wide = -1;  // the place of the value in its WideValues; -1: the value is `small`
  static Count of(int64_t v) { return {v, -1}; }
};

// The multiprecision values of one search's counts, and the arithmetic that may make them.
class WideValues {
 public:
  // a += factor * b
  void add_product(Count& a, int64_t factor, const Count& b) {
    int64_t product, sum;
    if (a.wide < 0 && b.wide < 0 && !__builtin_mul_overflow(factor, b.small, &product) &&
        !__builtin_add_overflow(a.small, product, &sum)) [[likely]] {
      a.small = sum;
      return;
    }
    add_wide(a, factor, b);
  }
  void add(Count& a, const Count& b) {
    int64_t sum;
    if (a.wide < 0 && b.wide < 0 && !__builtin_add_overflow(a.small, b.small, &sum)) [[likely]] {
      a.small = sum;
      return;
    }
    add_wide(a, 1, b);
  }
  // A callee's counts taken into its caller's: leaves += callee_leaves, total += callee_total
  // + factor * callee_leaves. One pass while every value stays within 64 bits (no value is
  // kept aside yet, so every place is -1), else the three steps, from the counts as they were.
  void add_callee(Count& leaves, Count& total, int64_t factor, const Count& callee_leaves, const Count& callee_total) {
    int64_t l, t, product;
    if (values_.empty() && !__builtin_add_overflow(leaves.small, callee_leaves.small, &l) &&
        !__builtin_add_overflow(total.small, callee_total.small, &t) &&
        !__builtin_mul_overflow(factor, callee_leaves.small, &product) && !__builtin_add_overflow(t, product, &t))
        [[likely]] {
      leaves.small = l;
      total.small = t;
      return;
    }
    add(leaves, callee_leaves);
    add(total, callee_total);
    add_product(total, factor, callee_leaves);
  }
  BigInt value(const Count& c) const { return c.wide < 0 ? BigInt(c.small) : values_[static_cast<size_t>(c.wide)]; }
  // A count of v. A count copied shares its place, so a new value always takes a new one.
  Count keep(BigInt v) {
    values_.push_back(std::move(v));
    return {0, static_cast<int32_t>(values_.size() - 1)};
  }
  void clear() { values_.clear(); }

 private:
  // Out of line, so that the 64-bit sums above stay small enough to be inlined.
  [[gnu::noinline]] void add_wide(Count& a, int64_t factor, const Count& b) {
    a = keep(value(a) + BigInt(factor) * value(b));
  }

  std::vector<BigInt> values_;
};

struct Summary {
  int64_t depth = 0;
  // The bytes of the deepest chain from node the search knows: `depth` itself while no cycle
  // below was charged whole (`exact`), else a chain of calls below it.
  int64_t known = 0;
  Count leaves, total;
  int node = -1;
  int next = -1;        // summary of the callee the deepest path goes through
  int known_next = -1;  // summary of the callee the known chain goes through
  // node's cycle charged whole: the known chain runs down the cycle's search tree from node
  // to `via`, then calls `back_to` again when that is a member (its end), or leaves the
  // cycle to known_next
  int via = -1, back_to = -1;
  bool recursion = false;  // the path ends with "(recursion)" after node
  // node's recursion cycle charged whole: `next` is a way out of any of its members, and
  // `recursion` says that a back edge's charge was the deepest
  bool whole_cycle = false;
  bool exact = true;
};

struct Key {
  int node;
  uint64_t h1, h2;
  bool operator==(const Key&) const = default;
};

// Memo of a search, by key: open addressing with linear probing, as it is asked on every
// step of the search and nearly always misses. A slot holds a tag of the key's hash and the
// place of the entry, so the slots a probe walks stay few cache lines; the key itself is
// read only when the tags agree.
class Memo {
 public:
  const int* find(const Key& k) const {
    if (slots_.empty()) return nullptr;
    const uint64_t h = hash(k);
    const uint32_t tag = static_cast<uint32_t>(h);
    for (size_t i = (h >> 32) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.entry < 0) return nullptr;
      if (s.tag == tag && entries_[s.entry].is(k)) return &entries_[s.entry].value;
    }
  }
  // Where a key the memo lacks goes; valid while nothing is stored.
  struct Miss {
    size_t slot;
    uint32_t tag;
  };
  // find(k), and where k goes when it is missing.
  const int* find(const Key& k, Miss& miss) const {
    const uint64_t h = hash(k);
    const uint32_t tag = static_cast<uint32_t>(h);
    for (size_t i = (h >> 32) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.entry < 0) {
        miss = {i, tag};
        return nullptr;
      }
      if (s.tag == tag && entries_[s.entry].is(k)) return &entries_[s.entry].value;
    }
  }
  // Stores k, missed at `miss` with nothing stored since, without its value yet (set()
  // gives it): the search takes a key's place when it opens the key and learns the value
  // when it leaves it, and no one asks for the key in between, as its node is on the chain.
  // The number of the entry.
  [[gnu::always_inline]] int place(const Key& k, const Miss& miss) {
    if (count_ == room_) [[unlikely]] {
      emplace(k, -1);
      return static_cast<int>(count_ - 1);
    }
    store(miss.slot, miss.tag, k, -1);
    return static_cast<int>(count_ - 1);
  }
  void set(int entry, int v) { entries_[static_cast<size_t>(entry)].value = v; }
  // Room for n entries in all, made in one step: each step places every entry again.
  void reserve(size_t n) {
    size_t size = slots_.empty() ? 64 : slots_.size();
    while (size < 2 * n) size *= 2;
    if (size > slots_.size()) grow(size);
  }
  // Keeps the first value stored under a key.
  void emplace(const Key& k, int v) {
    if (count_ == room_) grow(slots_.empty() ? 64 : slots_.size() * 2);
    const uint64_t h = hash(k);
    const uint32_t tag = static_cast<uint32_t>(h);
    for (size_t i = (h >> 32) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.entry < 0) {
        store(i, tag, k, v);
        return;
      }
      if (s.tag == tag && entries_[s.entry].is(k)) return;
    }
  }
  size_t size() const { return count_; }
  // f(key, value) for every entry, in the order they were stored.
  template <class F>
  void for_each(F f) const {
    for (size_t e = 0; e < count_; ++e) f(Key{entries_[e].node, entries_[e].h1, entries_[e].h2}, entries_[e].value);
  }
  // Empty, keeping the room: only the slots in use are cleared.
  void clear() {
    for (size_t e = 0; e < count_; ++e) slots_[filled_[e]].entry = -1;
    count_ = 0;
  }

 private:
  struct Slot {
    uint32_t tag = 0;
    int32_t entry = -1;
  };
  static uint64_t hash(int node, uint64_t h1, uint64_t h2) {
    uint64_t h = h1 ^ (h2 * 0x9e3779b97f4a7c15ULL) ^ static_cast<uint64_t>(node);
    return h * 0xbf58476d1ce4e5b9ULL;
  }
  static uint64_t hash(const Key& k) { return hash(k.node, k.h1, k.h2); }
  // Entry number count_ in slot i.
  void store(size_t i, uint32_t tag, const Key& k, int v) {
    slots_[i] = {tag, static_cast<int32_t>(count_)};
    entries_[count_] = {k.h1, k.h2, k.node, v};
    filled_[count_++] = i;
  }
  // Only the slots are made again: the entries keep their order. The entries' room is kept
  // at half the slots, so that a full room says when to grow. The room beyond the entries is
  // left unwritten, so its pages are not faulted in before entries need them.
  void grow(size_t size) {
    slots_.assign(size, Slot{});
    mask_ = slots_.size() - 1;
    auto entries = std::make_unique_for_overwrite<Entry[]>(size / 2);
    std::copy_n(entries_.get(), count_, entries.get());
    entries_ = std::move(entries);
    room_ = size / 2;
    filled_ = std::make_unique_for_overwrite<size_t[]>(size / 2);  // the first count_ set below
    for (size_t e = 0; e < count_; ++e) {
      const uint64_t h = hash(entries_[e].node, entries_[e].h1, entries_[e].h2);
      size_t i = (h >> 32) & mask_;
      while (slots_[i].entry >= 0) i = (i + 1) & mask_;
      slots_[i] = {static_cast<uint32_t>(h), static_cast<int32_t>(e)};
      filled_[e] = i;
    }
  }

  std::vector<Slot> slots_;
  // A key and its value in 24 bytes (a Key and an int take 32): a search stores thousands.
  struct Entry {
    uint64_t h1, h2;
    int node, value;
    bool is(const Key& k) const { return node == k.node && h1 == k.h1 && h2 == k.h2; }
  };
  std::unique_ptr<Entry[]> entries_;  // room_ of them, the first count_ in use
  std::unique_ptr<size_t[]> filled_;  // by entry: its slot
  size_t count_ = 0, mask_ = 0, room_ = 0;
};

// The summaries of a search by number, in blocks that never move and stay for the next
// search: a search makes thousands, and a vector growing under them would move each one
// again and fault in fresh pages every time it grows.
class Summaries {
 public:
  Summary& operator[](size_t i) { return blocks_[i / BLOCK][i % BLOCK]; }
  const Summary& operator[](size_t i) const { return blocks_[i / BLOCK][i % BLOCK]; }
  size_t size() const { return size_; }
  // The number of the summary added.
  int add(const Summary& s) {
    const int i = add();
    (*this)[i] = s;
    return i;
  }
  // The number of a summary added, its fields left for the caller to set.
  int add() {
    if (size_ == room_) [[unlikely]]
      grow();
    return static_cast<int>(size_++);
  }
  // Empty, keeping the blocks; what they hold is overwritten as summaries are added again.
  void clear() { size_ = 0; }

 private:
  // Out of line, so that add() stays small enough to be inlined. The block is left
  // unwritten (a Summary is an aggregate: the room holds summaries as it is), so a search
  // that makes few summaries faults in few of its pages.
  [[gnu::noinline]] void grow() {
    blocks_.emplace_back(static_cast<Summary*>(::operator new(BLOCK * sizeof(Summary))));
    room_ += BLOCK;
  }

  struct FreeBlock {
    void operator()(Summary* block) const { ::operator delete(block); }
  };
  static constexpr size_t BLOCK = 4096;
  std::vector<std::unique_ptr<Summary[], FreeBlock>> blocks_;
  size_t size_ = 0, room_ = 0;
};

// The part of the index reachable from one entry, numbered in the order it is first met
// going through each node's callees in turn (the entry is 0); the callees of local node v
// are flat[begin[v]] up to flat[begin[v + 1]].
struct LocalGraph {
  std::vector<int> global, begin, flat;
  std::span<const int> callees(int v) const { return {flat.data() + begin[v], flat.data() + begin[v + 1]}; }
};

// local_of: -1 for every node of the index; on return, the local number of every node of g
// (set them back to -1 through g.global before the next call).
void localize(const GraphIndex& index, int entry, LocalGraph& g, std::vector<int>& local_of) {
  g.global.clear();
  g.begin.clear();
  g.flat.clear();
  auto local = [&](int v) {
    if (local_of[v] < 0) {
      local_of[v] = static_cast<int>(g.global.size());
      g.global.push_back(v);
    }
    return local_of[v];
  };
  local(entry);
  for (size_t i = 0; i < g.global.size(); ++i) {
    g.begin.push_back(static_cast<int>(g.flat.size()));
    for (int c : index.callees[g.global[i]]) g.flat.push_back(local(c));
  }
  g.begin.push_back(static_cast<int>(g.flat.size()));
}

struct Frame {
  int node = -1;
  int next = 0, end = 0;  // the callees not followed yet: LocalGraph::flat[next] up to flat[end]
  int best = -1;
  int64_t frame = 0;
  int64_t depth = 0;
  int64_t known = 0;  // Summary::known, with known_best the summary it goes on with
  int known_best = -1;
  Count leaves, total;
  int memo_entry = -1;       // the memo's entry of a member of a cycle searched exactly
  int best_rank = 0;         // split: the place of best's call in the node's own list
  int known_rank = 0;        // split: the same of known_best's; whole cycle: its way out's place in flat
  bool whole_cycle = false;  // the bound of a cycle no longer searched exactly, entered at node
  bool split = false;        // next..end are the node's calls into its cycle (Search::Split)
  bool exact = true;         // no callee taken so far was charged a cycle whole
};

// The chain of a search: a frame is pushed for nearly every step, so the push is kept small
// enough to be inlined, and the room stays for the next search.
class FrameStack {
 public:
  [[gnu::always_inline]] void push(const Frame& f) { push() = f; }
  // A place on top, holding whatever it held: every field is the caller's to set.
  [[gnu::always_inline]] Frame& push() {
    if (size_ == frames_.size()) [[unlikely]]
      grow();
    return frames_[size_++];
  }
  Frame& back() { return frames_[size_ - 1]; }
  void pop_back() { --size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }

 private:
  [[gnu::noinline]] void grow() { frames_.resize(std::max<size_t>(64, 2 * frames_.size())); }

  std::vector<Frame> frames_;
  size_t size_ = 0;
};

// What a search from a cycle's first entrance left behind that a later step can read, in
// index node numbers: the result, its warnings and flags, the memo entries that can be hit
// again (by name, and under chain sets of the cycles still searched exactly: a later
// entrance can meet the same set), and the work counted in each cycle below.
struct SubRecord {
  std::vector<Summary> sums;  // node, via, back_to: index nodes; next, known_next: into sums
  int top = -1;
  std::vector<std::pair<Key, int>> by_chain;  // key node: index node
  std::vector<std::pair<int, int>> by_name;   // (node, summary)
  struct CycleState {
    int member;
    size_t work;
    char bounded;
  };
  std::vector<CycleState> cycles;
  std::vector<BigInt> wide;  // the values of the summaries' wide counts
  std::vector<std::string> warnings;
  bool recursion = false, unknown = false;
};

}  // namespace

// The chains a search knows down a recursion cycle charged whole from one of its members
// (Search::chains_from), in index nodes: the trail of each chain kept as (member, the trail
// it extends, -1 at the member the chains start at).
struct CycleChains {
  std::vector<std::pair<int, int>> trail;
  // by member that is a way out's deepest caller, in index order: its deepest chain's trail
  std::vector<std::pair<int, int>> best_trail;
  int known_trail = -1;  // the deepest chain that ends in the cycle
  int64_t known = -1;
  int via = -1, back_to = -1;  // where that chain ends, and the member it calls back
  std::vector<int64_t> reach;  // by way out (IndexBound::ways_out): the deepest chain to a caller
  std::vector<int> reach_via;  // that caller
};

struct CycleEntryCache::Impl {
  struct Entry {
    std::once_flag below_once, record_once, chains_once;
    std::vector<int> cycles_below;  // one member of every multi-function cycle reachable
    SubRecord record;
    CycleChains chains;  // from this member of a cycle charged whole: the same from every entry
  };

  Impl(const GraphIndex& index, std::span<const int> entries, int64_t max_rec, int64_t unknown)
      : index(index), max_rec(max_rec), unknown(unknown) {
    // One pass over the whole index from a root that calls every node.
    const int n = static_cast<int>(index.names.size());
    std::vector<int> all(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) all[static_cast<size_t>(i)] = i;
    std::vector<int> completed;
    TarjanBuffers buffers;
    tarjan(
        n, static_cast<size_t>(n) + 1,
        [&](int v) -> std::span<const int> { return v == n ? std::span<const int>(all) : index.callees[v]; }, comp,
        completed, buffers);
    mark_shared(entries, completed);
    std::vector<int> size(comp.size(), 0);
    for (int c : comp) size[c]++;
    in_cycle.resize(comp.size());
    for (size_t v = 0; v < comp.size(); ++v) in_cycle[v] = size[comp[v]] > 1;
    // Back from the cycles' members along the calls, once over the whole index.
    std::vector<std::vector<int>> callers(static_cast<size_t>(n));
    for (int v = 0; v < n; ++v)
      for (int c : index.callees[v]) callers[c].push_back(v);
    to_cycle.assign(static_cast<size_t>(n), 0);
    std::vector<int> stack;
    for (int v = 0; v < n; ++v)
      if (in_cycle[v]) {
        to_cycle[v] = 1;
        stack.push_back(v);
      }
    while (!stack.empty()) {
      const int v = stack.back();
      stack.pop_back();
      for (int u : callers[v])
        if (!to_cycle[u]) {
          to_cycle[u] = 1;
          stack.push_back(u);
        }
    }
  }

  // shared[c]: two entries (or one named twice) reach component c. Components complete
  // after every component they reach, so in the reverse order of completion each one has
  // heard from all its callers before it passes on what it heard.
  void mark_shared(std::span<const int> entries, const std::vector<int>& completed) {
    constexpr int NONE = -1, SEVERAL = -2;
    std::vector<int> reached_by(comp.size(), NONE);
    auto meet = [&](int c, int by) {
      int& r = reached_by[static_cast<size_t>(c)];
      r = r == NONE || r == by ? by : SEVERAL;
    };
    for (size_t e = 0; e < entries.size(); ++e) meet(comp[static_cast<size_t>(entries[e])], static_cast<int>(e));
    const int root = static_cast<int>(index.names.size());
    for (auto it = completed.rbegin(); it != completed.rend(); ++it) {
      const int v = *it;
      const int by = reached_by[static_cast<size_t>(comp[static_cast<size_t>(v)])];
      if (v == root || by == NONE) continue;
      for (int c : index.callees[v])
        if (comp[c] != comp[v]) meet(comp[c], by);
    }
    shared.resize(comp.size());
    for (size_t c = 0; c < comp.size(); ++c) shared[c] = reached_by[c] == SEVERAL;
  }

  // Whether a record from entrance v can serve more than the one search that meets it.
  bool met_by_several(int v) const { return shared[static_cast<size_t>(comp[static_cast<size_t>(v)])] != 0; }

  Entry& entry(int v) {
    std::lock_guard lock(mutex);
    auto& e = entries[v];
    if (!e) e = std::make_unique<Entry>();
    return *e;
  }

  const std::vector<int>& cycles_below(Entry& e, int v) const {
    std::call_once(e.below_once, [&] {
      std::vector<char> seen(index.names.size(), 0), cycle_seen(comp.size(), 0);
      std::vector<int> stack{v};
      seen[v] = 1;
      while (!stack.empty()) {
        const int u = stack.back();
        stack.pop_back();
        if (in_cycle[u] && !cycle_seen[comp[u]]) {
          cycle_seen[comp[u]] = 1;
          e.cycles_below.push_back(u);
        }
        for (int c : index.callees[u])
          if (!seen[c]) {
            seen[c] = 1;
            stack.push_back(c);
          }
      }
    });
    return e.cycles_below;
  }

  // A search that makes records, lent to one record at a time (none when none is spare).
  // Each keeps the room its records took; pages a worker's own would fault in afresh.
  std::unique_ptr<Search> lend_maker() {
    std::lock_guard lock(mutex);
    if (makers.empty()) return nullptr;
    std::unique_ptr<Search> maker = std::move(makers.back());
    makers.pop_back();
    return maker;
  }
  void take_back(std::unique_ptr<Search> maker) {
    std::lock_guard lock(mutex);
    makers.push_back(std::move(maker));
  }
  ~Impl();

  const GraphIndex& index;
  int64_t max_rec, unknown;
  std::vector<int> comp;
  std::vector<char> in_cycle, to_cycle, shared;  // shared: by component
  std::mutex mutex;
  std::unordered_map<int, std::unique_ptr<Entry>> entries;
  std::vector<std::unique_ptr<Search>> makers;  // spare
};

CycleEntryCache::CycleEntryCache(const GraphIndex& index, std::span<const int> entries, int64_t max_recursion_depth,
                                 int64_t unknown_callee_size)
    : impl_(std::make_unique<Impl>(index, entries, max_recursion_depth, unknown_callee_size)) {}
CycleEntryCache::~CycleEntryCache() = default;
bool CycleEntryCache::reaches_cycle(int node) const { return impl_->to_cycle[static_cast<size_t>(node)] != 0; }

// One search at a time; its buffers stay for the next entry.
class Search {
 public:
  // `index_comp`: the components of the whole index by node (CycleEntryCache::Impl::comp),
  // or none; `shared` brings its own.
  // `chains`: where the chains down cycles charged whole are kept for every search of the
  // index (`shared`'s own when given).
  Search(const GraphIndex& index, int64_t max_rec, int64_t unknown, CycleEntryCache::Impl* shared = nullptr,
         const std::vector<int>* index_comp = nullptr, size_t limit = CYCLE_SEARCH_LIMIT,
         CycleEntryCache::Impl* chains = nullptr)
      : index_(index),
        max_rec_(max_rec),
        unknown_(unknown),
        limit_(limit),
        shared_(shared),
        chains_shared_(shared ? shared : chains),
        index_comp_(shared ? &shared->comp : index_comp),
        local_of_(index.names.size(), -1) {
    if (index_comp_) comp_label_.assign(index_comp_->size(), -1);
  }

  StackDepthResult run(int entry) {
    const int top = search(entry);
    const Summary& s = sums_[top];
    StackDepthResult r;
    r.entry_function = name(0);
    r.worst_case_depth = s.depth;
    const int64_t path_bytes = trace_path(top, r.worst_case_path);
    if (!s.exact) r.worst_case_path_depth = path_bytes;
    r.average_depth = average(s);
    r.threshold_pct = 50;
    r.warnings = std::move(warnings_);
    r.has_recursion = has_recursion_;
    r.has_unknown_callees = has_unknown_;
    return r;
  }

 private:
  // A member of a cycle searched exactly is opened again and again, and most of its calls
  // leave the cycle to functions whose summaries, by name, no longer change: those calls
  // are taken into a frame together, and only the calls into the cycle are followed one by
  // one. The deepest call is the first deepest in the node's own list, as when each call is
  // taken in turn: `rank` and Frame::best_rank are places in that list.
  struct Split {
    int begin, end;           // the calls into the cycle, in g_.flat (their places in rank_)
    Count leaves, total;      // the node's counts with the other calls taken
    int64_t depth;            // the deepest of the other calls, with the node's frame
    int best = -1, rank = 0;  // its summary and place; -1: none
    int64_t known;            // the same for the chains known below them
    int known_best = -1, known_rank = 0;
    bool exact = true;
  };

  // Cycle c's members in the index's order, its frames, its back edges' greatest charge and
  // its ways out, as index nodes.
  struct IndexBound {
    std::vector<int> members, ways_out;
    int64_t frames = 0, back = 0;
  };

  // The summary of `entry`, with what the search left in the buffers.
  int search(int entry) {
    prepare(entry);
    int top = -1;
    if (auto s = enter(0)) top = *s;
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next < f.end) {
        const int c = g_.flat[static_cast<size_t>(f.next++)];
        // Most calls are to a function summarised already: its summary without a call of enter.
        if (const int known = summarised(c); known >= 0)
          combine(f, known);
        else if (auto s = enter(c))
          combine(stack_.back(), *s);
        continue;
      }
      int done = finish();
      if (stack_.empty())
        top = done;
      else
        combine(stack_.back(), done);
    }
    return top;
  }

  void prepare(int entry) {
    for (int v : g_.global) local_of_[v] = -1;
    localize(index_, entry, g_, local_of_);
    const size_t n = g_.global.size();
    frame_.resize(n);
    for (size_t i = 0; i < n; ++i) frame_[i] = index_.frames[g_.global[i]];
    if (index_comp_) {
      // A component the entry reaches lies whole in its part of the index: the index's own
      // components serve, each numbered here by the first of its members met.
      comp_.resize(n);
      for (size_t i = 0; i < n; ++i) {
        int& label = comp_label_[static_cast<size_t>((*index_comp_)[g_.global[i]])];
        if (label < 0) label = static_cast<int>(i);
        comp_[i] = label;
      }
      for (size_t i = 0; i < n; ++i) comp_label_[static_cast<size_t>((*index_comp_)[g_.global[i]])] = -1;
    } else {
      tarjan(
          0, n, [&](int v) { return g_.callees(v); }, comp_, completed_, tarjan_);
    }
    comp_size_.assign(n, 0);
    for (size_t i = 0; i < n; ++i) comp_size_[comp_[i]]++;
    size_t in_cycles = 0;
    for (size_t i = 0; i < n; ++i) in_cycles += comp_size_[comp_[i]] > 1;
    memo_.clear();
    memo_.reserve(in_cycles);
    on_chain_.assign(n, 0);
    chain_hash_.assign(n, {0, 0});
    memo_single_.assign(n, -1);
    rec_summary_.assign(n, -1);
    work_.assign(n, 0);
    bounded_.assign(n, 0);
    cycle_bound_.assign(n, CycleBound{});
    // Most searches charge no cycle whole: the buffers for that are kept clean between
    // searches rather than cleared for each one.
    for (int v : alone_made_) alone_of_[v] = -1;
    alone_made_.clear();
    if (alone_of_.size() < n) {
      alone_of_.resize(n, -1);
      way_at_.resize(n, -1);
      tree_seen_.resize(n, 0);
      tree_on_.resize(n, 0);
      tree_bytes_.resize(n);
    }
    gained_.assign(n, 0);
    unknown_warned_.assign(n, 0);
    split_of_.assign(n, -1);
    splits_.clear();
    // The same pair for the same index node in every search of the index (a fixed-seed
    // sequence), so chain sets read the same in the memo entries searches share.
    while (zobrist_.size() < index_.names.size()) {
      const uint64_t a = zobrist_seq_();
      zobrist_.emplace_back(a, zobrist_seq_());
    }
    // Outside a multi-function cycle a node toggles nothing: its cycle's hash is never read.
    node_zobrist_.resize(n);
    for (size_t i = 0; i < n; ++i)
      node_zobrist_[i] = comp_size_[comp_[i]] > 1 ? zobrist_[g_.global[i]] : std::pair<uint64_t, uint64_t>{0, 0};
    sums_.clear();
    wide_.clear();
    stack_.clear();
    warnings_.clear();
    warned_.clear();
    has_recursion_ = has_unknown_ = false;
  }

  int64_t frame_of(int v) const { return frame_[v].value_or(unknown_); }
  const std::string& name(int v) const { return index_.names[g_.global[v]]; }

  void warn(std::string text) {
    if (warned_.insert(text).second) warnings_.push_back(std::move(text));
  }

  int add(const Summary& s) { return sums_.add(s); }

  // The summary enter(v) would answer at once by v's name alone, or -1. A name is memoised
  // only once its cycle is no longer searched exactly (or it is in none), and never while it
  // is on the chain (a frame is pushed only for a name without one, and the name is memoised
  // as the frame leaves): the memo alone says, without the chain and cycle checks.
  int summarised(int v) const { return memo_single_[v]; }

  // Either a finished summary, or a frame pushed for the caller's loop to work through. What
  // is answered at once (a back edge met before, a cycle's memo) is found here, inlined into
  // the loop; the rest out of line.
  [[gnu::always_inline]] std::optional<int> enter(int v) {
    if (on_chain_[v]) return rec_summary_[v] >= 0 ? rec_summary_[v] : back_edge(v);
    const int c = comp_[v];
    if (comp_size_[c] > 1 && !bounded_[c]) {
      // Only members of v's own cycle can be met again below it; the set of them on the
      // chain is known by its 128-bit Zobrist hash, kept up to date as the chain changes.
      const Key key{v, chain_hash_[c].first, chain_hash_[c].second};
      Memo::Miss miss;
      if (const int* found = memo_.find(key, miss)) return *found;
      // Most frames of a cycle searched exactly are of a member met before, whose calls out of
      // the cycle are taken together already: open() would find nothing else to do for them.
      if (const int split = split_of_[v]; split >= 0 && work_[c] != 0 && work_[c] < limit_ && frame_[v]) {
        ++work_[c];
        push_split(v, *frame_[v], splits_[static_cast<size_t>(split)], memo_.place(key, miss));
        return std::nullopt;
      }
      return open(v, c, true, key, miss);
    }
    return open(v, c, false, Key{}, Memo::Miss{});
  }

  // The frame of v from its Split, as its memo entry.
  [[gnu::always_inline]] void push_split(int v, int64_t frame, const Split& sp, int memo_entry) {
    // Field by field into its place: a frame made first would be copied.
    Frame& f = stack_.push();
    f.node = v;
    f.next = sp.begin;
    f.end = sp.end;
    f.best = sp.best;
    f.frame = frame;
    f.depth = sp.depth;
    f.leaves = sp.leaves;
    f.total = sp.total;
    f.known = sp.known;
    f.known_best = sp.known_best;
    f.memo_entry = memo_entry;
    f.best_rank = sp.rank;
    f.known_rank = sp.known_rank;
    f.whole_cycle = false;
    f.split = true;
    f.exact = sp.exact;
    on_chain_[v] = 1;
    toggle(v);
  }

  // The first back edge to v on the chain; later ones take the same summary, as the same
  // warning would be given again.
  [[gnu::noinline]] int back_edge(int v) {
    has_recursion_ = true;
    warn("recursive call: " + name(v) + " (depth bounded to " + std::to_string(max_rec_) + ")");
    Summary s;
    s.depth = s.known = sat_mul(frame_of(v), max_rec_);
    s.node = v;
    s.recursion = true;
    return rec_summary_[v] = add(s);
  }

  // v not summarised yet under its key (`exact_cycle`) or by name: a summary taken over, a
  // summary by name once its cycle is bounded, a leaf's summary, or a frame pushed.
  // `miss`: where the key goes in the memo (nothing is stored there before the frame is pushed).
  [[gnu::noinline]] std::optional<int> open(int v, int c, bool exact_cycle, const Key& key, const Memo::Miss& miss) {
    const int64_t frame = frame_of(v);
    if (exact_cycle) {
      if (shared_ && work_[c] == 0)
        if (auto taken = take_over(v)) return taken;
      if (++work_[c] > limit_) {
        bounded_[c] = 1;
        exact_cycle = false;
        int64_t frames = 0;
        for (size_t u = 0; u < frame_.size(); ++u)
          if (comp_[u] == c) frames = sat_add(frames, frame_of(static_cast<int>(u)));
        warn("recursion cycle of " + std::to_string(comp_size_[c]) + " functions through " + name(v) +
             " too large to search exactly: its depth is an upper bound, the cycle's frames (" +
             std::to_string(frames) +
             " bytes) taken once on top of the deepest of its ways out and of a call back into it");
      }
    }
    if (!exact_cycle && memo_single_[v] >= 0) return memo_single_[v];
    if (!exact_cycle && comp_size_[c] > 1) {
      open_cycle_bound(v, c);
      return std::nullopt;
    }
    if (!frame_[v] && !unknown_warned_[v]) {
      // A function with callees but no measured frame is as unknown as a bodiless one.
      unknown_warned_[v] = 1;
      has_unknown_ = true;
      warn("unknown callee: " + name(v) + " (assumed " + std::to_string(unknown_) + " bytes)");
    }
    if (g_.callees(v).empty()) {
      Summary s;
      s.depth = s.known = frame;
      s.leaves = Count::of(1);
      s.total = Count::of(frame);
      s.node = v;
      int idx = add(s);
      if (exact_cycle)
        memo_.set(memo_.place(key, miss), idx);
      else
        memo_single_[v] = idx;
      return idx;
    }
    if (exact_cycle && split_of_[v] >= 0) {
      push_split(v, frame, splits_[static_cast<size_t>(split_of_[v])], memo_.place(key, miss));
      return std::nullopt;
    }
    stack_.push(Frame{.node = v,
                      .next = g_.begin[v],
                      .end = g_.begin[v + 1],
                      .frame = frame,
                      .depth = frame,
                      .known = frame,
                      .memo_entry = exact_cycle ? memo_.place(key, miss) : -1});
    on_chain_[v] = 1;
    toggle(v);
    return std::nullopt;
  }

  // The deepest chain the search knows from summary `top`, and its bytes: where no cycle
  // below was charged whole, the path of the depth itself. A cycle charged whole is passed
  // down its search tree (known_walk), so the path is a chain of calls the program can take
  // and its bytes are exact; the depth, which charges every frame of such a cycle, is then
  // above them.
  int64_t trace_path(int top, std::vector<std::string>& path) {
    int64_t bytes = 0;
    std::vector<char> on_path(frame_.size(), 0);
    // u added to the path; false where it is there already: the chain calls back into it.
    auto step = [&](int u) {
      path.push_back(name(u));
      if (on_path[u]) {
        path.push_back("(recursion)");
        bytes = sat_add(bytes, sat_mul(frame_of(u), max_rec_));
        return false;
      }
      on_path[u] = 1;
      bytes = sat_add(bytes, frame_of(u));
      return true;
    };
    for (int k = top; k >= 0; k = sums_[k].known_next) {
      const Summary& s = sums_[k];
      if (!s.whole_cycle) {
        if (s.recursion) {
          path.push_back(name(s.node));
          path.push_back("(recursion)");
          return sat_add(bytes, sat_mul(frame_of(s.node), max_rec_));
        }
        if (!step(s.node)) return bytes;
        continue;
      }
      // The chain chains_from kept: to `via` for a way out, else the one that ends the cycle.
      const CycleChains& ch = chains_from(s.node, comp_[s.node], *ib_of(s.node, comp_[s.node]));
      int t = ch.known_trail;
      if (s.known_next >= 0)
        t = std::lower_bound(ch.best_trail.begin(), ch.best_trail.end(), std::make_pair(g_.global[s.via], -1))->second;
      trail_path(ch, t, trail_);
      for (int u : trail_)
        if (!step(u)) return bytes;
      if (s.back_to >= 0) {
        step(s.back_to);
        return bytes;
      }
    }
    return bytes;
  }

  // Down cycle c from its member v, depth first, each member once, callees in list order: the
  // cycle's search tree. at(u) as member u is met, tree_ then being the path to it from v (at
  // returning true stops the walk there); call(u, w) for each call of u out of the cycle or
  // back to a member on that path; left(u) as the walk leaves u.
  template <class At, class Call, class Left>
  void cycle_tree(int v, int c, const At& at, const Call& call, const Left& left) {
    for (int u : tree_) tree_on_[u] = 0;  // left by a walk stopped early
    if (++tree_walk_ == 0) {              // the marks wrapped: none of them may read as this walk's
      std::fill(tree_seen_.begin(), tree_seen_.end(), 0);
      tree_walk_ = 1;
    }
    tree_.assign(1, v);
    tree_next_.assign(1, g_.begin[v]);
    tree_seen_[v] = tree_walk_;
    tree_on_[v] = 1;
    if (at(v)) return;
    while (!tree_.empty()) {
      const int u = tree_.back();
      if (int& next = tree_next_.back(); next < g_.begin[u + 1]) {
        const int w = g_.flat[static_cast<size_t>(next++)];
        if (comp_[w] != c || tree_on_[w]) {
          call(u, w);
        } else if (tree_seen_[w] != tree_walk_) {
          tree_seen_[w] = tree_walk_;
          tree_on_[w] = 1;
          tree_.push_back(w);
          tree_next_.push_back(g_.begin[w]);
          if (at(w)) return;
        }
        continue;
      }
      left(u);
      tree_on_[u] = 0;
      tree_.pop_back();
      tree_next_.pop_back();
    }
  }

  // What the search knows of cycle c, charged whole from its member v: the chains from v
  // down the cycle (chains_from). Each way out k of the cycle is given the bytes of the
  // deepest chain to a member that calls it (reach_[k], that member reach_via_[k]), and the
  // cycle's bound the deepest chain that ends in the cycle, on a call back to a member on it
  // or at a member.
  void known_walk(int v, int c, const IndexBound& ib) {
    CycleBound& b = cycle_bound_[c];
    if (reach_.size() < g_.flat.size()) {
      reach_.resize(g_.flat.size());
      reach_via_.resize(g_.flat.size());
    }
    const CycleChains& ch = chains_from(v, c, ib);
    for (int k = b.begin; k < b.end; ++k) {
      const auto i = static_cast<size_t>(k - b.begin);
      reach_[static_cast<size_t>(k)] = ch.reach[i];
      reach_via_[static_cast<size_t>(k)] = ch.reach_via[i] >= 0 ? local_of_[ch.reach_via[i]] : -1;
    }
    b.known = ch.known;
    b.via = local_of_[ch.via];
    b.back_to = ch.back_to >= 0 ? local_of_[ch.back_to] : -1;
  }

  // The chains down cycle c from its member v, the same from every entry (index nodes): its
  // search tree first (depth first, each member once, callees in list order), then every
  // chain that passes each member at most once, depth first, while the search's budget of
  // steps for a cycle lasts. Each member keeps the deepest chain met to it, each way out the
  // deepest of its callers', and the cycle the deepest chain that ends in it.
  const CycleChains& chains_from(int v, int c, const IndexBound& ib) {
    if (chains_shared_) {
      // One search makes them for all.
      CycleEntryCache::Impl::Entry& e = chains_shared_->entry(g_.global[v]);
      std::call_once(e.chains_once, [&] { make_chains(v, c, ib, e.chains); });
      return e.chains;
    }
    auto [at, fresh] = chains_.try_emplace(g_.global[v]);
    if (fresh) make_chains(v, c, ib, at->second);
    return at->second;
  }

  void make_chains(int v, int c, const IndexBound& ib, CycleChains& ch) {
    std::vector<int>& best_trail = chain_best_;  // by local member: its deepest chain's trail
    std::vector<int64_t>& best = chain_bytes_;
    if (best.size() < g_.global.size()) {
      best.resize(g_.global.size(), -1);
      best_trail.resize(g_.global.size(), -1);
      begin_of_.resize(g_.global.size());
      end_of_.resize(g_.global.size());
      member_frame_.resize(g_.global.size());
      member_back_.resize(g_.global.size());
    }
    std::vector<int>& order = chain_order_;  // the members as the search tree meets them
    std::vector<int>& trail_node = trail_node_;
    std::vector<int>& trail_parent = trail_parent_;
    order.clear();
    // Room for every chain the walks can meet, written in place: the tree's members, then
    // one for each step of the budget.
    size_t trails = 0, members = 0;
    // The members' frames and back edges' charges, read on every step of the walks.
    std::vector<int64_t>& fr = member_frame_;
    std::vector<int64_t>& back = member_back_;
    for (size_t u = 0; u < g_.global.size(); ++u)
      if (comp_[u] == c) {
        ++members;
        fr[u] = frame_of(static_cast<int>(u));
        back[u] = sat_mul(fr[u], max_rec_);
      }
    const size_t room = members + limit_ + 1;
    if (trail_node.size() < room) {
      trail_node.resize(room);
      trail_parent.resize(room);
    }
    int known_trail = -1;
    ch.known = -1;
    // u reached by the chain `parent` leads to: a trail of its own, and what it may improve.
    auto reached = [&](int u, int parent, int64_t bytes) {
      const int t = static_cast<int>(trails++);
      trail_node[static_cast<size_t>(t)] = u;
      trail_parent[static_cast<size_t>(t)] = parent;
      if (bytes > best[u]) {
        best[u] = bytes;
        best_trail[u] = t;
      }
      return t;
    };
    auto ends = [&](int t, int u, int w, int64_t bytes) {
      if (bytes > ch.known) {
        ch.known = bytes;
        known_trail = t;
        ch.via = u;
        ch.back_to = w;
      }
    };
    // The search tree.
    {
      std::vector<int> trail_of;
      cycle_tree(
          v, c,
          [&](int u) {
            const size_t up = tree_.size() - 1;
            const int parent = up ? trail_of[up - 1] : -1;
            tree_bytes_[u] = sat_add(up ? tree_bytes_[tree_[up - 1]] : 0, fr[u]);
            trail_of.resize(up);
            trail_of.push_back(reached(u, parent, tree_bytes_[u]));
            order.push_back(u);
            return false;
          },
          [&](int u, int w) {
            if (comp_[w] == c) ends(trail_of[tree_.size() - 1], u, w, sat_add(tree_bytes_[u], back[w]));
          },
          [&](int u) { ends(trail_of[tree_.size() - 1], u, -1, tree_bytes_[u]); });
    }
    // The chains that pass each member at most once, while the budget lasts: the calls into
    // the cycle with the largest frames first, so that the deep chains come early.
    {
      std::vector<int>& begin = begin_of_;
      std::vector<int>& inner = chain_inner_;
      size_t edges = 0;
      for (int u : order) edges += static_cast<size_t>(g_.begin[u + 1] - g_.begin[u]);
      if (inner.size() < edges) inner.resize(edges);
      int at = 0;
      for (int u : order) {
        begin[u] = at;
        for (int i = g_.begin[u]; i < g_.begin[u + 1]; ++i)
          if (const int w = g_.flat[static_cast<size_t>(i)]; comp_[w] == c) inner[static_cast<size_t>(at++)] = w;
        std::stable_sort(inner.begin() + begin[u], inner.begin() + at, [&](int x, int y) { return fr[x] > fr[y]; });
        end_of_[u] = at;
      }
      // A chain passes each member at most once: its steps fit in room for every member.
      std::vector<ChainStep>& path = chain_path_;
      if (path.size() < members + 1) path.resize(members + 1);
      ChainStep* const chain = path.data();
      size_t depth = 0;  // the steps below the top
      std::vector<char>& on = tree_on_;
      size_t steps = 1;
      chain[0] = {v, begin[v], 0, fr[v]};
      on[v] = 1;
      while (true) {
        ChainStep* const top = chain + depth;
        if (top->next < end_of_[top->u]) {
          const int w = inner[static_cast<size_t>(top->next++)];
          if (on[w]) {
            ends(top->trail, top->u, w, sat_add(top->bytes, back[w]));
            continue;
          }
          if (++steps > limit_) break;
          const int64_t bytes = sat_add(top->bytes, fr[w]);
          const int t = reached(w, top->trail, bytes);
          ends(t, w, -1, bytes);
          on[w] = 1;
          chain[++depth] = {w, begin[w], t, bytes};
          continue;
        }
        on[top->u] = 0;
        if (depth == 0) break;
        --depth;
      }
      if (steps > limit_)
        for (size_t d = 0; d <= depth; ++d) on[chain[d].u] = 0;
    }
    // The ways out, each from the deepest of its callers, the first met on a tie.
    for (size_t k = 0; k < ib.ways_out.size(); ++k) way_at_[local_of_[ib.ways_out[k]]] = static_cast<int>(k);
    ch.reach.assign(ib.ways_out.size(), -1);
    ch.reach_via.assign(ib.ways_out.size(), -1);
    for (int u : order)
      for (int i = g_.begin[u]; i < g_.begin[u + 1]; ++i) {
        const int w = g_.flat[static_cast<size_t>(i)];
        if (comp_[w] == c) continue;
        const auto k = static_cast<size_t>(way_at_[w]);
        if (best[u] > ch.reach[k]) {
          ch.reach[k] = best[u];
          ch.reach_via[k] = g_.global[u];
        }
      }
    for (int w : ib.ways_out) way_at_[local_of_[w]] = -1;
    // Only the trails of the chains kept, in index nodes.
    std::vector<int> kept(trails, -1);
    auto keep = [&](int t) {
      std::vector<int> up;
      for (; t >= 0 && kept[t] < 0; t = trail_parent[t]) up.push_back(t);
      for (auto it = up.rbegin(); it != up.rend(); ++it) {
        kept[*it] = static_cast<int>(ch.trail.size());
        const int parent = trail_parent[*it];
        ch.trail.emplace_back(g_.global[trail_node[*it]], parent >= 0 ? kept[parent] : -1);
      }
    };
    for (int u : ch.reach_via)
      if (u >= 0) ch.best_trail.emplace_back(u, -1);
    std::sort(ch.best_trail.begin(), ch.best_trail.end());
    ch.best_trail.erase(std::unique(ch.best_trail.begin(), ch.best_trail.end()), ch.best_trail.end());
    for (auto& [u, t] : ch.best_trail) {
      const int local = local_of_[u];
      keep(best_trail[local]);
      t = kept[best_trail[local]];
    }
    keep(known_trail);
    ch.known_trail = kept[known_trail];
    ch.via = g_.global[ch.via];
    if (ch.back_to >= 0) ch.back_to = g_.global[ch.back_to];
    for (int u : order) {
      best[u] = -1;
      best_trail[u] = -1;
    }
  }

  // The members of a chain of chains_from, from its member v on, as local nodes.
  void trail_path(const CycleChains& ch, int t, std::vector<int>& out) const {
    out.clear();
    for (; t >= 0; t = ch.trail[static_cast<size_t>(t)].second)
      out.push_back(local_of_[ch.trail[static_cast<size_t>(t)].first]);
    std::reverse(out.begin(), out.end());
  }

  // A cycle no longer searched exactly, entered at v: every frame of the cycle once, then the
  // deepest of its ways out and of the charge of a back edge. A chain visits each member at
  // most once before it leaves the cycle or ends on a back edge, and what lies below the
  // cycle cannot reach back into it, so that is never below any chain the exact search would
  // find. The frame's callees are the cycle's ways out, kept after the graph's own lists in
  // the index's order of the members (the same from every entry).
  void open_cycle_bound(int v, int c) {
    CycleBound& b = cycle_bound_[c];
    if (b.begin < 0) {
      const IndexBound* ib = ib_of(v, c);
      b.frames = ib->frames;
      b.back = ib->back;
      for (int m : ib->members) {
        const int u = local_of_[m];
        if (!frame_[u] && !unknown_warned_[u]) {
          unknown_warned_[u] = 1;
          has_unknown_ = true;
          warn("unknown callee: " + name(u) + " (assumed " + std::to_string(unknown_) + " bytes)");
        }
      }
      b.begin = static_cast<int>(g_.flat.size());
      for (int w : ib->ways_out) g_.flat.push_back(local_of_[w]);
      b.end = static_cast<int>(g_.flat.size());
    }
    has_recursion_ = true;
    known_walk(v, c, *ib_of(v, c));
    stack_.push(Frame{.node = v,
                      .next = b.begin,
                      .end = b.end,
                      .frame = b.frames,
                      .depth = sat_add(b.frames, b.back),
                      .known = b.known,
                      .whole_cycle = true,
                      .exact = false});
    on_chain_[v] = 1;
    toggle(v);
  }

  // The same from every entry: with the index's components, made once for each of them;
  // without, made again for each search (by index node of a member).
  const IndexBound* ib_of(int v, int c) {
    const int key = index_comp_ ? (*index_comp_)[static_cast<size_t>(g_.global[v])] : -1 - g_.global[v];
    auto [at, fresh] = index_bounds_.try_emplace(key);
    if (fresh || !index_comp_) at->second = index_bound(c);
    return &at->second;
  }
  IndexBound index_bound(int c) const {
    IndexBound ib;
    std::vector<int> members;
    for (int u = 0; u < static_cast<int>(g_.global.size()); ++u)
      if (comp_[u] == c) members.push_back(u);
    std::sort(members.begin(), members.end(), [&](int x, int y) { return g_.global[x] < g_.global[y]; });
    std::vector<char> seen(g_.global.size(), 0);
    for (int u : members) {
      const int64_t frame = frame_of(u);
      ib.frames = sat_add(ib.frames, frame);
      ib.back = std::max(ib.back, sat_mul(frame, max_rec_));
      ib.members.push_back(g_.global[u]);
      for (int w : g_.callees(u))
        if (comp_[w] != c && !seen[w]) {
          seen[w] = 1;
          ib.ways_out.push_back(g_.global[w]);
        }
    }
    return ib;
  }

  // The first entrance into v's cycle: when no cycle below it has been bounded, and every
  // cycle below it entered already would stay exact here too, the shared record of the
  // search from v stands for searching it here. What was met below already is then exact:
  // its summaries are the record's own, its warnings, given before, are dropped again by
  // warn(), and a cycle's memo here holds every key below the ones it holds. So searching
  // here would enter just the record's keys of such a cycle that are not here yet, each
  // once: that is the work it gets. Only state that can be read again is set; the recursion
  // and unknown marks it leaves would only repeat warnings. The record is made by the first
  // search that can take it over, as a search of its own (it then costs about what
  // searching here would), and only where a second entry reaches the cycle: otherwise
  // nothing else could take it over, and a chain of cycles below one entry would be
  // searched once from each of its entrances.
  std::optional<int> take_over(int v) {
    CycleEntryCache::Impl& shared = *shared_;
    const int global = g_.global[v];
    if (global == recording_ || !shared.met_by_several(global)) return std::nullopt;
    CycleEntryCache::Impl::Entry& e = shared.entry(global);
    bool entered_below = false;
    for (int m : shared.cycles_below(e, global)) {
      const int c = comp_[local_of_[m]];
      if (bounded_[c]) return std::nullopt;
      entered_below = entered_below || work_[c];
    }
    std::call_once(e.record_once, [&] {
      std::unique_ptr<Search> maker = shared.lend_maker();
      // A record takes over the records below it, as any search does: each cycle below is
      // then searched once for all the records that reach it.
      if (!maker) maker = std::make_unique<Search>(index_, max_rec_, unknown_, shared_, index_comp_, limit_, shared_);
      e.record = maker->record(global);
      shared.take_back(std::move(maker));
    });
    const SubRecord& r = e.record;
    if (entered_below) {
      // Only a cycle entered here reads what the record adds to it.
      for (const auto& [k, sum] : r.by_chain) {
        const int u = local_of_[k.node];
        const int c = comp_[u];
        if (work_[c] && !memo_.find(Key{u, k.h1, k.h2})) gained_[c]++;
      }
      bool exact = true;
      for (const auto& state : r.cycles) {
        const int c = comp_[local_of_[state.member]];
        // Searching here would pass its bound: then it is no longer exact.
        if (work_[c] && (state.bounded || work_[c] + gained_[c] > limit_)) exact = false;
      }
      if (!exact) {
        for (const auto& state : r.cycles) gained_[comp_[local_of_[state.member]]] = 0;
        return std::nullopt;
      }
    }
    const int off = static_cast<int>(sums_.size());
    for (const Summary& from : r.sums) {
      Summary& s = sums_[sums_.add(from)];
      s.node = local_of_[from.node];
      if (s.next >= 0) s.next += off;
      if (s.known_next >= 0) s.known_next += off;
      for (int* u : {&s.via, &s.back_to})
        if (*u >= 0) *u = local_of_[*u];
      for (Count* c : {&s.leaves, &s.total})
        if (c->wide >= 0) *c = wide_.keep(r.wide[static_cast<size_t>(c->wide)]);
    }
    memo_.reserve(memo_.size() + r.by_chain.size());
    for (const auto& [k, sum] : r.by_chain) memo_.emplace(Key{local_of_[k.node], k.h1, k.h2}, off + sum);
    // A cycle entered here before counts the keys it gained; one not entered takes the
    // record's count.
    for (const auto& state : r.cycles) {
      const int c = comp_[local_of_[state.member]];
      if (work_[c]) {
        work_[c] += gained_[c];
      } else {
        work_[c] = state.work;
        bounded_[c] = state.bounded;
      }
      gained_[c] = 0;
    }
    for (const auto& [u, sum] : r.by_name) {
      int& m = memo_single_[local_of_[u]];
      if (m < 0) m = off + sum;
    }
    for (const auto& text : r.warnings) warn(text);
    has_recursion_ = has_recursion_ || r.recursion;
    has_unknown_ = has_unknown_ || r.unknown;
    return off + r.top;
  }

  // A search from `entry` as what it leaves for a later one, in index node numbers: only
  // the summaries that its result and memo entries reach.
  SubRecord record(int entry) {
    recording_ = entry;
    const int top = search(entry);
    recording_ = -1;
    std::vector<char> keep(sums_.size(), 0);
    keep[top] = 1;
    const size_t n = g_.global.size();
    for (size_t u = 0; u < n; ++u)
      if (memo_single_[u] >= 0) keep[memo_single_[u]] = 1;
    // Only a cycle still searched exactly leaves memo entries to keep: once a large cycle
    // is bounded, its thousands are not read again.
    bool exact_left = false;
    for (size_t u = 0; u < n; ++u) exact_left = exact_left || (work_[comp_[u]] && !bounded_[comp_[u]]);
    SubRecord r;
    // The entries kept, with their summaries' numbers here until the kept ones are numbered.
    if (exact_left)
      memo_.for_each([&](const Key& k, int sum) {
        if (bounded_[comp_[k.node]]) return;
        keep[sum] = 1;
        r.by_chain.emplace_back(Key{g_.global[k.node], k.h1, k.h2}, sum);
      });
    // A summary's next ones were made before it.
    for (size_t i = sums_.size(); i-- > 0;)
      if (keep[i])
        for (int next : {sums_[i].next, sums_[i].known_next})
          if (next >= 0) keep[next] = 1;
    std::vector<int> at(sums_.size(), -1);
    r.sums.reserve(static_cast<size_t>(std::count(keep.begin(), keep.end(), 1)));
    for (size_t i = 0; i < sums_.size(); ++i) {
      if (!keep[i]) continue;
      at[i] = static_cast<int>(r.sums.size());
      Summary& s = r.sums.emplace_back(sums_[i]);
      s.node = g_.global[s.node];
      if (s.next >= 0) s.next = at[s.next];
      if (s.known_next >= 0) s.known_next = at[s.known_next];
      for (int* u : {&s.via, &s.back_to})
        if (*u >= 0) *u = g_.global[*u];
      for (Count* c : {&s.leaves, &s.total})
        if (c->wide >= 0) {
          r.wide.push_back(wide_.value(*c));
          c->wide = static_cast<int32_t>(r.wide.size() - 1);
        }
    }
    r.top = at[top];
    for (size_t u = 0; u < n; ++u)
      if (memo_single_[u] >= 0) r.by_name.emplace_back(g_.global[u], at[memo_single_[u]]);
    for (auto& entry : r.by_chain) entry.second = at[entry.second];
    std::vector<char> listed(n, 0);
    for (size_t u = 0; u < n; ++u) {
      const int c = comp_[u];
      if (comp_size_[c] > 1 && !listed[c] && (work_[c] || bounded_[c])) {
        listed[c] = 1;
        r.cycles.push_back({g_.global[u], work_[c], bounded_[c]});
      }
    }
    r.warnings = std::move(warnings_);
    r.recursion = has_recursion_;
    r.unknown = has_unknown_;
    sums_.clear();
    return r;
  }

  void toggle(int v) {
    auto& h = chain_hash_[comp_[v]];
    const auto& z = node_zobrist_[v];
    h.first ^= z.first;
    h.second ^= z.second;
  }

  // Inlined in every build: it runs once for every call the search follows.
  // The call taken is the one at f.next - 1.
  [[gnu::always_inline]] void combine(Frame& f, int sub) {
    const Summary& s = sums_[sub];
    wide_.add_callee(f.leaves, f.total, f.frame, s.leaves, s.total);
    int64_t d = sat_add(f.frame, s.depth);
    if (d > f.depth) {
      f.depth = d;
      f.best = sub;
      if (f.split) f.best_rank = rank_[static_cast<size_t>(f.next - 1)];
    } else if (f.split && d == f.depth && d > f.frame && rank_[static_cast<size_t>(f.next - 1)] < f.best_rank) {
      f.best = sub;
      f.best_rank = rank_[static_cast<size_t>(f.next - 1)];
    }
    // The same for the known chains; a cycle charged whole is left down its search tree from
    // the member that makes the call. Its frame keeps the place of that call instead.
    f.exact = f.exact && s.exact;
    int known = sub;
    if (s.whole_cycle && !f.whole_cycle && comp_[s.node] == comp_[f.node]) [[unlikely]]
      known = alone(s.node);
    const int64_t k = sat_add(f.whole_cycle ? reach_[static_cast<size_t>(f.next - 1)] : f.frame, sums_[known].known);
    if (k > f.known) {
      f.known = k;
      f.known_best = known;
      f.known_rank = f.split ? rank_[static_cast<size_t>(f.next - 1)] : f.next - 1;
    } else if (f.split && k == f.known && k > f.frame && rank_[static_cast<size_t>(f.next - 1)] < f.known_rank) {
      f.known_best = known;
      f.known_rank = rank_[static_cast<size_t>(f.next - 1)];
    }
  }

  // A chain that ends at v, for a member of v's cycle called while that cycle is searched
  // exactly, once it is charged whole: the chain down the cycle's search tree from v may pass
  // members on the chain that calls v, so it cannot be known there.
  [[gnu::noinline]] int alone(int v) {
    if (alone_of_[v] < 0) {
      Summary s;
      s.depth = s.known = frame_of(v);
      s.node = v;
      s.exact = false;
      alone_of_[v] = add(s);
      alone_made_.push_back(v);
    }
    return alone_of_[v];
  }

  // v's Split, when every call of v out of its cycle c has a summary by name.
  void make_split(int v, int c, int64_t frame) {
    Split sp{.begin = 0, .end = 0, .leaves = {}, .total = {}, .depth = frame, .known = frame};
    std::vector<int>& inner = split_calls_;
    std::vector<int>& ranks = split_ranks_;
    inner.clear();
    ranks.clear();
    bool outside = false;
    for (int i = g_.begin[v]; i < g_.begin[v + 1]; ++i) {
      const int w = g_.flat[static_cast<size_t>(i)];
      if (comp_[w] == c) {
        inner.push_back(w);
        ranks.push_back(i);
        continue;
      }
      const int known = memo_single_[w];
      if (known < 0) {
        split_of_[v] = -2;
        return;
      }
      outside = true;
      const Summary& s = sums_[known];
      wide_.add(sp.leaves, s.leaves);
      wide_.add(sp.total, s.total);
      const int64_t d = sat_add(frame, s.depth);
      if (d > sp.depth) {
        sp.depth = d;
        sp.best = known;
        sp.rank = i;
      }
      const int64_t k = sat_add(frame, s.known);
      if (k > sp.known) {
        sp.known = k;
        sp.known_best = known;
        sp.known_rank = i;
      }
      sp.exact = sp.exact && s.exact;
    }
    if (!outside) {
      split_of_[v] = -2;
      return;
    }
    Count leaves, total;
    wide_.add_callee(leaves, total, frame, sp.leaves, sp.total);
    sp.leaves = leaves;
    sp.total = total;
    sp.begin = static_cast<int>(g_.flat.size());
    g_.flat.insert(g_.flat.end(), inner.begin(), inner.end());
    sp.end = static_cast<int>(g_.flat.size());
    rank_.resize(g_.flat.size());
    std::copy(ranks.begin(), ranks.end(), rank_.begin() + sp.begin);
    split_of_[v] = static_cast<int>(splits_.size());
    splits_.push_back(sp);
  }

  int finish() {
    Frame& f = stack_.back();
    on_chain_[f.node] = 0;
    toggle(f.node);
    if (f.depth == f.frame) {  // no callee added bytes: the function ends a chain itself
      wide_.add(f.leaves, Count::of(1));
      wide_.add(f.total, Count::of(f.frame));
    }
    // Written in its place: a copy made first would be copied again.
    const int idx = sums_.add();
    Summary& s = sums_[idx];
    s.depth = f.depth;
    s.leaves = f.leaves;
    s.total = f.total;
    s.node = f.node;
    s.next = f.best;
    s.known = f.known;
    s.known_next = f.known_best;
    s.via = s.back_to = -1;
    if (f.whole_cycle) {
      const CycleBound& b = cycle_bound_[comp_[f.node]];
      if (f.known_best >= 0) {
        s.via = reach_via_[static_cast<size_t>(f.known_rank)];
      } else {
        s.via = b.via;
        s.back_to = b.back_to;
      }
    }
    s.recursion = f.whole_cycle && f.best < 0 && f.depth > f.frame;
    s.whole_cycle = f.whole_cycle;
    s.exact = f.exact;
    if (f.memo_entry >= 0) {
      memo_.set(f.memo_entry, idx);
      if (split_of_[f.node] == -1) make_split(f.node, comp_[f.node], f.frame);
    } else {
      memo_single_[f.node] = idx;
    }
    stack_.pop_back();
    return idx;
  }

  Number average(const Summary& summary) const {
    const BigInt leaves = wide_.value(summary.leaves), total = wide_.value(summary.total);
    if (leaves == 0) return Number::real(static_cast<double>(summary.depth));
    if (total % leaves == 0) return Number::integer(static_cast<int64_t>(BigInt(total / leaves)));
    const BigInt limit = BigInt(1) << 53;
    double q;
    if (abs(total) < limit && leaves < limit) {
      q = static_cast<double>(total) / static_cast<double>(leaves);  // both exact: one rounding
    } else {
      q = boost::multiprecision::cpp_rational(total, leaves).convert_to<double>();
    }
    return Number::real(py_round1(q));
  }

  const GraphIndex& index_;
  int64_t max_rec_, unknown_;
  size_t limit_;  // work inside one cycle before it takes its bound
  CycleEntryCache::Impl* shared_;
  CycleEntryCache::Impl* chains_shared_;
  int recording_ = -1;  // the index node whose record this search makes, or -1
  LocalGraph g_;
  const std::vector<int>* index_comp_;
  std::vector<int> local_of_, completed_;
  std::vector<int> comp_label_;  // by component of the index: -1 outside prepare()
  TarjanBuffers tarjan_;
  std::vector<std::optional<int64_t>> frame_;
  std::vector<int> comp_, comp_size_;
  std::vector<char> on_chain_, unknown_warned_;
  std::vector<int> split_of_;  // by node: its Split, -1 not made yet, -2 none
  std::vector<Split> splits_;
  std::vector<int> rank_;                       // by place in g_.flat, for the calls of splits
  std::vector<int> split_calls_, split_ranks_;  // make_split's buffers
  // By cycle: its frames, its back edges' greatest charge and its ways out in g_.flat, made
  // when it is first charged whole.
  struct CycleBound {
    int begin = -1, end = -1;
    int64_t frames = 0, back = 0;
    // From the member it was last entered at, down its search tree: the deepest chain that
    // ends in the cycle, at `via` or on its call back to `back_to` (see known_walk)
    int64_t known = 0;
    int via = -1, back_to = -1;
  };
  std::vector<CycleBound> cycle_bound_;
  // known_walk's: by place in g_.flat, for the ways out of cycles; by node, -1 but while a
  // walk runs, the place of a way out
  std::vector<int64_t> reach_;
  std::vector<int> reach_via_, way_at_;
  std::vector<int> alone_of_, alone_made_;  // by node: its summary of alone(), -1 none yet; the nodes that have one
  // cycle_tree's: the path and the place of the next call of each node on it; by node, the
  // walk that met it, whether it is on the path (cleared as the walk leaves it, or by the
  // next walk where one stopped early), the bytes of the path to it
  std::vector<int> tree_, tree_next_;
  std::vector<unsigned> tree_seen_;
  unsigned tree_walk_ = 0;
  std::vector<char> tree_on_;
  std::vector<int64_t> tree_bytes_;
  std::unordered_map<int, IndexBound> index_bounds_;
  // chains_from's: by index node of the member the chains start at; its buffers by node, -1
  // but while it runs
  std::unordered_map<int, CycleChains> chains_;
  std::vector<int> chain_best_, trail_, begin_of_, end_of_, chain_order_, trail_node_, trail_parent_, chain_inner_;
  struct ChainStep {
    int u, next, trail;
    int64_t bytes;
  };
  std::vector<ChainStep> chain_path_;
  std::vector<int64_t> member_frame_, member_back_;  // make_chains's, by member of its cycle
  std::vector<int64_t> chain_bytes_;                 // by component of the index
  std::vector<std::pair<uint64_t, uint64_t>> chain_hash_, zobrist_, node_zobrist_;  // node_: by local node
  std::mt19937_64 zobrist_seq_{0x5eed};
  std::vector<int> memo_single_, rec_summary_;
  Memo memo_;
  std::vector<size_t> work_;
  std::vector<char> bounded_;
  std::vector<size_t> gained_;  // by cycle: keys a take-over added; zero between take-overs
  Summaries sums_;
  WideValues wide_;  // of the counts in sums_ and stack_
  FrameStack stack_;
  std::vector<std::string> warnings_;
  std::unordered_set<std::string> warned_;
  bool has_recursion_ = false, has_unknown_ = false;
};

CycleEntryCache::Impl::~Impl() = default;

DepthSearch::DepthSearch(const GraphIndex& index, int64_t max_recursion_depth, int64_t unknown_callee_size)
    : search_(std::make_unique<Search>(index, max_recursion_depth, unknown_callee_size)) {}
DepthSearch::DepthSearch(const CycleEntryCache& shared)
    : search_(std::make_unique<Search>(shared.impl().index, shared.impl().max_rec, shared.impl().unknown,
                                       &shared.impl())) {}
DepthSearch::~DepthSearch() = default;

StackDepthResult DepthSearch::run(int entry) { return search_->run(entry); }

StackDepthResult search_depth(const GraphIndex& index, int entry, int64_t max_recursion_depth,
                              int64_t unknown_callee_size, size_t cycle_search_limit) {
  return Search(index, max_recursion_depth, unknown_callee_size, nullptr, nullptr, cycle_search_limit).run(entry);
}

StackDepthResult search_depth(const std::string& entry_function, const FrameSizes& frame_sizes,
                              const CallGraph& call_graph, int64_t max_recursion_depth, int64_t unknown_callee_size) {
  GraphIndex index(call_graph, frame_sizes);
  int entry = index.intern(entry_function);
  return search_depth(index, entry, max_recursion_depth, unknown_callee_size);
}

}  // namespace detail

StackDepthResult compute_worst_case_depth(const std::string& entry_function, const FrameSizes& frame_sizes,
                                          const CallGraph& call_graph, int64_t max_recursion_depth,
                                          int64_t unknown_callee_size) {
  StackDepthResult r =
      detail::search_depth(entry_function, frame_sizes, call_graph, max_recursion_depth, unknown_callee_size);
  r.per_function_frames = frame_sizes;
  return r;
}

OrderedMap<int64_t> _cycle_components(const std::string& entry, const CallGraph& call_graph) {
  detail::IntGraph g = detail::reachable_graph(entry, call_graph);
  std::vector<int> comp, completed;
  detail::tarjan(0, g.callees, comp, completed);
  OrderedMap<int64_t> out;
  for (int v : completed) out.insert_or_assign(g.names[v], comp[v]);
  return out;
}

std::string to_string(const StackDepthResult& r) {
  std::string s = "StackDepthResult(entry_function=" + r.entry_function +
                  ", worst_case_depth=" + std::to_string(r.worst_case_depth) + ", worst_case_path=[";
  for (size_t i = 0; i < r.worst_case_path.size(); ++i) s += (i ? ", " : "") + r.worst_case_path[i];
  s += "], warnings=" + std::to_string(r.warnings.size()) + ", has_recursion=" + (r.has_recursion ? "True" : "False") +
       ", has_indirect_calls=" + (r.has_indirect_calls ? "True" : "False") +
       ", has_unknown_callees=" + (r.has_unknown_callees ? "True" : "False") + ")";
  return s;
}

}  // namespace pellam::quillet
