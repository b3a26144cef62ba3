// The section table the walk builds: one ElfSection per section header.
#include <pybind11/stl.h>

#include "pellam/service/vorrel/garvul/bindings.h"

namespace pellam::garvul::bindings {

namespace {
// The Python record owns its bytes: the file's view ends with the call.
struct PyElfSection {
  uint64_t beg;
  // The last address inside the section, not one past it: beg 4096 and size 32 give 4127. It is
  // signed because an empty section at address 0 ends at -1.
  int64_t end;
  uint64_t size;
  std::string name, type;
  bool exec;
  // Holds real bytes for a SHT_NOBITS section too, so copying a large .bss costs its full size
  // here.
  std::string data;
};
}  // namespace

void bind_sections(py::module_& m) {
  py::class_<PyElfSection>(m, "ElfSection", "One section of an ELF: address range, name, type and contents.")
      .def_readonly("beg", &PyElfSection::beg)
      .def_readonly("end", &PyElfSection::end)
      .def_readonly("size", &PyElfSection::size)
      .def_readonly("name", &PyElfSection::name)
      .def_readonly("type", &PyElfSection::type)
      .def_readonly("exec", &PyElfSection::exec)
      .def_property_readonly("data", [](const PyElfSection& s) { return py::bytes(s.data); })
      .def("__repr__", [](const PyElfSection& s) {
        return "ElfSection(beg=" + std::to_string(s.beg) + ", end=" + std::to_string(s.end) +
               ", size=" + std::to_string(s.size) + ", name='" + s.name + "', type='" + s.type +
               "', exec=" + (s.exec ? "True" : "False") + ")";
      });
  m.def(
      "get_sections",
      [](py::handle elf) {
        // The reader has to live until the loop is done, since the sections' data are views into
        // it and str() copies them out.
        auto reader = elf_arg(elf, "get_sections", "elf");
        std::vector<PyElfSection> out;
        for (const ElfSection& s : get_sections(*reader))
          out.push_back(PyElfSection{s.beg, s.end, s.size, s.name, s.type, s.exec, s.data.str()});
        // pybind11/stl.h turns this vector into a Python list of ElfSection objects; without that
        // include the call would fail at the conversion.
        return out;
      },
      py::arg("elf"), "Every section of the ELF in header order, the null section first.");
}

}  // namespace pellam::garvul::bindings
