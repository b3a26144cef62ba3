// Streaming output to and input from a local file or an S3 object.
#include <cstring>
#include <fstream>
#include <sstream>
#include <streambuf>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/interrupt.h"
#include "pellam/service/vorrel/support/output_error.h"
#include "pellam/service/vorrel/support/text_input.h"

namespace pellam::drisket {
namespace {

// Collects output in 16 MiB parts: small outputs become one PUT, larger ones a multipart
// upload that is completed on close() and abandoned when the sink dies unclosed.
class S3Sink : public support::Sink {
 public:
  // The client is a member initialiser, so credentials are resolved before the bucket and key are
  // checked. Nothing is sent about the object here: a bucket that is absent or refuses writes
  // shows up at the first flushed part or at close().
  S3Sink(S3File file) : file_(std::move(file)), client_(S3Client::from_environment()) {
    check_bucket_name(file_.bucket);
    if (file_.key.empty() || file_.key.back() == '/')
      throw support::OutputError("Cannot write to S3 location '" + *to_uri(file_) + "': no object key");
    check_key(file_.key);
  }
  ~S3Sink() override {
    // With 16 MiB or less written there is no upload id, so a sink that dies unclosed leaves
    // nothing in S3 to abort.
    if (!closed_ && !upload_id_.empty()) client_.abort_multipart_upload(file_.bucket, file_.key, upload_id_);
  }
  void write(std::string_view data) override {
    if (closed_) throw support::OutputError("write to a closed S3 output: " + *to_uri(file_));
    support::check_interrupt();  // as a local file does: a stop ends the output here
    // A 40 MiB write sends two 16 MiB parts and leaves 8 MiB buffered. A write that exactly fills
    // the buffer sends nothing yet; if one more byte arrives, n is 0 on the first turn, the full
    // part goes out, and the next turn stores the byte. So a multipart upload starts only once the
    // output exceeds one part.
    while (!data.empty()) {
      size_t room = MULTIPART_PART_SIZE - buffer_.size();
      size_t n = std::min(room, data.size());
      buffer_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (buffer_.size() == MULTIPART_PART_SIZE && !data.empty()) flush_part();
    }
  }
  void close() override {
    if (closed_) return;
    // Checked before anything is completed, so a stopped program does not publish a truncated
    // object as if it were whole.
    if (support::interrupt_requested()) {
      abandon();
      throw support::Interrupted();
    }
    try {
      // No upload id means everything still sits in the buffer. The PUT happens even when the
      // buffer is empty, so an output with nothing written becomes an empty object.
      if (upload_id_.empty()) {
        client_.put_object(file_.bucket, file_.key, buffer_);
      } else {
        if (!buffer_.empty()) flush_part();
        client_.complete_multipart_upload(file_.bucket, file_.key, upload_id_, etags_);
      }
    } catch (const S3Error& e) {
      fail(e.what());
    }
    closed_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  void abandon() noexcept override {
    if (!closed_ && !upload_id_.empty()) client_.abort_multipart_upload(file_.bucket, file_.key, upload_id_);
    // Clearing the id and setting closed_ together keeps the destructor from aborting a second
    // time.
    upload_id_.clear();
    closed_ = true;
  }
  size_t parts() const { return etags_.size(); }

 private:
  void flush_part() {
    try {
      if (upload_id_.empty()) upload_id_ = client_.create_multipart_upload(file_.bucket, file_.key);
      // Part numbers start at 1 and follow the count of ETags. An ETag is stored only after its
      // part succeeded, so etags_[i] belongs to part i + 1, which the completing call relies on.
      etags_.push_back(
          client_.upload_part(file_.bucket, file_.key, upload_id_, static_cast<int>(etags_.size() + 1), buffer_));
      buffer_.clear();
    } catch (const S3Error& e) {
      fail(e.what());
    }
  }
  [[noreturn]] void fail(const std::string& why) {
    // Aborts before throwing, then marks the sink closed: later writes are refused and the
    // destructor has nothing left to undo.
    if (!upload_id_.empty()) client_.abort_multipart_upload(file_.bucket, file_.key, upload_id_);
    upload_id_.clear();
    closed_ = true;
    throw support::OutputError("Cannot write " + *to_uri(file_) + ": " + why, why);
  }

  S3File file_;
  S3Client client_;
  std::string buffer_;
  std::string upload_id_;
  std::vector<std::string> etags_;
  bool closed_ = false;
};

// Reads an S3 object in ranged parts of 8 MiB.
class S3StreamBuf : public std::streambuf {
 public:
  S3StreamBuf(S3File file) : file_(std::move(file)), client_(S3Client::from_environment()) {
    // The HEAD request fixes the size for all later ranges and makes a missing object fail on
    // opening, not on the first read.
    size_ = client_.head_object(file_.bucket, file_.key);
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (offset_ >= size_) return traits_type::eof();
    // The range end is inclusive. A 20 MiB object is read as 0-8388607, 8388608-16777215 and
    // 16777216-20971519. The check above guarantees size_ > offset_, so the subtraction cannot
    // wrap, and an empty object asks for no range.
    uint64_t last = std::min(size_, offset_ + kChunk) - 1;
    buffer_.clear();
    client_.get_object(
        file_.bucket, file_.key, [&](std::string_view d) { buffer_.append(d); }, std::make_pair(offset_, last));
    if (buffer_.empty()) return traits_type::eof();
    // Advances by the bytes received, not by those requested, so a short answer is continued from
    // where it ended.
    offset_ += buffer_.size();
    // The get area points into buffer_, so it is set only after the last append, which may have
    // moved the storage.
    setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  static constexpr uint64_t kChunk = uint64_t{8} << 20;
  S3File file_;
  S3Client client_;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;
  std::string buffer_;
};

class S3InputStream : public std::istream {
 public:
  // The base is built before buf_, hence the null buffer at first. rdbuf() also clears the badbit
  // a null buffer sets, so it must precede exceptions(), which would otherwise throw at once.
  explicit S3InputStream(S3File file) : std::istream(nullptr), buf_(std::move(file)) {
    rdbuf(&buf_);
    exceptions(std::ios::badbit);  // a failed request surfaces with its own message
  }

