#include "common/test_util.h"
#include "pellam/service/vorrel/support/text_input.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pellam/service/vorrel/support/csv.h"

namespace {

using pellam::support::InputDataError;
using pellam::support::InputFile;
using pellam::support::InputOpenError;

using pellam::test::TempDir;

void write_bytes(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string gzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string read_all(const std::string& path) {
  InputFile in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Text larger than the reader's buffers, with varied lines.
std::string big_text() {
  std::string s = "s1.name,r.from_addr\r\n";
  for (int i = 0; i < 40000; ++i) s += "f" + std::to_string(i % 97) + ",0x" + std::to_string(i * 7919) + "\r\n";
  return s;
}

TEST(TextInput, PlainAndCompressedReadTheSame) {
  TempDir d("text-input");
  for (const std::string& text : {std::string(), std::string("x"), std::string("\x1f"), big_text()}) {
    write_bytes(d / "plain.csv", text);
    write_bytes(d / "packed.csv", gzip(text));  // recognised by content, not by name
    InputFile plain(d / "plain.csv");
    EXPECT_FALSE(plain.compressed());
    InputFile packed(d / "packed.csv");
    EXPECT_TRUE(packed.compressed());
    EXPECT_EQ(read_all(d / "plain.csv"), text);
    EXPECT_EQ(read_all(d / "packed.csv"), text);
  }
}

TEST(TextInput, ConcatenatedMembersReadAsOneStream) {
  TempDir d("text-input");
  write_bytes(d / "two.gz", gzip("first\n") + gzip("") + gzip("second\n"));
  EXPECT_EQ(read_all(d / "two.gz"), "first\nsecond\n");
}

TEST(TextInput, CsvRowsThroughTheReader) {
  TempDir d("text-input");
  write_bytes(d / "b.csv.gz", gzip("a,b\r\n\"x\ny\",2\r\n"));
  InputFile in(d / "b.csv.gz");
  pellam::support::csv::Reader reader(in, "b.csv.gz");
  std::vector<std::string> row;
  ASSERT_TRUE(reader.read_row(row));
  ASSERT_TRUE(reader.read_row(row));
  EXPECT_EQ(row, (std::vector<std::string>{"x\ny", "2"}));
  EXPECT_FALSE(reader.read_row(row));
}

TEST(TextInput, DamagedDataFailsTheRead) {
  TempDir d("text-input");
  const std::string packed = gzip(big_text());
  write_bytes(d / "cut.gz", packed.substr(0, packed.size() / 2));
  EXPECT_THROW(read_all(d / "cut.gz"), InputDataError);
  std::string bad = packed;
  for (size_t i = 20; i < 60; ++i) bad[i] = static_cast<char>(~bad[i]);
  write_bytes(d / "bad.gz", bad);
  EXPECT_THROW(read_all(d / "bad.gz"), InputDataError);
  // A member whose checksum does not match its data.
  std::string crc = gzip("hello\n");
  crc[crc.size() - 8] = static_cast<char>(crc[crc.size() - 8] ^ 1);
  write_bytes(d / "crc.gz", crc);
  EXPECT_THROW(read_all(d / "crc.gz"), InputDataError);
}

TEST(TextInput, MissingFileIsAnOpenError) {
  TempDir d("text-input");
  EXPECT_THROW(InputFile(d / "none.csv"), InputOpenError);
  EXPECT_THROW(pellam::support::is_gzip_file(d / "none.csv"), InputOpenError);
}

}  // namespace
