#include "pellam/service/vorrel/cfg/arch_thumb.h"

#include <elf.h>

#include <algorithm>
#include <array>
#include <bit>

#include "pellam/service/vorrel/cfg/code_rules.h"
#include "pellam/service/vorrel/support/armv81m.h"

namespace pellam::cfg::thumb {

namespace {

constexpr uint32_t bits(uint32_t u, unsigned hi, unsigned lo) { return (u >> lo) & ((1u << (hi - lo + 1)) - 1); }
int64_t sext(uint64_t v, unsigned n) { return int64_t(v << (64 - n)) >> (64 - n); }
// SP and PC as operands of ordinary instructions: unpredictable or a different instruction.
constexpr bool plain_reg(uint32_t r) { return r != 13 && r != 15; }

// --- 16-bit ---------------------------------------------------------------------------------

bool list8(uint32_t h) { return bits(h, 7, 0) != 0; }
bool push_pop(uint32_t h) { return bits(h, 8, 0) != 0; }
bool rev16(uint32_t h) { return bits(h, 7, 6) != 2; }
// Capstone reads 0xdef9 as no instruction (a divide-by-zero break).
bool udf16(uint32_t h) { return h != 0xdef9; }
bool hint16(uint32_t h) { return bits(h, 7, 4) <= 4; }
// BX/BLX/MOV/ADD with a high register: bits 2:0 (of BX/BLX) are zero by the class's mask.
bool rm_not_pc(uint32_t h) { return bits(h, 6, 3) != 15; }
uint32_t rdn_hi(uint32_t h) { return bits(h, 7, 7) << 3 | bits(h, 2, 0); }
bool mov_add_hi(uint32_t h) { return rdn_hi(h) != 15 && rm_not_pc(h); }
// Two low registers are the 16-bit CMP's, not this form's.
bool cmp_hi(uint32_t h) { return rm_not_pc(h) && rdn_hi(h) != 15 && (bits(h, 7, 7) || bits(h, 6, 6)); }

// Most frequent first; the specific forms (bx lr, pop with pc) before the general ones.
constexpr std::array kClasses16{
    UnitClass{"shift, add, sub, mov, cmp (low)", 0xc000, 0x0000, Flow::Normal, nullptr},
    UnitClass{"ldr/str (immediate)", 0xe000, 0x6000, Flow::Normal, nullptr},
    UnitClass{"ldr/str (register)", 0xf000, 0x5000, Flow::Normal, nullptr},
    UnitClass{"ldrh/strh (immediate)", 0xf000, 0x8000, Flow::Normal, nullptr},
    UnitClass{"ldr/str (sp)", 0xf000, 0x9000, Flow::Normal, nullptr},
    UnitClass{"data processing (low)", 0xfc00, 0x4000, Flow::Normal, nullptr},
    UnitClass{"ldr (literal)", 0xf800, 0x4800, Flow::Normal, nullptr, true},
    UnitClass{"b", 0xf800, 0xe000, Flow::Jump, nullptr},
    UnitClass{"udf", 0xff00, 0xde00, Flow::Trap, udf16},
    UnitClass{"svc", 0xff00, 0xdf00, Flow::Normal, nullptr},
    UnitClass{"b<c>", 0xf000, 0xd000, Flow::CondJump, nullptr},
    UnitClass{"cbz, cbnz", 0xf500, 0xb100, Flow::CondJump, nullptr},
    UnitClass{"add rd, sp, #imm", 0xf800, 0xa800, Flow::Normal, nullptr},
    UnitClass{"adr", 0xf800, 0xa000, Flow::Normal, nullptr, true},
    UnitClass{"add/sub sp, #imm", 0xff00, 0xb000, Flow::Normal, nullptr},
    UnitClass{"sxth, sxtb, uxth, uxtb", 0xff00, 0xb200, Flow::Normal, nullptr},
    UnitClass{"pop with pc", 0xff00, 0xbd00, Flow::Ret, nullptr},
    UnitClass{"pop", 0xff00, 0xbc00, Flow::Normal, push_pop},
    UnitClass{"push", 0xfe00, 0xb400, Flow::Normal, push_pop},
    // Unallocated encodings that data read as code often holds: capstone reads none of them.
    UnitClass{"rev's gap", 0xffc0, 0xba80, Flow::Invalid, nullptr},
    UnitClass{"rev, rev16, revsh", 0xff00, 0xba00, Flow::Normal, rev16},
    UnitClass{"unallocated 0xb7", 0xff00, 0xb700, Flow::Invalid, nullptr},
    UnitClass{"unallocated 0xb8", 0xff00, 0xb800, Flow::Invalid, nullptr},
    // A debugger takes the breakpoint and goes on behind it: a semihosting call returns there.
    UnitClass{"bkpt", 0xff00, 0xbe00, Flow::Normal, nullptr},
    UnitClass{"nop, yield, wfe, wfi, sev", 0xff0f, 0xbf00, Flow::Normal, hint16},
    UnitClass{"stm, ldm with no register", 0xf0ff, 0xc000, Flow::Invalid, nullptr},
    UnitClass{"stm, ldm", 0xf000, 0xc000, Flow::Normal, list8},
    UnitClass{"bx lr", 0xffff, 0x4770, Flow::Ret, nullptr},
    UnitClass{"bx", 0xff87, 0x4700, Flow::IndirectJump, rm_not_pc},
    UnitClass{"blx", 0xff87, 0x4780, Flow::IndirectCall, rm_not_pc},
    UnitClass{"mov pc, lr", 0xffff, 0x46f7, Flow::Ret, nullptr},
    UnitClass{"mov pc, rm", 0xff87, 0x4687, Flow::IndirectJump, rm_not_pc},
    UnitClass{"mov (high)", 0xff00, 0x4600, Flow::Normal, mov_add_hi},
    UnitClass{"add pc, rm", 0xff87, 0x4487, Flow::TableJump, rm_not_pc},
    UnitClass{"add (high)", 0xff00, 0x4400, Flow::Normal, mov_add_hi},
    UnitClass{"cmp (high)", 0xff00, 0x4500, Flow::Normal, cmp_hi},
};

// --- 32-bit ---------------------------------------------------------------------------------

constexpr uint32_t h2(uint32_t u) { return u & 0xffff; }
constexpr uint32_t rn(uint32_t u) { return bits(u, 19, 16); }
constexpr uint32_t rt(uint32_t u) { return bits(u, 15, 12); }
constexpr uint32_t rd(uint32_t u) { return bits(u, 11, 8); }
constexpr uint32_t rm(uint32_t u) { return bits(u, 3, 0); }

bool cond_w(uint32_t u) { return bits(u, 25, 22) < 14; }

// Size, sign and direction of a single load or store name an instruction.
bool ls_kind(uint32_t u) {
  const uint32_t size = bits(u, 22, 21), sign = bits(u, 24, 24), load = bits(u, 20, 20);
  return size != 3 && !(sign && (!load || size == 2));
}
// The imm8 forms (P, U, W) and the register form of a single load or store.
bool ls_imm8_or_reg(uint32_t u) {
  if (bits(u, 11, 11)) {
    const uint32_t p = bits(u, 10, 10), w = bits(u, 8, 8);
    if (!p && !w) return false;
    return !w || rn(u) != rt(u);
  }
  return bits(u, 10, 6) == 0 && plain_reg(rm(u));
}
bool ls_literal(uint32_t u) { return ls_kind(u) && bits(u, 20, 20) && plain_reg(rt(u)); }
bool ls_imm12(uint32_t u) { return ls_kind(u) && rn(u) != 15 && plain_reg(rt(u)); }
bool ls_imm8(uint32_t u) { return ls_kind(u) && rn(u) != 15 && plain_reg(rt(u)) && ls_imm8_or_reg(u); }
// LDR.W pc: a literal, an offset or the register form through a base other than SP (whose
// forms print as pops or not, by their offset).
bool ldr_pc(uint32_t u) {
  if (rn(u) == 15) return true;
  if (rn(u) == 13) return false;
  if (bits(u, 23, 23)) return true;
  if (bits(u, 11, 11) && bits(u, 10, 8) == 6) return false;  // LDRT
  return ls_imm8_or_reg(u);
}
bool pop_pc_w(uint32_t u) { return bits(u, 7, 0) != 0; }

bool list_ok(uint32_t u, bool load) {
  const uint32_t list = h2(u);
  if (bits(u, 13, 13) || __builtin_popcount(list) < 2) return false;
  if (load ? (bits(u, 15, 15) && bits(u, 14, 14)) : bits(u, 15, 15)) return false;
  if (rn(u) == 15 || (bits(u, 21, 21) && ((list >> rn(u)) & 1))) return false;
  return true;
}
// LDM/STM, IA or DB (the others are not M-profile); an LDMDB into pc stays with capstone.
bool ldm_stm(uint32_t u) {
  const uint32_t op = bits(u, 24, 23), load = bits(u, 20, 20);
  if (op != 1 && op != 2) return false;
  if (load && bits(u, 15, 15)) return false;
  return list_ok(u, load);
}
bool ldm_pc(uint32_t u) { return list_ok(u, true); }

bool dual(uint32_t u) {
  const uint32_t t2 = rd(u), load = bits(u, 20, 20), w = bits(u, 21, 21);
  if (!bits(u, 24, 24) && !w) return false;  // exclusive and table branch forms
  if (rn(u) == 15 || !plain_reg(rt(u)) || !plain_reg(t2)) return false;
  if (load && rt(u) == t2) return false;
  return !w || (rn(u) != rt(u) && rn(u) != t2);
}
bool dual_literal(uint32_t u) { return plain_reg(rt(u)) && plain_reg(rd(u)) && rt(u) != rd(u); }
bool table_branch(uint32_t u) { return rn(u) != 13 && plain_reg(rm(u)); }

// The data-processing operations with a register or modified-immediate second operand:
// AND, BIC, ORR, ORN, EOR, ADD, ADC, SBC, SUB, RSB; TST, TEQ, CMN, CMP when they set only flags;
// MOV and MVN as ORR and ORN with no first operand. Writing SP or PC stays with capstone.
bool dp_operands(uint32_t u) {
  const uint32_t op = bits(u, 24, 21), s = bits(u, 20, 20), n = rn(u), d = rd(u);
  constexpr uint32_t ops =
      1u << 0 | 1u << 1 | 1u << 2 | 1u << 3 | 1u << 4 | 1u << 8 | 1u << 10 | 1u << 11 | 1u << 13 | 1u << 14;
  if (!((ops >> op) & 1)) return false;
  const bool add_sub = op == 8 || op == 13;
  if (d == 15) {
    if (!s || !(op == 0 || op == 4 || add_sub)) return false;
  } else if (d == 13) {
    return false;
  }
  if (n == 15) return d != 15 && (op == 2 || op == 3);
  if (n == 13) return add_sub;
  return true;
}
bool dp_shifted(uint32_t u) { return dp_operands(u) && plain_reg(rm(u)); }
// ADDW, SUBW (ADR with PC), MOVW, MOVT, SBFX, UBFX, BFI, BFC.
bool plain_imm(uint32_t u) {
  const uint32_t op = bits(u, 24, 20), n = rn(u), d = rd(u);
  if (!plain_reg(d)) return false;
  switch (op) {
    case 0:   // ADDW
    case 10:  // SUBW
    case 4:   // MOVW
    case 12:  // MOVT
      return true;
    case 20:  // SBFX
    case 28:  // UBFX
      return plain_reg(n) && !bits(u, 26, 26) && !bits(u, 5, 5) &&
             (bits(u, 14, 12) << 2 | bits(u, 7, 6)) + bits(u, 4, 0) <= 31;
    case 22:  // BFI, BFC
      return n != 13 && !bits(u, 26, 26) && !bits(u, 5, 5) && bits(u, 4, 0) >= (bits(u, 14, 12) << 2 | bits(u, 7, 6));
    default:
      return false;
  }
}
bool regs3(uint32_t u) { return plain_reg(rn(u)) && plain_reg(rd(u)) && plain_reg(rm(u)); }
bool extend(uint32_t u) {
  const uint32_t op = bits(u, 22, 20);
  return (op == 0 || op == 1 || op == 4 || op == 5) && plain_reg(rd(u)) && plain_reg(rm(u));
}
// REV, REV16, RBIT, REVSH, CLZ name their source twice.
bool one_source(uint32_t u) { return rn(u) == rm(u) && plain_reg(rd(u)) && plain_reg(rm(u)); }
bool mul(uint32_t u) {
  const uint32_t a = rt(u);
  return regs3(u) && a != 13 && (a != 15 || !bits(u, 4, 4));
}
bool long_mul(uint32_t u) { return regs3(u) && plain_reg(rt(u)) && rt(u) != rd(u); }
// Coprocessors 10 and 11 are the floating point's, whose forms capstone reads by other rules.
bool coproc(uint32_t u) { return bits(u, 11, 9) != 5; }
// LDC2, STC2 and MCRR2, MRRC2; with P, U, D and W all clear nothing is encoded.
bool coproc_ls(uint32_t u) { return coproc(u) && bits(u, 24, 21) != 0; }
// Data processing (register) needs the second halfword's bits 15:12 set.
bool dp_reg_undefined(uint32_t u) { return bits(u, 15, 12) != 15; }
// The multiplies and divides, by the first halfword's bits 7:4 (the long forms in the upper
// half) and the second's bits 7:4: the combinations that name an instruction. Capstone reads
// every unit of these but SDIV's and UDIV's (bits 15:12 set), and none of the others.
bool multiply_unallocated(uint32_t u) {
  constexpr std::array<uint16_t, 16> named = {0x0003, 0x000f, 0x0003, 0x0003, 0x0003, 0x0003, 0x0003, 0x0001,
                                              0x0001, 0x8000, 0x0001, 0x8000, 0x3f01, 0x3000, 0x0041, 0x0000};
  return !((named[bits(u, 23, 20)] >> bits(u, 7, 4)) & 1);
}

constexpr std::array kClasses32{
    UnitClass{"bl", 0xf800d000, 0xf000d000, Flow::Call, nullptr},
    UnitClass{"ldr.w pc, [sp], #imm", 0xfffffd00, 0xf85df900, Flow::Ret, pop_pc_w},
    UnitClass{"ldr.w pc", 0xff70f000, 0xf850f000, Flow::IndirectJump, ldr_pc},
    UnitClass{"ldr/str (literal)", 0xfe0f0000, 0xf80f0000, Flow::Normal, ls_literal, true},
    UnitClass{"ldr/str.w (imm12)", 0xfe800000, 0xf8800000, Flow::Normal, ls_imm12},
    UnitClass{"ldr/str (imm8, register)", 0xfe800000, 0xf8000000, Flow::Normal, ls_imm8},
    UnitClass{"b<c>.w", 0xf800d000, 0xf0008000, Flow::CondJump, cond_w},
    UnitClass{"b.w", 0xf800d000, 0xf0009000, Flow::Jump, nullptr},
    UnitClass{"data processing (modified immediate)", 0xfa008000, 0xf0000000, Flow::Normal, dp_operands},
    UnitClass{"data processing (shifted register)", 0xfe008000, 0xea000000, Flow::Normal, dp_shifted},
    UnitClass{"addw, subw, movw, movt, bitfield", 0xfa008000, 0xf2000000, Flow::Normal, plain_imm},
    UnitClass{"pop.w, ldm sp with pc", 0xffdf8000, 0xe89d8000, Flow::Ret, ldm_pc},
    UnitClass{"ldm.w with pc", 0xffd08000, 0xe8908000, Flow::IndirectJump, ldm_pc},
    UnitClass{"ldm/stm.w, push.w", 0xfe400000, 0xe8000000, Flow::Normal, ldm_stm},
    UnitClass{"tbb, tbh", 0xfff0ffe0, 0xe8d0f000, Flow::TableJump, table_branch},
    UnitClass{"ldrd (literal)", 0xff7f0000, 0xe95f0000, Flow::Normal, dual_literal, true},
    UnitClass{"ldrd/strd", 0xfe400000, 0xe8400000, Flow::Normal, dual},
    UnitClass{"lsl, lsr, asr, ror (register)", 0xff80f0f0, 0xfa00f000, Flow::Normal, regs3},
    UnitClass{"sxth, uxth, sxtb, uxtb.w", 0xff8ff0c0, 0xfa0ff080, Flow::Normal, extend},
    UnitClass{"rev, rev16, rbit, revsh.w", 0xfff0f0c0, 0xfa90f080, Flow::Normal, one_source},
    UnitClass{"clz", 0xfff0f0f0, 0xfab0f080, Flow::Normal, one_source},
    UnitClass{"mul, mla, mls", 0xfff000e0, 0xfb000000, Flow::Normal, mul},
    UnitClass{"smull, umull, smlal, umlal", 0xff9000f0, 0xfb800000, Flow::Normal, long_mul},
    UnitClass{"sdiv, udiv", 0xffd0f0f0, 0xfb90f0f0, Flow::Normal, regs3},
    // Seldom code, but every halfword of data read as an instruction start lands here.
    UnitClass{"ldc2, stc2, mcrr2, mrrc2", 0xfe000000, 0xfc000000, Flow::Normal, coproc_ls},
    UnitClass{"cdp2, mcr2, mrc2", 0xff000000, 0xfe000000, Flow::Normal, coproc},
    UnitClass{"data processing (register), undefined", 0xff000000, 0xfa000000, Flow::Invalid, dp_reg_undefined},
    UnitClass{"multiply, divide, unallocated", 0xff000000, 0xfb000000, Flow::Invalid, multiply_unallocated},
};

// Calls f(h) for every 16-bit h with (h & mask) == value (the sub-masks of the free bits).
template <class F>
void each_match16(uint32_t mask, uint32_t value, F f) {
  const uint32_t free = ~mask & 0xffff;
  for (uint32_t sub = free;; sub = (sub - 1) & free) {
    f(value | sub);
    if (sub == 0) break;
  }
}

// The class of every halfword, looked up once: 0 none, else index + 1. Each process builds it:
// the classes fill in their own halfwords, the last first so that the first class to match
// keeps a halfword, as claim() has it.
const std::array<uint8_t, 0x10000>& table16() {
  static const auto t = [] {
    std::array<uint8_t, 0x10000> a{};
    for (size_t i = kClasses16.size(); i-- > 0;) {
      const UnitClass& c = kClasses16[i];
      if (c.value & ~c.mask) continue;  // matches nothing
      each_match16(c.mask, c.value, [&](uint32_t h) {
        if (h < 0xe800) a[h] = uint8_t(i + 1);
      });
    }
    for (uint32_t h = 0; h < 0xe800; ++h) {
      const UnitClass* c = a[h] ? &kClasses16[a[h] - 1] : nullptr;
      if (c && c->valid && !c->valid(h)) a[h] = 0;
    }
    return a;
  }();
  return t;
}

// For every first halfword of a 32-bit unit, the classes whose fixed bits it has, as bits in
// their order: a unit tries only those, not every class.
static_assert(kClasses32.size() <= 32);
const std::array<uint32_t, 0x10000 - kFirstWide>& table32() {
  static const auto t = [] {
    std::array<uint32_t, 0x10000 - kFirstWide> a{};
    for (size_t i = 0; i < kClasses32.size(); ++i) {
      const UnitClass& c = kClasses32[i];
      each_match16(c.mask >> 16, (c.value & c.mask) >> 16, [&](uint32_t h) {
        if (h >= kFirstWide) a[h - kFirstWide] |= uint32_t{1} << i;
      });
    }
    return a;
  }();
  return t;
}

}  // namespace

std::span<const UnitClass> classes16() { return kClasses16; }
std::span<const UnitClass> classes32() { return kClasses32; }

const UnitClass* class_of(uint32_t u, bool is_wide) {
  if (!is_wide) {
    const uint8_t i = table16()[u & 0xffff];
    return i ? &kClasses16[i - 1] : nullptr;
  }
  if ((u >> 16) < kFirstWide) return claim(kClasses32, u);
  for (uint32_t m = table32()[(u >> 16) - kFirstWide]; m; m &= m - 1) {
    const UnitClass& c = kClasses32[size_t(__builtin_ctz(m))];
    if ((u & c.mask) != c.value) continue;
    return c.valid && !c.valid(u) ? nullptr : &c;
  }
  return nullptr;
}

std::optional<DInsn> from_bits(std::string_view raw, uint64_t addr) {
  DInsn d;
  if (!from_bits(raw, addr, d, true)) return std::nullopt;
  return d;
}

bool literal(uint64_t addr, std::string_view raw, DInsn& d) {
  const uint64_t base = (addr + 4) & ~uint64_t{3};
  const uint32_t first = le16(raw.data());
  if (raw.size() == 2) {
    // LDR (literal), or ADR: the data that a load through the register reads (a double of
    // the maths library, a table); its size is not known, eight bytes are sure to be data.
    if ((first & 0xf800) != 0x4800 && (first & 0xf800) != 0xa000) return false;
    d.target = base + ((first & 0xff) << 2);
    d.literal_size = (first & 0xf800) == 0xa000 ? 8 : 4;
    return true;
  }
  const uint32_t second = le16(raw.data() + 2);
  if (is_adr_w(raw)) {  // the data's size is not known, as for adr
    const uint64_t imm = uint64_t(first >> 10 & 1) << 11 | (second >> 12 & 7) << 8 | (second & 0xff);
    d.target = (first & 0xa0) ? base - imm : base + imm;
    d.literal_size = 8;
    return true;
  }
  uint64_t off = second & 0xfff;
  switch (first & 0xff7f) {
    case 0xf85f:  // LDR.W
      d.literal_size = 4;
      break;
    case 0xf83f:  // LDRH
    case 0xf93f:  // LDRSH
      d.literal_size = 2;
      break;
    case 0xf81f:  // LDRB
    case 0xf91f:  // LDRSB
      d.literal_size = 1;
      break;
    case 0xe95f:  // LDRD, offset form
      d.literal_size = 8;
      off = (second & 0xff) << 2;
      break;
    default:
      // VLDR, single or double precision
      if ((first & 0xff3f) != 0xed1f || (second & 0x0e00) != 0x0a00) return false;
      d.literal_size = (second & 0x0100) ? 8 : 4;
      off = (second & 0xff) << 2;
  }
  d.target = (first & 0x80) ? base + off : base - off;
  return true;
}

bool branch_target(uint64_t addr, std::string_view raw, DInsn& d) {
  const uint64_t pc = addr + 4;
  const uint32_t first = le16(raw.data());
  if (d.size == 2) {
    if ((first & 0xf000) == 0xd000)
      d.target = pc + uint64_t(sext((first & 0xff) << 1, 9));
    else if ((first & 0xf800) == 0xe000)
      d.target = pc + uint64_t(sext((first & 0x7ff) << 1, 12));
    else if ((first & 0xf500) == 0xb100)
      d.target = pc + ((((first >> 9) & 1) << 6) | (((first >> 3) & 0x1f) << 1));
    else
      return false;
  } else {
    const uint32_t second = le16(raw.data() + 2);
    const uint32_t s = (first >> 10) & 1, j1 = (second >> 13) & 1, j2 = (second >> 11) & 1, imm11 = second & 0x7ff;
    if ((first & 0xf800) != 0xf000 || (second & 0x8000) == 0) return false;
    if ((second & 0x1000) == 0) {  // conditional B.W
      const uint32_t imm = (s << 20) | (j2 << 19) | (j1 << 18) | ((first & 0x3f) << 12) | (imm11 << 1);
      d.target = pc + uint64_t(sext(imm, 21));
    } else {  // B.W, BL
      const uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
      const uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((first & 0x3ff) << 12) | (imm11 << 1);
      d.target = pc + uint64_t(sext(imm, 25));
    }
  }
  d.target &= 0xffffffffu;
  return true;
}

int reg_number(unsigned reg) {
  if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) return int(reg - ARM_REG_R0);
  if (reg == ARM_REG_SP) return 13;
  if (reg == ARM_REG_LR) return 14;
  if (reg == ARM_REG_PC) return 15;
  return -1;
}

