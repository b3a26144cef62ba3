#pragma once
// ElfAnalyser: the analysis object of one ELF (optionally with a separate debug ELF) for
// one run. The constructor opens the files, reads the ELF facts and the symbol table,
// chooses how the model will be built and fixes the run's scope; get_elf_data() builds
// the model once (functions with their blocks and graphs, variables, the call graph and
// statistics) on the path chosen, the capstone path (capstone::build) or the CFG path
// (cfgpath::build), each from the analyser's model_inputs(); cleanup() releases everything
// and is also run at process exit for every analyser not yet cleaned.
//
//   ElfAnalyser::Params p;
//   p.elf_file_path = "app.elf";
//   p.scope_functions = std::vector<std::string>{"main"};
//   auto analyser = ElfAnalyser::create(p);        // VorrelException on bad input
//   std::shared_ptr<CustomElfData> model = analyser->get_elf_data();
//   analyser->cleanup();
//
// Every branch is interpreted by get_jump_targets() alone, so the block cut, the graphs
// and the scope always agree on what an instruction does.
#include <array>
#include <cstdint>
#include <map>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/ordered_map.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/vorrel/modelpath/model_inputs.h"
#include "pellam/service/vorrel/vorrel/model/block.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"
#include "pellam/service/vorrel/vorrel/core/deps_info.h"
#include "pellam/service/vorrel/vorrel/disasm/disassembler.h"
#include "pellam/service/vorrel/vorrel/elf/elf_file_info.h"
#include "pellam/service/vorrel/vorrel/symbols/elf_symbol.h"
#include "pellam/service/vorrel/vorrel/model/model.h"
#include "pellam/service/vorrel/vorrel/symbols/symbols.h"

namespace pellam::support {
class KeptLog;
}

namespace pellam::vorrel {

namespace cfgpath {
struct Project;
}

using BlockCut = capstone::BlockCut;

class ElfAnalyser {
 public:
  struct Params {
    std::string elf_file_path;
    std::string elf_debug_file_path;
    // The ELF's name in the run's warnings when elf_file_path is a copy of the user's file
    // (ulvane's staged copy, gone after the run); empty: elf_file_path.
    std::string elf_name;
    bool filter_functions = false;
    std::string symbol_prefix;
    std::string provided_architecture;
    bool compress_out_csv = false;
    std::optional<bool> use_angr;
    bool allow_stripped = false;
    bool include_unknown = false;
    bool show_progress = false;
    bool dump_cfg = false;
    std::string cfg_dir;
    std::optional<DepsInfo> deps_info;
    std::string out_asm_file;
    bool resolve_indirect_jumps = true;
    int64_t indirect_jumps_timeout = -1;
    std::optional<std::vector<std::string>> scope_functions;
    bool caller_demangles = false;
    // Called once the ELF's facts and the run's scope are known, before the symbol table is
    // read: work that needs only the ELF can start there, beside the symbols and the model.
    std::function<void(ElfAnalyser&)> on_elf_read;
  };

  // The attributes a scope name may match, in order.
  static constexpr std::array<std::string_view, 4> SCOPE_NAME_ATTRS = {"name", "name_id", "demangled_name",
                                                                       "short_name"};

  // Builds an analyser and registers it for cleanup at process exit. Throws
  // VorrelException (see the constructor); whatever was opened before a failure is
  // released at once.
  static std::shared_ptr<ElfAnalyser> create(const Params& params);
  explicit ElfAnalyser(const Params& params);
  ~ElfAnalyser();
  ElfAnalyser(const ElfAnalyser&) = delete;
  ElfAnalyser& operator=(const ElfAnalyser&) = delete;

  // ---- members set by the constructor (read by the writers, the diff and the CFG engine) ----
  bool filter_functions = false;
  std::string symbol_prefix;
  bool show_progress = false;
  bool compress_out_csv = false;
  bool include_unknown = false;
  std::string out_asm_file;
  std::string elf_hash;             // XXH128 of the ELF, 32 lower-case hex digits
  std::string elf_file_path;        // absolute
  std::string elf_debug_file_path;  // absolute, or "" without a usable debug ELF
  std::string elf_name;             // Params::elf_name
  std::string elf_base_name;
  std::shared_ptr<ElfFileInfo> elffile_info;
  std::shared_ptr<support::ElfReader> elf;        // holds the ELF's bytes (the open file)
  std::shared_ptr<support::ElfReader> elf_debug;  // null without a debug ELF
  std::shared_ptr<SymbolManager> symbol_manager;
  std::shared_ptr<VarManager> var_manager;
  std::shared_ptr<CustomElfData> elf_data;
  // The CFG path's project (the engine's image of the ELF, see cfgpath/cfg_path.h); null on
  // the capstone path. The project holds the graph too: Python's elf_control_flow_graph is
  // always None.
  std::shared_ptr<cfgpath::Project> elf_angr_project;
  bool resolve_indirect_jumps = true;
  int64_t indirect_jumps_timeout = -1;  // <= 0: no limit
  bool use_moskin = true;
  bool use_dwarf_line_ent = false;
  // Source-information caches, filled on first use by the writers.
  std::shared_ptr<const std::vector<ambrel::LineEntry>> dwarf_line_entries;
  std::shared_ptr<const std::vector<ambrel::FunctionInfo>> dwarf_functions;
  std::shared_ptr<const ambrel::FunctionEntryMap> dwarf_function_entry_map;
  std::shared_ptr<moskin::DWARFResolver> moskin;
  // The resolver while it is being built alongside the model (see start_dwarf_build).
  std::shared_future<std::shared_ptr<moskin::DWARFResolver>> moskin_pending;
  // What its thread logged, for the log once the resolver is taken (or given up).
  std::shared_ptr<support::KeptLog> moskin_pending_log;
  void take_moskin_pending_log();
  std::shared_ptr<const SourceLineTable> source_lines;  // the run's table over the model
  bool use_gen_symbols = false;
  bool dump_cfg = false;
  std::vector<std::string> scope_functions;  // distinct, sorted; empty: unscoped
  std::set<std::string> scope_name_set;
  std::string cfg_file;
  DepsInfo deps_info;

