// Python module pellam.service.vorrel.drisket.
#include "pellam/service/vorrel/drisket/bindings.h"

#include <pybind11/stl.h>

#include <filesystem>

#include "pellam/service/vorrel/support/pylogging.h"

namespace pellam::drisket::bindings {

Logger wrap_logger(const py::object& obj) { return pellam::support::py::wrap_python_logger(obj, "drisket.python"); }

// The concrete types are tested before os.PathLike, which matches objects that offer __fspath__,
// such as pathlib.Path. An unsupported type is not an error here; the caller receives
// std::monostate.
PathLike path_of(const py::handle& h) {
  if (py::isinstance<py::str>(h)) return h.cast<std::string>();
  if (py::isinstance<LocalFile>(h)) return h.cast<LocalFile>();
  if (py::isinstance<S3File>(h)) return h.cast<S3File>();
  if (py::isinstance(h, py::module_::import("os").attr("PathLike"))) return pellam::support::py::path_arg(h, "file");
  return std::monostate{};
}

std::string uri_arg(const py::handle& h, const char* func, const char* name) {
  if (py::isinstance(h, py::module_::import("os").attr("PathLike"))) return pellam::support::py::path_arg(h, name);
  return text_arg(h, func, name);
}

// Both arms are converted to py::object because the conditional needs one common type.
py::object opt_str(const std::optional<std::string>& s) { return s ? py::object(py::str(*s)) : py::object(py::none()); }

py::object file_obj(const std::optional<File>& f) {
  if (!f) return py::none();
  if (auto* l = std::get_if<LocalFile>(&*f)) return py::cast(*l);
  return py::cast(std::get<S3File>(*f));
}

py::list rows(const std::vector<DirEntry>& entries) {
  py::list out;
  for (const auto& e : entries) out.append(py::make_tuple(e.name, e.uri, e.is_dir));
  return out;
}

}  // namespace pellam::drisket::bindings

namespace py = pybind11;
using namespace pellam::drisket;

PYBIND11_MODULE(drisket, m) {
  m.doc() = "Local and S3 file paths";

  // Static because the translator below still uses it after module initialisation has returned.
  // Deriving from OSError lets Python code catch it with a plain "except OSError".
  static py::exception<S3Error> client_error(m, "ClientError", PyExc_OSError);
  pellam::support::py::translate_errors(
      pellam::support::py::raise_with<S3Error>([](const S3Error& e) {
        // Python callers find the details by key, for example e.response["Error"]["Code"].
        py::dict response;
        response["Error"] = py::dict(py::arg("Code") = e.code, py::arg("Message") = e.what());
        response["ResponseMetadata"] = py::dict(py::arg("HTTPStatusCode") = e.http_status);
        PyObject* type = client_error.ptr();
        // The instance is built by hand so that response can be attached before it is raised. If
        // construction fails, value is null and the Python error from that call stays set.
        PyObject* value = PyObject_CallFunction(type, "s", e.what());
        if (value) {
          PyObject_SetAttrString(value, "response", response.ptr());
          PyErr_SetObject(type, value);
          // PyErr_SetObject takes its own reference, so the one from the construction is released
          // here.
          Py_DECREF(value);
        }
      }),
      pellam::support::py::raise_with<std::filesystem::filesystem_error>(
          [](const std::filesystem::filesystem_error& e) {
            // Given code, message and path, OSError picks its own subclass: on POSIX, code 2
            // surfaces as FileNotFoundError.
            PyErr_SetObject(PyExc_OSError,
                            py::make_tuple(e.code().value(), e.code().message(), e.path1().string()).ptr());
          }),
      pellam::support::py::raise_as<pellam::support::IoError>{PyExc_OSError});

  m.attr("Uri") = py::module_::import("builtins").attr("str");
  // As tuples, the prefix lists can be passed straight to str.startswith.
  m.attr("S3_PREFIXES") = py::make_tuple("s3://");
  m.attr("LOCAL_PREFIXES") = py::make_tuple("file:///", "file://");
  bindings::bind_files(m);
  bindings::bind_path(m);
  bindings::bind_transfers(m);
  bindings::bind_streams(m);
  pellam::support::py::finish_module(m);
}
