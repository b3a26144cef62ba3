// Armv8.1-M's encodings that capstone lacks, through the capstone handle of an Armv8.1-M
// image: width, text (in capstone's spelling; objdump's reading with -m armv8.1-m.main
// otherwise) and whether it branches. Only images whose build attributes say Armv8.1-M
// decode them.
#include "pellam/service/vorrel/support/armv81m.h"

#include <gtest/gtest.h>

#include <string>

#include "common/test_util.h"
#include "pellam/service/vorrel/support/arm_attributes.h"
#include "pellam/service/vorrel/support/capstone.h"
#include "pellam/service/vorrel/support/elf_reader.h"

using pellam::support::arm_cpu_arch;
using pellam::support::ArmCpuArch;
using pellam::support::Capstone;
namespace armv81m = pellam::support::armv81m;

namespace {

std::string word(uint16_t h1, uint16_t h2) { return {char(h1 & 0xff), char(h1 >> 8), char(h2 & 0xff), char(h2 >> 8)}; }

struct Decoded {
  size_t size = 0;
  std::string text;
  bool branch = false;
  int64_t target = 0;
};

Decoded decode_at(const Capstone& cs, const std::string& code, uint64_t addr) {
  Decoded out;
  cs.decode(code, addr, [&](const cs_insn& in) {
    out.size = in.size;
    out.text = std::string(in.mnemonic) + (in.op_str[0] ? " " : "") + in.op_str;
    for (uint8_t i = 0; in.detail && i < in.detail->groups_count; ++i)
      out.branch = out.branch || in.detail->groups[i] == ARM_GRP_JUMP;
    if (out.branch) out.target = in.detail->arm.operands[in.detail->arm.op_count - 1].imm;
    return false;
  });
  return out;
}

TEST(Armv81m, WordsDecodeWithTheirWidthTextAndFlow) {
  struct Case {
    uint64_t addr;
    uint16_t h1, h2;
    const char* text;
    int64_t target;  // of a branch, else 0
  } cases[] = {
      {0x8000, 0xf042, 0xe001, "dls lr, r2", 0},
      {0x8004, 0xf043, 0xc819, "wls lr, r3, #0x803a", 0x803a},
      {0x8008, 0xf001, 0xe001, "dlstp.8 lr, r1", 0},
      {0x8020, 0xf00f, 0xe001, "lctp", 0},
      {0x8024, 0xf00f, 0xc009, "le lr, #0x8018", 0x8018},
      {0x8028, 0xf02f, 0xc00b, "le #0x8018", 0x8018},
      {0x802c, 0xf01f, 0xc00d, "letp lr, #0x8018", 0x8018},
      {0x8034, 0xf034, 0xc801, "wlstp.64 lr, r4, #0x803a", 0x803a},
      {0x8000, 0xea51, 0x8002, "csel r0, r1, r2, eq", 0},
      {0x8000, 0xea51, 0xb091, "cneg r0, r1, hi", 0},
      {0x8000, 0xea5f, 0x908f, "cset r0, ls", 0},
      {0x8000, 0xea5f, 0xa0bf, "csetm r0, ge", 0},
      {0x8000, 0xea52, 0x910f, "csinc r1, r2, zr, eq", 0},
      {0x8000, 0xea50, 0xc10d, "lsll r0, r1, ip", 0},
      {0x8000, 0xea50, 0x810d, "lsll r0, r1, r8", 0},
      {0x8000, 0xea50, 0x010f, "lsll r0, r1, #0x20", 0},
      {0x8000, 0xea54, 0x75df, "lsrl r4, r5, #0x1f", 0},
      {0x8000, 0xea51, 0x218d, "uqrshll r0, r1, #48, r2", 0},
      {0x8000, 0xea51, 0x01ff, "sqshll r0, r1, #3", 0},
      {0x8000, 0xea50, 0x0fef, "srshr r0, #3", 0},
      {0x8000, 0xea50, 0x2f2d, "sqrshr r0, r2", 0},
      {0x8000, 0xe89f, 0x800f, "clrm {r0, r1, r2, r3, apsr}", 0},  // capstone: ldm.w pc, {r0, r1, r2, r3, pc}
      {0x8000, 0xe89f, 0x4010, "clrm {r4, lr}", 0},
      {0x8000, 0xecb3, 0x7f04, "vldrw.u32 q3, [r3], #0x10", 0},
      {0x8000, 0xed33, 0x7f04, "vldrw.u32 q3, [r3, #-0x10]!", 0},
      {0x8000, 0xec34, 0x5e81, "vldrh.u16 q2, [r4], #-2", 0},
      {0x8000, 0xfd9a, 0x2f01, "vldrh.u32 q1, [r2, #2]", 0},
      {0x8000, 0xed92, 0x2f03, "vldrb.s32 q1, [r2, #3]", 0},
      {0x8000, 0xed82, 0x2e80, "vstrb.16 q1, [r2]", 0},
      {0x8000, 0xf022, 0xe801, "vctp.32 r2", 0},
      {0x8000, 0xfe33, 0x0f05, "vpsel q0, q1, q2", 0},
      {0x8000, 0xfef9, 0x0f24, "vaddva.u32 r0, q2", 0},
      {0x8000, 0xfe71, 0xcf4d, "vpstet", 0},
      {0x8000, 0xfe31, 0xcf4d, "vpstte", 0},
      {0x8000, 0xfe27, 0x1fe1, "vcmp.s32 le, q3, r1", 0},
      {0x8000, 0xee37, 0x0f02, "vcmp.f32 eq, q3, q1", 0},
      {0x8000, 0xfe61, 0x0f02, "vpt.i32 eq, q0, q1", 0},
      {0x8000, 0xfcb2, 0x9f61, "vld43.32 {q4, q5, q6, q7}, [r2]!", 0},
      {0x8000, 0xee21, 0x0f42, "vadd.i32 q0, q0, r2", 0},  // a register added to each lane
      {0x8000, 0xee07, 0xaf4a, "vadd.i8 q5, q3, sl", 0},
      {0x8000, 0xee21, 0x1f42, "vsub.i32 q0, q0, r2", 0},
      {0x8000, 0xef22, 0x0152, "vmov q0, q1", 0},          // capstone's vorr
      {0x8000, 0xef26, 0x6956, "vmul.i32 q3, q3, q3", 0},  // capstone's own
      {0x8000, 0xec01, 0x0f00, "vmov r0, r1, q0[2], q0[0]", 0},
      {0x8000, 0xee31, 0x2e42, ".inst.w 0xee312e42", 0},  // a vector form left unspelled (vfma.f32 by a register)
      // The predicate and the other registers capstone does not name, moved and spilled.
      {0x8000, 0xeeed, 0x3a10, "vmsr p0, r3", 0},
      {0x8000, 0xeefd, 0x2a10, "vmrs r2, p0", 0},
      {0x8000, 0xeeec, 0x4a10, "vmsr vpr, r4", 0},
      {0x8000, 0xeefc, 0x5a10, "vmrs r5, vpr", 0},
      {0x8000, 0xeee2, 0x1a10, "vmsr fpscr_nzcvqc, r1", 0},
      {0x8000, 0xeeee, 0x1a10, "vmsr fpcxt_ns, r1", 0},
      {0x8000, 0xeeff, 0x1a10, "vmrs r1, fpcxt_s", 0},
      {0x8000, 0xedcd, 0xaf81, "vstr p0, [sp, #4]", 0},
      {0x8000, 0xeddd, 0xaf81, "vldr p0, [sp, #4]", 0},
      {0x8000, 0xed6d, 0x8f82, "vstr vpr, [sp, #-8]!", 0},
      {0x8000, 0xecf1, 0x8f82, "vldr vpr, [r1], #8", 0},
      {0x8000, 0xed02, 0x4f83, "vstr fpscr_nzcvqc, [r2, #-0xc]", 0},
      // PACBTI: capstone's hint.w and smmls/smmla with pc.
      {0x8000, 0xf3af, 0x801d, "pac r12, lr, sp", 0},
      {0x8000, 0xf3af, 0x802d, "aut r12, lr, sp", 0},
      {0x8000, 0xf3af, 0x800d, "pacbti r12, lr, sp", 0},
      {0x8000, 0xf3af, 0x800f, "bti", 0},
      {0x8000, 0xfb61, 0xf002, "pacg r0, r1, r2", 0},
      {0x8000, 0xfb6e, 0xfc0d, "pacg ip, lr, sp", 0},
      {0x8000, 0xfb51, 0x0f02, "autg r0, r1, r2", 0},
  };
  const Capstone cs(CS_ARCH_ARM, CS_MODE_THUMB | CS_MODE_MCLASS, {.armv81m = true});
  for (const auto& c : cases) {
    const Decoded d = decode_at(cs, word(c.h1, c.h2), c.addr);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(d.size, 4u);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.branch, c.target != 0);
    EXPECT_EQ(d.target, c.target);
  }
}

