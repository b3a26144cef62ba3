/*
 * Checks the discovery of memory accesses at constant addresses, and the classes that name and
 * record them. Short machine code sequences are decoded into a block, discover_block_accesses
 * follows the register values through it, and the accesses found are compared as text. An optional
 * image reader supplies the words that literal loads fetch. Further tests cover meet_into, which
 * joins the tracker states of two ways into a block, the names VarManager generates for addresses
 * in data ranges, and the read lists of VarAccess.
 */
#include "pellam/service/vorrel/vorrel/modelpath/vars.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"
#include "writer_model.h"

using namespace pellam::vorrel;
using namespace writer_model;

namespace {

// The bytes go through the real decoder, so operands and access details are those the tracker
// meets in practice, unlike the instructions the writer tests build by hand.
BlockPtr decoded_block(int arch, int mode, const std::string& bytes, uint64_t address) {
  CsHandle cs(arch, mode, false);
  auto insns = cs.disasm(bytes, address);
  return block(address, insns);
}

// Takes ints so that values above 0x7f need no cast at the call. Zero bytes are kept, which a
// plain C string literal turned into a std::string would cut off.
std::string bytes_of(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// One line per access in the order found: instruction address, R or W, then the address reached.
// Comparing this text checks order and count together.
std::string describe(const std::vector<ConstAccess>& v) {
  std::string out;
  for (const auto& a : v) out += hex_text(a.insn_addr) + (a.is_read ? " R " : " W ") + hex_text(a.addr) + "\n";
  return out;
}

}  // namespace

TEST(ConstantTracker, ThumbMovwMovtLiteralPoolAndAdr) {
  // Decodes to movw r3, #0x10; movt r3, #0x2000; ldr r2, [r3]; str r2, [r3, #4]; ldr r1, [pc, #4];
  // ldr r0, [r1]; adr r0; bx lr. The literal load at 0x800c sees pc as 0x8010, so it reads 0x8014,
  // just past the block. The adr only computes an address and must give no access.
  auto b = decoded_block(CS_ARCH_ARM, CS_MODE_THUMB | CS_MODE_MCLASS,
                         bytes_of({0x40, 0xf2, 0x10, 0x03, 0xc2, 0xf2, 0x00, 0x03, 0x1a, 0x68,
                                   0x5a, 0x60, 0x01, 0x49, 0x08, 0x68, 0x02, 0xa0, 0x70, 0x47}),
                         0x8000);
  ASSERT_EQ(b->instructions.size(), 8u);
  // Stands in for the contents of the ELF image: it knows one 4-byte word, the pool entry, and
  // answers nothing for other addresses or sizes.
  ImageReader image = [](uint64_t addr, unsigned size) -> std::optional<uint64_t> {
    if (addr == 0x8014 && size == 4) return 0x20000020;
    return std::nullopt;
  };
  EXPECT_EQ(describe(discover_block_accesses(*b, Architecture::ARM_CORTEXM, image)),
            "0x8008 R 0x20000010\n0x800a W 0x20000014\n0x800c R 0x8014\n0x800e R 0x20000020\n");
  // Without the pool's word the load through it reaches no known address.
  EXPECT_EQ(describe(discover_block_accesses(*b, Architecture::ARM_CORTEXM)),
            "0x8008 R 0x20000010\n0x800a W 0x20000014\n0x800c R 0x8014\n");
}

TEST(ConstantTracker, AArch64AdrpAddAndLiteralLoad) {
  // adrp and add build 0x13000 + 0x10 = 0x13010 in x0; the load uses it and the store adds 8. The
  // literal load at 0x1010 reaches 0x40 bytes ahead, to 0x1050, and the value it fetches is the
  // base of the last load.
  auto b = decoded_block(CS_ARCH_ARM64, CS_MODE_ARM,
                         bytes_of({0x80, 0x00, 0x00, 0xd0, 0x00, 0x40, 0x00, 0x91, 0x01, 0x00, 0x40, 0xb9, 0x01, 0x08,
                                   0x00, 0xb9, 0x02, 0x02, 0x00, 0x58, 0x43, 0x00, 0x40, 0xb9, 0xc0, 0x03, 0x5f, 0xd6}),
                         0x1000);
  ASSERT_EQ(b->instructions.size(), 7u);
  ImageReader image = [](uint64_t addr, unsigned size) -> std::optional<uint64_t> {
    // The size must be 8, because the literal load fills the 64-bit register x2.
    if (addr == 0x1050 && size == 8) return 0x20000;
    return std::nullopt;
  };
  EXPECT_EQ(describe(discover_block_accesses(*b, Architecture::AARCH64, image)),
            "0x1008 R 0x13010\n0x100c W 0x13018\n0x1010 R 0x1050\n0x1014 R 0x20000\n");
}

// Pair loads and stores reach a second slot, ldm/stm each listed register's word, and movk
// replaces one 16-bit slot of a known register.
TEST(ConstantTracker, PairSlotsMultipleTransfersAndMovk) {
  // movw r3, #0x10; movt r3, #0x2000; ldrd r0, r1, [r3]; ldm r3, {r0, r1}; bx lr
  auto t = decoded_block(CS_ARCH_ARM, CS_MODE_THUMB | CS_MODE_MCLASS,
                         bytes_of({0x40, 0xf2, 0x10, 0x03, 0xc2, 0xf2, 0x00, 0x03, 0xd3, 0xe9, 0x00, 0x01, 0x93, 0xe8,
                                   0x03, 0x00, 0x70, 0x47}),
                         0x8000);
  // Counts the decoded instructions first, so that a decoding problem shows as such and not as a
  // wrong access list.
  ASSERT_EQ(t->instructions.size(), 5u);
  // ldrd and ldm each read two words from 0x20000010, so one instruction address appears on two
  // lines, 4 bytes apart.
  EXPECT_EQ(describe(discover_block_accesses(*t, Architecture::ARM_CORTEXM)),
            "0x8008 R 0x20000010\n0x8008 R 0x20000014\n0x800c R 0x20000010\n0x800c R 0x20000014\n");
  // movz x0, #0x10; movk x0, #0x2000, lsl #16; ldp w1, w2, [x0]; stp x1, x2, [x0, #8]; ret
  auto a =
      decoded_block(CS_ARCH_ARM64, CS_MODE_ARM, bytes_of({0x00, 0x02, 0x80, 0xd2, 0x00, 0x00, 0xa4, 0xf2, 0x01, 0x08,
                                                          0x40, 0x29, 0x01, 0x88, 0x00, 0xa9, 0xc0, 0x03, 0x5f, 0xd6}),
                    0x1000);
  ASSERT_EQ(a->instructions.size(), 5u);
  // movz and movk make 0x10 + (0x2000 << 16) = 0x20000010. The w registers of ldp step by 4 and
  // the x registers of stp by 8, so the store starts at 0x20000018 and its second slot is
  // 0x20000020.
  EXPECT_EQ(describe(discover_block_accesses(*a, Architecture::AARCH64)),
            "0x1008 R 0x20000010\n0x1008 R 0x20000014\n0x100c W 0x20000018\n0x100c W 0x20000020\n");
}

TEST(ConstantTracker, TriCoreMovhaLeaLoadStore) {
  // Decodes to movh.a and lea, which build 0xd0000000 + 0x10 in a15, then a load at offset 0, a
  // store at offset 4, and ret.
  auto b = decoded_block(CS_ARCH_TRICORE, CS_MODE_TRICORE_162,
                         bytes_of({0x91, 0x00, 0x00, 0xfd, 0xd9, 0xff, 0x10, 0x00, 0x19, 0xf0, 0x00, 0x00, 0x59, 0xf0,
                                   0x04, 0x00, 0x00, 0x90}),
                         0x80000000);
  ASSERT_EQ(b->instructions.size(), 5u);
  EXPECT_EQ(describe(discover_block_accesses(*b, Architecture::TRICORE)),
            "0x80000008 R 0xd0000010\n0x8000000c W 0xd0000014\n");
}

TEST(ConstantTracker, RegisterHeldAddressIsNoAccess) {
  // ldr r0, [r1] with r1 unknown; bx lr.
  auto b = decoded_block(CS_ARCH_ARM, CS_MODE_THUMB | CS_MODE_MCLASS, bytes_of({0x08, 0x68, 0x70, 0x47}), 0x100);
  // An unknown base must give no entry at all, not an access at address 0 or at the bare offset.
  EXPECT_TRUE(discover_block_accesses(*b, Architecture::ARM_CORTEXM).empty());
}

// Where two ways into a block meet, a register or frame word stays known only when both ways
// hold it with the same value; keys either side holds alone, interleaved, must all go.
TEST(ConstantTracker, MeetKeepsWhatBothStatesAgreeOn) {
  auto state = [](std::initializer_list<std::pair<unsigned, TrackedValue>> regs,
                  std::initializer_list<std::pair<uint64_t, TrackerState::Slot>> slots) {
    TrackerState s;
    for (const auto& [k, v] : regs) s.regs[k] = v;
    for (const auto& [k, v] : slots) s.slots[k] = v;
    return s;
  };
  // The flag marks a value relative to the stack pointer, so {0, true} and {0, false} are
  // different values although the numbers match. A Slot pairs a value with its width in bytes, and
  // both must agree for it to survive.
  const TrackedValue c1{0x20000000, false}, c2{0x20000010, false}, sp0{0, true}, sp8{8, true};
  const TrackerState::Slot w4{c1, 4}, w8{c1, 8}, f4{sp8, 4};
  struct Case {
    const char* what;
    TrackerState a, b, want;
  };
  // In the interleaved case, keys 1, 3, 5, 7 meet 2, 3, 6, 7 and only 3 and 7 remain. In the last
  // case, 1, 129 and 257 are equal in their low seven bits: 1 goes because the other side lacks
  // it, 257 because its values differ, and 129 stays.
  const Case cases[] = {
      {"same", state({{1, c1}, {13, sp0}}, {{4, w4}}), state({{1, c1}, {13, sp0}}, {{4, w4}}),
       state({{1, c1}, {13, sp0}}, {{4, w4}})},
      {"values differ", state({{1, c1}, {2, c2}}, {{4, w4}}), state({{1, c2}, {2, c2}}, {{4, f4}}),
       state({{2, c2}}, {})},
      {"stack flag differs", state({{13, sp0}}, {}), state({{13, TrackedValue{0, false}}}, {}), state({}, {})},
      {"width differs", state({}, {{0, w4}, {8, w8}}), state({}, {{0, w8}, {8, w8}}), state({}, {{8, w8}})},
      {"keys interleaved", state({{1, c1}, {3, c1}, {5, c1}, {7, c1}}, {}),
       state({{2, c1}, {3, c1}, {6, c1}, {7, c1}}, {}), state({{3, c1}, {7, c1}}, {})},
      {"other has more after", state({{1, c1}}, {{4, w4}}),
       state({{0, c1}, {1, c1}, {9, c1}}, {{0, w4}, {4, w4}, {12, w4}}), state({{1, c1}}, {{4, w4}})},
      {"other empty", state({{1, c1}}, {{4, w4}}), state({}, {}), state({}, {})},
      {"keys alike in their low bits", state({{1, c1}, {129, c1}, {257, c2}}, {{0, w4}, {128, w4}}),
       state({{129, c1}, {257, c1}}, {{128, w4}}), state({{129, c1}}, {{128, w4}})},
  };
  // What a state holds it also finds, and what it dropped it no longer finds.
  auto finds = [](const TrackerState& s, const TrackerState& from, const TrackerState& want) {
    bool ok = true;
    // Walks the keys held before the meet, so that dropped keys are looked up too. Comparing
    // contents alone would not show a lookup that still finds a removed key.
    for (const auto& [k, v] : from.regs) ok &= s.regs.contains(k) == want.regs.contains(k);
    for (const auto& [k, v] : from.slots) ok &= s.slots.contains(k) == want.slots.contains(k);
    return ok;
  };
  for (const auto& c : cases) {
    // meet_into changes its first argument, so each direction starts from a fresh copy.
    TrackerState met = c.a;
    meet_into(met, c.b);
    EXPECT_EQ(met, c.want) << c.what;
    EXPECT_TRUE(finds(met, c.a, c.want)) << c.what;
    TrackerState back = c.b;  // the same either way round
    meet_into(back, c.a);
    EXPECT_EQ(back, c.want) << c.what << " (reversed)";
    EXPECT_TRUE(finds(back, c.b, c.want)) << c.what << " (reversed)";
  }
}

TEST(VarManager, DataRangesAndGeneratedNames) {
  auto elf = pellam::support::ElfReader::open(std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/cortexm/app.elf");
  // With generation switched off no data ranges are collected, and an address gets no name.
  VarManager off(elf, "p", false, false);
  EXPECT_TRUE(off.section_ranges.empty());
  EXPECT_EQ(off.gen_name(0x20000000), std::nullopt);

  VarManager on(elf, "p", true, false);
  ASSERT_FALSE(on.section_ranges.empty());
  auto [start, end] = on.section_ranges.front();
  // substr(2) drops the "0x", so a range starting at 0x20000000 would give "p_var_20000000".
  EXPECT_EQ(on.gen_name(start), "p_var_" + hex_text(start).substr(2));
  EXPECT_TRUE(on.gen_name(end).has_value());  // one past the last byte still counts
  bool before_inside = false;
  // The byte before this range may belong to another one, whose end counts as inside too. The
  // expected answer is therefore worked out from the ranges and not assumed to be empty.
  for (auto [s, e] : on.section_ranges) before_inside |= s <= start - 1 && start - 1 <= e;
  EXPECT_EQ(on.gen_name(start - 1).has_value(), before_inside);
  // start and end have each stored a variable by now, and start - 1 adds a third only when some
  // range holds it.
  EXPECT_EQ(on.vars.size(), 2u + (before_inside ? 1u : 0u));
  EXPECT_EQ(on.gen_name(start), on.gen_name(start));

  // The inner handler checks the code and message, then rethrows so that EXPECT_THROW can still
  // see the exception and its type.
  EXPECT_THROW(
      {
        try {
          VarManager none(nullptr, "p", true, false);
        } catch (const VorrelException& e) {
          EXPECT_EQ(e.error_code(), VorrelError::BAD_INPUT_ERROR);
          EXPECT_EQ(e.message(), "invalid elf file in var manager");
          throw;
        }
      },
      VorrelException);
}

// Adding 0x100 twice gives one key whose list holds 0x2000 twice: repeated accesses are kept, not
// merged. Reads leave the write side empty.
TEST(VarAccess, KeepsOrderAndDuplicates) {
  VarAccess a(0x400);
  a.add_read_access(0x100, 0x2000);
  a.add_read_access(0x200, 0x2010);
  a.add_read_access(0x100, 0x2000);
  EXPECT_EQ(a.read_accesses.keys(), (std::vector<uint64_t>{0x100, 0x200}));
  EXPECT_EQ(*a.read_accesses.find(0x100), (std::vector<uint64_t>{0x2000, 0x2000}));
  EXPECT_TRUE(a.write_accesses.empty());
}
