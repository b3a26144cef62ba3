/*
 * Checks size reports made from ELF files and linker maps against listings saved from size,
 * readelf and ld for the same builds. Small readers turn those listings into lookup tables, and
 * the tests compare them with the JSON that ostrell returns for one build or for a pair. Where
 * damaged input is needed, a test copies a fixture, patches bytes at offsets taken from the ELF
 * structures and runs the report on the copy. The map parsers are also called directly, and the
 * last test compares whole reports with stored JSON.
 */
#include "pellam/service/vorrel/ostrell/ostrell.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/test_util.h"
#include "pellam/service/vorrel/support/json_text.h"

namespace pellam::ostrell {
namespace {

const std::string kDir = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/ostrell";
std::string fixture(const std::string& name) { return kDir + "/" + name; }

struct SizeRow {
  uint64_t size, addr;
};
// size -A: "name size addr" rows.
std::map<std::string, SizeRow> size_a(const std::string& file) {
  std::map<std::string, SizeRow> out;
  std::ifstream in(fixture(file));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string name;
    uint64_t size = 0, addr = 0;
    // Title and total lines drop out here, because they lack two numbers after the first word or
    // do not start with a dot.
    if (row >> name >> size >> addr && name[0] == '.') out[name] = {size, addr};
  }
  return out;
}

// readelf -SW: section name to its flag letters, allocated sections only.
std::map<std::string, std::string> readelf_alloc_flags(const std::string& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(fixture(file));
  std::string line;
  while (std::getline(in, line)) {
    // Parsing starts after the bracket, since an index such as "[ 1]" contains a blank and would
    // shift each later column.
    auto close = line.find(']');
    if (line.find("  [") != 0 || close == std::string::npos) continue;
    std::istringstream row(line.substr(close + 1));
    std::string name, type, addr, off, size, es, flg;
    // When the flags column is blank, the number after it lands in flg. It holds no 'A', so the
    // next check drops the row, as it should for a section that is not allocated.
    if (!(row >> name >> type >> addr >> off >> size >> es >> flg)) continue;
    if (flg.find('A') == std::string::npos) continue;
    std::string ours;
    // The letters are rebuilt in the fixed order W, A, X, and others are left out: "AMS" becomes
    // "A". This is the form in which the report writes its flags.
    for (char c : std::string("WAX"))
      if (flg.find(c) != std::string::npos) ours += c;
    out[name] = ours;
  }
  return out;
}

// ld --print-memory-usage: region name to bytes used.
std::map<std::string, int64_t> ld_memory_usage(const std::string& file) {
  std::map<std::string, int64_t> out;
  std::ifstream in(fixture(file));
  std::string name, unit;
  int64_t used = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    // The heading line fails because its second word is not a number. The number is kept as it
    // stands whatever unit follows, so the saved listings must give the used size in bytes.
    if (row >> name >> used >> unit && name.back() == ':') out[name.substr(0, name.size() - 1)] = used;
  }
  return out;
}

TEST(OstrellElf, SectionsAgreeWithSizeAndReadelf) {
  for (std::string elf : {"cm_app", "cm_app_v2"}) {
    Json r = ostrell_from_elf(fixture(elf + ".elf"));
    auto sizes = size_a(elf + ".size.txt");
    auto flags = readelf_alloc_flags(elf + ".sections.txt");
    // Equal counts come first: the loop below visits just the sections in the report and would not
    // notice one that is missing from it.
    ASSERT_EQ(r["sections"].size(), flags.size()) << elf;
    for (const auto& s : r["sections"]) {
      std::string name = s["name"];
      ASSERT_TRUE(sizes.count(name)) << name;
      EXPECT_EQ(s["size"].get<uint64_t>(), sizes[name].size) << name;
      // The report writes addresses as hexadecimal text, so they are parsed in base 16 before they
      // are compared with the number from size.
      EXPECT_EQ(std::stoull(s["address"].get<std::string>(), nullptr, 16), sizes[name].addr) << name;
      EXPECT_EQ(s["flags"], flags[name]) << name;
    }
    const Json& sum = r["summary"];
    EXPECT_EQ(sum["code_size"].get<uint64_t>(), sizes[".text"].size);
    EXPECT_EQ(sum["bss_size"].get<uint64_t>(), sizes[".bss"].size);
    // .data and .init_array keep their initial images in flash; the init array, left there,
    // takes no RAM.
    auto ld = ld_memory_usage(elf + ".memusage.txt");
    EXPECT_EQ(sum["rom_total"].get<int64_t>(), ld["FLASH"]);
    EXPECT_EQ(sum["ram_static_total"].get<int64_t>(), ld["RAM"]);
  }
}

