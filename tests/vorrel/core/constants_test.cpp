/*
 * Pins the fixed values that the rest of the program compares by text or number: flags,
 * enumerations, architecture look-ups, name patterns and the default state of small records. Most
 * tests walk a table of inputs with expected results, so a new case is a new row. The tables are
 * independent of one another and share no state. A failure here usually means that a value was
 * renumbered, renamed or reordered, or that a pattern became looser or stricter than the rows
 * allow.
 */
#include "pellam/service/vorrel/vorrel/core/constants.h"

#include <gtest/gtest.h>

#include "pellam/service/vorrel/support/regex.h"

using namespace pellam::vorrel;
using pellam::support::Regex;

// The loop flags, the PLT suffix, the non-user-code name and the skipped prefixes are checked
// where they act: segment_test (loop flags of the segments), symbols_test (PLT names),
// SkipPrefixesMatchOnlyAtStart below. What remains here is seen by no other test.
TEST(Constants, ValuesTable) {
  EXPECT_TRUE(ADD_EXTRA_JUMPS_TO_PLT_IN_BLOCKS);
  EXPECT_FALSE(BYPASS_PLT_TARGETS);
  EXPECT_EQ(DATA_SEQ_INSN_SIZE, 4);
  EXPECT_EQ(ASM_LINE_SEPARATOR, "\n");
  EXPECT_EQ(SYMBOL_KEY_SEPARATOR, "_");
}

// Names and values are checked by position as well as by text, so swapping two entries of
// ALL_ARCHITECTURES or ALL_ARM_MARKERS fails here even if each entry keeps its own name.
TEST(Constants, EnumerationsTable) {
  const std::vector<std::pair<std::string_view, std::string_view>> arch = {
      {"ARM", "arm"}, {"AARCH64", "aarch64"}, {"ARM_CORTEXM", "armcortexm"}, {"TRICORE", "tricore"}, {"X86", "x86"}};
  // The loop indexes both lists with the same i. ASSERT ends the test on a size mismatch, so the
  // loop cannot run past the shorter list.
  ASSERT_EQ(ALL_ARCHITECTURES.size(), arch.size());
  for (size_t i = 0; i < arch.size(); ++i) {
    EXPECT_EQ(architecture_name(ALL_ARCHITECTURES[i]), arch[i].first);
    EXPECT_EQ(architecture_value(ALL_ARCHITECTURES[i]), arch[i].second);
    // The way back from value to enumerator must land on the same entry, so two architectures may
    // not share a value.
    EXPECT_EQ(architecture_from_value(arch[i].second), ALL_ARCHITECTURES[i]);
  }
  EXPECT_FALSE(architecture_from_value("ARM"));  // values are exact texts

  const std::vector<std::pair<std::string_view, std::string_view>> markers = {{"ARM_32_CODE", "$a"},
                                                                              {"ARM_THUMB_CODE", "$t"},
                                                                              {"ARM_THUMB_EE_CODE", "$t.x"},
                                                                              {"DATA", "$d"},
                                                                              {"ARM_A64_CODE", "$x"}};
  for (size_t i = 0; i < markers.size(); ++i) {
    EXPECT_EQ(arm_marker_name(ALL_ARM_MARKERS[i]), markers[i].first);
    EXPECT_EQ(arm_marker_value(ALL_ARM_MARKERS[i]), markers[i].second);
  }

  // The numbers are written out rather than derived from the order of declaration, so inserting a
  // target in the middle of the enumeration fails here.
  const std::vector<std::pair<JumpTarget, int>> jumps = {
      {JumpTarget::INTRA, 0},          {JumpTarget::INTER, 1},    {JumpTarget::INTER_NON_USER, 2},
      {JumpTarget::INTER_UNMAPPED, 3}, {JumpTarget::EXTERNAL, 4}, {JumpTarget::UNRESOLVED, 5},
      {JumpTarget::UNDEFINED, 6}};
  for (auto [t, v] : jumps) EXPECT_EQ(static_cast<int>(t), v) << jump_target_name(t);

  // The numbering jumps from -1 to 1. A zero-initialised InsnType is therefore not NONE and has no
  // name, which the cast of 0 below shows.
  EXPECT_EQ(static_cast<int>(InsnType::NONE), -1);
  EXPECT_EQ(static_cast<int>(InsnType::CALL), 1);
  EXPECT_EQ(static_cast<int>(InsnType::LOAD), 2);
  EXPECT_EQ(static_cast<int>(InsnType::STORE), 3);
  EXPECT_EQ(static_cast<int>(InsnType::ADDRESS), 4);
  EXPECT_EQ(insn_type_name(static_cast<InsnType>(0)), "");  // no member 0
}

