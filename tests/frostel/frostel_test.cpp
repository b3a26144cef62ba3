// Stub symbol maps and call graphs, and stub libraries made with llvm-ifs, checked against
// readelf and llvm-nm.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/test_util.h"
#include "../kelbrin/fixture.h"
#include "pellam/service/vorrel/frostel/frostel.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/process.h"

namespace fs = std::filesystem;
using namespace pellam::frostel;
using pellam::test::LogCapture;
using pellam::test::read_file;
using pellam::test::TempDir;
using pellam::test::write_file;
namespace fx = pellam::test::kelbrin;

namespace {

std::string program() { return std::string(PELLAM_BUILD_DIR) + "/bin/frostel"; }

// Names of the defined dynamic symbols as llvm-nm prints them, version suffix removed. (The
// tool keeps names, not section kinds or versions: its symbols live in a data section.)
std::set<std::string> nm_exports(const std::string& path) {
  auto r = pellam::support::run_process({"llvm-nm-16", "-D", "--defined-only", "--no-sort", path});
  EXPECT_TRUE(r.ok()) << r.err;
  std::set<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string value, type, name;
    // Only lines with all three columns count, so blank or shorter lines are dropped. The set also
    // merges versions of a name that become equal once the suffix is gone.
    if (f >> value >> type >> name) out.insert(fx::plain_name(name));
  }
  return out;
}

// Being a set, it merges several versions of a symbol into one name, which makes it comparable
// with the other name sets. Record counts have to be checked on the vector.
std::set<std::string> plain_export_names(const std::vector<ExportedSymbol>& symbols) {
  std::set<std::string> out;
  for (const auto& s : symbols) out.insert(s.name);
  return out;
}

}  // namespace

TEST(FrostelSymbols, ExportsAgreeWithReadelf) {
  for (const auto& dir : {fx::native_dir(), fx::aarch64_dir()}) {
    for (const auto& name : fx::project_files()) {
      std::string path = dir + "/" + name;
      // Absolute symbols count as exports here (the version definitions of libbase.so).
      auto view = fx::readelf_view(path);
      // readelf_view keeps absolute symbols apart, while extract_dynamic_symbols returns them with
      // the rest; without the merge the two sets would differ.
      view.exports.insert(view.absolute.begin(), view.absolute.end());
      EXPECT_EQ(plain_export_names(extract_dynamic_symbols(path)), view.exports) << path;
    }
  }
  auto base = extract_dynamic_symbols(fx::native_dir() + "/libbase.so");
  size_t base_fn = 0;
  for (const auto& s : base) {
    if (s.name == "weak_fn") {
      EXPECT_EQ(s.binding, "STB_WEAK");
    }
    if (s.name == "base_data") {
      EXPECT_EQ(s.type, "STT_OBJECT");
    }
    if (s.name == "base_fn") {
      EXPECT_EQ(s.type, "STT_FUNC");
      ++base_fn;
    }
  }
  EXPECT_EQ(base_fn, 2u);  // two versions, two records
  // A relocatable object that can be read but has no dynamic symbols gives an empty list, not an
  // error. Only unreadable input throws.
  EXPECT_TRUE(extract_dynamic_symbols(fx::native_dir() + "/obj.o").empty());
}

TEST(FrostelSymbols, UnreadableInputRaises) {
  TempDir dir("frostel-sym");
  write_file(dir / "text.so", "not an elf");
  for (const auto& path : {dir / "text.so", dir / "missing.so"}) {
    // Created afresh for each path, so the error line found below belongs to this path and not to
    // the one before.
    LogCapture log("frostel", "INFO");
    EXPECT_THROW(extract_dynamic_symbols(path), StubError) << path;
    EXPECT_NE(log.text().find(" | E | "), std::string::npos);
    // No map pretends that the library exports nothing.
    EXPECT_THROW(generate_stub_symmap(path, dir.path, {}), StubError);
    EXPECT_FALSE(fs::exists(dir.path + "/" + fs::path(path).filename().string() + ".symmap.csv"));
  }
}

