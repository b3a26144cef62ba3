// The project scanner, its rows, listing and YAML export, and batch runs of tresk, on a
// project tree built here (local, and the same tree in a local S3 server).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "common/test_util.h"
#include "drisket/s3_server.h"
#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/tresk/tresk.h"
#include "pellam/service/vorrel/wendrel/internal.h"
#include "pellam/service/vorrel/wendrel/wendrel.h"
#include "wendrel/project_tree.h"

namespace fs = std::filesystem;
using namespace pellam::wendrel;
using pellam::test::read_file;
using pellam::test::TempDir;
using pellam::test::write_file;
using pellam::test::wendrel::build_tree;
using pellam::test::wendrel::put;
using pellam::test::wendrel::upload_tree;
using ::testing::HasSubstr;

namespace {

// The path must name an existing file wherever the bulk export is called, because that refuses an
// empty or missing tornel path before it looks at the rows.
std::string standin() { return std::string(PELLAM_SOURCE_DIR) + "/tools/tornel-standin"; }

// Gives the first match, or null when there is none. The pointer points into rows, so rows must
// outlive it. With an empty trace name the identifier alone decides, and a row without a trace can
// match. CoreSight identifiers carry no trace name: c1 and c2 both have "p1_rel1_cm_cs/", so a
// caller who needs a certain one must pass the name as well.
const FlatConfig* row_of(const std::vector<FlatConfig>& rows, const std::string& id, const std::string& trace = "") {
  for (const auto& r : rows)
    if (r.unique_identifier() == id && (trace.empty() || (r.trace && r.trace->name == trace))) return &r;
  return nullptr;
}

// Joins identifier and trace name, as in "p1_rel1_cm_cs/" + "c1", and puts "-" for a row without a
// trace. Sorting makes comparisons independent of the order in which the scan lists directories.
std::vector<std::string> ids(const std::vector<FlatConfig>& rows) {
  std::vector<std::string> v;
  for (const auto& r : rows) v.push_back(r.unique_identifier() + (r.trace ? r.trace->name : "-"));
  std::sort(v.begin(), v.end());
  return v;
}

// Gives a test its own copy of the project tree, its own cache directory and a captured log, so
// tests can change files and read log lines without affecting one another.
class WendrelTree : public ::testing::Test {
 protected:
  void SetUp() override {
    build_tree(dir.path + "/root");
    root = dir.path + "/root";
    // The last argument makes setenv replace a value that is already there, so a cache directory
    // from the environment or from an earlier test is not used.
    setenv("PELLAM_VORREL_CACHE_DIR", (dir / "cache").c_str(), 1);
    set_logger(log.logger);
  }
  // The captured log is a member and goes away with the fixture, so the module gets its ordinary
  // logger back first.
  void TearDown() override { set_logger(pellam::support::get_logger("wendrel")); }
  // Declared before the other members, so it is destroyed after them.
  TempDir dir{"wendrel-test"};
  std::string root;
  pellam::test::CapturedLog log;
};

}  // namespace

