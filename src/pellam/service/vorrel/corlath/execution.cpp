// The execution replay: an AArch64 successor model over capstone with a small value
// tracker, and the flow recovery that explains a divergence after a register call or a
// return from the function model.
//
// A state is an address plus what the tracker knows: constant registers (adr, adrp, add,
// mov, movk, and x30 after bl/blr), the stack pointer as an offset from its unknown value at
// the state's start, stack slots written through it (x30 spilled and reloaded), the last
// comparison with an immediate (so that a bounds check limits a jump-table index), and
// values loaded from read-only memory (jump tables). Loads from writable memory are never
// trusted: they may have changed at run time.
//
// Successors: a non-branch instruction leads to the next one; b and bl to their target; a
// conditional branch to both arms (conditions are never solved); br, blr and ret to the
// register's value when the tracker knows it (every entry of a jump table), else nowhere.
#include <capstone/capstone.h>
#include <elf.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>

#include "pellam/service/vorrel/corlath/corlath.h"
#include "pellam/service/vorrel/support/capstone.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/standard_output.h"
#include "pellam/service/vorrel/utility/utility.h"

namespace fs = std::filesystem;

namespace pellam::corlath {

namespace {

constexpr int SP = 31;  // tracker slot of the stack pointer
constexpr int ZR = 32;  // the zero register (reads 0, writes vanish)
constexpr int NONE = -1;
constexpr uint32_t MAX_TABLE_ENTRIES = 4096;
constexpr int MAX_BLOCK_INSNS = 100;  // a block ends here even without a branch
constexpr size_t STACK_SLOTS = 16;

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The tracker's register index of a capstone register, and whether it is a 32-bit view.
int reg_index(unsigned reg, bool* is32 = nullptr) {
  bool w = false;
  int idx = NONE;
  if (reg >= ARM64_REG_X0 && reg <= ARM64_REG_X28)
    idx = static_cast<int>(reg - ARM64_REG_X0);
  else if (reg == ARM64_REG_X29)
    idx = 29;
  else if (reg == ARM64_REG_X30)
    idx = 30;
  else if (reg >= ARM64_REG_W0 && reg <= ARM64_REG_W30)
    idx = static_cast<int>(reg - ARM64_REG_W0), w = true;
  else if (reg == ARM64_REG_SP)
    idx = SP;
  else if (reg == ARM64_REG_WSP)
    idx = SP, w = true;
  else if (reg == ARM64_REG_XZR)
    idx = ZR;
  else if (reg == ARM64_REG_WZR)
    idx = ZR, w = true;
  if (is32) *is32 = w;
  return idx;
}

}  // namespace

// ---- tracked values ---------------------------------------------------------------------
struct Val {
  enum Kind : uint8_t { UNKNOWN, CONST, RANGE, STACK, TABLE, TARGETS };
  Kind kind = UNKNOWN;
  uint8_t elem = 0;  // TABLE/TARGETS: element size in bytes
  bool elem_signed = false;
  uint8_t ext_bits = 0;  // TARGETS: the element is extended from this width (0: as loaded)
  bool ext_signed = false;
  uint8_t shift = 0;    // TARGETS: element shifted left by this
  uint32_t count = 0;   // TABLE/TARGETS: entries; RANGE: unused
  uint64_t stride = 0;  // TABLE/TARGETS: bytes between entries
  uint64_t a = 0;       // CONST value, RANGE maximum, STACK offset, TARGETS base
  uint64_t b = 0;       // TABLE/TARGETS: table address

  static Val unknown() { return {}; }
  static Val constant(uint64_t v) {
    Val x;
    x.kind = CONST;
    x.a = v;
    return x;
  }
};

struct Flags {
  int reg = NONE;  // register compared with `imm` by the last flag-setting instruction
  uint64_t imm = 0;
};

struct ReplayState {
  uint64_t addr = 0;
  std::array<Val, 32> regs{};
  struct Slot {
    bool used = false;
    int64_t off = 0;
    Val v;
  };
  std::array<Slot, STACK_SLOTS> slots{};
  uint8_t next_slot = 0;
  Flags flags;

