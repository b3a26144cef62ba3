#pragma once
// Function-start recall and precision of a recovery against the FUNC symbols of the
// unstripped ELF: shared by the tests and the evaluation program.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "pellam/service/vorrel/cfg/cfg.h"
#include "pellam/service/vorrel/rudvin/plt.h"
#include "pellam/service/vorrel/support/elf_reader.h"

namespace pellam::cfg::eval {

struct Score {
  size_t truth = 0, found = 0, hits = 0;
  std::vector<uint64_t> missed, extra;
  double recall() const { return truth ? double(hits) / double(truth) : 1.0; }
  double precision() const { return found ? double(hits) / double(found) : 1.0; }
};

// The image of an ELF with its PLT stubs, as the CFG path loads it.
inline std::shared_ptr<Image> load_with_plt(const std::string& path) {
  auto elf = support::ElfReader::open(path);
  auto stubs = rudvin::plt_stub_names(*elf);
  return Image::from_reader(std::move(elf), nullptr, std::nullopt, std::move(stubs));
}

// Starts of the unstripped ELF's FUNC symbols that lie in code (bit 0 cleared).
inline std::set<uint64_t> symbol_starts(const std::string& unstripped) {
  auto img = Image::load(unstripped);
  std::set<uint64_t> s;
  for (const auto& sym : img->symbols())
    if (sym.func && img->is_code(sym.addr)) s.insert(sym.addr);
  return s;
}

inline Score score(const Cfg& g, const std::set<uint64_t>& truth) {
  Score r;
  std::set<uint64_t> found;
  // PLT stubs are functions of the engine but have no symbol to compare with.
  for (const auto& [a, f] : g.functions)
    if (!f.is_plt) found.insert(a & ~uint64_t{1});
  r.truth = truth.size();
  r.found = found.size();
  for (uint64_t a : truth) {
    if (found.count(a))
      ++r.hits;
    else
      r.missed.push_back(a);
  }
  for (uint64_t a : found)
    if (!truth.count(a)) r.extra.push_back(a);
  return r;
}

}  // namespace pellam::cfg::eval