TEST_F(WendrelTree, ScanKeepsUsableBundlesAndLogsEveryDrop) {
  auto rows = scan(root, false);
  // Of the six bundles in the tree four give rows: dumps and tm one each, t32 one per trace, cs
  // one per capture, six rows in all. The bundles half and empty are dropped, as is everything
  // under p2. Except for CoreSight the trace name is part of the identifier.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"p1_rel1_a64_dumps_t1/t1", "p1_rel1_a64_tm_t1/t1", "p1_rel1_cm_cs/c1",
                                                 "p1_rel1_cm_cs/c2", "p1_rel1_cm_t32_t1/t1", "p1_rel1_cm_t32_t2/t2"}));
  const auto* t2 = row_of(rows, "p1_rel1_cm_t32_t2/");
  ASSERT_TRUE(t2);
  std::string c = root + "/p1/rel1/cm";
  // Sorted copies are compared, since the order of the files found is not part of what is checked.
  // The ELF below .cache and the file cm.map must not appear.
  std::vector<std::string> bins = t2->architecture->bins;
  std::sort(bins.begin(), bins.end());
  EXPECT_EQ(bins, (std::vector<std::string>{c + "/Bins/cm.elf", c + "/Bins/sub/cm_copy.elf"}));
  EXPECT_EQ(t2->architecture->arch, "armcortexm");
  EXPECT_TRUE(t2->architecture->bare);
  std::vector<std::string> files = t2->trace->files;
  std::sort(files.begin(), files.end());
  // Both ".ad" files belong to one row, while notes.txt beside them is left out.
  EXPECT_EQ(files, (std::vector<std::string>{c + "/Data/t32/traces/t2/a.ad", c + "/Data/t32/traces/t2/b.ad"}));
  EXPECT_EQ(t2->trace->path, c + "/Data/t32/traces/t2");
  EXPECT_FALSE(t2->bundle->coresight);
  const auto* cs = row_of(rows, "p1_rel1_cm_cs/");
  EXPECT_TRUE(cs->bundle->coresight);
  // For CoreSight the entry in files is the capture's directory "cap", not the core0.ptrace inside
  // it.
  EXPECT_EQ(cs->trace->files, std::vector<std::string>{cs->trace->path + "/cap"});

  std::string a = root + "/p1/rel1/a64/Data";
  const auto* dumps = row_of(rows, "p1_rel1_a64_dumps_t1/");
  EXPECT_EQ(dumps->bundle->tasks_file, a + "/dumps/proc/target_qnx_tasks.txt");
  EXPECT_EQ(dumps->bundle->pmap_file, a + "/dumps/proc/target_processes.pmap.txt");
  EXPECT_EQ(dumps->bundle->mappings_file, a + "/dumps/proc/target_processes.mappings.txt");
  // The two sources of task data exclude each other here: dumps has its three process files and an
  // empty tasks_dir, tm has the directory.
  EXPECT_EQ(dumps->bundle->tasks_dir, "");
  EXPECT_EQ(row_of(rows, "p1_rel1_a64_tm_t1/")->bundle->tasks_dir, a + "/tm/tasks");
  // Rows of one bundle share its records.
  EXPECT_EQ(row_of(rows, "p1_rel1_cm_cs/", "c1")->bundle, row_of(rows, "p1_rel1_cm_cs/", "c2")->bundle);

  auto debug = log.lines("debug");
  // The last three messages form a chain: x has neither bins nor bundles, which leaves rel1
  // without architectures, which in turn leaves p2 without versions. A superset is asked for
  // because other debug lines may be logged too.
  EXPECT_THAT(
      debug, ::testing::IsSupersetOf(
                 {"discarding: " + a + "/half/. inconsistent maps", "discarding: " + a + "/empty/. no traces",
                  "discarding: " + root + "/p2/rel1/x/. no bins or buns",
                  "discarding: " + root + "/p2/rel1/. no architectures", "discarding: " + root + "/p2/. no versions"}));
  // The stray file lies directly in traces/ and so belongs to no trace directory. It yields a
  // warning and no row.
  EXPECT_THAT(log.lines("warning"), ::testing::Contains("trace file at the root: " + c + "/Data/t32/traces/stray.ad"));
}

