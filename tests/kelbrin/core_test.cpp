// The core analysis reads the deps-info.json written here and names the providers of the
// executable's PLT imports from it.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/test_util.h"
#include "fixture.h"
#include "pellam/service/vorrel/kelbrin/kelbrin.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/process.h"

namespace fs = std::filesystem;
using pellam::test::read_file;
using pellam::test::TempDir;
namespace fx = pellam::test::kelbrin;

// Two steps are chained here: process writes deps-info.json in-process, then the built vorrel
// binary reads it in a child process and its symbol map is compared with the expected providers.
TEST(KelbrinCore, VorrelNamesImportProvidersFromDepsInfo) {
  TempDir dir("kelbrin-core");
  // The empty last argument gives no stub location, so providers can come from the fixture
  // directory alone.
  pellam::kelbrin::process(fx::aarch64_dir(), dir / "deps-info.json", "");
  std::string vorrel = std::string(PELLAM_BUILD_DIR) + "/bin/vorrel";
  auto r =
      pellam::support::run_process({vorrel, "-e", fx::aarch64_dir() + "/app", "--dump-sym-map", dir / "app.symmap.csv",
                                    "--plot", dir / "app.dot", "--deps-info", dir / "deps-info.json", "-l", "WARNING"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Maps symbol (column 0) to container (column 5). The size check keeps row[5] in range; if a
  // symbol has several rows, the last one wins.
  std::map<std::string, std::string> container;
  for (const auto& row : pellam::support::csv::read_file(dir / "app.symmap.csv"))
    if (row.size() == 6) container[row[0]] = row[5];
  std::map<std::string, std::string> expected{
      {"a_fn", "liba.so"},       {"b_fn", "libb.so"},       {"dup_sym", "liba.so"}, {"cyc1_fn", "libcyc1.so"},
      {"deep_fn", "libcyc2.so"}, {"weak_fn", "libbase.so"}, {"main", "app"}};
  for (const auto& [symbol, lib] : expected) {
    // Must come before the lookup below: operator[] would insert an empty entry for a missing
    // symbol and hide that the row was absent.
    ASSERT_TRUE(container.count(symbol)) << symbol << "\n" << read_file(dir / "app.symmap.csv");
    EXPECT_EQ(container[symbol], lib) << symbol;
  }
  // Without the file the imports have no container.
  auto bare = pellam::support::run_process(
      {vorrel, "-e", fx::aarch64_dir() + "/app", "--dump-sym-map", dir / "bare.symmap.csv", "-l", "WARNING"});
  ASSERT_EQ(bare.exit_code, 0) << bare.err;
  for (const auto& row : pellam::support::csv::read_file(dir / "bare.symmap.csv"))
    if (row.size() == 6 && row[0] == "a_fn") {
      EXPECT_EQ(row[5], "");
    }
}
