// Python module pellam.service.vorrel.garvul: one bind_<concern>() per bindings_<concern>.cpp.
#include <pybind11/pybind11.h>

#include "pellam/service/vorrel/garvul/bindings.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace py = pybind11;
using namespace pellam::garvul;

// Python's SystemExit does not derive from Exception, so an "except Exception" block in a script
// does not swallow the exit that OutputClosed turns into.
PYBIND11_MODULE(garvul, m) {
  m.doc() =
      "Symbol extractor: the function and variable symbols of ELF files, as a table, CSV or callback.\n"
      "\n"
      "Not bound: the walk's own steps (_process_elf, _get_align_section_indices, _remap_symbol,\n"
      "_get_symbol_type, _is_flag_set, _create_symbol_handlers), which process_file runs in one\n"
      "call; the handlers' helpers _get_output_file and _dump_asm; create_cs and get_symbols,\n"
      "which hand out capstone and ELF-reader objects that have no Python form here.";
  // The host's exit request with status 0, as a closed pipe asks for.
  pellam::support::py::translate_errors(pellam::support::py::raise_with<OutputClosed>(
      [](const OutputClosed&) { PyErr_SetObject(PyExc_SystemExit, py::int_(0).ptr()); }));
  // All four calls add to the same module object, and finish_module comes after them, when every
  // definition is in place. A new bind function belongs before that last call.
  bindings::bind_symbols(m);
  bindings::bind_sections(m);
  bindings::bind_handlers(m);
  bindings::bind_program(m);
  pellam::support::py::finish_module(m);
}
