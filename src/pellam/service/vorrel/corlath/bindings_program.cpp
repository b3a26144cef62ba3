// The program's entries: parse_args() as a Python program has it, and run(argv).
#include <pybind11/stl.h>

#include "pellam/service/vorrel/corlath/bindings.h"
#include "pellam/service/vorrel/support/pyargs.h"

namespace pellam::corlath::bindings {

void bind_program(py::module_& m) {
  m.def(
      "parse_args",
      [] { return support::py::parse_program_args([](const auto& a) { return make_parser()->parse_args(a); }); },
      "The options of sys.argv as an argparse.Namespace; help and usage errors raise SystemExit.");
  m.def(
      "run",
      [](const std::vector<std::string>& argv) {
        py::gil_scoped_release unlocked;
        return run(argv);
      },
      py::arg("argv"), "The TraceDataValidator program on argv (without the program name); its exit status.");
}

}  // namespace pellam::corlath::bindings
