// The whole resolution: deps-info.json, the stub directory, the text report, the program;
// providers checked against the dynamic loader.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/test_util.h"
#include "fixture.h"
#include "pellam/service/vorrel/frostel/frostel.h"
#include "pellam/service/vorrel/kelbrin/kelbrin.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/support/text_input.h"

namespace fs = std::filesystem;
using namespace pellam::kelbrin;
using pellam::test::LogCapture;
using pellam::test::read_file;
using pellam::test::TempDir;
using pellam::test::write_file;
namespace fx = pellam::test::kelbrin;

namespace {

// Malformed JSON throws and so fails the calling test. The result is not const: indexing an object
// with an absent key adds a null, which then compares unequal to the expected provider.
nlohmann::json read_json(const std::string& path) { return nlohmann::json::parse(read_file(path)); }

// As copy_file throws on an existing target, each target directory must not already hold the names
// listed.
void copy_files(const std::string& from, const std::string& to, const std::vector<std::string>& names) {
  fs::create_directories(to);
  for (const auto& name : names) fs::copy_file(from + "/" + name, to + "/" + name);
}

// symbol -> base name of the object the loader bound app's reference to.
std::map<std::string, std::string> loader_bindings(const std::string& dir) {
  // Running in dir as "./app" makes the loader print exactly "binding file ./app", which the
  // parser below searches for. LD_BIND_NOW resolves the PLT at start-up, so functions that app
  // never gets to call are reported too, and LD_LIBRARY_PATH lets the project's libraries be
  // found.
  pellam::support::ProcessOptions opts;
  opts.cwd = dir;
  opts.env = {{"LD_DEBUG", "bindings"}, {"LD_BIND_NOW", "1"}, {"LD_LIBRARY_PATH", dir}};
  auto r = pellam::support::run_process({"./app"}, opts);
  EXPECT_TRUE(r.ok()) << r.err;
  std::map<std::string, std::string> out;
  // The loader writes its LD_DEBUG trace to standard error, not to standard output.
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) {
    auto file = line.find("binding file ./app ");
    auto to = line.find(" to ");
    auto sym = line.find("symbol `");
    // Skips other trace output and the bindings of references made by the libraries, whose lines
    // name another file after "binding file".
    if (file == std::string::npos || to == std::string::npos || sym == std::string::npos) continue;
    // For "binding file ./app [0] to /d/liba.so [0]: normal symbol `a_fn'", the offset 4 skips "
    // to " and the text up to the next space is /d/liba.so. The offset 8 skips "symbol `" and the
    // text up to the quote is a_fn, so out["a_fn"] becomes "liba.so".
    std::string provider = line.substr(to + 4, line.find(' ', to + 4) - (to + 4));
    std::string name = line.substr(sym + 8, line.find('\'', sym + 8) - (sym + 8));
    out[name] = fs::path(provider).filename().string();
  }
  return out;
}

}  // namespace

