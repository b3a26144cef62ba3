// The program end to end over the scanner's own test project tree: the real scanner, tresk
// and the tornel stand-in, run as the user runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/test_util.h"
#include "halvern/program.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "wendrel/project_tree.h"

namespace fs = std::filesystem;
using pellam::test::read_file;
using pellam::test::TempDir;
using pellam::test::halvern::run_program;
using pellam::test::halvern::STANDIN;

namespace {

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// cache, cache --status, process and process --status over the Cortex-M architecture of the
// tree: Bins holds cm.elf with its .cache/ beside it, sub/cm_copy.elf without one, and a map
// that is no ELF; bundle t32 has batches t1 (one trace file) and t2 (two, and a note).
TEST(HalvernProjectTree, CacheThenProcessThenStatus) {
  TempDir dir("halvern-tree");
  std::string root = dir / "root";
  pellam::test::wendrel::build_tree(root);
  std::string package_cache = dir / "cache";
  setenv("PELLAM_VORREL_CACHE_DIR", package_cache.c_str(), 1);
  std::string bins = root + "/p1/rel1/cm/Bins";
  std::string traces = root + "/p1/rel1/cm/Data/t32/traces";
  std::string out = dir / "out";
  std::string name = pellam::utility::gen_vorrel_file(bins + "/cm.elf", "armcortexm", false);

  auto cache = run_program({"-j", "2", "cache", bins});
  ASSERT_EQ(cache.exit_code, 0) << cache.err;
  EXPECT_TRUE(fs::exists(bins + "/.cache/vorrel/" + name + ".sym")) << cache.err;
  // The copy in sub/ has no .cache/ of its own: its files go to the package's cache.
  EXPECT_TRUE(fs::exists(package_cache + "/vorrel/" + name + ".sym")) << cache.err;
  EXPECT_FALSE(fs::exists(bins + "/sub/.cache"));

  auto cache_status = run_program({"-l", "info", "cache", "--status", bins});
  EXPECT_EQ(cache_status.exit_code, 0) << cache_status.err;
  EXPECT_NE(cache_status.err.find("Status: \xe2\x9c\x93"), std::string::npos) << cache_status.err;
  // Both ELFs are found where the cache run put them, complete without the variable file
  // that a cache run does not ask for; the map is no ELF.
  EXPECT_EQ(read_file(bins + "/status.csv"), "elf,cfg,sym,var\r\n");

  auto process = run_program({"-j", "2", "-g", STANDIN, "process", "-t", traces, "-o", out});
  ASSERT_EQ(process.exit_code, 0) << process.err;
  // No batch failed, so no error log was written.
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"p1_rel1_cm_t32_t1", "p1_rel1_cm_t32_t2"}));
  // The three trace files are one capture: the same table each time, one row per executed
  // instruction (more than the 22 decoded records).
  std::string first = read_file(out + "/p1_rel1_cm_t32_t1/trace32_full_run.csv");
  EXPECT_GT(std::count(first.begin(), first.end(), '\n'), 22);
  EXPECT_EQ(read_file(out + "/p1_rel1_cm_t32_t2/trace32_full_a.csv"), first);
  EXPECT_EQ(read_file(out + "/p1_rel1_cm_t32_t2/trace32_full_b.csv"), first);

  struct Case {
    std::string remove;  // output table removed before the check
    std::string verdict, csv;
  };
  const std::vector<Case> cases = {
      {"", "Status: \xe2\x9c\x93", "trace,diff\r\n"},
      {"p1_rel1_cm_t32_t2/trace32_full_b.csv", "Status: x", "trace,diff\r\n" + traces + "/t2/,1\r\n"},
  };
  for (const auto& c : cases) {
    if (!c.remove.empty()) fs::remove(out + "/" + c.remove);
    auto status = run_program({"-l", "info", "-g", STANDIN, "process", "--status", "-t", traces, "-o", out});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.err.find(c.verdict), std::string::npos) << status.err;
    EXPECT_NE(status.err.find("Traces   : ['t1', 't2']"), std::string::npos) << status.err;
    EXPECT_EQ(read_file(out + "/status.csv"), c.csv) << c.remove;
  }
  unsetenv("PELLAM_VORREL_CACHE_DIR");
}

// The CoreSight bundle: both captures write into one output directory, which moves to the
// transfer target once, after both batches.
TEST(HalvernProjectTree, CoreSightBundleMovesItsSharedOutputOnce) {
  TempDir dir("halvern-tree-cs");
  std::string root = dir / "root";
  pellam::test::wendrel::build_tree(root);
  setenv("PELLAM_VORREL_CACHE_DIR", (dir / "cache").c_str(), 1);
  std::string traces = root + "/p1/rel1/cm/Data/cs/traces";
  std::string out = dir / "out", target = dir / "target";
  fs::create_directories(target);
  auto r = run_program(
      {"-j", "2", "-l", "info", "-g", STANDIN, "process", "-t", traces, "-o", out, "--transfer-target", target});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(out + "/p1_rel1_cm_cs"));
  std::vector<std::string> tables;
  for (const auto& n : names_in(target + "/p1_rel1_cm_cs"))
    if (n.starts_with("trace32_")) tables.push_back(n);
  EXPECT_EQ(tables, (std::vector<std::string>{"trace32_full_c1_0.csv", "trace32_full_c2_0.csv"})) << r.err;
  size_t moves = 0;
  for (size_t at = 0; (at = r.err.find("Data moved successfully to " + target, at)) != std::string::npos; ++at) ++moves;
  EXPECT_EQ(moves, 1u) << r.err;
  unsetenv("PELLAM_VORREL_CACHE_DIR");
}
