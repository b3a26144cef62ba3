#pragma once
// LightDiGraph: the model's minimal directed graph. Nodes keep the order in which they
// were first added (a removed node added again goes to the end); edges carry no data
// and exist at most once. Storage is index based: nodes live in one vector (removed
// ones leave a hole), a flat hash table finds a node's slot, and each slot keeps its
// successor and predecessor slots in small lists in the order the edges were added.
//
// Not synchronised: one thread builds a graph, after which any number of threads may read it.
#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/flat_index.h"

namespace pellam::vorrel {

template <typename Node, typename Hash = std::hash<Node>, typename Eq = std::equal_to<Node>>
class LightDiGraph {
  using Slot = uint32_t;
  static constexpr Slot kNoSlot = support::FlatSlotIndex<Hash, Eq>::kNone;

  // Successor or predecessor slots. Most blocks have one or two of each, so two live in
  // the list itself and only longer lists take heap memory.
  class SlotList {
   public:
    SlotList() : small_{} {}
    SlotList(const SlotList& o) : size_(o.size_), cap_(o.size_ <= kInline ? kInline : o.size_) {
      if (cap_ > kInline) {
        heap_ = new Slot[cap_];
        std::copy(o.begin(), o.end(), heap_);
      } else {
        std::copy(o.begin(), o.end(), small_);
      }
    }
    SlotList(SlotList&& o) noexcept : size_(o.size_), cap_(o.cap_) {
      if (cap_ > kInline)
        heap_ = o.heap_;
      else
        std::copy(o.small_, o.small_ + kInline, small_);
      o.size_ = 0;
      o.cap_ = kInline;
    }
    SlotList& operator=(SlotList o) noexcept {
      swap(o);
      return *this;
    }
    ~SlotList() {
      if (cap_ > kInline) delete[] heap_;
    }
    void swap(SlotList& o) noexcept {
      SlotList* a = this;
      SlotList* b = &o;
      // Inline storage and the heap pointer share their bytes: swap them whole.
      unsigned char tmp[sizeof(small_)];
      std::memcpy(tmp, &a->small_, sizeof(small_));
      std::memcpy(&a->small_, &b->small_, sizeof(small_));
      std::memcpy(&b->small_, tmp, sizeof(small_));
      std::swap(a->size_, b->size_);
      std::swap(a->cap_, b->cap_);
    }

    const Slot* begin() const { return cap_ > kInline ? heap_ : small_; }
    const Slot* end() const { return begin() + size_; }
    size_t size() const { return size_; }
    void push_back(Slot s) {
      if (size_ == cap_) {
        const uint32_t cap = cap_ * 2;
        Slot* grown = new Slot[cap];
        std::copy(begin(), end(), grown);
        if (cap_ > kInline) delete[] heap_;
        heap_ = grown;
        cap_ = cap;
      }
      data()[size_++] = s;
    }
    // Removes the first s, keeping the order of the rest.
    void erase(Slot s) {
      Slot* d = data();
      for (uint32_t i = 0; i < size_; ++i)
        if (d[i] == s) {
          std::copy(d + i + 1, d + size_, d + i);
          --size_;
          return;
        }
    }
    void release() { *this = SlotList(); }

   private:
    static constexpr uint32_t kInline = 2;
    Slot* data() { return cap_ > kInline ? heap_ : small_; }
    uint32_t size_ = 0;
    uint32_t cap_ = kInline;
    union {
      Slot small_[kInline];
      Slot* heap_;
    };
  };

  struct Entry {
    std::optional<Node> node;  // empty once removed
    SlotList succ;
    SlotList pred;
  };

 public:
  // Live nodes in node order; a view that follows later changes of the graph.
  class NodeView {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Node;
      using difference_type = std::ptrdiff_t;
      using pointer = const Node*;
      using reference = const Node&;
      iterator(const std::vector<Entry>* e, size_t i) : entries_(e), i_(i) { skip(); }
      const Node& operator*() const { return *(*entries_)[i_].node; }
      const Node* operator->() const { return &*(*entries_)[i_].node; }
      iterator& operator++() {
        ++i_;
        skip();
        return *this;
      }
      bool operator==(const iterator& o) const { return i_ == o.i_; }
      bool operator!=(const iterator& o) const { return i_ != o.i_; }

     private:
      void skip() {
        while (i_ < entries_->size() && !(*entries_)[i_].node) ++i_;
      }
      const std::vector<Entry>* entries_;
      size_t i_;
    };
    explicit NodeView(const LightDiGraph* g) : g_(g) {}
    iterator begin() const { return iterator(&g_->entries_, 0); }
    iterator end() const { return iterator(&g_->entries_, g_->entries_.size()); }
    size_t size() const { return g_->index_.size(); }
    bool empty() const { return g_->index_.empty(); }

   private:
    const LightDiGraph* g_;
  };

  LightDiGraph() = default;

  void add_node(const Node& n) { slot_of_or_add(n); }

  void add_edge(const Node& u, const Node& v) {
    const Slot su = slot_of_or_add(u);  // u before v: a new node's place is its order
    link(su, slot_of_or_add(v));
  }

