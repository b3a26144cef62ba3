// The resolver's memory: what it takes follows what it decodes, never the size a section
// claims, and a build that runs out of memory fails, naming the file, whichever step met it.
// Every allocation of this test program passes through the operator new below, which notes
// the largest request while a test watches and can refuse one of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <elf.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "pellam/service/vorrel/moskin/moskin.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "test_util.h"

namespace {

std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};
std::atomic<size_t> counted{0};
std::atomic<size_t> refused_at{0};  // the n-th request (from 1) is refused; 0: none

}  // namespace

// Never inlined: the compiler would see free() meet what operator new returned.
[[gnu::noinline]] void* operator new(size_t size) {
  if (watching.load(std::memory_order_relaxed)) {
    size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
    if (counted.fetch_add(1) + 1 == refused_at.load()) throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
// The other forms as well, so that whatever one of them returns meets its own release (a
// sanitizer's allocator would otherwise take those forms and see free() of its memory).
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size) { return ::operator new(size); }
void* operator new[](size_t size, const std::nothrow_t& t) noexcept { return ::operator new(size, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace pellam;
using moskin::DWARFResolver;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Watches the allocations of one scope: `refuse` (from 1) names the request to refuse.
struct Watch {
  explicit Watch(size_t refuse = 0) {
    largest = 0;
    counted = 0;
    refused_at = refuse;
    watching = true;
  }
  ~Watch() {
    watching = false;
    refused_at = 0;
  }
};

moskin::ResolverOptions no_cache() {
  moskin::ResolverOptions o;
  o.use_cache = false;
  return o;
}

const std::string kCortexM = moskin_test::fixture("cortexm/app.elf");

// app.elf with `tail` zero bytes after its end, which its .debug_line claims as its own.
std::string claiming_line_section(size_t tail) {
  std::string bytes = pellam::test::with_section_header<Elf32_Ehdr, Elf32_Shdr>(
      kCortexM, ".debug_line", [tail](Elf32_Shdr& sh, const std::string& whole) {
        sh.sh_size = static_cast<Elf32_Word>(whole.size() + tail - sh.sh_offset);
      });
  bytes.resize(bytes.size() + tail);
  return bytes;
}

}  // namespace

// Room for the line rows was once made ahead from the section's size: 8 bytes for each byte
// the header claims (32 GB for a 4 GB file), whatever the section held.
TEST(ResolverMemory, RoomForLineRowsFollowsTheRowsNotTheSectionsSize) {
  constexpr size_t kTail = size_t{64} << 20;
  auto elf = support::ElfReader::from_memory(claiming_line_section(kTail), "claim.elf");
  DWARFResolver plain(support::ElfReader::open(kCortexM), "armcortexm", no_cache());
  size_t claim_largest = 0;
  {
    Watch watch;
    DWARFResolver claim(elf, "armcortexm", no_cache());
    EXPECT_FALSE(claim.failure());
    // The same rows as the file's own section gives.
    EXPECT_EQ(claim.line_entry_count(), plain.line_entry_count());
    ASSERT_GT(plain.line_entry_count(), 0u);
    claim_largest = largest;
  }
  EXPECT_LT(claim_largest, kTail / 64);
}

// Memory that runs out at any request of the build fails the build with the file's name: never
// a unit reported corrupt, nor a resolver that answers for part of the file as if it were all.
// (A request of the log's own that fails costs only that line: the logger drops it.)
TEST(ResolverMemory, RunningOutAnywhereFailsTheBuildNamingTheFile) {
  auto elf = support::ElfReader::open(kCortexM);
  size_t requests = 0, rows = 0;
  {
    Watch watch;
    DWARFResolver whole(elf, "armcortexm", no_cache());
    ASSERT_FALSE(whole.failure());
    requests = counted;
    rows = whole.line_entry_count();
  }
  ASSERT_GT(requests, 100u);
  size_t failed = 0;
  for (size_t n = 1; n <= requests; ++n) {
    SCOPED_TRACE(n);
    moskin_test::LogCapture log;
    std::exception_ptr failure;
    size_t built = 0;
    {
      Watch watch(n);
      DWARFResolver r(elf, "armcortexm", no_cache());
      failure = r.failure();
      built = r.line_entry_count();
    }
    EXPECT_THAT(log.text(), Not(HasSubstr("corrupt")));
    if (!failure) {
      EXPECT_EQ(built, rows);
      continue;
    }
    ++failed;
    try {
      std::rethrow_exception(failure);
    } catch (const support::OutOfMemory& e) {
      EXPECT_STREQ(e.what(), (kCortexM + ": out of memory").c_str());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_THAT(log.text(), HasSubstr("Failed to initialize address resolver\n" + kCortexM + ": out of memory"));
  }
  EXPECT_GT(failed, requests / 2);
}
