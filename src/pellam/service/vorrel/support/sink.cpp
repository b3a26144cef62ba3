#include "pellam/service/vorrel/support/sink.h"

#include "pellam/service/vorrel/support/output_error.h"

#include "pellam/service/vorrel/support/chunk_buffer.h"
#include "pellam/service/vorrel/support/interrupt.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/logging_text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <streambuf>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace pellam::support {

Sink::~Sink() = default;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The temporary files of the open sinks, readable from a signal handler: fixed slots, each
// claimed (1), then published (2) once its directory and name are written. Constant-initialized,
// so the table stays untouched zero pages until a file opens instead of 1 MiB written at start-up.
struct PendingSlot {
  std::atomic<int> state{0};
  int dir = -1;
  char name[NAME_MAX + 1]{};
};
constinit std::array<PendingSlot, 256> pending;

int claim_pending(int dir, const std::string& name) {
  if (name.size() >= sizeof pending[0].name) return -1;
  for (size_t i = 0; i < pending.size(); ++i) {
    int expected = 0;
    if (pending[i].state.compare_exchange_strong(expected, 1)) {
      pending[i].dir = dir;
      std::memcpy(pending[i].name, name.c_str(), name.size() + 1);
      pending[i].state.store(2);
      return static_cast<int>(i);
    }
  }
  return -1;  // more open files than slots: that one is not cleaned on an interrupt
}

void release_pending(int slot) {
  if (slot >= 0) pending[static_cast<size_t>(slot)].state.store(0);
}

void remove_pending() noexcept {
  for (auto& s : pending)
    if (s.state.load() == 2) ::unlinkat(s.dir, s.name, 0);
}

// A program stopped by SIGINT or SIGTERM: the handler only asks the work to stop (every
// thread that writes checks for it) and wakes the watcher; the work unwinds as from any
// failure, leaving nothing partial, and the program exits with 128 + the signal. Work that
// does not end within the grace time (or a second signal) is cut short by the watcher,
// after it has undone what would outlive the process. The program's own code ends the
// process (sink.h): a library never does.
std::atomic<int> stop_signal{0};
int wake_pipe[2] = {-1, -1};
std::mutex ending;  // taken, for good, by whoever runs the last cleanup and ends the program
constexpr int STOP_GRACE_MS = 800;

int undo_stopped_program() {
  ending.lock();  // never released: a second caller waits here until the process ends
  run_interrupt_cleanups();
  remove_pending();
  std::fflush(stderr);
  return 128 + stop_signal.load();
}

extern "C" void on_stop_signal(int sig) {
  int none = 0;
  stop_signal.compare_exchange_strong(none, sig);
  request_interrupt();
  char byte = 1;
  ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
  (void)ignored;
}

// The marker of this system's temporary files: the sweep below removes no other name.
constexpr std::string_view TEMPORARY_MARK = ".pellam";

// The temporary name of a file named `base` in a directory whose names take at most
// `name_max` bytes. Where the whole name would not fit, the start of `base` stands for it: the
// temporary file fits wherever the final one does.
std::string temporary_name(std::string_view base, long name_max) {
  static std::atomic<unsigned> counter{0};
  const std::string tail =
      std::string(TEMPORARY_MARK) + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".part";
  const long limit = name_max > 0 ? std::min<long>(name_max, NAME_MAX) : NAME_MAX;
  const size_t room = static_cast<size_t>(std::max<long>(limit - 1 - static_cast<long>(tail.size()), 1));
  return "." + std::string(base.substr(0, room)) + tail;
}

// Whether `name` is one of temporary_name's ".NAME.pellam.PID.N.part", giving the PID.
bool leftover_pid(std::string_view name, pid_t& pid) {
  constexpr std::string_view suffix = ".part";
  if (name.size() < 2 || name[0] != '.' || !name.ends_with(suffix)) return false;
  name.remove_suffix(suffix.size());
  auto digits_before_dot = [&name](std::string_view& digits) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return false;
    digits = name.substr(dot + 1);
    name = name.substr(0, dot);
    return digits.size() <= 9 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view count, pid_text;
  if (!digits_before_dot(count) || !digits_before_dot(pid_text) || !name.ends_with(TEMPORARY_MARK)) return false;
  name.remove_suffix(TEMPORARY_MARK.size());
  if (name.size() < 2) return false;
  pid = static_cast<pid_t>(std::stol(std::string(pid_text)));
  return pid > 0;
}

