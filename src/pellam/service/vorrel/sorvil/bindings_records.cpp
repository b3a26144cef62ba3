// Python module pellam.service.vorrel.sorvil: the records of tasks, maps and traces, and ProcessResult.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/sorvil/bindings.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace pellam::sorvil::bindings {

using pellam::support::py::text_arg;
using pellam::support::py::wrong_type;

// Registers the record types that the other bind functions and their conversions rely on.
// PMapEntry, MappingEntry and RecordEntry take their columns as text; the numbers in the first two
// are parsed later, when ranges or map rows are computed.
void bind_records(py::module_& m) {
  py::class_<TaskEntry>(m, "TaskEntry", "One process of a tasks file: magic, pid, space id, thread and name.")
      .def(py::init([](std::string magic, py::object pid, py::object space_id, py::object thr, std::string name) {
             // The parameters arrive as plain objects so that int_arg() can do the checking: a
             // bool is refused with a TypeError naming the field, and a float is cut to an
             // integer.
             return TaskEntry{magic, static_cast<int64_t>(int_arg(pid, "TaskEntry", "pid")),
                              static_cast<int64_t>(int_arg(space_id, "TaskEntry", "space_id")),
                              static_cast<int64_t>(int_arg(thr, "TaskEntry", "thr")), name};
           }),
           py::arg("magic"), py::arg("pid"), py::arg("space_id"), py::arg("thr"), py::arg("name"))
      .def_readwrite("magic", &TaskEntry::magic)
      .def_readwrite("pid", &TaskEntry::pid)
      .def_readwrite("space_id", &TaskEntry::space_id)
      .def_readwrite("thr", &TaskEntry::thr)
      .def_readwrite("name", &TaskEntry::name)
      .def("__eq__", [](const TaskEntry& a,
                        const py::object& b) { return py::isinstance<TaskEntry>(b) && a == b.cast<TaskEntry>(); })
      .def("__repr__",
           [](const TaskEntry& t) {
             // The two strings go through Python's repr, so quotes and control characters in a
             // process name come out the way Python would show them.
             return "TaskEntry(magic=" + py::repr(py::str(t.magic)).cast<std::string>() +
                    ", pid=" + std::to_string(t.pid) + ", space_id=" + std::to_string(t.space_id) +
                    ", thr=" + std::to_string(t.thr) + ", name=" + py::repr(py::str(t.name)).cast<std::string>() + ")";
           })
      .attr("__hash__") = py::none();

  {
    py::class_<PMapEntry> c(m, "PMapEntry", "One mapped region of a process's pmap file.");
    // Thirteen strings in aggregate order: the parameter list, the braces and the py::arg names
    // have to keep the order of the struct, which is also the column order parse_map_dump()
    // stores. Two swapped names would still compile, since the types are equal.
    c.def(py::init([](std::string a, std::string b, std::string cc, std::string d, std::string e, std::string f,
                      std::string g, std::string h, std::string i, std::string j, std::string k, std::string l,
                      std::string mm) { return PMapEntry{a, b, cc, d, e, f, g, h, i, j, k, l, mm}; }),
          py::arg("vaddr"), py::arg("size"), py::arg("flags"), py::arg("prot"), py::arg("maxprot"), py::arg("dev"),
          py::arg("ino"), py::arg("offset"), py::arg("rsv"), py::arg("guardsize"), py::arg("refcnt"), py::arg("mapcnt"),
          py::arg("path"));
// F binds a Python attribute under the member's own name, so the two cannot drift apart. It is
// undefined after each block because the next one defines it for another struct.
#define F(x) c.def_readwrite(#x, &PMapEntry::x)
    F(vaddr);
    F(size);
    F(flags);
    F(prot);
    F(maxprot);
    F(dev);
    F(ino);
    F(offset);
    F(rsv);
    F(guardsize);
    F(refcnt);
    F(mapcnt);
    F(path);
#undef F
    // The isinstance test comes first: comparing with None or another type yields False, where the
    // cast alone would throw.
    c.def("__eq__", [](const PMapEntry& a, const py::object& b) {
      return py::isinstance<PMapEntry>(b) && a == b.cast<PMapEntry>();
    });
    c.def("__repr__", [](const PMapEntry& e) {
      return "PMapEntry(vaddr='" + e.vaddr + "', size='" + e.size + "', path='" + e.path + "')";
    });
    // Fields can be assigned after construction and equality depends on them, so a hash could
    // change while the object sits in a set. None makes hash() raise a TypeError instead.
    c.attr("__hash__") = py::none();
  }
  {
    py::class_<MappingEntry> c(m, "MappingEntry", "One page mapping of a process's mappings file.");
    // Fifteen strings here, in the column order of the mappings dump; the last, object_name, is
    // the one that takes in further commas of a row.
    c.def(py::init([](std::string a, std::string b, std::string cc, std::string d, std::string e, std::string f,
                      std::string g, std::string h, std::string i, std::string j, std::string k, std::string l,
                      std::string mm, std::string n,
                      std::string o) { return MappingEntry{a, b, cc, d, e, f, g, h, i, j, k, l, mm, n, o}; }),
          py::arg("mi_vaddr"), py::arg("ri_flags"), py::arg("mi_flags"), py::arg("mi_pte_prot"), py::arg("mi_prot"),
          py::arg("ri_prot"), py::arg("ri_maxprot"), py::arg("mi_paddr"), py::arg("mi_hwattr"), py::arg("mi_pgsize"),
          py::arg("mi_sharecnt"), py::arg("dev"), py::arg("ino"), py::arg("ri_offset"), py::arg("object_name"));
#define F(x) c.def_readwrite(#x, &MappingEntry::x)
    F(mi_vaddr);
    F(ri_flags);
    F(mi_flags);
    F(mi_pte_prot);
    F(mi_prot);
    F(ri_prot);
    F(ri_maxprot);
    F(mi_paddr);
    F(mi_hwattr);
    F(mi_pgsize);
    F(mi_sharecnt);
    F(dev);
    F(ino);
    F(ri_offset);
    F(object_name);
#undef F
    c.def("__eq__", [](const MappingEntry& a, const py::object& b) {
      return py::isinstance<MappingEntry>(b) && a == b.cast<MappingEntry>();
    });
    c.attr("__hash__") = py::none();
  }
  {
    py::class_<RecordEntry> c(m, "RecordEntry", "One record of a trace.");
    // Each argument is text, is_entry and is_context_switch included, so passing a Python bool for
    // them raises a TypeError.
    c.def(py::init([](std::string a, std::string b, std::string cc, std::string d, std::string e, std::string f,
                      std::string g, std::string h, std::string i, std::string j, std::string k, std::string l,
                      std::string mm) { return RecordEntry{a, b, cc, d, e, f, g, h, i, j, k, l, mm}; }),
          py::arg("cycle_information_flags"), py::arg("data_byte_enable_mask"), py::arg("cpu_specific_information"),
          py::arg("core_number"), py::arg("space_id"), py::arg("address"), py::arg("data"), py::arg("timestamp"),
          py::arg("branching_instr"), py::arg("cycle_details"), py::arg("symbol"), py::arg("is_entry"),
          py::arg("is_context_switch"));
#define F(x) c.def_readwrite(#x, &RecordEntry::x)
    F(cycle_information_flags);
    F(data_byte_enable_mask);
    F(cpu_specific_information);
    F(core_number);
    F(space_id);
    F(address);
    F(data);
    F(timestamp);
    F(branching_instr);
    F(cycle_details);
    F(symbol);
    F(is_entry);
    F(is_context_switch);
#undef F
    c.def("__eq__", [](const RecordEntry& a, const py::object& b) {
      return py::isinstance<RecordEntry>(b) && a == b.cast<RecordEntry>();
    });
    c.attr("__hash__") = py::none();
  }

  // The shared_ptr holder lets table_arg() put the same object into a C++ ProcessTable, which is
  // how the parsers change what Python sees. mappings and pmap_entries are converted to a new list
  // on each read, so appending to that list does not reach the process; assign a whole list
  // instead. address_ranges goes through ranges_arg() and ranges_out() because its numbers may
  // exceed 64 bits.
  py::class_<ProcData, std::shared_ptr<ProcData>>(
      m, "ProcData", "What is known of one process: its names, mappings and address ranges.")
      .def(py::init([](py::object pid, py::object space_id, py::object magic, py::object command, py::object filename) {
             return std::make_shared<ProcData>(
                 static_cast<int64_t>(int_arg(pid, "ProcData", "pid")),
                 static_cast<int64_t>(int_arg(space_id, "ProcData", "space_id")), text_arg(magic, "ProcData", "magic"),
                 text_arg(command, "ProcData", "command"), text_arg(filename, "ProcData", "filename"));
           }),
           py::arg("pid"), py::arg("space_id"), py::arg("magic"), py::arg("command"), py::arg("filename"))
      .def_readwrite("pid", &ProcData::pid)
      .def_readwrite("space_id", &ProcData::space_id)
      .def_readwrite("magic", &ProcData::magic)
      .def_readwrite("command", &ProcData::command)
      .def_readwrite("filename", &ProcData::filename)
      .def_readwrite("mappings", &ProcData::mappings)
      .def_readwrite("pmap_entries", &ProcData::pmap_entries)
      .def_property(
          "address_ranges", [](const ProcData& p) { return ranges_out(p.address_ranges); },
          [](ProcData& p, py::object r) { p.address_ranges = ranges_arg(r, "ProcData", "address_ranges", false); });

  // ProcessResult: a plain record of a dict of sets and a set.
  py::object dataclasses = py::module_::import("dataclasses");
  py::object builtins = py::module_::import("builtins");
  py::dict ns;
  // A dataclass takes its fields from __annotations__ in insertion order, and that order becomes
  // the order of the constructor arguments result_out() passes.
  ns["__annotations__"] = py::dict(py::arg("file_magic_map") = builtins.attr("dict"),
                                   py::arg("referenced_binaries") = builtins.attr("set"));
  // type() is called directly, without a class statement, so the module name is set by hand;
  // pickle looks the class up under it.
  ns["__module__"] = "pellam.service.vorrel.sorvil";
  ns["__doc__"] = "The files each magic names, and the ELF files the processes refer to.";
  py::object cls = builtins.attr("type")("ProcessResult", py::make_tuple(), ns);
  // The decorator adds __init__, __repr__ and __eq__ to the class; without it the two-argument
  // call in result_out() would fail.
  cls = dataclasses.attr("dataclass")(cls);
  m.attr("ProcessResult") = cls;
}

}  // namespace pellam::sorvil::bindings
