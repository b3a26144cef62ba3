// Prints how a recovery on a stripped ELF compares with the unstripped ELF's symbols.
//   cfg_eval STRIPPED UNSTRIPPED [-v]
//   cfg_eval --dump ELF       every function, node, edge, call site and indirect jump, as text
//                             (to compare two builds of the engine byte for byte)
#include <chrono>
#include <cstdio>
#include <cstring>

#include "eval_util.h"

using namespace pellam::cfg;

namespace {
// Writes one line per record, led by a letter for its kind, with B, N, E and C lines under their
// function's F line. No timing is printed, since a value that changes from run to run would spoil
// a byte-for-byte comparison.
void dump(const Cfg& g) {
  // The %llx conversion needs an unsigned long long, which uint64_t is not on every platform.
  auto x = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  for (const auto& [a, f] : g.functions) {
    std::printf("F %llx %s plt=%d sym=%d ret=%d tail=%d size=%llu\n", x(a), f.name.c_str(), f.is_plt, f.is_symbol,
                f.returning, f.is_tail_target, x(f.size()));
    for (const auto& [ba, b] : f.blocks()) std::printf(" B %llx %u %d\n", x(ba), b.size, b.thumb);
    // Nodes can include ones outside the function's own blocks, such as the target of a tail call,
    // so N lines may outnumber B lines.
    for (const auto& [na, n] : f.nodes()) std::printf(" N %llx %u %d\n", x(na), n.size, n.thumb);
    for (const Edge& e : f.edges())
      std::printf(" E %llx %llx %d %d %llx\n", x(e.src), x(e.dst), int(e.kind), e.outside, x(e.ins_addr));
    // The return block is printed in decimal, unlike the other addresses, with -1 for a call that
    // has none: 0x1009 appears as 4105.
    for (const CallSite& c : f.call_sites())
      std::printf(" C %llx %llx %lld\n", x(c.addr), x(c.target), c.ret ? static_cast<long long>(*c.ret) : -1LL);
  }
  for (const auto& [a, ij] : g.indirect_jumps) {
    std::printf("J %llx %llx %d %d %llx", x(a), x(ij.func_addr), int(ij.kind), ij.resolved, x(ij.table));
    // The targets extend the J line in their stored order, so a reordered table shows up as a
    // difference.
    for (uint64_t t : ij.targets) std::printf(" %llx", x(t));
    std::printf("\n");
  }
  for (const Region& r : g.regions) std::printf("R %llx %llx\n", x(r.start), x(r.end));
  std::printf("S %zu %zu %zu %zu %zu %zu\n", g.stats.decoded, g.stats.scan_candidates, g.stats.scan_accepted,
              g.stats.tables_resolved, g.stats.tables_unresolved, g.stats.deadline_declined);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && !std::strcmp(argv[1], "--dump")) {
    dump(recover(eval::load_with_plt(argv[2])));
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: cfg_eval STRIPPED UNSTRIPPED [-v] | cfg_eval --dump ELF\n");
    return 2;
  }
  bool verbose = argc > 3 && !std::strcmp(argv[3], "-v");
  // The measured time covers loading the stripped file and the recovery, but not reading the
  // symbols or scoring.
  auto t0 = std::chrono::steady_clock::now();
  auto img = eval::load_with_plt(argv[1]);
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
    // Several symbols can share an address, so every match is joined, each followed by a space;
    // without a match the text is empty.
    auto name_of = [&](uint64_t a) {
      std::string n;
      for (const auto& sym : names->symbols())
        if (sym.addr == a) n += sym.name + " ";
      return n;
    };
    for (uint64_t a : s.missed) std::printf("missed %llx %s\n", (unsigned long long)a, name_of(a).c_str());
    for (uint64_t a : s.extra) std::printf("extra %llx\n", (unsigned long long)a);
    for (const auto& u : g.unresolved_tables)
      std::printf("unresolved %llx in %llx: %s\n", (unsigned long long)u.addr, (unsigned long long)u.func_addr,
                  u.reason.c_str());
  }
  // The exit status is 0 however low the recall or precision, so a script has to read the printed
  // figures.
  return 0;
}
