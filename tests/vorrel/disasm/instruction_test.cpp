// Control-flow classification, register access and memory-access parsing of decoded
// instructions, per architecture, from real capstone decodes of hand-picked bytes.
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/memory.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"

using namespace pellam::vorrel;

namespace {

constexpr int THUMB = CS_MODE_THUMB | CS_MODE_MCLASS;

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The decodes of `hex`, the last one of interest (earlier ones set up an IT block).
InsnPtr decode_last(int arch, int mode, const std::string& hex, bool skip = false) {
  CsHandle h(arch, mode, skip);
  auto all = h.disasm(unhex(hex), 0x1000);
  return all.empty() ? nullptr : all.back();
}

struct ClassCase {
  const char* what;
  Architecture architecture;
  int arch;
  int mode;
  const char* hex;
  const char* mnemonic;
  bool nop, jump, cond, uncond, ret;
};

class Classification : public ::testing::TestWithParam<ClassCase> {};

TEST_P(Classification, MatchesExpectedKinds) {
  const auto& c = GetParam();
  InsnPtr insn = decode_last(c.arch, c.mode, c.hex);
  ASSERT_NE(insn, nullptr) << c.what;
  EXPECT_EQ(insn->mnemonic, c.mnemonic) << c.what;
  EXPECT_FALSE(ElfInstruction::is_invalid(insn)) << c.what;
  EXPECT_EQ(ElfInstruction::is_nop(*insn, c.architecture), c.nop) << c.what;
  EXPECT_EQ(ElfInstruction::is_jump(insn, c.architecture), c.jump) << c.what;
  EXPECT_EQ(ElfInstruction::is_conditional_jump(insn, c.architecture), c.cond) << c.what;
  EXPECT_EQ(ElfInstruction::is_unconditional_jump(insn, c.architecture), c.uncond) << c.what;
  EXPECT_EQ(ElfInstruction::is_return(insn, c.architecture), c.ret) << c.what;
  const ElfInstruction::Flow flow = ElfInstruction::flow(insn, c.architecture);
  EXPECT_EQ(flow.jump, c.jump) << c.what;
  EXPECT_EQ(flow.ret, c.ret) << c.what;
  const ElfInstruction::Exit exit = ElfInstruction::exit(insn.get(), c.architecture);
  EXPECT_EQ(exit.jump, c.jump) << c.what;
  EXPECT_EQ(exit.ret, c.ret) << c.what;
  EXPECT_EQ(exit.unconditional, c.uncond) << c.what;
}

constexpr auto CM = Architecture::ARM_CORTEXM;
constexpr auto A64 = Architecture::AARCH64;
constexpr auto TC = Architecture::TRICORE;
constexpr auto X = Architecture::X86;

// what, architecture, cs arch, mode, bytes, mnemonic, nop, jump, cond, uncond, return
const ClassCase kCases[] = {
    // Thumb / Cortex-M
    {"bx lr returns", CM, CS_ARCH_ARM, THUMB, "7047", "bx", false, false, false, true, true},
    {"bx r3 jumps", CM, CS_ARCH_ARM, THUMB, "1847", "bx", false, true, false, true, false},
    {"pop with pc returns", CM, CS_ARCH_ARM, THUMB, "10bd", "pop", false, false, false, false, true},
    {"pop without pc", CM, CS_ARCH_ARM, THUMB, "10bc", "pop", false, false, false, false, false},
    {"pop.w with pc returns", CM, CS_ARCH_ARM, THUMB, "bde80081", "pop.w", false, false, false, false, true},
    {"ldr pc from the stack returns", CM, CS_ARCH_ARM, THUMB, "5df804fb", "ldr", false, false, false, false, true},
    {"veneer ldr.w pc, [pc, #-4] is an indirect jump", CM, CS_ARCH_ARM, THUMB, "5ff804f0", "ldr.w", false, true, false,
     true, false},
    {"ldr pc through another base jumps", CM, CS_ARCH_ARM, THUMB, "d0f800f0", "ldr.w", false, true, false, true, false},
    {"ldm.w sp with pc returns", CM, CS_ARCH_ARM, THUMB, "9de81080", "ldm.w", false, false, false, false, true},
    {"ldm.w r0! with pc jumps", CM, CS_ARCH_ARM, THUMB, "b0e81080", "ldm.w", false, true, false, true, false},
    {"ldr that reads pc as base only", CM, CS_ARCH_ARM, THUMB, "0849", "ldr", false, false, false, false, false},
    {"mov pc, lr returns", CM, CS_ARCH_ARM, THUMB, "f746", "mov", false, false, false, true, true},
    {"mov pc, r3 jumps", CM, CS_ARCH_ARM, THUMB, "9f46", "mov", false, true, false, true, false},
    {"mov r0, r3 is plain", CM, CS_ARCH_ARM, THUMB, "1846", "mov", false, false, false, false, false},
    {"mov r8, r8 is a no-op", CM, CS_ARCH_ARM, THUMB, "c046", "mov", true, false, false, false, false},
    {"mov r0, r0 is no no-op", CM, CS_ARCH_ARM, THUMB, "0046", "mov", false, false, false, false, false},
    {"nop", CM, CS_ARCH_ARM, THUMB, "00bf", "nop", true, false, false, false, false},
    {"nop.w", CM, CS_ARCH_ARM, THUMB, "aff30080", "nop.w", true, false, false, false, false},
    {"bkpt goes on behind it", CM, CS_ARCH_ARM, THUMB, "abbe", "bkpt", false, false, false, false, false},
    {"beq", CM, CS_ARCH_ARM, THUMB, "00d0", "beq", false, true, true, false, false},
    {"b", CM, CS_ARCH_ARM, THUMB, "00e0", "b", false, true, false, true, false},
    {"bl is a jump by capstone's group", CM, CS_ARCH_ARM, THUMB, "00f000f8", "bl", false, true, false, true, false},
    {"cbz", CM, CS_ARCH_ARM, THUMB, "08b1", "cbz", false, true, true, false, false},
    {"tbb", CM, CS_ARCH_ARM, THUMB, "dfe800f0", "tbb", false, true, true, false, false},
    {"bxne lr in an IT block returns", CM, CS_ARCH_ARM, THUMB, "18bf7047", "bxne", false, false, true, false, true},
    {"popeq.w with pc in an IT block returns", CM, CS_ARCH_ARM, THUMB, "0cbfbde81080", "popeq.w", false, false, false,
     false, true},
    // AArch64
    {"b.eq", A64, CS_ARCH_ARM64, CS_MODE_ARM, "00000054", "b.eq", false, true, true, false, false},
    {"b", A64, CS_ARCH_ARM64, CS_MODE_ARM, "00000014", "b", false, true, false, true, false},
    {"bl", A64, CS_ARCH_ARM64, CS_MODE_ARM, "00000094", "bl", false, true, false, false, false},
    {"ret", A64, CS_ARCH_ARM64, CS_MODE_ARM, "c0035fd6", "ret", false, false, false, false, true},
    {"retaa", A64, CS_ARCH_ARM64, CS_MODE_ARM, "ff0b5fd6", "retaa", false, false, false, false, true},
    {"br x16", A64, CS_ARCH_ARM64, CS_MODE_ARM, "00021fd6", "br", false, true, false, false, false},
    {"cbz", A64, CS_ARCH_ARM64, CS_MODE_ARM, "000000b4", "cbz", false, true, true, false, false},
    {"tbz", A64, CS_ARCH_ARM64, CS_MODE_ARM, "00000036", "tbz", false, true, true, false, false},
    {"nop", A64, CS_ARCH_ARM64, CS_MODE_ARM, "1f2003d5", "nop", true, false, false, false, false},
    // TriCore 1.6.2
    {"call", TC, CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "6d000100", "call", false, true, false, true, false},
    {"calli", TC, CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "2d0f0000", "calli", false, true, false, true, false},
    {"fcalli", TC, CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "2d0f1000", "fcalli", false, true, false, true, false},
    {"ret", TC, CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "0090", "ret", false, false, false, true, true},
    {"fret", TC, CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "0070", "fret", false, false, false, true, true},
    {"rfe", TC, CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "0080", "rfe", false, false, false, true, true},
    {"j", TC, CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "3cfa", "j", false, true, false, true, false},
    {"ji", TC, CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "dc0f", "ji", false, true, false, true, false},
    {"jne.a", TC, CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "7d010080", "jne.a", false, true, true, false, false},
    {"jnz.a", TC, CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "bd020080", "jnz.a", false, true, true, false, false},
    {"loop", TC, CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "fd020000", "loop", false, true, true, false, false},
    {"jnz", TC, CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "eeff", "jnz", false, true, true, false, false},
    {"mov is plain", TC, CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "0242", "mov", false, false, false, false, false},
    {"nop", TC, CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "0000", "nop", true, false, false, false, false},
    // x86-64: groups only
    {"jmp", X, CS_ARCH_X86, CS_MODE_64, "e900000000", "jmp", false, true, false, false, false},
    {"je", X, CS_ARCH_X86, CS_MODE_64, "7405", "je", false, true, false, false, false},
    {"ret", X, CS_ARCH_X86, CS_MODE_64, "c3", "ret", false, false, false, false, true},
    {"call", X, CS_ARCH_X86, CS_MODE_64, "e800000000", "call", false, false, false, false, false},
};

INSTANTIATE_TEST_SUITE_P(AllArchitectures, Classification, ::testing::ValuesIn(kCases));

// A walk starts outside any IT block, whatever the handle decoded before: a walk that ends
// with conditions of an IT ("itttt": four) unused, however they were used up to there.
TEST(CsHandle, WalkStartsOutsideAnItBlock) {
  struct Case {
    const char* name;
    const char* before;  // the earlier walk
  };
  const Case cases[] = {
      {"an IT alone", "01bf"},
      {"an IT and three of its four", "01bf002300230023"},
      {"an IT, a data word and three", "01bfffff002300230023"},  // the word is no instruction
      {"a used-up IT, then an IT and one",
       "01bf00230023002300230023"
       "01bf0023"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CsHandle h(CS_ARCH_ARM, THUMB, true);
    ASSERT_EQ(h.disasm(unhex(c.before), 0x1000).at(0)->mnemonic, "itttt");
    for (int walk = 0; walk < 2; ++walk) {
      auto next = h.disasm(unhex("0023"), 0x2000);  // movs r3, #0
      ASSERT_EQ(next.size(), 1u);
      EXPECT_EQ(next[0]->mnemonic, "movs");
    }
  }
}

// An Armv8.1-M instruction that capstone does not decode uses up its condition of an IT block
// too: the instructions after it take theirs, and an unconditional branch or return after the
// block stays one (tests/fixtures/disasm/src/names_v81m.s).
TEST(CsHandle, OwnDecodesInsideAnItBlockTakeTheirConditions) {
  CsHandle h(CS_ARCH_ARM, THUMB, true, true, nullptr, true);
  const auto insns = h.disasm(unhex("02281cbf52ea1f6381f80220ffe79a422ebf50ea0d2100200021884251ea22807047"), 0x8000);
  std::map<uint64_t, const Insn*> at;
  for (const auto& i : insns) at[i->address] = i.get();
  ASSERT_EQ(at.size(), 13u);
  const struct {
    uint64_t address;
    const char* mnemonic;
    uint8_t cc;
  } cases[] = {
      {0x8004, "lsrlne", ARM_CC_NE}, {0x8008, "strbne.w", ARM_CC_NE}, {0x800c, "b", ARM_CC_AL},
      {0x8012, "lsllhs", ARM_CC_HS}, {0x8016, "movlo", ARM_CC_LO},    {0x8018, "movlo", ARM_CC_LO},
      {0x801a, "cmp", ARM_CC_AL},    {0x8020, "bx", ARM_CC_AL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mnemonic);
    ASSERT_TRUE(at.count(c.address));
    EXPECT_EQ(at[c.address]->mnemonic, c.mnemonic);
    EXPECT_EQ(at[c.address]->cc, c.cc);
  }
  EXPECT_TRUE(ElfInstruction::is_unconditional_jump(at[0x800c], Architecture::ARM_CORTEXM));
  EXPECT_FALSE(ElfInstruction::is_conditional_jump(at[0x800c], Architecture::ARM_CORTEXM));
  EXPECT_TRUE(ElfInstruction::is_return(at[0x8020], Architecture::ARM_CORTEXM));
  EXPECT_FALSE(ElfInstruction::is_conditional_jump(at[0x8020], Architecture::ARM_CORTEXM));
}

TEST(ElfInstruction, TriCoreCallsCarryTheGenericCallGroup) {
  InsnPtr call = decode_last(CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "6d000100");
  ASSERT_NE(call, nullptr);
  EXPECT_TRUE(call->in_group(CS_GRP_CALL));
  EXPECT_FALSE(call->in_group(CS_GRP_JUMP));
}

// A branch's target is an address, written in hex whatever its size (capstone prints one below
// 10 in decimal); other numbers stay as capstone prints them.
TEST(CsHandle, BranchTargetsBelowTenAreHex) {
  const struct {
    int arch, mode;
    const char* hex;  // decoded at address 0
    const char* op_str;
  } cases[] = {
      {CS_ARCH_ARM, THUMB, "00f000f8", "#0x4"},                    // bl
      {CS_ARCH_ARM, THUMB, "00b1", "r0, #0x4"},                    // cbz
      {CS_ARCH_ARM, THUMB, "00e0", "#0x4"},                        // b
      {CS_ARCH_ARM, THUMB, "00f006f8", "#0x10"},                   // bl, already hex
      {CS_ARCH_ARM, THUMB, "0120", "r0, #1"},                      // movs
      {CS_ARCH_ARM, THUMB, "01be", "#1"},                          // bkpt
      {CS_ARCH_ARM, THUMB, "01df", "#1"},                          // svc
      {CS_ARCH_ARM64, CS_MODE_ARM, "02000094", "#0x8"},            // bl
      {CS_ARCH_ARM64, CS_MODE_ARM, "40001836", "w0, #3, #0x8"},    // tbz: the bit stays decimal
      {CS_ARCH_ARM64, CS_MODE_ARM, "200020d4", "#1"},              // brk
      {CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "6d000200", "#0x4"},  // call
  };
  for (const auto& c : cases) {
    const std::vector<InsnPtr> all = CsHandle(c.arch, c.mode, false).disasm(unhex(c.hex), 0);
    ASSERT_EQ(all.size(), 1u) << c.hex;
    EXPECT_EQ(all[0]->op_str, c.op_str) << c.hex;
  }
}

TEST(ElfInstruction, InvalidInstructionsAnswerFalseEverywhere) {
  InsnPtr word = make_data_word(CS_ARCH_ARM, 0x2000, 4, "0x10, 0x20");
  InsnPtr skipped = decode_last(CS_ARCH_ARM, THUMB, "ffff", true);  // capstone's own skip-data entry
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->mnemonic, ".byte");
  InsnBuilder zero_id;
  zero_id.mnemonic = "nop";
  for (const InsnPtr& insn : {word, skipped, zero_id.build(), InsnPtr()}) {
    EXPECT_TRUE(ElfInstruction::is_invalid(insn));
    for (auto a : {CM, A64, TC, X}) {
      EXPECT_FALSE(ElfInstruction::is_jump(insn, a));
      EXPECT_FALSE(ElfInstruction::is_conditional_jump(insn, a));
      EXPECT_FALSE(ElfInstruction::is_unconditional_jump(insn, a));
      EXPECT_FALSE(ElfInstruction::is_return(insn, a));
      EXPECT_FALSE(ElfInstruction::flow(insn, a).jump);
      EXPECT_FALSE(ElfInstruction::flow(insn, a).ret);
      const ElfInstruction::Exit exit = ElfInstruction::exit(insn.get(), a);
      EXPECT_FALSE(exit.jump || exit.ret || exit.unconditional);
    }
  }
  EXPECT_FALSE(ElfInstruction::is_nop(*word, CM));
  EXPECT_TRUE(ElfInstruction::is_raw_bytes(*word));
  EXPECT_TRUE(ElfInstruction::is_raw_bytes(*skipped));
  EXPECT_FALSE(ElfInstruction::is_raw_bytes(*decode_last(CS_ARCH_ARM, THUMB, "00bf")));
}

TEST(ElfInstruction, NopOnlyPlainNopOutsideTheArmFamily) {
  InsnBuilder fake(*decode_last(CS_ARCH_ARM, THUMB, "c046"));  // mov r8, r8
  EXPECT_TRUE(ElfInstruction::is_nop(*fake.build(), CM));
  EXPECT_FALSE(ElfInstruction::is_nop(*fake.build(), TC));
  EXPECT_FALSE(ElfInstruction::is_nop(*fake.build(), X));
  fake.mnemonic = "nop.w";
  EXPECT_TRUE(ElfInstruction::is_nop(*fake.build(), A64));
  EXPECT_FALSE(ElfInstruction::is_nop(*fake.build(), TC));
}

// The tables' answers for a mnemonic are remembered: thousands of distinct texts met in
// turn with listed ones, on two architectures, each keep their own answer.
TEST(ElfInstruction, EveryMnemonicKeepsItsOwnAnswer) {
  auto record = [](int cs_arch, std::string_view mnemonic) {
    Insn i;
    i.id = 1;  // a draft record may view any text
    i.arch = static_cast<uint8_t>(cs_arch);
    i.mnemonic = mnemonic;
    return i;
  };
  const Insn breakpoint = record(CS_ARCH_ARM, "b");  // known for Cortex-M
  const Insn tricore_jump = record(CS_ARCH_TRICORE, "j");
  const Insn thumb_j = record(CS_ARCH_ARM, "j");  // listed for TriCore only
  for (int k = 0; k < 4096; ++k) {
    const std::string name = "x" + std::to_string(k);
    const Insn other = record(CS_ARCH_ARM, name);
    ASSERT_TRUE(ElfInstruction::is_unconditional_jump(&breakpoint, CM)) << k;
    ASSERT_FALSE(ElfInstruction::is_unconditional_jump(&other, CM)) << name;
    ASSERT_FALSE(ElfInstruction::is_return(&other, CM)) << name;
    ASSERT_TRUE(ElfInstruction::is_unconditional_jump(&tricore_jump, TC)) << k;
    ASSERT_FALSE(ElfInstruction::is_unconditional_jump(&thumb_j, CM)) << k;
  }
}

TEST(ElfInstruction, MnemonicStem) {
  EXPECT_EQ(ElfInstruction::get_mnemonic_stem(nullptr), std::nullopt);
  for (auto [m, stem] : std::vector<std::pair<std::string, std::string>>{
           {"jeq.a", "jeq"}, {"nop.w", "nop"}, {"b.ne", "b"}, {"pop", "pop"}}) {
    Insn i;
    i.mnemonic = m;  // a draft record may view any text
    EXPECT_EQ(ElfInstruction::get_mnemonic_stem(&i), stem);
  }
}

TEST(ElfInstruction, RegisterAccessLists) {
  InsnPtr pop = decode_last(CS_ARCH_ARM, THUMB, "10bd");  // pop {r4, pc}
  EXPECT_EQ(ElfInstruction::dst_regs(pop), (std::vector<std::string>{"r4", "pc"}));
  InsnPtr subs = decode_last(CS_ARCH_ARM, THUMB, "043c");  // subs r4, #4: r4 read and written
  EXPECT_EQ(ElfInstruction::dst_regs(subs), (std::vector<std::string>{"r4"}));
  EXPECT_EQ(ElfInstruction::src_regs(subs), (std::vector<std::string>{"r4"}));
  InsnPtr str = decode_last(CS_ARCH_ARM, THUMB, "9950");  // str r1, [r3, r2]: base/index not listed
  EXPECT_EQ(ElfInstruction::src_regs(str), (std::vector<std::string>{"r1"}));
  EXPECT_TRUE(ElfInstruction::dst_regs(str).empty());
  EXPECT_TRUE(ElfInstruction::src_regs(InsnPtr()).empty());
}

struct MemCase {
  const char* hex;
  std::optional<InsnType> for_access;
  bool match_ldr_str;
  bool found;
  InsnType type;
  const char* reg;
  const char* base;
  const char* index;
  int64_t disp;
};

TEST(ElfInstruction, ParseMemoryAccess) {
  const MemCase cases[] = {
      {"0749", std::nullopt, true, true, InsnType::LOAD, "r1", "pc", "", 28},        // ldr r1, [pc, #0x1c]
      {"9950", std::nullopt, true, true, InsnType::STORE, "r1", "r3", "r2", 0},      // str r1, [r3, r2]
      {"0878", std::nullopt, true, false, InsnType::NONE, "", "", "", 0},            // ldrb r0, [r1]
      {"0878", InsnType::LOAD, false, true, InsnType::LOAD, "r0", "r1", "", 0},      // ldrb, any ldr*
      {"9950", InsnType::LOAD, true, false, InsnType::NONE, "", "", "", 0},          // store asked as load
      {"42e80010", std::nullopt, false, true, InsnType::STORE, "r1", "r2", "", 0},   // strex r0, r1, [r2]
      {"dff80800", InsnType::LOAD, false, true, InsnType::LOAD, "r0", "pc", "", 8},  // ldr.w r0, [pc, #8]
      {"dff80800", InsnType::LOAD, true, false, InsnType::NONE, "", "", "", 0},      // ldr.w is not "ldr"
      {"9fed010a", std::nullopt, false, false, InsnType::NONE, "", "", "", 0},       // vldr never
      {"10bd", std::nullopt, false, false, InsnType::NONE, "", "", "", 0},           // pop never
      {"01a0", std::nullopt, false, false, InsnType::NONE, "", "", "", 0},           // adr never
  };
  for (const auto& c : cases) {
    InsnPtr insn = decode_last(CS_ARCH_ARM, THUMB, c.hex);
    ASSERT_NE(insn, nullptr) << c.hex;
    auto info = ElfInstruction::parse_memory_access(*insn, c.for_access, c.match_ldr_str);
    ASSERT_EQ(info.has_value(), c.found) << c.hex << " " << insn->mnemonic;
    if (!info) continue;
    EXPECT_EQ(info->type, c.type) << c.hex;
    EXPECT_EQ(info->reg, c.reg) << c.hex;
    EXPECT_EQ(info->base, c.base) << c.hex;
    EXPECT_EQ(info->index, c.index) << c.hex;
    EXPECT_EQ(info->disp, c.disp) << c.hex;
  }
  // A data word matches no mnemonic and reads no operand.
  EXPECT_FALSE(ElfInstruction::parse_memory_access(*make_data_word(CS_ARCH_ARM, 0, 4, ""), std::nullopt, false));
}

TEST(CsHandle, StopsAtUndecodableBytesUnlessSkipping) {
  const std::string code = unhex("00bfffff00bf");  // nop; undecodable; nop
  CsHandle strict(CS_ARCH_ARM, THUMB, false);
  EXPECT_EQ(strict.disasm(code, 0x1000).size(), 1u);
  CsHandle skipping(CS_ARCH_ARM, THUMB, true);
  auto all = skipping.disasm(code, 0x1000);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]->mnemonic, ".byte");
  EXPECT_EQ(all[2]->address, 0x1004u);
  // A truncated tail (half a 32-bit instruction, one odd byte) ends the decode quietly.
  EXPECT_EQ(strict.disasm(unhex("00bfdff8"), 0x1000).size(), 1u);
  EXPECT_NO_THROW(skipping.disasm(unhex("00bfdff808"), 0x1000));
}

