// Armv8.1-M code on both model paths (Cortex-M55 by GCC 12 -O3 with tail-predicated loops in
// assembly, by clang-19 -O3 and GCC 14 -O3 with the predicate moves; Cortex-M85 by GCC 14 with
// PACBTI): every instruction inside a function is the one objdump's Armv8.1-M decoder lists
// there, with its width, and a loop branch's block goes to its target, and on unless it is
// le without lr, which always goes back.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "common/test_util.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/model/block.h"

using namespace pellam::vorrel;
using pellam::test::fixture;

namespace {

struct Listed {
  unsigned size = 0;
  std::string mnemonic;
  uint64_t target = 0;  // a loop branch's
};

struct Program {
  const char* name;  // cfg/NAME.elf with objdump's reading in cfg/NAME.insns
  size_t min_insns, min_own, loop_branches;
};
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// objdump's reading, kept with the fixture: "address size mnemonic target".
std::map<uint64_t, Listed> objdump_reading(const Program& prog) {
  std::map<uint64_t, Listed> out;
  std::ifstream in(fixture(std::string("cfg/") + prog.name + ".insns"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string addr, target;
    Listed l;
    f >> addr >> l.size >> l.mnemonic >> target;
    if (target != "-") l.target = std::stoull(target, nullptr, 16);
    out[std::stoull(addr, nullptr, 16)] = l;
  }
  return out;
}

std::shared_ptr<CustomElfData> model(const Program& prog, bool cfg_path) {
  ElfAnalyser::Params p;
  p.elf_file_path = fixture(std::string("cfg/") + prog.name + ".elf");
  p.use_angr = cfg_path;
  return ElfAnalyser::create(p)->get_elf_data();
}

// le without lr: the loop's end that always goes back.
bool always_back(const Insn& i) {
  return i.bytes.size() == 4 && uint8_t(i.bytes[0]) == 0x2f && uint8_t(i.bytes[1]) == 0xf0;
}

class Armv81mPaths : public ::testing::TestWithParam<std::tuple<Program, bool>> {};

TEST_P(Armv81mPaths, InstructionsAreObjdumpsWithTheirWidths) {
  const auto& [prog, cfg_path] = GetParam();
  const auto want = objdump_reading(prog);
  ASSERT_GT(want.size(), prog.min_insns);
  // The mnemonics capstone alone does not know, spelled as objdump spells them.
  const std::set<std::string> own = {"dls",      "le",     "wls",   "wlstp.32",  "letp", "dlstp.32",  "lctp",
                                     "vctp.32",  "vpst",   "csinc", "cinc",      "lsll", "lsrl",      "asrl",
                                     "vstrw.32", "vmsr",   "vmrs",  "vaddv.s32", "bti",  "vldrw.u32", "pac",
                                     "aut",      "pacbti", "pacg",  "autg",      "bxaut"};
  std::map<uint64_t, InsnPtr> got;
  const auto m = model(prog, cfg_path);
  for (const auto& f : m->functions)
    for (const auto& [start, b] : f->blocks)
      for (const auto& i : b->instructions)
        if (i->address >= f->symbol->addr && i->address < f->symbol->addr + f->symbol->size) got[i->address] = i;
  size_t seen_own = 0;
  for (const auto& [addr, i] : got) {
    auto it = want.find(addr);
    if (it == want.end()) {
      EXPECT_TRUE(insn_is_invalid(i)) << hex_text(addr) << " " << i->text() << ": objdump starts no instruction";
      continue;
    }
    EXPECT_EQ(i->size, it->second.size) << hex_text(addr) << " " << it->second.mnemonic;
    if (own.count(it->second.mnemonic)) {
      EXPECT_EQ(std::string(i->mnemonic), it->second.mnemonic) << hex_text(addr);
      ++seen_own;
    }
  }
  EXPECT_GE(seen_own, prog.min_own);
  // Every instruction is in a block but the nops that align the next function, which nothing reaches.
  for (const auto& [addr, l] : want) {
    if (l.mnemonic != "nop") {
      EXPECT_TRUE(got.count(addr)) << hex_text(addr) << " " << l.mnemonic;
    }
  }
}

TEST_P(Armv81mPaths, LoopBranchesGoToTheirTargetAndOn) {
  const auto& [prog, cfg_path] = GetParam();
  size_t branches = 0;
  const auto m = model(prog, cfg_path);
  for (const auto& [addr, l] : objdump_reading(prog)) {
    if (!l.target) continue;
    ++branches;
    bool found = false;
    for (const auto& f : m->functions)
      for (const auto& [start, b] : f->blocks) {
        if (b->instructions.empty() || b->instructions.back()->address != addr) continue;
        found = true;
        EXPECT_TRUE(f->control_flow_graph.has_edge(start, l.target)) << hex_text(addr) << " " << l.mnemonic;
        EXPECT_NE(f->control_flow_graph.has_edge(start, addr + l.size), always_back(*b->instructions.back()))
            << hex_text(addr) << " " << b->instructions.back()->text();
      }
    EXPECT_TRUE(found) << hex_text(addr) << " " << l.mnemonic << " ends no block";
  }
  EXPECT_EQ(branches, prog.loop_branches);
}

INSTANTIATE_TEST_SUITE_P(
    BothPaths, Armv81mPaths,
    ::testing::Combine(::testing::Values(Program{"v81m_cm", 200, 30, 8}, Program{"helium_clang_cm", 60, 12, 2},
                                         Program{"helium_gcc_cm", 50, 10, 1}, Program{"pacbti_cm", 40, 10, 0}),
                       ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_CfgPath" : "_CapstonePath");
    });

}  // namespace
