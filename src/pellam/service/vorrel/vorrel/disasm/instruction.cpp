#include "pellam/service/vorrel/vorrel/disasm/instruction.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "pellam/service/vorrel/orbeck/orbeck.h"
#include "pellam/service/vorrel/support/armv81m.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::vorrel {
namespace {

// Only ARM and AArch64 instructions carry a condition code.
bool carries_cc(const Insn& insn) { return insn.arch == CS_ARCH_ARM || insn.arch == CS_ARCH_ARM64; }

std::string_view reg_name(const Insn& insn, unsigned reg) { return insn_reg_name(insn.arch, reg); }

// Whether a register operand with every bit of `access` is named `name`.
bool operand_register(const Insn& insn, uint8_t access, std::string_view name) {
  for (const auto& op : insn.operands)
    if (op.type == CS_OP_REG && (op.access & access) == access && reg_name(insn, op.reg) == name) return true;
  return false;
}

// The stems the Cortex-M return and jump tests tell apart.
enum class Stem : uint8_t { OTHER, BX, MOV, POP, LDR, OTHER_LOAD };

// The base register of a Cortex-M load into pc: the memory operand's base for "ldr", the
// first register operand (the address register) for the "ldm" forms; "pop" works on sp.
std::string_view load_base(const Insn& insn, Stem stem) {
  if (stem == Stem::POP) return "sp";
  if (stem == Stem::LDR) {
    for (const auto& op : insn.operands)
      if (op.type == CS_OP_MEM) return reg_name(insn, op.mem.base);
    return "";
  }
  for (const auto& op : insn.operands)
    if (op.type == CS_OP_REG) return reg_name(insn, op.reg);
  return "";
}

bool is_load(Stem stem) { return stem == Stem::POP || stem == Stem::LDR || stem == Stem::OTHER_LOAD; }

Stem stem_kind(std::string_view stem) {
  if (stem == "bx") return Stem::BX;
  if (stem == "mov") return Stem::MOV;
  if (stem == "pop") return Stem::POP;
  if (stem == "ldr") return Stem::LDR;
  if (stem == "ldm" || stem == "ldmia" || stem == "ldmfd") return Stem::OTHER_LOAD;
  return Stem::OTHER;
}

// A Cortex-M stem inside an IT block carries a condition suffix ("bxeq", "popne"); a stem
// that is not itself in the return list loses one such suffix, so "movs" stays "movs".
std::string_view cortexm_return_stem(std::string_view stem) {
  if (listed_mnemonic(orbeck::Category::Return, Architecture::ARM_CORTEXM, stem) || stem.size() <= 2) return stem;
  const auto& conditions = orbeck::instructions(orbeck::Category::Conditions, orbeck::Arch::CortexM);
  std::string_view tail = stem.substr(stem.size() - 2);
  if (std::find(conditions.begin(), conditions.end(), tail) == conditions.end()) return stem;
  std::string_view cut = stem.substr(0, stem.size() - 2);
  return listed_mnemonic(orbeck::Category::Return, Architecture::ARM_CORTEXM, cut) ? cut : stem;
}

// What the mnemonic tables say of one mnemonic on one architecture. The branch and return
// tests ask them of every instruction, and a program uses few distinct mnemonics.
struct MnemonicFacts {
  bool unconditional = false;  // listed as an unconditional branch
  bool conditional = false;    // listed as a conditional branch
  bool returns = false;        // listed as a return
  // The stem (the mnemonic up to its first "."; on Cortex-M without a condition suffix the
  // return list does not know) is listed as a return.
  bool stem_returns = false;
  Stem stem = Stem::OTHER;  // that stem's kind (Cortex-M)
};

MnemonicFacts facts_from_tables(Architecture a, std::string_view mnemonic) {
  MnemonicFacts f;
  f.unconditional = listed_mnemonic(orbeck::Category::UnconditionalBranching, a, mnemonic);
  f.conditional = listed_mnemonic(orbeck::Category::ConditionalBranching, a, mnemonic);
  f.returns = listed_mnemonic(orbeck::Category::Return, a, mnemonic);
  std::string_view stem = mnemonic.substr(0, mnemonic.find('.'));
  if (a == Architecture::ARM_CORTEXM) stem = cortexm_return_stem(stem);
  f.stem_returns = listed_mnemonic(orbeck::Category::Return, a, stem);
  f.stem = stem_kind(stem);
  return f;
}

// The facts through a small cache per thread, keyed by the mnemonic's text.
MnemonicFacts mnemonic_facts(Architecture a, std::string_view mnemonic) {
  struct Entry {
    bool used = false;
    Architecture arch{};
    uint8_t size = 0;
    char text[21];
    MnemonicFacts facts;
  };
  if (mnemonic.size() > sizeof(Entry::text)) return facts_from_tables(a, mnemonic);
  thread_local std::array<Entry, 256> cache;
  size_t h = static_cast<size_t>(a) * 0x9e3779b97f4a7c15ull;
  for (char c : mnemonic) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  Entry& e = cache[(h * 0x9e3779b97f4a7c15ull) >> 56];  // the top byte picks one of the 256
  if (e.used && e.arch == a && e.size == mnemonic.size() && std::memcmp(e.text, mnemonic.data(), e.size) == 0)
    return e.facts;
  e.facts = facts_from_tables(a, mnemonic);
  e.arch = a;
  e.size = static_cast<uint8_t>(mnemonic.size());
  std::memcpy(e.text, mnemonic.data(), mnemonic.size());
  e.used = true;
  return e.facts;
}

}  // namespace

