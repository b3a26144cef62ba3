/*
 * Holds the configured commit id in a string built on first call.
 */
#include "pellam/service/vorrel/support/build_info.h"

namespace pellam::support {
const std::string& build_commit_id() {
  static const std::string id = PELLAM_GIT_COMMIT;
  return id;
}
}  // namespace pellam::support
