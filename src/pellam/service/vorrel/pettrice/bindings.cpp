// Python module pellam.service.vorrel.pettrice: the CUDA fat-binary analyser.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/pettrice/pettrice.h"

namespace py = pybind11;
using namespace pellam::pettrice;

namespace {

std::string type_name(const py::handle& obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

// Exactly a str (no subclass, no bytes, no None).
std::string text_arg(const py::handle& obj, const char* param) {
  if (!PyUnicode_CheckExact(obj.ptr()))
    throw py::type_error(std::string("argument '") + param + "' must be str, not " + type_name(obj));
  return obj.cast<std::string>();
}

template <class T>
const T& record_arg(const py::handle& obj, const char* param, const char* type) {
  if (!py::isinstance<T>(obj))
    throw py::type_error(std::string("argument '") + param + "' must be " + type + ", not " + type_name(obj));
  return obj.cast<const T&>();
}

py::object json_to_py(const nlohmann::ordered_json& j) { return py::module_::import("json").attr("loads")(j.dump()); }

py::dict attrs_to_py(const AttrMap& attrs) {
  py::dict d;
  for (const auto& [k, v] : attrs) d[py::str(k)] = v;
  return d;
}

py::dict endpoint_to_py(const EndpointRecord& e) {
  py::dict d;
  d["name"] = e.name;
  if (e.has_form) {
    d["port"] = e.port ? py::object(py::str(*e.port)) : py::none();
    d["compass"] = e.compass ? py::object(py::str(*e.compass)) : py::none();
  }
  return d;
}

py::dict graph_to_py(const GraphRecord& g) {
  py::dict d;
  d["attributes"] = attrs_to_py(g.attributes);
  py::dict nodes;
  for (const auto& [id, attrs] : g.nodes) nodes[py::str(id)] = attrs_to_py(attrs);
  d["nodes"] = nodes;
  py::list edges;
  for (const auto& e : g.edges) {
    py::dict ed;
    ed["src"] = endpoint_to_py(e.src);
    ed["dst"] = endpoint_to_py(e.dst);
    edges.append(ed);
  }
  d["edges"] = edges;
  py::dict subgraphs;
  for (const auto& [name, sub] : g.subgraphs) subgraphs[py::str(name)] = graph_to_py(sub);
  d["subgraphs"] = subgraphs;
  return d;
}

std::string repr_text(const std::string& s) { return py::repr(py::str(s)); }

template <class T>
std::string repr_list(const std::vector<T>& items) {
  return py::repr(py::cast(items));
}

}  // namespace

PYBIND11_MODULE(pettrice, m) {
  m.doc() = "CUDA fat-binary and cubin analyser";
  const ToolPaths& tools = default_tool_paths();
  m.attr("CUDA_TOOL_FILT") = tools.filt;
  m.attr("CUDA_TOOL_OBJDUMP") = tools.objdump;
  m.attr("CUDA_TOOL_DISASSM") = tools.disassm;
  m.attr("PETTRICE_ANALYSE_REPORT_NAME") = PETTRICE_ANALYSE_REPORT_NAME;

  py::class_<CudaPtx>(m, "CudaPtx", "A PTX text embedded in a fat binary.")
      .def(py::init([](const py::object& name) { return CudaPtx{text_arg(name, "name")}; }), py::kw_only(),
           py::arg("name"))
      .def_readwrite("name", &CudaPtx::name)
      .def("__eq__", [](const CudaPtx& a,
                        const py::object& b) { return py::isinstance<CudaPtx>(b) && a == b.cast<const CudaPtx&>(); })
      .def("__repr__", [](const CudaPtx& p) { return "CudaPtx(name=" + repr_text(p.name) + ")"; })
      .def(py::pickle([](const CudaPtx& p) { return py::make_tuple(p.name); },
                      [](const py::tuple& t) { return CudaPtx{t[0].cast<std::string>()}; }));

  py::class_<CudaCubinSymbol>(m, "CudaCubinSymbol", "A kernel symbol of a cubin, with its host-side symbol.")
      .def(py::init([](const py::object& short_name, const py::object& mangled_name, const py::object& demangled_name,
                       const py::object& host_symbol, const py::object& type) {
             return CudaCubinSymbol{text_arg(short_name, "short_name"), text_arg(mangled_name, "mangled_name"),
                                    text_arg(demangled_name, "demangled_name"), text_arg(host_symbol, "host_symbol"),
                                    text_arg(type, "type")};
           }),
           py::kw_only(), py::arg("short_name"), py::arg("mangled_name"), py::arg("demangled_name"),
           py::arg("host_symbol"), py::arg("type"))
      .def_readwrite("short_name", &CudaCubinSymbol::short_name)
      .def_readwrite("mangled_name", &CudaCubinSymbol::mangled_name)
      .def_readwrite("demangled_name", &CudaCubinSymbol::demangled_name)
      .def_readwrite("host_symbol", &CudaCubinSymbol::host_symbol)
      .def_readwrite("type", &CudaCubinSymbol::type)
      .def("__eq__",
           [](const CudaCubinSymbol& a, const py::object& b) {
             return py::isinstance<CudaCubinSymbol>(b) && a == b.cast<const CudaCubinSymbol&>();
           })
      .def("__repr__",
           [](const CudaCubinSymbol& s) {
             return "CudaCubinSymbol(short_name=" + repr_text(s.short_name) +
                    ", mangled_name=" + repr_text(s.mangled_name) + ", demangled_name=" + repr_text(s.demangled_name) +
                    ", host_symbol=" + repr_text(s.host_symbol) + ", type=" + repr_text(s.type) + ")";
           })
      .def(py::pickle(
          [](const CudaCubinSymbol& s) {
            return py::make_tuple(s.short_name, s.mangled_name, s.demangled_name, s.host_symbol, s.type);
          },
          [](const py::tuple& t) {
            return CudaCubinSymbol{t[0].cast<std::string>(), t[1].cast<std::string>(), t[2].cast<std::string>(),
                                   t[3].cast<std::string>(), t[4].cast<std::string>()};
          }));

  py::class_<CudaCubin>(m, "CudaCubin",
                        "A cubin embedded in a fat binary: its symbols and block control-flow graph text.")
      .def(py::init([](const py::object& name, std::vector<CudaCubinSymbol> symbols, const py::object& bbcfg) {
             return CudaCubin{text_arg(name, "name"), std::move(symbols), text_arg(bbcfg, "bbcfg")};
           }),
           py::kw_only(), py::arg("name"), py::arg("symbols"), py::arg("bbcfg"))
      .def_readwrite("name", &CudaCubin::name)
      .def_readwrite("symbols", &CudaCubin::symbols)
      .def_readwrite("bbcfg", &CudaCubin::bbcfg)
      .def("__eq__",
           [](const CudaCubin& a, const py::object& b) {
             return py::isinstance<CudaCubin>(b) && a == b.cast<const CudaCubin&>();
           })
      .def("__repr__",
           [](const CudaCubin& c) {
             return "CudaCubin(name=" + repr_text(c.name) + ", symbols=" + repr_list(c.symbols) +
                    ", bbcfg=" + repr_text(c.bbcfg) + ")";
           })
      .def(py::pickle([](const CudaCubin& c) { return py::make_tuple(c.name, c.symbols, c.bbcfg); },
                      [](const py::tuple& t) {
                        return CudaCubin{t[0].cast<std::string>(), t[1].cast<std::vector<CudaCubinSymbol>>(),
                                         t[2].cast<std::string>()};
                      }));

  py::class_<CudaFatbin>(m, "CudaFatbin", "A CUDA fat binary: its cubins, PTX texts and dependencies.")
      .def(py::init([](const py::object& path, const py::object& name, const py::object& symmap,
                       std::vector<CudaCubin> cubins, std::vector<CudaPtx> ptxs, std::vector<std::string> deps) {
             return CudaFatbin{text_arg(path, "path"), text_arg(name, "name"), text_arg(symmap, "symmap"),
                               std::move(cubins),      std::move(ptxs),        std::move(deps)};
           }),
           py::kw_only(), py::arg("path"), py::arg("name"), py::arg("symmap"), py::arg("cubins"), py::arg("ptxs"),
           py::arg("dependencies"))
      .def_readwrite("path", &CudaFatbin::path)
      .def_readwrite("name", &CudaFatbin::name)
      .def_readwrite("symmap", &CudaFatbin::symmap)
      .def_readwrite("cubins", &CudaFatbin::cubins)
      .def_readwrite("ptxs", &CudaFatbin::ptxs)
      .def_readwrite("dependencies", &CudaFatbin::dependencies)
      .def("__eq__",
           [](const CudaFatbin& a, const py::object& b) {
             return py::isinstance<CudaFatbin>(b) && a == b.cast<const CudaFatbin&>();
           })
      .def("__repr__",
           [](const CudaFatbin& f) {
             return "CudaFatbin(path=" + repr_text(f.path) + ", name=" + repr_text(f.name) +
                    ", symmap=" + repr_text(f.symmap) + ", cubins=" + repr_list(f.cubins) +
                    ", ptxs=" + repr_list(f.ptxs) + ", dependencies=" + repr_list(f.dependencies) + ")";
           })
      .def(py::pickle(
          [](const CudaFatbin& f) {
            return py::make_tuple(f.path, f.name, f.symmap, f.cubins, f.ptxs, f.dependencies);
          },
          [](const py::tuple& t) {
            return CudaFatbin{t[0].cast<std::string>(),          t[1].cast<std::string>(),
                              t[2].cast<std::string>(),          t[3].cast<std::vector<CudaCubin>>(),
                              t[4].cast<std::vector<CudaPtx>>(), t[5].cast<std::vector<std::string>>()};
          }));

  py::class_<CudaFatbinAnalyses>(m, "CudaFatbinAnalyses", "Whether an ELF is a CUDA fat binary, and what it holds.")
      .def(py::init([](bool is_fatbin, CudaFatbin fatbin) {
             return CudaFatbinAnalyses{is_fatbin, std::move(fatbin)};
           }),
           py::kw_only(), py::arg("is_fatbin"), py::arg("fatbin"))
      .def_readwrite("is_fatbin", &CudaFatbinAnalyses::is_fatbin)
      .def_readwrite("fatbin", &CudaFatbinAnalyses::fatbin)
      .def("__eq__",
           [](const CudaFatbinAnalyses& a, const py::object& b) {
             return py::isinstance<CudaFatbinAnalyses>(b) && a == b.cast<const CudaFatbinAnalyses&>();
           })
      .def("__repr__",
           [](const CudaFatbinAnalyses& a) {
             return std::string("CudaFatbinAnalyses(is_fatbin=") + (a.is_fatbin ? "True" : "False") +
                    ", fatbin=" + std::string(py::repr(py::cast(a.fatbin))) + ")";
           })
      .def(py::pickle([](const CudaFatbinAnalyses& a) { return py::make_tuple(a.is_fatbin, a.fatbin); },
                      [](const py::tuple& t) {
                        return CudaFatbinAnalyses{t[0].cast<bool>(), t[1].cast<CudaFatbin>()};
                      }));

  py::class_<CudaAnalyser>(m, "CudaAnalyser", "Finds and analyses the cubins and PTX texts of a CUDA fat binary ELF.")
      .def(py::init([](const py::object& elf, const py::object& symmap) {
             std::string e = pellam::support::py::path_arg(elf, "elf_file_path");
             std::string s = pellam::support::py::path_arg(symmap, "sym_map_file_path");
             py::gil_scoped_release r;
             return CudaAnalyser(e, s);
           }),
           py::arg("elf_file_path"), py::arg("sym_map_file_path"))
      .def_readonly("elf_file_path", &CudaAnalyser::elf_file_path)
      .def_readonly("elf_file_name", &CudaAnalyser::elf_file_name)
      .def_readonly("sym_map_file_path", &CudaAnalyser::sym_map_file_path)
      .def_property_readonly("df_symmap",
                             [](const CudaAnalyser& a) -> py::object {
                               if (!a.df_symmap) return py::none();
                               py::list rows;
                               for (const auto& row : a.df_symmap->rows) {
                                 py::list r;
                                 for (const auto& cell : row)
                                   r.append(cell.empty() ? py::object(py::none()) : py::str(cell));
                                 rows.append(r);
                               }
                               return py::module_::import("pandas").attr("DataFrame")(
                                   rows, py::arg("columns") = a.df_symmap->columns);
                             })
      .def_static(
          "is_cuda_fatbin",
          [](const py::object& path) {
            std::string p = pellam::support::py::path_arg(path, "elf_file_path");
            py::gil_scoped_release r;
            return CudaAnalyser::is_cuda_fatbin(p);
          },
          py::arg("elf_file_path"), "Whether the ELF holds CUDA fat binary sections.")
      .def_static(
          "generate_fatbin_report",
          [](const py::object& fatbin) {
            return json_to_py(
                CudaAnalyser::generate_fatbin_report(record_arg<CudaFatbin>(fatbin, "fatbin", "CudaFatbin")));
          },
          py::arg("fatbin"), "The report of a fat binary, as JSON-shaped Python data.")
      .def_static(
          "parse_cubin_bbcfg",
          [](const py::object& text) {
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
            std::string n = text_arg(name, "cubin_file_name");
            py::gil_scoped_release r;
            return a.find_cubin_symbols(n);
          },
          py::arg("cubin_file_name"), "The kernel symbols of one cubin.")
      .def("find_ptxs", &CudaAnalyser::find_ptxs, py::call_guard<py::gil_scoped_release>(),
           "The PTX texts embedded in the ELF.");

  pellam::support::py::error_class<ToolNotFound>(m, "ToolNotFound", PyExc_RuntimeError);
  pellam::support::py::error_class<NoGraphsFound>(m, "NoGraphsFound", PyExc_ValueError);

  m.def(
      "write_fatbin_report",
      [](const py::object& path, const py::object& fatbin) {
        write_fatbin_report(pellam::support::py::path_arg(path, "path"),
                            record_arg<CudaFatbin>(fatbin, "fatbin", "CudaFatbin"));
      },
      py::arg("path"), py::arg("fatbin"), "Writes the report of a fat binary as a JSON file.");
  m.def(
      "run_cuda_analyser",
      [](const py::object& in, const py::object& out, const py::object& symmap) {
        std::string a = pellam::support::py::path_arg(in, "input_path"),
                    b = pellam::support::py::path_arg(out, "output_path"),
                    c = pellam::support::py::path_arg(symmap, "symmap_path");
        py::gil_scoped_release r;
        run_cuda_analyser(a, b, c);
      },
      py::arg("input_path"), py::arg("output_path"), py::arg("symmap_path"),
      "Analyses every fat binary found under input_path and writes the results in output_path.");
  m.def(
      "identify_fatbins",
      [](const py::object& dir) {
        std::string d = pellam::support::py::path_arg(dir, "directory_path");
        std::vector<std::pair<std::string, std::vector<std::string>>> found;
        {
          py::gil_scoped_release r;
          found = identify_fatbins(d);
        }
        py::dict out;
        for (const auto& [path, libs] : found) out[py::str(path)] = libs;
        return out;
      },
      py::arg("directory_path"), "The fat binaries under a directory, with the libraries each needs.");
  m.def(
      "run",
      [](std::vector<std::string> argv) {
        std::vector<char*> ptrs;
        for (auto& a : argv) ptrs.push_back(a.data());
        ptrs.push_back(nullptr);
        py::gil_scoped_release r;
        return run(static_cast<int>(argv.size()), ptrs.data());
      },
      py::arg("argv"), "Runs the pettrice program with these arguments (program name first, as in sys.argv).");
  pellam::support::py::finish_module(m);
}
