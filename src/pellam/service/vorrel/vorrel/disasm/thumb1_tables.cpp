#include "pellam/service/vorrel/vorrel/disasm/thumb1_tables.h"

#include <capstone/capstone.h>

#include <algorithm>

namespace pellam::vorrel {

namespace {

// How far back the forms' instructions lie: the compare a few before the load of the base,
// and a computed goto's base set once before its dispatches.
constexpr size_t kReach = 24;
// A table that nothing bounds (a computed goto's) is read no further.
constexpr uint64_t kMostEntries = 1024;

bool is_reg(const InsnOperand& op, uint16_t reg) { return op.type == CS_OP_REG && op.reg == reg; }

class Window {
 public:
  Window(std::span<const InsnPtr> insns, size_t branch) : insns_(insns), branch_(branch) {}

  const Insn& at(size_t i) const { return *insns_[i]; }

  // The instruction before insns[from] that last writes reg (a call writes the registers its
  // callee may change), if a straight run of code reaches back to it.
  std::optional<size_t> writer(uint16_t reg, size_t from) const {
    const size_t stop = branch_ > kReach ? branch_ - kReach : 0;
    for (size_t i = from; i-- > stop;) {
      const Insn& x = at(i);
      if (x.id == 0) return std::nullopt;  // data between: no straight run
      if (x.id == ARM_INS_BL || x.id == ARM_INS_BLX) {
        if ((reg >= ARM_REG_R0 && reg <= ARM_REG_R3) || reg == ARM_REG_R12 || reg == ARM_REG_LR) return i;
        continue;
      }
      if (x.writes_reg(reg)) return i;
      for (const InsnOperand& op : x.operands)
        if (op.type == CS_OP_REG && op.reg == reg && (op.access & CS_AC_WRITE)) return i;
    }
    return std::nullopt;
  }

  // `lsls to, from, #n` at i: from's register, 0 for anything else.
  uint16_t shifts(size_t i, uint16_t to, int64_t n) const {
    const Insn& x = at(i);
    if (x.id != ARM_INS_LSL || x.operands.size() != 3 || !is_reg(x.operands[0], to) ||
        x.operands[1].type != CS_OP_REG || x.operands[2].type != CS_OP_IMM || x.operands[2].imm != n)
      return 0;
    return x.operands[1].reg;
  }

  // The value that reg holds at insns[from]: a literal's word, adr, add rX, pc, #n, or movw
  // with movt.
  std::optional<uint64_t> value(uint16_t reg, size_t from, const LoadedWord& word) const {
    const std::optional<size_t> w = writer(reg, from);
    if (!w) return std::nullopt;
    const Insn& x = at(*w);
    const uint64_t pc = (x.address + 4) & ~uint64_t{3};
    if (x.id == ARM_INS_LDR && x.operands.size() == 2 && x.operands[1].type == CS_OP_MEM &&
        x.operands[1].mem.base == ARM_REG_PC && x.operands[1].mem.index == 0)
      return word(pc + uint64_t(x.operands[1].mem.disp), 4);
    if (x.id == ARM_INS_ADR && x.operands.size() == 2 && x.operands[1].type == CS_OP_IMM)
      return pc + uint64_t(x.operands[1].imm);
    if ((x.id == ARM_INS_ADD || x.id == ARM_INS_ADDW) && x.operands.size() == 3 && is_reg(x.operands[1], ARM_REG_PC) &&
        x.operands[2].type == CS_OP_IMM)
      return pc + uint64_t(x.operands[2].imm);
    if (x.id == ARM_INS_MOVT && x.operands.size() == 2 && x.operands[1].type == CS_OP_IMM) {
      const std::optional<uint64_t> lo = value(reg, *w, word);
      if (!lo) return std::nullopt;
      return (uint64_t(x.operands[1].imm) & 0xffff) << 16 | (*lo & 0xffff);
    }
    if ((x.id == ARM_INS_MOV || x.id == ARM_INS_MOVW) && x.operands.size() == 2 && x.operands[1].type == CS_OP_IMM)
      return uint64_t(uint32_t(x.operands[1].imm));
    return std::nullopt;
  }

