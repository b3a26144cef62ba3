/*
 * Checks that an input stream gives back the same text whether its file is plain, gzip-compressed
 * or a FIFO, and that faults come out as exceptions rather than as short text. Most tests write
 * bytes into a temporary directory, compressing them in memory where needed, then read the path to
 * its end and compare. Others check a path before it is read, where a child process without root
 * covers the permission cases. The FIFO tests need a second thread, because each end waits for the
 * other.
 */
#include "common/test_util.h"
#include "pellam/service/vorrel/support/text_input.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "pellam/service/vorrel/support/interrupt.h"

#include "pellam/service/vorrel/support/csv.h"

namespace {

using pellam::support::InputDataError;
using pellam::support::InputFile;
using pellam::support::InputOpenError;

using pellam::test::TempDir;

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// test opens it.
void write_bytes(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the worst case lets a single deflate call with Z_FINISH reach Z_STREAM_END; the
  // string is cut to total_out afterwards.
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
  // The iterators read the stream's buffer directly, so an exception thrown while it refills
  // reaches the caller instead of becoming a stream state bit.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Text larger than the reader's buffers, with varied lines.
std::string big_text() {
  std::string s = "s1.name,r.from_addr\r\n";
  // The text is the same on every run: i = 98 gives "f1,0x776062".
  for (int i = 0; i < 40000; ++i) s += "f" + std::to_string(i % 97) + ",0x" + std::to_string(i * 7919) + "\r\n";
  return s;
}

TEST(TextInput, PlainAndCompressedReadTheSame) {
  TempDir d("text-input");
  // A lone 0x1f is only the first of the two bytes that open a gzip file, so it must still read as
  // plain text.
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
  // The empty member in the middle yields no bytes, which must not be taken for the end of the
  // input.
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
  // Starts beyond the 10-byte gzip header, so the file is still recognised as compressed and the
  // damage lies in the deflate data.
  for (size_t i = 20; i < 60; ++i) bad[i] = static_cast<char>(~bad[i]);
  write_bytes(d / "bad.gz", bad);
  EXPECT_THROW(read_all(d / "bad.gz"), InputDataError);
  // A member whose checksum does not match its data.
  std::string crc = gzip("hello\n");
  // A gzip member ends with a 4-byte checksum and a 4-byte length, so this flips one bit of the
  // checksum while the data still inflates.
  crc[crc.size() - 8] = static_cast<char>(crc[crc.size() - 8] ^ 1);
  write_bytes(d / "crc.gz", crc);
  EXPECT_THROW(read_all(d / "crc.gz"), InputDataError);
}

TEST(TextInput, MissingFileIsAnOpenError) {
  TempDir d("text-input");
  EXPECT_THROW(InputFile(d / "none.csv"), InputOpenError);
  EXPECT_THROW(pellam::support::is_gzip_file(d / "none.csv"), InputOpenError);
}

// The one check of a named input: each fault found at once, before any reader waits on it, with
// its errno and the reason as Python words it.
TEST(TextInput, TheInputCheckSaysEachFaultsCause) {
  using pellam::support::InputKind;
  TempDir d("text-input");
  const std::string file = d / "app.elf", dir = d / "dir", fifo = d / "in.fifo", sealed = d / "sealed";
  write_bytes(file, "x");
  std::filesystem::create_directory(dir);
  ASSERT_EQ(::mkdir(sealed.c_str(), 0), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // An err of 0 marks a refusal without an errno, whose message is the path followed by the
  // reason.
  struct Case {
    std::string path;
    InputKind kind;
    int err;  // -1: accepted
    std::string message;
  };
  const Case cases[] = {
      {file, InputKind::File, -1, ""},
      {dir, InputKind::Directory, -1, ""},
      {file, InputKind::FileOrDirectory, -1, ""},
      {dir, InputKind::FileOrDirectory, -1, ""},
      {d / "none", InputKind::FileOrDirectory, ENOENT, "[Errno 2] No such file or directory: '" + (d / "none") + "'"},
      {dir, InputKind::File, EISDIR, "[Errno 21] Is a directory: '" + dir + "'"},
      {file, InputKind::Directory, ENOTDIR, "[Errno 20] Not a directory: '" + file + "'"},
      {fifo, InputKind::File, 0, fifo + ": not a regular file"},
      {"/dev/null", InputKind::FileOrDirectory, 0, "/dev/null: not a regular file"},
      {"s3://bucket/app.elf", InputKind::File, 0, "s3://bucket/app.elf: local files only (download it first)"},
  };
  for (const auto& c : cases) {
    try {
      pellam::support::require_input(c.path, c.kind);
      EXPECT_EQ(c.err, -1) << c.path;
    } catch (const InputOpenError& e) {
      EXPECT_EQ(e.err, c.err) << c.path;
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.path, c.path);
    }
  }
  // Permissions bind a user other than root: a file and a directory it may not read, checked
  // by a child that has given root up (or never had it).
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  // Lets another user pass through the directory, so the refusal comes from the entries' own mode
  // of 0.
  ASSERT_EQ(::chmod(d.path.c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since a process that has given up root may no longer change it. Status
    // 10 cannot be mistaken for a failure count, which reaches 2 at most.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(10);
    int failures = 0;
    for (const auto& [path, kind] : {std::pair{file, InputKind::File}, {sealed, InputKind::Directory}}) {
      try {
        pellam::support::require_input(path, kind);
        ++failures;
      } catch (const InputOpenError& e) {
        failures += e.err != EACCES || std::string(e.what()) != "[Errno 13] Permission denied: '" + path + "'";
      }
    }
    // Leaves without running the exit handlers or flushing the output buffers inherited from the
    // parent.
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::chmod(sealed.c_str(), 0700);
}

}  // namespace

// A FIFO keeps its reader waiting for a writer, then for data, as long as the other side
// likes: a stop ends either wait, and until then the wait is not taken for the end.
TEST(TextInput, AStopEndsAWaitOnAFifo) {
  TempDir dir("text_input");
  const std::string fifo = dir / "in.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool writer_comes : {false, true}) {
    std::atomic<bool> stop{false}, done{false};
    // Declared after the flag it reads, so the scope ends before the flag does.
    pellam::support::InterruptScope scope([&] { return stop.load(); });
    std::thread other([&] {
      int w = -1;
      // A non-blocking open for writing fails while no reader has the FIFO open, hence the
      // retries.
      if (writer_comes)  // opens once the reader is there, then says nothing
        while ((w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop = true;
      while (!done) std::this_thread::yield();  // closing would end the input
      if (w >= 0) ::close(w);
    });
    // A non-fatal check, because returning here would destroy a thread not yet joined and
    // terminate the program.
    EXPECT_THROW(read_all(fifo), pellam::support::Interrupted) << writer_comes;
    done = true;
    other.join();
  }
}

TEST(TextInput, AFifoReadsToItsWritersEnd) {
  TempDir dir("text_input");
  const std::string fifo = dir / "in.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so this needs its own thread; the
  // stream's close then ends the input.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << "a,b\r\n1,2\r\n"; });
  EXPECT_EQ(read_all(fifo), "a,b\r\n1,2\r\n");
  writer.join();
}