namespace {

// The registers an instruction writes (an operand written, or a base written back).
uint32_t written(const cs_insn& in) {
  uint32_t out = written_registers(in.detail->arm, ARM_OP_REG, ARM_OP_MEM, reg_number);
  // A call leaves the caller-saved registers unknown.
  if (in.id == ARM_INS_BL || in.id == ARM_INS_BLX) out |= 0x500f;
  return out;
}

bool writes_pc(const cs_insn& in) { return (written(in) >> 15) & 1; }

// Leaves the path: a branch, a return, a load or move into pc.
bool leaves(const cs_insn& in) { return in.id == ARM_INS_B || in.id == ARM_INS_BX || writes_pc(in); }

Cond cond_of(unsigned encoded) {
  switch (encoded) {
    case 2:
      return Cond::HS;
    case 3:
      return Cond::LO;
    case 8:
      return Cond::HI;
    case 9:
      return Cond::LS;
    default:
      return Cond::Other;
  }
}

// The step of an instruction that runs whenever the path passes it.
void plain_step(const cs_insn& in, std::vector<IndexStep>& out) {
  const cs_arm& m = in.detail->arm;
  IndexInsn x;
  for (int i = 0; i < m.op_count && i < 4; ++i) {
    if (m.operands[i].type == ARM_OP_REG) x.reg[size_t(i)] = reg_number(m.operands[i].reg);
    if (m.operands[i].type == ARM_OP_IMM && m.operands[i].imm >= 0) x.imm[size_t(i)] = uint64_t(m.operands[i].imm);
  }
  x.plain1 = m.op_count < 2 || m.operands[1].shift.type == ARM_SFT_INVALID;
  // Outside an IT block the 16-bit arithmetic sets the flags whatever a decode on its own says.
  const unsigned h1 = in.bytes[0] | unsigned(in.bytes[1]) << 8;
  x.sets_flags = m.update_flags || (in.size == 2 && h1 < 0x4400);
  x.written = written(in);
  switch (in.id) {
    case ARM_INS_CMP:
      x.op = m.op_count == 2 ? IndexInsn::Compare : IndexInsn::Other;
      break;
    case ARM_INS_MOV:
    case ARM_INS_MOVS:  // Thumb-1's 16-bit copy (GCC for Armv6-M moves a switch's value into r0)
    case ARM_INS_MOVW:
      x.op = m.op_count == 2 && x.reg[0] != 15 ? IndexInsn::Move : IndexInsn::Other;
      break;
    case ARM_INS_LSR:
      x.op = m.op_count == 3 ? IndexInsn::ShiftRight : IndexInsn::Other;
      break;
    case ARM_INS_AND:
      x.op = m.op_count == 3 ? IndexInsn::And : IndexInsn::Other;
      break;
    case ARM_INS_UBFX:
      x.op = m.op_count == 4 ? IndexInsn::BitField : IndexInsn::Other;
      break;
    default:
      break;
  }
  add_index_steps(x, out);
}

}  // namespace