TEST(FrostelWriters, SymbolMapAndCallGraph) {
  TempDir dir("frostel-map");
  std::string lib = fx::native_dir() + "/libbase.so";
  // An empty name filter means no filtering: every dynamic symbol gets a row.
  std::string all = generate_stub_symmap(lib, dir.path, {});
  EXPECT_EQ(all, dir.path + "/libbase.so.symmap.csv");
  auto rows = pellam::support::csv::read_file(all);
  ASSERT_EQ(rows[0],
            (std::vector<std::string>{"name", "long_name", "start_address", "size", "namespace", "container"}));
  // One header row plus one row per record, so the two versions of base_fn take two rows.
  EXPECT_EQ(rows.size(), 1 + extract_dynamic_symbols(lib).size());
  EXPECT_NE(read_file(all).find("\r\n"), std::string::npos);
  // Names in the filter that the library lacks are passed over without an error. The output path
  // depends only on library and directory, so this replaces the full map written above.
  std::string only = generate_stub_symmap(lib, dir.path, {"weak_fn", "not_there"});
  rows = pellam::support::csv::read_file(only);
  ASSERT_EQ(rows.size(), 2u);
  auto weak = extract_dynamic_symbols(lib);
  auto it = std::find_if(weak.begin(), weak.end(), [](const auto& s) { return s.name == "weak_fn"; });
  // Address and size are written in decimal, the namespace column stays empty, and the container
  // is the library's file name.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"weak_fn", "weak_fn", std::to_string(it->address),
                                               std::to_string(it->size), "", "libbase.so"}));
  // The graph lands beside the map, with .symmap.csv replaced by .callgraph.dot.
  EXPECT_EQ(generate_stub_callgraph(only), dir.path + "/libbase.so.callgraph.dot");
  EXPECT_EQ(read_file(dir / "libbase.so.callgraph.dot"), "digraph {\n\"weak_fn\";\n}");
  // Nothing matches, so the map at the same path now holds only its header. That is why the graph
  // made from it on the next line has no nodes.
  generate_stub_symmap(lib, dir.path, {"nothing"});
  generate_stub_callgraph(only);
  EXPECT_EQ(read_file(dir / "libbase.so.callgraph.dot"), "digraph {\n}");
}

TEST(FrostelWriters, NamesAreQuotedAndEscaped) {
  TempDir dir("frostel-esc");
  // Covers a comma, a quote with a backslash, an empty name and an exact duplicate. The empty name
  // is dropped from the map while the duplicate keeps its own row.
  std::vector<ExportedSymbol> symbols{{"a,b", 4097, 2, "STB_GLOBAL", "STT_FUNC"},
                                      {"q\"uote\\", 8, 0, "STB_WEAK", "STT_OBJECT"},
                                      {"", 1, 1, "STB_GLOBAL", "STT_FUNC"},
                                      {"a,b", 4097, 2, "STB_GLOBAL", "STT_FUNC"}};
  std::string map = write_stub_symmap(symbols, "libm.so.6", dir.path, {});
  // CSV quoting wraps a field that holds a comma or a quote and doubles the quotes inside; the
  // backslash stays as it is.
  EXPECT_EQ(read_file(map),
            "name,long_name,start_address,size,namespace,container\r\n"
            "\"a,b\",\"a,b\",4097,2,,libm.so.6\r\n"
            "\"q\"\"uote\\\",\"q\"\"uote\\\",8,0,,libm.so.6\r\n"
            "\"a,b\",\"a,b\",4097,2,,libm.so.6\r\n");
  generate_stub_callgraph(map);
  EXPECT_EQ(read_file(dir / "libm.so.6.callgraph.dot"), "digraph {\n\"a,b\";\n\"q\\\"uote\\\\\";\n\"a,b\";\n}");
  write_file(dir / "plain.csv", "name,long_name\r\n");
  // Neither the file name nor the columns are those of a symbol map. The call must throw, and the
  // input must keep its contents.
  EXPECT_THROW(generate_stub_callgraph(dir / "plain.csv"), std::invalid_argument);
  EXPECT_EQ(read_file(dir / "plain.csv"), "name,long_name\r\n");
}

TEST(FrostelTool, FoundFromTheEnvironmentOrPath) {
  const char* old = std::getenv("LLVM_TOOL_IFS");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv or
  // unsetenv changes the variable.
  std::string saved = old ? old : "";
  // Set but empty is different from unset: the empty value yields no tool at all, while the unset
  // variable below starts a search for one.
  setenv("LLVM_TOOL_IFS", "", 1);
  EXPECT_EQ(find_llvm_tool_ifs(), "");
  unsetenv("LLVM_TOOL_IFS");
  std::string found = find_llvm_tool_ifs();
  EXPECT_NE(found.find("llvm-ifs"), std::string::npos);
  EXPECT_TRUE(fs::exists(found)) << found;  // scripts/setup.sh installs llvm-ifs-16
  // If the variable was not set at the start, it is simply left unset.
  if (old) setenv("LLVM_TOOL_IFS", saved.c_str(), 1);
}

