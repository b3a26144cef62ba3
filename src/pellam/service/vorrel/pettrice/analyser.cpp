// The analyser: tool paths, the host symbol map, fat-binary detection, and the discovery of
// cubins (with their symbols and block graphs) and PTX texts through the CUDA tools.
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <elf.h>
#include <filesystem>
#include <future>
#include <sstream>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/cuda_fatbin.h"
#include "pellam/service/vorrel/pettrice/internal.h"
#include "pellam/service/vorrel/pettrice/pettrice.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/support/regex.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/utility/utility.h"

namespace fs = std::filesystem;

namespace pellam::pettrice {

// The holder is built on the first call and shared afterwards; the language makes that first call
// thread-safe, which matters because the cubin tasks log from pool threads.
support::LoggerPtr logger() {
  static support::LoggerHolder holder("pettrice");
  return holder.get();
}

// ---------------------------------------------------------------- helpers

namespace detail {

// Nothing is caught here, so an exception from opening, writing or closing reaches the caller.
void write_text(const std::string& path, const std::string& text) {
  auto out = drisket::open_output(path);
  out->write(text);
  out->close();
}

}  // namespace detail

// ---------------------------------------------------------------- tools

const std::string& ToolPaths::of(CudaTool t) const {
  switch (t) {
    case CudaTool::Filt:
      return filt;
    case CudaTool::Objdump:
      return objdump;
    case CudaTool::Disassm:
      return disassm;
  }
  // Reached only for a value that is none of the enumerators; the dumper's path is the fallback.
  return objdump;
}

const char* tool_env_name(CudaTool t) {
  switch (t) {
    case CudaTool::Filt:
      return "CUDA_TOOL_FILT";
    case CudaTool::Objdump:
      return "CUDA_TOOL_OBJDUMP";
    case CudaTool::Disassm:
      return "CUDA_TOOL_DISASSM";
  }
  return "";
}

const char* tool_bare_name(CudaTool t) {
  switch (t) {
    case CudaTool::Filt:
      return "cu++filt";
    case CudaTool::Objdump:
      return "cuobjdump";
    case CudaTool::Disassm:
      return "nvdisasm";
  }
  return "";
}

// The environment wins over PATH. If neither knows the tool, the bare name itself is returned, so
// a later lookup can still try it and the error message has something to show.
std::string resolve_tool_path(const std::string& env_name, const std::string& bare_name) {
  std::string found = support::find_program(bare_name);
  std::string candidate = found.empty() ? bare_name : found;
  // A variable that is set but empty also counts and yields "", which executable_for then reports
  // as no executable.
  if (const char* v = std::getenv(env_name.c_str())) return v;
  return candidate;
}

// The environment and PATH are read once, on the first call; later changes do not reach these
// paths. The literals repeat those in tool_env_name and tool_bare_name, from which the error
// messages are built, so change both together.
const ToolPaths& default_tool_paths() {
  static const ToolPaths paths = [] {
    ToolPaths p;
    p.filt = resolve_tool_path("CUDA_TOOL_FILT", "cu++filt");
    p.objdump = resolve_tool_path("CUDA_TOOL_OBJDUMP", "cuobjdump");
    p.disassm = resolve_tool_path("CUDA_TOOL_DISASSM", "nvdisasm");
    return p;
  }();
  return paths;
}

namespace {

// The program to start: a path with '/' made absolute (tools run in other directories), a
// bare name found on PATH; "" when there is no such executable.
std::string executable_for(const std::string& tool) {
  if (tool.empty()) return "";
  if (tool.find('/') == std::string::npos) return support::find_program(tool);
  std::error_code ec;
  fs::path p = fs::absolute(tool, ec);
  // A directory can pass the X_OK check as well, hence the test for a regular file.
  if (ec || !fs::is_regular_file(p, ec) || ::access(p.c_str(), X_OK) != 0) return "";
  return p.string();
}

// Names both the path that was tried and the variable that changes it, for example: CUDA tool
// nvdisasm not found at '/x/nvdisasm': set CUDA_TOOL_DISASSM to the path of nvdisasm.
std::string missing_tool_message(CudaTool tool, const std::string& path) {
  return std::string("CUDA tool ") + tool_bare_name(tool) + " not found at '" + path + "': set " + tool_env_name(tool) +
         " to the path of " + tool_bare_name(tool);
}

// One tool call: args leaves out the program, which run_tool puts in front, and input is what the
// tool reads on standard input.
struct ToolRun {
  CudaTool tool;
  std::vector<std::string> args;
  std::string cwd;
  std::string input;
};

// Runs a tool to its end; throws ToolNotFound when it cannot be started and, with
// check_status, std::runtime_error for an exit status other than 0.
support::ProcessResult run_tool(const ToolPaths& tools, const ToolRun& r, bool check_status) {
  const std::string& configured = tools.of(r.tool);
  std::string exe = executable_for(configured);
  // Resolved anew for each run, so a tool that has disappeared since require_tool is still
  // reported as missing and not as a failed command.
  if (exe.empty()) throw ToolNotFound(missing_tool_message(r.tool, configured));
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), r.args.begin(), r.args.end());
  support::ProcessOptions opts;
  opts.cwd = r.cwd;
  opts.stdin_data = r.input;
  support::ProcessResult res = support::run_process(argv, opts);
  // A file can pass the checks above and still fail to start, so the reason from the process layer
  // is appended.
  if (!res.started) throw ToolNotFound(missing_tool_message(r.tool, configured) + " (" + res.err + ")");
  // Without check_status the caller has to look at ok() itself, as find_cubin_symbols does for the
  // demangler.
  if (check_status && !res.ok()) {
    std::string cmd = tool_bare_name(r.tool);
    for (const auto& a : r.args) cmd += " " + a;
    std::string why = res.signal ? "was killed by signal " + std::to_string(res.signal)
                                 : "returned non-zero exit status " + std::to_string(res.exit_code);
    throw std::runtime_error("Command '" + cmd + "' " + why + ".");
  }
  return res;
}