// Uses the real loader as the reference: it runs the native app and compares every binding it
// reports with the provider that process recorded.
TEST(KelbrinDriver, ProvidersAgreeWithTheDynamicLoader) {
  TempDir dir("kelbrin-loader");
  process(fx::native_dir(), dir / "deps-info.json", "");
  auto deps = read_json(dir / "deps-info.json");
  auto bound = loader_bindings(fx::native_dir());
  size_t compared = 0;
  for (const auto& [symbol, provider] : bound) {
    bool in_project = std::count(fx::project_files().begin(), fx::project_files().end(), provider) > 0;
    if (!in_project) {
      EXPECT_FALSE(deps["app"].contains(symbol)) << symbol;  // libc is not part of the project
      continue;
    }
    // value() gives "" for an absent symbol, so a missing entry fails the comparison without being
    // added to deps, whose sizes are checked below.
    EXPECT_EQ(deps["app"].value(symbol, ""), provider) << symbol;
    ++compared;
  }
  // Guards against an empty or unreadable trace, with which the loop above would check nothing and
  // still pass.
  EXPECT_EQ(compared, 6u);  // a_fn, b_fn, dup_sym, weak_fn (indirect), cyc1_fn, deep_fn (indirect)
  // Six agreeing symbols and six entries mean that the two sets are equal; a provider recorded for
  // a symbol the loader did not bind would show up here.
  EXPECT_EQ(deps["app"].size(), 6u);
  // Every record is there, stubs of own exports included; unresolved imports are left out.
  EXPECT_EQ(deps.size(), fx::project_files().size() + 1);  // obj.o: an empty record
  // libb.so reaches its own export b_helper through the PLT, so the record names the library
  // itself as the provider.
  EXPECT_EQ(deps["libb.so"], (nlohmann::json{{"b_helper", "libb.so"}}));
  // The two libraries need each other. Both directions must resolve, so the cycle may neither hang
  // the search nor cut it short.
  EXPECT_EQ(deps["libcyc1.so"]["cyc2_fn"], "libcyc2.so");
  EXPECT_EQ(deps["libcyc2.so"]["cyc1_fn"], "libcyc1.so");
  EXPECT_EQ(deps["liba.so"]["base_fn"], "libbase.so");
  EXPECT_FALSE(fs::exists(dir / "pregenerated"));
}

// Resolves the same files twice, once by walking the directory and once through a version
// configuration with renamed artifacts, and expects the same imports to be resolved.
TEST(KelbrinDriver, SameResultForAArch64AndForAVersionConfiguration) {
  TempDir dir("kelbrin-config");
  process(fx::aarch64_dir(), dir / "walk.json", "");
  nlohmann::json artifacts = nlohmann::json::array();
  for (const auto& name : fx::project_files()) {
    // Artifacts carry a release name; DT_NEEDED entries reach them through their links.
    std::string artifact = name == "app" ? name : name + ".1.0";
    fs::copy_file(fx::aarch64_dir() + "/" + name, dir / artifact);
    // For liba.so the entry has the name liba.so.1.0 and the link liba.so. A DT_NEEDED of liba.so
    // is then found through the link, and the provider is reported as liba.so.1.0.
    artifacts.push_back({{"name", artifact}, {"url", dir / artifact}, {"symlinks", {name}}});
  }
  write_file(dir / "version.json", nlohmann::json{{"artifacts", artifacts}}.dump());
  // The lower-case .json suffix is what makes process read the path as a configuration.
  process(dir / "version.json", dir / "config.json", "");
  auto walk = read_json(dir / "walk.json");
  auto config = read_json(dir / "config.json");
  EXPECT_EQ(config["app"]["a_fn"], "liba.so.1.0");
  EXPECT_EQ(config["liba.so.1.0"]["base_fn"], "libbase.so.1.0");
  EXPECT_EQ(walk["app"]["a_fn"], "liba.so");
  EXPECT_EQ(walk["app"].size(), config["app"].size());
  // Upper-case ".JSON" is not a configuration: it is taken as the ELF to resolve, which it is not.
  fs::copy_file(dir / "version.json", dir / "version.JSON");
  try {
    process(dir / "version.JSON", dir / "upper.json", "");
    ADD_FAILURE();
  } catch (const pellam::support::ElfError& e) {
    EXPECT_EQ(std::string(e.what()), dir / "version.JSON: not an ELF file");
  }
  // The failure comes before any output is written, so no empty or partial file is left behind.
  EXPECT_FALSE(fs::exists(dir / "upper.json"));
}

