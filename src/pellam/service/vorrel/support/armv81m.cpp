#include "pellam/service/vorrel/support/armv81m.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace pellam::support::armv81m {
namespace {

constexpr uint32_t bits(uint32_t u, unsigned hi, unsigned lo) { return (u >> lo) & ((1u << (hi - lo + 1)) - 1); }
uint32_t le16(const char* p) { return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8; }

// Capstone's spelling, so that these lines read like the others of a listing.
const char* const kRegs[16] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7",
                               "r8", "sb", "sl", "fp", "ip", "sp", "lr", "pc"};
const char* const kConds[16] = {"eq", "ne", "hs", "lo", "mi", "pl", "vs", "vc",
                                "hi", "ls", "ge", "lt", "gt", "le", "al", "<und>"};

std::string imm(int64_t v) {
  char b[32];
  const uint64_t m = v < 0 ? uint64_t(-v) : uint64_t(v);
  std::snprintf(b, sizeof b, m > 9 ? "#%s0x%llx" : "#%s%llu", v < 0 ? "-" : "", (unsigned long long)m);
  return b;
}
std::string address(uint64_t a) {
  char b[32];
  std::snprintf(b, sizeof b, "#0x%llx", (unsigned long long)a);
  return b;
}
std::string reg(uint32_t r) { return kRegs[r & 15]; }
// csel's zero register: r15 there reads as zero.
std::string zr(uint32_t r) { return r == 15 ? "zr" : reg(r); }

void regs(Decoded& d, std::initializer_list<uint32_t> rs, uint8_t written) {
  d.reg_count = 0;
  for (uint32_t r : rs) d.regs[d.reg_count++] = uint8_t(r);
  d.written = written;
}

// dls, wls, le, dlstp, wlstp, letp, lctp, vctp: hw1 F0xx with a second halfword that is no
// branch or call.
bool loops(uint32_t h1, uint32_t h2, uint64_t addr, Decoded& d, bool text) {
  if ((h1 & 0xff80) != 0xf000) return false;
  const uint32_t kind = bits(h1, 6, 4), rn = bits(h1, 3, 0);
  if (kind > 4) return false;
  static const char* const kSizes[4] = {".8", ".16", ".32", ".64"};
  d.size = 4;
  if (h2 == 0xe001) {
    if (kind <= 3 && rn == 15) {
      if (kind != 0) return false;
      d.id = kLoopClear;
      if (text) d.mnemonic = "lctp";
      return true;
    }
    if (rn == 15 || rn == 13) return false;
    d.id = kLoopStart;
    regs(d, {14, rn}, 1);
    if (text) {
      d.mnemonic = kind == 4 ? "dls" : std::string("dlstp") + kSizes[kind];
      d.op_str = "lr, " + reg(rn);
    }
    return true;
  }
  if (h2 == 0xe801 && kind <= 3 && rn != 15 && rn != 13) {
    d.id = kVector;
    regs(d, {rn}, 0);
    if (text) {
      d.mnemonic = std::string("vctp") + kSizes[kind];
      d.op_str = reg(rn);
    }
    return true;
  }
  if ((h2 & 0xf001) != 0xc001) return false;
  const uint64_t off = uint64_t(bits(h2, 10, 1)) << 2 | uint64_t(bits(h2, 11, 11)) << 1;
  if (rn == 15) {  // the loop's end: back
    if (kind > 2) return false;
    d.id = kind == 2 ? kLoopEndAlways : kLoopEnd;
    d.flow = kind == 2 ? Flow::Jump : Flow::CondJump;
    d.target = uint32_t(addr + 4 - off);
    regs(d, {14}, kind == 2 ? 0 : 1);
    if (text) {
      d.mnemonic = kind == 1 ? "letp" : "le";
      d.op_str = (kind == 2 ? "" : "lr, ") + address(d.target);
    }
    return true;
  }
  if (rn == 13) return false;
  d.id = kWhileLoopStart;
  d.flow = Flow::CondJump;
  d.target = uint32_t(addr + 4 + off);
  regs(d, {14, rn}, 1);
  if (text) {
    d.mnemonic = kind == 4 ? "wls" : std::string("wlstp") + kSizes[kind];
    d.op_str = "lr, " + reg(rn) + ", " + address(d.target);
  }
  return true;
}

