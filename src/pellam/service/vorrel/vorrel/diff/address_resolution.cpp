// Address resolution over one function for the binary diff: a linear walk (control flow
// is ignored) that follows addresses through registers and stack slots and records what
// each instruction refers to.
#include <capstone/capstone.h>

#include "pellam/service/vorrel/vorrel/diff/bindiff.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/disasm/insn.h"

namespace pellam::vorrel {

namespace {

std::string name_of(const Insn& insn, unsigned reg) { return std::string(insn_reg_name(insn.arch, reg)); }

// The register id capstone's operand union yields when it is read as a register,
// whatever the operand's kind: an immediate's low bits, a memory operand's base.
unsigned union_reg(const InsnOperand& op) {
  switch (op.type) {
    case CS_OP_REG:
      return op.reg;
    case CS_OP_IMM:
      return static_cast<uint32_t>(op.imm);
    case CS_OP_MEM:
      return op.mem.base;
    default:
      return 0;
  }
}

}  // namespace

RegisterTracker::ResolvedMap Bindiff::_resolve_addresses(const std::vector<InsnPtr>& insns,
                                                         const FunctionMap& functions, const VariableMap& variables,
                                                         Architecture arch, const RefResolver* resolver,
                                                         std::shared_ptr<const AddressTable> table) {
  const bool supported =
      arch == Architecture::AARCH64 || arch == Architecture::ARM || arch == Architecture::ARM_CORTEXM;
  if (insns.empty()) return {};
  if (!supported && resolver == nullptr) return {};
  const bool relocatable = resolver != nullptr;
  if (!table && resolver) table = resolver->table;
  RegisterTracker rt(functions, variables, table, relocatable);

  for (const auto& ptr : insns) {
    if (ElfInstruction::is_invalid(ptr)) continue;
    const Insn& insn = *ptr;
    bool handled = false;
    if (relocatable) handled = _apply_relocation(insn, arch, *resolver, rt);
    if (!supported) continue;

    if (!handled) {
      const auto& ops = insn.operands;
      if (insn.mnemonic == "add" && ops.size() >= 2) {
        std::string dst = name_of(insn, union_reg(ops[0]));
        std::string src = name_of(insn, union_reg(ops[1]));
        __int128 imm = ops.size() == 3 ? operand_imm(&ops[2]) : 0;
        if (auto v = rt.get_value(src)) {
          rt.track(dst, *v + imm);
          handled = true;
        }
      } else if (insn.mnemonic == "adrp" && ops.size() == 2) {
        rt.track(name_of(insn, union_reg(ops[0])), operand_imm(&ops[1]));
        handled = true;
      } else if (ElfInstruction::is_jump(ptr, arch)) {
        for (const auto& op : ops) {
          if (op.type != CS_OP_REG) continue;
          auto a = rt.resolve(insn.address, name_of(insn, op.reg), InsnType::CALL);
          if (a && *a != 0) handled = true;
        }
      } else if (auto ii = ElfInstruction::parse_memory_access(insn, std::nullopt, !relocatable)) {
        if (ii->reg.empty()) {
          PELLAM_LOG_WARNING(
              logger(), "source/destination register not evaluated. skipping resolving address at insn: 0x{:x}: {} {}",
              insn.address, insn.mnemonic, insn.op_str);
        } else if (relocatable && ii->base == "pc" && ii->type == InsnType::LOAD) {
          // A literal-pool load: the relocation sits on the pool word.
          handled = _apply_pool_word(insn, arch, *ii, *resolver, rt);
        } else {
          auto a = rt.resolve(insn.address, ii->base, ii->type, ii->disp, ii->index);
          if (a && *a != 0) {
            handled = true;
            if (ii->type == InsnType::LOAD) {
              // Linked input tracks the address the load read from. On relocatable input only
              // a GOT-entry load yields a symbol's address; any other value is forgotten.
              if (!relocatable || _loads_a_symbol_address(insn, *resolver)) {
                rt.track(ii->reg, static_cast<TrackedValue>(*a));
              } else {
                for (const auto& r : ElfInstruction::dst_regs(ptr)) rt.stop_tracking(r);
              }
            }
          }
          if (ii->base == "sp" && ii->type == InsnType::STORE) rt.track_stack_store(ii->reg, ii->disp);
        }
      }
    }
    if (handled) continue;

    // Bookkeeping: a tracked register that the instruction overwrites is forgotten.
    auto update_tracking = [&](const InsnOperand& op, const std::string& reg) {
      const bool written = (op.access & CS_AC_WRITE) == CS_AC_WRITE;
      const bool read = (op.access & CS_AC_READ) == CS_AC_READ;
      if (written && rt.is_tracking(reg)) {
        rt.stop_tracking(reg);
        PELLAM_LOG_DEBUG(logger(), "stopped tracking register '{}' re-written at 0x{:x}", reg, insn.address);
      } else if (read && rt.is_tracking(reg)) {
        PELLAM_LOG_DEBUG(logger(), "tracked register '{}' read at 0x{:x}", reg, insn.address);
      }
    };
    for (const auto& op : insn.operands) {
      if (op.type == CS_OP_REG) {
        std::string name = name_of(insn, op.reg);
        if (!name.empty()) update_tracking(op, name);
      } else if (op.type == CS_OP_MEM) {
        std::string base = name_of(insn, op.mem.base);
        std::string index = name_of(insn, op.mem.index);
        if (!base.empty()) update_tracking(op, base);
        if (!index.empty()) update_tracking(op, index);
      }
    }
  }
  return std::move(rt.resolved_data);
}

}  // namespace pellam::vorrel
