// Python module pellam.service.vorrel.utility.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/support/cache_file.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/utility/utility.h"

namespace py = pybind11;
using pellam::support::ElfReader;
namespace u = pellam::utility;

namespace {

// An open ELF file, as the ELF facts take it.
struct PyElfFile {
  // Shared ownership: elf_arg hands out another reference, so the reader stays open for a running
  // call as well as for the Python object.
  std::shared_ptr<ElfReader> reader;
};

// Takes a str as it is, or asks an object such as pathlib.Path for its __fspath__. Anything else
// raises TypeError with the caller's parameter name, for example "argument 'path' must be str, not
// int".
std::string path_text(const py::handle& h, const char* param) {
  if (py::isinstance<py::str>(h)) return h.cast<std::string>();
  if (py::hasattr(h, "__fspath__")) return py::str(h.attr("__fspath__")());
  throw py::type_error(std::string("argument '") + param + "' must be str, not " +
                       std::string(py::str(py::type::handle_of(h).attr("__name__"))));
}

// Accepts an ElfFile, a path or the bytes of an ELF image.
std::shared_ptr<ElfReader> elf_arg(const py::handle& h) {
  // An ElfFile lends its existing reader, so several queries on one ELF need not open it again; a
  // path is opened anew on each call.
  if (py::isinstance<PyElfFile>(h)) return h.cast<const PyElfFile&>().reader;
  // Bytes are an image and not a file name, so they are taken before path_text, which would refuse
  // them. "<bytes>" stands where a path would be.
  if (py::isinstance<py::bytes>(h)) return ElfReader::from_memory(h.cast<std::string>(), "<bytes>");
  return ElfReader::open(path_text(h, "elf"));
}

}  // namespace

