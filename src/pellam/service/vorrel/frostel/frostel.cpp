// Stub symbol maps, node-only call graphs and the interface-stub tool runs.
#include "pellam/service/vorrel/frostel/frostel.h"

#include <elf.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/dot.h"
#include "pellam/service/vorrel/support/elf_names.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/json_text.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/support/program.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/utility/utility.h"

namespace fs = std::filesystem;

namespace pellam::frostel {

namespace {

constexpr std::string_view SYMMAP_SUFFIX = ".symmap.csv";
constexpr std::string_view CALLGRAPH_SUFFIX = ".callgraph.dot";

using support::posixpath::basename;

// Falls back to plain concatenation when Path::join gives no result, so callers always get a path.
std::string join(const std::string& dir, const std::string& name) {
  auto joined = drisket::Path::join(dir, {name});
  return joined ? *joined : dir + "/" + name;
}

// Local symbols and undefined imports are left out, and so is any binding other than GLOBAL and
// WEAK. Absolute symbols stay, because only SHN_UNDEF is tested. Nameless symbols also stay here;
// write_stub_symmap drops them.
std::vector<ExportedSymbol> exports_of(const support::ElfReader& elf) {
  std::vector<ExportedSymbol> out;
  for (const auto& section : elf.sections()) {
    if (section.type != SHT_DYNSYM) continue;
    for (const auto& sym : elf.symbols(section)) {
      if ((sym.bind != STB_GLOBAL && sym.bind != STB_WEAK) || sym.shndx == SHN_UNDEF) continue;
      out.push_back(
          {sym.name, sym.value, sym.size, support::symbol_bind_name(sym.bind), support::symbol_type_name(sym.type)});
    }
  }
  return out;
}

// Being noreturn, this lets the catch blocks of the extract functions end without a return value.
[[noreturn]] void fail_extract(const std::string& what) {
  PELLAM_LOG_ERROR(logger(), "{}", what);
  throw StubError(what);
}

}  // namespace

support::LoggerPtr logger() {
  static support::LoggerPtr log = support::get_logger("frostel");
  return log;
}

std::string dot_node(std::string_view name) { return support::dot_quote(name) + ";"; }

// Both steps sit in the try because walking the symbol tables can fail after the reader has been
// made. Either failure leaves as a StubError with the original message.
std::vector<ExportedSymbol> extract_dynamic_symbols_from_bytes(std::string bytes, const std::string& name) {
  std::shared_ptr<support::ElfReader> elf;
  try {
    elf = support::ElfReader::from_memory(std::move(bytes), name);
    return exports_of(*elf);
  } catch (const std::exception& e) {
    fail_extract(e.what());
  }
}

// Only the read is guarded here. The parse is called outside the try, since its StubError is
// itself a std::exception and would otherwise be caught and logged a second time.
std::vector<ExportedSymbol> extract_dynamic_symbols(const std::string& elf_filepath) {
  std::string bytes;
  try {
    bytes = utility::read_whole_file(elf_filepath);
  } catch (const std::exception& e) {
    fail_extract(e.what());
  }
  return extract_dynamic_symbols_from_bytes(std::move(bytes), elf_filepath);
}

// A symbol sin at 0x1000 with size 32 in libm.so.6 gives the fields sin, sin, 4096, 32, an empty
// namespace and libm.so.6: numbers are written in decimal, and the one name fills both name
// columns. generate_stub_callgraph relies on this column order.
std::string write_stub_symmap(const std::vector<ExportedSymbol>& symbols, const std::string& container,
                              const std::string& out, const std::set<std::string>& only_symbols) {
  std::string path = join(out, container + std::string(SYMMAP_SUFFIX));
  auto sink = drisket::open_output(path);
  support::csv::Writer csv(*sink);
  csv.write_row({"name", "long_name", "start_address", "size", "namespace", "container"});
  // Only the cell text is converted; the path above is built from the container name as given.
  const std::string cell = support::utf8_backslashreplace(container);
  for (const auto& s : symbols) {
    if (s.name.empty()) continue;
    if (!only_symbols.empty() && !only_symbols.count(s.name)) continue;
    csv.write_row({s.name, s.name, std::to_string(s.address), std::to_string(s.size), "", cell});
  }
  sink->close();
  return path;
}

// The symbols are extracted while the arguments are evaluated, before write_stub_symmap opens its
// output. An unreadable ELF therefore leaves an existing map untouched.
std::string generate_stub_symmap(const std::string& elf_filepath, const std::string& out,
                                 const std::set<std::string>& only_symbols) {
  PELLAM_LOG_INFO(logger(), "generating stub symmap");
  return write_stub_symmap(extract_dynamic_symbols(elf_filepath), basename(elf_filepath), out, only_symbols);
}

std::string generate_stub_callgraph(const std::string& symmap_filepath) {
  PELLAM_LOG_INFO(logger(), "generating stub callgraph");
  if (symmap_filepath.find(SYMMAP_SUFFIX) == std::string::npos)
    throw std::invalid_argument("not a symbol map path (no \".symmap.csv\"): " + symmap_filepath);
  std::string dot_path = symmap_filepath;
  // Every occurrence is replaced, and the search resumes after the inserted text. For
  // out/libm.so.6.symmap.csv the match is at 13, the 11 characters become 14, and at moves to 27,
  // the end of out/libm.so.6.callgraph.dot.
  for (size_t at = 0; (at = dot_path.find(SYMMAP_SUFFIX, at)) != std::string::npos;) {
    dot_path.replace(at, SYMMAP_SUFFIX.size(), CALLGRAPH_SUFFIX);
    at += CALLGRAPH_SUFFIX.size();
  }
  auto in = drisket::open_input(symmap_filepath);
  support::csv::Reader reader(*in, symmap_filepath);
  std::vector<std::string> row;
  // The first row is the header and is dropped. A file without even that row is an error, while a
  // header alone gives a graph with no nodes.
  if (!reader.read_row(row)) throw std::runtime_error("empty symbol map: " + symmap_filepath);
  std::string text = "digraph {\n";
  while (reader.read_row(row)) {
    // The node name is row[1], the long_name column, so a row needs at least two cells.
    if (row.size() < 2)
      throw std::runtime_error("symbol map row without a long_name: " + symmap_filepath + " line " +
                               std::to_string(reader.line_number()));
    text += dot_node(row[1]) + "\n";
  }
  text += "}";
  // The output is opened only after the whole map has been read, so a malformed row throws before
  // any DOT file is touched.
  auto sink = drisket::open_output(dot_path);
  sink->write(text);
  sink->close();
  return dot_path;
}

// ------------------------------------------------------------------ stub generator

std::string find_llvm_tool_ifs() {
  if (const char* env = std::getenv("LLVM_TOOL_IFS")) return env;
  std::vector<std::string> names{"llvm-ifs-18", "llvm-ifs"};
  for (int version = 17; version >= 13; --version) names.push_back("llvm-ifs-" + std::to_string(version));
  for (const auto& name : names) {
    std::string found = support::find_program(name);
    if (!found.empty()) return found;
  }
  // Nothing was found, but a name is still returned: the failure then appears when run_stub_tool
  // starts the tool, which logs it with the install hint.
  return "llvm-ifs";
}

const std::string& llvm_tool_ifs() {
  static const std::string tool = find_llvm_tool_ifs();
  return tool;
}

bool is_elf(const std::string& filepath) {
  try {
    // An S3 object is fetched whole for this test, while a local path goes to is_elf_file. Any
    // exception from either becomes false.
    if (utility::is_s3_uri(filepath)) return utility::is_elf_data(utility::read_whole_file(filepath));
    return utility::is_elf_file(filepath);
  } catch (const std::exception&) {
    return false;
  }
}

bool is_dynamic_elf(const std::string& filepath) {
  try {
    auto elf = support::ElfReader::open(filepath);
    // ET_DYN covers shared libraries and position-independent executables, ET_EXEC the
    // fixed-address ones. Relocatable objects stop here, and static executables fail the section
    // search below.
    if (elf->type() != ET_DYN && elf->type() != ET_EXEC) return false;
    for (const auto& s : elf->sections())
      if (s.type == SHT_DYNSYM) return true;
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

// The order of entries within one directory is whatever directory_iterator yields, which the
// standard leaves unspecified, so the result is not sorted.
std::vector<std::string> find_elf_files(const std::string& directory) {
  PELLAM_LOG_INFO(logger(), "finding elf files");
  std::vector<std::string> out;
  std::vector<std::string> pending{directory};
  while (!pending.empty()) {
    std::string dir = pending.front();
    pending.erase(pending.begin());
    std::vector<std::string> files, subdirs;
    std::error_code ec;
    // The error_code overload reports a directory that cannot be opened instead of throwing, so
    // one such directory costs only its own subtree.
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
      // The input directory itself was checked; a sub-directory that cannot be listed is said.
      PELLAM_LOG_WARNING(logger(), "{}", support::os_error_text(ec.value(), dir));
      continue;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      // is_directory follows symlinks, so a link to a directory is both is_dir and is_link and
      // lands in neither list, which keeps link cycles out of the walk. A link to a file is kept
      // as a file.
      bool is_link = it->is_symlink(e2);
      bool is_dir = it->is_directory(e2);
      if (is_dir && !is_link)
        subdirs.push_back(it->path().string());
      else if (!is_dir)
        files.push_back(it->path().filename().string());
    }
    for (const auto& f : files) {
      std::string path = dir + (dir.ends_with('/') ? "" : "/") + f;
      // A damaged ELF is still an ELF: the stub step says what is wrong with it.
      if (support::starts_as_elf(path)) out.push_back(path);
    }
    // Putting the children at the front makes the walk depth-first, with a directory's own files
    // before those below it. If the root holds a and b, and a holds c, the visits are root, a,
    // a/c, b.
    pending.insert(pending.begin(), subdirs.begin(), subdirs.end());
  }
  return out;
}

// Each input ends in one of three ways: its stub path is recorded, it is counted in failed, or it
// is skipped as having nothing to stub, which counts as neither. Errors from creating the stub
// directory are not caught here.
StubRun run_stub_tool(const std::vector<std::string>& elf_files, const std::string& output_dir) {
  PELLAM_LOG_INFO(logger(), "generating stubs");
  std::string stub_dir = join(output_dir, "stub");
  fs::create_directories(stub_dir);
  StubRun result;
  bool tool_missing = false;
  for (const auto& elf : elf_files) {
    // This open exists for its error. is_dynamic_elf turns every failure into false, so without
    // this step a damaged ELF would be skipped as one without dynamic symbols and the run would
    // still count as a success.
    try {
      (void)support::ElfReader::open(elf);
    } catch (const support::ElfError& e) {
      // The reader's reason; the ELF fails the run as a stub that cannot be made does.
      PELLAM_LOG_ERROR(logger(), "{}", e.what());
      ++result.failed;
      continue;
    }
    if (!is_dynamic_elf(elf)) {
      PELLAM_LOG_INFO(logger(), "skipping {} (no dynamic symbols to stub)", elf);
      continue;
    }
    std::string stub = join(stub_dir, basename(elf));
    std::vector<std::string> command{llvm_tool_ifs(), elf, "--output-elf", stub};
    auto r = support::run_process(command);
    if (r.ok()) {
      result.stubs.push_back(stub);
      continue;
    }
    ++result.failed;
    // The quoted list is only for the log message, as in ['llvm-ifs', 'a.so', '--output-elf',
    // 'out/stub/a.so']. The process is given the command vector itself.
    std::string cmd = "[";
    for (size_t i = 0; i < command.size(); ++i) cmd += (i ? ", '" : "'") + command[i] + "'";
    cmd += "]";
    // A tool that did not start has no exit status to report, so the start error is logged
    // instead. The loop goes on, each remaining dynamic ELF tries the tool again, and the install
    // hint follows once after the loop.
    if (!r.started) {
      PELLAM_LOG_ERROR(logger(), "{}", support::os_error_text(r.start_error, command[0]));
      tool_missing = true;
    } else {
      PELLAM_LOG_ERROR(logger(), "Command '{}' returned non-zero exit status {}.", cmd, r.exit_code);
    }
  }
  // The package only suggests llvm-16, so say where the tool comes from.
  if (tool_missing)
    PELLAM_LOG_ERROR(logger(),
                     "The stub tool '{}' cannot be run: install the Debian package llvm-16 (llvm-ifs-16), "
                     "or name the tool in LLVM_TOOL_IFS",
                     llvm_tool_ifs());
  return result;
}

std::vector<std::string> generate_stubs(const std::vector<std::string>& elf_files, const std::string& output_dir) {
  return run_stub_tool(elf_files, output_dir).stubs;
}

// The empty set keeps every named export. A stub that cannot be read throws StubError out of the
// loop, so later stubs get no map while the maps already written remain.
void generate_symmaps(const std::vector<std::string>& elf_files, const std::string& output_dir) {
  PELLAM_LOG_INFO(logger(), "generating symmaps");
  std::string symmap_dir = join(output_dir, "symmap");
  fs::create_directories(symmap_dir);
  for (const auto& stub : elf_files) generate_stub_symmap(stub, symmap_dir, {});
}

size_t generate_stub_data(const std::string& input_dir, const std::string& output_dir) {
  PELLAM_LOG_INFO(logger(), "generating stub data");
  // The search finishes before any stub is written, so an output directory inside input_dir does
  // not feed this run's stubs back in as inputs.
  auto elfs = find_elf_files(input_dir);
  if (elfs.empty()) PELLAM_LOG_WARNING(logger(), "no ELF file under {}: no stubs made", input_dir);
  auto made = run_stub_tool(elfs, output_dir);
  // Only the stubs made in this run are mapped; older files in the stub directory are not looked
  // at.
  generate_symmaps(made.stubs, output_dir);
  return made.failed;
}

namespace {

std::unique_ptr<support::ArgumentParser> make_parser() {
  auto p = std::make_unique<support::ArgumentParser>(
      "frostel",
      "Makes a stub library of each ELF file under a directory with the LLVM interface-stub tool "
      "(llvm-ifs-16), and writes each stub's symbol map.");
  p->add_argument({"--input-dir"}).required().help("Path to directory where to search for elfs for stubbing.");
  p->add_argument({"--output-dir"}).required().help("Path to directory where generated stubs will be stored.");
  support::add_log_level_argument(*p, "INFO");
  return p;
}

// False when the run failed (the reason is logged).
bool main(const support::Namespace& args) {
  PELLAM_LOG_INFO(logger(), "frostel start");
  auto start = std::chrono::steady_clock::now();
  std::string input = support::posixpath::abspath(args.get_str("input_dir"));
  // Only an input that cannot be opened is handled here. Other exceptions leave main for
  // run_program.
  try {
    support::require_input(input, support::InputKind::Directory);
  } catch (const support::InputOpenError& e) {
    PELLAM_LOG_ERROR(logger(), "{}", e.what());
    return false;
  }
  // Created after the input check, so a bad input directory leaves no output directory behind.
  std::string output = support::posixpath::abspath(args.get_str("output_dir"));
  fs::create_directories(output);
  size_t failed = generate_stub_data(input, output);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Rounds to hundredths: 1.23456 becomes 123.456, then 123, then 1.23.
  PELLAM_LOG_INFO(logger(), "frostel done in {} seconds", support::json_dumps(std::round(seconds * 100.0) / 100.0));
  // One failed stub is enough to make the exit status 1, even though the other stubs and their
  // maps were written.
  return failed == 0;
}

}  // namespace

// The lambda turns main's result into the exit status, 0 for true and 1 for false. The parser is
// passed as a factory, so run_program decides when to build it.
int run(const std::vector<std::string>& args) {
  return support::run_program(
      args, make_parser,
      [](const support::Namespace& ns) {
        support::set_logger_level("frostel", ns.get_str("log"));
        support::configure_logging(support::LOG_FORMAT_FUNC_LINE, support::LOG_DATE_FORMAT);
        return main(ns) ? 0 : 1;
      },
      [] { return logger(); }, PELLAM_HERE);
}

int run(int argc, char** argv) {
  const std::vector<std::string> args = support::arguments_of(argc, argv);
  return run(args);
}

}  // namespace pellam::frostel