// The ELF machine name EM_ARM leads to ARM_CORTEXM, not to ARM. The loop widens this to the whole
// map: no machine name may lead to ARM or X86.
TEST(Constants, ArchitectureMaps) {
  EXPECT_EQ(supported_architecture("EM_AARCH64"), Architecture::AARCH64);
  EXPECT_EQ(supported_architecture("EM_ARM"), Architecture::ARM_CORTEXM);
  EXPECT_EQ(supported_architecture("EM_TRICORE"), Architecture::TRICORE);
  EXPECT_FALSE(supported_architecture("EM_386"));
  EXPECT_FALSE(supported_architecture("EM_X86_64"));
  for (const auto& [name, a] : SUPPORTED_ARCHITECTURE_MAP) {
    EXPECT_NE(a, Architecture::ARM) << name;
    EXPECT_NE(a, Architecture::X86) << name;
  }
  // Being listed as unsupported differs from not being listed. TRICORE has an entry whose
  // supported flag is false, while ARM and X86 give an empty result that must be tested before it
  // is dereferenced.
  ASSERT_EQ(ARCHITECTURE_ANGR_SUPPORT.size(), 3u);
  EXPECT_TRUE(angr_support(Architecture::AARCH64)->supported);
  EXPECT_TRUE(angr_support(Architecture::AARCH64)->used_by_default);
  EXPECT_TRUE(angr_support(Architecture::ARM_CORTEXM)->supported);
  EXPECT_FALSE(angr_support(Architecture::ARM_CORTEXM)->used_by_default);
  EXPECT_FALSE(angr_support(Architecture::TRICORE)->supported);
  EXPECT_FALSE(angr_support(Architecture::ARM));
  EXPECT_FALSE(angr_support(Architecture::X86));
}

// The rows mark the limits of the pattern: 8 and 12 lower-case hex digits before the "@" pass, 5
// and 13 do not. After it, "10" alone fails for lack of a second group, three groups pass, and a
// group of nine digits is too long. A leading "x" or a trailing "_" shows that the whole name must
// match.
TEST(Constants, SyntheticFunctionPattern) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"deadbeef@10_2a", true},     {"deadbeef@10", false},          {"abcde@1_2", false},
      {"DEADBEEF@10_2A", false},    {"deadbeef@10_2a_", false},      {"abcdef123456@1_2_3", true},
      {"abcdef1234567@1_2", false}, {"deadbeef@123456789_1", false}, {"xdeadbeef@10_2a", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(matches_synthetic_func_pattern(name), expected) << name;
}

TEST(Constants, SkipPrefixesMatchOnlyAtStart) {
  EXPECT_TRUE(starts_with_skip_prefix("vtable for Foo"));
  EXPECT_FALSE(starts_with_skip_prefix("Foo::vtable for"));
  EXPECT_FALSE(starts_with_skip_prefix("my::std::thing"));
  EXPECT_TRUE(starts_with_skip_prefix("std::vector<int>::size"));
  EXPECT_TRUE(starts_with_skip_prefix("_c_init_hw"));
}

// The legacy Rust hash is removed only as a real hash suffix: "17h", 16 hex digits, "E".
TEST(Constants, RustHashPatternsTable) {
  // Each pattern works on what the previous one left, with the codegen-unit patterns ahead of the
  // hash patterns.
  auto strip = [](std::string name) {
    for (auto rx : RUST_CGU_RX) name = Regex(rx).replace_all(name, "");
    for (auto rx : RUST_HASH_RX) name = Regex(rx).replace_all(name, "");
    return name;
  };
  // The prefix 17 is the length of what follows it: "h" plus 16 digits. So "7h1234abcE" stays, and
  // so does "12h3E". A "$" before the hash goes with it, and a codegen-unit part is cut out even
  // in the middle, turning "foo.abc123-cgu.7bar" into "foobar".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"core3fmt5write17h0123456789abcdefE", "core3fmt5write"},
      {"_ZN4core3fmt5write17h0123456789abcdefE", "_ZN4core3fmt5write"},
      {"foo$17h0123456789abcdefE", "foo"},
      {"core3fmt5write17h0123456789abcdefEx", "core3fmt5write17h0123456789abcdefEx"},  // not at the end
      {"_ZN3app5parse12h3E", "_ZN3app5parse12h3E"},                                    // not a 16-digit hash
      {"_ZN3foo3bar7h1234abcE", "_ZN3foo3bar7h1234abcE"},                              // wrong length prefix
      {"x17h0123456789ABCDEFE", "x17h0123456789ABCDEFE"},                              // upper case is no hash
      {"foo.abc123-cgu.7bar", "foobar"},
      {"foo.b1f-cgu.12", "foo"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip(in), out) << in;
}

// An untouched record has a displacement of -1, not 0, and giving registers and a displacement to
// the constructor still leaves the type at NONE.
TEST(Constants, Records) {
  InsnInfo empty;
  EXPECT_EQ(empty.type, InsnType::NONE);
  EXPECT_EQ(empty.reg, "");
  EXPECT_EQ(empty.base, "");
  EXPECT_EQ(empty.index, "");
  EXPECT_EQ(empty.disp, -1);
  InsnInfo some("r0", "sp", "", 8);
  EXPECT_EQ(some.type, InsnType::NONE);
  EXPECT_EQ(some.disp, 8);
  EXPECT_TRUE(is_address_arithmetic_mnemonic("lea"));
  EXPECT_TRUE(is_address_arithmetic_mnemonic("lha"));
  EXPECT_FALSE(is_address_arithmetic_mnemonic("mov"));
  // Checked while compiling: a default constructor added to this type breaks the build instead of
  // failing a test.
  static_assert(!std::is_default_constructible_v<DWARFAddressSourceInfo>);
}
