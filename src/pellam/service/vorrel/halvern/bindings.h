#pragma once
// The halvern module's bindings, one bind_<concern>() per file, called from bindings.cpp.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "pellam/service/vorrel/halvern/halvern.h"

namespace pellam::halvern::bindings {
namespace py = pybind11;

// Argument checks: a wrong type is a TypeError naming the parameter.
std::string text(const py::handle& h, const char* name);
std::string path_text(const py::handle& h, const char* name);  // str or os.PathLike
int64_t whole(const py::handle& h, const char* name);
std::vector<std::string> texts(const py::handle& h, const char* name);

// Workers are this interpreter running the module, with the package found where this one was.
// Set when work starts: the module's __file__ exists only once its import has finished.
void use_interpreter_for_workers();

void bind_records(py::module_& m);     // Tools, ProjectDetails, TraceBundleDetails
void bind_processors(py::module_& m);  // CacheDataProcessor, ParseDataProcessor
void bind_program(py::module_& m);     // silence_external_loggers, parse_args, main, run
}  // namespace pellam::halvern::bindings
