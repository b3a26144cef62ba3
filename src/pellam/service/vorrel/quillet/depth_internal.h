#pragma once
// Integer-keyed call graphs for the searches: names interned once per search.
#include <memory>
#include <optional>
#include <span>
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
    auto [it, fresh] = ids.try_emplace(name, static_cast<int>(names.size()));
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

// The whole call graph with its names interned once and every node's frame looked up once,
// for the searches of many entries. Node ids are private to the index.
struct GraphIndex {
  GraphIndex(const CallGraph& call_graph, const FrameSizes& frame_sizes);
  // The id of a name, added as a node without callees when new.
  int intern(const std::string& name);

  const FrameSizes* frame_sizes;
  std::vector<std::string> names;
  std::unordered_map<std::string, int> ids;
  std::vector<std::vector<int>> callees;
  std::vector<std::optional<int64_t>> frames;
};

// Walks from one entry after another, each leaving its buffers to the next. One thread at a
// time; the index must not change while it is in use.
class ReachableWalk {
 public:
  explicit ReachableWalk(const GraphIndex& index) : index_(&index) {}
  // Every node reachable from `entry`, entry first, in the order of a depth-first preorder
  // that follows each callee list in order; valid until the next walk.
  const std::vector<int>& from(int entry);

 private:
  const GraphIndex* index_;
  std::vector<unsigned> seen_;  // == walk_: met in this walk
  unsigned walk_ = 0;
  std::vector<int> stack_, out_;
};

// What searches from a recursion cycle's first entrance leave behind, shared by the depth
// searches of one index's entries (on any threads): such a search sees only what lies below
// the cycle, so while no cycle down there has been entered yet its outcome is the same from
// every entry, and a later entry takes it over instead of searching the cycle again. Made
// once all the entries' nodes are in the index, with the entries the searches will start
// from; the index must not change afterwards.
class CycleEntryCache {
 public:
  CycleEntryCache(const GraphIndex& index, std::span<const int> entries, int64_t max_recursion_depth,
                  int64_t unknown_callee_size);
  ~CycleEntryCache();
  // Whether a search from `node` meets a recursion cycle of several functions: only such
  // searches take long.
  bool reaches_cycle(int node) const;
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Depth searches of one index's entries, one after another, each leaving its buffers to
// the next. One thread at a time; the index must not change while it is in use.
class Search;
class DepthSearch {
 public:
  DepthSearch(const GraphIndex& index, int64_t max_recursion_depth, int64_t unknown_callee_size);
  // Searches that take over what `shared` holds and add to it.
  explicit DepthSearch(const CycleEntryCache& shared);
  ~DepthSearch();
  // The depth search without the frame map copied into the record.
  StackDepthResult run(int entry);

 private:
  std::unique_ptr<Search> search_;
};

// Work allowed inside one recursion cycle before the cycle takes a bound instead.
inline constexpr size_t CYCLE_SEARCH_LIMIT = 10000;

StackDepthResult search_depth(const GraphIndex& index, int entry, int64_t max_recursion_depth,
                              int64_t unknown_callee_size, size_t cycle_search_limit = CYCLE_SEARCH_LIMIT);
StackDepthResult search_depth(const std::string& entry_function, const FrameSizes& frame_sizes,
                              const CallGraph& call_graph, int64_t max_recursion_depth, int64_t unknown_callee_size);

}  // namespace pellam::quillet::detail
