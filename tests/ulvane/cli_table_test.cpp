// The program end to end: one table of command lines with the exit status and the text the
// run must print (log line, usage error or help). Inputs are local paths, file:// URIs and
// objects of a local S3 server; every case runs in one scratch directory, in table order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/test_util.h"
#include "drisket/s3_server.h"
#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/process.h"

namespace fs = std::filesystem;
using pellam::drisket::S3Client;
using pellam::test::fixture;
using pellam::test::TempDir;

namespace {

// One row of the table. The initialisers below are positional, so a new field belongs at the end
// with a default, as `check` has, or the existing rows stop matching.
struct Case {
  std::string name;
  // Holds no program path, since the loop puts that first. A name without a placeholder, such as
  // "notes.txt" or "out", is relative to the scratch directory the program runs in.
  std::vector<std::string> args;  // "{elf}", "{stripped}", "{dir}", "{deps}", "{m4}" are replaced
  // In the rows below, a rejected command line and INTERNAL_ERROR both give 2, BAD_INPUT_ERROR
  // gives 3, IO_ERROR_ON_OUTPUT_FILE 5, ELF_STRIPPED 6, and an undefined error 1.
  int status;
  std::string text;  // must appear in what the run printed (stderr, then stdout)
  // Looks at what the run left behind, in the scratch directory or on the S3 server; null when
  // status and text are enough.
  std::function<void(const std::string& dir)> check = nullptr;
};

// Keys come back in listing order, which S3 defines as sorted, so callers can compare with
// ElementsAre. One list call is made, with no follow-up for a longer listing. A prefix that
// matches nothing yields an empty vector, which callers have to rule out before looping over it.
std::vector<std::string> keys_under(const std::string& bucket, const std::string& prefix) {
  std::vector<std::string> keys;
  for (auto& o : S3Client::from_environment().list_objects_v2(bucket, prefix, "", "").contents) keys.push_back(o.key);
  return keys;
}

// Lists one level only, files and directories alike. A directory that does not exist makes the
// iterator throw, which ends the whole test instead of failing just the one case.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no specified order, and ElementsAre compares position by position.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(UlvaneProgram, CommandLines) {
  // Declared first so that it is up before any client is made and outlives the case loop, where
  // both the runs and the checks reach it. "data" is the bucket named in all the S3 rows.
  pellam::testing::S3Server server({"data"});
  TempDir t("ulvane-cli");
  const std::string elf = fixture("ulvane/arm_remap.elf");
  const std::string stripped = fixture("ulvane/arm_remap.stripped.elf");
  pellam::test::write_file(t / "notes.txt", "not an ELF\n");
  // 512 bytes keep the ELF header but lose the section header table it points to, so the file
  // passes as an ELF and fails one step later than notes.txt does.
  pellam::test::write_file(t / "cut.elf", pellam::test::read_file(elf).substr(0, 512));
  pellam::test::write_file(t / "blocker", "a file where a directory is wanted\n");
  // In a URI '#' starts a fragment and '?' a query, so a local path wrongly parsed as a URI would
  // be cut short at either one.
  fs::create_directories(t / "odd#dir");
  // Made in advance because deps reports an error for an output directory that is missing, as the
  // "nodir" row shows.
  fs::create_directories(t / "depsdir");
  // Also serves as the untouched reference copy that the wex case compares the fixture with.
  fs::copy_file(elf, t / "odd#dir/app?1.elf");
  S3Client s3 = S3Client::from_environment();
  s3.put_object("data", "fw/app.elf", pellam::test::read_file(elf));
  s3.put_object("data", "fw/notes.txt", "not an ELF\n");
  // The content is a valid ELF, so the rejection can only come from the key's trailing slash.
  s3.put_object("data", "fw/dir/", pellam::test::read_file(elf));  // a folder's marker, here an ELF

