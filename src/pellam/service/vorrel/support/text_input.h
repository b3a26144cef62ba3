#pragma once
// Reading an input file that may be gzip-compressed: the writers' "compress" options
// produce gzip files, and a reader should take either without being told which.
#include <cstdio>
#include <istream>
#include <memory>
#include <new>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <sys/types.h>

namespace pellam::support {

// A file that could not be opened; the message names it and the system's reason. `err` is the
// errno that says why (ENOENT, EACCES, EISDIR, ...); 0 when no errno does (a FIFO refused
// before it is opened, an S3 URI where a local file is wanted).
struct InputOpenError : std::runtime_error {
  using std::runtime_error::runtime_error;
  InputOpenError(const std::string& message, std::string path, int err)
      : std::runtime_error(message), path(std::move(path)), err(err) {}
  std::string path;
  int err = 0;
};

// Memory ran out while a file was read: a std::bad_alloc (Python's MemoryError) that names the
// file, "PATH: out of memory". A failure already naming its file keeps that name: rethrow it.
struct OutOfMemory : std::bad_alloc {
  explicit OutOfMemory(const std::string& path) : message(path + ": out of memory") {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

// A thread that could not start (std::thread's or std::async's std::system_error, "Resource
// temporarily unavailable"): there was no memory for its stack, an out-of-memory too.
bool thread_start_failed(const std::exception& error);

// An operating system's failure on a path as Python words it: "[Errno 13] Permission denied: 'x.map'".
std::string os_error_text(int err, const std::string& path);

// ---- the one check of an input the user names ----
// Every program checks the files and directories named on its command line here, before any
// reader opens them, so that a fault has one cause, said alike everywhere. The faults, first
// found first: an S3 URI ("PATH: local files only (download it first)"), a missing path, a
// directory where a file is wanted (EISDIR) or a file where a directory is (ENOTDIR), a FIFO,
// a socket or a device ("PATH: not a regular file", never opened: a FIFO that nobody writes
// would keep its reader waiting), and a path that does not open for reading (EACCES, ...).
// Thrown as InputOpenError; an errno's message is os_error_text's.
enum class InputKind { File, Directory, FileOrDirectory };
void require_input(const std::string& path, InputKind kind = InputKind::File);

// Damaged or cut-off compressed data. Raised from the read that meets it.
struct InputDataError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- reads that a stop ends ----
// A pipe or FIFO keeps its reader waiting (for a writer to open it, for data) as long as the
// other side likes. An input opened here waits in short polls, between which a stop asked
// for through interrupt.h ends the wait with Interrupted; a regular file reads as usual.

// open(2) for reading, without waiting for a FIFO's writer; -1 and errno when it fails.
int open_input_fd(const std::string& path);
// read(2) on a descriptor from open_input_fd, retried on EINTR.
ssize_t read_input(int fd, void* buf, size_t size);
// Appends the rest of the input to `out`; false (errno set) on a read error.
bool read_all_input(int fd, std::string& out);

// For an input that must be a file (a configuration, a map, a table; not an ELF, which may
// come through a pipe): a path naming a FIFO, a socket or a device throws InputOpenError
// "PATH: not a regular file" before anything opens it, since opening or reading a FIFO that
// nobody writes waits for ever. A missing path and a directory pass, for the reader to report
// as it does.
void refuse_special_file(const std::string& path);

// Whether the first bytes of a file are the gzip magic 1f 8b.
bool is_gzip_file(const std::string& path);

// A binary input stream over a file: plain bytes pass through; a gzip file (recognised
// by its magic, whatever its name) is inflated piece by piece as the stream is read, so
// the whole file is never held in memory. Concatenated gzip members read as one stream.
// Damaged data throws InputDataError out of the read that meets it.
// Reads that wait on a pipe end at a stop, as above.
class InputFile : public std::istream {
 public:
  // Throws InputOpenError when the file cannot be opened. `inflate` false: a gzip file's
  // bytes pass through as they are.
  explicit InputFile(const std::string& path, bool inflate = true);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  bool compressed() const;

 private:
  class Buffer;
  std::unique_ptr<Buffer> buf_;
};

}  // namespace pellam::support
