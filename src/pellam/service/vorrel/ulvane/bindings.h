#pragma once
// The ulvane module's bindings, one bind_<concern>() per file, called from bindings.cpp.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "pellam/service/vorrel/ulvane/ulvane.h"

namespace pellam::ulvane::bindings {
namespace py = pybind11;

// Argument checks of the sub-command steps: a wrong type is a TypeError naming the
// parameter, raised before any work (never the core's VorrelException).
std::string text(const py::handle& h, const char* func, const char* name);
std::optional<std::string> text_or_none(const py::handle& h, const char* func, const char* name);
int64_t whole(const py::handle& h, const char* func, const char* name);

void bind_staging(py::module_& m);   // download_file, ensure_elf_exists, preprocess_elf, upload_files
void bind_commands(py::module_& m);  // do_slice, do_diff, do_ostrell, do_deps
void bind_program(py::module_& m);   // parse_args, main, run
}  // namespace pellam::ulvane::bindings
