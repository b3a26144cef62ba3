// Instruction masking of the binary diff: one instruction to a text that stays the same
// when two builds differ only in layout. Every token below is part of the stored digests.
#include <capstone/capstone.h>

#include "pellam/service/vorrel/vorrel/diff/bindiff.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"
#include "pellam/service/vorrel/vorrel/disasm/insn.h"

namespace pellam::vorrel {

namespace {

// Capstone's name of a register, or `fallback` when it has none.
std::string reg_or(const Insn& insn, unsigned reg, const char* fallback) {
  std::string_view name = insn_reg_name(insn.arch, reg);
  return name.empty() ? std::string(fallback) : std::string(name);
}

std::string hex_offset(int64_t offset) {
  char buf[32];
  if (offset < 0) {
    std::snprintf(buf, sizeof buf, "-0x%llx", static_cast<unsigned long long>(-(offset + 1)) + 1ULL);
  } else {
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(offset));
  }
  return buf;
}

}  // namespace

std::optional<std::string> Bindiff::resolved_name(const ResolvedData& record) {
  if (record.symbol.empty()) return std::nullopt;
  if (record.offset == 0) return record.symbol;
  return record.symbol + "+" + hex_offset(record.offset);
}

std::string Bindiff::_mask_instruction(const Insn& insn, Architecture architecture, const FunctionMap& functions,
                                       const VariableMap& variables,
                                       const RegisterTracker::ResolvedMap& resolved_data) {
  if (ElfInstruction::is_invalid(&insn) || functions.empty()) return "";

  std::string out(insn.mnemonic);
  auto add = [&out](const std::string& token) {
    out.push_back(' ');
    out += token;
  };

  const ResolvedData* record = nullptr;
  if (auto it = resolved_data.find(insn.address); it != resolved_data.end()) record = &it->second;
  std::optional<std::string> name = record ? resolved_name(*record) : std::nullopt;
  const bool reloc = record != nullptr && record->from_reloc;
  const bool jump = ElfInstruction::is_jump(&insn, architecture);
  bool has_mem = false;
  int last_imm = -1;
  for (size_t i = 0; i < insn.operands.size(); ++i) {
    if (insn.operands[i].type == CS_OP_MEM) has_mem = true;
    if (insn.operands[i].type == CS_OP_IMM) last_imm = static_cast<int>(i);
  }

  for (size_t pos = 0; pos < insn.operands.size(); ++pos) {
    const InsnOperand& op = insn.operands[pos];
    // An invalid operand adds "<inv>" and then falls through every test below to "<oth>".
    if (op.type == CS_OP_INVALID) add("<inv>");
    if (op.type == CS_OP_REG) {
      // Register names stay: a changed register allocation is a change. Only a register
      // jump whose target the tracker named prints the name instead.
      std::string token = reg_or(insn, op.reg, "<reg>");
      if (jump && name && !reloc) token = *name;
      add(token);
    } else if (op.type == CS_OP_IMM) {
      std::string token = "<imm>";
      if (reloc) {
        // On relocatable input the field is a placeholder the relocation fills: its value
        // is never looked at.
        if (name && !has_mem && (!jump || static_cast<int>(pos) == last_imm)) token = *name;
      } else {
        __int128 value = operand_imm(&op);
        bool in_range = value >= 0 && value <= static_cast<__int128>(UINT64_MAX);
        uint64_t key = in_range ? static_cast<uint64_t>(value) : 0;
        const FunctionMap::mapped_type* fn = nullptr;
        if (jump && in_range)
          if (auto f = functions.find(key); f != functions.end()) fn = &f->second;
        if (fn && *fn) {
          token = (*fn)->name_id;
        } else if ((insn.mnemonic == "ldr" || insn.mnemonic == "str") && in_range) {
          if (auto v = variables.find(key); v != variables.end()) token = v->second.name_id();
        }
      }
      add(token);
    } else if (op.type == CS_OP_MEM) {
      if (name) {
        add("<mem: " + *name + ">");
      } else {
        add("<mem: " + reg_or(insn, op.mem.base, "<bas>") + ", " + reg_or(insn, op.mem.index, "<ind>") + ", <dis>>");
      }
    } else if (op.type == CS_OP_FP) {
      add("<fp>");
    } else {
      add("<oth>");
    }
  }
  return out;
}

}  // namespace pellam::vorrel
