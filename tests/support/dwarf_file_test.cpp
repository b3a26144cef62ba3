#include "pellam/service/vorrel/support/dwarf_file.h"

#include <dwarf.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"

using pellam::support::ElfReader;
namespace dwarf = pellam::support::dwarf;

namespace {

struct Walk {
  std::vector<dwarf::UnitHeader> units;
  std::optional<dwarf::UnitHeaderError> error;
};

Walk walk(const dwarf::DwarfFile& file) {
  Walk w;
  w.error = dwarf::for_each_unit(file.dwarf(), [&](const dwarf::UnitHeader& u) { w.units.push_back(u); });
  return w;
}

}  // namespace

TEST(DwarfFile, UnitsAndTheirLanguage) {
  auto file = dwarf::DwarfFile::open(*ElfReader::open(pellam::test::built_fixture("dwarf_rust_unit.elf")));
  ASSERT_NE(file->dwarf(), nullptr);
  EXPECT_TRUE(file->has_dwarf_sections());
  EXPECT_FALSE(file->is_relocatable());
  Walk w = walk(*file);
  EXPECT_FALSE(w.error);
  ASSERT_EQ(w.units.size(), 1u);
  EXPECT_EQ(w.units[0].offset, 0u);
  EXPECT_EQ(w.units[0].header_size, 11u);  // 32-bit DWARF 4
  EXPECT_EQ(w.units[0].version, 4u);
  EXPECT_EQ(w.units[0].address_size, 8u);
  EXPECT_TRUE(file->has_unit_language(DW_LANG_Rust));
  EXPECT_FALSE(file->has_unit_language(DW_LANG_C99));
}

// A corrupt header hides every unit after it; the walk says where it stopped.
TEST(DwarfFile, CorruptUnitHeaderEndsTheWalk) {
  auto file = dwarf::DwarfFile::open(*ElfReader::open(pellam::test::built_fixture("dwarf_bad_second_unit.elf")));
  ASSERT_NE(file->dwarf(), nullptr);
  Walk w = walk(*file);
  ASSERT_EQ(w.units.size(), 1u);
  EXPECT_EQ(w.units[0].version, 4u);
  ASSERT_TRUE(w.error);
  EXPECT_EQ(w.error->offset, 0x15u);
  EXPECT_FALSE(w.error->message.empty());
  EXPECT_TRUE(file->has_unit_language(DW_LANG_C99));
  EXPECT_FALSE(file->has_unit_language(DW_LANG_Rust));  // only the unreadable unit says Rust
}

TEST(DwarfFile, NoDebugInformation) {
  auto file = dwarf::DwarfFile::open(*ElfReader::open(pellam::test::built_fixture("symbols_rust.elf")));
  ASSERT_NE(file->elf(), nullptr);
  EXPECT_EQ(file->dwarf(), nullptr);
  EXPECT_FALSE(file->has_dwarf_sections());
  EXPECT_FALSE(file->has_unit_language(DW_LANG_Rust));
  EXPECT_FALSE(file->section(".debug_info"));
  EXPECT_TRUE(file->raw_section(".text"));
}
