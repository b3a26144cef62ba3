/*
 * Checks how instruction text is sorted into control-flow kinds such as call, return and branch
 * for Cortex-M, AArch64 and TriCore. One table of rows drives a parameterised test, which asks the
 * factory for a handler by architecture name and compares the kind it returns with the expected
 * one. Two further tests look at the Cortex-M condition suffixes on their own, first their
 * rewriting and then their detection. The last test pins the refusal text of the factory. No state
 * passes between the tests.
 */
#include "pellam/service/vorrel/tolvary/tolvary.h"

#include <gtest/gtest.h>

using namespace pellam::tolvary;
using T = InstructionType;

namespace {

// The strings are pointers to literals, which live for the whole program, so a row can be copied
// into a test parameter without dangling.
struct Case {
  const char* arch;
  const char* instruction;
  InstructionType expected;
};

// Near misses matter here: `bls` must be read as `b` with condition `ls` and not as the call `bl`,
// and `wls` branches while `dls` does not. Writing `pc` is a return when the source is `lr` or the
// stack, but a register branch when it is `r3`. The same text can differ by architecture: `bxeq
// lr` is a return on Cortex-M and OTHER on AArch64.
const Case kCases[] = {
    // Cortex-M
    {"cortexm", "bx lr", T::RETURN},
    {"cortexm", "bx r3", T::BRANCH_REGISTER},
    {"cortexm", "bl 0x8000", T::CALL},
    {"cortexm", "blx r3", T::CALL_REGISTER},
    {"cortexm", "blxns r3", T::CALL_REGISTER},
    {"cortexm", "b 0x8000", T::BRANCH},
    {"cortexm", "beq 0x8000", T::BRANCH},
    {"cortexm", "bls 0x8000", T::BRANCH},
    {"cortexm", "bne.w 0x8000", T::BRANCH},
    {"cortexm", "b.w 0x8000", T::BRANCH},
    {"cortexm", "cbz r0, 0x8000", T::BRANCH},
    {"cortexm", "cbnz r0, 0x8000", T::BRANCH},
    {"cortexm", "le lr, #0x8000", T::BRANCH},
    {"cortexm", "letp lr, #0x8000", T::BRANCH},
    {"cortexm", "wls lr, r2, #0x8000", T::BRANCH},
    {"cortexm", "wlstp.32 lr, r2, #0x8000", T::BRANCH},
    {"cortexm", "dls lr, r2", T::OTHER},
    {"cortexm", "lsll r0, r1, r2", T::OTHER},
    {"cortexm", "tbb [pc, r0]", T::BRANCH_REGISTER},
    {"cortexm", "tbh [pc, r0, lsl #1]", T::BRANCH_REGISTER},
    {"cortexm", "bkpt #0", T::BRANCH_REGISTER},
    {"cortexm", "mov pc, lr", T::RETURN},
    {"cortexm", "movs pc, lr", T::RETURN},
    {"cortexm", "ldr pc, [sp], #4", T::RETURN},
    {"cortexm", "ldr.w pc, [sp], #4", T::RETURN},
    {"cortexm", "pop {r4, pc}", T::RETURN},
    {"cortexm", "pop.w {r4, r5, pc}  ", T::RETURN},
    {"cortexm", "ldmia sp!, {r4, pc}", T::RETURN},
    {"cortexm", "pop {r4, r5}", T::OTHER},
    {"cortexm", "bxeq lr", T::RETURN},
    {"cortexm", "popne {r4, pc}", T::RETURN},
    {"cortexm", "mov pc, r3", T::BRANCH_REGISTER},
    {"cortexm", "mov pc, #0x100", T::BRANCH},
    {"cortexm", "mov pc, 0x100", T::BRANCH},
    {"cortexm", "mov pc, 4", T::BRANCH},
    {"cortexm", "mov pc,", T::BRANCH_REGISTER},
    {"cortexm", "mov r0, r1", T::OTHER},
    {"cortexm", "bleq 0x8000", T::CALL_CONDITIONAL},
    {"cortexm", "blxne r3", T::CALL_REGISTER_CONDITIONAL},
    {"cortexm", "BX lr", T::OTHER},
    {"cortexm", "bx", T::BRANCH_REGISTER},  // no operand part: not a return
    {"cortexm", "pop", T::OTHER},
    {"cortexm", "", T::OTHER},
    // AArch64
    {"aarch64", "ret", T::RETURN},
    {"aarch64", "ret x1", T::RETURN},
    {"aarch64", "eret", T::RETURN},
    {"aarch64", "eretaa", T::RETURN},
    {"aarch64", "eretab", T::RETURN},
    {"aarch64", "retaa", T::RETURN},  // pointer-authenticated returns are returns
    {"aarch64", "retab", T::RETURN},
    {"aarch64", "br x16", T::BRANCH_REGISTER},
    {"aarch64", "blr x8", T::CALL_REGISTER},
    {"aarch64", "blraa x8, x9", T::CALL_REGISTER},
    {"aarch64", "blraaz x8", T::CALL_REGISTER},
    {"aarch64", "blrab x8, x9", T::CALL_REGISTER},
    {"aarch64", "blrabz x8", T::CALL_REGISTER},
    {"aarch64", "bl 0x400100", T::CALL},
    {"aarch64", "b.ne 0x8000", T::BRANCH},
    {"aarch64", "bc.eq 0x8000", T::BRANCH},
    {"aarch64", "cbz x0, 0x8000", T::BRANCH},
    {"aarch64", "tbnz w0, #3, 0x8000", T::BRANCH},
    {"aarch64", "brk #0x1", T::BRANCH},
    {"aarch64", "bxeq lr", T::OTHER},
    {"aarch64", "", T::OTHER},
    // TriCore
    {"tricore", "calli a2", T::CALL_REGISTER},
    {"tricore", "fcalli a2", T::CALL_REGISTER},
    {"tricore", "jli a2", T::CALL_REGISTER},
    {"tricore", "call 0x80000100", T::CALL},
    {"tricore", "fcalla 0x100", T::CALL},
    {"tricore", "ji a11", T::BRANCH_REGISTER},
    {"tricore", "jeq.a a2, a3, 0x8000", T::BRANCH},
    {"tricore", "jz.t d2, #1, 0x8000", T::BRANCH},
    {"tricore", "loop a2, 0x8000", T::BRANCH},
    {"tricore", "j 0x8000", T::BRANCH},
    {"tricore", "rfe", T::RETURN},
    {"tricore", "ret", T::RETURN},
    {"tricore", "fret", T::RETURN},
    {"tricore", "add d2, d3", T::OTHER},
    {"tricore", "", T::OTHER},
};

}  // namespace

