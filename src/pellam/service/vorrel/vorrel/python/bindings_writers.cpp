// Python bindings of the output writers: the writer methods of ElfAnalyser, the variable
// store and the helpers other modules call.
#include <pybind11/stl.h>

#include <memory>

#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/python/bindings.h"
#include "pellam/service/vorrel/vorrel/output/rows.h"
#include "pellam/service/vorrel/vorrel/analysis/vars.h"
#include "pellam/service/vorrel/vorrel/output/writer_context.h"
#include "pellam/service/vorrel/vorrel/output/writers.h"

namespace pellam::vorrel::bindings {

namespace {

template <typename F, typename Arg>
void add_method(py::object cls, const char* name, F f, Arg arg) {
  cls.attr(name) = py::cpp_function(f, py::name(name), py::is_method(cls), arg);
}

}  // namespace

void bind_writers(py::module_& m) {
  py::class_<VarAccess>(m, "VarAccess", "The functions and instructions that read and write one variable")
      .def(py::init<uint64_t>(), py::arg("name"))
      .def_readonly("name", &VarAccess::name)
      .def_property_readonly("read_accesses",
                             [](const VarAccess& v) {
                               py::dict d;
                               for (const auto& [k, list] : v.read_accesses) d[py::int_(k)] = py::cast(list);
                               return d;
                             })
      .def_property_readonly("write_accesses",
                             [](const VarAccess& v) {
                               py::dict d;
                               for (const auto& [k, list] : v.write_accesses) d[py::int_(k)] = py::cast(list);
                               return d;
                             })
      .def("add_read_access", &VarAccess::add_read_access, py::arg("sym"), py::arg("instruction_addr"))
      .def("add_write_access", &VarAccess::add_write_access, py::arg("sym"), py::arg("instruction_addr"));

  m.def("get_all_callees", &get_all_callees, py::arg("entry"), py::arg("mappings"),
        "The entry and every name reachable from it through the mappings");
  m.def("calc_min_max_coordinates_from_source_info", &calc_min_max_coordinates_from_source_info,
        py::arg("dwarf_source_info"));

  if (!py::hasattr(m, "ElfAnalyser")) return;
  py::object cls = m.attr("ElfAnalyser");
  using A = std::shared_ptr<ElfAnalyser>;
  add_method(
      cls, "generate_segments_file",
      [](const A& a, const std::string& p) {
        auto c = writer_context(a);
        generate_segments_file(c, p);
      },
      py::arg("output_file_path") = "");
  add_method(
      cls, "generate_blocks_file",
      [](const A& a, const std::string& p) {
        auto c = writer_context(a);
        generate_blocks_file(c, p);
      },
      py::arg("blocks_file_path") = "");
  add_method(
      cls, "generate_symmap_file",
      [](const A& a, const std::string& p) {
        auto c = writer_context(a);
        generate_symmap_file(c, p);
      },
      py::arg("out_sym_map_file"));
  add_method(
      cls, "generate_callgraph_file",
      [](const A& a, const std::string& p) {
        auto c = writer_context(a);
        generate_callgraph_file(c, p);
      },
      py::arg("output_dotfile_path"));
  add_method(
      cls, "generate_elf_info_file",
      [](const A& a, const std::string& p) {
        auto c = writer_context(a);
        generate_elf_info_file(c, p);
      },
      py::arg("out_elfinfo_file"));
  add_method(
      cls, "generate_vars_file",
      [](const A& a, const std::string& p) {
        auto c = writer_context(a);
        generate_vars_file(c, p);
        if (!a->var_manager) a->var_manager = c.var_manager;
      },
      py::arg("out_file"));
  cls.attr("slice_to_callgraph") = py::cpp_function(
      [](const A& a, const std::string& slice, const std::string& sym) {
        auto c = writer_context(a);
        slice_to_callgraph(c, slice, sym);
      },
      py::name("slice_to_callgraph"), py::is_method(cls), py::arg("slice_data_path") = "",
      py::arg("sym_map_path") = "");
  cls.attr("generate_fatbin_file") = py::cpp_function(
      [](const A& a, const std::string& report, const std::string& sym, const std::string& plot) {
        auto c = writer_context(a);
        generate_fatbin_file(c, report, sym, plot);
      },
      py::name("generate_fatbin_file"), py::is_method(cls), py::arg("out_fatbin_file"), py::arg("out_sym_map_file"),
      py::arg("out_plot_file"));
}

}  // namespace pellam::vorrel::bindings
