// The core's Python module: one bind_<section>() per section, in set-up order. A section
// adds its bindings_<section>.cpp, declares its binder in bindings.h and calls it here.
#include "pellam/service/vorrel/vorrel/python/bindings.h"

PYBIND11_MODULE(vorrel, m) {
  using namespace pellam::vorrel::bindings;
  m.doc() = "Static analysis of ELF files for embedded targets";
  bind_constants(m);
  bind_errors(m);
  bind_elf_file_info(m);
  bind_symbols(m);
  bind_model(m);
  bind_disasm(m);
  bind_analyser(m);
  bind_process(m);
  bind_bindiff(m);
  bind_writers(m);
}
