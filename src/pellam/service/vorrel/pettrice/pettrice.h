#pragma once
// CUDA fat-binary and cubin analyser: finds the device code of a CUDA host ELF with the CUDA
// tools (object dumper, disassembler, demangler), links device kernels to host symbols, and
// writes the fat-binary report and, per cubin, a symbol map, a call graph and a blocks table.
//
//   CudaAnalyser analyser(elf_path, symmap_path);
//   CudaFatbinAnalyses result = analyser.analyse();
//   if (result.is_fatbin) write_fatbin_report(out_path, result.fatbin);
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellam/service/vorrel/support/logging.h"

namespace pellam::pettrice {

// Suffix of the fat-binary report file.
inline constexpr const char* PETTRICE_ANALYSE_REPORT_NAME = ".fatbin.json";

// ---------------------------------------------------------------- tools

enum class CudaTool { Filt, Objdump, Disassm };

// Paths of the three CUDA tools.
struct ToolPaths {
  std::string filt;     // cu++filt
  std::string objdump;  // cuobjdump
  std::string disassm;  // nvdisasm
  const std::string& of(CudaTool t) const;
};

// The environment variable's value when it is set (even empty), else the tool's full path
// on PATH, else the bare name.
std::string resolve_tool_path(const std::string& env_name, const std::string& bare_name);
// Resolved once per process, on first use (CUDA_TOOL_FILT, CUDA_TOOL_OBJDUMP, CUDA_TOOL_DISASSM).
const ToolPaths& default_tool_paths();
const char* tool_env_name(CudaTool t);   // "CUDA_TOOL_OBJDUMP", ...
const char* tool_bare_name(CudaTool t);  // "cuobjdump", ...

// A CUDA tool that cannot be found or started; the message names the tool and its variable.
struct ToolNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Throws ToolNotFound unless the tool's path names an executable file (or a program on PATH).
void require_tool(CudaTool tool, const ToolPaths& tools);

// A cubin name from a tool's listing is used as a file name and a tool argument only when it
// is one plain path component that cannot read as an option: not empty, not "." or "..", no
// '/' or '\\', no control character, not beginning with '-'.
bool is_safe_cubin_name(const std::string& name);

// A text with every character that is not a letter, digit or '_' escaped, so that it matches
// itself literally inside a PCRE2 pattern.
std::string regex_escape(const std::string& text);

// ---------------------------------------------------------------- records

struct CudaPtx {
  std::string name;
  bool operator==(const CudaPtx&) const = default;
};

struct CudaCubinSymbol {
  std::string short_name;
  std::string mangled_name;
  std::string demangled_name;
  std::string host_symbol;  // "" when no host symbol matched
  std::string type;         // "STT_FUNC", "STT_OBJECT", ...
  bool operator==(const CudaCubinSymbol&) const = default;
};

struct CudaCubin {
  std::string name;
  std::vector<CudaCubinSymbol> symbols;
  std::string bbcfg;  // DOT text of the basic-block graph, "" when not obtained
  bool operator==(const CudaCubin&) const = default;
};

struct CudaFatbin {
  std::string path;
  std::string name;
  std::string symmap;
  std::vector<CudaCubin> cubins;
  std::vector<CudaPtx> ptxs;
  std::vector<std::string> dependencies;
  bool operator==(const CudaFatbin&) const = default;
};

struct CudaFatbinAnalyses {
  bool is_fatbin = false;
  CudaFatbin fatbin;
  bool operator==(const CudaFatbinAnalyses&) const = default;
};

// The host symbol map read whole: header row as column names, cells as text.
struct SymbolTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;  // each as long as columns ("" for a missing cell)
  // Index of a column; throws std::out_of_range naming it when absent.
  size_t column(const std::string& name) const;
};
// Reads a CSV (local path or S3 URI). Throws when the file is missing, has no header row, or a
// row has more cells than the header.
SymbolTable read_symbol_table(const std::string& path);

// ---------------------------------------------------------------- block graphs

using AttrMap = std::vector<std::pair<std::string, std::string>>;  // attribute order kept

struct EndpointRecord {
  std::string name;
  bool has_form = false;  // false: the text did not have the endpoint form (name only)
  std::optional<std::string> port;
  std::optional<std::string> compass;
  bool operator==(const EndpointRecord&) const = default;
};

struct EdgeRecord {
  EndpointRecord src;
  EndpointRecord dst;
  bool operator==(const EdgeRecord&) const = default;
};

struct GraphRecord {
  // Declared here, defined where the type is complete: a record holding records cannot have
  // them made implicitly (clang checks pair<string, GraphRecord> against the unfinished type).
  GraphRecord();
  GraphRecord(const GraphRecord&);
  GraphRecord(GraphRecord&&) noexcept;
  GraphRecord& operator=(const GraphRecord&);
  GraphRecord& operator=(GraphRecord&&) noexcept;
  ~GraphRecord();
  AttrMap attributes;
  std::vector<std::pair<std::string, AttrMap>> nodes;  // node id -> attributes, reader order
  std::vector<EdgeRecord> edges;
  std::vector<std::pair<std::string, GraphRecord>> subgraphs;  // name -> record, reader order
  const AttrMap* node(const std::string& id) const;
  bool operator==(const GraphRecord& other) const;
};

