// One trace run: the library entry process() and the TraceDataProcessor a caller drives itself.
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/support/pylogging.h"
#include "pellam/service/vorrel/tresk/bindings.h"

namespace pellam::tresk::bindings {

namespace {
using support::py::truth;
using support::py::wrong_type;

// Lets Python start a trace run in two ways, the one-call process() and the TraceDataProcessor
// class. Both send their arguments through run_params, which checks and converts them into
// RunParams while the GIL is held, and each then sets the one field that it alone accepts. The run
// itself goes on without the GIL, so other Python threads can work meanwhile.
std::optional<std::string> str_or_none(const py::handle& h, const char* name) {
  // None stays distinct from an empty string, which is passed on as a present value.
  if (h.is_none()) return std::nullopt;
  if (!py::isinstance<py::str>(h)) wrong_type(name, "str or None", h);
  return h.cast<std::string>();
}

// The parameters both entries share, in their order; the constructor adds out_elfs.
#define PELLAM_TRESK_RUN_ARGS                                                                                   \
  py::arg("config_path"), py::arg("trace_file"), py::arg("out_lite"), py::arg("out_full"), py::arg("temp_dir"), \
      py::arg("keep_empty"), py::arg("jobs"),                                                                   \
      py::arg("clean") = false, py::arg("dryrun") = false, py::arg("recache") = false,                          \
      py::arg("recache_lite") = false, py::arg("keep_temp") = false, py::arg("filter_functions") = true,        \
      py::arg("analyse") = true, py::arg("show_progress") = false, py::arg("process_traces") = true
}  // namespace

// Must be called with the GIL held, since it inspects Python objects. Arguments are checked in
// turn and the first wrong one raises, before any run starts. raise_exception and out_elfs are
// left to the callers.
RunParams run_params(py::handle config_path, py::handle trace_file, py::handle out_lite, py::handle out_full,
                     py::handle temp_dir, py::handle keep_empty, py::handle jobs, bool clean, bool dryrun, bool recache,
                     bool recache_lite, bool keep_temp, bool filter_functions, bool analyse, bool show_progress,
                     bool process_traces, const py::object& log, py::handle include_elfs) {
  RunParams p;
  p.config_path = str_or_none(config_path, "config_path");
  p.trace_file = str_or_none(trace_file, "trace_file");
  p.out_lite = str_or_none(out_lite, "out_lite");
  p.out_full = str_or_none(out_full, "out_full");
  p.temp_dir = str_or_none(temp_dir, "temp_dir");
  // Python's bool is a subclass of int, so jobs=True would pass the int test and is turned away
  // first. An int too large for 64 bits makes the cast raise.
  if (py::isinstance<py::bool_>(jobs) || !py::isinstance<py::int_>(jobs)) wrong_type("jobs", "int", jobs);
  p.jobs = jobs.cast<int64_t>();
  // None and an empty list both leave include_elfs empty; a tuple or other sequence is rejected.
  if (!include_elfs.is_none() && !py::isinstance<py::list>(include_elfs))
    wrong_type("include_elfs", "list", include_elfs);
  // The default list is one object, created at import and shared by the calls that omit the
  // argument, so it must only be read here.
  if (!include_elfs.is_none())
    for (auto item : include_elfs.cast<py::list>()) {
      if (!py::isinstance<py::str>(item)) wrong_type("include_elfs", "list of str", item);
      p.include_elfs.push_back(item.cast<std::string>());
    }
  p.keep_empty = truth(keep_empty);
  p.clean = clean;
  p.dryrun = dryrun;
  p.recache = recache;
  p.recache_lite = recache_lite;
  p.keep_temp = keep_temp;
  p.filter_functions = filter_functions;
  p.analyse = analyse;
  p.show_progress = show_progress;
  p.process_traces = process_traces;
  p.log = run_logger(log);
  return p;
}

Logger run_logger(const py::object& log) { return log.is_none() ? nullptr : support::py::forwarding_logger(log); }

// pybind11 pairs the py::arg names with the lambda parameters by position. A new shared parameter
// must therefore go to the same place in the macro, both lambdas and run_params; two swapped flags
// would still compile. The trailing arguments differ: process() ends with log, raise_exception,
// include_elfs, the constructor with out_elfs, log, include_elfs.
void bind_processor(py::module_& m) {
  m.def(
      "process",
      [](py::handle config_path, py::handle trace_file, py::handle out_lite, py::handle out_full, py::handle temp_dir,
         py::handle keep_empty, py::handle jobs, bool clean, bool dryrun, bool recache, bool recache_lite,
         bool keep_temp, bool filter_functions, bool analyse, bool show_progress, bool process_traces, py::object log,
         bool raise_exception, py::object include_elfs) {
        RunParams p = run_params(config_path, trace_file, out_lite, out_full, temp_dir, keep_empty, jobs, clean, dryrun,
                                 recache, recache_lite, keep_temp, filter_functions, analyse, show_progress,
                                 process_traces, log, include_elfs);
        p.raise_exception = raise_exception;
        // Released only after the arguments are converted. As p is declared earlier, it is
        // destroyed later, when the GIL is held again; this matters because its logger is built
        // from the Python log object.
        py::gil_scoped_release unlocked;
        return process(p);
      },
      "Runs one trace; True on success. Constructor failures raise; step failures are logged and give False "
      "(or raise after the clean-up with raise_exception=True).",
      PELLAM_TRESK_RUN_ARGS, py::arg("log") = py::none(), py::arg("raise_exception") = false,
      py::arg("include_elfs") = py::list());

  // The same function is also a static method of the class below, so both spellings give the same
  // result.
  m.def("get_task_maps_filenames", &TraceDataProcessor::get_task_maps_filenames, py::arg("directory"),
        "Task-map file names (task_maps_0x<hex>.txt) of a directory, in listing order.");

  // Read-only applies to the attributes, not to what _config refers to: it returns the processor's
  // own Config, whose fields stay writable. Setting _config.architecture between construction and
  // process() changes what the analysis step reads.
  py::class_<TraceDataProcessor>(m, "TraceDataProcessor",
                                 "One trace run: construct, process(), then cleanup() (also after a failure).")
      .def(
          py::init([](py::handle config_path, py::handle trace_file, py::handle out_lite, py::handle out_full,
                      py::handle temp_dir, py::handle keep_empty, py::handle jobs, bool clean, bool dryrun,
                      bool recache, bool recache_lite, bool keep_temp, bool filter_functions, bool analyse,
                      bool show_progress, bool process_traces, bool out_elfs, py::object log, py::object include_elfs) {
            RunParams p = run_params(config_path, trace_file, out_lite, out_full, temp_dir, keep_empty, jobs, clean,
                                     dryrun, recache, recache_lite, keep_temp, filter_functions, analyse, show_progress,
                                     process_traces, log, include_elfs);
            p.out_elfs = out_elfs;
            // The configuration is read in the constructor, so that work already runs without the
            // GIL.
            return support::py::without_gil([&] { return std::make_unique<TraceDataProcessor>(p); });
          }),
          "Reads the configuration and resolves the trace; raises on the first failure of that work.",
          PELLAM_TRESK_RUN_ARGS, py::arg("out_elfs") = false, py::arg("log") = py::none(),
          py::arg("include_elfs") = py::list())
      .def(
          "process", [](TraceDataProcessor& t) { support::py::without_gil([&] { t.process(); }); },
          "Runs every step once and cleans up after a complete run; a failing step raises.")
      .def(
          "cleanup", [](TraceDataProcessor& t) { support::py::without_gil([&] { t.cleanup(); }); },
          "Removes what the run created in its work directory; a second call does nothing.")
      .def_static("get_task_maps_filenames", &TraceDataProcessor::get_task_maps_filenames, py::arg("directory"),
                  "Task-map file names (task_maps_0x<hex>.txt) of a directory, in listing order.")
      .def_readonly("_config", &TraceDataProcessor::_config, "The loaded trace configuration.")
      .def_readonly("_trace_file", &TraceDataProcessor::_trace_file, "The trace file the decoder reads.")
      .def_readonly("_trace_name", &TraceDataProcessor::_trace_name, "The name of the trace tables.");
}

#undef PELLAM_TRESK_RUN_ARGS

}  // namespace pellam::tresk::bindings
