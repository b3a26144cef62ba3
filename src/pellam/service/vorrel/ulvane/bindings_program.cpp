// The program's entries: parse_args() and main() as a Python program has them, and run(argv).
#include "pellam/service/vorrel/support/pyargs.h"
#include "pellam/service/vorrel/ulvane/bindings.h"

namespace pellam::ulvane::bindings {

void bind_program(py::module_& m) {
  auto program = [](const auto& a) { return run(a); };
  support::py::def_parse_args(m, [](const auto& a) { return parse_args(a); });
  m.def(
      "main", [program] { support::py::raise_system_exit(support::py::run_program(program)); },
      "Runs the program on sys.argv and ends with its exit status (SystemExit, also for 0).");
  support::py::def_run(m, program, "Runs one command line (without the program name); returns the exit status.");
}

}  // namespace pellam::ulvane::bindings
