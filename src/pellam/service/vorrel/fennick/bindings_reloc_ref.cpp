// Python module pellam.service.vorrel.fennick: one relocation record.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/fennick/bindings.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace pellam::fennick::bindings {

// Python sees the fields as read-only, which keeps a record's hash steady while it sits in a set
// or serves as a dict key. Equality tests the type first, so comparing with another kind of object
// gives False, not an error.
void bind_reloc_ref(py::module_& m) {
  py::class_<RelocRef>(m, "RelocRef", "One relocation whose field lies in an executable section.")
      .def(py::init([](const py::object& field_addr, const py::object& section_idx, const py::object& rtype,
                       std::string rtype_name, std::string sym_name, std::string sym_type, std::string sym_bind,
                       const py::object& sym_shndx, const py::object& sym_value, const py::object& sym_size,
                       const py::object& addend, bool addend_known, bool is_branch, const py::object& pc_bias,
                       bool is_rela) {
             // The numbers arrive as plain objects so that int_arg and addr_arg can name the wrong
             // parameter; strings and flags use pybind11's own conversions. Fields are filled in
             // parameter order, so the first bad number is the one reported.
             RelocRef r;
             // Addresses go through addr_arg, which accepts the full unsigned range and wraps
             // negatives: -4 is stored as 0xfffffffffffffffc.
             r.field_addr = addr_arg(field_addr, "field_addr");
             r.section_idx = static_cast<uint64_t>(int_arg(section_idx, "section_idx"));
             r.rtype = static_cast<uint32_t>(int_arg(rtype, "rtype"));
             r.rtype_name = std::move(rtype_name);
             r.sym_name = std::move(sym_name);
             r.sym_type = std::move(sym_type);
             r.sym_bind = std::move(sym_bind);
             // Takes either an index or a name; the sym_shndx property converts it back, so Python
             // reads the same kind it passed in.
             r.sym_shndx = shndx_from_py(sym_shndx);
             // Read like an address, since values from 2^63 up would not fit the signed conversion
             // of int_arg.
             r.sym_value = addr_arg(sym_value, "sym_value");
             r.sym_size = addr_arg(sym_size, "sym_size");
             // Stays signed, unlike the address fields: an addend of -4 must read back as -4 and
             // not as a huge number.
             r.addend = int_arg(addend, "addend");
             // Kept apart from the value, because the addend itself must be an integer even when
             // this flag is false.
             r.addend_known = addend_known;
             r.is_branch = is_branch;
             // Signed for the same reason as the addend.
             r.pc_bias = int_arg(pc_bias, "pc_bias");
             r.is_rela = is_rela;
             return r;
           }),
           py::arg("field_addr"), py::arg("section_idx"), py::arg("rtype"), py::arg("rtype_name"), py::arg("sym_name"),
           py::arg("sym_type"), py::arg("sym_bind"), py::arg("sym_shndx"), py::arg("sym_value"), py::arg("sym_size"),
           py::arg("addend"), py::arg("addend_known"), py::arg("is_branch"), py::arg("pc_bias"), py::arg("is_rela"))
      .def_readonly("field_addr", &RelocRef::field_addr)
      .def_readonly("section_idx", &RelocRef::section_idx)
      .def_readonly("rtype", &RelocRef::rtype)
      .def_readonly("rtype_name", &RelocRef::rtype_name)
      .def_readonly("sym_name", &RelocRef::sym_name)
      .def_readonly("sym_type", &RelocRef::sym_type)
      .def_readonly("sym_bind", &RelocRef::sym_bind)
      .def_property_readonly("sym_shndx", [](const RelocRef& r) { return shndx_to_py(r.sym_shndx); })
      .def_readonly("sym_value", &RelocRef::sym_value)
      .def_readonly("sym_size", &RelocRef::sym_size)
      .def_readonly("addend", &RelocRef::addend)
      .def_readonly("addend_known", &RelocRef::addend_known)
      .def_readonly("is_branch", &RelocRef::is_branch)
      .def_readonly("pc_bias", &RelocRef::pc_bias)
      .def_readonly("is_rela", &RelocRef::is_rela)
      .def_property_readonly("is_undefined", &RelocRef::is_undefined)
      .def_property_readonly("is_got_entry", &RelocRef::is_got_entry)
      .def_property_readonly("is_section_symbol", &RelocRef::is_section_symbol)
      .def_property_readonly("is_local_label", &RelocRef::is_local_label)
      .def("__eq__", [](const RelocRef& a,
                        const py::object& b) { return py::isinstance<RelocRef>(b) && a == b.cast<const RelocRef&>(); })
      .def("__hash__", [](const RelocRef& r) { return RelocRefHash()(r); })
      .def("__repr__", [](const RelocRef& r) {
        // Shows four fields only, so two records with the same text may still compare unequal. The
        // address prints in decimal: 0x1000 appears as 4096.
        return "RelocRef(field_addr=" + std::to_string(r.field_addr) + ", rtype_name='" + r.rtype_name +
               "', sym_name='" + r.sym_name + "', addend=" + std::to_string(r.addend) + ")";
      });
}

}  // namespace pellam::fennick::bindings
