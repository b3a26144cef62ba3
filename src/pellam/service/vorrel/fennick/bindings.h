#pragma once
// The fennick module's bindings, one bind_<concern>() per file, called from bindings.cpp.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "pellam/service/vorrel/fennick/reloc_tables.h"
#include "pellam/service/vorrel/fennick/relocation_index.h"
#include "pellam/service/vorrel/support/elf_reader.h"

namespace pellam::fennick::bindings {
namespace py = pybind11;

// Integer arguments must be Python integers.
int64_t int_arg(const py::handle& h, const char* param);
uint64_t addr_arg(const py::handle& h, const char* param);  // a negative value wraps to unsigned
SectionBases bases_arg(const py::handle& h);                // section_bases: a mapping of ints
// The ELF of an ElfFileInfo-like object: a path, the bytes of an image, or an object that
// carries its file's path.
std::shared_ptr<support::ElfReader> elf_from(const py::handle& h);

py::object shndx_to_py(const SectionRef& s);
SectionRef shndx_from_py(const py::handle& h);
py::object opt_int(const std::optional<uint64_t>& v);

void bind_reloc_ref(py::module_& m);  // RelocRef
void bind_index(py::module_& m);      // RelocationIndex
void bind_tables(py::module_& m);     // the per-machine relocation tables, decoders and name sets

}  // namespace pellam::fennick::bindings
