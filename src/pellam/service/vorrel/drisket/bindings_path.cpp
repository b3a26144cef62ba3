// Python module pellam.service.vorrel.drisket: path operations on local paths and S3 URIs.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/drisket/bindings.h"

namespace pellam::drisket::bindings {

// Each wrapper turns its Python arguments into C++ values first, because path_of, uri_arg and
// text_arg read Python objects and need the GIL. The tests, listings and makedirs then release it
// while they wait for disk or S3; the pure text operations keep it throughout.
void bind_path(py::module_& m) {
  py::class_<Path> path(m, "Path", "Path operations that work alike on local paths and S3 URIs.");
  path.def_static(
          "sep", [](const py::object& f) { return Path::sep(path_of(f)); }, py::arg("file"),
          "The separator of the file's paths.")
      .def_static(
          "is_s3", [](const py::object& u) { return py::isinstance<py::str>(u) && Path::is_s3(u.cast<std::string>()); },
          py::arg("uri"), "Whether the text is an S3 URI.")
      .def_static(
          "dirname",
          [](py::object f) {
            // The parent is worked out before the record is changed, since the new key is read
            // back from this text.
            std::string out = Path::dirname(path_of(f));
            // An S3File argument takes the parent key, as the caller's record.
            if (py::isinstance<S3File>(f)) {
              S3File& rec = f.cast<S3File&>();
              auto parsed = to_file(out);
              if (parsed) rec.key = std::get<S3File>(*parsed).key;
            }
            return out;
          },
          py::arg("file"), "The parent directory of a path or S3 URI.")
      .def_static(
          "join",
          [](const py::object& f1, py::args parts) {
            std::vector<std::string> p;
            // Each further part must pass as text, and a bad one is reported under the argument
            // name "f2" whatever its position.
            for (auto h : parts) p.push_back(text_arg(h, "join", "f2"));
            // Path::join gives nullopt when a later part is an S3 location, so the result goes
            // through opt_str.
            return opt_str(Path::join(path_of(f1), p));
          },
          py::arg("f1"), "The path or S3 URI joined with further parts.")
      .def_static(
          "expanduser", [](const py::object& f) { return Path::expanduser(path_of(f)); }, py::arg("file"),
          "The path with a leading ~ replaced by the home directory.")
      .def_static(
          "abspath", [](const py::object& f) { return Path::abspath(path_of(f)); }, py::arg("file"),
          "The absolute form of a path; S3 URIs are returned unchanged.")
      .def_static(
          "isabs", [](const py::object& f) { return Path::isabs(path_of(f)); }, py::arg("file"),
          "Whether the path is absolute (S3 URIs always are).")
      .def_static(
          "_s3_exists",
          [](const S3File& f) {
            // Other Python threads can run during the request. The GIL comes back when r leaves
            // scope, on an exception too, so pybind11 translates errors while holding it.
            py::gil_scoped_release r;
            return Path::s3_exists(f);
          },
          py::arg("file"))
      .def_static(
          "exists",
          [](const py::object& f) {
            // From the release on, only p may be used; touching f without the GIL would be
            // undefined.
            PathLike p = path_of(f);
            py::gil_scoped_release r;
            return Path::exists(p);
          },
          py::arg("file"), "Whether the file, directory or S3 object exists.")
      .def_static(
          "is_file",
          [](const py::object& f) {
            PathLike p = path_of(f);
            py::gil_scoped_release r;
            return Path::is_file(p);
          },
          py::arg("file"), "Whether the path is an existing file or S3 object.")
      .def_static(
          "is_dir",
          [](const py::object& f) {
            PathLike p = path_of(f);
            py::gil_scoped_release r;
            return Path::is_dir(p);
          },
          py::arg("file"), "Whether the path is an existing directory or S3 prefix.")
      .def_static(
          "contains_ext",
          [](const py::object& uri, const py::object& ext) {
            // Both texts are taken before the release. An extension that is empty or lacks the
            // leading dot is refused by Path::contains_ext, and Python sees that as a ValueError.
            std::string u = uri_arg(uri, "contains_ext", "uri");
            std::string e = text_arg(ext, "contains_ext", "ext");
            py::gil_scoped_release r;
            return Path::contains_ext(u, e);
          },
          py::arg("uri"), py::arg("ext") = ".yon",
          "Whether the directory or S3 prefix holds a file with this extension.")
      .def_static(
          "list_files",
          [](const py::object& uri, bool dirs, bool files) {
            std::string u = uri_arg(uri, "list_files", "uri");
            // The entries live outside the inner block: they are filled without the GIL, and rows
            // runs once it is held again.
            std::vector<DirEntry> entries;
            {
              py::gil_scoped_release r;
              entries = Path::list_files(u, dirs, files);
            }
            return rows(entries);
          },
          py::arg("uri"), py::arg("dirs") = true, py::arg("files") = true, "The entries of a directory or S3 prefix.")
      .def_static(
          "makedirs",
          [](const py::object& f, bool exist_ok) {
            PathLike p = path_of(f);
            py::gil_scoped_release r;
            Path::makedirs(p, exist_ok);
          },
          py::arg("file"), py::arg("exist_ok") = true, "Creates a directory and its parents.")
      .def_static(
          "rm",
          [](const py::object& f, const py::object& logger) {
            PathLike p = path_of(f);
            // The bool comes back through with_logger: false means a failed S3 deletion, which was
            // logged, or no location. A local failure throws instead.
            return with_logger(logger, [&](const Logger& l) { return Path::rm(p, l); });
          },
          py::arg("file"), py::arg("logger") = py::none(), "Removes a file or S3 object.")
      .def_static(
          "rmtree",
          [](const py::object& f, const py::object& logger) {
            PathLike p = path_of(f);
            return with_logger(logger, [&](const Logger& l) { return Path::rmtree(p, l); });
          },
          py::arg("file"), py::arg("logger") = py::none(), "Removes a directory or S3 prefix with all it holds.");
}

}  // namespace pellam::drisket::bindings