// The ELF path as the tools get it: absolute, so that it reaches the file from any working
// directory and never reads as an option. S3 URIs pass unchanged.
std::string tool_elf_path(const std::string& path) {
  if (drisket::Path::is_s3(path)) return path;
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  // Normalising works on the text alone: /data/./a/../b.so becomes /data/b.so. If no absolute path
  // can be formed, the path goes on as it was given.
  return ec ? path : p.lexically_normal().string();
}

// An S3 object is read whole into memory before it is parsed; any other path is opened as a file.
std::shared_ptr<support::ElfReader> open_elf(const std::string& path) {
  if (drisket::Path::is_s3(path)) return support::ElfReader::from_memory(drisket::read_text(path), path);
  return support::ElfReader::open(path);
}

// A fresh private directory, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir() {
    // An empty TMPDIR counts as unset; otherwise the template would begin at the root directory.
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pettrice-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer ending in a
    // null byte rather than the string's constant data.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("cannot create a temporary directory in " + tmpl);
    path_ = buf.data();
  }
  ~TempDir() {
    // The error code overload keeps the destructor from throwing during unwinding; a directory
    // that cannot be removed is left behind silently.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// Checks only that an executable file is there; the tool is not started.
void require_tool(CudaTool tool, const ToolPaths& tools) {
  if (executable_for(tools.of(tool)).empty()) throw ToolNotFound(missing_tool_message(tool, tools.of(tool)));
}

// The name becomes both a file name in the temporary directory and a tool argument. A separator or
// ".." would point outside that directory, and a leading '-' would read as an option:
// a.sm_70.cubin passes, ../a.cubin and -x do not.
bool is_safe_cubin_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '-') return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// Puts a backslash before each ASCII character that is no letter, digit or underscore, so f.part$1
// becomes f\.part\$1. Bytes from 0x80 up stay bare, which keeps UTF-8 sequences whole, and a null
// byte is spelled out as an escape.
std::string regex_escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == 0) {
      out += "\\x{0}";
      continue;
    }
    if (!(std::isalnum(c) || c == '_' || c >= 0x80)) out += '\\';
    out += static_cast<char>(c);
  }
  return out;
}

// ---------------------------------------------------------------- symbol map

size_t SymbolTable::column(const std::string& name) const {
  // With duplicate headings the first one wins. A missing column throws, so a returned index fits
  // every row that read_symbol_table has padded.
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  throw std::out_of_range("column '" + name + "' not in the symbol map");
}