// With the second argument of scan set, the bundles that the plain scan discards stay in the
// result. A bundle without traces then becomes a row whose trace is null, and listing and export
// must cope with that.
TEST_F(WendrelTree, ShowAllListsEverythingAndTracelessRowsListAndExport) {
  auto rows = scan(root, true);
  const FlatConfig* empty = row_of(rows, "p1_rel1_a64_empty/");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->trace);
  EXPECT_TRUE(row_of(rows, "p1_rel1_a64_half_t1/"));
  // The rows are flat, so the nested projects are taken from the Scanner itself to look at p2.
  Scanner all(root, true);
  auto projects = all.scan();
  auto p2 = std::find_if(projects.begin(), projects.end(), [](const Project& p) { return p.name == "p2"; });
  ASSERT_NE(p2, projects.end());
  ASSERT_EQ(p2->vers.size(), 1u);
  // The directory x has no config.ini, so its architecture name is empty and its bare-metal flag
  // false, the same defaults that parse_config gives for a missing file.
  EXPECT_EQ(p2->vers[0].arcs[0], (Architecture{"x", root + "/p2/rel1/x", {}, {}, "", false}));
  // Listing and export of the trace-less row.
  std::string table = format_configurations({*empty});
  EXPECT_THAT(table, HasSubstr("empty"));
  // An empty file name makes the export write to its default name in the current directory, so the
  // test moves into its temporary directory first.
  pellam::test::Chdir here(dir.path);
  std::ostringstream out;
  export_configuration(*empty, "/t", "", out);
  // The default name is the identifier with its closing "/" replaced by ".yml". No trace name
  // follows "empty" because there is no trace.
  EXPECT_TRUE(fs::exists(dir / "p1_rel1_a64_empty.yml"));
  // Two scans of an unchanged tree give equal rows.
  EXPECT_EQ(scan(root, true), rows);
}

TEST_F(WendrelTree, IncludeTracesSelectsByListedUri) {
  std::string t1 = root + "/p1/rel1/cm/Data/t32/traces/t1/";
  // The project starts with no versions. scan_project fills this same object in, and the rows
  // point to it, which the checks on rows[0].project and project->vers rely on.
  auto project = std::make_shared<Project>(Project{"p1", root + "/p1/", {}});
  auto rows = scan_project(false, project, std::nullopt, std::vector<std::string>{t1});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].unique_identifier(), "p1_rel1_cm_t32_t1/");
  EXPECT_EQ(rows[0].project, project);
  EXPECT_FALSE(project->vers.empty());
  // Without the trailing "/" nothing matches; no warning for the stray file when selecting.
  log.out.str("");
  // The selection compares whole strings, so cutting off the last character is enough to lose the
  // match.
  EXPECT_TRUE(
      scan_project(false, project, std::nullopt, std::vector<std::string>{t1.substr(0, t1.size() - 1)}).empty());
  EXPECT_TRUE(log.lines("warning").empty());
  // The cache mode: every bundle once, without traces.
  auto cache_rows = scan_project(true, project, std::nullopt, std::vector<std::string>{});
  // Six are the bundles of p1: t32 and cs under cm, and dumps, tm, half and empty under a64. The
  // inconsistent and the empty one count here too.
  EXPECT_EQ(cache_rows.size(), 6u);
  for (const auto& r : cache_rows) EXPECT_FALSE(r.trace);
}

// Key names match in any case, the section name does not: "[Trace]" is ignored as a whole, just as
// "[other]" is. A missing key leaves its default, and a word that is no boolean is an error, not
// false.
TEST(WendrelConfig, ConfigIniRules) {
  TempDir d("wendrel-ini");
  struct Case {
    const char* text;
    // Not looked at when error is set.
    ArchitectureConfig want;
    const char* error;
  } cases[] = {
      {"[trace]\nArchitecture = aarch64\nbaremetal = Yes\n", {"aarch64", true}, nullptr},
      {"[trace]\nBAREMETAL = off\n", {"", false}, nullptr},
      {"[Trace]\nArchitecture = x86\nBaremetal = 1\n", {"", false}, nullptr},
      {"[other]\nArchitecture = x86\n", {"", false}, nullptr},
      {"[trace]\nBaremetal = maybe\n", {}, "Not a boolean: maybe"},
  };
  for (const auto& c : cases) {
    write_file(d / "config.ini", c.text);
    if (c.error) {
      EXPECT_THAT([&] { Scanner::parse_config(d / "config.ini"); },
                  ::testing::ThrowsMessage<ValueError>(HasSubstr(c.error)))
          << c.text;
    } else {
      EXPECT_EQ(Scanner::parse_config(d / "config.ini"), c.want) << c.text;
    }
  }
  // A missing file is no error and gives the same result as an empty configuration.
  EXPECT_EQ(Scanner::parse_config(d / "missing.ini"), ArchitectureConfig{});
}

