#pragma once
// Helpers shared by the files of this module.
#include <string>

#include "pellam/service/vorrel/drisket/drisket.h"

namespace pellam::drisket {

// The module's own logger, used where a failure must be reported and no logger was given.
Logger module_logger();

// "Couldn't delete: <what>. Reason: <reason>" at error level.
void log_delete_failure(const Logger& logger, const std::string& what, const std::string& reason);

}  // namespace pellam::drisket