// csel, csinc, csinv, csneg with their aliases: EA5n over 10 op Rd cond Rm (orr.w there
// leaves bit 15 clear).
bool selects(uint32_t h1, uint32_t h2, Decoded& d, bool text) {
  if ((h1 & 0xfff0) != 0xea50 || bits(h2, 15, 14) != 2) return false;
  const uint32_t rn = bits(h1, 3, 0), op = bits(h2, 13, 12), rd = bits(h2, 11, 8), cond = bits(h2, 7, 4),
                 rm = bits(h2, 3, 0);
  if (rd == 13 || rd == 15 || rn == 13 || rm == 13) return false;
  d.size = 4;
  d.id = kSelect;
  regs(d, {rd, rn, rm}, 1);
  if (!text) return true;
  static const char* const kNames[4] = {"csel", "csinc", "csinv", "csneg"};
  static const char* const kSame[4] = {"", "cinc", "cinv", "cneg"};
  static const char* const kZero[4] = {"", "cset", "csetm", ""};
  const char* inverted = kConds[cond ^ 1];
  if (op != 0 && rn == rm && rn == 15 && *kZero[op]) {
    d.mnemonic = kZero[op];
    d.op_str = reg(rd) + ", " + inverted;
  } else if (op != 0 && rn == rm && rn != 15) {
    d.mnemonic = kSame[op];
    d.op_str = reg(rd) + ", " + reg(rn) + ", " + inverted;
  } else {
    d.mnemonic = kNames[op];
    d.op_str = reg(rd) + ", " + zr(rn) + ", " + zr(rm) + ", " + kConds[cond];
  }
  return true;
}

// The long shifts: EA5x with bit 8 set, Rda's high half (or all of a 32-bit Rda) and the
// shift by a register (Rm in bits 15:12, low byte x0x0 1101) or an immediate (bit 15 clear,
// low nibble 1111). The bits each form fixes are checked, and sp or pc where a register goes
// is UNPREDICTABLE: such a word is left to the other readings (an orr.w, a csel, data).
bool shifts(uint32_t h1, uint32_t h2, Decoded& d, bool text) {
  if ((h1 & 0xfff0) != 0xea50 || !bits(h2, 8, 8)) return false;
  const uint32_t low = bits(h2, 3, 0);
  const bool by_reg = low == 0xd;
  if (!by_reg && (low != 0xf || bits(h2, 15, 15))) return false;
  const uint32_t op = bits(h2, 5, 4), rm = bits(h2, 15, 12);
  if (by_reg && ((op != 0 && op != 2) || rm == 13 || rm == 15)) return false;
  const uint32_t amount = bits(h2, 14, 12) << 2 | bits(h2, 7, 6);
  if (bits(h2, 11, 8) == 0xf) {  // 32 bits: Rda whole in hw1
    const uint32_t rda = bits(h1, 3, 0);
    if (rda == 13 || rda == 15 || (by_reg && bits(h2, 7, 6))) return false;
    d.size = 4;
    d.id = kLongShift;
    static const char* const kImm[4] = {"uqshl", "urshr", "srshr", "sqshl"};
    regs(d, by_reg ? std::initializer_list<uint32_t>{rda, rm} : std::initializer_list<uint32_t>{rda}, 1);
    if (text) {
      d.mnemonic = by_reg ? (op == 0 ? "uqrshl" : "sqrshr") : kImm[op];
      d.op_str = reg(rda) + ", " + (by_reg ? reg(rm) : imm(amount ? amount : 32));
    }
    return true;
  }
  const uint32_t lo = bits(h1, 3, 1) << 1, hi = bits(h2, 11, 9) << 1 | 1;
  const bool saturating = bits(h1, 0, 0);
  if (hi == 13) return false;
  const char* name;
  if (by_reg) {
    // Bit 7 of the saturating forms picks #48 or #64; every other bit of the byte is fixed.
    if (bits(h2, 6, 6) || (!saturating && bits(h2, 7, 7))) return false;
    name = saturating ? (op == 0 ? "uqrshll" : "sqrshrl") : (op == 0 ? "lsll" : "asrl");
  } else {
    static const char* const kPlain[4] = {"lsll", "lsrl", "asrl", nullptr};
    static const char* const kSat[4] = {"uqshll", "urshrl", "srshrl", "sqshll"};
    name = saturating ? kSat[op] : kPlain[op];
    if (!name) return false;
  }
  d.size = 4;
  d.id = kLongShift;
  regs(d, by_reg ? std::initializer_list<uint32_t>{lo, hi, rm} : std::initializer_list<uint32_t>{lo, hi}, 2);
  if (text) {
    d.mnemonic = name;
    d.op_str = reg(lo) + ", " + reg(hi) + ", ";
    if (by_reg && saturating) d.op_str += (bits(h2, 7, 7) ? "#48, " : "#64, ");
    d.op_str += by_reg ? reg(rm) : imm(amount ? amount : 32);
  }
  return true;
}

