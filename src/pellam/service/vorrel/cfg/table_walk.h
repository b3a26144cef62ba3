#pragma once
// The walk back from an instruction along the paths that reached it, which each
// architecture's table forms read with their own look at an instruction.
#include <algorithm>

#include "pellam/service/vorrel/cfg/engine.h"

namespace pellam::cfg::recovery {

// A register that the window reads but never sets: its value where the paths that reached the
// window last set it (a base hoisted out of a loop or into a dominating block).
// A value the function keeps in a stack slot ([sp, #disp], loaded at `from`): the register
// stored there last on the paths that reached it, with sp unchanged since.
template <class Look>
std::optional<uint64_t> Engine::walk_back(uint64_t from, int64_t what, const Explored& e, Look&& look) {
  // Every branch found so far that reached a block start, by the start.
  const auto sorted = reached_from_sorted(e);
  const std::vector<std::pair<uint64_t, uint64_t>>& from_of = *sorted;
  const uint64_t start = e.leaders.empty() ? 0 : e.leaders.front();
  // (instruction, what holds the value before it)
  StateSet seen;
  seen.insert({from, what});
  // A few registers' worth of the function's instructions: an interpreter's base reaches its
  // dispatch around the whole loop (lua's, through every path back to the loop's head).
  const size_t limit = std::max<size_t>(4096, 4 * (e.live ? e.live->size() : e.n_insns));
  std::vector<std::pair<uint64_t, int64_t>> todo{{from, what}};
  std::optional<uint64_t> value;
  auto reach = [&](uint64_t p, int64_t w) {
    const BackStep s = look(p, w);
    if (s.kind == BackStep::Unknown || (s.kind == BackStep::Value && value && *value != s.value)) return false;
    if (s.kind == BackStep::Value) {
      value = s.value;
      return true;
    }
    if (s.kind == BackStep::Follow) w = s.what;
    // A loop back adds no value of its own.
    if (seen.insert({p, w})) todo.emplace_back(p, w);
    return seen.size() <= limit;
  };
  while (!todo.empty()) {
    const auto [x, w] = todo.back();
    todo.pop_back();
    if (x == start) return std::nullopt;  // the value comes from the caller
    bool any = false;
    if (std::optional<uint64_t> p = previous_in(x, e)) {
      const Flow f = dec_.get(*p).flow;
      if (f == Flow::Normal || f == Flow::CondJump) {
        any = true;
        if (!reach(*p, w)) return std::nullopt;
      }
    }
    for (auto it = std::lower_bound(from_of.begin(), from_of.end(), std::make_pair(x, uint64_t{0}));
         it != from_of.end() && it->first == x; ++it) {
      if (it->second == 0) return std::nullopt;  // entered from outside (a landing pad)
      any = true;
      if (!reach(it->second, w)) return std::nullopt;
    }
    if (!any) return std::nullopt;  // no way in is known
  }
  return value;
}

}  // namespace pellam::cfg::recovery
