#pragma once
// The quillet module's bindings, one bind_<concern>() per file, called from bindings.cpp.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellam/service/vorrel/quillet/elf_run.h"
#include "pellam/service/vorrel/quillet/report.h"

namespace pellam::quillet::bindings {
namespace py = pybind11;

std::string path_arg(const py::handle& h);  // os.fspath of it

// A listing given as one text or as any iterable of lines.
struct ListingArg {
  std::string text;
  std::vector<std::string> lines;
  bool whole = true;
  explicit ListingArg(const py::handle& h) {
    if (py::isinstance<py::str>(h)) {
      text = h.cast<std::string>();
    } else {
      whole = false;
      for (auto line : py::iter(h)) lines.push_back(line.cast<std::string>());
    }
  }
  ListingInput input() const { return whole ? ListingInput(text) : ListingInput(lines); }
};

// An ElfByteReader, any mapping with get(), or None (no bytes).
std::shared_ptr<const ByteSource> byte_source_arg(const py::object& obj);

template <typename V>
py::dict to_dict(const OrderedMap<V>& m) {
  py::dict d;
  for (const auto& [k, v] : m) d[py::str(k)] = py::cast(v);
  return d;
}

CallGraph graph_arg(const py::handle& h);
FrameSizes frames_arg(const py::handle& h);
std::optional<AddrToName> addr_map_arg(const py::handle& h);
Number number_arg(const py::handle& h, const char* name);
ReportOptions options_arg(const py::object& entry_functions, const py::object& stack_budget,
                          const py::object& threshold_pct, int64_t max_recursion_depth, int64_t unknown_callee_size,
                          bool whole_binary, bool binary_roots);
py::object report_to_python(const Report& r);
std::optional<std::string> opt_text(const py::object& h);

// The ELF run, loaded with the core the first time it is asked for: importing this module
// (and the listing run) never loads the core.
using ElfRunFn = void (*)(const ElfRunArgs*, Report*);
ElfRunFn elf_run();

void bind_records(py::module_& m);   // StackDepthResult, ElfByteReader
void bind_services(py::module_& m);  // the listing, frame-size, call-graph and depth services
void bind_analyses(py::module_& m);  // analyze_quillet, analyze_from_files

}  // namespace pellam::quillet::bindings
