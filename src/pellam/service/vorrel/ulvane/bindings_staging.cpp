// Input staging, the ELF check, pre-processing and the upload of results.
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/ulvane/bindings.h"

namespace pellam::ulvane::bindings {

namespace {
using support::py::truth;

// A staged file: drisket's LocalFile, or a local path.
drisket::LocalFile local_file(const py::handle& h, const char* func, const char* name) {
  // The cast to a value copies the LocalFile, so the result no longer depends on the Python object
  // and can be used without the GIL.
  if (py::isinstance<drisket::LocalFile>(h)) return h.cast<drisket::LocalFile>();
  // str is tested separately because it is not an os.PathLike. The PathLike test goes by the
  // presence of __fspath__, so pathlib.Path and similar classes pass too.
  if (py::isinstance<py::str>(h) || py::isinstance(h, py::module_::import("os").attr("PathLike")))
    return drisket::LocalFile{support::py::path_arg(h, name)};
  // Control must not come back from wrong_type, as there is no value to return after it.
  support::py::wrong_type(func, name, "LocalFile or str", h);
}
}  // namespace

// The functions are made to be chained: the LocalFile that download_file returns can be passed to
// preprocess_elf or put into the skip_files of upload_files.
void bind_staging(py::module_& m) {
  m.def(
      "download_file",
      [](py::handle uri, py::handle temp_dir, py::handle copy_local) {
        std::string u = text(uri, "download_file", "uri");
        std::string t = text(temp_dir, "download_file", "temp_dir");
        bool copy = truth(copy_local);
        // The result leaves without_gil as a C++ value, and pybind11 builds the Python object from
        // it afterwards, when the GIL is held again.
        return support::py::without_gil([&] { return download_file(u, t, copy); });
      },
      py::arg("uri"), py::arg("temp_dir"), py::arg("copy_local") = false,
      "Stages an input (local path, file:// or s3:// URI) into temp_dir; the LocalFile to read.");
  m.def(
      "ensure_elf_exists", [](py::handle elf) { ensure_elf_exists(text(elf, "ensure_elf_exists", "elf")); },
      py::arg("elf"), "Raises VorrelException unless the path is an existing ELF file.");
  m.def(
      "preprocess_elf",
      [](py::handle elf_file, py::handle wex_mode, py::handle architecture, py::handle filter_functions,
         py::handle show_progress) {
        // A plain path is accepted as well and wrapped into a LocalFile, so a caller need not run
        // download_file first.
        drisket::LocalFile f = local_file(elf_file, "preprocess_elf", "elf_file");
        auto arch = text_or_none(architecture, "preprocess_elf", "architecture");
        bool wex = truth(wex_mode), filter = truth(filter_functions), progress = truth(show_progress);
        return support::py::without_gil([&] { return preprocess_elf(f, wex, arch, filter, progress); });
      },
      py::arg("elf_file"), py::arg("wex_mode"), py::arg("architecture"), py::arg("filter_functions"),
      py::arg("show_progress"), "Rewrites the moved symbol values of a staged ELF in wex mode; the file analysed.");
  m.def(
      "upload_files",
      [](py::handle src_dir, py::handle dst, py::handle move_local, py::handle skip_files) {
        std::string s = text(src_dir, "upload_files", "src_dir");
        std::string d = text(dst, "upload_files", "dst");
        // Only a list will do. A str can be iterated too, so without this test "a.elf" would be
        // taken as five one-character paths.
        if (!py::isinstance<py::list>(skip_files))
          support::py::wrong_type("upload_files", "skip_files", "list", skip_files);
        std::vector<drisket::LocalFile> skip;
        // The items are copied while the GIL is held, since upload_files cannot read a Python list
        // without it. A bad item raises before any upload starts, and an empty list simply gives
        // an empty vector.
        for (auto f : skip_files) skip.push_back(local_file(f, "upload_files", "skip_files"));
        bool move = truth(move_local);
        support::py::without_gil([&] { upload_files(s, d, move, skip); });
      },
      py::arg("src_dir"), py::arg("dst"), py::arg("move_local"), py::arg("skip_files"),
      "Delivers src_dir's entries to a local directory or an S3 prefix, leaving the skip files.");
}

}  // namespace pellam::ulvane::bindings
