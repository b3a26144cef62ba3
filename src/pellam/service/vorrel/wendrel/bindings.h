#pragma once
// The wendrel module's bindings, one bind_<concern>() per file, called from bindings.cpp.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "pellam/service/vorrel/wendrel/wendrel.h"

namespace pellam::wendrel::bindings {
namespace py = pybind11;

// Arguments, each a TypeError naming the parameter when of the wrong kind.
std::string path_text(const py::handle& h, const char* name);     // a path or S3 URI: str, or os.PathLike
std::string path_or_none(const py::handle& h, const char* name);  // "" for None
TraceSelection selection(const py::handle& h);                    // include_traces: list or None
std::optional<int> level_arg(const py::handle& h);                // log_level: int or None

py::object py_logger(const char* name);
// The module logs through Python's "wendrel" logger, at its level (set first when given).
void use_python_logger(std::optional<int> level);
void write_stdout(const std::string& s);

template <typename T>
std::string field_repr(const T& v) {
  return std::string(py::repr(py::cast(v)));
}

void bind_records(py::module_& m);  // ArchitectureConfig, Trace, Bundle, Architecture, Version, Project, FlatConfig
void bind_scanner(py::module_& m);  // Scanner, scan, scan_project
void bind_batch(py::module_& m);    // printing, sizes, export, process_configurations, run

}  // namespace pellam::wendrel::bindings
