// Python module pellam.service.vorrel.kelbrin: the records of the ELFs read.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/kelbrin/bindings.h"

namespace pellam::kelbrin::bindings {

void bind_records(py::module_& m) {
  // Equality has two overloads tried in order: the typed one compares two records, and any other
  // object falls through to the second, which answers False rather than raising.
  py::class_<ElfFileInfo>(m, "ElfFileInfo", "One ELF to be read: its record name and location.")
      .def(py::init([](const py::object& artifact, const py::object& path) {
             // The constructor takes plain objects so that text_arg and path_arg do the checking
             // under the parameter's name, instead of pybind11's overload matching.
             return ElfFileInfo{text_arg(artifact, "artifact"), path_arg(path, "path")};
           }),
           py::arg("artifact"), py::arg("path"))
      .def_readwrite("artifact", &ElfFileInfo::artifact)
      .def_readwrite("path", &ElfFileInfo::path)
      .def(py::self == py::self)
      .def("__eq__", [](const ElfFileInfo&, const py::object&) { return false; })
      .def("__repr__", [](const ElfFileInfo& e) {
        // Going through Python's repr quotes and escapes the text as a Python literal.
        return "ElfFileInfo(artifact=" + py::repr(py::str(e.artifact)).cast<std::string>() +
               ", path=" + py::repr(py::str(e.path)).cast<std::string>() + ")";
      });

  py::class_<ElfsInfo>(m, "ElfsInfo", "The ELFs found, and link name to artifact name.")
      .def(py::init([](const py::object& elfs, const py::object& links) {
             ElfsInfo info;
             // The cast builds a new vector, so appending to the caller's list later does not
             // change the record. Reading the elfs attribute likewise builds a new list; to change
             // it, assign a whole list.
             if (!elfs.is_none()) info.elfs = elfs.cast<std::vector<ElfFileInfo>>();
             // Links whose value is None are dropped here, so they do not show up when the
             // attribute is read back.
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

  // The container fields are converted on every access, so kd.needed_libs.append(x) changes a
  // temporary list only. Assigning a whole new container is what changes the record.
  py::class_<KelbrinData>(m, "KelbrinData", "Everything known about one ELF.")
      .def(py::init([](const py::object& name, const py::object& path, std::set<std::string> exports,
                       const py::object& imports, std::vector<std::string> needed_libs,
                       std::vector<pellam::rudvin::PLTStubEntry> plt_stubs) {
             KelbrinData d;
             d.name = text_arg(name, "name");
             d.path = text_arg(path, "path");
             d.exports = std::move(exports);
             // The insertion-ordered map passes through the two imports helpers, here and in the
             // property below, which keeps the order of the symbols in both directions.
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
             // Checked before the cast, which would throw for an object of another type.
             if (!py::isinstance<KelbrinData>(other)) return false;
             const auto& b = other.cast<const KelbrinData&>();
             // Stubs count as equal when address, size, symbol name and symbol index agree.
             auto same_stubs = [](const auto& x, const auto& y) {
               return x.addr == y.addr && x.size == y.size && x.symbol.name == y.symbol.name &&
                      x.symbol.index == y.symbol.index;
             };
             // The four-iterator form of std::equal answers false for lists of different length,
             // so no separate size check is needed.
             return a.name == b.name && a.path == b.path && a.exports == b.exports && a.imports == b.imports &&
                    a.needed_libs == b.needed_libs &&
                    std::equal(a.plt_stubs.begin(), a.plt_stubs.end(), b.plt_stubs.begin(), b.plt_stubs.end(),
                               same_stubs);
           })
      .def("__repr__", [](const py::object& self) {
        std::string out = "KelbrinData(";
        const char* fields[] = {"name", "path", "exports", "imports", "needed_libs"};
        for (const char* f : fields) out += std::string(f) + "=" + py::repr(self.attr(f)).cast<std::string>() + ", ";
        // Stubs are counted, not listed: a record with three ends in "plt_stubs=[3 stubs])".
        return out + "plt_stubs=[" + std::to_string(self.cast<const KelbrinData&>().plt_stubs.size()) + " stubs])";
      });
}

}  // namespace pellam::kelbrin::bindings