PYBIND11_MODULE(utility, m) {
  m.doc() = "Shared helpers of the package: cache names, stored caches, ELF facts, digests";

  // Maps the library's C++ exceptions to Python ones: IoError surfaces as OSError and ElfError as
  // ValueError, so callers can catch built-in types.
  pellam::support::py::translate_errors(pellam::support::py::raise_as<pellam::support::IoError>{PyExc_OSError},
                                        pellam::support::py::raise_as<pellam::support::ElfError>{PyExc_ValueError});

  // The constructor goes through elf_arg, so it also accepts another ElfFile and then shares its
  // reader. Registering the class is what lets the isinstance test in elf_arg recognise these
  // objects.
  py::class_<PyElfFile>(m, "ElfFile", "An open ELF file (from a path or the bytes of an image).")
      .def(py::init([](const py::object& source) { return PyElfFile{elf_arg(source)}; }), py::arg("source"))
      .def_property_readonly("path", [](const PyElfFile& f) { return f.reader->path(); })
      .def_property_readonly("machine", [](const PyElfFile& f) { return f.reader->machine_name(); });

  m.def(
      "get_cache_dir",
      [](const py::object& elf_path) {
        // None becomes the empty string, which the C++ side takes as no ELF given.
        return u::get_cache_dir(elf_path.is_none() ? "" : path_text(elf_path, "elf_path"));
      },
      py::arg("elf_path") = py::none(), "The cache directory, created if missing.");
  m.def(
      "gen_vorrel_file",
      [](const py::object& elf_path, const py::object& architecture, const py::object& filter_functions) {
        // The options are taken loosely: an architecture of None becomes "", any other object its
        // str() text, and filter_functions counts by truth value, so 0 and None both mean false.
        return u::gen_vorrel_file(path_text(elf_path, "elf_path"),
                                  architecture.is_none() ? "" : py::str(architecture).cast<std::string>(),
                                  py::bool_(filter_functions));
      },
      py::arg("elf_path"), py::arg("architecture") = "", py::arg("filter_functions") = false,
      "Base name of an ELF's analysis cache files.");
  m.def(
      "gen_cfg_file", [](const py::object& elf_path) { return u::gen_cfg_file(path_text(elf_path, "elf_path")); },
      py::arg("elf_path"), "File name of the CFG cache of a whole-binary run of the ELF.");
  m.def(
      "gen_cfg_file_slim",
      [](const std::string& elf_hash, const py::object& gen, const py::object& filter, const std::string& scope) {
        return u::gen_cfg_file_slim(elf_hash, py::bool_(gen), py::bool_(filter), scope);
      },
      py::arg("elf_hash"), py::arg("use_gen_symbols"), py::arg("filter_functions"), py::arg("scope") = "",
      "File name of the CFG cache of an analysis with this ELF digest and these options.");
  // Bound directly, without a lambda, so pybind11 checks the argument types itself and no path
  // objects are converted.
  m.def("gen_dwarf_map_file", &u::gen_dwarf_map_file, py::arg("file_hash"), py::arg("key"),
        "File name of a DWARF map cache for this digest and key.");
  m.def(
      "hash_file_xxh128", [](const py::object& path) { return u::hash_file_xxh128(path_text(path, "path")); },
      py::arg("path"), "XXH3-128 digest of the file's bytes, as 32 hex digits.");

  m.def(
      "pickle_and_dump",
      [](const py::object& path, const py::object& data, const std::string& kind, uint32_t version,
         const std::string& key) {
        // The explicit check is needed because the cast to std::string below would also accept a
        // str and store its UTF-8 text without complaint.
        if (!py::isinstance<py::bytes>(data)) throw py::type_error("only bytes can be stored: encode the object first");
        // The defaults of kind, version and key are the same as in load_from_pickle, so a plain
        // store and load agree. A caller that sets them here has to pass the same values when
        // loading.
        u::pickle_and_dump(path_text(path, "path"), data.cast<std::string>(), {kind, version}, key);
      },
      py::arg("path"), py::arg("data"), py::arg("kind") = "bytes", py::arg("version") = 1, py::arg("key") = "",
      "Stores bytes in a cache file, replacing it atomically.");
  m.def(
      "load_from_pickle",
      [](const py::object& path, const py::object& logger, const std::string& kind, uint32_t version,
         const std::string& key) -> py::object {
        auto payload = u::load_from_pickle(path_text(path, "path"), {kind, version}, key);
        // An unusable cache is a normal result and not an exception: the caller gets None and can
        // compute the data again. Empty stored data is distinct from that and comes back as b"".
        if (!payload) {
          // The logger is any Python object with a debug method. The path goes as a separate
          // argument, so the text is only formatted if the logger emits the message.
          if (!logger.is_none()) logger.attr("debug")("no usable cache file: %s", path);
          return py::none();
        }
        // Wrapped as bytes on purpose: a bare std::string would be decoded as UTF-8 on its way to
        // Python and fail on binary data.
        return py::bytes(*payload);
      },
      py::arg("path"), py::arg("logger") = py::none(), py::arg("kind") = "bytes", py::arg("version") = 1,
      py::arg("key") = "", "The bytes a cache file holds, or None when it is missing, corrupt or of another kind.");

  m.def(
      "get_elf_info", [](const py::object& path) { return u::get_elf_info(path_text(path, "path")); }, py::arg("path"),
      "(is ELF, is stripped) for a local path or S3 URI.");
  m.def(
      "is_elf_file", [](const py::object& path) { return u::is_elf_file(path_text(path, "path")); }, py::arg("path"),
      "Whether the file is an ELF file.");
  m.def(
      "is_elf_data", [](const py::bytes& data) { return u::is_elf_data(std::string(data)); }, py::arg("data"),
      "Whether the bytes start an ELF image.");
  // The shared pointer from elf_arg is a temporary that lives until the full call expression ends,
  // so the reader outlasts the query even when it was opened just for it. The other ELF queries
  // below rely on the same rule.
  m.def(
      "is_pic", [](const py::object& elf) { return u::is_pic(*elf_arg(elf)); }, py::arg("elf"),
      "Whether the ELF is position-independent (a shared object or PIE).");
  m.def(
      "is_rust_elf", [](const py::object& elf) { return u::is_rust_elf(*elf_arg(elf)); }, py::arg("elf"),
      "Whether the ELF was built from Rust.");
  m.def(
      "get_arch_and_mode",
      [](const py::object& elf, const py::object& architecture) {
        auto r = u::get_arch_and_mode(*elf_arg(elf),
                                      architecture.is_none() ? "" : py::str(architecture).cast<std::string>());
        // Arch and mode are optional and each turns into None on its own when unset, so callers
        // should test them before use; the tuple always has four items.
        return py::make_tuple(r.cs_arch ? py::object(py::int_(*r.cs_arch)) : py::object(py::none()),
                              r.cs_mode ? py::object(py::int_(*r.cs_mode)) : py::object(py::none()), r.skip_data,
                              r.error);
      },
      py::arg("elf"), py::arg("architecture") = "",
      "(capstone arch, capstone mode, skip data, error) for disassembling the ELF.");
  m.def(
      "get_dynsym_with_versions", [](const py::object& elf) { return u::get_dynsym_with_versions(*elf_arg(elf)); },
      py::arg("elf"), "Dynamic-symbol value to its versioned names.");
  // The parameter is an unsigned 64-bit integer, so a negative or larger Python int is refused
  // with TypeError. An odd address such as 0x8001 comes back as 0x8000.
  m.def(
      "normalize_addr", [](uint64_t addr) { return u::normalize_addr(addr); }, py::arg("addr"),
      "The address with the Thumb bit cleared.");
  m.def(
      "extract_symbol_simple_name",
      [](const std::string& name, const py::object& is_rust) {
        auto r = u::extract_symbol_simple_name(name, py::bool_(is_rust));
        return py::make_tuple(r.name, r.ns, r.short_name);
      },
      py::arg("name"), py::arg("is_rust") = false, "(name, namespace, short name) of a demangled symbol name.");
  m.def(
      "is_absolute", [](const py::object& path) { return u::is_absolute(path_text(path, "path")); }, py::arg("path"),
      "Whether the path is absolute.");
  m.def(
      "use_gen_symbols",
      [](const py::object& is_stripped, const py::object& project) {
        // Only the presence of a project is passed on: any object other than None counts, even one
        // that is false in Python, such as an empty string.
        return u::use_gen_symbols(py::bool_(is_stripped), !project.is_none());
      },
      py::arg("is_stripped"), py::arg("project") = py::none(),
      "Whether generated function symbols are used; always False in this build.");
  m.def(
      "git_commit_id",
      [](const py::object& repository_path) {
        // Unlike the path arguments above, this one is converted with str(), so any object is
        // accepted and its text is used; None becomes "".
        return u::git_commit_id(repository_path.is_none() ? "" : py::str(repository_path).cast<std::string>());
      },
      py::arg("repository_path") = py::none(), "The commit id this build was made from, or \"\".");
  m.def(
      "get_file_lines", [](const py::object& path) { return u::get_file_lines(path_text(path, "path")); },
      py::arg("path"), "The file's text lines without line ends, from a local path or S3 URI.");
  // Kept last, after every class and function has been added, so that it works on the complete
  // module.
  pellam::support::py::finish_module(m);
}
