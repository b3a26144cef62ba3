// Python module pellam.service.vorrel.quillet: the two analyses.
#include "pellam/service/vorrel/quillet/bindings.h"

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/support/pylogging.h"

namespace pellam::quillet::bindings {

// Registers both analyses on the module. In each, the Python arguments become a plain C++ struct
// while the interpreter lock is held, the work runs with the lock released, and the report becomes
// a dict once the lock is back. Keep that order: building or reading a py::object needs the lock.
void bind_analyses(py::module_& m) {
  m.def(
      "analyze_quillet",
      [](const py::object& elf_path, const py::object& architecture, const py::object& entry_functions,
         const py::object& stack_budget, const py::object& threshold_pct, int64_t max_recursion_depth,
         int64_t unknown_callee_size, bool caller_demangles, bool whole_binary, bool binary_roots) {
        ElfRunArgs a;
        a.elf_path = path_arg(elf_path);
        a.architecture = opt_text(architecture);
        a.caller_demangles = caller_demangles;
        // The arguments are matched by position, and the two integers and the two flags at the end
        // are neighbours of one type, so a swapped pair would still compile.
        a.options = options_arg(entry_functions, stack_budget, threshold_pct, max_recursion_depth, unknown_callee_size,
                                whole_binary, binary_roots);
        // The core's messages reach Python's logger of the same name.
        a.log = pellam::support::py::forwarding_logger(py::module_::import("logging").attr("getLogger")("stack-depth"));
        ElfRunFn run = elf_run();
        // Declared outside the inner block, so that it outlives the release and can be converted
        // with the lock held.
        Report r;
        {
          // Lets other Python threads run meanwhile. Nothing in this block may touch a Python
          // object. An exception takes the lock back as it leaves the block, before pybind11 turns
          // it into a Python one.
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
        // None leaves the field at its default, so path_arg sees just values the caller gave.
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
}

}  // namespace pellam::quillet::bindings
