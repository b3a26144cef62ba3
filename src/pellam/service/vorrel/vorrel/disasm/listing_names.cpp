#include "pellam/service/vorrel/vorrel/disasm/listing_names.h"

#include <capstone/capstone.h>

#include <optional>
#include <string>

#include "pellam/service/vorrel/support/numbers.h"

namespace pellam::vorrel {

namespace {

// capstone writes the carry conditions by their unsigned-compare names, objdump by the flag's.
std::string_view carry_condition(std::string_view c) {
  if (c == "hs") return "cs";
  if (c == "lo") return "cc";
  return {};
}

// "x, y, hs" -> "x, y, cs": a condition as the last operand (A64's csel family, Armv8.1-M's
// csel and cset, IT's first condition). No register of either architecture is named so.
bool last_operand_condition(std::string_view ops, std::string& out) {
  if (ops.size() != 2 && !(ops.size() >= 4 && ops.substr(ops.size() - 4, 2) == ", ")) return false;
  const size_t at = ops.size() - 2;
  const std::string_view c = carry_condition(ops.substr(at));
  if (c.empty()) return false;
  out.assign(ops.substr(0, at)).append(c);
  return true;
}

// The one text both views point into: the mnemonic first, then the operands.
// The caller's text keeps its room from line to line: a listing renames thousands.
ListingText keep(std::string& scratch, std::string_view mnemonic, std::string_view ops) {
  scratch.clear();
  scratch.append(mnemonic).append(ops);
  return {std::string_view(scratch).substr(0, mnemonic.size()), std::string_view(scratch).substr(mnemonic.size())};
}

// A load or store of coprocessor 1 is one of the floating-point accelerator's, whose names
// objdump gives it: "ldcl p1, c8, [r0], #8" is "ldfp f0, [r0], #8" (libgcc's unwinder holds
// them). The long form and the register's high bit give the precision.
bool fpa_transfer(const Insn& insn, std::string& scratch, ListingText& out) {
  const bool load = insn.id == ARM_INS_LDC || insn.id == ARM_INS_LDCL;
  const bool wide = insn.id == ARM_INS_LDCL || insn.id == ARM_INS_STCL;
  const std::string_view m = insn.mnemonic, ops = insn.op_str;
  const size_t stem = wide ? 4 : 3;
  if (m.size() < stem || !ops.starts_with("p1, c")) return false;
  const size_t comma = ops.find(", ", 5);
  if (comma == std::string_view::npos || comma < 6 || comma > 7) return false;
  const std::optional<uint64_t> reg = support::plain_u64(ops.substr(5, comma - 5), 10);
  if (!reg || *reg > 15) return false;
  std::string_view cond = m.substr(stem);
  if (const std::string_view c = carry_condition(cond); !c.empty()) cond = c;
  static constexpr char precision[] = {'s', 'd', 'e', 'p'};
  std::string mnem(load ? "ldf" : "stf");
  mnem.append(cond).push_back(precision[(wide ? 2 : 0) + (*reg >= 8 ? 1 : 0)]);
  const std::string new_ops = "f" + std::to_string(*reg & 7) + std::string(ops.substr(comma));
  out = keep(scratch, mnem, new_ops);
  return true;
}

ListingText arm_text(const Insn& insn, std::string& scratch) {
  const std::string_view m = insn.mnemonic, ops = insn.op_str;
  if (insn.id == ARM_INS_LDC || insn.id == ARM_INS_LDCL || insn.id == ARM_INS_STC || insn.id == ARM_INS_STCL) {
    ListingText fpa;
    if (fpa_transfer(insn, scratch, fpa)) return fpa;
  }
  // objdump's stem in place of capstone's first `cut` characters; the rest (s, condition,
  // width) stays, but for what `wide` and `narrow_only` say of the width.
  std::string_view stem;
  size_t cut = 0;
  bool wide = false;         // only a 32-bit encoding has the name: ".w" ends it
  bool narrow_only = false;  // no 16-bit encoding has the name: no ".w"
  std::string new_ops;
  bool ops_changed = false;
  switch (insn.id) {
    case ARM_INS_POP:  // LDMIA.W sp!, {...}; the 16-bit form is "pop" in both
      if (insn.size == 4 && m.starts_with("pop")) {
        stem = "ldmia", cut = 3;
        new_ops.assign("sp!, ").append(ops), ops_changed = true;
      }
      break;
    case ARM_INS_PUSH:  // STMDB sp!, {...}
      if (insn.size == 4 && m.starts_with("push")) {
        stem = "stmdb", cut = 4, narrow_only = true;
        new_ops.assign("sp!, ").append(ops), ops_changed = true;
      }
      break;
    case ARM_INS_LDM:
    case ARM_INS_STM:  // the increment-after form, whose suffix capstone leaves out
      if (m.size() >= 3 && m.substr(0, 3) == (insn.id == ARM_INS_LDM ? "ldm" : "stm") && !m.substr(3).starts_with("ia"))
        stem = insn.id == ARM_INS_LDM ? "ldmia" : "stmia", cut = 3;
      break;
    case ARM_INS_ADR:  // the 16-bit form is an add to pc; the 32-bit ones come as addw/subw
      if (insn.size == 2 && m.starts_with("adr")) {
        const size_t comma = ops.find(", ");
        if (comma != std::string_view::npos) {
          stem = "add", cut = 3;
          new_ops.assign(ops.substr(0, comma + 2)).append("pc, ").append(ops.substr(comma + 2)), ops_changed = true;
        }
      }
      break;
    case ARM_INS_RSB:  // the 16-bit "rsbs rd, rm, #0" is NEG
      if (insn.size == 2 && m.starts_with("rsb") && ops.ends_with(", #0")) {
        stem = "neg", cut = 3;
        new_ops.assign(ops.substr(0, ops.size() - 4)), ops_changed = true;
      }
      break;
    case ARM_INS_MOV:  // 0x46c0, "mov r8, r8", is the Thumb no-op
      if (insn.size == 2 && insn.bytes == std::string_view("\xc0\x46", 2) && m.starts_with("mov")) {
        stem = "nop", cut = 3;
        new_ops.clear(), ops_changed = true;
      }
      break;
    case ARM_INS_LSL:
    case ARM_INS_LSR:
    case ARM_INS_ASR:
    case ARM_INS_ROR: {
      // A 32-bit shift by an immediate is MOV.W with a shifted register; by a register it
      // stays a shift.
      const size_t last = ops.rfind(", ");
      if (insn.size == 4 && m.size() >= 3 && last != std::string_view::npos && ops.substr(last + 2).starts_with("#")) {
        stem = "mov", cut = 3, wide = true;
        new_ops.assign(ops.substr(0, last + 2)).append(m.substr(0, 3)).append(" ").append(ops.substr(last + 2));
        ops_changed = true;
      }
      break;
    }
    case ARM_INS_RRX:
      if (insn.size == 4 && m.starts_with("rrx")) {
        stem = "mov", cut = 3, wide = true;
        new_ops.assign(ops).append(", rrx"), ops_changed = true;
      }
      break;
    default:
      break;
  }
  if (!ops_changed && last_operand_condition(ops, new_ops)) ops_changed = true;
  // The condition comes before the width and the data type ("bhs.w", "vmovhs.f32").
  const bool carry = insn.cc == ARM_CC_HS || insn.cc == ARM_CC_LO;
  if (stem.empty() && !carry && !ops_changed) return {m, ops};

  std::string mnem;
  if (stem.empty()) {
    mnem.assign(m);
  } else {
    std::string_view rest = m.substr(cut);
    if (narrow_only && rest.ends_with(".w")) rest.remove_suffix(2);
    mnem.assign(stem).append(rest);
    if (wide && !mnem.ends_with(".w")) mnem.append(".w");
  }
  if (carry) {
    const size_t dot = mnem.find('.');
    const size_t end = dot == std::string::npos ? mnem.size() : dot;
    if (end >= 2) {
      const std::string_view c = carry_condition(std::string_view(mnem).substr(end - 2, 2));
      if (!c.empty()) mnem.replace(end - 2, 2, c);
    }
  }
  return keep(scratch, mnem, ops_changed ? std::string_view(new_ops) : ops);
}

ListingText a64_text(const Insn& insn, std::string& scratch) {
  const std::string_view m = insn.mnemonic, ops = insn.op_str;
  std::string new_ops;
  // "b.hs", "bc.lo": the condition after the dot. SVE's "cmphs" and "cmplo" keep their names.
  const size_t dot = m.rfind('.');
  const std::string_view cond = dot != std::string_view::npos ? carry_condition(m.substr(dot + 1)) : std::string_view();
  if (!cond.empty()) return keep(scratch, std::string(m.substr(0, dot + 1)).append(cond), ops);
  switch (insn.id) {
    // A lengthening shift by 0 is the extension ("uxtl v0.8h, v1.8b").
    case ARM64_INS_USHLL:
    case ARM64_INS_USHLL2:
    case ARM64_INS_SSHLL:
    case ARM64_INS_SSHLL2:
      if (m.size() >= 5 && m.substr(1, 4) == "shll" && ops.ends_with(", #0")) {
        const std::string mnem = std::string(1, m[0]).append("xtl").append(m.substr(5));
        return keep(scratch, mnem, ops.substr(0, ops.size() - 4));
      }
      break;
    default:
      break;
  }
  if (last_operand_condition(ops, new_ops)) return keep(scratch, m, new_ops);
  return {m, ops};
}

}  // namespace

ListingText listing_text(const Insn& insn, std::string& scratch) {
  if (insn.id == 0) return {insn.mnemonic, insn.op_str};
  if (insn.arch == CS_ARCH_ARM) return arm_text(insn, scratch);
  if (insn.arch == CS_ARCH_ARM64) return a64_text(insn, scratch);
  return {insn.mnemonic, insn.op_str};
}

}  // namespace pellam::vorrel
