/*
 * These tests drive the on-disk cache functions, the binary record writer and reader, and the
 * xxh128 helpers. A cache entry is written under a kind, a version and a key, and reads back only
 * when the three match and the bytes are intact; otherwise the read gives an absent value instead
 * of an error. The record reader, by contrast, throws when data runs out, and takes fields in the
 * order they were written. Files live in a temporary directory made for each test.
 */
#include "pellam/service/vorrel/support/cache_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/test_util.h"
#include "pellam/service/vorrel/support/process.h"

namespace fs = std::filesystem;
using namespace pellam::support;

namespace {

struct TempDir : pellam::test::TempDir {
  TempDir() : pellam::test::TempDir("support_cache") {}
};
using pellam::test::read_file;
using pellam::test::write_file;

// The explicit length of 17 (7 + 1 + 9 characters) carries the NUL into the string; without it the
// constructor would stop after "payload".
const std::string kPayload = std::string("payload\0with zero", 17) + " and more";

}  // namespace

TEST(CacheFile, RoundTripAndNothingLeftBehind) {
  TempDir dir;
  auto path = dir / "a.cache";
  ASSERT_TRUE(write_cache_file(path, "cfg", 3, "key-1", kPayload));
  EXPECT_EQ(read_cache_file(path, "cfg", 3, "key-1"), kPayload);
  // Overwriting replaces the file whole.
  ASSERT_TRUE(write_cache_file(path, "cfg", 3, "key-1", ""));
  // An empty payload is still a hit: the result holds an empty string, which differs from an
  // absent one.
  EXPECT_EQ(read_cache_file(path, "cfg", 3, "key-1"), std::string());
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(read_file(path).substr(0, 8), "PELLAMC1");
}

TEST(CacheFile, OtherKindVersionOrKeyIsAbsent) {
  TempDir dir;
  auto path = dir / "a.cache";
  ASSERT_TRUE(write_cache_file(path, "cfg", 3, "key-1", kPayload));
  EXPECT_FALSE(read_cache_file(path, "dwarf", 3, "key-1"));
  EXPECT_FALSE(read_cache_file(path, "cfg", 4, "key-1"));
  EXPECT_FALSE(read_cache_file(path, "cfg", 3, "key-2"));
  // A proper prefix of the stored key must miss too, so a comparison over the shorter length would
  // fail here.
  EXPECT_FALSE(read_cache_file(path, "cfg", 3, "key-"));
  EXPECT_FALSE(read_cache_file(dir / "missing", "cfg", 3, "key-1"));
  EXPECT_FALSE(read_cache_file(dir.path, "cfg", 3, "key-1"));  // a directory
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test
  // instead of returning absent.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_cache_file(dir / "fifo", "cfg", 3, "key-1"));
}

TEST(CacheFile, EveryTruncationAndEveryFlippedByteIsAbsent) {
  TempDir dir;
  auto good = dir / "good.cache";
  ASSERT_TRUE(write_cache_file(good, "asm", 1, "k", kPayload));
  const std::string bytes = read_file(good);
  std::string bad = dir / "bad.cache";
  for (size_t n = 0; n < bytes.size(); ++n) {
    write_file(bad, bytes.substr(0, n));
    EXPECT_FALSE(read_cache_file(bad, "asm", 1, "k")) << "truncated to " << n;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string flipped = bytes;
    // XOR with 0x20 changes exactly one bit, so the byte differs whatever its value was.
    flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
    write_file(bad, flipped);
    EXPECT_FALSE(read_cache_file(bad, "asm", 1, "k")) << "byte " << i;
  }
  // Bytes after a complete entry also make it absent, so the length must match exactly.
  write_file(bad, bytes + "x");
  EXPECT_FALSE(read_cache_file(bad, "asm", 1, "k"));
}

TEST(CacheFile, UnwritablePlaceGivesFalse) {
  EXPECT_FALSE(write_cache_file("/nonexistent/dir/a.cache", "cfg", 1, "k", "x"));
}

TEST(CacheFile, BinaryRecordsRoundTrip) {
  BinWriter w;
  w.u8(0xAB);
  w.u32(0xDEADBEEF);
  w.u64(0x0123456789ABCDEFull);
  w.i64(-42);
  w.f64(-0.1);
  w.f64(std::numeric_limits<double>::infinity());
  w.str(std::string("a\0b", 3));
  w.str("");
  BinReader r(w.data());
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.u64(), 0x0123456789ABCDEFull);
  EXPECT_EQ(r.i64(), -42);
  EXPECT_EQ(r.f64(), -0.1);
  EXPECT_TRUE(std::isinf(r.f64()));
  EXPECT_EQ(r.str(), std::string("a\0b", 3));
  EXPECT_EQ(r.str(), "");
  EXPECT_TRUE(r.at_end());
  EXPECT_THROW(r.u8(), BinReadError);
}

TEST(CacheFile, BinaryReaderThrowsOnOverrun) {
  BinWriter w;
  w.u64(1ull << 60);  // a string length far beyond the data
  w.u8(1);
  BinReader r(w.data());
  // The length field uses up 8 of the 9 bytes, leaving one byte against a claimed 2^60.
  EXPECT_THROW(r.str(), BinReadError);
  BinReader short_read(std::string_view("abc"));
  EXPECT_THROW(short_read.u32(), BinReadError);
}

TEST(CacheFile, Xxh128MatchesXxhsum) {
  TempDir dir;
  std::string big(3 << 20, '\0');
  // The pattern varies the bytes so that misplaced blocks show: i = 0 gives 0, i = 1 gives 989,
  // stored as 0xDD.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  for (const std::string& content : {std::string(), std::string("hello\n"), big}) {
    std::string path = dir / "data.bin";
    write_file(path, content);
    auto r = run_process({"xxhsum", "-H2", path});
    ASSERT_TRUE(r.ok()) << r.err;
    // xxhsum prints the digest, then a space and the file name, so the text before the first space
    // is the digest.
    std::string expected = r.out.substr(0, r.out.find(' '));
    EXPECT_EQ(xxh128_file_hex(path), expected);
    EXPECT_EQ(xxh128_hex(content), expected);
  }
  EXPECT_THROW(xxh128_file_hex(dir / "missing"), IoError);
}
