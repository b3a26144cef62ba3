/*
 * Checks the address lookups on a small hand-made table and DWARFReader on ELF files. The lookup
 * tests call find_line_entry and find_function_for_address directly, varying the entry list, the
 * function list and the map that ties the two together. The reader tests build a DWARFReader from
 * a path, take its line entries and functions, and compare names, order and addresses. For files
 * that cannot be read they expect empty tables and a logged message, so a LogCapture is set up
 * before the reader.
 */
#include "pellam/service/vorrel/ambrel/ambrel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "common/test_util.h"

using namespace pellam::ambrel;
using ::testing::HasSubstr;

namespace {

using pellam::test::LogCapture;

// Entries at 0x100, 0x104, 0x10c and 0x200; A = [0x100, 0x110), B = [0x200, 0x240).
struct Tables {
  // Both lists are in ascending address order, and the map below refers to them by position, so
  // inserting or moving an element means renumbering the map.
  std::vector<LineEntry> entries{
      {0x100, "a.c", 1, 0}, {0x104, "a.c", 2, 0}, {0x10c, "a.c", 3, 0}, {0x200, "b.c", 9, 0}};
  std::vector<FunctionInfo> functions{{"A", 0x100, 0x110}, {"B", 0x200, 0x240}};
  // The key is an index into functions and the values are indexes into entries: A owns entries 0
  // to 2, B owns entry 3.
  std::map<size_t, std::vector<size_t>> map{{0, {0, 1, 2}}, {1, {3}}};
};

TEST(FindLineEntry, WithFunctions) {
  Tables t;
  struct Row {
    uint64_t address;
    std::optional<uint64_t> entry;
  } rows[] = {{0x104, 0x104},        {0x108, 0x104},        {0x10f, 0x10c}, {0x0fc, std::nullopt},
              {0x110, std::nullopt}, {0x150, std::nullopt}, {0x23c, 0x200}, {0x100, 0x100}};
  // 0x108 has no entry of its own and falls back to 0x104. 0x110 is A's exclusive end, so it gives
  // nothing although 0x10c lies below it, while 0x23c is still inside B and reaches back to 0x200.
  for (const auto& r : rows) {
    const LineEntry* e = find_line_entry(r.address, t.entries, &t.functions, &t.map);
    if (r.entry) {
      ASSERT_NE(e, nullptr) << std::hex << r.address;
      EXPECT_EQ(e->address, *r.entry);
      EXPECT_GE(e, t.entries.data());  // an element of the list itself
      EXPECT_LT(e, t.entries.data() + t.entries.size());
    } else {
      EXPECT_EQ(e, nullptr) << std::hex << r.address;
    }
  }
}

TEST(FindLineEntry, FunctionWithoutEntries) {
  Tables t;
  // A function absent from the map and one with an empty list must behave alike. 0x204 lies in B
  // with entry 0x200 just below it, yet null is expected because the map no longer assigns that
  // entry to B.
  auto missing = t.map;
  missing.erase(1);
  EXPECT_EQ(find_line_entry(0x204, t.entries, &t.functions, &missing), nullptr);
  auto empty = t.map;
  empty[1] = {};
  EXPECT_EQ(find_line_entry(0x204, t.entries, &t.functions, &empty), nullptr);
  // B holds 0x1f8 but none of its entries lies at or below it.
  t.functions[1].beg = 0x1f0;
  // Entry 0x10c is below 0x1f8 too, but it belongs to A and must not be returned for an address in
  // B.
  EXPECT_EQ(find_line_entry(0x1f8, t.entries, &t.functions, &t.map), nullptr);
}

TEST(FindLineEntry, WithoutFunctions) {
  Tables t;
  std::vector<FunctionInfo> none;
  // A null function list and an empty one both mean that no function limits the search. 0x150,
  // which gives nothing when the functions are known, now yields 0x10c, and 0x900 yields the last
  // entry.
  for (const std::vector<FunctionInfo>* fs : std::vector<const std::vector<FunctionInfo>*>{nullptr, &none}) {
    EXPECT_EQ(find_line_entry(0x0fc, t.entries, fs, nullptr), nullptr);
    EXPECT_EQ(find_line_entry(0x150, t.entries, fs, nullptr)->address, 0x10cu);
    EXPECT_EQ(find_line_entry(0x900, t.entries, fs, nullptr)->address, 0x200u);
  }
  // The map still names indexes 0 to 3, which an empty entry list does not have, so the answer
  // must be null without using them.
  EXPECT_EQ(find_line_entry(0x104, {}, &t.functions, &t.map), nullptr);
}

TEST(FindFunctionForAddress, HalvesTheSortedList) {
  Tables t;
  EXPECT_EQ(find_function_for_address(0x10f, {}).first, nullptr);
  auto [a, ia] = find_function_for_address(0x10f, t.functions);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "A");
  EXPECT_EQ(ia, 0u);
  auto [b, ib] = find_function_for_address(0x200, t.functions);
  EXPECT_EQ(b->name, "B");
  EXPECT_EQ(ib, 1u);
  // 0x110 is one past A's last byte and below B's start, so it belongs to neither.
  EXPECT_EQ(find_function_for_address(0x110, t.functions).first, nullptr);
}

