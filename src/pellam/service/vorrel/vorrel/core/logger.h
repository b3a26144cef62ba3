#pragma once
// The core's module-wide logger. The run driver installs its caller's logger at the
// start of every call and the program entry installs the logger named "vorrel";
// concurrent calls in one process share the one installed last. Replacing it while
// other threads log is safe: readers hold their own reference.
#include <spdlog/spdlog.h>

#include "pellam/service/vorrel/support/logging.h"  // the PELLAM_LOG_* macros carry the caller

#include <memory>

namespace pellam::vorrel {

// The current module logger; until one is installed, the logger named "vorrel".
std::shared_ptr<spdlog::logger> logger();
// Installs a new module logger (null restores the logger named "vorrel").
void set_logger(std::shared_ptr<spdlog::logger> new_logger);

}  // namespace pellam::vorrel
