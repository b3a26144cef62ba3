// Python module pellam.service.vorrel.drisket.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/support/pylogging.h"

namespace py = pybind11;
using namespace pellam::drisket;

namespace {

Logger wrap_logger(const py::object& obj) { return pellam::support::py::wrap_python_logger(obj, "drisket.python"); }

PathLike path_of(const py::handle& h) {
  if (py::isinstance<py::str>(h)) return h.cast<std::string>();
  if (py::isinstance<LocalFile>(h)) return h.cast<LocalFile>();
  if (py::isinstance<S3File>(h)) return h.cast<S3File>();
  if (py::isinstance(h, py::module_::import("os").attr("PathLike"))) return pellam::support::py::path_arg(h, "file");
  return std::monostate{};
}

std::string text_arg(const py::handle& h, const char* func, const char* name) {
  if (!py::isinstance<py::str>(h)) {
    std::string got = py::str(py::type::handle_of(h).attr("__name__"));
    throw py::type_error(std::string(func) + "() argument '" + name + "' must be str, not " + got);
  }
  return h.cast<std::string>();
}

// A local path or S3 URI: str, or os.PathLike for a local path.
std::string uri_arg(const py::handle& h, const char* func, const char* name) {
  if (py::isinstance(h, py::module_::import("os").attr("PathLike"))) return pellam::support::py::path_arg(h, name);
  return text_arg(h, func, name);
}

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

// Runs f without the GIL, with the Python logger wrapped for the call's duration.
template <class F>
auto with_logger(const py::object& logger_obj, F f) {
  Logger logger = wrap_logger(logger_obj);
  py::gil_scoped_release release;
  return f(logger);
}

// An output that is dropped unclosed, or left by an exception out of its `with` block, is
// incomplete: it is abandoned, so nothing appears under its name.
class PySink {
 public:
  explicit PySink(std::unique_ptr<pellam::support::Sink> s) : sink_(std::move(s)) {}
  PySink(PySink&&) = default;
  ~PySink() {
    if (sink_ && !closed_) sink_->abandon();
  }
  void write(py::bytes data) {
    std::string d = data;
    py::gil_scoped_release release;
    try {
      sink_->write(d);
    } catch (...) {
      abandon();
      throw;
    }
  }
  void close() {
    if (closed_) return;
    closed_ = true;
    py::gil_scoped_release release;
    sink_->close();
  }
  void abandon() noexcept {
    closed_ = true;
    sink_->abandon();
  }

 private:
  std::unique_ptr<pellam::support::Sink> sink_;
  bool closed_ = false;
};

}  // namespace

