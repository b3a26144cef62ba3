/*
 * Checks the per-machine relocation tables: type names, branch flags, PC bias, and the addends
 * that REL relocations keep inside the instruction bytes. Tests that query a machine first obtain
 * an ArchTable, then ask it by type number. Its decode returns an addend together with a flag,
 * because a decoded zero and a failed decode both carry the number 0. Expected values come from
 * <elf.h> constants, plain numbers, and instruction words that le32 and thumb turn into bytes. The
 * last tests cover the set of GOT-entry names and the sign extension helper.
 */
#include "pellam/service/vorrel/fennick/reloc_tables.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <string>

using namespace pellam::fennick;

namespace {

// Numbers whose current ABI names <elf.h> spells differently.
constexpr uint32_t R_ARM_THM_CALL = 10;  // <elf.h>: R_ARM_THM_PC22

// Lowest byte first, whatever the host's byte order: 0xEBFFFFFE becomes FE FF FF EB.
std::string le32(uint32_t w) {
  return std::string{char(w & 0xff), char((w >> 8) & 0xff), char((w >> 16) & 0xff), char(w >> 24)};
}
// A 32-bit Thumb instruction is two little-endian halfwords with the leading one first, so 0xF7FF,
// 0xFFFE becomes FF F7 FE FF. Passing the pair through le32 as one word would swap the halfwords.
std::string thumb(uint16_t hw1, uint16_t hw2) {
  return std::string{char(hw1 & 0xff), char(hw1 >> 8), char(hw2 & 0xff), char(hw2 >> 8)};
}

}  // namespace

TEST(RelocTables, ArmRelAddendDecoders) {
  const ArchTable arm = table_for("EM_ARM", 32);
  struct Case {
    uint32_t rtype;
    std::string bytes;
    int64_t addend;
  };
  // In A32 branches the low 24 bits count words: 0xFFFFFE is -2, times 4 gives -8, and the H bit
  // of blx adds 2 for -6. MOVW and MOVT gather a 16-bit immediate from split fields and
  // sign-extend it: 0xE3010234 holds 1 and 0x234, giving 0x1234 = 4660, while 0xF248 0x0000 gives
  // 0x8000 = -32768. The MOVT value is not shifted left by 16.
  const Case cases[] = {
      {R_ARM_CALL, le32(0xEBFFFFFE), -8},         // bl to an external symbol
      {R_ARM_CALL, le32(0xFAFFFFFE), -8},         // blx <label>
      {R_ARM_CALL, le32(0xFBFFFFFE), -6},         // blx with the H bit set
      {R_ARM_JUMP24, le32(0x1A000000), 0},        // conditional b
      {R_ARM_PC24, le32(0xEA7FFFFF), 0x1FFFFFC},  // largest forward displacement
      {R_ARM_THM_CALL, thumb(0xF7FF, 0xFFFE), -4},
      {R_ARM_THM_CALL, thumb(0xF000, 0xF800), 0},  // Thumb-1 bl pair (J1 = J2 = 1)
      {R_ARM_THM_JUMP24, thumb(0xF7FF, 0xBFFE), -4},
      {R_ARM_THM_MOVW_ABS_NC, thumb(0xF248, 0x0000), -32768},
      {R_ARM_THM_MOVW_ABS_NC, thumb(0xF240, 0x0014), 20},
      {R_ARM_THM_MOVT_ABS, thumb(0xF2C0, 0x0014), 20},
      {R_ARM_MOVW_ABS_NC, le32(0xE30F0FFF), -1},
      {R_ARM_MOVT_ABS, le32(0xE3010234), 4660},
      {R_ARM_ABS32, le32(0xFFFFFFFC), -4},
      {R_ARM_ABS32, le32(0x00000014), 20},
  };
  for (const auto& c : cases) {
    auto [addend, known] = arm.decode(c.rtype, std::string_view(c.bytes), 0);
    EXPECT_TRUE(known) << arm.name(c.rtype);
    EXPECT_EQ(addend, c.addend) << arm.name(c.rtype);
  }
  // The bias is how far the PC reads ahead of the instruction: 8 in ARM state, 4 in Thumb state.
  // It cancels the usual addend of -8 or -4, so such a call lands exactly on its symbol. A data
  // word has none.
  EXPECT_EQ(arm.pc_bias(R_ARM_CALL), 8);
  EXPECT_EQ(arm.pc_bias(R_ARM_THM_CALL), 4);
  EXPECT_EQ(arm.pc_bias(R_ARM_ABS32), 0);
  EXPECT_FALSE(arm.is_branch(R_ARM_ABS32));
  EXPECT_TRUE(arm.is_branch(R_ARM_PLT32));
}