// Code copied from flash to ITCM at address 0 and to the start of .data in RAM: GNU ld gives
// .data the flags AX, yet it holds `counter` and runs in RAM.
TEST(OstrellElf, SectionsLoadedApartFromWhereTheyRunCountInRamAndRom) {
  Json r = ostrell_from_elf(fixture("cm_ramcode.elf"));
  auto ld = ld_memory_usage("cm_ramcode.memusage.txt");
  EXPECT_EQ(r["summary"]["rom_total"].get<int64_t>(), ld["FLASH"]);
  // The report has one figure for static RAM while ld counts the two regions apart, so the
  // expected value is their sum.
  EXPECT_EQ(r["summary"]["ram_static_total"].get<int64_t>(), ld["RAM"] + ld["ITCM"]);
  std::map<std::string, Json> sections;
  for (const auto& s : r["sections"]) sections[s["name"]] = s;
  EXPECT_EQ(sections[".data"]["flags"], "AX");
  // Flags alone cannot decide the region: .data and .text both carry code here, yet one runs in
  // RAM and the other in flash. .init_array counts as ROM since it stays where it was loaded.
  for (const auto& [name, region] :
       {std::pair{".data", "RAM"}, {".itcm", "RAM"}, {".init_array", "ROM"}, {".text", "ROM"}, {".bss", "RAM"}})
    EXPECT_EQ(sections[name]["memory_region"], region) << name;
  for (const auto& [name, region] :
       {std::pair{"counter", "RAM"}, {"ram_tick", "RAM"}, {"itcm_filter", "RAM"}, {"Reset_Handler", "ROM"}})
    EXPECT_EQ(r["all_symbols"][name]["region"], region) << name;

  // With a map given, use is split by region again, so ITCM and RAM must each match ld and not
  // just their sum.
  Json with_map = ostrell({fixture("cm_ramcode.elf"), std::nullopt, fixture("cm_ramcode.map")});
  for (const auto& [name, used] : ld) EXPECT_EQ(with_map["memory_regions"][name]["used"].get<int64_t>(), used) << name;
}

TEST(OstrellReport, RegionUseAgreesWithLdPrintMemoryUsage) {
  Request req{fixture("cm_app.elf"), std::nullopt, fixture("cm_app.map")};
  Json r = ostrell(req);
  auto ld = ld_memory_usage("cm_app.memusage.txt");
  ASSERT_TRUE(r["memory_regions"].is_object());
  EXPECT_EQ(r["memory_regions"].size(), 2u);
  for (const auto& [name, used] : ld) EXPECT_EQ(r["memory_regions"][name]["used"].get<int64_t>(), used) << name;
  // The origin is hexadecimal text with eight digits, while the length is a plain number: 65536 is
  // 64 KiB.
  EXPECT_EQ(r["memory_regions"]["FLASH"]["origin"], "0x08000000");
  EXPECT_EQ(r["memory_regions"]["RAM"]["length"], 65536);

  // The first path is the base build and the second the current one. Only the base build's map is
  // given, yet current_used must match ld's figures for the second build, so use has to be counted
  // from each ELF.
  Request delta{fixture("cm_app.elf"), fixture("cm_app_v2.elf"), fixture("cm_app.map")};
  Json d = ostrell(delta);
  auto ld2 = ld_memory_usage("cm_app_v2.memusage.txt");
  for (const auto& [name, used] : ld) {
    EXPECT_EQ(d["memory_regions_delta"][name]["base_used"].get<int64_t>(), used) << name;
    EXPECT_EQ(d["memory_regions_delta"][name]["current_used"].get<int64_t>(), ld2[name]) << name;
  }
}

