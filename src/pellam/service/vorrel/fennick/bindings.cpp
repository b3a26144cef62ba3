// Python module pellam.service.vorrel.fennick.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/fennick/relocation_index.h"
#include "pellam/service/vorrel/fennick/reloc_tables.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/elf_reader.h"

namespace py = pybind11;
using namespace pellam::fennick;
using pellam::support::ElfReader;

namespace {

std::string type_name(const py::handle& h) { return py::str(py::type::handle_of(h).attr("__name__")); }

// Integer arguments must be Python integers.
int64_t int_arg(const py::handle& h, const char* param) {
  if (!PyLong_Check(h.ptr()))
    throw py::type_error(std::string("argument '") + param + "' must be int, not " + type_name(h));
  return h.cast<int64_t>();
}
uint64_t addr_arg(const py::handle& h, const char* param) {
  if (!PyLong_Check(h.ptr()))
    throw py::type_error(std::string("argument '") + param + "' must be int, not " + type_name(h));
  // Addresses are unsigned 64-bit; a negative value wraps like the C++ side would see it.
  if (py::reinterpret_borrow<py::object>(h) < py::int_(0)) return uint64_t(h.cast<int64_t>());
  return h.cast<uint64_t>();
}

SectionBases bases_arg(const py::handle& h) {
  if (!PyDict_Check(h.ptr()) && !py::isinstance(h, py::module_::import("collections.abc").attr("Mapping")))
    throw py::type_error("argument 'section_bases' must be a mapping, not " + type_name(h));
  SectionBases out;
  for (auto item : py::reinterpret_borrow<py::object>(h).attr("items")()) {
    auto pair = item.cast<py::tuple>();
    out[static_cast<size_t>(int_arg(pair[0], "section_bases"))] = addr_arg(pair[1], "section_bases");
  }
  return out;
}

// The ELF of an ElfFileInfo-like object: a path, the bytes of an image, or an object that
// carries its file's path.
std::shared_ptr<ElfReader> elf_from(const py::handle& h) {
  if (py::isinstance<py::bytes>(h)) return ElfReader::from_memory(h.cast<std::string>(), "<bytes>");
  if (py::isinstance<py::str>(h)) return ElfReader::open(h.cast<std::string>());
  if (py::hasattr(h, "__fspath__")) return ElfReader::open(py::str(h.attr("__fspath__")()));
  if (py::hasattr(h, "path")) return ElfReader::open(py::str(h.attr("path")));
  throw py::type_error("elf must be a path, bytes or an open ELF file, not " + type_name(h));
}

py::object shndx_to_py(const SectionRef& s) {
  if (const auto* i = std::get_if<uint32_t>(&s)) return py::int_(*i);
  return py::str(std::get<std::string>(s));
}
SectionRef shndx_from_py(const py::handle& h) {
  if (py::isinstance<py::str>(h)) return h.cast<std::string>();
  return static_cast<uint32_t>(int_arg(h, "sym_shndx"));
}

py::object opt_int(const std::optional<uint64_t>& v) { return v ? py::object(py::int_(*v)) : py::object(py::none()); }

}  // namespace

