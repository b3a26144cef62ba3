// Python module pellam.service.vorrel.pettrice: the records of fat binaries, cubins and PTX texts.
#include "pellam/service/vorrel/pettrice/bindings.h"

namespace pellam::pettrice::bindings {

// Each record follows one scheme: a keyword-only constructor, writable fields, equality through
// the C++ operator==, a repr in constructor form and pickling as a tuple of the fields. Records
// come before the ones that hold them, so that constructor signatures show Python type names. A
// new field has to be added to the constructor, the repr and both pickle functions.
void bind_records(py::module_& m) {
  // Assigning to a field uses pybind11's own conversion; the exact str check of text_arg() applies
  // to the constructor.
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
             // Braced initialisers are evaluated left to right, so the first bad field is the one
             // reported. Their order has to match the member order of the struct: all five are
             // strings, so a swap would compile and silently mix up the names.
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
             // isinstance runs first, so comparing with None or another type gives False and the
             // cast is not reached.
             return py::isinstance<CudaCubinSymbol>(b) && a == b.cast<const CudaCubinSymbol&>();
           })
      .def("__repr__",
           [](const CudaCubinSymbol& s) {
             // repr_text() lets Python quote and escape each value, so a quote or newline inside a
             // name still gives a valid literal.
             return "CudaCubinSymbol(short_name=" + repr_text(s.short_name) +
                    ", mangled_name=" + repr_text(s.mangled_name) + ", demangled_name=" + repr_text(s.demangled_name) +
                    ", host_symbol=" + repr_text(s.host_symbol) + ", type=" + repr_text(s.type) + ")";
           })
      .def(py::pickle(
          [](const CudaCubinSymbol& s) {
            // Pickled state is positional: the order here must match the indices 0 to 4 read back
            // below, and changing it makes existing pickles load into the wrong fields.
            return py::make_tuple(s.short_name, s.mangled_name, s.demangled_name, s.host_symbol, s.type);
          },
          [](const py::tuple& t) {
            return CudaCubinSymbol{t[0].cast<std::string>(), t[1].cast<std::string>(), t[2].cast<std::string>(),
                                   t[3].cast<std::string>(), t[4].cast<std::string>()};
          }));

  py::class_<CudaCubin>(m, "CudaCubin",
                        "A cubin embedded in a fat binary: its symbols and block control-flow graph text.")
      .def(py::init([](const py::object& name, std::vector<CudaCubinSymbol> symbols, const py::object& bbcfg) {
             // pybind11 has already converted symbols into a separate vector, so moving it spares
             // a second copy and leaves the caller's list alone. Reading the field likewise gives
             // a fresh list: cubin.symbols.append(x) changes that list, not the record, so a
             // change needs a whole list assigned.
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
             // repr_list() goes through a Python list, which calls the __repr__ of each symbol; a
             // cubin without symbols or graph prints as CudaCubin(name='c', symbols=[], bbcfg='').
             return "CudaCubin(name=" + repr_text(c.name) + ", symbols=" + repr_list(c.symbols) +
                    ", bbcfg=" + repr_text(c.bbcfg) + ")";
           })
      .def(py::pickle([](const CudaCubin& c) { return py::make_tuple(c.name, c.symbols, c.bbcfg); },
                      [](const py::tuple& t) {
                        // Symbols travel as a list of CudaCubinSymbol objects, each pickled by its
                        // own class.
                        return CudaCubin{t[0].cast<std::string>(), t[1].cast<std::vector<CudaCubinSymbol>>(),
                                         t[2].cast<std::string>()};
                      }));

  py::class_<CudaFatbin>(m, "CudaFatbin", "A CUDA fat binary: its cubins, PTX texts and dependencies.")
      .def(py::init([](const py::object& path, const py::object& name, const py::object& symmap,
                       std::vector<CudaCubin> cubins, std::vector<CudaPtx> ptxs, std::vector<std::string> deps) {
             // Just the three strings pass through text_arg(); pybind11 converted the lists before
             // this body ran, so a wrong element type is refused there, before the strings are
             // checked.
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
            // Indices 0 to 5 follow the tuple made above: three strings, then cubins, PTX texts
            // and dependencies.
            return CudaFatbin{t[0].cast<std::string>(),          t[1].cast<std::string>(),
                              t[2].cast<std::string>(),          t[3].cast<std::vector<CudaCubin>>(),
                              t[4].cast<std::vector<CudaPtx>>(), t[5].cast<std::vector<std::string>>()};
          }));

  py::class_<CudaFatbinAnalyses>(m, "CudaFatbinAnalyses", "Whether an ELF is a CUDA fat binary, and what it holds.")
      .def(py::init([](bool is_fatbin, CudaFatbin fatbin) {
             // fatbin is a required argument even when is_fatbin is false, and is_fatbin goes
             // through pybind11's bool conversion with no exact type check.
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
             // Booleans are spelled the Python way, and starting from a std::string makes + join
             // text, since two literals cannot be added.
             return std::string("CudaFatbinAnalyses(is_fatbin=") + (a.is_fatbin ? "True" : "False") +
                    ", fatbin=" + std::string(py::repr(py::cast(a.fatbin))) + ")";
           })
      .def(py::pickle([](const CudaFatbinAnalyses& a) { return py::make_tuple(a.is_fatbin, a.fatbin); },
                      [](const py::tuple& t) {
                        return CudaFatbinAnalyses{t[0].cast<bool>(), t[1].cast<CudaFatbin>()};
                      }));
}

}  // namespace pellam::pettrice::bindings