orbeck::Arch table_arch(Architecture a) {
  switch (a) {
    case Architecture::ARM:
      return orbeck::Arch::Arm;
    case Architecture::AARCH64:
      return orbeck::Arch::Aarch64;
    case Architecture::ARM_CORTEXM:
      return orbeck::Arch::CortexM;
    case Architecture::TRICORE:
      return orbeck::Arch::Tricore;
    case Architecture::X86:
      return orbeck::Arch::X86;
  }
  return orbeck::Arch::X86;
}

bool listed_mnemonic(orbeck::Category c, Architecture a, std::string_view mnemonic) {
  return orbeck::contains(c, table_arch(a), mnemonic);
}

bool ElfInstruction::is_nop(const Insn& insn, Architecture architecture) {
  if (insn.mnemonic == "nop") return true;
  if (architecture != Architecture::ARM_CORTEXM && architecture != Architecture::ARM &&
      architecture != Architecture::AARCH64)
    return false;
  if (insn.mnemonic == "nop.w") return true;
  if (insn.mnemonic != "mov") return false;
  std::vector<std::string_view> regs;
  for (const auto& op : insn.operands)
    if (op.type == CS_OP_REG) regs.push_back(reg_name(insn, op.reg));
  return regs.size() == 2 && regs[0] == "r8" && regs[1] == "r8";
}

namespace {

// The branch and return tests of one real instruction. A test asks the mnemonic tables
// once, and only when it needs them: is_jump makes three tests of the same instruction.
class FlowTests {
 public:
  FlowTests(const Insn& insn, Architecture architecture) : insn_(insn), a_(architecture) {}

  bool conditional_jump() {
    const std::string_view m = insn_.mnemonic;
    if (a_ == Architecture::TRICORE) return facts().conditional;
    if (m == "cbz" || m == "cbnz" || m == "tbz" || m == "tbnz") return true;
    if (!carries_cc(insn_)) return false;
    if (a_ == Architecture::ARM_CORTEXM) {
      if (m == "tbb" || m == "tbh") return true;
      if (!insn_.in_group(CS_GRP_JUMP) || insn_.id == support::armv81m::kLoopEndAlways) return false;
      // Armv8.1-M's loop branches carry no condition code: the table knows them.
      return (insn_.cc != ARM_CC_INVALID && insn_.cc != ARM_CC_AL) || facts().conditional;
    }
    return insn_.in_group(CS_GRP_JUMP) && insn_.cc != ARM64_CC_INVALID && insn_.cc != ARM64_CC_AL &&
           insn_.cc != ARM64_CC_NV;
  }

