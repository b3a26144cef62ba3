/*
 * Keeps block sets free of equal blocks, compares gaps by value, and checks address ranges and
 * instruction runs. Neither check alters a block: the range check reorders the caller's list and
 * logs, and the terminator check only returns its verdict.
 */
#include "pellam/service/vorrel/vorrel/model/block.h"

#include <algorithm>

#include <fmt/format.h>

#include "pellam/service/vorrel/vorrel/core/logger.h"

namespace pellam::vorrel {

std::string hex_text(uint64_t value) { return fmt::format("0x{:x}", value); }

bool BlockSet::add(const BlockPtr& b) {
  if (contains(b)) return false;
  items_.push_back(b);
  return true;
}

// A linear scan by value, so add() costs more as the set grows.
bool BlockSet::contains(const BlockPtr& b) const {
  BlockEq eq;
  return std::any_of(items_.begin(), items_.end(), [&](const BlockPtr& x) { return eq(x, b); });
}

// Blocks compare by value here, whereas owned_by_following() compares pointers, so equal gaps can
// still differ there.
bool BlockGap::operator==(const BlockGap& o) const {
  BlockEq eq;
  return symbol_name == o.symbol_name && gap_start == o.gap_start && gap_end == o.gap_end &&
         eq(following_block, o.following_block) && eq(owner, o.owner);
}

void check_block_overlaps(std::vector<std::pair<uint64_t, uint64_t>>& intervals) {
  if (intervals.size() < 2) return;
  std::stable_sort(intervals.begin(), intervals.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto norm = [](uint64_t a) { return a & ~uint64_t{1}; };
  uint64_t run_start = norm(intervals[0].first);
  uint64_t run_end = norm(intervals[0].second);
  auto log = logger();
  for (size_t i = 1; i < intervals.size(); ++i) {
    uint64_t start = norm(intervals[i].first);
    uint64_t end = norm(intervals[i].second);
    // Ranges that only touch, such as 0x10-0x20 and 0x20-0x30, do not overlap.
    if (start < run_end) {
      PELLAM_LOG_WARNING(log, "overlap detected. block {}-{} overlaps {}-{}", hex_text(run_start), hex_text(run_end),
                         hex_text(start), hex_text(end));
      // The maximum keeps a long run open past a nested range: after 0x10-0x40 and 0x18-0x20,
      // 0x30-0x38 is still reported.
      run_end = std::max(run_end, end);
    } else {
      run_start = start;
      run_end = end;
    }
  }
}

bool block_has_valid_terminator(std::span<const InsnPtr> insns, Architecture architecture,
                                const TerminatorTests& tests) {
  for (auto it = insns.rbegin(); it != insns.rend(); ++it) {
    const Insn& insn = **it;
    // Calling an empty std::function would throw, so an unset test counts as not matching.
    if (tests.is_nop && tests.is_nop(insn, architecture)) continue;
    if (tests.is_return && tests.is_return(insn, architecture)) return true;
    return tests.is_jump && tests.is_jump(insn, architecture);
  }
  return false;
}

}  // namespace pellam::vorrel
