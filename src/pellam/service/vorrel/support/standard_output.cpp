#include "pellam/service/vorrel/support/standard_output.h"

#include <cerrno>
#include <cstring>
#include <streambuf>
#include <string>
#include <vector>
#include <unistd.h>

#include "pellam/service/vorrel/support/sigpipe.h"

namespace pellam::support {

void write_stdout(std::string_view text) {
  SigpipeGuard sigpipe;
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EPIPE) {
      sigpipe.caused();
      throw StdoutClosed();
    }
    throw OutputError(std::string("cannot write to standard output: ") + std::strerror(err), std::strerror(err));
  }
}

class StdoutStream::Buffer : public std::streambuf {
 public:
  Buffer() : area_(1 << 16) { setp(area_.data(), area_.data() + area_.size()); }
  // Hands the buffered bytes on; what write_stdout throws leaves through the stream.
  void drain() {
    if (pptr() == pbase()) return;
    const std::string_view pending(pbase(), static_cast<size_t>(pptr() - pbase()));
    setp(area_.data(), area_.data() + area_.size());  // dropped even when the write fails
    write_stdout(pending);
  }

 protected:
  int_type overflow(int_type ch) override {
    drain();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override {
    drain();
    return 0;
  }

 private:
  std::vector<char> area_;
};

StdoutStream::StdoutStream() : std::ostream(nullptr), buffer_(std::make_unique<Buffer>()) {
  rdbuf(buffer_.get());
  exceptions(std::ios::badbit);  // the stream rethrows what the buffer throws
}

StdoutStream::~StdoutStream() {
  try {
    buffer_->drain();
  } catch (...) {
    // A destructor cannot report; printers that care flush first.
  }
}

}  // namespace pellam::support
