/*
 * Checks how a Segment turns a path of blocks into its start and end addresses, block list,
 * instruction texts, address entries and loop flags. Small builders make the instructions and
 * blocks by hand, so no bytes are decoded here. Two tables drive the main test: one compares loop
 * flags alone, the other compares the remaining results as well, on AArch64 and Cortex-M. The last
 * tests cover a missing block inside a path, and equality of segments built from one path for two
 * architectures.
 */
#include "pellam/service/vorrel/vorrel/output/segment.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>

using namespace pellam::vorrel;

namespace {
// Only the kinds of the operands are filled in, since the compare cases below differ by kind. The
// id defaults to 1; data_word passes 0, and the tables expect such an entry to add no instruction
// text.
InsnPtr insn(uint64_t addr, uint16_t size, std::string mnemonic, std::string op_str = "",
             std::vector<uint8_t> operand_types = {}, unsigned id = 1) {
  InsnBuilder i;
  i.address = addr;
  i.size = size;
  i.id = id;
  i.mnemonic = std::move(mnemonic);
  i.op_str = std::move(op_str);
  for (auto t : operand_types) i.operands.push_back(InsnOperand{.type = t});
  return i.build();
}
InsnPtr data_word(uint64_t addr) { return insn(addr, 4, ".byte", "0x00, 0x00, 0x00, 0x00", {}, 0); }

// The size is summed before insns is moved into make_block. The end is start plus that sum, so a
// block without instructions ends where it starts.
BlockPtr block(uint64_t start, std::vector<InsnPtr> insns, std::string fn = "f") {
  uint64_t size = 0;
  for (const auto& i : insns) size += i->size;
  return make_block(start, start + size, size, true, std::move(insns), std::move(fn));
}

const uint8_t REG = CS_OP_REG, IMM = CS_OP_IMM, MEM = CS_OP_MEM;

// One path with the values expected from its Segment. The lists are compared whole, so order
// matters as well as content.
struct Case {
  std::string name;
  std::vector<BlockPtr> path;
  Architecture arch;
  std::string start, end;
  std::vector<std::string> blocks, instructions, instructions_addrs;
  int loop_flags;
  bool valid;
};
}  // namespace

