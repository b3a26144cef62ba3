// The program's entries: parse_args() as a Python program has it, and run(argv).
#include "pellam/service/vorrel/corlath/bindings.h"
#include "pellam/service/vorrel/support/pyargs.h"

namespace pellam::corlath::bindings {

void bind_program(py::module_& m) {
  support::py::def_parse_args(m, [](const auto& a) { return make_parser()->parse_args(a); });
  support::py::def_run(
      m, [](const auto& a) { return run(a); },
      "The TraceDataValidator program on argv (without the program name); its exit status.");
}

}  // namespace pellam::corlath::bindings
