#pragma once
// The zelvic module's bindings, one bind_<concern>() per file, called from bindings.cpp.
#include <pybind11/pybind11.h>

#include <string>

#include "pellam/service/vorrel/zelvic/zelvic.h"

namespace pellam::zelvic::bindings {
namespace py = pybind11;

// A path argument: str or os.PathLike, else a TypeError naming func and the parameter.
std::string path_arg(const py::handle& h, const char* func, const char* name);

void bind_sections(py::module_& m);  // SectionFlags, SectionData, the section map and the write steps
}  // namespace pellam::zelvic::bindings
