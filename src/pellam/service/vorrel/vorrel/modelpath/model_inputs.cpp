// Symbol selection and scope over a model path's inputs: what the analyser and both paths ask
// about which symbols take part in a run.
#include "pellam/service/vorrel/vorrel/modelpath/model_inputs.h"

#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"

namespace pellam::vorrel {

// Falls back to X86 when the ELF facts are absent or carry no architecture, so a caller cannot
// tell that case from a file really detected as x86.
Architecture ModelInputs::architecture() const {
  if (!elffile_info || !elffile_info->architecture) return Architecture::X86;
  return *elffile_info->architecture;
}

bool is_placeholder_name(std::string_view name) { return name == NON_USER_CODE_IDENTIFIER; }

// The marker string is passed for all three leading names, so is_placeholder_name recognises the
// record again by its name.
SymbolDataPtr placeholder_function(uint64_t address, bool is_rust) {
  const std::string n(NON_USER_CODE_IDENTIFIER);
  auto symbol = std::make_shared<ELFSymbol>(n, n, n, address, 0, "", "", std::nullopt, "", "", false, false, is_rust);
  return std::make_shared<CustomElfSymbolData>(std::move(symbol));
}

// ---------------------------------------------------------------------------------------
// Symbol selection

bool ModelInputs::should_skip_symbol(const ELFSymbol& s, bool filter_functions, const ElfFileInfo* elffile_info) {
  // The order of the tests below matters, since the first one that applies decides. With the
  // filter off even a nameless symbol stays in.
  if (!filter_functions) return false;
  // A record at address 0 names code there (the symbol reader keeps no other).
  if (s.name.empty()) return true;
  if (s.name == "UnresolvableJumpTarget" || s.name == "UnresolvableCallTarget") return true;
  // Stands before the visibility, generated and prefix tests, so a hidden or generated main is
  // still kept.
  if (s.demangled_name == "main") return false;
  if (s.visibility && *s.visibility == "STV_HIDDEN") return true;
  // In a stripped file the generated symbols are kept. Without ELF facts the file counts as not
  // stripped, and they are dropped.
  if (s.generated && !(elffile_info && elffile_info->is_stripped)) return true;
  if (starts_with_skip_prefix(s.demangled_name)) return true;
  // The remaining tests ask the CFG-recovery engine's functions; on the capstone path
  // the symbol stays in.
  return false;
}

std::vector<SymbolPtr> ModelInputs::all_elf_symbols(std::string_view symbol_type, bool skip_symbols) const {
  std::vector<SymbolPtr> out;
  if (!symbol_manager) return out;
  for (const auto& [addr, sym] : symbol_manager->elf_symbols) {
    if (!sym) continue;
    // Goes through the member overload, so skip_symbols changes nothing unless
    // options.filter_functions is on as well.
    if (skip_symbols && should_skip_symbol(*sym)) continue;
    if (!symbol_type.empty() && sym->type != symbol_type) continue;
    out.push_back(sym);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Scope

std::set<std::string> Scope::names_of(const ELFSymbol& s) {
  return {s.name, s.name_id, s.demangled_name, s.short_name};
}

// One matching attribute out of the four is enough, and a null symbol is in no scope.
bool Scope::holds(const std::set<std::string>& names, const ELFSymbol* symbol) {
  if (symbol == nullptr) return false;
  for (const auto& n : names_of(*symbol))
    if (names.count(n)) return true;
  return false;
}

std::set<uint64_t> ModelInputs::call_targets_of(const ELFSymbol& symbol, const ElfDisassembler::Asm& asm_,
                                                const SymbolMap& relevant_functions,
                                                const AddressSet& all_functions) const {
  // A set, so a function called from several places appears once and the addresses come out in
  // ascending order.
  std::set<uint64_t> out;
  const Architecture arch = architecture();
  for (const auto& insn : asm_.instructions) {
    const ElfInstruction::Flow flow = ElfInstruction::flow(insn, arch);
    // An ordinary return names no target and is passed over; one that ends a linker's far jump
    // counts as a jump. Of the targets found, those inside the function and calls to itself are
    // left out.
    if (!flow.jump && !(flow.ret && jump_targets->ends_linker_jump(*insn))) continue;
    for (const auto& t :
         jump_targets->get_known_jump_targets(*insn, symbol, relevant_functions, all_functions, asm_.jump_tables))
      if (t.kind == JumpTarget::INTER && t.addr != symbol.addr) out.insert(t.addr);
  }
  return out;
}

ElfDisassembler::Disassembly ModelInputs::disassemble_in_scope(const SymbolMap& relevant_functions,
                                                               const AddressSet& all_functions) const {
  // The listing is one of the run's outputs: failing to write it is an output error.
  try {
    return disassemble_with_listing(relevant_functions, all_functions);
  } catch (const support::IoError& e) {
    PELLAM_LOG_ERROR(logger(), e.what());
    // The IoError travels along as the nested exception. Other exceptions pass through this method
    // unchanged.
    throw VorrelException(VorrelError::IO_ERROR_ON_OUTPUT_FILE, e.what(), std::current_exception());
  }
}

ElfDisassembler::Disassembly ModelInputs::disassemble_with_listing(const SymbolMap& relevant_functions,
                                                                   const AddressSet& all_functions) const {
  if (scope.empty())
    return ElfDisassembler::disassemble(*elffile_info, relevant_functions, options.out_asm_file,
                                        options.include_unknown, nullptr, {}, nullptr, options.show_progress);

  // scoped collects the functions to start from, and matched the scope names that hit at least one
  // of them, so that a name without a function can be reported below.
  SymbolMap scoped;
  std::set<std::string> matched;
  for (const auto& [addr, sym] : relevant_functions) {
    if (!scope.holds(sym.get())) continue;
    scoped.insert_or_assign(addr, sym);
    for (const auto& n : Scope::names_of(*sym))
      if (scope.names.count(n)) matched.insert(n);
  }
  auto log = logger();
  for (const auto& n : scope.functions)
    if (!matched.count(n)) PELLAM_LOG_WARNING(log, "scope name {} matched no function", n);
  if (scoped.empty()) {
    std::string joined;
    // Puts a comma before each name but the first, as in "a,b".
    for (size_t i = 0; i < scope.functions.size(); ++i) joined += (i ? "," : "") + scope.functions[i];
    PELLAM_LOG_WARNING(log, "scope {} matched no symbol; disassembling nothing", joined);
    // Returns before disassemble is called, so out_asm_file is not touched on this path.
    return {};
  }
  // Targets are looked up in relevant_functions and not in scoped, as a callee outside the scope
  // must still be known as a function. The lambda captures by reference and must not outlive this
  // call.
  ElfDisassembler::ExpandScope expand = [&](const ELFSymbol& s, const ElfDisassembler::Asm& a) {
    const std::set<uint64_t> targets = call_targets_of(s, a, relevant_functions, all_functions);
    return std::vector<uint64_t>(targets.begin(), targets.end());
  };
  return ElfDisassembler::disassemble(*elffile_info, relevant_functions, options.out_asm_file, options.include_unknown,
                                      &scoped, expand, nullptr, options.show_progress);
}

std::vector<std::string> ModelInputs::scope_with_call_targets(const SymbolMap& relevant_functions,
                                                              const AddressSet& all_functions) const {
  SymbolMap requested;
  for (const auto& [addr, sym] : relevant_functions)
    if (scope.holds(sym.get())) requested.insert_or_assign(addr, sym);
  // Nothing matched, so there are no calls to follow and the names go back as they came.
  if (requested.empty()) return scope.functions;
  // Disassembles the requested functions alone, with no listing and no expansion, so the scope
  // grows by direct callees and not by what those call in turn.
  const auto dis = ElfDisassembler::disassemble(*elffile_info, requested, "", options.include_unknown);
  std::set<std::string> names(scope.functions.begin(), scope.functions.end());
  for (const auto& f : dis.functions) {
    if (!f.code) continue;
    for (uint64_t a : call_targets_of(*f.symbol, *f.code, relevant_functions, all_functions))
      if (const SymbolPtr* callee = relevant_functions.find(a)) names.insert((*callee)->name);
  }
  // scope.functions holds distinct names, so a larger set means that callees were really added.
  if (names.size() > scope.functions.size())
    PELLAM_LOG_INFO(logger(), "scope grew from {} to {} function(s) to keep call edges named", scope.functions.size(),
                    names.size());
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace pellam::vorrel