class Classification : public ::testing::TestWithParam<Case> {};

TEST_P(Classification, Kind) {
  const Case& c = GetParam();
  // The row's architecture goes through the factory, so a misspelt name in the table fails that
  // row with an exception instead of testing the wrong handler.
  auto handler = create_instruction_handler(c.arch);
  // Both sides are compared as strings so that a failure prints the names of the two kinds rather
  // than raw enum values.
  EXPECT_EQ(to_string(handler->get_instruction_type(c.instruction)), to_string(c.expected))
      << c.arch << ": '" << c.instruction << "'";
}

// Each table row becomes its own test instance, so a new row needs no further registration and one
// failing row does not stop the others.
INSTANTIATE_TEST_SUITE_P(AllArchitectures, Classification, ::testing::ValuesIn(kCases));

// A dot goes between the stem and its condition, and a width suffix stays behind it: `bne.w`
// becomes `b.ne.w`. The stem decides, which is why `addeq` passes unchanged although it carries a
// condition. Text of several lines is handled line by line.
TEST(CortexM, NormalisesConditionSuffixesOnly) {
  CortexMInstructionHandler h;
  const std::pair<const char*, const char*> cases[] = {
      {"bxeq lr", "bx.eq lr"},
      {"popne {r4, pc}", "pop.ne {r4, pc}"},
      {"bls", "b.ls"},
      {"beq 0x80", "b.eq 0x80"},
      {"BEQ 0x80", "BEQ 0x80"},  // the stem must match a list exactly
      {"bEQ 0x80", "b.eq 0x80"},
      {"bleq 0x80", "bl.eq 0x80"},
      {"bne.w 0x80", "b.ne.w 0x80"},
      {"bl 0x80", "bl 0x80"},
      {"blx r3", "blx r3"},
      {"bx lr", "bx lr"},
      {"movs r0, #1", "movs r0, #1"},
      {"bkpt #0", "bkpt #0"},
      {"cbnz r0, 0x80", "cbnz r0, 0x80"},
      {"ldmfd sp!, {r4, pc}", "ldmfd sp!, {r4, pc}"},
      {"b 0x80", "b 0x80"},
      {"addeq r0, r1", "addeq r0, r1"},
      {"nop\nbxne lr", "nop\nbx.ne lr"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(h._preprocess_instruction(in), out) << in;
}

TEST(CortexM, ConditionSuffixIsReported) {
  CortexMInstructionHandler h;
  EXPECT_TRUE(h.has_condition("bxeq lr"));
  EXPECT_TRUE(h.has_condition("popne.w {r4, pc}"));
  EXPECT_FALSE(h.has_condition("bx lr"));
  // A width suffix after a dot is no condition, and neither is the flag-setting `s` of `movs`
  // below.
  EXPECT_FALSE(h.has_condition("pop.w {r4, pc}"));
  EXPECT_FALSE(h.has_condition("movs pc, lr"));
  EXPECT_FALSE(Aarch64InstructionHandler().has_condition("ret"));
}

TEST(Factory, RefusesOtherNames) {
  // The match is exact: a longer name, a shorter one and a different letter case are refused
  // alike.
  for (const char* name : {"armcortexm", "arm", "x86", "Tricore", ""}) {
    try {
      create_instruction_handler(name);
      FAIL() << name;
    } catch (const std::invalid_argument& e) {
      // The message repeats the refused name and lists the supported ones in a fixed order, so
      // adding an architecture changes this text too.
      EXPECT_EQ(std::string(e.what()),
                std::string("Unsupported architecture: ") + name + ". Supported: tricore, aarch64, cortexm");
    }
  }
  EXPECT_EQ(create_instruction_handler("cortexm")->architecture(), "cortexm");
}
