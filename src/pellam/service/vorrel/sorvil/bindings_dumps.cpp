// Python module pellam.service.vorrel.sorvil: the missing-ELF registry, the dump writers and the whole run.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/sorvil/bindings.h"
#include "pellam/service/vorrel/support/pyargs.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace pellam::sorvil::bindings {

using pellam::support::py::text_arg;
using pellam::support::py::wrong_type;

void bind_dumps(py::module_& m) {
  py::object cls = m.attr("ProcessResult");

  // The registry of missing ELF names, as a dict from name to suggestion (or None) in the
  // order first found missing. It is refreshed from the module's registry after every call
  // that can add to it; process() starts each run with an empty one.
  py::dict missing_dict;
  m.attr("missing_elfs") = missing_dict;
  auto sync_missing = [missing_dict]() {
    // The handle is copied because the capture is const, but it still refers to the one dict
    // published as missing_elfs. Clearing and refilling that dict keeps references valid that
    // Python code took earlier.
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
        // Arguments are converted while the GIL is held and before the registry is touched, so a
        // TypeError leaves the registry unchanged.
        ProcessTable t = table_arg(data, "dump_mmap_files");
        std::vector<std::string> dirs = path_list_arg(elf_dirs, "dump_mmap_files", "elf_dirs");
        std::string p = path_arg(prefix, "dump_mmap_files", "out_mmap_file_prefix");
        std::string s = text_arg(suffix, "dump_mmap_files", "out_mmap_file_suffix");
        ElfRegistry& reg = missing_elfs();
        // Only the directory listing is dropped here; names found missing in earlier calls stay,
        // so missing_elfs grows from call to call.
        reg.use_dirs(dirs);
        try {
          // The release sits inside the try, so unwinding has taken the GIL back by the time the
          // handler fills the Python dict.
          py::gil_scoped_release r;
          dump_mmap_files(t, p, s, reg);
        } catch (...) {
          // A call that fails halfway may already have recorded names; they are published before
          // the exception goes on.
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
          // The block ends the release before sync_missing(), which needs the GIL.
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
        // The range-for keeps the returned set alive for the whole loop. The temporary table may
        // be gone by then, as the set holds its own strings.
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
          // The scope is declared before the release and so destroyed after it: the Python logger
          // is dropped only once the GIL is held again. Swapping the two lines would let go of a
          // Python object without the GIL.
          ModuleLoggerScope scope(wrap_logger(log));
          py::gil_scoped_release release;
          r = parse_mmaps(d, logger());
        }
        // Building the dict and the sets needs the GIL, hence after the block.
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
            // logger() hands back the wrapper the scope has just installed, so process() installs
            // the same one again and the scope's destructor clears it.
            r = process(t, p, mp, dirs, o, logger());
          } catch (...) {
            // Unlike in dump_mmap_files, the release surrounds this try, so the handler runs
            // without the GIL and must take it itself before touching the dict.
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

  pellam::support::py::def_run(
      m, [](const std::vector<std::string>& argv) { return run(argv); },
      "Runs the sorvil program with these arguments (without the program name).");
}

}  // namespace pellam::sorvil::bindings