TEST(RelocTables, DecodeStaysInsideTheData) {
  const ArchTable arm = arm_table();
  const std::string eight(8, '\0');
  // The four-byte field at offset 4 ends exactly at the end of the eight bytes, so it is still
  // readable; offset 5 would need a ninth byte.
  EXPECT_EQ(arm.decode(R_ARM_ABS32, std::string_view(eight), 4), std::make_pair(int64_t{0}, true));
  EXPECT_EQ(arm.decode(R_ARM_ABS32, std::string_view(eight), 5), std::make_pair(int64_t{0}, false));
  // Adding 4 to this offset wraps round to 2, so a bounds test written as offset + 4 <= size would
  // wrongly accept it.
  EXPECT_EQ(arm.decode(R_ARM_ABS32, std::string_view(eight), UINT64_MAX - 1), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(arm.decode(R_ARM_ABS32, std::string_view(eight.data(), 3), 0), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(arm.decode(R_ARM_ABS32, std::nullopt, 0), std::make_pair(int64_t{0}, false));
  // A Thumb JUMP19 is a branch with bias 4 but has no decoder.
  EXPECT_TRUE(arm.is_branch(R_ARM_THM_JUMP19));
  EXPECT_EQ(arm.pc_bias(R_ARM_THM_JUMP19), 4);
  EXPECT_EQ(arm.decode(R_ARM_THM_JUMP19, std::string_view(eight), 0), std::make_pair(int64_t{0}, false));
}

TEST(RelocTables, NamesPerMachine) {
  struct Case {
    const char* machine;
    int elfclass;
    uint32_t rtype;
    const char* name;
    bool branch;
  };
  // A number without a table entry gets the machine's prefix and the decimal number, as in
  // R_ARM_250. For 32-bit AArch64 that fallback drops the P32 part, and a machine without a table
  // yields just R_2 or R_7.
  const Case cases[] = {
      {"EM_ARM", 32, R_ARM_THM_CALL, "R_ARM_THM_CALL", true},
      {"EM_ARM", 32, R_ARM_V4BX, "R_ARM_V4BX", false},
      {"EM_ARM", 32, 250, "R_ARM_250", false},
      {"EM_AARCH64", 32, 18, "R_AARCH64_P32_TSTBR14", true},
      {"EM_AARCH64", 32, 21, "R_AARCH64_P32_CALL26", true},
      {"EM_AARCH64", 32, 86, "R_AARCH64_86", false},
      {"EM_AARCH64", 32, 25, "R_AARCH64_P32_GOT_LD_PREL19", false},
      {"EM_AARCH64", 64, 299, "R_AARCH64_LDST128_ABS_LO12_NC", false},
      {"EM_AARCH64", 64, 573, "R_AARCH64_TLSLD_LDST128_DTPREL_LO12_NC", false},
      {"EM_AARCH64", 64, R_AARCH64_CALL26, "R_AARCH64_CALL26", true},
      {"EM_AARCH64", 64, R_AARCH64_CONDBR19, "R_AARCH64_CONDBR19", true},
      {"EM_AARCH64", 64, R_AARCH64_ADR_PREL_PG_HI21, "R_AARCH64_ADR_PREL_PG_HI21", false},
      {"EM_AARCH64", 64, 5000, "R_AARCH64_5000", false},
      {"EM_TRICORE", 32, 33, "R_TRICORE_BRNN", true},
      {"EM_TRICORE", 32, 4, "R_TRICORE_24ABS", true},
      {"EM_TRICORE", 64, 3, "R_TRICORE_24REL", true},
      {"EM_TRICORE", 32, 2, "R_TRICORE_32ABS", false},
      {"EM_TRICORE", 32, 49, "R_TRICORE_4POS", false},
      {"EM_TRICORE", 32, 50, "R_TRICORE_50", false},
      {"EM_X86_64", 64, 2, "R_2", false},
      {"EM_386", 32, 7, "R_7", false},
  };
  for (const auto& c : cases) {
    const ArchTable t = table_for(c.machine, c.elfclass);
    EXPECT_EQ(t.name(c.rtype), c.name) << c.machine << " " << c.rtype;
    EXPECT_EQ(t.is_branch(c.rtype), c.branch) << c.name;
    if (std::string(c.machine) == "EM_ARM") continue;
    EXPECT_EQ(t.pc_bias(c.rtype), 0) << c.name;  // only ARM REL branches carry a bias
    // The explicit length matters: built from the pointer alone, the view would stop at the first
    // zero byte and be empty, and decode could then fail merely for lack of data.
    EXPECT_EQ(t.decode(c.rtype, std::string_view("\0\0\0\0", 4), 0).second, false) << c.name;
  }
  EXPECT_EQ(aarch64_p32_reloc_names().size(), 72u);
  EXPECT_EQ(tricore_reloc_names().size(), 50u);
  EXPECT_EQ(aarch64_missing_reloc_names().size(), 16u);
}

// The tables agree with the system's <elf.h> on numbers and names.
TEST(RelocTables, NumbersMatchTheSystemHeader) {
// The argument expands to its number in the call, but # keeps its spelling, so a single line
// checks both the number and the name.
#define CHECK_NAME(table, macro) EXPECT_EQ(table.name(macro), #macro)
  const ArchTable arm = arm_table(), a64 = aarch64_table(), p32 = aarch64_p32_table();
  CHECK_NAME(arm, R_ARM_ABS32);
  CHECK_NAME(arm, R_ARM_THM_JUMP24);
  CHECK_NAME(arm, R_ARM_MOVW_ABS_NC);
  CHECK_NAME(arm, R_ARM_THM_MOVT_PREL);
  CHECK_NAME(arm, R_ARM_THM_JUMP19);
  EXPECT_EQ(arm.name(102), "R_ARM_THM_JUMP11");  // <elf.h>: R_ARM_THM_PC11
  EXPECT_EQ(arm.name(103), "R_ARM_THM_JUMP8");   // <elf.h>: R_ARM_THM_PC9
  EXPECT_EQ(arm.name(R_ARM_THM_PC22), "R_ARM_THM_CALL");
  CHECK_NAME(arm, R_ARM_THM_JUMP6);
  CHECK_NAME(arm, R_ARM_TLS_IE12GP);
  CHECK_NAME(arm, R_ARM_IRELATIVE);
  CHECK_NAME(a64, R_AARCH64_ABS64);
  CHECK_NAME(a64, R_AARCH64_TSTBR14);
  CHECK_NAME(a64, R_AARCH64_LD64_GOT_LO12_NC);
  CHECK_NAME(a64, R_AARCH64_TLSLE_LDST64_TPREL_LO12_NC);
  CHECK_NAME(a64, R_AARCH64_JUMP_SLOT);
  CHECK_NAME(a64, R_AARCH64_TLSDESC);
  CHECK_NAME(a64, R_AARCH64_IRELATIVE);
  CHECK_NAME(p32, R_AARCH64_P32_ABS32);
  CHECK_NAME(p32, R_AARCH64_P32_JUMP_SLOT);
  CHECK_NAME(p32, R_AARCH64_P32_IRELATIVE);
#undef CHECK_NAME
}

TEST(RelocTables, GotEntryNamesAreExact) {
  const auto& got = got_entry_reloc_names();
  EXPECT_EQ(got.size(), 7u);
  EXPECT_TRUE(got.count("R_AARCH64_LD64_GOT_LO12_NC"));
  EXPECT_TRUE(got.count("R_AARCH64_P32_GOT_LD_PREL19"));
  // These names mention GOT or resemble members, so a substring match in place of exact lookup
  // would let them in.
  for (const char* not_member : {"R_AARCH64_ADR_GOT_PAGE", "R_AARCH64_MOVW_GOTOFF_G0", "R_AARCH64_GOTREL64",
                                 "R_AARCH64_TLSIE_LD64_GOTTPREL_LO12_NC", "R_ARM_GOT_BREL"})
    EXPECT_FALSE(got.count(not_member)) << not_member;
}

TEST(RelocTables, SignExtend) {
  EXPECT_EQ(sign_extend(0x3FFFFFF, 26), -1);
  // Bit 25 is the sign bit of a 26-bit value: 0x2000000 - 0x4000000 = -33554432.
  EXPECT_EQ(sign_extend(0x2000000, 26), -33554432);
  EXPECT_EQ(sign_extend(0x7FFFFFF, 26), -1);  // bit 26 ignored
  EXPECT_EQ(sign_extend(0x1FFFFFF, 26), 0x1FFFFFF);
  EXPECT_EQ(sign_extend(0x8000, 16), -32768);
  // At full width there is nothing to extend, and a shift by 64 would be undefined in C++.
  EXPECT_EQ(sign_extend(0xFFFFFFFFFFFFFFFFull, 64), -1);
}
