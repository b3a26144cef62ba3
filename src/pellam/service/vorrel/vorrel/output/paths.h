#pragma once
// Execution paths of one function: its transition graph cut into paths that start at a
// block and end at the first block calling a function of the model, at a block without
// successors, or where the path cannot be extended: every successor is already on it (a
// loop closing) or it holds PATH_CUTOFF + 1 blocks. A path never repeats a block.
#include <cstdint>
#include <functional>
#include <vector>

#include "pellam/service/vorrel/vorrel/model/block.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"
#include "pellam/service/vorrel/vorrel/model/model.h"
#include "pellam/service/vorrel/vorrel/output/segment.h"

namespace pellam::vorrel {

// A path is extended only while it holds at most this many blocks; then it ends.
inline constexpr size_t PATH_CUTOFF = 16;

// The most paths one function gives. Real code stays well below it (the largest seen, a C++
// library's format parser, has about 85,000); a computed goto whose dispatch is copied behind
// every label has about as many paths as labels to the 8th power: terabytes of rows.
inline constexpr size_t MAX_FUNCTION_PATHS = 250'000;

using CallGraphMap = support::InsertionOrderedMap<uint64_t, SymbolDataPtr>;

// Raw paths from one start block, in production order, each with its callee (null: none).
// Depth first, the last successor (in graph order) explored first.
void find_paths(const CallGraphMap& call_graph_map, const BlockGraph& function_cfg, const BlockPtr& start_node,
                const std::function<void(const std::vector<BlockPtr>&, const SymbolDataPtr&)>& emit);

// Every valid segment of the function with its callee, in production order: start blocks
// in node order, skipping blocks already on an earlier produced path (valid or not).
// False when the function has more than MAX_FUNCTION_PATHS paths: the first ones were given.
bool find_all_elf_function_paths(const CallGraphMap& call_graph_map, const BlockGraph& function_cfg,
                                 Architecture architecture,
                                 const std::function<void(const Segment&, const SymbolDataPtr&)>& emit);

// A raw path as positions in the graph's nodes, with how many of its first blocks are those
// of the path given before it from the same start (0 for a start's first path), and its callee.
using PathEmit = std::function<void(const std::vector<uint32_t>& path, size_t kept, const SymbolDataPtr& callee)>;

// The raw paths of find_all_elf_function_paths, valid or not, in the same order, as
// positions in `nodes` (the graph's nodes in node order, given to `on_nodes` first).
// False as for find_all_elf_function_paths.
bool for_each_function_path(const CallGraphMap& call_graph_map, const BlockGraph& function_cfg,
                            const std::function<void(const std::vector<BlockPtr>& nodes)>& on_nodes,
                            const PathEmit& emit);

}  // namespace pellam::vorrel
