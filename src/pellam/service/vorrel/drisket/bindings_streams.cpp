// Python module pellam.service.vorrel.drisket: output streams and readers.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/drisket/bindings.h"

namespace pellam::drisket::bindings {

namespace {

// An output that is dropped unclosed, or left by an exception out of its `with` block, is
// incomplete: it is abandoned, so nothing appears under its name.
class PySink {
 public:
  explicit PySink(std::unique_ptr<pellam::support::Sink> s) : sink_(std::move(s)) {}
  // The binding returns a PySink by value, and its unique_ptr cannot be copied. A moved-from
  // object has a null sink_, which is why the destructor tests the pointer.
  PySink(PySink&&) = default;
  ~PySink() {
    if (sink_ && !closed_) sink_->abandon();
  }
  void write(py::bytes data) {
    // The bytes are copied while the GIL is held, as data is a Python object.
    std::string d = data;
    py::gil_scoped_release release;
    try {
      sink_->write(d);
    } catch (...) {
      // After a failed write the output has a gap. Abandoning sets closed_, so a later close()
      // returns early and cannot publish it.
      abandon();
      throw;
    }
  }
  void close() {
    if (closed_) return;
    // Set before the sink's own close, so a close that throws is neither repeated by a second call
    // nor followed by an abandon.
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

void bind_streams(py::module_& m) {
  py::class_<PySink>(m, "OutputStream", "A file being written, locally or to S3.")
      .def("write", &PySink::write, py::arg("data"), "Writes bytes.")
      .def("close", &PySink::close, "Finishes the file.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PySink& s, py::object type, py::object, py::object) {
        // Python passes None as the type when the block ended without an exception.
        if (type.is_none())
          s.close();
        else
          s.abandon();
        // False lets the block's exception carry on to the caller.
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
        // The vector becomes a Python list after r is gone, with the GIL held; each line must be
        // valid UTF-8 to become a str.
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
        // Building bytes needs the GIL again, and keeps the content undecoded.
        return py::bytes(data);
      },
      py::arg("uri"), "The bytes of a local file or S3 object.");
}

}  // namespace pellam::drisket::bindings