PYBIND11_MODULE(fennick, m) {
  m.doc() = "Relocation index of relocatable objects and per-machine relocation tables";

  pellam::support::py::translate_errors(pellam::support::py::raise_as<pellam::support::ElfError>{PyExc_ValueError});

  py::class_<RelocRef>(m, "RelocRef", "One relocation whose field lies in an executable section.")
      .def(py::init([](const py::object& field_addr, const py::object& section_idx, const py::object& rtype,
                       std::string rtype_name, std::string sym_name, std::string sym_type, std::string sym_bind,
                       const py::object& sym_shndx, const py::object& sym_value, const py::object& sym_size,
                       const py::object& addend, bool addend_known, bool is_branch, const py::object& pc_bias,
                       bool is_rela) {
             RelocRef r;
             r.field_addr = addr_arg(field_addr, "field_addr");
             r.section_idx = static_cast<uint64_t>(int_arg(section_idx, "section_idx"));
             r.rtype = static_cast<uint32_t>(int_arg(rtype, "rtype"));
             r.rtype_name = std::move(rtype_name);
             r.sym_name = std::move(sym_name);
             r.sym_type = std::move(sym_type);
             r.sym_bind = std::move(sym_bind);
             r.sym_shndx = shndx_from_py(sym_shndx);
             r.sym_value = addr_arg(sym_value, "sym_value");
             r.sym_size = addr_arg(sym_size, "sym_size");
             r.addend = int_arg(addend, "addend");
             r.addend_known = addend_known;
             r.is_branch = is_branch;
             r.pc_bias = int_arg(pc_bias, "pc_bias");
             r.is_rela = is_rela;
             return r;
           }),
           py::arg("field_addr"), py::arg("section_idx"), py::arg("rtype"), py::arg("rtype_name"), py::arg("sym_name"),
           py::arg("sym_type"), py::arg("sym_bind"), py::arg("sym_shndx"), py::arg("sym_value"), py::arg("sym_size"),
           py::arg("addend"), py::arg("addend_known"), py::arg("is_branch"), py::arg("pc_bias"), py::arg("is_rela"))
      .def_readonly("field_addr", &RelocRef::field_addr)
      .def_readonly("section_idx", &RelocRef::section_idx)
      .def_readonly("rtype", &RelocRef::rtype)
      .def_readonly("rtype_name", &RelocRef::rtype_name)
      .def_readonly("sym_name", &RelocRef::sym_name)
      .def_readonly("sym_type", &RelocRef::sym_type)
      .def_readonly("sym_bind", &RelocRef::sym_bind)
      .def_property_readonly("sym_shndx", [](const RelocRef& r) { return shndx_to_py(r.sym_shndx); })
      .def_readonly("sym_value", &RelocRef::sym_value)
      .def_readonly("sym_size", &RelocRef::sym_size)
      .def_readonly("addend", &RelocRef::addend)
      .def_readonly("addend_known", &RelocRef::addend_known)
      .def_readonly("is_branch", &RelocRef::is_branch)
      .def_readonly("pc_bias", &RelocRef::pc_bias)
      .def_readonly("is_rela", &RelocRef::is_rela)
      .def_property_readonly("is_undefined", &RelocRef::is_undefined)
      .def_property_readonly("is_got_entry", &RelocRef::is_got_entry)
      .def_property_readonly("is_section_symbol", &RelocRef::is_section_symbol)
      .def_property_readonly("is_local_label", &RelocRef::is_local_label)
      .def("__eq__", [](const RelocRef& a,
                        const py::object& b) { return py::isinstance<RelocRef>(b) && a == b.cast<const RelocRef&>(); })
      .def("__hash__", [](const RelocRef& r) { return RelocRefHash()(r); })
      .def("__repr__", [](const RelocRef& r) {
        return "RelocRef(field_addr=" + std::to_string(r.field_addr) + ", rtype_name='" + r.rtype_name +
               "', sym_name='" + r.sym_name + "', addend=" + std::to_string(r.addend) + ")";
      });

  py::class_<RelocationIndex>(m, "RelocationIndex", "Relocations in executable sections, by field address.")
      .def(py::init([](const py::iterable& refs, const py::handle& section_bases) {
             SectionBases bases = bases_arg(section_bases);
             std::vector<RelocRef> list;
             for (auto r : refs) list.push_back(r.cast<RelocRef>());
             return RelocationIndex(std::move(list), std::move(bases));
           }),
           py::arg("refs"), py::arg("section_bases"))
      .def_static("empty", &RelocationIndex::empty, "An index that holds no relocations.")
      .def_static(
          "build",
          [](const py::object& info) {
            if (!py::hasattr(info, "is_relocatable") || !py::bool_(info.attr("is_relocatable")))
              return RelocationIndex::empty();
            SectionBases bases;
            if (py::hasattr(info, "section_bases") && !info.attr("section_bases").is_none())
              bases = bases_arg(info.attr("section_bases"));
            auto elf = elf_from(info.attr("elf"));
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
            return r ? py::cast(*r) : py::none();
          },
          py::arg("addr"), "The relocation whose field starts at addr, else None.")
      .def(
          "for_instruction",
          [](const RelocationIndex& ix, const py::object& a, const py::object& s) {
            const int64_t size = int_arg(s, "insn_size");
            if (size <= 0) return std::vector<RelocRef>{};
            return ix.for_instruction(addr_arg(a, "insn_addr"), uint64_t(size));
          },
          py::arg("insn_addr"), py::arg("insn_size"), "The relocations whose fields lie inside one instruction.")
      .def(
          "in_section",
          [](const RelocationIndex& ix, const py::object& s) {
            return ix.in_section(uint64_t(int_arg(s, "section_idx")));
          },
          py::arg("section_idx"), "The relocations of one section, by field address.")
      .def(
          "mark_instructions",
          [](RelocationIndex& ix, const py::iterable& ranges) {
            std::vector<std::pair<uint64_t, int64_t>> list;
            for (auto item : ranges) {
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

  py::class_<ArchTable>(m, "_ArchTable", "Relocation facts of one machine.")
      .def_property_readonly("names", &ArchTable::names)
      .def_property_readonly("prefix", &ArchTable::prefix)
      .def_property_readonly("branches", &ArchTable::branches)
      .def(
          "name", [](const ArchTable& t, const py::object& r) { return t.name(uint32_t(int_arg(r, "rtype"))); },
          py::arg("rtype"))
      .def(
          "is_branch",
          [](const ArchTable& t, const py::object& r) { return t.is_branch(uint32_t(int_arg(r, "rtype"))); },
          py::arg("rtype"))
      .def(
          "pc_bias", [](const ArchTable& t, const py::object& r) { return t.pc_bias(uint32_t(int_arg(r, "rtype"))); },
          py::arg("rtype"))
      .def(
          "decode",
          [](const ArchTable& t, const py::object& r, const py::object& data, const py::object& off) {
            std::optional<std::string> bytes;
            if (!data.is_none()) bytes = data.cast<std::string>();
            const int64_t o = int_arg(off, "off");
            if (o < 0) return std::make_pair(int64_t{0}, false);
            std::optional<std::string_view> view;
            if (bytes) view = *bytes;
            return t.decode(uint32_t(int_arg(r, "rtype")), view, uint64_t(o));
          },
          py::arg("rtype"), py::arg("data"), py::arg("off"));

  m.def("_table_for", &table_for, py::arg("machine"), py::arg("elfclass") = 64);
  m.def(
      "_sign_extend", [](const py::object& v, int bits) { return sign_extend(uint64_t(int_arg(v, "value")), bits); },
      py::arg("value"), py::arg("bits"));
  auto decoder = [&m](const char* name, Decoder fn) {
    m.def(
        name,
        [fn](const py::bytes& data, const py::object& off) {
          std::string bytes = data;
          const int64_t o = int_arg(off, "off");
          if (o < 0 || uint64_t(o) + 4 > bytes.size()) throw py::index_error("field runs past the end of data");
          return fn(bytes, uint64_t(o));
        },
        py::arg("data"), py::arg("off"));
  };
  decoder("_arm_abs32", arm_abs32);
  decoder("_arm_a32_branch", arm_a32_branch);
  decoder("_arm_t32_branch", arm_t32_branch);
  decoder("_arm_t32_movw_movt", arm_t32_movw_movt);
  decoder("_arm_a32_movw_movt", arm_a32_movw_movt);

  py::set got;
  for (const auto& n : got_entry_reloc_names()) got.add(py::str(n));
  m.attr("GOT_ENTRY_RELOC_NAMES") = py::frozenset(got);
  m.attr("AARCH64_MISSING_RELOC_NAMES") = py::cast(aarch64_missing_reloc_names());
  m.attr("AARCH64_P32_RELOC_NAMES") = py::cast(aarch64_p32_reloc_names());
  m.attr("TRICORE_RELOC_NAMES") = py::cast(tricore_reloc_names());
  pellam::support::py::finish_module(m);
}
