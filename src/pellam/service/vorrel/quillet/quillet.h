#pragma once
// Worst-case stack depth: frame sizes from the prologues of an assembly listing, callees
// from its call instructions and the core's call-graph DOT file, and a depth-first search
// from each entry function with fixed rules for recursion and for callees whose frame is
// unknown. Every frame size is a lower bound: what cannot be proven contributes nothing.
//
// This header holds the services other modules share (architecture names, the listing
// and DOT readers, frame measurement, callee extraction, the depth search, byte sources).
// The report and its entry points are in report.h; the run from an ELF in elf_run.h.
//
//   auto funcs = parse_functions_with_addrs(listing_text);
//   for (const auto& [name, body] : funcs) { ... compute_frame_size(texts, ARCH_CORTEXM, &addrs) ... }
//   StackDepthResult r = compute_worst_case_depth("main", frames, graph);
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/ordered_map.h"
#include "pellam/service/vorrel/support/python_errors.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::support {
class ElfReader;
}  // namespace pellam::support

namespace pellam::quillet {

// ---- names and tables ----------------------------------------------------------------

inline constexpr const char* ARCH_AARCH64 = "aarch64";
inline constexpr const char* ARCH_CORTEXM = "cortexm";
inline constexpr const char* ARCH_TRICORE = "tricore";

// Analysed architecture -> timing-model architecture.
extern const std::map<std::string, std::string> TIMING_ARCH_MAP;
// The keys of TIMING_ARCH_MAP: the architecture names the analysis accepts.
extern const std::set<std::string> SUPPORTED_ARCHS;
// The core's name of an architecture where it differs ("cortexm" -> "armcortexm"), and back.
extern const std::map<std::string, std::string> _PROCESS_ARCH_MAP;
extern const std::map<std::string, std::string> _ARCH_ALIASES;

// A register-form sp adjustment above this magnitude is not believed.
inline constexpr int64_t _MAX_PLAUSIBLE_SP_ADJUST = 16777216;

// The 54 branch mnemonics of the loop-range detection.
extern const std::set<std::string> _BRANCH_MNEMONICS;

// The module logger, named "stack-depth".
support::LoggerPtr logger();

// ---- containers ----------------------------------------------------------------------

// A string-keyed map that walks its entries in first-insertion order.
template <typename V>
using OrderedMap = support::InsertionOrderedMap<std::string, V>;

using Instruction = std::pair<uint64_t, std::string>;     // (address, text)
using FuncAsm = OrderedMap<std::vector<Instruction>>;     // function -> its instructions
using FuncBodies = OrderedMap<std::vector<std::string>>;  // function -> instruction texts
using CallGraph = OrderedMap<std::vector<std::string>>;   // caller -> distinct callees, in order
using FrameSizes = OrderedMap<int64_t>;                   // function -> frame bytes
using AddrToName = std::map<uint64_t, std::string>;       // function start -> name

// A listing given whole or as lines (which may still carry their line ends).
struct ListingInput {
  ListingInput(std::string_view text) : text_(text) {}                     // NOLINT: implicit on purpose
  ListingInput(const std::string& text) : text_(text) {}                   // NOLINT
  ListingInput(const char* text) : text_(text) {}                          // NOLINT
  ListingInput(const std::vector<std::string>& lines) : lines_(&lines) {}  // NOLINT
  // Calls f for every line, without its line boundary.
  template <typename F>
  void for_each_line(F&& f) const;
  // Whether the lines are a text's, split at its line ends: then none of them holds one.
  bool split_from_text() const { return lines_ == nullptr; }

 private:
  std::string_view text_;
  const std::vector<std::string>* lines_ = nullptr;
};

// Splits text at the line boundaries of Python's str.splitlines (\n, \r, \r\n, \v, \f,
// \x1c-\x1e, U+0085, U+2028, U+2029); a final boundary gives no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

template <typename F>
void ListingInput::for_each_line(F&& f) const {
  if (lines_) {
    for (const auto& l : *lines_) f(std::string_view(l));
  } else {
    support::for_each_splitline(text_, f);
  }
}

// ---- byte sources --------------------------------------------------------------------

// Anything that answers the byte stored at an address, or nothing.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::optional<uint8_t> get(uint64_t addr) const = 0;
};

// The plain address -> byte map rebuilt from a listing's ".byte" lines.
class ByteMap : public ByteSource {
 public:
  std::optional<uint8_t> get(uint64_t addr) const override {
    auto it = bytes.find(addr);
    if (it == bytes.end()) return std::nullopt;
    return it->second;
  }
  std::unordered_map<uint64_t, uint8_t> bytes;
};

// The bytes of an ELF's section images by address, with a fallback source behind them.
// Linked images give their allocated PROGBITS sections at sh_addr; relocatable objects
// their executable PROGBITS sections at their file offsets. Never fails on the file: an
// unreadable ELF gives no spans (logged at debug level).
class ElfByteReader : public ByteSource {
 public:
  explicit ElfByteReader(const std::string& elf_path, std::shared_ptr<const ByteSource> fallback = nullptr);
  bool has_sections() const { return !_spans.empty(); }
  std::optional<uint8_t> get(uint64_t addr) const override;

