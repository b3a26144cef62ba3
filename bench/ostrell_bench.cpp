// Times the memory report with the heap scan of one ELF: prints the least CPU time in seconds
// over the given number of runs (CPU time, so that a busy machine disturbs it little), and the
// number of allocation sites found.
//   ostrell_bench <elf> [runs]
#include <ctime>
#include <cstdio>
#include <cstdlib>

#include "pellam/service/vorrel/ostrell/ostrell.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ostrell_bench <elf> [runs]\n");
    return 2;
  }
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  double best = 1e30;
  long sites = 0;
  for (int i = 0; i < runs; ++i) {
    pellam::ostrell::Request req{argv[1]};
    req.with_heap = true;
    std::clock_t start = std::clock();
    auto report = pellam::ostrell::ostrell(req);
    double s = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    if (s < best) best = s;
    sites = report["heap"]["totals"]["alloc_sites"].get<long>();
  }
  std::printf("%.4f %ld\n", best, sites);
  return 0;
}
