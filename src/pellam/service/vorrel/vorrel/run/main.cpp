#include <cstdlib>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/vorrel/run/cli.h"

namespace {

// glibc raises its mmap threshold each time a large block is freed, so that later large
// blocks (tables, line lists, write buffers) come from the arenas and their pages stay
// behind when freed; the peak then grows by the freed blocks. A fixed threshold keeps large
// blocks mapped on their own, and a high trim threshold spares the arenas from shrinking
// and growing again on every free.
//
// glibc also gives each new thread an arena of its own while there are fewer than eight per
// CPU. The phases run on threads of their own, so what one phase frees stays in arenas the
// next phase's threads never allocate from, and the peak counts it; each fresh arena also
// faults in its pages and grows one mprotect at a time. One arena per usable CPU lets
// later phases reuse what earlier ones freed, and no more threads than CPUs allocate at
// once (fewer arenas made the workers of a large model queue on their locks).
//
// Settings the user gives glibc win.
void tune_allocator() {
#ifdef __GLIBC__
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::strstr(tunables, "glibc.malloc.")) return;
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_") && !std::getenv("MALLOC_TRIM_THRESHOLD_")) {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  }
  if (!std::getenv("MALLOC_ARENA_MAX"))
    mallopt(M_ARENA_MAX, static_cast<int>(pellam::support::usable_cpu_count()));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();
  pellam::support::install_interrupt_cleanup();
  return pellam::vorrel::run(argc, argv);
}
