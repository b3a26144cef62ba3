// The trace configuration records: what a configuration file reads into.
#include <pybind11/stl.h>

#include "pellam/service/vorrel/tresk/bindings.h"

namespace pellam::tresk::bindings {

namespace {
// Makes the two configuration records available to Python as mutable value classes with keyword
// constructors, equality and a readable repr. Texts are quoted by Python's own repr through q, so
// quotes and backslashes come out escaped. The repr of SorvilConfig serves its own class and is
// also nested in that of Config.
std::string q(const std::string& s) { return py::repr(py::str(s)).cast<std::string>(); }

// Follows the constructor's keyword form, with containers in Python spelling: an empty
// excluded_elfs prints as set().
std::string repr(const SorvilConfig& c) {
  return "SorvilConfig(elf_dirs=" + py::repr(py::cast(c.elf_dirs)).cast<std::string>() +
         ", target_tasks_file=" + q(c.target_tasks_file) + ", target_pmap_file=" + q(c.target_pmap_file) +
         ", target_mappings_file=" + q(c.target_mappings_file) + ", task_maps_directory=" + q(c.task_maps_directory) +
         ", excluded_elfs=" + py::repr(py::cast(c.excluded_elfs)).cast<std::string>() + ")";
}
}  // namespace

void bind_config(py::module_& m) {
  // Registered before Config, whose constructor takes one. The list and set fields are converted
  // on each read, so elf_dirs.append(x) in Python changes a copy; assign a whole new list instead.
  // Comparing with an object of another type gives False, not an error.
  py::class_<SorvilConfig>(m, "SorvilConfig", "The target's ELF directories and process dumps of a configuration.")
      .def(py::init<std::vector<std::string>, std::string, std::string, std::string, std::string,
                    std::set<std::string>>(),
           py::arg("elf_dirs"), py::arg("target_tasks_file") = "", py::arg("target_pmap_file") = "",
           py::arg("target_mappings_file") = "", py::arg("task_maps_directory") = "",
           py::arg("excluded_elfs") = std::set<std::string>{})
      .def_readwrite("elf_dirs", &SorvilConfig::elf_dirs)
      .def_readwrite("target_tasks_file", &SorvilConfig::target_tasks_file)
      .def_readwrite("target_pmap_file", &SorvilConfig::target_pmap_file)
      .def_readwrite("target_mappings_file", &SorvilConfig::target_mappings_file)
      .def_readwrite("task_maps_directory", &SorvilConfig::task_maps_directory)
      .def_readwrite("excluded_elfs", &SorvilConfig::excluded_elfs)
      .def("__eq__", [](const SorvilConfig& a,
                        const py::object& b) { return py::isinstance<SorvilConfig>(b) && a == b.cast<SorvilConfig>(); })
      .def("__repr__", [](const SorvilConfig& c) { return repr(c); });

  // Unlike those containers, proc_map is handed out as a reference into its Config, so assigning
  // to cfg.proc_map.target_tasks_file changes cfg itself.
  py::class_<Config>(m, "Config", "A trace configuration after loading: root, decoder, target kind and process map.")
      .def(py::init<std::string, std::string, std::string, bool, bool, SorvilConfig>(), py::arg("root_dir"),
           py::arg("tornel"), py::arg("architecture"), py::arg("baremetal_trace"), py::arg("coresight_trace"),
           py::arg("proc_map"))
      .def_readwrite("root_dir", &Config::root_dir)
      .def_readwrite("tornel", &Config::tornel)
      .def_readwrite("architecture", &Config::architecture)
      .def_readwrite("baremetal_trace", &Config::baremetal_trace)
      .def_readwrite("coresight_trace", &Config::coresight_trace)
      .def_readwrite("proc_map", &Config::proc_map)
      .def("__eq__",
           [](const Config& a, const py::object& b) { return py::isinstance<Config>(b) && a == b.cast<Config>(); })
      .def("__repr__", [](const Config& c) {
        // Booleans are spelled out by hand to match Python's True and False.
        return "Config(root_dir=" + q(c.root_dir) + ", tornel=" + q(c.tornel) + ", architecture=" + q(c.architecture) +
               ", baremetal_trace=" + (c.baremetal_trace ? "True" : "False") +
               ", coresight_trace=" + (c.coresight_trace ? "True" : "False") + ", proc_map=" + repr(c.proc_map) + ")";
      });
}

}  // namespace pellam::tresk::bindings
