#include "pellam/service/vorrel/vorrel/analysis/vars.h"

#include <capstone/capstone.h>

#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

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
    if (!(sec.flags & SHF_WRITE_) || !(sec.flags & SHF_ALLOC_)) continue;
    if (filter_functions && sec.name.find(".got") != std::string::npos) {
      PELLAM_LOG_WARNING(logger(), "Skipping data section {}", sec.name);
      continue;
    }
    uint64_t start = sec.addr;
    if (relocatable) {
      auto it = elffile_info->section_bases.find(sec.index);
      if (it == elffile_info->section_bases.end())
        throw std::out_of_range("no base address for section " + std::to_string(sec.index));
      start = it->second;
    }
    section_ranges.emplace_back(start, start + sec.size);
  }
}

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
  return [info = std::move(elffile_info)](uint64_t addr, unsigned size) -> std::optional<uint64_t> {
    if (!info || size == 0 || size > 8) return std::nullopt;
    for (const auto& sec : info->exec_sections) {
      if (addr < sec.start || addr - sec.start >= sec.data.size() || sec.data.size() - (addr - sec.start) < size)
        continue;
      uint64_t v = 0;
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

const InsnOperand* first_of(const Insn& insn, uint8_t type) {
  for (const auto& op : insn.operands)
    if (op.type == type) return &op;
  return nullptr;
}

class Tracker {
 public:
  Tracker(Architecture arch, const ImageReader& image) : arch_(arch), image_(image) {}

  void step(const Insn& insn, std::vector<ConstAccess>& out) {
    const std::string& m = insn.mnemonic;
    std::optional<std::pair<unsigned, std::optional<uint64_t>>> result;  // destination and its value
    const InsnOperand* dst = !insn.operands.empty() && insn.operands[0].type == CS_OP_REG ? &insn.operands[0] : nullptr;

    bool is_load = false, is_store = false;
    if (arch_ == Architecture::TRICORE) {
      is_load = std::string_view(m).starts_with("ld.");
      is_store = std::string_view(m).starts_with("st.");
    } else {
      is_load = std::string_view(m).starts_with("ld");
      is_store = std::string_view(m).starts_with("st");
    }

    if (is_load || is_store) {
      std::optional<uint64_t> addr = access_address(insn);
      if (addr) out.push_back(ConstAccess{insn.address, *addr, is_load});
      if (is_load && dst) {
        std::optional<uint64_t> value;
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
    if (insn.writeback)
      if (const InsnOperand* mem = first_of(insn, CS_OP_MEM)) consts_.erase(reg_key(arch_, mem->mem.base));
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
      if (mem->mem.index != 0) return std::nullopt;
      if (arch_ != Architecture::AARCH64 && arch_ != Architecture::TRICORE && mem->mem.base == ARM_REG_PC) {
        literal_ = true;
        return ((insn.address + 4) & ~uint64_t{3}) + static_cast<uint64_t>(mem->mem.disp);
      }
      std::optional<uint64_t> base = reg_value(mem->mem.base);
      if (!base) return std::nullopt;
      // Post-indexed forms reach the base itself; the offset only moves the register.
      bool post = insn.writeback && arch_ == Architecture::AARCH64 && first_of(insn, CS_OP_IMM) != nullptr;
      return post ? *base : *base + static_cast<uint64_t>(mem->mem.disp);
    }
    // Literal (AArch64 "ldr x0, <label>") and absolute (TriCore) forms carry the address
    // as an immediate.
    if (arch_ == Architecture::AARCH64 || arch_ == Architecture::TRICORE) {
      if (const InsnOperand* imm = first_of(insn, CS_OP_IMM)) {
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
        if (m == "adrp" || m == "adr" || m == "movz") return imm_at(1);
        if (m == "mov") return ops.size() > 1 && ops[1].type == CS_OP_IMM ? imm_at(1) : reg_at(1);
        if (m == "add" || m == "sub") {
          auto base = reg_at(1);
          auto off = imm_at(2);
          if (base && off) return m == "add" ? *base + *off : *base - *off;
        }
        return std::nullopt;
      case Architecture::TRICORE:
        if (m == "movh.a" || m == "movh") {
          auto v = imm_at(1);
          if (v) return (*v & 0xffff) << 16;
          return std::nullopt;
        }
        if (m == "lea") {
          if (ops.size() > 1 && ops[1].type == CS_OP_MEM) {
            auto base = reg_value(ops[1].mem.base);
            if (base) return (*base + static_cast<uint64_t>(ops[1].mem.disp)) & 0xffffffffu;
            return std::nullopt;
          }
          return imm_at(1);
        }
        if (m == "mov.a" || m == "mov.aa" || m == "mov.d") return reg_at(1);
        return std::nullopt;
      default: {
        // Cortex-M (Thumb) and ARM.
        if (m == "movw") {
          auto v = imm_at(1);
          if (v) return *v & 0xffff;
          return std::nullopt;
        }
        if (m == "movt") {
          auto low = reg_at(0);
          auto v = imm_at(1);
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
  std::unordered_map<unsigned, uint64_t> consts_;
  bool literal_ = false;
};

}  // namespace

std::vector<ConstAccess> discover_block_accesses(const CustomElfBlock& block, Architecture architecture,
                                                 const ImageReader& image) {
  std::vector<ConstAccess> out;
  Tracker tracker(architecture, image);
  for (const auto& insn : block.instructions) {
    if (!insn || insn_is_invalid(insn)) continue;
    tracker.step(*insn, out);
  }
  return out;
}

}  // namespace pellam::vorrel
