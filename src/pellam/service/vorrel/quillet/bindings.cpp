// Python module pellam.service.vorrel.quillet: the shared services of the stack depth
// analysis and its two entry points. Reports cross as the same JSON the C++ calls give.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/quillet/elf_run.h"
#include "pellam/service/vorrel/quillet/report.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/pylogging.h"
#include <dlfcn.h>

namespace py = pybind11;
using namespace pellam::quillet;

namespace {

std::string path_arg(const py::handle& h) { return py::module_::import("os").attr("fspath")(h).cast<std::string>(); }

// A listing given as one text or as any iterable of lines.
struct ListingArg {
  std::string text;
  std::vector<std::string> lines;
  bool whole = true;
  explicit ListingArg(const py::handle& h) {
    if (py::isinstance<py::str>(h)) {
      text = h.cast<std::string>();
    } else {
      whole = false;
      for (auto line : py::iter(h)) lines.push_back(line.cast<std::string>());
    }
  }
  ListingInput input() const { return whole ? ListingInput(text) : ListingInput(lines); }
};

// A byte source handed in from Python: an ElfByteReader, or any mapping with get().
class PyByteSource : public ByteSource {
 public:
  explicit PyByteSource(py::object obj) : obj_(std::move(obj)) {}
  std::optional<uint8_t> get(uint64_t addr) const override {
    py::object v = obj_.attr("get")(addr);
    if (v.is_none()) return std::nullopt;
    return static_cast<uint8_t>(v.cast<int>());
  }

 private:
  py::object obj_;
};

std::shared_ptr<const ByteSource> byte_source_arg(const py::object& obj) {
  if (obj.is_none()) return nullptr;
  if (py::isinstance<ElfByteReader>(obj)) return obj.cast<std::shared_ptr<ElfByteReader>>();
  return std::make_shared<PyByteSource>(obj);
}

template <typename V>
py::dict to_dict(const OrderedMap<V>& m) {
  py::dict d;
  for (const auto& [k, v] : m) d[py::str(k)] = py::cast(v);
  return d;
}

CallGraph graph_arg(const py::handle& h) {
  CallGraph g;
  for (auto [k, v] : h.cast<py::dict>()) {
    std::vector<std::string> callees;
    if (!v.is_none())
      for (auto c : py::iter(v)) callees.push_back(c.cast<std::string>());
    g.insert_or_assign(k.cast<std::string>(), std::move(callees));
  }
  return g;
}

FrameSizes frames_arg(const py::handle& h) {
  FrameSizes f;
  for (auto [k, v] : h.cast<py::dict>()) f.insert_or_assign(k.cast<std::string>(), v.cast<int64_t>());
  return f;
}

std::optional<AddrToName> addr_map_arg(const py::handle& h) {
  if (h.is_none()) return std::nullopt;
  AddrToName m;
  for (auto [k, v] : h.cast<py::dict>()) m.emplace(k.cast<uint64_t>(), v.cast<std::string>());
  return m;
}

Number number_arg(const py::handle& h, const char* name) {
  if (py::isinstance<py::bool_>(h) || !(py::isinstance<py::int_>(h) || py::isinstance<py::float_>(h)))
    throw py::type_error(std::string("argument '") + name + "' must be a number, not " +
                         py::str(py::type::handle_of(h).attr("__name__")).cast<std::string>());
  if (py::isinstance<py::float_>(h)) return Number::real(h.cast<double>());
  return Number::integer(h.cast<int64_t>());
}

ReportOptions options_arg(const py::object& entry_functions, const py::object& stack_budget,
                          const py::object& threshold_pct, int64_t max_recursion_depth, int64_t unknown_callee_size,
                          bool whole_binary, bool binary_roots) {
  ReportOptions o;
  if (!entry_functions.is_none()) {
    std::vector<std::string> names;
    for (auto e : py::iter(entry_functions)) names.push_back(e.cast<std::string>());
    o.entry_functions = std::move(names);
  }
  if (!stack_budget.is_none()) o.stack_budget = number_arg(stack_budget, "stack_budget");
  o.threshold_pct = number_arg(threshold_pct, "threshold_pct");
  o.max_recursion_depth = max_recursion_depth;
  o.unknown_callee_size = unknown_callee_size;
  o.whole_binary = whole_binary;
  o.binary_roots = binary_roots;
  return o;
}

py::object report_to_python(const Report& r) { return py::module_::import("json").attr("loads")(r.dump()); }

std::optional<std::string> opt_text(const py::object& h) {
  if (h.is_none()) return std::nullopt;
  return h.cast<std::string>();
}

// The ELF run, loaded with the core the first time it is asked for: importing this module
// (and the listing run) never loads the core.
using ElfRunFn = void (*)(const ElfRunArgs*, Report*);
ElfRunFn elf_run() {
  static ElfRunFn fn = [] {
    // The core's Python module first, so that its exception types exist when needed.
    py::module_::import("pellam.service.vorrel.vorrel");
    void* lib = dlopen("libpellam_quillet_elf.so", RTLD_NOW | RTLD_GLOBAL);
    if (!lib) throw std::runtime_error(std::string("cannot load the ELF run: ") + dlerror());
    auto f = reinterpret_cast<ElfRunFn>(dlsym(lib, "pellam_quillet_analyze_elf"));
    if (!f) throw std::runtime_error(std::string("cannot load the ELF run: ") + dlerror());
    return f;
  }();
  return fn;
}

}  // namespace

