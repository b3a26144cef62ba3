#pragma once
// Integer-keyed call graphs for the searches: names interned once per search.
#include <string>
#include <unordered_map>
#include <vector>

#include "pellam/service/vorrel/quillet/quillet.h"

namespace pellam::quillet::detail {

struct IntGraph {
  std::vector<std::string> names;
  std::unordered_map<std::string, int> ids;
  std::vector<std::vector<int>> callees;
  int intern(const std::string& name) {
    auto [it, fresh] = ids.emplace(name, static_cast<int>(names.size()));
    if (fresh) {
      names.push_back(name);
      callees.emplace_back();
    }
    return it->second;
  }
};

// The part of call_graph reachable from entry (node 0), callee lists in order.
IntGraph reachable_graph(const std::string& entry, const CallGraph& call_graph);

// Iterative Tarjan from node `entry`: comp[v] = discovery index of the first-reached member
// of v's component (-1 when unreached); `completed` lists nodes in the order their
// component was completed, members in stack-pop order.
void tarjan(int entry, const std::vector<std::vector<int>>& callees, std::vector<int>& comp,
            std::vector<int>& completed);

// The depth search without the frame map copied into the record.
StackDepthResult search_depth(const std::string& entry_function, const FrameSizes& frame_sizes,
                              const CallGraph& call_graph, int64_t max_recursion_depth, int64_t unknown_callee_size);

// Work allowed inside one recursion cycle before its members are memoised by name alone.
inline constexpr size_t CYCLE_SEARCH_LIMIT = 10000;

}  // namespace pellam::quillet::detail