// The first non-blank row is the header. Each stored row ends up with exactly as many fields as
// the header, and find_cubin_symbols relies on this when it indexes rows without a bounds check.
SymbolTable read_symbol_table(const std::string& path) {
  auto in = drisket::open_input(path);
  support::csv::Reader reader(*in, path);
  SymbolTable t;
  std::vector<std::string> row;
  bool header = false;
  while (reader.read_row(row)) {
    if (!header) {
      if (row.empty()) continue;  // blank lines before the header
      t.columns = row;
      header = true;
      continue;
    }
    if (row.empty()) continue;
    // Under a header of three columns, a row of four fields throws while a row of two is padded
    // with one empty field below.
    if (row.size() > t.columns.size())
      throw support::csv::Error(path + ": line " + std::to_string(reader.line_number()) + ": expected " +
                                std::to_string(t.columns.size()) + " fields, saw " + std::to_string(row.size()));
    row.resize(t.columns.size());
    t.rows.push_back(row);
  }
  // Only a file without any non-blank row fails here; a header alone gives a valid table with no
  // rows.
  if (!header) throw support::csv::Error(path + ": No columns to parse from file");
  return t;
}

// ---------------------------------------------------------------- analyser

CudaAnalyser::CudaAnalyser(std::string elf_path, std::string sym_map_path)
    : CudaAnalyser(std::move(elf_path), std::move(sym_map_path), default_tool_paths()) {}

// The file name is taken from the member elf_file_path, not from the moved-from parameter, so that
// member must stay declared before elf_file_name.
CudaAnalyser::CudaAnalyser(std::string elf_path, std::string sym_map_path, ToolPaths tool_paths)
    : elf_file_path(std::move(elf_path)),
      elf_file_name(support::posixpath::basename(elf_file_path)),
      sym_map_file_path(std::move(sym_map_path)),
      tools(std::move(tool_paths)) {
  // Read during construction, so an unreadable or malformed map throws here and no analyser object
  // comes into being.
  df_symmap = read_symbol_table(sym_map_file_path);
}

std::pair<bool, std::vector<std::string>> CudaAnalyser::is_cuda_fatbin(const std::string& elf_file_path) {
  return is_cuda_fatbin(elf_file_path, default_tool_paths());
}

// Returns the verdict and, for a fat binary, the names of the needed libraries in table order.
// Standard exceptions end as a negative verdict, so a file that cannot be read looks the same to
// the caller as one without device code.
std::pair<bool, std::vector<std::string>> CudaAnalyser::is_cuda_fatbin(const std::string& elf_file_path,
                                                                       const ToolPaths& tools) {
  std::vector<std::string> needed;
  try {
    // Without a fat-binary section there is nothing for the tool to look at: no process.
    auto elf = open_elf(elf_file_path);
    if (!support::has_cuda_fatbin_section(*elf)) return {false, needed};
    const std::string objdump = executable_for(tools.of(CudaTool::Objdump));
    support::CudaFatbinTest test = support::cuda_fatbin_test(*elf, tool_elf_path(elf_file_path), objdump);
    if (!test.is_fatbin) {
      PELLAM_LOG_DEBUG(logger(), "not a fat binary: {}", test.reason);
      return {false, needed};
    }
    const bool is64 = elf->is_64();
    const bool little = elf->is_little_endian();
    // Builds a number from bytes in the ELF file's own order, whatever the host's. Index i counts
    // from the least significant byte: 01 00 00 00 in a little-endian file and 00 00 00 01 in a
    // big-endian one both give 1. The caller keeps off + size within the data.
    auto word = [&](std::string_view d, size_t off, size_t size) {
      uint64_t v = 0;
      for (size_t i = 0; i < size; ++i) {
        uint64_t b = static_cast<unsigned char>(d[off + (little ? i : size - 1 - i)]);
        v |= b << (8 * i);
      }
      return v;
    };
    for (const auto& s : elf->sections()) {
      if (s.type != SHT_DYNAMIC) continue;
      std::string_view data = elf->section_data(s);
      const size_t field = is64 ? 8 : 4;
      // An entry is a tag and a value of one word each, so the step is 16 bytes for 64-bit files
      // and 8 for 32-bit ones. The condition leaves out a cut-off entry at the end.
      for (size_t off = 0; off + 2 * field <= data.size(); off += 2 * field) {
        int64_t tag = static_cast<int64_t>(word(data, off, field));
        // DT_NULL ends the table; what follows in the section is not an entry.
        if (tag == DT_NULL) break;
        if (tag != DT_NEEDED) continue;
        uint64_t value = word(data, off + field, field);
        // The value of a DT_NEEDED entry is an offset into the string table whose section index is
        // in the link field.
        std::optional<std::string> name = elf->string_at(s.link, value);
        if (!name) {
          PELLAM_LOG_WARNING(logger(), "name of the needed library could not be resolved: {}",
                             "string at offset " + std::to_string(value) + " of section " + std::to_string(s.link) +
                                 " is out of range");
          // One unresolved name costs only itself; the remaining entries are still read.
          continue;
        }
        needed.push_back(*name);
      }
    }
    return {true, needed};
  } catch (const std::exception&) {
    return {false, needed};
  }
}

