// Python module pellam.service.vorrel.fennick.
#include "pellam/service/vorrel/fennick/bindings.h"

#include "pellam/service/vorrel/support/pybind.h"

namespace pellam::fennick::bindings {

using support::ElfReader;
using support::py::type_name;

// Refuses floats and strings, but bool is a subclass of int in Python, so True passes as 1.
int64_t int_arg(const py::handle& h, const char* param) {
  if (!PyLong_Check(h.ptr())) support::py::wrong_type(param, "int", h);
  return h.cast<int64_t>();
}
// Splits by sign because neither cast covers both cases: the signed one fails from 2^63 up, the
// unsigned one below zero. -1 becomes 0xffffffffffffffff.
uint64_t addr_arg(const py::handle& h, const char* param) {
  if (!PyLong_Check(h.ptr())) support::py::wrong_type(param, "int", h);
  // Addresses are unsigned 64-bit; a negative value wraps like the C++ side would see it.
  if (py::reinterpret_borrow<py::object>(h) < py::int_(0)) return uint64_t(h.cast<int64_t>());
  return h.cast<uint64_t>();
}

SectionBases bases_arg(const py::handle& h) {
  // The dict test comes first and spares the usual case the import; other Mapping types are read
  // through the same items() call.
  if (!PyDict_Check(h.ptr()) && !py::isinstance(h, py::module_::import("collections.abc").attr("Mapping")))
    throw py::type_error("argument 'section_bases' must be a mapping, not " + type_name(h));
  SectionBases out;
  for (auto item : py::reinterpret_borrow<py::object>(h).attr("items")()) {
    auto pair = item.cast<py::tuple>();
    out[static_cast<size_t>(int_arg(pair[0], "section_bases"))] = addr_arg(pair[1], "section_bases");
  }
  return out;
}

// Bytes are an image in memory; everything else ends as a path that is opened afresh, so an open
// file object's own handle is not used. __fspath__ wins over path when an object has both.
std::shared_ptr<ElfReader> elf_from(const py::handle& h) {
  if (py::isinstance<py::bytes>(h)) return ElfReader::from_memory(h.cast<std::string>(), "<bytes>");
  if (py::isinstance<py::str>(h)) return ElfReader::open(h.cast<std::string>());
  if (py::hasattr(h, "__fspath__")) return ElfReader::open(py::str(h.attr("__fspath__")()));
  if (py::hasattr(h, "path")) return ElfReader::open(py::str(h.attr("path")));
  throw py::type_error("elf must be a path, bytes or an open ELF file, not " + type_name(h));
}

py::object shndx_to_py(const SectionRef& s) {
  if (const auto* i = std::get_if<uint32_t>(&s)) return py::int_(*i);
  return py::str(std::get<std::string>(s));
}
// Inverse of shndx_to_py: a string stays a name, an integer becomes an index.
SectionRef shndx_from_py(const py::handle& h) {
  if (py::isinstance<py::str>(h)) return h.cast<std::string>();
  return static_cast<uint32_t>(int_arg(h, "sym_shndx"));
}

// Tests for presence, not value, so address 0 comes back as 0 and not as None.
py::object opt_int(const std::optional<uint64_t>& v) { return v ? py::object(py::int_(*v)) : py::object(py::none()); }

}  // namespace pellam::fennick::bindings

namespace py = pybind11;

PYBIND11_MODULE(fennick, m) {
  m.doc() = "Relocation index of relocatable objects and per-machine relocation tables";

  pellam::support::py::translate_errors(pellam::support::py::raise_as<pellam::support::ElfError>{PyExc_ValueError});
  // RelocRef is registered before the index, whose generated signatures can then show its Python
  // name.
  pellam::fennick::bindings::bind_reloc_ref(m);
  pellam::fennick::bindings::bind_index(m);
  pellam::fennick::bindings::bind_tables(m);
  pellam::support::py::finish_module(m);
}
