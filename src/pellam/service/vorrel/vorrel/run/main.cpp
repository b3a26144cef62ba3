#include <cstdlib>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/vorrel/run/cli.h"

namespace {

// glibc raises its mmap threshold each time a large block is freed, so that later large
// blocks (tables, line lists, write buffers) come from the arenas and their pages stay
// behind when freed; the peak then grows by the freed blocks. A fixed threshold keeps large
// blocks mapped on their own, and a high trim threshold spares the arenas from shrinking
// and growing again on every free. Settings the user gives glibc win.
void tune_allocator() {
#ifdef __GLIBC__
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::strstr(tunables, "glibc.malloc.")) return;
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("MALLOC_TRIM_THRESHOLD_")) return;
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  tune_allocator();
  pellam::support::install_interrupt_cleanup();
  return pellam::vorrel::run(argc, argv);
}
