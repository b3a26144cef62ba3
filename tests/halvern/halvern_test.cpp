// The data provider against the recording batch runner (workers: halvern_fake_worker), and
// once end to end with the real scanner, trace tables and the tornel stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/test_util.h"
#include "fake_backend.h"
#include "halvern/program.h"
#include "pellam/service/vorrel/halvern/internal.h"
#include "pellam/service/vorrel/utility/utility.h"

namespace fs = std::filesystem;
using namespace pellam::halvern;
using nlohmann::json;
using pellam::test::read_file;
using pellam::test::TempDir;
using pellam::test::write_file;

namespace {

// Tests the process, cache and status commands of the data provider on project trees built in a
// temporary directory. Most tests call run inside the test process, with the batch runner replaced
// by FakeBackend and the workers by a program that uses the same fake. The processes of a run
// append their calls to one record file, which Tree reads back to show what ran, with which
// options and in which process. The Halvern fixture sets up the fake, the worker command and the
// environment that workers inherit. The end-to-end tests at the bottom use neither the fixture nor
// the fake.
const std::string BUILD = PELLAM_BUILD_DIR;
const std::string SOURCE = PELLAM_SOURCE_DIR;
// Passed as the decoder in the fixture's runs. The fake backend merely records the path, but a run
// checks that the tool is a file before it starts.
const std::string STANDIN = SOURCE + "/tools/tornel-standin";

struct Outcome {
  int code;
  std::string err;
};

// Runs the command line in this process and returns its exit code and standard error, where the
// log lines go. GoogleTest redirects the descriptor itself, so what child workers write to an
// inherited standard error is collected too.
Outcome run_cli(const std::vector<std::string>& args) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  int code = run(args);
  (void)::testing::internal::GetCapturedStdout();
  return {code, ::testing::internal::GetCapturedStderr()};
}

// A project tree root/proj/v1/cm with ELFs in Bins and bundles under Data.
struct Tree {
  // Must stay the first member: the paths below are built from it in the order of declaration.
  TempDir dir{"halvern"};
  std::string arch = dir.path + "/root/proj/v1/cm";
  std::string bins = arch + "/Bins";
  std::string out = dir.path + "/out";
  std::string record = dir.path + "/record.jsonl";

  Tree() {
    fs::create_directories(bins);
    // A configuration row needs a bundle, with or without traces.
    fs::create_directories(arch + "/Data/b0");
    write_file(arch + "/config.ini", "[trace]\nArchitecture = armcortexm\nBaremetal = yes\n");
  }
  std::string traces(const std::string& bundle = "b1") const { return arch + "/Data/" + bundle + "/traces"; }
  // The ELF files are copies of one fixture, so they differ in name and place but not in content.
  // The copy throws when the target exists, so a test can add a given name just once.
  void elf(const std::string& name, const std::string& sub = "") const {
    fs::create_directories(bins + sub);
    fs::copy_file(SOURCE + "/tests/fixtures/tresk/cm.elf", bins + sub + "/" + name);
  }
  // Makes run0.ad, run1.ad and so on. With a count of 0 the directory exists but holds no trace,
  // which the scanner does not take for a configuration.
  void batch(const std::string& name, int ad_files, const std::string& bundle = "b1") const {
    std::string d = traces(bundle) + "/" + name;
    fs::create_directories(d);
    for (int i = 0; i < ad_files; ++i)
      fs::copy_file(SOURCE + "/tests/fixtures/tresk/cm.ptrace", d + "/run" + std::to_string(i) + ".ad");
  }
  // A CoreSight batch made of empty flag files. The status check expects one output table per
  // flag, so the number given here sets the expected count.
  void cs_batch(const std::string& name, int flags, const std::string& bundle = "cs") const {
    std::string d = traces(bundle) + "/" + name + "/cstrace.bin.merged";
    fs::create_directories(d);
    for (int i = 0; i < flags; ++i) write_file(d + "/c" + std::to_string(i) + ".flag", "");
  }
  // Reads the record in the order in which the processes appended to it. A missing file gives an
  // empty list, which tests use to show that nothing ran. Scans are left out unless asked for by
  // kind.
  std::vector<json> calls(const std::string& kind = "process_configurations") const {
    std::vector<json> v;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line);
      if (j["call"] == kind) v.push_back(j);
    }
    return v;
  }
};

class Halvern : public ::testing::Test {
 protected:
  // The fake is steered through the environment because workers are separate processes and see
  // nothing else of the test's state. The failure switches are cleared here, since an earlier test
  // in the same process may have set them.
  void SetUp() override {
    set_backend(std::make_shared<fake::FakeBackend>());
    set_worker_command({BUILD + "/tests/halvern_fake_worker"});
    setenv("HALVERN_FAKE_RECORD", tree.record.c_str(), 1);
    unsetenv("HALVERN_FAKE_FAIL");
    unsetenv("HALVERN_FAKE_CRASH");
    unsetenv("HALVERN_FAKE_INTERRUPT");
  }
  // The backend and the worker command are global to the process, so they are dropped here and do
  // not leak into tests without this fixture.
  void TearDown() override {
    set_backend(nullptr);
    set_worker_command({});
    unsetenv("HALVERN_FAKE_RECORD");
  }
  Outcome process(std::vector<std::string> extra = {}, const std::string& bundle = "b1",
                  const std::string& jobs = "2") {
    // The scanner keeps an architecture only with binaries.
    if (!fs::exists(tree.bins + "/cm.elf")) tree.elf("cm.elf");
    // The job count, log level and decoder belong before the subcommand; the parser refuses -j
    // after it. The info level is needed because several tests look for messages that the default
    // level, warning, would hide.
    std::vector<std::string> a{"-j", jobs,    "-l", "info", "-g", STANDIN, "process", "-t", tree.traces(bundle),
                               "-o", tree.out};
    a.insert(a.end(), extra.begin(), extra.end());
    return run_cli(a);
  }
  Tree tree;
};

