// Python module pellam.service.vorrel.pettrice: the analyser of fat binaries.
#include <pybind11/functional.h>

#include "pellam/service/vorrel/pettrice/bindings.h"

namespace pellam::pettrice::bindings {

// Arguments mostly arrive as plain py::object so that path_arg(), text_arg() and record_arg() can
// check them, each told the parameter's name. That checking touches Python objects and needs the
// GIL, so it comes before any gil_scoped_release in the same lambda.
void bind_analyser(py::module_& m) {
  py::class_<CudaAnalyser>(m, "CudaAnalyser", "Finds and analyses the cubins and PTX texts of a CUDA fat binary ELF.")
      .def(py::init([](const py::object& elf, const py::object& symmap) {
             std::string e = pellam::support::py::path_arg(elf, "elf_file_path");
             std::string s = pellam::support::py::path_arg(symmap, "sym_map_file_path");
             // From here to the return no Python object may be touched; e and s are plain C++
             // copies. The guard takes the GIL back on leaving the lambda, before pybind11 wraps
             // the new analyser.
             py::gil_scoped_release r;
             return CudaAnalyser(e, s);
           }),
           py::arg("elf_file_path"), py::arg("sym_map_file_path"))
      .def_readonly("elf_file_path", &CudaAnalyser::elf_file_path)
      .def_readonly("elf_file_name", &CudaAnalyser::elf_file_name)
      .def_readonly("sym_map_file_path", &CudaAnalyser::sym_map_file_path)
      .def_property_readonly("df_symmap",
                             [](const CudaAnalyser& a) -> py::object {
                               // A missing table becomes None. Otherwise the DataFrame is built
                               // anew on each read, so changes made to it in Python do not reach
                               // the analyser.
                               if (!a.df_symmap) return py::none();
                               py::list rows;
                               for (const auto& row : a.df_symmap->rows) {
                                 py::list r;
                                 // Empty cells turn into None so that pandas treats them as
                                 // missing: a row "f", "" becomes ["f", None]. The cast to
                                 // py::object gives both arms of the conditional a common type.
                                 for (const auto& cell : row)
                                   r.append(cell.empty() ? py::object(py::none()) : py::str(cell));
                                 rows.append(r);
                               }
                               // pandas is imported when the property is read, so the module
                               // itself loads without it, and a table with no rows still gets its
                               // column names.
                               return py::module_::import("pandas").attr("DataFrame")(
                                   rows, py::arg("columns") = a.df_symmap->columns);
                             })
      .def_static(
          "is_cuda_fatbin",
          [](const py::object& path) {
            std::string p = pellam::support::py::path_arg(path, "elf_file_path");
            py::gil_scoped_release r;
            // Gives both the flag and the needed libraries, the two parts that identify_fatbins()
            // unpacks; pybind11 converts them after the GIL is back.
            return CudaAnalyser::is_cuda_fatbin(p);
          },
          py::arg("elf_file_path"), "Whether the ELF holds CUDA fat binary sections.")
      .def_static(
          "generate_fatbin_report",
          [](const py::object& fatbin) {
            // record_arg() returns a reference into the Python-owned record, and the GIL stays
            // held while the report is built and turned into Python data.
            return json_to_py(
                CudaAnalyser::generate_fatbin_report(record_arg<CudaFatbin>(fatbin, "fatbin", "CudaFatbin")));
          },
          py::arg("fatbin"), "The report of a fat binary, as JSON-shaped Python data.")
      .def_static(
          "parse_cubin_bbcfg",
          [](const py::object& text) {
            // The text is parsed to a graph record, then graph_to_py() copies it into nested
            // dicts, so the result has no tie to C++ memory.
            return graph_to_py(CudaAnalyser::parse_cubin_bbcfg(text_arg(text, "bbcfg_string")));
          },
          py::arg("bbcfg_string"), "The block graph of a cubin's control-flow graph text.")
      .def_static(
          "parse_bbcfg_block_instructions",
          [](const py::object& label) {
            return CudaAnalyser::parse_bbcfg_block_instructions(text_arg(label, "raw_label_data"));
          },
          py::arg("raw_label_data"), "The instructions of one block label of the control-flow graph text.")
      .def_static(
          "generate_cubin_data",
          [](const CudaCubin& cubin, const py::object& symmap_dir, const py::object& callgraph_dir,
             const py::object& blocks, const py::object& lib, const py::object& entry) {
            // Declarators are evaluated left to right, so of several bad arguments the first is
            // the one reported. The names a to e follow the order of the parameters, and
            // generate_cubin_data() takes them in that same order.
            std::string a = pellam::support::py::path_arg(symmap_dir, "cubin_symmap_dir"),
                        b = pellam::support::py::path_arg(callgraph_dir, "cubin_callgraph_dir"),
                        c = pellam::support::py::path_arg(blocks, "out_blocks_path"),
                        d = pellam::support::py::path_arg(lib, "cuda_runtime_lib"),
                        e = text_arg(entry, "cuda_entry_function");
            py::gil_scoped_release r;
            CudaAnalyser::generate_cubin_data(cubin, a, b, c, d, e);
          },
          py::arg("cubin"), py::arg("cubin_symmap_dir"), py::arg("cubin_callgraph_dir"), py::arg("out_blocks_path"),
          py::arg("cuda_runtime_lib"), py::arg("cuda_entry_function"),
          "Writes a cubin's symbol map, call graph and blocks.")
      .def_static(
          "generate_cubin_symmap",
          [](const CudaCubin& cubin, const py::object& dir, const py::object& lib, const py::object& entry) {
            // The checks run inside the call's argument list, where C++ leaves the order open, so
            // with two bad arguments either may be reported. The GIL stays held for the whole
            // call.
            CudaAnalyser::generate_cubin_symmap(cubin, pellam::support::py::path_arg(dir, "cubin_symmap_dir"),
                                                pellam::support::py::path_arg(lib, "cuda_runtime_lib"),
                                                text_arg(entry, "cuda_entry_function"));
          },
          py::arg("cubin"), py::arg("cubin_symmap_dir"), py::arg("cuda_runtime_lib"), py::arg("cuda_entry_function"),
          "Writes a cubin's symbol map in cubin_symmap_dir.")
      .def_static(
          "generate_cubin_callgraph",
          [](const CudaCubin& cubin, const py::object& dir, const py::object& lib, const py::object& entry) {
            CudaAnalyser::generate_cubin_callgraph(cubin, pellam::support::py::path_arg(dir, "cubin_callgraph_dir"),
                                                   pellam::support::py::path_arg(lib, "cuda_runtime_lib"),
                                                   text_arg(entry, "cuda_entry_function"));
          },
          py::arg("cubin"), py::arg("cubin_callgraph_dir"), py::arg("cuda_runtime_lib"), py::arg("cuda_entry_function"),
          "Writes a cubin's call graph in cubin_callgraph_dir.")
      .def_static(
          "generate_cubin_blocks",
          [](const CudaCubin& cubin, const py::object& path) {
            CudaAnalyser::generate_cubin_blocks(cubin, pellam::support::py::path_arg(path, "out_blocks_path"));
          },
          py::arg("cubin"), py::arg("out_blocks_path"), "Writes a cubin's blocks to out_blocks_path.")
      .def_static(
          "generate_32bit_hex_address",
          [](const py::object& s) { return CudaAnalyser::generate_32bit_hex_address(text_arg(s, "input_str")); },
          py::arg("input_str"), "The text as a 32-bit hex address.")
      .def("analyse", &CudaAnalyser::analyse, py::call_guard<py::gil_scoped_release>(),
           "Analyses the ELF: whether it is a fat binary, and its contents.")
      .def("find_cubins", &CudaAnalyser::find_cubins, py::call_guard<py::gil_scoped_release>(),
           "The cubins embedded in the ELF.")
      .def(
          "find_cubin_symbols",
          [](const CudaAnalyser& a, const py::object& name) {
            // A lambda with its own release, not a call_guard as on find_cubins(): the guard would
            // drop the GIL before the body runs, and text_arg() needs it.
            std::string n = text_arg(name, "cubin_file_name");
            py::gil_scoped_release r;
            return a.find_cubin_symbols(n);
          },
          py::arg("cubin_file_name"), "The kernel symbols of one cubin.")
      .def("find_ptxs", &CudaAnalyser::find_ptxs, py::call_guard<py::gil_scoped_release>(),
           "The PTX texts embedded in the ELF.");
}

}  // namespace pellam::pettrice::bindings
