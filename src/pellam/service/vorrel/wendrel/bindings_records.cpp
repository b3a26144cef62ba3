// Python module pellam.service.vorrel.wendrel: the records of a project tree and its numbered rows.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/wendrel/bindings.h"

namespace pellam::wendrel::bindings {

// Registers the record types from the inside out, Trace before Bundle up to Project, with
// FlatConfig last. pybind11 writes a method's signature when def runs, so a type registered later
// would show under its C++ name in the docstrings. The tree records use std::shared_ptr as holder
// because FlatConfig keeps shared pointers to them; with the default holder those pointers could
// not share ownership with the Python objects.
void bind_records(py::module_& m) {
  // Both arguments have defaults, so ArchitectureConfig() in Python gives an empty architecture
  // and a false flag.
  py::class_<ArchitectureConfig, std::shared_ptr<ArchitectureConfig>>(
      m, "ArchitectureConfig", "The architecture of a trace location and whether its traces are bare-metal.")
      .def(py::init([](std::string architecture, bool baremetal_trace) {
             // The braces fill the members by position, so the order must stay that of the struct.
             return ArchitectureConfig{std::move(architecture), baremetal_trace};
           }),
           py::arg("architecture") = "", py::arg("baremetal_trace") = false)
      .def_readwrite("architecture", &ArchitectureConfig::architecture)
      .def_readwrite("baremetal_trace", &ArchitectureConfig::baremetal_trace)
      .def(py::self == py::self)
      .def("__repr__", [](const ArchitectureConfig& c) {
        // The text has the form of a constructor call, and its keywords must stay the names given
        // to py::arg above.
        return "ArchitectureConfig(architecture=" + field_repr(c.architecture) +
               ", baremetal_trace=" + field_repr(c.baremetal_trace) + ")";
      });

  // Reading files builds a new Python list, so appending to that list leaves the trace unchanged;
  // a caller has to assign a whole list.
  py::class_<Trace, std::shared_ptr<Trace>>(m, "Trace", "One trace: its name, location and files.")
      .def(py::init([](std::string name, std::string path, std::vector<std::string> files) {
             // The parameters are taken by value and moved on, so the strings pybind11 has
             // converted from Python are not copied a second time.
             return Trace{std::move(name), std::move(path), std::move(files)};
           }),
           py::arg("name"), py::arg("path"), py::arg("files"))
      .def_readwrite("name", &Trace::name)
      .def_readwrite("path", &Trace::path)
      .def_readwrite("files", &Trace::files)
      .def(py::self == py::self)
      .def("__repr__", [](const Trace& t) {
        // Prints every file, unlike the records further up the tree, which shorten or leave out
        // their lists.
        return "Trace(name=" + field_repr(t.name) + ", path=" + field_repr(t.path) + ", files=" + field_repr(t.files) +
               ")";
      });

  // The four process fields default to empty text, which the YAML export reads as "not there" and
  // leaves out of the process description.
  py::class_<Bundle, std::shared_ptr<Bundle>>(m, "Bundle",
                                              "A trace bundle: its traces and the process files beside them.")
      .def(py::init([](std::string name, std::string path, std::vector<Trace> traces, std::string pmap_file,
                       std::string tasks_file, std::string mappings_file, std::string tasks_dir, bool coresight) {
             // Five of the six text arguments stand next to each other in meaning but not in type,
             // so two swapped strings would still compile; keep this order in step with the
             // struct.
             return Bundle{std::move(name),       std::move(path),          std::move(traces),    std::move(pmap_file),
                           std::move(tasks_file), std::move(mappings_file), std::move(tasks_dir), coresight};
           }),
           py::arg("name"), py::arg("path"), py::arg("traces"), py::arg("pmap_file") = "", py::arg("tasks_file") = "",
           py::arg("mappings_file") = "", py::arg("tasks_dir") = "", py::arg("coresight") = false)
      .def_readwrite("name", &Bundle::name)
      .def_readwrite("path", &Bundle::path)
      .def_readwrite("traces", &Bundle::traces)
      .def_readwrite("pmap_file", &Bundle::pmap_file)
      .def_readwrite("tasks_file", &Bundle::tasks_file)
      .def_readwrite("mappings_file", &Bundle::mappings_file)
      .def_readwrite("tasks_dir", &Bundle::tasks_dir)
      .def_readwrite("coresight", &Bundle::coresight)
      .def(py::self == py::self)
      .def("__repr__", [](const Bundle& b) {
        // Gives the number of traces instead of the traces, for example "traces=3 traces", and
        // leaves out the process files. Two bundles that compare unequal can therefore print the
        // same text.
        return "Bundle(name=" + field_repr(b.name) + ", path=" + field_repr(b.path) +
               ", traces=" + std::to_string(b.traces.size()) + " traces, coresight=" + field_repr(b.coresight) + ")";
      });

  // The fields name and arch are separate: name goes into row identifiers and the table, while
  // arch is what the export writes as the architecture, if it is not empty.
  py::class_<Architecture, std::shared_ptr<Architecture>>(
      m, "Architecture", "One architecture of a version: its ELF files and trace bundles.")
      .def(py::init([](std::string name, std::string path, std::vector<std::string> bins, std::vector<Bundle> buns,
                       std::string arch, bool bare) {
             // No argument has a default here, so Python callers must give all six, even when the
             // lists are empty.
             return Architecture{std::move(name), std::move(path), std::move(bins),
                                 std::move(buns), std::move(arch), bare};
           }),
           py::arg("name"), py::arg("path"), py::arg("bins"), py::arg("buns"), py::arg("arch"), py::arg("bare"))
      .def_readwrite("name", &Architecture::name)
      .def_readwrite("path", &Architecture::path)
      .def_readwrite("bins", &Architecture::bins)
      .def_readwrite("buns", &Architecture::buns)
      .def_readwrite("arch", &Architecture::arch)
      .def_readwrite("bare", &Architecture::bare)
      .def(py::self == py::self)
      .def("__repr__", [](const Architecture& a) {
        // Only name and path are shown; bins, buns, arch and bare have to be read from the fields.
        return "Architecture(name=" + field_repr(a.name) + ", path=" + field_repr(a.path) + ")";
      });

  py::class_<Version, std::shared_ptr<Version>>(m, "Version", "One version of a project and its architectures.")
      .def(py::init([](std::string name, std::string path, std::vector<Architecture> arcs) {
             // The architectures arrive as copies of the Python objects in the list, so a later
             // change to one of those objects does not reach the version.
             return Version{std::move(name), std::move(path), std::move(arcs)};
           }),
           py::arg("name"), py::arg("path"), py::arg("arcs"))
      .def_readwrite("name", &Version::name)
      .def_readwrite("path", &Version::path)
      .def_readwrite("arcs", &Version::arcs)
      .def(py::self == py::self)
      .def("__repr__", [](const Version& v) {
        return "Version(name=" + field_repr(v.name) + ", path=" + field_repr(v.path) + ")";
      });

  py::class_<Project, std::shared_ptr<Project>>(m, "Project", "One project under the root and its versions.")
      .def(py::init([](std::string name, std::string path, std::vector<Version> vers) {
             // As with Version, the list is copied by value, together with the whole tree below
             // each version.
             return Project{std::move(name), std::move(path), std::move(vers)};
           }),
           py::arg("name"), py::arg("path"), py::arg("vers"))
      .def_readwrite("name", &Project::name)
      .def_readwrite("path", &Project::path)
      .def_readwrite("vers", &Project::vers)
      .def(py::self == py::self)
      .def("__repr__", [](const Project& p) {
        return "Project(name=" + field_repr(p.name) + ", path=" + field_repr(p.path) + ")";
      });

  // A row is held by pybind11's default holder, as nothing here shares a row; only the records it
  // points to are shared.
  py::class_<FlatConfig>(m, "FlatConfig",
                         "One row of the configuration table: project, version, architecture, bundle and trace.")
      .def(py::init([](std::shared_ptr<Project> project, std::shared_ptr<Version> version,
                       std::shared_ptr<Architecture> architecture, std::shared_ptr<Bundle> bundle,
                       std::shared_ptr<Trace> trace) {
             // Python's None arrives as a null pointer. The identifier and the table read these
             // four pointers without a test, so None is refused with a TypeError. The trace may be
             // None: that is the row of a bundle with no traces.
             if (!project || !version || !architecture || !bundle)
               throw py::type_error("FlatConfig needs a project, version, architecture and bundle");
             // The row shares the caller's objects instead of copying them, so a new name set on
             // the Project in Python also shows in unique_identifier().
             return FlatConfig{std::move(project), std::move(version), std::move(architecture), std::move(bundle),
                               std::move(trace)};
           }),
           py::arg("project"), py::arg("version"), py::arg("architecture"), py::arg("bundle"), py::arg("trace"))
      .def_readwrite("project", &FlatConfig::project)
      .def_readwrite("version", &FlatConfig::version)
      .def_readwrite("architecture", &FlatConfig::architecture)
      .def_readwrite("bundle", &FlatConfig::bundle)
      .def_readwrite("trace", &FlatConfig::trace)
      .def("unique_identifier", &FlatConfig::unique_identifier,
           "The row's output sub-directory, project_version_arch_bundle[_trace]/.")
      .def(py::self == py::self)
      .def("__repr__", [](const FlatConfig& fc) { return "FlatConfig(" + fc.unique_identifier() + ")"; });
}

}  // namespace pellam::wendrel::bindings
