// Function graphs: nodes, edges with kinds, call sites, and the in-place edits the repairs use.
#include <algorithm>
#include <tuple>

#include "pellam/service/vorrel/cfg/cfg.h"

namespace pellam::cfg {

namespace {
// The first of each group of equal items, in their order: what adding them one by one with a
// duplicate check keeps, in n log n instead of n squared.
template <class T, class Less>
std::vector<T> first_of_each(std::vector<T> v, Less less) {
  std::vector<uint32_t> order(v.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return less(v[a], v[b]); });
  std::vector<bool> keep(v.size(), true);
  for (size_t i = 1; i < order.size(); ++i)
    if (!less(v[order[i - 1]], v[order[i]])) keep[order[i]] = false;
  std::vector<T> out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i)
    if (keep[i]) out.push_back(v[i]);
  return out;
}
// Items grouped by an ascending key with no two alike in a group: first_of_each() would keep
// them all, in their order. A function cut block by block gives its edges and call sites so,
// and this look costs a pass where the general way sorts.
template <class T, class Key, class Same>
bool grouped_unique(const std::vector<T>& v, Key key, Same same) {
  size_t group = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    if (key(v[i]) < key(v[i - 1])) return false;
    if (key(v[i]) != key(v[i - 1])) {
      group = i;
      continue;
    }
    for (size_t k = group; k < i; ++k)
      if (same(v[k], v[i])) return false;
  }
  return true;
}
}  // namespace

std::string_view edge_kind_name(EdgeKind k) {
  switch (k) {
    case EdgeKind::Transition:
      return "transition";
    case EdgeKind::Call:
      return "call";
    case EdgeKind::Return:
      return "return";
    case EdgeKind::FakeReturn:
      return "fake_return";
  }
  return "";
}

uint64_t Function::size() const {
  uint64_t s = 0;
  for (const auto& [a, b] : blocks_) s += b.size;
  return s;
}

std::set<uint64_t> Function::block_addrs_set() const {
  std::set<uint64_t> s;
  for (const auto& [a, b] : blocks_) s.insert(a);
  return s;
}

std::vector<uint64_t> Function::successors(uint64_t node) const {
  std::vector<uint64_t> v;
  for (const auto& e : edges_)
    if (e.src == node) v.push_back(e.dst);
  return v;
}

std::vector<uint64_t> Function::predecessors(uint64_t node) const {
  std::vector<uint64_t> v;
  for (const auto& e : edges_)
    if (e.dst == node) v.push_back(e.src);
  return v;
}

NodeMap Function::nodes() const {
  std::vector<BlockNode> all;
  all.reserve(blocks_.size() + outer_.size());
  // An outer node (a replaced block's old extent) wins over the local block at its address.
  size_t i = 0, j = 0;
  while (i < outer_.size() || j < blocks_.size()) {
    if (j == blocks_.size() || (i < outer_.size() && outer_.node(i).addr <= blocks_.node(j).addr)) {
      const BlockNode n = outer_.node(i++);
      if (j < blocks_.size() && blocks_.node(j).addr == n.addr) ++j;
      all.push_back(n);
    } else {
      all.push_back(blocks_.node(j++));
    }
  }
  NodeMap out;
  out.assign_sorted(all);
  return out;
}

void Function::register_node(const BlockNode& node, bool local) {
  if (local) {
    blocks_.put(node);
    outer_.erase(node.addr);
  } else if (!blocks_.contains(node.addr)) {
    outer_.add(node);
  }
}