 private:
  struct Span {
    uint64_t start = 0, end = 0;
    std::string bytes;
    bool operator<(const Span& o) const { return std::tie(start, end, bytes) < std::tie(o.start, o.end, o.bytes); }
  };
  std::vector<uint64_t> _starts;
  std::vector<Span> _spans;
  std::shared_ptr<const ByteSource> _fallback;
};

// The signed little-endian 32-bit word at addr, or nothing when a byte is missing.
std::optional<int64_t> _read_word_le(const ByteSource& memory, uint64_t addr);

// ---- listing readers -----------------------------------------------------------------

// Every function of the listing with its (address, instruction text) pairs, in listing
// order. A name headed twice keeps its first place and the body of its last header.
FuncAsm parse_functions_with_addrs(const ListingInput& asm_);
// The same without addresses.
FuncBodies parse_functions_from_asm(const ListingInput& asm_);
// Start address -> header name; the first header at an address keeps it.
AddrToName _addr_to_name_from_asm_lines(const ListingInput& asm_);
namespace detail {
// In one pass, read in stretches on worker threads: the listing's functions as
// parse_functions_with_addrs gives them, its header names as _addr_to_name_from_asm_lines
// gives them, and the lines that may be ".byte" lines, in order (parse_data_bytes over
// these alone gives what it gives over the whole listing). The instruction texts are views
// into `text`, which must outlive them: no text is copied.
using InstructionView = std::pair<uint64_t, std::string_view>;
struct ListingFunctions {
  OrderedMap<std::vector<InstructionView>> functions;
  AddrToName header_names;
  std::vector<std::string> data_lines;
};
ListingFunctions read_listing_functions(std::string_view text);
// The text in stretches for workers, each cut just after a line feed (which ends a line on
// its own whatever precedes it); a small text is one stretch.
std::vector<std::string_view> line_stretches(std::string_view text);
}  // namespace detail
// Address -> byte from every ".byte" data line of the whole listing.
std::shared_ptr<ByteMap> parse_data_bytes(const ListingInput& asm_);
// True when some instruction adjusts sp by a register (Cortex-M Thumb-1 large frames).
bool _has_register_sp_adjust(const FuncAsm& func_asm);
namespace detail {
// The same test of one instruction text, and of the bodies of a map of functions.
bool adjusts_sp_by_register(std::string_view insn);
// False only where CM_ADD_SUB_SP_REG cannot match.
bool may_adjust_sp_by_register(std::string_view insn);
template <class Functions>
bool any_adjusts_sp_by_register(const Functions& functions) {
  for (const auto& [name, body] : functions)
    for (const auto& insn : body)
      if (adjusts_sp_by_register(insn.second)) return true;
  return false;
}
// The constant-pool byte source of a listing some of whose functions need one.
std::shared_ptr<const ByteSource> constant_pool(const ListingInput& asm_, const std::string& elf_path);
// The same from a listing's ".byte" lines, read only if the ELF's sections lack an address
// asked: the lines must outlive the source.
std::shared_ptr<const ByteSource> constant_pool_of_lines(const std::vector<std::string>& data_lines,
                                                         const std::string& elf_path);
}  // namespace detail
// The constant-pool byte source for Cortex-M, or null when no function needs one.
std::shared_ptr<const ByteSource> _build_pool(const FuncAsm& func_asm, const ListingInput& asm_,
                                              const std::string& elf_path);

// ---- frame sizes ---------------------------------------------------------------------

// Bytes by which one function lowers sp: the peak of the net sp offset over the
// recognised adjustments, a lower bound (loops and unprovable register forms count 0).
int64_t compute_frame_size(const std::vector<std::string>& instructions, std::string_view arch,
                           const std::vector<uint64_t>* addrs = nullptr, const ByteSource* memory = nullptr);

namespace detail {
// While one lives, the readers of this module's ELF facts (its machine, symbols, sections)
// take one copy of the ELF at `path`, read when it is made, instead of reading the whole
// file again each (a run reads them from several threads). An ELF that cannot be read is
// left to each reader, which then meets the fault as it would alone.
class SharedElf {
 public:
  explicit SharedElf(const std::string& path);
  ~SharedElf();
  SharedElf(const SharedElf&) = delete;
  SharedElf& operator=(const SharedElf&) = delete;

 private:
  std::string path_;
  bool held_ = false;
};
// The copy a SharedElf holds for `path`, else the file read now (support::ElfError).
std::shared_ptr<const support::ElfReader> open_elf(const std::string& path);

// Instruction texts as the measurements read them: views, so that a listing's texts are
// measured where they lie.
using Texts = std::span<const std::string_view>;
inline std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}
// compute_frame_size and extract_callees on views.
int64_t frame_size(Texts instructions, std::string_view arch, const std::vector<uint64_t>* addrs,
                   const ByteSource* memory);
}  // namespace detail

