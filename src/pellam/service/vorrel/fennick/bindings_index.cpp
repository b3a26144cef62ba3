// Python module pellam.service.vorrel.fennick: the relocation index of an object.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/fennick/bindings.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace pellam::fennick::bindings {

// Exposes the index with results that Python owns: single relocations are copied out and lists are
// built anew. Only iteration refers into the index itself, which is why __iter__ ties the index's
// lifetime to the iterator.
void bind_index(py::module_& m) {
  py::class_<RelocationIndex>(m, "RelocationIndex", "Relocations in executable sections, by field address.")
      .def(py::init([](const py::iterable& refs, const py::handle& section_bases) {
             // The bases are converted before refs is touched, so a bad mapping raises without
             // consuming a generator.
             SectionBases bases = bases_arg(section_bases);
             std::vector<RelocRef> list;
             // Copies each record, leaving the index independent of the Python objects; an item
             // that is not a RelocRef raises.
             for (auto r : refs) list.push_back(r.cast<RelocRef>());
             return RelocationIndex(std::move(list), std::move(bases));
           }),
           py::arg("refs"), py::arg("section_bases"))
      .def_static("empty", &RelocationIndex::empty, "An index that holds no relocations.")
      .def_static(
          "build",
          [](const py::object& info) {
            // Decided before the elf attribute is read, so for a linked file nothing is opened. An
            // object without the attribute counts as not relocatable.
            if (!py::hasattr(info, "is_relocatable") || !py::bool_(info.attr("is_relocatable")))
              return RelocationIndex::empty();
            SectionBases bases;
            // A missing attribute and None mean the same: build gets an empty set of bases.
            if (py::hasattr(info, "section_bases") && !info.attr("section_bases").is_none())
              bases = bases_arg(info.attr("section_bases"));
            auto elf = elf_from(info.attr("elf"));
            // The flag can be a constant because the other case has already returned above.
            return RelocationIndex::build(*elf, true, bases);
          },
          py::arg("elffile_info"), "The relocations of a relocatable ELF; an empty index for any other.")
      .def("is_empty", &RelocationIndex::is_empty, "Whether the index holds no relocations.")
      .def("__len__", &RelocationIndex::size)
      .def(
          "__iter__", [](const RelocationIndex& ix) { return py::make_iterator(ix.begin(), ix.end()); },
          py::keep_alive<0, 1>())
      .def(
          "at",
          [](const RelocationIndex& ix, const py::object& addr) -> py::object {
            const RelocRef* r = ix.at(addr_arg(addr, "addr"));
            // Copies the record, since the pointer leads to one that the index holds; a null
            // pointer becomes None.
            return r ? py::cast(*r) : py::none();
          },
          py::arg("addr"), "The relocation whose field starts at addr, else None.")
      .def(
          "for_instruction",
          [](const RelocationIndex& ix, const py::object& a, const py::object& s) {
            // The size is read as signed so that zero and negative values can be caught here;
            // converted directly, -1 would become a range of 2^64-1 bytes. For such sizes the
            // address is not even checked.
            const int64_t size = int_arg(s, "insn_size");
            if (size <= 0) return std::vector<RelocRef>{};
            return ix.for_instruction(addr_arg(a, "insn_addr"), uint64_t(size));
          },
          py::arg("insn_addr"), py::arg("insn_size"), "The relocations whose fields lie inside one instruction.")
      .def(
          "in_section",
          [](const RelocationIndex& ix, const py::object& s) {
            // The conversion wraps, so a section index of -1 is looked up as 2^64-1.
            return ix.in_section(uint64_t(int_arg(s, "section_idx")));
          },
          py::arg("section_idx"), "The relocations of one section, by field address.")
      .def(
          "mark_instructions",
          [](RelocationIndex& ix, const py::iterable& ranges) {
            // All ranges are gathered before the index is called, so a bad item partway through
            // raises while the index is still unchanged.
            std::vector<std::pair<uint64_t, int64_t>> list;
            for (auto item : ranges) {
              // The borrow checks nothing; an item that cannot be indexed raises at seq[0].
              // Elements past the second are ignored.
              auto seq = py::reinterpret_borrow<py::sequence>(item);
              list.emplace_back(addr_arg(seq[0], "ranges"), int_arg(seq[1], "ranges"));
            }
            ix.mark_instructions(list);
          },
          py::arg("ranges"), "Records (address, size) instruction ranges, so that other fields count as data words.")
      .def("is_data_word", &RelocationIndex::is_data_word, py::arg("ref"),
           "Whether the relocation's field lies outside every marked instruction.")
      .def("data_words", &RelocationIndex::data_words, "The relocations whose fields are data words.")
      .def(
          "symbol_address", [](const RelocationIndex& ix, const RelocRef& r) { return opt_int(ix.symbol_address(r)); },
          py::arg("ref"), "The address of the relocation's symbol, else None.")
      .def(
          "target_address", [](const RelocationIndex& ix, const RelocRef& r) { return opt_int(ix.target_address(r)); },
          py::arg("ref"), "The address the relocation refers to, else None.");
}

}  // namespace pellam::fennick::bindings