void Function::set_graph(std::vector<BlockNode> blocks, std::vector<BlockNode> outer, std::vector<Edge> edges,
                         std::vector<CallSite> call_sites) {
  bool ordered = true;
  for (size_t i = 1; i < blocks.size() && ordered; ++i) ordered = blocks[i - 1].addr < blocks[i].addr;
  if (!ordered) {  // the slow, general way
    blocks_ = {};
    outer_ = {};
    for (const BlockNode& x : blocks) register_node(x);
    for (const BlockNode& x : outer) register_node(x, false);
  } else {
    blocks_.assign_sorted(blocks);
    // The first registration of an outer address is the one kept.
    std::stable_sort(outer.begin(), outer.end(),
                     [](const BlockNode& x, const BlockNode& y) { return x.addr < y.addr; });
    std::vector<BlockNode> o;
    for (const BlockNode& n : outer) {
      if ((!o.empty() && o.back().addr == n.addr) || blocks_.contains(n.addr)) continue;
      o.push_back(n);
    }
    outer_.assign_sorted(o);
  }
  if (grouped_unique(
          edges, [](const Edge& x) { return x.src; },
          [](const Edge& x, const Edge& y) { return x.dst == y.dst && x.kind == y.kind; })) {
    edges_.assign(edges);
  } else {
    edges_.assign(first_of_each(std::move(edges), [](const Edge& x, const Edge& y) {
      return std::tie(x.src, x.dst, x.kind) < std::tie(y.src, y.dst, y.kind);
    }));
  }
  if (grouped_unique(
          call_sites, [](const CallSite& x) { return x.addr; },
          [](const CallSite& x, const CallSite& y) { return x == y; })) {
    call_sites_.assign(call_sites);
  } else {
    call_sites_.assign(first_of_each(std::move(call_sites), [](const CallSite& x, const CallSite& y) {
      return std::make_tuple(x.addr, x.target, x.ret.has_value(), x.ret.value_or(0)) <
             std::make_tuple(y.addr, y.target, y.ret.has_value(), y.ret.value_or(0));
    }));
  }
}

void Function::add_edge(const Edge& e) {
  for (const auto& x : edges_)
    if (x.src == e.src && x.dst == e.dst && x.kind == e.kind) return;
  edges_.push_back(e);
}

void Function::add_call_site(uint64_t a, uint64_t target, std::optional<uint64_t> ret) {
  CallSite c{a, target, ret};
  for (const auto& x : call_sites_)
    if (x == c) return;
  call_sites_.push_back(c);
}

size_t Function::drop_local_blocks(const std::set<uint64_t>& addrs) {
  size_t n = 0;
  for (uint64_t a : addrs) {
    auto it = blocks_.find(a);
    if (it == blocks_.end()) continue;
    outer_.add(it->second);  // the node stays in the graph
    blocks_.erase(a);
    ++n;
  }
  return n;
}

bool Function::replace_local_block(const BlockNode& block) {
  auto it = blocks_.find(block.addr);
  if (it == blocks_.end()) return false;
  const BlockNode old = it->second;
  outer_.add(old);  // the graph keeps the old node
  BlockNode b = block;
  b.thumb = old.thumb;  // the kind of the old block is kept
  blocks_.put(b);
  return true;
}

void Function::normalize() {
  // Walk the blocks in address order; a block that runs into the next block's start is cut
  // there and falls through to it, taking over the cut block's outgoing edges.
  for (size_t i = 0; i + 1 < blocks_.size(); ++i) {
    BlockNode cur = blocks_.node(i);
    const BlockNode next = blocks_.node(i + 1);
    uint64_t cur_start = cur.addr & ~uint64_t{1}, next_start = next.addr & ~uint64_t{1};
    if (cur_start + cur.size <= next_start) continue;
    cur.size = uint32_t(next_start - cur_start);
    blocks_.put(cur);
    for (size_t k = 0; k < edges_.size(); ++k) {
      Edge e = edges_[k];
      if (e.src != cur.addr) continue;
      if (e.ins_addr != 0 && (e.ins_addr & ~uint64_t{1}) < next_start) continue;
      e.src = next.addr;
      edges_.set(k, e);
    }
    for (size_t k = 0; k < call_sites_.size(); ++k) {
      CallSite c = call_sites_[k];
      if (c.addr != cur.addr) continue;
      c.addr = next.addr;
      call_sites_.set(k, c);
    }
    add_edge({cur.addr, next.addr, EdgeKind::Transition, false, 0});
  }
}

}  // namespace pellam::cfg