TEST(WendrelRows, SizesAndTable) {
  struct {
    int64_t size;
    const char* text;
  } sizes[] = {{0, "0 B"},        {1024, "1024 B"},        {1025, "1.00 KB"},
               {1536, "1.50 KB"}, {1048576, "1024.00 KB"}, {1073741825, "1.00 GB"}};
  for (const auto& s : sizes) EXPECT_EQ(get_formatted_size_string(s.size), s.text);

  TempDir d("wendrel-rows");
  put(d / "cap/data.bin", std::string(2048, 'x'));
  put(d / "cap/run.flag", "x");
  put(d / "cap/run.flag.metadata", "x");
  fs::create_directories(d / "cap/sub");
  // Files in sub-directories do not count towards the size of a trace directory. The table shows
  // 2.00 KB for cap, from the 2048 bytes of data.bin; with this file it would be 11.77 KB.
  put(d / "cap/sub/big", std::string(10000, 'x'));
  put(d / "one.ad", std::string(1024, 'x'));
  auto p = std::make_shared<Project>(Project{"p", "/p", {}});
  auto v = std::make_shared<Version>(Version{"rel1", "/p/rel1", {}});
  auto a = std::make_shared<Architecture>(Architecture{"arm", "/p/rel1/arm", {}, {}, "", false});
  auto b = std::make_shared<Bundle>(Bundle{"b", "/b", {}, "", "", "", "", false});
  auto cs = std::make_shared<Bundle>(Bundle{"bundle-with-a-long-name", "/c", {}, "", "", "", "", true});
  // The rows cover the ways a size is made up. A directory counts as one file. One S3 file turns
  // the whole sum into "N/A", although the size of one.ad is known. The missing gone.ad counts as
  // a file but adds no bytes, so the row shows 2 files and 1024 B. Without a trace the last three
  // cells stay blank.
  std::vector<FlatConfig> rows{
      {p, v, a, b, std::make_shared<Trace>(Trace{"t", "/t", {d / "cap"}})},
      {p, v, a, b, std::make_shared<Trace>(Trace{"t2", "/t2", {d / "one.ad", "s3://bkt/x.ad"}})},
      {p, v, a, cs, std::make_shared<Trace>(Trace{"c", "/c", {d / "one.ad", d / "gone.ad"}})},
      {p, v, a, cs, nullptr},
  };
  EXPECT_EQ(rows[0].unique_identifier(), "p_rel1_arm_b_t/");
  EXPECT_EQ(rows[2].unique_identifier(), "p_rel1_arm_bundle-with-a-long-name/");
  EXPECT_EQ(rows[3].unique_identifier(), "p_rel1_arm_bundle-with-a-long-name/");
  // Cells are right-aligned to the widest entry of their column. The check mark has three bytes in
  // UTF-8 but fills one column, so the padding has to count characters, not bytes.
  EXPECT_EQ(format_configurations(rows),
            " #   project   version   arch                    bundle   cs   trace   files      size \n"
            "--- --------- --------- ------ ------------------------- ---- ------- ------- ---------\n"
            " 0         p      rel1    arm                         b            t       1   2.00 KB \n"
            " 1         p      rel1    arm                         b           t2       2       N/A \n"
            " 2         p      rel1    arm   bundle-with-a-long-name    \u2713       c       2    1024 B \n"
            " 3         p      rel1    arm   bundle-with-a-long-name    \u2713                           \n");
  // Too wide a table wraps its widest cells within 200 columns.
  rows[0].project = std::make_shared<Project>(Project{std::string(300, 'q'), "/q", {}});
  std::istringstream lines(format_configurations(rows));
  int count = 0;
  // size() counts bytes, so a line with a check mark is two longer than its width in columns. The
  // extra 2 allows for that.
  for (std::string line; std::getline(lines, line); ++count) EXPECT_LE(line.size(), 200u + 2) << line;
  // Unwrapped, the table has six lines: heading, rule and four rows. More than six shows that the
  // long name was wrapped.
  EXPECT_GT(count, 6);
}

