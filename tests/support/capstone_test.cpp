#include "pellam/service/vorrel/support/capstone.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using pellam::support::Capstone;

namespace {

// Register names come from the decoder of the architecture, as capstone spells them, and
// "" where there is no register.
TEST(Capstone, NamesRegistersOfEachArchitecture) {
  struct Case {
    int arch;
    unsigned reg;
    const char* want;
  } cases[] = {
      {CS_ARCH_ARM64, ARM64_REG_X0, "x0"},
      {CS_ARCH_ARM64, ARM64_REG_SP, "sp"},
      {CS_ARCH_ARM, ARM_REG_R0, "r0"},
      {CS_ARCH_ARM, ARM_REG_PC, "pc"},
      {CS_ARCH_ARM64, 0, ""},
  };
  for (const auto& c : cases) {
    const Capstone* cs = Capstone::for_names(c.arch);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->reg_name(c.reg), c.want);
  }
  EXPECT_EQ(Capstone::for_names(-1), nullptr);
  EXPECT_EQ(Capstone::for_names(CS_ARCH_MAX), nullptr);
  // A decoder names registers through its own handle, whatever its mode.
  Capstone thumb(CS_ARCH_ARM, CS_MODE_THUMB, {.detail = false});
  EXPECT_EQ(thumb.reg_name(ARM_REG_SP), "sp");
}

TEST(Capstone, DecodesInOrderUntilTheVisitorStops) {
  Capstone thumb(CS_ARCH_ARM, CS_MODE_THUMB, {});
  const std::string code("\x00\xbf\x70\x47\x00\xbf", 6);  // nop; bx lr; nop
  std::vector<std::string> seen;
  thumb.decode(code, 0x1000, [&](const cs_insn& in) {
    seen.push_back(std::string(in.mnemonic) + "@" + std::to_string(in.address));
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"nop@4096", "bx@4098"}));
}

}  // namespace