TEST(OstrellReport, KeyOrderAndMapWarnings) {
  test::TempDir dir("ostrell");
  Json r = ostrell({fixture("cm_app.elf")});
  std::vector<std::string> keys;
  // The expected keys are not in alphabetical order, so the JSON type must keep the order in which
  // they were inserted.
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"elf_path", "elf_type", "architecture", "sections", "summary",
                                            "top_consumers", "mode", "memory_regions", "warnings"}));
  // Without a map in the request the regions are null and nothing is warned about; a map that is
  // named but absent, as below, gives a warning.
  EXPECT_TRUE(r["memory_regions"].is_null());
  EXPECT_TRUE(r["warnings"].empty());

  Json missing = ostrell({fixture("cm_app.elf"), std::nullopt, dir / "none.map"});
  ASSERT_EQ(missing["warnings"].size(), 1u);
  EXPECT_EQ(missing["warnings"][0]["code"], "MAP_FILE_NOT_FOUND");
  EXPECT_TRUE(missing["memory_regions"].is_null());

  // A relocatable object never reads the map, so a missing one is not reported as missing.
  Json object = ostrell({fixture("cm_main.o"), std::nullopt, dir / "none.map"});
  EXPECT_EQ(object["elf_type"], "relocatable");
  ASSERT_EQ(object["warnings"].size(), 1u);
  EXPECT_EQ(object["warnings"][0], (Json{{"code", "MAP_FILE_IGNORED_RELOCATABLE"},
                                         {"path", dir / "none.map"},
                                         {"detail",
                                          "Map file is not applicable to relocatable (.o) input; region "
                                          "budgets require a linked binary."}}));
  // A relocatable object has not been placed in memory yet, so its sections carry a null region
  // and not a guess.
  for (const auto& s : object["sections"]) EXPECT_TRUE(s["memory_region"].is_null());
}

TEST(OstrellReport, HeapSectionAndItsFailure) {
  Request req{fixture("cm_app.elf")};
  req.with_heap = true;
  Json r = ostrell(req);
  EXPECT_EQ(r["heap"]["totals"]["alloc_sites"], 19);
  EXPECT_EQ(r["heap"]["top_callers"][0], (Json{{"caller", "make_node"}, {"sites", 3}}));
  // The "heap" key is left out unless the request asks for it; it is not present as null.
  EXPECT_FALSE(ostrell({fixture("cm_app.elf")}).contains("heap"));

  // A relocation naming a symbol beyond the table breaks the scan, not the report.
  test::TempDir dir("ostrell");
  std::string broken = dir / "broken.o";
  std::string bytes = test::read_file(fixture("cm_main.o"));
  auto elf = support::ElfReader::open(fixture("cm_main.o"));
  const support::ElfSection* rel = elf->section(".rel.text.fixed_block");
  ASSERT_NE(rel, nullptr);
  // In a 32-bit ELF the relocation's info word holds the symbol index in its upper 24 bits and the
  // type in the low 8. Index 0xffff lies beyond the object's symbol table, while the type stays a
  // valid Thumb call.
  uint32_t info = (0xffffu << 8) | R_ARM_THM_PC22;
  // The info word follows the 4-byte offset field, so adding 4 to the section's start patches the
  // first relocation entry.
  std::memcpy(bytes.data() + rel->offset + 4, &info, 4);
  test::write_file(broken, bytes);
  // The capture has to exist before the report runs, or the failure message would not be in it.
  test::LogCapture log;
  Request bad{broken};
  bad.with_heap = true;
  Json b = ostrell(bad);
  EXPECT_EQ(b["heap"]["totals"]["alloc_sites"], 0);
  ASSERT_TRUE(b["heap"].contains("error"));
  EXPECT_NE(b["heap"]["error"].get<std::string>().find("out of range"), std::string::npos);
  EXPECT_NE(log.text().find("heap analysis failed: "), std::string::npos);
  // The section list must equal that of the undamaged object, which shows that the failed scan
  // left the rest of the report alone.
  EXPECT_EQ(b["sections"], ostrell({fixture("cm_main.o")})["sections"]);
}