// Every decoder keeps a memory operand's registers, scale and displacement, the
// displacement whole where it shares its place with the immediate (x86's 64-bit absolute
// address), and operands differing in the displacement alone differ.
TEST(InsnOperand, MemoryOperandsOfEveryDecoder) {
  struct Case {
    const char* what;
    int arch;
    int mode;
    const char* hex;
    const char* base;
    const char* index;
    int scale;
    int64_t disp;
  };
  const Case cases[] = {
      {"thumb ldr r0, [r1, #4]", CS_ARCH_ARM, THUMB, "4868", "r1", "", 1, 4},
      {"arm ldr r0, [r1, -r2, lsl #3]", CS_ARCH_ARM, CS_MODE_ARM, "820111e7", "r1", "r2", 1, 0},
      {"aarch64 ldur x0, [x1, #-8]", CS_ARCH_ARM64, CS_MODE_ARM, "20805ff8", "x1", "", 1, -8},
      {"tricore ld.w d0, [a2]4", CS_ARCH_TRICORE, CS_MODE_TRICORE_162, "19200400", "a2", "", 1, 4},
      {"x86 lea rax, [rbx + rcx*8 + 0x10]", CS_ARCH_X86, CS_MODE_64, "488d44cb10", "rbx", "rcx", 8, 0x10},
      {"x86 movabs rax, [0x1122334455667788]", CS_ARCH_X86, CS_MODE_64, "48a18877665544332211", "", "", 1,
       0x1122334455667788},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InsnPtr insn = decode_last(c.arch, c.mode, c.hex);
    ASSERT_NE(insn, nullptr);
    auto mem = std::find_if(insn->operands.begin(), insn->operands.end(),
                            [](const InsnOperand& op) { return op.type == CS_OP_MEM; });
    ASSERT_NE(mem, insn->operands.end()) << insn->text();
    EXPECT_EQ(insn_reg_name(c.arch, mem->mem.base), c.base) << insn->text();
    EXPECT_EQ(insn_reg_name(c.arch, mem->mem.index), c.index) << insn->text();
    EXPECT_EQ(mem->mem.scale, c.scale) << insn->text();
    EXPECT_EQ(mem->mem.disp, c.disp) << insn->text();
    InsnOperand moved = *mem;
    moved.mem.disp += 4;
    EXPECT_NE(moved, *mem);
    moved.mem.disp -= 4;
    EXPECT_EQ(moved, *mem);
    moved.type = CS_OP_IMM;  // the same bits as another kind
    EXPECT_NE(moved, *mem);
  }
}