TEST_F(WendrelTree, ExportsAreAcceptedByTresk) {
  auto rows = scan(root, false);
  pellam::test::Chdir here(dir.path);
  std::string a = root + "/p1/rel1/a64";
  std::string c = root + "/p1/rel1/cm";
  std::ostringstream out;
  // A single export writes the tornel path as given and does not check that it exists, unlike
  // export_configurations.
  export_configuration(*row_of(rows, "p1_rel1_a64_tm_t1/"), "/opt/tornel", "", out);
  // The configuration is printed as JSON, and the file holds the same content as YAML. Settings
  // that are empty or false for this row, such as the process dumps, are left out. The export
  // names the directories that hold the ELFs, not the ELFs.
  EXPECT_EQ(out.str(),
            "exporting: p1_rel1_a64_tm_t1.yml\n{\n  \"tornel\": \"/opt/tornel\",\n  \"proc_map\": {\n"
            "    \"elf_dirs\": [\n      \"" +
                a + "/Bins\"\n    ],\n    \"task_maps_directory\": \"" + a +
                "/Data/tm/tasks\"\n  },\n  \"architecture\": \"aarch64\"\n}\n");
  EXPECT_EQ(read_file(dir / "p1_rel1_a64_tm_t1.yml"), "tornel: \"/opt/tornel\"\nproc_map:\n  elf_dirs:\n    - \"" + a +
                                                          "/Bins\"\n  task_maps_directory: \"" + a +
                                                          "/Data/tm/tasks\"\narchitecture: \"aarch64\"\n");
  out.str("");
  export_configuration(*row_of(rows, "p1_rel1_a64_tm_t1/"), "/opt/tornel", "", out);
  // A second export to the same name replaces the file, and a warning takes the place of the
  // "exporting: " line.
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("exporting: ")));
  EXPECT_THAT(log.lines("warning"), ::testing::Contains("overwriting: p1_rel1_a64_tm_t1.yml"));

  // Every kind of row: the file reads back as tresk's configuration and passes its checks.
  struct {
    std::string id;
    pellam::tresk::Config want;
  } cases[] = {
      {"p1_rel1_a64_dumps_t1/",
       {".",
        standin(),
        "aarch64",
        false,
        false,
        {{a + "/Bins"},
         a + "/Data/dumps/proc/target_qnx_tasks.txt",
         a + "/Data/dumps/proc/target_processes.pmap.txt",
         a + "/Data/dumps/proc/target_processes.mappings.txt",
         "",
         {}}}},
      {"p1_rel1_a64_tm_t1/",
       {".", standin(), "aarch64", false, false, {{a + "/Bins"}, "", "", "", a + "/Data/tm/tasks", {}}}},
      {"p1_rel1_cm_cs/",
       {".", standin(), "armcortexm", true, true, {{c + "/Bins", c + "/Bins/sub"}, "", "", "", "", {}}}},
      {"p1_rel1_cm_t32_t1/",
       {".", standin(), "armcortexm", true, false, {{c + "/Bins", c + "/Bins/sub"}, "", "", "", "", {}}}},
  };
  for (const auto& cs : cases) {
    const FlatConfig* row = row_of(rows, cs.id);
    ASSERT_TRUE(row) << cs.id;
    // All cases write to this one file, so an export must replace the content of the one before.
    std::string file = dir / "check.yml";
    export_configuration(*row, standin(), file, out);
    EXPECT_EQ(pellam::tresk::TraceDataProcessor::_load_config(file, true, dir / "work"), cs.want) << cs.id;
    pellam::tresk::RunParams p;
    p.config_path = file;
    // For the CoreSight row this is the capture directory, for the others an ".ad" file.
    p.trace_file = row->trace->files[0];
    p.out_full = dir / "dry";
    // A dry run is enough here, as the point is that tresk accepts the exported configuration
    // together with the trace.
    p.dryrun = true;
    p.log = log.logger;
    EXPECT_TRUE(pellam::tresk::process(p)) << cs.id << "\n" << read_file(file);
  }
}

