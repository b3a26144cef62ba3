/*
 * Finds which constant addresses the loads and stores of a block reach, and makes up names for
 * variables in writable data. A tracker steps through a block's instructions in order, remembers
 * registers whose value is known, and records an access when the address can be worked out from
 * them. Literal loads fetch their value through an image reader over the executable sections. For
 * relocatable objects that reader is wrapped so that relocation targets replace fields the linker
 * has not filled in, and a second callback hands the tracker the relocations that apply to an
 * instruction. The name side keeps address ranges of data sections, collected at construction, and
 * remembers each name it hands out.
 */
#include "pellam/service/vorrel/vorrel/analysis/vars.h"

#include <capstone/capstone.h>

#include <cstring>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "pellam/service/vorrel/fennick/relocation_index.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"

namespace pellam::vorrel {

// ---------------------------------------------------------------- VarManager

namespace {
// Section type and flag values of the ELF format. PROGBITS sections have bytes in the file
// (.data), NOBITS sections only take up memory (.bss).
constexpr uint32_t SHT_PROGBITS_ = 1;
constexpr uint32_t SHT_NOBITS_ = 8;
constexpr uint64_t SHF_WRITE_ = 1;
constexpr uint64_t SHF_ALLOC_ = 2;
}  // namespace

// The ELF is read only during construction. Without use_gen_symbols no ranges are collected, so
// gen_name() can then return only names already present in vars.
VarManager::VarManager(std::shared_ptr<const support::ElfReader> elf, std::string prefix_, bool use_gen_symbols,
                       bool filter_functions, std::shared_ptr<const ElfFileInfo> elffile_info_)
    : prefix(std::move(prefix_)), elffile_info(std::move(elffile_info_)) {
  if (!elf) throw VorrelException(VorrelError::BAD_INPUT_ERROR, "invalid elf file in var manager");
  if (use_gen_symbols) add_data_section_ranges(*elf, filter_functions);
}

// Collects the sections that are both writable and loaded, so .data and .bss qualify while
// read-only data and code do not. It reads the elffile_info member, which the constructor's
// initialiser list has already set.
void VarManager::add_data_section_ranges(const support::ElfReader& elf, bool filter_functions) {
  bool relocatable = elffile_info && elffile_info->is_relocatable;
  for (const auto& sec : elf.sections()) {
    if (sec.type != SHT_NOBITS_ && sec.type != SHT_PROGBITS_) continue;
    if (!(sec.flags & SHF_WRITE_) || !(sec.flags & SHF_ALLOC_)) continue;
    // A substring match, so .got.plt is left out as well as .got. Without filter_functions both
    // are kept as ordinary data.
    if (filter_functions && sec.name.find(".got") != std::string::npos) {
      PELLAM_LOG_WARNING(logger(), "Skipping data section {}", sec.name);
      continue;
    }
    uint64_t start = sec.addr;
    // Sections of an object file usually all have address 0 and would overlap, so the base
    // assigned to each section index is used instead. A section without a base throws rather than
    // falling back to sec.addr.
    if (relocatable) {
      auto it = elffile_info->section_bases.find(sec.index);
      if (it == elffile_info->section_bases.end())
        throw std::out_of_range("no base address for section " + std::to_string(sec.index));
      start = it->second;
    }
    section_ranges.emplace_back(start, start + sec.size);
  }
}

// Looks in vars first, so an address keeps its name across calls, even if it lies outside the
// ranges. Otherwise an address in a data range gets prefix plus hex address, which is stored:
// prefix "app" and 0x20000010 give "app_var_20000010". An address in no range gives nullopt and
// stores nothing.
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
  // The lambda owns a share of the info, so the reader stays usable after the caller lets go of
  // it. It returns nullopt for null info, for a size outside 1 to 8, and for a read that does not
  // fit in one section.
  return [info = std::move(elffile_info)](uint64_t addr, unsigned size) -> std::optional<uint64_t> {
    if (!info || size == 0 || size > 8) return std::nullopt;
    for (const auto& sec : info->exec_sections) {
      // The bounds are tested by subtraction because addr + size could wrap around for addresses
      // near the top of the range. The length of the stored bytes is the limit, so a read that
      // runs over the end is refused, not padded.
      if (addr < sec.start || addr - sec.start >= sec.data.size() || sec.data.size() - (addr - sec.start) < size)
        continue;
      uint64_t v = 0;
      // Bytes are assembled as little-endian whatever the host: 78 56 34 12 gives 0x12345678.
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
  // Both names map to 10000 + n, above Capstone's own register ids, so a write to w3 also replaces
  // what is known of x3. X29 and X30 are tested separately because Capstone does not number them
  // right after X28. Other registers keep their Capstone id.
  if (arch == Architecture::AARCH64) {
    if (reg >= ARM64_REG_W0 && reg <= ARM64_REG_W30) return 10000 + (reg - ARM64_REG_W0);
    if (reg >= ARM64_REG_X0 && reg <= ARM64_REG_X28) return 10000 + (reg - ARM64_REG_X0);
    if (reg == ARM64_REG_X29) return 10000 + 29;
    if (reg == ARM64_REG_X30) return 10000 + 30;
  }
  return reg;
}

// Width in bytes, used for the size of a literal read and for the distance to the second slot of a
// pair: 4 for w registers, 8 for other AArch64 registers, 4 on the other architectures.
unsigned reg_width(Architecture arch, unsigned reg) {
  if (arch == Architecture::AARCH64 && reg >= ARM64_REG_W0 && reg <= ARM64_REG_W30) return 4;
  if (arch == Architecture::AARCH64) return 8;
  return 4;
}

// The result points into insn.operands and is valid only as long as the instruction is; nullptr
// when no operand has the type.
const InsnOperand* first_of(const Insn& insn, uint8_t type) {
  for (const auto& op : insn.operands)
    if (op.type == type) return &op;
  return nullptr;
}

// Forward constant propagation over straight-line code. A register missing from consts_ has an
// unknown value, and a new tracker knows none. The image and relocation callbacks are held by
// reference and must outlive the tracker; either may be empty.
class Tracker {
 public:
  Tracker(Architecture arch, const ImageReader& image, const InsnRelocations& relocations)
      : arch_(arch), image_(image), relocations_(relocations) {}

  // Works in two phases: first the address and the result are computed from the register values
  // before the instruction, then the written registers are forgotten and the result is stored.
  // Swapping them would lose the base of "ldr r0, [r0]" and the low half that movt keeps.
  void step(const Insn& insn, std::vector<ConstAccess>& out) {
    const std::string& m = insn.mnemonic;
    reloc_.reset();
    if (relocations_) reloc_ = relocations_(insn.address, insn.size);
    std::optional<std::pair<unsigned, std::optional<uint64_t>>> result;  // destination and its value
    const InsnOperand* dst = !insn.operands.empty() && insn.operands[0].type == CS_OP_REG ? &insn.operands[0] : nullptr;

    bool is_load = false, is_store = false;
    if (arch_ == Architecture::TRICORE) {
      // The dot keeps TriCore context instructions such as ldlcx and stlcx from being taken for
      // data accesses.
      is_load = std::string_view(m).starts_with("ld.");
      is_store = std::string_view(m).starts_with("st.");
    } else {
      is_load = std::string_view(m).starts_with("ld");
      is_store = std::string_view(m).starts_with("st");
    }

    // Increment-after forms only: the others reach below the base.
    static const std::set<std::string> increment_after = {"ldm", "ldmia", "ldm.w", "ldmia.w",
                                                          "stm", "stmia", "stm.w", "stmia.w"};
    const bool multiple =
        arch_ != Architecture::AARCH64 && arch_ != Architecture::TRICORE && increment_after.count(m) != 0;
    if (multiple) {
      // "ldm r3, {r0, r1}": the base register is the first operand and each listed register
      // takes the next word.
      std::optional<uint64_t> base = insn.operands.empty() ? std::nullopt : reg_value(insn.operands[0].reg);
      // With r3 = 0x20000000, "ldm r3, {r0, r1}" records 0x20000000 and 0x20000004. The loaded
      // registers get no value and are forgotten below.
      if (base)
        for (size_t i = 1; i < insn.operands.size(); ++i)
          out.push_back(ConstAccess{insn.address, *base + 4 * (i - 1), is_load});
    } else if (is_load || is_store) {
      // This call also sets literal_, which the load branch below depends on.
      std::optional<uint64_t> addr = access_address(insn);
      if (addr) out.push_back(ConstAccess{insn.address, *addr, is_load});
      // Pair forms (ldp/stp, ldrd/strd) reach a second slot right after the first, often
      // the next variable when the compiler merged two accesses.
      const std::string_view mv(m);
      const bool pair = mv.starts_with(is_load ? "ldp" : "stp") || mv.starts_with(is_load ? "ldrd" : "strd") ||
                        mv.starts_with(is_load ? "ldnp" : "stnp");
      // With x2 = 0x1000, "stp x0, x1, [x2]" records 0x1000 and 0x1008; with w registers the
      // second is 0x1004.
      if (addr && pair && arch_ != Architecture::TRICORE && insn.operands.size() > 1 &&
          insn.operands[1].type == CS_OP_REG)
        out.push_back(ConstAccess{insn.address, *addr + reg_width(arch_, insn.operands[1].reg), is_load});
      if (is_load && dst) {
        std::optional<uint64_t> value;
        // Only a literal load gives the register a value, typically the address that the next load
        // or store goes through. A load through a tracked base leaves the destination unknown.
        if (addr && literal_ && image_) value = image_(*addr, reg_width(arch_, dst->reg));
        result.emplace(reg_key(arch_, dst->reg), value);
      }
    } else if (dst) {
      result.emplace(reg_key(arch_, dst->reg), value_of(insn));
    }

    for (uint16_t r : insn.regs_write) consts_.erase(reg_key(arch_, r));
    for (size_t i = 0; i < insn.operands.size(); ++i) {
      const auto& op = insn.operands[i];
      if (op.type == CS_OP_REG && (op.access & CS_AC_WRITE)) consts_.erase(reg_key(arch_, op.reg));
    }
    // The moved base is not computed, so it becomes unknown after a pre- or post-indexed access.
    if (insn.writeback)
      if (const InsnOperand* mem = first_of(insn, CS_OP_MEM)) consts_.erase(reg_key(arch_, mem->mem.base));
    // Stored last so that the erasures above, which also cover the destination, do not remove it.
    // A result without a value just leaves the register unknown.
    if (result) {
      consts_.erase(result->first);
      if (result->second) consts_[result->first] = *result->second;
    }
  }

 private:
  std::optional<uint64_t> reg_value(unsigned reg) const {
    auto it = consts_.find(reg_key(arch_, reg));
    if (it == consts_.end()) return std::nullopt;
    return it->second;
  }

  // The constant address a load or store reaches, if any; sets literal_ for a
  // pc-relative or absolute literal.
  std::optional<uint64_t> access_address(const Insn& insn) {
    literal_ = false;
    if (const InsnOperand* mem = first_of(insn, CS_OP_MEM)) {
      // An index register would have to be known too, so such an access is not resolved.
      if (mem->mem.index != 0) return std::nullopt;
      if (arch_ != Architecture::AARCH64 && arch_ != Architecture::TRICORE && mem->mem.base == ARM_REG_PC) {
        literal_ = true;
        // In Thumb code pc reads as the instruction address plus 4, rounded down to a word. At
        // 0x1002 with displacement 8 this is 0x1004 + 8 = 0x100c. A negative displacement works
        // through unsigned wraparound.
        return ((insn.address + 4) & ~uint64_t{3}) + static_cast<uint64_t>(mem->mem.disp);
      }
      std::optional<uint64_t> base = reg_value(mem->mem.base);
      if (!base) return std::nullopt;
      // An object's "ldr x0, [x1, :lo12:sym]" holds 0 until linked: the relocation gives it.
      if (reloc_ && reloc_->kind == FieldRelocation::Kind::LOW12 && !insn.writeback)
        return (*base & ~uint64_t{0xfff}) + (reloc_->target & 0xfff);
      // Post-indexed forms reach the base itself; the offset only moves the register.
      bool post = insn.writeback && arch_ == Architecture::AARCH64 && first_of(insn, CS_OP_IMM) != nullptr;
      return post ? *base : *base + static_cast<uint64_t>(mem->mem.disp);
    }
    // Literal (AArch64 "ldr x0, <label>") and absolute (TriCore) forms carry the address
    // as an immediate.
    if (arch_ == Architecture::AARCH64 || arch_ == Architecture::TRICORE) {
      if (const InsnOperand* imm = first_of(insn, CS_OP_IMM)) {
        // A TriCore absolute address is recorded as an access but not as a literal, so the loaded
        // register becomes unknown.
        literal_ = arch_ == Architecture::AARCH64;
        return static_cast<uint64_t>(imm->imm);
      }
    }
    return std::nullopt;
  }

  // The constant the instruction leaves in its first (register) operand, if any.
  std::optional<uint64_t> value_of(const Insn& insn) const {
    const std::string& m = insn.mnemonic;
    const auto& ops = insn.operands;
    auto imm_at = [&](size_t i) -> std::optional<uint64_t> {
      if (i < ops.size() && ops[i].type == CS_OP_IMM) {
        uint64_t v = static_cast<uint64_t>(ops[i].imm);
        // Covers forms such as "movz x0, #0x12, lsl #16", which gives 0x120000.
        if (ops[i].shift_value && ops[i].shift_type == 1 /* LSL */ && arch_ == Architecture::AARCH64)
          v <<= ops[i].shift_value;
        return v;
      }
      return std::nullopt;
    };
    auto reg_at = [&](size_t i) -> std::optional<uint64_t> {
      if (i < ops.size() && ops[i].type == CS_OP_REG) return reg_value(ops[i].reg);
      return std::nullopt;
    };
    switch (arch_) {
      case Architecture::AARCH64:
        if (m == "adrp" && reloc_ && reloc_->kind == FieldRelocation::Kind::PAGE)
          return reloc_->target & ~uint64_t{0xfff};
        // Capstone reports the operand of adr and adrp as the finished address, so pc is not added
        // here.
        if (m == "adrp" || m == "adr" || m == "movz") return imm_at(1);
        if (m == "movk") {
          // Replaces one 16-bit slot of the register and keeps the others.
          auto low = reg_at(0);
          if (low && ops.size() > 1 && ops[1].type == CS_OP_IMM) {
            unsigned shift = ops[1].shift_type == 1 ? ops[1].shift_value : 0;
            uint64_t mask = uint64_t{0xffff} << shift;
            // From 0x120000, "movk x0, #0x3456" gives 0x123456. If the old value is unknown the
            // result is too, since the other slots cannot be filled in.
            return (*low & ~mask) | ((static_cast<uint64_t>(ops[1].imm) << shift) & mask);
          }
          return std::nullopt;
        }
        if (m == "mov") return ops.size() > 1 && ops[1].type == CS_OP_IMM ? imm_at(1) : reg_at(1);
        if (m == "add" && reloc_ && reloc_->kind == FieldRelocation::Kind::LOW12) {
          auto base = reg_at(1);
          // Pairs with the relocated adrp above: for target 0x4010a8, adrp leaves 0x401000 and the
          // add puts back 0xa8.
          if (base) return (*base & ~uint64_t{0xfff}) + (reloc_->target & 0xfff);
          return std::nullopt;
        }
        if (m == "add" || m == "sub") {
          auto base = reg_at(1);
          auto off = imm_at(2);
          if (base && off) return m == "add" ? *base + *off : *base - *off;
        }
        return std::nullopt;
      case Architecture::TRICORE:
        if (m == "movh.a" || m == "movh") {
          auto v = imm_at(1);
          // The immediate becomes the upper half: 0xd000 gives 0xd0000000, and a following lea
          // adds the signed low part.
          if (v) return (*v & 0xffff) << 16;
          return std::nullopt;
        }
        if (m == "lea") {
          if (ops.size() > 1 && ops[1].type == CS_OP_MEM) {
            auto base = reg_value(ops[1].mem.base);
            // The mask keeps the sum a 32-bit address, so 0xd0000000 with displacement -16 gives
            // 0xcffffff0.
            if (base) return (*base + static_cast<uint64_t>(ops[1].mem.disp)) & 0xffffffffu;
            return std::nullopt;
          }
          return imm_at(1);
        }
        if (m == "mov.a" || m == "mov.aa" || m == "mov.d") return reg_at(1);
        return std::nullopt;
      default: {
        // Cortex-M (Thumb) and ARM.
        if (m == "movw" && reloc_ && reloc_->kind == FieldRelocation::Kind::LOW16) return reloc_->target & 0xffff;
        if (m == "movt" && reloc_ && reloc_->kind == FieldRelocation::Kind::HIGH16) {
          auto low = reg_at(0);
          // Only the low half of the old value is kept, so the movw must have been tracked earlier
          // in the same block.
          if (low) return (*low & 0xffff) | (reloc_->target & 0xffff0000u);
          return std::nullopt;
        }
        if (m == "movw") {
          auto v = imm_at(1);
          if (v) return *v & 0xffff;
          return std::nullopt;
        }
        if (m == "movt") {
          auto low = reg_at(0);
          auto v = imm_at(1);
          // After movw has left 0x1234, "movt r0, #0x2000" gives 0x20001234.
          if (low && v) return (*low & 0xffff) | ((*v & 0xffff) << 16);
          return std::nullopt;
        }
        if (m == "mov" || m == "movs" || m == "mov.w") {
          if (ops.size() > 1 && ops[1].type == CS_OP_IMM) return imm_at(1);
          return reg_at(1);
        }
        if (m == "adr" || m == "adr.w") {
          auto v = imm_at(1);
          if (v) return ((insn.address + 4) & ~uint64_t{3}) + *v;
          return std::nullopt;
        }
        if (m == "add" || m == "adds" || m == "add.w" || m == "addw") {
          // The two-operand form "add r0, #4" uses its destination as the base; the three-operand
          // form takes base and offset from the second and third operands.
          std::optional<uint64_t> base = ops.size() == 2 ? reg_at(0) : reg_at(1);
          std::optional<uint64_t> off = ops.size() == 2 ? imm_at(1) : imm_at(2);
          if (base && off) return (*base + *off) & 0xffffffffu;
        }
        return std::nullopt;
      }
    }
  }

  Architecture arch_;
  const ImageReader& image_;
  const InsnRelocations& relocations_;
  // Relocation of the current instruction, refreshed at the start of each step and read by
  // access_address() and value_of().
  std::optional<FieldRelocation> reloc_;
  // Known values by reg_key(), never by raw register id, or the w and x names would drift apart.
  std::unordered_map<unsigned, uint64_t> consts_;
  bool literal_ = false;
};

}  // namespace

// Returns the base reader unchanged and an empty fields callback when the input is not relocatable
// or has no relocations. Otherwise both callbacks share ownership of one relocation index and may
// outlive this call. The index is built with the same section bases that the data ranges use, so
// the addresses agree.
RelocatedImage relocated_image(std::shared_ptr<const ElfFileInfo> info, ImageReader base) {
  if (!info || !info->is_relocatable || !info->elf) return {std::move(base), nullptr};
  auto index = std::make_shared<fennick::RelocationIndex>(
      fennick::RelocationIndex::build(*info->elf, true, info->section_bases));
  if (index->is_empty()) return {std::move(base), nullptr};
  // Branch and GOT-entry relocations are refused, so they never supply a value or an address to
  // the tracker.
  auto target_of = [index](const fennick::RelocRef& ref) -> std::optional<uint64_t> {
    if (ref.is_branch || ref.is_got_entry()) return std::nullopt;
    return index->target_address(ref);
  };
  RelocatedImage out;
  out.image = [index, target_of, base = std::move(base)](uint64_t addr, unsigned size) -> std::optional<uint64_t> {
    if (const fennick::RelocRef* ref = index->at(addr)) {
      const std::string& t = ref->rtype_name;
      // The read size must match the width of the relocated field. Other sizes and types, and
      // targets that cannot be resolved, fall through to the bytes of the base reader.
      bool absolute =
          (size == 4 && (t == "R_ARM_ABS32" || t == "R_AARCH64_ABS32")) || (size == 8 && t == "R_AARCH64_ABS64");
      if (absolute)
        if (auto target = target_of(*ref)) return *target;
    }
    return base ? base(addr, size) : std::nullopt;
  };
  out.fields = [index, target_of](uint64_t insn_addr, unsigned size) -> std::optional<FieldRelocation> {
    // The first relocation with both a recognised type and a resolvable target wins; the others
    // are passed over.
    for (const auto& ref : index->for_instruction(insn_addr, size)) {
      const std::string& t = ref.rtype_name;
      std::optional<FieldRelocation::Kind> kind;
      // A substring match, which covers both the ARM and the Thumb variant of the type
      // (R_ARM_MOVW_ABS_NC and R_ARM_THM_MOVW_ABS_NC).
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

// Each block gets a fresh tracker, so an address built from a register set in an earlier block is
// not found. Accesses come out in instruction order, and one instruction may contribute several.
// Null and invalid instructions are skipped.
std::vector<ConstAccess> discover_block_accesses(const CustomElfBlock& block, Architecture architecture,
                                                 const ImageReader& image, const InsnRelocations& relocations) {
  std::vector<ConstAccess> out;
  Tracker tracker(architecture, image, relocations);
  for (const auto& insn : block.instructions) {
    if (!insn || insn_is_invalid(insn)) continue;
    tracker.step(*insn, out);
  }
  return out;
}

}  // namespace pellam::vorrel
