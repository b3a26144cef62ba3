// Function graphs: nodes, edges with kinds, call sites, and the in-place edits the repairs use.
#include <algorithm>

#include "pellam/service/vorrel/cfg/cfg.h"

namespace pellam::cfg {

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

std::map<uint64_t, BlockNode> Function::nodes() const {
  std::map<uint64_t, BlockNode> all = outer_;
  for (const auto& [a, b] : blocks_) all.emplace(a, b);
  return all;
}

void Function::register_node(const BlockNode& node, bool local) {
  if (local) {
    blocks_[node.addr] = node;
    outer_.erase(node.addr);
  } else if (!blocks_.count(node.addr)) {
    outer_.emplace(node.addr, node);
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
    outer_.emplace(a, it->second);  // the node stays in the graph
    blocks_.erase(it);
    ++n;
  }
  return n;
}

bool Function::replace_local_block(const BlockNode& block) {
  auto it = blocks_.find(block.addr);
  if (it == blocks_.end()) return false;
  outer_.emplace(block.addr, it->second);  // the graph keeps the old node
  BlockNode b = block;
  b.thumb = it->second.thumb;  // the kind of the old block is kept
  it->second = b;
  return true;
}

void Function::normalize() {
  // Walk the blocks in address order; a block that runs into the next block's start is cut
  // there and falls through to it, taking over the cut block's outgoing edges.
  std::vector<uint64_t> order;
  for (const auto& [a, b] : blocks_) order.push_back(a);
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    BlockNode& cur = blocks_[order[i]];
    const BlockNode& next = blocks_[order[i + 1]];
    uint64_t cur_start = cur.addr & ~uint64_t{1}, next_start = next.addr & ~uint64_t{1};
    if (cur_start + cur.size <= next_start) continue;
    cur.size = uint32_t(next_start - cur_start);
    for (auto& e : edges_) {
      if (e.src != cur.addr) continue;
      if (e.ins_addr != 0 && (e.ins_addr & ~uint64_t{1}) < next_start) continue;
      e.src = next.addr;
    }
    for (auto& c : call_sites_)
      if (c.addr == cur.addr) c.addr = next.addr;
    add_edge({cur.addr, next.addr, EdgeKind::Transition, false, 0});
  }
}

}  // namespace pellam::cfg
