#pragma once
// The drisket module's bindings, one bind_<concern>() per file, called from bindings.cpp.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace pellam::drisket::bindings {
namespace py = pybind11;

using support::py::text_arg;  // text_arg(h, func, name)

Logger wrap_logger(const py::object& obj);
// A str, LocalFile, S3File or os.PathLike as a PathLike; anything else as std::monostate.
PathLike path_of(const py::handle& h);
// A local path or S3 URI: str, or os.PathLike for a local path.
std::string uri_arg(const py::handle& h, const char* func, const char* name);
py::object opt_str(const std::optional<std::string>& s);
py::object file_obj(const std::optional<File>& f);    // LocalFile, S3File or None
py::list rows(const std::vector<DirEntry>& entries);  // (name, uri, is_dir) tuples

// Runs f without the GIL, with the Python logger wrapped for the call's duration.
template <class F>
auto with_logger(const py::object& logger_obj, F f) {
  Logger logger = wrap_logger(logger_obj);
  py::gil_scoped_release release;
  return f(logger);
}

void bind_files(py::module_& m);      // LocalFile, S3File, to_file, to_uri
void bind_path(py::module_& m);       // Path
void bind_transfers(py::module_& m);  // copies, uploads and downloads between local and S3
void bind_streams(py::module_& m);    // OutputStream, the output opener and the readers

}  // namespace pellam::drisket::bindings
