// Python bindings of the output writers: the writer methods of ElfAnalyser, the variable
// store and the helpers other modules call.
#include <pybind11/stl.h>

#include <memory>

#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/python/bindings.h"
#include "pellam/service/vorrel/vorrel/output/rows.h"
#include "pellam/service/vorrel/vorrel/modelpath/vars.h"
#include "pellam/service/vorrel/vorrel/output/writer_context.h"
#include "pellam/service/vorrel/vorrel/output/writers.h"

namespace pellam::vorrel::bindings {

namespace {

// Attaches f to a Python class that already exists. is_method makes Python pass the instance as
// the first argument, and the assignment replaces an attribute of the same name instead of adding
// an overload. Only one argument description is taken, so f must have exactly one parameter after
// the analyser.
template <typename F, typename Arg>
void add_method(py::object cls, const char* name, F f, Arg arg, const char* doc) {
  // The name goes to the function object as well as to the attribute, so that signatures and error
  // messages show it.
  cls.attr(name) = py::cpp_function(f, py::name(name), py::is_method(cls), arg, doc);
}

// Runs a writer over the analyser as process() runs: off the calling thread, which watches
// for Ctrl-C, so a stop ends the writer within a fraction of a second, leaving the previous
// file where the output was.
template <typename F>
void writing(const std::shared_ptr<ElfAnalyser>& a, F write) {
  // The GIL is not held in here, so write must not touch Python objects. The closure borrows a and
  // write by reference, and each call makes its own context, which lives only until write has
  // returned.
  support::py::without_gil([&] {
    WriterContext c = writer_context(a);
    write(c);
  });
}

}  // namespace

// Binds VarAccess and the two free functions in any case, but the writer methods only if m already
// holds ElfAnalyser, so that class has to be bound first. Each writer method turns its paths into
// strings and then hands a closure to writing().
void bind_writers(py::module_& m) {
  py::class_<VarAccess>(m, "VarAccess", "The functions and instructions that read and write one variable")
      .def(py::init<uint64_t>(), py::arg("name"))
      .def_readonly("name", &VarAccess::name)
      .def_property_readonly("read_accesses",
                             [](const VarAccess& v) {
                               // A fresh dict is built on each read, so adding or removing keys in
                               // Python does not change the object; add_read_access() does.
                               py::dict d;
                               for (const auto& [k, list] : v.read_accesses) d[py::int_(k)] = py::cast(list);
                               return d;
                             })
      .def_property_readonly("write_accesses",
                             [](const VarAccess& v) {
                               // A snapshot like read_accesses: a dict fetched earlier does not
                               // gain the keys of later add_write_access() calls.
                               py::dict d;
                               for (const auto& [k, list] : v.write_accesses) d[py::int_(k)] = py::cast(list);
                               return d;
                             })
      .def("add_read_access", &VarAccess::add_read_access, py::arg("sym"), py::arg("instruction_addr"),
           "Records that the function reads the variable at this instruction.")
      .def("add_write_access", &VarAccess::add_write_access, py::arg("sym"), py::arg("instruction_addr"),
           "Records that the function writes the variable at this instruction.");

  m.def("get_all_callees", &get_all_callees, py::arg("entry"), py::arg("mappings"),
        "The entry and every name reachable from it through the mappings");
  m.def("calc_min_max_coordinates_from_source_info", &calc_min_max_coordinates_from_source_info,
        py::arg("dwarf_source_info"),
        "\"file:first_line:last_line;\" for each source file of the DWARF locations, in order.");

  // Not an error: the module keeps what was bound above and goes without the writer methods.
  if (!py::hasattr(m, "ElfAnalyser")) return;
  py::object cls = m.attr("ElfAnalyser");
  using A = std::shared_ptr<ElfAnalyser>;
  add_method(
      cls, "generate_segments_file",
      [](const A& a, const py::object& path) {
        // The Python object has to become a string before writing() gives up the GIL. The name
        // passed along is the one in py::arg below, so the two must be changed together. The other
        // writer methods keep to the same order.
        const std::string p = support::py::path_arg(path, "output_file_path");
        writing(a, [&](WriterContext& c) { generate_segments_file(c, p); });
      },
      py::arg("output_file_path") = "", "Writes the segments file.");
  add_method(
      cls, "generate_blocks_file",
      [](const A& a, const py::object& path) {
        const std::string p = support::py::path_arg(path, "blocks_file_path");
        writing(a, [&](WriterContext& c) { generate_blocks_file(c, p); });
      },
      py::arg("blocks_file_path") = "", "Writes the blocks file.");
  add_method(
      cls, "generate_symmap_file",
      [](const A& a, const py::object& path) {
        const std::string p = support::py::path_arg(path, "out_sym_map_file");
        writing(a, [&](WriterContext& c) { generate_symmap_file(c, p); });
      },
      py::arg("out_sym_map_file"), "Writes the symbol map file.");
  add_method(
      cls, "generate_callgraph_file",
      [](const A& a, const py::object& path) {
        const std::string p = support::py::path_arg(path, "output_dotfile_path");
        writing(a, [&](WriterContext& c) { generate_callgraph_file(c, p); });
      },
      py::arg("output_dotfile_path"), "Writes the call graph as a DOT file.");
  add_method(
      cls, "generate_elf_info_file",
      [](const A& a, const py::object& path) {
        const std::string p = support::py::path_arg(path, "out_elfinfo_file");
        writing(a, [&](WriterContext& c) { generate_elf_info_file(c, p); });
      },
      py::arg("out_elfinfo_file"), "Writes the ELF information file.");
  add_method(
      cls, "generate_vars_file",
      [](const A& a, const py::object& path) {
        const std::string p = support::py::path_arg(path, "out_file");
        // The context ends with this call, so its var_manager is handed to the analyser, where it
        // outlives the run. One the analyser already has is kept, and a writer that throws stores
        // nothing.
        writing(a, [&](WriterContext& c) {
          generate_vars_file(c, p);
          if (!a->var_manager) a->var_manager = c.var_manager;
        });
      },
      py::arg("out_file"), "Writes the variables file.");
  // Attached by hand because add_method() takes a single argument description and this method
  // needs two. The name and is_method therefore have to be given here again.
  cls.attr("slice_to_callgraph") = py::cpp_function(
      [](const A& a, const py::object& slice_path, const py::object& sym_path) {
        const std::string slice = support::py::path_arg(slice_path, "slice_data_path");
        const std::string sym = support::py::path_arg(sym_path, "sym_map_path");
        writing(a, [&](WriterContext& c) { slice_to_callgraph(c, slice, sym); });
      },
      py::name("slice_to_callgraph"), py::is_method(cls), py::arg("slice_data_path") = "", py::arg("sym_map_path") = "",
      "Writes the call graph of the functions a slice file names.");
  cls.attr("generate_fatbin_file") = py::cpp_function(
      [](const A& a, const py::object& report_path, const py::object& sym_path, const py::object& plot_path) {
        // All three paths are converted before the writer starts, so a bad argument ends the call
        // before this run has written anything.
        const std::string report = support::py::path_arg(report_path, "out_fatbin_file");
        const std::string sym = support::py::path_arg(sym_path, "out_sym_map_file");
        const std::string plot = support::py::path_arg(plot_path, "out_plot_file");
        writing(a, [&](WriterContext& c) { generate_fatbin_file(c, report, sym, plot); });
      },
      py::name("generate_fatbin_file"), py::is_method(cls), py::arg("out_fatbin_file"), py::arg("out_sym_map_file"),
      py::arg("out_plot_file"), "Writes the fat binary report, its symbol map and its plot.");
}

}  // namespace pellam::vorrel::bindings
