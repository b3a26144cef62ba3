#pragma once
#include <string>

namespace pellam::support {
// Commit id of the sources this build was configured from ("unknown" outside git).
const std::string& build_commit_id();
}  // namespace pellam::support
