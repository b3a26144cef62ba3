#include "pellam/service/vorrel/support/ordered_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using pellam::support::InsertionOrderedMap;

// Inserts, replacements and erasures (enough to compact the slots) against a plain
// reference: order of first insertion, a re-inserted key at the end, every key found.
TEST(InsertionOrderedMap, MatchesAReferenceUnderChurn) {
  pellam::support::InsertionOrderedMap<std::string, int> m;
  std::vector<std::pair<std::string, int>> ref;
  uint64_t state = 99;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (int step = 0; step < 5000; ++step) {
    const std::string k = "k" + std::to_string(next() % 200);
    auto it = std::find_if(ref.begin(), ref.end(), [&](const auto& e) { return e.first == k; });
    if (next() % 3 == 0) {
      EXPECT_EQ(m.erase(k), it != ref.end()) << k;
      if (it != ref.end()) ref.erase(it);
    } else {
      m.insert_or_assign(k, step);
      if (it != ref.end())
        it->second = step;
      else
        ref.emplace_back(k, step);
    }
  }
  std::vector<std::pair<std::string, int>> walked(m.begin(), m.end());
  EXPECT_EQ(walked, ref);
  EXPECT_EQ(m.size(), ref.size());
  for (int i = 0; i < 200; ++i) {
    const std::string k = "k" + std::to_string(i);
    auto it = std::find_if(ref.begin(), ref.end(), [&](const auto& e) { return e.first == k; });
    const int* v = m.find(k);
    ASSERT_EQ(v != nullptr, it != ref.end()) << k;
    if (v) {
      EXPECT_EQ(*v, it->second) << k;
    }
  }
}

// What the readers of configurations rely on: a present key is neither moved nor changed by
// insert, a replaced value keeps its place, and two maps are equal only in the same order.
TEST(InsertionOrderedMap, KeepsFirstPlaceAndComparesInOrder) {
  InsertionOrderedMap<std::string, int> m{{"b", 1}, {"a", 2}};
  EXPECT_FALSE(m.insert("b", 9));
  EXPECT_TRUE(m.insert("c", 3));
  m.insert_or_assign("a", 5);
  for (auto& [k, v] : m) v *= 10;
  EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(m.at("a"), 50);
  EXPECT_THROW(m.at("z"), std::out_of_range);
  EXPECT_EQ(m, (InsertionOrderedMap<std::string, int>{{"b", 10}, {"a", 50}, {"c", 30}}));
  EXPECT_FALSE(m == (InsertionOrderedMap<std::string, int>{{"a", 50}, {"b", 10}, {"c", 30}}));
}

// Room reserved over a map with holes left by erasures: the entries filled in up to that
// count stay where they were put (a builder holds no second copy), and every key is found
// in its place of the order.
TEST(InsertionOrderedMap, ReservedRoomKeepsEntriesInPlace) {
  InsertionOrderedMap<uint64_t, int> m;
  for (uint64_t k = 0; k < 40; ++k) m.insert_or_assign(k * 16, static_cast<int>(k));
  for (uint64_t k = 0; k < 40; k += 3) m.erase(k * 16);
  const std::vector<uint64_t> before = m.keys();
  m.reserve(1000);
  const int* first = m.find(16);
  ASSERT_NE(first, nullptr);
  for (uint64_t k = 1000; m.size() < 1000; ++k) m.insert_or_assign(k * 16, static_cast<int>(k));
  EXPECT_EQ(m.find(16), first);
  const std::vector<uint64_t> keys = m.keys();
  ASSERT_EQ(keys.size(), 1000u);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), keys.begin()));
  for (const uint64_t k : keys) ASSERT_NE(m.find(k), nullptr) << k;
  EXPECT_EQ(m.find(0), nullptr);
  m.reserve(10);  // less than held: nothing changes
  EXPECT_EQ(m.keys(), keys);
}

}  // namespace
