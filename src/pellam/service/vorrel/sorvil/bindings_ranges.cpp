// Python module pellam.service.vorrel.sorvil: the tasks, pmap and mappings readers and the address ranges.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/sorvil/bindings.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace pellam::sorvil::bindings {

using pellam::support::py::text_arg;
using pellam::support::py::wrong_type;

void bind_ranges(py::module_& m) {
  m.def(
      "read_tasks_file",
      [](py::object filename) {
        std::string f = path_arg(filename, "read_tasks_file", "filename");
        std::vector<TaskEntry> out;
        {
          // The file is read with the GIL released so that other threads can run; the end of the
          // block takes it back before pybind11 turns the entries into Python objects.
          py::gil_scoped_release r;
          out = read_tasks_file(f);
        }
        return out;
      },
      py::arg("filename"), "The processes a tasks file lists.");
  m.def(
      "parse_pmap",
      [](py::object data, py::object filename) {
        ProcessTable t = table_arg(data, "parse_pmap");
        std::string f = path_arg(filename, "parse_pmap", "filename");
        // The release is declared after t, so it is destroyed first and the table drops its
        // ProcData references with the GIL held again.
        py::gil_scoped_release r;
        // Rows are appended to the caller's own ProcData objects, through the shared pointers in
        // t, so there is nothing to return. Calling this twice on the same data doubles the
        // entries.
        parse_pmap(t, f);
      },
      py::arg("data"), py::arg("filename"), "Adds a pmap file's regions to the processes in data.");
  m.def(
      "parse_mappings",
      [](py::object data, py::object filename) {
        ProcessTable t = table_arg(data, "parse_mappings");
        std::string f = path_arg(filename, "parse_mappings", "filename");
        py::gil_scoped_release r;
        parse_mappings(t, f);
      },
      py::arg("data"), py::arg("filename"), "Adds a mappings file's page mappings to the processes in data.");

  m.def(
      "get_pid_address_ranges",
      [](py::object pid, py::object data) {
        Int p = int_arg(pid, "get_pid_address_ranges", "pid");
        // A pid that data lacks gives an empty list and a warning in the log, not a KeyError.
        return ranges_out(get_pid_address_ranges(static_cast<int64_t>(p), table_arg(data, "get_pid_address_ranges")));
      },
      py::arg("pid"), py::arg("data"), "The address ranges of one process.");
  m.def(
      "get_mapped_address_ranges",
      [](py::object mappings) {
        // Checking the outer type here gives a TypeError that names the parameter; the elements
        // are left to the pybind11 cast.
        if (!py::isinstance<py::list>(mappings)) wrong_type("get_mapped_address_ranges", "mappings", "list", mappings);
        return ranges_out(get_mapped_address_ranges(mappings.cast<std::vector<MappingEntry>>()));
      },
      py::arg("mappings"), "The (start, end) address ranges the mappings cover.");
  m.def(
      "sort_address_ranges",
      [](py::object r) {
        return ranges_out(sort_address_ranges(ranges_arg(r, "sort_address_ranges", "ranges", false)));
      },
      py::arg("ranges"), "The address ranges sorted by start.");
  m.def(
      "merge_address_ranges",
      [](py::object r) {
        // The ranges may come in any order and as lists or tuples: merge_address_ranges() sorts a
        // copy of its own.
        return ranges_out(merge_address_ranges(ranges_arg(r, "merge_address_ranges", "ranges", false)));
      },
      py::arg("ranges"), "The address ranges with overlapping and adjacent ones joined.");
  m.def(
      "parse_address_ranges",
      [](py::object data) {
        ProcessTable t = table_arg(data, "parse_address_ranges");
        parse_address_ranges(t);
      },
      py::arg("data"), "Sets each process's address ranges from its mappings.");
  m.def(
      "is_address_in_address_ranges",
      [](py::object address, py::object ranges) {
        Int a = int_arg(address, "is_address_in_address_ranges", "address");
        // The pairs must be tuples and sorted by start, because the search ends at the first range
        // that begins above the address.
        return is_address_in_address_ranges(a, ranges_arg(ranges, "is_address_in_address_ranges", "ranges", true));
      },
      py::arg("address"), py::arg("ranges"), "Whether the address lies in one of the ranges.");
}

}  // namespace pellam::sorvil::bindings