  // The entries that the compare guarding the index at insns[from] allows: "cmp rX, #n" with
  // a branch to the default for the values above (bhi) or to the dispatch for those up to n
  // (bls), rX the index or the register it was copied from.
  std::optional<uint64_t> bound(uint16_t index, size_t from) const {
    const size_t stop = branch_ > kReach ? branch_ - kReach : 0;
    std::vector<uint16_t> names = {index};
    bool guarded = false;  // a bhi or bls lies between the compare and the dispatch
    for (size_t i = from; i-- > stop;) {
      const Insn& x = at(i);
      if (x.id == 0) return std::nullopt;
      if (x.id == ARM_INS_B && (x.cc == ARM_CC_HI || x.cc == ARM_CC_LS)) guarded = true;
      if (x.id == ARM_INS_CMP && x.operands.size() == 2 && x.operands[0].type == CS_OP_REG &&
          std::find(names.begin(), names.end(), x.operands[0].reg) != names.end() && x.operands[1].type == CS_OP_IMM) {
        if (!guarded || x.operands[1].imm < 0) return std::nullopt;
        return uint64_t(x.operands[1].imm) + 1;
      }
      for (const uint16_t r : std::vector<uint16_t>(names)) {
        if (!x.writes_reg(r) && !std::any_of(x.operands.begin(), x.operands.end(), [&](const InsnOperand& op) {
              return op.type == CS_OP_REG && op.reg == r && (op.access & CS_AC_WRITE);
            }))
          continue;
        // A copy keeps the value: the compare may read the original.
        if ((x.id == ARM_INS_MOV || x.id == ARM_INS_MOVS) && x.operands.size() == 2 && x.operands[1].type == CS_OP_REG)
          names.push_back(x.operands[1].reg);
        else
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

 private:
  std::span<const InsnPtr> insns_;
  size_t branch_;
};

// LLVM for Armv8-M Baseline: adds rT, rB, rI with rB set by adr and rI the index times four,
// into mov pc, rT: the table is a run of b.w, each entry the branch to its case.
std::vector<uint64_t> branch_table(const Window& w, size_t add, uint64_t fn_beg, uint64_t fn_end,
                                   const LoadedWord& word) {
  const Insn& a = w.at(add);
  const size_t n = a.operands.size();
  if (n < 2 || n > 3 || a.operands[n - 1].type != CS_OP_REG || a.operands[n - 2].type != CS_OP_REG) return {};
  const uint16_t regs[2] = {a.operands[n - 2].reg, a.operands[n - 1].reg};
  for (int k = 0; k < 2; ++k) {
    const std::optional<size_t> s = w.writer(regs[k], add);
    if (!s) continue;
    const uint16_t index = w.shifts(*s, regs[k], 2);
    if (!index) continue;
    const std::optional<uint64_t> base = w.value(regs[1 - k], add, word);
    const std::optional<uint64_t> bound = w.bound(index, *s);
    if (!base) return {};
    // b.w: 11110 then 10x1 in the second halfword.
    auto branch = [&](uint64_t at) {
      const std::optional<uint64_t> b = word(at, 4);
      return b && (*b & 0xf800) == 0xf000 && (*b >> 16 & 0xd000) == 0x9000 && at >= fn_beg && at + 4 <= fn_end;
    };
    std::vector<uint64_t> out;
    // Where the compiler left the check out, the run of b.w right behind the branch is the table.
    if (!bound && (*base <= a.address || *base > a.address + 8)) return {};
    for (uint64_t i = 0; i < (bound ? *bound : kMostEntries); ++i) {
      const uint64_t at = *base + 4 * i;
      if (!branch(at)) {
        if (bound) return {};
        break;
      }
      out.push_back(at);
    }
    return out;
  }
  return {};
}

// GCC: ldr rT, [rB, rI] with rI (or rB) the index times four, into mov pc, rT.
std::vector<uint64_t> word_table(const Window& w, size_t branch, uint16_t reg, uint64_t fn_beg, uint64_t fn_end,
                                 const LoadedWord& word) {
  const std::optional<size_t> load = w.writer(reg, branch);
  if (!load) return {};
  if (w.at(*load).id == ARM_INS_ADD) return branch_table(w, *load, fn_beg, fn_end, word);
  const Insn& ld = w.at(*load);
  if (ld.id != ARM_INS_LDR || ld.operands.size() != 2 || ld.operands[1].type != CS_OP_MEM ||
      ld.operands[1].mem.index == 0 || ld.operands[1].shift_type != 0 || ld.writeback)
    return {};
  const uint16_t mem_base = ld.operands[1].mem.base, mem_index = ld.operands[1].mem.index;
  for (const uint16_t r : {mem_index, mem_base}) {
    const std::optional<size_t> s = w.writer(r, *load);
    if (!s) continue;
    const uint16_t index = w.shifts(*s, r, 2);
    // clang's computed goto: "lsls rQ, rX, #k + 2; lsrs rI, rQ, #k" keeps a field of rX times
    // four, which no compare bounds.
    bool field = false;
    if (const Insn& x = w.at(*s); !index && x.id == ARM_INS_LSR && x.operands.size() == 3 && is_reg(x.operands[0], r) &&
                                  x.operands[1].type == CS_OP_REG && x.operands[2].type == CS_OP_IMM &&
                                  x.operands[2].imm > 2) {
      const std::optional<size_t> l = w.writer(x.operands[1].reg, *s);
      field = l && w.shifts(*l, x.operands[1].reg, x.operands[2].imm + 2);
    }
    if (!index && !field) continue;
    const std::optional<uint64_t> base = w.value(r == mem_index ? mem_base : mem_index, *load, word);
    if (!base) return {};
    const std::optional<uint64_t> n = field ? std::nullopt : w.bound(index, *s);
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < (n ? *n : kMostEntries); ++i) {
      const std::optional<uint64_t> v = word(*base + 4 * i, 4);
      const uint64_t t = v ? *v & ~uint64_t{1} : 0;
      if (!v || t < fn_beg || t >= fn_end) {
        // A computed goto's labels end where the words stop naming the function's code.
        if (n || i == 0) return {};
        break;
      }
      out.push_back(t);
    }
    return out;
  }
  return {};
}

// LLVM: ldrb|ldrh rX, [rX, #4] after add rX, pc (or [rB, rI] with rB set by adr), then
// lsls rX, rX, #1 into add pc, rX.
std::vector<uint64_t> offset_table(const Window& w, size_t branch, uint64_t br, uint16_t reg, uint64_t fn_beg,
                                   uint64_t fn_end, const LoadedWord& word) {
  const std::optional<size_t> dbl = w.writer(reg, branch);
  if (!dbl || w.shifts(*dbl, reg, 1) != reg) return {};
  const std::optional<size_t> load = w.writer(reg, *dbl);
  if (!load) return {};
  const Insn& ld = w.at(*load);
  if ((ld.id != ARM_INS_LDRB && ld.id != ARM_INS_LDRH) || ld.operands.size() != 2 || ld.operands[1].type != CS_OP_MEM ||
      ld.writeback)
    return {};
  const unsigned esize = ld.id == ARM_INS_LDRB ? 1 : 2;
  const InsnMemOperand mem = ld.operands[1].mem;
  std::optional<uint64_t> base;
  uint16_t offset = 0;
  size_t offset_at = *load;
  if (mem.index == 0 && mem.base == reg && mem.disp == 4) {
    const std::optional<size_t> add = w.writer(reg, *load);
    if (!add) return {};
    const Insn& a = w.at(*add);
    if (a.id != ARM_INS_ADD || a.operands.size() != 2 || !is_reg(a.operands[0], reg) ||
        !is_reg(a.operands[1], ARM_REG_PC))
      return {};
    base = ((a.address + 4) & ~uint64_t{3}) + 4;
    offset = reg;
    offset_at = *add;
  } else if (mem.index != 0 && mem.disp == 0 && mem.index != mem.base) {
    base = w.value(mem.base, *load, word);
    offset = mem.index;
  }
  if (!base || !offset) return {};
  uint16_t index = offset;
  size_t index_at = offset_at;
  if (esize == 2) {  // the offset is the index doubled
    const std::optional<size_t> d = w.writer(offset, offset_at);
    if (!d || !(index = w.shifts(*d, offset, 1))) return {};
    index_at = *d;
  }
  std::optional<uint64_t> n = w.bound(index, index_at);
  std::vector<uint64_t> out;
  uint64_t lowest = fn_end;  // without a bound the table ends where its first case starts
  for (uint64_t i = 0; i < (n ? *n : kMostEntries); ++i) {
    const uint64_t at = *base + esize * i;
    if (!n && at + esize > lowest) break;
    const std::optional<uint64_t> v = word(at, esize);
    if (!v) return {};
    const uint64_t t = br + 4 + (*v << 1);
    if (t < fn_beg || t >= fn_end) return {};
    if (t >= at + esize) lowest = std::min(lowest, t);
    out.push_back(t);
  }
  return out;
}

}  // namespace

std::vector<uint64_t> thumb1_table_targets(std::span<const InsnPtr> before, const Insn& br, uint64_t fn_beg,
                                           uint64_t fn_end, const LoadedWord& word) {
  if (!word || br.operands.size() != 2 || !is_reg(br.operands[0], ARM_REG_PC) || br.operands[1].type != CS_OP_REG)
    return {};
  const Window w(before, before.size());
  if (br.id == ARM_INS_MOV) return word_table(w, before.size(), br.operands[1].reg, fn_beg, fn_end, word);
  if (br.id == ARM_INS_ADD) return offset_table(w, before.size(), br.address, br.operands[1].reg, fn_beg, fn_end, word);
  return {};
}

}  // namespace pellam::vorrel