// clrm: ldm.w with pc as its base, which ldm cannot have; bit 15 of the list is APSR.
bool clear_registers(uint32_t h1, uint32_t h2, Decoded& d, bool text) {
  if (h1 != 0xe89f || bits(h2, 13, 13) || !h2) return false;
  d.size = 4;
  d.id = kClearRegisters;
  if (!text) return true;
  d.mnemonic = "clrm";
  d.op_str = "{";
  for (uint32_t r = 0; r < 16; ++r)
    if ((h2 >> r) & 1) d.op_str += (d.op_str.size() > 1 ? ", " : "") + (r == 15 ? std::string("apsr") : reg(r));
  d.op_str += "}";
  return true;
}

std::string memory(uint32_t rn, int64_t off, bool pre, bool writeback) {
  if (!pre) return "[" + reg(rn) + "], " + imm(off);
  std::string s = "[" + reg(rn);
  if (off != 0 || writeback) s += ", " + imm(off);
  return s + (writeback ? "]!" : "]");
}

// The registers of vmsr, vmrs and the system register vldr and vstr that capstone does not
// name, by their 4-bit number (objdump's spelling; "" where there is none).
const char* system_register(uint32_t r, bool move) {
  switch (r) {
    case 0x2:
      return "fpscr_nzcvqc";
    case 0xc:
      return "vpr";
    case 0xd:
      return "p0";
    case 0xe:
      return move ? "fpcxt_ns" : "fpcxtns";
    case 0xf:
      return move ? "fpcxt_s" : "fpcxts";
    default:
      return "";
  }
}

// vmsr REG, Rt and vmrs Rt, REG: EEEx / EEFx over Rt 1010 0001 0000 (coprocessor 10's space).
bool system_move(uint32_t h1, uint32_t h2, Decoded& d, bool text) {
  if ((h1 & 0xffe0) != 0xeee0 || (h2 & 0x0fff) != 0x0a10) return false;
  const char* name = system_register(bits(h1, 3, 0), true);
  const uint32_t rt = bits(h2, 15, 12);
  const bool from = bits(h1, 4, 4);
  if (!*name) return false;
  d.size = 4;
  d.id = kSystemRegister;
  regs(d, {rt}, from ? 1 : 0);
  if (text) {
    d.mnemonic = from ? "vmrs" : "vmsr";
    d.op_str = from ? reg(rt) + ", " + name : std::string(name) + ", " + reg(rt);
  }
  return true;
}