// Records are copies: they stay whole after the decoder, the arena and the draft's own
// storage are gone, across arena blocks, and a record larger than a block gets its own.
// Full-size blocks are mapped on their own, and blocks shared between arenas are cut into
// pieces: their records outlive the arena and the shared blocks as well.
TEST(InsnArena, RecordsOutliveTheirStorageAcrossBlocks) {
  const std::string code = unhex("10b5043c0023bde810401847");  // push; subs; movs; pop.w; bx r3
  const size_t huge = pellam::support::HUGE_PAGE_BYTES;
  struct Case {
    const char* what;
    std::function<std::unique_ptr<InsnArena>()> make;
  };
  const Case cases[] = {
      {"small own blocks", [] { return std::make_unique<InsnArena>(64, 256); }},
      {"huge own blocks", [huge] { return std::make_unique<InsnArena>(huge, huge); }},
      {"small shared blocks", [] { return std::make_unique<InsnArena>(std::make_shared<InsnBlocks>(128, 256, 512)); }},
      {"huge shared blocks",
       [huge] { return std::make_unique<InsnArena>(std::make_shared<InsnBlocks>(64 << 10, huge, huge)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<InsnBuilder> expected;
    std::vector<InsnPtr> kept;
    {
      CsHandle h(CS_ARCH_ARM, THUMB, false);
      for (const auto& i : h.disasm(code, 0x1000)) expected.emplace_back(*i);
      auto arena = c.make();
      for (int round = 0; round < 50; ++round)
        for (const auto& i : h.disasm(code, 0x1000)) kept.push_back(arena->keep(*i));
      InsnBuilder big;
      big.mnemonic = std::string(1000, 'm');
      big.operands.resize(40);
      big.operands.back().imm = -7;
      kept.push_back(arena->keep(*big.build()));
      expected.push_back(big);
    }
    ASSERT_EQ(expected.size(), 6u);
    ASSERT_EQ(kept.size(), 50 * 5 + 1u);
    for (size_t k = 0; k < kept.size(); ++k) {
      const InsnBuilder& want = k + 1 == kept.size() ? expected.back() : expected[k % 5];
      EXPECT_EQ(*kept[k], *want.build()) << k;
    }
    EXPECT_EQ(kept[3]->text(), "pop.w {r4, lr}");
    EXPECT_EQ(kept[3]->regs_write.size(), 3u);  // r4, lr, sp
    EXPECT_EQ(kept.back()->operands.at(39).imm, -7);
    EXPECT_THROW(kept.back()->operands.at(40), std::out_of_range);
  }
}

// Shared blocks are handed out a piece at a time, next to each other until a block is
// used up, so that arenas filling side by side leave at most a piece each unused; a
// request larger than a block gets a store of its own, and pieces outlive their source.
TEST(InsnBlocks, CutsPiecesFromOneBlockUntilItIsFull) {
  auto blocks = std::make_unique<InsnBlocks>(256, 1024, 1024);
  size_t size = 0;
  std::vector<std::shared_ptr<std::byte[]>> pieces;
  for (int i = 0; i < 4; ++i) {
    pieces.push_back(blocks->take(10, size));
    EXPECT_EQ(size, 256u);
  }
  for (int i = 1; i < 4; ++i) EXPECT_EQ(pieces[i].get(), pieces[i - 1].get() + 256) << i;
  pieces.push_back(blocks->take(300, size));  // the first block is full: a second one
  EXPECT_GE(size, 300u);
  EXPECT_TRUE(pieces.back().get() < pieces[0].get() || pieces.back().get() >= pieces[0].get() + 1024);
  auto big = blocks->take(5000, size);
  EXPECT_GE(size, 5000u);
  std::memset(big.get(), 1, size);
  blocks.reset();
  for (const auto& p : pieces) std::memset(p.get(), 0x5a, 256);
  EXPECT_EQ(pieces[3][255], std::byte{0x5a});
}

// Pieces of one block count their handles apart, so that decoders filling pieces side by
// side never write one counter; a piece alone still keeps its block's memory.
TEST(InsnBlocks, PiecesCountTheirHandlesApart) {
  auto blocks = std::make_unique<InsnBlocks>(256, 1024, 1024);
  size_t size = 0;
  auto first = blocks->take(10, size);
  auto second = blocks->take(10, size);
  const std::vector<std::shared_ptr<std::byte[]>> copies(5, first);
  EXPECT_EQ(first.use_count(), 6);
  EXPECT_EQ(second.use_count(), 1);
  blocks.reset();
  first.reset();
  std::memset(second.get(), 0x5a, 256);
  EXPECT_EQ(second[255], std::byte{0x5a});
}

// Decoders on several threads that share blocks keep records equal to those of a decoder
// of its own.
TEST(CsHandle, DecodersSharingBlocksKeepWholeRecords) {
  const std::string code = unhex("10b5043c0023bde810401847");
  const std::vector<InsnPtr> alone = CsHandle(CS_ARCH_ARM, THUMB, false).disasm(code, 0x1000);
  auto blocks = std::make_shared<InsnBlocks>(512, 1024, 4096);
  std::vector<std::vector<InsnPtr>> kept(4);
  {
    std::vector<std::thread> threads;
    for (auto& out : kept)
      threads.emplace_back([&code, &blocks, &out] {
        CsHandle h(CS_ARCH_ARM, THUMB, false, true, blocks);
        for (int round = 0; round < 200; ++round)
          for (auto& i : h.disasm(code, 0x1000)) out.push_back(std::move(i));
      });
    for (auto& t : threads) t.join();
  }
  blocks.reset();
  for (const auto& out : kept) {
    ASSERT_EQ(out.size(), 200 * alone.size());
    for (size_t k = 0; k < out.size(); ++k) ASSERT_EQ(*out[k], *alone[k % alone.size()]) << k;
  }
}

TEST(InsnBuilder, CopiesAndChangesARecord) {
  InsnPtr pop = decode_last(CS_ARCH_ARM, THUMB, "10bd");  // pop {r4, pc}
  InsnBuilder b(*pop);
  EXPECT_EQ(*b.build(), *pop);
  b.regs_write.clear();
  InsnPtr changed = b.build();
  EXPECT_TRUE(changed->regs_write.empty());
  EXPECT_TRUE(pop->writes_reg(ARM_REG_PC));
  EXPECT_FALSE(changed->writes_reg(ARM_REG_PC));
  EXPECT_EQ(changed->bytes, std::string_view("\x10\xbd", 2));
}

// A record's lists keep their length in 16 bits: the longest one keeps every entry, a
// longer one is refused instead of being cut short.
TEST(InsnBuilder, ListsUpToTheirLimitKeepEveryEntry) {
  InsnBuilder b;
  b.mnemonic = "ldm";
  b.regs_read.resize(65535);
  for (size_t i = 0; i < b.regs_read.size(); ++i) b.regs_read[i] = static_cast<uint16_t>(i);
  InsnPtr longest = b.build();
  ASSERT_EQ(longest->regs_read.size(), 65535u);
  EXPECT_EQ(longest->regs_read.back(), 65534u);
  EXPECT_TRUE(longest->reads_reg(40000));
  b.regs_read.push_back(1);
  EXPECT_THROW(b.build(), std::length_error);
}

}  // namespace

// The record's narrow operand fields and the value shared by immediates and floating
// constants keep what capstone reports, and compare as the kind that wrote them.
TEST(InsnOperand, CompactFieldsKeepCapstoneValues) {
  InsnPtr ldr = decode_last(CS_ARCH_ARM, CS_MODE_ARM, "820111e7");  // ldr r0, [r1, -r2, lsl #3]
  ASSERT_EQ(ldr->operands.size(), 2u);
  const InsnOperand& mem = ldr->operands[1];
  EXPECT_EQ(mem.type, CS_OP_MEM);
  EXPECT_TRUE(mem.subtracted);
  EXPECT_EQ(mem.shift_type, ARM_SFT_LSL);
  EXPECT_EQ(mem.shift_value, 3u);
  EXPECT_EQ(insn_reg_name(CS_ARCH_ARM, mem.mem.index), "r2");

  InsnPtr movz = decode_last(CS_ARCH_ARM64, CS_MODE_ARM, "8046e2d2");  // mov x0, #0x1234000000000000
  ASSERT_FALSE(movz->operands.empty());
  EXPECT_EQ(movz->operands.back().type, CS_OP_IMM);
  const InsnOperand& imm = movz->operands.back();
  EXPECT_EQ(static_cast<uint64_t>(imm.imm) << (imm.shift_type == ARM64_SFT_LSL ? imm.shift_value : 0),
            0x1234000000000000ull);

  InsnPtr vmov = decode_last(CS_ARCH_ARM, CS_MODE_ARM, "000ab7ee");  // vmov.f32 s0, #1.0
  ASSERT_EQ(vmov->operands.size(), 2u);
  EXPECT_EQ(vmov->operands[1].type, CS_OP_FP);
  EXPECT_EQ(vmov->operands[1].fp, 1.0);

  InsnOperand a{.type = CS_OP_FP}, b{.type = CS_OP_FP};
  a.fp = 0.0;
  b.fp = -0.0;
  EXPECT_EQ(a, b);  // floating constants compare as numbers
  InsnOperand i{.type = CS_OP_IMM}, j{.type = CS_OP_IMM};
  i.imm = 5;
  j.imm = 6;
  EXPECT_NE(i, j);
  j.imm = 5;
  EXPECT_EQ(i, j);
}

TEST(Insn, ImmediateOfAnOperand) {
  InsnOperand imm;
  imm.type = CS_OP_IMM;
  imm.imm = -1;
  EXPECT_TRUE(operand_imm(&imm) == 3);
  EXPECT_TRUE(operand_imm(&imm, true) == -1);
  imm.imm = 42;
  EXPECT_TRUE(operand_imm(&imm) == 42);
  InsnOperand reg;
  reg.type = CS_OP_REG;
  reg.imm = 9;
  EXPECT_TRUE(operand_imm(&reg) == 0);
  EXPECT_TRUE(operand_imm(nullptr) == 0);
}
