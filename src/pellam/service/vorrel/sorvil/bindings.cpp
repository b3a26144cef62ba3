// Python module pellam.service.vorrel.sorvil.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/sorvil/sorvil.h"
#include "pellam/service/vorrel/support/pylogging.h"
#include "pellam/service/vorrel/support/sink.h"

namespace py = pybind11;
using namespace pellam::sorvil;

namespace {

using pellam::support::py::text_arg;
using pellam::support::py::wrong_type;

Logger wrap_logger(const py::object& obj) { return pellam::support::py::wrap_python_logger(obj, "sorvil.python"); }

// The Python logger is the module logger for one call only: it must not outlive the call.
struct ModuleLoggerScope {
  explicit ModuleLoggerScope(Logger l) { set_logger(std::move(l)); }
  ~ModuleLoggerScope() { set_logger(nullptr); }
};

// A file or directory path: str or os.PathLike.
std::string path_arg(const py::handle& h, const char* func, const char* name) {
  if (!py::isinstance<py::str>(h) && !py::isinstance(h, py::module_::import("os").attr("PathLike")))
    wrong_type(func, name, "str", h);
  return pellam::support::py::path_arg(h, name);
}

std::vector<std::string> path_list_arg(const py::handle& h, const char* func, const char* name) {
  if (!py::isinstance<py::list>(h)) wrong_type(func, name, "list", h);
  std::vector<std::string> out;
  for (auto item : h.cast<py::list>()) out.push_back(path_arg(item, func, name));
  return out;
}

Int int_arg(const py::handle& h, const char* func, const char* name) {
  if (py::isinstance<py::bool_>(h) || !(py::isinstance<py::int_>(h) || py::isinstance<py::float_>(h)))
    wrong_type(func, name, "int", h);
  return parse_dec(py::str(py::int_(py::reinterpret_borrow<py::object>(h))).cast<std::string>());
}

py::object to_py(Int v) {
  return py::reinterpret_steal<py::object>(PyLong_FromString(int_to_string(v).c_str(), nullptr, 10));
}

ProcessTable table_arg(const py::handle& h, const char* func) {
  if (!py::isinstance<py::dict>(h)) wrong_type(func, "data", "dict", h);
  ProcessTable t;
  for (auto [k, v] : h.cast<py::dict>()) {
    if (!py::isinstance<ProcData>(v)) wrong_type(func, "data", "dict of ProcData", v);
    t.add(static_cast<int64_t>(int_arg(k, func, "data")), v.cast<std::shared_ptr<ProcData>>());
  }
  return t;
}

std::vector<AddressRange> ranges_arg(const py::handle& h, const char* func, const char* name, bool tuples_only) {
  if (!py::isinstance<py::list>(h)) wrong_type(func, name, "list", h);
  std::vector<AddressRange> out;
  for (auto item : h.cast<py::list>()) {
    if (tuples_only && !py::isinstance<py::tuple>(item)) wrong_type(func, name, "list of tuples", item);
    py::sequence s = item.cast<py::sequence>();
    if (s.size() != 2) throw py::value_error(std::string(func) + "(): an address range is a pair");
    out.emplace_back(int_arg(s[0], func, name), int_arg(s[1], func, name));
  }
  return out;
}

py::list ranges_out(const std::vector<AddressRange>& r) {
  py::list out;
  for (const auto& [b, e] : r) out.append(py::make_tuple(to_py(b), to_py(e)));
  return out;
}

py::object result_out(const ProcessResult& r, py::object cls) {
  py::dict m;
  for (const auto& [k, v] : r.file_magic_map) {
    py::set s;
    for (const auto& x : v) s.add(py::str(x));
    m[py::str(k)] = s;
  }
  py::set refs;
  for (const auto& x : r.referenced_binaries) refs.add(py::str(x));
  return cls(m, refs);
}

PyObject* dump_error_type = nullptr;

}  // namespace

