// Relocatable input in the binary diff: what each relocation entry names (RefResolver,
// with extern slots for undefined symbols), and the hooks through which relocations take
// part in the per-function address resolution.
#include <capstone/capstone.h>

#include <algorithm>
#include <cctype>

#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/diff/bindiff.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/symbols/symbols.h"

namespace pellam::vorrel {

namespace {

using support::lower;

}  // namespace

// ---- RefResolver ----

RefResolver::RefResolver(FunctionMap functions_, VariableMap variables_, fennick::RelocationIndex relocs_,
                         uint64_t address_ceiling, bool is_rust_, const std::set<std::string>& rust_hashed_keys)
    : functions(std::move(functions_)),
      variables(std::move(variables_)),
      relocs(std::move(relocs_)),
      is_rust(is_rust_) {
  std::set<std::string> externs;
  for (const auto& ref : relocs)
    if (ref.is_undefined() && !ref.sym_name.empty()) externs.insert(ref.sym_name);
  // Runs before the slot loop because _extern_name reads these keys. The names come from a set, so
  // each extern is passed once, in sorted order.
  if (is_rust)
    _extern_keys =
        disambiguate_rust_names(std::vector<std::string>(externs.begin(), externs.end()), rust_hashed_keys).first;

  // The n-th distinct extern, in the order of its first relocation, gets the n-th stride
  // above the object's highest section end (at least one full stride above it).
  const uint64_t first = ((address_ceiling + 2 * SLOT_STRIDE - 1) / SLOT_STRIDE) * SLOT_STRIDE;
  // Later references to a name that already has a slot are skipped, so every relocation against
  // one undefined symbol shares one made-up address.
  for (const auto& ref : relocs) {
    if (!ref.is_undefined() || ref.sym_name.empty() || slot_index_.count(ref.sym_name)) continue;
    auto slot = std::make_shared<ExternSlot>();
    slot->name = _extern_name(ref.sym_name);
    slot->name_id = slot->name;
    slot->addr = first + extern_slots.size() * SLOT_STRIDE;
    // Cutting the size to the stride keeps neighbouring slots from overlapping, so an address
    // inside one slot can't be looked up as part of the next.
    slot->size = std::min(ref.sym_size > 0 ? ref.sym_size : DEFAULT_SLOT_SIZE, SLOT_STRIDE);
    // The index is taken before the slot is appended, so it is the position the slot is about to
    // get. Swapping this line with the next would shift slot_of by one.
    slot_index_.emplace(ref.sym_name, extern_slots.size());
    extern_slots.emplace_back(ref.sym_name, std::move(slot));
  }

  // Extern slots go into this copy only; `variables` keeps just the object's own symbols. The
  // table built from the copy is what gives a made-up address its extern name again.
  tracker_variables = variables;
  for (const auto& [raw, slot] : extern_slots) tracker_variables[slot->addr] = TableSymbol{nullptr, slot};
  table = std::make_shared<const AddressTable>(functions, tracker_variables);
}

// Outside Rust the raw name is used. A Rust name without a key, or with an empty one, falls back
// to plain normalisation.
std::string RefResolver::_extern_name(const std::string& sym_name) const {
  if (!is_rust) return sym_name;
  if (auto it = _extern_keys.find(sym_name); it != _extern_keys.end() && !it->second.empty()) return it->second;
  return normalize_rust_symbol(sym_name);
}

const ExternSlot* RefResolver::slot_of(const std::string& sym_name) const {
  auto it = slot_index_.find(sym_name);
  return it == slot_index_.end() ? nullptr : extern_slots[it->second].second.get();
}

std::optional<RefResolver::Hit> RefResolver::resolve_ref(const fennick::RelocRef& ref) const {
  if (ref.sym_name.empty()) return std::nullopt;
  // A branch's addend carries the assembler's pc bias and never becomes an offset.
  const int64_t addend = ref.addend_known && !ref.is_branch ? ref.addend : 0;
  // An extern with an addend stays relative to its slot: addend 8 gives offset 8 and slot address
  // + 8. A negative addend wraps in the unsigned sum, which amounts to a subtraction.
  if (ref.is_undefined()) {
    const ExternSlot* slot = slot_of(ref.sym_name);
    Hit hit;
    hit.symbol = slot ? slot->name_id : _extern_name(ref.sym_name);
    hit.offset = addend;
    if (slot) hit.target = slot->addr + static_cast<uint64_t>(addend);
    hit.ref = ref;
    return hit;
  }
  // An anchor only marks a place in a section, so its own name says nothing about the object
  // meant. It gets a name from what lies at the target, or none at all.
  const bool anchor = ref.is_section_symbol() || ref.is_local_label();
  std::optional<uint64_t> target = relocs.target_address(ref);
  if (target) {
    // The name and offset come from the object found at the target, not from the symbol in the
    // relocation, so two references to one address read alike whichever symbol they use.
    if (auto found = resolve_target(*target)) {
      if (std::string_view(found->symbol.name()).starts_with(".L")) return Hit{"", 0, target, ref, anchor, true};
      return Hit{found->name_id, found->offset, target, ref, anchor, false};
    }
  }
  if (anchor) return std::nullopt;
  // No known object covers the target, so the relocation's own symbol must supply the name.
  // Functions, objects and non-local untyped symbols qualify; a local untyped symbol does not.
  const bool nameable = ref.sym_type == "STT_FUNC" || ref.sym_type == "STT_OBJECT" ||
                        (ref.sym_type == "STT_NOTYPE" && ref.sym_bind != "STB_LOCAL");
  if (!nameable) return std::nullopt;
  // A ".L" name is reported as unnamed instead of as no hit. Both end as a placeholder, but an
  // unnamed hit stops the search through an instruction's remaining relocations.
  if (std::string_view(ref.sym_name).starts_with(".L")) return Hit{"", 0, target, ref, false, true};
  return Hit{ref.sym_name, addend, target, ref, false, false};
}

// An instruction may carry several relocations; the first that resolves decides, and those that
// resolve to nothing are passed over.
std::optional<RefResolver::Hit> RefResolver::resolve_instruction(const Insn& insn) const {
  for (const auto& ref : relocs.for_instruction(insn.address, insn.size))
    if (auto hit = resolve_ref(ref)) return hit;
  return std::nullopt;
}

// An empty result has two meanings: no relocation at this address, or one that resolves to
// nothing. _apply_pool_word asks relocs.at to tell them apart.
std::optional<RefResolver::Hit> RefResolver::resolve_word(uint64_t addr) const {
  const fennick::RelocRef* ref = relocs.at(addr);
  if (!ref) return std::nullopt;
  return resolve_ref(*ref);
}

// ---- hooks of the address-resolution walk ----

std::unique_ptr<RefResolver> Bindiff::make_resolver(const ElfAnalyser& elf_for_analyses, const FunctionMap& functions,
                                                    const VariableMap& variables,
                                                    const ElfDisassembler::Disassembly& asm_) {
  const ElfFileInfo& info = *elf_for_analyses.elffile_info;
  auto index = fennick::RelocationIndex::build(*info.elf, info.is_relocatable, info.section_bases);
  // A null resolver means there are no relocations to apply, so callers have to test for it.
  if (index.is_empty()) return nullptr;

  // Data pseudo-instructions are left out: marking them would hide the pool words they cover.
  std::vector<std::pair<uint64_t, int64_t>> ranges;
  for (const auto& [sym, insns] : _insns(functions, asm_, elf_for_analyses.elf_base_name))
    for (const auto& insn : *insns)
      if (!ElfInstruction::is_invalid(insn)) ranges.emplace_back(insn->address, insn->size);
  // Marking has to happen here, while the index is still local: it is moved into the resolver at
  // the end.
  index.mark_instructions(ranges);
  PELLAM_LOG_INFO(logger(), "{}: relocatable object, {} relocations in executable sections",
                  elf_for_analyses.elf_base_name, index.size());

  // The highest end among sections that have a base; the constructor places the extern slots above
  // it. Sections without a base take no part.
  uint64_t address_ceiling = 0;
  for (const auto& sec : info.elf->sections()) {
    auto base = info.section_bases.find(sec.index);
    if (base != info.section_bases.end()) address_ceiling = std::max(address_ceiling, base->second + sec.size);
  }
  std::set<std::string> keys;
  if (elf_for_analyses.symbol_manager) keys = elf_for_analyses.symbol_manager->rust_keys_in_effect;
  // The symbol manager's answer wins when there is one. Without it the ELF file is examined, and
  // with neither the input counts as not Rust.
  const bool rust = elf_for_analyses.symbol_manager
                        ? elf_for_analyses.symbol_manager->is_rust
                        : elf_for_analyses.elf && utility::is_rust_elf(*elf_for_analyses.elf);
  return std::make_unique<RefResolver>(functions, variables, std::move(index), address_ceiling, rust, keys);
}

// Returns true only when the instruction puts an address into a register. False does not mean that
// nothing happened: a call, load or store with a relocation has been recorded in resolved_data by
// then.
bool Bindiff::_apply_relocation(const Insn& insn, Architecture arch, const RefResolver& resolver, RegisterTracker& rt) {
  auto refs = resolver.relocs.for_instruction(insn.address, insn.size);
  if (refs.empty()) return false;
  std::optional<RefResolver::Hit> hit;
  for (const auto& ref : refs)
    if ((hit = resolver.resolve_ref(ref))) break;

  InsnType access;
  // The order of these tests matters. A jump through memory also has a memory operand and would
  // otherwise count as a load.
  if (ElfInstruction::is_jump(&insn, arch)) {
    access = InsnType::CALL;
  } else if (auto ii = ElfInstruction::parse_memory_access(insn, std::nullopt, false)) {
    access = ii->type;
  } else if (is_address_arithmetic_mnemonic(lower(insn.mnemonic))) {
    access = InsnType::ADDRESS;  // TriCore lea/lha: a memory operand, but no memory touched
  } else if (std::any_of(insn.operands.begin(), insn.operands.end(),
                         [](const InsnOperand& op) { return op.type == CS_OP_MEM; })) {
    // Reached for memory operands that parse_memory_access does not describe; the mnemonic's first
    // two letters then separate stores from loads.
    access = std::string_view(lower(insn.mnemonic)).starts_with("st") ? InsnType::STORE : InsnType::LOAD;
  } else {
    access = InsnType::ADDRESS;
  }
  const bool materialised = access == InsnType::ADDRESS;
  // Only a materialised address hands over its destination registers. A load's destination
  // receives what memory holds, not the address named here, so its tracking is left alone.
  _record_relocation(insn, hit, access, materialised ? ElfInstruction::dst_regs(&insn) : std::vector<std::string>{},
                     rt);
  return materialised;
}

void Bindiff::_record_relocation(const Insn& insn, const std::optional<RefResolver::Hit>& hit, InsnType access,
                                 const std::vector<std::string>& dst_regs, RegisterTracker& rt) {
  if (!hit || hit->unnamed) {
    // Names nothing printable: a placeholder, and no made-up address flows on.
    rt.resolved_data[insn.address] = ResolvedData{"", 0, 0, access, true};
    // Without this the register would keep the value it had before this instruction, and later
    // accesses through it would resolve to the wrong object.
    for (const auto& r : dst_regs) rt.stop_tracking(r);
    return;
  }
  // An anchor that is only materialised is tracked but not printed: which object comes
  // first in an anchor block changes with layout.
  if (!(access == InsnType::ADDRESS && hit->anchor))
    rt.resolved_data[insn.address] = ResolvedData{hit->symbol, hit->offset, hit->target.value_or(0), access, true};
  // Anchors are tracked as well, so a later access through the register can still be named from
  // the table by its full address.
  for (const auto& r : dst_regs) {
    if (hit->target)
      rt.track(r, static_cast<TrackedValue>(*hit->target));
    else
      rt.stop_tracking(r);
  }
}

bool Bindiff::_apply_pool_word(const Insn& insn, Architecture arch, const InsnInfo& ii, const RefResolver& resolver,
                               RegisterTracker& rt) {
  // Thumb reads pc as the word-aligned instruction address plus 4, the other case as the address
  // plus 8. A load at 0x1002 with displacement 8 reads the word at 0x1004 + 8 = 0x100c in Thumb.
  const uint64_t pc = arch == Architecture::ARM_CORTEXM ? (insn.address & ~uint64_t{3}) + 4 : insn.address + 8;
  const uint64_t word = pc + static_cast<uint64_t>(ii.disp);
  auto hit = resolver.resolve_word(word);
  // Only a word without a relocation is declined. One whose relocation resolves to nothing goes
  // on, so that the load gets a placeholder and its register is no longer tracked.
  if (!hit && resolver.relocs.at(word) == nullptr) return false;
  const bool anchor = hit && hit->anchor;
  // Unlike in _apply_relocation, the loaded register is passed on: the pool word holds the address
  // itself, so the load puts that address into the register.
  _record_relocation(insn, hit, anchor ? InsnType::ADDRESS : ii.type, {ii.reg}, rt);
  // An unnamed anchor would have left a placeholder record, and an older record may exist.
  // Removing it leaves the load without a record, while the register stays tracked if the target
  // is known.
  if (anchor) rt.resolved_data.erase(insn.address);
  return true;
}

// True when the instruction loads from the GOT: the loaded value is then the symbol's address, not
// the data stored there.
bool Bindiff::_loads_a_symbol_address(const Insn& insn, const RefResolver& resolver) {
  for (const auto& ref : resolver.relocs.for_instruction(insn.address, insn.size))
    if (ref.is_got_entry()) return true;
  return false;
}

}  // namespace pellam::vorrel
