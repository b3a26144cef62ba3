/*
 * Names data addresses and works out which constant addresses a run of instructions loads from or
 * stores to. VarManager looks up known names and can make new ones inside writable data sections.
 * ConstantTracker steps through instructions in order, keeps what it knows of registers and stack
 * slots in a TrackerState, and reports accesses whose address it can compute; what it cannot
 * follow becomes unknown. It reads literals through an ImageReader, which exec_section_reader
 * builds over executable sections and relocated_image overlays with relocations for object files.
 * Callers may join states with meet_into and hand them on with restart.
 */
#include "pellam/service/vorrel/vorrel/modelpath/vars.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include <fmt/format.h>

#include "pellam/service/vorrel/fennick/relocation_index.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"

namespace pellam::vorrel {

// ---------------------------------------------------------------- VarManager

namespace {
constexpr uint32_t SHT_PROGBITS_ = 1;
constexpr uint32_t SHT_NOBITS_ = 8;
constexpr uint64_t SHF_WRITE_ = 1;
constexpr uint64_t SHF_ALLOC_ = 2;
}  // namespace

// A null ELF is refused even when no names are to be generated. Without use_gen_symbols the
// section ranges stay empty, and gen_name then returns only names already in vars.
VarManager::VarManager(std::shared_ptr<const support::ElfReader> elf, std::string prefix_, bool use_gen_symbols,
                       bool filter_functions, std::shared_ptr<const ElfFileInfo> elffile_info_)
    : prefix(std::move(prefix_)), elffile_info(std::move(elffile_info_)) {
  if (!elf) throw VorrelException(VorrelError::BAD_INPUT_ERROR, "invalid elf file in var manager");
  if (use_gen_symbols) add_data_section_ranges(*elf, filter_functions);
}

void VarManager::add_data_section_ranges(const support::ElfReader& elf, bool filter_functions) {
  bool relocatable = elffile_info && elffile_info->is_relocatable;
  for (const auto& sec : elf.sections()) {
    if (sec.type != SHT_NOBITS_ && sec.type != SHT_PROGBITS_) continue;
    // Both flags are needed: .data and .bss normally pass, while .rodata is not writable and drops
    // out.
    if (!(sec.flags & SHF_WRITE_) || !(sec.flags & SHF_ALLOC_)) continue;
    // Matches anywhere in the name, so .got.plt is skipped along with .got.
    if (filter_functions && sec.name.find(".got") != std::string::npos) {
      PELLAM_LOG_WARNING(logger(), "Skipping data section {}", sec.name);
      continue;
    }
    uint64_t start = sec.addr;
    // Sections of a relocatable object normally all have address 0 and would overlap, so the bases
    // assigned in section_bases are used. A section without one raises std::out_of_range.
    if (relocatable) {
      auto it = elffile_info->section_bases.find(sec.index);
      if (it == elffile_info->section_bases.end())
        throw std::out_of_range("no base address for section " + std::to_string(sec.index));
      start = it->second;
    }
    section_ranges.emplace_back(start, start + sec.size);
  }
}

// A made-up name is stored in vars, so later calls for the same address take the first branch and
// get the same name. With prefix "fw", address 0x20000010 inside a range gives "fw_var_20000010".
// An address outside the ranges gives nothing, and nothing is stored.
std::optional<std::string> VarManager::gen_name(uint64_t addr) {
  if (const std::string* known = vars.find(addr)) return *known;
  for (const auto& [start, end] : section_ranges) {
    if (start <= addr && addr <= end) {
      std::string name = fmt::format("{}_var_{:x}", prefix, addr);
      vars.insert_or_assign(addr, name);
      return name;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- image reader

ImageReader exec_section_reader(std::shared_ptr<const ElfFileInfo> elffile_info) {
  // The lambda owns a share of the ELF facts, so the reader stays usable after the caller drops
  // its own pointer. A null pointer, a size of 0 or one above 8 bytes reads as unknown.
  return [info = std::move(elffile_info)](uint64_t addr, unsigned size) -> std::optional<uint64_t> {
    if (!info || size == 0 || size > 8) return std::nullopt;
    for (const auto& sec : info->exec_sections) {
      // Written with subtractions because addr + size could wrap at the top of the address space.
      // In an 8-byte section at 0x100 a 4-byte read at 0x104 fits, and one at 0x105 does not, as 3
      // bytes are left.
      if (addr < sec.start || addr - sec.start >= sec.data.size() || sec.data.size() - (addr - sec.start) < size)
        continue;
      uint64_t v = 0;
      // Assembles the bytes in little-endian order: 78 56 34 12 gives 0x12345678. The cast to
      // unsigned char keeps bytes from 0x80 up from being sign-extended over the higher ones.
      for (unsigned i = 0; i < size; ++i)
        v |= uint64_t{static_cast<unsigned char>(sec.data[addr - sec.start + i])} << (8 * i);
      return v;
    }
    return std::nullopt;
  };
}

// ---------------------------------------------------------------- constant tracker

namespace {

// One register name space per architecture: AArch64 w<n> and x<n> are the same register.
unsigned reg_key(Architecture arch, unsigned reg) {
  // Both w5 and x5 become 10005, so a write to one is seen through the other. X29 and X30 need
  // their own lines because Capstone does not number them after X28. Other registers, such as SP,
  // keep their Capstone number.
  if (arch == Architecture::AARCH64) {
    if (reg >= ARM64_REG_W0 && reg <= ARM64_REG_W30) return 10000 + (reg - ARM64_REG_W0);
    if (reg >= ARM64_REG_X0 && reg <= ARM64_REG_X28) return 10000 + (reg - ARM64_REG_X0);
    if (reg == ARM64_REG_X29) return 10000 + 29;
    if (reg == ARM64_REG_X30) return 10000 + 30;
  }
  return reg;
}

unsigned reg_width(Architecture arch, unsigned reg) {
  if (arch == Architecture::AARCH64 && reg >= ARM64_REG_W0 && reg <= ARM64_REG_W30) return 4;
  if (arch == Architecture::AARCH64) return 8;
  return 4;
}

// The pointer leads into insn.operands and is good only as long as the instruction is.
const InsnOperand* first_of(const Insn& insn, uint8_t type) {
  for (const auto& op : insn.operands)
    if (op.type == type) return &op;
  return nullptr;
}

// Either the group or the mnemonic is enough. "bl" is compared whole, since a prefix test would
// also take conditional branches such as "blt" and "bls".
bool is_call(const Insn& insn) {
  const std::string_view m(insn.mnemonic);
  return insn.in_group(CS_GRP_CALL) || m == "bl" || m == "blx" || m.starts_with("blr");
}

// Registers a callee may change, and those that carry its arguments.
const std::vector<unsigned>& caller_saved(Architecture arch) {
  // The order is relied on in step: the argument registers come first, and the link register is
  // last, where saved.back() finds it.
  static const std::vector<unsigned> a64 = [] {
    std::vector<unsigned> v;
    for (unsigned i = 0; i <= 18; ++i) v.push_back(10000 + i);
    v.push_back(10000 + 30);
    return v;
  }();
  static const std::vector<unsigned> arm = {ARM_REG_R0, ARM_REG_R1, ARM_REG_R2, ARM_REG_R3, ARM_REG_R12, ARM_REG_LR};
  static const std::vector<unsigned> none;
  if (arch == Architecture::AARCH64) return a64;
  if (arch == Architecture::TRICORE) return none;
  return arm;
}
// Counts entries at the front of caller_saved: x0 to x7 on AArch64, r0 to r3 on ARM.
size_t argument_registers(Architecture arch) { return arch == Architecture::AARCH64 ? 8 : 4; }

// 0 means that no stack pointer is followed; function_entry_state then leaves the state empty.
unsigned stack_pointer(Architecture arch) {
  if (arch == Architecture::AARCH64) return ARM64_REG_SP;
  if (arch == Architecture::TRICORE) return 0;
  return ARM_REG_SP;
}

}  // namespace

namespace {
// Drops from `a` the entries that `b` does not hold with the same value.
template <class Map>
void keep_common(Map& a, const Map& b) {
  // Walks both maps once, side by side, which relies on both being ordered by key. With a = {1:5,
  // 2:7} and b = {2:7, 3:1} only 2:7 stays in a.
  auto ib = b.begin();
  a.erase_if([&](const auto& e) {
    while (ib != b.end() && ib->first < e.first) ++ib;
    return ib == b.end() || ib->first != e.first || !(ib->second == e.second);
  });
}
}  // namespace

// The state where two paths join: a fact survives only when both paths agree on it. Entries are
// removed from a and not added, so repeated meets can only shrink it.
void meet_into(TrackerState& a, const TrackerState& b) {
  keep_common(a.regs, b.regs);
  keep_common(a.slots, b.slots);
}

TrackerState function_entry_state(Architecture arch) {
  TrackerState s;
  // Frame addresses are offsets from the stack pointer at entry, marked by the stack flag. They
  // are unsigned, so a place below the entry value is a wrapped, very large number.
  if (unsigned sp = stack_pointer(arch)) s.regs[reg_key(arch, sp)] = TrackedValue{0, true};
  return s;
}

class ConstantTracker::Impl {
 public:
  Impl(Architecture arch, const ImageReader& image, const InsnRelocations& relocations, TrackerState start,
       const CallClobbers* clobbers)
      : state(std::move(start)), arch_(arch), image_(image), relocations_(relocations), clobbers_(clobbers) {}

  TrackerState state;

  // New values are worked out from the state before the instruction and held in results, then the
  // written registers are forgotten, and the results go in last. So "add r0, r0, #4" reads the old
  // r0, and a destination whose value is not known ends up unknown instead of stale.
  void step(const Insn& insn, std::vector<ConstAccess>& out) {
    const std::string_view m = insn.mnemonic;
    reloc_.reset();
    if (relocations_) reloc_ = relocations_(insn.address, insn.size);
    auto& results = results_;
    results.clear();
    // For a store this is the first register being stored, not a destination, which is why the
    // store branch below reads its value.
    const InsnOperand* dst = !insn.operands.empty() && insn.operands[0].type == CS_OP_REG ? &insn.operands[0] : nullptr;
    // A conditionally executed instruction may leave the old value: its destination is unknown.
    const bool conditional = arch_ == Architecture::ARM_CORTEXM && insn.cc != ARM_CC_INVALID && insn.cc != ARM_CC_AL;

    bool is_load = false, is_store = false;
    if (arch_ == Architecture::TRICORE) {
      // The dot keeps out TriCore instructions such as ldlcx and stlcx, which move a saved context
      // and not a single value.
      is_load = std::string_view(m).starts_with("ld.");
      is_store = std::string_view(m).starts_with("st.");
    } else {
      is_load = std::string_view(m).starts_with("ld");
      is_store = std::string_view(m).starts_with("st");
    }

    // Increment-after forms only: the others reach below the base.
    static constexpr std::string_view increment_after[] = {"ldm", "ldmia", "ldm.w", "ldmia.w",
                                                           "stm", "stmia", "stm.w", "stmia.w"};
    const bool multiple =
        arch_ != Architecture::AARCH64 && arch_ != Architecture::TRICORE &&
        std::find(std::begin(increment_after), std::end(increment_after), m) != std::end(increment_after);
    const InsnOperand* mem = first_of(insn, CS_OP_MEM);
    // Read now, because the clean-up further down erases the base of a write-back form before its
    // new value is set.
    const std::optional<TrackedValue> old_base = mem ? reg_value(mem->mem.base) : std::nullopt;
    std::optional<TrackedValue> new_base;  // a stack base moved by write-back
    // Both the test and the work: for a push or pop it has already updated the slots and filled
    // results when it returns true.
    if (stack_list(insn, results)) {
      // push/pop: handled with their stack pointer.
    } else if (multiple) {
      // "ldm r3, {r0, r1}": the base register is the first operand and each listed register
      // takes the next word.
      std::optional<uint64_t> base = insn.operands.empty() ? std::nullopt : const_value(insn.operands[0].reg);
      // With r3 = 0x20000000 the list {r0, r1} reports 0x20000000 and 0x20000004. const_value
      // refuses frame addresses, so a transfer through a stack base reports nothing.
      if (base)
        for (size_t i = 1; i < insn.operands.size(); ++i)
          out.push_back(ConstAccess{insn.address, *base + 4 * (i - 1), is_load});
    } else if (is_load || is_store) {
      // Also sets literal_, which decides below whether the loaded word may be read from the
      // image, so this call must come first.
      std::optional<TrackedValue> addr = access_address(insn);
      const bool to_stack = addr && addr->stack;
      if (addr && !to_stack) out.push_back(ConstAccess{insn.address, addr->value, is_load});
      // Pair forms (ldp/stp, ldrd/strd) reach a second slot right after the first, often
      // the next variable when the compiler merged two accesses.
      const std::string_view mv(m);
      const bool pair = mv.starts_with(is_load ? "ldp" : "stp") || mv.starts_with(is_load ? "ldrd" : "strd") ||
                        mv.starts_with(is_load ? "ldnp" : "stnp");
      const bool second =
          pair && arch_ != Architecture::TRICORE && insn.operands.size() > 1 && insn.operands[1].type == CS_OP_REG;
      // "stp x0, x1" at 0x1000 reports 0x1000 and 0x1008; with w registers the second is 0x1004.
      if (addr && !to_stack && second)
        out.push_back(ConstAccess{insn.address, addr->value + reg_width(arch_, insn.operands[1].reg), is_load});
      if (dst) {
        const unsigned width = access_width(insn, dst->reg);
        if (is_store && to_stack) {
          // A conditional store may leave the old word: the slot is unknown then.
          auto stored = [&](unsigned reg) { return conditional ? std::nullopt : reg_value(reg); };
          // Overlapping old slots go even when the stored value is unknown, so a later load cannot
          // find the overwritten word.
          store_slot(addr->value, width, stored(dst->reg));
          if (second) store_slot(addr->value + width, width, stored(insn.operands[1].reg));
        } else if (is_store && addr && !to_stack) {
          // A store to a known address cannot reach the frame; nothing else changes.
        } else if (is_store) {
          drop_escaped_slots(insn);
        }
        if (is_load) {
          // Stays empty unless a branch below fills it, and an empty result erases the register.
          std::optional<TrackedValue> value;
          if (to_stack) {
            value = load_slot(addr->value, width);
            if (second)
              results.emplace_back(reg_key(arch_, insn.operands[1].reg), load_slot(addr->value + width, width));
          } else if (addr && literal_ && image_) {
            // Only literals are read from the image. Memory at another known address may have
            // changed during the run, so such a load is reported but leaves its register unknown.
            if (auto word = image_(addr->value, width)) value = TrackedValue{*word, false};
          }
          results.emplace_back(reg_key(arch_, dst->reg), value);
        }
      }
      if (insn.writeback && mem && old_base && old_base->stack) {
        const InsnOperand* imm = first_of(insn, CS_OP_IMM);
        // A post-indexed form has its step as an immediate: "ldr x0, [sp], #16" moves the base up
        // by 16. A pre-indexed one has it in the displacement: for "str x0, [sp, #-16]!" the cast
        // wraps and the addition takes 16 off.
        uint64_t delta = imm ? static_cast<uint64_t>(imm->imm) : static_cast<uint64_t>(mem->mem.disp);
        if (imm && imm->subtracted) delta = uint64_t{0} - delta;
        new_base = TrackedValue{old_base->value + delta, true};
      }
    } else if (dst) {
      results.emplace_back(reg_key(arch_, dst->reg), value_of(insn));
    }

    // Forgets registers written implicitly as well as those marked as written among the operands.
    // It must come before the new base and the results are set, or it would erase them again.
    for (uint16_t r : insn.regs_write) state.regs.erase(reg_key(arch_, r));
    for (const auto& op : insn.operands)
      if (op.type == CS_OP_REG && (op.access & CS_AC_WRITE)) state.regs.erase(reg_key(arch_, op.reg));
    // Only a stack base gets a new value. A constant pointer moved by write-back is unknown from
    // here on.
    if (insn.writeback && mem) {
      state.regs.erase(reg_key(arch_, mem->mem.base));
      if (new_base) state.regs[reg_key(arch_, mem->mem.base)] = *new_base;
    }
    if (is_call(insn)) {
      const auto& saved = caller_saved(arch_);
      // Must look at the argument registers before the loops below erase them. One frame address
      // among them is enough to forget the slots.
      for (size_t i = 0; i < argument_registers(arch_) && i < saved.size(); ++i) {
        auto it = state.regs.find(saved[i]);
        if (it != state.regs.end() && it->second.stack) state.slots.clear();  // the callee may write the frame
      }
      // A null answer means that nothing is known about the callee, and then the whole
      // caller-saved list goes. With a list, registers the callee leaves alone keep their values
      // across the call.
      const std::vector<uint16_t>* written = clobbers_ && *clobbers_ ? (*clobbers_)(insn) : nullptr;
      if (written) {
        // Only registers the state knows can go: most calls meet few of them.
        auto changed = [&](unsigned r) {
          return std::any_of(written->begin(), written->end(), [&](uint16_t w) { return reg_key(arch_, w) == r; });
        };
        for (unsigned r : saved)
          if (state.regs.contains(r) && (r == saved.back() || changed(r)))
            state.regs.erase(r);  // the link register always
      } else {
        for (unsigned r : saved) state.regs.erase(r);
      }
    }
    // Comes last, so it overrides the erasing above. After a conditional "moveq r0, #1" r0 may
    // hold either value, so it is erased.
    for (auto& [reg, value] : results) {
      if (value && !conditional)
        state.regs[reg] = *value;
      else
        state.regs.erase(reg);
    }
  }

 private:
  std::optional<TrackedValue> reg_value(unsigned reg) const {
    // The zero register reads as 0 whatever the state holds, so "str xzr, [sp, #8]" records a
    // known 0 in its slot.
    if (arch_ == Architecture::AARCH64 && (reg == ARM64_REG_XZR || reg == ARM64_REG_WZR)) return TrackedValue{0, false};
    auto it = state.regs.find(reg_key(arch_, reg));
    if (it == state.regs.end()) return std::nullopt;
    return it->second;
  }
  // A frame address is only an offset from the entry stack pointer, so it must not pass for a
  // constant.
  std::optional<uint64_t> const_value(unsigned reg) const {
    auto v = reg_value(reg);
    if (!v || v->stack) return std::nullopt;
    return v->value;
  }

  // Bytes one register of a load or store moves.
  unsigned access_width(const Insn& insn, unsigned reg) const {
    if (arch_ == Architecture::AARCH64) {
      const std::string_view m(insn.mnemonic);
      if (m.ends_with("b") && !m.starts_with("ldp") && !m.starts_with("stp")) return 1;  // ldrb, strb, ldrsb
      if (m.ends_with("h")) return 2;
      return reg_width(arch_, reg);
    }
    const std::string_view m(insn.mnemonic);
    // Tested by prefix because Thumb names can carry a suffix, as in "ldrb.w". For ldrd and strd
    // this gives 4, the size of one of the two words; step handles the second one itself.
    if (m.starts_with("ldrb") || m.starts_with("strb") || m.starts_with("ldrsb")) return 1;
    if (m.starts_with("ldrh") || m.starts_with("strh") || m.starts_with("ldrsh")) return 2;
    return 4;
  }

  void store_slot(uint64_t offset, unsigned width, std::optional<TrackedValue> value) {
    state.slots.erase_if([&](const auto& e) {
      const uint64_t start = e.first;
      // True when either range starts inside the other; a negative difference wraps to a huge
      // number and fails its test. For a slot at 8 of size 8 and a 4-byte store at 12, 8 - 12
      // wraps but 12 - 8 = 4 is below 8, so the slot goes.
      return start - offset < width || offset - start < e.second.size;
    });
    if (value) state.slots[offset] = TrackerState::Slot{*value, width};
  }
  std::optional<TrackedValue> load_slot(uint64_t offset, unsigned width) const {
    auto it = state.slots.find(offset);
    // The width must match exactly: after an 8-byte store at 16 a 4-byte load at 16 is unknown, as
    // values are not cut or joined.
    if (it == state.slots.end() || it->second.size != width) return std::nullopt;
    return it->second.value;
  }
  // A frame address stored to memory may be written through later: the frame is forgotten.
  void drop_escaped_slots(const Insn& insn) {
    for (const auto& op : insn.operands)
      if (op.type == CS_OP_REG)
        if (auto v = reg_value(op.reg); v && v->stack) {
          state.slots.clear();
          return;
        }
  }

  // Thumb push/pop (and their floating-point forms) move the stack pointer and the listed
  // registers through the frame. False for any other instruction.
  bool stack_list(const Insn& insn, std::vector<std::pair<unsigned, std::optional<TrackedValue>>>& results) {
    if (arch_ != Architecture::ARM_CORTEXM) return false;
    const std::string_view m(insn.mnemonic);
    const bool push = m == "push" || m == "push.w" || m == "vpush";
    const bool pop = m == "pop" || m == "pop.w" || m == "vpop";
    if (!push && !pop) return false;
    const unsigned sp = reg_key(arch_, ARM_REG_SP);
    std::optional<TrackedValue> base = reg_value(ARM_REG_SP);
    auto width = [](unsigned reg) { return reg >= ARM_REG_D0 && reg <= ARM_REG_D31 ? 8u : 4u; };
    uint64_t total = 0;
    for (const auto& op : insn.operands)
      if (op.type == CS_OP_REG) total += width(op.reg);
    // Without a known frame address the slots cannot be located, so popped registers become
    // unknown. The answer is still true, to keep step from treating the instruction as something
    // else.
    if (!base || !base->stack) {
      for (const auto& op : insn.operands)
        if (op.type == CS_OP_REG && pop) results.emplace_back(reg_key(arch_, op.reg), std::nullopt);
      return true;  // the generic clean-up drops the stack pointer
    }
    // The list lies in memory in ascending order from the lower stack pointer. With the pointer at
    // 16, "push {r4, lr}" puts r4 at 8 and lr at 12 and leaves 8; "pop {r4, pc}" reads the same
    // two slots and returns to 16.
    uint64_t at = push ? base->value - total : base->value;
    for (const auto& op : insn.operands) {
      if (op.type != CS_OP_REG) continue;
      if (push)
        store_slot(at, width(op.reg), reg_value(op.reg));
      else
        results.emplace_back(reg_key(arch_, op.reg), load_slot(at, width(op.reg)));
      at += width(op.reg);
    }
    results.emplace_back(sp, TrackedValue{push ? base->value - total : base->value + total, true});
    return true;
  }

  // The address a load or store reaches, if known; sets literal_ for a pc-relative or
  // absolute literal.
  std::optional<TrackedValue> access_address(const Insn& insn) {
    // Cleared for each access, or a literal load would let the next register-based load read its
    // value from the image.
    literal_ = false;
    if (const InsnOperand* mem = first_of(insn, CS_OP_MEM)) {
      if (mem->mem.index != 0) {
        // An element of an array whose start is known: the access is the array's.
        std::optional<uint64_t> base = const_value(mem->mem.base);
        if (base) return TrackedValue{*base, false};
        return std::nullopt;
      }
      // In Thumb code pc reads as the instruction's address plus 4, rounded down to a word. At
      // 0x1002 with displacement 8 that is 0x1004 + 8 = 0x100c.
      if (arch_ != Architecture::AARCH64 && arch_ != Architecture::TRICORE && mem->mem.base == ARM_REG_PC) {
        literal_ = true;
        return TrackedValue{((insn.address + 4) & ~uint64_t{3}) + static_cast<uint64_t>(mem->mem.disp), false};
      }
      std::optional<TrackedValue> base = reg_value(mem->mem.base);
      if (!base) return std::nullopt;
      // An object's "ldr x0, [x1, :lo12:sym]" holds 0 until linked: the relocation gives it.
      if (reloc_ && reloc_->kind == FieldRelocation::Kind::LOW12 && !insn.writeback && !base->stack)
        return TrackedValue{(base->value & ~uint64_t{0xfff}) + (reloc_->target & 0xfff), false};
      // Post-indexed forms reach the base itself; the offset only moves the register.
      bool post = insn.writeback && first_of(insn, CS_OP_IMM) != nullptr;
      // A separate immediate marks the post-indexed form; a pre-indexed one has its offset in the
      // displacement and goes on to the sum below.
      if (post) return base;
      return TrackedValue{base->value + static_cast<uint64_t>(mem->mem.disp), base->stack};
    }
    // Literal (AArch64 "ldr x0, <label>") and absolute (TriCore) forms carry the address
    // as an immediate.
    if (arch_ == Architecture::AARCH64 || arch_ == Architecture::TRICORE) {
      if (const InsnOperand* imm = first_of(insn, CS_OP_IMM)) {
        // A TriCore absolute address is reported but not marked as a literal, so the word there is
        // not read from the image.
        literal_ = arch_ == Architecture::AARCH64;
        return TrackedValue{static_cast<uint64_t>(imm->imm), false};
      }
    }
    return std::nullopt;
  }

  // The value the instruction leaves in its first (register) operand, if known.
  std::optional<TrackedValue> value_of(const Insn& insn) const {
    const std::string_view m = insn.mnemonic;
    const auto& ops = insn.operands;
    auto constant = [](std::optional<uint64_t> v) -> std::optional<TrackedValue> {
      if (v) return TrackedValue{*v, false};
      return std::nullopt;
    };
    auto imm_at = [&](size_t i) -> std::optional<uint64_t> {
      if (i < ops.size() && ops[i].type == CS_OP_IMM) {
        uint64_t v = static_cast<uint64_t>(ops[i].imm);
        // "movz x0, #0x12, lsl #16" yields 0x120000. The same holds for a shifted add: #1, lsl #12
        // adds 0x1000.
        if (ops[i].shift_value && ops[i].shift_type == 1 /* LSL */ && arch_ == Architecture::AARCH64)
          v <<= ops[i].shift_value;
        return v;
      }
      return std::nullopt;
    };
    auto reg_at = [&](size_t i) -> std::optional<TrackedValue> {
      if (i < ops.size() && ops[i].type == CS_OP_REG) return reg_value(ops[i].reg);
      return std::nullopt;
    };
    auto const_at = [&](size_t i) -> std::optional<uint64_t> {
      if (i < ops.size() && ops[i].type == CS_OP_REG) return const_value(ops[i].reg);
      return std::nullopt;
    };
    // base + or - offset; a frame address stays one.
    auto offset = [](std::optional<TrackedValue> base, std::optional<uint64_t> off, bool add,
                     uint64_t mask) -> std::optional<TrackedValue> {
      if (!base || !off) return std::nullopt;
      return TrackedValue{(add ? base->value + *off : base->value - *off) & mask, base->stack};
    };
    switch (arch_) {
      case Architecture::AARCH64:
        // The relocated case must come before the plain one, whose immediate is not final until
        // linking. A target of 0x12345 gives the page 0x12000.
        if (m == "adrp" && reloc_ && reloc_->kind == FieldRelocation::Kind::PAGE)
          return constant(reloc_->target & ~uint64_t{0xfff});
        // Capstone gives the immediate of AArch64 adr and adrp as the finished address, so no pc
        // is added here.
        if (m == "adrp" || m == "adr" || m == "movz") return constant(imm_at(1));
        if (m == "movk") {
          // Replaces one 16-bit slot of the register and keeps the others.
          auto low = const_at(0);
          if (low && ops.size() > 1 && ops[1].type == CS_OP_IMM) {
            unsigned shift = ops[1].shift_type == 1 ? ops[1].shift_value : 0;
            // With x0 = 0x5678, "movk x0, #0x1234, lsl #16" has mask 0xffff0000 and gives
            // 0x12345678. If the old value is unknown, so is the result.
            uint64_t mask = uint64_t{0xffff} << shift;
            return constant((*low & ~mask) | ((static_cast<uint64_t>(ops[1].imm) << shift) & mask));
          }
          return std::nullopt;
        }
        // The register form copies the stack flag too, so after "mov x29, sp" accesses through x29
        // are followed as frame accesses.
        if (m == "mov") return ops.size() > 1 && ops[1].type == CS_OP_IMM ? constant(imm_at(1)) : reg_at(1);
        if (m == "add" && reloc_ && reloc_->kind == FieldRelocation::Kind::LOW12) {
          auto base = const_at(1);
          // The page comes from the register and the low 12 bits from the relocation: 0x12000 and
          // target 0x12345 give 0x12345.
          if (base) return constant((*base & ~uint64_t{0xfff}) + (reloc_->target & 0xfff));
          return std::nullopt;
        }
        // Only an immediate offset is followed; with a register as third operand imm_at finds
        // nothing and the result is unknown.
        if (m == "add" || m == "sub") return offset(reg_at(1), imm_at(2), m == "add", ~uint64_t{0});
        return std::nullopt;
      case Architecture::TRICORE:
        if (m == "movh.a" || m == "movh") {
          auto v = imm_at(1);
          // The immediate is the upper half: 0x8000 becomes 0x80000000, and a following lea
          // usually adds the lower part.
          if (v) return constant((*v & 0xffff) << 16);
          return std::nullopt;
        }
        if (m == "lea") {
          if (ops.size() > 1 && ops[1].type == CS_OP_MEM) {
            auto base = const_value(ops[1].mem.base);
            if (base) return constant((*base + static_cast<uint64_t>(ops[1].mem.disp)) & 0xffffffffu);
            return std::nullopt;
          }
          return constant(imm_at(1));
        }
        if (m == "mov.a" || m == "mov.aa" || m == "mov.d") return reg_at(1);
        return std::nullopt;
      default: {
        // Cortex-M (Thumb) and ARM.
        if (m == "movw" && reloc_ && reloc_->kind == FieldRelocation::Kind::LOW16)
          return constant(reloc_->target & 0xffff);
        // Needs the low half already in the register, normally from a movw. For target 0x20000400
        // movw leaves 0x400 and this step completes 0x20000400.
        if (m == "movt" && reloc_ && reloc_->kind == FieldRelocation::Kind::HIGH16) {
          auto low = const_at(0);
          if (low) return constant((*low & 0xffff) | (reloc_->target & 0xffff0000u));
          return std::nullopt;
        }
        if (m == "movw") {
          auto v = imm_at(1);
          if (v) return constant(*v & 0xffff);
          return std::nullopt;
        }
        if (m == "movt") {
          auto low = const_at(0);
          auto v = imm_at(1);
          // The unrelocated counterpart: low half 0x0400 with immediate 0x2000 gives 0x20000400.
          if (low && v) return constant((*low & 0xffff) | ((*v & 0xffff) << 16));
          return std::nullopt;
        }
        if (m == "mov" || m == "movs" || m == "mov.w") {
          if (ops.size() > 1 && ops[1].type == CS_OP_IMM) return constant(imm_at(1));
          return reg_at(1);
        }
        if (m == "adr" || m == "adr.w") {
          auto v = imm_at(1);
          // Here the immediate is an offset from the word-aligned pc, unlike on AArch64: at
          // 0x1002, #8 gives 0x100c.
          if (v) return constant(((insn.address + 4) & ~uint64_t{3}) + *v);
          return std::nullopt;
        }
        const bool add = m == "add" || m == "adds" || m == "add.w" || m == "addw";
        const bool sub = m == "sub" || m == "subs" || m == "sub.w" || m == "subw";
        if (add || sub) {
          // In the two-operand form "adds r0, #4" the destination is also the base; in "add r0,
          // r1, #4" the base is the second operand.
          std::optional<TrackedValue> base = ops.size() == 2 ? reg_at(0) : reg_at(1);
          std::optional<uint64_t> off = ops.size() == 2 ? imm_at(1) : imm_at(2);
          auto v = offset(base, off, add, 0xffffffffu);
          // Subtraction of constants was never tracked here; it only moves frame addresses.
          if (sub && v && !v->stack) return std::nullopt;
          return v;
        }
        return std::nullopt;
      }
    }
  }

  Architecture arch_;
  const ImageReader& image_;
  const InsnRelocations& relocations_;
  const CallClobbers* clobbers_;
  // Set anew at the start of each step and read by value_of and access_address, so both depend on
  // step having run first.
  std::optional<FieldRelocation> reloc_;
  bool literal_ = false;
  // Destinations of the current step and their new values (none: unknown); kept to reuse its room.
  std::vector<std::pair<unsigned, std::optional<TrackedValue>>> results_;
};

// The image and relocation readers are held by reference and the clobber callback by pointer, so
// all of them must outlive the tracker.
ConstantTracker::ConstantTracker(Architecture architecture, const ImageReader& image,
                                 const InsnRelocations& relocations, TrackerState start, const CallClobbers* clobbers)
    : impl_(std::make_unique<Impl>(architecture, image, relocations, std::move(start), clobbers)) {}
ConstantTracker::~ConstantTracker() = default;
void ConstantTracker::step(const Insn& insn, std::vector<ConstAccess>& out) { impl_->step(insn, out); }
const TrackerState& ConstantTracker::state() const { return impl_->state; }
// Moves the state out, so call restart before stepping again.
TrackerState ConstantTracker::take_state() { return std::move(impl_->state); }
// Replaces the state alone; the readers stay as given, so one tracker can serve several blocks in
// turn.
void ConstantTracker::restart(TrackerState start) { impl_->state = std::move(start); }

// A linked file, or an object without relocations, gets its own reader back and no field lookup.
// Otherwise both lambdas share the index and keep it alive.
RelocatedImage relocated_image(std::shared_ptr<const ElfFileInfo> info, ImageReader base) {
  if (!info || !info->is_relocatable || !info->elf) return {std::move(base), nullptr};
  auto index = std::make_shared<fennick::RelocationIndex>(
      fennick::RelocationIndex::build(*info->elf, true, info->section_bases));
  if (index->is_empty()) return {std::move(base), nullptr};
  auto target_of = [index](const fennick::RelocRef& ref) -> std::optional<uint64_t> {
    // A branch target is not a data address, and a GOT reference leads to the table entry and not
    // to the symbol, so neither gives a value.
    if (ref.is_branch || ref.is_got_entry()) return std::nullopt;
    return index->target_address(ref);
  };
  RelocatedImage out;
  out.image = [index, target_of, base = std::move(base)](uint64_t addr, unsigned size) -> std::optional<uint64_t> {
    if (const fennick::RelocRef* ref = index->at(addr)) {
      const std::string& t = ref->rtype_name;
      // The relocation must fill the whole word being read: a 4-byte read at an R_AARCH64_ABS64
      // falls through to the base reader, as does a target that cannot be resolved.
      bool absolute =
          (size == 4 && (t == "R_ARM_ABS32" || t == "R_AARCH64_ABS32")) || (size == 8 && t == "R_AARCH64_ABS64");
      if (absolute)
        if (auto target = target_of(*ref)) return *target;
    }
    return base ? base(addr, size) : std::nullopt;
  };
  out.fields = [index, target_of](uint64_t insn_addr, unsigned size) -> std::optional<FieldRelocation> {
    // One instruction can have several relocations; the first with a kind known below and a target
    // that resolves is taken.
    for (const auto& ref : index->for_instruction(insn_addr, size)) {
      const std::string& t = ref.rtype_name;
      std::optional<FieldRelocation::Kind> kind;
      // A substring test, because it has to match both R_ARM_MOVW_ABS_NC and the Thumb
      // R_ARM_THM_MOVW_ABS_NC.
      if (t.find("MOVW_ABS_NC") != std::string::npos)
        kind = FieldRelocation::Kind::LOW16;
      else if (t.find("MOVT_ABS") != std::string::npos)
        kind = FieldRelocation::Kind::HIGH16;
      else if (t == "R_AARCH64_ADR_PREL_PG_HI21" || t == "R_AARCH64_ADR_PREL_PG_HI21_NC")
        kind = FieldRelocation::Kind::PAGE;
      else if (t == "R_AARCH64_ADD_ABS_LO12_NC" || (t.starts_with("R_AARCH64_LDST") && t.ends_with("_ABS_LO12_NC")))
        kind = FieldRelocation::Kind::LOW12;
      if (!kind) continue;
      if (auto target = target_of(ref)) return FieldRelocation{*kind, *target};
    }
    return std::nullopt;
  };
  return out;
}

// No entry state is passed in, so an address that an earlier block put in a register is not known
// here. Accesses come out in instruction order.
std::vector<ConstAccess> discover_block_accesses(const CustomElfBlock& block, Architecture architecture,
                                                 const ImageReader& image, const InsnRelocations& relocations) {
  std::vector<ConstAccess> out;
  ConstantTracker tracker(architecture, image, relocations);
  for (const auto& insn : block.instructions) {
    // Null and invalid instructions are passed over and leave the tracked state as it was.
    if (!insn || insn_is_invalid(insn)) continue;
    tracker.step(*insn, out);
  }
  return out;
}

}  // namespace pellam::vorrel