// Small helpers of the frame measurement, exposed for tests.
int64_t _count_regs(std::string_view reg_list);
int64_t _count_double_regs(std::string_view reg_list);
int64_t _count_vfp_bytes(std::string_view reg_list);
std::optional<int64_t> _reg_number(std::string_view name);
std::optional<int64_t> _dreg_number(std::string_view name);
using Span = std::pair<uint64_t, uint64_t>;
std::vector<Span> _loop_ranges(const std::vector<std::string>& instructions, const std::vector<uint64_t>* addrs);
std::vector<Span> _merge_ranges(std::vector<Span> ranges);
bool _in_loop(uint64_t addr, const std::vector<Span>& ranges, const std::vector<uint64_t>& starts);
std::optional<int64_t> _resolve_sp_register(std::string_view reg, size_t idx,
                                            const std::vector<std::string>& instructions,
                                            const std::vector<uint64_t>* addrs, const ByteSource* memory);
std::optional<int64_t> _resolve_a64_sp_register(std::string_view reg, size_t idx,
                                                const std::vector<std::string>& instructions);

// ---- callees and the call-graph file -------------------------------------------------

struct Callees {
  std::vector<std::string> direct;    // each once, in order of first call
  std::vector<std::string> indirect;  // "indirect call via <reg> at instruction <i>"
  // A jump through a register or a loaded address that leaves the function (a linker's
  // veneer, a tail call through a pointer): only the call graph can say where it goes.
  bool leaving_jump = false;
};
Callees extract_callees(const std::vector<std::string>& instructions, std::string_view arch,
                        const AddrToName* addr_to_name = nullptr);
namespace detail {
Callees callees_in(Texts instructions, std::string_view arch, const AddrToName* addr_to_name);
}  // namespace detail
// One call target token as a callee name; empty when it is dropped.
std::string _resolve_callee_token(std::string_view token, const AddrToName* addr_to_name);
std::string _strip_symbol(std::string_view name);

// A file that cannot be opened or read (errno and path kept for the Python edge).
struct FileError : support::IoError {
  FileError(int err, std::string path_, const std::string& what)
      : support::IoError(what), error(err), path(std::move(path_)) {}
  int error;
  std::string path;
};
// A listing that is not valid UTF-8.
using support::UnicodeDecodeError;

// Caller -> callees from the edge and node lines of a DOT file. Throws FileError.
CallGraph parse_callgraph_dot(const std::string& path);
// The same from text already read.
CallGraph parse_callgraph_dot_text(std::string_view text);

// ---- depth search --------------------------------------------------------------------

// An integer, or a float as Python would print it (the report keeps the kind).
struct Number {
  bool is_float = false;
  int64_t i = 0;
  double f = 0;
  static Number integer(int64_t v) { return Number{false, v, 0}; }
  static Number real(double v) { return Number{true, 0, v}; }
  double value() const { return is_float ? f : static_cast<double>(i); }
  bool operator==(const Number& o) const { return is_float == o.is_float && (is_float ? f == o.f : i == o.i); }
};

struct StackDepthResult {
  std::string entry_function;
  int64_t worst_case_depth = 0;
  std::vector<std::string> worst_case_path;
  // Set where a recursion cycle below was charged whole (worst_case_depth is then an upper
  // bound): the bytes of the path, then the deepest chain of calls the search knows, which the
  // exact worst case is not below.
  std::optional<int64_t> worst_case_path_depth;
  Number average_depth;
  FrameSizes per_function_frames;
  std::optional<int64_t> budget;
  int64_t threshold_pct = 50;
  std::optional<double> usage_pct;
  std::optional<std::string> verdict;
  std::vector<std::string> warnings;
  bool has_recursion = false;
  bool has_indirect_calls = false;
  bool has_unknown_callees = false;
  bool operator==(const StackDepthResult&) const = default;
};
std::string to_string(const StackDepthResult& r);

// The deepest chain from entry_function. Iterative (no native recursion), so chains of any
// length are searched; inside a large recursion cycle the exact search is bounded and the
// cycle then charged whole on top of its deepest way out (an upper bound), with a warning.
StackDepthResult compute_worst_case_depth(const std::string& entry_function, const FrameSizes& frame_sizes,
                                          const CallGraph& call_graph, int64_t max_recursion_depth = 1,
                                          int64_t unknown_callee_size = 64);

// Strongly connected components of what entry reaches: node -> component id (the
// discovery index of the component's first-reached member).
OrderedMap<int64_t> _cycle_components(const std::string& entry, const CallGraph& call_graph);

// Python's round(x, 1) on a double (ties to even on the exact binary value).
double py_round1(double x);

}  // namespace pellam::quillet
