// Where control can go from one instruction, and what kind of place that is. Every
// component that interprets a branch asks here, so that they cannot disagree.
#include <capstone/capstone.h>

#include <algorithm>

#include "pellam/service/vorrel/cfg/cfg.h"
#include "pellam/service/vorrel/fennick/relocation_index.h"
#include "pellam/service/vorrel/orbeck/orbeck.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/modelpath/model_inputs.h"
#include "pellam/service/vorrel/vorrel/symbols/elf_symbol.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"

namespace pellam::vorrel {

// Relocations of a relocatable object, and one synthetic address per undefined symbol a
// branch names. The addresses follow the layout the binary diff gives its externs: the
// first slot is the first multiple of the stride at least one stride above the highest
// section end, one stride per symbol in the order of the first relocation naming it.
struct JumpTargetClassifier::Relocations {
  static constexpr uint64_t SLOT_STRIDE = 0x100000;
  fennick::RelocationIndex index = fennick::RelocationIndex::empty();
  std::unordered_map<std::string, uint64_t> slot_of;
  std::unordered_map<uint64_t, std::string> name_of;
};

namespace {

bool is_imm(const InsnOperand& op) { return op.type == CS_OP_IMM; }

// An immediate operand's value as an address: a negative value is read as the
// unsigned number of the same bits in the ELF's address width. (Reading it in "bit length
// + 1" bits instead turns a 32-bit target such as 0x80000000, which capstone reports as
// -2^31, into 0x180000000, and 0xf0000000 into 0x30000000.)
uint64_t get_imm(const InsnOperand& op, bool is_64bit, bool as_is = false) {
  if (!is_imm(op)) return 0;
  if (as_is || op.imm >= 0 || is_64bit) return static_cast<uint64_t>(op.imm);
  return static_cast<uint32_t>(op.imm);
}

bool in_segments(uint64_t a, const std::vector<std::pair<uint64_t, uint64_t>>& segments) {
  for (const auto& [lo, hi] : segments)
    if (lo <= a && a < hi) return true;
  return false;
}

// The bytes a segment loads from the file at [addr, addr + n), as the linker laid them out.
std::string_view loaded_bytes(const void* elf, uint64_t addr, size_t n) {
  const std::string_view loaded = static_cast<const support::ElfReader*>(elf)->loaded_bytes(addr);
  return loaded.size() < n ? std::string_view() : loaded.substr(0, n);
}

}  // namespace

JumpTargetClassifier::JumpTargetClassifier(std::shared_ptr<support::ElfReader> elf,
                                           std::shared_ptr<const ElfFileInfo> elffile_info)
    : elf_(std::move(elf)), info_(std::move(elffile_info)) {}

JumpTargetClassifier::~JumpTargetClassifier() = default;

Architecture JumpTargetClassifier::architecture() const {
  return info_ && info_->architecture ? *info_->architecture : Architecture::X86;
}

std::optional<uint64_t> JumpTargetClassifier::linker_jump(const Insn& insn) const {
  const Architecture arch = architecture();
  if (!elf_ || (info_ && info_->is_relocatable) || (arch != Architecture::ARM_CORTEXM && arch != Architecture::AARCH64))
    return std::nullopt;
  const cfg::CodeBytes bytes{loaded_bytes, elf_.get()};
  return cfg::linker_jump_target(arch == Architecture::AARCH64 ? cfg::Arch::AArch64 : cfg::Arch::Thumb, bytes,
                                 utility::normalize_addr(insn.address));
}

const JumpTargetClassifier::Relocations* JumpTargetClassifier::relocations() const {
  if (!info_ || !info_->is_relocatable || !elf_) return nullptr;
  std::call_once(relocations_once_, [this] {
    auto r = std::make_shared<Relocations>();
    try {
      r->index = fennick::RelocationIndex::build(*elf_, true, info_->section_bases);
    } catch (const std::exception& e) {
      throw VorrelException(VorrelError::BAD_INPUT_ERROR, std::string("reading relocations failed: ") + e.what(),
                            std::current_exception());
    }
    uint64_t ceiling = 0;
    for (const auto& sec : elf_->sections()) {
      auto it = info_->section_bases.find(sec.index);
      if (it != info_->section_bases.end()) ceiling = std::max(ceiling, it->second + sec.size);
    }
    const uint64_t first =
        (ceiling + 2 * Relocations::SLOT_STRIDE - 1) / Relocations::SLOT_STRIDE * Relocations::SLOT_STRIDE;
    const bool rust = utility::is_rust_elf(*elf_);
    for (const auto& ref : r->index) {
      if (!ref.is_undefined() || ref.sym_name.empty() || r->slot_of.count(ref.sym_name)) continue;
      const uint64_t addr = first + r->slot_of.size() * Relocations::SLOT_STRIDE;
      r->slot_of.emplace(ref.sym_name, addr);
      r->name_of.emplace(addr, rust ? normalize_rust_symbol(ref.sym_name) : ref.sym_name);
    }
    relocations_ = std::move(r);
  });
  return relocations_.get();
}

const std::string* JumpTargetClassifier::external_symbol_name(uint64_t address) const {
  const Relocations* r = relocations();
  if (r == nullptr) return nullptr;
  auto it = r->name_of.find(address);
  return it == r->name_of.end() ? nullptr : &it->second;
}

ClassifiedTarget JumpTargetClassifier::classify_address(uint64_t addr, const Insn& insn, const ELFSymbol& symbol,
                                                        const SymbolMap& relevant_functions,
                                                        const AddressSet& all_functions) const {
  const uint64_t a = utility::normalize_addr(addr);
  const ElfFileInfo& info = *info_;
  // Address 0 is a place where something is loaded there (code in a Cortex-M's ITCM), else
  // the branch names nothing.
  const bool placed =
      a != 0 || relevant_functions.find(a) || all_functions.count(a) || in_segments(a, info.load_segments);
  if (placed && a >= info.base_address) {
    if (symbol.addr < a && a < symbol.addr + symbol.size) return {JumpTarget::INTRA, a};
    if (const SymbolPtr* target = relevant_functions.find(a)) {
      const bool is_call = insn.in_group(CS_GRP_CALL) ||
                           listed_mnemonic(orbeck::Category::BranchWithLink, architecture(), insn.mnemonic);
      if ((*target)->name_id == symbol.name_id && !is_call) return {JumpTarget::INTRA, a};
      return {JumpTarget::INTER, a};
    }
    if (all_functions.count(a)) return {JumpTarget::INTER_NON_USER, a};
    if (in_segments(a, info.load_segments)) return {JumpTarget::INTER_UNMAPPED, a};
    return {JumpTarget::EXTERNAL, a};
  }
  if (placed) return {JumpTarget::EXTERNAL, a};
  return {JumpTarget::UNRESOLVED, UNRESOLVED_ADDRESS};
}

// In a relocatable object a branch to a symbol holds a placeholder displacement (it
// points at the branch itself); the relocation on its field names the real target.
std::optional<ClassifiedTarget> JumpTargetClassifier::relocated_target(const Insn& insn, const ELFSymbol& symbol,
                                                                       const SymbolMap& relevant_functions,
                                                                       const AddressSet& all_functions) const {
  const Relocations* r = relocations();
  if (r == nullptr || r->index.is_empty()) return std::nullopt;
  for (const auto& ref : r->index.for_instruction(insn.address, insn.size)) {
    if (!ref.is_branch) continue;
    if (ref.is_undefined()) {
      auto slot = r->slot_of.find(ref.sym_name);
      if (slot == r->slot_of.end()) return ClassifiedTarget{JumpTarget::UNRESOLVED, UNRESOLVED_ADDRESS};
      return ClassifiedTarget{JumpTarget::EXTERNAL, slot->second};
    }
    std::optional<uint64_t> target = r->index.target_address(ref);
    // An addend the relocation tables cannot decode: the assembler's placeholder only
    // cancels the PC bias, so the symbol itself is what the branch means.
    if (!target && !ref.addend_known) target = r->index.symbol_address(ref);
    if (!target) return std::nullopt;
    return classify_address(*target, insn, symbol, relevant_functions, all_functions);
  }
  return std::nullopt;
}

std::vector<ClassifiedTarget> JumpTargetClassifier::get_jump_targets(const Insn& insn, const ELFSymbol& symbol,
                                                                     const SymbolMap& relevant_functions,
                                                                     const AddressSet& all_functions,
                                                                     const JumpTables& jump_tables) const {
  if (ElfInstruction::is_invalid(&insn) || !ElfInstruction::is_jump(&insn, architecture()))
    return {ClassifiedTarget{JumpTarget::UNDEFINED, UNRESOLVED_ADDRESS}};
  return get_known_jump_targets(insn, symbol, relevant_functions, all_functions, jump_tables);
}

std::vector<ClassifiedTarget> JumpTargetClassifier::get_known_jump_targets(const Insn& insn, const ELFSymbol& symbol,
                                                                           const SymbolMap& relevant_functions,
                                                                           const AddressSet& all_functions,
                                                                           const JumpTables& jump_tables) const {
  const Architecture arch = architecture();
  // A table branch (tbb, tbh, a load or move into pc, add pc) with its table read.
  if (arch == Architecture::ARM_CORTEXM && insn.mnemonic != "bl") {
    auto it = jump_tables.find(insn.address);
    if (it != jump_tables.end()) {
      if (!it->second.empty()) {
        std::vector<ClassifiedTarget> out;
        out.reserve(it->second.size());
        for (uint64_t a : it->second)
          out.push_back(classify_address(a, insn, symbol, relevant_functions, all_functions));
        return out;
      }
    }
  }

  // A call of a Thumb-1 switch helper: the helper is called, and it goes on to a case.
  if (arch == Architecture::ARM_CORTEXM && insn.mnemonic == "bl") {
    auto it = jump_tables.find(insn.address);
    if (it != jump_tables.end() && !it->second.empty()) {
      std::vector<ClassifiedTarget> out;
      out.reserve(it->second.size() + 1);
      for (const auto& op : insn.operands)
        if (is_imm(op))
          out.push_back(classify_address(get_imm(op, false), insn, symbol, relevant_functions, all_functions));
      for (uint64_t a : it->second) out.push_back(classify_address(a, insn, symbol, relevant_functions, all_functions));
      return out;
    }
  }

  if (auto relocated = relocated_target(insn, symbol, relevant_functions, all_functions)) return {*relocated};

  std::vector<ClassifiedTarget> candidates;
  for (const auto& op : insn.operands) {
    if (!is_imm(op)) continue;
    const bool wide = info_->is_64bit;
    uint64_t candidate;
    if (arch == Architecture::TRICORE && insn.mnemonic == "loop") {
      const uint64_t u = get_imm(op, wide);
      candidate = in_segments(u, info_->load_segments) ? u : insn.address + get_imm(op, wide, true);
      if (!wide) candidate &= 0xffffffffu;
    } else {
      candidate = get_imm(op, wide);
    }
    candidates.push_back(classify_address(candidate, insn, symbol, relevant_functions, all_functions));
  }
  if (candidates.empty()) {
    // A linker's far jump goes to the address it loads or forms, as a branch there would.
    if (auto t = linker_jump(insn)) return {classify_address(*t, insn, symbol, relevant_functions, all_functions)};
    return {ClassifiedTarget{JumpTarget::UNRESOLVED, UNRESOLVED_ADDRESS}};
  }
  // Smallest kind wins; among equal kinds the highest address (first of equals kept).
  const ClassifiedTarget* best = &candidates.front();
  for (const auto& c : candidates) {
    const int ck = static_cast<int>(c.kind), bk = static_cast<int>(best->kind);
    if (ck < bk || (ck == bk && c.addr > best->addr)) best = &c;
  }
  return {*best};
}

}  // namespace pellam::vorrel