  // Ends at the open parenthesis so that each row adds its error code, the closing parenthesis and
  // the message. The line break is part of the match: the log line must be followed directly by
  // the exception line.
  const std::string vorrel_error = "| E | Vorrel error occurred\nVorrelException(";
  // Order matters. The first slice checks the exact contents of "out", which a later stripped case
  // writes to as well; the second diff fails because the first has filled "diffs"; and the
  // --deps-path slice reads the deps-info.json that an earlier deps run wrote to depsdir.
  const std::vector<Case> cases = {
      {"no sub-command", {}, 2, "ulvane: error: the following arguments are required: command"},
      {"help", {"-h"}, 0, "usage: ulvane [-h] [-p] [-l {DEBUG,INFO,WARNING,ERROR,CRITICAL}]"},
      {"global option after the sub-command",
       {"slice", "{elf}", "out", "-p"},
       2,
       "ulvane: error: unrecognized arguments: -p"},
      {"level outside the choices",
       {"-l", "verbose", "slice", "{elf}", "out"},
       2,
       "argument -l/--log: invalid choice: 'VERBOSE'"},
      {"timeout not an integer",
       {"slice", "{elf}", "out", "--indirect-jumps-timeout", "x"},
       2,
       "argument --indirect-jumps-timeout: invalid int value: 'x'"},
      {"deps without --input", {"deps"}, 2, "the following arguments are required: --input"},
      {"slice, progress before the sub-command",
       {"-p", "slice", "{elf}", "out", "--symmap"},
       0,
       "| I | slice: {elf}. arc: None. dot: 0. seg: 0. blc: 0. sym: 1. var: 0. asm: 0",
       [](const std::string& d) {
         // The whole listing is compared, so an output nobody asked for fails too. The elfinfo
         // file is expected although only --symmap was given.
         EXPECT_THAT(names_in(d + "/out"),
                     ::testing::ElementsAre("arm_remap.elf.elfinfo.csv", "arm_remap.elf.symmap.csv"));
       }},
      {"slice, every output by default, level in lower case",
       {"-l", "debug", "slice", "{elf}", "all/"},
       0,
       "| D | ",
       [](const std::string& d) {
         EXPECT_THAT(names_in(d + "/all"),
                     ::testing::ElementsAre("arm_remap.elf.blocks.csv", "arm_remap.elf.callgraph.dot",
                                            "arm_remap.elf.elfinfo.csv", "arm_remap.elf.segments.csv",
                                            "arm_remap.elf.symmap.csv", "arm_remap.elf.vars.csv"));
       }},
      {"slice in the wex mode",
       {"-l", "DEBUG", "slice", "{elf}", "wex", "--wex", "--symmap"},
       0,
       "| D | + patch. 20000014 -> 08000194  ram_add",
       [&](const std::string& d) {
         // The user's file is never rewritten, and the analysis saw the moved address.
         EXPECT_EQ(pellam::test::read_file(elf), pellam::test::read_file(t / "odd#dir/app?1.elf"));
         // 134218132 is 0x08000194, the new address in the patch line above; the old one,
         // 0x20000014, would read 536870932.
         EXPECT_THAT(pellam::test::read_file(d + "/wex/arm_remap.elf.symmap.csv"),
                     ::testing::HasSubstr("ram_add,ram_add,134218132,28,"));
       }},
      {"slice of a file:// URI",
       {"slice", "file://{elf}", "uri", "--asm"},
       0,
       "out: uri",
       [](const std::string& d) { EXPECT_TRUE(fs::exists(d + "/uri/arm_remap.elf.asm")); }},
      {"a local name with '#' and '?' is kept whole",
       {"slice", "odd#dir/app?1.elf", "odd", "--symmap"},
       0,
       "",
       [](const std::string& d) { EXPECT_TRUE(fs::exists(d + "/odd/app?1.elf.symmap.csv")); }},
      {"slice from S3 to S3",
       {"slice", "s3://data/fw/app.elf", "s3://data/run/", "--symmap"},
       0,
       "",
       [](const std::string& d) {
         EXPECT_THAT(keys_under("data", "run/"),
                     ::testing::ElementsAre("run/app.elf.elfinfo.csv", "run/app.elf.symmap.csv"));
         // Output taken for a relative local path would have created a directory named "s3:" here.
         EXPECT_FALSE(fs::exists(d + "/s3:"));
       }},
      {"missing input",
       {"slice", "missing.elf", "out"},
       3,
       vorrel_error + "BAD_INPUT_ERROR): file not found: missing.elf"},
      {"input not an ELF",
       {"slice", "notes.txt", "out"},
       3,
       vorrel_error + "BAD_INPUT_ERROR): invalid elf file: notes.txt: not an ELF file"},
      {"input not an ELF, wex mode",
       {"slice", "notes.txt", "out", "--wex"},
       2,
       vorrel_error + "INTERNAL_ERROR): elf pre-processing failed: file is not elf: "},
      {"S3 input not an ELF",
       {"slice", "s3://data/fw/notes.txt", "s3out"},
       3,
       vorrel_error + "BAD_INPUT_ERROR): invalid elf file: s3://data/fw/notes.txt: not an ELF file"},
      {"S3 input key that names a folder",
       {"slice", "s3://data/fw/dir/", "folder", "--symmap"},
       3,
       vorrel_error + "BAD_INPUT_ERROR): S3 key names no object: s3://data/fw/dir/",
       [](const std::string& d) {
         // The part of the key after its last slash is empty, so outputs named after it would be
         // bare suffixes like these.
         EXPECT_FALSE(fs::exists(d + "/folder/.symmap.csv"));
         EXPECT_FALSE(fs::exists(d + "/folder/.elfinfo.csv"));
       }},
      {"S3 input missing",
       {"slice", "s3://data/fw/none.elf", "out"},
       2,
       vorrel_error + "INTERNAL_ERROR): downloading file failed: "},
      {"stripped input", {"slice", "{stripped}", "out"}, 6, vorrel_error + "ELF_STRIPPED): "},
      // The run reads a staged copy of a stripped ELF; its warnings name the user's file, not
      // the copy (gone after the run).
      {"stripped input allowed",
       {"slice", "{stripped}", "out", "--allow-stripped", "--use-angr", "--blocks"},
       0,
       "| W | no dwarf info: {stripped}\n"},
      // The reader's reason, as the other sub-commands give it (once "file is not elf").
      {"cut ELF",
       {"slice", "cut.elf", "out"},
       3,
       vorrel_error + "BAD_INPUT_ERROR): invalid elf file: cut.elf: section header table lies outside the file"},
      {"output directory that cannot be made",
       {"slice", "{elf}", "blocker/out"},
       5,
       vorrel_error + "IO_ERROR_ON_OUTPUT_FILE): cannot create directory 'blocker/out': Not a directory"},
      {"diff to a new local directory",
       {"diff", "{elf}", "{elf}", "diffs"},
       0,
       "| I | diff: {elf} vs {elf}",
       [](const std::string& d) {
         auto names = names_in(d + "/diffs");
         // Without this an empty directory would pass, as the loop below would check nothing. A
         // failed ASSERT returns from this lambda only, and the remaining cases still run.
         ASSERT_FALSE(names.empty());
         for (auto& n : names) EXPECT_TRUE(n.ends_with(".diff.csv")) << n;
       }},
      {"diff into a directory that holds the report",
       {"diff", "{elf}", "{elf}", "diffs"},
       2,
       vorrel_error + "INTERNAL_ERROR): uploading file failed: "},
      {"diff of S3 inputs to S3, compressed, wex mode",
       {"diff", "s3://data/fw/app.elf", "s3://data/fw/app.elf", "s3://data/diffs", "--compress-out-csv", "--wex"},
       0,
       "",
       [](const std::string&) {
         auto keys = keys_under("data", "diffs/");
         ASSERT_FALSE(keys.empty());
         for (auto& k : keys) EXPECT_TRUE(k.ends_with(".diff.csv.gz")) << k;
       }},
      {"diff with an input that is not an ELF",
       {"diff", "{elf}", "notes.txt", "d2"},
       3,
       vorrel_error + "BAD_INPUT_ERROR): invalid elf file: notes.txt: not an ELF file",
       [](const std::string& d) { EXPECT_FALSE(fs::exists(d + "/d2")); }},
      {"deps with the default output",
       {"deps", "--input", "{deps}"},
       0,
       "",
       [](const std::string& d) {
         // With no --output the file lands in the working directory, which is the scratch
         // directory.
         EXPECT_THAT(pellam::test::read_file(d + "/deps-info.json"), ::testing::HasSubstr("\"a_fn\": \"liba.so\""));
       }},
      {"deps into a directory named with a trailing slash",
       {"deps", "--input", "{deps}", "--output", "depsdir/"},
       0,
       "",
       [](const std::string& d) { EXPECT_TRUE(fs::exists(d + "/depsdir/deps-info.json")); }},
      {"slice reading the dependency info beside its outputs",
       {"slice", "{elf}", "nodeps/", "--deps-info", "--symmap"},
       2,
       vorrel_error + "INTERNAL_ERROR): slice failed: cannot open nodeps/deps-info.json"},
      {"slice reading the dependency info from --deps-path",
       {"slice", "{elf}", "withdeps", "--deps-info", "--deps-path", "depsdir", "--symmap"},
       0,
       ""},
      {"deps into a directory that does not exist",
       {"deps", "--input", "{deps}", "--output", "nodir\\"},
       5,
       vorrel_error + "IO_ERROR_ON_OUTPUT_FILE): writing to file failed: "},
      {"stack-depth of an ELF",
       {"stack-depth", "{m4}", "--entry-functions", "main", "--stack-budget", "25000"},
       0,
       "\"worst_case_path\": [\n        \"main\",\n        \"probed\"\n      ],"},
      {"stack-depth of a listing",
       {"stack-depth", "--asm-path", "{m4}.asm", "--architecture", "cortexm", "--callgraph-dot", "{m4}.callgraph.dot",
        "--entry-functions", "SysTick_Handler"},
       0,
       "\"stack_analysis\": {\n    \"SysTick_Handler\": {"},
      {"stack-depth, architecture the analysis does not know",
       {"stack-depth", "{m4}", "--architecture", "z80"},
       1,
       "| E | Undefined error occurred\n"},
      {"memory report without its map file",
       {"ostrell", "--elf-path", "{elf}", "--map-file", "none.map"},
       0,
       "\"MAP_FILE_NOT_FOUND\""},
      {"memory report of a missing ELF",
       {"ostrell", "--elf-path", "none.elf"},
       3,
       vorrel_error + "BAD_INPUT_ERROR): file not found: "},
      // A missing input and a file that is no ELF: one status whichever sub-command meets them.
      {"memory report of a file that is not an ELF",
       {"ostrell", "--elf-path", "{m4}.asm"},
       3,
       vorrel_error + "BAD_INPUT_ERROR): invalid elf file: "},
      {"stack-depth of a missing ELF",
       {"stack-depth", "none.elf"},
       3,
       vorrel_error + "BAD_INPUT_ERROR): file not found: "},
      {"stack-depth of a missing listing",
       {"stack-depth", "--asm-path", "none.asm", "--architecture", "cortexm"},
       3,
       vorrel_error + "BAD_INPUT_ERROR): file not found: "},
      {"stack-depth of a file that is not an ELF",
       {"stack-depth", "{m4}.asm"},
       3,
       vorrel_error + "BAD_INPUT_ERROR): invalid elf file: "},
      {"memory report delta",
       {"ostrell", "--elf-path", "{elf}", "--comparing-elf-path", "{m4}", "--top-n", "1"},
       0,
       ""},
      {"stack-depth without an input",
       {"stack-depth"},
       3,
       vorrel_error + "BAD_INPUT_ERROR): provide either an ELF file or --asm-path"},
      {"stack-depth listing without an architecture",
       {"stack-depth", "{elf}", "--asm-path", "none.asm"},
       3,
       vorrel_error + "BAD_INPUT_ERROR): --architecture is required when using --asm-path"},
  };