// vldr and vstr of a system register: 1110 110P UDWL Rn over reg 0 1111 1 imm7, the register
// D:reg. The size field of a vector load there (bits 8:7) would be 3, which none has.
bool system_memory(uint32_t h1, uint32_t h2, Decoded& d, bool text) {
  if ((h1 & 0xfe00) != 0xec00 || (h2 & 0x1f80) != 0x0f80) return false;
  const bool pre = bits(h1, 8, 8), add = bits(h1, 7, 7), wb = bits(h1, 5, 5), load = bits(h1, 4, 4);
  if (!pre && !wb) return false;
  const uint32_t r = bits(h1, 6, 6) << 3 | bits(h2, 15, 13);
  const char* name = r == 1 ? "fpscr" : system_register(r, false);
  if (!*name) return false;
  d.size = 4;
  d.id = kSystemRegister;
  if (text) {
    const int64_t off = int64_t(bits(h2, 6, 0)) << 2;
    d.mnemonic = load ? "vldr" : "vstr";
    d.op_str = std::string(name) + ", " + memory(bits(h1, 3, 0), add ? off : -off, pre, wb);
  }
  return true;
}

// The pointer authentication and branch target hints (pac, aut, pacbti, bti: nops where the
// extension is absent), pacg and autg (smmls and smmla with pc) and bxaut (smmlar with pc).
bool pointer_auth(uint32_t h1, uint32_t h2, Decoded& d, bool text) {
  if (h1 == 0xf3af) {
    static const char* const kHints[3] = {"pacbti", "pac", "aut"};
    const char* name;
    if (h2 == 0x800f)
      name = "bti";
    else if ((h2 & 0xffcf) == 0x800d && bits(h2, 5, 4) < 3)
      name = kHints[bits(h2, 5, 4)];
    else
      return false;
    d.size = 4;
    d.id = kPointerAuth;
    if (h2 != 0x800f) regs(d, {12, 14, 13}, bits(h2, 5, 4) == 2 ? 0 : 1);
    if (text) {
      d.mnemonic = name;
      if (h2 != 0x800f) d.op_str = "r12, lr, sp";  // objdump's: the operands are fixed
    }
    return true;
  }
  const uint32_t rn = bits(h1, 3, 0), rm = bits(h2, 3, 0);
  if ((h1 & 0xfff0) == 0xfb60 && (h2 & 0xf0f0) == 0xf000) {  // pacg Rd, Rn, Rm
    const uint32_t rd = bits(h2, 11, 8);
    d.size = 4;
    d.id = kPointerAuth;
    regs(d, {rd, rn, rm}, 1);
    if (text) {
      d.mnemonic = "pacg";
      d.op_str = reg(rd) + ", " + reg(rn) + ", " + reg(rm);
    }
    return true;
  }
  if ((h1 & 0xfff0) != 0xfb50 || (h2 & 0x0fe0) != 0x0f00) return false;  // autg, bxaut Ra, Rn, Rm
  const uint32_t ra = bits(h2, 15, 12);
  const bool branch = bits(h2, 4, 4);
  d.size = 4;
  d.id = branch ? kBranchAuth : kPointerAuth;
  if (branch) d.flow = rn == 14 ? Flow::Return : Flow::IndirectJump;
  regs(d, {ra, rn, rm}, 0);
  if (text) {
    d.mnemonic = branch ? "bxaut" : "autg";
    d.op_str = reg(ra) + ", " + reg(rn) + ", " + reg(rm);
  }
  return true;
}

// The contiguous and widening vector loads and stores (coprocessor 14/15's ldc/stc forms).
bool vector_memory(uint32_t h1, uint32_t h2, std::string& mn, std::string& ops) {
  if ((h1 & 0xee00) != 0xec00 || bits(h2, 11, 9) != 7 || bits(h1, 6, 6)) return false;
  const bool pre = bits(h1, 8, 8), add = bits(h1, 7, 7), wb = bits(h1, 5, 5), load = bits(h1, 4, 4);
  if (!pre && !wb) return false;
  const uint32_t qd = bits(h2, 15, 13), size = bits(h2, 8, 7), imm7 = bits(h2, 6, 0);
  static const char* const kMem[3] = {"b", "h", "w"};
  static const char* const kEl[4] = {"8", "16", "32", "64"};
  uint32_t rn, msize;
  if (bits(h2, 12, 12)) {  // contiguous
    if (bits(h1, 12, 12) || size == 3) return false;
    rn = bits(h1, 3, 0);
    msize = size;
    mn = std::string(load ? "vldr" : "vstr") + kMem[msize] + (load ? ".u" : ".") + kEl[size];
  } else {  // widening loads, narrowing stores
    msize = bits(h1, 3, 3);
    rn = bits(h1, 2, 0);
    if (size <= msize || size == 3) return false;
    const char* sign = load ? (bits(h1, 12, 12) ? ".u" : ".s") : ".";
    mn = std::string(load ? "vldr" : "vstr") + kMem[msize] + sign + kEl[size];
  }
  const int64_t off = int64_t(imm7) << msize;
  ops = "q" + std::to_string(qd) + ", " + memory(rn, add ? off : -off, pre, wb);
  return true;
}

