#include "pellam/service/vorrel/support/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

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
