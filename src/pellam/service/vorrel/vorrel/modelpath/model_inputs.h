#pragma once
// What a model path reads of the analysis of one ELF: the readers, the ELF facts, the symbol
// and variable managers, the scope, the options and the jump-target classifier. Both paths
// (the capstone path below and the CFG path in cfgpath/) build the model from one ModelInputs
// alone; the analyser fills it and stands above both, so neither path sees the analyser.
//
//   ModelInputs in = analyser.model_inputs();
//   auto model = capstone::build(in);
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"
#include "pellam/service/vorrel/vorrel/disasm/disassembler.h"
#include "pellam/service/vorrel/vorrel/elf/elf_file_info.h"
#include "pellam/service/vorrel/vorrel/model/block.h"
#include "pellam/service/vorrel/vorrel/model/model.h"
#include "pellam/service/vorrel/vorrel/symbols/elf_symbol.h"
#include "pellam/service/vorrel/vorrel/symbols/symbols.h"

namespace pellam::vorrel {

class VarManager;  // the variable manager of the writers' section

// The integer address -1 of the model: the target of a branch that cannot be resolved.
inline constexpr uint64_t UNRESOLVED_ADDRESS = ~uint64_t{0};

// Start addresses of every function symbol of the ELF, before selection.
using AddressSet = std::unordered_set<uint64_t>;
// Table-branch address -> table targets (Thumb bit cleared).
using JumpTables = std::map<uint64_t, std::vector<uint64_t>>;

// One classified branch target: UNRESOLVED and UNDEFINED carry UNRESOLVED_ADDRESS.
struct ClassifiedTarget {
  JumpTarget kind = JumpTarget::UNDEFINED;
  uint64_t addr = UNRESOLVED_ADDRESS;
  bool operator==(const ClassifiedTarget&) const = default;
};

// Where control can go from one instruction, and what kind of place that is. Every component
// that interprets a branch asks one classifier, so that they cannot disagree. Safe to share
// between threads.
class JumpTargetClassifier {
 public:
  JumpTargetClassifier(std::shared_ptr<support::ElfReader> elf, std::shared_ptr<const ElfFileInfo> elffile_info);
  ~JumpTargetClassifier();

  std::vector<ClassifiedTarget> get_jump_targets(const Insn& insn, const ELFSymbol& symbol,
                                                 const SymbolMap& relevant_functions, const AddressSet& all_functions,
                                                 const JumpTables& jump_tables = {}) const;
  // The same for an instruction the caller already knows to be a valid jump
  // (ElfInstruction::is_jump): the test is the dearest part on Cortex-M.
  std::vector<ClassifiedTarget> get_known_jump_targets(const Insn& insn, const ELFSymbol& symbol,
                                                       const SymbolMap& relevant_functions,
                                                       const AddressSet& all_functions,
                                                       const JumpTables& jump_tables = {}) const;
  // Whether insn, which reads as a return (a pop into pc), ends a linker's far jump (ld.lld's
  // Thumb-1 thunk): a jump then, to the address get_known_jump_targets gives.
  bool ends_linker_jump(const Insn& insn) const { return linker_jump(insn).has_value(); }
  // Relocatable input: the name of the undefined symbol a synthetic EXTERNAL address
  // stands for, or nullptr.
  const std::string* external_symbol_name(uint64_t address) const;
  // Reads a relocatable object's relocations now rather than on the first branch (so that
  // a bad table fails before workers start). Nothing for other ELFs.
  void read_relocations() const { relocations(); }

 private:
  struct Relocations;
  const Relocations* relocations() const;
  std::optional<ClassifiedTarget> relocated_target(const Insn& insn, const ELFSymbol& symbol,
                                                   const SymbolMap& relevant_functions,
                                                   const AddressSet& all_functions) const;
  ClassifiedTarget classify_address(uint64_t addr, const Insn& insn, const ELFSymbol& symbol,
                                    const SymbolMap& relevant_functions, const AddressSet& all_functions) const;
  Architecture architecture() const;
  // Where a linker's far jump (a veneer) that ends at insn goes.
  std::optional<uint64_t> linker_jump(const Insn& insn) const;

  std::shared_ptr<support::ElfReader> elf_;
  std::shared_ptr<const ElfFileInfo> info_;
  mutable std::once_flag relocations_once_;
  mutable std::shared_ptr<const Relocations> relocations_;
};

// The functions a run is narrowed to: distinct names, sorted; empty: unscoped.
struct Scope {
  std::vector<std::string> functions;
  std::set<std::string> names;

