// Python module pellam.service.vorrel.ulvane: the front end's run(argv) -> exit status.
// Importing it configures no logging.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/ulvane/ulvane.h"

namespace py = pybind11;

PYBIND11_MODULE(ulvane, m) {
  m.attr("DEPS_INFO_JSON_FILE_NAME") = pellam::ulvane::DEPS_INFO_JSON_FILE_NAME;
  m.attr("GEN_ELF_FOR_STRIPPED_ELF") = pellam::ulvane::GEN_ELF_FOR_STRIPPED_ELF;
  m.def(
      "run",
      [](std::vector<std::string> argv) {
        py::gil_scoped_release r;
        return pellam::ulvane::run(argv);
      },
      py::arg("argv") = std::vector<std::string>{},
      "Runs one command line (without the program name); returns the exit status.");
  pellam::support::py::finish_module(m);
}
