// Linked as the vorrel program is, with capstone's archive and --wrap=AArch64_map_insn:
// the AArch64 printer's name look-up answers from support/capstone.cpp's table.
#include "pellam/service/vorrel/support/capstone.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

extern "C" unsigned __wrap_AArch64_map_insn(const char* name);
extern "C" unsigned __real_AArch64_map_insn(const char* name);

using pellam::support::Capstone;

namespace {

// Every name capstone gives an AArch64 instruction, and names it has past those or not at
// all, get the number capstone's own scan gives: the first of a name shared by several,
// 0 for none.
TEST(CapstoneNames, EveryNameGetsTheNumberOfCapstonesScan) {
  const Capstone* cs = Capstone::for_names(CS_ARCH_ARM64);
  ASSERT_NE(cs, nullptr);
  std::vector<std::string> names = {"smstart", "smstop", "", "no-such", "MOV", "mov ", "lsl"};
  for (unsigned id = 1; id < ARM64_INS_ENDING; ++id)
    if (const char* n = cs_insn_name(cs->handle(), id)) names.push_back(n);
  ASSERT_GT(names.size(), 1000u);
  // The first look-ups race to make the table.
  std::vector<std::vector<unsigned>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&names, &g] {
      for (const auto& n : names) g.push_back(__wrap_AArch64_map_insn(n.c_str()));
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got)
    for (size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(g[i], __real_AArch64_map_insn(names[i].c_str())) << "'" << names[i] << "'";
}

// Aliases printed by the printer's own code (each of which looks its name up) and by its
// generated alias table decode to the instruction capstone numbers by that name.
TEST(CapstoneNames, AliasesDecodeToTheirNamedInstruction) {
  struct Case {
    const char* bytes;
    const char* text;
    unsigned id;
  } cases[] = {
      {"\x20\xf4\x7e\xd3", "lsl x0, x1, #2", ARM64_INS_LSL},
      {"\x20\x7c\x40\x93", "sxtw x0, w1", ARM64_INS_SXTW},
      {"\x20\x1c\x00\x53", "uxtb w0, w1", ARM64_INS_UXTB},
      {"\x20\x1c\x44\xd3", "ubfx x0, x1, #4, #4", ARM64_INS_UBFX},
      {"\x20\x0c\x7c\x93", "sbfiz x0, x1, #4, #4", ARM64_INS_SBFIZ},
      {"\xe0\x03\x01\xaa", "mov x0, x1", ARM64_INS_MOV},
      {"\x1f\x00\x01\xeb", "cmp x0, x1", ARM64_INS_CMP},
  };
  Capstone a64(CS_ARCH_ARM64, CS_MODE_ARM, {});
  for (const auto& c : cases) {
    std::string seen;
    unsigned id = 0;
    a64.decode(std::string(c.bytes, 4), 0x1000, [&](const cs_insn& in) {
      seen = std::string(in.mnemonic) + " " + in.op_str;
      id = in.id;
      return false;
    });
    EXPECT_EQ(seen, c.text);
    EXPECT_EQ(id, c.id) << c.text;
  }
}

}  // namespace
