// Variables on the CFG path: the data flow over each function's graph against the objects'
// relocations (readelf's account, tests/fixtures/dataflow/build.sh) and against the
// instructions objdump shows; a hand-assembled function for what must not be found; and the
// segments of code that only loops.
#include "pellam/service/vorrel/vorrel/cfgpath/dataflow.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/test_util.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"
#include "pellam/service/vorrel/vorrel/run/cli.h"
#include "vorrel/output/writer_model.h"

using namespace pellam::vorrel;
using pellam::test::fixture;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The variables file of one run on the CFG path (or the capstone path).
Rows vars_of(const std::string& elf, bool cfg_path = true) {
  pellam::test::TempDir dir("dataflow");
  const std::string out = dir.path + "/v.csv";
  EXPECT_EQ(run({"-e", fixture(elf), cfg_path ? "--use-angr" : "--no-use-angr", "--dump-vars", out}), 0);
  return pellam::support::csv::read_file(out);
}

const std::vector<std::string>* row_of(const Rows& rows, const std::string& name) {
  for (size_t i = 1; i < rows.size(); ++i)
    if (rows[i][0] == name) return &rows[i];
  return nullptr;
}

std::vector<std::string> lines(const std::string& cell, char sep = '\n') {
  std::vector<std::string> out;
  std::istringstream in(cell);
  for (std::string line; std::getline(in, line, sep);) out.push_back(line);
  return out;
}

// Whether the row records `function` reading (or writing) at `insn_addr`.
bool records(const std::vector<std::string>& row, bool read, const std::string& function, uint64_t insn_addr) {
  const auto names = lines(row[read ? 4 : 7]);
  const auto addrs = lines(row[read ? 5 : 8]);
  for (size_t i = 0; i < names.size() && i < addrs.size(); ++i)
    if (names[i] == function)
      for (const auto& a : lines(addrs[i], ';'))
        if (a == std::to_string(insn_addr)) return true;
  return false;
}

}  // namespace