TEST(KelbrinDriver, StubLibrariesProvideWhatTheProjectLacks) {
  TempDir dir("kelbrin-stubs");
  // Project: the executable and its direct libraries; stubs stand in for the rest.
  copy_files(fx::native_dir(), dir / "project", {"app", "liba.so", "libb.so", "libcyc1.so"});
  // liba.so is also in the project. Its stub is there to show that a project file wins over a stub
  // of the same name.
  copy_files(fx::native_dir(), dir / "libs", {"libbase.so", "libcyc2.so", "liba.so"});
  copy_files(fx::native_dir(), dir / "libs/extra", {"libb.so"});
  // The rename gives a stub name that the project does not have. The file still holds libb.so's
  // symbols, but nothing in the project needs a library called libunused.so.
  fs::rename(dir / "libs/extra/libb.so", dir / "libs/extra/libunused.so");
  auto made = pellam::frostel::generate_stubs(
      {dir / "libs/libbase.so", dir / "libs/libcyc2.so", dir / "libs/liba.so", dir / "libs/extra/libunused.so"},
      dir / "stubs-out");
  ASSERT_EQ(made.size(), 4u);
  // generate_stubs puts its results in a "stub" directory below the output directory it is given.
  std::string stubs = dir / "stubs-out/stub";
  LogCapture log("kelbrin", "INFO");
  // dir/out does not exist yet. It comes into being with out/pregenerated, whereas the tests that
  // copy no stubs create the output directory themselves.
  process(dir / "project", dir / "out/deps-info.json", stubs);
  auto deps = read_json(dir / "out/deps-info.json");
  EXPECT_EQ(deps["liba.so"]["base_fn"], "libbase.so");
  EXPECT_EQ(deps["app"]["deep_fn"], "libcyc2.so");
  EXPECT_EQ(deps["app"]["weak_fn"], "libbase.so");
  EXPECT_EQ(deps["app"]["a_fn"], "liba.so");   // the project's liba.so, not the stub
  EXPECT_TRUE(deps.contains("libunused.so"));  // read, listed, not copied
  std::string pre = dir / "out/pregenerated";
  // The stub is copied byte for byte.
  EXPECT_EQ(read_file(pre + "/libbase.so"), read_file(stubs + "/libbase.so"));
  EXPECT_TRUE(fs::exists(pre + "/libcyc2.so"));
  // A stub is copied when a record takes a symbol from it. libunused.so provides nothing here, and
  // the project's own liba.so is preferred to its stub.
  EXPECT_FALSE(fs::exists(pre + "/libunused.so"));
  EXPECT_FALSE(fs::exists(pre + "/liba.so"));
  // The map lists exactly what the records take from the stub (all its spellings).
  auto rows = pellam::support::csv::read_file(pre + "/libbase.so.symmap.csv");
  std::set<std::string> names;
  // Starts at 1 to skip the header row.
  for (size_t i = 1; i < rows.size(); ++i) names.insert(rows[i][0]);
  // liba.so takes base_fn and app takes weak_fn. Other exports of the library, which no record
  // uses, must not be listed.
  EXPECT_EQ(names, (std::set<std::string>{"base_fn", "weak_fn"}));
  EXPECT_EQ(rows[1][5], "libbase.so");
  std::string dot = read_file(pre + "/libbase.so.callgraph.dot");
  // "digraph {" and the newline are 10 characters. The file ends with the closing brace, with no
  // newline after it.
  EXPECT_EQ(dot.substr(0, 10), "digraph {\n");
  EXPECT_EQ(dot.back(), '}');
  EXPECT_NE(log.text().find("downloading stub lib " + stubs + "/libbase.so and storing on location " + pre),
            std::string::npos)
      << log.text();
}

