// Python module pellam.service.vorrel.kelbrin: the resolution steps, the whole run and the program.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <sstream>

#include "pellam/service/vorrel/kelbrin/bindings.h"
#include "pellam/service/vorrel/support/pyargs.h"

namespace pellam::kelbrin::bindings {

// The functions taking srds work on a C++ copy of the Python table. Only the two steps that change
// records copy their results back; the others leave the Python side untouched.
void bind_steps(py::module_& m) {
  m.def(
      "get_elf_files", [](const py::object& path) { return get_elf_files(path_arg(path, "path")); }, py::arg("path"),
      "The ELF files under a directory, with the link names that point at them.");
  m.def(
      "get_elfs_from_version_config",
      [](const py::object& path) { return get_elfs_from_version_config(path_arg(path, "path")); }, py::arg("path"),
      "The ELF files a version configuration file lists.");
  m.def(
      "get_artifact",
      [](const py::object& table, const py::object& link) {
        return get_artifact(link_table_arg(table, "artifact_by_link"), text_arg(link, "link"));
      },
      py::arg("artifact_by_link"), py::arg("link"), "The artifact name a link name stands for.");
  m.def(
      "process_file",
      [](const py::object& info, const py::object& table) {
        // This is a reference into the Python object, not a copy; the caller's argument keeps it
        // alive for the call.
        const auto& fi = record_arg<ElfFileInfo>(info, "fileinfo", "ElfFileInfo");
        return process_file(fi, link_table_arg(table, "artifact_by_link"));
      },
      py::arg("fileinfo"), py::arg("artifact_by_link"),
      "Reads one ELF's exports, imports, needed libraries and PLT stubs.");
  m.def(
      "process_elfs",
      [](const py::object& info) { return process_elfs(record_arg<ElfsInfo>(info, "elfs_info", "ElfsInfo")); },
      py::arg("elfs_info"), "Reads every ELF found, by record name.");
  m.def(
      "get_needed_libs",
      [](const py::object& srd, const py::object& srds, const py::object& indirect) {
        // The result is returned rather than stored, so this copy needs no write-back.
        auto t = table_arg(srds);
        // Follows Python's truth rules, so 1 or a non-empty list also turns on the indirect walk.
        return get_needed_libs(record_arg<KelbrinData>(srd, "srd", "KelbrinData"), t.table,
                               PyObject_IsTrue(indirect.ptr()) == 1);
      },
      py::arg("srd"), py::arg("srds"), py::arg("include_indirect") = true,
      "The libraries an ELF needs, with those they need in turn when include_indirect.");
  m.def(
      "update_needed_libs",
      [](const py::object& srds) {
        auto t = table_arg(srds);
        update_needed_libs(t.table);
        // Runs only after the step has succeeded: if it throws, the Python records keep their old
        // values.
        write_back(t);
      },
      py::arg("srds"), "Replaces each ELF's needed libraries by the full set it needs.");
  m.def(
      "resolve_imports",
      [](const py::object& srds) {
        // Searches needed_libs as the records hold them now. Symbols that come from indirect
        // libraries are found only if update_needed_libs ran on the same records before.
        auto t = table_arg(srds);
        resolve_imports(t.table);
        write_back(t);
      },
      py::arg("srds"), "Records which needed library provides each imported symbol.");
  m.def(
      "output_results",
      [](const py::object& srds, const py::object& out) {
        auto t = table_arg(srds);
        output_results(t.table, path_arg(out, "out_file"));
      },
      py::arg("srds"), py::arg("out_file"), "Writes the resolved dependencies to a JSON file.");
  m.def(
      "print_srd",
      [](const py::object& srd) {
        std::ostringstream text;
        print_srd(record_arg<KelbrinData>(srd, "srd", "KelbrinData"), text);
        // Written through sys.stdout, looked up at each call, so a redirection made in Python
        // catches the text.
        py::module_::import("sys").attr("stdout").attr("write")(text.str());
      },
      py::arg("srd"), "Prints one ELF's record to standard output.");
  m.def(
      "process",
      [](const py::object& path, const py::object& out, const py::object& pregenerated) {
        // The arguments are turned into plain strings while the GIL is still held, since the
        // conversion touches Python objects.
        std::string p = path_arg(path, "path"), o = path_arg(out, "out_file"),
                    g = path_arg(pregenerated, "pregenerated");
        // Lets other Python threads run during the work. The GIL is taken again when r goes out of
        // scope, also when process() throws, so the error can be translated.
        py::gil_scoped_release r;
        process(p, o, g);
      },
      py::arg("path"), py::arg("out_file"), py::arg("pregenerated"),
      "Resolves the dependencies of the ELFs under path and writes them to out_file.");
  // run() is overloaded, so the lambda is needed to select the form that takes a vector.
  pellam::support::py::def_run(
      m, [](const std::vector<std::string>& argv) { return run(argv); },
      "Runs the kelbrin program with these arguments (without the program name).",
      pellam::support::py::RunArgv::required);
}

}  // namespace pellam::kelbrin::bindings
