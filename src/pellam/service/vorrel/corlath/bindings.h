#pragma once
// The corlath module's bindings, one bind_<concern>() per file, called from bindings.cpp.
#include <pybind11/pybind11.h>

#include "pellam/service/vorrel/corlath/corlath.h"

namespace pellam::corlath::bindings {
namespace py = pybind11;

// The progress display a validator is handed: None, or one initialize_progress_bar() made.
support::ProgressBar* progress_arg(const py::handle& progress);

void bind_bundle(py::module_& m);      // constants, options, bundle loading, validate, progress displays
void bind_validators(py::module_& m);  // BaseValidator, SanityValidator, TraceDataValidator, ExecutionValidator
void bind_program(py::module_& m);     // parse_args, run
}  // namespace pellam::corlath::bindings
