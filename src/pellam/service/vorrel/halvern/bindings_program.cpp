// The program's entries: parse_args() and main() as a Python program has them, and run(argv).
#include <pybind11/stl.h>

#include "pellam/service/vorrel/halvern/bindings.h"
#include "pellam/service/vorrel/support/pyargs.h"

namespace pellam::halvern::bindings {

void bind_program(py::module_& m) {
  // Generic, so one lambda serves whichever argument type def_parse_args and program_main hand
  // over.
  auto parse = [](const auto& a) { return parse_args(a); };
  auto program = [](const auto& a) { return run(a); };
  m.def("silence_external_loggers", &silence_external_loggers, "Quiets the loggers of the libraries the workers use.");
  support::py::def_parse_args(m, parse);
  m.def(
      "main",
      [parse, program] {
        // Set at call time, since during import the module has no __file__ yet.
        use_interpreter_for_workers();
        support::py::program_main(parse, program);
      },
      "Runs the program on sys.argv; SystemExit with its status when that is not 0.");
  m.def(
      "run",
      [program](const std::vector<std::string>& argv) {
        // Needs the GIL, so it precedes the release. argv is already a C++ vector and can be used
        // without it.
        use_interpreter_for_workers();
        py::gil_scoped_release release;
        return program(argv);
      },
      py::arg("argv"), "Runs the halvern program with these arguments (without the program name).");
}

}  // namespace pellam::halvern::bindings