TEST_F(WendrelTree, BulkExportChecksTornelAndNumbers) {
  auto rows = scan(root, false);
  pellam::test::Chdir here(dir.path);
  std::ostringstream out;
  // Row 0 is valid, so the error can come from the tornel path alone.
  EXPECT_THAT([&] { export_configurations(rows, {0}, "", out); },
              ::testing::ThrowsMessage<ValueError>("tornel path not set"));
  EXPECT_THAT([&] { export_configurations(rows, {0}, dir / "nope", out); },
              ::testing::ThrowsMessage<ValueError>("tornel file does not exist: " + dir / "nope"));
  EXPECT_THAT(
      [&] {
        // Six rows have the numbers 0 to 5, so 6 is the first one out of range. Numbers are
        // checked as their turn comes: row 0 has been exported by the time 6 is refused.
        // process_configurations differs and refuses the whole list beforehand.
        export_configurations(rows, {0, 6}, standin(), out);
      },
      ::testing::ThrowsMessage<ValueError>("invalid configuration number: 6"));
  EXPECT_TRUE(fs::exists(dir / default_export_name(rows[0])));
  EXPECT_THAT([&] { export_configurations(rows, {-1}, standin(), out); },
              ::testing::ThrowsMessage<ValueError>("invalid configuration number: -1"));
}

TEST_F(WendrelTree, BatchRunsTreskPerTraceFileAndLeavesTheLayout) {
  auto rows = scan(root, false);
  std::vector<int64_t> numbers;
  // The t32 row is looked up first so that numbers[0] is the row with two trace files, which the
  // later steps depend on.
  for (const char* id : {"p1_rel1_cm_t32_t2/", "p1_rel1_cm_cs/"})
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].unique_identifier() == id) numbers.push_back(static_cast<int64_t>(i));
  ASSERT_EQ(numbers.size(), 3u);  // t2, and both CoreSight rows sharing one identifier
  std::string out = dir / "out";
  // A file that was in the output directory before the run, to show that the run does not clear
  // it.
  put(out + "/keep.txt", "mine");
  BatchOptions o;
  o.tornel = standin();
  o.output = out;
  o.tresk_log = log.logger;
  BatchResult r = process_configurations(rows, numbers, o);
  EXPECT_TRUE(r.ok()) << ::testing::PrintToString(log.lines("error"));
  // Counts rows, not trace files: the t2 row has two files, so three rows stand for four traces.
  EXPECT_EQ(r.rows, 3);
  EXPECT_EQ(read_file(out + "/keep.txt"), "mine");
  // Both CoreSight rows write to one directory because they share an identifier. Their files begin
  // with the trace name, c1 or c2, and so do not collide.
  for (const char* f : {"YON/p1_rel1_cm_t32_t2/trace32_lite_a.csv", "YON/p1_rel1_cm_t32_t2/trace32_lite_b.csv",
                        "BRASK/p1_rel1_cm_t32_t2/trace32_full_a.csv", "BRASK/p1_rel1_cm_t32_t2/trace32_full_b.csv",
                        "BRASK/p1_rel1_cm_cs/trace32_full_c1_0.csv", "BRASK/p1_rel1_cm_cs/trace32_full_c2_0.csv",
                        "YON/p1_rel1_cm_cs/trace32_lite_c2_0.csv"})
    EXPECT_TRUE(fs::exists(out + "/" + f)) << f;
  // Without keep_temp the batch removes its temporary directory.
  EXPECT_FALSE(fs::exists(out + "/temp"));

  // With clean every trace run recreates its work and output directories; the row's
  // configuration lies outside them, so the second trace file of the row still runs.
  o.clean = true;
  o.keep_temp = true;
  EXPECT_TRUE(process_configurations(rows, {numbers[0]}, o).ok());
  EXPECT_TRUE(fs::exists(out + "/BRASK/p1_rel1_cm_t32_t2/trace32_full_b.csv"));
  // The run for b.ad recreated the output directory and so removed what the run for a.ad had
  // written.
  EXPECT_FALSE(fs::exists(out + "/BRASK/p1_rel1_cm_t32_t2/trace32_full_a.csv"));
  o.clean = false;
  o.keep_temp = false;
  // The run before kept its temporary files. They are removed so that the next run meets the lite
  // directory as the one thing left over.
  fs::remove_all(out + "/temp");

  // Again: the lite directories of the first run are not taken over without keep_temp; the
  // failure is counted and the other rows still run.
  log.out.str("");
  r = process_configurations(rows, {numbers[0]}, o);
  // The failed list holds the row's number as the caller gave it. A row that fails does not make
  // the call throw.
  EXPECT_EQ(r.failed, std::vector<int64_t>{numbers[0]});
  EXPECT_THAT(log.lines("error"), ::testing::Contains(HasSubstr("lite output directory exists: ")));
  o.keep_temp = true;
  // With keep_temp the existing lite directory is accepted. The number -1 is valid here, whereas
  // the bulk export refuses it.
  EXPECT_TRUE(process_configurations(rows, {numbers[0], -1}, o).ok());
  EXPECT_TRUE(fs::exists(out + "/temp/p1_rel1_cm_t32_t2/config.yml"));

  // Out-of-range numbers are refused before anything runs.
  EXPECT_THROW(process_configurations(rows, {0, 99}, o), IndexError);
}