  // A node's place, for a builder that adds many edges at one node: the edges then look the
  // node up once, not once each. Valid until the node is removed.
  using NodeId = Slot;
  NodeId add_node_id(const Node& n) { return slot_of_or_add(n); }
  void add_edge_by_id(NodeId u, NodeId v) { link(u, v); }

  // What add_node(*map(n)) and then add_edge(*map(n), *map(s)) for each successor s of n
  // would add, node by node in g's order: map gives a pointer to the node n stands for here,
  // or null to leave n and its edges out. Each node of g (another graph) is mapped and looked
  // up once.
  template <typename From, typename FromHash, typename FromEq, typename Map>
  void add_mapped(const LightDiGraph<From, FromHash, FromEq>& g, Map&& map) {
    constexpr Slot kUnseen = kNoSlot - 1;
    std::vector<Slot> here(g.entries_.size(), kUnseen);
    auto slot_here = [&](Slot s) {
      if (here[s] == kUnseen) {
        const Node* n = map(*g.entries_[s].node);
        here[s] = n ? slot_of_or_add(*n) : kNoSlot;
      }
      return here[s];
    };
    for (Slot s = 0; s < g.entries_.size(); ++s) {
      if (!g.entries_[s].node) continue;
      const Slot su = slot_here(s);
      if (su == kNoSlot) continue;
      for (Slot v : g.entries_[s].succ)
        if (const Slot sv = slot_here(v); sv != kNoSlot) link(su, sv);
    }
  }

  bool has_node(const Node& n) const { return find(n) != kNoSlot; }

  bool has_edge(const Node& u, const Node& v) const {
    const Slot su = find(u);
    const Slot sv = find(v);
    if (su == kNoSlot || sv == kNoSlot) return false;
    for (Slot s : entries_[su].succ)
      if (s == sv) return true;
    return false;
  }

  size_t in_degree(const Node& n) const {
    const Slot sn = find(n);
    return sn == kNoSlot ? 0 : entries_[sn].pred.size();
  }

  // Every node in node order with its number of successors.
  std::vector<std::pair<Node, size_t>> out_degree() const {
    std::vector<std::pair<Node, size_t>> out;
    out.reserve(index_.size());
    for (const auto& e : entries_)
      if (e.node) out.emplace_back(*e.node, e.succ.size());
    return out;
  }

  // The successors of n (a copy, in the order the edges were added); empty when n is absent.
  std::vector<Node> successors(const Node& n) const {
    std::vector<Node> out;
    const Slot sn = find(n);
    if (sn == kNoSlot) return out;
    const auto& succ = entries_[sn].succ;
    out.reserve(succ.size());
    for (Slot s : succ) out.push_back(*entries_[s].node);
    return out;
  }

  // Calls f with each successor of n, in the order the edges were added, copying nothing.
  template <typename F>
  void for_each_successor(const Node& n, F&& f) const {
    const Slot sn = find(n);
    if (sn == kNoSlot) return;
    for (Slot s : entries_[sn].succ) f(*entries_[s].node);
  }

  // The predecessors of n (a copy), for builders that relink nodes.
  std::vector<Node> predecessors(const Node& n) const {
    std::vector<Node> out;
    const Slot sn = find(n);
    if (sn == kNoSlot) return out;
    for (Slot s : entries_[sn].pred) out.push_back(*entries_[s].node);
    return out;
  }

  // Removes n and every edge touching it; nothing happens when n is absent.
  void remove_node(const Node& n) {
    const Slot sn = index_.erase(n, key_at());
    if (sn == kNoSlot) return;
    Entry& e = entries_[sn];
    for (Slot s : e.succ) entries_[s].pred.erase(sn);
    for (Slot p : e.pred) entries_[p].succ.erase(sn);
    e.succ.release();
    e.pred.release();
    e.node.reset();
  }

  // Room for n nodes, so that a builder that knows its size grows nothing node by node.
  void reserve(size_t n) {
    if (n <= entries_.capacity()) return;
    entries_.reserve(n);
    index_.rebuild(entries_.size(), key_at(), (n + 1) * 2);
  }

  // Gives back the room kept for more nodes, once a builder is done.
  void shrink_to_fit() { entries_.shrink_to_fit(); }

  NodeView nodes() const { return NodeView(this); }
  size_t node_count() const { return index_.size(); }

 private:
  auto key_at() const {
    return [this](Slot s) -> const Node* { return entries_[s].node ? &*entries_[s].node : nullptr; };
  }
  Slot find(const Node& n) const { return index_.find(n, key_at()); }

  template <typename, typename, typename>
  friend class LightDiGraph;

  void link(Slot su, Slot sv) {
    auto& succ = entries_[su].succ;
    for (Slot s : succ)
      if (s == sv) return;
    succ.push_back(sv);
    entries_[sv].pred.push_back(su);
  }

  Slot slot_of_or_add(const Node& n) {
    const Slot fresh = static_cast<Slot>(entries_.size());
    const Slot s = index_.find_or_add(n, fresh, entries_.size(), key_at());
    if (s == fresh) entries_.push_back(Entry{n, {}, {}});
    return s;
  }

  std::vector<Entry> entries_;
  support::FlatSlotIndex<Hash, Eq> index_;
};

}  // namespace pellam::vorrel
