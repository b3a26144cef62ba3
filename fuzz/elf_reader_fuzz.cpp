// The support ELF reader on arbitrary bytes: headers, sections, symbols, relocations,
// dynamic entries, notes. Malformed input may raise ElfError, nothing else.
#include <elf.h>

#include "fuzz_util.h"
#include "pellam/service/vorrel/support/elf_reader.h"

// Builds a reader over the input, then calls its accessors one by one, first for each section and
// then for the whole file. Each call has its own catch, so an ElfError from one does not keep the
// later ones from running.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pellam::support::ElfError;
  using pellam::support::ElfReader;
  namespace fuzz = pellam::fuzz;
  std::shared_ptr<ElfReader> elf;
  fuzz::tolerate<ElfError>([&] { elf = ElfReader::from_memory(std::string(fuzz::view(data, size)), "input"); });
  // The pointer is still null when from_memory raised ElfError, as the assignment never ran.
  if (!elf) return 0;
  auto each = [](auto&& f) { fuzz::tolerate<ElfError>(f); };
  for (const auto& s : elf->sections()) {
    each([&] { (void)elf->section_data(s); });
    if (s.type == SHT_SYMTAB || s.type == SHT_DYNSYM) each([&] { (void)elf->symbols(s); });
    if (s.type == SHT_REL || s.type == SHT_RELA) each([&] { (void)elf->relocations(s); });
  }
  each([&] { (void)elf->symtab(); });
  each([&] { (void)elf->dynsym(); });
  each([&] { (void)elf->dynamic(); });
  each([&] { (void)elf->needed(); });
  each([&] { (void)elf->soname(); });
  each([&] { (void)elf->build_id(); });
  each([&] { (void)elf->machine_name(); });
  // Takes every section index whatever the section's type, so string look-ups also meet sections
  // that are not string tables.
  for (size_t i = 0; i < elf->sections().size(); ++i) each([&] { (void)elf->string_at(i, 1); });
  return 0;
}
