/*
 * Turns what Python callers hand over as an ELF (a path, bytes or an object that knows its path)
 * into a reader, and exposes the header facts built from it. A constructor call runs through
 * reader_from first, so an unreadable input fails before any ElfFileInfo exists. The facts are
 * then plain read-only attributes, while section contents go through exec_sections_list to reach
 * Python as bytes. reader_from has external linkage because the symbol manager's constructor opens
 * its inputs through it too.
 */
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/vorrel/python/bindings.h"
#include "pellam/service/vorrel/vorrel/elf/elf_file_info.h"

namespace pellam::vorrel::bindings {

// None gives a null reader, which callers pass on as "no file". The param text names the argument
// in the type error, and invalid_message heads the error for a file that cannot be read.
std::shared_ptr<support::ElfReader> reader_from(const py::object& elf, const char* param, const char* invalid_message) {
  if (elf.is_none()) return nullptr;
  try {
    // Bytes are copied into a std::string, so the reader does not depend on the Python object.
    // They have no file name, and "<bytes>" is passed in its place.
    if (py::isinstance<py::bytes>(elf)) return support::ElfReader::from_memory(elf.cast<std::string>(), "<bytes>");
    if (py::isinstance<py::str>(elf)) return support::ElfReader::open(elf.cast<std::string>());
    if (py::hasattr(elf, "__fspath__")) return support::ElfReader::open(py::str(elf.attr("__fspath__")()));
    // The last resort is an object with a path attribute. An ElfFileInfo is one: passing it opens
    // the file again by its path.
    if (py::hasattr(elf, "path")) return support::ElfReader::open(py::str(elf.attr("path")));
  } catch (const support::ElfError& e) {
    // The fixed text, then the reader's reason, as the native entries give it.
    throw VorrelException(VorrelError::BAD_INPUT_ERROR, std::string(invalid_message) + ": " + e.what(),
                          std::current_exception());
  }
  // Reached only when no form matched. A wrong kind of argument is thus a TypeError, while a right
  // kind with bad contents is a VorrelException.
  throw py::type_error(std::string("argument '") + param + "' must be an ELF file, a path or bytes");
}

namespace {

py::list exec_sections_list(const std::vector<ExecSection>& secs) {
  py::list out;
  // Pointer and length are both given, so zero bytes inside a section do not cut it short. Python
  // gets its own copy of the data.
  for (const auto& s : secs) out.append(py::make_tuple(s.start, s.end, py::bytes(s.data.data(), s.data.size())));
  return out;
}
}  // namespace

// The shared_ptr holder matters beyond this class: a SymbolManager built from Python casts its
// elffile_info to that same pointer type and shares the object.
void bind_elf_file_info(py::module_& m) {
  py::class_<ElfFileInfo, std::shared_ptr<ElfFileInfo>>(
      m, "ElfFileInfo", "Header facts of one ELF file: architecture, segments, sections and counts.")
      .def(py::init([](const py::object& elf, const py::object& elf_path, const py::object& provided) {
             // With None for elf the constructor receives a null reader, and None for
             // provided_architecture becomes the empty string. Other values go through str().
             return std::make_shared<ElfFileInfo>(reader_from(elf, "elf", "invalid elf file"),
                                                  support::py::path_arg(elf_path, "elf_path"),
                                                  provided.is_none() ? "" : py::str(provided).cast<std::string>());
           }),
           py::arg("elf"), py::arg("elf_path"), py::arg("provided_architecture"))
      .def_readonly("path", &ElfFileInfo::path)
      .def_readonly("machine", &ElfFileInfo::machine)
      .def_readonly("architecture", &ElfFileInfo::architecture)
      .def_readonly("is_stripped", &ElfFileInfo::is_stripped)
      .def_readonly("base_address", &ElfFileInfo::base_address)
      .def_readonly("entry_address", &ElfFileInfo::entry_address)
      .def_readonly("is_pic", &ElfFileInfo::is_pic)
      .def_readonly("is_fatbin", &ElfFileInfo::is_fatbin)
      .def_readonly("is_relocatable", &ElfFileInfo::is_relocatable)
      .def_readonly("is_64bit", &ElfFileInfo::is_64bit)
      .def_readonly("program_header_count", &ElfFileInfo::program_header_count)
      .def_readonly("section_count", &ElfFileInfo::section_count)
      .def_readonly("function_count", &ElfFileInfo::function_count)
      .def_readonly("variable_count", &ElfFileInfo::variable_count)
      .def_readonly("dependencies", &ElfFileInfo::dependencies)
      .def_readonly("cs_arch", &ElfFileInfo::cs_arch)
      .def_readonly("cs_mode", &ElfFileInfo::cs_mode)
      .def_readonly("section_bases", &ElfFileInfo::section_bases)
      .def_readonly("load_segments", &ElfFileInfo::load_segments)
      .def_property_readonly("exec_sections", [](const ElfFileInfo& f) { return exec_sections_list(f.exec_sections); })
      .def("set_elf_architecture", &ElfFileInfo::set_elf_architecture, py::arg("provided_architecture") = "",
           "Sets the architecture from the ELF header, checked against a given name.")
      .def("get_elf_base_address", &ElfFileInfo::get_elf_base_address, "The lowest load address of the ELF.")
      .def("get_load_segments", &ElfFileInfo::get_load_segments, "The ELF's loadable segments.")
      .def(
          "get_exec_sections", [](const ElfFileInfo& f) { return exec_sections_list(f.get_exec_sections()); },
          "(start, end, bytes) of each executable section.")
      .def("extract_strings", &ElfFileInfo::extract_strings, py::arg("min_length") = 4,
           "The printable strings of at least min_length characters in the ELF's data.");

  // The lambda has the name of the C++ function it calls. It is there to let path_arg check and
  // convert the argument, naming "path" if it is wrong.
  m.def(
      "is_cuda_fatbin", [](const py::object& path) { return is_cuda_fatbin(support::py::path_arg(path, "path")); },
      py::arg("path"), "Whether the ELF file holds CUDA fat binary sections.");
}

}  // namespace pellam::vorrel::bindings
