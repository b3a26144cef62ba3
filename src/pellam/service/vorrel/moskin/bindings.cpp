// Python module pellam.service.vorrel.moskin.
#include <pybind11/stl.h>

#include "pellam/service/vorrel/moskin/moskin.h"
#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/support/pyargs.h"

namespace py = pybind11;
using namespace pellam::moskin;
namespace sp = pellam::support::py;

namespace {

// None stands for an address without a location; otherwise the Python caller gets (file,
// row_address, line, column), in that order.
py::object location_tuple(const std::optional<SourceLocation>& loc) {
  if (!loc) return py::none();
  return py::make_tuple(loc->file, loc->row_address, loc->line, loc->column);
}

// Python's bool is a subclass of int, so True would pass a plain int check as address 1; it is
// refused with a TypeError instead. An int that is negative or wider than 64 bits passes the check
// but makes the final cast throw.
uint64_t address_arg(const py::handle& a) {
  if (!py::isinstance<py::int_>(a) || py::isinstance<py::bool_>(a)) {
    std::string got = py::str(py::type::handle_of(a).attr("__name__"));
    throw py::type_error("argument 'address' must be int, not " + got);
  }
  return a.cast<uint64_t>();
}

// Turns the Python arguments into ResolverOptions, then picks the constructor by the kind of
// elffile: a str or path-like object is opened by path, bytes are parsed in memory, anything else
// gets a null reader. The options are converted to C++ values first, because the build may then
// run without the GIL.
std::unique_ptr<DWARFResolver> make_resolver(const py::object& elffile, const py::object& arch, bool prefix_local,
                                             bool skip_optimization_variants, const py::object& scope_ranges,
                                             const py::object& section_bases, const py::object& cache_dir) {
  if (elffile.is_none()) throw py::type_error("argument 'elffile' is required");
  std::string arch_text = sp::arg<std::string>(arch, "arch", "str");
  ResolverOptions opts;
  opts.prefix_local = prefix_local;
  opts.skip_optimization_variants = skip_optimization_variants;
  // None leaves opts.scope_ranges unset. An empty list sets it to an empty vector, which the build
  // treats the same way: no limit on the units read.
  if (!scope_ranges.is_none()) {
    if (!py::isinstance<py::list>(scope_ranges))
      throw py::type_error("argument 'scope_ranges' must be a list of (low, high) pairs or None");
    std::vector<Span> spans;
    for (auto item : scope_ranges.cast<py::list>()) {
      // An item that does not convert to two unsigned 64-bit integers, such as (1, 2, 3) or (-1,
      // 5), turns into a TypeError that names the argument.
      try {
        auto pair = item.cast<std::pair<uint64_t, uint64_t>>();
        spans.push_back(pair);
      } catch (const py::cast_error&) {
        throw py::type_error("argument 'scope_ranges' must hold (low, high) integer pairs");
      }
    }
    opts.scope_ranges = spans;
  }
  if (!section_bases.is_none()) {
    // A str key names a section and any other key is cast to a section number, so {".text":
    // 0x8000, 3: 0x9000} fills one entry in by_name and one in by_index.
    for (auto [k, v] : section_bases.cast<py::dict>()) {
      uint64_t base = v.cast<uint64_t>();
      if (py::isinstance<py::str>(k))
        opts.section_bases.by_name[k.cast<std::string>()] = base;
      else
        opts.section_bases.by_index[k.cast<uint64_t>()] = base;
    }
  }
  if (!cache_dir.is_none()) opts.cache_dir = sp::arg<std::string>(cache_dir, "cache_dir", "str");
  // os.fspath gives the text of a path-like object such as pathlib.Path and returns a str as it
  // is, so both kinds take the path constructor.
  if (py::isinstance<py::str>(elffile) || py::hasattr(elffile, "__fspath__")) {
    std::string path = py::str(py::module_::import("os").attr("fspath")(elffile));
    // The build needs no Python object: path, arch_text and opts are C++ values by now. Other
    // Python threads can run meanwhile, and the GIL is taken back when release goes out of scope.
    py::gil_scoped_release release;
    return std::make_unique<DWARFResolver>(path, arch_text, opts);
  }
  if (py::isinstance<py::bytes>(elffile)) {
    // The bytes are copied while the GIL is held, so the parse below works on memory that no
    // longer depends on the Python object.
    std::string data = elffile.cast<std::string>();
    py::gil_scoped_release release;
    std::shared_ptr<const pellam::support::ElfReader> reader;
    // Bytes that cannot be parsed raise nothing in Python: the error is logged, reader stays null,
    // and the constructor given a null reader returns at once with nothing built.
    try {
      reader = pellam::support::ElfReader::from_memory(data, "<memory>");
    } catch (const std::exception& e) {
      logger()->error("Failed to initialize address resolver\n{}", e.what());
    }
    return std::make_unique<DWARFResolver>(reader, arch_text, opts);
  }
  // Any other kind of object builds nothing.
  return std::make_unique<DWARFResolver>(std::shared_ptr<const pellam::support::ElfReader>{}, arch_text, opts);
}

}  // namespace

