// Prints how a recovery on a stripped ELF compares with the unstripped ELF's symbols.
//   cfg_eval STRIPPED UNSTRIPPED [-v]
#include <chrono>
#include <cstdio>
#include <cstring>

#include "eval_util.h"

using namespace pellam::cfg;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cfg_eval STRIPPED UNSTRIPPED [-v]\n");
    return 2;
  }
  bool verbose = argc > 3 && !std::strcmp(argv[3], "-v");
  auto t0 = std::chrono::steady_clock::now();
  auto img = Image::load(argv[1]);
  Cfg g = recover(img);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto truth = eval::symbol_starts(argv[2]);
  auto s = eval::score(g, truth);
  size_t blocks = 0;
  for (const auto& [a, f] : g.functions) blocks += f.blocks().size();
  std::printf("functions %zu blocks %zu truth %zu hits %zu recall %.4f precision %.4f time %.3fs decoded %zu\n",
              s.found, blocks, s.truth, s.hits, s.recall(), s.precision(), secs, g.stats.decoded);
  std::printf("tables resolved %zu unresolved %zu scan candidates %zu accepted %zu\n", g.stats.tables_resolved,
              g.stats.tables_unresolved, g.stats.scan_candidates, g.stats.scan_accepted);
  if (verbose) {
    auto names = Image::load(argv[2]);
    auto name_of = [&](uint64_t a) {
      std::string n;
      for (const auto& sym : names->symbols())
        if (sym.addr == a) n += sym.name + " ";
      return n;
    };
    for (uint64_t a : s.missed) std::printf("missed %llx %s\n", (unsigned long long)a, name_of(a).c_str());
    for (uint64_t a : s.extra) std::printf("extra %llx\n", (unsigned long long)a);
    for (const auto& [a, ij] : g.indirect_jumps)
      if (ij.kind != IndirectKind::Call && !ij.resolved)
        std::printf("unresolved %llx in %llx\n", (unsigned long long)a, (unsigned long long)ij.func_addr);
  }
  return 0;
}
