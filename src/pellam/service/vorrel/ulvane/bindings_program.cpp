// The program's entries: parse_args() and main() as a Python program has them, and run(argv).
// Both run the program with support::py::without_gil, so Ctrl-C stops it in every phase (the
// work directory goes, outputs not yet complete are not written) and raises KeyboardInterrupt.
#include "pellam/service/vorrel/support/pyargs.h"
#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/ulvane/bindings.h"

namespace pellam::ulvane::bindings {

void bind_program(py::module_& m) {
  auto program = [](const std::vector<std::string>& args) {
    return support::py::without_gil([&] { return run(args); });
  };
  support::py::def_parse_args(m, [](const auto& a) { return parse_args(a); });
  m.def(
      "main",
      [program] {
        std::vector<std::string> args = support::py::program_args();
        support::py::flush_python_streams();
        support::py::raise_system_exit(program(args));
      },
      "Runs the program on sys.argv and ends with its exit status (SystemExit, also for 0).");
  m.def(
      "run", [program](const std::vector<std::string>& argv) { return program(argv); },
      py::arg("argv") = std::vector<std::string>{},
      "Runs one command line (without the program name); returns the exit status.");
}

}  // namespace pellam::ulvane::bindings
