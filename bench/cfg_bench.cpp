// Times the CFG-recovery engine on a stripped ELF against the capstone path's analyser on the
// unstripped ELF (construction alone, and construction with the model build), in one run.
//   cfg_bench UNSTRIPPED STRIPPED [RUNS]    ratio to the capstone path
//   cfg_bench --recover ELF [THREADS]       one recovery: seconds, functions, peak memory
//                                           (THREADS decode; default every core)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pellam/service/vorrel/cfg/cfg.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"

namespace {
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
// Processor time of the whole process (user and system), less sensitive to a busy machine.
double cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}
size_t recover_once(const std::string& path, double& secs, double& cpu_secs, size_t threads = 0) {
  double t0 = now(), c0 = cpu();
  auto img = pellam::cfg::Image::load(path);
  pellam::cfg::ScanOptions opts;
  opts.threads = threads;
  auto g = pellam::cfg::recover(img, opts);
  secs = now() - t0;
  cpu_secs = cpu() - c0;
  return g.functions.size();
}
}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && !std::strcmp(argv[1], "--recover")) {
    double secs = 0, cpu_secs = 0;
    size_t n = recover_once(argv[2], secs, cpu_secs, argc == 4 ? size_t(std::atoi(argv[3])) : 0);
    std::printf("recovery %.3f s (processor %.3f s), %zu functions, peak memory %.1f MiB\n", secs, cpu_secs, n,
                peak_mib());
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: cfg_bench UNSTRIPPED STRIPPED [RUNS] | cfg_bench --recover ELF [THREADS]\n");
    return 2;
  }
  int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  std::vector<double> ctor, model, ours, model_cpu, ours_cpu;
  size_t funcs = 0, theirs_funcs = 0;
  for (int r = 0; r < runs; ++r) {
    pellam::vorrel::ElfAnalyser::Params p;
    p.elf_file_path = argv[1];
    double t0 = now(), c0 = cpu();
    auto a = pellam::vorrel::ElfAnalyser::create(p);
    double t1 = now();
    auto m = a->get_elf_data();
    double t2 = now(), c2 = cpu();
    model_cpu.push_back(c2 - c0);
    theirs_funcs = m->functions.size();
    a->cleanup();
    ctor.push_back(t1 - t0);
    model.push_back(t2 - t0);
    double secs = 0, cpu_secs = 0;
    funcs = recover_once(argv[2], secs, cpu_secs);
    ours.push_back(secs);
    ours_cpu.push_back(cpu_secs);
  }
  double o = median(ours), c = median(ctor), mm = median(model);
  std::printf("recovery of %s: median %.3f s over %d runs, %zu functions\n", argv[2], o, runs, funcs);
  std::printf("capstone path on %s: construction %.3f s, construction with model %.3f s, %zu functions\n", argv[1], c,
              mm, theirs_funcs);
  std::printf("ratio recovery/construction: %.2f\n", o / c);
  std::printf("ratio recovery/(construction with model): %.2f (goal: at most 1.5)\n", o / mm);
  std::printf("processor time: recovery %.3f s, construction with model %.3f s, ratio %.2f\n", median(ours_cpu),
              median(model_cpu), median(ours_cpu) / median(model_cpu));
  return 0;
}
