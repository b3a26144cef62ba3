#pragma once
// A bare executable: an ELF header and executable segments holding code, no sections. Enough
// for the engine to decode every byte of it.
#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace pellam::cfg::test_elf {

struct Segment {
  uint64_t base = 0;
  std::string code;
};

// `Wide`: ELFCLASS64 (Elf64 records) or ELFCLASS32. The segments follow one another in the
// file in their order, whatever their addresses (two may overlap).
template <bool Wide>
std::string segments_elf(uint16_t machine, uint32_t flags, uint64_t entry, const std::vector<Segment>& segments,
                         uint64_t align) {
  using Ehdr = std::conditional_t<Wide, Elf64_Ehdr, Elf32_Ehdr>;
  using Phdr = std::conditional_t<Wide, Elf64_Phdr, Elf32_Phdr>;
  using Shdr = std::conditional_t<Wide, Elf64_Shdr, Elf32_Shdr>;
  constexpr size_t off = Wide ? 0x1000 : 0x100;
  Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = Wide ? ELFCLASS64 : ELFCLASS32;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = machine;
  eh.e_version = EV_CURRENT;
  eh.e_entry = entry;
  eh.e_phoff = sizeof eh;
  eh.e_flags = flags;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Phdr);
  eh.e_phnum = uint16_t(segments.size());
  eh.e_shentsize = sizeof(Shdr);
  std::string bytes(off, '\0');
  std::memcpy(bytes.data(), &eh, sizeof eh);
  size_t at = off;
  for (size_t i = 0; i < segments.size(); ++i) {
    Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = at;
    ph.p_vaddr = ph.p_paddr = segments[i].base;
    ph.p_filesz = ph.p_memsz = segments[i].code.size();
    ph.p_flags = PF_R | PF_X;
    ph.p_align = align;
    std::memcpy(bytes.data() + sizeof eh + i * sizeof ph, &ph, sizeof ph);
    at += segments[i].code.size();
  }
  for (const Segment& s : segments) bytes += s.code;
  return bytes;
}

// One executable segment holding `code` at `base`.
template <bool Wide>
std::string bare_code_elf(uint16_t machine, uint32_t flags, uint64_t base, uint64_t entry, const std::string& code,
                          uint64_t align) {
  return segments_elf<Wide>(machine, flags, entry, {{base, code}}, align);
}

}  // namespace pellam::cfg::test_elf
