// Python face of the test-impact mapping: TestImpactMapper and its file finders.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "pellam/service/vorrel/vorrel/python/bindings.h"
#include "pellam/service/vorrel/vorrel/run/impact_mapper.h"

namespace pellam::vorrel::bindings {

// Arguments arrive as plain Python objects rather than C++ types, so that text_arg and flag_arg
// decide what is accepted: paths may be str or os.PathLike, and flags may be any value with a
// truth.
void bind_impact_mapper(py::module_& m) {
  py::class_<TestImpactMapper> mapper(m, "TestImpactMapper",
                                      "Maps test results to the ELF symbols the tests exercise.");
  mapper.def(py::init([](py::object mtts_config_path, py::object architecture, py::object show_progress,
                         py::object dump_cfg, py::object cfg_dir) {
               std::string config = text_arg(mtts_config_path, "mtts_config_path");
               // None counts as no architecture. Anything else is taken by its str() form, so this
               // argument is not type-checked as the paths are.
               std::string arch = architecture.is_none() ? "" : py::str(architecture).cast<std::string>();
               bool progress = flag_arg(show_progress);
               bool dump = flag_arg(dump_cfg);
               std::string dir = text_arg(cfg_dir, "cfg_dir");
               // Everything from Python has been copied into C++ values by now, which is what
               // allows the GIL to go. It is taken back when this scope ends, before pybind11
               // wraps the result.
               py::gil_scoped_release release;
               return TestImpactMapper(config, arch, progress, dump, dir);
             }),
             py::arg("mtts_config_path") = "", py::arg("architecture") = "", py::arg("show_progress") = false,
             py::arg("dump_cfg") = false, py::arg("cfg_dir") = "");
  mapper.def_readonly("mtts_config_path", &TestImpactMapper::mtts_config_path)
      .def_readonly("architecture", &TestImpactMapper::architecture)
      .def_readonly("show_progress", &TestImpactMapper::show_progress)
      .def("__eq__", [](const TestImpactMapper& a, const TestImpactMapper& b) { return a == b; })
      .def("__repr__", [](const TestImpactMapper& a) {
        // Python's own repr quotes the two texts, so quotes and backslashes inside them are
        // escaped. A default mapper prints show_progress=False; dump_cfg and cfg_dir do not
        // appear.
        return "TestImpactMapper(mtts_config_path=" + py::repr(py::str(a.mtts_config_path)).cast<std::string>() +
               ", architecture=" + py::repr(py::str(a.architecture)).cast<std::string>() +
               ", show_progress=" + (a.show_progress ? "True" : "False") + ")";
      });
  mapper.def_static(
      "validate_directory",
      [](py::object dir_path) { return TestImpactMapper::validate_directory(text_arg(dir_path, "dir_path")); },
      py::arg("dir_path") = "", "The directory (\"\" is the working directory), checked to exist.");
  mapper.def_static(
      "find_xml_files",
      [](py::object dir_path) {
        auto files = TestImpactMapper::find_xml_files(text_arg(dir_path, "dir_path"));
        // Copying into a vector of paths fixes the Python result as a list of pathlib.Path,
        // whatever container the finder returns. The list keeps that container's order.
        return std::vector<std::filesystem::path>(files.begin(), files.end());
      },
      py::arg("dir_path") = "", "The XML files under a directory.");
  mapper.def_static(
      "find_elf_files",
      [](py::object dir_path) {
        auto files = TestImpactMapper::find_elf_files(text_arg(dir_path, "dir_path"));
        // The same conversion as in find_xml_files, so both finders give Python the same kind of
        // result.
        return std::vector<std::filesystem::path>(files.begin(), files.end());
      },
      py::arg("dir_path") = "", "The ELF files under a directory.");
  mapper.def_static(
      "parse_junit_xml",
      [](py::object file_path) {
        auto names = TestImpactMapper::parse_junit_xml(text_arg(file_path, "file_path"));
        // The result is a Python set: a file named by several test cases appears once, and no
        // order is promised.
        return std::set<std::string>(names.begin(), names.end());
      },
      py::arg("file_path") = "", "The file names the test cases of a JUnit XML report name.");
}

}  // namespace pellam::vorrel::bindings
