#include "pellam/service/vorrel/support/text_input.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pellam::support {

namespace {

constexpr size_t kChunk = 1 << 16;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr open_file(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) throw InputOpenError("cannot open '" + path + "': " + std::strerror(errno));
  return f;
}

}  // namespace

bool is_gzip_file(const std::string& path) {
  FilePtr f = open_file(path);
  unsigned char magic[2];
  return std::fread(magic, 1, 2, f.get()) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

class InputFile::Buffer : public std::streambuf {
 public:
  explicit Buffer(const std::string& path) : path_(path), file_(open_file(path)), out_(kChunk) {
    unsigned char magic[2];
    size_t got = std::fread(magic, 1, 2, file_.get());
    gzip_ = got == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
    if (!gzip_) {
      // Plain file: the bytes already read are the start of the text.
      std::memcpy(out_.data(), magic, got);
      setg(out_.data(), out_.data(), out_.data() + got);
      return;
    }
    in_.resize(kChunk);
    in_[0] = static_cast<char>(magic[0]);
    in_[1] = static_cast<char>(magic[1]);
    std::memset(&zs_, 0, sizeof zs_);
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
    size_t n = gzip_ ? inflate_some() : std::fread(out_.data(), 1, out_.size(), file_.get());
    if (!gzip_ && n == 0 && std::ferror(file_.get()))
      throw InputDataError("read error in '" + path_ + "': " + std::strerror(errno));
    setg(out_.data(), out_.data(), out_.data() + n);
    return n == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
  }

 private:
  bool refill() {
    size_t n = std::fread(in_.data(), 1, in_.size(), file_.get());
    if (n == 0 && std::ferror(file_.get()))
      throw InputDataError("read error in '" + path_ + "': " + std::strerror(errno));
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(n);
    return n > 0;
  }

  // Inflates into out_ until some bytes come out or the input ends; returns their count.
  size_t inflate_some() {
    while (true) {
      if (zs_.avail_in == 0 && !eof_ && !refill()) eof_ = true;
      if (zs_.avail_in == 0 && eof_) {
        if (in_member_) throw InputDataError("compressed data in '" + path_ + "' ends early");
        return 0;
      }
      if (!in_member_) {
        // Another member follows the end of the last one.
        if (inflateReset(&zs_) != Z_OK) throw InputDataError("cannot restart inflating '" + path_ + "'");
        in_member_ = true;
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
      zs_.avail_out = static_cast<uInt>(out_.size());
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        in_member_ = false;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        throw InputDataError("damaged compressed data in '" + path_ + "'" +
                             (zs_.msg ? std::string(": ") + zs_.msg : ""));
      }
      size_t produced = out_.size() - zs_.avail_out;
      if (produced > 0) return produced;
    }
  }

  std::string path_;
  FilePtr file_;
  std::vector<char> in_, out_;
  z_stream zs_{};
  bool gzip_ = false;
  bool zs_ready_ = false;
  bool in_member_ = true;
  bool eof_ = false;
};

InputFile::InputFile(const std::string& path) : std::istream(nullptr), buf_(std::make_unique<Buffer>(path)) {
  rdbuf(buf_.get());
  // A damaged file must fail the read, not look like a short one.
  exceptions(std::ios::badbit);
}

InputFile::~InputFile() = default;

bool InputFile::compressed() const { return buf_->gzip(); }

}  // namespace pellam::support
