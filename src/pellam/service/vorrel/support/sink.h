#pragma once
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace pellam::support {

// Raised for any failed file or stream operation; the message names the path.
struct IoError : std::runtime_error {
  using std::runtime_error::runtime_error;
  IoError(const std::string& message, std::string reason) : std::runtime_error(message), reason(std::move(reason)) {}
  std::string reason;  // the operating system's (or service's) reason alone, when known
};

// Byte output stream. Writers produce text through a Sink so that the same code can
// write a local file, a gzip stream or an in-memory string.
class Sink {
 public:
  virtual ~Sink();
  virtual void write(std::string_view data) = 0;
  // Flushes everything written so far; idempotent; throws IoError.
  virtual void close() = 0;
  // Gives up on the output after a failure: nothing more is written and, where the sink can,
  // nothing appears at its destination. Never throws.
  virtual void abandon() noexcept {}
};

// Buffered local file: every program's local outputs are written here. It is written under a
// temporary name in the same directory and renamed over `path` by close(), so `path` never
// holds a partial output: a sink destroyed unclosed while an exception unwinds, or by an
// interrupt (install_interrupt_cleanup), leaves no file, and neither does one whose write
// failed. A path that exists and is not a regular file (a device, a pipe) is written directly,
// never replaced, and a symbolic link is followed: its target is written (a loop of links is
// ELOOP). A new file gets `mode` less the umask; an existing one keeps its permissions. Any
// name the directory takes can be written: the temporary name is made to fit beside it.
// Throws IoError naming the path.
std::unique_ptr<Sink> open_file_sink(const std::string& path, size_t buffer = 1 << 20, unsigned mode = 0666);

// Writes `text` as the whole content of `path` through open_file_sink.
void write_file(const std::string& path, std::string_view text, unsigned mode = 0666);

// std::ostream over open_file_sink, for writers that stream with <<. The file appears under
// `path` only when close() succeeds; destroyed unclosed while an exception unwinds (or after
// abandon()) it leaves nothing there, and so it does after a write that failed. Stream failures
// throw IoError rather than setting bits; nothing throws on the way out.
class FileStream : public std::ostream {
 public:
  explicit FileStream(const std::string& path);
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  // Flushes and renames into place; throws IoError.
  void close();
  void abandon() noexcept;

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
  int exceptions_;
};

namespace stop_detail {
// Catches SIGINT and SIGTERM; true on the first call that did (false: the defaults stay).
bool catch_stop_signals();
// Waits for a stop signal and then the grace time (or a second signal), undoes what would
// outlive the process and gives the status to end with (128 + the signal).
int wait_to_cut_short();
// After a stop signal, undoes as above and gives that status; 0 when none came.
int stopped_status();
// Gives the signals caught above the actions they had before.
void release_stop_signals();
}  // namespace stop_detail

// For programs, once at start: SIGINT or SIGTERM asks the work to stop (interrupt.h); it
// unwinds as from a failure, so no output appears half written, and the program exits with
// 128 + the signal (130, 143). What has not ended shortly after (or at a second signal) is
// cut short: the temporary files of open file sinks are removed and the registered
// InterruptCleanups run (open multipart uploads aborted, work directories removed) first.
// Inline, so that ending the process is the program's own code and never the library's.
inline void install_interrupt_cleanup() {
  if (!stop_detail::catch_stop_signals()) return;
  try {
    std::thread([] { ::_exit(stop_detail::wait_to_cut_short()); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had (no memory for its stack): nothing would cut a stopped run short,
    // so a stop signal keeps the action it had, and the run meets the want of threads later
    // as an out-of-memory of its own.
    stop_detail::release_stop_signals();
    return;
  }
  // An interrupted program that unwound in time ends here, whatever status its entry chose.
  std::atexit([] {
    if (const int status = stop_detail::stopped_status()) ::_exit(status);
  });
}

// gzip stream written into `inner`; close() finishes the stream and closes `inner`.
std::unique_ptr<Sink> make_gzip_sink(std::unique_ptr<Sink> inner);

// Collects everything in memory.
class StringSink : public Sink {
 public:
  std::string data;
  void write(std::string_view d) override { data.append(d); }
  void close() override {}
};

}  // namespace pellam::support