std::vector<IndexStep> index_steps(std::span<const cs_insn* const> win, uint64_t branch) {
  std::vector<IndexStep> out;
  // The conditions of the IT block under way, one per instruction still in it.
  std::vector<unsigned> it_conds;
  for (size_t i = 0; i < win.size(); ++i) {
    const cs_insn& in = *win[i];
    const uint64_t next = i + 1 < win.size() ? win[i + 1]->address : branch;
    if (in.id == ARM_INS_IT && in.size == 2) {
      const unsigned h = in.bytes[0] | unsigned(in.bytes[1]) << 8, first = (h >> 4) & 15, mask = h & 15;
      it_conds.clear();
      if (mask == 0) continue;
      const unsigned n = 4 - unsigned(__builtin_ctz(mask));
      it_conds.push_back(first);
      for (unsigned k = 1; k < n; ++k) it_conds.push_back((first & 14) | ((mask >> (4 - k)) & 1));
      std::reverse(it_conds.begin(), it_conds.end());
      continue;
    }
    if (!it_conds.empty()) {
      const unsigned c = it_conds.back();
      it_conds.pop_back();
      if (leaves(in)) {
        // A branch of the block that the path took holds on the path; one it passed, not.
        const cs_arm& m = in.detail->arm;
        const bool taken = in.id == ARM_INS_B && m.op_count == 1 && m.operands[0].type == ARM_OP_IMM &&
                           uint64_t(m.operands[0].imm) == next;
        out.push_back({.kind = IndexStep::Leave, .cond = taken ? invert(cond_of(c)) : cond_of(c)});
        continue;
      }
      // Runs only on the leaving side when a later instruction of the block leaves on the
      // same condition; otherwise what it writes is not known.
      const size_t left = it_conds.size();
      bool leave_only = false;
      for (size_t k = 1; k <= left && i + k < win.size(); ++k)
        if (it_conds[left - k] == c && leaves(*win[i + k])) leave_only = true;
      if (!leave_only) out.push_back({.kind = IndexStep::Clobber, .clobbers = written(in)});
      if (in.detail->arm.update_flags) out.push_back({.kind = IndexStep::FlagsLost});
      continue;
    }
    const cs_arm& m = in.detail->arm;
    // The condition from the encoding (B<c>, B<c>.W): a decode on its own may take it for part
    // of an IT block that an earlier decode left open.
    const unsigned h1 = in.bytes[0] | unsigned(in.bytes[1]) << 8;
    const bool b_cond = in.size == 2
                            ? (h1 & 0xf000) == 0xd000 && ((h1 >> 8) & 15) < 14
                            : (h1 & 0xf800) == 0xf000 && ((in.bytes[3] >> 4) & 0xd) == 0x8 && ((h1 >> 6) & 15) < 14;
    if (b_cond && in.id == ARM_INS_B && m.op_count == 1 && m.operands[0].type == ARM_OP_IMM) {
      // The path went on at the branch's target, or past it.
      const Cond c = cond_of(in.size == 2 ? (h1 >> 8) & 15 : (h1 >> 6) & 15);
      out.push_back({.kind = IndexStep::Leave, .cond = uint64_t(m.operands[0].imm) == next ? invert(c) : c});
      continue;
    }
    plain_step(in, out);
  }
  return out;
}

