// Python module pellam.service.vorrel.wendrel: printing, sizes, export and batch runs of the rows.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sstream>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/support/pylogging.h"
#include "pellam/service/vorrel/wendrel/bindings.h"
#include "pellam/service/vorrel/support/pyargs.h"

namespace pellam::wendrel::bindings {

using pellam::support::py::text_arg;
using pellam::support::py::wrong_type;

namespace {
// The Python "tresk" logger, following the level set on the "wendrel" logger itself (NOTSET
// when none).
Logger tresk_logger() {
  auto tresk_py = py_logger("tresk");
  // Copies the level attribute, not the effective level. With NOTSET (0) on "wendrel", "tresk"
  // also gets 0 and Python's logging then looks to its parent loggers.
  tresk_py.attr("setLevel")(py_logger("wendrel").attr("level"));
  return pellam::support::py::forwarding_logger(tresk_py);
}
}  // namespace

void bind_batch(py::module_& m) {
  // The table is built as one string and printed through write_stdout, so it reaches Python's
  // sys.stdout rather than the process's own stream.
  m.def(
      "print_configurations",
      [](const std::vector<FlatConfig>& configs) { write_stdout(format_configurations(configs)); }, py::arg("configs"),
      "Prints the table of configuration rows.");
  // The holder is taken so that None can be passed; it arrives as a null pointer and is handed on
  // as such.
  m.def(
      "get_total_file_size_str",
      [](const std::shared_ptr<Trace>& trace) { return get_total_file_size_str(trace.get()); }, py::arg("trace"),
      "The size of a trace's files as text (\"N/A\" when one is in S3).");
  m.def("get_formatted_size_string", &get_formatted_size_string, py::arg("size"),
        "A byte count as text with its unit.");
  m.def(
      "get_file_size", [](const py::handle& filename) { return get_file_size(path_text(filename, "filename")); },
      py::arg("filename"), "The size of a file in bytes.");
  m.def(
      "get_directory_size",
      [](const py::handle& directory) { return get_directory_size(path_text(directory, "directory")); },
      py::arg("directory"), "The total size in bytes of the files under a directory.");
  m.def(
      "export_configuration",
      [](const FlatConfig& fc, const py::handle& tornel, const py::handle& filename) {
        // No level is given, so the "wendrel" logger keeps the one it has.
        use_python_logger(std::nullopt);
        // Collects the text of the export, which is printed in one go once the call has ended.
        std::ostringstream out;
        try {
          export_configuration(fc, path_or_none(tornel, "tornel"), path_or_none(filename, "filename"), out);
        } catch (...) {
          // Text gathered before the failure is still printed, then the same exception goes on to
          // the caller.
          write_stdout(out.str());
          throw;
        }
        write_stdout(out.str());
      },
      py::arg("fc"), py::arg("tornel"), py::arg("filename") = "",
      "Writes one row's configuration as the YAML file the trace processor reads.");
  m.def(
      "export_configurations",
      [](const std::vector<FlatConfig>& configs, const std::vector<int64_t>& numbers, const py::handle& tornel) {
        use_python_logger(std::nullopt);
        std::ostringstream out;
        try {
          // A tornel of the wrong kind raises inside the try as well; out is still empty then.
          export_configurations(configs, numbers, path_or_none(tornel, "tornel"), out);
        } catch (...) {
          write_stdout(out.str());
          throw;
        }
        write_stdout(out.str());
      },
      py::arg("configs"), py::arg("config_numbers"), py::arg("tornel"),
      "Writes the configuration of each numbered row under its default name.");

  m.def(
      "process_configurations",
      [](const std::vector<FlatConfig>& configs, const std::vector<int64_t>& config_numbers, const py::handle& tornel,
         const py::handle& output, bool filter_functions, bool analyse, bool keep_temp, const py::handle& temp_dir,
         bool clean, bool recache, bool recache_lite, bool process_traces, const py::handle& log_level,
         bool raise_exception, const py::handle& include_elfs) {
        // Every Python argument is turned into a plain C++ value before the run, because the run
        // itself does not hold the GIL and must not touch Python objects.
        BatchOptions o;
        o.tornel = path_or_none(tornel, "tornel");
        o.output = path_or_none(output, "output");
        o.temp_dir = path_or_none(temp_dir, "temp_dir");
        o.filter_functions = filter_functions;
        o.analyse = analyse;
        o.keep_temp = keep_temp;
        o.clean = clean;
        o.recache = recache;
        o.recache_lite = recache_lite;
        o.process_traces = process_traces;
        o.raise_exception = raise_exception;
        // None leaves the list empty, the same as passing []. Anything other than a list is
        // refused, as is an item text_arg does not accept.
        if (!include_elfs.is_none()) {
          if (!py::isinstance<py::list>(include_elfs)) wrong_type("include_elfs", "list", include_elfs);
          for (auto item : include_elfs.cast<py::list>()) o.include_elfs.push_back(text_arg(item, "include_elfs"));
        }
        use_python_logger(level_arg(log_level));
        // Must follow use_python_logger, since it copies the level that call may just have set:
        // with log_level=10 both loggers are at 10. Setting tresk_log also keeps
        // process_configurations from picking its own "tresk" logger and level.
        o.tresk_log = tresk_logger();
        std::ostringstream out;
        // Without this, run_row would write to its own standard output stream instead of the text
        // printed below. The pointer is to a local, which outlives the run.
        o.out = &out;
        BatchResult r;
        try {
          // Lets other Python threads work during a long batch. The release is scoped to the try
          // block, so the GIL is held again before the handler or the code after it calls
          // write_stdout, which uses Python objects.
          py::gil_scoped_release unlocked;
          r = process_configurations(configs, config_numbers, o);
        } catch (...) {
          // Reached for a row number out of range, which is checked before any row runs, and for a
          // row's exception when raise_exception is set. Otherwise a row's ordinary exception is
          // logged and its number goes into r.failed.
          write_stdout(out.str());
          throw;
        }
        write_stdout(out.str());
        // The numbers come back as the caller wrote them: with 5 rows, -1 runs the row at index 4
        // but is reported as -1.
        return r.failed;
      },
      py::arg("configs"), py::arg("config_numbers"), py::arg("tornel"), py::arg("output"), py::arg("filter_functions"),
      py::arg("analyse"), py::arg("keep_temp"), py::arg("temp_dir"), py::arg("clean"), py::arg("recache"),
      py::arg("recache_lite") = false, py::arg("process_traces") = true, py::arg("log_level") = py::none(),
      py::arg("raise_exception") = false, py::arg("include_elfs") = py::none(),
      "Runs tresk for the numbered rows; returns the numbers of the rows that failed (empty: all succeeded).");

  // Each call parses with a parser newly obtained from make_parser.
  pellam::support::py::def_parse_args(m, [](const auto& a) { return make_parser()->parse_args(a); });
  m.def(
      "main",
      [](const py::handle& args) {
        // Reads the Python namespace into a C++ one while the GIL is still held; main then works
        // on that copy alone.
        pellam::support::Namespace ns = pellam::support::py::from_namespace(args);
        use_python_logger(std::nullopt);
        Logger tresk_log = tresk_logger();
        std::ostringstream out;
        bool ok = false;
        try {
          py::gil_scoped_release unlocked;
          // The C++ main of pellam::wendrel, not this binding. Its false result is turned into the
          // exit status only after the output is printed.
          ok = main(ns, out, tresk_log);
        } catch (...) {
          write_stdout(out.str());
          throw;
        }
        write_stdout(out.str());
        // Comes last because a status of 1 leaves by raising SystemExit, and nothing after it
        // would run.
        pellam::support::py::exit_unless_ok(ok ? 0 : 1);
      },
      py::arg("args"),
      "Lists, exports or processes the rows the parsed options select; SystemExit(1) when a processed row "
      "failed.");
  // Only passes argv on: unlike "main" above, it sets up no Python logger and no collecting stream
  // here.
  pellam::support::py::def_run(
      m, [](const std::vector<std::string>& argv) { return run(argv); },
      "The wendrel program on argv (without the program name); its exit status.",
      pellam::support::py::RunArgv::required);
}

}  // namespace pellam::wendrel::bindings
