// Per-ELF facts of the memory report: classified sections, totals, top consumers, symbols.
#include <elf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>

#include "pellam/service/vorrel/heap/internal.h"
#include "pellam/service/vorrel/ostrell/internal.h"
#include "pellam/service/vorrel/support/elf_names.h"
#include "pellam/service/vorrel/support/posixpath.h"

namespace pellam::ostrell {

namespace {

std::string architecture_of(const support::ElfReader& elf) {
  switch (elf.machine()) {
    case EM_ARM:
      return "cortexm";
    case EM_AARCH64:
      return "aarch64";
    case 44:
      return "tricore";  // EM_TRICORE
    default:
      return elf.machine_name();
  }
}

// The load address of a section: within its PT_LOAD segment, the segment's physical address
// plus the section's offset into it; its own address when no segment holds it, or when no
// segment gives a physical address (all 0 where the run addresses are not: nothing said).
uint64_t load_address(const support::ElfReader& elf, const support::ElfSection& sec) {
  bool said = std::any_of(elf.segments().begin(), elf.segments().end(),
                          [](const auto& seg) { return seg.type == PT_LOAD && (seg.paddr != 0 || seg.vaddr == 0); });
  if (!said) return sec.addr;
  for (const auto& seg : elf.segments()) {
    if (seg.type != PT_LOAD || sec.addr < seg.vaddr || sec.addr - seg.vaddr >= std::max<uint64_t>(seg.memsz, 1))
      continue;
    // Segments that share run addresses (overlays) are told apart by where the bytes are.
    if (sec.type != SHT_NOBITS && sec.size && (sec.offset < seg.offset || sec.offset - seg.offset >= seg.filesz))
      continue;
    return seg.paddr + (sec.addr - seg.vaddr);
  }
  return sec.addr;
}

struct Consumer {
  std::string name;
  uint64_t size;
  std::string type;
};

}  // namespace

std::optional<std::pair<std::string, std::string>> classify_section(const support::ElfSection& sec) {
  const std::string& name = sec.name;
  if (!(sec.flags & SHF_ALLOC)) return std::nullopt;
  bool write = sec.flags & SHF_WRITE;
  if (sec.type == SHT_NOBITS) {
    // Some toolchains (TI tiarmclang) leave .data without file bytes and copy its image from
    // .cinit at boot: still initialised data.
    if (write && (name == ".data" || name.rfind(".data.", 0) == 0)) return std::pair{"data", "RAM"};
    return std::pair{"bss", "RAM"};
  }
  if (sec.type == SHT_PROGBITS) {
    if (sec.flags & SHF_EXECINSTR) return std::pair{"code", "ROM"};
    if (write) return std::pair{"data", "RAM"};
    return std::pair{"rodata", "ROM"};
  }
  if (write) return std::pair{"data", "RAM"};
  return std::pair{"rodata", "ROM"};
}

namespace {

// The class of a section of a linked image, given whether it runs apart from where it is
// loaded and whether the image has any such section.
std::optional<std::pair<std::string, std::string>> classify_placed(const support::ElfSection& sec, bool moved,
                                                                   bool image_copies) {
  auto cls = classify_section(sec);
  if (!cls || sec.type == SHT_NOBITS) return cls;
  // Its image is copied from where it is loaded to where it runs: RAM there, whatever its
  // flags (GNU ld gives .data the flags of code when code placed in RAM comes first in it).
  if (moved) return std::pair{cls->first, std::string("RAM")};
  // In an image that copies its RAM contents from a load image, a table that runs where it is
  // loaded (an init array left in flash) is read in place: ROM.
  if (image_copies && sec.type != SHT_PROGBITS && cls->second == "RAM") return std::pair{"rodata", "ROM"};
  return cls;
}

}  // namespace

std::string flags_to_string(uint64_t flags) {
  std::string s;
  if (flags & SHF_WRITE) s += "W";
  if (flags & SHF_ALLOC) s += "A";
  if (flags & SHF_EXECINSTR) s += "X";
  return s;
}

ElfFacts elf_facts(const std::string& elf_path, int64_t top_n) {
  auto elf = heap::detail::open_elf(elf_path);
  bool relocatable = elf->type() == ET_REL;
  ElfFacts facts;
  Json& r = facts.report;
  r["elf_path"] = elf_path;
  r["elf_type"] = relocatable ? "relocatable" : "executable";
  r["architecture"] = architecture_of(*elf);

  // Sections that run at one address and are loaded at another, by index.
  std::vector<bool> moved(elf->sections().size());
  bool image_copies = false;
  if (!relocatable)
    for (const auto& sec : elf->sections())
      if ((sec.flags & SHF_ALLOC) && sec.type != SHT_NOBITS && load_address(*elf, sec) != sec.addr) {
        moved.at(sec.index) = true;
        image_copies = true;
      }
  auto classify = [&](const support::ElfSection& sec) {
    return relocatable ? classify_section(sec) : classify_placed(sec, moved.at(sec.index), image_copies);
  };

  int64_t rom_total = 0, ram_total = 0, code = 0, rodata = 0, data = 0, bss = 0;
  Json sections = Json::array();
  for (const auto& sec : elf->sections()) {
    auto cls = classify(sec);
    if (!cls) continue;
    auto size = static_cast<int64_t>(sec.size);
    Json entry;
    entry["name"] = sec.name;
    entry["address"] = detail::hex_address(static_cast<int64_t>(sec.addr));
    entry["size"] = size;
    entry["type"] = cls->first;
    entry["flags"] = flags_to_string(sec.flags);
    entry["memory_region"] = relocatable ? Json(nullptr) : Json(cls->second);
    sections.push_back(std::move(entry));
    bool file_bytes = sec.type != SHT_NOBITS;
    facts.placements.push_back({sec.addr, relocatable ? sec.addr : load_address(*elf, sec), sec.size, file_bytes});
    const std::string& type = cls->first;
    if (!relocatable && moved.at(sec.index)) {
      // RAM where it runs and ROM for its image.
      ram_total += size, rom_total += size;
      (type == "code" ? code : type == "rodata" ? rodata : data) += size;
    } else if (type == "code") {
      code += size, rom_total += size;
    } else if (type == "rodata") {
      rodata += size, rom_total += size;
    } else if (type == "data") {
      data += size, ram_total += size;
      // Initialised data keeps its image in ROM, whatever its section type (.init_array too).
      if (file_bytes) rom_total += size;
    } else {
      bss += size, ram_total += size;
    }
  }
  r["sections"] = std::move(sections);
  r["summary"] = Json{{"rom_total", rom_total}, {"ram_static_total", ram_total},
                      {"code_size", code},      {"rodata_size", rodata},
                      {"data_size", data},      {"bss_size", bss}};

  std::vector<Consumer> rom, ram;
  std::unordered_map<std::string, size_t> symbol_at;
  // Where each (name, value) was first listed, so that a symbol in both .symtab and .dynsym
  // (whichever comes first in the file) is listed once.
  std::map<std::pair<std::string, uint64_t>, size_t> listed_in;
  for (const auto& table : elf->sections()) {
    if (table.type != SHT_SYMTAB && table.type != SHT_DYNSYM) continue;
    std::string file;  // the STT_FILE symbol in force
    for (const auto& sym : elf->symbols(table)) {
      if (sym.type == STT_FILE) file = support::file_name_of(sym.name);
      if (sym.name.empty() || sym.size == 0) continue;
      if (!sym.in_section()) continue;
      const support::ElfSection* sec = elf->section(sym.shndx);
      if (!sec) continue;  // a reserved index, or one beyond the table of a damaged file
      auto cls = classify(*sec);
      if (!cls) continue;
      auto [at, first] = listed_in.try_emplace({sym.name, sym.value}, table.index);
      if (!first && at->second != table.index) continue;
      // File-static symbols are keyed by their file, so that same-named statics stay apart.
      std::string key = sym.bind == STB_LOCAL && !file.empty() ? file + "_" + sym.name : sym.name;
      std::string type = support::symbol_type_name(sym.type);
      SymbolRecord record{key, sym.size, type, cls->second, cls->first};
      auto [slot, added] = symbol_at.try_emplace(key, facts.symbols.size());
      if (added)
        facts.symbols.push_back(std::move(record));
      else
        facts.symbols[slot->second] = std::move(record);  // the later one wins, in the first one's place
      (cls->second == "ROM" ? rom : ram).push_back({sym.name, sym.size, type});
    }
  }
  auto rank = [top_n](std::vector<Consumer>& list) {
    std::stable_sort(list.begin(), list.end(), [](const Consumer& a, const Consumer& b) { return a.size > b.size; });
    detail::truncate_slice(list, top_n);
    Json out = Json::array();
    for (const auto& c : list) out.push_back(Json{{"name", c.name}, {"size", c.size}, {"type", c.type}});
    return out;
  };
  r["top_consumers"] = Json{{"rom", rank(rom)}, {"ram", rank(ram)}};
  return facts;
}

Json ostrell_from_elf(const std::string& elf_path, int64_t top_n) {
  ElfFacts facts = elf_facts(elf_path, top_n);
  Json all = Json::object();
  for (const auto& s : facts.symbols)
    detail::append_unique(
        all, s.key, Json{{"size", s.size}, {"type", s.type}, {"region", s.region}, {"section_type", s.section_type}});
  facts.report["all_symbols"] = std::move(all);
  return std::move(facts.report);
}

int64_t region_use(int64_t origin, int64_t length, const std::vector<Placement>& placements) {
  auto inside = [&](uint64_t addr) {
    auto a = static_cast<__int128>(addr);
    return origin <= a && a < static_cast<__int128>(origin) + length;
  };
  int64_t used = 0;
  for (const auto& p : placements) {
    if (inside(p.address))
      used += static_cast<int64_t>(p.size);
    else if (p.has_file_bytes && p.load_address != p.address && inside(p.load_address))
      used += static_cast<int64_t>(p.size);
  }
  return used;
}

double one_decimal_pct(double part, double whole) {
  if (!(whole > 0)) return 0.0;
  double pct = part / whole * 100;
  // printf rounds the exact binary value, ties to even, as Python's round(x, 1) does.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", pct);
  return std::strtod(buf, nullptr);
}

}  // namespace pellam::ostrell