// Elsewhere the same words are capstone's: no loop branch on a Cortex-M4.
TEST(Armv81m, OtherImagesKeepCapstonesReading) {
  const Capstone cs(CS_ARCH_ARM, CS_MODE_THUMB | CS_MODE_MCLASS, {});
  EXPECT_NE(decode_at(cs, word(0xf00f, 0xc009), 0x8024).text, "le lr, #0x8018");
  EXPECT_NE(decode_at(cs, word(0xea51, 0x8002), 0x8000).text, "csel r0, r1, r2, eq");
}

// bxaut authenticates and branches: through lr it returns, through another register it jumps.
TEST(Armv81m, BxautReturnsThroughLrAndJumpsOtherwise) {
  const Capstone cs(CS_ARCH_ARM, CS_MODE_THUMB | CS_MODE_MCLASS, {.armv81m = true});
  struct Case {
    uint16_t h1, h2;
    const char* text;
    bool ret;
  } cases[] = {{0xfb5e, 0xcf1d, "bxaut ip, lr, sp", true}, {0xfb51, 0x0f12, "bxaut r0, r1, r2", false}};
  for (const auto& c : cases) {
    bool seen = false;
    cs.decode(word(c.h1, c.h2), 0x8000, [&](const cs_insn& in) {
      seen = true;
      EXPECT_EQ(std::string(in.mnemonic) + " " + in.op_str, c.text);
      bool jump = false, ret = false;
      for (uint8_t i = 0; i < in.detail->groups_count; ++i) {
        jump = jump || in.detail->groups[i] == CS_GRP_JUMP;
        ret = ret || in.detail->groups[i] == CS_GRP_RET;
      }
      EXPECT_EQ(ret, c.ret) << c.text;
      EXPECT_EQ(jump, !c.ret) << c.text;
      return false;
    });
    EXPECT_TRUE(seen) << c.text;
    armv81m::Decoded d;
    ASSERT_TRUE(armv81m::decode(word(c.h1, c.h2), 0x8000, d, false)) << c.text;
    EXPECT_EQ(d.flow, c.ret ? armv81m::Flow::Return : armv81m::Flow::IndirectJump) << c.text;
  }
}