TEST(OstrellElf, SameNamedStaticsStayApartAndBadIndexesAreSkipped) {
  // A limit of 0 empties the top consumers but does not touch all_symbols, so this result can also
  // serve for the count at the end.
  Json r = ostrell_from_elf(fixture("cm_app.elf"), 0);
  // Both source files define a static c_helper. Each is listed under its file name as a prefix, so
  // that one does not overwrite the other; a name that is unique, like fixed_block, stays bare.
  EXPECT_TRUE(r["all_symbols"].contains("cm_main.c_helper"));
  EXPECT_TRUE(r["all_symbols"].contains("cm_rtos.c_helper"));
  EXPECT_TRUE(r["top_consumers"]["rom"].empty());
  EXPECT_TRUE(r["all_symbols"].contains("fixed_block"));

  // One symbol whose section index lies beyond the section table: that symbol is skipped.
  test::TempDir dir("ostrell");
  std::string bytes = test::read_file(fixture("cm_app.elf"));
  auto elf = support::ElfReader::open(fixture("cm_app.elf"));
  const support::ElfSection* symtab = elf->section(".symtab");
  // Zero can stand for "not found" because entry 0 of an ELF symbol table is the reserved null
  // symbol.
  size_t target = 0;
  for (const auto& s : elf->symbols(*symtab))
    if (s.name == "fixed_block") target = s.index;
  ASSERT_NE(target, 0u);
  // 0x7000 is below the reserved range that starts at 0xff00, so it reads as an ordinary section
  // index that is too large, not as a special one such as SHN_ABS.
  uint16_t bad_index = 0x7000;
  // An Elf32_Sym takes 16 bytes and st_shndx sits at byte 14, so for symbol 10 the write would
  // begin 174 bytes into the table. The field is 2 bytes wide.
  std::memcpy(bytes.data() + symtab->offset + target * sizeof(Elf32_Sym) + offsetof(Elf32_Sym, st_shndx), &bad_index,
              2);
  test::write_file(dir / "damaged.elf", bytes);
  Json d = ostrell_from_elf(dir / "damaged.elf");
  EXPECT_FALSE(d["all_symbols"].contains("fixed_block"));
  // Exactly one symbol goes missing: the bad index must neither stop the reading nor take its
  // neighbours along.
  EXPECT_EQ(d["all_symbols"].size(), r["all_symbols"].size() - 1);
}

TEST(OstrellElf, SymbolInBothTablesIsListedOnce) {
  // The high limit keeps the list from being cut, so a second "buffer" would be seen if there were
  // one.
  Json r = ostrell_from_elf(fixture("a64_dyn.elf"), 1000);
  EXPECT_EQ(r["architecture"], "aarch64");
  int seen = 0;
  // The comparison adds 1 for each match, so seen counts the entries with this name.
  for (const auto& c : r["top_consumers"]["rom"]) seen += c["name"] == "buffer";
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(r["all_symbols"]["buffer"]["section_type"], "code");
}

TEST(OstrellElf, MachineNames) {
  test::TempDir dir("ostrell");
  std::string bytes = test::read_file(fixture("cm_app.elf"));
  // Byte 18 is the low byte of e_machine in a little-endian ELF. Changing it alone is enough, as
  // the old and new machine numbers all fit into one byte.
  bytes[18] = 44;  // EM_TRICORE
  test::write_file(dir / "tricore.elf", bytes);
  bytes[18] = 8;  // EM_MIPS
  test::write_file(dir / "mips.elf", bytes);
  EXPECT_EQ(ostrell_from_elf(dir / "tricore.elf")["architecture"], "tricore");
  // A machine without a short name of its own is reported by its ELF constant name.
  EXPECT_EQ(ostrell_from_elf(dir / "mips.elf")["architecture"], "EM_MIPS");
  Request req{dir / "tricore.elf"};
  req.with_heap = true;
  EXPECT_EQ(ostrell(req)["heap"], empty_heap_report());  // the scanner knows no TriCore
}

