#include "pellam/service/vorrel/support/sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <csignal>
#include <set>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/test_util.h"
#include "pellam/service/vorrel/support/interrupt.h"
#include "pellam/service/vorrel/support/process.h"

namespace fs = std::filesystem;
using pellam::support::IoError;
using pellam::support::make_gzip_sink;
using pellam::support::open_file_sink;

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

// Waits until the child `pid` has made the file `ready` (true) or has ended (false).
bool child_ready(pid_t pid, const std::string& ready) {
  while (!fs::exists(ready)) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return false;
    usleep(1000);
  }
  fs::remove(ready);
  return true;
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
      {"/usr/bin/python3", "-c", "import gzip, sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())", path});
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

// The output appears under its name only when complete; a failure leaves the old file (or
// none) and no temporary file behind.
TEST(Sink, OutputAppearsOnlyWhenClosed) {
  TempDir dir;
  std::string path = dir.path + "/out.csv";
  pellam::test::write_file(path, "old");
  {
    auto sink = open_file_sink(path, 4);
    sink->write("new content");
    EXPECT_EQ(read_file(path), "old");  // still the previous file
    sink->close();
  }
  EXPECT_EQ(read_file(path), "new content");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

  // Failures while writing, plain and compressed: nothing under the name, nothing left over.
  for (bool gzip : {false, true}) {
    std::string failed = dir.path + (gzip ? "/failed.csv.gz" : "/failed.csv");
    try {
      auto sink = gzip ? make_gzip_sink(open_file_sink(failed)) : open_file_sink(failed);
      sink->write(sample_text(100000));
      throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(fs::exists(failed)) << failed;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(Sink, LinksAndDevicesAreWrittenThrough) {
  TempDir dir;
  pellam::test::write_file(dir.path + "/target", "old");
  fs::create_symlink(dir.path + "/target", dir.path + "/link");
  auto sink = open_file_sink(dir.path + "/link");
  sink->write("via link");
  sink->close();
  EXPECT_TRUE(fs::is_symlink(dir.path + "/link"));
  EXPECT_EQ(read_file(dir.path + "/target"), "via link");
  auto null = open_file_sink("/dev/null");
  null->write("x");
  null->close();
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A program killed by SIGINT or SIGTERM mid-write leaves no file and exits 130 or 143.
TEST(Sink, InterruptRemovesTemporaryFiles) {
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir dir;
    std::string path = dir.path + "/out.csv";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      pellam::support::install_interrupt_cleanup();
      auto sink = open_file_sink(path, 1);
      sink->write("partial");
      pellam::test::write_file(dir.path + "/ready", "");
      for (;;) pause();
    }
    while (!fs::exists(dir.path + "/ready")) usleep(1000);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    fs::remove(dir.path + "/ready");
    EXPECT_TRUE(fs::is_empty(dir.path)) << (*fs::directory_iterator(dir.path)).path();
  }
}

// The stream and whole-text writers programs use: a writer that fails part-way (an exception,
// an abandon, or the stream's own write error) leaves the previous file and no temporary one;
// one that finishes replaces it.
TEST(Sink, FileWritersReplaceOnlyWhenComplete) {
  using pellam::support::FileStream;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    bool replaced;
  };
  const std::string big = sample_text(200000);  // beyond the stream's own buffer
  const Case cases[] = {
      {"stream completes",
       [&](const std::string& p) {
         FileStream out(p);
         out << big << 42 << '\n';
         out.close();
       },
       true},
      {"stream closed by its destructor",
       [&](const std::string& p) {
         FileStream out(p);
         out << big << 42 << '\n';
       },
       true},
      {"whole text", [&](const std::string& p) { pellam::support::write_file(p, big + "42\n"); }, true},
      {"stream writer throws",
       [&](const std::string& p) {
         FileStream out(p);
         out << big;
         throw std::runtime_error("writer failed");
       },
       false},
      {"stream abandoned",
       [&](const std::string& p) {
         FileStream out(p);
         out << big;
         out.abandon();
         out << "more";
       },
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.path + "/out.csv";
    pellam::test::write_file(path, "old");
    try {
      c.write(path);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(read_file(path), c.replaced ? big + "42\n" : std::string("old")) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1) << c.name;
  }

  // Errors surface as IoError naming the path, never as a silently short file.
  EXPECT_THROW(FileStream("/nonexistent-dir/out.csv"), IoError);
  EXPECT_THROW(pellam::support::write_file("/nonexistent-dir/out.csv", "x"), IoError);
  if (fs::exists("/dev/full")) {
    FileStream full("/dev/full");
    EXPECT_THROW(
        {
          full << big;
          full.close();
        },
        IoError);
  }
}

// A path that names a link or a device is written through: the link stays a link and its
// target (existing or not, reached through a chain of relative links) holds the output; a
// device stays the device.
TEST(Sink, LinksAndDevicesAreWrittenThroughNeverReplaced) {
  TempDir dir;
  const std::string out = dir.path + "/out.csv", target = dir.path + "/sub/target.csv";
  fs::create_directory(dir.path + "/sub");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string written;  // where the text lands
  };
  const Case cases[] = {
      {"link to a file", [&] { pellam::test::write_file(target, "old"), fs::create_symlink(target, out); }, target},
      {"link to no file yet", [&] { fs::create_symlink(target, out); }, target},
      {"relative links in a chain",
       [&] {
         pellam::test::write_file(target, "old");
         fs::create_symlink("target.csv", dir.path + "/sub/hop.csv");
         fs::create_symlink("sub/hop.csv", out);
       },
       target},
  };
  for (const auto& c : cases) {
    c.make();
    pellam::support::write_file(out, "new");
    EXPECT_TRUE(fs::is_symlink(out)) << c.name;
    EXPECT_EQ(read_file(c.written), "new") << c.name;
    for (const auto& e : fs::recursive_directory_iterator(dir.path))
      EXPECT_FALSE(e.path().filename().string().ends_with(".part")) << c.name;
    fs::remove(out), fs::remove(target), fs::remove(dir.path + "/sub/hop.csv");
  }
  // A loop of links, of one link or two, leads to no file: the write fails as open() does
  // (ELOOP) and the links stay.
  const std::string a = dir.path + "/a.csv", b = dir.path + "/b.csv";
  for (const char* next : {"a.csv", "b.csv"}) {
    fs::create_symlink(next, a);
    if (std::string(next) == "b.csv") fs::create_symlink("a.csv", b);
    try {
      pellam::support::write_file(a, "new");
      ADD_FAILURE() << "no error through " << next;
    } catch (const IoError& e) {
      EXPECT_EQ(e.reason, std::strerror(ELOOP)) << e.what();
      EXPECT_NE(std::string(e.what()).find(a), std::string::npos) << e.what();
    }
    EXPECT_EQ(fs::read_symlink(a), next);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()),
              next == std::string("a.csv") ? 2 : 3);
    fs::remove(a), fs::remove(b);
  }
  // A device node of the test's own (the null device's numbers): written, still a device.
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  const std::string null = dir.path + "/null";
  ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  pellam::support::write_file(null, "new");
  struct stat st {};
  ASSERT_EQ(::lstat(null.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A run killed outright leaves its temporary file; the next file written into that directory
// removes it and says so. The file of a live writer stays (its PID runs, or, for a writer this
// process cannot see, it holds the file's lock), and so does everything this system did not
// name: a user's file named like a temporary one of any other program among them.
TEST(Sink, LeftoversOfRunsThatAreGoneAreRemoved) {
  TempDir dir;
  auto writer = [&](const std::string& name) {
    pid_t pid = fork();
    if (pid == 0) {
      auto sink = open_file_sink(dir.path + "/" + name, 1);
      sink->write("partial");
      pellam::test::write_file(dir.path + "/" + name + ".ready", "");
      for (;;) pause();
    }
    while (!fs::exists(dir.path + "/" + name + ".ready")) usleep(1000);
    fs::remove(dir.path + "/" + name + ".ready");
    return pid;
  };
  const pid_t killed = writer("out.csv"), live = writer("live.csv");
  kill(killed, SIGKILL);
  waitpid(killed, nullptr, 0);
  const std::string pid = std::to_string(killed);
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path)) names.insert(e.path().filename().string());
    return names;
  };
  // Each writer's one file, named by its PID (its count goes on from this process's).
  const std::set<std::string> partial = listing();
  ASSERT_EQ(partial.size(), 2u);
  ASSERT_TRUE(partial.begin()->starts_with(".live.csv.pellam." + std::to_string(live) + "."));
  ASSERT_TRUE(partial.rbegin()->starts_with(".out.csv.pellam." + pid + "."));
  const std::string kept_live = *partial.begin(), removed = *partial.rbegin();
  // Named for the gone PID but locked: a writer elsewhere.
  const std::string locked = dir.path + "/.other.csv.pellam." + pid + ".3.part";
  pellam::test::write_file(locked, "x");
  const int held = ::open(locked.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::vector<std::string> unrelated = {"notes.txt",
                                        ".out.csv.part",
                                        ".out.csv.pellam.x.0.part",
                                        ".out.csv.pellam." + pid + ".part",
                                        "out.csv.pellam." + pid + ".0.part",
                                        ".out.csv.pellam." + pid + ".0.part.bak",
                                        ".pellam." + pid + ".0.part"};
  // Numbered as a PID that runs no more, but not named by us: another program's, a user's.
  unrelated.insert(unrelated.end(), {".out.csv." + pid + ".0.part", ".thesis." + pid + ".1.part"});
  for (const auto& name : unrelated) pellam::test::write_file(dir.path + "/" + name, "mine");
  fs::create_directory(dir.path + "/.dir.pellam." + pid + ".0.part");

  pellam::test::LogCapture log;
  pellam::support::write_file(dir.path + "/new.csv", "whole");
  ::close(held);
  kill(live, SIGKILL);
  waitpid(live, nullptr, 0);

  std::set<std::string> expected(unrelated.begin(), unrelated.end());
  expected.insert({"new.csv", kept_live, ".other.csv.pellam." + pid + ".3.part", ".dir.pellam." + pid + ".0.part"});
  EXPECT_EQ(listing(), expected);
  for (const auto& name : unrelated) EXPECT_EQ(read_file(dir.path + "/" + name), "mine") << name;
  // One warning, for the one file removed.
  const std::string text = log.text();
  EXPECT_NE(text.find("removed the temporary file of a run that ended: " + dir.path + "/" + removed), std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// A stream whose write failed (the disk is full, or a stop signal ends the work inside a write)
// is destroyed on the way out, unwinding or after the caller caught the failure: it ends
// cleanly, leaving what was there before and no temporary file, and a stopped program exits
// with 128 + the signal. Each case runs in a child, whose exit status tells.
TEST(Sink, StreamsEndCleanlyAfterAFailedWrite) {
  using pellam::support::FileStream;
  const std::string chunk(70000, 'x');  // more than the stream's own buffer: each one is written
  // Writes until a write fails: after the signal (once `ready` is made), or at the size limit.
  auto until_stopped = [&](FileStream& stream, const std::string& ready) {
    stream << chunk;
    pellam::test::write_file(ready, "");
    // The signal may reach any thread: the stop it asks for is what the next write meets.
    while (!pellam::support::interrupt_requested()) ::usleep(1000);
    stream << chunk;
  };
  auto until_full = [&](FileStream& stream, const std::string&) {
    for (int i = 0; i < 40; ++i) stream << chunk;
  };
  // The stream is destroyed while the failure unwinds, or after the caller caught it.
  auto unwinding = [](auto write) {
    return [write](const std::string& out, const std::string& ready) {
      try {
        FileStream stream(out);
        write(stream, ready);
      } catch (const std::exception&) {
      }
    };
  };
  auto caught = [](auto write) {
    return [write](const std::string& out, const std::string& ready) {
      FileStream stream(out);
      try {
        write(stream, ready);
      } catch (const std::exception&) {
      }
    };
  };
  struct Case {
    const char* name;
    int signal;  // sent once the child has written
    std::function<void(const std::string& out, const std::string& ready)> run;
    int status;  // the child ends with exit(1) after the run, or 128 + the signal
  };
  const Case cases[] = {
      {"stop signal, unwinding", SIGINT, unwinding(until_stopped), 130},
      {"stop signal, caught", SIGTERM, caught(until_stopped), 143},
      {"file size limit, unwinding", 0, unwinding(until_full), 1},
      {"file size limit, caught", 0, caught(until_full), 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string out = dir.path + "/out.csv", ready = dir.path + "/ready";
    pellam::test::write_file(out, "old");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      pellam::support::install_interrupt_cleanup();
      // A disk that fills after 100 KiB.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{100 << 10, 100 << 10};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      c.run(out, ready);
      std::exit(1);  // as a program's entry returns: a stop turns it into 128 + the signal
    }
    if (c.signal) {
      ASSERT_TRUE(child_ready(pid, ready)) << c.name;
      kill(pid, c.signal);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status)
        << c.name << ": "
        << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : std::to_string(status));
    EXPECT_EQ(read_file(out), "old") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1) << c.name;
  }
}

