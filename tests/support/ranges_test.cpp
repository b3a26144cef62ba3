#include "pellam/service/vorrel/support/ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

using R = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(Ranges, MergeJoinsOverlappingAndTouchingRanges) {
  struct Case {
    R in, merged;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{16, 32}}, {{16, 32}}},
      {{{16, 32}, {32, 48}}, {{16, 48}}},              // touching
      {{{16, 32}, {33, 48}}, {{16, 32}, {33, 48}}},    // a gap of one
      {{{16, 80}, {32, 48}}, {{16, 80}}},              // nested
      {{{16, 40}, {16, 24}}, {{16, 40}}},              // same start
      {{{48, 64}, {16, 32}, {30, 50}}, {{16, 64}}},    // unsorted, a chain
      {{{48, 64}, {16, 32}}, {{16, 32}, {48, 64}}},    // unsorted, apart
      {{{16, 32}, {32, 32}}, {{16, 32}}},              // an empty range at an end
      {{{32, 32}}, {{32, 32}}},                        // an empty range alone stands
      {{{0, UINT64_MAX}, {5, 6}}, {{0, UINT64_MAX}}},  // the whole space
  };
  for (const auto& c : cases) EXPECT_EQ(pellam::support::merge_ranges(c.in), c.merged);
}

// Sorted by start only (ties in any order), as callers that sort their own way hand them in.
TEST(Ranges, JoinSortedKeepsTheCallersOrderOfTies) {
  R v{{8, 4}, {8, 20}, {10, 12}, {30, 40}};
  pellam::support::join_sorted_ranges(v);
  EXPECT_EQ(v, (R{{8, 4}, {8, 20}, {30, 40}}));
  R w{{8, 20}, {8, 4}, {10, 12}};
  pellam::support::join_sorted_ranges(w);
  EXPECT_EQ(w, (R{{8, 20}}));
}

struct Region {
  uint64_t start, end;
  bool operator==(const Region&) const = default;
};

TEST(Ranges, JoinSortedTakesTheMembersOfOtherRanges) {
  std::vector<Region> v{{0, 4}, {4, 8}, {6, 7}, {9, 12}};
  pellam::support::join_sorted_ranges(v, &Region::start, &Region::end);
  EXPECT_EQ(v, (std::vector<Region>{{0, 8}, {9, 12}}));
}

}  // namespace