TEST(OstrellElf, BadInputRaises) {
  test::TempDir dir("ostrell");
  EXPECT_THROW(ostrell({dir / "none.elf"}), support::FileNotFoundError);
  test::write_file(dir / "text.elf", "hello\n");
  EXPECT_THROW(ostrell({dir / "text.elf"}), support::ElfError);
  // The first 100 bytes keep the whole 52-byte header of a 32-bit ELF, but the section table it
  // points to is gone. The cut file is passed as the current build, so errors in the second path
  // must get through too.
  test::write_file(dir / "cut.elf", test::read_file(fixture("cm_app.elf")).substr(0, 100));
  EXPECT_THROW(ostrell({fixture("cm_app.elf"), dir / "cut.elf"}), support::ElfError);
}

TEST(OstrellDelta, TwoBuilds) {
  Request req{fixture("cm_app.elf"), fixture("cm_app_v2.elf")};
  req.with_heap = true;
  Json d = ostrell(req);
  // Indexing by name makes the checks independent of the order in which the sections are listed.
  std::map<std::string, Json> sections;
  for (const auto& s : d["section_deltas"]) sections[s["name"]] = s;
  EXPECT_EQ(sections[".rodata"]["delta"], 128);
  // The percentage is relative to the base build: growth of 128 bytes is 100.0 because the base
  // section held 128.
  EXPECT_EQ(sections[".rodata"]["delta_pct"], 100.0);
  EXPECT_EQ(sections[".bss"]["delta"], 0);
  EXPECT_EQ(
      d["symbol_deltas"]["rom"][0],
      (Json{{"name", "lookup"}, {"status", "changed"}, {"base_size", 128}, {"current_size", 256}, {"delta", 128}}));
  // The new symbol is searched for by name, since only the place of the first entry is fixed by
  // this test.
  bool extra = false;
  for (const auto& e : d["symbol_deltas"]["rom"])
    if (e["name"] == "extra_block") extra = e["status"] == "added";
  EXPECT_TRUE(extra);
  EXPECT_EQ(d["heap_delta"]["added"],
            (Json::array({Json{{"caller", "extra_block"}, {"callee", "malloc"}, {"size", 512}}})));
  EXPECT_TRUE(d["heap_delta"]["removed"].empty());

  Json same = ostrell({fixture("cm_app.elf"), fixture("cm_app.elf")});
  // With no change the percentage is still a number, 0.0, while the symbol lists leave out
  // unchanged symbols altogether.
  for (const auto& s : same["section_deltas"]) EXPECT_EQ(s["delta_pct"], 0.0);
  EXPECT_TRUE(same["symbol_deltas"]["rom"].empty());
  EXPECT_TRUE(same["symbol_deltas"]["ram"].empty());
  Request none{fixture("cm_app.elf"), fixture("cm_app_v2.elf")};
  none.top_n = 0;
  EXPECT_TRUE(ostrell(none)["symbol_deltas"]["rom"].empty());
  // The limit acts like the end of a Python slice: 0 keeps nothing and -1 drops the last entry.
  // The comparison below holds as long as the default limit does not cut the list for these two
  // builds.
  none.top_n = -1;
  Json all = ostrell({fixture("cm_app.elf"), fixture("cm_app_v2.elf")});
  EXPECT_EQ(ostrell(none)["symbol_deltas"]["rom"].size(), all["symbol_deltas"]["rom"].size() - 1);
}

// 6.25, 93.75 and 1.25 are exact in binary and so are true ties; they go to the even digit, giving
// 6.2, 93.8 and 1.2. Rounding halves up would give 6.3 and 1.3.
TEST(OstrellPercent, OneDecimalTiesToEvenOnTheBinaryValue) {
  EXPECT_EQ(one_decimal_pct(6.25, 100), 6.2);
  EXPECT_EQ(one_decimal_pct(93.75, 100), 93.8);
  EXPECT_EQ(one_decimal_pct(1.25, 100), 1.2);
  EXPECT_EQ(one_decimal_pct(0.439453125, 100), 0.4);
  // A total of zero gives 0.0 instead of a division by zero, and the next case shows that values
  // above 100 percent are not capped.
  EXPECT_EQ(one_decimal_pct(5, 0), 0.0);
  EXPECT_EQ(one_decimal_pct(13, 10), 130.0);
}

