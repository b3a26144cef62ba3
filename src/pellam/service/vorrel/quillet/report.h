#pragma once
// The stack depth report and the run from an existing listing. The report is an ordered
// JSON dictionary: "architecture", "timing_architecture", "stack_analysis" (one item per
// entry function), "summary" and, on request, "whole_binary".
//
//   FromFilesArgs a;
//   a.asm_path = "fw.elf.asm";
//   a.architecture = "cortexm";
//   a.callgraph_dot_path = "fw.elf.callgraph.dot";
//   a.options.entry_functions = std::vector<std::string>{"Reset_Handler"};
//   a.options.stack_budget = Number::integer(2048);
//   nlohmann::ordered_json report = analyze_from_files(a);   // std::invalid_argument on bad options
#include <nlohmann/json.hpp>

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/quillet/quillet.h"

namespace pellam::quillet {

using Report = nlohmann::ordered_json;

// Options of a report, as the caller gives them.
struct ReportOptions {
  std::optional<std::vector<std::string>> entry_functions;  // none or empty: the call graph's roots
  std::optional<Number> stack_budget;                       // bytes; > 0 when given
  Number threshold_pct = Number::integer(50);
  int64_t max_recursion_depth = 1;
  int64_t unknown_callee_size = 64;
  bool whole_binary = false;
  bool binary_roots = false;
};

// Refuses options no report can be made from (a budget of 0 or less). std::invalid_argument.
void check_options(const ReportOptions& options);

// The analysis' name of an architecture ("armcortexm" is accepted for "cortexm"); throws
// std::invalid_argument "unsupported architecture: 'arm'  (supported: aarch64, cortexm, tricore)".
// An absent name reads as None in the message.
std::string normalize_architecture(const std::optional<std::string>& architecture);
std::string unsupported_architecture_message(const std::optional<std::string>& arch);

// ---- file-static functions ------------------------------------------------------------

struct StbLocalFunction {
  uint64_t pc_address = 0;
  std::string bare_name;
  std::string prefixed_name;            // unit basename + "_" + bare name
  std::pair<uint32_t, uint64_t> where;  // (st_shndx, pc_address)
  bool operator==(const StbLocalFunction&) const = default;
};
using StbLocals = std::vector<StbLocalFunction>;

// ELF facts; the readers answer empty (never throw) for an unreadable ELF, except
// _detect_arch_from_elf, which throws support::ElfError or FileError.
std::string _detect_arch_from_elf(const std::string& elf_path);
bool _is_rust(const std::string& elf_path);
// The Cortex-M architecture the ELF's build attributes name ("armv6-m", "armv8-m.main", ...);
// empty when they name none or the file cannot be read.
std::string _m_profile_timing(const std::string& elf_path);
AddrToName _load_func_addr_to_name(const std::string& elf_path);
// Every named function symbol as (start address, name), in symbol-table order.
using FunctionSymbols = std::vector<std::pair<uint64_t, std::string>>;
FunctionSymbols _function_symbols(const std::string& elf_path);
// The first name met of each start address among `symbols`, as _load_func_addr_to_name.
AddrToName _first_names(const FunctionSymbols& symbols);
StbLocals _stb_local_functions(const std::string& elf_path);
// bare name -> (key -> number of functions it covers), for names at two or more places.
OrderedMap<OrderedMap<int64_t>> _ambiguous_locals(const StbLocals& functions);
// The listing with bare headers of file-static twins rewritten to their keys.
std::string _split_twin_headers(const std::string& asm_text, const std::string& elf_path,
                                const StbLocals* symbols = nullptr);
using Aliases = OrderedMap<std::string>;
Aliases _stb_local_aliases(const std::string& elf_path, const StbLocals* symbols = nullptr);
using IndirectWarnings = OrderedMap<std::vector<std::string>>;
// Every other name of an address the listing heads (a second symbol there: code folded, an
// alias attribute) -> the header's name, for the names that are neither nodes nor in
// `alias_of` yet and that name one address only; added to `alias_of`.
void _add_address_aliases(const FunctionSymbols& symbols, const StbLocals* locals, const AddrToName& headers,
                          const FrameSizes& frame_sizes, const CallGraph& call_graph, Aliases& alias_of);
// Links each pair's names in frame_sizes and call_graph (never overwriting); answers alias -> node.
Aliases _apply_stb_local_aliases(const Aliases& aliases, FrameSizes& frame_sizes, CallGraph& call_graph,
                                 const IndirectWarnings* all_indirect_warnings = nullptr,
                                 Aliases* indirect_owner = nullptr);
void _warn_ambiguous_entries(Report& output, const StbLocals& symbols, const FrameSizes& frame_sizes,
                             const std::string& elf_path);

// ---- the report ------------------------------------------------------------------------

struct ResultInputs {
  std::string arch;
  std::string timing;  // the timing architecture; empty: TIMING_ARCH_MAP's for arch
  const CallGraph* call_graph = nullptr;
  const FrameSizes* frame_sizes = nullptr;
  const IndirectWarnings* all_indirect_warnings = nullptr;
  const Aliases* indirect_owner = nullptr;  // may be null
  const Aliases* alias_of = nullptr;        // may be null
};
Report _build_results(const ResultInputs& in, const ReportOptions& options);
Report _whole_binary(const CallGraph& call_graph, const FrameSizes& frame_sizes,
                     const IndirectWarnings& all_indirect_warnings, int64_t max_recursion_depth,
                     int64_t unknown_callee_size);
std::vector<std::string> _reachable(const std::string& entry, const CallGraph& call_graph);

// What both entry points build from a listing before the report.
struct ListingAnalysis {
  std::string asm_text;
  std::optional<StbLocals> symbols;
  FrameSizes frame_sizes;
  CallGraph call_graph;
  IndirectWarnings all_indirect_warnings;
  Aliases indirect_owner;
  Aliases alias_of;
};

// ---- the run from an existing listing ----------------------------------------------------

struct FromFilesArgs {
  std::string asm_path;
  std::optional<std::string> architecture;  // required; none is refused
  std::string callgraph_dot_path;           // empty: none
  std::string elf_path;                     // empty: none
  ReportOptions options;
};
// Reads the listing (FileError, UnicodeDecodeError) and the DOT file when it exists; never runs the core.
Report analyze_from_files(const FromFilesArgs& args);

namespace detail {
// Steps shared by both entry points, from the listing text on. `elf_run` selects the ELF
// run's conventions (an empty address map is still handed to callee extraction).
// `symbols` stands in for the ELF's file-static functions and `func_names` (moved from) for
// its function symbols by address when given, read by the caller beforehand.
Report analyze_listing(std::string_view asm_text, const std::string& arch, const std::string& dot_path,
                       const std::string& elf_path, const ReportOptions& options, bool elf_run,
                       const StbLocals* symbols = nullptr, AddrToName* func_names = nullptr,
                       const FunctionSymbols* all_names = nullptr);
// analyze_listing in its two steps, for a caller that has the listing before the call-graph
// file: read() measures the listing's functions (its text may go afterwards), report() adds
// the file's edges and makes the report. Each step throws what analyze_listing throws there.
class ListingRun {
 public:
  ListingRun(const std::string& arch, const std::string& elf_path, bool elf_run);
  ListingRun(const ListingRun&) = delete;  // the aliases are found on a thread reading it
  ListingRun& operator=(const ListingRun&) = delete;
  void read(std::string_view asm_text, const StbLocals* symbols = nullptr, AddrToName* func_names = nullptr,
            const FunctionSymbols* all_names = nullptr);
  Report report(std::optional<CallGraph> dot_graph, const ReportOptions& options);

