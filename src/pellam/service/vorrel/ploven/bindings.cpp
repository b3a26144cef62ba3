// Python module pellam.service.vorrel.ploven.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/ploven/ploven.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/pylogging.h"

namespace py = pybind11;
using namespace pellam::ploven;

namespace {

using pellam::support::py::text_arg;
using pellam::support::py::wrong_type;

// Takes the handle unconverted so that a wrong type is reported under the argument's own name. A
// Python int that does not fit T makes the cast throw instead of wrapping, so -1 is refused for a
// uint64_t.
template <typename T>
T int_arg(const py::handle& h, const char* name) {
  // Python's bool is a subclass of int, so without the first test True would pass as 1.
  if (py::isinstance<py::bool_>(h) || !py::isinstance<py::int_>(h)) wrong_type(name, "int", h);
  return h.cast<T>();
}

Logger wrap(const py::object& log) { return pellam::support::py::wrap_python_logger(log, "ploven.python"); }

}  // namespace

PYBIND11_MODULE(ploven, m) {
  m.doc() = "Disassembly cache of executable sections, keyed by file content, architecture and mode.";
  // An ElfError raised while an ELF is read surfaces in Python as ValueError.
  pellam::support::py::translate_errors(pellam::support::py::raise_as<pellam::support::ElfError>{PyExc_ValueError});
  m.attr("CACHE_FORMAT_VERSION") = CACHE_FORMAT_VERSION;

  // The class uses pybind11's default std::unique_ptr holder, which matches the pointer the init
  // factory returns.
  py::class_<Ploven>(m, "Ploven", "Disassembles address ranges of ELF files, keeping the results in a cache.")
      .def(py::init([](py::object log) { return std::make_unique<Ploven>(wrap(log)); }), py::kw_only(),
           py::arg("log") = py::none())
      .def(
          "set_logger", [](Ploven& self, py::object log) { self.set_logger(wrap(log)); }, py::arg("log") = py::none(),
          "Sends the records to this logger (None: the module's own).")
      .def_property_readonly("_cache_dir", &Ploven::cache_dir)
      .def(
          "get_asm_instructions",
          [](Ploven& self, py::handle elf_path, py::handle arch, py::handle mode, py::handle start_addr,
             py::handle end_addr, py::handle provided_architecture) {
            auto path = pellam::support::py::path_arg(elf_path, "elf_path");
            auto a = int_arg<int>(arch, "arch");
            auto md = int_arg<int>(mode, "mode");
            auto s = int_arg<uint64_t>(start_addr, "start_addr");
            auto e = int_arg<uint64_t>(end_addr, "end_addr");
            // The default "" leaves the skip-data choice to the ELF's machine; a given name
            // decides it alone.
            auto pa = text_arg(provided_architecture, "provided_architecture");
            // The GIL stays held here. Ploven changes its maps without a lock, so releasing it
            // would let two Python threads alter them at once.
            return self.get_asm_instructions(path, a, md, s, e, pa);
          },
          py::kw_only(), py::arg("elf_path"), py::arg("arch"), py::arg("mode"), py::arg("start_addr"),
          py::arg("end_addr"), py::arg("provided_architecture") = "",
          "The instructions of [start_addr, end_addr) of the ELF, from the cache when it has them.");
  pellam::support::py::finish_module(m);
}