  static ReplayState blank(uint64_t addr) {
    ReplayState s;
    s.addr = addr;
    s.regs[SP].kind = Val::STACK;  // the stack pointer at offset 0 from its unknown start
    return s;
  }
  std::string text() const { return "<State @ " + hex(addr) + ">"; }
};

// ---- decoded instructions ---------------------------------------------------------------
struct Op {
  enum Kind : uint8_t {
    OTHER,
    B,
    BCOND,
    CBRANCH,
    BL,
    BLR,
    BR,
    RET,
    MOV_REG,
    MOV_IMM,
    MOVK,
    ADR,
    ADD_IMM,
    SUB_IMM,
    ADD_REG,
    SUB_REG,
    AND_IMM,
    CMP,
    LOAD,
    STORE,
    LOAD_PAIR,
    STORE_PAIR,
    SYSCALL
  };
  Kind kind = OTHER;
  bool ends_block = false;
  bool sets_flags = false;
  uint8_t cc = 0;
  int8_t rd = NONE, rn = NONE, rm = NONE, rt2 = NONE;
  bool rd32 = false, rn32 = false, rm32 = false;
  uint64_t target = 0;
  uint64_t imm = 0;
  uint8_t shift = 0;  // ADD_REG/ldr index: left shift
  uint8_t ext = 0;    // capstone extender of the second register
  // memory operand
  int8_t base = NONE, index = NONE;
  bool index32 = false;
  int64_t disp = 0;
  uint8_t msize = 8;
  bool msigned = false;
  bool writeback = false, post = false;
  int64_t post_imm = 0;
  std::vector<int8_t> clobbers;  // OTHER: registers it writes
  std::string mnemonic;
};

class SuccessorModel {
 public:
  SuccessorModel(const support::ElfReader& elf) : cs_(CS_ARCH_ARM64, CS_MODE_ARM, {.detail = true}) {
    for (const auto& seg : elf.segments()) {
      if (seg.type != PT_LOAD || seg.filesz == 0) continue;
      if (seg.offset > elf.bytes().size() || seg.filesz > elf.bytes().size() - seg.offset) continue;
      Region r{seg.vaddr, elf.bytes().substr(seg.offset, seg.filesz)};
      if (seg.flags & PF_X) code_.push_back(r);
      if (!(seg.flags & PF_W)) rodata_.push_back(r);
    }
  }

  // The decoded instruction at addr, or nullptr with the reason in `error`.
  const Op* decode(uint64_t addr, std::string* error) {
    if (auto it = cache_.find(addr); it != cache_.end()) return it->second ? &*it->second : fail(addr, error);
    std::optional<Op> op;
    std::string_view bytes = view(code_, addr, 4);
    if (bytes.size() == 4) {
      cs_.decode(bytes, addr, [&](const cs_insn& in) {
        op = translate(in);
        return false;
      });
    }
    auto [it, added] = cache_.emplace(addr, std::move(op));
    return it->second ? &*it->second : fail(addr, error);
  }

  // Reads `size` little-endian bytes of read-only memory.
  std::optional<uint64_t> read(uint64_t addr, unsigned size, bool sign) const {
    std::string_view b = view(rodata_, addr, size);
    if (b.size() != size) return std::nullopt;
    uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= uint64_t(static_cast<uint8_t>(b[i])) << (8 * i);
    if (sign && size < 8 && (v >> (8 * size - 1)) & 1) v |= ~uint64_t{0} << (8 * size);
    return v;
  }

 private:
  struct Region {
    uint64_t vaddr;
    std::string_view bytes;
  };
  static std::string_view view(const std::vector<Region>& regions, uint64_t addr, unsigned size) {
    for (const auto& r : regions)
      if (addr >= r.vaddr && addr - r.vaddr < r.bytes.size()) {
        uint64_t off = addr - r.vaddr;
        return r.bytes.substr(off, std::min<uint64_t>(size, r.bytes.size() - off));
      }
    return {};
  }
  const Op* fail(uint64_t addr, std::string* error) const {
    if (error) {
      *error = view(code_, addr, 1).empty() ? "no executable code at " + hex(addr)
                                            : "cannot decode an instruction at " + hex(addr);
    }
    return nullptr;
  }

  Op translate(const cs_insn& in) const;

  support::Capstone cs_;
  std::vector<Region> code_, rodata_;
  std::unordered_map<uint64_t, std::optional<Op>> cache_;
};

namespace {

// The operands of one decoded instruction, read as the tracker needs them.
struct Operands {
  const cs_arm64& d;
  const int n;
  explicit Operands(const cs_insn& in) : d(in.detail->arm64), n(in.detail->arm64.op_count) {}

