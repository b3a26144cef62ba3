// Python module pellam.service.vorrel.tresk: one bind_<concern>() per bindings_<concern>.cpp.
#include <pybind11/pybind11.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/tresk/bindings.h"

namespace py = pybind11;
using namespace pellam::tresk;

// Assembles the Python module: error translation first, then the log format constant and the three
// groups of bindings.
PYBIND11_MODULE(tresk, m) {
  m.doc() =
      "Trace-data processor: one trace and its configuration to the lite and full trace tables.\n"
      "\n"
      "Not bound: the steps TraceDataProcessor.process() runs (_load_config, _scan_elf_directories,\n"
      "_generate_all_vorrel_files, ...), which need a run half-way through; the records ELFScanInfo,\n"
      "ELFProcInfo and VorrelData, which only those steps hold; and the module variable logger:\n"
      "every entry takes its logger as an argument.";
  // An uncaught ExitRequest ends the interpreter with its status, as sys.exit would; the message
  // is not passed on.
  pellam::support::py::translate_errors(pellam::support::py::raise_with<ExitRequest>(
      [](const ExitRequest& e) { PyErr_SetObject(PyExc_SystemExit, py::int_(e.status).ptr()); }));
  m.attr("LOG_FORMAT") = LOG_FORMAT_PLAIN;
  // Config is registered first, so that the signature of TraceDataProcessor._config can name its
  // Python type.
  bindings::bind_config(m);
  bindings::bind_processor(m);
  bindings::bind_program(m);
  pellam::support::py::finish_module(m);
}
