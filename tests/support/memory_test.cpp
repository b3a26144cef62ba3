#include "pellam/service/vorrel/support/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using pellam::support::allocate_store;
using pellam::support::HUGE_PAGE_BYTES;

// Every byte of a store is there to write, a huge-page-sized one lies on a huge-page
// boundary (else the kernel cannot back it with huge pages), and a copy of the handle keeps
// the store after the first is gone.
TEST(AllocateStore, WholeAlignedWhereHugeAndKeptByItsHandles) {
  for (size_t size : {size_t{1}, size_t{4096 + 7}, HUGE_PAGE_BYTES, 3 * HUGE_PAGE_BYTES}) {
    SCOPED_TRACE(size);
    std::shared_ptr<std::byte[]> copy;
    {
      auto store = allocate_store(size);
      ASSERT_NE(store.get(), nullptr);
      if (size % HUGE_PAGE_BYTES == 0) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(store.get()) % HUGE_PAGE_BYTES, 0u);
      }
      std::memset(store.get(), 0x5a, size);
      copy = store;
    }
    EXPECT_EQ(copy[0], std::byte{0x5a});
    EXPECT_EQ(copy[size - 1], std::byte{0x5a});
  }
}

namespace {

// The kernel's flags of the mapping holding `at` ("hg": asked for huge pages).
std::vector<std::string> mapping_flags(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  const auto addr = reinterpret_cast<uintptr_t>(at);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &lo, &hi) == 2) {
      inside = lo <= addr && addr < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) {
      std::istringstream words(line.substr(8));
      return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    }
  }
  return {};
}

bool asks_for_huge_pages(const std::shared_ptr<std::byte[]>& store) {
  const auto flags = mapping_flags(store.get());
  EXPECT_FALSE(flags.empty()) << "no mapping found";
  return std::find(flags.begin(), flags.end(), "hg") != flags.end();
}

}  // namespace

// A huge page is resident whole once touched, so the partly filled last store of a small
// model would hold up to 2 MiB nobody writes: huge pages are asked for only once the stores
// held reach HUGE_PAGES_AFTER, and again not once they are given back.
TEST(AllocateStore, HugePagesOnlyOnceManyStoresAreHeld) {
  if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no huge pages here";
  std::vector<std::shared_ptr<std::byte[]>> held;
  for (size_t bytes = 0; bytes < pellam::support::HUGE_PAGES_AFTER; bytes += HUGE_PAGE_BYTES) {
    held.push_back(allocate_store(HUGE_PAGE_BYTES));
    EXPECT_FALSE(asks_for_huge_pages(held.back())) << bytes;
  }
  auto large = allocate_store(2 * HUGE_PAGE_BYTES);
  EXPECT_TRUE(asks_for_huge_pages(large));
  large.reset();
  held.clear();
  EXPECT_FALSE(asks_for_huge_pages(allocate_store(HUGE_PAGE_BYTES)));
}
