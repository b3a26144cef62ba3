#include "pellam/service/vorrel/support/sink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace pellam::support {

Sink::~Sink() = default;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

class FileSink : public Sink {
 public:
  FileSink(const std::string& path, size_t buffer) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      throw IoError("cannot open '" + path + "' for writing: " + errno_text(errno));
    }
    capacity_ = buffer == 0 ? 1 : buffer;
    buffer_.reserve(capacity_);
  }

  ~FileSink() override {
    try {
      close();
    } catch (...) {
      // A destructor cannot report; callers that care call close() themselves.
    }
  }

  void write(std::string_view data) override {
    if (fd_ < 0) throw IoError("write to closed file '" + path_ + "'");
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
    if (fd_ < 0) return;
    int fd = fd_;
    try {
      flush_buffer();
    } catch (...) {
      fd_ = -1;
      ::close(fd);
      throw;
    }
    fd_ = -1;
    if (::close(fd) != 0) {
      throw IoError("cannot close '" + path_ + "': " + errno_text(errno));
    }
  }

 private:
  void flush_buffer() {
    if (buffer_.empty()) return;
    write_all(buffer_);
    buffer_.clear();
  }

  void write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw IoError("cannot write '" + path_ + "': " + errno_text(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::string path_;
  int fd_ = -1;
  size_t capacity_ = 0;
  std::string buffer_;
};

class GzipSink : public Sink {
 public:
  explicit GzipSink(std::unique_ptr<Sink> inner) : inner_(std::move(inner)) {
    std::memset(&zs_, 0, sizeof zs_);
    // windowBits 15 + 16 selects the gzip wrapper.
    if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw IoError("cannot initialise gzip compression");
    }
    open_ = true;
  }

  ~GzipSink() override {
    try {
      close();
    } catch (...) {
    }
    if (open_) deflateEnd(&zs_);
  }

  void write(std::string_view data) override {
    if (closed_) throw IoError("write to closed gzip stream");
    // Feed in slices so that lengths always fit zlib's 32-bit counters.
    while (!data.empty()) {
      size_t n = std::min<size_t>(data.size(), 1u << 30);
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs_.avail_in = static_cast<uInt>(n);
      pump(Z_NO_FLUSH);
      data.remove_prefix(n);
    }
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
      if (rc == Z_STREAM_ERROR) throw IoError("gzip compression failed");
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
  z_stream zs_;
  bool open_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Sink> open_file_sink(const std::string& path, size_t buffer) {
  return std::make_unique<FileSink>(path, buffer);
}

std::unique_ptr<Sink> make_gzip_sink(std::unique_ptr<Sink> inner) {
  if (!inner) throw IoError("gzip stream needs an output");
  return std::make_unique<GzipSink>(std::move(inner));
}

}  // namespace pellam::support