  const std::string program = std::string(PELLAM_BUILD_DIR) + "/bin/ulvane";
  // Applied to arguments and expected text alike, so a row can expect a path it passed in.
  // "{m4}.asm" becomes the path of app.elf with ".asm" added, which means the listing and the call
  // graph must lie beside that fixture.
  auto fill = [&](std::string s) {
    // The first entry spells out std::pair to fix the element type for the rest: a `const char*`
    // key and a std::string value.
    for (auto [key, value] : {std::pair{"{elf}", elf},
                              {"{stripped}", stripped},
                              {"{dir}", t.path},
                              {"{deps}", fixture("kelbrin/aarch64")},
                              {"{m4}", fixture("quillet/m4/app.elf")}}) {
      // Searches from the start after each replacement, so both paths in "diff: {elf} vs {elf}"
      // are filled. A value that contained its own key would loop forever.
      for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, std::string(key).size(), value);
    }
    return s;
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure below, including those raised inside `check`.
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{program};
    for (auto& a : c.args) argv.push_back(fill(a));
    pellam::support::ProcessOptions opts;
    opts.cwd = t.path;
    opts.timeout_seconds = 120;
    auto r = pellam::support::run_process(argv, opts);
    // EXPECT rather than ASSERT, so one failing row does not hide the others; the run's stderr is
    // printed with the failure.
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_THAT(r.err + r.out, ::testing::HasSubstr(fill(c.text)));
    // Runs even after a wrong status or text, so a check cannot assume that the run succeeded.
    if (c.check) c.check(t.path);
  }
}