PYBIND11_MODULE(quillet, m) {
  m.doc() = "Worst-case stack depth per entry function, from an ELF or an assembly listing.";
  pellam::support::py::translate_errors(pellam::support::py::raise_as<pellam::support::ElfError>{PyExc_ValueError});
  pellam::support::py::translate_errors(
      // OSError with an errno becomes FileNotFoundError, PermissionError, ... by itself.
      pellam::support::py::raise_with<FileError>([](const FileError& e) {
        py::object err =
            py::module_::import("builtins").attr("OSError")(e.error, std::string(std::strerror(e.error)), e.path);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
      }),
      // UnicodeDecodeError, as a strict text read of the file raises.
      pellam::support::py::raise_with<DecodeError>([](const DecodeError& e) {
        PyObject* err = PyUnicodeDecodeError_Create("utf-8", e.data.data(), static_cast<Py_ssize_t>(e.data.size()),
                                                    static_cast<Py_ssize_t>(e.position),
                                                    static_cast<Py_ssize_t>(e.position + 1), e.reason.c_str());
        if (err) {
          PyErr_SetObject(PyExc_UnicodeDecodeError, err);
          Py_DECREF(err);
        }
      }),
      pellam::support::py::raise_with<CoreError>([](const CoreError& e) {
        py::module_ core = py::module_::import("pellam.service.vorrel.vorrel");
        py::object exc = core.attr("VorrelException")(core.attr("VorrelError")(e.code), std::string(e.what()));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
      }));

  m.attr("ARCH_AARCH64") = ARCH_AARCH64;
  m.attr("ARCH_CORTEXM") = ARCH_CORTEXM;
  m.attr("ARCH_TRICORE") = ARCH_TRICORE;
  py::dict timing;
  for (const auto& [k, v] : TIMING_ARCH_MAP) timing[py::str(k)] = v;
  m.attr("TIMING_ARCH_MAP") = timing;
  py::list archs;
  for (const auto& a : SUPPORTED_ARCHS) archs.append(a);
  m.attr("SUPPORTED_ARCHS") = py::module_::import("builtins").attr("frozenset")(archs);
  py::dict process_map, aliases;
  for (const auto& [k, v] : _PROCESS_ARCH_MAP) process_map[py::str(k)] = v;
  for (const auto& [k, v] : _ARCH_ALIASES) aliases[py::str(k)] = v;
  m.attr("_PROCESS_ARCH_MAP") = process_map;
  m.attr("_ARCH_ALIASES") = aliases;
  m.attr("_MAX_PLAUSIBLE_SP_ADJUST") = _MAX_PLAUSIBLE_SP_ADJUST;
  py::list branches;
  for (const auto& b : _BRANCH_MNEMONICS) branches.append(b);
  m.attr("_BRANCH_MNEMONICS") = py::module_::import("builtins").attr("frozenset")(branches);
  m.attr("logger") = py::module_::import("logging").attr("getLogger")("stack-depth");

  py::class_<StackDepthResult>(m, "StackDepthResult",
                               "The worst-case stack depth from one entry function, with its path and verdict.")
      .def_readwrite("entry_function", &StackDepthResult::entry_function)
      .def_readwrite("worst_case_depth", &StackDepthResult::worst_case_depth)
      .def_readwrite("worst_case_path", &StackDepthResult::worst_case_path)
      .def_property_readonly("average_depth",
                             [](const StackDepthResult& r) -> py::object {
                               return r.average_depth.is_float ? py::object(py::float_(r.average_depth.f))
                                                               : py::object(py::int_(r.average_depth.i));
                             })
      .def_property_readonly("per_function_frames",
                             [](const StackDepthResult& r) { return to_dict(r.per_function_frames); })
      .def_readwrite("budget", &StackDepthResult::budget)
      .def_readwrite("threshold_pct", &StackDepthResult::threshold_pct)
      .def_readwrite("usage_pct", &StackDepthResult::usage_pct)
      .def_readwrite("verdict", &StackDepthResult::verdict)
      .def_readwrite("warnings", &StackDepthResult::warnings)
      .def_readwrite("has_recursion", &StackDepthResult::has_recursion)
      .def_readwrite("has_indirect_calls", &StackDepthResult::has_indirect_calls)
      .def_readwrite("has_unknown_callees", &StackDepthResult::has_unknown_callees)
      .def("__eq__", [](const StackDepthResult& a, const StackDepthResult& b) { return a == b; })
      .def("__repr__", [](const StackDepthResult& r) { return to_string(r); });

  py::class_<ElfByteReader, std::shared_ptr<ElfByteReader>>(
      m, "ElfByteReader", "Bytes of an ELF's loaded sections by address, for reading literal pools.")
      .def(py::init([](const py::object& elf_path, const py::object& fallback) {
             return std::make_shared<ElfByteReader>(path_arg(elf_path), byte_source_arg(fallback));
           }),
           py::arg("elf_path"), py::arg("fallback") = py::none())
      .def_property_readonly("has_sections", &ElfByteReader::has_sections)
      .def(
          "get",
          [](const ElfByteReader& r, uint64_t addr, py::object dflt) -> py::object {
            auto b = r.get(addr);
            return b ? py::object(py::int_(*b)) : dflt;
          },
          py::arg("addr"), py::arg("default") = py::none(), "The byte at addr, else default.");

  m.def(
      "parse_functions_with_addrs",
      [](const py::object& asm_) {
        ListingArg a(asm_);
        py::dict out;
        for (const auto& [name, body] : parse_functions_with_addrs(a.input())) {
          py::list l;
          for (const auto& [addr, text] : body) l.append(py::make_tuple(addr, text));
          out[py::str(name)] = l;
        }
        return out;
      },
      py::arg("asm"), "Each function's (address, instruction) pairs from a disassembly listing.");
  m.def(
      "parse_functions_from_asm",
      [](const py::object& asm_) {
        ListingArg a(asm_);
        return to_dict(parse_functions_from_asm(a.input()));
      },
      py::arg("asm"), "Each function's instruction texts from a disassembly listing.");
  m.def(
      "_addr_to_name_from_asm_lines",
      [](const py::object& asm_) {
        ListingArg a(asm_);
        return _addr_to_name_from_asm_lines(a.input());
      },
      py::arg("asm"));
  m.def(
      "parse_data_bytes",
      [](const py::object& asm_) {
        ListingArg a(asm_);
        py::dict out;
        auto map = parse_data_bytes(a.input());
        std::vector<std::pair<uint64_t, uint8_t>> sorted(map->bytes.begin(), map->bytes.end());
        std::sort(sorted.begin(), sorted.end());
        for (const auto& [addr, b] : sorted) out[py::int_(addr)] = b;
        return out;
      },
      py::arg("asm"), "The data bytes a disassembly listing shows, by address.");
  m.def(
      "_read_word_le",
      [](const py::object& memory, uint64_t addr) {
        auto src = byte_source_arg(memory);
        return src ? _read_word_le(*src, addr) : std::nullopt;
      },
      py::arg("memory"), py::arg("addr"));
  m.def(
      "compute_frame_size",
      [](const std::vector<std::string>& instructions, const std::string& arch,
         const std::optional<std::vector<uint64_t>>& addrs, const py::object& memory) {
        auto src = byte_source_arg(memory);
        return compute_frame_size(instructions, arch, addrs ? &*addrs : nullptr, src.get());
      },
      py::arg("instructions"), py::arg("arch"), py::arg("addrs") = py::none(), py::arg("memory") = py::none(),
      "The stack frame size in bytes of one function's instructions.");
  m.def(
      "extract_callees",
      [](const std::vector<std::string>& instructions, const std::string& arch, const py::object& addr_to_name) {
        auto map = addr_map_arg(addr_to_name);
        Callees c = extract_callees(instructions, arch, map ? &*map : nullptr);
        return py::make_tuple(c.direct, c.indirect);
      },
      py::arg("instructions"), py::arg("arch"), py::arg("addr_to_name") = py::none(),
      "The direct callees and whether there are indirect calls, from one function's instructions.");
  m.def(
      "parse_callgraph_dot", [](const py::object& path) { return to_dict(parse_callgraph_dot(path_arg(path))); },
      py::arg("path"), "The call graph of a DOT file, as caller to callees.");
  m.def(
      "compute_worst_case_depth",
      [](const std::string& entry, const py::dict& frame_sizes, const py::dict& call_graph, int64_t max_rec,
         int64_t unknown) {
        return compute_worst_case_depth(entry, frames_arg(frame_sizes), graph_arg(call_graph), max_rec, unknown);
      },
      py::arg("entry_function"), py::arg("frame_sizes"), py::arg("call_graph"), py::arg("max_recursion_depth") = 1,
      py::arg("unknown_callee_size") = 64, "The worst-case stack depth from an entry function over the call graph.");
  m.def(
      "_cycle_components",
      [](const std::string& entry, const py::dict& call_graph) {
        return to_dict(_cycle_components(entry, graph_arg(call_graph)));
      },
      py::arg("entry"), py::arg("call_graph"));

  m.def(
      "analyze_quillet",
      [](const py::object& elf_path, const py::object& architecture, const py::object& entry_functions,
         const py::object& stack_budget, const py::object& threshold_pct, int64_t max_recursion_depth,
         int64_t unknown_callee_size, bool caller_demangles, bool whole_binary, bool binary_roots) {
        ElfRunArgs a;
        a.elf_path = path_arg(elf_path);
        a.architecture = opt_text(architecture);
        a.caller_demangles = caller_demangles;
        a.options = options_arg(entry_functions, stack_budget, threshold_pct, max_recursion_depth, unknown_callee_size,
                                whole_binary, binary_roots);
        // The core's messages reach Python's logger of the same name.
        a.log = pellam::support::py::forwarding_logger(py::module_::import("logging").attr("getLogger")("stack-depth"));
        ElfRunFn run = elf_run();
        Report r;
        {
          py::gil_scoped_release release;
          run(&a, &r);
        }
        return report_to_python(r);
      },
      py::arg("elf_path"), py::arg("architecture") = py::none(), py::arg("entry_functions") = py::none(),
      py::arg("stack_budget") = py::none(), py::arg("threshold_pct") = 50, py::arg("max_recursion_depth") = 1,
      py::arg("unknown_callee_size") = 64, py::arg("caller_demangles") = false, py::arg("whole_binary") = false,
      py::arg("binary_roots") = false, "Stack-depth analysis of an ELF file, as a report dict.");
  m.def(
      "analyze_from_files",
      [](const py::object& asm_path, const py::object& architecture, const py::object& callgraph_dot_path,
         const py::object& entry_functions, const py::object& stack_budget, const py::object& threshold_pct,
         int64_t max_recursion_depth, int64_t unknown_callee_size, const py::object& elf_path, bool whole_binary,
         bool binary_roots) {
        FromFilesArgs a;
        a.architecture = opt_text(architecture);
        normalize_architecture(a.architecture);  // refused before any file is touched
        a.asm_path = path_arg(asm_path);
        if (!callgraph_dot_path.is_none()) a.callgraph_dot_path = path_arg(callgraph_dot_path);
        if (!elf_path.is_none()) a.elf_path = path_arg(elf_path);
        a.options = options_arg(entry_functions, stack_budget, threshold_pct, max_recursion_depth, unknown_callee_size,
                                whole_binary, binary_roots);
        Report r;
        {
          py::gil_scoped_release release;
          r = analyze_from_files(a);
        }
        return report_to_python(r);
      },
      py::arg("asm_path"), py::arg("architecture"), py::arg("callgraph_dot_path") = py::none(),
      py::arg("entry_functions") = py::none(), py::arg("stack_budget") = py::none(), py::arg("threshold_pct") = 50,
      py::arg("max_recursion_depth") = 1, py::arg("unknown_callee_size") = 64, py::arg("elf_path") = py::none(),
      py::arg("whole_binary") = false, py::arg("binary_roots") = false,
      "Stack-depth analysis from a disassembly listing and an optional call-graph DOT file, as a report dict.");
  pellam::support::py::finish_module(m);
}