PYBIND11_MODULE(sorvil, m) {
  m.doc() = "Target process and memory-map dumps";

  dump_error_type = PyErr_NewException("pellam.service.vorrel.sorvil.DumpError", PyExc_SystemExit, nullptr);
  m.attr("DumpError") = py::handle(dump_error_type);
  pellam::support::py::translate_errors(
      // Exit status 1 as the program would end with, plus where and what.
      pellam::support::py::raise_with<DumpError>([](const DumpError& e) {
        py::object err = py::reinterpret_borrow<py::object>(dump_error_type)(e.exit_status);
        err.attr("message") = e.message;
        err.attr("filename") = e.file;
        err.attr("lineno") = e.line;
        err.attr("add_note")(std::string(e.what()));
        PyErr_SetObject(dump_error_type, err.ptr());
      }),
      pellam::support::py::raise_with<DumpFileMissing>([](const DumpFileMissing& e) {
        PyErr_SetObject(PyExc_FileNotFoundError, py::make_tuple(2, "No such file or directory", e.path).ptr());
      }),
      pellam::support::py::raise_with<std::filesystem::filesystem_error>(
          [](const std::filesystem::filesystem_error& e) {
            PyErr_SetObject(PyExc_OSError,
                            py::make_tuple(e.code().value(), e.code().message(), e.path1().string()).ptr());
          }),
      pellam::support::py::raise_as<pellam::support::IoError>{PyExc_OSError});

  py::class_<TaskEntry>(m, "TaskEntry", "One process of a tasks file: magic, pid, space id, thread and name.")
      .def(py::init([](std::string magic, py::object pid, py::object space_id, py::object thr, std::string name) {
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
             return "TaskEntry(magic=" + py::repr(py::str(t.magic)).cast<std::string>() +
                    ", pid=" + std::to_string(t.pid) + ", space_id=" + std::to_string(t.space_id) +
                    ", thr=" + std::to_string(t.thr) + ", name=" + py::repr(py::str(t.name)).cast<std::string>() + ")";
           })
      .attr("__hash__") = py::none();

  {
    py::class_<PMapEntry> c(m, "PMapEntry", "One mapped region of a process's pmap file.");
    c.def(py::init([](std::string a, std::string b, std::string cc, std::string d, std::string e, std::string f,
                      std::string g, std::string h, std::string i, std::string j, std::string k, std::string l,
                      std::string mm) { return PMapEntry{a, b, cc, d, e, f, g, h, i, j, k, l, mm}; }),
          py::arg("vaddr"), py::arg("size"), py::arg("flags"), py::arg("prot"), py::arg("maxprot"), py::arg("dev"),
          py::arg("ino"), py::arg("offset"), py::arg("rsv"), py::arg("guardsize"), py::arg("refcnt"), py::arg("mapcnt"),
          py::arg("path"));
#define F(x) c.def_readwrite(#x, &PMapEntry::x);
    F(vaddr)
    F(size)
    F(flags)
    F(prot) F(maxprot) F(dev) F(ino) F(offset) F(rsv) F(guardsize) F(refcnt) F(mapcnt) F(path)
#undef F
        c.def("__eq__", [](const PMapEntry& a, const py::object& b) {
          return py::isinstance<PMapEntry>(b) && a == b.cast<PMapEntry>();
        });
    c.def("__repr__", [](const PMapEntry& e) {
      return "PMapEntry(vaddr='" + e.vaddr + "', size='" + e.size + "', path='" + e.path + "')";
    });
    c.attr("__hash__") = py::none();
  }
  {
    py::class_<MappingEntry> c(m, "MappingEntry", "One page mapping of a process's mappings file.");
    c.def(py::init([](std::string a, std::string b, std::string cc, std::string d, std::string e, std::string f,
                      std::string g, std::string h, std::string i, std::string j, std::string k, std::string l,
                      std::string mm, std::string n,
                      std::string o) { return MappingEntry{a, b, cc, d, e, f, g, h, i, j, k, l, mm, n, o}; }),
          py::arg("mi_vaddr"), py::arg("ri_flags"), py::arg("mi_flags"), py::arg("mi_pte_prot"), py::arg("mi_prot"),
          py::arg("ri_prot"), py::arg("ri_maxprot"), py::arg("mi_paddr"), py::arg("mi_hwattr"), py::arg("mi_pgsize"),
          py::arg("mi_sharecnt"), py::arg("dev"), py::arg("ino"), py::arg("ri_offset"), py::arg("object_name"));
#define F(x) c.def_readwrite(#x, &MappingEntry::x);
    F(mi_vaddr)
    F(ri_flags)
    F(mi_flags)
    F(mi_pte_prot) F(mi_prot) F(ri_prot) F(ri_maxprot) F(mi_paddr) F(mi_hwattr) F(mi_pgsize) F(mi_sharecnt) F(dev)
        F(ino) F(ri_offset) F(object_name)
#undef F
            c.def("__eq__", [](const MappingEntry& a, const py::object& b) {
              return py::isinstance<MappingEntry>(b) && a == b.cast<MappingEntry>();
            });
    c.attr("__hash__") = py::none();
  }
  {
    py::class_<RecordEntry> c(m, "RecordEntry", "One record of a trace.");
    c.def(py::init([](std::string a, std::string b, std::string cc, std::string d, std::string e, std::string f,
                      std::string g, std::string h, std::string i, std::string j, std::string k, std::string l,
                      std::string mm) { return RecordEntry{a, b, cc, d, e, f, g, h, i, j, k, l, mm}; }),
          py::arg("cycle_information_flags"), py::arg("data_byte_enable_mask"), py::arg("cpu_specific_information"),
          py::arg("core_number"), py::arg("space_id"), py::arg("address"), py::arg("data"), py::arg("timestamp"),
          py::arg("branching_instr"), py::arg("cycle_details"), py::arg("symbol"), py::arg("is_entry"),
          py::arg("is_context_switch"));
#define F(x) c.def_readwrite(#x, &RecordEntry::x);
    F(cycle_information_flags)
    F(data_byte_enable_mask)
    F(cpu_specific_information)
    F(core_number) F(space_id) F(address) F(data) F(timestamp) F(branching_instr) F(cycle_details) F(symbol) F(is_entry)
        F(is_context_switch)
#undef F
            c.def("__eq__", [](const RecordEntry& a, const py::object& b) {
              return py::isinstance<RecordEntry>(b) && a == b.cast<RecordEntry>();
            });
    c.attr("__hash__") = py::none();
  }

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
  ns["__annotations__"] = py::dict(py::arg("file_magic_map") = builtins.attr("dict"),
                                   py::arg("referenced_binaries") = builtins.attr("set"));
  ns["__module__"] = "pellam.service.vorrel.sorvil";
  ns["__doc__"] = "The files each magic names, and the ELF files the processes refer to.";
  py::object cls = builtins.attr("type")("ProcessResult", py::make_tuple(), ns);
  cls = dataclasses.attr("dataclass")(cls);
  m.attr("ProcessResult") = cls;

  m.def(
      "read_tasks_file",
      [](py::object filename) {
        std::string f = path_arg(filename, "read_tasks_file", "filename");
        std::vector<TaskEntry> out;
        {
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
        py::gil_scoped_release r;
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
        return ranges_out(get_pid_address_ranges(static_cast<int64_t>(p), table_arg(data, "get_pid_address_ranges")));
      },
      py::arg("pid"), py::arg("data"), "The address ranges of one process.");
  m.def(
      "get_mapped_address_ranges",
      [](py::object mappings) {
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
        return is_address_in_address_ranges(a, ranges_arg(ranges, "is_address_in_address_ranges", "ranges", true));
      },
      py::arg("address"), py::arg("ranges"), "Whether the address lies in one of the ranges.");

  // The registry of missing ELF names, as a dict from name to suggestion (or None) in the
  // order first found missing. It is refreshed from the module's registry after every call
  // that can add to it; process() starts each run with an empty one.
  py::dict missing_dict;
  m.attr("missing_elfs") = missing_dict;
  auto sync_missing = [missing_dict]() {
    py::dict d = missing_dict;
    d.clear();
    for (const auto& [name, suggestion] : missing_elfs().missing())
      d[py::str(name)] = suggestion ? py::object(py::str(*suggestion)) : py::object(py::none());
  };
  m.def(
      "is_valid_tasks_map_path_entry",
      [](py::object p) {
        return is_valid_tasks_map_path_entry(text_arg(p, "is_valid_tasks_map_path_entry", "pathname"));
      },
      py::arg("pathname"), "Whether a path of the tasks map names a file worth keeping.");
  m.def(
      "dump_tasks_file",
      [](py::object data, py::object filename) {
        dump_tasks_file(table_arg(data, "dump_tasks_file"), path_arg(filename, "dump_tasks_file", "filename"));
      },
      py::arg("data"), py::arg("filename"), "Writes the processes to a tasks file.");
  m.def(
      "dump_mmap_files",
      [sync_missing](py::object data, py::object prefix, py::object suffix, py::object elf_dirs) {
        ProcessTable t = table_arg(data, "dump_mmap_files");
        std::vector<std::string> dirs = path_list_arg(elf_dirs, "dump_mmap_files", "elf_dirs");
        std::string p = path_arg(prefix, "dump_mmap_files", "out_mmap_file_prefix");
        std::string s = text_arg(suffix, "dump_mmap_files", "out_mmap_file_suffix");
        ElfRegistry& reg = missing_elfs();
        reg.use_dirs(dirs);
        try {
          py::gil_scoped_release r;
          dump_mmap_files(t, p, s, reg);
        } catch (...) {
          sync_missing();
          throw;
        }
        sync_missing();
      },
      py::arg("data"), py::arg("out_mmap_file_prefix"), py::arg("out_mmap_file_suffix"), py::arg("elf_dirs"),
      "Writes one memory-map file per process, noting the ELF files not found in elf_dirs.");
  m.def(
      "check_elf_exists",
      [sync_missing](py::object elf_path, py::object elf_dirs) {
        std::string p = text_arg(elf_path, "check_elf_exists", "elf_path");
        std::vector<std::string> dirs = path_list_arg(elf_dirs, "check_elf_exists", "elf_dirs");
        {
          py::gil_scoped_release r;
          missing_elfs().check_elf_exists(p, dirs);
        }
        sync_missing();
      },
      py::arg("elf_path"), py::arg("elf_dirs"), "Records the ELF in missing_elfs when elf_dirs does not hold it.");
  m.def(
      "_get_prot_str",
      [](py::object prot_val) { return get_prot_str(text_arg(prot_val, "_get_prot_str", "prot_val")); },
      py::arg("prot_val"));
  m.def(
      "get_referenced_binaries",
      [](py::object data) {
        py::set out;
        for (const auto& x : get_referenced_binaries(table_arg(data, "get_referenced_binaries"))) out.add(py::str(x));
        return out;
      },
      py::arg("data"), "The ELF files the processes refer to.");

  m.def(
      "parse_mmaps",
      [cls](py::object directory, py::object log) {
        std::string d = path_arg(directory, "parse_mmaps", "directory");
        ProcessResult r;
        {
          ModuleLoggerScope scope(wrap_logger(log));
          py::gil_scoped_release release;
          r = parse_mmaps(d, logger());
        }
        return result_out(r, cls);
      },
      py::arg("directory"), py::arg("log"), "Reads the memory-map files of a directory.");

  m.def(
      "process",
      [cls, sync_missing](py::object tasks, py::object pmap, py::object mappings, py::object elf_dirs,
                          py::object out_dir, py::object log) {
        std::string t = path_arg(tasks, "process", "target_tasks_file");
        std::string p = path_arg(pmap, "process", "target_pmap_file");
        std::string mp = path_arg(mappings, "process", "target_mappings_file");
        std::vector<std::string> dirs = path_list_arg(elf_dirs, "process", "elf_dirs");
        std::string o = path_arg(out_dir, "process", "out_dir");
        ProcessResult r;
        {
          ModuleLoggerScope scope(wrap_logger(log));
          py::gil_scoped_release release;
          try {
            r = process(t, p, mp, dirs, o, logger());
          } catch (...) {
            py::gil_scoped_acquire acquire;
            sync_missing();
            throw;
          }
        }
        sync_missing();
        return result_out(r, cls);
      },
      py::arg("target_tasks_file"), py::arg("target_pmap_file"), py::arg("target_mappings_file"), py::arg("elf_dirs"),
      py::arg("out_dir"), py::arg("log"),
      "Reads the tasks, pmap and mappings files and writes the memory-map files in out_dir.");

  m.def(
      "run",
      [](std::vector<std::string> argv) {
        py::gil_scoped_release r;
        return run(argv);
      },
      py::arg("argv") = std::vector<std::string>{},
      "Runs the sorvil program with these arguments (without the program name).");
  pellam::support::py::finish_module(m);
}
