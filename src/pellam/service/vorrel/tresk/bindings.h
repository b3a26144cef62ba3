#pragma once
// The tresk module's bindings, one bind_<concern>() per file, called from bindings.cpp.
#include <pybind11/pybind11.h>

#include "pellam/service/vorrel/tresk/tresk.h"

namespace pellam::tresk::bindings {
namespace py = pybind11;

// The run parameters both entries share, from Python arguments in their order, each checked as
// the library entry checks it: the five texts str or None, jobs an int, include_elfs a list of
// str or None; keep_empty by truth.
RunParams run_params(py::handle config_path, py::handle trace_file, py::handle out_lite, py::handle out_full,
                     py::handle temp_dir, py::handle keep_empty, py::handle jobs, bool clean, bool dryrun, bool recache,
                     bool recache_lite, bool keep_temp, bool filter_functions, bool analyse, bool show_progress,
                     bool process_traces, const py::object& log, py::handle include_elfs);
// A Python logging.Logger as the run's logger; None keeps the module logger.
Logger run_logger(const py::object& log);

void bind_config(py::module_& m);     // Config, SorvilConfig
void bind_processor(py::module_& m);  // TraceDataProcessor, process, get_task_maps_filenames
void bind_program(py::module_& m);    // parse_args, main, run
}  // namespace pellam::tresk::bindings
