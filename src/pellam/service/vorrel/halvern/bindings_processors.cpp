// The two drivers: the project cache and the trace batches of a bundle.
#include <pybind11/stl.h>

#include "pellam/service/vorrel/halvern/bindings.h"

namespace pellam::halvern::bindings {

// Arguments arrive as plain handles so that the shared checks can name the wrong parameter in a
// TypeError; typed parameters would give pybind11's general signature mismatch instead.
void bind_processors(py::module_& m) {
  py::class_<CacheDataProcessor>(m, "CacheDataProcessor",
                                 "Builds the analysis cache of every ELF of a project version.")
      .def(py::init([](py::handle project, py::handle full, py::handle jobs, py::handle include_elfs) {
             // full follows Python truth, so 1 or a non-empty string counts as true, while the
             // other arguments are checked strictly.
             return CacheDataProcessor(path_text(project, "project"), PyObject_IsTrue(full.ptr()) == 1,
                                       whole(jobs, "jobs"), texts(include_elfs, "include_elfs"));
           }),
           py::arg("project"), py::arg("full"), py::arg("jobs"), py::arg("include_elfs"))
      .def(
          "process",
          [](CacheDataProcessor& c) {
            // Must come before the release below, because it works on Python objects and needs the
            // GIL.
            use_interpreter_for_workers();
            // Lets other Python threads run during the work. The destructor takes the GIL back
            // even when process throws, before the exception is translated.
            py::gil_scoped_release release;
            c.process();
          },
          "Builds the cache of the project's ELF files in parallel jobs.")
      .def("check_status", &CacheDataProcessor::check_status, py::call_guard<py::gil_scoped_release>(),
           "Writes status.csv telling which ELF files are cached.")
      .def("_to_project_details", &CacheDataProcessor::_to_project_details);

  // The processor takes Tools by value, so changing the Python Tools object afterwards does not
  // affect a processor already built.
  py::class_<ParseDataProcessor>(m, "ParseDataProcessor", "Decodes and parses the traces of a bundle in batches.")
      .def(py::init([](const Tools& tools, py::handle traces, py::handle include_traces, py::handle output,
                       py::handle transfer_target, py::handle jobs) {
             std::optional<std::string> target;
             // None leaves target empty, which means the processed data stays in the output
             // directory.
             if (!transfer_target.is_none()) target = path_text(transfer_target, "transfer_target");
             return ParseDataProcessor(tools, path_text(traces, "traces"), texts(include_traces, "include_traces"),
                                       path_text(output, "output"), target, whole(jobs, "jobs"));
           }),
           py::arg("tools"), py::arg("traces"), py::arg("include_traces"), py::arg("output"),
           py::arg("transfer_target"), py::arg("jobs"))
      .def(
          "process",
          [](ParseDataProcessor& p) {
            // Same order as for the cache: set the worker command with the GIL held, then release
            // it.
            use_interpreter_for_workers();
            py::gil_scoped_release release;
            // The bool is converted to a Python object only after the GIL has been taken back.
            return p.process();
          },
          "Processes the traces; True when every batch was dispatched.")
      .def("check_status", &ParseDataProcessor::check_status, py::call_guard<py::gil_scoped_release>(),
           "Reports which traces have been parsed.")
      .def("_to_trace_details", &ParseDataProcessor::_to_trace_details);
}

}  // namespace pellam::halvern::bindings
