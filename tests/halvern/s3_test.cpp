// The program with the scanner's test project tree, the outputs and the status files in S3
// (a local s3rver): the real scanner, tresk and the tornel stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/test_util.h"
#include "halvern/program.h"
#include "drisket/s3_server.h"
#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "wendrel/project_tree.h"

namespace fs = std::filesystem;
using pellam::test::read_file;
using pellam::test::TempDir;
using pellam::test::halvern::run_program;
using pellam::test::halvern::STANDIN;
namespace drisket = pellam::drisket;

namespace {

const std::string ARCH = "s3://proj/root/p1/rel1/cm";
const std::string BINS = ARCH + "/Bins";
const std::string TRACES = ARCH + "/Data/t32/traces";

// The names of the objects and prefixes directly below an S3 prefix.
std::vector<std::string> listing(const std::string& prefix) {
  std::vector<std::string> v;
  for (const auto& e : drisket::Path::list_files(prefix)) v.push_back(e.name);
  std::sort(v.begin(), v.end());
  return v;
}

class HalvernS3 : public ::testing::Test {
 protected:
  // The set-up installs the server: a missing one fails every test here instead of skipping
  // them, which is what gtest does with an exception thrown from the suite's set-up.
  static void SetUpTestSuite() {
    try {
      server_ = new pellam::testing::S3Server({"proj"});
      local_ = new TempDir("halvern-s3");
      pellam::test::wendrel::build_tree(local_->path + "/root");
      pellam::test::wendrel::upload_tree(local_->path + "/root", "s3://proj/root/");
    } catch (const std::exception& e) {
      setup_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete local_;
    delete server_;
  }
  void SetUp() override {
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    server_->apply_env();
    setenv("PELLAM_VORREL_CACHE_DIR", (dir / "cache").c_str(), 1);
  }
  void TearDown() override { unsetenv("PELLAM_VORREL_CACHE_DIR"); }

  static pellam::testing::S3Server* server_;
  static TempDir* local_;
  static inline std::string setup_error_;
  TempDir dir{"halvern-s3-run"};
};
pellam::testing::S3Server* HalvernS3::server_ = nullptr;
TempDir* HalvernS3::local_ = nullptr;

}  // namespace

// The ELFs are listed and read from S3, the project cache and status.csv written back into
// Bins; the ELF in sub/ (no .cache/ of its own) is cached in the package's cache.
TEST_F(HalvernS3, CacheAndCacheStatus) {
  std::string name = pellam::utility::gen_vorrel_file(local_->path + "/root/p1/rel1/cm/Bins/cm.elf");
  auto cache = run_program({"-j", "2", "cache", BINS});
  ASSERT_EQ(cache.exit_code, 0) << cache.err;
  auto cached = listing(BINS + "/.cache/vorrel/");
  EXPECT_NE(std::find(cached.begin(), cached.end(), name + ".sym"), cached.end()) << cache.err;
  EXPECT_TRUE(fs::exists(dir / ("cache/vorrel/" + name + ".sym")));

  auto status = run_program({"-l", "info", "cache", "--status", BINS});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // Each ELF is downloaded for its name.
  EXPECT_NE(status.err.find("Copy. From: " + BINS + "/cm.elf. To: "), std::string::npos) << status.err;
  EXPECT_NE(status.err.find("Copy. From: " + BINS + "/sub/cm_copy.elf. To: "), std::string::npos) << status.err;
  // Both ELFs hold what a cache run writes (no variable file): the cache is complete.
  EXPECT_NE(status.err.find("Status: \xe2\x9c\x93"), std::string::npos) << status.err;
  EXPECT_EQ(drisket::read_text(BINS + "/status.csv"), "elf,cfg,sym,var\r\n");
}

// Trace files read from S3, trace tables uploaded below the output prefix under each batch's
// identifier, and the processing status written there.
TEST_F(HalvernS3, ProcessAndProcessingStatus) {
  std::string out = "s3://proj/out-ok/";
  auto process = run_program({"-j", "2", "-g", STANDIN, "process", "-t", TRACES, "-o", out});
  ASSERT_EQ(process.exit_code, 0) << process.err;
  EXPECT_EQ(listing(out + "p1_rel1_cm_t32_t1/"), (std::vector<std::string>{"symbols", "trace32_full_run.csv"}));
  EXPECT_EQ(listing(out + "p1_rel1_cm_t32_t2/"),
            (std::vector<std::string>{"symbols", "trace32_full_a.csv", "trace32_full_b.csv"}));
  // The same capture gives the same table as a local run of the same tree.
  std::string table = drisket::read_text(out + "p1_rel1_cm_t32_t1/trace32_full_run.csv");
  EXPECT_GT(std::count(table.begin(), table.end(), '\n'), 22);
  EXPECT_EQ(drisket::read_text(out + "p1_rel1_cm_t32_t2/trace32_full_b.csv"), table);

  auto good = run_program({"-l", "info", "-g", STANDIN, "process", "--status", "-t", TRACES, "-o", out});
  EXPECT_NE(good.err.find("Status: \xe2\x9c\x93"), std::string::npos) << good.err;
  EXPECT_EQ(drisket::read_text(out + "status.csv"), "trace,diff\r\n");
  ASSERT_TRUE(drisket::Path::rm(out + "p1_rel1_cm_t32_t2/trace32_full_a.csv"));
  auto bad = run_program({"-l", "info", "-g", STANDIN, "process", "--status", "-t", TRACES, "-o", out});
  EXPECT_NE(bad.err.find("Status: x"), std::string::npos) << bad.err;
  EXPECT_EQ(drisket::read_text(out + "status.csv"), "trace,diff\r\n" + TRACES + "/t2/,1\r\n");
}

// Failures end with a clear message and a non-zero status, and leave nothing half done.
TEST_F(HalvernS3, FailuresAreReportedAndFailTheRun) {
  std::string failing = dir / "failing-tornel";
  pellam::test::write_file(failing, "#!/bin/sh\necho 'decoder broke' >&2\nexit 3\n");
  fs::permissions(failing, fs::perms::owner_all);
  std::string target = dir / "target";
  fs::create_directories(target);
  struct Case {
    std::string what, tornel, output;
    std::vector<std::string> extra;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"output bucket missing",
       STANDIN,
       "s3://nobucket/out/",
       {},
       "  | An error occurred (NoSuchBucket) when calling the PutObject operation: The specified bucket does not "
       "exist"},
      {"S3 output moved to a local directory",
       STANDIN,
       "s3://proj/out-refused/",
       {"--transfer-target", target},
       "  | Moving processed data from an S3 output to a local transfer target is not supported."},
      {"every batch fails", failing, "s3://proj/out-failed/", {}, "Processing traces failed for 2 of 2 batches."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-j", "2", "-g", c.tornel, "process", "-t", TRACES, "-o", c.output};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run_program(args);
    EXPECT_EQ(r.exit_code, 1) << c.what << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << r.err;
  }
  EXPECT_TRUE(listing("s3://proj/out-refused/").empty());
  EXPECT_TRUE(fs::is_empty(target));
  // The batches' error logs are kept with the output.
  auto kept = listing("s3://proj/out-failed/");
  EXPECT_NE(std::find(kept.begin(), kept.end(), "log_t1"), kept.end());
  std::string log = drisket::read_text("s3://proj/out-failed/log_t2");
  EXPECT_NE(log.find("| E | _process_traces:"), std::string::npos) << log;
  EXPECT_NE(log.find("Processing traces failed. Error: tornel failed. code: 3\n"), std::string::npos) << log;
}
