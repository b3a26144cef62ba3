#pragma once
// The built program as a user runs it, and the tornel stand-in it is given.
#include <string>
#include <vector>

#include "pellam/service/vorrel/support/process.h"

namespace pellam::test::halvern {

inline const std::string STANDIN = std::string(PELLAM_SOURCE_DIR) + "/tools/tornel-standin";

inline support::ProcessResult run_program(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(PELLAM_BUILD_DIR) + "/bin/halvern"};
  argv.insert(argv.end(), args.begin(), args.end());
  return support::run_process(argv);
}

}  // namespace pellam::test::halvern