  bool on_angr_path() const { return elf_angr_project != nullptr; }
  bool is_cleaned() const { return cleaned_; }
  Architecture architecture() const;

  // Closes the files and drops the ELF, its facts, the symbol table and the model. Safe
  // to call any number of times.
  void cleanup();

  // ---- model ----
  // The model, built on the first call (VorrelException from the builder; nothing kept).
  std::shared_ptr<CustomElfData> get_elf_data();
  std::shared_ptr<CustomElfData> build_elf_data_capstone();
  // What either model path reads of this analyser (a copy of the members' current values).
  ModelInputs model_inputs() const;

  // ---- symbol selection ----
  bool _should_skip_symbol(const ELFSymbol& elf_symbol) const;
  // Primary symbols in table order, optionally of one type and through the filter.
  std::vector<SymbolPtr> get_all_elf_symbols(std::string_view symbol_type = "", bool skip_symbols = true) const;
  // Primary symbols and aliases named exactly `name`.
  std::vector<SymbolPtr> get_symbols(std::string_view name, std::string_view symbol_type = "",
                                     bool skip_symbols = true) const;
  static bool is_stub_symbol(std::string_view name);
  // A placeholder function ("non-user-code") at the address; jump_target does not change it.
  static SymbolDataPtr gen_stub_target_symbol(uint64_t address, JumpTarget jump_target, bool is_rust);

  // ---- scope ----
  static std::set<std::string> scope_names_of(const ELFSymbol& symbol);
  bool symbol_is_in_scope(const ELFSymbol* symbol) const;
  bool function_is_in_scope(const FunctionInfo& function_info) const;
  std::set<uint64_t> call_targets_of(const ELFSymbol& symbol, const ElfDisassembler::Asm& asm_,
                                     const SymbolMap& relevant_functions, const AddressSet& all_functions) const;
  ElfDisassembler::Disassembly disassemble_in_scope(const SymbolMap& relevant_functions,
                                                    const AddressSet& all_functions) const;
  ElfDisassembler::Disassembly disassemble_with_listing(const SymbolMap& relevant_functions,
                                                        const AddressSet& all_functions) const;
  std::vector<std::string> scope_with_call_targets(const SymbolMap& relevant_functions,
                                                   const AddressSet& all_functions) const;

  // ---- branches ----
  std::vector<ClassifiedTarget> get_jump_targets(const Insn& insn, const ELFSymbol& symbol,
                                                 const SymbolMap& relevant_functions, const AddressSet& all_functions,
                                                 const JumpTables& jump_tables = {}) const;
  // Relocatable input: the name of the undefined symbol a synthetic EXTERNAL address
  // stands for, or nullptr.
  const std::string* external_symbol_name(uint64_t address) const;

  // ---- blocks and graphs ----
  static bool is_block_alignment(const std::vector<InsnPtr>& instructions, Architecture architecture);
  static uint64_t get_block_size(const std::vector<InsnPtr>& block_instructions);
  BlockCut cut_blocks(const std::vector<InsnPtr>& instructions, const JumpTables& jump_tables, const ELFSymbol& symbol,
                      const SymbolMap& relevant_functions, const AddressSet& all_functions) const;

  using FunctionGraphs = capstone::FunctionGraphs;
  FunctionGraphs build_function_graphs(const SymbolPtr& symbol, const std::vector<BlockPtr>& blocks,
                                       const JumpTables& jump_tables, const SymbolMap& relevant_functions,
                                       const AddressSet& all_functions) const;

 private:
  Scope scope() const { return {scope_functions, scope_name_set}; }

  bool cleaned_ = false;
  // Made with the ELF facts; dropped by cleanup() (it holds the ELF).
  std::shared_ptr<const JumpTargetClassifier> jump_targets_;
};

// Runs cleanup() of every analyser still alive and not cleaned (also registered with
// std::atexit when the first analyser is created). Returns how many were cleaned.
size_t cleanup_live_analysers();

}  // namespace pellam::vorrel