TEST(OstrellMaps, EachFormatIsReadByItsParserOnly) {
  auto lines_of = [](const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    // getline strips the line ending, so it is put back: the parsers are given lines that end in a
    // newline.
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    return lines;
  };
  using P = std::optional<Regions> (*)(const std::vector<std::string>&);
  const std::vector<std::pair<std::string, P>> parsers{
      {"gnu", &parse_map_gcc}, {"iar", &parse_map_iar}, {"armlink", &parse_map_keil}, {"ti", &parse_map_ti}};
  // The order of the regions is part of the result. Lengths need more than 32-bit signed numbers:
  // the ti region RAM starts at 0x20 and is 0xffffffe0 long, which ends exactly at 2^32. An empty
  // attribute text means that none could be told.
  const std::map<std::string, Regions> expected{
      {"gnu",
       {{"FLASH", {0x08000000, 0x40000, "xr"}},
        {"RAM", {0x20000000, 0x20000, "xrw"}},
        {"CCM", {0x10000000, 0x10000, "rw"}}}},
      {"iar",
       {{"A0", {0x08000000, 0x200000, "rx"}},
        {"P1", {0x08000000, 0x200000, "r"}},
        {"P2", {0x20000000, 0x20000, "rw"}},
        {"P3", {0x10000000, 0x10000, ""}}}},
      {"armlink",
       {{"ER_IROM1", {0x08000000, 0x100000, "xr"}},
        {"RW_IRAM1", {0x20000100, 0x1ff00, "rw"}},
        {"ARM_LIB_STACK", {0x20020000, 0x400, ""}}}},
      {"ti",
       {{"FLASH", {0, 0x80000, "r"}},
        {"SRAM", {0x20000000, 0x8000, "rw"}},
        {"SHORT", {0x30000000, 0x100, ""}},
        {"RAM", {0x20, 0xffffffe0, "xrw"}}}},
  };
  auto as_tuples = [](const Regions& r) {
    std::vector<std::tuple<std::string, int64_t, int64_t, std::string>> out;
    for (const auto& [n, g] : r) out.emplace_back(n, g.origin, g.length, g.attrs);
    return out;
  };
  for (const auto& [format, want] : expected) {
    auto lines = lines_of(fixture("maps/" + format + ".map"));
    // Each parser runs on each of the four files. Four of the sixteen pairs must give regions and
    // the other twelve nothing, so the order in which the parsers are tried cannot change the
    // outcome.
    for (const auto& [name, parser] : parsers) {
      auto got = parser(lines);
      if (name == format) {
        ASSERT_TRUE(got.has_value()) << format;
        EXPECT_EQ(as_tuples(*got), as_tuples(want)) << format;
      } else {
        EXPECT_FALSE(got.has_value()) << format << " read by " << name;
      }
    }
    // The same file then goes through the entry point that finds the format by itself, which must
    // succeed without a warning.
    auto whole = parse_map_memory_config(fixture("maps/" + format + ".map"));
    ASSERT_TRUE(whole.regions.has_value()) << format;
    EXPECT_FALSE(whole.warning.has_value());
  }
}

