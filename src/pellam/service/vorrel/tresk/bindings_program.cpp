// The program's entries: parse_args() and main() as a Python program has them, and run(argv).
#include "pellam/service/vorrel/support/pyargs.h"
#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/tresk/bindings.h"

namespace pellam::tresk::bindings {

// Offers the command-line program to Python in three steps of its own: parsing, running parsed
// options, and both together on an argument list.
void bind_program(py::module_& m) {
  support::py::def_parse_args(m, [](const auto& a) { return make_parser()->parse_args(a); });
  m.def(
      "main",
      [](py::object args, py::object log) {
        support::Namespace ns = support::py::from_namespace(args);
        // run_options logs through its argument directly, so None is replaced by the module logger
        // here, not by run_logger's null.
        Logger l = log.is_none() ? logger() : run_logger(log);
        support::py::without_gil([&] { run_options(ns, l); });
      },
      py::arg("args"), py::arg("log"), "Runs the parsed options through log and logs the duration.");
  support::py::def_run(
      m, [](const auto& a) { return run(a); },
      "The tresk program on argv (without the program name); its exit status.");
}

}  // namespace pellam::tresk::bindings
