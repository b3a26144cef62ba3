#pragma once
// LightDiGraph: the model's minimal directed graph. Nodes keep the order in which they
// were first added (a removed node added again goes to the end); edges carry no data
// and exist at most once. Storage is index based: nodes live in one vector (removed
// ones leave a hole), a hash map finds a node's slot, and each slot keeps its successor
// and predecessor slots in small vectors in the order the edges were added.
//
// Not synchronised: one thread builds a graph, after which any number of threads may read it.
#include <cstdint>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pellam::vorrel {

template <typename Node, typename Hash = std::hash<Node>, typename Eq = std::equal_to<Node>>
class LightDiGraph {
  using Slot = uint32_t;

  struct Entry {
    std::optional<Node> node;  // empty once removed
    std::vector<Slot> succ;
    std::vector<Slot> pred;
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
    Slot su = slot_of_or_add(u);
    Slot sv = slot_of_or_add(v);
    auto& succ = entries_[su].succ;
    for (Slot s : succ)
      if (s == sv) return;
    succ.push_back(sv);
    entries_[sv].pred.push_back(su);
  }

  bool has_node(const Node& n) const { return index_.count(n) != 0; }

  bool has_edge(const Node& u, const Node& v) const {
    auto iu = index_.find(u);
    auto iv = index_.find(v);
    if (iu == index_.end() || iv == index_.end()) return false;
    for (Slot s : entries_[iu->second].succ)
      if (s == iv->second) return true;
    return false;
  }

  size_t in_degree(const Node& n) const {
    auto it = index_.find(n);
    return it == index_.end() ? 0 : entries_[it->second].pred.size();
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
    auto it = index_.find(n);
    if (it == index_.end()) return out;
    const auto& succ = entries_[it->second].succ;
    out.reserve(succ.size());
    for (Slot s : succ) out.push_back(*entries_[s].node);
    return out;
  }

  // The predecessors of n (a copy), for builders that relink nodes.
  std::vector<Node> predecessors(const Node& n) const {
    std::vector<Node> out;
    auto it = index_.find(n);
    if (it == index_.end()) return out;
    for (Slot s : entries_[it->second].pred) out.push_back(*entries_[s].node);
    return out;
  }

  // Removes n and every edge touching it; nothing happens when n is absent.
  void remove_node(const Node& n) {
    auto it = index_.find(n);
    if (it == index_.end()) return;
    Slot sn = it->second;
    Entry& e = entries_[sn];
    for (Slot s : e.succ) erase_slot(entries_[s].pred, sn);
    for (Slot p : e.pred) erase_slot(entries_[p].succ, sn);
    e.succ.clear();
    e.succ.shrink_to_fit();
    e.pred.clear();
    e.pred.shrink_to_fit();
    e.node.reset();
    index_.erase(it);
  }

  NodeView nodes() const { return NodeView(this); }
  size_t node_count() const { return index_.size(); }

 private:
  static void erase_slot(std::vector<Slot>& v, Slot s) {
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == s) {
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
  }

  Slot slot_of_or_add(const Node& n) {
    auto it = index_.find(n);
    if (it != index_.end()) return it->second;
    Slot s = static_cast<Slot>(entries_.size());
    entries_.push_back(Entry{n, {}, {}});
    index_.emplace(n, s);
    return s;
  }

  std::vector<Entry> entries_;
  std::unordered_map<Node, Slot, Hash, Eq> index_;
};

}  // namespace pellam::vorrel
