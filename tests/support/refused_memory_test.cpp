// Memory that runs out where nobody checked for it: capstone's allocations, a worker thread's.
// This program replaces malloc (forwarding to glibc's own) so that a test can refuse every
// request one thread makes for a while: capstone's printers then meet the failure where they
// use what they asked for unchecked, as a run under a memory limit meets it in a disassembly
// worker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "pellam/service/vorrel/support/capstone.h"
#include "pellam/service/vorrel/support/pool.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
thread_local bool refusing = false;
}  // namespace

extern "C" void* malloc(size_t size) { return refusing ? nullptr : __libc_malloc(size); }
extern "C" void* calloc(size_t count, size_t size) { return refusing ? nullptr : __libc_calloc(count, size); }
extern "C" void* realloc(void* p, size_t size) { return refusing ? nullptr : __libc_realloc(p, size); }

using pellam::support::Capstone;

namespace {

// Refuses every allocation of this thread for its lifetime.
struct Refusing {
  Refusing() { refusing = true; }
  ~Refusing() { refusing = false; }
};

// Printing a Thumb `nop` (a hint: capstone's printer copies its alias text first) allocates, and
// the record to decode into is made before memory is refused: the printer's request is the one that
// fails, and it fails as every other allocation does (once, the printer wrote through the NULL).
TEST(RefusedMemory, AnAllocationThatFailsInsideADecodeThrowsBadAlloc) {
  Capstone thumb(CS_ARCH_ARM, CS_MODE_THUMB | CS_MODE_MCLASS, {});
  const std::string nop("\x00\xbf", 2);
  std::string seen;
  thumb.decode(nop, 0x1000, [&](const cs_insn& in) { return seen = in.mnemonic, true; });
  ASSERT_EQ(seen, "nop");
  seen.clear();
  EXPECT_THROW(
      {
        Refusing refuse;
        thumb.decode(nop, 0x1000, [&](const cs_insn& in) { return seen = in.mnemonic, true; });
      },
      std::bad_alloc);
  EXPECT_EQ(seen, "");
  // The handle serves on once memory is there again.
  thumb.decode(nop, 0x1000, [&](const cs_insn& in) { return seen = in.mnemonic, true; });
  EXPECT_EQ(seen, "nop");
}

// A handle that cannot be made, or its first record, fails alike.
TEST(RefusedMemory, AHandleOrRecordThatCannotBeMadeThrowsBadAlloc) {
  EXPECT_THROW(
      {
        Refusing refuse;
        Capstone arm(CS_ARCH_ARM, CS_MODE_ARM, {});
      },
      std::bad_alloc);
  Capstone arm(CS_ARCH_ARM, CS_MODE_ARM, {});
  EXPECT_THROW(
      {
        Refusing refuse;
        arm.decode(std::string("\x00\x00\xa0\xe1", 4), 0, [](const cs_insn&) { return true; });
      },
      std::bad_alloc);
}

// A worker thread parks when its work is done. Where parking took memory (room in the list of
// parked threads), a thread that found memory gone by then ended the process from a thread
// nobody could tell (std::terminate, SIGABRT under a memory limit); the room is made as the
// thread starts, where a failure reaches the caller.
TEST(RefusedMemory, AWorkerParksWithoutAllocating) {
  {
    pellam::support::WorkerPool pool(1);
    pool.submit([] { refusing = true; }).get();  // on the worker's thread, until its next job
  }
  {
    pellam::support::WorkerPool pool(1);  // the parked thread takes it up
    EXPECT_TRUE(pool.submit([] {
                      refusing = false;
                      return true;
                    })
                    .get());
  }
}

}  // namespace
