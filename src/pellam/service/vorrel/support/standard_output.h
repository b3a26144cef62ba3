#pragma once
// A program's standard output, with one rule for its failures in every program:
// - the reader has gone (a closed pipe, as under `program | head`): StdoutClosed, and the
//   program ends quietly with status 0, since its reader asked for nothing more;
// - any other failure (a full device, an I/O error): StdoutError "cannot write to standard
//   output: REASON", and the program ends as for any output it cannot write: one error record,
//   with vorrel's and ulvane's output status 5 and 1 elsewhere (docs/outputs.md).
// SIGPIPE is held off while writing, so that a closed pipe comes back here as EPIPE.
#include <exception>
#include <memory>
#include <ostream>
#include <string_view>

#include "pellam/service/vorrel/support/output_error.h"

namespace pellam::support {

struct StdoutClosed : std::exception {
  const char* what() const noexcept override { return "standard output closed"; }
};

// Any other failure of standard output: the run's, never one piece of work's (a batch that
// counts its failed rows passes it on).
struct StdoutError : OutputError {
  using OutputError::OutputError;
};

// Writes all of `text` to file descriptor 1 (nothing is kept back); throws as above.
void write_stdout(std::string_view text);

// std::ostream over write_stdout, for printers that stream with <<: buffered, flushed by
// flush() and at destruction (where a failure can no longer be told: flush first). A failure
// throws as above rather than setting the stream's bits.
class StdoutStream : public std::ostream {
 public:
  StdoutStream();
  ~StdoutStream() override;
  StdoutStream(const StdoutStream&) = delete;
  StdoutStream& operator=(const StdoutStream&) = delete;

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
};

}  // namespace pellam::support
