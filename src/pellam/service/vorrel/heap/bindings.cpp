// Python module pellam.service.vorrel.heap.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/heap/heap.h"
#include "pellam/service/vorrel/heap/py_records.h"
#include "pellam/service/vorrel/support/elf_reader.h"

namespace py = pybind11;
using namespace pellam::heap;
using pellam::heap::python::PyHeapReport;

namespace {

using pellam::heap::python::allocators_arg;
using pellam::heap::python::opt_str_arg;
using pellam::heap::python::optional_int;
using pellam::heap::python::text_arg;
using pellam::heap::python::wrong_type;

// Fills a mutable set first, as a frozenset cannot grow, then copies it, so Python code cannot
// alter the tables published from it.
py::frozenset frozen(const NameSet& names) {
  py::set s;
  for (const auto& n : names) s.add(py::str(n));
  return py::frozenset(s);
}

// Takes a list or a subclass of it; a tuple or a generator is refused even when its items are
// text. Each item is checked in turn, and a bad one is reported under the parameter's name,
// without its index.
std::vector<std::string> lines_arg(const py::handle& h) {
  if (!PyList_Check(h.ptr())) wrong_type("insns", "list", h);
  std::vector<std::string> lines;
  for (auto item : h) lines.push_back(text_arg(item, "insns"));
  return lines;
}

// Python's bool is a subclass of int, so True passes the first test and becomes 1. Other numbers
// go through Python's own int conversion, which cuts towards zero: 3.7 gives 3 and -3.7 gives -3.
// Text is refused even when it holds digits, and a complex number fails for want of __int__. An
// integer outside 64 bits fails in the cast instead of wrapping round.
int64_t int_arg(const py::handle& h, const char* param) {
  if (PyLong_Check(h.ptr())) return h.cast<int64_t>();
  if (PyFloat_Check(h.ptr()) || PyNumber_Check(h.ptr())) {
    if (!PyBool_Check(h.ptr()) && !PyUnicode_Check(h.ptr()) && py::hasattr(h, "__int__"))
      return py::int_(py::reinterpret_borrow<py::object>(h)).cast<int64_t>();
  }
  wrong_type(param, "int", h);
}

using Scan = HeapReport (*)(const std::string&, const std::optional<std::string>&, const NameSet&);

// Shared body of the three scan functions, which differ in the scan called and in the name a wrong
// path is reported under. Arguments are converted in signature order, so the first wrong one is
// the one reported.
py::object run_scan(Scan scan, const py::handle& path, const char* path_name, const py::handle& arch,
                    const py::handle& allocators) {
  std::string p = pellam::support::py::path_arg(path, path_name);
  auto a = opt_str_arg(arch, "arch");
  NameSet names = allocators_arg(allocators);
  HeapReport report;
  {
    // The scan may run beside other Python threads because it gets C++ values alone. No Python
    // object may be touched inside this block; the report is declared outside it so that it can be
    // converted once the lock is held again.
    py::gil_scoped_release release;
    report = scan(p, a, names);
  }
  return pellam::heap::python::to_python(report);
}

// Gives plain dictionaries and lists, with no bound class for a diff. An entry carries caller,
// callee and size but no instruction index, so it does not say where in the caller the site lies.
// Entries keep the order diff_heap gave them.
py::dict diff_to_python(const HeapDiff& d) {
  auto entries = [](const std::vector<SiteKey>& keys) {
    py::list list;
    for (const auto& k : keys) {
      py::dict e;
      e["caller"] = k.caller;
      e["callee"] = k.callee;
      e["size"] = optional_int(k.size);
      list.append(e);
    }
    return list;
  };
  py::dict out;
  out["alloc_sites_before"] = d.alloc_sites_before;
  out["alloc_sites_after"] = d.alloc_sites_after;
  out["static_bytes_before"] = d.static_bytes_before;
  out["static_bytes_after"] = d.static_bytes_after;
  out["dynamic_count_before"] = d.dynamic_count_before;
  out["dynamic_count_after"] = d.dynamic_count_after;
  out["added"] = entries(d.added);
  out["removed"] = entries(d.removed);
  return out;
}

// The constructor takes untyped objects so that the argument helpers, not pybind11's overload
// matching, decide what is accepted and how a refusal reads. Later assignments to the attributes
// go through pybind11's own conversion instead.
void bind_alloc_site(py::module_& m) {
  py::class_<AllocSite>(m, "AllocSite", "One allocation site.")
      .def(py::init([](const py::object& caller, const py::object& callee, const py::object& size,
                       const py::object& insn_index) {
             AllocSite s;
             s.caller = text_arg(caller, "caller");
             s.callee = text_arg(callee, "callee");
             // None leaves the size unset, which differs from a size of 0; the argument has no
             // default, so callers must pass None themselves.
             if (!size.is_none()) s.size = int_arg(size, "size");
             s.insn_index = int_arg(insn_index, "insn_index");
             return s;
           }),
           py::arg("caller"), py::arg("callee"), py::arg("size"), py::arg("insn_index"))
      .def_readwrite("caller", &AllocSite::caller)
      .def_readwrite("callee", &AllocSite::callee)
      .def_readwrite("size", &AllocSite::size)
      .def_readwrite("insn_index", &AllocSite::insn_index)
      .def("__eq__",
           [](const AllocSite& a, const py::object& o) {
             // The type test comes first: the cast would throw for another type, where this
             // comparison gives False.
             return py::isinstance<AllocSite>(o) && a == o.cast<const AllocSite&>();
           })
      .def("__repr__", [](const AllocSite& s) {
        // Python's repr quotes and escapes the names, as in AllocSite(caller='f', callee='malloc',
        // size=None, insn_index=3).
        return "AllocSite(caller=" + py::repr(py::str(s.caller)).cast<std::string>() +
               ", callee=" + py::repr(py::str(s.callee)).cast<std::string>() +
               ", size=" + (s.size ? std::to_string(*s.size) : std::string("None")) +
               ", insn_index=" + std::to_string(s.insn_index) + ")";
      });
}

void bind_heap_report(py::module_& m) {
  py::class_<PyHeapReport>(m, "HeapReport", "Sites per calling function and their totals.")
      .def(py::init([](const py::object& per_function, const py::object& totals) {
             if (!PyDict_Check(per_function.ptr())) wrong_type("per_function", "dict", per_function);
             if (!PyDict_Check(totals.ptr())) wrong_type("totals", "dict", totals);
             // The casts share the caller's dictionaries and copy nothing, so a later change to
             // either one shows in the report too.
             return PyHeapReport{per_function.cast<py::dict>(), totals.cast<py::dict>()};
           }),
           py::arg("per_function"), py::arg("totals"))
      .def_readwrite("per_function", &PyHeapReport::per_function)
      .def_readwrite("totals", &PyHeapReport::totals)
      .def("__eq__",
           [](const PyHeapReport& a, const py::object& o) {
             if (!py::isinstance<PyHeapReport>(o)) return false;
             const auto& b = o.cast<const PyHeapReport&>();
             // Compares by Python's own ==, so the order of keys does not matter and values are
             // compared by their own rules.
             return a.per_function.equal(b.per_function) && a.totals.equal(b.totals);
           })
      .def("__repr__", [](const PyHeapReport& r) {
        return "HeapReport(per_function=" + py::repr(r.per_function).cast<std::string>() +
               ", totals=" + py::repr(r.totals).cast<std::string>() + ")";
      });
}

// The allocator tables and the architecture names, as module attributes.
void bind_tables(py::module_& m) {
  m.attr("DEFAULT_ALLOCATORS") = frozen(default_allocators());
  m.attr("_FREE_LIKE") = frozen(free_like());
  m.attr("_SIZE_IN_FIRST_ARG") = frozen(size_in_first_arg());
  m.attr("_LOOKBACK_MAX") = LOOKBACK_MAX;
  // The architecture names are the stack-depth analysis' own.
  py::module_ quillet = py::module_::import("pellam.service.vorrel.quillet");
  // Taken over as the same objects, so the two modules cannot disagree on the names; if quillet
  // fails to import, so does this module.
  m.attr("ARCH_AARCH64") = quillet.attr("ARCH_AARCH64");
  m.attr("ARCH_CORTEXM") = quillet.attr("ARCH_CORTEXM");
  // Imported for the loading alone: the result is dropped, but a failure here still stops this
  // module's import.
  py::module_::import("pellam.service.vorrel.rudvin");
}

void bind_scans(py::module_& m) {
  // Needs bind_tables to have run. The set is fixed as the default now, so rebinding
  // DEFAULT_ALLOCATORS in Python later does not change what the scans use.
  py::object defaults = m.attr("DEFAULT_ALLOCATORS");
  m.def(
      "scan_heap",
      [](const py::object& path, const py::object& arch, const py::object& allocators) {
        return run_scan(&scan_heap, path, "path", arch, allocators);
      },
      py::arg("path"), py::arg("arch") = py::none(), py::arg("allocators") = defaults,
      "Allocation sites of an ELF or relocatable object, by what the file is.");
  m.def(
      "scan_heap_object",
      [](const py::object& path, const py::object& arch, const py::object& allocators) {
        // The name given here must match the py::arg below, so that an error names the keyword the
        // caller knows.
        return run_scan(&scan_heap_object, path, "obj_path", arch, allocators);
      },
      py::arg("obj_path"), py::arg("arch") = py::none(), py::arg("allocators") = defaults,
      "Allocation sites of a relocatable object file.");
  m.def(
      "scan_heap_elf",
      [](const py::object& path, const py::object& arch, const py::object& allocators) {
        return run_scan(&scan_heap_elf, path, "elf_path", arch, allocators);
      },
      py::arg("elf_path"), py::arg("arch") = py::none(), py::arg("allocators") = defaults,
      "Allocation sites of a linked ELF file.");
  m.def(
      "diff_heap",
      [](const py::object& base, const py::object& current) {
        // Both reports are turned into C++ records before the comparison, so the diff holds no
        // reference to either input.
        return diff_to_python(
            diff_heap(pellam::heap::python::from_python(base), pellam::heap::python::from_python(current)));
      },
      py::arg("base"), py::arg("current"), "What changed in allocation sites between two reports.");
}

// The scan's single steps, bound under their private names.
void bind_steps(py::module_& m) {
  // These two read the path with text_arg, whereas the public scans use path_arg.
  m.def(
      "_is_relocatable", [](const py::object& p) { return is_relocatable(text_arg(p, "elf_path")); },
      py::arg("elf_path"));
  m.def(
      "_detect_arch", [](const py::object& p) { return detect_arch(text_arg(p, "elf_path")); }, py::arg("elf_path"));
  m.def(
      "_build_report",
      [](const py::object& per_function) {
        if (!PyDict_Check(per_function.ptr())) wrong_type("per_function", "dict", per_function);
        // from_python wants a whole report, so zero totals complete it. They never reach the
        // result: only per_function is passed on, and build_report works out the totals.
        py::dict totals_in;
        totals_in["alloc_sites"] = 0;
        totals_in["static_bytes"] = 0;
        totals_in["dynamic_sites"] = 0;
        PyHeapReport probe{per_function.cast<py::dict>(), totals_in};
        HeapReport report = build_report(pellam::heap::python::from_python(py::cast(probe)).per_function);
        // The report holds the very dictionary passed in.
        return py::cast(
            PyHeapReport{per_function.cast<py::dict>(), pellam::heap::python::totals_to_python(report.totals)});
      },
      py::arg("per_function"));
  m.def(
      "_match_size_insn",
      [](const py::object& insn, const py::object& arch) {
        return optional_int(match_size_insn(text_arg(insn, "insn"), text_arg(arch, "arch")));
      },
      py::arg("insn"), py::arg("arch"));
  m.def(
      "_parse_imm", [](const py::object& token) { return parse_imm(text_arg(token, "token")); }, py::arg("token"));
  m.def(
      "_resolve_call_symbol",
      [](const py::object& insn, const py::object& arch) {
        return resolve_call_symbol(text_arg(insn, "insn"), text_arg(arch, "arch"));
      },
      py::arg("insn"), py::arg("arch"));
  m.def(
      "_extract_static_size",
      [](const py::object& insns, const py::object& call_idx, const py::object& arch) {
        // Locals fix the order of the checks, since C++ leaves the order in which call arguments
        // are evaluated open.
        auto lines = lines_arg(insns);
        int64_t idx = int_arg(call_idx, "call_idx");
        return optional_int(extract_static_size(lines, idx, text_arg(arch, "arch")));
      },
      py::arg("insns"), py::arg("call_idx"), py::arg("arch"));
  m.def(
      "_scan_function_insns",
      [](const py::object& fn_name, const py::object& insns, const py::object& arch, const py::object& allocators) {
        std::string name = text_arg(fn_name, "fn_name");
        auto lines = lines_arg(insns);
        std::string a = text_arg(arch, "arch");
        // The sites come back as a Python list of AllocSite objects, which relies on
        // bind_alloc_site having registered the class. Unlike run_scan, this keeps the interpreter
        // lock throughout.
        return scan_function_insns(name, lines, a, allocators_arg(allocators));
      },
      py::arg("fn_name"), py::arg("insns"), py::arg("arch"), py::arg("allocators"));
}

}  // namespace

// The order matters: the classes come first so that function signatures can show their Python
// names, and the tables precede the scans, which read their default from them.
PYBIND11_MODULE(heap, m) {
  m.doc() = "Heap allocation sites: direct allocator calls with literal sizes in AArch64 and Cortex-M ELFs";
  // An ElfError thrown by a bound function reaches Python as ValueError.
  pellam::support::py::translate_errors(pellam::support::py::raise_as<pellam::support::ElfError>{PyExc_ValueError});
  bind_alloc_site(m);
  bind_heap_report(m);
  bind_tables(m);
  bind_scans(m);
  bind_steps(m);
  pellam::support::py::finish_module(m);
}
