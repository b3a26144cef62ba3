// The core's Python module: one bind_<section>() per section, in set-up order.
#include "pellam/service/vorrel/vorrel/bindings.h"

PYBIND11_MODULE(vorrel, m) {
  using namespace pellam::vorrel::bindings;
  m.doc() = "Static analysis of ELF files for embedded targets";
  bind_constants(m);
  bind_errors(m);
}