// A run ended outright (SIGKILL, a crash, a power cut) leaves its temporary files for ever.
// The first file this process writes into a directory removes those of runs that are gone:
// names of temporary_name's form only, no process here has the PID of the name, and no
// process holds the file's lock (a writer keeps its file locked, so a live run in another PID
// namespace or on another host sharing the directory keeps its file). Each removal is logged;
// anything else in the directory is left alone.
// `dir` is the directory's path as the output names it ("" for the working directory), `dir_fd`
// the directory itself.
void remove_leftovers(const std::string& dir, int dir_fd) {
  static std::mutex mu;
  static std::set<std::string> swept;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!swept.insert(dir).second) return;
  }
  const int listing = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
  if (!d) {
    if (listing >= 0) ::close(listing);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    if (!leftover_pid(e->d_name, pid) || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    const int fd = ::openat(dir_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlinkat(dir_fd, e->d_name, 0) == 0)
      PELLAM_LOG_WARNING(get_logger("pellam"), "removed the temporary file of a run that ended: {}",
                         log_quote(dir + e->d_name));
    ::close(fd);
  }
  ::closedir(d);
}

// The file a write to `path` lands in: `path`, or the file its symbolic links lead to (which
// need not exist yet), so that the rename replaces that file and never a link. A chain that
// does not end (a loop) is ELOOP, as for open().
std::string link_target(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    if (hops == 40) break;
    std::string next(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(target.c_str(), next.data(), next.size());
    if (n <= 0 || static_cast<size_t>(n) >= next.size()) return target;
    next.resize(static_cast<size_t>(n));
    const size_t slash = target.rfind('/');
    target = next[0] == '/' || slash == std::string::npos ? next : target.substr(0, slash + 1) + next;
  }
  throw OutputError("cannot open '" + path + "' for writing: " + errno_text(ELOOP), errno_text(ELOOP));
}

