#pragma once
// Bindiff: the binary diff of two builds of one program. Every function of both ELFs is
// disassembled once, walked once to learn which named places its instructions refer to
// (register tracking, and on relocatable objects the relocation entries), and masked
// instruction by instruction: immediates, addresses and displacements become placeholders
// or the names of what they refer to, register names stay. The masked texts are hashed;
// functions whose masked digests differ are reported as modified, with a similarity ratio
// and a reason, beside the added and removed symbols.
//
//   Bindiff diff(base_analyser, comparing_analyser, "out", /*verbose=*/false);
//   diff.analyse();   // writes out/<base>~<comparing>.diff.csv
//
// Masks and digests are compared with those of earlier runs: every masking rule here is
// part of the output format.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "pellam/service/vorrel/fennick/relocation_index.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"
#include "pellam/service/vorrel/vorrel/disasm/disassembler.h"
#include "pellam/service/vorrel/vorrel/symbols/elf_symbol.h"
#include "pellam/service/vorrel/vorrel/disasm/insn.h"

namespace pellam::vorrel {

class ElfAnalyser;

// A tracked value: an address a register or stack slot holds. Wider than an address so
// that sums that leave the address space are seen as such instead of wrapping.
using TrackedValue = __int128;

// An undefined or common symbol of a relocatable object, given a synthetic address range
// above every section so that field offsets through a pointer to it resolve back to it.
struct ExternSlot {
  std::string name;
  std::string name_id;
  uint64_t addr = 0;
  uint64_t size = 0;
  bool operator==(const ExternSlot&) const = default;
};

// What the address table holds at a start address: a symbol of the ELF or an extern slot.
struct TableSymbol {
  SymbolPtr symbol;
  std::shared_ptr<const ExternSlot> slot;

  const std::string& name() const;
  const std::string& name_id() const;
  uint64_t size() const;
  bool operator==(const TableSymbol& o) const { return symbol == o.symbol && slot == o.slot; }
};

// Function symbols by start address (ascending).
using FunctionMap = std::map<uint64_t, SymbolPtr>;
// Data objects (and, on relocatable input, extern slots) by start address.
using VariableMap = std::map<uint64_t, TableSymbol>;

// What lives at an effective address: a variable by the range it covers (the enclosing,
// lowest-starting range where ranges overlap), a function only at its exact start.
class AddressTable {
 public:
  struct Hit {
    std::string name_id;
    int64_t offset = 0;
    TableSymbol symbol;
  };
  AddressTable(FunctionMap functions, VariableMap variables);
  std::optional<Hit> lookup(uint64_t eff_addr) const;
  // The same for a computed value; values outside the address space name nothing.
  std::optional<Hit> lookup_value(TrackedValue value) const;

  const FunctionMap& functions() const { return functions_; }
  const VariableMap& variables() const { return variables_; }

 private:
  FunctionMap functions_;
  VariableMap variables_;
  std::vector<uint64_t> starts_;
  std::vector<uint64_t> max_end_;
};

// Within one function: which registers and stack slots hold a known address, and what
// each instruction refers to.
class RegisterTracker {
 public:
  struct ResolvedData {
    std::string symbol;
    int64_t offset = 0;
    uint64_t address = 0;
    InsnType access = InsnType::NONE;
    bool from_reloc = false;
    bool operator==(const ResolvedData&) const = default;
  };
  using ResolvedMap = std::map<uint64_t, ResolvedData>;

  // `table` null: one is built over `functions` and `variables`.
  RegisterTracker(const FunctionMap& functions, const VariableMap& variables,
                  std::shared_ptr<const AddressTable> table = nullptr, bool alias_wx = false);

  // w<n> and x<n> are one register when alias_wx (relocatable AArch64 input).
  std::string canonical(const std::string& reg) const;
  void track(const std::string& reg, TrackedValue addr);
  void stop_tracking(const std::string& reg);
  bool is_tracking(const std::string& reg) const;
  std::optional<TrackedValue> get_value(const std::string& reg) const;
  void track_stack_store(const std::string& src_reg, int64_t offset);
  // The effective address of an access through base_reg (+ indx_reg) + disp, when a symbol
  // covers it; records it for insn_addr unless the base is "sp". An empty indx_reg: none.
  std::optional<uint64_t> resolve(uint64_t insn_addr, const std::string& base_reg, InsnType access, int64_t disp = 0,
                                  const std::string& indx_reg = "");

  std::shared_ptr<const AddressTable> table;
  bool alias_wx = false;
  std::map<std::string, TrackedValue> active_regs;
  std::map<int64_t, TrackedValue> stack_memory;
  ResolvedMap resolved_data;
};
using ResolvedData = RegisterTracker::ResolvedData;

// What the relocation entries of a relocatable object name, for masking.
class RefResolver {
 public:
  static constexpr uint64_t SLOT_STRIDE = 0x100000;
  static constexpr uint64_t DEFAULT_SLOT_SIZE = 4096;

  struct Hit {
    std::string symbol;
    int64_t offset = 0;
    std::optional<uint64_t> target;
    fennick::RelocRef ref;
    bool anchor = false;
    bool unnamed = false;
    bool operator==(const Hit&) const = default;
  };

  RefResolver(FunctionMap functions, VariableMap variables, fennick::RelocationIndex relocs, uint64_t address_ceiling,
              bool is_rust = false, const std::set<std::string>& rust_hashed_keys = {});

  std::string _extern_name(const std::string& sym_name) const;
  std::optional<AddressTable::Hit> resolve_target(uint64_t eff_addr) const { return table->lookup(eff_addr); }
  std::optional<Hit> resolve_ref(const fennick::RelocRef& ref) const;
  std::optional<Hit> resolve_instruction(const Insn& insn) const;
  std::optional<Hit> resolve_word(uint64_t addr) const;