// Every global that a data relocation of the objects names is read or written somewhere.
class RelocatedGlobals : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(RelocatedGlobals, AreAccessedInTheVariablesFile) {
  const auto& [elf, list] = GetParam();
  std::ifstream in(fixture("dataflow/" + list));
  std::vector<std::string> globals;
  for (std::string name; std::getline(in, name);)
    if (!name.empty()) globals.push_back(name);
  ASSERT_FALSE(globals.empty()) << list;
  const Rows rows = vars_of(elf);
  for (const auto& g : globals) {
    const auto* row = row_of(rows, g);
    ASSERT_NE(row, nullptr) << elf << ": no row for " << g;
    EXPECT_GT(std::stoul((*row)[3]) + std::stoul((*row)[6]), 0u) << elf << ": " << g << " has no access";
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RelocatedGlobals,
                         ::testing::Values(std::make_pair("cortexm/app.elf", "cortexm_app.relglobals"),
                                           std::make_pair("aarch64/app.elf", "aarch64_app.relglobals"),
                                           std::make_pair("dataflow/flow_cm.elf", "flow_cm.relglobals"),
                                           std::make_pair("dataflow/flow_a64.elf", "flow_a64.relglobals"),
                                           std::make_pair("dataflow/got_a64.elf", "got_a64.relglobals")));

// Accesses whose address was set in another block, at the instructions objdump shows: after
// calls to a callee that leaves the register alone (track), in a loop indexing an array
// whose start was loaded before it (fill), in an endless loop (main), through a stack slot
// (via_frame), and a pointer stepped through an array (main of cortexm/app.elf).
TEST(CfgPathVariables, AccessesAcrossBlocksAtObjdumpsInstructions) {
  struct Case {
    std::string elf, variable;
    bool read;
    std::string function;
    uint64_t insn;
  };
  const std::vector<Case> cases = {
      {"dataflow/flow_cm.elf", "flow.c_hits", true, "track", 0x80000b6},
      {"dataflow/flow_cm.elf", "flow.c_hits", false, "track", 0x80000bc},
      {"dataflow/flow_cm.elf", "state", true, "track", 0x80000b8},
      {"dataflow/flow_cm.elf", "table", false, "fill", 0x8000086},
      {"dataflow/flow_cm.elf", "table", true, "fill", 0x8000090},
      {"dataflow/flow_cm.elf", "ticks", true, "main", 0x8000014},
      {"dataflow/flow_cm.elf", "ticks", false, "main", 0x8000018},
      {"dataflow/flow_cm.elf", "ticks", false, "via_frame", 0x800003a},
      {"dataflow/flow_a64.elf", "flow.c_hits", true, "track", 0x400258},
      {"dataflow/flow_a64.elf", "flow.c_hits", false, "track", 0x400264},
      {"dataflow/flow_a64.elf", "state", true, "track", 0x40025c},
      {"dataflow/flow_a64.elf", "table", false, "fill", 0x40020c},
      {"dataflow/flow_a64.elf", "table", true, "fill", 0x400214},
      {"dataflow/flow_a64.elf", "ticks", true, "main", 0x400148},
      {"dataflow/flow_a64.elf", "ticks", false, "main", 0x400150},
      {"dataflow/flow_a64.elf", "ticks", false, "via_frame", 0x400190},
      {"cortexm/app.elf", "sample_buffer", false, "main", 0x80000de},
      {"cortexm/app.elf", "sample_buffer", true, "main", 0x80000e8},
      // Position-independent code: each address comes from a GOT slot (adrp + ldr), the
      // access is the load or store through it; counter's slot address is kept in x19
      // across the call and used in another block.
      {"dataflow/got_a64.elf", "counter", false, "main", 0x328},
      {"dataflow/got_a64.elf", "limit", true, "main", 0x338},
      {"dataflow/got_a64.elf", "counter", true, "main", 0x34c},
      {"dataflow/got_a64.elf", "table", false, "main", 0x350},
      {"dataflow/got_a64.elf", "message", true, "main", 0x360},
  };
  std::map<std::string, Rows> runs;
  for (const auto& c : cases) {
    if (!runs.count(c.elf)) runs[c.elf] = vars_of(c.elf);
    const auto* row = row_of(runs[c.elf], c.variable);
    ASSERT_NE(row, nullptr) << c.elf << " " << c.variable;
    EXPECT_TRUE(records(*row, c.read, c.function, c.insn))
        << c.elf << ": " << c.variable << (c.read ? " read" : " written") << " by " << c.function << " at 0x"
        << std::hex << c.insn;
  }
}

// A hand-assembled Thumb function (addresses from 0x1000):
//   push {r4, lr}; sub sp, #8; r4 = 0x20000020; r0 = 0x20000040; str r0, [sp, #4]
//   cmp r1, #0; beq other
//   one:   r3 = 0x20000000; b join
//   other: r3 = 0x20000010
//   join:  ldr r2, [r3]     the two ways in disagree: no access
//          ldr r1, [r4]     read 0x20000020
//          blx r2           a call through a register: r0-r3 are gone, r4 and the frame stay
//   after: ldr r3, [r0]     no access
//          ldr r1, [sp, #4]; ldr r2, [r1]   read 0x20000040 through the stack slot
//          str r2, [r4]     write 0x20000020
//          add sp, #8; pop {r4, pc}
TEST(CfgPathVariables, DataFlowKeepsOnlyWhatEveryWayInAgreesOn) {
  const unsigned char code[] = {0x10, 0xb5, 0x82, 0xb0, 0x40, 0xf2, 0x20, 0x04, 0xc2, 0xf2, 0x00, 0x04, 0x40,
                                0xf2, 0x40, 0x00, 0xc2, 0xf2, 0x00, 0x00, 0x01, 0x90, 0x00, 0x29, 0x04, 0xd0,
                                0x40, 0xf2, 0x00, 0x03, 0xc2, 0xf2, 0x00, 0x03, 0x03, 0xe0, 0x40, 0xf2, 0x10,
                                0x03, 0xc2, 0xf2, 0x00, 0x03, 0x1a, 0x68, 0x21, 0x68, 0x90, 0x47, 0x03, 0x68,
                                0x01, 0x99, 0x0a, 0x68, 0x22, 0x60, 0x02, 0xb0, 0x10, 0xbd};
  CsHandle cs(CS_ARCH_ARM, CS_MODE_THUMB | CS_MODE_MCLASS, false);
  const auto insns = cs.disasm(std::string(reinterpret_cast<const char*>(code), sizeof code), 0x1000);
  ASSERT_EQ(insns.size(), 23u);
  // Blocks: entry [0x1000, 0x101a), one [0x101a, 0x1024), other [0x1024, 0x102c),
  // join [0x102c, 0x1032), after [0x1032, 0x103e).
  auto cut = [&](uint64_t from, uint64_t to) {
    std::vector<InsnPtr> part;
    for (const auto& i : insns)
      if (i->address >= from && i->address < to) part.push_back(i);
    return writer_model::block(from, part);
  };
  auto entry = cut(0x1000, 0x101a), one = cut(0x101a, 0x1024), other = cut(0x1024, 0x102c), join = cut(0x102c, 0x1032),
       after = cut(0x1032, 0x103e);
  auto f = writer_model::function(writer_model::symbol("f", 0x1000, 0x3e));
  // Blocks listed out of address order: the pass follows the edges, not the list.
  for (const auto& b : {after, join, other, one, entry}) writer_model::add_block(*f, b);
  writer_model::add_edge(*f, entry, one);
  writer_model::add_edge(*f, entry, other);
  writer_model::add_edge(*f, one, join);
  writer_model::add_edge(*f, other, join);
  writer_model::add_edge(*f, join, after);

  auto describe = [](const std::vector<ConstAccess>& v) {
    std::string out;
    for (const auto& a : v) out += hex_text(a.insn_addr) + (a.is_read ? " R " : " W ") + hex_text(a.addr) + "\n";
    return out;
  };
  const std::string whole = "0x1036 R 0x20000040\n0x1038 W 0x20000020\n0x102e R 0x20000020\n";
  EXPECT_EQ(describe(cfgpath::discover_function_accesses(*f, Architecture::ARM_CORTEXM, nullptr, nullptr)), whole);
  // The last two blocks as a function of their own know no address, however many larger
  // functions the thread ran before.
  auto tail = writer_model::function(writer_model::symbol("tail", 0x102c, 0x12));
  writer_model::add_block(*tail, join);
  writer_model::add_block(*tail, after);
  writer_model::add_edge(*tail, join, after);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(describe(cfgpath::discover_function_accesses(*tail, Architecture::ARM_CORTEXM, nullptr, nullptr)), "");
    EXPECT_EQ(describe(cfgpath::discover_function_accesses(*f, Architecture::ARM_CORTEXM, nullptr, nullptr)), whole);
  }
  // Each block alone knows none of these addresses.
  for (const auto& b : {join, after}) EXPECT_EQ(describe(discover_block_accesses(*b, Architecture::ARM_CORTEXM)), "");
}