// The then/else letters after the first of a predicated block: each bit of the mask above its
// lowest set one adds an instruction, a set bit flipping the sense of the one before.
std::string block_suffix(uint32_t mask) {
  std::string out;
  bool then = true;
  for (int b = 3; b > __builtin_ctz(mask); --b) {
    if ((mask >> b) & 1) then = !then;
    out += then ? 't' : 'e';
  }
  return out;
}

std::string q(uint32_t n) { return "q" + std::to_string(n); }

// vcmp and vpt (the same compare, opening a block): of two vectors or a vector and a register.
bool vector_compare(uint32_t h1, uint32_t h2, std::string& mn, std::string& ops) {
  if ((h1 & 0xef81) != 0xee01 || (h2 & 0x0f10) != 0x0f00) return false;
  const bool scalar = bits(h2, 6, 6);
  const uint32_t size = bits(h1, 5, 4), rm = bits(h2, 3, 0);
  const uint32_t fc = bits(h2, 12, 12) << 2 | bits(h2, 7, 7) << 1 | (scalar ? bits(h2, 5, 5) : bits(h2, 0, 0));
  static const char* const kCond[8] = {"eq", "cs", "ne", "hi", "ge", "gt", "lt", "le"};
  std::string type;
  if (size == 3) {  // floating point: no unsigned compares
    if (fc == 1 || fc == 3) return false;
    type = bits(h1, 12, 12) ? ".f16" : ".f32";
  } else {
    if (bits(h1, 12, 12) != 1) return false;
    static const char* const kEl[3] = {"8", "16", "32"};
    type = std::string(fc >= 4 ? ".s" : (fc & 1) ? ".u" : ".i") + kEl[size];
  }
  if (scalar && rm == 13) return false;
  const uint32_t mask = bits(h1, 6, 6) << 3 | bits(h2, 15, 13);
  mn = (mask ? "vpt" + block_suffix(mask) : std::string("vcmp")) + type;
  ops = std::string(kCond[fc]) + ", " + q(bits(h1, 3, 1)) + ", " + (scalar ? reg(rm) : q(bits(h2, 3, 1)));
  return true;
}

// vld2x, vld4x, vst2x, vst4x: interleaving loads and stores of two or four vectors.
bool vector_interleave(uint32_t h1, uint32_t h2, std::string& mn, std::string& ops) {
  if ((h1 & 0xffc0) != 0xfc80 || (h2 & 0x1e1e) != 0x1e00) return false;
  const uint32_t size = bits(h2, 8, 7), pat = bits(h2, 6, 5), qd = bits(h2, 15, 13), n = bits(h2, 0, 0) ? 4 : 2;
  if (size == 3 || (n == 2 && pat > 1) || qd + n > 8) return false;
  static const char* const kEl[3] = {"8", "16", "32"};
  mn = std::string(bits(h1, 4, 4) ? "vld" : "vst") + std::to_string(n) + std::to_string(pat) + "." + kEl[size];
  ops = "{";
  for (uint32_t i = 0; i < n; ++i) ops += (i ? ", " : "") + q(qd + i);
  ops += "}, [" + reg(bits(h1, 3, 0)) + (bits(h1, 5, 5) ? "]!" : "]");
  return true;
}