TEST(FrostelTool, StubsExportWhatTheLibrariesExport) {
  TempDir dir("frostel-stubs");
  // Uses a nested directory, so that the run has to deal with files below the top level as well.
  fs::create_directories(dir / "in/sub");
  for (const auto& name : fx::project_files()) fs::copy_file(fx::native_dir() + "/" + name, dir / ("in/" + name));
  fs::copy_file(fx::native_dir() + "/obj.o", dir / "in/sub/obj.o");
  write_file(dir / "in/sub/notes.txt", "x");
  auto r = pellam::support::run_process({program(), "--input-dir", dir / "in", "--output-dir", dir / "out"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find(" | I | main | "), std::string::npos) << r.err;  // function and line fields
  EXPECT_NE(r.err.find("frostel start"), std::string::npos);
  EXPECT_NE(r.err.find("frostel done in "), std::string::npos);
  for (const auto& name : fx::project_files()) {
    std::string stub = dir.path + "/out/stub/" + name;
    ASSERT_TRUE(fs::exists(stub)) << name;
    // The same reader is used on both sides, so the comparison is of names alone; versions have
    // been removed from both.
    EXPECT_EQ(nm_exports(stub), nm_exports(fx::native_dir() + "/" + name)) << name;
    EXPECT_TRUE(fs::exists(dir.path + "/out/symmap/" + name + ".symmap.csv"));
  }
  EXPECT_FALSE(fs::exists(dir / "out/stub/obj.o"));  // the tool cannot stub relocatable objects
  EXPECT_FALSE(fs::exists(dir / "out/stub/notes.txt"));
  // The program writes stubs and symbol maps only; the call graph is a separate library function.
  EXPECT_FALSE(fs::exists(dir / "out/symmap/libbase.so.callgraph.dot"));
}

TEST(FrostelTool, FailingRunsAreReportedAndTheRestGoesOn) {
  TempDir dir("frostel-fail");
  fs::create_directories(dir / "in");
  fs::copy_file(fx::native_dir() + "/liba.so", dir / "in/liba.so");
  fs::copy_file(fx::native_dir() + "/libb.so", dir / "in/libb.so");
  // A tool that fails on liba.so only.
  write_file(dir / "ifs.sh", "#!/bin/sh\ncase \"$1\" in *liba.so) exit 3;; esac\nexec llvm-ifs-16 \"$@\"\n");
  // write_file only stores the text, and the script must be executable to be started as the tool.
  fs::permissions(dir / "ifs.sh", fs::perms::owner_all);
  pellam::support::ProcessOptions opts;
  opts.env = {{"LLVM_TOOL_IFS", dir / "ifs.sh"}};
  auto r = pellam::support::run_process({program(), "--input-dir", dir / "in", "--output-dir", dir / "out"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  // The message shows the command in the list style of Python's subprocess errors, with each
  // argument quoted. It also pins the argument order: input library, then --output-elf, then the
  // stub's path.
  EXPECT_NE(r.err.find("Command '['" + dir.path + "/ifs.sh', '" + dir.path + "/in/liba.so', '--output-elf', '" +
                       dir.path + "/out/stub/liba.so']' returned non-zero exit status 3."),
            std::string::npos)
      << r.err;
  // One failure sets the exit code to 1 but does not stop the run, so libb.so still gets its stub
  // and its map.
  EXPECT_TRUE(fs::exists(dir / "out/stub/libb.so"));
  EXPECT_TRUE(fs::exists(dir / "out/symmap/libb.so.symmap.csv"));
  // No map is written for a library whose stub could not be made.
  EXPECT_FALSE(fs::exists(dir / "out/symmap/liba.so.symmap.csv"));
  // An empty value leaves the program without a tool, and it must not fall back to searching PATH.
  opts.env = {{"LLVM_TOOL_IFS", ""}};
  r = pellam::support::run_process({program(), "--input-dir", dir / "in", "--output-dir", dir / "out2"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("| E | "), std::string::npos) << r.err;
  // The package only recommends the tool's package, so the error names it.
  EXPECT_NE(r.err.find("install the Debian package llvm-16"), std::string::npos) << r.err;
}

TEST(FrostelProgram, OptionsAndBadPaths) {
  TempDir dir("frostel-cli");
  write_file(dir / "file", "x");
  // Each with its own reason, as every program says it (once "invalid path PATH" for both).
  for (const auto& [bad, reason] : std::vector<std::pair<std::string, std::string>>{
           {dir / "missing", "[Errno 2] No such file or directory: '" + dir / "missing" + "'"},
           {dir / "file", "[Errno 20] Not a directory: '" + dir / "file" + "'"}}) {
    auto r = pellam::support::run_process({program(), "--input-dir", bad, "--output-dir", dir / "out"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(" | E | main | "), std::string::npos);
    EXPECT_NE(r.err.find(reason + "\n"), std::string::npos) << r.err;
    // The input path is checked before any output directory is made, so a mistyped path leaves
    // nothing behind.
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  fs::create_directories(dir / "empty");
  // The level is given in lower case and accepted. An empty directory is no failure, and the
  // warning about finding no ELF file is hidden at this level too.
  auto quiet = pellam::support::run_process(
      {program(), "--input-dir", dir / "empty", "--output-dir", dir / "out", "-l", "error"});
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.err, "");  // INFO lines hidden
  // Both output directories are made even when there is nothing to put in them.
  EXPECT_TRUE(fs::is_directory(dir / "out/stub") && fs::is_directory(dir / "out/symmap"));
  auto lower = pellam::support::run_process(
      {program(), "--input-dir", dir / "empty", "--output-dir", dir / "out", "--log", "debug"});
  EXPECT_EQ(lower.exit_code, 0);
  EXPECT_NE(lower.err.find("frostel done in "), std::string::npos);
  // Argument errors end with 2, unlike the 1 of a failed run, and come before the paths are looked
  // at. The message shows the level in upper case because it is converted before being checked.
  auto verbose = pellam::support::run_process({program(), "--input-dir", "x", "--output-dir", "y", "-l", "verbose"});
  EXPECT_EQ(verbose.exit_code, 2);
  EXPECT_NE(verbose.err.find("argument -l/--log: invalid choice: 'VERBOSE'"), std::string::npos) << verbose.err;
  // Help goes to standard output with status 0. The whole text is compared, so a change to an
  // option or to its line wrapping must be repeated here.
  auto help = pellam::support::run_process({program(), "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out,
            "usage: frostel [-h] --input-dir INPUT_DIR --output-dir OUTPUT_DIR\n"
            "               [-l {DEBUG,INFO,WARNING,ERROR,CRITICAL}]\n\n"
            "Makes a stub library of each ELF file under a directory with the LLVM\n"
            "interface-stub tool (llvm-ifs-16), and writes each stub's symbol map.\n\noptions:\n"
            "  -h, --help            show this help message and exit\n"
            "  --input-dir INPUT_DIR\n"
            "                        Path to directory where to search for elfs for\n"
            "                        stubbing.\n"
            "  --output-dir OUTPUT_DIR\n"
            "                        Path to directory where generated stubs will be\n"
            "                        stored.\n"
            "  -l {DEBUG,INFO,WARNING,ERROR,CRITICAL}, --log {DEBUG,INFO,WARNING,ERROR,CRITICAL}\n"
            "                        Logging level\n");
}

// A directory holding no ELF says so; an ELF the reader refuses fails the run with its reason
// (both were once passed over in silence, the run ending with 0).
TEST(FrostelProgram, ADirectoryWithoutUsableElfsSaysSo) {
  TempDir dir("frostel-bad");
  fs::create_directories(dir / "text");
  fs::create_directories(dir / "cut");
  write_file(dir / "text/notes.txt", "not an ELF");
  auto none = pellam::support::run_process({program(), "--input-dir", dir / "text", "--output-dir", dir / "out"});
  // Finding nothing to stub is only a warning, so the exit code stays 0.
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_NE(none.err.find(" | W | generate_stub_data | "), std::string::npos) << none.err;
  EXPECT_NE(none.err.find(" | no ELF file under " + dir / "text" + ": no stubs made\n"), std::string::npos) << none.err;
  write_file(dir / "cut/notes.txt", "not an ELF");
  // The first 1024 bytes keep the ELF header, so the file is still taken for an ELF, but the
  // section header table that the header points to lies beyond the cut.
  write_file(dir / "cut/libcut.so", read_file(fx::native_dir() + "/liba.so").substr(0, 1024));
  auto cut = pellam::support::run_process({program(), "--input-dir", dir / "cut", "--output-dir", dir / "out2"});
  EXPECT_EQ(cut.exit_code, 1) << cut.err;
  EXPECT_NE(cut.err.find(" | E | "), std::string::npos) << cut.err;
  // The error names the file and the reader's own reason, which lets a user find the damaged
  // library among many.
  EXPECT_NE(cut.err.find(dir / "cut/libcut.so: section header table lies outside the file\n"), std::string::npos)
      << cut.err;
}
