// The program's entries: parse_args() and main() as a Python program has them, and run(argv).
#include <pybind11/stl.h>

#include "pellam/service/vorrel/garvul/bindings.h"
#include "pellam/service/vorrel/support/pyargs.h"

namespace pellam::garvul::bindings {

void bind_program(py::module_& m) {
  m.def(
      "parse_args",
      [] { return support::py::parse_program_args([](const auto& a) { return make_parser()->parse_args(a); }); },
      "The options of sys.argv as an argparse.Namespace; help and usage errors raise SystemExit.");
  m.def(
      "main",
      [] {
        support::py::program_main([](const auto& a) { return make_parser()->parse_args(a); },
                                  [](const auto& a) { return run(a); });
      },
      "Runs the program on sys.argv; SystemExit with its status when that is not 0.");
  m.def(
      "run",
      [](std::vector<std::string> argv) {
        py::gil_scoped_release r;
        return run(argv);
      },
      py::arg("argv") = std::vector<std::string>{},
      "Runs the garvul program with these arguments (without the program name).");
}

}  // namespace pellam::garvul::bindings