 private:
  std::string arch_, elf_path_;
  bool elf_run_;
  std::optional<StbLocals> symbols_;
  std::future<Aliases> aliases_;
  FunctionSymbols all_names_;
  AddrToName headers_;  // the listing's header of each start address
  FrameSizes frame_sizes_;
  CallGraph call_graph_;
  IndirectWarnings all_indirect_warnings_;
  std::vector<std::string> leaving_jumps_;  // functions with a jump only the call graph follows
};
// The call-graph file's edges, or none without a file there.
std::optional<CallGraph> read_dot_graph(const std::string& dot_path);
// The call-graph file's edges added to the listing's: a caller's new callees follow its own
// in the file's order, and callers only the file names follow the listing's.
void merge_dot_graph(CallGraph& call_graph, CallGraph dot_graph);
// _split_twin_headers' listing, or none where it would be the listing unchanged.
std::optional<std::string> split_twin_headers(std::string_view asm_text, const std::string& elf_path,
                                              const StbLocals* symbols);
// The listing file as strict UTF-8 text.
std::string read_listing(const std::string& path);

// A listing's text mapped from its file rather than copied: no fresh memory to fault in and
// fill. Only for a file nothing else writes or shortens while it is held (a mapped file cut
// short faults its reader); read_listing serves every other file.
class MappedListing {
 public:
  // Strict UTF-8, as read_listing (FileError, UnicodeDecodeError); a file that cannot be
  // mapped (not a plain file, empty) is read instead.
  explicit MappedListing(const std::string& path);
  ~MappedListing();
  MappedListing(const MappedListing&) = delete;
  MappedListing& operator=(const MappedListing&) = delete;
  std::string_view text() const { return map_ ? std::string_view(static_cast<const char*>(map_), size_) : read_; }

 private:
  void* map_ = nullptr;
  size_t size_ = 0;
  std::string read_;
};
}  // namespace detail

}  // namespace pellam::quillet