PYBIND11_MODULE(moskin, m) {
  m.doc() = "DWARF ELF Source Location Resolver";
  m.attr("PROGRAM_NAME") = PROGRAM_NAME;
  m.attr("_SUBPROGRAM_MAP_FORMAT") = SUBPROGRAM_MAP_FORMAT;

  py::class_<DWARFResolver>(m, "DWARFResolver",
                            "Source file, line and column of instruction addresses, from one ELF's DWARF.")
      .def(py::init(&make_resolver), py::arg("elffile"), py::arg("arch"), py::arg("prefix_local") = false,
           py::arg("skip_optimization_variants") = true, py::arg("scope_ranges") = py::none(),
           py::arg("section_bases") = py::none(), py::arg("cache_dir") = py::none(),
           "Reads the ELF's DWARF once; elffile is a path or the ELF's bytes. section_bases maps "
           "section indexes or names of a relocatable object to their load addresses.")
      .def(
          "resolve",
          [](const DWARFResolver& r, const py::handle& a) { return location_tuple(r.resolve(address_arg(a))); },
          py::arg("address"),
          "The address's location, or that of the same offset in the same-named function's subprogram.")
      .def(
          "resolve_address",
          [](const DWARFResolver& r, const py::handle& a) { return location_tuple(r.resolve_address(address_arg(a))); },
          py::arg("address"), "The address's location from the line rows only.")
      .def(
          "map_elf_to_dwarf",
          [](const DWARFResolver& r, const py::handle& a) -> py::object {
            // The optional is unpacked by hand: no mapping becomes None, and a mapping becomes a
            // Python int.
            auto m = r.map_elf_to_dwarf(address_arg(a));
            return m ? py::object(py::int_(*m)) : py::object(py::none());
          },
          py::arg("address"), "The DWARF address of an address inside a function whose subprogram sits elsewhere.")
      .def("should_skip_symbol_name", &DWARFResolver::should_skip_symbol_name, py::arg("name"),
           "Whether the resolver leaves symbols of this name out.")
      .def_static("optimization_base", &DWARFResolver::optimization_base, py::arg("name"),
                  "The base of an optimisation-variant name (\"foo\" for \"foo.constprop.0\"), else None.")
      .def_property_readonly("elffile", &DWARFResolver::elf_path)
      .def_property_readonly("arch", &DWARFResolver::arch)
      .def_property_readonly("prefix_local", &DWARFResolver::prefix_local)
      .def_property_readonly("scope_ranges", &DWARFResolver::scope_ranges)
      .def_property_readonly("addr_ranges", &DWARFResolver::addr_ranges)
      .def_property_readonly("elf_to_dwarf_ranges",
                             [](const DWARFResolver& r) {
                               // Each entry becomes (elf_start, elf_end, dwarf_low, dwarf_high) in
                               // a new list, so changing the list from Python leaves the
                               // resolver's own table alone.
                               py::list out;
                               for (const auto& e : r.elf_to_dwarf_ranges())
                                 out.append(py::make_tuple(e.elf_start, e.elf_end, e.dwarf_low, e.dwarf_high));
                               return out;
                             })
      .def_property_readonly("cu_file_tables", &DWARFResolver::cu_file_tables)
      .def_property_readonly("line_entry_count", &DWARFResolver::line_entry_count)
      .def_property_readonly("_dwarf_addresses", &DWARFResolver::dwarf_addresses)
      .def_property_readonly("_discarded_names", &DWARFResolver::discarded_names)
      .def_property_readonly("_skipped_cu_offsets", &DWARFResolver::skipped_cu_offsets)
      .def_property_readonly("_cus_seen", &DWARFResolver::cus_seen)
      .def_property_readonly("_cus_parsed", &DWARFResolver::cus_parsed)
      .def_property_readonly("_subprogram_map_cached", &DWARFResolver::subprogram_map_cached)
      .def_property_readonly("subprogram_map_file", &DWARFResolver::subprogram_map_file);

  m.def("resolve_all_in_elf", &resolve_all_in_elf, py::arg("elf_path"),
        "Resolves every function symbol of the ELF through its DWARF and logs what was found.");
  m.def("resolve_all", &resolve_all, py::arg("path"),
        "resolve_all_in_elf() for one ELF or every ELF under a directory.");
  m.def("resolve_address", &resolve_address, py::arg("elf_path"), py::arg("address"),
        "Logs the source location of one address of the ELF.");
  sp::def_run(
      m, [](const std::vector<std::string>& args) { return run(args); },
      "The moskin program on the arguments (with the program name first); returns the exit status.",
      sp::RunArgv::with_program_name);
  pellam::support::py::finish_module(m);
}