int jump_register(const cs_insn& in) {
  const cs_arm& m = in.detail->arm;
  if (in.id == ARM_INS_BX && m.op_count == 1 && m.operands[0].type == ARM_OP_REG) return reg_number(m.operands[0].reg);
  if (in.id == ARM_INS_MOV && m.op_count == 2 && m.operands[0].type == ARM_OP_REG && m.operands[0].reg == ARM_REG_PC &&
      m.operands[1].type == ARM_OP_REG && m.operands[1].shift.type == ARM_SFT_INVALID)
    return reg_number(m.operands[1].reg);
  return -1;
}

CaseHelper case_helper(std::string_view raw) {
  struct Known {
    std::array<uint16_t, 11> code;
    CaseHelper helper;
  };
  // push {r1} (or {r0, r1}); mov r1, lr; ...; the load of the entry tells them apart.
  static constexpr std::array<Known, 5> known = {{
      {{0xb402, 0x4671, 0x0849, 0x0049, 0x5c09, 0x0049, 0x448e, 0xbc02, 0x4770}, {1, false}},          // uqi: ldrb
      {{0xb402, 0x4671, 0x0849, 0x0049, 0x5609, 0x0049, 0x448e, 0xbc02, 0x4770}, {1, true}},           // sqi: ldrsb
      {{0xb403, 0x4671, 0x0849, 0x0040, 0x0049, 0x5a09, 0x0049, 0x448e, 0xbc03, 0x4770}, {2, false}},  // uhi: ldrh
      {{0xb403, 0x4671, 0x0849, 0x0040, 0x0049, 0x5e09, 0x0049, 0x448e, 0xbc03, 0x4770}, {2, true}},   // shi: ldrsh
      {{0xb403, 0x4671, 0x3102, 0x0889, 0x0080, 0x0089, 0x5808, 0x1840, 0x4686, 0xbc03, 0x46f7}, {4, true}},  // si
  }};
  if (raw.size() < 2 || (le16(raw.data()) & 0xfffc) != 0xb400) return {};
  for (const Known& k : known) {
    bool same = true;
    for (size_t i = 0; same && i < k.code.size() && k.code[i]; ++i)
      same = 2 * i + 2 <= raw.size() && le16(raw.data() + 2 * i) == k.code[i];
    if (same) return k.helper;
  }
  return {};
}

