// Index of the relocations whose fields lie in the executable sections of a relocatable
// object, keyed by effective address (section base + r_offset). Linked input has no such
// relocations, so its index is empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pellam/service/vorrel/fennick/reloc_tables.h"
#include "pellam/service/vorrel/support/elf_reader.h"

namespace pellam::fennick {

// A symbol's section: an index, or the reserved name "SHN_UNDEF", "SHN_ABS" or "SHN_COMMON".
using SectionRef = std::variant<uint32_t, std::string>;

// Section index -> effective base address given to that section of a relocatable object.
using SectionBases = std::map<size_t, uint64_t>;

// One relocation whose field sits in an executable section. Immutable value; hashable.
struct RelocRef {
  uint64_t field_addr = 0;   // section base + r_offset
  uint64_t section_idx = 0;  // the section the relocation applies to
  uint32_t rtype = 0;
  std::string rtype_name;
  std::string sym_name;  // a nameless section symbol carries its section's name
  std::string sym_type;  // "STT_FUNC", ...
  std::string sym_bind;  // "STB_LOCAL", ...
  SectionRef sym_shndx;
  uint64_t sym_value = 0;  // Thumb bit cleared for an EM_ARM STT_FUNC symbol
  uint64_t sym_size = 0;
  int64_t addend = 0;  // explicit (RELA) or decoded in place (REL); 0 when unknown
  bool addend_known = false;
  bool is_branch = false;
  int64_t pc_bias = 0;  // REL branch types only
  bool is_rela = false;

  bool is_undefined() const;       // SHN_UNDEF or SHN_COMMON
  bool is_got_entry() const;       // rtype_name in got_entry_reloc_names()
  bool is_section_symbol() const;  // STT_SECTION
  bool is_local_label() const;     // local STT_NOTYPE defined in a section
  bool operator==(const RelocRef&) const = default;
};

struct RelocRefHash {
  size_t operator()(const RelocRef& r) const;
};

class RelocationIndex {
 public:
  // Sorts the entries by (field_addr, rtype), keeping the given order among equal keys.
  RelocationIndex(std::vector<RelocRef> refs, SectionBases section_bases);

  static RelocationIndex empty();
  // The index of an ELF: empty unless `is_relocatable`; `section_bases` gives each section's
  // effective base (relocations aimed at a section without a base are not indexed).
  // Reader errors (malformed object) propagate as support::ElfError.
  static RelocationIndex build(const support::ElfReader& elf, bool is_relocatable, const SectionBases& section_bases);

  bool is_empty() const { return refs_.empty(); }
  size_t size() const { return refs_.size(); }
  const std::vector<RelocRef>& refs() const { return refs_; }
  std::vector<RelocRef>::const_iterator begin() const { return refs_.begin(); }
  std::vector<RelocRef>::const_iterator end() const { return refs_.end(); }
  const SectionBases& section_bases() const { return section_bases_; }

  // The entry whose field starts exactly at addr (lowest rtype first), or nullptr.
  const RelocRef* at(uint64_t addr) const;
  // Entries whose field starts inside [insn_addr, insn_addr + insn_size).
  std::vector<RelocRef> for_instruction(uint64_t insn_addr, uint64_t insn_size) const;
  std::vector<RelocRef> in_section(uint64_t section_idx) const;

  // Records the (address, size) ranges of real instructions (not skipped data); each call
  // replaces the previous marking. Sizes <= 0 are ignored.
  void mark_instructions(const std::vector<std::pair<uint64_t, int64_t>>& ranges);
  bool is_data_word(const RelocRef& ref) const;
  std::vector<RelocRef> data_words() const;

  // Effective address of the symbol; nullopt for an undefined, common or absolute symbol, or
  // a section without a base.
  std::optional<uint64_t> symbol_address(const RelocRef& ref) const;
  // S + A + pc_bias; nullopt without a symbol address or with an unknown addend.
  std::optional<uint64_t> target_address(const RelocRef& ref) const;

 private:
  std::vector<RelocRef> refs_;
  std::vector<uint64_t> addrs_;
  SectionBases section_bases_;
  std::vector<uint64_t> insn_starts_, insn_ends_;
};

// A symbol's section as a SectionRef (reserved indices by name).
SectionRef section_ref(const support::ElfSymbolEntry& sym);

}  // namespace pellam::fennick
