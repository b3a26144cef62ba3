// Python module pellam.service.vorrel.ostrell.
#include <pybind11/pybind11.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/heap/py_records.h"
#include "pellam/service/vorrel/ostrell/ostrell.h"
#include "pellam/service/vorrel/support/elf_reader.h"

namespace py = pybind11;
using pellam::heap::python::opt_str_arg;
using pellam::heap::python::text_arg;
using pellam::heap::python::wrong_type;
using pellam::ostrell::Json;

namespace {

// Exposes the ELF memory report to Python, along with its map parsers and heap report helpers.
// Arguments are checked and copied into native values, the native code runs, and its JSON or
// region result is turned into plain Python objects. The main entry point gathers its arguments
// under the GIL, releases the lock for the analysis and takes it back before building the dict.
// The helper bindings keep the lock throughout.
py::object to_python(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      py::dict d;
      for (const auto& [k, v] : j.items()) d[py::str(k)] = to_python(v);
      return d;
    }
    case Json::value_t::array: {
      py::list l;
      for (const auto& v : j) l.append(to_python(v));
      return l;
    }
    case Json::value_t::string:
      return py::str(j.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return py::bool_(j.get<bool>());
    case Json::value_t::number_integer:
      return py::int_(j.get<int64_t>());
    // Kept apart from signed integers so that values from 2^63 upwards do not turn negative.
    case Json::value_t::number_unsigned:
      return py::int_(j.get<uint64_t>());
    case Json::value_t::number_float:
      return py::float_(j.get<double>());
    // JSON null ends up here and becomes None.
    default:
      return py::none();
  }
}

// An int, or a number truncated toward zero; anything else is refused.
int64_t number_arg(const py::handle& h, const char* param) {
  // Python's bool is a subclass of int, so True passes PyLong_Check and has to be excluded by
  // hand. An int outside the 64-bit range fails in the cast.
  if (PyLong_Check(h.ptr()) && !PyBool_Check(h.ptr())) return h.cast<int64_t>();
  // The cast drops the fraction, so 3.9 gives 3 and -3.9 gives -3.
  if (PyFloat_Check(h.ptr())) return static_cast<int64_t>(h.cast<double>());
  // Takes other numeric objects through their own __int__; a Decimal of 7.8 gives 7. Bools are
  // excluded again because they would also pass PyNumber_Check.
  if (!PyBool_Check(h.ptr()) && PyNumber_Check(h.ptr()) && !PyUnicode_Check(h.ptr()) && py::hasattr(h, "__int__"))
    return py::int_(py::reinterpret_borrow<py::object>(h)).cast<int64_t>();
  // This call must not return, since no value follows it.
  wrong_type(param, "int", h);
}

std::vector<std::string> lines_arg(const py::handle& h) {
  // The exact check refuses tuples, other iterables and even subclasses of list.
  if (!PyList_CheckExact(h.ptr())) wrong_type("lines", "list", h);
  std::vector<std::string> lines;
  for (auto item : h) lines.push_back(text_arg(item, "lines"));
  return lines;
}

py::object regions_to_python(const std::optional<pellam::ostrell::Regions>& regions) {
  // None means that no regions were produced, which callers can tell apart from an empty dict.
  if (!regions) return py::none();
  py::dict d;
  for (const auto& [name, r] : *regions) {
    py::dict e;
    e["origin"] = r.origin;
    e["length"] = r.length;
    e["attrs"] = r.attrs;
    d[py::str(name)] = e;
  }
  return d;
}

// A file path (str or os.PathLike), or None.
std::optional<std::string> opt_path_arg(const py::handle& h, const char* param) {
  if (h.is_none()) return std::nullopt;
  return pellam::support::py::path_arg(h, param);
}

using Parser = std::optional<pellam::ostrell::Regions> (*)(const std::vector<std::string>&);

}  // namespace

