// The resolver on a project and stub libraries kept in S3 (a local s3rver).
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/test_util.h"
#include "../drisket/s3_server.h"
#include "fixture.h"
#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/frostel/frostel.h"
#include "pellam/service/vorrel/kelbrin/kelbrin.h"
#include "pellam/service/vorrel/support/csv.h"

namespace fs = std::filesystem;
using namespace pellam::kelbrin;
using pellam::test::LogCapture;
using pellam::test::read_file;
using pellam::test::TempDir;
namespace fx = pellam::test::kelbrin;
namespace drisket = pellam::drisket;

class KelbrinS3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new pellam::testing::S3Server({"proj"});
    stubs_dir_ = new TempDir("kelbrin-s3-stubs");
    // The project without libbase.so and libcyc2.so; stubs of those two in S3.
    for (const auto& name : {"app", "liba.so", "libb.so", "libcyc1.so"})
      drisket::copy_file(fx::native_dir() + "/" + name, std::string("s3://proj/rootfs/") + name);
    auto made = pellam::frostel::generate_stubs({fx::native_dir() + "/libbase.so", fx::native_dir() + "/libcyc2.so"},
                                                stubs_dir_->path);
    ASSERT_EQ(made.size(), 2u);
    // Only the file name goes into the key, so the stubs lie directly under stubs/ although they
    // are generated in a subdirectory.
    for (const auto& stub : made) drisket::copy_file(stub, "s3://proj/stubs/" + fs::path(stub).filename().string());
    // A copy of a real library, so that its name is the only thing to refuse; the key holds a
    // single backslash.
    drisket::copy_file(fx::native_dir() + "/libb.so", "s3://proj/stubs/odd\\name.so");
    nlohmann::json artifacts = nlohmann::json::array();
    // The braces build a JSON object from the three pairs, and {name} becomes an array of one
    // string.
    for (const auto& name : {"app", "liba.so", "libb.so", "libcyc1.so"})
      artifacts.push_back({{"name", name}, {"url", std::string("s3://proj/rootfs/") + name}, {"symlinks", {name}}});
    auto out = drisket::open_output("s3://proj/version.json");
    out->write(nlohmann::json{{"artifacts", artifacts}}.dump());
    // Closed before any test hands this URL to process, which needs the complete configuration.
    out->close();
  }
  static void TearDownTestSuite() {
    delete stubs_dir_;
    delete server_;
  }
  static pellam::testing::S3Server* server_;
  static TempDir* stubs_dir_;
};
pellam::testing::S3Server* KelbrinS3::server_ = nullptr;
TempDir* KelbrinS3::stubs_dir_ = nullptr;

TEST_F(KelbrinS3, ConfigurationAndStubsInS3MatchTheLocalRun) {
  TempDir dir("kelbrin-s3");
  // Must exist before process runs, since the refusal checked below is logged during that run.
  LogCapture log("kelbrin", "INFO");
  process("s3://proj/version.json", dir / "out/deps-info.json", "s3://proj/stubs/");
  auto deps = nlohmann::json::parse(read_file(dir / "out/deps-info.json"));
  // libcyc2.so was not uploaded to rootfs/, so this provider can only come from its stub.
  EXPECT_EQ(deps["app"]["deep_fn"], "libcyc2.so");
  EXPECT_EQ(deps["liba.so"]["base_fn"], "libbase.so");
  EXPECT_NE(log.text().find("refusing stub library name: 'odd\\name.so'"), std::string::npos);
  // The same answer as the whole project on local disk.
  process(fx::native_dir(), dir / "local.json", "");
  auto local = nlohmann::json::parse(read_file(dir / "local.json"));
  // Compared name by name, because libbase.so and libcyc2.so belong to the project only in the
  // local run.
  for (const auto& name : {"app", "liba.so", "libb.so", "libcyc1.so"}) EXPECT_EQ(deps[name], local[name]) << name;
  EXPECT_EQ(read_file(dir / "out/pregenerated/libbase.so"), read_file(stubs_dir_->path + "/stub/libbase.so"));
  EXPECT_TRUE(fs::exists(dir / "out/pregenerated/libcyc2.so.callgraph.dot"));
  EXPECT_FALSE(fs::exists(dir / "out/pregenerated/odd\\name.so"));
}

TEST_F(KelbrinS3, OutputAndStubDirectoryInS3) {
  process("s3://proj/version.json", "s3://proj/out/deps-info.json", "s3://proj/stubs/");
  auto deps = nlohmann::json::parse(drisket::read_text("s3://proj/out/deps-info.json"));
  EXPECT_EQ(deps["app"]["weak_fn"], "libbase.so");
  EXPECT_EQ(drisket::read_text("s3://proj/out/pregenerated/libcyc2.so"),
            read_file(stubs_dir_->path + "/stub/libcyc2.so"));
  std::string symmap = drisket::read_text("s3://proj/out/pregenerated/libcyc2.so.symmap.csv");
  // Pins the header and its CRLF, leaving the rows free. Without a CRLF, npos + 2 wraps to 1 and
  // the expected text comes out longer than the actual one, so the check still fails.
  EXPECT_EQ(symmap,
            "name,long_name,start_address,size,namespace,container\r\n" + symmap.substr(symmap.find("\r\n") + 2));
  EXPECT_NE(symmap.find("deep_fn,deep_fn,"), std::string::npos);
  std::string dot = drisket::read_text("s3://proj/out/pregenerated/libcyc2.so.callgraph.dot");
  EXPECT_EQ(dot.substr(0, 10), "digraph {\n");
  // The newlines on both sides demand a line holding the node alone; a mention within an edge
  // would not match.
  EXPECT_NE(dot.find("\n\"deep_fn\";\n"), std::string::npos) << dot;
  EXPECT_NE(dot.find("\n\"cyc2_fn\";\n"), std::string::npos) << dot;  // what libcyc1.so takes
  EXPECT_EQ(dot.back(), '}');
}

TEST_F(KelbrinS3, StubWritersReadS3) {
  TempDir dir("kelbrin-s3");
  auto map = pellam::frostel::generate_stub_symmap("s3://proj/stubs/libcyc2.so", dir.path, {"deep_fn"});
  EXPECT_EQ(map, dir.path + "/libcyc2.so.symmap.csv");
  auto rows = pellam::support::csv::read_file(map);
  // The header row plus one row for the single symbol asked for.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "deep_fn");
  // Column 5, counted from 0, is the container in the header checked above.
  EXPECT_EQ(rows[1][5], "libcyc2.so");
}
