// The worst-case depth search: the deepest call chain from one entry, with recursion
// charged a bounded number of times and unknown frames charged a fixed size.
#include <boost/multiprecision/cpp_int.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

void tarjan(int entry, const std::vector<std::vector<int>>& callees, std::vector<int>& comp,
            std::vector<int>& completed) {
  const size_t n = callees.size();
  std::vector<int> index(n, -1), low(n, 0);
  std::vector<char> on_stack(n, 0);
  std::vector<int> stack;
  std::vector<std::pair<int, size_t>> work;
  comp.assign(n, -1);
  completed.clear();
  int counter = 0;
  index[entry] = low[entry] = counter++;
  stack.push_back(entry);
  on_stack[entry] = 1;
  work.emplace_back(entry, 0);
  while (!work.empty()) {
    auto& [node, pos] = work.back();
    const auto& list = callees[node];
    bool descended = false;
    while (pos < list.size()) {
      int c = list[pos++];
      if (index[c] < 0) {
        index[c] = low[c] = counter++;
        stack.push_back(c);
        on_stack[c] = 1;
        work.emplace_back(c, 0);
        descended = true;
        break;
      }
      if (on_stack[c]) low[node] = std::min(low[node], index[c]);
    }
    if (descended) continue;
    int v = node;
    work.pop_back();
    if (!work.empty()) low[work.back().first] = std::min(low[work.back().first], low[v]);
    if (low[v] == index[v]) {
      while (true) {
        int w = stack.back();
        stack.pop_back();
        on_stack[w] = 0;
        comp[w] = index[v];
        completed.push_back(w);
        if (w == v) break;
      }
    }
  }
}

namespace {

struct Summary {
  int64_t depth = 0;
  BigInt leaves, total;
  int node = -1;
  int next = -1;           // summary of the callee the deepest path goes through
  bool recursion = false;  // the path ends with "(recursion)" after node
};

struct Key {
  int node;
  uint64_t h1, h2;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const { return k.h1 ^ (k.h2 * 0x9e3779b97f4a7c15ULL) ^ static_cast<size_t>(k.node); }
};

struct Frame {
  int node = -1;
  size_t pos = 0;
  int64_t frame = 0;
  int64_t depth = 0;
  int best = -1;
  BigInt leaves, total;
  Key key{};           // memo key of a member of a multi-function cycle
  bool exact = false;  // memoised under key rather than by name alone
};

class Search {
 public:
  Search(const IntGraph& g, const FrameSizes& frames, int64_t max_rec, int64_t unknown)
      : g_(g), max_rec_(max_rec), unknown_(unknown) {
    const size_t n = g.names.size();
    frame_.resize(n);
    for (size_t i = 0; i < n; ++i)
      if (const int64_t* f = frames.find(g.names[i])) frame_[i] = *f;
    std::vector<int> completed;
    tarjan(0, g.callees, comp_, completed);
    comp_size_.assign(n, 0);
    for (size_t i = 0; i < n; ++i) comp_size_[comp_[i]]++;
    on_chain_.assign(n, 0);
    chain_hash_.assign(n, {0, 0});
    zobrist_.resize(n);
    std::mt19937_64 rng(0x5eed);  // fixed seed: the same input searches the same way
    for (auto& z : zobrist_) z = {rng(), rng()};
    memo_single_.assign(n, -1);
    rec_summary_.assign(n, -1);
    work_.assign(n, 0);
    bounded_.assign(n, 0);
  }

  StackDepthResult run(const std::string& entry) {
    int top = -1;
    if (auto s = enter(0)) top = *s;
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const auto& list = g_.callees[f.node];
      if (f.pos < list.size()) {
        int c = list[f.pos++];
        if (auto s = enter(c)) combine(stack_.back(), *s);
        continue;
      }
      int done = finish();
      if (stack_.empty())
        top = done;
      else
        combine(stack_.back(), done);
    }
    const Summary& s = sums_[top];
    StackDepthResult r;
    r.entry_function = entry;
    r.worst_case_depth = s.depth;
    for (int k = top; k >= 0; k = sums_[k].next) {
      r.worst_case_path.push_back(g_.names[sums_[k].node]);
      if (sums_[k].recursion) r.worst_case_path.push_back("(recursion)");
    }
    r.average_depth = average(s);
    r.threshold_pct = 50;
    r.warnings = std::move(warnings_);
    r.has_recursion = has_recursion_;
    r.has_unknown_callees = has_unknown_;
    return r;
  }

 private:
  int64_t frame_of(int v) const { return frame_[v].value_or(unknown_); }

  void warn(std::string text) {
    if (warned_.insert(text).second) warnings_.push_back(std::move(text));
  }

  int add(Summary s) {
    sums_.push_back(std::move(s));
    return static_cast<int>(sums_.size()) - 1;
  }

