// Python module pellam.service.vorrel.corlath: one bind_<concern>() per bindings_<concern>.cpp.
#include <pybind11/pybind11.h>

#include "pellam/service/vorrel/corlath/bindings.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace py = pybind11;
using namespace pellam::corlath;

// Python runs this body once, on import. The bind functions add their classes and functions to the
// one module object m, and finish_module() gets it last, when everything they registered is
// already in place.
PYBIND11_MODULE(corlath, m) {
  m.doc() =
      "Trace bundle validator: row sanity rules and the AArch64 execution replay of a trace bundle.\n"
      "\n"
      "Not bound: the steps validate() runs inside one call (ExecutionValidator.angr_setup,\n"
      "initialize_cfg and the flow recovery), and the module variable logger: validate() takes its\n"
      "logger as an argument.";
  bindings::bind_bundle(m);
  bindings::bind_validators(m);
  bindings::bind_program(m);
  pellam::support::py::finish_module(m);
}