TEST(DWARFReader, ReadsLineEntriesAndFunctionsOnce) {
  DWARFReader r(pellam::test::fixture("cortexm/app.elf"));
  const auto& lines = r.get_line_entries();
  ASSERT_FALSE(lines.empty());
  // Equal addresses show that the second call hands out the same stored list instead of a new one.
  EXPECT_EQ(&r.get_line_entries(), &lines);
  std::set<uint64_t> seen;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].address, 0u);
    EXPECT_TRUE(seen.insert(lines[i].address).second);
    if (i) {
      EXPECT_LT(lines[i - 1].address, lines[i].address);
    }
    EXPECT_EQ(lines[i].filename.find('\\'), std::string::npos);
  }
  const auto& fns = r.get_functions();
  std::vector<std::string> names;
  for (const auto& f : fns) names.push_back(f.name);
  // ElementsAre also fixes the order. "helper" is listed twice, so a name does not identify a
  // function, and the Rust names stay mangled.
  EXPECT_THAT(names, ::testing::ElementsAre("Default_Handler", "Reset_Handler", "helper", "sum_samples", "main",
                                            "helper", "read_sensor", "scale_value", "fatal_error",
                                            "_ZN7mycrate6module8compute17h0123456789abcdefE",
                                            "_RNvCs15kwKAN7aLs_7mycrate6helper", "rust_entry"));
  for (const auto& f : fns) EXPECT_LT(f.beg, f.end);
  // The first row at an address wins: Default_Handler's entry is its first row, line 7.
  EXPECT_EQ(lines.front().address, fns.front().beg);
  EXPECT_EQ(lines.front().line_number, 7u);
  EXPECT_EQ(lines.front().filename, "startup.c");
}

TEST(DWARFReader, FilesOfDirectoryZeroCarryNoDirectory) {
  // DWARF 5 tables: directory entry 0 is the compilation directory and is not prefixed.
  DWARFReader r(pellam::test::fixture("aarch64/app.elf"));
  // Without this check an empty table would let the loop below pass without testing a name.
  ASSERT_FALSE(r.get_line_entries().empty());
  std::set<std::string> names;
  for (const auto& e : r.get_line_entries()) names.insert(e.filename);
  // A name is either an absolute path or a bare file name; a relative one such as "src/compute.c"
  // fails.
  for (const auto& n : names) EXPECT_TRUE(n[0] == '/' || n.find('/') == std::string::npos) << n;
  EXPECT_TRUE(names.count("compute.c"));
}

TEST(DWARFReader, UnreadableFilesGiveEmptyTables) {
  pellam::test::TempDir tmp("ambrel-test");
  const std::string& dir = tmp.path;
  // The temporary stream is destroyed at the end of the statement, which writes and closes the
  // file before a reader opens it.
  std::ofstream(dir + "/text.elf") << "not an elf";
  LogCapture log;
  DWARFReader missing(dir + "/none.elf");
  EXPECT_TRUE(missing.get_line_entries().empty());
  EXPECT_TRUE(missing.get_functions().empty());
  EXPECT_THAT(log.text(), HasSubstr("file: " + dir + "/none.elf. not found"));
  DWARFReader text(dir + "/text.elf");
  EXPECT_TRUE(text.get_functions().empty());
  EXPECT_THAT(log.text(), HasSubstr("file: " + dir + "/text.elf. elf error: "));
  EXPECT_FALSE(DWARFReader::has_dwarf_info(dir + "/none.elf"));
  EXPECT_FALSE(DWARFReader::has_dwarf_info(dir));
  // An ELF cut short: its section headers lie past the end of the file.
  std::ifstream whole(pellam::test::fixture("cortexm/app.elf"), std::ios::binary);
  std::string head(200, '\0');
  whole.read(head.data(), static_cast<std::streamsize>(head.size()));
  std::ofstream(dir + "/cut.elf", std::ios::binary) << head;
  DWARFReader cut(dir + "/cut.elf");
  EXPECT_TRUE(cut.get_line_entries().empty());
  // The path is expected twice: once from the log line's prefix and once at the start of the error
  // text itself.
  EXPECT_THAT(log.text(), HasSubstr("file: " + dir + "/cut.elf. elf error: " + dir + "/cut.elf: "));
  EXPECT_FALSE(DWARFReader::has_dwarf_info(dir + "/cut.elf"));
  EXPECT_TRUE(DWARFReader::has_dwarf_info(pellam::test::fixture("cortexm/app.elf")));
}

TEST(DWARFReader, CorruptUnitHeaderIsReported) {
  LogCapture log;
  DWARFReader r(pellam::test::built_fixture("dwarf_bad_second_unit.elf"));
  // The functions are requested before the log is examined, and the bad header must leave the
  // table empty rather than raise.
  EXPECT_TRUE(r.get_functions().empty());
  EXPECT_THAT(log.text(), HasSubstr("corrupt DWARF unit header at 0x15: invalid DWARF"));
}

TEST(DWARFReader, RelocatableObjectsHaveSectionRelativeAddresses) {
  DWARFReader r(pellam::test::fixture("cortexm/util.o"));
  std::vector<std::string> names;
  for (const auto& f : r.get_functions()) names.push_back(f.name);
  // helper sits at offset 0: a function at low address 0 is left out.
  EXPECT_THAT(names, ::testing::ElementsAre("read_sensor", "scale_value", "fatal_error"));
  // Addresses in an object file count from the section's start, so read_sensor is found at 0xc.
  EXPECT_EQ(r.get_functions()[0].beg, 0xcu);
  EXPECT_FALSE(r.get_line_entries().empty());
}

}  // namespace