// Words whose fixed bits are not a long shift's, or that name sp where a shift's register goes
// (UNPREDICTABLE), are no long shift: objdump reads them as orr.w, as undefined, or flags them.
TEST(Armv81m, LongShiftsCheckTheirFixedBits) {
  const uint16_t words[][2] = {
      {0xea50, 0x014d},  // orrs.w r1, r0, sp, lsl #1: bits 7:6 of a shift by a register are 00
      {0xea50, 0x814d},  // undefined
      {0xea51, 0x214d},  // orrs.w: bit 6 of a saturating shift by a register is 0
      {0xea50, 0x0d0d},  // lsll r0, sp, r0: sp as the high half
      {0xea50, 0x0d0f},  // lsll r0, sp, #32
      {0xea50, 0xd10d},  // lsll r0, r1, sp
      {0xea5d, 0x0f0f},  // uqshl sp, #32
      {0xea50, 0x0f4d},  // a 32-bit shift by a register with bits 7:6 set
  };
  for (const auto& w : words) {
    armv81m::Decoded d;
    const bool decoded = armv81m::decode(word(w[0], w[1]), 0x8000, d, true);
    EXPECT_FALSE(decoded && d.id == armv81m::kLongShift) << std::hex << w[0] << " " << w[1] << ": " << d.mnemonic;
  }
  // Their neighbours that keep every fixed bit are shifts.
  const uint16_t shifts[][2] = {{0xea50, 0x010d}, {0xea51, 0x218d}, {0xea50, 0x030f}, {0xea5c, 0x0f0f}};
  for (const auto& w : shifts) {
    armv81m::Decoded d;
    EXPECT_TRUE(armv81m::decode(word(w[0], w[1]), 0x8000, d, false) && d.id == armv81m::kLongShift)
        << std::hex << w[0] << " " << w[1];
  }
}

TEST(Armv81m, BuildAttributesNameTheArchitecture) {
  struct Case {
    const char* elf;
    bool armv81m;
  } cases[] = {{"cfg/v81m_cm.elf", true}, {"cfg/v81m_cm.stripped", true}, {"cortexm/app.elf", false}};
  for (const auto& c : cases) {
    auto r = pellam::support::ElfReader::open(pellam::test::fixture(c.elf));
    const auto* s = r->section(".ARM.attributes");
    ASSERT_NE(s, nullptr) << c.elf;
    const std::string_view data = r->section_data(*s);
    EXPECT_EQ(arm_cpu_arch(data) == ArmCpuArch::v81MMain, c.armv81m) << c.elf;
    // Cut anywhere, the section says nothing, and is read no further than it goes.
    for (size_t n = 0; n < data.size(); ++n)
      EXPECT_EQ(arm_cpu_arch(data.substr(0, n)), std::nullopt) << c.elf << " " << n;
  }
}

}  // namespace