// ---------------------------------------------------------------------------- command line

TEST(HalvernCli, OptionGrammar) {
  struct Case {
    std::vector<std::string> args;
    int code;  // -1: parsed
    std::string field, value;
  };
  const std::vector<Case> cases = {
      {{"-l", "INFO", "cache", "p"}, -1, "log", "info"},
      {{"cache", "p"}, -1, "log", "warning"},
      {{"cache", "p"}, -1, "jobs", "4"},
      {{"-j", "7", "cache", "p", "--full"}, -1, "full", "True"},
      {{"cache", "p", "--include-elfs", "a,,b"}, -1, "include_elfs", "a,,b"},
      {{"-g", "t", "process", "-t", "x", "-o", "y"}, -1, "pprocessor_py", "python3"},
      {{"-g", "t", "process", "-o", "y", "-pp", "py3", "-t", "x"}, -1, "pprocessor_py", "py3"},
      {{"-g", "t", "process", "-t", "x", "-o", "y", "-p", "s.py", "--status"}, -1, "status", "True"},
      {{"-g", "t", "process", "-t", "x", "-o", "y", "--transfer-target", "z"}, -1, "transfer_target", "z"},
      {{"-l", "verbose", "cache", "p"}, 2, "", ""},
      {{"-j", "x", "cache", "p"}, 2, "", ""},
      {{"cache", "p", "-j", "2"}, 2, "", ""},
      {{}, 2, "", ""},
      {{"cache"}, 2, "", ""},
      {{"-g", "t", "process", "-o", "y"}, 2, "", ""},
      {{"process", "-t", "x", "-o", "y"}, 2, "", ""},
      {{"process", "-t", "x", "-o", "y", "--status"}, 2, "", ""},
      {{"-g", "", "process", "-t", "x", "-o", "y"}, 2, "", ""},
  };
  // A line that parses must have code -1, and one that is refused must throw ParseExit with the
  // listed code. Values are compared as text, so a flag reads "True" and the default job count
  // "4".
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    try {
      auto ns = parse_args(c.args);
      ASSERT_EQ(c.code, -1) << label;
      EXPECT_EQ(ns.value(c.field).str(), c.value) << label;
    } catch (const pellam::support::ParseExit& e) {
      EXPECT_EQ(e.code, c.code) << label << e.err;
    }
  }
}

TEST(HalvernCli, MissingDecoderIsReportedWithOneErrorPrefix) {
  Outcome o = run_cli({"process", "-t", "x", "-o", "y"});
  EXPECT_EQ(o.code, 2);
  // The newline before the program name shows that other text comes first and that the error
  // starts its own line. The next check guards against the prefix being put on twice when the
  // message passes through two layers.
  EXPECT_NE(o.err.find("\nhalvern: error: the following arguments are required: -g/--tornel\n"), std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.find("error: halvern: error"), std::string::npos);
}

