/*
 * Tests the stand-alone helpers: two's complement conversion, the prefix derived from an ELF file
 * name, path validation, gzip compression of CSV files and loading of the dependency JSON. The
 * file-based tests each work in a temporary directory of their own, write their input with write()
 * and look at what the helper returns, throws or leaves on disk.
 */
#include "pellam/service/vorrel/vorrel/core/vorrel_utils.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/test_util.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"

using namespace pellam::vorrel;
namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of the statement, so the file is complete before the next
// line uses it. Binary mode keeps "\r\n" as given.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// gzread returns 0 at the end and a negative number on an error, and both end the loop. A damaged
// file therefore shows up as a text mismatch in the caller.
std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

}  // namespace

// Zero and positive values pass through. For -5 the magnitude needs 3 bits, so the width is 4 and
// the result 16 - 5 = 11; for -8 it needs 4 bits, giving 32 - 8 = 24.
TEST(VorrelUtils, TwosComplementInOneBitMoreThanTheMagnitude) {
  const std::vector<std::pair<__int128, __int128>> cases = {
      {5, 5}, {0, 0}, {-1, 3}, {-4, 12}, {-5, 11}, {-8, 24}, {-128, 384}, {-(__int128{1} << 62), __int128{3} << 62}};
  for (auto [in, out] : cases)
    EXPECT_TRUE(VorrelUtils::convert_twos_complement(in) == out) << static_cast<long long>(in);
  // -2^63 needs 65 bits: 2^65 - 2^63.
  __int128 min64 = -(__int128{1} << 63);
  EXPECT_TRUE(VorrelUtils::convert_twos_complement(min64) == (__int128{3} << 63));
}

// The directory is dropped, the extension stays, and both "." and "-" turn into "_".
TEST(VorrelUtils, ElfPrefix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/x/app-rel.2.elf", "gen__app_rel_2_elf__"}, {"lib.so.1", "gen__lib_so_1__"}, {"dir/a-b", "gen__a_b__"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(VorrelUtils::get_elf_prefix(in), out);
}

TEST(VorrelUtils, ValidateFilePath) {
  pellam::test::TempDir tmp("vorrel-utils-validate");
  fs::path dir = tmp.path;
  write(dir / "f", "x");
  // A link to a regular file counts as a file, whereas a directory does not.
  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_TRUE(VorrelUtils::validate_file_path((dir / "f").string()));
  EXPECT_TRUE(VorrelUtils::validate_file_path((dir / "link").string()));
  EXPECT_FALSE(VorrelUtils::validate_file_path(""));
  EXPECT_FALSE(VorrelUtils::validate_file_path(dir.string()));
  EXPECT_FALSE(VorrelUtils::validate_file_path((dir / "missing").string()));
}

TEST(VorrelUtils, CompressCsvFile) {
  pellam::test::TempDir tmp("vorrel-utils-gzip");
  fs::path dir = tmp.path;
  std::string content = "a,b\r\n\"x\ny\",2\r\n";
  // Makes the content far larger than the 4096-byte buffer in gunzip, so the round trip spans many
  // reads.
  for (int i = 0; i < 20000; ++i) content += std::to_string(i) + ",row\r\n";
  write(dir / "out.csv", content);
  // The second argument asks for the source to be removed once the .gz file is written.
  VorrelUtils::compress_csv_file((dir / "out.csv").string(), true);
  EXPECT_FALSE(fs::exists(dir / "out.csv"));
  EXPECT_EQ(gunzip(dir / "out.csv.gz"), content);

  write(dir / "keep.csv", "k\r\n");
  VorrelUtils::compress_csv_file((dir / "keep.csv").string(), false);
  EXPECT_TRUE(fs::exists(dir / "keep.csv"));
  EXPECT_EQ(gunzip(dir / "keep.csv.gz"), "k\r\n");

  try {
    VorrelUtils::compress_csv_file((dir / "missing.csv").string(), true);
    FAIL();
  } catch (const VorrelException& e) {
    EXPECT_EQ(e.error_code(), VorrelError::INTERNAL_ERROR);
    EXPECT_EQ(e.message().rfind("compressing csv file failed: ", 0), 0u) << e.message();
    EXPECT_TRUE(e.cause());
  }
}

TEST(VorrelUtils, LoadDepsInfo) {
  pellam::test::TempDir tmp("vorrel-utils-deps");
  fs::path dir = tmp.path;
  // An empty path means no dependencies and gives an empty map; a file holding null gives no value
  // at all. Callers have to tell the two apart.
  EXPECT_EQ(VorrelUtils::load_deps_info(""), std::optional<DepsInfo>(DepsInfo{}));
  write(dir / "null.json", "null");
  EXPECT_FALSE(VorrelUtils::load_deps_info((dir / "null.json").string()).has_value());
  write(dir / "ok.json", R"({"app.elf": {"puts": "libc.so.6"}, "lib.so": {}})");
  auto deps = VorrelUtils::load_deps_info((dir / "ok.json").string());
  ASSERT_TRUE(deps);
  EXPECT_EQ(deps->at("app.elf").at("puts"), "libc.so.6");
  EXPECT_TRUE(deps->at("lib.so").empty());
  // The file's order is kept: the CUDA launch look-up takes the first matching import.
  write(dir / "order.json", R"({"z.elf": {"zz": "1", "aa": "2"}, "a.elf": {"m": "3"}})");
  auto ordered = VorrelUtils::load_deps_info((dir / "order.json").string());
  ASSERT_TRUE(ordered);
  std::vector<std::string> seen;
  for (const auto& [elf, imports] : *ordered)
    for (const auto& [symbol, library] : imports) seen.push_back(elf + ":" + symbol);
  // A sorted map would put a.elf first and aa before zz.
  EXPECT_EQ(seen, (std::vector<std::string>{"z.elf:zz", "z.elf:aa", "a.elf:m"}));
  write(dir / "list.json", "[]");
  // Valid JSON of the wrong shape has its own error type. For broken syntax or an absent file, the
  // test asks merely that something is thrown.
  EXPECT_THROW(VorrelUtils::load_deps_info((dir / "list.json").string()), TypeError);
  write(dir / "bad.json", "{");
  EXPECT_ANY_THROW(VorrelUtils::load_deps_info((dir / "bad.json").string()));
  EXPECT_ANY_THROW(VorrelUtils::load_deps_info((dir / "missing.json").string()));
}