  bool unconditional_jump() {
    const std::string_view m = insn_.mnemonic;
    if (a_ == Architecture::ARM_CORTEXM) {
      // le without lr: the loop's end that always goes back (LLVM's backward branch).
      if (insn_.id == support::armv81m::kLoopEndAlways) return true;
      const MnemonicFacts& f = facts();
      if (f.unconditional) {
        // A breakpoint goes on behind it once the debugger lets it (bkpt 0xab is a
        // semihosting call), as on the CFG path.
        if (m == "bkpt") return false;
        if (m != "mov") return true;
        return ElfInstruction::writes_register(&insn_, "pc");
      }
      // An add to pc: Thumb-1's table branch (LLVM's "add pc, rX"), never a return.
      if (m == "add" && ElfInstruction::writes_register(&insn_, "pc")) return true;
      // A load that writes pc through a base other than sp: a veneer or a computed branch
      // ("ldr.w pc, [pc, #-4]"), not a return.
      if (is_load(f.stem) && ElfInstruction::writes_register(&insn_, "pc") && load_base(insn_, f.stem) != "sp")
        return true;
    }
    if (a_ == Architecture::TRICORE) return facts().unconditional;
    if (a_ != Architecture::AARCH64 && a_ != Architecture::ARM && a_ != Architecture::ARM_CORTEXM) return false;
    if (m == "b") return true;
    if (!carries_cc(insn_)) return false;
    if (a_ == Architecture::AARCH64)
      return insn_.in_group(CS_GRP_JUMP) && m.starts_with("b.") && insn_.cc == ARM64_CC_AL;
    return insn_.in_group(CS_GRP_JUMP) && m.starts_with("b") && insn_.cc == ARM_CC_AL;
  }

  bool returns() {
    if (insn_.in_group(CS_GRP_RET)) return true;
    const MnemonicFacts& f = facts();
    if (a_ == Architecture::AARCH64 && f.returns) return true;
    if (!f.stem_returns || a_ != Architecture::ARM_CORTEXM) return f.stem_returns;
    if (f.stem == Stem::BX) return ElfInstruction::reads_register(&insn_, "lr");
    if (f.stem == Stem::MOV)
      return ElfInstruction::writes_register(&insn_, "pc") && ElfInstruction::reads_register(&insn_, "lr");
    if (!ElfInstruction::writes_register(&insn_, "pc")) return false;
    // A load into pc returns only when it pops the stack; any other base is a jump.
    if (is_load(f.stem)) return load_base(insn_, f.stem) == "sp";
    return true;
  }

  // Control may leave other than by falling through, a return included or not.
  bool leaves() { return insn_.in_group(CS_GRP_JUMP) || unconditional_jump() || conditional_jump(); }

 private:
  const MnemonicFacts& facts() {
    if (!facts_) facts_ = mnemonic_facts(a_, insn_.mnemonic);
    return *facts_;
  }

  const Insn& insn_;
  const Architecture a_;
  std::optional<MnemonicFacts> facts_;
};

// Control leaving other than by falling through: a jump, a return.
ElfInstruction::Flow flow_of(FlowTests& tests) {
  const bool ret = tests.returns();
  return {!ret && tests.leaves(), ret};
}

}  // namespace

bool ElfInstruction::is_conditional_jump(const Insn* insn, Architecture architecture) {
  return !is_invalid(insn) && FlowTests(*insn, architecture).conditional_jump();
}

bool ElfInstruction::is_unconditional_jump(const Insn* insn, Architecture architecture) {
  return !is_invalid(insn) && FlowTests(*insn, architecture).unconditional_jump();
}

bool ElfInstruction::is_return(const Insn* insn, Architecture architecture) {
  return !is_invalid(insn) && FlowTests(*insn, architecture).returns();
}

bool ElfInstruction::is_jump(const Insn* insn, Architecture architecture) {
  if (is_invalid(insn)) return false;
  FlowTests tests(*insn, architecture);
  return tests.leaves() && !tests.returns();
}

ElfInstruction::Flow ElfInstruction::flow(const Insn* insn, Architecture architecture) {
  if (is_invalid(insn)) return {};
  FlowTests tests(*insn, architecture);
  return flow_of(tests);
}

ElfInstruction::Exit ElfInstruction::exit(const Insn* insn, Architecture architecture) {
  Exit out;
  if (is_invalid(insn)) return out;
  FlowTests tests(*insn, architecture);
  static_cast<Flow&>(out) = flow_of(tests);
  out.unconditional = tests.unconditional_jump();
  return out;
}

std::optional<std::string> ElfInstruction::get_mnemonic_stem(const Insn* insn) {
  if (insn == nullptr) return std::nullopt;
  return std::string(insn->mnemonic.substr(0, insn->mnemonic.find('.')));
}

