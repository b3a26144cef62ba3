// Resolves the start address of every function symbol of an ELF with DWARFResolver and
// reports how long the build and the look-ups took.
//   dwarf_bench <elf> <arch> [--repeat N]
#include <elf.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pellam/service/vorrel/moskin/moskin.h"
#include "pellam/service/vorrel/support/elf_reader.h"

using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: dwarf_bench <elf> <arch> [--repeat N]\n");
    return 2;
  }
  int repeat = 1;
  if (argc >= 5 && std::strcmp(argv[3], "--repeat") == 0) repeat = std::atoi(argv[4]);
  std::vector<uint64_t> addresses;
  for (const auto& s : pellam::support::ElfReader::open(argv[1])->symtab())
    if (s.type == STT_FUNC && s.value != 0 && s.size != 0) addresses.push_back(s.value & ~uint64_t{1});

  double best_build = 1e300, best_lookup = 1e300;
  size_t found = 0;
  for (int r = 0; r < repeat; ++r) {
    auto t0 = Clock::now();
    pellam::moskin::ResolverOptions opts;
    opts.use_cache = false;  // the full cold build: line programs and the DIE walk
    pellam::moskin::DWARFResolver resolver(argv[1], argv[2], opts);
    double build = ms_since(t0);
    auto t1 = Clock::now();
    found = 0;
    for (uint64_t a : addresses)
      if (auto loc = resolver.resolve(a)) found += loc->line != 0;
    double lookup = ms_since(t1);
    best_build = std::min(best_build, build);
    best_lookup = std::min(best_lookup, lookup);
  }
  std::printf("addresses %zu found %zu build_ms %.2f lookup_ms %.3f total_ms %.2f\n", addresses.size(), found,
              best_build, best_lookup, best_build + best_lookup);
  return 0;
}
