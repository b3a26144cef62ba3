// Python module pellam.service.vorrel.quillet: the result record and the ELF byte reader.
#include "pellam/service/vorrel/quillet/bindings.h"

namespace pellam::quillet::bindings {

// Binds two classes: a result that Python can read and partly change, and a byte reader that
// Python can also construct.
void bind_records(py::module_& m) {
  // No constructor is bound, so Python code receives results but cannot build one. The two
  // read-only properties need a lambda because their C++ form has no direct Python counterpart.
  // Equality compares the C++ values.
  py::class_<StackDepthResult>(m, "StackDepthResult",
                               "The worst-case stack depth from one entry function, with its path and verdict.")
      .def_readwrite("entry_function", &StackDepthResult::entry_function)
      .def_readwrite("worst_case_depth", &StackDepthResult::worst_case_depth)
      .def_readwrite("worst_case_path", &StackDepthResult::worst_case_path)
      .def_readwrite("worst_case_path_depth", &StackDepthResult::worst_case_path_depth)
      .def_property_readonly("average_depth",
                             [](const StackDepthResult& r) -> py::object {
                               // is_float tells which of the two members counts, and Python gets
                               // the matching type: i = 48 arrives as 48, not 48.0. Both arms are
                               // cast to py::object because the conditional needs one common type.
                               return r.average_depth.is_float ? py::object(py::float_(r.average_depth.f))
                                                               : py::object(py::int_(r.average_depth.i));
                             })
      .def_property_readonly("per_function_frames",
                             [](const StackDepthResult& r) { return to_dict(r.per_function_frames); })
      .def_readwrite("budget", &StackDepthResult::budget)
      .def_readwrite("threshold_pct", &StackDepthResult::threshold_pct)
      .def_readwrite("usage_pct", &StackDepthResult::usage_pct)
      .def_readwrite("verdict", &StackDepthResult::verdict)
      .def_readwrite("warnings", &StackDepthResult::warnings)
      .def_readwrite("has_recursion", &StackDepthResult::has_recursion)
      .def_readwrite("has_indirect_calls", &StackDepthResult::has_indirect_calls)
      .def_readwrite("has_unknown_callees", &StackDepthResult::has_unknown_callees)
      .def("__eq__", [](const StackDepthResult& a, const StackDepthResult& b) { return a == b; })
      .def("__repr__", [](const StackDepthResult& r) { return to_string(r); });

  // The shared_ptr holder lets C++ code keep a reader alive after Python has dropped its last
  // reference.
  py::class_<ElfByteReader, std::shared_ptr<ElfByteReader>>(
      m, "ElfByteReader", "Bytes of an ELF's loaded sections by address, for reading literal pools.")
      .def(py::init([](const py::object& elf_path, const py::object& fallback) {
             return std::make_shared<ElfByteReader>(path_arg(elf_path), byte_source_arg(fallback));
           }),
           py::arg("elf_path"), py::arg("fallback") = py::none())
      .def_property_readonly("has_sections", &ElfByteReader::has_sections)
      .def(
          "get",
          [](const ElfByteReader& r, uint64_t addr, py::object dflt) -> py::object {
            // The test is on b, not on the byte in it, so a stored 0 is returned as 0 and not as
            // the default. The default goes back as the very object passed in.
            auto b = r.get(addr);
            return b ? py::object(py::int_(*b)) : dflt;
          },
          py::arg("addr"), py::arg("default") = py::none(), "The byte at addr, else default.");
}

}  // namespace pellam::quillet::bindings