class FileSink : public Sink {
 public:
  FileSink(const std::string& path, size_t buffer, unsigned mode)
      : path_(path), exceptions_(std::uncaught_exceptions()) {
    // Devices and pipes (/dev/stdout, a FIFO) take the output as it comes.
    const std::string target = link_target(path);
    struct stat st;
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    } else {
      // The temporary file is made, renamed and removed by its name within the directory, so
      // that a path as long as the system takes is no longer for its temporary file.
      const size_t slash = target.rfind('/');
      const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
      final_ = target.substr(dir.size());
      dir_fd_ = ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd_ >= 0) {
        temp_ = temporary_name(final_, ::fpathconf(dir_fd_, _PC_NAME_MAX));
        remove_leftovers(dir, dir_fd_);
        slot_ = claim_pending(dir_fd_, temp_);
        fd_ = ::openat(dir_fd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      }
      if (fd_ >= 0) {
        // Held until the file is closed: the file of a live writer is never a leftover.
        ::flock(fd_, LOCK_EX | LOCK_NB);
        // An existing output keeps its permissions (a private file stays private); where the
        // file system has none of its own to set, it has the ones it gives.
        if (exists) (void)!::fchmod(fd_, st.st_mode & 0777);
      }
    }
    if (fd_ < 0) {
      int err = errno;
      temp_.clear();
      discard();
      throw OutputError("cannot open '" + path + "' for writing: " + errno_text(err), errno_text(err));
    }
    capacity_ = buffer == 0 ? 1 : buffer;
    buffer_.reserve(capacity_);
  }

  ~FileSink() override {
    if (std::uncaught_exceptions() > exceptions_) {
      // Unwinding from a failure: the output is incomplete, so it does not appear.
      discard();
      return;
    }
    try {
      close();
    } catch (...) {
      // A destructor cannot report; callers that care call close() themselves.
    }
  }

  void write(std::string_view data) override {
    if (!failure_.empty()) throw write_error(failure_);
    if (fd_ < 0) throw OutputError("write to closed file '" + path_ + "'");
    check_interrupt();  // outputs are written as the work goes: a stop ends it here
    if (buffer_.size() + data.size() <= capacity_) {
      buffer_.append(data);
      return;
    }
    flush_buffer();
    if (data.size() >= capacity_) {
      write_all(data);
    } else {
      buffer_.append(data);
    }
  }

  void close() override {
    if (!failure_.empty()) throw write_error(failure_);
    if (fd_ < 0) return;
    int fd = fd_;
    try {
      flush_buffer();
    } catch (...) {
      discard();
      throw;
    }
    fd_ = -1;
    if (::close(fd) != 0) {
      int err = errno;
      discard();
      throw OutputError("cannot close '" + path_ + "': " + errno_text(err), errno_text(err));
    }
    if (!temp_.empty()) {
      if (::renameat(dir_fd_, temp_.c_str(), dir_fd_, final_.c_str()) != 0) {
        int err = errno;
        discard();
        throw write_error(errno_text(err));
      }
      temp_.clear();
    }
    discard();  // nothing is left to remove: releases the directory
  }

  void abandon() noexcept override { discard(); }

 private:
  OutputError write_error(const std::string& reason) const {
    return OutputError("cannot write '" + path_ + "': " + reason, reason);
  }

  // Closes and removes the temporary file; nothing appears under the final name.
  void discard() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlinkat(dir_fd_, temp_.c_str(), 0);
    temp_.clear();
    release_pending(slot_);
    slot_ = -1;
    if (dir_fd_ >= 0) ::close(dir_fd_);
    dir_fd_ = -1;
  }

  void flush_buffer() {
    if (buffer_.empty()) return;
    write_all(buffer_);
    buffer_.clear();
  }

  // A write that fails gives the output up: what went out before it cannot be taken back, so
  // no later close() may complete the file.
  void write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failure_ = errno_text(errno);
        discard();
        throw write_error(failure_);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::string path_;
  std::string final_;    // the name the rename gives, within dir_fd_ (a link's target)
  std::string temp_;     // the temporary file's name within dir_fd_; "" once renamed, or when writing directly
  std::string failure_;  // the reason a write failed
  int dir_fd_ = -1;
  int slot_ = -1;
  int exceptions_;
  int fd_ = -1;
  size_t capacity_ = 0;
  std::string buffer_;
};

class GzipSink : public Sink {
 public:
  explicit GzipSink(std::unique_ptr<Sink> inner) : inner_(std::move(inner)), exceptions_(std::uncaught_exceptions()) {
    std::memset(&zs_, 0, sizeof zs_);
    // windowBits 15 + 16 selects the gzip wrapper.
    if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw OutputError("cannot initialise gzip compression");
    }
    open_ = true;
  }

  ~GzipSink() override {
    // While a failure unwinds the stream stays unfinished and the inner sink discards it.
    if (std::uncaught_exceptions() <= exceptions_) {
      try {
        close();
      } catch (...) {
      }
    }
    if (open_) deflateEnd(&zs_);
  }

  void write(std::string_view data) override {
    if (closed_) throw OutputError("write to closed gzip stream");
    // Feed in slices so that lengths always fit zlib's 32-bit counters.
    while (!data.empty()) {
      size_t n = std::min<size_t>(data.size(), 1u << 30);
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs_.avail_in = static_cast<uInt>(n);
      pump(Z_NO_FLUSH);
      data.remove_prefix(n);
    }
  }

  void abandon() noexcept override {
    closed_ = true;
    inner_->abandon();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    pump(Z_FINISH);
    deflateEnd(&zs_);
    open_ = false;
    inner_->close();
  }

 private:
  void pump(int flush) {
    char out[1 << 16];
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = sizeof out;
      int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) throw OutputError("gzip compression failed");
      size_t produced = sizeof out - zs_.avail_out;
      if (produced) inner_->write(std::string_view(out, produced));
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return;
      } else if (zs_.avail_in == 0 && zs_.avail_out != 0) {
        return;
      }
    }
  }

  std::unique_ptr<Sink> inner_;
  int exceptions_;
  z_stream zs_;
  bool open_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Sink> open_file_sink(const std::string& path, size_t buffer, unsigned mode) {
  return std::make_unique<FileSink>(path, buffer, mode);
}

