// Python module pellam.service.vorrel.frostel: stub libraries and their symbol maps.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/frostel/frostel.h"
#include "pellam/service/vorrel/support/pyargs.h"

namespace py = pybind11;
using namespace pellam::frostel;

namespace {

using pellam::support::py::path_arg;
using pellam::support::py::text_arg;
using pellam::support::py::wrong_type;

// PyList_CheckExact refuses tuples, generators and even subclasses of list, so a caller must pass
// a plain list. Items are converted in list order, and a bad item is reported under the
// parameter's own name.
std::vector<std::string> path_list_arg(const py::handle& obj, const char* param) {
  if (!PyList_CheckExact(obj.ptr())) wrong_type(param, "list", obj);
  std::vector<std::string> out;
  for (auto item : py::reinterpret_borrow<py::list>(obj)) out.push_back(path_arg(item, param));
  return out;
}

// As strict as path_list_arg: a frozenset or a subclass of set is refused. The result is an
// ordered std::set, so the iteration order of the Python set has no effect.
std::set<std::string> text_set_arg(const py::handle& obj, const char* param) {
  if (!PySet_CheckExact(obj.ptr())) wrong_type(param, "set", obj);
  std::set<std::string> out;
  for (auto item : py::reinterpret_borrow<py::set>(obj)) out.insert(text_arg(item, param));
  return out;
}

}  // namespace

PYBIND11_MODULE(frostel, m) {
  m.doc() = "Stub libraries made with the interface-stub tool, and their symbol maps and call graphs";
  pellam::support::py::error_class<StubError>(m, "StubError", PyExc_RuntimeError);

  // Reading the tool here fixes the choice at import, because llvm_tool_ifs() keeps its first
  // answer. Setting LLVM_TOOL_IFS in the environment after the import, or assigning this
  // attribute, does not change which tool is run.
  m.attr("LLVM_TOOL_IFS") = llvm_tool_ifs();

  m.def(
      "extract_dynamic_symbols",
      [](const py::object& path) {
        std::string p = path_arg(path, "elf_filepath");
        std::vector<ExportedSymbol> symbols;
        {
          // The GIL is released only inside this block. The path was converted before it and the
          // list is built after it, since both touch Python objects; symbols is declared outside
          // so that it outlives the block.
          py::gil_scoped_release r;
          symbols = extract_dynamic_symbols(p);
        }
        py::list out;
        for (const auto& s : symbols) {
          py::dict d;
          d["name"] = s.name;
          d["address"] = s.address;
          d["size"] = s.size;
          d["binding"] = s.binding;
          d["type"] = s.type;
          out.append(d);
        }
        return out;
      },
      py::arg("elf_filepath"), "The dynamic symbols a shared library exports, as dicts.");
  m.def(
      "generate_stub_symmap",
      [](const py::object& elf, const py::object& out, const py::object& only) {
        std::string e = path_arg(elf, "elf_filepath"), o = path_arg(out, "out");
        // An empty set means every named export, not none. All arguments must be converted before
        // the release below; pybind11 converts the returned string after r is destroyed, when the
        // GIL is held again.
        auto symbols = text_set_arg(only, "only_symbols");
        py::gil_scoped_release r;
        return generate_stub_symmap(e, o, symbols);
      },
      py::arg("elf_filepath"), py::arg("out"), py::arg("only_symbols"),
      "Writes the symbol map of a stub library, keeping only the named symbols.");
  m.def(
      "generate_stub_callgraph",
      [](const py::object& symmap) {
        std::string s = path_arg(symmap, "symmap_filepath");
        py::gil_scoped_release r;
        return generate_stub_callgraph(s);
      },
      py::arg("symmap_filepath"), "Makes the call graph of a stub from its symbol map.");
  // A file that cannot be read gives False. The argument is converted before is_elf is entered, so
  // an error from path_arg is outside its catch and still reaches Python.
  m.def(
      "is_elf", [](const py::object& path) { return is_elf(path_arg(path, "filepath")); }, py::arg("filepath"),
      "Whether the file is an ELF file.");
  m.def(
      "find_elf_files",
      [](const py::object& dir) {
        std::string d = path_arg(dir, "directory");
        py::gil_scoped_release r;
        return find_elf_files(d);
      },
      py::arg("directory"), "Every ELF file under a directory.");
  // Returns only the paths of the stubs that were made. Failed and skipped inputs are logged, not
  // raised, so the result can be shorter than elf_files.
  m.def(
      "generate_stubs",
      [](const py::object& files, const py::object& out) {
        auto f = path_list_arg(files, "elf_files");
        std::string o = path_arg(out, "output_dir");
        py::gil_scoped_release r;
        return generate_stubs(f, o);
      },
      py::arg("elf_files"), py::arg("output_dir"), "Makes a stub library for each ELF file in output_dir.");
  m.def(
      "generate_symmaps",
      [](const py::object& files, const py::object& out) {
        auto f = path_list_arg(files, "elf_files");
        std::string o = path_arg(out, "output_dir");
        py::gil_scoped_release r;
        generate_symmaps(f, o);
      },
      py::arg("elf_files"), py::arg("output_dir"), "Writes the symbol map of each stub library in output_dir.");
  // A result of 0 also covers a directory without ELF files, which is only logged as a warning.
  m.def(
      "generate_stub_data",
      [](const py::object& in, const py::object& out) {
        std::string i = path_arg(in, "input_dir"), o = path_arg(out, "output_dir");
        py::gil_scoped_release r;
        return generate_stub_data(i, o);
      },
      py::arg("input_dir"), py::arg("output_dir"),
      "Makes the stubs and their symbol maps; returns the number of failed tool runs.");
  // The lambda picks the vector overload of run, whose bare name would be ambiguous here.
  pellam::support::py::def_run(
      m, [](const std::vector<std::string>& argv) { return run(argv); },
      "Runs the frostel program with these arguments (without the program name).",
      pellam::support::py::RunArgv::required);
  pellam::support::py::finish_module(m);
}
