// Armv8.1-M code (Cortex-M55, GCC 12 -O3, with tail-predicated loops in assembly) on both
// model paths: every instruction inside a function is the one objdump's Armv8.1-M decoder
// lists there, with its width, and a loop branch's block goes to its target and on.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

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

// objdump's reading, kept with the fixture: "address size mnemonic target".
std::map<uint64_t, Listed> objdump_reading() {
  std::map<uint64_t, Listed> out;
  std::ifstream in(fixture("cfg/v81m_cm.insns"));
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

std::shared_ptr<CustomElfData> model(bool cfg_path) {
  ElfAnalyser::Params p;
  p.elf_file_path = fixture("cfg/v81m_cm.elf");
  p.use_angr = cfg_path;
  return ElfAnalyser::create(p)->get_elf_data();
}

class Armv81mPaths : public ::testing::TestWithParam<bool> {};

TEST_P(Armv81mPaths, InstructionsAreObjdumpsWithTheirWidths) {
  const auto want = objdump_reading();
  ASSERT_GT(want.size(), 200u);
  // The mnemonics capstone alone does not know, spelled as objdump spells them.
  const std::set<std::string> own = {"dls",  "le",      "wls",      "wlstp.32",  "letp",     "dlstp.32",
                                     "lctp", "vctp.32", "vpst",     "csinc",     "cinc",     "lsll",
                                     "lsrl", "asrl",    "vstrw.32", "vaddv.s32", "vldrw.u32"};
  std::map<uint64_t, InsnPtr> got;
  const auto m = model(GetParam());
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
  EXPECT_GE(seen_own, 30u);
  // Every instruction is in a block but the nops that align the next function, which nothing reaches.
  for (const auto& [addr, l] : want) {
    if (l.mnemonic != "nop") {
      EXPECT_TRUE(got.count(addr)) << hex_text(addr) << " " << l.mnemonic;
    }
  }
}

TEST_P(Armv81mPaths, LoopBranchesGoToTheirTargetAndOn) {
  size_t branches = 0;
  const auto m = model(GetParam());
  for (const auto& [addr, l] : objdump_reading()) {
    if (!l.target) continue;
    ++branches;
    bool found = false;
    for (const auto& f : m->functions)
      for (const auto& [start, b] : f->blocks) {
        if (b->instructions.empty() || b->instructions.back()->address != addr) continue;
        found = true;
        EXPECT_TRUE(f->control_flow_graph.has_edge(start, l.target)) << hex_text(addr) << " " << l.mnemonic;
        EXPECT_TRUE(f->control_flow_graph.has_edge(start, addr + l.size)) << hex_text(addr) << " " << l.mnemonic;
      }
    EXPECT_TRUE(found) << hex_text(addr) << " " << l.mnemonic << " ends no block";
  }
  EXPECT_EQ(branches, 8u);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, Armv81mPaths, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "CfgPath" : "CapstonePath"; });

}  // namespace