// Code that only loops gets its segment: the endless loop of main (flow_*.elf) and the one
// fatal_error ends in (cortexm/app.elf), on both paths.
TEST(Segments, EndlessLoopsAreSegments) {
  struct Case {
    std::string elf, function;
    uint64_t loop_block;  // objdump: the target of the branch back
  };
  const std::vector<Case> cases = {
      {"dataflow/flow_cm.elf", "main", 0x8000014},
      {"dataflow/flow_a64.elf", "main", 0x400148},
      {"cortexm/app.elf", "fatal_error", 0x8000174},
  };
  for (bool cfg_path : {true, false}) {
    for (const auto& c : cases) {
      pellam::test::TempDir dir("segments");
      const std::string out = dir.path + "/s.csv";
      ASSERT_EQ(run({"-e", fixture(c.elf), cfg_path ? "--use-angr" : "--no-use-angr", "--slice", out}), 0);
      const Rows rows = pellam::support::csv::read_file(out);
      bool found = false;
      // r.addrs: one line per block, its start and (after ";") how many instructions follow.
      for (size_t i = 1; i < rows.size(); ++i)
        for (const auto& block : lines(rows[i][5]))
          if (rows[i][2] == c.function && lines(block, ';')[0] == hex_text(c.loop_block)) found = true;
      EXPECT_TRUE(found) << c.elf << (cfg_path ? " (CFG path)" : " (capstone path)") << ": no segment of " << c.function
                         << " holds the block at 0x" << std::hex << c.loop_block;
    }
  }
}

