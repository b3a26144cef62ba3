// Python module pellam.service.vorrel.kelbrin: the shared-library dependency resolver.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <sstream>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/kelbrin/kelbrin.h"
#include "pellam/service/vorrel/support/elf_reader.h"

namespace py = pybind11;
using namespace pellam::kelbrin;

namespace {

using pellam::support::py::path_arg;
using pellam::support::py::text_arg;
using pellam::support::py::wrong_type;

std::map<std::string, std::string> link_table_arg(const py::handle& obj, const char* param) {
  if (!PyDict_CheckExact(obj.ptr())) wrong_type(param, "dict", obj);
  std::map<std::string, std::string> out;
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(obj)) {
    if (!PyUnicode_Check(k.ptr())) wrong_type(param, "a dict of str keys", k);
    if (v.is_none()) continue;  // a link to no artifact reaches nothing
    if (!PyUnicode_Check(v.ptr())) wrong_type(param, "a dict of str or None values", v);
    out[k.cast<std::string>()] = v.cast<std::string>();
  }
  return out;
}

template <class T>
T& record_arg(const py::handle& obj, const char* param, const char* type) {
  if (!py::isinstance<T>(obj)) wrong_type(param, type, obj);
  return obj.cast<T&>();
}

py::dict imports_to_py(const InsertionOrderedMap<std::string>& imports) {
  py::dict d;
  for (const auto& [k, v] : imports) d[py::str(k)] = v;
  return d;
}

InsertionOrderedMap<std::string> imports_from_py(const py::handle& obj) {
  if (!PyDict_Check(obj.ptr())) wrong_type("imports", "dict", obj);
  InsertionOrderedMap<std::string> out;
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(obj)) out[k.cast<std::string>()] = v.cast<std::string>();
  return out;
}

// The Python record table as a C++ one (copies), with the Python records for write-back.
struct TableArg {
  RecordTable table;
  std::vector<py::object> records;
};
TableArg table_arg(const py::handle& obj) {
  if (!PyDict_CheckExact(obj.ptr())) wrong_type("srds", "dict", obj);
  TableArg out;
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(obj)) {
    out.table.insert(text_arg(k, "srds"), record_arg<KelbrinData>(v, "srds", "a dict of KelbrinData"));
    out.records.push_back(py::reinterpret_borrow<py::object>(v));
  }
  return out;
}
void write_back(TableArg& t) {
  size_t i = 0;
  for (auto& [name, rec] : t.table) {
    auto& target = t.records[i++].cast<KelbrinData&>();
    target.needed_libs = rec.needed_libs;
    target.imports = rec.imports;
  }
}

}  // namespace