TEST(OstrellMaps, WarningsForMapsThatCannotBeRead) {
  test::TempDir dir("ostrell");
  test::write_file(dir / "empty.map", "\n\n");
  // The warning quotes "Region map" as the first line, so the ruled lines and the lone "x" above
  // it are passed over.
  test::write_file(dir / "stars.map", "*****\n=====\nx\nRegion map\n");
  // The header is that of a GNU map, but *default* does not count as a region. With no other row,
  // the file is reported as unrecognized.
  test::write_file(
      dir / "default_only.map",
      "Memory Configuration\n\nName Origin Length Attributes\n*default* 0x0 0xffffffff\n\nLinker script\n");
  // The bad byte is at offset 57, counted from zero: the four lines before it take 21, 1, 19 and
  // 16 bytes.
  test::write_file(dir / "bad_byte.map", "Memory Configuration\n\nName Origin Length\nFLASH 0x0 0x100\n\xff\n");
  ::mkfifo((dir / "fifo.map").c_str(), 0600);
  std::filesystem::create_directory(dir / "dir.map");
  const std::string unrecognized =
      "Header matched no known format (tried: gcc-ld, iar, armlink, ti-tiarmlnk). First line: ";
  struct Case {
    std::string file, code, detail;
  };
  // The details use Python's wording for system and decoding errors. The FIFO has no writer, so an
  // ordinary open for reading would wait without end; it has to be refused by its file type before
  // that.
  const Case cases[] = {
      {"none.map", "MAP_FILE_NOT_FOUND", "[Errno 2] No such file or directory: '" + dir / "none.map" + "'"},
      {"dir.map", "MAP_FILE_UNREADABLE", "[Errno 21] Is a directory: '" + dir / "dir.map" + "'"},
      {"fifo.map", "MAP_FILE_UNREADABLE", "Not a regular file: '" + dir / "fifo.map" + "'"},
      {"bad_byte.map", "MAP_FILE_UNREADABLE",
       "'utf-8' codec can't decode byte 0xff in position 57: invalid start byte"},
      {"empty.map", "MAP_FORMAT_UNRECOGNIZED", unrecognized + "''"},
      {"stars.map", "MAP_FORMAT_UNRECOGNIZED", unrecognized + "'Region map'"},
      {"default_only.map", "MAP_FORMAT_UNRECOGNIZED", unrecognized + "'Memory Configuration'"},
  };
  for (const auto& c : cases) {
    auto r = parse_map_memory_config(dir / c.file);
    EXPECT_FALSE(r.regions.has_value()) << c.file;
    ASSERT_TRUE(r.warning.has_value()) << c.file;
    EXPECT_EQ(*r.warning, (Json{{"code", c.code}, {"path", dir / c.file}, {"detail", c.detail}})) << c.file;
  }
  // In a report the bad byte is one warning, not a failed report.
  Json report = ostrell({fixture("cm_app.elf"), std::nullopt, dir / "bad_byte.map"});
  EXPECT_EQ(report["warnings"][0]["code"], "MAP_FILE_UNREADABLE");
  EXPECT_TRUE(report["memory_regions"].is_null());
}

// Maps shaped to be costly or wrong: the results stay those of the rules, and a wrong range is
// reported. (Their time is measured by bench/hostile.sh.)
TEST(OstrellMaps, HostileLines) {
  const std::string head = "Load Region LR_IROM1\n";
  std::string repeats;
  // Each of the 3000 copies opens a region without giving its Max. A parser that searched the rest
  // of the line anew from each copy would take time that grows with the square of the count.
  for (int i = 0; i < 3000; ++i) repeats += "Execution Region R (Exec base: 0x1 ";
  struct Case {
    std::string what, line;
    std::optional<Regions> want;
  };
  // A Max counts when it comes after a region and has a valid number, so "0xZ" and the empty one
  // are passed over. All copies share one name and give a single region, with base 1 and length
  // 0x40. The attributes come from the name: ER_IROM1 yields "xr", while R yields none.
  const Case keil[] = {
      {"no Max anywhere", repeats + "\n", std::nullopt},
      {"Max only at the end", repeats + "Max: 0x40\n", Regions{{"R", {1, 0x40, ""}}}},
      {"a bad Max after the good one", repeats + "Max: 0x40 Max: 0xZ Max:\n", Regions{{"R", {1, 0x40, ""}}}},
      {"Max before the first region", "Max: 0x40 " + repeats + "\n", std::nullopt},
      {"Max with blanks", "Execution Region ER_IROM1 (Exec base: 0x8000000, Max:\t 0x100)\n",
       Regions{{"ER_IROM1", {0x8000000, 0x100, "xr"}}}},
  };
  for (const auto& c : keil) {
    auto got = parse_map_keil({head, c.line});
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.what;
    }
  }

  // Many TI regions, one of them named twice: read in order, the later row in the first place.
  std::vector<std::string> ti = {"TI ARM Linker\n", "MEMORY CONFIGURATION\n", "name origin length\n"};
  Regions want;
  for (int i = 0; i < 20000; ++i) {
    char row[64];
    // Origin and length are hexadecimal without a prefix: the row for 26 reads "R26 1a 10" and
    // must give origin 26 and length 16.
    std::snprintf(row, sizeof row, "R%d %x 10\n", i, i);
    ti.push_back(row);
    want.push_back({"R" + std::to_string(i), {i, 0x10, ""}});
  }
  // The second row for R7 replaces its values but not its place, so want changes at index 7 and
  // gets no extra entry. RX in the last column becomes "xr".
  ti.push_back("R7 ff 20 0 0 RX\n");
  want[7].second = {0xff, 0x20, "xr"};
  auto got = parse_map_ti(ti);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, want);

  // An IAR range that ends before it starts is no region; the map's other rows still count.
  test::LogCapture log;
  // Both ends of an IAR range belong to it, so 0x0-0xff is 0x100 bytes long. The other range ends
  // before it starts and is skipped with a log line, in which the control byte in its name is
  // written out as \x01.
  auto iar =
      parse_map_iar({"IAR Linker\n", "*** PLACEMENT SUMMARY\n", "\"BAD\x01\":  place in [0xffffffff-0x0] { ro };\n",
                     "\"P1\":  place in [0x0-0xff] { ro };\n"});
  ASSERT_TRUE(iar.has_value());
  EXPECT_EQ(*iar, (Regions{{"P1", {0, 0x100, "r"}}}));
  EXPECT_NE(log.text().find("IAR placement BAD\\x01 has an inverted range [0xffffffff-0x0]: skipped"),
            std::string::npos)
      << log.text();
}