// The GOT words of the position-independent fixture are readelf's: the R_AARCH64_RELATIVE
// addends of .rela.dyn, and the first slot (_DYNAMIC) as the linker wrote it.
TEST(CfgPathVariables, GotSlotsAreTheRelocationsAddends) {
  auto elf = pellam::support::ElfReader::open(fixture("dataflow/got_a64.elf"));
  const cfgpath::GotSlots expected = {
      {0x1fc0, 0x1ec0}, {0x1fc8, 0x2000}, {0x1fd0, 0x2050}, {0x1fd8, 0x2010}, {0x1fe0, 0x2058}};
  EXPECT_EQ(cfgpath::got_slots(*elf), expected);
  // Other machines have none.
  EXPECT_TRUE(cfgpath::got_slots(*pellam::support::ElfReader::open(fixture("dataflow/flow_cm.elf"))).empty());
}

// A relocation table lying past the end of the file may fix any slot: no word is known, and
// the analysis goes on without them (the reader's error escaped the analysis and ended it).
TEST(CfgPathVariables, AnUnreadableRelocationTableKnowsNoSlot) {
  const std::string src = fixture("dataflow/got_a64.elf");
  pellam::test::TempDir dir("got");
  const std::string crafted = dir / "rela_outside.elf";
  pellam::test::write_file(crafted, pellam::test::section_moved_outside(src, ".rela.dyn"));
  EXPECT_TRUE(cfgpath::got_slots(*pellam::support::ElfReader::open(crafted)).empty());
  ElfAnalyser::Params p;
  p.elf_file_path = crafted;
  p.use_angr = true;
  EXPECT_FALSE(ElfAnalyser::create(p)->get_elf_data()->functions.empty());
}

// A GOT word wider than one move: "ldr x2, [x2, #8]" of a known slot makes x2 the word, and
// the accesses through x2 name it; without the slot known only the slot's own read is seen.
TEST(CfgPathVariables, LoadOfAKnownGotSlotGivesItsWord) {
  const unsigned char code[] = {0x02, 0x00, 0x00, 0xb0, 0x42, 0x04, 0x40, 0xf9, 0x41, 0x00,
                                0x40, 0xb9, 0x41, 0x04, 0x00, 0xb9, 0xc0, 0x03, 0x5f, 0xd6};
  CsHandle cs(CS_ARCH_ARM64, CS_MODE_ARM, false);
  const auto insns = cs.disasm(std::string(reinterpret_cast<const char*>(code), sizeof code), 0x400000);
  ASSERT_EQ(insns.size(), 5u);
  auto f = writer_model::function(writer_model::symbol("f", 0x400000, sizeof code));
  writer_model::add_block(*f, writer_model::block(0x400000, insns));
  auto describe = [](const std::vector<ConstAccess>& v) {
    std::string out;
    for (const auto& a : v) out += hex_text(a.insn_addr) + (a.is_read ? " R " : " W ") + hex_text(a.addr) + "\n";
    return out;
  };
  const cfgpath::GotSlots got = {{0x401008, 0xffff123456789abcull}};
  EXPECT_EQ(describe(cfgpath::discover_function_accesses(*f, Architecture::AARCH64, nullptr, nullptr, nullptr, &got)),
            "0x400004 R 0x401008\n0x400008 R 0xffff123456789abc\n0x40000c W 0xffff123456789ac0\n");
  EXPECT_EQ(describe(cfgpath::discover_function_accesses(*f, Architecture::AARCH64, nullptr, nullptr)),
            "0x400004 R 0x401008\n");
  const cfgpath::GotSlots elsewhere = {{0x401010, 0x2000}};
  EXPECT_EQ(
      describe(cfgpath::discover_function_accesses(*f, Architecture::AARCH64, nullptr, nullptr, nullptr, &elsewhere)),
      "0x400004 R 0x401008\n");
}

