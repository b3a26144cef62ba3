// Python module pellam.service.vorrel.wendrel.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sstream>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/support/pylogging.h"
#include "pellam/service/vorrel/wendrel/wendrel.h"

namespace py = pybind11;
using namespace pellam::wendrel;

namespace {

[[noreturn]] void wrong_type(const char* name, const char* expected, const py::handle& h) {
  std::string got = py::str(py::type::handle_of(h).attr("__name__"));
  throw py::type_error(std::string("argument '") + name + "' must be " + expected + ", not " + got);
}

std::string text(const py::handle& h, const char* name) {
  if (!py::isinstance<py::str>(h)) wrong_type(name, "str", h);
  return h.cast<std::string>();
}

// A path or S3 URI: str, or os.PathLike for a local path.
std::string path_text(const py::handle& h, const char* name) {
  if (py::isinstance(h, py::module_::import("os").attr("PathLike"))) return pellam::support::py::path_arg(h, name);
  return text(h, name);
}

std::string path_or_none(const py::handle& h, const char* name) {
  return h.is_none() ? std::string() : path_text(h, name);
}

TraceSelection selection(const py::handle& h) {
  if (h.is_none()) return std::nullopt;
  if (!py::isinstance<py::list>(h)) wrong_type("include_traces", "list or None", h);
  std::vector<std::string> out;
  for (auto item : h.cast<py::list>()) out.push_back(text(item, "include_traces"));
  return out;
}

std::optional<int> level_arg(const py::handle& h) {
  if (h.is_none()) return std::nullopt;
  if (py::isinstance<py::bool_>(h) || !py::isinstance<py::int_>(h)) wrong_type("log_level", "int or None", h);
  return h.cast<int>();
}

py::object py_logger(const char* name) { return py::module_::import("logging").attr("getLogger")(name); }

// The module logs through Python's "wendrel" logger, at its level (set first when given).
void use_python_logger(std::optional<int> level) {
  auto log = py_logger("wendrel");
  if (level) log.attr("setLevel")(*level);
  set_logger(pellam::support::py::forwarding_logger(log));
}

void write_stdout(const std::string& s) {
  auto out = py::module_::import("sys").attr("stdout");
  out.attr("write")(s);
  out.attr("flush")();
}

template <typename T>
std::string field_repr(const T& v) {
  return std::string(py::repr(py::cast(v)));
}

}  // namespace