// vpst, vaddv, vpsel: the vector forms a loop's predication and reduction use most.
bool vector_other(uint32_t h1, uint32_t h2, std::string& mn, std::string& ops) {
  static const char* const kEl[4] = {"8", "16", "32", "64"};
  if ((h1 & 0xffb1) == 0xfe31 && (h2 & 0x1fff) == 0x0f4d) {  // vpst
    const uint32_t mask = bits(h1, 6, 6) << 3 | bits(h2, 15, 13);
    if (!mask) return false;
    mn = "vpst" + block_suffix(mask);
    ops.clear();
    return true;
  }
  if ((h1 & 0xeff3) == 0xeef1 && (h2 & 0x0fd1) == 0x0f00) {  // vaddv, vaddva
    const uint32_t size = bits(h1, 3, 2), rda = bits(h2, 15, 13) << 1, qm = bits(h2, 3, 1);
    if (size == 3) return false;
    mn = std::string(bits(h2, 5, 5) ? "vaddva" : "vaddv") + (bits(h1, 12, 12) ? ".u" : ".s") + kEl[size];
    ops = reg(rda) + ", q" + std::to_string(qm);
    return true;
  }
  if ((h1 & 0xffc1) == 0xee01 && (h2 & 0x0ff0) == 0x0f40) {  // vadd, vsub of a register to each lane
    const uint32_t size = bits(h1, 5, 4), rm = bits(h2, 3, 0);
    if (size == 3 || rm == 13 || rm == 15) return false;
    mn = std::string(bits(h2, 12, 12) ? "vsub.i" : "vadd.i") + kEl[size];
    ops = q(bits(h2, 15, 13)) + ", " + q(bits(h1, 3, 1)) + ", " + reg(rm);
    return true;
  }
  if ((h1 & 0xffb1) == 0xfe31 && (h2 & 0x1f51) == 0x0f01) {  // vpsel
    mn = "vpsel";
    ops = "q" + std::to_string(bits(h2, 15, 13)) + ", q" + std::to_string(bits(h1, 3, 1)) + ", q" +
          std::to_string(bits(h2, 3, 1));
    return true;
  }
  return vector_compare(h1, h2, mn, ops) || vector_interleave(h1, h2, mn, ops);
}