// What a callee may change does not depend on which functions were asked about first, nor on
// all of them being answered at once: recursion leaves every function that reaches it unknown.
TEST(CfgPathVariables, CalleeClobbersDoNotDependOnTheOrderOfQuestions) {
  auto word = [](uint32_t w) {
    std::string s;
    for (int b = 0; b < 4; ++b) s.push_back(static_cast<char>(w >> (8 * b)));
    return s;
  };
  auto bl = [&](uint64_t from, uint64_t to) { return word(0x94000000u | (((to - from) / 4) & 0x3ffffffu)); };
  const std::string ret = word(0xd65f03c0u), mov_x9 = word(0xd2800029u);  // mov x9, #1
  CsHandle cs(CS_ARCH_ARM64, CS_MODE_ARM, true);
  // Two functions calling each other, one calling into them, one calling a leaf, the leaf.
  const std::vector<std::pair<uint64_t, std::string>> code = {{0x1000, bl(0x1000, 0x1010) + ret},
                                                              {0x1010, bl(0x1010, 0x1000) + ret},
                                                              {0x1020, bl(0x1020, 0x1010) + ret},
                                                              {0x1030, bl(0x1030, 0x1040) + ret},
                                                              {0x1040, mov_x9 + ret}};
  auto model = std::make_shared<CustomElfData>();
  for (const auto& [at, bytes] : code) {
    auto f = writer_model::function(writer_model::symbol("f" + hex_text(at), at, 8));
    writer_model::add_block(*f, writer_model::block(at, cs.disasm(bytes, at)));
    model->functions.push_back(f);
  }
  std::vector<InsnPtr> calls;  // one call to each function
  for (size_t i = 0; i < code.size(); ++i)
    calls.push_back(cs.disasm(bl(0x2000 + 4 * i, code[i].first), 0x2000 + 4 * i).at(0));

  auto answers = [&](const std::vector<size_t>& order, bool all_first) {
    cfgpath::CalleeClobbers clobbers(model, Architecture::AARCH64);
    if (all_first) clobbers.prepare_all();
    std::vector<std::string> out(calls.size());
    for (size_t i : order) {
      const std::vector<uint16_t>* regs = clobbers(*calls[i]);
      out[i] = regs ? std::to_string(regs->size()) + (std::count(regs->begin(), regs->end(), ARM64_REG_X9) ? "+x9" : "")
                    : "unknown";
    }
    return out;
  };
  const auto expected = answers({0, 1, 2, 3, 4}, false);
  EXPECT_EQ(expected[0], "unknown");
  EXPECT_EQ(expected[1], "unknown");
  EXPECT_EQ(expected[2], "unknown");
  EXPECT_NE(expected[3].find("+x9"), std::string::npos);
  EXPECT_NE(expected[4].find("+x9"), std::string::npos);
  for (const auto& [order, all_first] : std::vector<std::pair<std::vector<size_t>, bool>>{
           {{4, 3, 2, 1, 0}, false}, {{2, 0, 4, 1, 3}, false}, {{1, 3, 0, 2, 4}, false}, {{0, 1, 2, 3, 4}, true}})
    EXPECT_EQ(answers(order, all_first), expected) << (all_first ? "all answered first" : "asked in turn");
}
