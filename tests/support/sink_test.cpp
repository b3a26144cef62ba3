#include "pellam/service/vorrel/support/sink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "common/test_util.h"
#include "pellam/service/vorrel/support/process.h"

namespace fs = std::filesystem;
using pellam::support::IoError;
using pellam::support::open_file_sink;
using pellam::support::make_gzip_sink;

namespace {

struct TempDir : pellam::test::TempDir {
  TempDir() : pellam::test::TempDir("support_sink") {}
};
using pellam::test::read_file;

// Text that compresses only moderately, so gzip produces several output chunks.
std::string sample_text(size_t n) {
  std::string s;
  unsigned x = 12345;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += "row," + std::to_string(x >> 8) + ",\xc3\xa9\r\n";
  }
  s.resize(n);
  return s;
}

}  // namespace

TEST(Sink, FileSinkWritesAcrossItsBuffer) {
  TempDir dir;
  std::string path = dir / "out.txt";
  auto sink = open_file_sink(path, 8);
  std::string expected;
  for (std::string piece : {"abc", "defgh", "", "0123456789abcdef", "x", "yz"}) {
    sink->write(piece);
    expected += piece;
  }
  sink->close();
  sink->close();  // closing twice is harmless
  EXPECT_EQ(read_file(path), expected);
}

TEST(Sink, FileSinkFlushesWhenDestroyed) {
  TempDir dir;
  std::string path = dir / "out.txt";
  open_file_sink(path)->write("kept");
  EXPECT_EQ(read_file(path), "kept");
}

TEST(Sink, OpenFailureNamesThePath) {
  try {
    open_file_sink("/nonexistent/dir/out.csv");
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/dir/out.csv"), std::string::npos) << e.what();
  }
}

TEST(Sink, GzipOutputDecompressesWithGzipAndPython) {
  TempDir dir;
  std::string path = dir / "out.csv.gz";
  const std::string text = sample_text(3 << 20);
  {
    auto sink = make_gzip_sink(open_file_sink(path));
    for (size_t pos = 0; pos < text.size(); pos += 100000) sink->write(std::string_view(text).substr(pos, 100000));
    sink->close();
  }
  auto r = pellam::support::run_process({"gzip", "-dc", path});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(r.out == text);

  r = pellam::support::run_process(
      {"/usr/bin/python3", "-c", "import gzip, sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())",
       path});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_TRUE(r.out == text);
}

TEST(Sink, EmptyGzipStreamIsValid) {
  auto inner = std::make_unique<pellam::support::StringSink>();
  auto* raw = inner.get();
  auto sink = make_gzip_sink(std::move(inner));
  sink->close();
  pellam::support::ProcessOptions opt;
  opt.stdin_data = raw->data;
  auto r = pellam::support::run_process({"gzip", "-dc"}, opt);
  EXPECT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "");
}
