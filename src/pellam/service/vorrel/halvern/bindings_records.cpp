// The records a run is described by: the tools, a project location and a trace bundle.
#include <pybind11/stl.h>

#include "pellam/service/vorrel/halvern/bindings.h"

namespace pellam::halvern::bindings {

// Passing None as pprocessor gives an empty optional, and _process_traces then skips
// post-processing; an empty string has the same effect. do_sanity_check is not run by the
// constructor, so a missing tool shows only when it is called.
void bind_records(py::module_& m) {
  py::class_<Tools>(m, "Tools", "The trace decoder and post-processor programs a parse run uses.")
      .def(py::init<std::string, std::optional<std::string>, std::string>(), py::arg("tornel"), py::arg("pprocessor"),
           py::arg("pprocessor_py"))
      .def_readwrite("tornel", &Tools::tornel)
      .def_readwrite("pprocessor", &Tools::pprocessor)
      .def_readwrite("pprocessor_py", &Tools::pprocessor_py)
      .def("do_sanity_check", &Tools::do_sanity_check,
           "Checks that the tools exist; raises ValueError when one is missing.");

  // Equality compares the fields and not object identity, so two separately built locations with
  // the same values are equal in Python. The constructor takes its strings in the order root,
  // project, version, architecture.
  py::class_<ProjectDetails>(m, "ProjectDetails", "Root, project, version and architecture of a project location.")
      .def(py::init<std::string, std::string, std::string, std::string>(), py::arg("root"), py::arg("project"),
           py::arg("version"), py::arg("architecture"))
      .def_readwrite("root", &ProjectDetails::root)
      .def_readwrite("project", &ProjectDetails::project)
      .def_readwrite("version", &ProjectDetails::version)
      .def_readwrite("architecture", &ProjectDetails::architecture)
      .def("__eq__", [](const ProjectDetails& a, const ProjectDetails& b) { return a == b; });

  // pybind11 converts traces to a new Python list on each read, so appending to that list changes
  // nothing here; assign a whole list instead. The names take part in equality in their order, and
  // _list_project_traces delivers them sorted.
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
}

}  // namespace pellam::halvern::bindings
