// The symbol handlers: the table on standard output and the symbol CSV.
#include <pybind11/stl.h>

#include "pellam/service/vorrel/garvul/bindings.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace pellam::garvul::bindings {

namespace {
using support::py::text_arg;

// The table handler with the ELF file it reads kept alive beside it.
class PyStdSymbolHandler : public SymbolHandler {
 public:
  // Opening and checking the file is the caller's part: `elf` is dereferenced here without a
  // check, so it must not be null.
  PyStdSymbolHandler(std::shared_ptr<support::ElfReader> elf, bool disasm)
      : elf_(std::move(elf)), impl_(*elf_, disasm) {}
  void handle(const Symbol& symbol) override { impl_.handle(symbol); }
  void close() override { impl_.close(); }

 private:
  // Must stay declared before impl_. Members are built in this order and destroyed in reverse, so
  // the reader exists when impl_ is made from it and goes only after impl_ is gone.
  std::shared_ptr<support::ElfReader> elf_;
  StdSymbolHandler impl_;
};

// The reference points into the Python object, so it holds only while the caller keeps that object
// alive. The type test comes first so that a wrong argument is reported with its name and not as a
// bare cast error.
const PySymbol& symbol_arg(const py::handle& h) {
  if (!py::isinstance<PySymbol>(h)) support::py::wrong_type("handle", "symbol", "Symbol", h);
  return *h.cast<const PySymbol*>();
}
}  // namespace

void bind_handlers(py::module_& m) {
  py::class_<SymbolHandler>(m, "SymbolHandler", "What receives the walk's symbols: handle() each, then close() once.")
      .def(
          "handle",
          [](SymbolHandler& h, py::handle symbol) {
            InOrderOutput in_order;
            // The record passed on only views the Python symbol's bytes, which live for this call.
            // A handler that keeps the bytes longer has to copy them.
            h.handle(from_py(symbol_arg(symbol)));
          },
          py::arg("symbol"), "Takes one symbol.")
      .def(
          "close",
          [](SymbolHandler& h) {
            InOrderOutput in_order;
            h.close();
          },
          "Ends the output; the handler is not used afterwards.");

  py::class_<PyStdSymbolHandler, SymbolHandler>(m, "StdSymbolHandler",
                                                "Prints the symbols as a table, with disassembly when asked.")
      .def(py::init([](py::handle elf, py::handle disasm) {
             auto reader = elf_arg(elf, "StdSymbolHandler", "elf");
             // Needed here because the table's constructor already prints the heading line. The
             // reader is opened first, so a bad `elf` argument raises before any output is
             // touched.
             InOrderOutput in_order;
             return std::make_unique<PyStdSymbolHandler>(std::move(reader), support::py::truth(disasm));
           }),
           py::arg("elf"), py::arg("disasm") = false);

  py::class_<CSVSymbolHandler, SymbolHandler>(m, "CSVSymbolHandler",
                                              "Writes the symbol CSV <ELF file name>.csv into an output directory.")
      .def(py::init([](py::handle elf_path, py::handle out_path) {
             // There is no InOrderOutput here: this constructor writes its heading row to the CSV
             // file and prints no line.
             return std::make_unique<CSVSymbolHandler>(text_arg(elf_path, "CSVSymbolHandler", "elf_path"),
                                                       text_arg(out_path, "CSVSymbolHandler", "out_path"));
           }),
           py::arg("elf_path"), py::arg("out_path"));
}

}  // namespace pellam::garvul::bindings