// The gathers and scatters (through a vector of offsets or of addresses), the moves of two
// lanes to or from two registers, vmla and vmlas by a register, the lane reductions vmaxv,
// vminv, vmaxav and vminav, and vmovlb and vmovlt: the registers they read and write, and
// their text with `text`.
bool vector_more(uint32_t h1, uint32_t h2, Decoded& d, bool text) {
  static const char* const kEl[4] = {"8", "16", "32", "64"};
  static const char* const kMem[4] = {"b", "h", "w", "d"};
  if ((h1 & 0xefe0) == 0xec80 && (h2 & 0x1e20) == 0x0e00) {  // [rn, qm{, uxtw #n}]
    const bool load = bits(h1, 4, 4), u = bits(h1, 12, 12), os = bits(h2, 0, 0);
    const uint32_t size = bits(h2, 8, 7), msize = bits(h2, 6, 6) << 1 | bits(h2, 4, 4), rn = bits(h1, 3, 0);
    // Words and doublewords move whole elements; bytes and halfwords up to words.
    if ((msize >= 2 ? size != msize : size < msize || size == 3) || (msize == 0 && os) || rn == 15 || (!load && u) ||
        (load && msize == size && !u))
      return false;
    regs(d, {rn}, 0);
    if (text) {
      d.mnemonic = std::string(load ? "vldr" : "vstr") + kMem[msize] + (load ? (u ? ".u" : ".s") : ".") + kEl[size];
      d.op_str = q(bits(h2, 15, 13)) + ", [" + reg(rn) + ", " + q(bits(h2, 3, 1)) +
                 (os ? ", uxtw #" + std::to_string(msize) : std::string()) + "]";
    }
    return true;
  }
  if ((h1 & 0xff41) == 0xfd00 && (h2 & 0x1e80) == 0x1e00) {  // [qm, #imm]{!}
    const bool load = bits(h1, 4, 4), add = bits(h1, 7, 7), wb = bits(h1, 5, 5), dw = bits(h2, 8, 8);
    const int64_t off = int64_t(bits(h2, 6, 0)) << (dw ? 3 : 2);
    if (text) {
      d.mnemonic = load ? (dw ? "vldrd.u64" : "vldrw.u32") : (dw ? "vstrd.64" : "vstrw.32");
      d.op_str = q(bits(h2, 15, 13)) + ", [" + q(bits(h1, 3, 1)) + ", " + imm(add ? off : -off) + (wb ? "]!" : "]");
    }
    return true;
  }
  if ((h1 & 0xffe0) == 0xec00 && (h2 & 0x1fe0) == 0x0f00) {  // vmov of two lanes
    const bool to_vector = bits(h1, 4, 4);
    const uint32_t rt = bits(h2, 3, 0), rt2 = bits(h1, 3, 0), qd = bits(h2, 15, 13), idx = bits(h2, 4, 4);
    if (rt >= 13 || rt2 >= 13 || (!to_vector && rt == rt2)) return false;
    regs(d, {rt, rt2}, to_vector ? 0 : 2);
    if (text) {
      const std::string lanes = q(qd) + "[" + std::to_string(2 + idx) + "], " + q(qd) + "[" + std::to_string(idx) + "]";
      d.mnemonic = "vmov";
      d.op_str = to_vector ? lanes + ", " + reg(rt) + ", " + reg(rt2) : reg(rt) + ", " + reg(rt2) + ", " + lanes;
    }
    return true;
  }
  if ((h1 & 0xefc1) == 0xee01 && (h2 & 0x0ff0) == 0x0e40) {  // vmla, vmlas by a register
    const uint32_t size = bits(h1, 5, 4), rm = bits(h2, 3, 0);
    if (size == 3 || rm >= 13) return false;
    regs(d, {rm}, 0);
    if (text) {
      d.mnemonic = std::string(bits(h2, 12, 12) ? "vmlas" : "vmla") + (bits(h1, 12, 12) ? ".u" : ".s") + kEl[size];
      d.op_str = q(bits(h2, 15, 13)) + ", " + q(bits(h1, 3, 1)) + ", " + reg(rm);
    }
    return true;
  }
  if ((h1 & 0xeff1) == 0xeee0 && (h2 & 0x0f71) == 0x0f00) {  // vmaxv, vminv, vmaxav, vminav
    const uint32_t size = bits(h1, 3, 2), rda = bits(h2, 15, 12);
    const bool plain = bits(h1, 1, 1), u = bits(h1, 12, 12), min = bits(h2, 7, 7);
    if (size == 3 || rda >= 13 || (!plain && u)) return false;
    regs(d, {rda}, 1);
    if (text) {
      d.mnemonic = std::string(min ? "vmin" : "vmax") + (plain ? "v" : "av") + (u ? ".u" : ".s") + kEl[size];
      d.op_str = reg(rda) + ", " + q(bits(h2, 3, 1));
    }
    return true;
  }
  if ((h1 & 0xefe7) == 0xeea0 && (bits(h1, 4, 3) == 1 || bits(h1, 4, 3) == 2) && (h2 & 0x0ff1) == 0x0f40) {
    if (text) {  // vmovlb, vmovlt
      d.mnemonic = std::string(bits(h2, 12, 12) ? "vmovlt" : "vmovlb") + (bits(h1, 12, 12) ? ".u" : ".s") +
                   (bits(h1, 4, 3) == 1 ? "8" : "16");
      d.op_str = q(bits(h2, 15, 13)) + ", " + q(bits(h2, 3, 1));
    }
    return true;
  }
  return false;
}

}  // namespace

