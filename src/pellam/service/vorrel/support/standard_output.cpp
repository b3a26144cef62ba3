/*
 * Loops text out to file descriptor 1 and turns a failed write into one of two exceptions.
 * StdoutStream collects what is streamed with << in a Buffer that is handed write_stdout as its
 * outlet. The destructor drains what is left and swallows any failure.
 */
#include "pellam/service/vorrel/support/standard_output.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "pellam/service/vorrel/support/chunk_buffer.h"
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
    throw StdoutError(std::string("cannot write to standard output: ") + std::strerror(err), std::strerror(err));
  }
}

class StdoutStream::Buffer : public ChunkBuffer {
 public:
  Buffer() : ChunkBuffer(write_stdout) {}
};

StdoutStream::StdoutStream() : std::ostream(nullptr), buffer_(std::make_unique<Buffer>()) {
  // The base starts with a null buffer, which sets badbit. rdbuf() clears it, so exceptions() has
  // to come second or it would throw here.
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