TEST_F(WendrelTree, FailedRowsAreCountedAndTheProgramFails) {
  auto rows = scan(root, false);
  size_t t1 = 0;
  while (rows[t1].unique_identifier() != "p1_rel1_cm_t32_t1/") ++t1;
  BatchOptions o;
  // No such file exists, so the run of the row fails. The batch reports that in its result, while
  // the bulk export would throw.
  o.tornel = dir / "no-tornel";
  o.output = dir / "out";
  // Without function filtering there is one kind of output. It goes straight to out/ and the
  // identifier, with no YON or BRASK level between.
  o.filter_functions = false;
  o.temp_dir = dir / "tmp";
  put(dir / "tmp/mine.txt", "x");
  o.tresk_log = log.logger;
  BatchResult r = process_configurations(rows, {static_cast<int64_t>(t1)}, o);
  EXPECT_EQ(r.failed, std::vector<int64_t>{static_cast<int64_t>(t1)});
  // The row's output directory is there even though its run failed.
  EXPECT_TRUE(fs::exists(dir / "out/p1_rel1_cm_t32_t1"));
  EXPECT_FALSE(fs::exists(dir / "out/YON"));
  // The caller's temporary directory keeps its own files; the row's sub-directory is gone.
  EXPECT_TRUE(fs::exists(dir / "tmp/mine.txt"));
  EXPECT_FALSE(fs::exists(dir / "tmp/p1_rel1_cm_t32_t1"));

  testing::internal::CaptureStdout();
  // The row number comes from a scan without show-all, and the program must number its rows the
  // same way for -c to pick the same row.
  int status = run({root, "-c", std::to_string(t1), "-o", dir / "out2", "-g", dir / "no-tornel"});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  set_logger(log.logger);
}

// The scanner's empty answer for a missing root is its contract; the program, given a root by
// hand, says the path is wrong instead of printing an empty table with status 0.
TEST_F(WendrelTree, ProgramRefusesARootThatIsNoDirectory) {
  put(dir / "file.txt", "x");
  EXPECT_TRUE(scan(dir / "nosuch", false).empty());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir / "nosuch", "trace root directory not found: " + dir / "nosuch" + ": No such file or directory"},
      {dir / "file.txt", "trace root is not a directory: " + dir / "file.txt"},
  };
  for (const auto& [path, message] : cases) {
    // Both streams are captured apart, because the message must go to stderr while stdout stays
    // empty. GoogleTest allows one capture per stream at a time, so both are fetched before the
    // next case begins.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = run({path});
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1) << path;
    EXPECT_EQ(out, "") << path;
    EXPECT_THAT(err, HasSubstr(message)) << path;
  }
  set_logger(log.logger);
}

