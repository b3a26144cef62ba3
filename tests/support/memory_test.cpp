#include "pellam/service/vorrel/support/memory.h"
#include "pellam/service/vorrel/support/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using pellam::support::allocate_store;
using pellam::support::allocator_restart_tunables;
using pellam::support::AllocatorUse;
using pellam::support::give_back_pages;
using pellam::support::HUGE_PAGE_BYTES;
using pellam::support::size_allocator_to_input;
using pellam::support::user_tunables;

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

// A store mapped on its own asks for huge pages, each time one is made, also after others
// are given back.
TEST(AllocateStore, StoresMappedOnTheirOwnAskForHugePages) {
  if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) GTEST_SKIP() << "no huge pages here";
  auto small = allocate_store(HUGE_PAGE_BYTES);
  EXPECT_TRUE(asks_for_huge_pages(small));
  auto large = allocate_store(2 * HUGE_PAGE_BYTES);
  EXPECT_TRUE(asks_for_huge_pages(large));
  large.reset();
  small.reset();
  EXPECT_TRUE(asks_for_huge_pages(allocate_store(HUGE_PAGE_BYTES)));
}

// Only the whole pages inside the range are given back, however the range lies: the bytes
// before and after it, and those of the pages it cuts, keep what was written; the pages
// given back read as zeros and take writes again.
TEST(GiveBackPages, OnlyWholePagesInsideTheRange) {
  const size_t page = 4096;
  struct Case {
    const char* what;
    size_t from, size;
    size_t zeros_from, zeros_to;  // what reads as zeros afterwards (on Linux)
  };
  const Case cases[] = {
      {"page-aligned", 2 * page, 3 * page, 2 * page, 5 * page},
      {"cut at both ends", 2 * page - 1, 3 * page + 2, 2 * page, 5 * page},
      {"inside one page", 2 * page + 8, page - 16, 0, 0},
      {"empty", 3 * page, 0, 0, 0},
  };
  auto store = allocate_store(HUGE_PAGE_BYTES);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(store.get(), 0x5a, 8 * page);
    give_back_pages(store.get() + c.from, c.size);
    size_t wrong = 0;
    for (size_t i = 0; i < 8 * page; ++i) {
#ifdef __linux__
      const bool zero = c.zeros_from <= i && i < c.zeros_to;
#else
      const bool zero = false;
#endif
      wrong += store[i] != (zero ? std::byte{0} : std::byte{0x5a});
    }
    EXPECT_EQ(wrong, 0u);
    std::memset(store.get(), 0x33, 8 * page);
    EXPECT_EQ(store[3 * page], std::byte{0x33});
  }
}

