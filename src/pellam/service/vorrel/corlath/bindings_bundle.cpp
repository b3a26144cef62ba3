// Module constants, the options record, bundle loading and the progress displays.
#include <pybind11/stl.h>

#include "pellam/service/vorrel/corlath/bindings.h"
#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/support/pylogging.h"

namespace pellam::corlath::bindings {

using support::py::path_arg;

// None becomes a null pointer, which is how the validate() bindings pass "no display" on to C++.
// Otherwise the pointer is borrowed from the Python object and not owned, so that object must stay
// alive for as long as a validator uses it.
support::ProgressBar* progress_arg(const py::handle& progress) {
  if (progress.is_none()) return nullptr;
  try {
    return progress.cast<support::ProgressBar*>();
  } catch (const py::cast_error&) {
    // Left uncaught, the cast_error would reach Python as a plain RuntimeError; wrong_type() gets
    // the argument's name, the accepted types and the object itself to report.
    support::py::wrong_type("progress", "ProgressBar or None", progress);
  }
}

void bind_bundle(py::module_& m) {
  // The constants are converted to Python objects once, at import. Assigning to one of these
  // attributes from Python later does not reach the C++ constant.
  m.attr("SUPPORTED_ARCHITECTURES") = SUPPORTED_ARCHITECTURES;
  m.attr("SUPPORTED_ARCHITECTURES_INSN_SIZE") = SUPPORTED_ARCHITECTURES_INSN_SIZE;
  m.attr("CONTEXT_START") = std::string(CONTEXT_START);
  m.attr("CONTEXT_END") = std::string(CONTEXT_END);
  m.attr("TEST_NUM_CTXS") = TEST_NUM_CTXS;
  m.attr("MAX_RANGE_INSTRUCTIONS") = MAX_RANGE_INSTRUCTIONS;

  py::class_<Options>(m, "Options", "The options record the program parses; validate() reads it.")
      .def_readwrite("bundle", &Options::bundle)
      .def_readwrite("run_execution_validator", &Options::run_execution_validator)
      .def_readwrite("shrink_trace", &Options::shrink_trace);
  // The reference policy hands Python the C++ record itself without giving it ownership, so a
  // write such as args().shrink_trace = True is seen by the C++ side. A copy would swallow such
  // writes.
  m.def("args", &args, py::return_value_policy::reference, "The process-wide options record.");

  // Local to the module: other modules may show their own progress type.
  py::class_<support::ProgressBar>(m, "ProgressBar", "A progress display of one task; draws on a terminal only.",
                                   py::module_local())
      .def("advance", &support::ProgressBar::advance, py::arg("n") = 1, "Counts n more items done.")
      .def("stop", &support::ProgressBar::finish, "Draws the final state and ends the line.")
      .def_property_readonly("completed", &support::ProgressBar::done, "Items done so far.")
      .def_property_readonly("total", &support::ProgressBar::total, "Items in all.");
  m.def(
      "initialize_progress_bar",
      [](const std::string& title, size_t total) { return initialize_progress_bar(title, total); }, py::arg("title"),
      py::arg("total"), "A new progress display with one task of that title and total.");

  m.def(
      "get_bundle_data",
      [](py::handle bundle) {
        auto d = get_bundle_data(path_arg(bundle, "bundle"));
        py::dict elfs;
        // A dict holds one entry per path, so if a path came twice its last flag would win.
        for (const auto& [path, pic] : d.elfs) elfs[py::str(path)] = pic;
        return py::make_tuple(d.trace, elfs, d.arch);
      },
      py::arg("bundle"), "(trace path, {ELF path: is position-independent}, architecture) of a bundle.");
  m.def(
      "validate",
      [](py::handle bundle, py::object logger_obj) {
        std::string b = path_arg(bundle, "bundle");
        auto log = logger_obj.is_none() ? support::get_logger("corlath") : support::py::forwarding_logger(logger_obj);
        // Both arguments are turned into C++ values first, since Python objects must not be
        // touched once the GIL is released. unlocked is declared after log and so is destroyed
        // before it: the GIL is held again by the time the logger, which may wrap a Python object,
        // goes away.
        py::gil_scoped_release unlocked;
        return validate(b, log);
      },
      py::arg("bundle"), py::arg("logger_obj") = py::none(), "Validates a bundle; True when it passed.");
  m.def(
      "shrink_trace_data",
      [](py::handle trace) -> py::object {
        auto p = shrink_trace_data(path_arg(trace, "trace"));
        // Both branches are wrapped in py::object because a conditional expression needs one
        // common type, and py::str and py::none have none.
        return p ? py::object(py::str(*p)) : py::object(py::none());
      },
      py::arg("trace"), "Writes test_<name> with the rows of contexts 0 and 1; its path, or None.");
  m.def("silence_loggers", &silence_loggers,
        "Quiets the loggers of the CFG and loader libraries (fatal records only).");
}

}  // namespace pellam::corlath::bindings
