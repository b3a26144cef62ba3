#include "pellam/service/vorrel/cfg/arch_aarch64.h"

#include <elf.h>

#include <array>
#include <cstring>
#include <optional>

#include "pellam/service/vorrel/cfg/code_rules.h"

namespace pellam::cfg::a64 {

namespace {

constexpr uint32_t bits(uint32_t w, unsigned hi, unsigned lo) { return (w >> lo) & ((1u << (hi - lo + 1)) - 1); }
constexpr bool sf(uint32_t w) { return w >> 31; }

// N:immr:imms must make a bitmask: an element size the fields name, not all ones.
bool logical_imm(uint32_t w) {
  const uint32_t n = bits(w, 22, 22), imms = bits(w, 15, 10);
  if (!sf(w) && n) return false;
  const uint32_t len_bits = (n << 6) | (~imms & 0x3f);
  if (len_bits == 0) return false;
  const uint32_t levels = (1u << (31 - __builtin_clz(len_bits))) - 1;
  return levels != 0 && (imms & levels) != levels;
}
bool move_wide(uint32_t w) { return bits(w, 30, 29) != 1 && (sf(w) || bits(w, 22, 21) < 2); }
// N follows sf, and a 32-bit form's fields stay below 32.
bool bitfield(uint32_t w) {
  return bits(w, 30, 29) != 3 && bits(w, 22, 22) == uint32_t(sf(w)) &&
         (sf(w) || (bits(w, 21, 21) == 0 && bits(w, 15, 15) == 0));
}
bool extract(uint32_t w) {
  return bits(w, 30, 29) == 0 && bits(w, 21, 21) == 0 && bits(w, 22, 22) == uint32_t(sf(w)) &&
         (sf(w) || bits(w, 15, 15) == 0);
}
bool logical_reg(uint32_t w) { return sf(w) || bits(w, 15, 15) == 0; }
bool add_sub_reg(uint32_t w) { return bits(w, 23, 22) != 3 && (sf(w) || bits(w, 15, 15) == 0); }
bool add_sub_ext(uint32_t w) { return bits(w, 23, 22) == 0 && bits(w, 12, 10) <= 4; }
bool cond_compare(uint32_t w) { return bits(w, 29, 29) == 1 && bits(w, 10, 10) == 0 && bits(w, 4, 4) == 0; }
bool cond_select(uint32_t w) { return bits(w, 29, 29) == 0 && bits(w, 11, 11) == 0; }
bool one_source(uint32_t w) {
  const uint32_t op = bits(w, 12, 10);
  return op <= 5 && (sf(w) || op != 3);
}

// Size, V and opc of a single-register load or store name an instruction; `prefetch`: the
// form has a PRFM variant (size 3, opc 2).
bool load_store(uint32_t w, bool prefetch) {
  const uint32_t size = bits(w, 31, 30), opc = bits(w, 23, 22);
  if (bits(w, 26, 26)) return size == 0 || opc < 2;
  if (opc == 3) return size < 2;
  return !(size == 3 && opc == 2) || prefetch;
}
// Writing back the base into a register the instruction also transfers is unpredictable, and
// decoders differ on which forms they refuse: those words stay with capstone.
bool base_transferred(uint32_t w) {
  const uint32_t rn = bits(w, 9, 5);
  return rn != 31 && rn == bits(w, 4, 0);
}
bool load_store_prfm(uint32_t w) { return load_store(w, true); }
bool load_store_indexed(uint32_t w) { return load_store(w, false) && !base_transferred(w); }
bool load_store_regoff(uint32_t w) { return bits(w, 14, 14) == 1 && load_store(w, true); }
bool load_store_pair(uint32_t w) {
  const uint32_t opc = bits(w, 31, 30), rt2 = bits(w, 14, 10);
  if (opc == 3) return false;
  // A pair loaded into one register, or (with writeback) through one of its own: unpredictable.
  if (bits(w, 22, 22) && rt2 == bits(w, 4, 0)) return false;
  if (bits(w, 23, 23) && (base_transferred(w) || (bits(w, 9, 5) != 31 && bits(w, 9, 5) == rt2))) return false;
  if (bits(w, 26, 26) || opc != 1) return true;
  // LDPSW: loads only (the store encoding is STGP), and no non-temporal form.
  return bits(w, 22, 22) == 1 && bits(w, 24, 23) != 0;
}
bool load_literal(uint32_t w) { return !(bits(w, 31, 30) == 3 && bits(w, 26, 26)); }

// Most frequent first: each word is tried against them in turn.
constexpr std::array kClasses{
    WordClass{"ldr/str (unsigned offset)", 0x3b000000, 0x39000000, Flow::Normal, load_store_prfm},
    WordClass{"ldp/stp", 0x3a000000, 0x28000000, Flow::Normal, load_store_pair},
    WordClass{"add/sub (immediate)", 0x1f800000, 0x11000000, Flow::Normal, nullptr},
    WordClass{"bl", 0xfc000000, 0x94000000, Flow::Call, nullptr},
    WordClass{"logical (shifted register)", 0x1f000000, 0x0a000000, Flow::Normal, logical_reg},
    WordClass{"add/sub (shifted register)", 0x1f200000, 0x0b000000, Flow::Normal, add_sub_reg},
    WordClass{"adr, adrp", 0x1f000000, 0x10000000, Flow::Normal, nullptr, true},
    WordClass{"b", 0xfc000000, 0x14000000, Flow::Jump, nullptr},
    WordClass{"b.al, b.nv", 0xff00001e, 0x5400000e, Flow::Jump, nullptr},
    WordClass{"b.cond", 0xff000010, 0x54000000, Flow::CondJump, nullptr},
    WordClass{"cbz, cbnz", 0x7e000000, 0x34000000, Flow::CondJump, nullptr},
    WordClass{"tbz, tbnz", 0x7e000000, 0x36000000, Flow::CondJump, nullptr},
    WordClass{"move wide", 0x1f800000, 0x12800000, Flow::Normal, move_wide},
    WordClass{"ldur/stur", 0x3b200c00, 0x38000000, Flow::Normal, load_store_prfm},
    WordClass{"ldr/str (pre/post-index)", 0x3b200400, 0x38000400, Flow::Normal, load_store_indexed},
    WordClass{"ldr/str (register offset)", 0x3b200c00, 0x38200800, Flow::Normal, load_store_regoff},
    WordClass{"ldr (literal)", 0x3b000000, 0x18000000, Flow::Normal, load_literal, true},
    WordClass{"csel family", 0x1fe00000, 0x1a800000, Flow::Normal, cond_select},
    WordClass{"ccmp, ccmn", 0x1fe00000, 0x1a400000, Flow::Normal, cond_compare},
    WordClass{"logical (immediate)", 0x1f800000, 0x12000000, Flow::Normal, logical_imm},
    WordClass{"bitfield", 0x1f800000, 0x13000000, Flow::Normal, bitfield},
    WordClass{"extr", 0x1f800000, 0x13800000, Flow::Normal, extract},
    WordClass{"add/sub (extended register)", 0x1f200000, 0x0b200000, Flow::Normal, add_sub_ext},
    WordClass{"adc, sbc", 0x1fe0fc00, 0x1a000000, Flow::Normal, nullptr},
    WordClass{"madd, msub", 0x7fe00000, 0x1b000000, Flow::Normal, nullptr},
    WordClass{"smaddl, umaddl", 0xff600000, 0x9b200000, Flow::Normal, nullptr},
    WordClass{"udiv, sdiv", 0x7fe0f800, 0x1ac00800, Flow::Normal, nullptr},
    WordClass{"lslv, lsrv, asrv, rorv", 0x7fe0f000, 0x1ac02000, Flow::Normal, nullptr},
    WordClass{"rbit, rev, clz, cls", 0x7fffe000, 0x5ac00000, Flow::Normal, one_source},
    WordClass{"ret", 0xfffffc1f, 0xd65f0000, Flow::Ret, nullptr},
    WordClass{"retaa, retab", 0xfffffbff, 0xd65f0bff, Flow::Ret, nullptr},
    WordClass{"br", 0xfffffc1f, 0xd61f0000, Flow::IndirectJump, nullptr},
    WordClass{"blr", 0xfffffc1f, 0xd63f0000, Flow::IndirectCall, nullptr},
    WordClass{"braaz, brabz", 0xfffff81f, 0xd61f081f, Flow::IndirectJump, nullptr},
    WordClass{"blraaz, blrabz", 0xfffff81f, 0xd63f081f, Flow::IndirectCall, nullptr},
    WordClass{"braa, brab", 0xfffff800, 0xd71f0800, Flow::IndirectJump, nullptr},
    WordClass{"blraa, blrab", 0xfffff800, 0xd73f0800, Flow::IndirectCall, nullptr},
    WordClass{"eret", 0xffffffff, 0xd69f03e0, Flow::Ret, nullptr},
    WordClass{"hint (nop, pac, bti)", 0xfffff01f, 0xd503201f, Flow::Normal, nullptr},
    WordClass{"brk", 0xffe0001f, 0xd4200000, Flow::Trap, nullptr},
    WordClass{"hlt", 0xffe0001f, 0xd4400000, Flow::Trap, nullptr},
    WordClass{"udf", 0xffff0000, 0x00000000, Flow::Trap, nullptr},
    WordClass{"svc", 0xffe0001f, 0xd4000001, Flow::Normal, nullptr},
};

int64_t sext(uint64_t v, unsigned n) { return int64_t(v << (64 - n)) >> (64 - n); }

}  // namespace

std::span<const WordClass> classes() { return kClasses; }

std::optional<Flow> flow_from_bits(uint32_t w) {
  const WordClass* c = claim(kClasses, w);
  return c ? std::optional<Flow>(c->flow) : std::nullopt;
}

namespace {
constexpr bool is_adr(uint32_t w) { return (w & 0x1f000000) == 0x10000000; }
constexpr bool is_b_bl(uint32_t w) { return (w & 0x7c000000) == 0x14000000; }
constexpr bool is_tbz(uint32_t w) { return (w & 0x7e000000) == 0x36000000; }
}  // namespace

bool same_anywhere(uint32_t w) {
  const WordClass* c = claim(kClasses, w);
  return c && !c->literal && !is_direct(c->flow);
}

bool names_relative(uint32_t w) {
  const WordClass* c = claim(kClasses, w);
  return c && (c->literal || is_direct(c->flow));
}

uint32_t offset_bits(uint32_t w) {
  if (is_adr(w)) return 0x60ffffe0;  // immlo, immhi
  if (is_b_bl(w)) return 0x03ffffff;
  if (is_tbz(w)) return 0x0007ffe0;
  return 0x00ffffe0;  // b.cond, cbz, cbnz, literal loads: imm19
}

uint64_t relative_target(uint32_t w, uint64_t addr) {
  if (is_adr(w)) {
    const int64_t imm = sext(bits(w, 23, 5) << 2 | bits(w, 30, 29), 21);
    return w >> 31 ? (addr & ~uint64_t{0xfff}) + uint64_t(imm * 4096) : addr + uint64_t(imm);
  }
  return branch_target(w, addr);  // a literal load's imm19 counts words as b.cond's does
}

namespace {
// data_references(), or with `values_only` the addresses that adrp and add alone form.
void named_addresses(std::string_view code, uint64_t addr, std::vector<uint64_t>& out, bool values_only) {
  const size_t n = code.size() / 4;
  auto word = [&](size_t i) {
    uint32_t w = 0;
    for (size_t k = 0; k < 4; ++k) w |= uint32_t(uint8_t(code[i * 4 + k])) << (8 * k);
    return w;
  };
  for (size_t i = 0; i < n; ++i) {
    const uint32_t w = word(i);
    if (!is_adr(w)) continue;
    const uint64_t at = addr + i * 4, named = relative_target(w, at);
    if (!(w >> 31)) {
      if (!values_only) out.push_back(named);
      continue;
    }
    // adrp names a page: the words that add the offset into it follow within a few.
    const uint32_t rd = w & 0x1f;
    for (size_t k = i + 1; k < n && k <= i + 8; ++k) {
      const uint32_t x = word(k);
      if (bits(x, 9, 5) != rd) continue;
      if ((x & 0xff800000) == 0x91000000) {  // add xD, xN, #imm{, lsl #12}
        out.push_back(named + (uint64_t(bits(x, 21, 10)) << (bits(x, 22, 22) * 12)));
        if ((x & 0x1f) == rd) break;
      } else if (!values_only && (x & 0x3b000000) == 0x39000000) {  // load or store, unsigned offset
        // The offset counts units of the access: its size, or 16 bytes for a q register.
        const uint32_t scale = bits(x, 26, 26) && bits(x, 23, 23) ? 4 : bits(x, 31, 30);
        out.push_back(named + (uint64_t(bits(x, 21, 10)) << scale));
        if (!bits(x, 26, 26) && bits(x, 23, 22) != 0 && (x & 0x1f) == rd) break;  // loaded over
      }
    }
  }
}
}  // namespace

void data_references(std::string_view code, uint64_t addr, std::vector<uint64_t>& out) {
  named_addresses(code, addr, out, false);
}

void formed_addresses(std::string_view code, uint64_t addr, std::vector<uint64_t>& out) {
  named_addresses(code, addr, out, true);
}

// The register-offset class of loads and stores, not a vector register (V), not a store (opc 0).
bool indexed_load(uint32_t w) { return (w & 0x3f200c00) == 0x38200800 && bits(w, 23, 22) != 0; }

uint64_t branch_target(uint32_t w, uint64_t addr) {
  if (is_b_bl(w)) return addr + uint64_t(sext(w & 0x03ffffff, 26) * 4);
  if (is_tbz(w)) return addr + uint64_t(sext(bits(w, 18, 5), 14) * 4);
  return addr + uint64_t(sext(bits(w, 23, 5), 19) * 4);
}

bool kept_across_calls(int reg) { return reg >= 19 && reg <= 29; }

bool scaled_index(const cs_insn& x) {
  const cs_arm64& m = x.detail->arm64;
  if (m.op_count != 2 || m.operands[0].type != ARM64_OP_REG || m.operands[1].type != ARM64_OP_MEM) return false;
  unsigned size = 8;
  switch (x.id) {
    case ARM64_INS_LDRB:
    case ARM64_INS_LDRSB:
      return true;
    case ARM64_INS_LDRH:
    case ARM64_INS_LDRSH:
      size = 2;
      break;
    case ARM64_INS_LDRSW:
      size = 4;
      break;
    default:
      if (m.operands[0].reg >= ARM64_REG_W0 && m.operands[0].reg <= ARM64_REG_W30) size = 4;
  }
  return (1u << m.operands[1].shift.value) == size;
}

int reg_number(unsigned r) {
  if (r >= ARM64_REG_W0 && r <= ARM64_REG_W30) return int(r - ARM64_REG_W0);
  if (r >= ARM64_REG_X0 && r <= ARM64_REG_X28) return int(r - ARM64_REG_X0);
  if (r == ARM64_REG_X29) return 29;
  if (r == ARM64_REG_X30) return 30;
  return -1;
}

namespace {

// The registers an instruction writes (an operand written, or a base written back).
uint32_t written(const cs_insn& in) {
  uint32_t out = written_registers(in.detail->arm64, ARM64_OP_REG, ARM64_OP_MEM, reg_number);
  // A call leaves the caller-saved registers unknown.
  if (in.id == ARM64_INS_BL || in.id == ARM64_INS_BLR) out |= 0x4007ffffu;
  return out;
}

Cond cond_of(arm64_cc cc) {
  switch (cc) {
    case ARM64_CC_HS:
      return Cond::HS;
    case ARM64_CC_LO:
      return Cond::LO;
    case ARM64_CC_HI:
      return Cond::HI;
    case ARM64_CC_LS:
      return Cond::LS;
    default:
      return Cond::Other;
  }
}

}  // namespace

std::vector<IndexStep> index_steps(std::span<const cs_insn* const> win, uint64_t until) {
  std::vector<IndexStep> out;
  for (size_t i = 0; i < win.size(); ++i) {
    const cs_insn& in = *win[i];
    const cs_arm64& m = in.detail->arm64;
    const uint64_t next = i + 1 < win.size() ? win[i + 1]->address : until;
    if (in.id == ARM64_INS_B && m.cc != ARM64_CC_INVALID && m.cc != ARM64_CC_AL && m.op_count == 1 &&
        m.operands[0].type == ARM64_OP_IMM) {
      // The path went on at the branch's target, or past it.
      const Cond c = cond_of(m.cc);
      out.push_back({.kind = IndexStep::Leave, .cond = uint64_t(m.operands[0].imm) == next ? invert(c) : c});
      continue;
    }
    IndexInsn x;
    for (int k = 0; k < m.op_count && k < 4; ++k) {
      const cs_arm64_op& op = m.operands[k];
      if (op.type == ARM64_OP_REG) x.reg[size_t(k)] = reg_number(op.reg);
      if (op.type == ARM64_OP_IMM && op.imm >= 0 && op.shift.type == ARM64_SFT_INVALID)
        x.imm[size_t(k)] = uint64_t(op.imm);
    }
    x.plain1 =
        m.op_count < 2 || (m.operands[1].shift.type == ARM64_SFT_INVALID && m.operands[1].ext == ARM64_EXT_INVALID);
    x.sets_flags = m.update_flags;
    x.written = written(in);
    switch (in.id) {
      case ARM64_INS_CMP:
        x.op = m.op_count == 2 ? IndexInsn::Compare : IndexInsn::Other;
        break;
      case ARM64_INS_MOV:
        x.op = m.op_count == 2 ? IndexInsn::Move : IndexInsn::Other;
        break;
      case ARM64_INS_LSR:
        x.op = m.op_count == 3 ? IndexInsn::ShiftRight : IndexInsn::Other;
        break;
      case ARM64_INS_AND:
        x.op = m.op_count == 3 ? IndexInsn::And : IndexInsn::Other;
        break;
      case ARM64_INS_UBFX:
        x.op = m.op_count == 4 ? IndexInsn::BitField : IndexInsn::Other;
        break;
      case ARM64_INS_CSEL:
        x.op = m.op_count == 3 ? IndexInsn::Select : IndexInsn::Other;
        x.cond = cond_of(m.cc);
        break;
      default:
        break;
    }
    add_index_steps(x, out);
  }
  return out;
}

bool sets_up_frame(uint32_t w) {
  return w == 0xd503233f || w == 0xd503237f  // paciasp, pacibsp
         || (w & 0xffc003e0) == 0xa98003e0   // stp xA, xB, [sp, #-n]!
         || (w & 0xff8003ff) == 0xd10003ff;  // sub sp, sp, #n
}

bool opens_function(uint32_t w) { return sets_up_frame(w) || w == 0xd503245f || w == 0xd50324df; }

bool jump_pad(uint32_t w) { return w == 0xd503249f; }

bool restores_frame(uint32_t w) {
  if (w == 0xd50323bf || w == 0xd50323ff) return true;  // autiasp, autibsp
  if ((w & 0xff8003ff) == 0x910003ff) return true;      // add sp, sp, #n
  // ldp xA, xB, [sp], #n with x30 as either register
  if ((w & 0xffc003e0) == 0xa8c003e0) return bits(w, 4, 0) == 30 || bits(w, 14, 10) == 30;
  return (w & 0xffe00fff) == 0xf84007fe;  // ldr x30, [sp], #n
}

bool padding(uint32_t w) { return w == 0 || w == 0xd503201f; }
// Both linkers' zeros; the nop comes from assemblers too.
bool linker_fill(uint32_t w) { return w == 0; }

namespace {
// The linker's stubs at the end of a code section, read from the image.
std::optional<uint32_t> word_at(const Image& image, uint64_t a) {
  const std::string_view b = image.bytes(a, 4);
  if (b.size() != 4) return std::nullopt;
  return le32(b.data());
}
std::optional<uint64_t> b_target(std::optional<uint32_t> w, uint64_t at) {
  if (!w || !is_b_bl(*w) || (*w & 0x80000000u)) return std::nullopt;  // B imm26
  return branch_target(*w, at);
}
bool padding_at(const Image& image, uint64_t a) {
  const auto w = word_at(image, a);
  return w && padding(*w);
}

// The erratum-843419 veneer: the load or store moved out of an ADRP sequence, then a branch
// back to the instruction after its place, which holds a branch here or, when the linker
// could mend the sequence in place, still the same load or store.
bool erratum_veneer(const Image& image, uint64_t a) {
  const auto w0 = word_at(image, a), w1 = word_at(image, a + 4);
  if (!w0 || !w1 || (*w0 & 0x0a000000u) != 0x08000000u) return false;  // loads and stores
  const auto back = b_target(w1, a + 4);
  if (!back) return false;
  const auto site = word_at(image, *back - 4);
  return site && (*site == *w0 || b_target(site, *back - 4) == a);
}

// A branch over a run of such veneers and padding, which the linker puts in front of them at
// the end of the code in case the code before falls through.
bool branch_over_veneers(const Image& image, uint64_t a) {
  const auto end = b_target(word_at(image, a), a);
  if (!end || *end <= a + 4) return false;
  bool veneer = false;
  for (uint64_t p = a + 4; p < *end;) {
    if (padding_at(image, p)) {
      p += 4;
    } else if (erratum_veneer(image, p)) {
      veneer = true;
      p += 8;
    } else {
      return false;
    }
  }
  return veneer;
}

// Whether the code at `a` lies in such a run, its branch included: a veneer alone might be a
// piece of a compiled function that jumps back into it.
bool in_veneer_run(const Image& image, uint64_t a) {
  constexpr uint64_t kFarthest = 4096;  // a few veneers and their alignment
  for (uint64_t p = a; p + kFarthest > a && p >= 4;) {
    if (branch_over_veneers(image, p)) return true;
    if (p != a && !padding_at(image, p) && !erratum_veneer(image, p)) return false;
    if (padding_at(image, p - 4))
      p -= 4;
    else if (p >= 8 && erratum_veneer(image, p - 8))
      p -= 8;
    else if (b_target(word_at(image, p - 4), p - 4))
      p -= 4;
    else
      return false;
  }
  return false;
}

bool linker_veneer(const Image& image, uint64_t addr, uint64_t size) {
  return (size == 4 && branch_over_veneers(image, addr)) ||
         (size == 8 && erratum_veneer(image, addr) && in_veneer_run(image, addr));
}

// The linkers' far jumps, read back from their `br xN` at `at`:
//   adrp xN, T; add xN, xN, #:lo12:T; br xN     (GNU ld's veneer, ld.lld's ADRP thunk)
//   ldr xN, L; br xN; L: .quad T                (ld.lld's absolute thunk)
std::optional<uint64_t> word_in(const CodeBytes& b, uint64_t a) {
  const std::string_view v = b(a, 4);
  if (v.size() != 4) return std::nullopt;
  return le32(v.data());
}
std::optional<uint64_t> linker_jump(const CodeBytes& b, uint64_t at) {
  const auto br = word_in(b, at);
  if (!br || (*br & 0xfffffc1f) != 0xd61f0000 || at < 8) return std::nullopt;
  const uint32_t n = bits(uint32_t(*br), 9, 5);
  const auto prev = word_in(b, at - 4);
  if (!prev) return std::nullopt;
  const uint32_t p = uint32_t(*prev);
  if ((p & 0xff000000) == 0x58000000 && bits(p, 4, 0) == n) {  // ldr xN, literal
    const int64_t off = int64_t(int32_t(bits(p, 23, 5) << 13) >> 11);
    const std::string_view q = b(at - 4 + uint64_t(off), 8);
    if (q.size() != 8) return std::nullopt;
    return uint64_t(le32(q.data())) | uint64_t(le32(q.data() + 4)) << 32;
  }
  // add xN, xN, #imm12 (unshifted), behind adrp xN
  if ((p & 0xffc00000) != 0x91000000 || bits(p, 4, 0) != n || bits(p, 9, 5) != n) return std::nullopt;
  const auto first = word_in(b, at - 8);
  if (!first || (*first & 0x9f000000) != 0x90000000 || bits(uint32_t(*first), 4, 0) != n) return std::nullopt;
  const uint32_t a = uint32_t(*first);
  const int64_t pages = int64_t(int32_t((bits(a, 23, 5) << 2 | bits(a, 30, 29)) << 11) >> 11);
  return ((at - 8) & ~uint64_t{0xfff}) + uint64_t(pages * 4096) + bits(p, 21, 10);
}

// AArch64: the branches' fixed encodings give target and condition; the rest goes by id.
DInsn classify(const cs_insn& in, uint64_t addr, DInsn d, const DetailedDecode&) {
  switch (in.id) {
    case ARM64_INS_B:
    case ARM64_INS_BL:
    case ARM64_INS_CBZ:
    case ARM64_INS_CBNZ:
    case ARM64_INS_TBZ:
    case ARM64_INS_TBNZ: {
      // The fixed encodings give target and condition without a second, detailed decode.
      uint32_t w = 0;
      std::memcpy(&w, in.bytes, 4);
      if ((w & 0x7c000000) == 0x14000000)  // B, BL
        d.flow = (w & 0x80000000) ? Flow::Call : Flow::Jump;
      else if ((w & 0xff000010) == 0x54000000)  // B.cond
        d.flow = (w & 0xe) == 0xe ? Flow::Jump : Flow::CondJump;
      else if ((w & 0x7c000000) == 0x34000000)  // CBZ, CBNZ, TBZ, TBNZ
        d.flow = Flow::CondJump;
      else
        d.flow = Flow::Invalid;
      if (d.flow != Flow::Invalid) d.target = branch_target(w, addr);
      return d;
    }
    case ARM64_INS_BR:
    case ARM64_INS_BRAA:
    case ARM64_INS_BRAAZ:
    case ARM64_INS_BRAB:
    case ARM64_INS_BRABZ:
      d.flow = Flow::IndirectJump;
      return d;
    case ARM64_INS_BLR:
    case ARM64_INS_BLRAA:
    case ARM64_INS_BLRAAZ:
    case ARM64_INS_BLRAB:
    case ARM64_INS_BLRABZ:
      d.flow = Flow::IndirectCall;
      return d;
    case ARM64_INS_RET:
    case ARM64_INS_RETAA:
    case ARM64_INS_RETAB:
    case ARM64_INS_ERET:
      d.flow = Flow::Ret;
      return d;
    case ARM64_INS_BRK:
    case ARM64_INS_HLT:
    case ARM64_INS_UDF:
      d.flow = Flow::Trap;
      return d;
    default:
      return d;
  }
}

bool from_bits_at(std::string_view raw, uint64_t addr, DInsn& d, bool) {
  if (raw.size() < 4) return false;
  const uint32_t w = le32(raw.data());
  const auto flow = flow_from_bits(w);
  if (!flow) return false;
  d = DInsn{};
  d.size = 4;
  d.flow = *flow;
  if (is_direct(*flow)) d.target = branch_target(w, addr);
  return true;
}

// Only a direct branch needs more than the cache keeps: its target.
bool unpack(uint64_t addr, std::string_view raw, bool, bool, DInsn& d) {
  d.target = branch_target(le32(raw.data()), addr);
  return true;
}

// The rules read the word at the address; none where the code ends before it.
template <bool (*rule)(uint32_t)>
bool on_word(std::string_view raw) {
  if (raw.size() < 4) return false;
  uint32_t w = 0;
  for (size_t i = 0; i < 4; ++i) w |= uint32_t(uint8_t(raw[i])) << (8 * i);
  return rule(w);
}
bool fill_at(std::string_view raw, unsigned& size) {
  size = 4;
  return on_word<padding>(raw);
}
}  // namespace

const CodeRules code_rules = {
    .padding = fill_at,
    .linker_fill = on_word<linker_fill>,
    .opens_function = on_word<opens_function>,
    .sets_up_frame = on_word<sets_up_frame>,
    .restores_frame = on_word<restores_frame>,
    .pops_frame = on_word<restores_frame>,
    .jump_pad = on_word<jump_pad>,
    .pointer_size = 8,
    .interworking_bit = false,
    .code_pointer = [](uint64_t v) { return (v & 3) == 0; },
    .formed_addresses = formed_addresses,
    .relative_relocation = [](uint32_t type) { return type == R_AARCH64_RELATIVE; },
    .exception_index = false,
    .linker_veneer = linker_veneer,
    .linker_jump = linker_jump,
    .cs_arch = CS_ARCH_ARM64,
    .cs_mode = CS_MODE_ARM,
    .unit = 4,
    .from_bits = from_bits_at,
    .narrow_units = 0,
    .conditions = nullptr,
    .classify = classify,
    .unpack = unpack,
};

}  // namespace pellam::cfg::a64
