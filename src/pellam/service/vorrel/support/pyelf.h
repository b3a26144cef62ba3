#pragma once
// Binding helper for modules that read ELF files through the support reader.
#include <pybind11/pybind11.h>

#include <exception>

#include "pellam/service/vorrel/support/elf_reader.h"

namespace pellam::support::py {

// A malformed ELF file reaches Python as ValueError from this module's functions.
inline void translate_elf_errors() {
  pybind11::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ElfError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });
}

}  // namespace pellam::support::py
