// Python module pellam.service.vorrel.esgrin.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/pyargs.h"
#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/esgrin/esgrin.h"
#include "pellam/service/vorrel/support/pylogging.h"

namespace py = pybind11;
using namespace pellam::esgrin;

namespace {

using pellam::support::py::text_arg;
using pellam::support::py::wrong_type;

// Hands back a new reference to the same list object, not a copy, so rows the caller appends later
// show up in the MapContent built from it. A tuple or other iterable is refused, because only a
// real list can be shared this way; the borrow below makes no check of its own and relies on the
// test above it.
py::list list_arg(const py::handle& h, const char* func, const char* name) {
  if (!py::isinstance<py::list>(h)) wrong_type(func, name, "list", h);
  return py::reinterpret_borrow<py::list>(h);
}

// Quotes through Python's own repr, so the quote style and escapes in the reprs below match what
// Python prints: a name holding a single quote comes out in double quotes.
std::string q(const std::string& s) { return py::repr(py::str(s)).cast<std::string>(); }

// The map content keeps the caller's lists themselves, as a plain Python object would.
struct PyMapContent {
  // Only the containers are checked to be lists; the rows inside may be any Python objects.
  py::list img_items, mod_items, sym_items;
};

// Registers the record types that the parse functions and process later convert to. Each __eq__
// takes any object and tests its type before casting, so comparing a record with, say, a string
// gives False where a bare cast would raise.
void bind_records(py::module_& m) {
  py::class_<ImageEntry>(m, "ImageEntry", "One row of the map file's image summary: section, base, size and offset.")
      .def(py::init<std::string, uint64_t, uint64_t, uint64_t>(), py::arg("section"), py::arg("base"), py::arg("size"),
           py::arg("offs"))
      .def_readwrite("section", &ImageEntry::section)
      .def_readwrite("base", &ImageEntry::base)
      .def_readwrite("size", &ImageEntry::size)
      .def_readwrite("offs", &ImageEntry::offs)
      .def("__eq__", [](const ImageEntry& a,
                        const py::object& b) { return py::isinstance<ImageEntry>(b) && a == b.cast<ImageEntry>(); })
      .def("__repr__", [](const ImageEntry& e) {
        // Numbers print in decimal although the map holds them in hex: a base of 0x1000 shows as
        // base=4096.
        return "ImageEntry(section=" + q(e.section) + ", base=" + std::to_string(e.base) +
               ", size=" + std::to_string(e.size) + ", offs=" + std::to_string(e.offs) + ")";
      });
  py::class_<ModuleEntry>(m, "ModuleEntry",
                          "One row of the map file's module summary: origin, size, section and module.")
      .def(py::init<uint64_t, uint64_t, std::string, std::string>(), py::arg("origin"), py::arg("size"),
           py::arg("section"), py::arg("module"))
      .def_readwrite("origin", &ModuleEntry::origin)
      .def_readwrite("size", &ModuleEntry::size)
      .def_readwrite("section", &ModuleEntry::section)
      .def_readwrite("module", &ModuleEntry::module)
      .def("__eq__", [](const ModuleEntry& a,
                        const py::object& b) { return py::isinstance<ModuleEntry>(b) && a == b.cast<ModuleEntry>(); })
      .def("__repr__", [](const ModuleEntry& e) {
        return "ModuleEntry(origin=" + std::to_string(e.origin) + ", size=" + std::to_string(e.size) +
               ", section=" + q(e.section) + ", module=" + q(e.module) + ")";
      });
  py::class_<SymbolEntry>(m, "SymbolEntry", "One row of the map file's global symbols: section, origin, size and name.")
      .def(py::init<std::string, uint64_t, uint64_t, std::string>(), py::arg("section"), py::arg("origin"),
           py::arg("size"), py::arg("name"))
      .def_readwrite("section", &SymbolEntry::section)
      .def_readwrite("origin", &SymbolEntry::origin)
      .def_readwrite("size", &SymbolEntry::size)
      .def_readwrite("name", &SymbolEntry::name)
      .def("__eq__", [](const SymbolEntry& a,
                        const py::object& b) { return py::isinstance<SymbolEntry>(b) && a == b.cast<SymbolEntry>(); })
      .def("__repr__", [](const SymbolEntry& e) {
        return "SymbolEntry(section=" + q(e.section) + ", origin=" + std::to_string(e.origin) +
               ", size=" + std::to_string(e.size) + ", name=" + q(e.name) + ")";
      });
  // The arguments are taken as plain objects so that list_arg can name the offending parameter in
  // its error, before pybind11 rejects the call with its generic signature message.
  py::class_<PyMapContent>(m, "MapContent", "The image, module and symbol rows of one map file.")
      .def(py::init([](py::object img, py::object mod, py::object sym) {
             // Braced initialisation runs left to right, so with several wrong arguments the error
             // is about the first one in parameter order.
             return PyMapContent{list_arg(img, "MapContent", "img_items"), list_arg(mod, "MapContent", "mod_items"),
                                 list_arg(sym, "MapContent", "sym_items")};
           }),
           py::arg("img_items"), py::arg("mod_items"), py::arg("sym_items"))
      .def_readwrite("img_items", &PyMapContent::img_items)
      .def_readwrite("mod_items", &PyMapContent::mod_items)
      .def_readwrite("sym_items", &PyMapContent::sym_items);
}

// Copies a Python list of strings into C++ strings for the entry parsers. The container and every
// item are checked separately, and both report under the parameter name "tokens"; an empty list
// passes and leaves the count check to the parser.
std::vector<std::string> tokens_arg(const py::handle& h, const char* func) {
  if (!py::isinstance<py::list>(h)) wrong_type(func, "tokens", "list", h);
  std::vector<std::string> out;
  for (auto item : h.cast<py::list>()) out.push_back(text_arg(item, func, "tokens"));
  return out;
}

// Turns a parser's result into a Python-owned copy of the record, or None when the row was
// refused.
template <typename T>
py::object opt_out(const std::optional<T>& v) {
  return v ? py::cast(*v) : py::none();
}

}  // namespace