TEST(OstrellHeapSection, TopCallersAndEmptyForms) {
  heap::PerFunction pf;
  // The list is cut to five callers, sorted by falling count: f4 with 5, f6 with 4, f0 and f2 with
  // 3, f3 with 2. Among equals the one added first stays ahead, and f1 and f5 with one site each
  // fall out.
  int counts[] = {3, 1, 3, 2, 5, 1, 4};
  for (int i = 0; i < 7; ++i)
    for (int k = 0; k < counts[i]; ++k)
      pf.sites_of("f" + std::to_string(i)).push_back({"f" + std::to_string(i), "malloc", std::nullopt, k});
  Json s = serialize_heap_report(heap::build_report(std::move(pf)));
  std::vector<std::string> top;
  for (const auto& e : s["top_callers"]) top.push_back(e["caller"]);
  EXPECT_EQ(top, (std::vector<std::string>{"f4", "f6", "f0", "f2", "f3"}));
  // A site whose size is not known is written with a null size, not with 0 or without the key.
  EXPECT_TRUE(s["per_function"]["f1"][0]["size"].is_null());
  EXPECT_EQ(empty_heap_report().size(), 3u);
  EXPECT_EQ(empty_heap_report("").size(), 3u);
  EXPECT_EQ(empty_heap_report("boom")["error"], "boom");
  EXPECT_EQ(empty_heap_delta().size(), 8u);
  // A message adds one "error" key to the fixed set, so the delta grows from 8 keys to 9.
  EXPECT_EQ(empty_heap_delta("boom").size(), 9u);
}

// The reports the Python module must reproduce byte for byte (tests/python/test_ostrell.py).
TEST(OstrellReport, GoldenJson) {
  // The report contains the ELF path as it was given. Working inside the fixture directory with
  // bare file names keeps that text the same wherever the source tree lies.
  test::Chdir here(kDir);
  Request single{"cm_app.elf", std::nullopt, "cm_app.map", 5, true};
  Request delta{"cm_app.elf", "cm_app_v2.elf", "cm_app.map", 5, true};
  for (const auto& [req, golden] : {std::pair{single, "cm_app.report.json"}, std::pair{delta, "cm_app.delta.json"}}) {
    std::string text = support::json_dumps(ostrell(req), 2) + "\n";
    // When the variable is set, the stored file is rewritten just before it is read back, so such
    // a run records the new output and cannot detect a difference.
    if (std::getenv("PELLAM_UPDATE_GOLDEN")) test::write_file(golden, text);
    EXPECT_EQ(text, test::read_file(golden)) << golden;
  }
}

}  // namespace
}  // namespace pellam::ostrell
