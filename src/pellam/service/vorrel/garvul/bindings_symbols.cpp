// The symbol records and the extractor's entries.
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/garvul/bindings.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace pellam::garvul::bindings {

namespace {
using support::py::text_arg;
using support::py::wrong_type;

// Leaves the decision to Python's os.fspath, so an object that is no path raises the TypeError a
// Python caller expects.
std::string path_arg(const py::handle& h) {
  return py::str(py::module_::import("os").attr("fspath")(h)).cast<std::string>();
}
}  // namespace

// Keeps missing bytes apart from empty ones: a symbol with no usable section gives None in Python,
// while a placed symbol of size 0 gives b"".
PySymbol to_py(const Symbol& s) {
  return PySymbol{s.addr,       s.size,      s.data ? std::optional<std::string>(s.data->str()) : std::nullopt,
                  s.type,       s.bind,      s.name,
                  s.name_short, s.name_long, s.namespace_,
                  s.status};
}

Symbol from_py(const PySymbol& s) {
  Symbol out;
  out.addr = s.addr;
  out.size = s.size;
  // Missing bytes stay missing, so the table handler does not try to disassemble such a symbol. A
  // zero-filled symbol comes back as a plain view of real zeros, no longer as a bare length.
  if (s.data) out.data = Bytes{std::string_view(*s.data)};
  out.type = s.type;
  out.bind = s.bind;
  out.name = s.name;
  out.name_short = s.name_short;
  out.name_long = s.name_long;
  out.namespace_ = s.namespace_;
  out.status = s.status;
  return out;
}

// Text and path-like objects are tried first, so an object with both `__fspath__` and `path` is
// opened by the former. From a file object only the `path` is used: the file is opened anew,
// whatever the position of the caller's object.
std::shared_ptr<support::ElfReader> elf_arg(const py::handle& elf, const char* func, const char* name) {
  if (py::isinstance<py::str>(elf) || py::hasattr(elf, "__fspath__"))
    return support::ElfReader::open(support::py::path_arg(elf, name));
  if (py::hasattr(elf, "path")) return support::ElfReader::open(py::str(elf.attr("path")).cast<std::string>());
  wrong_type(func, name, "an ELF file or a path", elf);
}

// sys.stdout is looked up at each call, so a stream the program has put in its place is the one
// flushed. If that flush raises, the printing call is not made.
InOrderOutput::InOrderOutput() {
  py::module_ sys = py::module_::import("sys");
  sys.attr("stdout").attr("flush")();
}
// Runs when the guarded call throws as well, so lines printed before a failure still come out.
// Nothing may leave a destructor, as an exception here would end the process.
InOrderOutput::~InOrderOutput() {
  try {
    // Called for its flush: the buffer is written to the current target before the target is set
    // back to standard output.
    set_output_stream(nullptr);
  } catch (...) {
    // A closed pipe at the flush: the call's own result stands.
  }
}

void bind_symbols(py::module_& m) {
  py::enum_<SymbolType>(m, "SymbolType")
      .value("NOTYPE", SymbolType::NOTYPE)
      .value("OBJECT", SymbolType::OBJECT)
      .value("FUNC", SymbolType::FUNC)
      .value("SECTION", SymbolType::SECTION)
      .value("FILE", SymbolType::FILE)
      .value("COMMON", SymbolType::COMMON)
      .value("TLS", SymbolType::TLS)
      .value("LOOS", SymbolType::LOOS)
      .value("HIOS", SymbolType::HIOS)
      .value("LOPROC", SymbolType::LOPROC)
      .value("HIPROC", SymbolType::HIPROC)
      .value("UNKNOWN", SymbolType::UNKNOWN);
  // An alias for the same Python object, so the two names compare equal and both show as LOPROC.
  m.attr("SymbolType").attr("SPARC_REGISTER") = m.attr("SymbolType").attr("LOPROC");
  py::enum_<SymbolStatus>(m, "SymbolStatus")
      .value("OK", SymbolStatus::OK)
      .value("NO_SECTION", SymbolStatus::NO_SECTION)
      .value("BAD_SECTION", SymbolStatus::BAD_SECTION);

  // The fields are read-only, and reading `data` builds a new bytes object each time from the
  // string the record owns.
  py::class_<PySymbol>(m, "Symbol", "One function or variable symbol of an ELF, with its bytes and names.")
      .def_readonly("addr", &PySymbol::addr)
      .def_readonly("size", &PySymbol::size)
      .def_property_readonly(
          "data", [](const PySymbol& s) -> py::object { return s.data ? py::object(py::bytes(*s.data)) : py::none(); })
      .def_readonly("type", &PySymbol::type)
      .def_readonly("bind", &PySymbol::bind)
      .def_readonly("name", &PySymbol::name)
      .def_readonly("name_short", &PySymbol::name_short)
      .def_readonly("name_long", &PySymbol::name_long)
      .def_readonly("namespace", &PySymbol::namespace_)
      .def_readonly("status", &PySymbol::status)
      .def("__repr__", [](const PySymbol& s) {
        return "Symbol(addr=" + std::to_string(s.addr) + ", size=" + std::to_string(s.size) +
               ", type=" + symbol_type_name(s.type) + ", name='" + s.name +
               "', status=" + symbol_status_name(s.status) + ")";
      });

  m.def(
      "process_file",
      [](py::object filepath, py::object include_functions, py::object include_variables, py::object output_symmap_dir,
         py::object silent, py::object disasm, py::object callback) {
        // os.fspath alone would let bytes through, so the type is tested first. None is turned
        // down too; the way to ask for no symbol map is the default empty string.
        if (!py::isinstance<py::str>(output_symmap_dir) && !py::hasattr(output_symmap_dir, "__fspath__"))
          wrong_type("process_file", "output_symmap_dir", "str", output_symmap_dir);
        std::string dir = path_arg(output_symmap_dir);
        std::string path = path_arg(filepath);
        Callback cb;
        if (!callback.is_none()) {
          // The callback gets the address as the ELF states it, before any move to a ROM section,
          // and a copy of the symbol that it may keep after the walk. An exception raised in
          // Python passes up through process_file() and ends the walk.
          cb = [callback](uint64_t original, const Symbol& s) { callback(original, to_py(s)); };
        }
        // py::bool_ applies Python's truth test, so any object is accepted for the flags: 0, ""
        // and None count as false. An empty `cb` tells the walk there is no callback.
        process_file(path, py::bool_(include_functions), py::bool_(include_variables), dir, py::bool_(silent),
                     py::bool_(disasm), cb);
      },
      py::arg("filepath"), py::arg("include_functions") = true, py::arg("include_variables") = true,
      py::arg("output_symmap_dir") = "", py::arg("silent") = false, py::arg("disasm") = false,
      py::arg("callback") = py::none(),
      "Lists one ELF's symbols, writing its symbol map in output_symmap_dir when given.");
  m.def(
      "process",
      [](py::object path, py::object include_functions, py::object include_variables, py::object output_symmap_dir,
         py::object silent, py::object disasm) {
        if (!py::isinstance<py::str>(output_symmap_dir) && !py::hasattr(output_symmap_dir, "__fspath__"))
          wrong_type("process", "output_symmap_dir", "str", output_symmap_dir);
        std::string dir = path_arg(output_symmap_dir);
        // This form takes no callback, since the C++ process() has no parameter to pass one
        // through.
        process(path_arg(path), py::bool_(include_functions), py::bool_(include_variables), dir, py::bool_(silent),
                py::bool_(disasm));
      },
      py::arg("path"), py::arg("include_functions") = true, py::arg("include_variables") = true,
      py::arg("output_symmap_dir") = "", py::arg("silent") = false, py::arg("disasm") = false,
      "process_file() for one ELF or every ELF under a directory.");
  m.def(
      "print_line",
      [](py::object line, py::object is_error) {
        // An error line needs no flush afterwards: print_line empties the output buffer first and
        // then writes the line straight to the error descriptor.
        print_line(text_arg(line, "print_line", "line"), py::bool_(is_error));
        if (!py::bool_(is_error)) set_output_stream(nullptr);  // flushes, so Python output stays in order
      },
      py::arg("line") = "", py::arg("is_error") = false,
      "Prints a line to standard output, or standard error when is_error.");
}

}  // namespace pellam::garvul::bindings
