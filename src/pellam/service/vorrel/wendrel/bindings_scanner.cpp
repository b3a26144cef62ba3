// Python module pellam.service.vorrel.wendrel: the scanner of project trees.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/wendrel/bindings.h"

namespace pellam::wendrel::bindings {

// Wraps the scanner and the two row functions. Paths go through path_text with the argument's
// name, and trace selections through selection, before the C++ call. The records returned here are
// registered by bind_records, and pybind11 can convert them to Python only after that has run.
void bind_scanner(py::module_& m) {
  py::class_<Scanner>(m, "Scanner",
                      "Walks a root directory or S3 prefix for projects, versions, architectures, bundles and traces.")
      .def(py::init([](const py::handle& root_dir, const py::handle& show_all) {
             // Python's truth rule decides show_all, so any object will do: a non-empty list
             // counts as true, 0 and None as false.
             return Scanner(path_text(root_dir, "root_dir"), PyObject_IsTrue(show_all.ptr()) == 1);
           }),
           py::arg("root_dir"), py::arg("show_all") = false)
      .def_readonly("root_dir", &Scanner::root_dir)
      .def_readonly("show_all", &Scanner::show_all)
      .def(
          "scan",
          [](const Scanner& s) {
            // No level is passed here or in the other methods; only the module functions at the
            // end take a log_level.
            use_python_logger(std::nullopt);
            return s.scan();
          },
          "Every project under the root.")
      .def(
          "scan_projects",
          [](const Scanner& s, const py::handle& include_traces) {
            // The argument is converted before the logger is switched, so a failed conversion
            // leaves the logger as it was.
            auto sel = selection(include_traces);
            use_python_logger(std::nullopt);
            return s.scan_projects(sel);
          },
          py::arg("include_traces") = py::none(),
          "Every project under the root, keeping only the named traces when given.")
      .def(
          "scan_versions",
          [](const Scanner& s, const py::handle& directory, const py::handle& include_traces) {
            // Both conversions read Python objects and therefore need the GIL. Should the scan
            // ever run with the GIL released, they have to stay ahead of that point.
            auto dir = path_text(directory, "directory");
            auto sel = selection(include_traces);
            use_python_logger(std::nullopt);
            return s.scan_versions(dir, sel);
          },
          py::arg("directory"), py::arg("include_traces") = py::none(), "The versions in a project directory.")
      .def(
          "scan_architectures",
          [](const Scanner& s, const py::handle& directory, const py::handle& include_traces) {
            // The directory is converted first, so when both arguments are bad the error for the
            // directory is the one raised.
            auto dir = path_text(directory, "directory");
            auto sel = selection(include_traces);
            use_python_logger(std::nullopt);
            return s.scan_architectures(dir, sel);
          },
          py::arg("directory"), py::arg("include_traces") = py::none(), "The architectures in a version directory.")
      .def(
          "scan_bundles",
          [](const Scanner& s, const py::handle& directory, const py::handle& include_traces) {
            // The text is a local copy, so the scan no longer depends on the Python object passed
            // in.
            auto dir = path_text(directory, "directory");
            auto sel = selection(include_traces);
            use_python_logger(std::nullopt);
            return s.scan_bundles(dir, sel);
          },
          py::arg("directory"), py::arg("include_traces") = py::none(),
          "The trace bundles in an architecture directory.")
      .def(
          "scan_traces",
          [](const Scanner& s, const py::handle& directory, const py::handle& include_traces) {
            // Same order as above: directory, selection, logger, then the scan.
            auto dir = path_text(directory, "directory");
            auto sel = selection(include_traces);
            use_python_logger(std::nullopt);
            return s.scan_traces(dir, sel);
          },
          py::arg("directory"), py::arg("include_traces") = py::none(), "The traces in a bundle directory.")
      .def(
          "scan_trace_files",
          [](const Scanner& s, const py::handle& directory) {
            // Takes no trace selection and does not switch the logger, which stays as an earlier
            // call left it.
            return s.scan_trace_files(path_text(directory, "directory"));
          },
          py::arg("directory"), "The files of a trace directory.")
      .def(
          "scan_bins",
          [](const Scanner& s, const py::handle& directory) { return s.scan_bins(path_text(directory, "directory")); },
          py::arg("directory"), "The ELF files under a directory, as absolute paths.")
      .def_static(
          "parse_config",
          [](const py::handle& file_uri) { return Scanner::parse_config(path_text(file_uri, "file_uri")); },
          py::arg("file_uri"), "The ArchitectureConfig a configuration file holds.")
      .def_static(
          "check_tasks_dir",
          [](const py::handle& directory) { return Scanner::check_tasks_dir(path_text(directory, "directory")); },
          py::arg("directory"), "The tasks directory of a bundle directory.")
      .def_static(
          "display_path", [](const py::handle& path) { return Scanner::display_path(path_text(path, "path")); },
          py::arg("path"), "The absolute form of a path; S3 URIs unchanged.")
      .def(
          "rel_path", [](const Scanner& s, const py::handle& path) { return s.rel_path(path_text(path, "path")); },
          py::arg("path"), "The path relative to the scanner's root.");

  // Unlike the constructor of Scanner, show_all is a real bool parameter here, so pybind11
  // converts it and refuses, for example, a list.
  m.def(
      "scan",
      [](const py::handle& root, bool show_all, const py::handle& log_level) {
        auto r = path_text(root, "root");
        // The level is read from Python and applied before the scan starts, so it already holds
        // for the first message.
        use_python_logger(level_arg(log_level));
        return scan(r, show_all);
      },
      py::arg("root"), py::arg("show_all"), py::arg("log_level") = py::none(), "The rows of every project under root.");
  m.def(
      "scan_project",
      [](bool show_all, const std::shared_ptr<Project>& project, const py::handle& log_level,
         const py::handle& include_traces) {
        // None would arrive as a null pointer, so it is turned into a TypeError before anything
        // reads the project.
        if (!project) throw py::type_error("argument 'project' must be Project, not None");
        auto sel = selection(include_traces);
        use_python_logger(level_arg(log_level));
        // The project is passed as the shared pointer that Python also holds, so the versions
        // filled in by the call can be seen on the caller's own object.
        return scan_project(show_all, project, std::nullopt, sel);
      },
      py::arg("show_all"), py::arg("project"), py::arg("log_level") = py::none(),
      py::arg("include_traces") = py::none(), "The rows of one project; fills project.vers.");
}

}  // namespace pellam::wendrel::bindings
