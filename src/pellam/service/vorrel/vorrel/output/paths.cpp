#include "pellam/service/vorrel/vorrel/output/paths.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace pellam::vorrel {

namespace {

// The graph in index form: nodes numbered in node order, successors in graph order.
struct IndexedGraph {
  std::vector<BlockPtr> nodes;
  // Node i's successors are succ[succ_begin[i] .. succ_begin[i + 1]): one array for all,
  // not one per node.
  std::vector<uint32_t> succ_begin;
  std::vector<uint32_t> succ;
  std::vector<SymbolDataPtr> callee;  // the function the block calls, or null

  IndexedGraph(const CallGraphMap& call_graph_map, const BlockGraph& g) {
    // The graph gives its successors as the very pointers its nodes hold, so a node's
    // number is found by its pointer: in one sorted array rather than a node per entry.
    std::vector<std::pair<const CustomElfBlock*, uint32_t>> index;
    for (const auto& n : g.nodes()) {
      index.emplace_back(n.get(), static_cast<uint32_t>(nodes.size()));
      nodes.push_back(n);
    }
    std::sort(index.begin(), index.end());
    auto number = [&index](const BlockPtr& b) {
      auto it = std::lower_bound(index.begin(), index.end(), std::make_pair(b.get(), uint32_t{0}));
      if (it == index.end() || it->first != b.get()) throw std::out_of_range("successor outside the graph");
      return it->second;
    };
    succ_begin.reserve(nodes.size() + 1);
    callee.resize(nodes.size());
    for (uint32_t i = 0; i < nodes.size(); ++i) {
      succ_begin.push_back(static_cast<uint32_t>(succ.size()));
      g.for_each_successor(nodes[i], [&](const BlockPtr& s) { succ.push_back(number(s)); });
      if (nodes[i]) {
        if (const SymbolDataPtr* c = call_graph_map.find(nodes[i]->start_addr)) callee[i] = *c;
      }
    }
    succ_begin.push_back(static_cast<uint32_t>(succ.size()));
  }
  size_t size() const { return nodes.size(); }
  size_t successor_count(uint32_t node) const { return succ_begin[node + 1] - succ_begin[node]; }
  // The node's k-th successor.
  uint32_t successor(uint32_t node, size_t k) const { return succ[succ_begin[node] + k]; }
};

class Bitset {
 public:
  explicit Bitset(size_t n) : words_((n + 63) / 64, 0) {}
  bool test(size_t i) const { return (words_[i >> 6] >> (i & 63)) & 1; }
  void set(size_t i) { words_[i >> 6] |= uint64_t{1} << (i & 63); }
  void reset(size_t i) { words_[i >> 6] &= ~(uint64_t{1} << (i & 63)); }