// Checks precedence when a stub's file name equals a link, not an artifact name. The link
// libbase.so already leads to libbase.so.1, so the stub must neither replace it nor get a record
// of its own.
TEST(KelbrinDriver, StubNamedLikeAProjectLinkDoesNotTakeItOver) {
  TempDir dir("kelbrin-link");
  nlohmann::json artifacts = nlohmann::json::array();
  for (const auto& name : fx::project_files()) {
    std::string artifact = name == "app" ? name : name + ".1";
    fs::copy_file(fx::native_dir() + "/" + name, dir / artifact);
    artifacts.push_back({{"name", artifact}, {"url", dir / artifact}, {"symlinks", {name}}});
  }
  write_file(dir / "version.json", nlohmann::json{{"artifacts", artifacts}}.dump());
  // A stub that carries the link name of the project's libbase.so.1.
  copy_files(fx::native_dir(), dir / "stubs", {"libbase.so"});
  fs::create_directories(dir / "out");
  process(dir / "version.json", dir / "out/deps-info.json", dir / "stubs");
  auto deps = read_json(dir / "out/deps-info.json");
  EXPECT_EQ(deps["liba.so.1"]["base_fn"], "libbase.so.1");
  EXPECT_FALSE(deps.contains("libbase.so"));
  // No symbol is taken from a stub, so the directory for copied stubs is not made.
  EXPECT_FALSE(fs::exists(dir / "out/pregenerated"));
}

TEST(KelbrinDriver, RefusedStubNamesAndNoBuiltInLocation) {
  TempDir dir("kelbrin-stubs");
  copy_files(fx::native_dir(), dir / "project", {"app"});
  fs::create_directories(dir / "stubs");
  // The name holds a single backslash, escaped for C++. The contents are no ELF either, but the
  // refusal concerns the name.
  write_file(dir / "stubs/odd\\name.so", "x");
  fs::create_directories(dir / "out");  // the output file's directory is not created
  fs::create_directories(dir / "out2");
  LogCapture log("kelbrin", "INFO");
  process(dir / "project", dir / "out/deps.json", dir / "stubs");
  EXPECT_NE(log.text().find("refusing stub library name: 'odd\\name.so'"), std::string::npos) << log.text();
  // The one record is app's: the refused stub adds none, and the run still completes.
  EXPECT_EQ(read_json(dir / "out/deps.json").size(), 1u);
  // Without a stub location nothing is listed or fetched.
  process(dir / "project", dir / "out2/deps.json", "");
  EXPECT_FALSE(fs::exists(dir / "out2/pregenerated"));
}

// Two files can share a name only in different directories, hence p/a and p/b. The walk takes p/a
// first, so its liba.so is kept and the later one is dropped with a warning.
TEST(KelbrinDriver, DuplicateNamesKeepTheFirst) {
  TempDir dir("kelbrin-dup");
  copy_files(fx::native_dir(), dir / "p/a", {"liba.so"});
  copy_files(fx::native_dir(), dir / "p/b", {"libb.so"});
  fs::rename(dir / "p/b/libb.so", dir / "p/b/liba.so");
  LogCapture log("kelbrin", "INFO");
  process(dir / "p", dir / "deps.json", "");
  EXPECT_NE(log.text().find("| W | duplicate elf name: liba.so"), std::string::npos);
  // The record is empty because libbase.so, which provides base_fn, is not in this project and
  // unresolved imports are left out.
  EXPECT_EQ(read_json(dir / "deps.json")["liba.so"], nlohmann::json::object());  // p/a's, not p/b's b_helper
}

// An empty output path makes process print a text report instead of writing JSON.
TEST(KelbrinDriver, ReportsOnStandardOutput) {
  TempDir dir("kelbrin-print");
  copy_files(fx::native_dir(), dir / "p", {"libb.so", "libbase.so"});
  testing::internal::CaptureStdout();
  process(dir / "p", "", "");
  std::string out = testing::internal::GetCapturedStdout();
  // Position 0 means that nothing is printed before the report, which opens with a blank line.
  EXPECT_EQ(out.find("\n=== libb.so\n- needed: 1\n  libb.so\n"), 0u) << out;
  EXPECT_NE(out.find("\n=== libbase.so\n"), std::string::npos);
  // Records come in name order: '.' sorts before 'a', so libb.so precedes libbase.so.
  EXPECT_LT(out.find("=== libb.so"), out.find("=== libbase.so"));
  EXPECT_NE(out.find("  b_helper [libb.so]\n"), std::string::npos);
}