bool sets_up_frame(std::string_view raw) {
  if (raw.size() < 2) return false;
  const uint32_t h = le16(raw.data());
  return (h & 0xfe00) == 0xb400     // push {...}
         || (h & 0xff80) == 0xb080  // sub sp, #n
         || h == 0xe92d;            // stmdb sp!, {...}
}

bool saves_lr(std::string_view raw) {
  if (raw.size() < 2) return false;
  const uint32_t h = le16(raw.data());
  if ((h & 0xff00) == 0xb500) return true;  // push {..., lr}
  return raw.size() >= 4 && h == 0xe92d && (le16(raw.data() + 2) & 0x4000);
}

unsigned vector_load_end(std::string_view raw, unsigned rn) { return support::armv81m::vector_load_end(raw, rn); }

bool pads_pool(std::string_view raw, uint64_t at) {
  return at % 4 == 2 && raw.size() >= 2 && le16(raw.data()) == 0x46c0;
}

bool restores_frame(std::string_view raw) {
  if (raw.size() < 2) return false;
  const uint32_t h = le16(raw.data());
  if ((h & 0xff80) == 0xb000) return true;  // add sp, #n
  if (raw.size() < 4) return false;
  const uint32_t h2 = le16(raw.data() + 2);
  // Thumb-1 pops no lr: pop {rX}; mov lr, rX.
  if ((h & 0xff00) == 0xbc00 && (h & 0xff) && !(h & (h - 1) & 0xff) && (h2 & 0xff87) == 0x4686 &&
      (1u << bits(h2, 6, 3)) == (h & 0xff))
    return true;
  if (h == 0xe8bd) return (h2 & 0xc000) == 0x4000;  // ldmia.w sp!, {..., lr}
  return h == 0xf85d && h2 == 0xeb04;               // ldr.w lr, [sp], #4
}

bool pops_frame(std::string_view raw) {
  if (restores_frame(raw)) return true;
  const uint32_t h = le16(raw.data());
  if ((h & 0xff00) == 0xbd00) return true;                                   // pop {..., pc}
  return raw.size() >= 4 && h == 0xe8bd && (le16(raw.data() + 2) & 0x8000);  // ldmia.w sp!, {..., pc}
}