 private:
  S3StreamBuf buf_;
};

}  // namespace

std::unique_ptr<support::Sink> open_output(const std::string& path_or_uri) {
  auto f = to_file(path_or_uri);
  if (!f) throw support::OutputError("No output location given");
  if (auto* l = std::get_if<LocalFile>(&*f)) return support::open_file_sink(l->path);
  try {
    return std::make_unique<S3Sink>(std::get<S3File>(*f));
  } catch (const std::invalid_argument& e) {
    throw support::OutputError(e.what(), e.what());
  } catch (const S3Error& e) {
    throw support::OutputError(std::string("Cannot write ") + path_or_uri + ": " + e.what(), e.what());
  }
}

std::unique_ptr<std::istream> open_input(const std::string& path_or_uri) {
  auto f = to_file(path_or_uri);
  if (!f) throw support::IoError("No input location given");
  if (auto* l = std::get_if<LocalFile>(&*f)) {
    support::refuse_special_file(l->path);
    try {
      return std::make_unique<support::InputFile>(l->path, false);
    } catch (const support::InputOpenError& e) {
      throw support::IoError("Cannot open file: " + l->path + ": " + std::strerror(e.err), std::strerror(e.err));
    }
  }
  const S3File& s = std::get<S3File>(*f);
  try {
    check_bucket_name(s.bucket);
    if (s.key.empty()) throw std::invalid_argument("no object key");
    check_key(s.key);
    return std::make_unique<S3InputStream>(s);
  } catch (const std::exception& e) {
    throw support::IoError("Cannot open " + *to_uri(s) + ": " + e.what());
  }
}

// The view given to the callback refers to a string the next line overwrites, so it must be copied
// to be kept. One trailing '\r' is dropped, a last line without a newline is still delivered, and
// a false answer ends the reading early.
void for_each_line(const std::string& path_or_uri, const std::function<bool(std::string_view)>& line) {
  auto in = open_input(path_or_uri);
  std::string text;
  try {
    while (std::getline(*in, text)) {
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (!line(text)) return;
    }
  } catch (const S3Error& e) {
    throw support::IoError("Cannot read " + path_or_uri + ": " + e.what());
  }
  // getline ends the loop the same way at end of file and on a read error; bad() tells them apart
  // for streams that do not throw.
  if (in->bad()) throw support::IoError("Cannot read " + path_or_uri);
}

std::vector<std::string> read_lines(const std::string& path_or_uri) {
  std::vector<std::string> lines;
  for_each_line(path_or_uri, [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  return lines;
}

std::string read_text(const std::string& path_or_uri) {
  auto in = open_input(path_or_uri);
  std::ostringstream out;
  try {
    out << in->rdbuf();
  } catch (const S3Error& e) {
    throw support::IoError("Cannot read " + path_or_uri + ": " + e.what());
  }
  return out.str();
}

}  // namespace pellam::drisket
