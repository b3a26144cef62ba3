#pragma once
// The bound of a table branch's index, proven from the instructions on the path that reached
// it. Each architecture's rules (arch_thumb, arch_aarch64) read its instructions into steps;
// this file knows nothing of either. A bound comes from a compare of the index (or of a copy
// or a right shift of it) whose failing side leaves the path (an unsigned "higher" branch, an
// IT-conditional return), or from a select that keeps the index only where such a compare
// holds (a clamp), or from a mask or bit field that the index went through. Nothing
// else counts: a compare of another register, or of a value the path changed since, proves
// nothing, and such a table is never read to a bound it does not have.
//
//   std::vector<IndexStep> steps = thumb::index_steps(window, branch);
//   if (auto n = index_bound(steps, index_register)) ... n entries
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace pellam::cfg {

// Condition codes as both architectures encode them.
enum class Cond : uint8_t { HS = 2, LO = 3, HI = 8, LS = 9, Other = 15 };
Cond invert(Cond c);

// What one instruction does to the values that reach the table branch, in program order.
struct IndexStep {
  enum Kind : uint8_t {
    Clobber,    // writes the registers in `clobbers` with values not known here
    Copy,       // dst = src >> shift (0: a move)
    Limit,      // dst = the field of src >> shift no larger than `imm` (a mask, a bit field)
    Compare,    // sets the flags from src against imm, or against register `rhs`'s constant
    Constant,   // dst = imm
    Leave,      // the path goes elsewhere when `cond` holds on the flags
    FlagsLost,  // sets the flags some other way
    Select,     // dst = src when `cond` holds on the flags, else rhs
  } kind = Clobber;
  int dst = -1, src = -1, rhs = -1;
  uint64_t imm = 0;
  unsigned shift = 0;
  Cond cond = Cond::Other;
  uint32_t clobbers = 0;  // Clobber: one bit per register
};

// One instruction as an architecture's rules read it: what it does to a register, its register
// operands (-1: none there, or no general register) and immediates, in operand order.
struct IndexInsn {
  enum Op : uint8_t { Compare, Move, ShiftRight, And, BitField, Select, Other } op = Other;
  std::array<int, 4> reg{-1, -1, -1, -1};
  std::array<std::optional<uint64_t>, 4> imm;
  bool plain1 = true;  // operand 1 is neither shifted nor extended
  bool sets_flags = false;
  uint32_t written = 0;     // the registers it writes, one bit each
  Cond cond = Cond::Other;  // Select: when operand 1 is chosen, else operand 2
};
// Appends the steps of an instruction that runs whenever the path passes it.
void add_index_steps(const IndexInsn& in, std::vector<IndexStep>& out);

// The number of entries the table indexed by register `index` can hold after `steps` (the
// largest proven index + 1), or none. `checked`, when given, says whether a compare proved
// it; a mask alone bounds the values the index can take, not the table, which the compiler
// makes only as long as the values its switch can meet.
std::optional<uint64_t> index_bound(const std::vector<IndexStep>& steps, int index, bool* checked = nullptr);

// The registers an instruction writes, one bit per `number(reg)`: its operands of type
// `reg_type` written, and the base of a `mem_type` operand written back. `m` is one
// architecture's detailed decode (capstone's cs_arm, cs_arm64).
template <class Detail, class Number>
uint32_t written_registers(const Detail& m, int reg_type, int mem_type, Number number) {
  uint32_t out = 0;
  for (int i = 0; i < m.op_count; ++i) {
    const auto& op = m.operands[i];
    int r = -1;
    if (int(op.type) == reg_type && (op.access & 2 /* written */)) r = number(op.reg);
    if (int(op.type) == mem_type && m.writeback) r = number(op.mem.base);
    if (r >= 0 && r < 32) out |= 1u << r;
  }
  return out;
}

}  // namespace pellam::cfg
