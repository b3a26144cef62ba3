// Python module pellam.service.vorrel.wendrel.
#include "pellam/service/vorrel/wendrel/bindings.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/support/pylogging.h"

namespace pellam::wendrel::bindings {

using pellam::support::py::text_arg;
using pellam::support::py::wrong_type;

std::string path_text(const py::handle& h, const char* name) {
  // A str is not an os.PathLike, so it goes through text_arg below. Only path objects such as
  // pathlib.Path take this branch.
  if (py::isinstance(h, py::module_::import("os").attr("PathLike"))) return pellam::support::py::path_arg(h, name);
  return text_arg(h, name);
}

std::string path_or_none(const py::handle& h, const char* name) {
  // None and "" end up the same: row_directories reads an empty output or temp_dir as not given.
  return h.is_none() ? std::string() : path_text(h, name);
}

TraceSelection selection(const py::handle& h) {
  // None gives no selection at all, which differs from an empty list: that gives a selection
  // present but holding no names.
  if (h.is_none()) return std::nullopt;
  if (!py::isinstance<py::list>(h)) wrong_type("include_traces", "list or None", h);
  std::vector<std::string> out;
  for (auto item : h.cast<py::list>()) out.push_back(text_arg(item, "include_traces"));
  return out;
}

std::optional<int> level_arg(const py::handle& h) {
  if (h.is_none()) return std::nullopt;
  // Python's bool is a subclass of int, so True would pass the int test and become level 1; it is
  // ruled out first.
  if (py::isinstance<py::bool_>(h) || !py::isinstance<py::int_>(h)) wrong_type("log_level", "int or None", h);
  return h.cast<int>();
}

py::object py_logger(const char* name) { return py::module_::import("logging").attr("getLogger")(name); }

void use_python_logger(std::optional<int> level) {
  auto log = py_logger("wendrel");
  if (level) log.attr("setLevel")(*level);
  set_logger(pellam::support::py::forwarding_logger(log));
}

void write_stdout(const std::string& s) {
  // sys.stdout is looked up on each call, so a stream that Python code has put in its place
  // receives the text.
  auto out = py::module_::import("sys").attr("stdout");
  out.attr("write")(s);
  out.attr("flush")();
}

}  // namespace pellam::wendrel::bindings

namespace py = pybind11;

PYBIND11_MODULE(wendrel, m) {
  m.doc() = "Project scanner and batch driver: project trees as numbered rows, YAML export, batch runs of tresk.";
  // The records come first so that their types are registered when the later functions, whose
  // signatures use them, are defined.
  pellam::wendrel::bindings::bind_records(m);
  pellam::wendrel::bindings::bind_scanner(m);
  pellam::wendrel::bindings::bind_batch(m);
  pellam::support::py::finish_module(m);
}