  FunctionMap functions;
  VariableMap variables;
  fennick::RelocationIndex relocs;
  bool is_rust = false;
  std::map<std::string, std::string> _extern_keys;
  std::vector<std::pair<std::string, std::shared_ptr<const ExternSlot>>> extern_slots;  // allocation order
  VariableMap tracker_variables;
  std::shared_ptr<const AddressTable> table;

 private:
  const ExternSlot* slot_of(const std::string& sym_name) const;
  std::unordered_map<std::string, size_t> slot_index_;
};

// One report entry of a function or data object of one ELF.
struct ReportEntry {
  std::string elf_name;
  std::string elf_hash;
  int64_t elf_symbols_count = 0;
  std::string symbol_name;
  int64_t symbol_size = 0;
  std::vector<std::string> masked_instructions;
  std::string instructions_hash;
  std::string masked_instructions_hash;
  std::string instruction_mnemonics_hash;
  std::string stt_type;
  bool operator==(const ReportEntry&) const = default;
};

// name_id -> entry: functions by ascending address, then data objects.
class ReportMap {
 public:
  void put(const std::string& name, ReportEntry entry);
  const ReportEntry* find(const std::string& name) const;
  const std::vector<std::pair<std::string, ReportEntry>>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, ReportEntry>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

// (symbol, type, ratio text or "0.0", reason)
using DiffScore = std::tuple<std::string, std::string, std::string, std::string>;

class Bindiff {
 public:
  Bindiff(std::shared_ptr<ElfAnalyser> base_elf_analyser, std::shared_ptr<ElfAnalyser> comparing_elf_analyser,
          std::string out_dir = "", bool verbose = false);

  std::shared_ptr<ElfAnalyser> base_elf_analyser;
  std::shared_ptr<ElfAnalyser> comparing_elf_analyser;
  std::string out_dir;
  bool verbose = false;

  // The whole diff: both ELFs' fingerprints, then the report. VorrelException
  // BAD_INPUT_ERROR when the two ELFs are of different architectures.
  void analyse();
  ReportMap _analyse_elf_symbols(const std::shared_ptr<ElfAnalyser>& elf_for_analyses,
                                 const std::string& out_file_prefix, bool dump_analysis);
  void _bindiff_analysis(const ReportMap& base_elf_symbols, const ReportMap& comparing_elf_symbols);

  // ---- fingerprints ----
  static std::string _hash_instructions(const std::vector<std::string>& masked_instructions);
  static bool _looks_synthetic(std::string_view sym);
  static std::vector<std::string> _filter_synthetic_symbols(const std::vector<std::string>& symbols);

  // ---- comparison ----
  static std::string _find_reason(const std::vector<std::string>& base_instructions_list,
                                  const std::vector<std::string>& comparing_instructions_list, bool mnemonics_matched);
  static DiffScore _calculate_similarity_ratio_ext(const std::string& symbol, const std::string& sym_type,
                                                   const std::vector<std::string>& base_instructions_list,
                                                   const std::vector<std::string>& comparing_instructions_list,
                                                   bool mnemonics_matched);
  // Word-level variant; nothing in the diff calls it.
  static DiffScore _calculate_similarity_ratio(const std::string& symbol, const std::string& sym_type,
                                               const std::vector<std::string>& base_instructions_list,
                                               const std::vector<std::string>& comparing_instructions_list,
                                               bool mnemonics_matched);
  // Number of scoring threads: processor count minus one, never fewer than one.
  static size_t scoring_workers();

  // ---- masking ----
  static std::string _mask_instruction(const Insn& insn, Architecture architecture, const FunctionMap& functions,
                                       const VariableMap& variables, const RegisterTracker::ResolvedMap& resolved_data);
  // "sym", "sym+0x10", "sym+-0x8"; nullopt for no record or an empty symbol.
  static std::optional<std::string> resolved_name(const ResolvedData& record);

  // ---- address resolution ----
  static RegisterTracker::ResolvedMap _resolve_addresses(const std::vector<InsnPtr>& insns,
                                                         const FunctionMap& functions, const VariableMap& variables,
                                                         Architecture arch, const RefResolver* resolver = nullptr,
                                                         std::shared_ptr<const AddressTable> table = nullptr);

  // ---- relocations ----
  static std::unique_ptr<RefResolver> make_resolver(const ElfAnalyser& elf_for_analyses, const FunctionMap& functions,
                                                    const VariableMap& variables,
                                                    const ElfDisassembler::Disassembly& asm_);
  // (function, instructions) of every function that has a disassembly, in address order;
  // warns about the others and about empty ones.
  static std::vector<std::pair<SymbolPtr, const std::vector<InsnPtr>*>> _insns(const FunctionMap& functions,
                                                                               const ElfDisassembler::Disassembly& asm_,
                                                                               const std::string& elf);
  static bool _apply_relocation(const Insn& insn, Architecture arch, const RefResolver& resolver, RegisterTracker& rt);
  static void _record_relocation(const Insn& insn, const std::optional<RefResolver::Hit>& hit, InsnType access,
                                 const std::vector<std::string>& dst_regs, RegisterTracker& rt);
  static bool _apply_pool_word(const Insn& insn, Architecture arch, const InsnInfo& ii, const RefResolver& resolver,
                               RegisterTracker& rt);
  static bool _loads_a_symbol_address(const Insn& insn, const RefResolver& resolver);
};

// Maps for tests and callers that hold plain symbol lists.
VariableMap variable_map(const FunctionMap& symbols);

}  // namespace pellam::vorrel
