/*
 * Turns the relocation sections of a relocatable ELF file into RelocRef records and answers
 * address queries on them. build() filters and resolves the entries with the table from
 * table_for(), and the constructor sorts them by field address, with addrs_ as a parallel array
 * for binary search. mark_instructions() later supplies the instruction ranges; is_data_word() and
 * data_words() depend on it and treat each ref as data until then. symbol_address() and
 * target_address() combine a ref with the section bases the index keeps.
 */
#include "pellam/service/vorrel/fennick/relocation_index.h"

#include <elf.h>

#include <algorithm>
#include <functional>
#include <set>

#include "pellam/service/vorrel/support/elf_names.h"
#include "pellam/service/vorrel/support/logging.h"

namespace pellam::fennick {

namespace {

const char* const kShnUndef = "SHN_UNDEF";
const char* const kShnAbs = "SHN_ABS";
const char* const kShnCommon = "SHN_COMMON";

bool holds_name(const SectionRef& s, const char* name) {
  const auto* text = std::get_if<std::string>(&s);
  return text && *text == name;
}

}  // namespace

// Special indexes become text, so code that looks for a uint32_t can't mistake them for a real
// section.
SectionRef section_ref(const support::ElfSymbolEntry& sym) {
  if (sym.shndx == SHN_UNDEF) return std::string(kShnUndef);
  if (sym.is_absolute()) return std::string(kShnAbs);
  if (sym.is_common()) return std::string(kShnCommon);
  return sym.shndx;
}

// A common symbol counts as undefined since it has no section yet; an absolute one doesn't.
bool RelocRef::is_undefined() const { return holds_name(sym_shndx, kShnUndef) || holds_name(sym_shndx, kShnCommon); }
bool RelocRef::is_got_entry() const { return got_entry_reloc_names().count(rtype_name) != 0; }
bool RelocRef::is_section_symbol() const { return sym_type == "STT_SECTION"; }
bool RelocRef::is_local_label() const {
  return sym_type == "STT_NOTYPE" && std::holds_alternative<uint32_t>(sym_shndx) && sym_bind == "STB_LOCAL";
}

// Fields mixed in here must also take part in equality, or equal refs could hash differently.
size_t RelocRefHash::operator()(const RelocRef& r) const {
  size_t h = std::hash<uint64_t>()(r.field_addr);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(std::hash<uint32_t>()(r.rtype));
  mix(std::hash<uint64_t>()(r.section_idx));
  mix(std::hash<std::string>()(r.sym_name));
  mix(std::hash<int64_t>()(r.addend));
  mix(std::hash<uint64_t>()(r.sym_value));
  return h;
}

RelocationIndex::RelocationIndex(std::vector<RelocRef> refs, SectionBases section_bases)
    : refs_(std::move(refs)), section_bases_(std::move(section_bases)) {
  // at() returns the first ref of an address, thus the one with the lowest type; full ties keep
  // their input order.
  std::stable_sort(refs_.begin(), refs_.end(), [](const RelocRef& a, const RelocRef& b) {
    return a.field_addr != b.field_addr ? a.field_addr < b.field_addr : a.rtype < b.rtype;
  });
  addrs_.reserve(refs_.size());
  // Filled after the sort so that addrs_[i] belongs to refs_[i].
  for (const auto& r : refs_) addrs_.push_back(r.field_addr);
}

RelocationIndex RelocationIndex::empty() { return RelocationIndex({}, {}); }

RelocationIndex RelocationIndex::build(const support::ElfReader& elf, bool is_relocatable,
                                       const SectionBases& section_bases) {
  if (!is_relocatable) return empty();
  auto log = support::get_logger("fennick");
  const std::string machine = elf.machine_name();
  const auto& sections = elf.sections();
  const ArchTable table = table_for(machine, elf.is_64() ? 64 : 32);
  const bool thumb_functions = machine == "EM_ARM";
  const bool little_endian = elf.is_little_endian();

  std::set<size_t> executable;
  for (const auto& s : sections)
    if ((s.flags & SHF_EXECINSTR) && s.type != SHT_NOBITS) executable.insert(s.index);

  std::map<uint64_t, std::vector<support::ElfSymbolEntry>> symbol_tables;  // read once each
  std::vector<RelocRef> refs;
  for (const auto& rsec : sections) {
    if (rsec.type != SHT_REL && rsec.type != SHT_RELA) continue;
    // For these section types sh_info names the patched section. The base check that follows also
    // keeps section_bases.at() from throwing.
    const size_t target_idx = static_cast<size_t>(rsec.info);
    if (!executable.count(target_idx) || !section_bases.count(target_idx)) continue;
    if (rsec.link == 0) continue;
    const support::ElfSection* symsec = elf.section(static_cast<size_t>(rsec.link));
    if (!symsec || (symsec->type != SHT_SYMTAB && symsec->type != SHT_DYNSYM)) continue;
    auto [it, fresh] = symbol_tables.try_emplace(symsec->index);
    if (fresh) it->second = elf.symbols(*symsec);
    const auto& symbols = it->second;

    const support::ElfSection& target = sections[target_idx];
    const bool is_rela = rsec.type == SHT_RELA;
    std::optional<std::string_view> field_bytes;
    // The decoders read little-endian fields; without bytes decode() reports the addend as
    // unknown.
    if (!is_rela && little_endian) field_bytes = elf.section_data(target);
    const uint64_t base = section_bases.at(target_idx);

    size_t bad_symbol = 0, bad_offset = 0;
    for (const auto& rel : elf.relocations(rsec)) {
      // Entries without a symbol (R_*_NONE markers, R_ARM_V4BX hints) are no references.
      if (rel.type == 0 || rel.sym == 0) continue;
      if (rel.sym >= symbols.size()) {
        ++bad_symbol;
        continue;
      }
      // Only the start is tested: in a 10-byte section a REL field at 8 is kept, but decode()
      // can't read its addend.
      if (rel.offset >= target.size) {
        ++bad_offset;
        continue;
      }
      const auto& sym = symbols[rel.sym];
      RelocRef r;
      r.field_addr = base + rel.offset;
      r.section_idx = target_idx;
      r.rtype = rel.type;
      r.rtype_name = table.name(rel.type);
      r.sym_type = support::symbol_type_name(sym.type);
      r.sym_shndx = section_ref(sym);
      r.sym_name = sym.name;
      // Section symbols often have no name of their own and borrow the section's.
      if (r.sym_name.empty() && sym.type == STT_SECTION && std::holds_alternative<uint32_t>(r.sym_shndx) &&
          sym.shndx < sections.size())
        r.sym_name = sections[sym.shndx].name;
      r.sym_bind = support::symbol_bind_name(sym.bind);
      r.sym_value = sym.value;
      // Bit 0 of an ARM function symbol marks Thumb code and is no part of the address: 0x101
      // becomes 0x100.
      if (thumb_functions && sym.type == STT_FUNC) r.sym_value &= ~uint64_t{1};
      r.sym_size = sym.size;
      // RELA stores the addend in the entry, REL in the patched field, where a branch's PC bias is
      // folded in.
      if (is_rela) {
        r.addend = rel.addend;
        r.addend_known = true;
        r.pc_bias = 0;
      } else {
        std::tie(r.addend, r.addend_known) = table.decode(rel.type, field_bytes, rel.offset);
        r.pc_bias = table.pc_bias(rel.type);
      }
      r.is_branch = table.is_branch(rel.type);
      r.is_rela = is_rela;
      refs.push_back(std::move(r));
    }
    if (bad_symbol)
      PELLAM_LOG_WARNING(log, "{}: {}: skipped {} relocations whose symbol index lies outside {}", elf.path(),
                         rsec.name, bad_symbol, symsec->name);
    if (bad_offset)
      PELLAM_LOG_WARNING(log, "{}: {}: skipped {} relocations whose offset lies outside {}", elf.path(), rsec.name,
                         bad_offset, target.name);
  }
  return RelocationIndex(std::move(refs), section_bases);
}

// The pointer refers into refs_ and must not outlive the index.
const RelocRef* RelocationIndex::at(uint64_t addr) const {
  auto it = std::lower_bound(addrs_.begin(), addrs_.end(), addr);
  if (it == addrs_.end() || *it != addr) return nullptr;
  return &refs_[static_cast<size_t>(it - addrs_.begin())];
}

std::vector<RelocRef> RelocationIndex::for_instruction(uint64_t insn_addr, uint64_t insn_size) const {
  auto lo = std::lower_bound(addrs_.begin(), addrs_.end(), insn_addr);
  // The range is half open, so 4 bytes at 0x100 cover 0x100 to 0x103. A wrapped sum is clamped to
  // keep end from falling below the start.
  const uint64_t end = insn_addr + insn_size < insn_addr ? UINT64_MAX : insn_addr + insn_size;
  auto hi = std::lower_bound(lo, addrs_.end(), end);
  return std::vector<RelocRef>(refs_.begin() + (lo - addrs_.begin()), refs_.begin() + (hi - addrs_.begin()));
}

std::vector<RelocRef> RelocationIndex::in_section(uint64_t section_idx) const {
  std::vector<RelocRef> out;
  for (const auto& r : refs_)
    if (r.section_idx == section_idx) out.push_back(r);
  return out;
}

// Replaces earlier ranges with sorted, disjoint ones; touching ranges merge, so 0x100+4, 0x104+2
// and 0x110+4 become [0x100, 0x106) and [0x110, 0x114).
void RelocationIndex::mark_instructions(const std::vector<std::pair<uint64_t, int64_t>>& ranges) {
  std::vector<std::pair<uint64_t, uint64_t>> sorted;
  sorted.reserve(ranges.size());
  for (const auto& [addr, size] : ranges) {
    if (size <= 0) continue;
    const uint64_t end = addr + uint64_t(size) < addr ? UINT64_MAX : addr + uint64_t(size);
    sorted.emplace_back(addr, end);
  }
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint64_t> starts, ends;
  for (const auto& [start, end] : sorted) {
    if (ends.empty() || start > ends.back()) {
      starts.push_back(start);
      ends.push_back(end);
    } else {
      // max keeps a range nested in the previous one from shortening it.
      ends.back() = std::max(ends.back(), end);
    }
  }
  insn_starts_ = std::move(starts);
  insn_ends_ = std::move(ends);
}

// As the ranges are disjoint, only the last one starting at or before the field can contain it.
bool RelocationIndex::is_data_word(const RelocRef& ref) const {
  auto it = std::upper_bound(insn_starts_.begin(), insn_starts_.end(), ref.field_addr);
  if (it == insn_starts_.begin()) return true;
  const size_t i = static_cast<size_t>(it - insn_starts_.begin()) - 1;
  return !(insn_starts_[i] <= ref.field_addr && ref.field_addr < insn_ends_[i]);
}

std::vector<RelocRef> RelocationIndex::data_words() const {
  std::vector<RelocRef> out;
  for (const auto& r : refs_)
    if (is_data_word(r)) out.push_back(r);
  return out;
}

// Undefined, absolute and common symbols have no section index and give nullopt, as does a section
// without a base.
std::optional<uint64_t> RelocationIndex::symbol_address(const RelocRef& ref) const {
  const auto* idx = std::get_if<uint32_t>(&ref.sym_shndx);
  if (!idx) return std::nullopt;
  auto it = section_bases_.find(size_t{*idx});
  if (it == section_bases_.end()) return std::nullopt;
  return it->second + ref.sym_value;
}

std::optional<uint64_t> RelocationIndex::target_address(const RelocRef& ref) const {
  auto s = symbol_address(ref);
  if (!s || !ref.addend_known) return std::nullopt;
  // Unsigned arithmetic lets negative addends wrap: 0x20040 with addend -8 and bias 8 gives
  // 0x20040.
  return *s + uint64_t(ref.addend) + uint64_t(ref.pc_bias);
}

}  // namespace pellam::fennick
