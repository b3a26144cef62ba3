/*
 * Checks, opens and reads input files, and inflates gzip ones as they are read. Descriptors are
 * opened without blocking by open_input_fd, and read_input then polls them, looking for a stop
 * between polls; read_full and read_all_input loop on top of it. InputFile's buffer pulls its
 * bytes through read_full and hands them to the stream as they are or by way of zlib.
 * require_input and refuse_special_file judge a path beforehand and leave nothing open.
 */
#include "pellam/service/vorrel/support/text_input.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pellam/service/vorrel/support/interrupt.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::support {

namespace {

constexpr size_t kChunk = 1 << 16;

// How long a read of a pipe waits between looks at whether to stop.
constexpr int STOP_POLL_MS = 50;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Up to `size` bytes, fewer only at the end of the input.
size_t read_full(int fd, char* buf, size_t size, const std::string& path) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read_input(fd, buf + got, size - got);
    if (n < 0) throw InputDataError("read error in '" + path + "': " + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

int open_or_throw(const std::string& path) {
  const int fd = open_input_fd(path);
  if (fd < 0) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    throw InputOpenError("cannot open '" + path + "': " + std::strerror(err), path, err);
  }
  return fd;
}

}  // namespace

bool thread_start_failed(const std::exception& error) {
  // filesystem_error derives from system_error, so a file operation that failed with the same code
  // has to be told apart from a thread that did not start.
  const auto* failure = dynamic_cast<const std::system_error*>(&error);
  return failure && !dynamic_cast<const std::filesystem::filesystem_error*>(&error) &&
         failure->code() == std::errc::resource_unavailable_try_again;
}

std::string os_error_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + python_str_repr(path);
}

void require_input(const std::string& path, InputKind kind) {
  auto fault = [&path](int err) { throw InputOpenError(os_error_text(err, path), path, err); };
  if (path.starts_with("s3://")) throw InputOpenError(path + ": local files only (download it first)", path, 0);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fault(errno);
  if (S_ISDIR(st.st_mode)) {
    if (kind == InputKind::File) fault(EISDIR);
    // Opening the directory shows whether it can be read, which stat does not tell.
    DIR* dir = ::opendir(path.c_str());
    if (!dir) fault(errno);
    ::closedir(dir);
    return;
  }
  if (!S_ISREG(st.st_mode)) throw InputOpenError(path + ": not a regular file", path, 0);
  if (kind == InputKind::Directory) fault(ENOTDIR);
  // O_NONBLOCK keeps this open from waiting should a FIFO have taken the file's place since stat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fault(errno);
  ::close(fd);
}

void refuse_special_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    throw InputOpenError(path + ": not a regular file");
}

int open_input_fd(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer where nothing can stop it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  // A regular file goes back to blocking reads; a pipe or FIFO keeps O_NONBLOCK, so that a read
  // finding nothing comes back with EAGAIN instead of waiting where no stop reaches it.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

ssize_t read_input(int fd, void* buf, size_t size) {
  for (;;) {
    // A FIFO whose writer has not come yet shows nothing (not its end) until one has.
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, STOP_POLL_MS);
    // Nothing ready within 50 ms, or a signal: look for a stop, then wait again. Any other poll
    // failure goes on to read, whose own result the caller gets.
    if (polled == 0 || (polled < 0 && errno == EINTR)) {
      check_interrupt();
      continue;
    }
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return n;
    check_interrupt();
  }
}

bool read_all_input(int fd, std::string& out) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read_input(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool is_gzip_file(const std::string& path) {
  Fd f(open_or_throw(path));
  char magic[2];
  return read_full(f.fd, magic, 2, path) == 2 && magic[0] == '\x1f' && magic[1] == '\x8b';
}

// The get area lies in out_, for plain and inflated bytes alike. For gzip input, in_ holds the
// compressed bytes zs_ is working through, so it must not be resized or refilled while
// zs_.avail_in is above 0.
class InputFile::Buffer : public std::streambuf {
 public:
  Buffer(const std::string& path, bool inflate) : path_(path), file_(open_or_throw(path)), out_(kChunk) {
    char magic[2];
    size_t got = read_full(file_.fd, magic, 2, path_);
    gzip_ = inflate && got == 2 && magic[0] == '\x1f' && magic[1] == '\x8b';
    if (!gzip_) {
      // Plain file: the bytes already read are the start of the text.
      std::memcpy(out_.data(), magic, got);
      setg(out_.data(), out_.data(), out_.data() + got);
      return;
    }
    in_.resize(kChunk);
    // These two bytes are gone from the descriptor, and a pipe cannot be rewound, so they become
    // zlib's first input.
    in_[0] = static_cast<char>(magic[0]);
    in_[1] = static_cast<char>(magic[1]);
    std::memset(&zs_, 0, sizeof zs_);
    // 15 asks zlib for the largest window, 32 KB, and the added 16 for a gzip header and trailer.
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) throw InputDataError("cannot start inflating '" + path_ + "'");
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = 2;
    zs_ready_ = true;
    setg(out_.data(), out_.data(), out_.data());
  }

  ~Buffer() override {
    if (zs_ready_) inflateEnd(&zs_);
  }

  bool gzip() const { return gzip_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    size_t n = gzip_ ? inflate_some() : read_full(file_.fd, out_.data(), out_.size(), path_);
    setg(out_.data(), out_.data(), out_.data() + n);
    return n == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
  }

 private:
  bool refill() {
    size_t n = read_full(file_.fd, in_.data(), in_.size(), path_);
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(n);
    return n > 0;
  }

  // Inflates into out_ until some bytes come out or the input ends; returns their count.
  size_t inflate_some() {
    while (true) {
      if (zs_.avail_in == 0 && !eof_ && !refill()) eof_ = true;
      // Input may run out only between members: in_member_ is still set if the current one has not
      // reached its trailer's end.
      if (zs_.avail_in == 0 && eof_) {
        if (in_member_) throw InputDataError("compressed data in '" + path_ + "' ends early");
        return 0;
      }
      // inflateReset leaves next_in and avail_in alone, so bytes of the next member already in in_
      // are not lost.
      if (!in_member_) {
        // Another member follows the end of the last one.
        if (inflateReset(&zs_) != Z_OK) throw InputDataError("cannot restart inflating '" + path_ + "'");
        in_member_ = true;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
      zs_.avail_out = static_cast<uInt>(out_.size());
      // Z_BUF_ERROR only says that no progress was possible; the next round brings more input.
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        in_member_ = false;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        throw InputDataError("damaged compressed data in '" + path_ + "'" +
                             (zs_.msg ? std::string(": ") + zs_.msg : ""));
      }
      size_t produced = out_.size() - zs_.avail_out;
      // A return of 0 would be taken for the end, so a round without output goes on: the two magic
      // bytes alone, for one, yield nothing.
      if (produced > 0) return produced;
    }
  }

  std::string path_;
  Fd file_;
  std::vector<char> in_, out_;
  z_stream zs_{};
  bool gzip_ = false;
  bool zs_ready_ = false;
  bool in_member_ = true;
  bool eof_ = false;
};

InputFile::InputFile(const std::string& path, bool inflate)
    : std::istream(nullptr), buf_(std::make_unique<Buffer>(path, inflate)) {
  // The base was built without a buffer and so has badbit set, which rdbuf clears. Turning on
  // exceptions for badbit before this would throw at once.
  rdbuf(buf_.get());
  // A damaged file must fail the read, not look like a short one.
  exceptions(std::ios::badbit);
}

InputFile::~InputFile() = default;

bool InputFile::compressed() const { return buf_->gzip(); }

}  // namespace pellam::support