void write_file(const std::string& path, std::string_view text, unsigned mode) {
  auto out = open_file_sink(path, 1 << 16, mode);
  out->write(text);
  out->close();
}

// Hands its bytes to the file's sink; the sink's errors propagate out of the stream.
class FileStream::Buffer : public ChunkBuffer {
 public:
  explicit Buffer(const std::string& path)
      : ChunkBuffer([this](std::string_view data) { sink->write(data); }), sink(open_file_sink(path)) {}
  std::unique_ptr<Sink> sink;
};

FileStream::FileStream(const std::string& path)
    : std::ostream(nullptr), buffer_(std::make_unique<Buffer>(path)), exceptions_(std::uncaught_exceptions()) {
  rdbuf(buffer_.get());
  // The stream rethrows what the buffer throws (the sink's IoError naming the path).
  exceptions(std::ios::badbit);
}

FileStream::~FileStream() {
  // A write that failed (its error went to the caller) leaves nothing to complete.
  if (std::uncaught_exceptions() > exceptions_ || bad()) {
    abandon();
    return;
  }
  try {
    close();
  } catch (...) {
    // A destructor cannot report; callers that care call close() themselves.
  }
}

void FileStream::close() {
  try {
    buffer_->drain();
    buffer_->sink->close();
  } catch (...) {
    abandon();
    throw;
  }
}

void FileStream::abandon() noexcept {
  buffer_->sink->abandon();
  // Later writes are ignored, and quietly: a stream whose write has already failed (badbit,
  // which throws) is abandoned on the way out of that failure, where nothing may throw.
  exceptions(std::ios::goodbit);
  setstate(std::ios::failbit);
}

namespace stop_detail {

namespace {
constexpr std::array<int, 2> STOP_SIGNALS = {SIGINT, SIGTERM};
std::array<struct sigaction, 2> replaced{};  // what catch_stop_signals found
}  // namespace

bool catch_stop_signals() {
  static std::once_flag once;
  bool first = false;
  std::call_once(once, [&first] {
    if (::pipe2(wake_pipe, O_CLOEXEC) != 0) return;  // no watcher: the default action stays
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = SA_RESTART;  // the threads' own calls go on; the checks stop the work
    sigemptyset(&sa.sa_mask);
    // A signal the program was started with ignored stays ignored, as in any program: a shell
    // runs a script's background jobs so, and a Ctrl-C meant for the script leaves them be.
    for (size_t i = 0; i < STOP_SIGNALS.size(); ++i) {
      struct sigaction& inherited = replaced[i];
      if (sigaction(STOP_SIGNALS[i], nullptr, &inherited) == 0 && !(inherited.sa_flags & SA_SIGINFO) &&
          inherited.sa_handler == SIG_IGN)
        continue;
      sigaction(STOP_SIGNALS[i], &sa, nullptr);
    }
    first = true;
  });
  return first;
}

void release_stop_signals() {
  for (size_t i = 0; i < STOP_SIGNALS.size(); ++i) sigaction(STOP_SIGNALS[i], &replaced[i], nullptr);
}

int wait_to_cut_short() {
  char byte;
  while (::read(wake_pipe[0], &byte, 1) != 1) {
  }
  pollfd again{wake_pipe[0], POLLIN, 0};
  while (::poll(&again, 1, STOP_GRACE_MS) < 0 && errno == EINTR) {
  }
  return undo_stopped_program();
}

int stopped_status() { return stop_signal.load() != 0 ? undo_stopped_program() : 0; }

}  // namespace stop_detail

std::unique_ptr<Sink> make_gzip_sink(std::unique_ptr<Sink> inner) {
  if (!inner) throw OutputError("gzip stream needs an output");
  return std::make_unique<GzipSink>(std::move(inner));
}

}  // namespace pellam::support
