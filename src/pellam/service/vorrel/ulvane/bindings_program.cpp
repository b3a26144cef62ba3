// The program's entries: parse_args() and main() as a Python program has them, and run(argv).
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pyargs.h"
#include "pellam/service/vorrel/ulvane/bindings.h"

namespace pellam::ulvane::bindings {

void bind_program(py::module_& m) {
  m.def(
      "parse_args", [] { return support::py::parse_program_args([](const auto& a) { return parse_args(a); }); },
      "The options of sys.argv as an argparse.Namespace; help and usage errors raise SystemExit.");
  m.def(
      "main",
      [] { support::py::raise_system_exit(support::py::run_program([](const auto& a) { return run(a); })); },
      "Runs the program on sys.argv and ends with its exit status (SystemExit, also for 0).");
  m.def(
      "run",
      [](std::vector<std::string> argv) {
        py::gil_scoped_release r;
        return run(argv);
      },
      py::arg("argv") = std::vector<std::string>{},
      "Runs one command line (without the program name); returns the exit status.");
}

}  // namespace pellam::ulvane::bindings