PYBIND11_MODULE(drisket, m) {
  m.doc() = "Local and S3 file paths";

  static py::exception<S3Error> client_error(m, "ClientError", PyExc_OSError);
  pellam::support::py::translate_errors(
      pellam::support::py::raise_with<S3Error>([](const S3Error& e) {
        py::dict response;
        response["Error"] = py::dict(py::arg("Code") = e.code, py::arg("Message") = e.what());
        response["ResponseMetadata"] = py::dict(py::arg("HTTPStatusCode") = e.http_status);
        PyObject* type = client_error.ptr();
        PyObject* value = PyObject_CallFunction(type, "s", e.what());
        if (value) {
          PyObject_SetAttrString(value, "response", response.ptr());
          PyErr_SetObject(type, value);
          Py_DECREF(value);
        }
      }),
      pellam::support::py::raise_with<std::filesystem::filesystem_error>(
          [](const std::filesystem::filesystem_error& e) {
            PyErr_SetObject(PyExc_OSError,
                            py::make_tuple(e.code().value(), e.code().message(), e.path1().string()).ptr());
          }),
      pellam::support::py::raise_as<pellam::support::IoError>{PyExc_OSError});

  m.attr("Uri") = py::module_::import("builtins").attr("str");
  m.attr("S3_PREFIXES") = py::make_tuple("s3://");
  m.attr("LOCAL_PREFIXES") = py::make_tuple("file:///", "file://");

  py::class_<LocalFile>(m, "LocalFile", "A file on the local file system.")
      .def(py::init<std::string>(), py::arg("path"))
      .def_readwrite("path", &LocalFile::path)
      .def("__eq__", [](const LocalFile& a,
                        const py::object& b) { return py::isinstance<LocalFile>(b) && a == b.cast<LocalFile>(); })
      .def("__repr__", [](const LocalFile& f) { return repr(f); })
      .attr("__hash__") = py::none();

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
  m.def(
      "to_uri", [](const py::object& file) { return opt_str(to_uri(path_of(file))); }, py::arg("file"),
      "The path or S3 URI of a file, else None.");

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
            for (auto h : parts) p.push_back(text_arg(h, "join", "f2"));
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
            py::gil_scoped_release r;
            return Path::s3_exists(f);
          },
          py::arg("file"))
      .def_static(
          "exists",
          [](const py::object& f) {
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

  m.def(
      "download_file_s3",
      [](const S3File& f, const py::object& directory, const py::object& basename, const py::object& logger) {
        std::string d = uri_arg(directory, "download_file_s3", "directory");
        std::string b = basename.is_none() ? std::string() : text_arg(basename, "download_file_s3", "basename");
        return with_logger(logger, [&](const Logger& l) { return download_file_s3(f, d, b, l); });
      },
      py::arg("f"), py::arg("directory"), py::arg("basename") = "", py::arg("logger") = py::none(),
      "Downloads an S3 object into a local directory.");

  m.def(
      "upload_file_s3",
      [](const LocalFile& src, const S3File& dst, const py::object& logger) {
        with_logger(logger, [&](const Logger& l) {
          upload_file_s3(src, dst, l);
          return 0;
        });
      },
      py::arg("src"), py::arg("dst"), py::arg("logger") = py::none(), "Uploads a local file to S3.");

  m.def(
      "copy_file",
      [](const py::object& src, const py::object& dst, const py::object& logger) {
        PathLike s = path_of(src), d = path_of(dst);
        with_logger(logger, [&](const Logger& l) {
          copy_file(s, d, l);
          return 0;
        });
      },
      py::arg("src"), py::arg("dst"), py::arg("logger") = py::none(),
      "Copies a file between local paths and S3 in either direction.");

  m.def(
      "sync_s3_to_local",
      [](const py::object& uri, const py::object& local_directory, const py::object& max_retries,
         const py::object& logger) -> py::object {
        std::string u = uri_arg(uri, "sync_s3_to_local", "uri");
        std::string d = uri_arg(local_directory, "sync_s3_to_local", "local_directory");
        int retries = 0;
        try {
          retries = py::int_(max_retries).cast<int>();
        } catch (py::error_already_set&) {
          throw py::type_error("sync_s3_to_local() argument 'max_retries' must be an integer");
        }
        auto r = with_logger(logger, [&](const Logger& l) { return sync_s3_to_local(u, d, retries, l); });
        if (!r) return py::none();
        return py::bool_(*r);
      },
      py::arg("uri"), py::arg("local_directory"), py::arg("max_retries") = 10, py::arg("logger") = py::none(),
      "Copies an S3 prefix into a local directory, retrying failed transfers.");

  py::class_<PySink>(m, "OutputStream", "A file being written, locally or to S3.")
      .def("write", &PySink::write, py::arg("data"), "Writes bytes.")
      .def("close", &PySink::close, "Finishes the file.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PySink& s, py::object type, py::object, py::object) {
        if (type.is_none())
          s.close();
        else
          s.abandon();
        return false;
      });
  m.def(
      "open_output", [](const py::object& uri) { return PySink(open_output(uri_arg(uri, "open_output", "uri"))); },
      py::arg("uri"), "An OutputStream to a local path or S3 URI.");
  m.def(
      "read_lines",
      [](const py::object& uri) {
        std::string u = uri_arg(uri, "read_lines", "uri");
        py::gil_scoped_release r;
        return read_lines(u);
      },
      py::arg("uri"), "The text lines of a local file or S3 object.");
  m.def(
      "read_bytes",
      [](const py::object& uri) {
        std::string u = uri_arg(uri, "read_bytes", "uri");
        std::string data;
        {
          py::gil_scoped_release r;
          data = read_text(u);
        }
        return py::bytes(data);
      },
      py::arg("uri"), "The bytes of a local file or S3 object.");
  pellam::support::py::finish_module(m);
}
