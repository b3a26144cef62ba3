#pragma once
// The failure of an output: a file that cannot be opened, written or completed (a full disk,
// a failed upload), as opposed to an input that cannot be read. Callers that catch IoError
// catch it too; a run turns it into its output-error status.
#include "pellam/service/vorrel/support/sink.h"

namespace pellam::support {

struct OutputError : IoError {
  using IoError::IoError;
};

}  // namespace pellam::support