  // Either a finished summary, or a frame pushed for the caller's loop to work through.
  std::optional<int> enter(int v) {
    int64_t frame = frame_of(v);
    if (on_chain_[v]) {
      // The same back edge gives the same summary and the same warning every time.
      if (rec_summary_[v] >= 0) return rec_summary_[v];
      has_recursion_ = true;
      warn("recursive call: " + g_.names[v] + " (depth bounded to " + std::to_string(max_rec_) + ")");
      Summary s;
      s.depth = sat_mul(frame, max_rec_);
      s.node = v;
      s.recursion = true;
      return rec_summary_[v] = add(std::move(s));
    }
    int c = comp_[v];
    Key key{};
    bool exact_cycle = comp_size_[c] > 1 && !bounded_[c];
    if (exact_cycle) {
      // Only members of v's own cycle can be met again below it; the set of them on the
      // chain is known by its 128-bit Zobrist hash, kept up to date as the chain changes.
      key = Key{v, chain_hash_[c].first, chain_hash_[c].second};
      if (auto it = memo_.find(key); it != memo_.end()) return it->second;
      if (++work_[c] > CYCLE_SEARCH_LIMIT) {
        bounded_[c] = 1;
        exact_cycle = false;
        warn("recursion cycle of " + std::to_string(comp_size_[c]) + " functions through " + g_.names[v] +
             " too large to search exactly: its depth is approximate");
      }
    }
    if (!exact_cycle && memo_single_[v] >= 0) return memo_single_[v];
    if (!frame_[v]) {
      // A function with callees but no measured frame is as unknown as a bodiless one.
      has_unknown_ = true;
      warn("unknown callee: " + g_.names[v] + " (assumed " + std::to_string(unknown_) + " bytes)");
    }
    if (g_.callees[v].empty()) {
      Summary s;
      s.depth = frame;
      s.leaves = 1;
      s.total = frame;
      s.node = v;
      int idx = add(std::move(s));
      remember(v, exact_cycle, key, idx);
      return idx;
    }
    Frame f;
    f.node = v;
    f.frame = frame;
    f.depth = frame;
    f.key = key;
    f.exact = exact_cycle;
    on_chain_[v] = 1;
    toggle(v);
    stack_.push_back(std::move(f));
    return std::nullopt;
  }

  void remember(int v, bool exact, const Key& key, int idx) {
    if (exact)
      memo_.emplace(key, idx);
    else
      memo_single_[v] = idx;
  }

  void toggle(int v) {
    auto& h = chain_hash_[comp_[v]];
    h.first ^= zobrist_[v].first;
    h.second ^= zobrist_[v].second;
  }

  void combine(Frame& f, int sub) {
    const Summary& s = sums_[sub];
    f.leaves += s.leaves;
    f.total += s.total + BigInt(f.frame) * s.leaves;
    int64_t d = sat_add(f.frame, s.depth);
    if (d > f.depth) {
      f.depth = d;
      f.best = sub;
    }
  }

  int finish() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    on_chain_[f.node] = 0;
    toggle(f.node);
    if (f.depth == f.frame) {  // no callee added bytes: the function ends a chain itself
      f.leaves += 1;
      f.total += f.frame;
    }
    Summary s;
    s.depth = f.depth;
    s.leaves = std::move(f.leaves);
    s.total = std::move(f.total);
    s.node = f.node;
    s.next = f.best;
    int idx = add(std::move(s));
    remember(f.node, f.exact, f.key, idx);
    return idx;
  }

  static Number average(const Summary& s) {
    if (s.leaves == 0) return Number::real(static_cast<double>(s.depth));
    if (s.total % s.leaves == 0) return Number::integer(static_cast<int64_t>(BigInt(s.total / s.leaves)));
    const BigInt limit = BigInt(1) << 53;
    double q;
    if (abs(s.total) < limit && s.leaves < limit) {
      q = static_cast<double>(s.total) / static_cast<double>(s.leaves);  // both exact: one rounding
    } else {
      q = boost::multiprecision::cpp_rational(s.total, s.leaves).convert_to<double>();
    }
    return Number::real(py_round1(q));
  }

  const IntGraph& g_;
  int64_t max_rec_, unknown_;
  std::vector<std::optional<int64_t>> frame_;
  std::vector<int> comp_, comp_size_;
  std::vector<char> on_chain_;
  std::vector<std::pair<uint64_t, uint64_t>> chain_hash_, zobrist_;
  std::vector<int> memo_single_, rec_summary_;
  std::unordered_map<Key, int, KeyHash> memo_;
  std::vector<size_t> work_;
  std::vector<char> bounded_;
  std::vector<Summary> sums_;
  std::vector<Frame> stack_;
  std::vector<std::string> warnings_;
  std::unordered_set<std::string> warned_;
  bool has_recursion_ = false, has_unknown_ = false;
};

}  // namespace

StackDepthResult search_depth(const std::string& entry_function, const FrameSizes& frame_sizes,
                              const CallGraph& call_graph, int64_t max_recursion_depth, int64_t unknown_callee_size) {
  IntGraph g = reachable_graph(entry_function, call_graph);
  Search search(g, frame_sizes, max_recursion_depth, unknown_callee_size);
  return search.run(entry_function);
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
  for (int v : completed) out.set(g.names[v], comp[v]);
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
