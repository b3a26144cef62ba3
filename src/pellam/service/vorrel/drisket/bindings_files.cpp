// Python module pellam.service.vorrel.drisket: local and S3 file records.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/drisket/bindings.h"

namespace pellam::drisket::bindings {

void bind_files(py::module_& m) {
  // Equality checks the type first, because casting an unrelated object would throw; such a
  // comparison gives False. The type is unhashable since path can be reassigned, which would
  // change a hash based on its value.
  py::class_<LocalFile>(m, "LocalFile", "A file on the local file system.")
      .def(py::init<std::string>(), py::arg("path"))
      .def_readwrite("path", &LocalFile::path)
      .def("__eq__", [](const LocalFile& a,
                        const py::object& b) { return py::isinstance<LocalFile>(b) && a == b.cast<LocalFile>(); })
      .def("__repr__", [](const LocalFile& f) { return repr(f); })
      .attr("__hash__") = py::none();

  // Same rules as LocalFile, so an S3File never equals a LocalFile, and writable fields again rule
  // out hashing.
  py::class_<S3File>(m, "S3File", "An object in an S3 bucket.")
      .def(py::init<std::string, std::string>(), py::arg("bucket"), py::arg("key"))
      .def_readwrite("bucket", &S3File::bucket)
      .def_readwrite("key", &S3File::key)
      .def("__eq__",
           [](const S3File& a, const py::object& b) { return py::isinstance<S3File>(b) && a == b.cast<S3File>(); })
      .def("__repr__", [](const S3File& f) { return repr(f); })
      .attr("__hash__") = py::none();

  m.def(
      "to_file", [](const py::object& uri) { return file_obj(to_file(uri_arg(uri, "to_file", "uri"))); },
      py::arg("uri"), "The LocalFile or S3File a path or S3 URI names, else None.");
  // An argument of an unsupported type does not raise in path_of; it reaches to_uri as
  // std::monostate.
  m.def(
      "to_uri", [](const py::object& file) { return opt_str(to_uri(path_of(file))); }, py::arg("file"),
      "The path or S3 URI of a file, else None.");
}

}  // namespace pellam::drisket::bindings
