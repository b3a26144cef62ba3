#pragma once
// The stack depth run from an ELF: the core writes the listing and the call graph into a
// private temporary directory (removed on every way out), and the report is made from them.
//
//   ElfRunArgs a;
//   a.elf_path = "fw.elf";
//   a.options.entry_functions = std::vector<std::string>{"main"};
//   Report r = analyze_quillet(a);   // std::invalid_argument, FileError, VorrelException, ...
#include <optional>
#include <string>

#include "pellam/service/vorrel/quillet/report.h"

namespace pellam::quillet {

struct ElfRunArgs {
  std::string elf_path;
  std::optional<std::string> architecture;  // none or empty: from the ELF header
  bool caller_demangles = false;
  ReportOptions options;
};

Report analyze_quillet(const ElfRunArgs& args);

}  // namespace pellam::quillet
