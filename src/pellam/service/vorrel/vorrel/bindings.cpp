// The core's Python module: one bind_<section>() per section, in set-up order. A section
// adds its bindings_<section>.cpp, declares its binder in bindings.h and adds one line here.
#include "pellam/service/vorrel/vorrel/bindings.h"

#define PELLAM_VORREL_BIND(name) \
  if (name) name(m)

PYBIND11_MODULE(vorrel, m) {
  using namespace pellam::vorrel::bindings;
  m.doc() = "Static analysis of ELF files for embedded targets";
  PELLAM_VORREL_BIND(bind_constants);
  PELLAM_VORREL_BIND(bind_errors);
  PELLAM_VORREL_BIND(bind_elf_file_info);
  PELLAM_VORREL_BIND(bind_symbols);
  PELLAM_VORREL_BIND(bind_model);
  PELLAM_VORREL_BIND(bind_disasm);
  PELLAM_VORREL_BIND(bind_analyser);
  PELLAM_VORREL_BIND(bind_process);
  PELLAM_VORREL_BIND(bind_bindiff);
  PELLAM_VORREL_BIND(bind_writers);
}
