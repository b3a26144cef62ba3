// Python module pellam.service.vorrel.drisket: copies, uploads and downloads.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/drisket/bindings.h"

namespace pellam::drisket::bindings {

void bind_transfers(py::module_& m) {
  m.def(
      "download_file_s3",
      [](const S3File& f, const py::object& directory, const py::object& basename, const py::object& logger) {
        std::string d = uri_arg(directory, "download_file_s3", "directory");
        // None and "" mean the same here: both pass on an empty name, the default of the C++
        // function.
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
          // The 0 merely gives the lambda a value. It is dropped, and Python gets None.
          return 0;
        });
      },
      py::arg("src"), py::arg("dst"), py::arg("logger") = py::none(), "Uploads a local file to S3.");

  m.def(
      "copy_file",
      [](const py::object& src, const py::object& dst, const py::object& logger) {
        // Both locations become C++ values before the copy starts. A value of no known kind makes
        // copy_file throw std::invalid_argument, which Python sees as a ValueError.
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
          // py::int_ converts as Python's int() does, so 3.9 becomes 3 and "7" becomes 7, while
          // None or "x" raises.
          retries = py::int_(max_retries).cast<int>();
        } catch (py::error_already_set&) {
          // Replaces the error of the conversion by one that names the function and the argument.
          throw py::type_error("sync_s3_to_local() argument 'max_retries' must be an integer");
        }
        auto r = with_logger(logger, [&](const Logger& l) { return sync_s3_to_local(u, d, retries, l); });
        // Three outcomes reach Python: None when max_retries is below 1, otherwise True or False.
        // The lambda spells out py::object as its return type because the branches return
        // different types.
        if (!r) return py::none();
        return py::bool_(*r);
      },
      py::arg("uri"), py::arg("local_directory"), py::arg("max_retries") = 10, py::arg("logger") = py::none(),
      "Copies an S3 prefix into a local directory, retrying failed transfers.");
}

}  // namespace pellam::drisket::bindings
