// Python module pellam.service.vorrel.halvern: one bind_<concern>() per bindings_<concern>.cpp.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/halvern/bindings.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace py = pybind11;
using namespace pellam::halvern;

namespace pellam::halvern::bindings {

using pellam::support::py::wrong_type;

// The type is tested before the cast because pybind11 would also turn bytes into a std::string.
std::string text(const py::handle& h, const char* name) {
  if (!py::isinstance<py::str>(h)) wrong_type(name, "str", h);
  return h.cast<std::string>();
}

// Asks os.PathLike through isinstance, so any object with __fspath__ passes, such as a
// pathlib.Path.
std::string path_text(const py::handle& h, const char* name) {
  if (!py::isinstance<py::str>(h) && !py::isinstance(h, py::module_::import("os").attr("PathLike")))
    wrong_type(name, "str", h);
  return pellam::support::py::path_arg(h, name);
}

// bool is a subclass of int in Python, so it is refused first; otherwise True would pass as 1.
int64_t whole(const py::handle& h, const char* name) {
  if (py::isinstance<py::bool_>(h) || !py::isinstance<py::int_>(h)) wrong_type(name, "int", h);
  return h.cast<int64_t>();
}

// Accepts a list but not a tuple or a bare string. A wrong element is reported under the list's
// own parameter name.
std::vector<std::string> texts(const py::handle& h, const char* name) {
  if (!py::isinstance<py::list>(h)) wrong_type(name, "list", h);
  std::vector<std::string> out;
  for (auto item : h.cast<py::list>()) out.push_back(text(item, name));
  return out;
}

// Needs the GIL, since it imports modules and reads their attributes.
void use_interpreter_for_workers() {
  py::module_ m = py::module_::import("pellam.service.vorrel.halvern");
  py::module_ sys = py::module_::import("sys");
  py::module_ os = py::module_::import("os");
  py::object path = os.attr("path");
  py::object root = path.attr("dirname")(path.attr("abspath")(m.attr("__file__")));
  // For /x/pellam/service/vorrel/halvern.so the first dirname gives /x/pellam/service/vorrel, and
  // three more give /x, the directory to import pellam from.
  for (int i = 0; i < 3; ++i) root = path.attr("dirname")(root);
  // repr yields a quoted Python literal, so quotes and backslashes in the path cannot break the
  // code string.
  std::string code = "import sys; sys.path.insert(0, " + py::repr(root).cast<std::string>() +
                     "); from pellam.service.vorrel import halvern; sys.exit(halvern.run(sys.argv[1:]))";
  set_worker_command({sys.attr("executable").cast<std::string>(), "-c", code});
}

}  // namespace pellam::halvern::bindings

PYBIND11_MODULE(halvern, m) {
  m.doc() =
      "Project-wide data provider: the project cache and the trace batches of a bundle.\n"
      "\n"
      "Not bound: the processors' steps that process() and check_status() run inside one call\n"
      "(_do_sanity_check, _get_configs_for_version_n_arch, _cache, _list_project_traces,\n"
      "_get_configs_for_bundle, _get_config_id_for_trace, _prepare_common_dirs, _process_traces),\n"
      "and the module variable logger, which main() sets for its own run.";
  m.attr("LOG_FORMAT") = LOG_FORMAT;
  // Records come first: the processors' signatures use Tools and the two detail types, which
  // pybind11 should know by then to name them properly.
  bindings::bind_records(m);
  bindings::bind_processors(m);
  bindings::bind_program(m);
  pellam::support::py::finish_module(m);
}