// Each linker's fill between input sections: GNU ld aligns Thumb code with nop (0xbf00, or the
// pre-Thumb-2 mov r8, r8) and zeros; ld.lld fills every gap of an executable section with its
// ARM trap word, 0xd4d4d4d4, which Thumb reads as a backward bmi and which no path ever runs.
bool padding(std::string_view raw, unsigned& size) {
  if (raw.size() < 2) return false;
  if (raw.size() >= 4 && (uint32_t(le16(raw.data())) << 16 | le16(raw.data() + 2)) == 0xf3af8000) {  // nop.w
    size = 4;
    return true;
  }
  const uint32_t h = le16(raw.data());
  size = 2;
  return h == 0 || h == 0xbf00 || h == 0x46c0 || h == 0xd4d4;
}

// GNU ld's zeros and ld.lld's trap; the nops come from assemblers too.
bool linker_fill(std::string_view raw) {
  if (raw.size() < 2) return false;
  const uint32_t h = le16(raw.data());
  return h == 0 || h == 0xd4d4;
}

namespace {
// An IT instruction makes up to four instructions after it conditional.
unsigned conditions(const cs_insn& in) {
  if (in.id != ARM_INS_IT) return 0;
  // Each decoded instruction takes one condition of the block; one inside another's block
  // may add its own to those left, so both count.
  const unsigned mask = in.bytes[0] & 0xf;
  return mask ? 4 - unsigned(__builtin_ctz(mask)) : 1;
}

// IT with a condition other than AL (whose forms with more than one instruction are
// unpredictable): capstone decodes it from its bits alone, outside another block.
unsigned opens_block(std::string_view raw, DInsn& d) {
  if (raw.size() < 2) return 0;
  const uint32_t h = le16(raw.data());
  if ((h & 0xff00) != 0xbf00 || !(h & 0xf) || bits(h, 7, 4) >= 14) return 0;
  d = DInsn{};
  d.size = 2;
  d.flow = Flow::Normal;
  d.it_count = uint8_t(4 - __builtin_ctz(h & 0xf));
  return d.it_count;
}

// Capstone decodes the classes of a plain flow alike inside an IT block and outside: the
// block only adds the condition and, to a 16-bit arithmetic, takes away its flag setting.
bool same_in_block(std::string_view raw, uint64_t addr, DInsn& d) {
  return from_bits(raw, addr, d, false) && d.flow == Flow::Normal;
}

// Armv8.1-M's own encodings first: the thumb classes read some of their units as no
// instruction, and capstone reads them as coprocessor forms or orr.
bool other_from_bits(std::string_view raw, uint64_t addr, DInsn& d, bool with_target) {
  if (!from_bits(raw, addr, d, with_target)) return false;
  // clang loads a vector's constant through adr.w as well as adr: the walker asks where to.
  if (d.size == 4 && d.flow == Flow::Normal && is_adr_w(raw)) literal(addr, raw, d);
  return true;
}
bool armv81m_from_bits(std::string_view raw, uint64_t addr, DInsn& d, bool with_target) {
  if (!support::armv81m::may_be_own(raw)) return other_from_bits(raw, addr, d, with_target);
  support::armv81m::Decoded x;
  if (!support::armv81m::decode(raw, addr, x, false)) return other_from_bits(raw, addr, d, with_target);
  d = DInsn{};
  d.size = x.size;
  switch (x.flow) {
    case support::armv81m::Flow::Jump:
      d.flow = Flow::Jump;
      break;
    case support::armv81m::Flow::CondJump:
      d.flow = Flow::CondJump;
      break;
    case support::armv81m::Flow::Return:
      d.flow = Flow::Ret;
      break;
    case support::armv81m::Flow::IndirectJump:
      d.flow = Flow::IndirectJump;
      break;
    case support::armv81m::Flow::Normal:
      d.flow = Flow::Normal;
      break;
  }
  if (with_target) d.target = x.target;
  return true;
}

DInsn classify(const cs_insn& in, uint64_t addr, DInsn d, const DetailedDecode& detailed) {
  std::string_view ops(in.op_str);
  if (support::armv81m::own_id(in.id)) {  // decoded inside an IT block
    armv81m_from_bits(std::string_view(reinterpret_cast<const char*>(in.bytes), in.size), addr, d, true);
    d.id = in.id;
    return d;
  }
  switch (in.id) {
    case ARM_INS_IT: {
      std::string_view mn(in.mnemonic);
      d.it_count = uint8_t(std::min<size_t>(4, mn.size() >= 2 ? mn.size() - 1 : 1));
      return d;
    }
    case ARM_INS_B:
    case ARM_INS_BL:
    case ARM_INS_CBZ:
    case ARM_INS_CBNZ: {
      const cs_insn* x = detailed(addr);
      const auto target = x ? immediate_target(x->detail->arm, ARM_OP_IMM) : std::nullopt;
      if (!target) {
        d.flow = Flow::Invalid;
        return d;
      }
      const cs_arm& m = x->detail->arm;
      d.target = *target;
      if (in.id == ARM_INS_BL)
        d.flow = Flow::Call;
      else if (in.id == ARM_INS_B)
        d.flow = (m.cc == ARM_CC_INVALID || m.cc == ARM_CC_AL) ? Flow::Jump : Flow::CondJump;
      else
        d.flow = Flow::CondJump;
      return d;
    }
    case ARM_INS_BLX:
      if (ops.starts_with("#")) {
        d.flow = Flow::Invalid;
        return d;
      }  // no ARM state on M-profile
      d.flow = Flow::IndirectCall;
      return d;
    case ARM_INS_BX:
      d.flow = ops == "lr" ? Flow::Ret : Flow::IndirectJump;
      return d;
    case ARM_INS_TBB:
    case ARM_INS_TBH:
      d.flow = Flow::TableJump;
      return d;
    case ARM_INS_UDF:
    case ARM_INS_TRAP:  // capstone's name of UDF #254, LLVM's trap
      d.flow = Flow::Trap;
      return d;
    case ARM_INS_POP:
      if (ops.find("pc") != std::string_view::npos) d.flow = Flow::Ret;
      return d;
    case ARM_INS_LDM:
      if (ops.find("pc") != std::string_view::npos) d.flow = ops.starts_with("sp") ? Flow::Ret : Flow::IndirectJump;
      return d;
    case ARM_INS_LDR:
    case ARM_INS_LDRD:
    case ARM_INS_LDRH:
    case ARM_INS_LDRB:
    case ARM_INS_LDRSH:
    case ARM_INS_LDRSB:
    case ARM_INS_VLDR: {
      if (ops.starts_with("pc,")) {
        if (ops.find("[pc,") != std::string_view::npos && ops.find("lsl #2") != std::string_view::npos)
          d.flow = Flow::TableJump;
        else if (ops.find("[sp]") != std::string_view::npos)
          d.flow = Flow::Ret;
        else
          d.flow = Flow::IndirectJump;
        return d;
      }
      auto lit = ops.find("[pc, #");
      if (lit == std::string_view::npos) lit = ops.find("[pc]");
      if (lit != std::string_view::npos) {
        const cs_insn* x = detailed(addr);
        if (!x) return d;
        const cs_arm& m = x->detail->arm;
        for (int i = 0; i < m.op_count; ++i) {
          if (m.operands[i].type != ARM_OP_MEM || m.operands[i].mem.base != ARM_REG_PC ||
              m.operands[i].mem.index != ARM_REG_INVALID)
            continue;
          d.target = ((addr + 4) & ~uint64_t{3}) + int64_t(m.operands[i].mem.disp);
          d.literal_size = (in.id == ARM_INS_LDRD)                             ? 8
                           : (in.id == ARM_INS_LDRH || in.id == ARM_INS_LDRSH) ? 2
                           : (in.id == ARM_INS_LDRB || in.id == ARM_INS_LDRSB) ? 1
                           : (in.id == ARM_INS_VLDR && ops[0] == 'd')          ? 8
                                                                               : 4;
        }
      }
      return d;
    }
    case ARM_INS_ADR:
      if (in.size == 2) literal(addr, std::string_view(reinterpret_cast<const char*>(in.bytes), 2), d);
      return d;
    case ARM_INS_MOV:
      if (ops.starts_with("pc,")) d.flow = ops == "pc, lr" ? Flow::Ret : Flow::IndirectJump;
      return d;
    case ARM_INS_ADD:
      if (ops.starts_with("pc,")) d.flow = Flow::TableJump;
      return d;
    case ARM_INS_SUB:
    case ARM_INS_ORR:
    case ARM_INS_AND:
    case ARM_INS_EOR:
      if (ops.starts_with("pc,")) d.flow = Flow::IndirectJump;
      return d;
    default:
      return d;
  }
}

bool unpack(uint64_t addr, std::string_view raw, bool opens_block, bool literal_load, DInsn& d) {
  if (literal_load) return literal(addr, raw, d);
  if (opens_block) {
    const uint32_t mask = le16(raw.data()) & 0xf;
    d.it_count = mask ? uint8_t(4 - __builtin_ctz(mask)) : 1;
    return true;
  }
  return branch_target(addr, raw, d);
}

// The linkers' far jumps to Thumb code, read back from their register jump at `at`:
//   ldr.w pc, [pc, #+-imm]                      (GNU ld's long-branch veneer)
//   movw rX, #lo; movt rX, #hi; bx rX           (ld.lld's absolute thunk)
//   movw rX, #lo; movt rX, #hi; add rX, pc; bx rX  (its position-independent thunk)
// and where the profile has neither (Armv6-M, GNU ld's Armv8-M Baseline veneers), through a
// low register saved around a literal load (`thumb1_jump`).
// The address must name Thumb code: a jump without the interworking bit faults on M-profile.
std::optional<uint64_t> thumb_code(uint64_t v) {
  if (!(v & 1)) return std::nullopt;
  return v & ~uint64_t{1};
}
std::optional<uint32_t> half_at(const CodeBytes& b, uint64_t a) {
  const std::string_view v = b(a, 2);
  if (v.size() != 2) return std::nullopt;
  return le16(v.data());
}
// movw/movt's 16-bit immediate into rd, or nothing when the pair at a is not that instruction.
std::optional<uint32_t> mov_imm16(const CodeBytes& b, uint64_t a, uint32_t first, unsigned rd) {
  const auto h1 = half_at(b, a), h2 = half_at(b, a + 2);
  if (!h1 || !h2 || (*h1 & 0xfbf0) != first || (*h2 & 0x8000) || bits(*h2, 11, 8) != rd) return std::nullopt;
  return bits(*h1, 3, 0) << 12 | bits(*h1, 10, 10) << 11 | bits(*h2, 14, 12) << 8 | bits(*h2, 7, 0);
}
// The literal that `ldr rS, [pc, #imm]` at a loads.
std::optional<uint32_t> literal_of(const CodeBytes& b, uint64_t a, unsigned rs) {
  const auto h = half_at(b, a);
  if (!h || (*h & 0xff00) != (0x4800 | rs << 8)) return std::nullopt;
  const std::string_view w = b(((a + 4) & ~uint64_t{3}) + bits(*h, 7, 0) * 4, 4);
  if (w.size() != 4) return std::nullopt;
  return le32(w.data());
}
// Thumb-1 far jumps, each through a scratch low register rS that the stack keeps meanwhile:
//   push {rS}; ldr rS, =X; mov ip, rS; pop {rS}; bx ip                (GNU ld)
//   push {rS}; ldr rS, =X-P; mov ip, pc; add ip, rS; pop {rS}; bx ip  (GNU ld, --pic-veneer)
//   push {rS}; ldr rS, =X-P; mov ip, rS; pop {rS}; add pc, ip         (ld.lld, position-independent)
//   push {rS, rT}; ldr rS, =X; str rS, [sp, #4]; pop {rS, pc}         (ld.lld: X replaces rT's slot)
//   push {rS, rT}; movs rS, #X[31:24]; lsls rS, rS, #8; adds rS, #X[23:16]; ... adds rS, #X[7:0];
//     str rS, [sp, #4]; pop {rS, pc}                                   (ld.lld, execute-only code)
// where P is the pc that the add reads.
std::optional<uint64_t> thumb1_jump(const CodeBytes& b, uint64_t at, uint32_t h) {
  auto is = [&](uint64_t a, uint32_t want) {
    const auto v = half_at(b, a);
    return v && *v == want;
  };
  if ((h & 0xff00) == 0xbd00 && std::has_single_bit(h & 0xff) && at >= 6) {  // pop {rS, pc}
    const unsigned rs = std::countr_zero(h & 0xff);
    // The pushed pair is rS and one register above it, whose slot (sp + 4) the address fills.
    auto pair_pushed_at = [&](uint64_t a) {
      const auto push = half_at(b, a);
      return push && (*push & 0xff00) == 0xb400 && std::popcount(*push & 0xff) == 2 &&
             std::countr_zero(*push & 0xff) == int(rs);
    };
    if (!is(at - 2, 0x9001 | rs << 8)) return std::nullopt;
    if (pair_pushed_at(at - 6)) {
      const auto v = literal_of(b, at - 4, rs);
      return v ? thumb_code(*v) : std::nullopt;
    }
    // The address built a byte at a time: movs, then three times lsls #8 and adds.
    if (at < 18 || !pair_pushed_at(at - 18)) return std::nullopt;
    const auto first = half_at(b, at - 16);
    if (!first || (*first & 0xff00) != (0x2000 | rs << 8)) return std::nullopt;
    uint32_t v = *first & 0xff;
    for (uint64_t a = at - 14; a < at - 2; a += 4) {
      const auto add = half_at(b, a + 2);
      if (!is(a, 0x0200 | rs << 3 | rs) || !add || (*add & 0xff00) != (0x3000 | rs << 8)) return std::nullopt;
      v = v << 8 | (*add & 0xff);
    }
    return thumb_code(v);
  }
  const bool add_pc = h == 0x44e7;                  // add pc, ip
  if (!add_pc && h != 0x4760) return std::nullopt;  // bx ip
  if (at < 8) return std::nullopt;
  const auto pop = half_at(b, at - 2);
  if (!pop || (*pop & 0xff00) != 0xbc00 || !std::has_single_bit(*pop & 0xff)) return std::nullopt;
  const unsigned rs = std::countr_zero(*pop & 0xff);
  uint64_t load = at - 6, pc = 0;
  if (!add_pc && is(at - 4, 0x4484 | rs << 3) && is(at - 6, 0x46fc)) {  // mov ip, pc; add ip, rS
    load = at - 8;
    pc = at - 6 + 4;
  } else if (!is(at - 4, 0x4684 | rs << 3)) {  // mov ip, rS
    return std::nullopt;
  } else if (add_pc) {
    pc = at + 4;
  }
  if (load < 2 || !is(load - 2, 0xb400 | 1u << rs)) return std::nullopt;
  const auto v = literal_of(b, load, rs);
  return v ? thumb_code(uint32_t(*v + pc)) : std::nullopt;
}
// movw rX, #lo followed within a few instructions by movt rX, #hi: clang loads a function's
// address so (the pairs of two registers interleaved) rather than from a literal.
void built_addresses(std::string_view code, uint64_t addr, std::vector<uint64_t>& out) {
  struct Run {
    std::string_view code;
    uint64_t addr;
  } run{code, addr};
  const CodeBytes b{[](const void* state, uint64_t a, size_t n) {
                      const Run& r = *static_cast<const Run*>(state);
                      if (a < r.addr || a - r.addr + n > r.code.size()) return std::string_view();
                      return r.code.substr(a - r.addr, n);
                    },
                    &run};
  constexpr uint64_t kReach = 16;  // the movt's distance from its movw, at most
  for (uint64_t a = addr; a + 8 <= addr + code.size(); a += 2) {
    const auto h1 = half_at(b, a), h2 = half_at(b, a + 2);
    if ((*h1 & 0xfbf0) != 0xf240 || (*h2 & 0x8000)) continue;
    const unsigned rd = bits(*h2, 11, 8);
    const auto lo = mov_imm16(b, a, 0xf240, rd);
    for (uint64_t t = a + 4; lo && t <= a + kReach; t += 2) {
      if (const auto hi = mov_imm16(b, t, 0xf2c0, rd)) {
        out.push_back(uint64_t(*hi) << 16 | *lo);
        break;
      }
    }
  }
}
std::optional<uint64_t> linker_jump(const CodeBytes& b, uint64_t at) {
  const auto h = half_at(b, at);
  if (!h) return std::nullopt;
  if ((*h & 0xff00) == 0xbd00 || *h == 0x44e7 || *h == 0x4760)
    if (const auto t = thumb1_jump(b, at, *h)) return t;
  if (*h == 0xf85f || *h == 0xf8df) {
    const auto h2 = half_at(b, at + 2);
    if (!h2 || (*h2 & 0xf000) != 0xf000) return std::nullopt;
    const uint64_t base = (at + 4) & ~uint64_t{3}, off = *h2 & 0xfff;
    const std::string_view w = b(*h == 0xf8df ? base + off : base - off, 4);
    if (w.size() != 4) return std::nullopt;
    return thumb_code(le32(w.data()));
  }
  if ((*h & 0xff87) != 0x4700 || at < 8) return std::nullopt;  // bx rX
  const unsigned rx = bits(*h, 6, 3);
  if (rx >= 13) return std::nullopt;
  uint64_t movw = at - 8, pc_add = 0;
  const auto add = half_at(b, at - 2);  // add rX, pc
  if (add && (*add & 0xff78) == 0x4478 && (bits(*add, 2, 0) | bits(*add, 7, 7) << 3) == rx && at >= 10) {
    movw = at - 10;
    pc_add = at - 2 + 4;
  }
  const auto lo = mov_imm16(b, movw, 0xf240, rx), hi = mov_imm16(b, movw + 4, 0xf2c0, rx);
  if (!lo || !hi) return std::nullopt;
  return thumb_code(uint32_t(*hi << 16 | *lo) + uint32_t(pc_add));
}
}  // namespace