std::optional<InsnInfo> ElfInstruction::parse_memory_access(const Insn& insn, std::optional<InsnType> for_access,
                                                            bool match_ldr_str) {
  const std::string m = support::lower(insn.mnemonic);
  InsnInfo info;
  if (match_ldr_str) {
    if (m == "ldr")
      info.type = InsnType::LOAD;
    else if (m == "str")
      info.type = InsnType::STORE;
  } else {
    if (std::string_view(m).starts_with("ldr"))
      info.type = InsnType::LOAD;
    else if (std::string_view(m).starts_with("str"))
      info.type = InsnType::STORE;
  }
  if (info.type == InsnType::NONE) return std::nullopt;
  if (for_access && *for_access != info.type) return std::nullopt;
  for (const auto& op : insn.operands) {
    if (op.type == CS_OP_REG) {
      info.reg = std::string(reg_name(insn, op.reg));
    } else if (op.type == CS_OP_MEM) {
      info.disp = op.mem.disp;
      info.base = std::string(reg_name(insn, op.mem.base));
      info.index = std::string(reg_name(insn, op.mem.index));
    }
  }
  return info;
}

namespace {
std::vector<std::string> regs_with_access(const Insn* insn, uint8_t flag) {
  std::vector<std::string> out;
  if (insn == nullptr) return out;
  for (const auto& op : insn->operands)
    if (op.type == CS_OP_REG && (op.access & flag) == flag) out.emplace_back(insn_reg_name(insn->arch, op.reg));
  return out;
}
}  // namespace

std::vector<std::string> ElfInstruction::src_regs(const Insn* insn) { return regs_with_access(insn, CS_AC_READ); }
bool ElfInstruction::reads_register(const Insn* insn, std::string_view name) {
  return insn != nullptr && operand_register(*insn, CS_AC_READ, name);
}
bool ElfInstruction::writes_register(const Insn* insn, std::string_view name) {
  return insn != nullptr && operand_register(*insn, CS_AC_WRITE, name);
}
std::vector<std::string> ElfInstruction::dst_regs(const Insn* insn) { return regs_with_access(insn, CS_AC_WRITE); }

bool ElfInstruction::is_raw_bytes(const Insn& insn) { return insn.mnemonic == ".byte"; }

// ---- decoding ----

namespace {

// Capstone 5 numbers TriCore's call and jump groups the other way round from the
// generic ids; the records hold the generic ones.
uint8_t generic_group(int arch, uint8_t group) {
  if (arch == CS_ARCH_TRICORE) {
    if (group == TRICORE_GRP_CALL) return CS_GRP_CALL;
    if (group == TRICORE_GRP_JUMP) return CS_GRP_JUMP;
  }
  return group;
}

// The record's narrow fields hold every value capstone gives them.
static_assert(ARM_INS_ENDING <= UINT16_MAX && ARM64_INS_ENDING <= UINT16_MAX && X86_INS_ENDING <= UINT16_MAX &&
              TRICORE_INS_ENDING <= UINT16_MAX && CS_ARCH_MAX <= UINT8_MAX);
static_assert(ARM_CC_AL <= UINT8_MAX && ARM64_CC_NV <= UINT8_MAX && ARM_SFT_RRX_REG <= UINT8_MAX &&
              ARM64_SFT_ROR <= UINT8_MAX);

// Room for one instruction's facts while it is read from capstone; the arena copies what
// is used.
struct Draft {
  Insn insn;
  std::array<InsnOperand, 48> operands;  // more than any architecture's detail holds
  std::array<uint8_t, 16> groups;
  static_assert(sizeof(cs_detail::groups) <= sizeof(groups));
  cs_regs read, written;
  size_t op_count = 0;
  char op_text[sizeof(cs_insn::op_str) + 2];  // an operand text written anew

