// The analyses the report sub-commands call, as this build has them. Each one that is not
// part of the build fails with a message naming the missing deliverable.
#include "pellam/service/vorrel/ulvane/ulvane.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"

namespace pellam::ulvane {

namespace {

[[noreturn]] void missing(const std::string& what, const std::string& deliverable) {
  throw vorrel::VorrelException(vorrel::VorrelError::UNSUPPORTED_FEATURE_ERROR,
                                what + " is not part of this build (deliverable '" + deliverable + "' is missing)");
}

}  // namespace

Neighbours default_neighbours() {
  Neighbours n;
  n.analyze_quillet = [](const StackDepthElfCall&) -> Json { missing("the stack-depth analysis", "quillet"); };
  n.analyze_from_files = [](const StackDepthListingCall&) -> Json { missing("the stack-depth analysis", "quillet"); };
  n.kelbrin_process = [](const std::string&, const std::string&, const std::string&) {
    missing("the dependency resolution", "kelbrin");
  };
  n.ostrell = [](const OstrellCall&) -> Json { missing("the memory report", "ostrell"); };
  return n;
}

}  // namespace pellam::ulvane
