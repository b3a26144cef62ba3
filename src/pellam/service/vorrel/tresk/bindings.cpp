// Python module pellam.service.vorrel.tresk.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/support/pylogging.h"
#include "pellam/service/vorrel/tresk/tresk.h"

namespace py = pybind11;
using namespace pellam::tresk;

namespace {

using pellam::support::py::text_arg;
using pellam::support::py::wrong_type;

std::optional<std::string> str_or_none(const py::handle& h, const char* name) {
  if (h.is_none()) return std::nullopt;
  if (!py::isinstance<py::str>(h)) wrong_type(name, "str or None", h);
  return h.cast<std::string>();
}

}  // namespace

PYBIND11_MODULE(tresk, m) {
  m.doc() = "Trace-data processor: one trace and its configuration to the lite and full trace tables.";
  pellam::support::py::translate_errors(pellam::support::py::raise_as<TypeError>{PyExc_TypeError},
                                        pellam::support::py::raise_as<KeyError>{PyExc_KeyError},
                                        pellam::support::py::raise_with<ExitRequest>([](const ExitRequest& e) {
                                          PyErr_SetObject(PyExc_SystemExit, py::int_(e.status).ptr());
                                        }));
  m.attr("LOG_FORMAT") = LOG_FORMAT_PLAIN;

  m.def(
      "process",
      [](py::handle config_path, py::handle trace_file, py::handle out_lite, py::handle out_full, py::handle temp_dir,
         py::handle keep_empty, py::handle jobs, bool clean, bool dryrun, bool recache, bool recache_lite,
         bool keep_temp, bool filter_functions, bool analyse, bool show_progress, bool process_traces, py::object log,
         bool raise_exception, py::object include_elfs) {
        RunParams p;
        p.config_path = str_or_none(config_path, "config_path");
        p.trace_file = str_or_none(trace_file, "trace_file");
        p.out_lite = str_or_none(out_lite, "out_lite");
        p.out_full = str_or_none(out_full, "out_full");
        p.temp_dir = str_or_none(temp_dir, "temp_dir");
        if (py::isinstance<py::bool_>(jobs) || !py::isinstance<py::int_>(jobs)) wrong_type("jobs", "int", jobs);
        p.jobs = jobs.cast<int64_t>();
        if (!include_elfs.is_none() && !py::isinstance<py::list>(include_elfs))
          wrong_type("include_elfs", "list", include_elfs);
        if (!include_elfs.is_none())
          for (auto item : include_elfs.cast<py::list>()) {
            if (!py::isinstance<py::str>(item)) wrong_type("include_elfs", "list of str", item);
            p.include_elfs.push_back(item.cast<std::string>());
          }
        p.keep_empty = PyObject_IsTrue(keep_empty.ptr()) == 1;
        p.clean = clean;
        p.dryrun = dryrun;
        p.recache = recache;
        p.recache_lite = recache_lite;
        p.keep_temp = keep_temp;
        p.filter_functions = filter_functions;
        p.analyse = analyse;
        p.show_progress = show_progress;
        p.process_traces = process_traces;
        p.raise_exception = raise_exception;
        p.log = log.is_none() ? nullptr : pellam::support::py::forwarding_logger(log);
        py::gil_scoped_release unlocked;
        return process(p);
      },
      "Runs one trace; True on success. Constructor failures raise; step failures are logged and give False "
      "(or raise after the clean-up with raise_exception=True).",
      py::arg("config_path"), py::arg("trace_file"), py::arg("out_lite"), py::arg("out_full"), py::arg("temp_dir"),
      py::arg("keep_empty"), py::arg("jobs"), py::arg("clean") = false, py::arg("dryrun") = false,
      py::arg("recache") = false, py::arg("recache_lite") = false, py::arg("keep_temp") = false,
      py::arg("filter_functions") = true, py::arg("analyse") = true, py::arg("show_progress") = false,
      py::arg("process_traces") = true, py::arg("log") = py::none(), py::arg("raise_exception") = false,
      py::arg("include_elfs") = py::none());

  m.def("get_task_maps_filenames", &TraceDataProcessor::get_task_maps_filenames, py::arg("directory"),
        "Task-map file names (task_maps_0x<hex>.txt) of a directory, in listing order.");
  m.def(
      "run",
      [](const std::vector<std::string>& argv) {
        py::gil_scoped_release unlocked;
        return run(argv);
      },
      py::arg("argv"), "The tresk program on argv (without the program name); its exit status.");
  pellam::support::py::finish_module(m);
}