CudaFatbinAnalyses CudaAnalyser::analyse() const {
  PELLAM_LOG_INFO(logger(), "fatbin analyses started");
  // Without the dumper every ELF would quietly count as no fat binary.
  require_tool(CudaTool::Objdump, tools);
  CudaFatbinAnalyses result;
  auto [is_fatbin, deps] = is_cuda_fatbin(elf_file_path, tools);
  result.is_fatbin = is_fatbin;
  if (is_fatbin) {
    // These two are required only now, so an ELF without device code can be analysed with the
    // dumper alone. They are checked before the searches because find_cubins and find_ptxs turn
    // exceptions into log lines, and a missing tool would show up only as an incomplete result.
    require_tool(CudaTool::Disassm, tools);
    require_tool(CudaTool::Filt, tools);
    result.fatbin.path = elf_file_path;
    result.fatbin.name = elf_file_name;
    result.fatbin.symmap = sym_map_file_path;
    result.fatbin.dependencies = std::move(deps);
    result.fatbin.cubins = find_cubins();
    result.fatbin.ptxs = find_ptxs();
  }
  return result;
}

// Lists the cubins, then examines each one in a pool task. A failed listing is logged and gives an
// empty vector, so the caller cannot tell it from a file without cubins.
std::vector<CudaCubin> CudaAnalyser::find_cubins() const {
  PELLAM_LOG_INFO(logger(), "searching for cubins");
  std::vector<CudaCubin> cubins;
  try {
    auto listing = run_tool(tools, {CudaTool::Objdump, {"-lelf", tool_elf_path(elf_file_path)}, "", ""}, true);
    std::vector<std::string> names;
    for (const std::string& line : support::universal_lines(listing.out, false)) {
      auto words = support::split_words(line);
      if (words.empty()) continue;  // a blank line names no cubin
      // The last word of a line is the name: "ELF file 1: a.sm_70.cubin" gives a.sm_70.cubin.
      const std::string name(words.back());
      if (!is_safe_cubin_name(name)) {
        PELLAM_LOG_WARNING(logger(), "cubin name '{}' is not a plain file name; cubin skipped", name);
        continue;
      }
      names.push_back(name);
    }
    using Result = std::pair<std::string, std::vector<CudaCubinSymbol>>;
    // Declared outside the pool's block, so the results stay reachable after the pool is gone.
    std::vector<std::future<Result>> futures;
    {
      // No more workers than cubins: with a default of 8 and 3 names there are 3. The inner
      // maximum keeps the count at 1 when the listing is empty.
      support::WorkerPool pool(std::min(support::default_worker_count(1), std::max<size_t>(names.size(), 1)));
      // The tasks share this object and only read from it; each has its own copy of the name and
      // its own temporary directory, so they need no lock here.
      for (const auto& name : names) futures.push_back(pool.submit([this, name] { return find_cubin_symbols(name); }));
    }
    // Listing order rather than completion order, so that reports are reproducible.
    for (size_t i = 0; i < names.size(); ++i) {
      // get() rethrows what the task threw. Catching inside the loop drops that one cubin and
      // keeps the others.
      try {
        Result r = futures[i].get();
        // The pair holds the graph text first and the symbols second, the reverse of the order in
        // CudaCubin.
        cubins.push_back(CudaCubin{names[i], std::move(r.second), std::move(r.first)});
      } catch (const std::exception& e) {
        PELLAM_LOG_INFO(logger(), "ERROR {}", e.what());
      }
    }
  } catch (const std::exception& e) {
    PELLAM_LOG_WARNING(logger(), "error in find_cubins_inside_cuda_fatbin {}", e.what());
  }
  return cubins;
}