 private:
  std::vector<uint64_t> words_;
};

// The state of the search, empty between starts; one serves every start of a graph.
struct PathWalk {
  struct Frame {
    uint32_t node;
    size_t next;    // successors still to explore: the node's 0 .. next
    bool extended;  // some successor went onto the path (or the path ended here)
  };
  explicit PathWalk(size_t nodes) : on_path(nodes) {}
  // Paths the function may still produce: once spent, the search stops.
  size_t budget = MAX_FUNCTION_PATHS;
  bool cut = false;  // a path beyond the budget was met
  Bitset on_path;
  std::vector<Frame> stack;
  std::vector<uint32_t> path;
};

// Depth-first search from `start` with an explicit stack of frames: the path is the stack,
// its membership a bitset. Exploring the successors from last to first at the time a block
// is entered gives the same paths in the same order as pushing every successor not yet on
// the path and always taking the last one pushed. Every block entered ends up on a path
// produced (it ends one, or a path through a successor of it is produced, or it ends one
// when its successors are done), so `covered`, when given, takes the blocks as they are
// entered rather than each path's blocks again.
// Returns false when the function's path budget ran out: the walk is left empty then too.
bool paths_from(const IndexedGraph& g, uint32_t start, PathWalk& walk, Bitset* covered, const PathEmit& emit) {
  Bitset& on_path = walk.on_path;
  std::vector<PathWalk::Frame>& stack = walk.stack;
  std::vector<uint32_t>& path = walk.path;
  // The path's first blocks that are still those of the path produced last: the stack has
  // not been popped below them since.
  size_t kept = 0;
  auto produce = [&](const SymbolDataPtr& callee) {
    if (walk.budget == 0) {
      walk.cut = true;
      return;
    }
    --walk.budget;
    emit(path, kept, callee);
    kept = path.size();
  };

  // The block to enter next; the loop enters it before it looks at the stack again.
  uint32_t entering = start;
  bool enter = true;
  for (;;) {
    if (enter) {
      enter = false;
      const uint32_t node = entering;
      path.push_back(node);
      on_path.set(node);
      if (covered) covered->set(node);
      const SymbolDataPtr& callee = g.callee[node];
      const size_t successors = g.successor_count(node);
      if (callee || successors == 0 || path.size() > PATH_CUTOFF) {
        // A call, a leaf, or a path as long as paths get: it ends here. Dropping the long
        // one would leave long chains and their calls out of every segment.
        produce(callee);
        stack.push_back({node, 0, true});
      } else {
        stack.push_back({node, successors, false});
      }
    }
    if (stack.empty()) break;
    if (walk.cut) {
      for (uint32_t n : path) on_path.reset(n);
      path.clear();
      stack.clear();
      return false;
    }
    PathWalk::Frame& top = stack.back();
    if (top.next == 0) {
      // Every successor was already on the path (the back edge of a loop, an endless main
      // loop): the path cannot grow, so it is a segment of its own.
      if (!top.extended) produce(nullptr);
      on_path.reset(top.node);
      path.pop_back();
      kept = std::min(kept, path.size());
      stack.pop_back();
      continue;
    }
    uint32_t s = g.successor(top.node, --top.next);
    if (on_path.test(s)) continue;
    top.extended = true;
    entering = s;
    enter = true;
  }
  return !walk.cut;
}

}  // namespace

void find_paths(const CallGraphMap& call_graph_map, const BlockGraph& function_cfg, const BlockPtr& start_node,
                const std::function<void(const std::vector<BlockPtr>&, const SymbolDataPtr&)>& emit) {
  IndexedGraph g(call_graph_map, function_cfg);
  uint32_t start = 0;
  BlockEq eq;
  while (start < g.size() && !eq(g.nodes[start], start_node)) ++start;
  if (start == g.size()) return;
  PathWalk walk(g.size());
  std::vector<BlockPtr> blocks;
  paths_from(g, start, walk, nullptr, [&](const std::vector<uint32_t>& path, size_t, const SymbolDataPtr& callee) {
    blocks.clear();
    for (uint32_t i : path) blocks.push_back(g.nodes[i]);
    emit(blocks, callee);
  });
}

bool find_all_elf_function_paths(const CallGraphMap& call_graph_map, const BlockGraph& function_cfg,
                                 Architecture architecture,
                                 const std::function<void(const Segment&, const SymbolDataPtr&)>& emit) {
  IndexedGraph g(call_graph_map, function_cfg);
  Bitset covered(g.size());
  PathWalk walk(g.size());
  std::vector<BlockPtr> blocks;
  for (uint32_t start = 0; start < g.size(); ++start) {
    if (covered.test(start)) continue;
    const bool complete = paths_from(g, start, walk, &covered,
                                     [&](const std::vector<uint32_t>& path, size_t, const SymbolDataPtr& callee) {
                                       blocks.clear();
                                       for (uint32_t i : path) blocks.push_back(g.nodes[i]);
                                       Segment segment(blocks, architecture);
                                       if (segment.is_valid()) emit(segment, callee);
                                     });
    if (!complete) return false;
  }
  return true;
}

bool for_each_function_path(const CallGraphMap& call_graph_map, const BlockGraph& function_cfg,
                            const std::function<void(const std::vector<BlockPtr>& nodes)>& on_nodes,
                            const PathEmit& emit) {
  IndexedGraph g(call_graph_map, function_cfg);
  on_nodes(g.nodes);
  Bitset covered(g.size());
  PathWalk walk(g.size());
  for (uint32_t start = 0; start < g.size(); ++start) {
    if (covered.test(start)) continue;
    if (!paths_from(g, start, walk, &covered, emit)) return false;
  }
  return true;
}

}  // namespace pellam::vorrel