  // The attributes a scope name may match: name, name_id, demangled_name, short_name.
  static std::set<std::string> names_of(const ELFSymbol& symbol);
  bool empty() const { return functions.empty(); }
  bool holds(const ELFSymbol* symbol) const { return holds(names, symbol); }
  static bool holds(const std::set<std::string>& names, const ELFSymbol* symbol);
};

struct ModelOptions {
  bool filter_functions = false;
  bool include_unknown = false;
  bool show_progress = false;
  bool use_gen_symbols = false;
  bool dump_cfg = false;
  bool resolve_indirect_jumps = true;
  int64_t indirect_jumps_timeout = -1;  // <= 0: no limit
  std::string out_asm_file;             // "" : no listing
  std::string cfg_file;                 // the CFG cache file
};

struct ModelInputs {
  std::shared_ptr<support::ElfReader> elf;
  std::shared_ptr<support::ElfReader> elf_debug;  // null without a debug ELF
  std::string elf_file_path;                      // absolute
  std::string elf_debug_file_path;                // absolute, or ""
  std::string elf_base_name;
  std::string elf_hash;
  std::shared_ptr<ElfFileInfo> elffile_info;
  std::shared_ptr<SymbolManager> symbol_manager;  // null before the symbols load
  std::shared_ptr<VarManager> var_manager;
  Scope scope;
  ModelOptions options;
  std::shared_ptr<const JumpTargetClassifier> jump_targets;

  Architecture architecture() const;
  // ---- symbol selection ----
  bool should_skip_symbol(const ELFSymbol& elf_symbol) const {
    return should_skip_symbol(elf_symbol, options.filter_functions, elffile_info.get());
  }
  static bool should_skip_symbol(const ELFSymbol& elf_symbol, bool filter_functions, const ElfFileInfo* elffile_info);
  // Primary symbols in table order, optionally of one type and through the filter.
  std::vector<SymbolPtr> all_elf_symbols(std::string_view symbol_type = "", bool skip_symbols = true) const;
  // ---- scope ----
  // The in-scope functions' capstone disassembly, growing the scope by their call targets,
  // with the listing written when one is asked (IO_ERROR_ON_OUTPUT_FILE when it cannot be).
  ElfDisassembler::Disassembly disassemble_in_scope(const SymbolMap& relevant_functions,
                                                    const AddressSet& all_functions) const;
  // The same, with a failure to write the listing as the writer's own error.
  ElfDisassembler::Disassembly disassemble_with_listing(const SymbolMap& relevant_functions,
                                                        const AddressSet& all_functions) const;
  // The scope's names with those of the functions the scoped functions call.
  std::vector<std::string> scope_with_call_targets(const SymbolMap& relevant_functions,
                                                   const AddressSet& all_functions) const;
  std::set<uint64_t> call_targets_of(const ELFSymbol& symbol, const ElfDisassembler::Asm& asm_,
                                     const SymbolMap& relevant_functions, const AddressSet& all_functions) const;
};

// A placeholder function ("non-user-code") at the address, and the test for its name.
SymbolDataPtr placeholder_function(uint64_t address, bool is_rust);
bool is_placeholder_name(std::string_view name);

// The capstone path: the model from the symbols and a linear disassembly of their code.
namespace capstone {

// The blocks of one function as the block cut leaves them.
struct BlockCut {
  std::vector<BlockPtr> blocks;      // sorted by start_addr
  int removed_alignment_blocks = 0;  // 0 or 1
};
// What one function contributes to the model, before it is merged in.
struct FunctionGraphs {
  SymbolDataPtr record;
  std::vector<std::string> callee_names;                             // in the order first met
  std::vector<std::pair<JumpTarget, uint64_t>> placeholder_targets;  // in the order met
};

bool is_block_alignment(const std::vector<InsnPtr>& instructions, Architecture architecture);
uint64_t get_block_size(const std::vector<InsnPtr>& block_instructions);
// `shared_targets`: branch targets in code that several functions' symbols hold (shared_targets
// below); each begins a block in every function that holds it, so that they cut it alike.
BlockCut cut_blocks(const ModelInputs& in, std::vector<InsnPtr> instructions, const JumpTables& jump_tables,
                    const ELFSymbol& symbol, const SymbolMap& relevant_functions, const AddressSet& all_functions,
                    const AddressSet* shared_targets = nullptr);
FunctionGraphs build_function_graphs(const ModelInputs& in, const SymbolPtr& symbol,
                                     const std::vector<BlockPtr>& blocks, const JumpTables& jump_tables,
                                     const SymbolMap& relevant_functions, const AddressSet& all_functions);
// The targets of the branches that functions make into code another function's symbol holds
// too: libgcc's comparisons enter a shared body past the entry of the function it belongs to.
AddressSet shared_targets(const ModelInputs& in, const ElfDisassembler::Disassembly& disassembly,
                          const SymbolMap& relevant_functions, const AddressSet& all_functions);
// The model (VorrelException from the builder).
std::shared_ptr<CustomElfData> build(const ModelInputs& in);

}  // namespace capstone

}  // namespace pellam::vorrel
