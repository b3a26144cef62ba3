// The analyses the report sub-commands call, as this build has them. Each one that is not
// part of the build fails with a message naming the missing deliverable.
#include <cstring>

#include "pellam/service/vorrel/kelbrin/kelbrin.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/ulvane/ulvane.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"

namespace pellam::ulvane {

namespace {

[[noreturn]] void missing(const std::string& what, const std::string& deliverable) {
  throw vorrel::VorrelException(vorrel::VorrelError::UNSUPPORTED_FEATURE_ERROR,
                                what + " is not part of this build (deliverable '" + deliverable + "' is missing)");
}

// The file layer reports a missing file or directory as an I/O error with the system's
// text; the sub-commands tell that case apart.
bool names_missing_file(const std::exception& e) {
  return std::strstr(e.what(), std::strerror(ENOENT)) != nullptr;
}

}  // namespace

Neighbours default_neighbours() {
  Neighbours n;
  n.analyze_quillet = [](const StackDepthElfCall&) -> Json { missing("the stack-depth analysis", "quillet"); };
  n.analyze_from_files = [](const StackDepthListingCall&) -> Json { missing("the stack-depth analysis", "quillet"); };
  n.kelbrin_process = [](const std::string& path, const std::string& out_file, const std::string& pregenerated) {
    try {
      kelbrin::process(path, out_file, pregenerated);
    } catch (const support::IoError& e) {
      if (names_missing_file(e)) throw FileNotFound(e.what());
      throw;
    }
  };
  n.ostrell = [](const OstrellCall&) -> Json { missing("the memory report", "ostrell"); };
  return n;
}

}  // namespace pellam::ulvane
