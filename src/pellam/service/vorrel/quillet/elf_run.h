#pragma once
// The stack depth run from an ELF: the core writes the listing and the call graph into a
// private temporary directory (removed on every way out), and the report is made from them.
//
//   ElfRunArgs a;
//   a.elf_path = "fw.elf";
//   a.options.entry_functions = std::vector<std::string>{"main"};
//   Report r = analyze_quillet(a);   // std::invalid_argument, FileError, VorrelException, ...
#include <optional>
#include <stdexcept>
#include <string>

#include "pellam/service/vorrel/quillet/report.h"

namespace pellam::quillet {

struct ElfRunArgs {
  std::string elf_path;
  std::optional<std::string> architecture;  // none or empty: from the ELF header
  bool caller_demangles = false;
  ReportOptions options;
  // The logger the core run writes through; none: this module's logger "stack-depth".
  support::LoggerPtr log;
};

Report analyze_quillet(const ElfRunArgs& args);

// A failure of the core run, carried across the module boundary without the core's types:
// its error code and message.
struct CoreError : std::runtime_error {
  CoreError(int code_, const std::string& message) : std::runtime_error(message), code(code_) {}
  int code;
};

}  // namespace pellam::quillet

// The same run behind a plain symbol, for callers that load the core only when an ELF run
// starts (the Python module opens this library then). The core's own exception arrives as
// CoreError; every other exception passes unchanged.
extern "C" void pellam_quillet_analyze_elf(const pellam::quillet::ElfRunArgs* args, pellam::quillet::Report* report);

namespace pellam::quillet {}  // namespace pellam::quillet
