#pragma once
// The garvul module's bindings, one bind_<concern>() per file, called from bindings.cpp.
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "pellam/service/vorrel/garvul/garvul.h"
#include "pellam/service/vorrel/support/elf_reader.h"

namespace pellam::garvul::bindings {
namespace py = pybind11;

// The record Python callers keep: it owns its bytes, the file's view does not outlive the walk.
struct PySymbol {
  uint64_t addr, size;
  std::optional<std::string> data;
  SymbolType type;
  std::string bind, name, name_short, name_long, namespace_;
  SymbolStatus status;
};
PySymbol to_py(const Symbol& s);
// The C++ record over a Python one; its bytes are a view into `s`.
Symbol from_py(const PySymbol& s);

// The ELF a bound function is given: a path, or an open ELF file object (anything with a `path`).
std::shared_ptr<support::ElfReader> elf_arg(const py::handle& elf, const char* func, const char* name);

// Output of print_line reaches the terminal in order with Python's own: Python's streams are
// flushed before a call that prints, the module's buffer after it.
struct InOrderOutput {
  InOrderOutput();
  ~InOrderOutput();
};

void bind_symbols(py::module_& m);   // SymbolType, SymbolStatus, Symbol, process_file, process, print_line
void bind_sections(py::module_& m);  // ElfSection, get_sections
void bind_handlers(py::module_& m);  // SymbolHandler, StdSymbolHandler, CSVSymbolHandler
void bind_program(py::module_& m);   // parse_args, main, run
}  // namespace pellam::garvul::bindings