// Thrown when a text holds no graph ("No graphs found").
struct NoGraphsFound : std::invalid_argument {
  NoGraphsFound() : std::invalid_argument("No graphs found") {}
};
// Thrown for a backslash escape in a block label that does not decode.
struct LabelDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------- analyser

class CudaAnalyser {
 public:
  // Reads the symbol map (throws for a missing or malformed file).
  CudaAnalyser(std::string elf_file_path, std::string sym_map_file_path);
  CudaAnalyser(std::string elf_file_path, std::string sym_map_file_path, ToolPaths tools);

  std::string elf_file_path;
  std::string elf_file_name;
  std::string sym_map_file_path;
  std::optional<SymbolTable> df_symmap;
  ToolPaths tools;

  // (is fat binary, needed libraries). Never throws; any failure answers false.
  static std::pair<bool, std::vector<std::string>> is_cuda_fatbin(const std::string& elf_file_path);
  static std::pair<bool, std::vector<std::string>> is_cuda_fatbin(const std::string& elf_file_path,
                                                                  const ToolPaths& tools);

  // The report as an ordered JSON object (no file is touched).
  static nlohmann::ordered_json generate_fatbin_report(const CudaFatbin& fatbin);

  static GraphRecord parse_cubin_bbcfg(const std::string& bbcfg_string);
  static std::vector<std::string> parse_bbcfg_block_instructions(const std::string& raw_label_data);

  // Per-cubin files, named by the cubin inside the given directories; a cubin name that is not
  // a plain file name is refused (std::invalid_argument) before anything is written. Each file
  // is built whole before it is opened, so a failure leaves no partial file. In the blocks
  // table a successor is named by the kernel it belongs to.
  static void generate_cubin_data(const CudaCubin& cubin, const std::string& cubin_symmap_dir,
                                  const std::string& cubin_callgraph_dir, const std::string& out_blocks_path,
                                  const std::string& cuda_runtime_lib, const std::string& cuda_entry_function);
  static void generate_cubin_symmap(const CudaCubin& cubin, const std::string& cubin_symmap_dir,
                                    const std::string& cuda_runtime_lib, const std::string& cuda_entry_function);
  static void generate_cubin_callgraph(const CudaCubin& cubin, const std::string& cubin_callgraph_dir,
                                       const std::string& cuda_runtime_lib, const std::string& cuda_entry_function);
  static void generate_cubin_blocks(const CudaCubin& cubin, const std::string& out_blocks_path);
  static std::string generate_32bit_hex_address(const std::string& input_str);

  // Throws ToolNotFound when a tool it needs is missing; other failures end in the result
  // and the log.
  CudaFatbinAnalyses analyse() const;
  std::vector<CudaCubin> find_cubins() const;
  // (basic-block graph text, symbols); never throws for tool or parsing failures.
  std::pair<std::string, std::vector<CudaCubinSymbol>> find_cubin_symbols(const std::string& cubin_file_name) const;
  std::vector<CudaPtx> find_ptxs() const;
};

// The module's logger, "pettrice".
support::LoggerPtr logger();

// ---------------------------------------------------------------- report and per-cubin files

// The report file's text: 4-space indentation, pure ASCII, no final line break.
std::string fatbin_report_text(const CudaFatbin& fatbin);
// Writes the report to a local path or S3 URI (created or replaced whole).
void write_fatbin_report(const std::string& path, const CudaFatbin& fatbin);

// True when some symbol is a device function linked to a host symbol (type "STT_FUNC" and a
// non-empty host symbol); such cubins get per-cubin files.
bool has_device_function(const CudaCubin& cubin);

// The fat-binary writer of an analysis run, for the core: given the analysed ELF, the report
// path, and the symbol map and call graph the run wrote, it checks that both exist, analyses
// the ELF, writes the report and generates the per-cubin files beside the symbol map (cubins
// with a device function only), on a pool of threads. `find_gpu_symbol` gives the pair
// (CUDA runtime library, entry function that launches kernels), ("", "") when none; it is
// called after the report is written. Messages go to `log` (the caller's logger).
// A cubin whose files fail is logged at error level with the error text alone; analysis and
// report failures throw.
using GpuSymbolFinder = std::function<std::pair<std::string, std::string>()>;
void generate_fatbin_file(const std::string& elf_file_path, const std::string& out_fatbin_file,
                          const std::string& out_sym_map_file, const std::string& out_plot_file,
                          const GpuSymbolFinder& find_gpu_symbol, const support::LoggerPtr& log,
                          const ToolPaths& tools = default_tool_paths());

// ---------------------------------------------------------------- program

// Analyses one ELF and writes <output_path>/<elf name>.fatbin.json when it is a fat binary.
// Throws for an unreadable symbol map, a missing tool or an unwritable report.
void run_cuda_analyser(const std::string& input_path, const std::string& output_path, const std::string& symmap_path);
// Every file below the directory that is a fat binary, with its needed libraries, in walk order.
std::vector<std::pair<std::string, std::vector<std::string>>> identify_fatbins(const std::string& directory_path);
// The program: options, logging, the run. 0 on success, 1 when the run fails, 2 on a usage error.
int run(int argc, char** argv);
int run(const std::vector<std::string>& args);  // args without the program name

}  // namespace pellam::pettrice
