// Python module pellam.service.vorrel.ambrel.
#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/ambrel/ambrel.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace py = pybind11;
using namespace pellam::ambrel;

namespace {

// The reader keeps the Python lists it handed out, so later calls return the same objects.
struct PyReader {
  DWARFReader reader;
  // None marks a list not yet asked for; an empty list counts as loaded.
  py::object lines, functions;
};

// In Python bool is a subclass of int, so True would pass the first test and has to be refused by
// name.
uint64_t address_arg(const py::handle& a) {
  if (!py::isinstance<py::int_>(a) || py::isinstance<py::bool_>(a)) {
    std::string got = py::str(py::type::handle_of(a).attr("__name__"));
    throw py::type_error("argument 'address' must be int, not " + got);
  }
  // A negative int, or one wider than 64 bits, passes the type test and fails in this cast.
  return a.cast<uint64_t>();
}

}  // namespace

PYBIND11_MODULE(ambrel, m) {
  m.doc() = "DWARF info reader";
  m.attr("PROGRAM_NAME") = PROGRAM_NAME;

  py::class_<LineEntry>(m, "LineEntry", "One row of the DWARF line table: address, file, line and column.")
      .def(py::init<uint64_t, std::string, uint64_t, uint64_t>(), py::arg("address"), py::arg("filename"),
           py::arg("line_number"), py::arg("column_number"))
      .def_readonly("address", &LineEntry::address)
      .def_readonly("filename", &LineEntry::filename)
      .def_readonly("line_number", &LineEntry::line_number)
      .def_readonly("column_number", &LineEntry::column_number)
      .def(py::self == py::self)
      .def("__hash__",
           [](const LineEntry& e) {
             // Hashes the same four fields that equality compares, so equal entries hash alike;
             // they are read-only from Python, so an entry's hash stays the same while it is a
             // key.
             return py::hash(py::make_tuple(e.address, e.filename, e.line_number, e.column_number));
           })
      .def("__repr__", [](const LineEntry& e) {
        // The file name goes through Python's own repr, which adds the quotes and escapes.
        return "LineEntry(address=" + std::to_string(e.address) +
               ", filename=" + std::string(py::repr(py::str(e.filename))) +
               ", line_number=" + std::to_string(e.line_number) + ", column_number=" + std::to_string(e.column_number) +
               ")";
      });

  py::class_<FunctionInfo>(m, "FunctionInfo", "A function's name and its address range [beg, end).")
      .def(py::init<std::string, uint64_t, uint64_t>(), py::arg("name"), py::arg("beg"), py::arg("end"))
      .def_readonly("name", &FunctionInfo::name)
      .def_readonly("beg", &FunctionInfo::beg)
      .def_readonly("end", &FunctionInfo::end)
      .def(py::self == py::self)
      .def("__hash__", [](const FunctionInfo& f) { return py::hash(py::make_tuple(f.name, f.beg, f.end)); })
      .def("__repr__", [](const FunctionInfo& f) {
        return "FunctionInfo(name=" + std::string(py::repr(py::str(f.name))) + ", beg=" + std::to_string(f.beg) +
               ", end=" + std::to_string(f.end) + ")";
      });

  py::class_<PyReader>(m, "DWARFReader", "Line table and functions of one ELF's DWARF, read once.")
      .def(py::init([](const py::object& filename) {
             // Nothing is read from the file here; that waits for the first getter call.
             return PyReader{DWARFReader(pellam::support::py::path_arg(filename, "filename")), py::none(), py::none()};
           }),
           py::arg("filename"))
      .def_property_readonly("filename", [](const PyReader& r) { return r.reader.filename(); })
      .def(
          "get_line_entries",
          [](PyReader& r) {
            // The cast copies the table into a new Python list, once. Since the same list is
            // returned each time, a caller's changes to it show up in later calls.
            if (r.lines.is_none()) r.lines = py::cast(r.reader.get_line_entries());
            return r.lines;
          },
          "The line table's rows in address order.")
      .def(
          "get_functions",
          [](PyReader& r) {
            if (r.functions.is_none()) r.functions = py::cast(r.reader.get_functions());
            return r.functions;
          },
          "The functions in address order.")
      .def_static(
          "has_dwarf_info",
          [](const py::object& filename) {
            // Opens the file anew on each call, as no reader is there to keep the answer.
            return DWARFReader::has_dwarf_info(pellam::support::py::path_arg(filename, "filename"));
          },
          py::arg("filename"), "Whether the ELF file holds DWARF debug information.");

  m.def(
      "find_function_for_address",
      [](const py::handle& address, const py::list& functions) -> py::tuple {
        uint64_t a = address_arg(address);
        // Signed, so an empty list gives right = -1 and the loop does not run.
        int64_t left = 0, right = static_cast<int64_t>(py::len(functions)) - 1;
        while (left <= right) {
          int64_t mid = (left + right) / 2;
          // Works on the caller's list directly, so the result is the very object stored there,
          // not a copy. Only the elements probed are converted, and the list must be sorted by beg
          // without overlaps.
          py::object fo = functions[static_cast<size_t>(mid)];
          const auto& f = fo.cast<const FunctionInfo&>();
          if (f.beg <= a && a < f.end) return py::make_tuple(fo, mid);
          if (a < f.beg)
            right = mid - 1;
          else
            left = mid + 1;
        }
        return py::make_tuple(py::none(), py::none());
      },
      py::arg("address"), py::arg("functions"),
      "The function holding the address and its index in the sorted list, else (None, None).");

  m.def(
      "find_line_entry",
      [](const py::handle& address, const py::list& entries, const py::object& functions,
         const py::object& function_entry_map) -> py::object {
        // Comes before the test for an empty list, so an address of the wrong type raises even
        // when there is nothing to search.
        uint64_t a = address_arg(address);
        if (py::len(entries) == 0) return py::none();
        // Converts just the entries the search touches, which spares copying the whole list into a
        // C++ vector.
        auto entry_address = [&](size_t i) { return entries[i].cast<const LineEntry&>().address; };
        if (!functions.is_none() && py::len(functions) > 0) {
          // Fetched from the module at call time, so a function put in its place from Python is
          // the one used.
          py::tuple found =
              py::module_::import("pellam.service.vorrel.ambrel").attr("find_function_for_address")(a, functions);
          if (found[0].is_none()) return py::none();
          // The text Python itself gives for a subscript on None. It is raised only once a
          // function holds the address.
          if (function_entry_map.is_none()) throw py::type_error("'NoneType' object is not subscriptable");
          py::object idx = found[1];
          py::dict map = function_entry_map.cast<py::dict>();
          // Tested first because a subscript with a missing key would raise; a function without
          // entries has no line.
          if (!map.contains(idx)) return py::none();
          py::list positions = map[idx].cast<py::list>();
          size_t lo = 0, hi = py::len(positions);
          while (lo < hi) {  // rightmost insertion point of the address
            size_t mid = (lo + hi) / 2;
            // An equal address moves lo up, so lo ends as the number of positions at or below the
            // address. For entries at 0x10, 0x14 and 0x20 and address 0x16, lo goes 0, 2 and stops
            // there, and lo - 1 picks 0x14.
            if (a < entry_address(positions[mid].cast<size_t>()))
              hi = mid;
            else
              lo = mid + 1;
          }
          if (lo == 0) return py::none();
          // Positions are not checked beforehand as in the C++ search; one past the end of entries
          // raises IndexError when it is read.
          return entries[positions[lo - 1].cast<size_t>()];
        }
        // The same search over all entries, for calls without functions or with an empty list of
        // them.
        size_t lo = 0, hi = py::len(entries);
        while (lo < hi) {
          size_t mid = (lo + hi) / 2;
          if (a < entry_address(mid))
            hi = mid;
          else
            lo = mid + 1;
        }
        // Zero means that even the first entry lies above the address; lo - 1 would wrap around.
        if (lo == 0) return py::none();
        return entries[lo - 1];
      },
      py::arg("address"), py::arg("entries"), py::arg("functions") = py::none(),
      py::arg("function_entry_map") = py::none(), "The last line entry at or before the address, else None.");
  pellam::support::py::finish_module(m);
}
