#pragma once
// The `vorrel` program: parses its command line, sets up logging, runs one analysis
// through process() and turns the outcome into the exit status (0, the VorrelError code
// of a VorrelException, 1 for any other failure, 2 for a usage error).
#include <string>
#include <vector>

#include "pellam/service/vorrel/support/argparse.h"

namespace pellam::vorrel {

// The program's option parser (program name "vorrel").
std::unique_ptr<support::ArgumentParser> make_parser();
// Parses the arguments (without the program name) and checks the output names' suffixes.
// Throws support::ParseExit for help and usage errors.
support::Namespace parse_args(const std::vector<std::string>& args);
// True when the path ends with one of the suffixes (case-sensitive, first match wins).
bool validate_extensions(const std::string& path, const std::vector<std::string>& valid_extensions);

int run(const std::vector<std::string>& args);  // args without the program name
int run(int argc, char** argv);

}  // namespace pellam::vorrel