// A function opens with its frame; no label is told by its first instruction. The code of a
// Cortex-M is all Thumb: a code pointer holds the interworking bit.
const CodeRules code_rules = {
    .padding = padding,
    .linker_fill = linker_fill,
    .opens_function = sets_up_frame,
    .sets_up_frame = sets_up_frame,
    .restores_frame = restores_frame,
    .pops_frame = pops_frame,
    .jump_pad = [](std::string_view) { return false; },
    .pointer_size = 4,
    .interworking_bit = true,
    .code_pointer = [](uint64_t v) { return (v & 1) != 0; },
    .relative_relocation = [](uint32_t type) { return type == R_ARM_RELATIVE; },
    .exception_index = true,
    .linker_veneer = [](const Image&, uint64_t, uint64_t) { return false; },
    .linker_jump = linker_jump,
    .built_addresses = built_addresses,
    .entry_gate = std::string_view("\x7f\xe9\x7f\xe9", 4),  // sg
    .cs_arch = CS_ARCH_ARM,
    .cs_mode = CS_MODE_THUMB | CS_MODE_MCLASS,
    .unit = 2,
    .from_bits = from_bits,
    .narrow_units = kFirstWide,
    .conditions = conditions,
    .opens_block = opens_block,
    .same_in_block = same_in_block,
    .classify = classify,
    .unpack = unpack,
};

