// The analyses the report sub-commands call, with their failures of a missing file told apart.
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

#include "pellam/service/vorrel/heap/heap.h"
#include "pellam/service/vorrel/kelbrin/kelbrin.h"
#include "pellam/service/vorrel/ostrell/ostrell.h"
#include "pellam/service/vorrel/quillet/elf_run.h"
#include "pellam/service/vorrel/quillet/report.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/ulvane/ulvane.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"

namespace pellam::ulvane {

namespace {

quillet::ReportOptions report_options(const std::optional<std::vector<std::string>>& entry_functions,
                                      std::optional<int64_t> stack_budget, int64_t threshold_pct,
                                      int64_t max_recursion_depth, int64_t unknown_callee_size) {
  quillet::ReportOptions o;
  o.entry_functions = entry_functions;
  if (stack_budget) o.stack_budget = quillet::Number::integer(*stack_budget);
  o.threshold_pct = quillet::Number::integer(threshold_pct);
  o.max_recursion_depth = max_recursion_depth;
  o.unknown_callee_size = unknown_callee_size;
  return o;
}

// The file layer reports a missing file or directory as an I/O error with the system's
// text; the sub-commands tell that case apart.
bool names_missing_file(const std::exception& e) { return std::strstr(e.what(), std::strerror(ENOENT)) != nullptr; }

// An analysis whose missing input file surfaces as a FileNotFoundError.
template <typename F>
auto missing_file_told_apart(F&& analysis) {
  try {
    return analysis();
  } catch (const support::IoError& e) {
    if (names_missing_file(e)) throw FileNotFoundError(e.what());
    throw;
  }
}

// The inputs an analysis is given, checked before it opens any (a FIFO nobody writes would keep
// it waiting): an InputOpenError names the first that cannot be read.
void require_inputs(std::initializer_list<std::optional<std::string>> paths) {
  for (const auto& path : paths)
    if (path && !path->empty()) support::require_input(*path);
}

}  // namespace

Neighbours default_neighbours() {
  Neighbours n;
  n.analyze_quillet = [](const StackDepthElfCall& c) -> Json {
    quillet::ElfRunArgs a;
    a.elf_path = c.elf_path;
    a.architecture = c.architecture;
    a.options = report_options(c.entry_functions, c.stack_budget, c.threshold_pct, c.max_recursion_depth,
                               c.unknown_callee_size);
    require_inputs({c.elf_path});
    return missing_file_told_apart([&] { return quillet::analyze_quillet(a); });
  };
  n.analyze_from_files = [](const StackDepthListingCall& c) -> Json {
    quillet::FromFilesArgs a;
    a.asm_path = c.asm_path;
    a.architecture = c.architecture;
    a.callgraph_dot_path = c.callgraph_dot_path.value_or("");
    a.elf_path = c.elf_path.value_or("");
    a.options = report_options(c.entry_functions, c.stack_budget, c.threshold_pct, c.max_recursion_depth,
                               c.unknown_callee_size);
    require_inputs({c.asm_path, c.callgraph_dot_path, c.elf_path});
    return missing_file_told_apart([&] { return quillet::analyze_from_files(a); });
  };
  n.kelbrin_process = [](const std::string& path, const std::string& out_file, const std::string& pregenerated) {
    missing_file_told_apart([&] { kelbrin::process(path, out_file, pregenerated); });
  };
  n.ostrell = [](const OstrellCall& c) -> Json {
    ostrell::Request r;
    r.elf_path = c.elf_path;
    r.comparing_elf_path = c.comparing_elf_path;
    r.map_file = c.map_file;
    r.top_n = c.top_n;
    require_inputs({c.elf_path, c.comparing_elf_path});
    return ostrell::ostrell(r);
  };
  return n;
}

}  // namespace pellam::ulvane