  // The tracker index of register operand k, else NONE.
  int reg(int k, bool* is32) const {
    return k < n && d.operands[k].type == ARM64_OP_REG ? reg_index(d.operands[k].reg, is32) : NONE;
  }
  // Immediate operand k with its left shift applied.
  std::optional<uint64_t> imm(int k) const {
    if (k >= n || d.operands[k].type != ARM64_OP_IMM) return std::nullopt;
    uint64_t v = static_cast<uint64_t>(d.operands[k].imm);
    if (d.operands[k].shift.type == ARM64_SFT_LSL) v <<= d.operands[k].shift.value;
    return v;
  }
  // A branch's target: its last immediate.
  uint64_t last_imm() const {
    for (int k = n - 1; k >= 0; --k)
      if (d.operands[k].type == ARM64_OP_IMM) return static_cast<uint64_t>(d.operands[k].imm);
    return 0;
  }
  // The left shift of operand k (0 for any other shift).
  uint8_t lsl(int k) const {
    return d.operands[k].shift.type == ARM64_SFT_LSL ? static_cast<uint8_t>(d.operands[k].shift.value) : 0;
  }
  int first_memory_operand() const {
    for (int k = 0; k < n; ++k)
      if (d.operands[k].type == ARM64_OP_MEM) return k;
    return -1;
  }
};

bool ends_block(const cs_detail& detail) {
  for (uint8_t i = 0; i < detail.groups_count; ++i) {
    uint8_t g = detail.groups[i];
    if (g == CS_GRP_JUMP || g == CS_GRP_CALL || g == CS_GRP_RET || g == CS_GRP_INT || g == CS_GRP_IRET ||
        g == CS_GRP_BRANCH_RELATIVE)
      return true;
  }
  return false;
}

// Branches, calls, returns and system calls; false for any other instruction.
bool translate_branch(unsigned id, const Operands& o, Op& op) {
  bool w = false;
  switch (id) {
    case ARM64_INS_B:
      op.kind = o.d.cc == ARM64_CC_INVALID || o.d.cc == ARM64_CC_AL ? Op::B : Op::BCOND;
      op.cc = static_cast<uint8_t>(o.d.cc);
      op.target = o.last_imm();
      break;
    case ARM64_INS_CBZ:
    case ARM64_INS_CBNZ:
    case ARM64_INS_TBZ:
    case ARM64_INS_TBNZ:
      op.kind = Op::CBRANCH;
      op.target = o.last_imm();
      break;
    case ARM64_INS_BL:
      op.kind = Op::BL;
      op.target = o.last_imm();
      break;
    case ARM64_INS_BLR:
    case ARM64_INS_BR:
      op.kind = id == ARM64_INS_BLR ? Op::BLR : Op::BR;
      op.rn = static_cast<int8_t>(o.reg(0, &w));
      break;
    case ARM64_INS_RET:
      op.kind = Op::RET;
      op.rn = o.n > 0 ? static_cast<int8_t>(o.reg(0, &w)) : static_cast<int8_t>(30);
      break;
    case ARM64_INS_SVC:
    case ARM64_INS_HVC:
    case ARM64_INS_SMC:
      op.kind = Op::SYSCALL;
      break;
    default:
      return false;
  }
  op.ends_block = true;
  return true;
}

bool set_rd(const Operands& o, int k, Op& op) {
  op.rd = static_cast<int8_t>(o.reg(k, &op.rd32));
  return op.rd != NONE;
}

// The moves and arithmetic the tracker follows; false for anything else (op may then hold
// operands read on the way, which only these kinds use).
bool translate_arithmetic(unsigned id, const Operands& o, Op& op) {
  const auto& operands = o.d.operands;
  switch (id) {
    case ARM64_INS_MOV:
    case ARM64_INS_MOVZ:
    case ARM64_INS_MOVN:
      if (o.n == 2 && set_rd(o, 0, op)) {
        if (operands[1].type == ARM64_OP_REG) {
          op.kind = Op::MOV_REG;
          op.rn = static_cast<int8_t>(o.reg(1, &op.rn32));
          if (op.rn != NONE) return true;
        } else if (auto v = o.imm(1)) {
          op.kind = Op::MOV_IMM;
          op.imm = id == ARM64_INS_MOVN ? ~*v : *v;
          return true;
        }
      }
      return false;
    case ARM64_INS_MOVK:
      if (o.n == 2 && set_rd(o, 0, op) && operands[1].type == ARM64_OP_IMM) {
        op.kind = Op::MOVK;
        op.imm = static_cast<uint64_t>(operands[1].imm) & 0xffff;
        op.shift = o.lsl(1);
        return true;
      }
      return false;
    case ARM64_INS_ADR:
    case ARM64_INS_ADRP:
      if (o.n == 2 && set_rd(o, 0, op)) {
        op.kind = Op::ADR;
        op.imm = static_cast<uint64_t>(operands[1].imm);
        return true;
      }
      return false;
    case ARM64_INS_ADD:
    case ARM64_INS_SUB:
      if (!op.sets_flags && o.n == 3 && set_rd(o, 0, op)) {
        op.rn = static_cast<int8_t>(o.reg(1, &op.rn32));
        if (auto v = o.imm(2); v && op.rn != NONE) {
          op.kind = id == ARM64_INS_ADD ? Op::ADD_IMM : Op::SUB_IMM;
          op.imm = *v;
          return true;
        }
        op.rm = static_cast<int8_t>(o.reg(2, &op.rm32));
        if (op.rn != NONE && op.rm != NONE) {
          op.kind = id == ARM64_INS_ADD ? Op::ADD_REG : Op::SUB_REG;
          op.ext = operands[2].ext;
          op.shift = o.lsl(2);
          if (operands[2].shift.type == ARM64_SFT_INVALID || operands[2].shift.type == ARM64_SFT_LSL) return true;
        }
      }
      return false;
    case ARM64_INS_AND:
      if (!op.sets_flags && o.n == 3 && set_rd(o, 0, op)) {
        op.rn = static_cast<int8_t>(o.reg(1, &op.rn32));
        if (auto v = o.imm(2); v && op.rn != NONE) {
          op.kind = Op::AND_IMM;
          op.imm = *v;
          return true;
        }
      }
      return false;
    case ARM64_INS_CMP:
      if (o.n == 2) {
        op.rn = static_cast<int8_t>(o.reg(0, &op.rn32));
        if (auto v = o.imm(1); v && op.rn != NONE) {
          op.kind = Op::CMP;
          op.imm = *v;
          return true;
        }
      }
      return false;
    default:
      return false;
  }
}

void read_memory_operand(const Operands& o, int k, Op& op) {
  const cs_arm64_op& m = o.d.operands[k];
  op.base = static_cast<int8_t>(reg_index(m.mem.base));
  op.index = m.mem.index ? static_cast<int8_t>(reg_index(m.mem.index, &op.index32)) : NONE;
  op.disp = m.mem.disp;
  op.ext = m.ext;
  op.shift = o.lsl(k);
  op.writeback = o.d.writeback;
  op.post = o.d.post_index;
  if (op.post && k + 1 < o.n && o.d.operands[k + 1].type == ARM64_OP_IMM) op.post_imm = o.d.operands[k + 1].imm;
}

// Loads and stores through a base register; the size and sign come from the mnemonic's
// suffix. False for anything else; a load or store the tracker cannot follow comes back
// bare, with nothing read from its operands.
bool translate_memory(const Operands& o, std::string_view m, Op& op) {
  const bool is_load = m.starts_with("ldr") || m.starts_with("ldur") || m == "ldp" || m == "ldpsw";
  const bool is_store = m.starts_with("str") || m.starts_with("stur") || m == "stp";
  if (!(is_load || is_store) || m.starts_with("ldra")) return false;
  const int k = o.first_memory_operand();
  const bool pair = m == "ldp" || m == "stp" || m == "ldpsw";
  if (k >= (pair ? 2 : 1) && set_rd(o, 0, op)) {
    read_memory_operand(o, k, op);
    if (pair) op.rt2 = static_cast<int8_t>(o.reg(1, nullptr));
    if (op.base != NONE) {
      if (m.ends_with("sb") || m.ends_with("b"))
        op.msize = 1;
      else if (m.ends_with("sh") || m.ends_with("h"))
        op.msize = 2;
      else if (m.ends_with("sw"))
        op.msize = 4;
      else
        op.msize = op.rd32 ? 4 : 8;
      op.msigned = m.ends_with("sb") || m.ends_with("sh") || m.ends_with("sw");
      op.kind = is_load ? (pair ? Op::LOAD_PAIR : Op::LOAD) : (pair ? Op::STORE_PAIR : Op::STORE);
      return true;
    }
  }
  Op fresh;
  fresh.mnemonic = std::move(op.mnemonic);
  fresh.sets_flags = op.sets_flags;
  op = std::move(fresh);
  return false;
}

// The tracker registers an instruction writes (those capstone reports and register
// operands it writes).
std::vector<int8_t> written_registers(csh handle, const cs_insn& in, const Operands& o) {
  std::vector<int8_t> out;
  cs_regs read{}, written{};
  uint8_t nr = 0, nw = 0;
  if (cs_regs_access(handle, &in, read, &nr, written, &nw) == CS_ERR_OK) {
    for (uint8_t i = 0; i < nw; ++i) {
      int idx = reg_index(written[i]);
      if (idx != NONE && idx != ZR) out.push_back(static_cast<int8_t>(idx));
    }
  }
  for (int k = 0; k < o.n; ++k)
    if (o.d.operands[k].type == ARM64_OP_REG && (o.d.operands[k].access & CS_AC_WRITE)) {
      int idx = reg_index(o.d.operands[k].reg);
      if (idx != NONE && idx != ZR) out.push_back(static_cast<int8_t>(idx));
    }
  return out;
}

}  // namespace

Op SuccessorModel::translate(const cs_insn& in) const {
  const Operands o(in);
  Op op;
  op.mnemonic = in.mnemonic;
  op.ends_block = ends_block(*in.detail);
  op.sets_flags = o.d.update_flags;
  if (translate_branch(in.id, o, op)) return op;
  if (op.ends_block) return op;  // any other branch (pointer authentication, eret): no successor known
  if (translate_arithmetic(in.id, o, op)) return op;
  if (translate_memory(o, in.mnemonic, op)) return op;
  // Anything else: every register it writes becomes unknown.
  op.kind = Op::OTHER;
  op.clobbers = written_registers(cs_.handle(), in, o);
  return op;
}

// ---- stepping ---------------------------------------------------------------------------
namespace {

Val read_reg(const ReplayState& s, int idx, bool is32) {
  if (idx == ZR) return Val::constant(0);
  if (idx < 0) return Val::unknown();
  Val v = s.regs[idx];
  if (is32) {
    if (v.kind == Val::CONST)
      v.a &= 0xffffffffu;
    else if (v.kind == Val::STACK)
      v = Val::unknown();
  }
  return v;
}

void write_reg(ReplayState& s, int idx, Val v, bool is32) {
  if (idx < 0 || idx == ZR) return;
  if (is32) {
    if (v.kind == Val::CONST)
      v.a &= 0xffffffffu;
    else if (v.kind == Val::STACK)
      v = Val::unknown();
  }
  s.regs[idx] = v;
  if (s.flags.reg == idx) s.flags.reg = NONE;
}

Val add_const(Val v, int64_t delta) {
  if (v.kind == Val::CONST || v.kind == Val::STACK) {
    v.a += static_cast<uint64_t>(delta);
    return v;
  }
  return Val::unknown();
}

ReplayState::Slot* find_slot(ReplayState& s, int64_t off) {
  for (auto& slot : s.slots)
    if (slot.used && slot.off == off) return &slot;
  return nullptr;
}

void store_slot(ReplayState& s, int64_t off, unsigned size, const Val& v) {
  // Slots hold 8-byte values; a narrower or overlapping store forgets what it overlaps.
  for (auto& slot : s.slots)
    if (slot.used && slot.off < off + static_cast<int64_t>(size) && off < slot.off + 8 &&
        !(slot.off == off && size == 8))
      slot.used = false;
  if (size != 8) return;
  ReplayState::Slot* slot = find_slot(s, off);
  if (slot == nullptr) {
    for (auto& free : s.slots)
      if (!free.used) {
        slot = &free;
        break;
      }
  }
  if (slot == nullptr) {
    slot = &s.slots[s.next_slot];
    s.next_slot = static_cast<uint8_t>((s.next_slot + 1) % STACK_SLOTS);
  }
  slot->used = true;
  slot->off = off;
  slot->v = v;
}

Val load_slot(ReplayState& s, int64_t off, unsigned size) {
  ReplayState::Slot* slot = find_slot(s, off);
  if (slot == nullptr) return Val::unknown();
  if (size == 8) return slot->v;
  if (size == 4 && slot->v.kind == Val::CONST) return Val::constant(slot->v.a & 0xffffffffu);
  return Val::unknown();
}

uint64_t extend(uint64_t v, unsigned bits, bool sign) {
  if (bits == 0 || bits >= 64) return v;
  v &= (uint64_t{1} << bits) - 1;
  if (sign && (v >> (bits - 1)) & 1) v |= ~uint64_t{0} << bits;
  return v;
}

// Width and sign of a capstone register extender.
std::pair<unsigned, bool> extender(uint8_t ext) {
  switch (ext) {
    case ARM64_EXT_UXTB:
      return {8, false};
    case ARM64_EXT_UXTH:
      return {16, false};
    case ARM64_EXT_UXTW:
      return {32, false};
    case ARM64_EXT_SXTB:
      return {8, true};
    case ARM64_EXT_SXTH:
      return {16, true};
    case ARM64_EXT_SXTW:
      return {32, true};
    default:
      return {0, false};
  }
}

void emit(std::vector<ReplayState>& out, const ReplayState& from, uint64_t addr) {
  out.push_back(from);
  out.back().addr = addr;
}

// Where a jump through a register goes: its value, or every entry of the jump table it was
// computed from; nowhere when the tracker knows neither.
void emit_register_targets(const SuccessorModel& model, std::vector<ReplayState>& out, const ReplayState& t,
                           const Val& v) {
  if (v.kind == Val::CONST) {
    emit(out, t, v.a);
  } else if (v.kind == Val::TARGETS) {
    for (uint32_t i = 0; i < v.count; ++i) {
      auto e = model.read(v.b + i * v.stride, v.elem, v.elem_signed);
      if (!e) continue;
      emit(out, t, v.a + (extend(*e, v.ext_bits, v.ext_signed) << v.shift));
    }
  }
}

// Both arms; a bounds check against an immediate limits the compared register on the arm
// where it holds (unsigned), which is what bounds a jump-table index.
void step_conditional(const Op& op, const ReplayState& s, std::vector<ReplayState>& out) {
  ReplayState taken = s, fall = s;
  if (s.flags.reg >= 0 && s.flags.reg < ZR && s.regs[s.flags.reg].kind != Val::CONST) {
    const int r = s.flags.reg;
    const uint64_t imm = s.flags.imm;
    auto limit = [&](ReplayState& st, uint64_t max) {
      Val& v = st.regs[r];
      if (v.kind == Val::RANGE)
        v.a = std::min(v.a, max);
      else if (v.kind == Val::UNKNOWN)
        v.kind = Val::RANGE, v.a = max;
    };
    switch (op.cc) {
      case ARM64_CC_HI:
        limit(fall, imm);
        break;
      case ARM64_CC_LS:
        limit(taken, imm);
        break;
      case ARM64_CC_HS:
        if (imm > 0) limit(fall, imm - 1);
        break;
      case ARM64_CC_LO:
        if (imm > 0) limit(taken, imm - 1);
        break;
      case ARM64_CC_EQ:
        taken.regs[r] = Val::constant(imm);
        break;
      case ARM64_CC_NE:
        fall.regs[r] = Val::constant(imm);
        break;
      default:
        break;
    }
  }
  taken.addr = op.target;
  fall.addr = s.addr + 4;
  out.push_back(std::move(taken));
  out.push_back(std::move(fall));
}

// The successors of a branch, call, return or system call; false for any other op.
bool step_control(const SuccessorModel& model, const Op& op, const ReplayState& s, std::vector<ReplayState>& out) {
  const uint64_t next_addr = s.addr + 4;
  switch (op.kind) {
    case Op::B:
      emit(out, s, op.target);
      return true;
    case Op::BCOND:
      step_conditional(op, s, out);
      return true;
    case Op::CBRANCH:
      emit(out, s, op.target);
      emit(out, s, next_addr);
      return true;
    case Op::BL: {
      ReplayState t = s;
      write_reg(t, 30, Val::constant(next_addr), false);
      emit(out, t, op.target);
      return true;
    }
    case Op::BLR:
    case Op::BR: {
      Val v = read_reg(s, op.rn, false);
      ReplayState t = s;
      if (op.kind == Op::BLR) write_reg(t, 30, Val::constant(next_addr), false);
      emit_register_targets(model, out, t, v);
      return true;
    }
    case Op::RET:
      emit_register_targets(model, out, s, read_reg(s, op.rn, false));
      return true;
    case Op::SYSCALL:
      emit(out, s, next_addr);
      return true;
    default:
      return false;
  }
}

Val add_sub_registers(const Op& op, const ReplayState& s) {
  Val a = read_reg(s, op.rn, op.rn32), b = read_reg(s, op.rm, op.rm32);
  auto [bits, sign] = extender(op.ext);
  if (a.kind == Val::CONST && b.kind == Val::CONST) {
    uint64_t bv = extend(b.a, bits, sign) << op.shift;
    return Val::constant(op.kind == Op::ADD_REG ? a.a + bv : a.a - bv);
  }
  if (op.kind == Op::ADD_REG && a.kind == Val::CONST && b.kind == Val::TABLE) {
    // A table entry added to a base: the jump targets of a table.
    Val r = b;
    r.kind = Val::TARGETS;
    r.a = a.a;
    r.ext_bits = static_cast<uint8_t>(bits);
    r.ext_signed = sign;
    r.shift = op.shift;
    return r;
  }
  if (a.kind == Val::STACK && b.kind == Val::CONST) {
    uint64_t bv = extend(b.a, bits, sign) << op.shift;
    return add_const(a, op.kind == Op::ADD_REG ? static_cast<int64_t>(bv) : -static_cast<int64_t>(bv));
  }
  return Val::unknown();
}

// A mask of low bits bounds what it leaves, as a bounds check does.
Val and_immediate(const Op& op, const ReplayState& s) {
  Val a = read_reg(s, op.rn, op.rn32);
  Val r = Val::unknown();
  if (a.kind == Val::CONST) {
    r = Val::constant(a.a & op.imm);
  } else if (op.imm < MAX_TABLE_ENTRIES && ((op.imm + 1) & op.imm) == 0) {
    r.kind = Val::RANGE;
    r.a = a.kind == Val::RANGE ? std::min(a.a, op.imm) : op.imm;
  }
  return r;
}

// A register op applied to t, the state after it.
void step_registers(const Op& op, const ReplayState& s, ReplayState& t) {
  switch (op.kind) {
    case Op::MOV_REG:
      write_reg(t, op.rd, read_reg(s, op.rn, op.rn32), op.rd32);
      break;
    case Op::MOV_IMM:
      write_reg(t, op.rd, Val::constant(op.imm), op.rd32);
      break;
    case Op::MOVK: {
      Val v = read_reg(s, op.rd, op.rd32);
      if (v.kind == Val::CONST) {
        v.a = (v.a & ~(uint64_t{0xffff} << op.shift)) | (op.imm << op.shift);
        write_reg(t, op.rd, v, op.rd32);
      } else {
        write_reg(t, op.rd, Val::unknown(), op.rd32);
      }
      break;
    }
    case Op::ADR:
      write_reg(t, op.rd, Val::constant(op.imm), false);
      break;
    case Op::ADD_IMM:
    case Op::SUB_IMM: {
      int64_t delta = op.kind == Op::ADD_IMM ? static_cast<int64_t>(op.imm) : -static_cast<int64_t>(op.imm);
      write_reg(t, op.rd, add_const(read_reg(s, op.rn, op.rn32), delta), op.rd32);
      break;
    }
    case Op::ADD_REG:
    case Op::SUB_REG:
      write_reg(t, op.rd, add_sub_registers(op, s), op.rd32);
      break;
    case Op::AND_IMM:
      write_reg(t, op.rd, and_immediate(op, s), op.rd32);
      break;
    case Op::CMP:
      t.flags.reg = op.rn;
      t.flags.imm = op.imm;
      break;
    default:
      for (int8_t r : op.clobbers) write_reg(t, r, Val::unknown(), false);
      break;
  }
}

// A load applied to t: a reloaded stack slot, a read-only word at a known address, or a
// jump table when the index is bounded.
void step_load(const SuccessorModel& model, const Op& op, const ReplayState& s, ReplayState& t) {
  Val base = read_reg(s, op.base, false);
  const int64_t off = op.post ? 0 : op.disp;
  Val v1 = Val::unknown(), v2 = Val::unknown();
  if (base.kind == Val::STACK) {
    v1 = load_slot(t, static_cast<int64_t>(base.a) + off, op.msize);
    if (op.kind == Op::LOAD_PAIR) v2 = load_slot(t, static_cast<int64_t>(base.a) + off + op.msize, op.msize);
  } else if (base.kind == Val::CONST && op.kind == Op::LOAD) {
    Val idx = op.index == NONE ? Val::constant(0) : read_reg(s, op.index, op.index32);
    auto [bits, sign] = extender(op.ext);
    if (idx.kind == Val::CONST) {
      uint64_t addr = base.a + off + (extend(idx.a, bits, sign) << op.shift);
      if (auto e = model.read(addr, op.msize, op.msigned)) v1 = Val::constant(*e);
    } else if (idx.kind == Val::RANGE && idx.a < MAX_TABLE_ENTRIES) {
      v1.kind = Val::TABLE;
      v1.b = base.a + off;
      v1.count = static_cast<uint32_t>(idx.a + 1);
      v1.stride = uint64_t{1} << op.shift;
      v1.elem = op.msize;
      v1.elem_signed = op.msigned;
      if (!model.read(v1.b + (v1.count - 1) * v1.stride, v1.elem, false)) v1 = Val::unknown();
    }
  }
  if (op.writeback) write_reg(t, op.base, add_const(base, op.post ? op.post_imm : op.disp), false);
  write_reg(t, op.rd, v1, op.rd32);
  if (op.kind == Op::LOAD_PAIR) write_reg(t, op.rt2, v2, op.rd32);
}

// A store applied to t: only stores through the stack pointer are remembered.
void step_store(const Op& op, const ReplayState& s, ReplayState& t) {
  Val base = read_reg(s, op.base, false);
  const int64_t off = op.post ? 0 : op.disp;
  if (base.kind == Val::STACK) {
    const int64_t at = static_cast<int64_t>(base.a) + off;
    store_slot(t, at, op.msize, read_reg(s, op.rd, op.rd32));
    if (op.kind == Op::STORE_PAIR) store_slot(t, at + op.msize, op.msize, read_reg(s, op.rt2, op.rd32));
  }
  if (op.writeback) write_reg(t, op.base, add_const(base, op.post ? op.post_imm : op.disp), false);
}

}  // namespace

// Successors of `s` stepped over `op` (appended to `out`).
static void step(const SuccessorModel& model, const Op& op, const ReplayState& s, std::vector<ReplayState>& out) {
  if (step_control(model, op, s, out)) return;
  ReplayState t = s;
  t.addr = s.addr + 4;
  if (op.sets_flags) t.flags.reg = NONE;
  switch (op.kind) {
    case Op::LOAD:
    case Op::LOAD_PAIR:
      step_load(model, op, s, t);
      break;
    case Op::STORE:
    case Op::STORE_PAIR:
      step_store(op, s, t);
      break;
    default:
      step_registers(op, s, t);
      break;
  }
  out.push_back(std::move(t));
}

// ---- the validator ----------------------------------------------------------------------
ExecutionValidator::ExecutionValidator(const std::string& elf, bool /*is_elf_pic*/, const std::string& arch)
    : elf_(elf), arch_(arch) {
  std::error_code ec;
  if (elf.empty() || !fs::is_regular_file(elf, ec))
    throw RuntimeError("ExecutionValidator initialization failed. ELF does not exist: " + elf + ".");
  // Addresses are compared as the ELF links them: a position-independent ELF links at 0,
  // which is the base the trace tables use for it, so no relocation is applied either way.
  elf_hash_ = utility::hash_file_xxh128(elf);
  reader_ = support::ElfReader::open(elf);
  if (reader_->machine() != EM_AARCH64)
    throw RuntimeError("ExecutionValidator initialization failed. ELF is not AArch64: " + elf + ".");
  functions_ = load_function_model(elf, elf_hash_);
  model_ = std::make_unique<SuccessorModel>(*reader_);
  auto& hooks = MANUAL_ADDRESS_HOOKS();
  if (auto it = hooks.find(elf_hash_); it != hooks.end()) hooks_ = it->second;
}

ExecutionValidator::~ExecutionValidator() = default;

std::pair<bool, bool> ExecutionValidator::insn_data(uint64_t trace_addr) const {
  const Op* last = nullptr;
  uint64_t addr = trace_addr;
  for (int i = 0; i < MAX_BLOCK_INSNS; ++i, addr += 4) {
    const Op* op = model_->decode(addr, nullptr);
    if (op == nullptr) break;
    last = op;
    if (op->ends_block) break;
  }
  if (last == nullptr) return {false, false};
  // "br x30" returns as "ret" does (glibc's longjmp ends so).
  return {last->kind == Op::RET || (last->kind == Op::BR && last->rn == 30), last->kind == Op::BLR};
}

bool ExecutionValidator::validate(const std::string& path_id, const std::vector<uint64_t>& trace_addrs,
                                  support::ProgressBar* progress) {
  last_replay_ = std::make_unique<Replay>(*this, path_id, progress);
  Replay& replay = *last_replay_;
  for (uint64_t a : trace_addrs)
    if (!replay.feed(a)) return false;
  return replay.finish();
}

// The replay's display may be gone by now; stepping one address never draws on it.
bool ExecutionValidator::validate_addr(uint64_t addr) { return last_replay_ && last_replay_->validate_addr(addr); }

ExecutionValidator::Replay::Replay(ExecutionValidator& v, std::string path_id, support::ProgressBar* progress)
    : v_(&v), path_id_(std::move(path_id)), progress_(progress) {}
ExecutionValidator::Replay::~Replay() = default;
ExecutionValidator::Replay::Replay(Replay&&) noexcept = default;
ExecutionValidator::Replay& ExecutionValidator::Replay::operator=(Replay&&) noexcept = default;

bool ExecutionValidator::Replay::validate_addr(uint64_t addr) {
  step_error_ = false;
  auto it = std::find_if(next_.begin(), next_.end(), [&](const ReplayState& s) { return s.addr == addr; });
  if (it == next_.end()) return false;
  scratch_.clear();
  if (!v_->hooks_.empty()) {
    if (auto h = v_->hooks_.find(addr); h != v_->hooks_.end()) {
      ReplayState to = ReplayState::blank(h->second);
      support::write_stdout("Using manually hooked states. " + it->text() + " -> " + to.text() + ".\n");
      scratch_.push_back(std::move(to));
      std::swap(next_, scratch_);
      return true;
    }
  }
  std::string error;
  const Op* op = v_->model_->decode(addr, &error);
  if (op == nullptr) {
    std::string states;
    for (const auto& s : next_) states += (states.empty() ? "" : ", ") + s.text();
    fatal_error("Error: " + error + " State: " + it->text() + ". Addr: " + hex(addr) + ". Next: [" + states +
                    "]. Elf: " + v_->elf_,
                v_->elf_);
    step_error_ = true;
    return false;
  }
  step(*v_->model_, *op, *it, scratch_);
  std::swap(next_, scratch_);
  return true;
}

// Whether the return before `addr` lands where a real run can land; reports why not.
bool ExecutionValidator::Replay::return_explained(uint64_t addr) {
  if (prev_func_ == nullptr) {
    fatal_error("Failed to recover incorrect data flow: Missing previous function", v_->elf_);
    return false;
  }
  if (curr_func_ == nullptr) {
    fatal_error("Failed to recover incorrect data flow: Missing current function", v_->elf_);
    return false;
  }
  // The unwinder resumes a catching or cleaning function at a landing pad, after no call.
  if (FunctionModel::unwinder_resumes(*prev_func_, *curr_func_, addr)) return true;
  const uint64_t addr_of_call = addr - SUPPORTED_ARCHITECTURES_INSN_SIZE.at(v_->arch_);
  // The function returned to must hold a call that ends just before the return address,
  // and the function returned from must be one that call can come back through: its
  // target, a function it tail-calls on to, or a longjmp to its setjmp (a register call
  // cannot say).
  const auto& calls = curr_func_->call_sites;
  if (calls.empty()) {
    fatal_error("Failed to recover incorrect data flow. Returning to function with no calls. Prev trace addr: " +
                    hex(prev_addr_) + ". Curr trace addr: " + hex(addr) + ".",
                v_->elf_);
    return false;
  }
  auto site = std::find_if(calls.begin(), calls.end(), [&](const CallSite& c) { return c.last == addr_of_call; });
  // A return lands just after a call; anywhere else the trace is wrong, however close.
  if (site == calls.end()) {
    fatal_error("Failed to recover incorrect data flow. Return lands after no call. Prev trace addr: " +
                    hex(prev_addr_) + ". Curr trace addr: " + hex(addr) + ".",
                v_->elf_);
    return false;
  }
  if (site->target && !v_->functions_.may_return_from(*site->target, *prev_func_)) {
    fatal_error("Failed to recover incorrect data flow. Returning function never calls traced function.", v_->elf_);
    return false;
  }
  return true;
}

bool ExecutionValidator::Replay::run_flow_recovery(uint64_t addr) {
  auto [prev_return, prev_indirect_call] = v_->insn_data(prev_addr_);
  if (!prev_return && !prev_indirect_call) {
    if (progress_) progress_->finish();
    PELLAM_LOG_WARNING(logger(),
                       "Manual validation required. If the trace appears correct, proceed with hooking. Path: {}. "
                       "Elf: {}. Addrs: {} -> {}",
                       path_id_, v_->elf_, hex(prev_addr_), hex(addr));
    return false;
  }
  if (prev_indirect_call) {
    support::write_stdout("Encountered an indirect call. Assuming target resolution is correct.\n");
  } else if (!return_explained(addr)) {
    return false;
  }
  next_.clear();
  next_.push_back(ReplayState::blank(addr));
  return true;
}

bool ExecutionValidator::Replay::feed(uint64_t addr) {
  if (failed_) return false;
  if (i_ == 0) {
    next_.clear();
    next_.push_back(ReplayState::blank(addr));
  }
  bool recovered = false;
  while (true) {
    prev_func_ = curr_func_;
    curr_func_ = v_->functions_.floor_func(addr);
    if (validate_addr(addr)) {
      if (progress_) progress_->advance();
      prev_addr_ = addr;
      ++i_;
      return true;
    }
    failed_ = true;
    if (i_ == 0) {
      fatal_error("Invalid first trace address.", v_->elf_);
      return false;
    }
    // After a recovery the address has a fresh state; failing again means it cannot be
    // stepped at all, and another recovery would only repeat the same attempt.
    if (recovered || !run_flow_recovery(addr)) {
      fatal_error("Incorrect trace data flow", v_->elf_);
      return false;
    }
    failed_ = false;
    recovered = true;
  }
}

bool ExecutionValidator::Replay::finish() {
  if (failed_) return false;
  if (i_ == 0) PELLAM_LOG_WARNING(logger(), "No trace addresses for path: {}. elf: {}", path_id_, v_->elf_);
  return true;
}

}  // namespace pellam::corlath
