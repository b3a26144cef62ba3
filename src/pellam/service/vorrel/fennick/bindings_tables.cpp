// Python module pellam.service.vorrel.fennick: the per-machine relocation tables.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/fennick/bindings.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace pellam::fennick::bindings {

// Exposes the relocation tables to Python: the ArchTable class, the factory table_for, the sign
// extension helper, the field decoders and the name tables. Integer arguments pass through
// int_arg, which is given the argument's name, before they are narrowed to the C++ type. The two
// ways to decode differ on a bad offset: the class method reports an unknown addend, while the
// module functions raise an IndexError.
void bind_tables(py::module_& m) {
  py::class_<ArchTable>(m, "_ArchTable", "Relocation facts of one machine.")
      .def_property_readonly("names", &ArchTable::names)
      .def_property_readonly("prefix", &ArchTable::prefix)
      .def_property_readonly("branches", &ArchTable::branches)
      .def(
          "name", [](const ArchTable& t, const py::object& r) { return t.name(uint32_t(int_arg(r, "rtype"))); },
          py::arg("rtype"))
      .def(
          "is_branch",
          [](const ArchTable& t, const py::object& r) { return t.is_branch(uint32_t(int_arg(r, "rtype"))); },
          py::arg("rtype"))
      .def(
          "pc_bias", [](const ArchTable& t, const py::object& r) { return t.pc_bias(uint32_t(int_arg(r, "rtype"))); },
          py::arg("rtype"))
      .def(
          "decode",
          [](const ArchTable& t, const py::object& r, const py::object& data, const py::object& off) {
            // The view handed to decode() points into this string, so it has to live until the
            // call returns; None leaves both empty and yields (0, False).
            std::optional<std::string> bytes;
            if (!data.is_none()) bytes = data.cast<std::string>();
            const int64_t o = int_arg(off, "off");
            // Tested while still signed, since -1 cast to uint64_t would become a huge offset.
            if (o < 0) return std::make_pair(int64_t{0}, false);
            std::optional<std::string_view> view;
            if (bytes) view = *bytes;
            return t.decode(uint32_t(int_arg(r, "rtype")), view, uint64_t(o));
          },
          py::arg("rtype"), py::arg("data"), py::arg("off"));

  m.def("_table_for", &table_for, py::arg("machine"), py::arg("elfclass") = 64);
  m.def(
      "_sign_extend", [](const py::object& v, int bits) { return sign_extend(uint64_t(int_arg(v, "value")), bits); },
      py::arg("value"), py::arg("bits"));
  // Each Python function keeps fn by value because it outlives this lambda.
  auto decoder = [&m](const char* name, Decoder fn) {
    m.def(
        name,
        [fn](const py::bytes& data, const py::object& off) {
          std::string bytes = data;
          const int64_t o = int_arg(off, "off");
          // The decoders check no bounds, so this has to come before fn; with 10 bytes, offset 6
          // passes and 7 raises.
          if (o < 0 || uint64_t(o) + 4 > bytes.size()) throw py::index_error("field runs past the end of data");
          return fn(bytes, uint64_t(o));
        },
        py::arg("data"), py::arg("off"));
  };
  decoder("_arm_abs32", arm_abs32);
  decoder("_arm_a32_branch", arm_a32_branch);
  decoder("_arm_t32_branch", arm_t32_branch);
  decoder("_arm_t32_movw_movt", arm_t32_movw_movt);
  decoder("_arm_a32_movw_movt", arm_a32_movw_movt);

  py::set got;
  for (const auto& n : got_entry_reloc_names()) got.add(py::str(n));
  m.attr("GOT_ENTRY_RELOC_NAMES") = py::frozenset(got);
  m.attr("AARCH64_MISSING_RELOC_NAMES") = py::cast(aarch64_missing_reloc_names());
  m.attr("AARCH64_P32_RELOC_NAMES") = py::cast(aarch64_p32_reloc_names());
  m.attr("TRICORE_RELOC_NAMES") = py::cast(tricore_reloc_names());
}

}  // namespace pellam::fennick::bindings