// Checks the paths alone; nothing is run or written.
TEST_F(WendrelTree, RowDirectories) {
  auto rows = scan(root, false);
  const FlatConfig& fc = *row_of(rows, "p1_rel1_cm_t32_t1/");
  BatchOptions o;
  o.output = "s3://bkt/out";
  RowDirs d = row_directories(fc, o);
  EXPECT_EQ(d.lite, "s3://bkt/out/YON/p1_rel1_cm_t32_t1/");
  EXPECT_EQ(d.full, "s3://bkt/out/BRASK/p1_rel1_cm_t32_t1/");
  EXPECT_EQ(d.temp, "");  // a system temporary directory, never a local "s3:" path
  o.output = "/o";
  o.filter_functions = false;
  d = row_directories(fc, o);
  EXPECT_EQ(d.lite, "");
  EXPECT_EQ(d.full, "/o/p1_rel1_cm_t32_t1/");
  // The temporary and work directories have no closing "/", unlike the lite and full ones.
  EXPECT_EQ(d.temp, "/o/temp/p1_rel1_cm_t32_t1");
  EXPECT_EQ(d.config, "/o/temp/p1_rel1_cm_t32_t1/config.yml");
  EXPECT_EQ(d.work, "/o/temp/p1_rel1_cm_t32_t1/work");
}

TEST_F(WendrelTree, S3TreeGivesTheSameRows) {
  pellam::testing::S3Server server({"wendrel-bucket"});
  // The prefix needs its closing "/", since upload_tree appends the relative paths to it directly.
  upload_tree(root, "s3://wendrel-bucket/root/");
  for (bool all : {false, true}) {
    auto local = scan(root, all);
    auto remote = scan("s3://wendrel-bucket/root/", all);
    // Asserted first because the loop below finds the local partner of a remote row by its
    // identifier.
    ASSERT_EQ(ids(remote), ids(local));
    // Paths map one to one; S3 directories keep their "/".
    auto to_local = [&](std::string s) {
      // An unset path must stay empty; the replacement would turn it into the root.
      if (s.empty()) return s;
      s.replace(0, std::string("s3://wendrel-bucket/root").size(), root);
      if (s.ends_with("/")) s.pop_back();
      return s;
    };
    for (const auto& r : remote) {
      // The trace name is needed to tell the CoreSight rows apart. For a row without a trace the
      // empty name leaves the match to the identifier.
      const FlatConfig* l = row_of(local, r.unique_identifier(), r.trace ? r.trace->name : "");
      ASSERT_TRUE(l);
      EXPECT_EQ(to_local(r.bundle->path), l->bundle->path);
      EXPECT_EQ(to_local(r.bundle->tasks_dir), l->bundle->tasks_dir);
      EXPECT_EQ(to_local(r.bundle->tasks_file), l->bundle->tasks_file);
      EXPECT_EQ(r.bundle->coresight, l->bundle->coresight);
      EXPECT_EQ(r.architecture->arch, l->architecture->arch);
      EXPECT_EQ(r.architecture->bare, l->architecture->bare);
      // Bins, and trace files below, are sorted on both sides, as S3 and the file system may list
      // them in different orders.
      std::vector<std::string> rb, lb = l->architecture->bins;
      for (const auto& b : r.architecture->bins) rb.push_back(to_local(b));
      std::sort(rb.begin(), rb.end());
      std::sort(lb.begin(), lb.end());
      EXPECT_EQ(rb, lb);
      if (r.trace) {
        std::vector<std::string> rf, lf = l->trace->files;
        for (const auto& f : r.trace->files) rf.push_back(to_local(f));
        std::sort(rf.begin(), rf.end());
        std::sort(lf.begin(), lf.end());
        EXPECT_EQ(rf, lf);
        if (r.bundle->coresight) {
          // The trace entry is a directory in S3, for which no size is worked out.
          EXPECT_EQ(get_total_file_size_str(r.trace.get()), "N/A");
        }
      }
    }
  }
  // A prefix that does not exist lists nothing.
  EXPECT_TRUE(scan("s3://wendrel-bucket/nothing/", true).empty());
}
