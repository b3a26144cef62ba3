#pragma once
// Stub libraries: the interface-stub tool (llvm-ifs) run over a tree of ELF files, and the
// symbol maps and node-only call graphs that describe a stub library in the core's formats.
//
//   auto stubs = generate_stubs(find_elf_files("/libs"), "/out");   // /out/stub/<name>
//   generate_symmaps(stubs, "/out");                                 // /out/symmap/<name>.symmap.csv
//   auto map = generate_stub_symmap("s3://b/stub/libm.so.6", "out/pregenerated", {"sin"});
//   generate_stub_callgraph(map);                                    // ...libm.so.6.callgraph.dot
//
// Paths may be local paths or S3 URIs wherever a file is read or written.
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pellam/service/vorrel/support/logging.h"

namespace pellam::frostel {

// The "frostel" logger.
support::LoggerPtr logger();

// One exported dynamic symbol.
struct ExportedSymbol {
  std::string name;
  uint64_t address = 0;
  uint64_t size = 0;
  std::string binding;  // "STB_GLOBAL" or "STB_WEAK"
  std::string type;     // "STT_FUNC", "STT_OBJECT", ...
  bool operator==(const ExportedSymbol&) const = default;
};

// Raised when a file cannot be read as an ELF with its dynamic symbols.
struct StubError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The defined GLOBAL and WEAK symbols of every SHT_DYNSYM section, in table order. An ELF
// without one gives an empty list. A file that cannot be read or parsed raises StubError
// (logged at error level first): a stub map without rows would otherwise pass for a library
// that exports nothing.
std::vector<ExportedSymbol> extract_dynamic_symbols(const std::string& elf_filepath);
// The same over bytes already in memory; `name` only labels messages.
std::vector<ExportedSymbol> extract_dynamic_symbols_from_bytes(std::string bytes, const std::string& name);

// Writes <out>/<base name of elf_filepath>.symmap.csv and returns that path. An empty
// only_symbols keeps every named export. `out` must exist.
std::string generate_stub_symmap(const std::string& elf_filepath, const std::string& out,
                                 const std::set<std::string>& only_symbols);
// The same from symbols already extracted; `container` is the stub's file name.
std::string write_stub_symmap(const std::vector<ExportedSymbol>& symbols, const std::string& container,
                              const std::string& out, const std::set<std::string>& only_symbols);
// Writes the node-only DOT file beside a symbol map and returns its path. A path without
// ".symmap.csv" is refused (std::invalid_argument): its DOT path would be the map itself.
std::string generate_stub_callgraph(const std::string& symmap_filepath);

// A node statement exactly as the core's DOT writer quotes names.
std::string dot_node(std::string_view name);

// ------------------------------------------------------------------ stub generator

// The stub tool: $LLVM_TOOL_IFS when set (even empty), else llvm-ifs-18, llvm-ifs, then the
// versioned names Debian installs, newest first, found on PATH; else the bare "llvm-ifs".
// Fixed at first use.
const std::string& llvm_tool_ifs();
// The same rule, evaluated now (tests).
std::string find_llvm_tool_ifs();

// True for any file the ELF reader accepts; every failure gives false.
bool is_elf(const std::string& filepath);
// Whether the interface-stub tool can make a stub of the ELF: it has a dynamic symbol table
// (shared libraries, dynamically linked executables). Objects and static executables crash
// the tool.
bool is_dynamic_elf(const std::string& filepath);
// Every ELF under the directory, top-down, directory symlinks not followed.
std::vector<std::string> find_elf_files(const std::string& directory);

struct StubRun {
  std::vector<std::string> stubs;  // stubs made, in input order
  size_t failed = 0;               // tool runs that failed (each logged at error level)
};
// One tool run per dynamic ELF into <output_dir>/stub/<base name>; ELFs the tool cannot
// take are passed over, and a failing run is logged and the next file goes on.
StubRun run_stub_tool(const std::vector<std::string>& elf_files, const std::string& output_dir);
std::vector<std::string> generate_stubs(const std::vector<std::string>& elf_files, const std::string& output_dir);
void generate_symmaps(const std::vector<std::string>& elf_files, const std::string& output_dir);
// Returns the number of failed tool runs.
size_t generate_stub_data(const std::string& input_dir, const std::string& output_dir);

// The program; returns the exit status.
int run(const std::vector<std::string>& args);
int run(int argc, char** argv);

}  // namespace pellam::frostel