TEST(Segment, EdgeCasesTable) {
  auto two = block(0x100, {insn(0x100, 2, "movs", "r0, #1", {REG, IMM}), insn(0x102, 2, "bx", "lr", {REG})});
  // The path runs 0x100, 0x120, 0x110 in one function, so its last step goes to a lower address
  // and counts as a loop. An empty at_100 is replaced by a plain mov, which leaves the compare
  // search nothing to find in the first block.
  auto loop_path = [](std::vector<InsnPtr> at_120, std::vector<InsnPtr> at_100 = {}) {
    if (at_100.empty()) at_100 = {insn(0x100, 4, "mov", "x0, #0")};
    return std::vector<BlockPtr>{block(0x100, at_100), block(0x120, at_120),
                                 block(0x110, {insn(0x110, 4, "add", "x0, x0, #1")})};
  };
  auto branch = insn(0x124, 4, "b.ne", "#0x110", {IMM});
  std::vector<std::string> loop_blocks = {"0x100", "0x120", "0x110"};

  // On AArch64 a block becomes one entry, its start and the number of further instructions: two
  // instructions at 0x100 give "0x100;1", a single one gives just "0x400", and none gives ";-1".
  // Cortex-M lists one address per instruction, so a data-only block adds nothing there.
  std::vector<Case> cases = {
      {"empty path", {}, Architecture::AARCH64, "", "", {}, {}, {}, LOOP_NONE, false},
      {"one block on aarch64",
       {two},
       Architecture::AARCH64,
       "0x100",
       "0x102",
       {"0x100"},
       {"movs r0, #1", "bx lr"},
       {"0x100;1"},
       LOOP_NONE,
       true},
      {"one block on cortex-m",
       {two},
       Architecture::ARM_CORTEXM,
       "0x100",
       "0x102",
       {"0x100"},
       {"movs r0, #1", "bx lr"},
       {"0x100", "0x102"},
       LOOP_NONE,
       true},
      {"data only block",
       {block(0x200, {data_word(0x200), data_word(0x204)})},
       Architecture::AARCH64,
       "0x200",
       "0x204",
       {"0x200"},
       {},
       {"0x200;-1"},
       LOOP_NONE,
       false},
      {"data only block on cortex-m",
       {block(0x200, {data_word(0x200)})},
       Architecture::ARM_CORTEXM,
       "0x200",
       "0x200",
       {"0x200"},
       {},
       {},
       LOOP_NONE,
       false},
      {"block without instructions ends at its start",
       {two, block(0x300, {})},
       Architecture::AARCH64,
       "0x100",
       "0x300",
       {"0x100", "0x300"},
       {"movs r0, #1", "bx lr"},
       {"0x100;1", "0x300;-1"},
       LOOP_NONE,
       true},
      {"absent trailing element is skipped",
       {two, nullptr},
       Architecture::AARCH64,
       "0x100",
       "0x102",
       {"0x100"},
       {"movs r0, #1", "bx lr"},
       {"0x100;1"},
       LOOP_NONE,
       true},
      {"operand-less instruction keeps its space",
       {block(0x400, {insn(0x400, 4, "ret")})},
       Architecture::AARCH64,
       "0x400",
       "0x400",
       {"0x400"},
       {"ret "},
       {"0x400"},
       LOOP_NONE,
       true},
  };
  struct LoopCase {
    std::string name;
    std::vector<BlockPtr> path;
    int flags;
  };
  // The expected flags are 1 for a loop without a usable compare and 3 with a compare of two
  // registers; an immediate operand raises that to 7, a memory operand to 11. In the last case
  // both 0x120 to 0x110 and 0x130 to 0x104 step back. The later step finds the register compare at
  // 0x130 and gives 3, where the compare at 0x100 would have given 7.
  std::vector<LoopCase> loops = {
      {"cmp of two registers", loop_path({insn(0x120, 4, "cmp", "x0, x1", {REG, REG}), branch}), 3},
      {"cmp of register and immediate", loop_path({insn(0x120, 4, "cmp", "x0, #5", {REG, IMM}), branch}), 7},
      {"test of memory and register", loop_path({insn(0x120, 4, "test", "[rax], rbx", {MEM, REG}), branch}), 11},
      {"compare found in an earlier block", loop_path({branch}, {insn(0x100, 4, "cmp", "x0, #5", {REG, IMM})}), 7},
      {"nearest compare of the block wins",
       loop_path({insn(0x120, 4, "cmp", "x0, #5", {REG, IMM}), insn(0x124, 4, "cmp", "x0, x1", {REG, REG}),
                  insn(0x128, 4, "b.ne", "#0x110", {IMM})}),
       3},
      {"other compare forms are not taken", loop_path({insn(0x120, 4, "cmpw", "x0, #5", {REG, IMM}), branch}), 1},
      {"compare without operand kinds keeps searching",
       loop_path({insn(0x120, 4, "cmp", "", {}), branch}, {insn(0x100, 4, "cmp", "x0, x1", {REG, REG})}), 3},
      {"step back into another function is no loop",
       {block(0x120, {insn(0x120, 4, "cmp", "x0, x1", {REG, REG})}), block(0x100, {insn(0x100, 4, "nop")}, "g")},
       LOOP_NONE},
      {"last back edge decides",
       {block(0x100, {insn(0x100, 4, "cmp", "x0, #1", {REG, IMM})}), block(0x120, {insn(0x120, 4, "nop")}),
        block(0x110, {insn(0x110, 4, "nop")}), block(0x130, {insn(0x130, 4, "cmp", "x0, x1", {REG, REG})}),
        block(0x104, {insn(0x104, 4, "nop")})},
       3},
  };
  for (const auto& l : loops) {
    Segment s(l.path, Architecture::AARCH64);
    EXPECT_EQ(s.loop_flags, l.flags) << l.name;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Segment s(c.path, c.arch);
    EXPECT_EQ(s.start_address, c.start);
    EXPECT_EQ(s.end_address, c.end);
    EXPECT_EQ(s.blocks, c.blocks);
    EXPECT_EQ(s.instructions, c.instructions);
    EXPECT_EQ(s.instructions_addrs, c.instructions_addrs);
    EXPECT_EQ(s.loop_flags, c.loop_flags);
    EXPECT_EQ(s.is_valid(), c.valid);
    // The writer's count rule: entries without ";" count 1, "addr;n" counts n + 1.
    long counted = 0;
    for (const auto& e : s.instructions_addrs) {
      auto semi = e.find(';');
      // "0x100;1" counts 2 and "0x200;-1" counts 0, because stol also reads the minus sign. That
      // is how a data-only block keeps the total equal to the number of instruction texts.
      counted += semi == std::string::npos ? 1 : std::stol(e.substr(semi + 1)) + 1;
    }
    EXPECT_EQ(counted, static_cast<long>(s.instructions.size()));
    EXPECT_EQ(s.addresses.size(), s.instructions.size());
  }
}

// A null block is tolerated only at the end of the path, as the table above shows. With a present
// block after it, construction throws, whether the null stands first or in the middle.
TEST(Segment, AbsentBlockBeforeAPresentOneFails) {
  auto b = block(0x100, {insn(0x100, 4, "nop")});
  EXPECT_THROW(Segment({b, nullptr, b}, Architecture::AARCH64), std::invalid_argument);
  EXPECT_THROW(Segment({nullptr, b}, Architecture::AARCH64), std::invalid_argument);
}

TEST(Segment, EqualityIgnoresAddressFormsAndFlags) {
  std::vector<BlockPtr> path = {block(0x100, {insn(0x100, 2, "cmp", "r0, r1", {REG, REG}), insn(0x102, 2, "nop")}),
                                block(0x0f0, {insn(0xf0, 2, "nop")})};
  // The same path gives differing address entries: the first block is "0x100;1" on AArch64 but two
  // addresses on Cortex-M. Equality and hash must both disregard that difference, since equal
  // segments with unequal hashes would break hashed lookup.
  Segment a(path, Architecture::AARCH64), b(path, Architecture::ARM_CORTEXM);
  EXPECT_NE(a.instructions_addrs, b.instructions_addrs);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  Segment c({path[0]}, Architecture::AARCH64);
  EXPECT_FALSE(a == c);
}
