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

// What a walk reads of a record: the walk's record is reused from walk to walk, so nothing
// of an earlier walk may show through.
std::string fact(const cs_insn& in) {
  std::string f = std::string(in.mnemonic) + " " + in.op_str + " @" + std::to_string(in.address) + " size " +
                  std::to_string(in.size);
  if (in.detail)
    f += " ops " + std::to_string(in.detail->arm64.op_count) + " reads " + std::to_string(in.detail->regs_read_count) +
         " writes " + std::to_string(in.detail->regs_write_count) + " groups " +
         std::to_string(in.detail->groups_count);
  return f;
}

std::vector<std::string> facts(const Capstone& cs, const std::string& code, uint64_t address = 0x2000) {
  std::vector<std::string> out;
  cs.decode(code, address, [&](const cs_insn& in) {
    out.push_back(fact(in));
    return true;
  });
  return out;
}

TEST(Capstone, AWalkAfterAnotherReadsAsOnAFreshDecoder) {
  const std::string ldp("\xfd\x7b\xc1\xa8", 4);  // ldp x29, x30, [sp], #16: writes back
  const std::string ret("\xc0\x03\x5f\xd6", 4);  // ret: fewer operands, other groups
  const std::string nop("\x1f\x20\x03\xd5", 4);
  const std::string bad("\xff\xff\xff\xff", 4);  // stops the walk at once
  struct Case {
    std::string before, code;
  } cases[] = {{ldp, ret}, {ret + ldp, nop}, {ldp, bad + ret}, {bad, ldp}};
  for (const auto& c : cases) {
    for (bool detail : {true, false}) {
      Capstone reused(CS_ARCH_ARM64, CS_MODE_ARM, {.detail = detail});
      Capstone fresh(CS_ARCH_ARM64, CS_MODE_ARM, {.detail = detail});
      facts(reused, c.before);
      EXPECT_EQ(facts(reused, c.code), facts(fresh, c.code));
    }
  }
}

// A walk begun from a visitor has a record of its own: the outer walk's record, and the
// walks after both, are as if it had not run.
TEST(Capstone, AWalkInsideAVisitorLeavesTheOuterRecordAlone) {
  Capstone cs(CS_ARCH_ARM64, CS_MODE_ARM, {});
  Capstone fresh(CS_ARCH_ARM64, CS_MODE_ARM, {});
  const std::string code("\xfd\x7b\xc1\xa8\xc0\x03\x5f\xd6", 8);  // ldp ...; ret
  std::vector<std::string> outer, inner;
  cs.decode(code, 0x1000, [&](const cs_insn& in) {
    if (outer.empty()) inner = facts(cs, code.substr(4), 0x3000);
    outer.push_back(fact(in));
    return true;
  });
  EXPECT_EQ(outer, facts(fresh, code, 0x1000));
  EXPECT_EQ(inner, facts(fresh, code.substr(4), 0x3000));
  EXPECT_EQ(facts(cs, code), facts(fresh, code));
}

}  // namespace
