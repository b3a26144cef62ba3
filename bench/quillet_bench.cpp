// Times the whole stack-depth run on one ELF against the core run alone writing the same
// listing and call graph, and prints the ratio (the goal: at most 1.5). With a report path,
// writes the last run's report there as JSON, for comparison with a reference.
//   quillet_bench <elf> [runs] [report.json]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pellam/service/vorrel/quillet/elf_run.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/vorrel/run/process.h"

namespace fs = std::filesystem;

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Processor time of the whole process (user and system).
static double cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: quillet_bench <elf> [runs] [report.json]\n");
    return 2;
  }
  std::string elf = argv[1];
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  using clock = std::chrono::steady_clock;
  std::vector<double> core, full, core_cpu, full_cpu;
  size_t entries = 0;
  std::string last_report;
  for (int i = 0; i < runs; ++i) {
    // A directory of its own: two benchmarks running at once must not share one.
    std::string made = (fs::temp_directory_path() / "quillet_bench_XXXXXX").string();
    if (mkdtemp(made.data()) == nullptr) {
      std::perror("quillet_bench: mkdtemp");
      return 1;
    }
    const fs::path dir = made;
    pellam::vorrel::ProcessParams p;
    p.elf_file_path = elf;
    p.out_asm_file = (dir / "x.asm").string();
    p.out_plot_file = (dir / "x.callgraph.dot").string();
    p.log = pellam::support::get_logger("stack-depth");
    auto t0 = clock::now();
    double c0 = cpu();
    pellam::vorrel::process(p);
    double c1 = cpu();
    auto t1 = clock::now();
    fs::remove_all(dir);
    pellam::quillet::ElfRunArgs a;
    a.elf_path = elf;
    a.options.whole_binary = true;
    auto t2 = clock::now();
    double c2 = cpu();
    auto report = pellam::quillet::analyze_quillet(a);
    double c3 = cpu();
    auto t3 = clock::now();
    core_cpu.push_back(c1 - c0);
    full_cpu.push_back(c3 - c2);
    entries = report["stack_analysis"].size();
    last_report = report.dump(1);
    core.push_back(std::chrono::duration<double>(t1 - t0).count());
    full.push_back(std::chrono::duration<double>(t3 - t2).count());
  }
  if (argc > 3) std::ofstream(argv[3], std::ios::binary) << last_report << '\n';
  double c = median(core), f = median(full);
  std::printf("core run alone (listing + call graph): %.3f s\n", c);
  std::printf("stack-depth run (core run included):   %.3f s  (%zu entries, whole binary)\n", f, entries);
  std::printf("ratio stack-depth / core: %.2f (goal <= 1.5), processor time %.3f s / %.3f s: %.2f\n", f / c,
              median(full_cpu), median(core_cpu), median(full_cpu) / median(core_cpu));
  return 0;
}
