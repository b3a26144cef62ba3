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

// An image with plain debug sections is read where the reader holds it, and keeps the
// reader's bytes alive; compressed debug sections are decompressed in a copy, leaving the
// reader's bytes (a read-only mapping) as the file has them.
TEST(DwarfFile, ReadsTheReadersBytesAndCopiesOnlyToDecompress) {
  const std::string plain_path = pellam::test::fixture("lines/cortexm.elf");
  const std::string packed_path = pellam::test::fixture("dwarf_file/cortexm_gz.elf");
  auto plain_reader = ElfReader::open(plain_path);
  auto plain = dwarf::DwarfFile::open(*plain_reader);
  plain_reader.reset();  // the file holds on to it
  auto packed_reader = ElfReader::open(packed_path);
  auto packed = dwarf::DwarfFile::open(*packed_reader);
  ASSERT_NE(plain->dwarf(), nullptr);
  ASSERT_NE(packed->dwarf(), nullptr);
  for (const char* name : {".debug_info", ".debug_line", ".debug_abbrev", ".debug_str"}) {
    auto a = plain->section(name);
    auto b = packed->section(name);
    ASSERT_TRUE(a && b) << name;
    EXPECT_EQ(*a, *b) << name;
  }
  EXPECT_EQ(walk(*plain).units.size(), walk(*packed).units.size());
  EXPECT_EQ(packed_reader->bytes(), pellam::test::read_file(packed_path));
}

// Debian 12's libelf leaves a zstd-compressed section compressed, and libdw then passes over
// it: the file is read as the same one uncompressed, in either ELF class.
TEST(DwarfFile, ZstdCompressedSectionsReadAsThePlainOnes) {
  for (const auto& [plain_path, packed_path] :
       {std::pair<std::string, std::string>{"lines/cortexm.elf", "dwarf_file/cortexm_zstd.elf"},
        {"lines/aarch64.elf", "dwarf_file/aarch64_zstd.elf"}}) {
    SCOPED_TRACE(packed_path);
    auto packed_reader = ElfReader::open(pellam::test::fixture(packed_path));
    ASSERT_TRUE(packed_reader->section(".debug_info")->flags & SHF_COMPRESSED);
    auto plain = dwarf::DwarfFile::open(*ElfReader::open(pellam::test::fixture(plain_path)));
    auto packed = dwarf::DwarfFile::open(*packed_reader);
    ASSERT_NE(packed->dwarf(), nullptr);
    EXPECT_FALSE(packed->unreadable_section());
    for (const char* name : {".debug_info", ".debug_line", ".debug_abbrev", ".debug_str", ".debug_aranges"}) {
      auto a = plain->section(name);
      auto b = packed->section(name);
      ASSERT_TRUE(a && b) << name;
      EXPECT_EQ(*a, *b) << name;
    }
    EXPECT_EQ(walk(*plain).units.size(), walk(*packed).units.size());
    EXPECT_EQ(packed_reader->bytes(), pellam::test::read_file(pellam::test::fixture(packed_path)));
  }
}

// A debug section libdw would pass over as absent is named, with the reason it cannot be read.
TEST(DwarfFile, ADebugSectionThatCannotBeReadIsNamed) {
  const std::string app = pellam::test::fixture("cortexm/app.elf");
  auto whole = ElfReader::open(app);
  for (const char* name : {".debug_line", ".debug_info", ".debug_abbrev", ".debug_str", ".debug_aranges",
                           ".debug_rnglists", ".debug_frame"}) {
    SCOPED_TRACE(name);
    const auto* sec = whole->section(name);
    ASSERT_NE(sec, nullptr);
    auto bytes = pellam::test::with_section_header<Elf32_Ehdr, Elf32_Shdr>(
        app, name, [](Elf32_Shdr& sh, const std::string&) { sh.sh_size = 0xfffffff0; });
    auto file = dwarf::DwarfFile::open(*ElfReader::from_memory(bytes, "app.elf"));
    ASSERT_TRUE(file->unreadable_section());
    EXPECT_EQ(*file->unreadable_section(),
              "app.elf: section " + std::to_string(sec->index) + " (" + name + ") lies outside the file");
  }
  EXPECT_FALSE(dwarf::DwarfFile::open(*whole)->unreadable_section());
  // zstd data that does not decompress, or not to the size its header gives.
  const std::string packed = pellam::test::fixture("dwarf_file/cortexm_zstd.elf");
  const auto packed_reader = ElfReader::open(packed);
  const auto* info = packed_reader->section(".debug_info");
  std::string damaged = pellam::test::read_file(packed);
  damaged.replace(info->offset + 12, 16, 16, '\xa5');
  std::string longer = pellam::test::read_file(packed);
  longer[info->offset + 4] = static_cast<char>(longer[info->offset + 4] + 1);  // ch_size, little-endian
  for (const auto& [bytes, reason] : {std::pair<std::string, std::string>{damaged, "zstd data does not decompress"},
                                      {longer, "zstd data decompresses to "}}) {
    auto file = dwarf::DwarfFile::open(*ElfReader::from_memory(bytes, "z.elf"));
    ASSERT_TRUE(file->unreadable_section()) << reason;
    EXPECT_EQ(file->unreadable_section()->rfind(
                  "z.elf: section " + std::to_string(info->index) + " (.debug_info): " + reason, 0),
              0u)
        << *file->unreadable_section();
  }
}