  InsnOperand& add_operand() {
    operands[op_count] = InsnOperand{};
    return operands[op_count++];
  }
};

// ARM and AArch64 share the shape of their detail; they differ in which operand kinds
// carry a register or a value, and only ARM has a memory scale and subtracted indexes.
template <class Detail>
void arm_family_detail(const Detail& a, Draft& out) {
  constexpr bool arm = std::is_same_v<Detail, cs_arm>;
  out.insn.cc = a.cc;
  out.insn.update_flags = a.update_flags;
  out.insn.writeback = a.writeback;
  for (uint8_t i = 0; i < a.op_count; ++i) {
    const auto& o = a.operands[i];
    InsnOperand& op = out.add_operand();
    op.type = static_cast<uint8_t>(o.type);
    op.access = o.access;
    op.shift_type = o.shift.type;
    op.shift_value = o.shift.value;
    bool holds_reg, holds_imm;
    if constexpr (arm) {
      op.subtracted = o.subtracted;
      holds_reg = o.type == ARM_OP_REG || o.type == ARM_OP_SYSREG;
      holds_imm = o.type == ARM_OP_IMM || o.type == ARM_OP_CIMM || o.type == ARM_OP_PIMM;
    } else {
      holds_reg = o.type == ARM64_OP_REG;
      holds_imm = o.type == ARM64_OP_IMM || o.type == ARM64_OP_CIMM;
    }
    if (holds_reg) {
      op.reg = static_cast<uint16_t>(o.reg);
    } else if (holds_imm) {
      op.imm = o.imm;
    } else if (static_cast<int>(o.type) == CS_OP_FP) {
      op.fp = o.fp;
    } else if (static_cast<int>(o.type) == CS_OP_MEM) {
      op.mem.base = static_cast<uint16_t>(o.mem.base);
      op.mem.index = static_cast<uint16_t>(o.mem.index);
      if constexpr (arm) op.mem.scale = static_cast<int8_t>(o.mem.scale);
      op.mem.disp = o.mem.disp;
    }
  }
}

// Capstone prints a branch's target below 10 in decimal ("bl #8", "cbz r0, #4"): written in hex
// as every other address of the listing is (objdump writes them all in hex).
void hex_branch_target(Draft& draft) {
  Insn& out = draft.insn;
  if (out.operands.empty() ||
      !(out.in_group(CS_GRP_JUMP) || out.in_group(CS_GRP_CALL) || out.in_group(CS_GRP_BRANCH_RELATIVE)))
    return;
  const InsnOperand& target = out.operands.back();
  const std::string_view text = out.op_str;
  if (target.type != CS_OP_IMM || target.imm < 0 || target.imm > 9 || text.size() < 2 ||
      text.size() + 2 > sizeof draft.op_text || text[text.size() - 2] != '#' || text.back() != char('0' + target.imm))
    return;
  std::memcpy(draft.op_text, text.data(), text.size() - 1);
  std::memcpy(draft.op_text + text.size() - 1, "0x", 2);
  draft.op_text[text.size() + 1] = text.back();
  out.op_str = std::string_view(draft.op_text, text.size() + 2);
}

// Fills the draft's record from capstone's, its views pointing into capstone's record and
// the draft.
void read_insn(csh h, int arch, const cs_insn& in, Draft& draft) {
  Insn& out = draft.insn;
  out = Insn{};
  draft.op_count = 0;
  out.address = in.address;
  out.size = in.size;
  out.id = in.id;
  out.arch = arch;
  out.bytes = std::string_view(reinterpret_cast<const char*>(in.bytes), std::min<size_t>(in.size, sizeof(in.bytes)));
  out.mnemonic = in.mnemonic;
  out.op_str = in.op_str;
  const cs_detail* d = in.detail;
  if (in.id == 0 || d == nullptr) return;  // skip-data entries carry no detail
  const size_t groups = std::min<size_t>(d->groups_count, draft.groups.size());
  for (size_t i = 0; i < groups; ++i) draft.groups[i] = generic_group(arch, d->groups[i]);
  out.groups = InsnList<uint8_t>(draft.groups.data(), groups);
  uint8_t nr = 0, nw = 0;
  if (cs_regs_access(h, &in, draft.read, &nr, draft.written, &nw) == CS_ERR_OK) {
    out.regs_read = InsnList<uint16_t>(draft.read, nr);
    out.regs_write = InsnList<uint16_t>(draft.written, nw);
  } else {
    out.regs_read = InsnList<uint16_t>(d->regs_read, d->regs_read_count);
    out.regs_write = InsnList<uint16_t>(d->regs_write, d->regs_write_count);
  }
  switch (arch) {
    case CS_ARCH_ARM:
      arm_family_detail(d->arm, draft);
      break;
    case CS_ARCH_ARM64:
      arm_family_detail(d->arm64, draft);
      break;
    case CS_ARCH_TRICORE: {
      const cs_tricore& a = d->tricore;
      out.update_flags = a.update_flags;
      for (uint8_t i = 0; i < a.op_count; ++i) {
        const cs_tricore_op& o = a.operands[i];
        InsnOperand& op = draft.add_operand();
        op.type = static_cast<uint8_t>(o.type);
        op.access = o.access;
        if (o.type == TRICORE_OP_REG)
          op.reg = static_cast<uint16_t>(o.reg);
        else if (o.type == TRICORE_OP_IMM)
          op.imm = o.imm;
        else if (o.type == TRICORE_OP_MEM) {
          op.mem.base = static_cast<uint16_t>(o.mem.base);
          op.mem.disp = o.mem.disp;
        }
      }
      break;
    }
    case CS_ARCH_X86: {
      const cs_x86& a = d->x86;
      for (uint8_t i = 0; i < a.op_count; ++i) {
        const cs_x86_op& o = a.operands[i];
        InsnOperand& op = draft.add_operand();
        op.type = static_cast<uint8_t>(o.type);
        op.access = o.access;
        if (o.type == X86_OP_REG)
          op.reg = static_cast<uint16_t>(o.reg);
        else if (o.type == X86_OP_IMM)
          op.imm = o.imm;
        else if (o.type == X86_OP_MEM) {
          op.mem.base = static_cast<uint16_t>(o.mem.base);
          op.mem.index = static_cast<uint16_t>(o.mem.index);
          op.mem.scale = static_cast<int8_t>(o.mem.scale);
          op.mem.disp = o.mem.disp;
        }
      }
      break;
    }
    default:
      break;
  }
  out.operands = InsnList<InsnOperand>(draft.operands.data(), draft.op_count);
  hex_branch_target(draft);
}

}  // namespace

