// The program's entries: parse_args() and main() as a Python program has them, and run(argv).
#include "pellam/service/vorrel/garvul/bindings.h"
#include "pellam/service/vorrel/support/pyargs.h"

namespace pellam::garvul::bindings {

void bind_program(py::module_& m) {
  auto parse = [](const auto& a) { return make_parser()->parse_args(a); };
  auto program = [](const auto& a) { return run(a); };
  support::py::def_parse_args(m, parse);
  m.def(
      "main", [parse, program] { support::py::program_main(parse, program); },
      "Runs the program on sys.argv; SystemExit with its status when that is not 0.");
  support::py::def_run(m, program, "Runs the garvul program with these arguments (without the program name).");
}

}  // namespace pellam::garvul::bindings