PYBIND11_MODULE(esgrin, m) {
  // A bad number therefore reaches Python as ValueError, while a row of the wrong shape comes back
  // as None; callers have to handle both.
  pellam::support::py::translate_errors(pellam::support::py::raise_as<NumberError>{PyExc_ValueError});
  py::enum_<MapSection>(m, "MapSection")
      .value("IMAGE_SUMMARY", MapSection::IMAGE_SUMMARY)
      .value("MODULE_SUMMARY", MapSection::MODULE_SUMMARY)
      .value("GLOBAL_SYMBOLS", MapSection::GLOBAL_SYMBOLS);
  // The record types must be registered before any function below is called, since the casts look
  // them up at run time.
  bind_records(m);

  // A refused row is also logged, through the module logger that the last process call left in
  // place.
  m.def(
      "parse_image_entry", [](py::object t) { return opt_out(parse_image_entry(tokens_arg(t, "parse_image_entry"))); },
      py::arg("tokens"), "The ImageEntry a row's tokens make, else None.");
  m.def(
      "parse_module_entry",
      [](py::object t) { return opt_out(parse_module_entry(tokens_arg(t, "parse_module_entry"))); }, py::arg("tokens"),
      "The ModuleEntry a row's tokens make, else None.");
  m.def(
      "parse_symbol_entry",
      [](py::object t) { return opt_out(parse_symbol_entry(tokens_arg(t, "parse_symbol_entry"))); }, py::arg("tokens"),
      "The SymbolEntry a row's tokens make, else None.");
  // Reads a map and rebuilds the C++ result as the Python-facing MapContent. The module handle is
  // captured because the class is looked up by name on each call.
  m.def(
      "process",
      [m](py::object path, py::object log) -> py::object {
        // Accepts str and anything registered as os.PathLike, such as pathlib.Path; bytes paths
        // are refused here.
        if (!py::isinstance<py::str>(path) && !py::isinstance(path, py::module_::import("os").attr("PathLike")))
          pellam::support::py::wrong_type("process", "map_file_path", "str", path);
        std::string p = pellam::support::py::path_arg(path, "map_file_path");
        // With log=None a null logger is passed on, which selects the default "esgrin" logger.
        Logger l = log.is_none() ? nullptr : pellam::support::py::forwarding_logger(log);
        auto content = process(p, l);
        if (!content) return py::none();
        // Each vector becomes a fresh Python list, and calling the class from here sends these
        // lists through the same checks as a caller's own.
        return m.attr("MapContent")(py::cast(content->img_items), py::cast(content->mod_items),
                                    py::cast(content->sym_items));
      },
      py::arg("map_file_path"), py::arg("log") = py::none(),
      "The rows of a map file, else None when it cannot be read.");
  // Builds a new parser for every call, so no parse state carries over from one call to the next.
  pellam::support::py::def_parse_args(m, [](const auto& a) { return make_parser()->parse_args(a); });
  pellam::support::py::def_run(
      m, [](const std::vector<std::string>& argv) { return run(argv); },
      "Runs the esgrin program with these arguments (without the program name).");
  pellam::support::py::finish_module(m);
}