// PTX names are only recorded and never used as a file name or tool argument here, so they do not
// go through is_safe_cubin_name as cubin names do.
std::vector<CudaPtx> CudaAnalyser::find_ptxs() const {
  PELLAM_LOG_INFO(logger(), "searching for ptxs");
  std::vector<CudaPtx> ptxs;
  try {
    auto listing = run_tool(tools, {CudaTool::Objdump, {"-lptx", tool_elf_path(elf_file_path)}, "", ""}, true);
    for (const std::string& line : support::universal_lines(listing.out, false)) {
      auto words = support::split_words(line);
      if (words.empty()) continue;
      ptxs.push_back(CudaPtx{std::string(words.back())});
    }
  } catch (const std::exception& e) {
    PELLAM_LOG_WARNING(logger(), "error in find_ptxs_inside_cuda_fatbin {}", e.what());
  }
  return ptxs;
}

// Extracts one cubin into a private directory, disassembles its block graph and resolves its
// symbols. A failure is logged and whatever was gathered so far is returned: if the symbol listing
// fails, the graph text comes back with no symbols.
std::pair<std::string, std::vector<CudaCubinSymbol>> CudaAnalyser::find_cubin_symbols(
    const std::string& cubin_file_name) const {
  std::string bbcfg;
  std::vector<CudaCubinSymbol> symbols;
  try {
    if (!is_safe_cubin_name(cubin_file_name))
      throw std::invalid_argument("cubin name '" + cubin_file_name + "' is not a plain file name");
    TempDir tmp;
    // Has to run first: the dumper writes the cubin into its working directory, where the next two
    // commands find it by its bare name. The changed directory is also why the ELF path must be
    // absolute.
    run_tool(tools, {CudaTool::Objdump, {"-xelf", cubin_file_name, tool_elf_path(elf_file_path)}, tmp.path(), ""},
             true);
    bbcfg = run_tool(tools, {CudaTool::Disassm, {"-bbcfg", "-poff", cubin_file_name}, tmp.path(), ""}, true).out;
    auto listing = run_tool(tools, {CudaTool::Objdump, {"-symbols", cubin_file_name}, tmp.path(), ""}, true);
    bool in_symbols = false;
    for (const std::string& line : support::universal_lines(listing.out, false)) {
      if (!in_symbols) {
        // Everything up to and including the "symbols:" line is skipped.
        in_symbols = line == "symbols:";
        continue;
      }
      auto words = support::split_words(line);
      if (words.empty()) continue;  // a blank line is no symbol
      CudaCubinSymbol sym;
      // The first word is the type and the last the mangled name, so "STT_FUNC STB_GLOBAL
      // STO_ENTRY _Z3addPf" gives STT_FUNC and _Z3addPf.
      sym.type = words.front();
      sym.mangled_name = words.back();
      sym.demangled_name = sym.mangled_name;
      // The name goes in through standard input. A non-zero status is tolerated and leaves the
      // mangled name in place.
      auto filt = run_tool(tools, {CudaTool::Filt, {"-p"}, "", sym.mangled_name}, false);
      if (filt.ok()) {
        auto lines = support::universal_lines(filt.out, false);
        if (!lines.empty()) sym.demangled_name = lines.front();
      }
      sym.short_name = utility::extract_symbol_simple_name(sym.demangled_name).short_name;
      const SymbolTable& table = df_symmap.value();
      // A missing map or column throws before the first symbol is stored, so this cubin then ends
      // up with no symbols.
      const size_t container = table.column("container");
      const size_t long_name = table.column("long_name");
      const size_t name = table.column("name");
      // The symbol map holds file names as its writer escapes them.
      const std::string host = support::utf8_backslashreplace(elf_file_name);
      // The mangled name is matched literally: its '.' and '$' are not pattern syntax.
      const support::Regex pattern(regex_escape(sym.mangled_name));
      // The first row that satisfies all three tests supplies the host symbol. The mangled name
      // may stand anywhere in long_name, so _Z3addPf is found in stub__Z3addPf. Empty cells,
      // including padded ones, never match, and the pattern search comes last, after the plain
      // comparisons.
      for (const auto& row : table.rows) {
        if (row[container].empty() || row[container] != host) continue;
        if (row[name].empty() || row[name] != sym.short_name) continue;
        if (row[long_name].empty() || !pattern.search(row[long_name])) continue;
        sym.host_symbol = row[long_name];
        break;
      }
      symbols.push_back(std::move(sym));
    }
  } catch (const std::exception& e) {
    PELLAM_LOG_WARNING(logger(), "error in find_symbols_inside_cubin {}", e.what());
  }
  return {bbcfg, symbols};
}

}  // namespace pellam::pettrice
