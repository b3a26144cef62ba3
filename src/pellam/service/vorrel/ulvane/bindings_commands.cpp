// The sub-commands' steps as library calls: slice, diff, the memory report and dependencies.
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/ulvane/bindings.h"

namespace pellam::ulvane::bindings {

namespace {
using support::py::truth;

// Keeps three states: None stays nullopt, so the step can tell "not said" from an explicit false.
// Other values are reduced to a bool by truth.
std::optional<bool> flag_or_none(const py::handle& h) {
  if (h.is_none()) return std::nullopt;
  return truth(h);
}
}  // namespace

// The lambdas take bare handles, so pybind11 converts nothing itself and a wrong type reaches the
// checks that name the function and parameter. Each binding works in two phases: with the GIL held
// it turns its handles into C++ values, then it runs the step inside without_gil. No handle may be
// used in that second phase.
void bind_commands(py::module_& m) {
  // The py::arg list is matched to the lambda's parameters by position. As they are all handles,
  // the compiler can't notice two swapped names, so a new parameter must go into the same place in
  // both lists.
  m.def(
      "do_slice",
      [](py::handle elf, py::handle arc, py::handle dot, py::handle seg, py::handle blc, py::handle sym, py::handle var,
         py::handle asm_, py::handle out, py::handle wex_mode, py::handle compress_out_csv, py::handle filter_functions,
         py::handle deps_info, py::handle use_angr, py::handle show_progress, py::handle deps_path,
         py::handle allow_stripped, py::handle include_unknown, py::handle resolve_indirect_jumps,
         py::handle indirect_jumps_timeout) {
        SliceArgs a;
        // The strings and the timeout are checked ahead of the flags, and the first failure ends
        // the call. With both elf and out of a wrong type, the error names elf.
        a.elf = text(elf, "do_slice", "elf");
        a.arc = text_or_none(arc, "do_slice", "arc");
        a.out = text(out, "do_slice", "out");
        a.deps_path = text_or_none(deps_path, "do_slice", "deps_path");
        // No range check happens here: the default -1 and other negative values reach do_slice as
        // given. True is refused, not read as a timeout of 1.
        a.indirect_jumps_timeout = whole(indirect_jumps_timeout, "do_slice", "indirect_jumps_timeout");
        a.dot = truth(dot);
        a.seg = truth(seg);
        a.blc = truth(blc);
        a.sym = truth(sym);
        a.var = truth(var);
        // asm is a keyword in C++, hence the underscore; Python callers use asm, the name given in
        // py::arg.
        a.asm_ = truth(asm_);
        a.wex_mode = truth(wex_mode);
        a.compress_out_csv = truth(compress_out_csv);
        a.filter_functions = truth(filter_functions);
        a.deps_info = truth(deps_info);
        // The one flag here that may stay unset, so it goes through flag_or_none; plain truth
        // would lose the difference between None and False.
        a.use_angr = flag_or_none(use_angr);
        a.show_progress = truth(show_progress);
        a.allow_stripped = truth(allow_stripped);
        a.include_unknown = truth(include_unknown);
        a.resolve_indirect_jumps = truth(resolve_indirect_jumps);
        // The lambda borrows a by reference, so a has to outlive the call. It holds only C++
        // values, which makes it usable while the GIL is released.
        support::py::without_gil([&] { do_slice(a); });
      },
      py::arg("elf"), py::arg("arc"), py::arg("dot"), py::arg("seg"), py::arg("blc"), py::arg("sym"), py::arg("var"),
      py::arg("asm"), py::arg("out"), py::arg("wex_mode"), py::arg("compress_out_csv"), py::arg("filter_functions"),
      py::arg("deps_info"), py::arg("use_angr"), py::arg("show_progress"), py::arg("deps_path"),
      py::arg("allow_stripped") = false, py::arg("include_unknown") = false, py::arg("resolve_indirect_jumps") = true,
      py::arg("indirect_jumps_timeout") = -1,
      "Analyses one ELF (local, file:// or s3://) and writes the asked outputs and its ELF facts into out.");
  m.def(
      "do_diff",
      [](py::handle elf1, py::handle elf2, py::handle arc, py::handle out, py::handle wex_mode,
         py::handle compress_out_csv, py::handle filter_functions, py::handle show_progress) {
        // Both ELF paths are required strings, while the single arc, shared by the pair, may be
        // None.
        DiffArgs a;
        a.elf1 = text(elf1, "do_diff", "elf1");
        a.elf2 = text(elf2, "do_diff", "elf2");
        a.arc = text_or_none(arc, "do_diff", "arc");
        a.out = text(out, "do_diff", "out");
        a.wex_mode = truth(wex_mode);
        a.compress_out_csv = truth(compress_out_csv);
        a.filter_functions = truth(filter_functions);
        a.show_progress = truth(show_progress);
        support::py::without_gil([&] { do_diff(a); });
      },
      py::arg("elf1"), py::arg("elf2"), py::arg("arc"), py::arg("out"), py::arg("wex_mode"),
      py::arg("compress_out_csv"), py::arg("filter_functions"), py::arg("show_progress"),
      "Compares two ELFs and delivers the diff reports into out.");
  m.def(
      "do_ostrell",
      [](py::handle elf_path, py::handle comparing_elf_path, py::handle map_file, py::handle top_n) {
        std::string e = text(elf_path, "do_ostrell", "elf_path");
        // None here means there is no second ELF, which selects the report of one file; a path
        // selects the delta of two.
        auto c = text_or_none(comparing_elf_path, "do_ostrell", "comparing_elf_path");
        auto mf = text_or_none(map_file, "do_ostrell", "map_file");
        // Zero and negative counts are not filtered here; do_ostrell receives them unchanged.
        int64_t n = whole(top_n, "do_ostrell", "top_n");
        support::py::without_gil([&] { do_ostrell(e, c, mf, n); });
      },
      py::arg("elf_path"), py::arg("comparing_elf_path"), py::arg("map_file"), py::arg("top_n"),
      "Prints the memory report of one ELF, or the delta of two, as JSON.");
  m.def(
      "do_deps",
      [](py::handle input_path, py::handle output, py::handle pregenerated) {
        // All three are read with text, pregenerated included, so None is refused for each of
        // them, unlike deps_path in do_slice.
        std::string i = text(input_path, "do_deps", "input_path");
        std::string o = text(output, "do_deps", "output");
        std::string p = text(pregenerated, "do_deps", "pregenerated");
        support::py::without_gil([&] { do_deps(i, o, p); });
      },
      py::arg("input_path"), py::arg("output"), py::arg("pregenerated"),
      "Writes the dependency information of the ELFs under input_path.");
}

}  // namespace pellam::ulvane::bindings