PYBIND11_MODULE(ostrell, m) {
  m.doc() = "ROM and RAM memory report of ELF files, with linker-map regions and heap allocation sites";
  // An import failure here also makes loading this module fail.
  py::module_::import("pellam.service.vorrel.heap");  // HeapReport and AllocSite
  // An ElfError thrown by native code reaches Python as a ValueError.
  pellam::support::py::translate_errors(pellam::support::py::raise_as<pellam::support::ElfError>{PyExc_ValueError});

  m.def(
      "ostrell",
      [](const py::object& elf_path, const py::object& comparing, const py::object& map_file, const py::object& top_n,
         const py::object& with_heap, const py::object& allocators) {
        pellam::ostrell::Request req;
        req.elf_path = pellam::support::py::path_arg(elf_path, "elf_path");
        req.comparing_elf_path = opt_path_arg(comparing, "comparing_elf_path");
        req.map_file = opt_path_arg(map_file, "map_file");
        req.top_n = number_arg(top_n, "top_n");
        // Goes by Python truthiness, so 1 or a non-empty list also turns the heap part on.
        req.with_heap = py::bool_(with_heap);
        if (!allocators.is_none()) {
          // A plain set is refused. None skips this branch and leaves the request's default
          // allocators in place.
          if (!PyFrozenSet_Check(allocators.ptr())) wrong_type("allocators", "frozenset or None", allocators);
          req.allocators = pellam::heap::python::allocators_arg(allocators);
        }
        // Declared outside the inner scope so that the result outlives it.
        Json report;
        {
          // Other Python threads can run during the analysis, so nothing in this scope may touch a
          // Python object. Leaving the scope takes the lock back, also when an exception passes
          // through, and to_python depends on that.
          py::gil_scoped_release release;
          report = pellam::ostrell::ostrell(req);
        }
        return to_python(report);
      },
      py::arg("elf_path"), py::arg("comparing_elf_path") = py::none(), py::arg("map_file") = py::none(),
      py::arg("top_n") = 10, py::arg("with_heap") = false, py::arg("allocators") = py::none(),
      "ROM/RAM report of an ELF (a delta when comparing_elf_path is given), as a dict.");

  m.def(
      "_ostrell_from_elf",
      [](const py::object& elf_path, const py::object& top_n) {
        return to_python(pellam::ostrell::ostrell_from_elf(text_arg(elf_path, "elf_path"), number_arg(top_n, "top_n")));
      },
      py::arg("elf_path"), py::arg("top_n") = 10);

  m.def(
      "_parse_map_memory_config",
      [](const py::object& map_path) {
        if (!PyUnicode_CheckExact(map_path.ptr())) wrong_type("map_path", "str", map_path);
        auto result = pellam::ostrell::parse_map_memory_config(map_path.cast<std::string>());
        // Returns a pair of regions and warning, either of which may be None.
        return py::make_tuple(regions_to_python(result.regions),
                              result.warning ? to_python(*result.warning) : py::object(py::none()));
      },
      py::arg("map_path"));
  // The four parsers share one signature, so a single loop binds them all. The lambda holds its
  // parser by value because Python calls it long after the loop has ended.
  for (auto [name, parser] : {std::pair<const char*, Parser>{"_parse_map_gcc", &pellam::ostrell::parse_map_gcc},
                              {"_parse_map_iar", &pellam::ostrell::parse_map_iar},
                              {"_parse_map_keil", &pellam::ostrell::parse_map_keil},
                              {"_parse_map_ti", &pellam::ostrell::parse_map_ti}}) {
    m.def(
        name, [parser](const py::object& lines) { return regions_to_python(parser(lines_arg(lines))); },
        py::arg("lines"));
  }

  m.def(
      "_flags_to_string",
      [](const py::object& flags) { return pellam::ostrell::flags_to_string(number_arg(flags, "flags")); },
      py::arg("flags"));
  m.def(
      "_serialize_heap_report",
      [](const py::object& report, const py::object& n) {
        // Converted before the report, so a bad top_callers_n is the error raised when both
        // arguments are wrong.
        int64_t top = number_arg(n, "top_callers_n");
        return to_python(pellam::ostrell::serialize_heap_report(pellam::heap::python::from_python(report), top));
      },
      py::arg("report"), py::arg("top_callers_n") = 5);
  m.def(
      "_empty_heap_report",
      [](const py::object& error) {
        return to_python(pellam::ostrell::empty_heap_report(opt_str_arg(error, "error")));
      },
      py::arg("error") = py::none());
  m.def(
      "_empty_heap_delta",
      [](const py::object& error) { return to_python(pellam::ostrell::empty_heap_delta(opt_str_arg(error, "error"))); },
      py::arg("error") = py::none());
  pellam::support::py::finish_module(m);
}