bool decode(std::string_view raw, uint64_t addr, Decoded& out, bool text) {
  if (raw.size() < 4) return false;
  const uint32_t h1 = le16(raw.data());
  if (h1 < 0xe800) return false;  // a 16-bit instruction
  if (!may_be_own(raw)) return false;
  const uint32_t h2 = le16(raw.data() + 2);
  out = Decoded{};
  if (loops(h1, h2, addr, out, text) || shifts(h1, h2, out, text) || selects(h1, h2, out, text) ||
      clear_registers(h1, h2, out, text) || system_move(h1, h2, out, text) || pointer_auth(h1, h2, out, text))
    return true;
  // The vector extension: the T32 vector space (111x 1111) and coprocessors 14 and 15.
  const bool vector_space = (h1 & 0xef00) == 0xef00;
  const bool coprocessor = (h1 & 0xec00) == 0xec00 && bits(h2, 11, 9) == 7;
  if (!vector_space && !coprocessor) return false;
  if (system_memory(h1, h2, out, text)) return true;
  out.size = 4;
  out.id = kVector;
  if (vector_more(h1, h2, out, text)) return true;
  if (text && !vector_memory(h1, h2, out.mnemonic, out.op_str) && !vector_other(h1, h2, out.mnemonic, out.op_str)) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%04x%04x", h1, h2);
    out.mnemonic = ".inst.w";
    out.op_str = b;
  }
  return true;
}

unsigned vector_load_end(std::string_view raw, unsigned rn) {
  if (raw.size() < 4) return 0;
  const uint32_t h1 = le16(raw.data()), h2 = le16(raw.data() + 2);
  // vector_memory's loads that add their offset and write nothing back.
  if ((h1 & 0xeff0) != 0xed90 || bits(h2, 11, 9) != 7) return 0;
  const uint32_t size = bits(h2, 8, 7);
  if (size == 3) return 0;
  uint32_t base, msize;
  if (bits(h2, 12, 12)) {  // contiguous
    if (bits(h1, 12, 12)) return 0;
    base = bits(h1, 3, 0);
    msize = size;
  } else {  // widening: fewer bytes than the vector holds
    base = bits(h1, 2, 0);
    msize = bits(h1, 3, 3);
    if (size <= msize) return 0;
  }
  if (base != rn) return 0;
  return (bits(h2, 6, 0) << msize) + (16u >> (size - msize));
}

void fill(const Decoded& d, std::string_view raw, uint64_t addr, cs_insn& in) {
  in.id = d.id;
  in.address = addr;
  in.size = d.size;
  std::memcpy(in.bytes, raw.data(), d.size);
  std::snprintf(in.mnemonic, sizeof in.mnemonic, "%s", d.mnemonic.c_str());
  std::snprintf(in.op_str, sizeof in.op_str, "%s", d.op_str.c_str());
  if (!in.detail) return;
  cs_detail& det = *in.detail;
  std::memset(&det, 0, sizeof det);
  cs_arm& a = det.arm;
  a.cc = ARM_CC_AL;
  auto reg_id = [](uint8_t r) -> arm_reg {
    return r <= 12 ? arm_reg(ARM_REG_R0 + r) : r == 13 ? ARM_REG_SP : r == 14 ? ARM_REG_LR : ARM_REG_PC;
  };
  for (uint8_t i = 0; i < d.reg_count; ++i) {
    cs_arm_op& op = a.operands[a.op_count++];
    op.type = ARM_OP_REG;
    op.reg = reg_id(d.regs[i]);
    op.access = uint8_t(i < d.written ? CS_AC_WRITE | (d.id == kLoopEnd ? CS_AC_READ : 0) : CS_AC_READ);
  }
  if (d.flow == Flow::Return) det.groups[det.groups_count++] = CS_GRP_RET;
  if (d.flow == Flow::IndirectJump) det.groups[det.groups_count++] = ARM_GRP_JUMP;
  if (d.flow == Flow::Jump || d.flow == Flow::CondJump) {
    cs_arm_op& op = a.operands[a.op_count++];
    op.type = ARM_OP_IMM;
    op.imm = int32_t(uint32_t(d.target));
    op.access = CS_AC_READ;
    det.groups[det.groups_count++] = ARM_GRP_JUMP;
    det.groups[det.groups_count++] = ARM_GRP_BRANCH_RELATIVE;
  }
}

}  // namespace pellam::support::armv81m