PYBIND11_MODULE(kelbrin, m) {
  m.doc() = "Shared-library dependency resolver: which ELF of a project provides each imported symbol";
  // The PLT stub records come from rudvin's module.
  py::module_::import("pellam.service.vorrel.rudvin");
  pellam::support::py::error_class<ConfigError>(m, "ConfigError", PyExc_ValueError);
  pellam::support::py::translate_errors(pellam::support::py::raise_as<pellam::support::ElfError>{PyExc_ValueError});

  m.attr("PROGRAM_NAME") = PROGRAM_NAME;

  py::class_<ElfFileInfo>(m, "ElfFileInfo", "One ELF to be read: its record name and location.")
      .def(py::init([](const py::object& artifact, const py::object& path) {
             return ElfFileInfo{text_arg(artifact, "artifact"), path_arg(path, "path")};
           }),
           py::arg("artifact"), py::arg("path"))
      .def_readwrite("artifact", &ElfFileInfo::artifact)
      .def_readwrite("path", &ElfFileInfo::path)
      .def(py::self == py::self)
      .def("__eq__", [](const ElfFileInfo&, const py::object&) { return false; })
      .def("__repr__", [](const ElfFileInfo& e) {
        return "ElfFileInfo(artifact=" + py::repr(py::str(e.artifact)).cast<std::string>() +
               ", path=" + py::repr(py::str(e.path)).cast<std::string>() + ")";
      });

  py::class_<ElfsInfo>(m, "ElfsInfo", "The ELFs found, and link name to artifact name.")
      .def(py::init([](const py::object& elfs, const py::object& links) {
             ElfsInfo info;
             if (!elfs.is_none()) info.elfs = elfs.cast<std::vector<ElfFileInfo>>();
             if (!links.is_none()) info.artifact_by_link = link_table_arg(links, "artifact_by_link");
             return info;
           }),
           py::arg("elfs") = py::none(), py::arg("artifact_by_link") = py::none())
      .def_readwrite("elfs", &ElfsInfo::elfs)
      .def_readwrite("artifact_by_link", &ElfsInfo::artifact_by_link)
      .def(py::self == py::self)
      .def("__eq__", [](const ElfsInfo&, const py::object&) { return false; })
      .def("__repr__", [](const py::object& self) {
        return "ElfsInfo(elfs=" + py::repr(self.attr("elfs")).cast<std::string>() +
               ", artifact_by_link=" + py::repr(self.attr("artifact_by_link")).cast<std::string>() + ")";
      });

  py::class_<KelbrinData>(m, "KelbrinData", "Everything known about one ELF.")
      .def(py::init([](const py::object& name, const py::object& path, std::set<std::string> exports,
                       const py::object& imports, std::vector<std::string> needed_libs,
                       std::vector<pellam::rudvin::PLTStubEntry> plt_stubs) {
             KelbrinData d;
             d.name = text_arg(name, "name");
             d.path = text_arg(path, "path");
             d.exports = std::move(exports);
             d.imports = imports_from_py(imports);
             d.needed_libs = std::move(needed_libs);
             d.plt_stubs = std::move(plt_stubs);
             return d;
           }),
           py::arg("name"), py::arg("path"), py::arg("exports"), py::arg("imports"), py::arg("needed_libs"),
           py::arg("plt_stubs"))
      .def_readwrite("name", &KelbrinData::name)
      .def_readwrite("path", &KelbrinData::path)
      .def_readwrite("exports", &KelbrinData::exports)
      .def_property(
          "imports", [](const KelbrinData& d) { return imports_to_py(d.imports); },
          [](KelbrinData& d, const py::object& v) { d.imports = imports_from_py(v); })
      .def_readwrite("needed_libs", &KelbrinData::needed_libs)
      .def_readwrite("plt_stubs", &KelbrinData::plt_stubs)
      .def("__eq__",
           [](const KelbrinData& a, const py::object& other) {
             if (!py::isinstance<KelbrinData>(other)) return false;
             const auto& b = other.cast<const KelbrinData&>();
             auto same_stubs = [](const auto& x, const auto& y) {
               return x.addr == y.addr && x.size == y.size && x.symbol.name == y.symbol.name &&
                      x.symbol.index == y.symbol.index;
             };
             return a.name == b.name && a.path == b.path && a.exports == b.exports && a.imports == b.imports &&
                    a.needed_libs == b.needed_libs &&
                    std::equal(a.plt_stubs.begin(), a.plt_stubs.end(), b.plt_stubs.begin(), b.plt_stubs.end(),
                               same_stubs);
           })
      .def("__repr__", [](const py::object& self) {
        std::string out = "KelbrinData(";
        const char* fields[] = {"name", "path", "exports", "imports", "needed_libs"};
        for (const char* f : fields) out += std::string(f) + "=" + py::repr(self.attr(f)).cast<std::string>() + ", ";
        return out + "plt_stubs=[" + std::to_string(self.cast<const KelbrinData&>().plt_stubs.size()) + " stubs])";
      });

  m.def(
      "get_elf_files", [](const py::object& path) { return get_elf_files(path_arg(path, "path")); }, py::arg("path"),
      "The ELF files under a directory, with the link names that point at them.");
  m.def(
      "get_elfs_from_version_config",
      [](const py::object& path) { return get_elfs_from_version_config(path_arg(path, "path")); }, py::arg("path"),
      "The ELF files a version configuration file lists.");
  m.def(
      "get_artifact",
      [](const py::object& table, const py::object& link) {
        return get_artifact(link_table_arg(table, "artifact_by_link"), text_arg(link, "link"));
      },
      py::arg("artifact_by_link"), py::arg("link"), "The artifact name a link name stands for.");
  m.def(
      "process_file",
      [](const py::object& info, const py::object& table) {
        const auto& fi = record_arg<ElfFileInfo>(info, "fileinfo", "ElfFileInfo");
        return process_file(fi, link_table_arg(table, "artifact_by_link"));
      },
      py::arg("fileinfo"), py::arg("artifact_by_link"),
      "Reads one ELF's exports, imports, needed libraries and PLT stubs.");
  m.def(
      "process_elfs",
      [](const py::object& info) { return process_elfs(record_arg<ElfsInfo>(info, "elfs_info", "ElfsInfo")); },
      py::arg("elfs_info"), "Reads every ELF found, by record name.");
  m.def(
      "get_needed_libs",
      [](const py::object& srd, const py::object& srds, const py::object& indirect) {
        auto t = table_arg(srds);
        return get_needed_libs(record_arg<KelbrinData>(srd, "srd", "KelbrinData"), t.table,
                               PyObject_IsTrue(indirect.ptr()) == 1);
      },
      py::arg("srd"), py::arg("srds"), py::arg("include_indirect") = true,
      "The libraries an ELF needs, with those they need in turn when include_indirect.");
  m.def(
      "update_needed_libs",
      [](const py::object& srds) {
        auto t = table_arg(srds);
        update_needed_libs(t.table);
        write_back(t);
      },
      py::arg("srds"), "Replaces each ELF's needed libraries by the full set it needs.");
  m.def(
      "resolve_imports",
      [](const py::object& srds) {
        auto t = table_arg(srds);
        resolve_imports(t.table);
        write_back(t);
      },
      py::arg("srds"), "Records which needed library provides each imported symbol.");
  m.def(
      "output_results",
      [](const py::object& srds, const py::object& out) {
        auto t = table_arg(srds);
        output_results(t.table, path_arg(out, "out_file"));
      },
      py::arg("srds"), py::arg("out_file"), "Writes the resolved dependencies to a JSON file.");
  m.def(
      "print_srd",
      [](const py::object& srd) {
        std::ostringstream text;
        print_srd(record_arg<KelbrinData>(srd, "srd", "KelbrinData"), text);
        py::module_::import("sys").attr("stdout").attr("write")(text.str());
      },
      py::arg("srd"), "Prints one ELF's record to standard output.");
  m.def(
      "process",
      [](const py::object& path, const py::object& out, const py::object& pregenerated) {
        std::string p = path_arg(path, "path"), o = path_arg(out, "out_file"),
                    g = path_arg(pregenerated, "pregenerated");
        py::gil_scoped_release r;
        process(p, o, g);
      },
      py::arg("path"), py::arg("out_file"), py::arg("pregenerated"),
      "Resolves the dependencies of the ELFs under path and writes them to out_file.");
  m.def(
      "run",
      [](std::vector<std::string> argv) {
        py::gil_scoped_release r;
        return run(argv);
      },
      py::arg("argv"), "Runs the kelbrin program with these arguments (without the program name).");
  pellam::support::py::finish_module(m);
}