void CsHandle::disasm(std::string_view code, uint64_t address, const std::function<bool(InsnPtr)>& visit) const {
  // Capstone keeps a Thumb IT block's pending conditions from one walk to the next, so the
  // first instructions of a walk would depend on what the handle decoded before (another
  // function, on another worker). Four nops use up any pending conditions; they are needed
  // only after a walk that may have left some, which few walks do.
  const bool thumb = cs_.arch() == CS_ARCH_ARM && (cs_.mode() & CS_MODE_THUMB) != 0;
  if (thumb && it_may_be_pending_) {
    static constexpr char four_nops[] = "\x00\xbf\x00\xbf\x00\xbf\x00\xbf";
    cs_.decode(std::string_view(four_nops, 8), 0, [](const cs_insn&) { return true; });
  }
  // An IT block holds at most four instructions after its IT, each using one condition up:
  // four decoded after the walk's last IT leave none pending. Until the walk ends whole, as
  // if some were.
  it_may_be_pending_ = true;
  unsigned after_last_it = 4;
  Draft draft;
  cs_.decode(code, address, [&](const cs_insn& in) {
    if (thumb && in.id == ARM_INS_IT)
      after_last_it = 0;
    else if (in.id != 0 && after_last_it < 4)
      ++after_last_it;
    read_insn(cs_.handle(), cs_.arch(), in, draft);
    return visit(arena_.keep(draft.insn));
  });
  it_may_be_pending_ = after_last_it < 4;
}

std::vector<InsnPtr> CsHandle::disasm(std::string_view code, uint64_t address) const {
  std::vector<InsnPtr> out;
  disasm(code, address, [&](InsnPtr i) {
    out.push_back(std::move(i));
    return true;
  });
  return out;
}

InsnPtr CsHandle::copy_at(const Insn& insn, uint64_t address) const {
  Insn draft = insn;
  draft.address = address;
  return arena_.keep(draft);
}

InsnPtr CsHandle::data_word(uint64_t address, uint16_t size, std::string_view op_str) const {
  Insn draft;
  draft.address = address;
  draft.size = size;
  draft.id = 0;
  draft.arch = cs_.arch();
  draft.mnemonic = ".byte";
  draft.op_str = op_str;
  return arena_.keep(draft);
}

InsnPtr make_data_word(int cs_arch, uint64_t address, uint16_t size, std::string op_str) {
  InsnBuilder b;
  b.address = address;
  b.size = size;
  b.id = 0;
  b.arch = cs_arch;
  b.mnemonic = ".byte";
  b.op_str = std::move(op_str);
  return b.build();
}

}  // namespace pellam::vorrel