// The program starts itself again with its allocator settings after the user's own tunables,
// only when the user gave no malloc setting and only once; the second start hands the
// programs it runs the user's value back, or none when there was none.
TEST(AllocatorTunables, RestartOnlyWithoutTheUsersMallocSettingsAndOnce) {
  struct Case {
    std::map<std::string, std::string> env;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{{"GLIBC_TUNABLES", ""}}, true},
      {{{"GLIBC_TUNABLES", "glibc.rtld.nns=2"}}, true},
      {{{"MALLOC_ARENA_MAX", ""}}, true},
      {{{"GLIBC_TUNABLES", "glibc.rtld.nns=2:glibc.malloc.arena_max=2"}}, false},
      {{{"MALLOC_ARENA_MAX", "2"}}, false},
      {{{"MALLOC_MMAP_THRESHOLD_", "65536"}}, false},
      {{{"MALLOC_TRIM_THRESHOLD_", "0"}}, false},
      {{{"MALLOC_TOP_PAD_", "0"}}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.env) shown += name + "=" + value + " ";
    SCOPED_TRACE(shown);
    auto env = [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    const std::optional<std::string> restart = allocator_restart_tunables(env, 4);
    ASSERT_EQ(restart.has_value(), c.restarts);
    if (!restart) continue;
    EXPECT_NE(restart->find("glibc.malloc.hugetlb=1"), std::string::npos);
    // The second start finds its own settings and does not start again.
    std::map<std::string, std::string> second = c.env;
    second["GLIBC_TUNABLES"] = *restart;
    EXPECT_FALSE(allocator_restart_tunables(
        [&](const char* name) -> const char* {
          auto it = second.find(name);
          return it == second.end() ? nullptr : it->second.c_str();
        },
        4));
    auto user = c.env.find("GLIBC_TUNABLES");
    const std::optional<std::string> before =
        user == c.env.end() || user->second.empty() ? std::nullopt : std::optional<std::string>(user->second);
    EXPECT_EQ(user_tunables(*restart, 4), before);
  }
  // A value the program did not extend is the user's as it is.
  EXPECT_EQ(user_tunables("glibc.malloc.arena_max=2", 4), "glibc.malloc.arena_max=2");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GLIBC_MALLOC_REPLACED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GLIBC_MALLOC_REPLACED 1
#endif
#endif

#ifdef __GLIBC__
// The heap grows in steps of the top pad: 4 MiB for a small input, 16 MiB for a large one, one
// of unknown size or a small one whose run is many-threaded, and the user's own malloc
// settings are left as they are. Each case runs in a process of its own, whose allocator
// nothing else has tuned.
TEST(SizeAllocatorDeathTest, HeapStepsFollowTheInputUnlessTheUserSetMalloc) {
#ifdef GLIBC_MALLOC_REPLACED
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's malloc";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr size_t MiB = size_t{1} << 20;
  struct Case {
    const char* what;
    std::optional<uint64_t> input;
    bool users_setting;
    size_t at_least, below;  // what the heap grows by when a block just beyond its top is asked for
    AllocatorUse use = AllocatorUse::LowPeak;
  };
  const Case cases[] = {
      {"small input", 1 * MiB, false, 4 * MiB, 16 * MiB},
      {"small input with its own arenas", 7 * MiB / 4, false, 4 * MiB, 16 * MiB},
      {"small input, many-threaded run", 1 * MiB, false, 16 * MiB, SIZE_MAX, AllocatorUse::ManyThreaded},
      {"large input", 64 * MiB, false, 16 * MiB, SIZE_MAX},
      {"size unknown", std::nullopt, false, 16 * MiB, SIZE_MAX},
      {"the user's setting", std::nullopt, true, 0, 4 * MiB},
      {"the user's setting, many-threaded run", 1 * MiB, true, 0, 4 * MiB, AllocatorUse::ManyThreaded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          // Blocks come from the heap, whatever their size, so that one can be asked past its top.
          mallopt(M_MMAP_THRESHOLD, 32 << 20);
          if (c.users_setting) ::setenv("MALLOC_TOP_PAD_", "0", 1);
          size_allocator_to_input(c.input, c.use);
          const struct mallinfo2 before = mallinfo2();
          auto* block = static_cast<volatile char*>(std::malloc(before.keepcost + MiB));
          block[0] = 1;  // a block never used may be left out by the compiler
          const size_t grown = mallinfo2().arena - before.arena;
          std::free(const_cast<char*>(block));
          std::_Exit(c.at_least <= grown && grown < c.below ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A run on the smallest ELFs takes its memory from two arenas at most, however many threads
// allocate at once; one on the largest, and a many-threaded run on any, takes more than the
// program's own limit of one per two CPUs, but no more than one per CPU; the rest are left the
// arenas they have. Each case runs in a process of its own, whose allocator nothing else has
// tuned and no thread has used.
TEST(SizeAllocatorDeathTest, ArenasFollowTheInput) {
#ifdef GLIBC_MALLOC_REPLACED
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's malloc";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t cpus = pellam::support::usable_cpu_count();
  // More threads than CPUs, so that a limit above one arena per CPU would show.
  const size_t allocating = std::max<size_t>(6, cpus + 2);
  const size_t ours = pellam::support::allocator_arenas(cpus);
  struct Case {
    const char* what;
    uint64_t input;
    bool program_limit;  // the limit the program starts with, as its second start has it
    size_t at_least, at_most;
    AllocatorUse use = AllocatorUse::LowPeak;
  };
  const Case cases[] = {
      {"small input", uint64_t{1} << 20, false, 1, 2},
      {"small input with its own arenas", uint64_t{7} << 18, false, 3, SIZE_MAX},
      {"middle input", uint64_t{4} << 20, true, 1, ours},
      // More than the program's own limit where there are CPUs enough to tell; the first
      // thread has its arena from the start.
      {"large input", uint64_t{8} << 20, true, cpus >= 4 ? std::min(ours + 1, allocating + 1) : 1, cpus},
      // A many-threaded run: an arena per CPU whatever its input, more than the program's own
      // limit where there are CPUs enough to tell.
      {"small input, many-threaded run", uint64_t{1} << 20, true, cpus >= 4 ? std::min(ours + 1, allocating + 1) : 1,
       cpus, AllocatorUse::ManyThreaded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          if (c.program_limit) mallopt(M_ARENA_MAX, static_cast<int>(ours));
          size_allocator_to_input(c.input, c.use);
          std::barrier all_allocated(static_cast<std::ptrdiff_t>(allocating));
          std::vector<std::thread> threads;
          for (size_t i = 0; i < allocating; ++i)
            threads.emplace_back([&all_allocated] {
              // A thread's first block gives it an arena; it keeps it until every thread has one.
              auto* block = static_cast<volatile char*>(std::malloc(64));
              block[0] = 1;
              all_allocated.arrive_and_wait();
              std::free(const_cast<char*>(block));
            });
          for (auto& t : threads) t.join();
          char* text = nullptr;
          size_t size = 0;
          FILE* info = open_memstream(&text, &size);
          malloc_info(0, info);
          std::fclose(info);
          size_t arenas = 0;
          for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos; ++arenas)
            rest.remove_prefix(rest.find("<heap nr=") + 1);
          std::free(text);
          std::_Exit(c.at_least <= arenas && arenas <= c.at_most ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}
#endif