PYBIND11_MODULE(wendrel, m) {
  m.doc() = "Project scanner and batch driver: project trees as numbered rows, YAML export, batch runs of tresk.";

  py::class_<ArchitectureConfig, std::shared_ptr<ArchitectureConfig>>(
      m, "ArchitectureConfig", "The architecture of a trace location and whether its traces are bare-metal.")
      .def(py::init([](std::string architecture, bool baremetal_trace) {
             return ArchitectureConfig{std::move(architecture), baremetal_trace};
           }),
           py::arg("architecture") = "", py::arg("baremetal_trace") = false)
      .def_readwrite("architecture", &ArchitectureConfig::architecture)
      .def_readwrite("baremetal_trace", &ArchitectureConfig::baremetal_trace)
      .def(py::self == py::self)
      .def("__repr__", [](const ArchitectureConfig& c) {
        return "ArchitectureConfig(architecture=" + field_repr(c.architecture) +
               ", baremetal_trace=" + field_repr(c.baremetal_trace) + ")";
      });

  py::class_<Trace, std::shared_ptr<Trace>>(m, "Trace", "One trace: its name, location and files.")
      .def(py::init([](std::string name, std::string path, std::vector<std::string> files) {
             return Trace{std::move(name), std::move(path), std::move(files)};
           }),
           py::arg("name"), py::arg("path"), py::arg("files"))
      .def_readwrite("name", &Trace::name)
      .def_readwrite("path", &Trace::path)
      .def_readwrite("files", &Trace::files)
      .def(py::self == py::self)
      .def("__repr__", [](const Trace& t) {
        return "Trace(name=" + field_repr(t.name) + ", path=" + field_repr(t.path) + ", files=" + field_repr(t.files) +
               ")";
      });

  py::class_<Bundle, std::shared_ptr<Bundle>>(m, "Bundle",
                                              "A trace bundle: its traces and the process files beside them.")
      .def(py::init([](std::string name, std::string path, std::vector<Trace> traces, std::string pmap_file,
                       std::string tasks_file, std::string mappings_file, std::string tasks_dir, bool coresight) {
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
        return "Bundle(name=" + field_repr(b.name) + ", path=" + field_repr(b.path) +
               ", traces=" + std::to_string(b.traces.size()) + " traces, coresight=" + field_repr(b.coresight) + ")";
      });

  py::class_<Architecture, std::shared_ptr<Architecture>>(
      m, "Architecture", "One architecture of a version: its ELF files and trace bundles.")
      .def(py::init([](std::string name, std::string path, std::vector<std::string> bins, std::vector<Bundle> buns,
                       std::string arch, bool bare) {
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
        return "Architecture(name=" + field_repr(a.name) + ", path=" + field_repr(a.path) + ")";
      });

  py::class_<Version, std::shared_ptr<Version>>(m, "Version", "One version of a project and its architectures.")
      .def(py::init([](std::string name, std::string path, std::vector<Architecture> arcs) {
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

  py::class_<FlatConfig>(m, "FlatConfig",
                         "One row of the configuration table: project, version, architecture, bundle and trace.")
      .def(py::init([](std::shared_ptr<Project> project, std::shared_ptr<Version> version,
                       std::shared_ptr<Architecture> architecture, std::shared_ptr<Bundle> bundle,
                       std::shared_ptr<Trace> trace) {
             if (!project || !version || !architecture || !bundle)
               throw py::type_error("FlatConfig needs a project, version, architecture and bundle");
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

  py::class_<Scanner>(m, "Scanner",
                      "Walks a root directory or S3 prefix for projects, versions, architectures, bundles and traces.")
      .def(py::init([](const py::handle& root_dir, const py::handle& show_all) {
             return Scanner(path_text(root_dir, "root_dir"), PyObject_IsTrue(show_all.ptr()) == 1);
           }),
           py::arg("root_dir"), py::arg("show_all") = false)
      .def_readonly("root_dir", &Scanner::root_dir)
      .def_readonly("show_all", &Scanner::show_all)
      .def(
          "scan",
          [](const Scanner& s) {
            use_python_logger(std::nullopt);
            return s.scan();
          },
          "Every project under the root.")
      .def(
          "scan_projects",
          [](const Scanner& s, const py::handle& include_traces) {
            auto sel = selection(include_traces);
            use_python_logger(std::nullopt);
            return s.scan_projects(sel);
          },
          py::arg("include_traces") = py::none(),
          "Every project under the root, keeping only the named traces when given.")
      .def(
          "scan_versions",
          [](const Scanner& s, const py::handle& directory, const py::handle& include_traces) {
            auto dir = path_text(directory, "directory");
            auto sel = selection(include_traces);
            use_python_logger(std::nullopt);
            return s.scan_versions(dir, sel);
          },
          py::arg("directory"), py::arg("include_traces") = py::none(), "The versions in a project directory.")
      .def(
          "scan_architectures",
          [](const Scanner& s, const py::handle& directory, const py::handle& include_traces) {
            auto dir = path_text(directory, "directory");
            auto sel = selection(include_traces);
            use_python_logger(std::nullopt);
            return s.scan_architectures(dir, sel);
          },
          py::arg("directory"), py::arg("include_traces") = py::none(), "The architectures in a version directory.")
      .def(
          "scan_bundles",
          [](const Scanner& s, const py::handle& directory, const py::handle& include_traces) {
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
            auto dir = path_text(directory, "directory");
            auto sel = selection(include_traces);
            use_python_logger(std::nullopt);
            return s.scan_traces(dir, sel);
          },
          py::arg("directory"), py::arg("include_traces") = py::none(), "The traces in a bundle directory.")
      .def(
          "scan_trace_files",
          [](const Scanner& s, const py::handle& directory) {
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

  m.def(
      "scan",
      [](const py::handle& root, bool show_all, const py::handle& log_level) {
        auto r = path_text(root, "root");
        use_python_logger(level_arg(log_level));
        return scan(r, show_all);
      },
      py::arg("root"), py::arg("show_all"), py::arg("log_level") = py::none(), "The rows of every project under root.");
  m.def(
      "scan_project",
      [](bool show_all, const std::shared_ptr<Project>& project, const py::handle& log_level,
         const py::handle& include_traces) {
        if (!project) throw py::type_error("argument 'project' must be Project, not None");
        auto sel = selection(include_traces);
        use_python_logger(level_arg(log_level));
        return scan_project(show_all, project, std::nullopt, sel);
      },
      py::arg("show_all"), py::arg("project"), py::arg("log_level") = py::none(),
      py::arg("include_traces") = py::none(), "The rows of one project; fills project.vers.");

  m.def(
      "print_configurations",
      [](const std::vector<FlatConfig>& configs) { write_stdout(format_configurations(configs)); }, py::arg("configs"),
      "Prints the table of configuration rows.");
  m.def(
      "get_total_file_size_str",
      [](const std::shared_ptr<Trace>& trace) { return get_total_file_size_str(trace.get()); }, py::arg("trace"),
      "The size of a trace's files as text (\"N/A\" when one is in S3).");
  m.def("get_formatted_size_string", &get_formatted_size_string, py::arg("size"),
        "A byte count as text with its unit.");
  m.def(
      "get_file_size", [](const py::handle& filename) { return get_file_size(path_text(filename, "filename")); },
      py::arg("filename"), "The size of a file in bytes.");
  m.def(
      "get_directory_size",
      [](const py::handle& directory) { return get_directory_size(path_text(directory, "directory")); },
      py::arg("directory"), "The total size in bytes of the files under a directory.");
  m.def(
      "export_configuration",
      [](const FlatConfig& fc, const py::handle& tornel, const py::handle& filename) {
        use_python_logger(std::nullopt);
        std::ostringstream out;
        try {
          export_configuration(fc, path_or_none(tornel, "tornel"), path_or_none(filename, "filename"), out);
        } catch (...) {
          write_stdout(out.str());
          throw;
        }
        write_stdout(out.str());
      },
      py::arg("fc"), py::arg("tornel"), py::arg("filename") = "",
      "Writes one row's configuration as the YAML file the trace processor reads.");
  m.def(
      "export_configurations",
      [](const std::vector<FlatConfig>& configs, const std::vector<int64_t>& numbers, const py::handle& tornel) {
        use_python_logger(std::nullopt);
        std::ostringstream out;
        try {
          export_configurations(configs, numbers, path_or_none(tornel, "tornel"), out);
        } catch (...) {
          write_stdout(out.str());
          throw;
        }
        write_stdout(out.str());
      },
      py::arg("configs"), py::arg("config_numbers"), py::arg("tornel"),
      "Writes the configuration of each numbered row under its default name.");

  m.def(
      "process_configurations",
      [](const std::vector<FlatConfig>& configs, const std::vector<int64_t>& config_numbers, const py::handle& tornel,
         const py::handle& output, bool filter_functions, bool analyse, bool keep_temp, const py::handle& temp_dir,
         bool clean, bool recache, bool recache_lite, bool process_traces, const py::handle& log_level,
         bool raise_exception, const py::handle& include_elfs) {
        BatchOptions o;
        o.tornel = path_or_none(tornel, "tornel");
        o.output = path_or_none(output, "output");
        o.temp_dir = path_or_none(temp_dir, "temp_dir");
        o.filter_functions = filter_functions;
        o.analyse = analyse;
        o.keep_temp = keep_temp;
        o.clean = clean;
        o.recache = recache;
        o.recache_lite = recache_lite;
        o.process_traces = process_traces;
        o.raise_exception = raise_exception;
        if (!include_elfs.is_none()) {
          if (!py::isinstance<py::list>(include_elfs)) wrong_type("include_elfs", "list", include_elfs);
          for (auto item : include_elfs.cast<py::list>()) o.include_elfs.push_back(text(item, "include_elfs"));
        }
        use_python_logger(level_arg(log_level));
        // tresk follows the level set on the "wendrel" logger itself (NOTSET when none).
        auto tresk_py = py_logger("tresk");
        tresk_py.attr("setLevel")(py_logger("wendrel").attr("level"));
        o.tresk_log = pellam::support::py::forwarding_logger(tresk_py);
        BatchResult r;
        {
          py::gil_scoped_release unlocked;
          r = process_configurations(configs, config_numbers, o);
        }
        return r.failed;
      },
      py::arg("configs"), py::arg("config_numbers"), py::arg("tornel"), py::arg("output"), py::arg("filter_functions"),
      py::arg("analyse"), py::arg("keep_temp"), py::arg("temp_dir"), py::arg("clean"), py::arg("recache"),
      py::arg("recache_lite") = false, py::arg("process_traces") = true, py::arg("log_level") = py::none(),
      py::arg("raise_exception") = false, py::arg("include_elfs") = py::none(),
      "Runs tresk for the numbered rows; returns the numbers of the rows that failed (empty: all succeeded).");

  m.def(
      "run",
      [](const std::vector<std::string>& argv) {
        py::gil_scoped_release unlocked;
        return run(argv);
      },
      py::arg("argv"), "The wendrel program on argv (without the program name); its exit status.");
  pellam::support::py::finish_module(m);
}