// Runs the built program for its command line: the exact help text, the usage error, and one full
// run without stubs.
TEST(KelbrinDriver, ProgramOptions) {
  std::string program = std::string(PELLAM_BUILD_DIR) + "/bin/kelbrin";
  auto help = pellam::support::run_process({program, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out,
            "usage: kelbrin [-h] [--out OUT] [--pregenerated PREGENERATED] path\n\nELF Symbol Resolver\n\n"
            "positional arguments:\n  path\n\noptions:\n  -h, --help            show this help message and exit\n"
            "  --out OUT\n  --pregenerated PREGENERATED\n                        URI to s3 directory where "
            "pre-generated stub elfs for\n                        dependencies reside.\n");
  auto usage = pellam::support::run_process({program});
  // Usage errors give 2, which keeps them apart from the 1 of a run that failed on its input.
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.err.find("kelbrin: error: the following arguments are required: path"), std::string::npos);
  TempDir dir("kelbrin-cli");
  auto r = pellam::support::run_process({program, fx::native_dir(), "--out", dir / "deps-info.json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Progress is logged to standard error.
  EXPECT_NE(r.err.find(" | I | processing: " + fx::native_dir() + "/app"), std::string::npos) << r.err;
  EXPECT_EQ(read_json(dir / "deps-info.json")["app"]["b_fn"], "libb.so");
}

// Checks both levels: process throws InputOpenError to a caller, and the program turns the failure
// into exit code 1 and a message naming the path. Neither leaves an output file.
TEST(KelbrinDriver, MissingInputFailsNamingIt) {
  TempDir dir("kelbrin-missing");
  std::string missing = dir / "nosuch";
  EXPECT_THROW(process(missing, dir / "deps.json", ""), pellam::support::InputOpenError);
  std::string program = std::string(PELLAM_BUILD_DIR) + "/bin/kelbrin";
  auto r = pellam::support::run_process({program, missing, "--out", dir / "deps.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("[Errno 2] No such file or directory: '" + missing + "'"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "deps.json"));
}

// A file that is no ELF, or an ELF the reader refuses, named or met in the walk, ends the run
// with the reader's reason and 1: it once logged "unknown file: PATH" and ended with 0.
TEST(KelbrinDriver, AnInputThatIsNoElfFailsWithTheReadersReason) {
  TempDir dir("kelbrin-bad");
  const std::string lib = fx::native_dir() + "/liba.so";
  write_file(dir / "notes.txt", "not an ELF\n");
  write_file(dir / "cut.so", pellam::test::read_file(lib).substr(0, 1024));
  copy_files(fx::native_dir(), dir / "tree", {"libb.so", "libbase.so"});
  // Cut short, not plain text: the walk passes over a file that is no ELF, but one that starts as
  // an ELF and cannot be read ends the run. libc.so sorts after the two good libraries, so files
  // already accepted do not save the run.
  write_file(dir / "tree/libc.so", pellam::test::read_file(lib).substr(0, 1024));
  std::string program = std::string(PELLAM_BUILD_DIR) + "/bin/kelbrin";
  for (const auto& [path, record] : std::vector<std::pair<std::string, std::string>>{
           {dir / "notes.txt", dir / "notes.txt: not an ELF file"},
           {dir / "cut.so", dir / "cut.so: section header table lies outside the file"},
           {dir / "tree", dir / "tree/libc.so: section header table lies outside the file"}}) {
    auto r = pellam::support::run_process({program, path, "--out", dir / "deps.json"});
    EXPECT_EQ(r.exit_code, 1) << path << r.err;
    // The newline in the pattern makes the reason end the log record, so nothing may follow it.
    EXPECT_NE(r.err.find(" | E | " + record + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("unknown file"), std::string::npos) << r.err;
    // All cases name the same output path, so none of the runs may have written it.
    EXPECT_FALSE(fs::exists(dir / "deps.json"));
  }
}
