// Python module pellam.service.vorrel.kelbrin: the shared-library dependency resolver.
#include "pellam/service/vorrel/kelbrin/bindings.h"

#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/elf_reader.h"

namespace pellam::kelbrin::bindings {

// The exact check refuses subclasses of dict too, unlike imports_from_py(), which admits them. The
// result is ordered by link name, not by the order of the dict.
std::map<std::string, std::string> link_table_arg(const py::handle& obj, const char* param) {
  if (!PyDict_CheckExact(obj.ptr())) wrong_type(param, "dict", obj);
  std::map<std::string, std::string> out;
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(obj)) {
    if (!PyUnicode_Check(k.ptr())) wrong_type(param, "a dict of str keys", k);
    if (v.is_none()) continue;  // a link to no artifact reaches nothing
    if (!PyUnicode_Check(v.ptr())) wrong_type(param, "a dict of str or None values", v);
    out[k.cast<std::string>()] = v.cast<std::string>();
  }
  return out;
}

// An import without a provider appears with an empty string as its value, and imports_from_py()
// reads it back the same way.
py::dict imports_to_py(const InsertionOrderedMap<std::string>& imports) {
  py::dict d;
  for (const auto& [k, v] : imports) d[py::str(k)] = v;
  return d;
}

InsertionOrderedMap<std::string> imports_from_py(const py::handle& obj) {
  if (!PyDict_Check(obj.ptr())) wrong_type("imports", "dict", obj);
  InsertionOrderedMap<std::string> out;
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(obj)) out[k.cast<std::string>()] = v.cast<std::string>();
  return out;
}

TableArg table_arg(const py::handle& obj) {
  if (!PyDict_CheckExact(obj.ptr())) wrong_type("srds", "dict", obj);
  TableArg out;
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(obj)) {
    // The table gets a copy while the next line keeps a reference to the Python record. Filling
    // both in one loop keeps them in step, which write_back() relies on.
    out.table.insert(text_arg(k, "srds"), record_arg<KelbrinData>(v, "srds", "a dict of KelbrinData"));
    out.records.push_back(py::reinterpret_borrow<py::object>(v));
  }
  return out;
}
void write_back(TableArg& t) {
  size_t i = 0;
  for (auto& [name, rec] : t.table) {
    // Pairs the two by position, so a step run in between must not add, remove or reorder records.
    // Only the fields that the resolution steps change are copied back.
    auto& target = t.records[i++].cast<KelbrinData&>();
    target.needed_libs = rec.needed_libs;
    target.imports = rec.imports;
  }
}

}  // namespace pellam::kelbrin::bindings

namespace py = pybind11;
using namespace pellam::kelbrin;

PYBIND11_MODULE(kelbrin, m) {
  m.doc() = "Shared-library dependency resolver: which ELF of a project provides each imported symbol";
  // The PLT stub records come from rudvin's module.
  py::module_::import("pellam.service.vorrel.rudvin");
  pellam::support::py::error_class<ConfigError>(m, "ConfigError", PyExc_ValueError);
  pellam::support::py::translate_errors(pellam::support::py::raise_as<pellam::support::ElfError>{PyExc_ValueError});

  m.attr("PROGRAM_NAME") = PROGRAM_NAME;
  // The records are registered first so that the signatures pybind11 writes into the docstrings of
  // the steps show their Python names.
  bindings::bind_records(m);
  bindings::bind_steps(m);
  pellam::support::py::finish_module(m);
}
