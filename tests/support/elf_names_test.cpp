/*
 * This checks the functions that turn ELF numbers into the names used in output. Each row pairs a
 * call's result with the expected text, and a number with no name must come back in decimal.
 */
#include "pellam/service/vorrel/support/elf_names.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellam::support {
namespace {

// Every deliverable writes these names; the GNU aliases of the OS ranges are not among them,
// and a value the table does not name reads as its number.
TEST(ElfNames, SymbolTypesBindingsMachinesAndSectionTypes) {
  struct Case {
    std::string got, want;
  };
  // Where two constants share a value, the rows fix which name wins: STT_GNU_IFUNC and STT_LOOS
  // are both 10, and the generic name is expected. Section types differ, as SHT_GNU_versym keeps
  // its GNU name. Unnamed values are decimal even when given in hex: 0x70000002 reads as
  // 1879048194.
  const std::vector<Case> cases = {
      {symbol_type_name(STT_FUNC), "STT_FUNC"},
      {symbol_type_name(STT_TLS), "STT_TLS"},
      {symbol_type_name(STT_GNU_IFUNC), "STT_LOOS"},
      {symbol_type_name(7), "STT_NUM"},
      {symbol_type_name(9), "STT_SRELC"},
      {symbol_type_name(13), "STT_LOPROC"},
      {symbol_type_name(11), "11"},
      {symbol_type_name(200), "200"},
      {symbol_bind_name(STB_LOCAL), "STB_LOCAL"},
      {symbol_bind_name(STB_WEAK), "STB_WEAK"},
      {symbol_bind_name(3), "STB_NUM"},
      {symbol_bind_name(STB_GNU_UNIQUE), "STB_LOOS"},
      {symbol_bind_name(15), "STB_HIPROC"},
      {symbol_bind_name(4), "4"},
      {machine_name(EM_NONE), "EM_NONE"},
      {machine_name(EM_ARM), "EM_ARM"},
      {machine_name(EM_TRICORE), "EM_TRICORE"},
      {machine_name(0x5441), "EM_FRV"},
      {machine_name(182), "182"},
      {machine_name(0xffff), "65535"},
      {section_type_name(SHT_NULL), "SHT_NULL"},
      {section_type_name(SHT_NOBITS), "SHT_NOBITS"},
      {section_type_name(SHT_SYMTAB_SHNDX), "SHT_SYMTAB_SHNDX"},
      {section_type_name(SHT_GNU_versym), "SHT_GNU_versym"},
      {section_type_name(SHT_ARM_ATTRIBUTES), "SHT_ARM_ATTRIBUTES"},
      {section_type_name(12), "12"},
      {section_type_name(0x70000002), "1879048194"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace pellam::support
