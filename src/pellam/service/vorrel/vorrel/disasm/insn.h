#pragma once
// One disassembled instruction as the analysis model keeps it: a compact, immutable
// record owned by the model, filled from capstone's instruction and detail by the code
// that disassembles, so that blocks can be shared between threads without a capstone
// handle. Operand facts hold capstone's own numbering (register ids, operand kinds,
// condition codes of the instruction's architecture).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::vorrel {

struct InsnMemOperand {
  uint16_t base = 0;   // register id, 0 when none
  uint16_t index = 0;  // register id, 0 when none
  int32_t scale = 1;   // x86 scale; 1 elsewhere
  int64_t disp = 0;
  bool operator==(const InsnMemOperand&) const = default;
};

struct InsnOperand {
  uint8_t type = 0;        // capstone's generic operand kind: CS_OP_REG, CS_OP_IMM, CS_OP_MEM, CS_OP_FP, ...
  uint8_t access = 0;      // CS_AC_READ / CS_AC_WRITE bits, 0 when capstone does not say
  uint16_t reg = 0;        // CS_OP_REG: register id
  int64_t imm = 0;         // CS_OP_IMM: value
  double fp = 0.0;         // CS_OP_FP: value
  InsnMemOperand mem;      // CS_OP_MEM
  int32_t shift_type = 0;  // ARM/AArch64 shift applied to the operand, 0 when none
  uint32_t shift_value = 0;
  bool subtracted = false;  // ARM: the index register is subtracted
  bool operator==(const InsnOperand&) const = default;
};

struct Insn {
  uint64_t address = 0;
  uint16_t size = 0;
  unsigned id = 0;    // capstone instruction id; 0 for data and undecodable bytes
  int arch = 0;       // capstone architecture (cs_arch) that decoded it
  std::string bytes;  // the instruction's bytes
  std::string mnemonic;
  std::string op_str;
  std::vector<uint8_t> groups;       // capstone group ids
  std::vector<uint16_t> regs_read;   // implicit and explicit registers read
  std::vector<uint16_t> regs_write;  // implicit and explicit registers written
  std::vector<InsnOperand> operands;
  int cc = 0;                 // condition code (the architecture's cs enum), 0 when invalid/none
  bool update_flags = false;  // ARM "s" forms, AArch64 flag-setting forms
  bool writeback = false;     // pre/post-indexed memory access writes back the base

  bool in_group(uint8_t group) const;
  bool reads_reg(uint16_t reg) const;
  bool writes_reg(uint16_t reg) const;
  // "mnemonic op_str" (the mnemonic and one space when there are no operands).
  std::string text() const { return mnemonic + " " + op_str; }
  bool operator==(const Insn&) const = default;
};

// Shared, immutable instructions: blocks and listings refer to the same records.
using InsnPtr = std::shared_ptr<const Insn>;

// Data bytes and undecodable bytes, as the model tells them apart from instructions:
// absent, capstone id 0, the ".byte" pseudo-instruction, or capstone's invalid group.
bool insn_is_invalid(const Insn* insn);
inline bool insn_is_invalid(const InsnPtr& insn) { return insn_is_invalid(insn.get()); }

// Register name as capstone spells it for the instruction's architecture ("" for 0 or unknown).
std::string_view insn_reg_name(int cs_arch, unsigned reg);

}  // namespace pellam::vorrel