// Where the final name fits, so does the temporary one: a name as long as the directory takes,
// a path as long as the system takes. A run killed while writing such a name leaves a
// temporary file that the next run still knows for its own and removes.
TEST(Sink, AnyNameTheDirectoryTakesCanBeWritten) {
  TempDir dir;
  const std::string longest(NAME_MAX, 'n');
  // Directories down to where "/" and a name of 20 bytes make PATH_MAX - 1.
  const size_t deepest = PATH_MAX - 1 - 21;
  std::string deep = dir.path;
  while (deep.size() < deepest) {
    deep += "/" + std::string(std::min<size_t>(200, deepest - deep.size() - 1), 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << deep.size();
  }
  for (const std::string& path : {dir.path + "/" + longest, deep + "/" + std::string(20, 'f')}) {
    ASSERT_LE(path.size(), size_t{PATH_MAX - 1});
    pellam::support::write_file(path, "whole");
    EXPECT_EQ(read_file(path), "whole") << path.size();
  }

  TempDir other;  // a directory this process has not written into yet, so not swept yet
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto sink = open_file_sink(other / longest, 1);
    sink->write("partial");
    pellam::test::write_file(other / "ready", "");
    for (;;) pause();
  }
  ASSERT_TRUE(child_ready(pid, other / "ready"));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  auto count = [&] { return std::distance(fs::directory_iterator(other.path), fs::directory_iterator()); };
  ASSERT_EQ(count(), 1);  // the leftover
  pellam::test::LogCapture log;
  pellam::support::write_file(other / "new.csv", "whole");
  EXPECT_EQ(count(), 1);
  EXPECT_NE(log.text().find("removed the temporary file of a run that ended"), std::string::npos) << log.text();
}

// The file a user had keeps its permissions (a private one stays private, whatever the umask);
// a new file gets the mode asked for less the umask.
TEST(Sink, AnExistingOutputKeepsItsMode) {
  TempDir dir;
  const mode_t umask_was = ::umask(022);
  for (const mode_t mode : {0600, 0640, 0755}) {
    const std::string path = dir.path + "/out.csv";
    pellam::test::write_file(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    pellam::support::write_file(path, "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(read_file(path), "new");
  }
  // Through a link, the target's.
  const std::string target = dir.path + "/private.csv", link = dir.path + "/link.csv";
  pellam::test::write_file(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::create_symlink(target, link);
  pellam::support::write_file(link, "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  pellam::support::write_file(dir.path + "/fresh.csv", "new");
  ASSERT_EQ(::stat((dir.path + "/fresh.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ::umask(umask_was);
}