TEST(HalvernCli, IncludeListsSplitAtEveryComma) {
  // Empty pieces between commas are kept and blanks are not trimmed, but an empty string gives an
  // empty list rather than a list with one empty name.
  EXPECT_EQ(detail::split_commas("a,,b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(detail::split_commas(""), std::vector<std::string>{});
  EXPECT_EQ(detail::split_commas(" a"), std::vector<std::string>{" a"});
}

TEST(HalvernCli, RelativeDecoderPathIsCheckedAsAbsolute) {
  TempDir d("halvern-cli");
  // The decoder path exists but names a directory, so the arguments parse and the run itself then
  // fails with 1, not with the usage code 2.
  fs::create_directories(d / "tools");
  pellam::test::Chdir cd(d.path);
  Outcome o = run_cli({"-g", "tools", "process", "-t", "/a/b/c/d/e/Data/f/traces", "-o", "/tmp/x"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find(" | E | run:") != std::string::npos &&
                o.err.find("  | Tool tornel is not a file: " + fs::canonical(d.path).string() + "/tools."),
            std::string::npos)
      << o.err;
}

TEST(HalvernCli, LogLinesFollowTheFormat) {
  pellam::support::configure_logging(LOG_FORMAT, pellam::support::LOG_DATE_FORMAT, "INFO");
  pellam::test::LogCapture cap;
  pellam::support::configure_logging(LOG_FORMAT, pellam::support::LOG_DATE_FORMAT, "INFO");
  auto log = pellam::support::get_logger("data-provider");
  PELLAM_LOG_WARNING(log, "hello");
  std::string t = cap.text();
  // The fields are the logger's name, the process id, the first letter of the level and the
  // calling function. GoogleTest compiles the body of a test into a method called TestBody, hence
  // that name.
  std::string expect = " | data-provider | " + std::to_string(::getpid()) + " | W | TestBody:";
  EXPECT_NE(t.find(expect), std::string::npos) << t;
  EXPECT_NE(t.find("  | hello\n"), std::string::npos) << t;
  // The line starts with a time of day like 12:34:56.789, which has a colon at index 2 and a dot
  // at index 8.
  EXPECT_EQ(t[2], ':');
  EXPECT_EQ(t[8], '.');
}

// ---------------------------------------------------------------------------- path rules

TEST(HalvernPaths, BinsLocations) {
  struct Case {
    std::string bins, error;
    ProjectDetails pd;
  };
  const std::vector<Case> cases = {
      {"/data/projects/alpha/7.1/A57/Bins", "", {"/data/projects", "alpha", "7.1", "A57"}},
      {"/data/projects/alpha/7.1/A57/Bins///", "", {"/data/projects", "alpha", "7.1", "A57"}},
      {"/data//projects/./alpha/7.1/A57/Bins", "", {"/data/projects", "alpha", "7.1", "A57"}},
      {"/alpha/7.1/A57/Bins", "", {"", "alpha", "7.1", "A57"}},
      {"s3://bucket/alpha/7-1/A57/Bins/", "", {"s3://bucket", "alpha", "7-1", "A57"}},
      {"/data/projects/alpha/7.1/A57/bins", "Expected last directory to be 'Bins'.", {}},
      {"/data/projects/alpha/7.1/A57/Bins/sub", "Expected last directory to be 'Bins'.", {}},
      {"/7.1/A57/Bins", "Path structure does not match expected pattern.", {}},
  };
  // The location is read from its end: Bins, then architecture, version and project, and what
  // remains is the root. So /alpha/7.1/A57/Bins has an empty root, while /7.1/A57/Bins is one part
  // short and is refused. Repeated slashes and "." parts do not count, and the case of Bins
  // matters.
  for (const auto& c : cases) {
    CacheDataProcessor p(c.bins, false, 1, {});
    if (c.error.empty()) {
      EXPECT_EQ(*p._to_project_details(), c.pd) << c.bins;
    } else {
      try {
        p._to_project_details();
        ADD_FAILURE() << c.bins;
      } catch (const ValueError& e) {
        // The reason, then the layout expected and the location given.
        EXPECT_EQ(std::string(e.what()), c.error + " Expected " + detail::BINS_LAYOUT + ", got " + c.bins + ".");
      }
    }
  }
  // A relative location is the same project as its absolute form.
  TempDir d("halvern-rel");
  pellam::test::Chdir cd(d.path);
  const std::string here = fs::current_path().string();
  // The relative location is resolved against the current directory, which becomes the root of the
  // project.
  const ProjectDetails rel = *CacheDataProcessor("alpha/7.1/A57/Bins/", false, 1, {})._to_project_details();
  EXPECT_EQ(rel, (ProjectDetails{here, "alpha", "7.1", "A57"}));
  try {
    CacheDataProcessor("NOSUCHDIR", false, 1, {})._to_project_details();
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Expected last directory to be 'Bins'. Expected " +
                                         std::string(detail::BINS_LAYOUT) + ", got " + here + "/NOSUCHDIR.");
  }
  // An empty location is refused by the sanity check, before its parts are looked at.
  EXPECT_THROW(CacheDataProcessor("", false, 1, {})._do_sanity_check(), ValueError);
}

TEST(HalvernPaths, TracesLocations) {
  Tools t{"/bin/sh", std::nullopt, "python3"};
  struct Case {
    std::string traces, error, root, bundle;
  };
  const std::vector<Case> cases = {
      {"/data/proj/rel5/aarch64/Data/b7/traces/", "", "/data", "b7"},
      {"/data/proj/rel5/aarch64/Data/b7/traces//", "", "/data", "b7"},
      {"/proj/rel5/aarch64/Data/b7/traces", "", "", "b7"},
      {"/rel5/aarch64/Data/b7/traces", "Path structure does not match expected pattern.", "", ""},
      {"/data/proj/rel5/aarch64/Data/b7/Traces", "Expected last directory to be 'traces'.", "", ""},
      {"/data/proj/rel5/aarch64/Dat/b7/traces", "Expected 'Data' directory not found in the path.", "", ""},
  };
  // Read from the end like the Bins location, with Data and the bundle between the architecture
  // and traces. In /data/proj/rel5/aarch64/Data/b7/traces the root is /data and the bundle b7;
  // without /data/proj in front there is no part left for the project.
  for (const auto& c : cases) {
    ParseDataProcessor p(t, c.traces, {}, "/o", std::nullopt, 1);
    if (c.error.empty()) {
      auto d = p._to_trace_details();
      EXPECT_EQ(d->root, c.root) << c.traces;
      EXPECT_EQ(d->bundle, c.bundle) << c.traces;
      EXPECT_EQ(d->architecture, "aarch64");
    } else {
      try {
        p._to_trace_details();
        ADD_FAILURE() << c.traces;
      } catch (const ValueError& e) {
        // The message names the location without trailing slashes, so the expected text is cut
        // after the last character that is not a slash.
        EXPECT_EQ(std::string(e.what()), c.error + " Expected " + detail::TRACES_LAYOUT + ", got " +
                                             c.traces.substr(0, c.traces.find_last_not_of('/') + 1) + ".");
      }
    }
  }
}

TEST_F(Halvern, BatchesAreListedSortedAndFiltered) {
  // Names are sorted as text, so b10 comes before b2. The directories output and DISABLED_x are
  // not batches, and neither is the plain file made next to them.
  for (const char* b : {"b2", "b10", "output", "DISABLED_x", "a"}) tree.batch(b, 0);
  write_file(tree.traces() + "/file.ad", "");
  Tools t{STANDIN, std::nullopt, "python3"};
  EXPECT_EQ(ParseDataProcessor(t, tree.traces(), {}, tree.out, std::nullopt, 1)._to_trace_details()->traces,
            (std::vector<std::string>{"a", "b10", "b2"}));
  // An include name that matches no directory is ignored without an error as long as another one
  // matches.
  EXPECT_EQ(ParseDataProcessor(t, tree.traces(), {"b2", "zz"}, tree.out, std::nullopt, 1)._to_trace_details()->traces,
            (std::vector<std::string>{"b2"}));
}

// ---------------------------------------------------------------------------- process

TEST_F(Halvern, ProcessPreparesOnceThenRunsEachBatchInItsOwnWorker) {
  tree.batch("t2", 2);
  tree.batch("t1", 1);
  Outcome o = process();
  ASSERT_EQ(o.code, 0) << o.err;
  auto calls = tree.calls();
  ASSERT_EQ(calls.size(), 3u) << o.err;
  // The preparation runs in the test's own process before a worker starts, so it is the first call
  // on record. It does the cleaning, and its configuration is that of the first batch by name,
  // although t2 was made first.
  const json& prep = calls[0];
  EXPECT_EQ(prep["process_traces"], false);
  EXPECT_EQ(prep["clean"], true);
  EXPECT_EQ(prep["trace"], "t1");
  EXPECT_EQ(prep["pid"], ::getpid());
  std::set<std::string> batches;
  // Two workers run side by side and may record in either order, so the batch names are gathered
  // in a set.
  for (size_t i = 1; i < 3; ++i) {
    const json& c = calls[i];
    batches.insert(c["trace"]);
    EXPECT_NE(c["pid"], ::getpid());
    EXPECT_EQ(c["process_traces"], true);
    EXPECT_EQ(c["recache_lite"], false);
    EXPECT_EQ(c["clean"], false);
    EXPECT_EQ(c["keep_temp"], true);
    EXPECT_EQ(c["raise_exception"], true);
    EXPECT_EQ(c["filter_functions"], false);
    EXPECT_EQ(c["analyse"], false);
    EXPECT_EQ(c["tornel"], STANDIN);
    EXPECT_EQ(c["output"], tree.out);
    // The workers share the temporary directory that the preparation filled. That is why they must
    // keep it and must not clean: one worker would otherwise remove files the other still needs.
    // The run deletes it after the last worker, as checked below.
    EXPECT_EQ(c["temp_dir"], prep["temp_dir"]);
  }
  EXPECT_EQ(batches, (std::set<std::string>{"t1", "t2"}));
  EXPECT_FALSE(fs::exists(prep["temp_dir"].get<std::string>()));
  // The directory name joins project, version, architecture, bundle and batch. The fake numbers
  // its tables from 0, so _1 belongs to the second of t2's two trace files.
  EXPECT_TRUE(fs::exists(tree.out + "/proj_v1_cm_b1_t2/trace32_t2_1.csv"));
  EXPECT_NE(o.err.find("Batch: t1. Config: 0"), std::string::npos);
  EXPECT_NE(o.err.find("Processed data: \"" + tree.out + "/proj_v1_cm_b1_t2/\""), std::string::npos) << o.err;
  // A batch without errors leaves no error log.
  EXPECT_FALSE(fs::exists(tree.out + "/log_t1"));
  auto scans = tree.calls("scan_project");
  ASSERT_FALSE(scans.empty());
  EXPECT_EQ(scans[0]["include_traces"], (json{tree.traces() + "/t1/", tree.traces() + "/t2/"}));
}

TEST_F(Halvern, FailingBatchesAreLoggedAndAllFailingFailsTheRun) {
  tree.batch("t1", 1);
  tree.batch("t2", 1);
  // The worker for t2 throws, and its message lands in that batch's own log. The run still returns
  // 0 because t1 succeeded; once both batches fail it returns 1.
  setenv("HALVERN_FAKE_FAIL", "t2", 1);
  Outcome some = process();
  EXPECT_EQ(some.code, 0) << some.err;
  EXPECT_NE(read_file(tree.out + "/log_t2").find(" | E | _process_traces:"), std::string::npos);
  EXPECT_NE(read_file(tree.out + "/log_t2").find("| Processing traces failed. Error: fake failure of t2\n"),
            std::string::npos);
  EXPECT_NE(some.err.find("Processing traces failed for 1 of 2 batches."), std::string::npos) << some.err;
  setenv("HALVERN_FAKE_FAIL", "t1,t2", 1);
  Outcome all = process();
  EXPECT_EQ(all.code, 1);
  EXPECT_NE(all.err.find("Processing traces failed for 2 of 2 batches."), std::string::npos) << all.err;
}

TEST_F(Halvern, KilledWorkerIsReportedAndFailsTheRun) {
  tree.batch("t1", 1);
  tree.batch("t2", 1);
  // The fake kills its process just when traces are processed, so the preparation, which runs in
  // the test process, is spared. Unlike a thrown failure, a killed worker makes the run return 1
  // even though t1 was finished.
  setenv("HALVERN_FAKE_CRASH", "t2", 1);
  Outcome o = process();
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("Worker for t2 was killed by signal 9"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Processing traces failed for 1 of 2 batches."), std::string::npos) << o.err;
  EXPECT_TRUE(fs::exists(tree.out + "/proj_v1_cm_b1_t1/trace32_t1_0.csv"));
}

TEST_F(Halvern, InterruptedRunStartsNoMoreBatchesAndFails) {
  for (const char* b : {"t1", "t2", "t3"}) tree.batch(b, 1);
  setenv("HALVERN_FAKE_INTERRUPT", "t1", 1);
  // With one job the batches run one after another, so t1 is the lone worker when it sends SIGINT
  // to its parent, this test process. The worker then carries on and writes its table, which
  // leaves t2 and t3 as the 2 of 3.
  Outcome o = process({}, "b1", "1");
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("Interrupted. 2 of 3 batches failed or were not run."), std::string::npos) << o.err;
  // The batch that was running finished; the others never started.
  EXPECT_TRUE(fs::exists(tree.out + "/proj_v1_cm_b1_t1/trace32_t1_0.csv"));
  EXPECT_FALSE(fs::exists(tree.out + "/proj_v1_cm_b1_t2"));
  EXPECT_EQ(tree.calls().size(), 2u);  // the preparation and t1
}

TEST_F(Halvern, NoBatchesAndNoConfigurations) {
  // The traces directory exists but is empty. That is reported without failing the run, and the
  // output directory is not even created.
  fs::create_directories(tree.traces());
  Outcome none = process();
  EXPECT_EQ(none.code, 0);
  EXPECT_NE(none.err.find("No traces found in path: LocalFile(path='" + tree.traces() + "')"), std::string::npos)
      << none.err;
  EXPECT_FALSE(fs::exists(tree.out));
  tree.batch("t1", 1);
  Outcome filtered = process({"--include-traces", "zz"});
  EXPECT_NE(filtered.err.find("No traces found in path"), std::string::npos);
  // A batch directory without trace files is no configuration of the scanner.
  tree.batch("t0", 0, "b2");
  // The batch is found by name here, unlike in the cases above, but the scan yields no
  // configuration for it. The message therefore differs.
  Outcome noconf = process({}, "b2");
  EXPECT_NE(
      noconf.err.find("Processing data failed. No relevant configs found for Project: proj, Version: v1 and Arch: cm"),
      std::string::npos)
      << noconf.err;
}

TEST_F(Halvern, PostProcessingRunsWithoutShellAndStopsTheMoveOnFailure) {
  tree.batch("t1", 1);
  std::string script = tree.dir / "pp.py";
  // The script checks the order of its arguments and writes the folder name to the output file. It
  // reads a marker file to decide between success and failure, so both runs can use the same
  // command.
  write_file(script,
             "import sys\n"
             "a = sys.argv[1:]\n"
             "assert a[0] == '--input_folder' and a[2] == '--output_file'\n"
             "if 'fail' in open('" +
                 (tree.dir / "marker") +
                 "').read(): sys.stderr.write('bad data'); sys.exit(2)\n"
                 "open(a[3], 'w').write(a[1])\n");
  write_file(tree.dir / "marker", "ok");
  std::string target = tree.dir / "target";
  fs::create_directories(target);
  Outcome ok = process({"-p", script, "-pp", "/usr/bin/python3", "--transfer-target", target});
  ASSERT_EQ(ok.code, 0) << ok.err;
  // The move comes after the post-processing and takes the whole batch directory, so the new file
  // arrives with it and nothing stays in the output.
  EXPECT_TRUE(fs::exists(target + "/proj_v1_cm_b1_t1/unique_segments_t1.csv"));
  EXPECT_FALSE(fs::exists(tree.out + "/proj_v1_cm_b1_t1"));
  std::string cmd = "post-processing: /usr/bin/python3 " + script + " --input_folder " + tree.out +
                    "/proj_v1_cm_b1_t1/ --output_file " + tree.out + "/proj_v1_cm_b1_t1/unique_segments_t1.csv";
  EXPECT_NE(ok.err.find(cmd), std::string::npos) << ok.err;

  // Clears the target first, because a batch directory already there would make the move fail for
  // a reason of its own.
  fs::remove_all(target + "/proj_v1_cm_b1_t1");
  write_file(tree.dir / "marker", "fail");
  Outcome bad = process({"-p", script, "-pp", "/usr/bin/python3", "--transfer-target", target});
  EXPECT_EQ(bad.code, 1);
  // The script's standard error is added to the message in the batch log. As the sole batch
  // failed, the run returns 1, and its tables stay in the output directory for another try.
  EXPECT_NE(read_file(tree.out + "/log_t1").find("Post processing of traces failed for t1. bad data"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(tree.out + "/proj_v1_cm_b1_t1/trace32_t1_0.csv"));
  EXPECT_FALSE(fs::exists(target + "/proj_v1_cm_b1_t1"));
}

TEST_F(Halvern, TransferTargets) {
  tree.batch("t1", 1);
  std::string target = tree.dir / "target";
  // The target already holds a directory with the batch's name. The move fails instead of merging
  // or overwriting, and the tables remain in the output.
  fs::create_directories(target + "/proj_v1_cm_b1_t1");
  Outcome taken = process({"--transfer-target", target});
  EXPECT_NE(read_file(tree.out + "/log_t1").find("Processing traces failed. Error: "), std::string::npos);
  EXPECT_TRUE(fs::exists(tree.out + "/proj_v1_cm_b1_t1/trace32_t1_0.csv"));
  Outcome missing = process({"--transfer-target", tree.dir / "nowhere"});
  EXPECT_NE(missing.err.find("Location to move processed data: " + (tree.dir / "nowhere") + " is invalid"),
            std::string::npos);
  // An S3 target for local output is reported as unsupported, but the batches have run and the
  // exit code stays 0.
  Outcome s3 = process({"--transfer-target", "s3://bucket/x/"});
  EXPECT_EQ(s3.code, 0);
  EXPECT_NE(s3.err.find("Unsupported S3 file transfer target"), std::string::npos);
  // An S3 output cannot be moved to a local directory: refused before anything runs.
  fs::remove(tree.record);
  Outcome refused =
      run_cli({"-g", STANDIN, "process", "-t", tree.traces(), "-o", "s3://bucket/out", "--transfer-target", target});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(
      refused.err.find("  | Moving processed data from an S3 output to a local transfer target is not supported."),
      std::string::npos)
      << refused.err;
  EXPECT_TRUE(tree.calls().empty());
}

TEST_F(Halvern, SharedCoreSightOutputMovesOnceAfterAllBatches) {
  // CoreSight batches of a bundle write to one directory, whose name carries no batch. Moving it
  // after the first batch would take it away from the second, so there must be a single move once
  // both are done.
  tree.cs_batch("c1", 2);
  tree.cs_batch("c2", 1);
  std::string target = tree.dir / "target";
  fs::create_directories(target);
  Outcome o = process({"--transfer-target", target}, "cs");
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(fs::exists(target + "/proj_v1_cm_cs/"));
  EXPECT_FALSE(fs::exists(tree.out + "/proj_v1_cm_cs"));
  size_t moves = 0;
  // Stepping one past the start of a match keeps the search from finding the same message again.
  for (size_t at = 0; (at = o.err.find("Data moved successfully", at)) != std::string::npos; ++at) ++moves;
  EXPECT_EQ(moves, 1u) << o.err;
}

TEST_F(Halvern, MoveFallsBackToCopyAcrossFileSystems) {
  // /dev/shm is another file system than /tmp on most machines; where it is not, this is a rename.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir src("halvern-mv");
  fs::create_directories(src / "batch/sub");
  write_file(src / "batch/sub/f", "x");
  TempDir target_dir("halvern", "/dev/shm");
  const std::string& target = target_dir.path;
  // The trailing slash must not hide the directory's name: it still arrives as batch under the
  // target. Across file systems a rename fails, so the tree is copied and the source removed.
  detail::move_directory(src / "batch/", target);
  EXPECT_EQ(read_file(target + "/batch/sub/f"), "x");
  EXPECT_FALSE(fs::exists(src / "batch"));
  // The directory would be moved onto itself, which counts as a target that is already taken.
  EXPECT_THROW(detail::move_directory(target + "/batch", target), std::exception);
}

// ---------------------------------------------------------------------------- cache

TEST_F(Halvern, CacheMakesOneTaskPerElf) {
  tree.elf("a.elf");
  tree.elf("b.elf");
  Outcome o = run_cli({"-j", "2", "cache", tree.bins, "--full"});
  ASSERT_EQ(o.code, 0) << o.err;
  auto calls = tree.calls();
  ASSERT_EQ(calls.size(), 2u);
  std::set<std::string> elfs;
  for (const auto& c : calls) {
    ASSERT_EQ(c["include_elfs"].size(), 1u);
    elfs.insert(c["include_elfs"][0].get<std::string>());
    // The braces build the array [0], not the number 0, which matches the list of configuration
    // numbers in the record.
    EXPECT_EQ(c["config_numbers"], json{0});
    EXPECT_EQ(c["output"], "");
    EXPECT_EQ(c["tornel"], "");
    // This follows from --full; the cache run below without that option records false. The output
    // and decoder are empty, since caching decodes no traces.
    EXPECT_EQ(c["recache"], true);
    EXPECT_EQ(c["recache_lite"], true);
    EXPECT_EQ(c["keep_temp"], false);
    EXPECT_EQ(c["raise_exception"], true);
    EXPECT_EQ(c["analyse"], false);
    EXPECT_NE(c["pid"], ::getpid());
  }
  EXPECT_EQ(elfs, (std::set<std::string>{tree.bins + "/a.elf", tree.bins + "/b.elf"}));
}

TEST_F(Halvern, CacheWithOneJobRunsInProcessWithTheIncludeList) {
  tree.elf("a.elf");
  Outcome o = run_cli({"-j", "1", "cache", tree.bins, "--include-elfs", "x,,y"});
  ASSERT_EQ(o.code, 0) << o.err;
  auto calls = tree.calls();
  ASSERT_EQ(calls.size(), 1u) << o.err;
  // One job needs no worker, so the call is made in the test process. The include list is then
  // passed on as given, with its empty piece and without being matched against the ELF files
  // present.
  EXPECT_EQ(calls[0]["pid"], ::getpid());
  EXPECT_EQ(calls[0]["include_elfs"], (json{"x", "", "y"}));
  EXPECT_EQ(calls[0]["recache"], false);
  // A job count of 0 is a number, so the parser accepts it and the run refuses it with 1.
  Outcome bad = run_cli({"-j", "0", "cache", tree.bins});
  EXPECT_EQ(bad.code, 1);
}

TEST_F(Halvern, CacheWithoutConfigurations) {
  // The directory exists but holds no ELF, which is reported with exit code 0. A directory that
  // does not exist is an error, as the next test shows.
  fs::create_directories(tree.dir.path + "/root/proj/v9/cm/Bins");
  Outcome o = run_cli({"cache", tree.dir.path + "/root/proj/v9/cm/Bins"});
  EXPECT_EQ(o.code, 0);
  EXPECT_NE(o.err.find("Caching data failed. No relevant configs found for Project: LocalFile(path='" + tree.dir.path +
                       "/root/proj/v9/cm/Bins'), Version: v9 and Arch: cm"),
            std::string::npos)
      << o.err;
}

TEST_F(Halvern, MissingProjectIsAnError) {
  const std::string missing = tree.dir.path + "/root/proj/v9/cm/Bins";
  for (bool status : {false, true}) {
    std::vector<std::string> args{"cache", missing};
    if (status) args.push_back("--status");
    Outcome o = run_cli(args);
    EXPECT_EQ(o.code, 1) << status;
    EXPECT_NE(
        o.err.find(" | E | run:") != std::string::npos && o.err.find("  | Project bins not found: " + missing + "\n"),
        std::string::npos)
        << o.err;
    EXPECT_TRUE(tree.calls().empty());
    // The location must be checked before something is written below it, such as the status file,
    // or a mistyped path would leave a new directory behind.
    EXPECT_FALSE(fs::exists(tree.dir.path + "/root/proj/v9"));
  }
}

// ---------------------------------------------------------------------------- status

TEST_F(Halvern, ProcessingStatus) {
  tree.batch("t1", 3);
  tree.batch("t2", 3);
  std::string d1 = tree.out + "/proj_v1_cm_b1_t1/", d2 = tree.out + "/proj_v1_cm_b1_t2/";
  fs::create_directories(d1);
  fs::create_directories(d2);
  for (int i = 0; i < 3; ++i) {
    write_file(d1 + "trace32_t1_" + std::to_string(i) + ".csv", "");
    write_file(d2 + "trace32_t2_" + std::to_string(i) + ".csv", "");
  }
  // Lacks the trace32 prefix, so it must not count as a fourth table for t1.
  write_file(d1 + "other.csv", "");
  Outcome good = process({"--status"});
  EXPECT_NE(good.err.find("Status: \xe2\x9c\x93"), std::string::npos) << good.err;
  EXPECT_EQ(read_file(tree.out + "/status.csv"), "trace,diff\r\n");
  fs::remove(d2 + "trace32_t2_0.csv");
  write_file(d1 + "trace32_t1_9.csv", "");
  Outcome bad = process({"--status"});
  EXPECT_NE(bad.err.find("Status: x"), std::string::npos);
  // The difference is the number of trace files minus the number of tables found. For t1 that is 3
  // - 4 = -1 and for t2 it is 3 - 2 = 1. Batches whose numbers agree get no row, so a good status
  // file has just its header.
  EXPECT_EQ(read_file(tree.out + "/status.csv"),
            "trace,diff\r\n" + tree.traces() + "/t1/,-1\r\n" + tree.traces() + "/t2/,1\r\n");
  EXPECT_TRUE(tree.calls().empty());
}

TEST_F(Halvern, ProcessingStatusOfSharedCoreSightOutput) {
  tree.cs_batch("c1", 2);
  tree.cs_batch("c2", 1);
  std::string d = tree.out + "/proj_v1_cm_cs/";
  fs::create_directories(d);
  // In a shared directory the tables are told apart by the batch name within the file name. Here
  // c1 has two for its two flags and c2 has one; removing the latter gives 1 - 0 = 1 for c2.
  for (const char* n : {"trace32_c1_a.csv", "trace32_c1_b.csv", "trace32_c2_a.csv"}) write_file(d + n, "");
  Outcome good = process({"--status"}, "cs");
  EXPECT_NE(good.err.find("Status: \xe2\x9c\x93"), std::string::npos) << good.err;
  fs::remove(d + "trace32_c2_a.csv");
  Outcome bad = process({"--status"}, "cs");
  EXPECT_NE(bad.err.find("Status: x"), std::string::npos);
  EXPECT_EQ(read_file(tree.out + "/status.csv"), "trace,diff\r\n" + tree.traces("cs") + "/c2/,1\r\n");
  fs::remove_all(tree.out);
  Outcome none = process({"--status"}, "cs");
  EXPECT_NE(none.err.find("Status check failed. Output dir: " + tree.out + " does not exist."), std::string::npos);
}

TEST_F(Halvern, CacheStatus) {
  tree.elf("a.elf");
  tree.elf("b.elf", "/sub");
  // A debug file beside the ELF is not an entry of its own and must not turn up in the status
  // rows.
  tree.elf("a.elf.debug");
  Outcome nocache = run_cli({"-l", "info", "cache", "--status", tree.bins});
  EXPECT_NE(nocache.err.find("Status check failed. No cache found. Expected loc: " + tree.bins + "/.cache/"),
            std::string::npos)
      << nocache.err;
  fs::create_directories(tree.bins + "/.cache/vorrel");
  // Run without the info level, so this message has to show at the default one. The two cache
  // directories are checked separately, and no status file is written until both exist.
  Outcome nocfg = run_cli({"cache", "--status", tree.bins});
  EXPECT_NE(nocfg.err.find("No control-flow-graphs cache found. Expected loc: " + tree.bins + "/.cache/cfg/"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(tree.bins + "/status.csv"));
  fs::create_directories(tree.bins + "/.cache/cfg");
  std::string name = pellam::utility::gen_vorrel_file(tree.bins + "/a.elf", "armcortexm", false);
  write_file(tree.bins + "/.cache/vorrel/" + name + ".done", "");
  // Each directory of ELFs has its own cache.
  fs::create_directories(tree.bins + "/sub/.cache/vorrel");
  fs::create_directories(tree.bins + "/sub/.cache/cfg");
  // The ELF in sub is a byte copy of a.elf, and the cache names made from a.elf serve it too. Its
  // symbol, variable and graph files are now present in its own cache, so it gets no row below.
  for (const char* s : {".sym", ".var"}) write_file(tree.bins + "/sub/.cache/vorrel/" + name + s, "");
  write_file(tree.bins + "/sub/.cache/cfg/" + pellam::utility::gen_cfg_file(tree.bins + "/a.elf"), "");
  Outcome partial = run_cli({"-l", "info", "cache", "--status", tree.bins});
  EXPECT_NE(partial.err.find("Status: x"), std::string::npos) << partial.err;
  // The .done file alone makes the cfg column True for a.elf, though its cfg directory is empty.
  // It does not stand for the symbol file, whose absence makes the status fail.
  EXPECT_EQ(read_file(tree.bins + "/status.csv"), "elf,cfg,sym,var\r\n" + tree.bins + "/a.elf,True,False,False\r\n");
  // What a cache run writes (no variable file: it runs without the full analysis) is complete.
  write_file(tree.bins + "/.cache/vorrel/" + name + ".sym", "");
  Outcome good = run_cli({"-l", "info", "cache", "--status", tree.bins});
  EXPECT_NE(good.err.find("Status: \xe2\x9c\x93"), std::string::npos);
  EXPECT_EQ(read_file(tree.bins + "/status.csv"), "elf,cfg,sym,var\r\n");
}

// ---------------------------------------------------------------------------- end to end

TEST(HalvernEndToEnd, ProcessAndStatusWithTheRealScannerAndDecoderStandIn) {
  Tree tree;
  tree.elf("cm.elf");
  tree.batch("t1", 1);
  tree.batch("t2", 2);
  fs::create_directories(tree.bins + "/.cache");
  // Set in the environment so that the programs started below inherit it, and removed at the end
  // so that later tests do not.
  setenv("PELLAM_VORREL_CACHE_DIR", (tree.dir / "cache").c_str(), 1);
  using pellam::test::halvern::run_program;
  auto r = run_program({"-j", "2", "-g", STANDIN, "process", "-t", tree.traces(), "-o", tree.out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The real tables are named after the trace file, run1.ad, and not by batch and number as the
  // fake names them.
  EXPECT_TRUE(fs::exists(tree.out + "/proj_v1_cm_b1_t2/trace32_full_run1.csv")) << r.err;
  EXPECT_GT(read_file(tree.out + "/proj_v1_cm_b1_t1/trace32_full_run0.csv").size(), 100u);
  auto s = run_program({"-l", "info", "-g", STANDIN, "process", "--status", "-t", tree.traces(), "-o", tree.out});
  EXPECT_NE(s.err.find("Status: \xe2\x9c\x93"), std::string::npos) << s.err;
  EXPECT_EQ(read_file(tree.out + "/status.csv"), "trace,diff\r\n");

  auto c = run_program({"-j", "2", "cache", tree.bins});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  std::string name = pellam::utility::gen_vorrel_file(tree.bins + "/cm.elf");
  EXPECT_TRUE(fs::exists(tree.bins + "/.cache/vorrel/" + name + ".sym")) << c.err;
  auto cs = run_program({"-l", "info", "cache", "--status", tree.bins});
  EXPECT_EQ(cs.exit_code, 0) << cs.err;
  // A header without rows means that the cache run left no ELF incomplete by the status check's
  // own rules.
  EXPECT_EQ(read_file(tree.bins + "/status.csv"), "elf,cfg,sym,var\r\n");
  unsetenv("PELLAM_VORREL_CACHE_DIR");
}

// A fresh tree: nothing made by hand, the cache run alone makes the cache the status reads.
TEST(HalvernEndToEnd, CacheThenStatusOnAFreshTree) {
  Tree tree;
  tree.elf("cm.elf");
  setenv("PELLAM_VORREL_CACHE_DIR", (tree.dir / "cache").c_str(), 1);
  using pellam::test::halvern::run_program;
  auto c = run_program({"-j", "1", "cache", tree.bins});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  auto cs = run_program({"-l", "info", "cache", "--status", tree.bins});
  EXPECT_EQ(cs.exit_code, 0) << cs.err;
  EXPECT_NE(cs.err.find("Status: \xe2\x9c\x93"), std::string::npos) << cs.err;
  EXPECT_EQ(read_file(tree.bins + "/status.csv"), "elf,cfg,sym,var\r\n");
  unsetenv("PELLAM_VORREL_CACHE_DIR");
}

}  // namespace
