// Python module pellam.service.vorrel.quillet: the shared services of the stack depth
// analysis and its two entry points. Reports cross as the same JSON the C++ calls give.
#include "pellam/service/vorrel/quillet/bindings.h"

#include <dlfcn.h>

#include <cstring>

#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace pellam::quillet::bindings {

// os.fspath accepts str, bytes and path objects and raises TypeError for anything else, which
// passes through to the caller.
std::string path_arg(const py::handle& h) { return py::module_::import("os").attr("fspath")(h).cast<std::string>(); }

namespace {

// A byte source handed in from Python: an ElfByteReader, or any mapping with get().
class PyByteSource : public ByteSource {
 public:
  // Every read calls back into Python, so the GIL must be held when get() runs and also when the
  // last owner drops the object.
  explicit PyByteSource(py::object obj) : obj_(std::move(obj)) {}
  std::optional<uint8_t> get(uint64_t addr) const override {
    py::object v = obj_.attr("get")(addr);
    // None means that no byte is known at this address, which is distinct from a byte of value 0.
    if (v.is_none()) return std::nullopt;
    return static_cast<uint8_t>(v.cast<int>());
  }

 private:
  // An owned reference: it keeps the Python object alive for as long as the analysis holds this
  // source.
  py::object obj_;
};

}  // namespace

// None becomes a null pointer, so users of the result must test it before reading.
std::shared_ptr<const ByteSource> byte_source_arg(const py::object& obj) {
  if (obj.is_none()) return nullptr;
  // A native reader is shared as it is, which spares a Python call for each byte. Other objects
  // are wrapped unchecked, so one without get() fails at its first read, not here.
  if (py::isinstance<ElfByteReader>(obj)) return obj.cast<std::shared_ptr<ElfByteReader>>();
  return std::make_shared<PyByteSource>(obj);
}

// Needs a real dict; other mappings fail the cast. {"a": ["b"], "c": None} gives "a" one callee
// and "c" an empty list.
CallGraph graph_arg(const py::handle& h) {
  CallGraph g;
  for (auto [k, v] : h.cast<py::dict>()) {
    std::vector<std::string> callees;
    // A None value still enters the function into the graph, as one without callees.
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

// None and an empty dict stay distinct: the first gives no map at all, the second a map without
// entries.
std::optional<AddrToName> addr_map_arg(const py::handle& h) {
  if (h.is_none()) return std::nullopt;
  AddrToName m;
  for (auto [k, v] : h.cast<py::dict>()) m.emplace(k.cast<uint64_t>(), v.cast<std::string>());
  return m;
}

// Keeps the kind of the Python number: 80 becomes an integer Number and 80.0 a real one. A bool is
// refused first, since it would otherwise count as an int.
Number number_arg(const py::handle& h, const char* name) {
  if (py::isinstance<py::bool_>(h) || !(py::isinstance<py::int_>(h) || py::isinstance<py::float_>(h)))
    support::py::wrong_type(name, "a number", h);
  if (py::isinstance<py::float_>(h)) return Number::real(h.cast<double>());
  return Number::integer(h.cast<int64_t>());
}

// None for entry_functions or stack_budget leaves that field at its ReportOptions default, while
// threshold_pct must be a number.
ReportOptions options_arg(const py::object& entry_functions, const py::object& stack_budget,
                          const py::object& threshold_pct, int64_t max_recursion_depth, int64_t unknown_callee_size,
                          bool whole_binary, bool binary_roots) {
  ReportOptions o;
  if (!entry_functions.is_none()) {
    std::vector<std::string> names;
    // Expects a collection even for a single name, because iterating the str "main" yields four
    // one-letter names.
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

// Goes through JSON text, so Python receives plain dicts, lists and scalars that share nothing
// with the Report.
py::object report_to_python(const Report& r) { return py::module_::import("json").attr("loads")(r.dump()); }

std::optional<std::string> opt_text(const py::object& h) {
  if (h.is_none()) return std::nullopt;
  return h.cast<std::string>();
}

ElfRunFn elf_run() {
  // The static runs its initializer once and keeps the pointer. If the initializer throws, the
  // static stays unset and the next call tries again.
  static ElfRunFn fn = [] {
    // The core's Python module first, so that its exception types exist when needed.
    py::module_::import("pellam.service.vorrel.vorrel");
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a run. The handle
    // is never closed, because the cached function pointer needs the library to stay mapped.
    void* lib = dlopen("libpellam_quillet_elf.so", RTLD_NOW | RTLD_GLOBAL);
    if (!lib) throw std::runtime_error(std::string("cannot load the ELF run: ") + dlerror());
    auto f = reinterpret_cast<ElfRunFn>(dlsym(lib, "pellam_quillet_analyze_elf"));
    if (!f) throw std::runtime_error(std::string("cannot load the ELF run: ") + dlerror());
    return f;
  }();
  return fn;
}

}  // namespace pellam::quillet::bindings

namespace py = pybind11;
using namespace pellam::quillet;

PYBIND11_MODULE(quillet, m) {
  m.doc() = "Worst-case stack depth per entry function, from an ELF or an assembly listing.";
  pellam::support::py::translate_errors(pellam::support::py::raise_as<pellam::support::ElfError>{PyExc_ValueError});
  pellam::support::py::translate_errors(
      // OSError with an errno becomes FileNotFoundError, PermissionError, ... by itself.
      pellam::support::py::raise_with<FileError>([](const FileError& e) {
        py::object err =
            py::module_::import("builtins").attr("OSError")(e.error, std::string(std::strerror(e.error)), e.path);
        // The type is taken from the built instance because OSError's constructor may return a
        // subclass, as it does for ENOENT.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
      }),
      pellam::support::py::raise_with<CoreError>([](const CoreError& e) {
        // Imported only when such an error is raised, so that importing this module does not load
        // the core.
        py::module_ core = py::module_::import("pellam.service.vorrel.vorrel");
        py::object exc = core.attr("VorrelException")(core.attr("VorrelError")(e.code), std::string(e.what()));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
      }));

  m.attr("ARCH_AARCH64") = ARCH_AARCH64;
  m.attr("ARCH_CORTEXM") = ARCH_CORTEXM;
  m.attr("ARCH_TRICORE") = ARCH_TRICORE;
  py::dict timing;
  // The tables are copied into Python objects, so a change made to them in Python does not reach
  // the C++ side.
  for (const auto& [k, v] : TIMING_ARCH_MAP) timing[py::str(k)] = v;
  m.attr("TIMING_ARCH_MAP") = timing;
  py::list archs;
  for (const auto& a : SUPPORTED_ARCHS) archs.append(a);
  // A frozenset keeps Python code from altering the set and gives hashed membership tests.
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

  // Records come first, so their types are registered before the functions whose signatures may
  // mention them are defined.
  bindings::bind_records(m);
  bindings::bind_services(m);
  bindings::bind_analyses(m);
  pellam::support::py::finish_module(m);
}
