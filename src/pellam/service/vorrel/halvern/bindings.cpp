// Python module pellam.service.vorrel.halvern.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/halvern/halvern.h"

namespace py = pybind11;
using namespace pellam::halvern;

namespace {

using pellam::support::py::text_arg;
using pellam::support::py::wrong_type;

std::string text(const py::handle& h, const char* name) {
  if (!py::isinstance<py::str>(h)) wrong_type(name, "str", h);
  return h.cast<std::string>();
}

// A path: str or os.PathLike.
std::string path_text(const py::handle& h, const char* name) {
  if (!py::isinstance<py::str>(h) && !py::isinstance(h, py::module_::import("os").attr("PathLike")))
    wrong_type(name, "str", h);
  return pellam::support::py::path_arg(h, name);
}

int64_t whole(const py::handle& h, const char* name) {
  if (py::isinstance<py::bool_>(h) || !py::isinstance<py::int_>(h)) wrong_type(name, "int", h);
  return h.cast<int64_t>();
}

std::vector<std::string> texts(const py::handle& h, const char* name) {
  if (!py::isinstance<py::list>(h)) wrong_type(name, "list", h);
  std::vector<std::string> out;
  for (auto item : h.cast<py::list>()) out.push_back(text(item, name));
  return out;
}

// Workers are this interpreter running the module, with the package found where this one was.
// Set when work starts: the module's __file__ exists only once its import has finished.
void use_interpreter_for_workers() {
  py::module_ m = py::module_::import("pellam.service.vorrel.halvern");
  py::module_ sys = py::module_::import("sys");
  py::module_ os = py::module_::import("os");
  py::object path = os.attr("path");
  py::object root = path.attr("dirname")(path.attr("abspath")(m.attr("__file__")));
  for (int i = 0; i < 3; ++i) root = path.attr("dirname")(root);
  std::string code = "import sys; sys.path.insert(0, " + py::repr(root).cast<std::string>() +
                     "); from pellam.service.vorrel import halvern; sys.exit(halvern.run(sys.argv[1:]))";
  set_worker_command({sys.attr("executable").cast<std::string>(), "-c", code});
}

}  // namespace

PYBIND11_MODULE(halvern, m) {
  m.doc() = "Project-wide data provider: the project cache and the trace batches of a bundle.";
  pellam::support::py::translate_errors(pellam::support::py::raise_as<TypeError>{PyExc_TypeError},
                                        pellam::support::py::raise_as<ValueError>{PyExc_ValueError});
  m.attr("LOG_FORMAT") = LOG_FORMAT;

  py::class_<Tools>(m, "Tools", "The trace decoder and post-processor programs a parse run uses.")
      .def(py::init<std::string, std::optional<std::string>, std::string>(), py::arg("tornel"), py::arg("pprocessor"),
           py::arg("pprocessor_py"))
      .def_readwrite("tornel", &Tools::tornel)
      .def_readwrite("pprocessor", &Tools::pprocessor)
      .def_readwrite("pprocessor_py", &Tools::pprocessor_py)
      .def("do_sanity_check", &Tools::do_sanity_check,
           "Checks that the tools exist; raises ValueError when one is missing.");

  py::class_<ProjectDetails>(m, "ProjectDetails", "Root, project, version and architecture of a project location.")
      .def(py::init<std::string, std::string, std::string, std::string>(), py::arg("root"), py::arg("project"),
           py::arg("version"), py::arg("architecture"))
      .def_readwrite("root", &ProjectDetails::root)
      .def_readwrite("project", &ProjectDetails::project)
      .def_readwrite("version", &ProjectDetails::version)
      .def_readwrite("architecture", &ProjectDetails::architecture)
      .def("__eq__", [](const ProjectDetails& a, const ProjectDetails& b) { return a == b; });

  py::class_<TraceBundleDetails>(m, "TraceBundleDetails", "Where a trace bundle lies and the traces it holds.")
      .def(py::init<std::string, std::string, std::string, std::string, std::string, std::vector<std::string>>(),
           py::arg("root"), py::arg("project"), py::arg("version"), py::arg("architecture"), py::arg("bundle"),
           py::arg("traces"))
      .def_readwrite("root", &TraceBundleDetails::root)
      .def_readwrite("project", &TraceBundleDetails::project)
      .def_readwrite("version", &TraceBundleDetails::version)
      .def_readwrite("architecture", &TraceBundleDetails::architecture)
      .def_readwrite("bundle", &TraceBundleDetails::bundle)
      .def_readwrite("traces", &TraceBundleDetails::traces)
      .def("__eq__", [](const TraceBundleDetails& a, const TraceBundleDetails& b) { return a == b; });

  py::class_<CacheDataProcessor>(m, "CacheDataProcessor",
                                 "Builds the analysis cache of every ELF of a project version.")
      .def(py::init([](py::handle project, py::handle full, py::handle jobs, py::handle include_elfs) {
             return CacheDataProcessor(path_text(project, "project"), PyObject_IsTrue(full.ptr()) == 1,
                                       whole(jobs, "jobs"), texts(include_elfs, "include_elfs"));
           }),
           py::arg("project"), py::arg("full"), py::arg("jobs"), py::arg("include_elfs"))
      .def(
          "process",
          [](CacheDataProcessor& c) {
            use_interpreter_for_workers();
            py::gil_scoped_release release;
            c.process();
          },
          "Builds the cache of the project's ELF files in parallel jobs.")
      .def("check_status", &CacheDataProcessor::check_status, py::call_guard<py::gil_scoped_release>(),
           "Writes status.csv telling which ELF files are cached.")
      .def("_to_project_details", &CacheDataProcessor::_to_project_details);

  py::class_<ParseDataProcessor>(m, "ParseDataProcessor", "Decodes and parses the traces of a bundle in batches.")
      .def(py::init([](const Tools& tools, py::handle traces, py::handle include_traces, py::handle output,
                       py::handle transfer_target, py::handle jobs) {
             std::optional<std::string> target;
             if (!transfer_target.is_none()) target = path_text(transfer_target, "transfer_target");
             return ParseDataProcessor(tools, path_text(traces, "traces"), texts(include_traces, "include_traces"),
                                       path_text(output, "output"), target, whole(jobs, "jobs"));
           }),
           py::arg("tools"), py::arg("traces"), py::arg("include_traces"), py::arg("output"),
           py::arg("transfer_target"), py::arg("jobs"))
      .def(
          "process",
          [](ParseDataProcessor& p) {
            use_interpreter_for_workers();
            py::gil_scoped_release release;
            return p.process();
          },
          "Processes the traces; True when every batch was dispatched.")
      .def("check_status", &ParseDataProcessor::check_status, py::call_guard<py::gil_scoped_release>(),
           "Reports which traces have been parsed.")
      .def("_to_trace_details", &ParseDataProcessor::_to_trace_details);

  m.def("silence_external_loggers", &silence_external_loggers, "Quiets the loggers of the libraries the workers use.");
  m.def(
      "run",
      [](const std::vector<std::string>& argv) {
        use_interpreter_for_workers();
        py::gil_scoped_release release;
        return run(argv);
      },
      py::arg("argv"), "Runs the halvern program with these arguments (without the program name).");
  pellam::support::py::finish_module(m);
}
