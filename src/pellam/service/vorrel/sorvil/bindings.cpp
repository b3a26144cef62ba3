// Python module pellam.service.vorrel.sorvil.
#include "pellam/service/vorrel/sorvil/bindings.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/support/pylogging.h"
#include "pellam/service/vorrel/support/sink.h"

namespace pellam::sorvil::bindings {

using pellam::support::py::wrong_type;

Logger wrap_logger(const py::object& obj) { return pellam::support::py::wrap_python_logger(obj, "sorvil.python"); }

std::string path_arg(const py::handle& h, const char* func, const char* name) {
  // A class that defines __fspath__ passes the os.PathLike test, pathlib paths among them; bytes
  // do not and end in the TypeError.
  if (!py::isinstance<py::str>(h) && !py::isinstance(h, py::module_::import("os").attr("PathLike")))
    wrong_type(func, name, "str", h);
  return pellam::support::py::path_arg(h, name);
}

std::vector<std::string> path_list_arg(const py::handle& h, const char* func, const char* name) {
  if (!py::isinstance<py::list>(h)) wrong_type(func, name, "list", h);
  std::vector<std::string> out;
  for (auto item : h.cast<py::list>()) out.push_back(path_arg(item, func, name));
  return out;
}

Int int_arg(const py::handle& h, const char* func, const char* name) {
  // In Python bool is a subclass of int, so True would pass as 1 unless it is turned away first.
  if (py::isinstance<py::bool_>(h) || !(py::isinstance<py::int_>(h) || py::isinstance<py::float_>(h)))
    wrong_type(func, name, "int", h);
  // A float is cut towards zero by Python's int(), so 3.7 becomes 3. The decimal text carries
  // integers wider than 64 bits; parse_dec() refuses a magnitude of 2^126 or more.
  return parse_dec(py::str(py::int_(py::reinterpret_borrow<py::object>(h))).cast<std::string>());
}

py::object to_py(Int v) {
  // PyLong_FromString returns a new reference, which steal takes over. Going through decimal text
  // keeps the digits that a 64-bit conversion would cut off.
  return py::reinterpret_steal<py::object>(PyLong_FromString(int_to_string(v).c_str(), nullptr, 10));
}

ProcessTable table_arg(const py::handle& h, const char* func) {
  if (!py::isinstance<py::dict>(h)) wrong_type(func, "data", "dict", h);
  ProcessTable t;
  for (auto [k, v] : h.cast<py::dict>()) {
    if (!py::isinstance<ProcData>(v)) wrong_type(func, "data", "dict of ProcData", v);
    // The table shares ownership of the caller's ProcData objects, so what a parser adds to them
    // shows in Python. Of keys that convert to the same pid, such as 1 and 1.5, only the first
    // entry is kept.
    t.add(static_cast<int64_t>(int_arg(k, func, "data")), v.cast<std::shared_ptr<ProcData>>());
  }
  return t;
}

std::vector<AddressRange> ranges_arg(const py::handle& h, const char* func, const char* name, bool tuples_only) {
  if (!py::isinstance<py::list>(h)) wrong_type(func, name, "list", h);
  std::vector<AddressRange> out;
  for (auto item : h.cast<py::list>()) {
    if (tuples_only && !py::isinstance<py::tuple>(item)) wrong_type(func, name, "list of tuples", item);
    py::sequence s = item.cast<py::sequence>();
    if (s.size() != 2) throw py::value_error(std::string(func) + "(): an address range is a pair");
    out.emplace_back(int_arg(s[0], func, name), int_arg(s[1], func, name));
  }
  return out;
}

py::list ranges_out(const std::vector<AddressRange>& r) {
  py::list out;
  for (const auto& [b, e] : r) out.append(py::make_tuple(to_py(b), to_py(e)));
  return out;
}

py::object result_out(const ProcessResult& r, py::object cls) {
  py::dict m;
  for (const auto& [k, v] : r.file_magic_map) {
    py::set s;
    for (const auto& x : v) s.add(py::str(x));
    m[py::str(k)] = s;
  }
  py::set refs;
  for (const auto& x : r.referenced_binaries) refs.add(py::str(x));
  // The arguments go by position and must follow the field order that bind_records() gives the
  // dataclass: file_magic_map, then referenced_binaries.
  return cls(m, refs);
}

}  // namespace pellam::sorvil::bindings

namespace py = pybind11;
using namespace pellam::sorvil;

namespace {
// Filled on import and kept from then on: the translator lambda below captures nothing and reads
// the type from here.
PyObject* dump_error_type = nullptr;
}  // namespace

PYBIND11_MODULE(sorvil, m) {
  m.doc() = "Target process and memory-map dumps";

  // SystemExit as base makes an uncaught DumpError end the interpreter with its status, and keeps
  // a plain "except Exception" from swallowing it.
  dump_error_type = PyErr_NewException("pellam.service.vorrel.sorvil.DumpError", PyExc_SystemExit, nullptr);
  m.attr("DumpError") = py::handle(dump_error_type);
  pellam::support::py::translate_errors(
      // Exit status 1 as the program would end with, plus where and what.
      pellam::support::py::raise_with<DumpError>([](const DumpError& e) {
        py::object err = py::reinterpret_borrow<py::object>(dump_error_type)(e.exit_status);
        err.attr("message") = e.message;
        err.attr("filename") = e.file;
        err.attr("lineno") = e.line;
        err.attr("add_note")(std::string(e.what()));
        PyErr_SetObject(dump_error_type, err.ptr());
      }),
      pellam::support::py::raise_with<DumpFileMissing>([](const DumpFileMissing& e) {
        PyErr_SetObject(PyExc_FileNotFoundError, py::make_tuple(2, "No such file or directory", e.path).ptr());
      }),
      pellam::support::py::raise_with<std::filesystem::filesystem_error>(
          [](const std::filesystem::filesystem_error& e) {
            // OSError called with errno, text and path picks the subclass by itself: EACCES
            // surfaces as PermissionError.
            PyErr_SetObject(PyExc_OSError,
                            py::make_tuple(e.code().value(), e.code().message(), e.path1().string()).ptr());
          }),
      pellam::support::py::raise_as<pellam::support::IoError>{PyExc_OSError});
  // bind_dumps() reads ProcessResult from the module as it starts, so the records have to be bound
  // before it.
  bindings::bind_records(m);
  bindings::bind_ranges(m);
  bindings::bind_dumps(m);
  pellam::support::py::finish_module(m);
}