namespace {
// Armv8.1-M's pointer authentication: a function that saves lr signs it first (pacbti or pac
// r12, lr, sp), so its frame opens with the signing, one instruction before the push.
bool signs_return(std::string_view raw) {
  if (raw.size() < 4 || le16(raw.data()) != 0xf3af) return false;
  const uint32_t h2 = le16(raw.data() + 2);
  return h2 == 0x800d || h2 == 0x801d;  // pacbti r12, lr, sp; pac r12, lr, sp
}
// And checks it last, once lr is back from the stack: aut r12, lr, sp closes the epilogue.
bool checks_return(std::string_view raw) {
  return raw.size() >= 4 && le16(raw.data()) == 0xf3af && le16(raw.data() + 2) == 0x802d;  // aut r12, lr, sp
}
}  // namespace

const CodeRules armv81m_code_rules = [] {
  CodeRules r = code_rules;
  r.opens_function = [](std::string_view raw) { return sets_up_frame(raw) || signs_return(raw); };
  r.sets_up_frame = r.opens_function;
  r.restores_frame = [](std::string_view raw) { return restores_frame(raw) || checks_return(raw); };
  r.pops_frame = [](std::string_view raw) { return pops_frame(raw) || checks_return(raw); };
  r.from_bits = armv81m_from_bits;
  r.unpack = [](uint64_t addr, std::string_view raw, bool opens_block, bool literal_load, DInsn& d) {
    support::armv81m::Decoded x;
    if (!opens_block && !literal_load && support::armv81m::decode(raw, addr, x, false)) {
      d.target = x.target;
      return true;
    }
    return unpack(addr, raw, opens_block, literal_load, d);
  };
  // Armv8.1-M's own encodings bypass capstone and its block state; clang's adr.w is a
  // literal of the walker's outside a block alone.
  r.same_in_block = [](std::string_view raw, uint64_t addr, DInsn& d) {
    support::armv81m::Decoded x;
    if (support::armv81m::decode(raw, addr, x, false) || is_adr_w(raw)) return false;
    return same_in_block(raw, addr, d);
  };
  r.armv81m = true;
  return r;
}();

}  // namespace pellam::cfg::thumb
