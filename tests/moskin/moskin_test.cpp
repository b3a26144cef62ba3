#include "pellam/service/vorrel/moskin/moskin.h"

#include <elf.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <regex>

#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "test_util.h"

using namespace pellam;
using moskin::DWARFResolver;
using moskin::ResolverOptions;
using moskin_test::fixture;
using moskin_test::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

ResolverOptions no_cache() {
  ResolverOptions o;
  o.use_cache = false;
  return o;
}

const std::string kCortexM = fixture("cortexm/app.elf");
const std::string kAarch64 = fixture("aarch64/app.elf");

uint64_t symbol_address(const std::string& path, const std::string& name) {
  for (const auto& s : support::ElfReader::open(path)->symtab())
    if (s.name == name && s.type == STT_FUNC) return s.value & ~uint64_t{1};
  return 0;
}

// ---------------------------------------------------------------------------------------
// Look-ups

TEST(Resolver, AnswersWithTheRowAtOrBelowTheAddress) {
  DWARFResolver r(kCortexM, "armcortexm", no_cache());
  uint64_t f = symbol_address(kCortexM, "scale_value");
  auto at = r.resolve(f);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->file, "util.c");
  EXPECT_EQ(at->row_address, f);
  EXPECT_EQ(at->line, 19u);
  // An odd (Thumb) address answers with the row below it; the row address is the row's.
  auto odd = r.resolve(f + 1);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->row_address, f);
  EXPECT_FALSE(r.resolve(0));
  EXPECT_FALSE(r.resolve(0x1234));
  // The same answers naming the file by the resolver's own text, one text per file.
  auto ref = r.resolve_ref(f), odd_ref = r.resolve_ref(f + 1);
  ASSERT_TRUE(ref && odd_ref && ref->file);
  EXPECT_EQ(*ref->file, "util.c");
  EXPECT_EQ(ref->file, odd_ref->file);
  EXPECT_EQ(ref->line, 19u);
  EXPECT_EQ(odd_ref->row_address, f);
  EXPECT_FALSE(r.resolve_ref(0x1234));
}

TEST(Resolver, LinesAndColumnsWiderThan32BitsAreAnsweredWhole) {
  // Rows of one file share its record; a value of 2^32 - 1 or more takes a path of its own.
  const std::string path = fixture("moskin/widelines.elf");
  DWARFResolver r(path, "armcortexm", no_cache());
  const uint64_t f = symbol_address(path, "wide");
  struct Case {
    uint64_t address;
    std::string file;
    uint64_t line;
    uint64_t column;
  };
  for (const Case& c : std::vector<Case>{{f, "wide.c", 4294967301u, 7},
                                         {f + 2, "wide.c", 12, 4294967299u},
                                         {f + 4, "narrow.c", 33, 5},
                                         {f + 6, "wide.c", 4294967295u, 1},
                                         {f + 7, "wide.c", 4294967295u, 1}}) {
    SCOPED_TRACE(c.address);
    auto at = r.resolve(c.address);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->file, c.file);
    EXPECT_EQ(at->row_address, c.address & ~uint64_t{1});
    EXPECT_EQ(at->line, c.line);
    EXPECT_EQ(at->column, c.column);
  }
  EXPECT_EQ(r.line_entry_count(), 4u);
}

TEST(Resolver, MissingAndNonElfFilesAnswerNothing) {
  pellam::test::TempDir tmp("moskin-test");
  const std::string dir = tmp.path;
  moskin_test::write_file(dir + "/text.elf", "not an elf at all");
  // An ELF whose section header table lies past its end: a damaged ELF, not "no ELF".
  moskin_test::write_file(dir + "/cut.elf", moskin_test::read_file(kAarch64).substr(0, 4096));
  LogCapture log;
  DWARFResolver missing(dir + "/none.elf", "aarch64", no_cache());
  DWARFResolver text(dir + "/text.elf", "aarch64", no_cache());
  DWARFResolver cut(dir + "/cut.elf", "aarch64", no_cache());
  EXPECT_FALSE(missing.resolve(0x780));
  EXPECT_FALSE(text.resolve(0x780));
  EXPECT_FALSE(cut.resolve(0x780));
  EXPECT_THAT(log.text(), HasSubstr("File not found: " + dir + "/none.elf"));
  EXPECT_THAT(log.text(), HasSubstr("File is not ELF: " + dir + "/text.elf"));
  EXPECT_THAT(log.text(), HasSubstr("Failed to initialize address resolver\n" + dir +
                                    "/cut.elf: section header table lies outside the file"));
  EXPECT_THAT(log.text(), Not(HasSubstr("File is not ELF: " + dir + "/cut.elf")));
  // Only the damaged file is a failed build; the others had nothing to read.
  EXPECT_FALSE(missing.failure());
  EXPECT_FALSE(text.failure());
  EXPECT_TRUE(cut.failure());
}

TEST(Resolver, ElfWithoutDwarfWarnsAndAnswersNothing) {
  auto stripped = fixture("aarch64/app.stripped");
  LogCapture log;
  DWARFResolver r(stripped, "aarch64", no_cache());
  EXPECT_FALSE(r.resolve(0x780));
  EXPECT_EQ(r.line_entry_count(), 0u);
}

// A corrupt unit header: the units before it count, the rest are reported lost.
TEST(Resolver, CorruptUnitHeaderIsReported) {
  LogCapture log;
  DWARFResolver r(std::string(PELLAM_BUILD_DIR) + "/fixtures/dwarf_bad_second_unit.elf", "aarch64", no_cache());
  EXPECT_EQ(r.cus_seen(), 1u);
  EXPECT_THAT(log.text(), HasSubstr("corrupt DWARF unit header at 0x15: invalid DWARF; the units from there on give "
                                    "no source information"));
}

// A .debug_info of zeros is a unit every 4 bytes (the last 4 bytes too few for one): the
// warning each gives is said once, with the number of the others (4 KiB once logged 1,023
// lines; 16 MiB, 4.2 million).
TEST(Resolver, ARepeatedUnitWarningIsSaidOnceWithItsCount) {
  LogCapture log;
  DWARFResolver r(std::string(PELLAM_BUILD_DIR) + "/fixtures/dwarf_info_zeros.elf", "armcortexm", no_cache());
  EXPECT_FALSE(r.resolve(0x8000));
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("CU at 0x0: unreadable top DIE; no source information from it\n"));
  EXPECT_THAT(text, HasSubstr("1022 more CUs up to 0xff8 with an unreadable top DIE, as the one above\n"));
  size_t warnings = 0;
  for (size_t at = text.find(" | W | "); at != std::string::npos; at = text.find(" | W | ", at + 1)) ++warnings;
  EXPECT_EQ(warnings, 2u) << text;
}

// A separate debug file (code sections empty) answers as the image it was split from.
TEST(Resolver, SeparateDebugFileAnswersAsTheImage) {
  DWARFResolver image(kAarch64, "aarch64", no_cache());
  DWARFResolver debug(fixture("aarch64/app.debug"), "aarch64", no_cache());
  int compared = 0;
  for (const auto& s : support::ElfReader::open(kAarch64)->symtab()) {
    if (s.type != STT_FUNC || s.size == 0) continue;
    for (uint64_t a = s.value; a < s.value + s.size; a += 4, ++compared) EXPECT_EQ(debug.resolve(a), image.resolve(a));
  }
  EXPECT_GT(compared, 50);
}

TEST(Resolver, OptimisationVariantNames) {
  struct Row {
    const char* name;
    const char* base;
  } rows[] = {{"foo.constprop.0", "foo"},
              {"foo.isra.0.part.1", "foo.isra.0"},
              {"f.part.1.constprop.2", "f.part.1"},
              {"foo.cold", nullptr},
              {"foo.constprop.0a", nullptr},
              {".constprop.0", nullptr},
              {"bar.lto_priv.12", "bar"},
              {"x.i.3", "x"},
              {"x.omp_outlined.1", "x"},
              {"foo.unknown.1", nullptr},
              {"foo", nullptr},
              {"a.b.__uniq.7", "a.b"}};
  for (const auto& row : rows) {
    auto base = DWARFResolver::optimization_base(row.name);
    if (row.base)
      EXPECT_EQ(base, std::optional<std::string>(row.base)) << row.name;
    else
      EXPECT_FALSE(base) << row.name;
  }
  auto keep = no_cache();
  keep.skip_optimization_variants = false;
  DWARFResolver r(kCortexM, "armcortexm", keep);
  EXPECT_FALSE(r.should_skip_symbol_name("foo.constprop.0"));
  DWARFResolver skip(kCortexM, "armcortexm", no_cache());
  EXPECT_TRUE(skip.should_skip_symbol_name("foo.constprop.0"));
}

// A function name that two subprograms share is ambiguous: it maps to no subprogram, yet each
// symbol still answers from the rows at its own address. With file-prefixed names for local
// functions each also gets its own key.
TEST(Resolver, LocalFunctionsAreKeyedByTheirFile) {
  auto cortexm = support::ElfReader::open(kCortexM);
  std::vector<uint64_t> helpers;
  for (const auto& s : cortexm->symtab())
    if (s.name == "helper") helpers.push_back(s.value & ~uint64_t{1});
  ASSERT_EQ(helpers.size(), 2u);
  DWARFResolver plain(kCortexM, "armcortexm", no_cache());
  EXPECT_TRUE(plain.discarded_names().count("helper"));
  EXPECT_EQ(plain.resolve(helpers[0])->file, "main.c");
  EXPECT_EQ(plain.resolve(helpers[1])->file, "util.c");
  auto opts = no_cache();
  opts.prefix_local = true;
  DWARFResolver prefixed(kCortexM, "armcortexm", opts);
  EXPECT_TRUE(prefixed.dwarf_addresses().count("main.c_helper"));
  EXPECT_TRUE(prefixed.dwarf_addresses().count("util.c_helper"));
  EXPECT_EQ(prefixed.resolve(helpers[0])->file, "main.c");
  EXPECT_EQ(prefixed.resolve(helpers[1])->file, "util.c");
}

// dups.elf: two file-local functions dup (dup1.c, dup2.c) and two global definitions of dup
// (one weak): the bare name is ambiguous, the file-prefixed keys are not. Every one of them
// answers from its own rows.
TEST(Resolver, LocalFunctionIsMatchedByItsPrefixedKeyWhenTheBareNameIsAmbiguous) {
  const std::string dups = fixture("moskin/dups.elf");
  auto opts = no_cache();
  opts.prefix_local = true;
  DWARFResolver r(dups, "aarch64", opts);
  EXPECT_TRUE(r.discarded_names().count("dup"));
  ASSERT_TRUE(r.dwarf_addresses().count("dup1.c_dup"));
  ASSERT_TRUE(r.dwarf_addresses().count("dup2.c_dup"));
  int locals = 0;
  for (const auto& s : support::ElfReader::open(dups)->symtab()) {
    if (s.name != "dup") continue;
    if (s.bind == STB_LOCAL) {
      ++locals;
      auto loc = r.resolve(s.value);
      ASSERT_TRUE(loc);
      EXPECT_THAT(loc->file, ::testing::EndsWith(locals == 1 ? "dup1.c" : "dup2.c"));
    } else {
      EXPECT_TRUE(r.resolve(s.value));  // ambiguous name, own rows
    }
  }
  EXPECT_EQ(locals, 2);
}

// ---------------------------------------------------------------------------------------
// Nested and overlapping symbol spans: the innermost span holding an address decides.

TEST(Resolver, AddressInsideAnOuterSpanOnlyIsAdmitted) {
  const std::string spans = fixture("moskin/spans.elf");
  DWARFResolver r(spans, "aarch64", no_cache());
  uint64_t alpha = symbol_address(spans, "alpha");  // global alpha comes first in the table
  uint64_t beta = 0;
  for (const auto& s : support::ElfReader::open(spans)->symtab())
    if (s.name == "beta" && s.bind == STB_GLOBAL) beta = s.value;
  ASSERT_TRUE(alpha && beta);
  // The padding after alpha: the last span starting below it (alpha's own) ends before it,
  // the outer symbol spanning pre..beta holds it.
  auto loc = r.resolve(beta - 0x30);
  ASSERT_TRUE(loc);
  EXPECT_THAT(loc->file, HasSubstr("spans.c"));
  EXPECT_LT(loc->row_address, beta - 0x30);
}

TEST(Resolver, MappingTakesTheInnermostSymbolSpan) {
  const std::string spans = fixture("moskin/spans.elf");
  DWARFResolver r(spans, "aarch64", no_cache());
  uint64_t alpha = 0, beta = 0, alpha_copy = 0, beta_copy = 0;
  for (const auto& s : support::ElfReader::open(spans)->symtab()) {
    if (s.name == "alpha") (s.bind == STB_LOCAL ? alpha_copy : alpha) = s.value;
    if (s.name == "beta") (s.bind == STB_LOCAL ? beta_copy : beta) = s.value;
  }
  ASSERT_TRUE(alpha && beta && alpha_copy && beta_copy);
  ASSERT_EQ(beta_copy, alpha_copy + 0x20);  // beta's copy (16 bytes) inside alpha's (128)
  EXPECT_EQ(r.map_elf_to_dwarf(beta_copy + 4), beta + 4);
  // Past the inner copy's end the outer copy holds the address.
  EXPECT_EQ(r.map_elf_to_dwarf(beta_copy + 0x10), alpha + 0x30);
  EXPECT_TRUE(r.resolve(beta_copy + 0x10));
  // An offset beyond the subprogram's length maps to nothing.
  EXPECT_FALSE(r.map_elf_to_dwarf(alpha_copy + 0x40));
  EXPECT_FALSE(r.map_elf_to_dwarf(alpha_copy + 0x80));
  EXPECT_EQ(r.map_elf_to_dwarf(alpha_copy), alpha);
  // The copies have no rows of their own; resolve answers from the subprogram's rows.
  EXPECT_FALSE(r.resolve_address(beta_copy + 4));
  EXPECT_EQ(r.resolve(beta_copy + 4)->row_address, r.resolve(beta + 4)->row_address);
}

// ---------------------------------------------------------------------------------------
// Scope

TEST(Resolver, ScopedBuildParsesOnlyTheUnitsInScope) {
  uint64_t f = symbol_address(kCortexM, "scale_value");
  auto opts = no_cache();
  opts.scope_ranges = std::vector<moskin::Span>{{f, f + 12}};
  LogCapture log;
  DWARFResolver scoped(kCortexM, "armcortexm", opts);
  DWARFResolver full(kCortexM, "armcortexm", no_cache());
  EXPECT_EQ(scoped.cus_seen(), 4u);
  EXPECT_EQ(scoped.skipped_cu_offsets().size(), 3u);
  EXPECT_THAT(log.text(), HasSubstr("DWARF cache built: 1 of 4 CUs in scope"));
  for (uint64_t a = f; a < f + 12; a += 2) EXPECT_EQ(scoped.resolve(a), full.resolve(a));
  uint64_t other = symbol_address(kCortexM, "sum_samples");
  EXPECT_TRUE(full.resolve(other));
  EXPECT_FALSE(scoped.resolve(other));
}

TEST(Resolver, ScopeThatNoUnitDeclaresFallsBackToEveryUnit) {
  auto opts = no_cache();
  opts.scope_ranges = std::vector<moskin::Span>{{0x300, 0x400}, {0x100, 0x200}};
  LogCapture log;
  DWARFResolver r(kCortexM, "armcortexm", opts);
  EXPECT_THAT(log.text(),
              HasSubstr("no CU of 4 declared any of the scope's code; rebuilding the DWARF cache over every CU"));
  EXPECT_THAT(log.text(), HasSubstr("reusing the 0 CUs already parsed; reading the 4 it skipped"));
  EXPECT_THAT(log.text(), HasSubstr("DWARF cache built: 4 CUs"));
  EXPECT_TRUE(r.scope_ranges().empty());
  EXPECT_TRUE(r.resolve(symbol_address(kCortexM, "sum_samples")));
}

TEST(Resolver, UnitLeavingItsDeclaredRangeAbandonsTheScope) {
  // shortcu.elf: the util.c unit (at 0x43c) declares 8 bytes of its 0x44.
  uint64_t helper = 0x8000138;
  auto opts = no_cache();
  opts.scope_ranges = std::vector<moskin::Span>{{helper, helper + 4}};
  LogCapture log;
  DWARFResolver r(fixture("moskin/shortcu.elf"), "armcortexm", opts);
  EXPECT_THAT(log.text(),
              HasSubstr("CU at 0x43c emitted line entries outside the ranges it declares, so a skipped CU "
                        "cannot be trusted to hold none of the scope; rebuilding the DWARF cache over every CU"));
  EXPECT_THAT(log.text(), HasSubstr("reusing the 1 CUs already parsed; reading the 3 it skipped"));
  EXPECT_EQ(r.cus_parsed(), 4u);
  EXPECT_TRUE(r.skipped_cu_offsets().empty());
  // Every unit's rows are there, as in a build without a scope.
  DWARFResolver full(fixture("moskin/shortcu.elf"), "armcortexm", no_cache());
  for (const char* f : {"sum_samples", "scale_value", "rust_entry"}) {
    uint64_t a = symbol_address(kCortexM, f);
    EXPECT_EQ(r.resolve(a), full.resolve(a)) << f;
    EXPECT_TRUE(r.resolve(a)) << f;
  }
}

// A version-5 line table whose first directory is not the unit's DW_AT_comp_dir: numbered
// from 0 with a warning, except for a GNU producer on TriCore, numbered from 1.
TEST(Resolver, FirstDirectoryOtherThanTheCompilationDirectory) {
  const std::string path = fixture("moskin/dirmismatch.elf");
  {
    LogCapture log;
    DWARFResolver r(path, "aarch64", no_cache());
    EXPECT_THAT(log.text(), HasSubstr("First directory ('/usr/aarch64-linux-gnu/include') does not match compilation "
                                      "directory ('./tests/fixtures/src/aarch64'). This is unusual for DWARF 5 and "
                                      "could indicate a non-compliant toolchain."));
    EXPECT_EQ(r.cu_file_tables().at(0).at(0), "/usr/aarch64-linux-gnu/include/main.c");
  }
  LogCapture log;
  DWARFResolver tricore(path, "tricore", no_cache());
  EXPECT_THAT(log.text(), Not(HasSubstr("First directory")));
  const auto& table = tricore.cu_file_tables().at(0);
  EXPECT_FALSE(table.count(0));
  EXPECT_EQ(table.at(1), "main.c");
  EXPECT_EQ(table.at(3), "/usr/aarch64-linux-gnu/include/stdio.h");
  EXPECT_EQ(tricore.resolve(0x780)->file, "main.c");
}

TEST(Resolver, RelocatableObjectIgnoresTheScopeAndUsesSectionBases) {
  auto opts = no_cache();
  opts.scope_ranges = std::vector<moskin::Span>{{0x100, 0x200}};
  opts.section_bases.by_name[".text"] = 0x40000;
  DWARFResolver r(fixture("cortexm/util.o"), "armcortexm", opts);
  EXPECT_TRUE(r.scope_ranges().empty());
  auto loc = r.resolve(0x40000 + 0xc);  // read_sensor
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->file, "util.c");
  EXPECT_EQ(loc->row_address, 0x4000cu);
  EXPECT_EQ(r.dwarf_addresses().at("read_sensor"), (moskin::Span{0x4000c, 0x4002c}));
  // By section index as well.
  auto by_index = no_cache();
  by_index.section_bases.by_index[1] = 0x50000;
  DWARFResolver r2(fixture("cortexm/util.o"), "armcortexm", by_index);
  EXPECT_EQ(r2.resolve(0x5000c)->line, loc->line);
}

// ---------------------------------------------------------------------------------------
// Subprogram-map cache

TEST(Resolver, SecondRunReadsTheSubprogramMapCache) {
  pellam::test::TempDir tmp("moskin-test");
  const std::string dir = tmp.path;
  ResolverOptions opts;
  opts.cache_dir = dir;
  LogCapture log;
  DWARFResolver first(kAarch64, "aarch64", opts);
  EXPECT_FALSE(first.subprogram_map_cached());
  ASSERT_FALSE(first.subprogram_map_file().empty());
  EXPECT_TRUE(fs::is_regular_file(first.subprogram_map_file()));
  EXPECT_EQ(first.subprogram_map_file().rfind(dir + "/dwarf/", 0), 0u);
  DWARFResolver second(kAarch64, "aarch64", opts);
  EXPECT_TRUE(second.subprogram_map_cached());
  EXPECT_EQ(second.dwarf_addresses(), first.dwarf_addresses());
  EXPECT_EQ(second.elf_to_dwarf_ranges(), first.elf_to_dwarf_ranges());
  EXPECT_THAT(log.text(), HasSubstr("subprogram map: 5 names from cache, 0 ambiguous, DIE walk skipped"));
  // prefix_local changes the names, so it is part of the key.
  opts.prefix_local = true;
  DWARFResolver prefixed(kAarch64, "aarch64", opts);
  EXPECT_FALSE(prefixed.subprogram_map_cached());
  EXPECT_NE(prefixed.subprogram_map_file(), first.subprogram_map_file());
}

TEST(Resolver, DamagedCacheFileIsRebuilt) {
  pellam::test::TempDir tmp("moskin-test");
  const std::string dir = tmp.path;
  ResolverOptions opts;
  opts.cache_dir = dir;
  DWARFResolver first(kCortexM, "armcortexm", opts);
  std::string file = first.subprogram_map_file();
  std::string good = moskin_test::read_file(file);
  for (std::string bad : {good.substr(0, good.size() / 2), std::string("garbage")}) {
    moskin_test::write_file(file, bad);
    LogCapture log;
    DWARFResolver again(kCortexM, "armcortexm", opts);
    EXPECT_FALSE(again.subprogram_map_cached());
    EXPECT_THAT(log.text(), HasSubstr("cached subprogram map unusable, walking the DIEs: " + file));
    EXPECT_EQ(again.dwarf_addresses(), first.dwarf_addresses());
    EXPECT_EQ(moskin_test::read_file(file), good);
  }
}

TEST(Resolver, UnwritableCacheDirectoryCostsOnlyTheCache) {
  pellam::test::TempDir tmp("moskin-test");
  const std::string dir = tmp.path;
  moskin_test::write_file(dir + "/dwarf", "a file where the directory should be");
  ResolverOptions opts;
  opts.cache_dir = dir;
  DWARFResolver r(kCortexM, "armcortexm", opts);
  EXPECT_TRUE(r.resolve(symbol_address(kCortexM, "scale_value")));
}

// ---------------------------------------------------------------------------------------
// Damaged input

TEST(Resolver, InvalidUtf8NameCostsThatNameOnly) {
  LogCapture log;
  DWARFResolver bad(fixture("moskin/badname.elf"), "armcortexm", no_cache());
  DWARFResolver good(kCortexM, "armcortexm", no_cache());
  EXPECT_FALSE(bad.dwarf_addresses().count("scale_value"));
  EXPECT_TRUE(bad.dwarf_addresses().count("read_sensor"));
  EXPECT_EQ(bad.dwarf_addresses().size() + 1, good.dwarf_addresses().size());
  EXPECT_THAT(log.text(), HasSubstr("name is not valid UTF-8"));
  EXPECT_EQ(bad.line_entry_count(), good.line_entry_count());
  uint64_t f = symbol_address(kCortexM, "read_sensor");
  EXPECT_EQ(bad.resolve(f), good.resolve(f));
}

// Garbage written over parts of the debug sections: never a crash; what stays readable answers.
TEST(Resolver, CorruptDwarfNeverCrashes) {
  auto elf = support::ElfReader::open(kCortexM);
  std::string bytes = moskin_test::read_file(kCortexM);
  pellam::test::TempDir tmp("moskin-test");
  const std::string dir = tmp.path;
  int n = 0;
  for (const char* name : {".debug_line", ".debug_info", ".debug_abbrev", ".debug_str", ".debug_rnglists"}) {
    const auto* sec = elf->section(name);
    if (!sec) continue;
    for (uint64_t at : {uint64_t{0}, sec->size / 3, sec->size / 2}) {
      for (uint8_t fill : {uint8_t{0xff}, uint8_t{0x00}, uint8_t{0x7f}}) {
        std::string copy = bytes;
        for (uint64_t i = at; i < std::min(sec->size, at + 24); ++i) copy[sec->offset + i] = static_cast<char>(fill);
        std::string path = dir + "/c" + std::to_string(n++) + ".elf";
        moskin_test::write_file(path, copy);
        LogCapture log;
        DWARFResolver r(path, "armcortexm", no_cache());
        for (const auto& s : elf->symtab()) (void)r.resolve(s.value);
      }
    }
  }
  // A damaged line program costs its own unit only.
  const auto* line = elf->section(".debug_line");
  std::string copy = bytes;
  copy[line->offset + 4] = '\x09';  // version 9 in the first unit's line table
  moskin_test::write_file(dir + "/line.elf", copy);
  LogCapture log;
  DWARFResolver r(dir + "/line.elf", "armcortexm", no_cache());
  EXPECT_THAT(log.text(), HasSubstr("CU at 0x0: corrupt line program"));
  EXPECT_FALSE(r.resolve(symbol_address(kCortexM, "Reset_Handler")));
  EXPECT_TRUE(r.resolve(symbol_address(kCortexM, "scale_value")));
}

// ---------------------------------------------------------------------------------------
// Supplementary debug file (.gnu_debugaltlink)

TEST(Resolver, SupplementaryFileAtTheRecordedPath) {
  const std::string main_elf = fixture("moskin/altmain.elf");
  pellam::test::TempDir tmp("moskin-test");
  const std::string dir = tmp.path;
  ResolverOptions opts;
  opts.cache_dir = dir;
  std::string with_file, without_file;
  {
    // The recorded name is relative: it is looked up from the current directory.
    moskin_test::Chdir cd(fixture("moskin"));
    LogCapture log;
    DWARFResolver r(main_elf, "armcortexm", opts);
    EXPECT_TRUE(r.supplementary_loaded()) << log.text();
    EXPECT_TRUE(r.dwarf_addresses().count("scale_value"));
    with_file = r.subprogram_map_file();
  }
  {
    moskin_test::Chdir cd(dir);
    LogCapture log;
    DWARFResolver r(main_elf, "armcortexm", opts);
    EXPECT_FALSE(r.supplementary_loaded());
    EXPECT_THAT(log.text(), HasSubstr("Supplementary file not found: app_supp.debug"));
    EXPECT_FALSE(r.dwarf_addresses().count("scale_value"));
    EXPECT_TRUE(r.resolve(symbol_address(kCortexM, "Reset_Handler")));  // lines do not need it
    without_file = r.subprogram_map_file();
    EXPECT_FALSE(r.subprogram_map_cached());
  }
  EXPECT_NE(with_file, without_file);
  {
    // Something else at the recorded path: a directory, or a file of another build.
    moskin_test::Chdir cd(dir);
    fs::create_directory(dir + "/app_supp.debug");
    LogCapture log;
    DWARFResolver r(main_elf, "armcortexm", no_cache());
    EXPECT_FALSE(r.supplementary_loaded());
    EXPECT_THAT(log.text(), HasSubstr("not a regular file"));
  }
  {
    moskin_test::Chdir cd(fixture("moskin"));
    LogCapture log;
    DWARFResolver r(fixture("moskin/altwrongid.elf"), "armcortexm", no_cache());
    EXPECT_FALSE(r.supplementary_loaded());
    EXPECT_THAT(log.text(), HasSubstr("build ID does not match"));
    EXPECT_FALSE(r.dwarf_addresses().count("scale_value"));
  }
}

// A DIE is known by its file and offset: a reference from the main file into the supplementary
// file at the same offset is no cycle.
TEST(Resolver, EqualOffsetsInMainAndSupplementaryFileAreNoCycle) {
  moskin_test::Chdir cd(fixture("moskin"));
  DWARFResolver r(fixture("moskin/cyclealt.elf"), "armcortexm", no_cache());
  ASSERT_TRUE(r.supplementary_loaded());
  uint64_t f = symbol_address(kCortexM, "Default_Handler");
  ASSERT_TRUE(r.dwarf_addresses().count("Default_Handler"));
  EXPECT_EQ(r.dwarf_addresses().at("Default_Handler"), (moskin::Span{f, f + 2}));
}

// The last string of .debug_str has no terminating NUL: reads stop at the section's end.
TEST(Resolver, StringReadsStayInsideTheirSection) {
  DWARFResolver tail(fixture("moskin/strtail.elf"), "armcortexm", no_cache());
  DWARFResolver good(kCortexM, "armcortexm", no_cache());
  EXPECT_EQ(tail.dwarf_addresses(), good.dwarf_addresses());
  EXPECT_EQ(tail.line_entry_count(), good.line_entry_count());
}

// A cursor only changes where the searches start: ascending, descending and jumping runs of
// addresses, in and out of the code, answer as look-ups without one.
TEST(Resolver, CursorLookupsAnswerAsLookupsWithoutOne) {
  for (const std::string& path : {kCortexM, kAarch64}) {
    DWARFResolver r(path, path == kCortexM ? "armcortexm" : "aarch64", no_cache());
    const uint64_t f = symbol_address(path, "main");
    ASSERT_NE(f, 0u) << path;
    std::vector<uint64_t> addresses;
    for (uint64_t a = f - 0x40; a < f + 0x200; a += 2) addresses.push_back(a);
    const std::vector<uint64_t> ascending = addresses;
    addresses.insert(addresses.end(), ascending.rbegin(), ascending.rend());
    for (size_t i = 0; i < ascending.size(); i += 7) addresses.push_back(ascending[(i * 37) % ascending.size()]);
    addresses.push_back(0);
    addresses.push_back(UINT64_MAX);
    DWARFResolver::Cursor cursor;
    size_t answered = 0;
    for (uint64_t a : addresses) {
      const auto plain = r.resolve_ref(a), with = r.resolve_ref(a, cursor);
      ASSERT_EQ(plain.has_value(), with.has_value()) << path << " " << a;
      if (!plain) continue;
      ++answered;
      EXPECT_EQ(plain->file, with->file) << a;
      EXPECT_EQ(plain->file_index, with->file_index) << a;
      EXPECT_EQ(plain->row_address, with->row_address) << a;
      EXPECT_EQ(plain->line, with->line) << a;
      EXPECT_EQ(plain->column, with->column) << a;
    }
    EXPECT_GT(answered, 0u) << path;
    EXPECT_LT(answered, addresses.size()) << path;
  }
}

// After construction the resolver is read-only: threads share it without locks.
TEST(Resolver, ConcurrentLookupsAgreeWithSequentialOnes) {
  DWARFResolver r(kCortexM, "armcortexm", no_cache());
  std::vector<uint64_t> addresses;
  for (uint64_t a = 0x8000000; a < 0x8000200; a += 2) addresses.push_back(a);
  std::vector<std::optional<moskin::SourceLocation>> expect;
  for (uint64_t a : addresses) expect.push_back(r.resolve(a));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round)
        for (size_t i = 0; i < addresses.size(); ++i)
          if (r.resolve(addresses[i]) != expect[i]) ++mismatches;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---------------------------------------------------------------------------------------
// The checker program

struct Run {
  int status;
  std::string out, err;
};

Run checker(std::vector<std::string> args) {
  std::vector<std::string> argv{std::string(PELLAM_BUILD_DIR) + "/bin/moskin"};
  argv.insert(argv.end(), args.begin(), args.end());
  pellam::test::TempDir cache("moskin-test");
  support::ProcessOptions o;
  o.env = {{"PELLAM_VORREL_CACHE_DIR", cache.path}};
  auto r = support::run_process(argv, o);
  return {r.exit_code, r.out, r.err};
}

TEST(Checker, UsageOnWrongArgumentCount) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"a", "b", "c"}}) {
    auto r = checker(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "usage: moskin [-h] path [address]\n");
  }
}

// The help says what the checker does and what each argument is, and ends the run well.
TEST(Checker, HelpSaysWhatItDoes) {
  for (std::string flag : {"-h", "--help"}) {
    auto r = checker({flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_TRUE(r.out.starts_with("usage: moskin [-h] path [address]\n\nDWARF ELF Source Location Resolver")) << r.out;
    for (const char* part : {"found: N. not found: M", "path ", "address ", "0x hexadecimal"})
      EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(Checker, PrintsTheSourceLocationOfOneAddress) {
  uint64_t f = symbol_address(kCortexM, "scale_value");
  DWARFResolver r(kCortexM, "armcortexm", no_cache());
  auto loc = r.resolve(f + 2);
  ASSERT_TRUE(loc);
  char expect[256];
  snprintf(expect, sizeof expect, "%08llx: %08llx %s:%llu:%llu\n", (unsigned long long)(f + 2),
           (unsigned long long)loc->row_address, loc->file.c_str(), (unsigned long long)loc->line,
           (unsigned long long)loc->column);
  char hex[32], oct[40];
  snprintf(hex, sizeof hex, "0x%llx", (unsigned long long)(f + 2));
  snprintf(oct, sizeof oct, "0o%llo", (unsigned long long)(f + 2));
  for (std::string arg : {std::string(hex), std::to_string(f + 2), std::string(oct), " " + std::string(hex) + " "}) {
    auto run = checker({kCortexM, arg});
    EXPECT_EQ(run.status, 0) << arg;
    EXPECT_EQ(run.out, expect) << arg;
  }
  auto none = checker({kCortexM, "0x1234"});
  EXPECT_EQ(none.out, "00001234: no source info\n");
  auto wide = checker({kCortexM, "0x123456789a"});
  EXPECT_EQ(wide.out, "123456789a: no source info\n");
  EXPECT_NE(checker({kCortexM, "08000"}).status, 0);
  EXPECT_NE(checker({kCortexM, "zz"}).status, 0);
}

TEST(Checker, IntegerLiterals) {
  EXPECT_EQ(moskin::parse_int_literal("0x8000"), 0x8000u);
  EXPECT_EQ(moskin::parse_int_literal("32768"), 32768u);
  EXPECT_EQ(moskin::parse_int_literal("0o100000"), 32768u);
  EXPECT_EQ(moskin::parse_int_literal("0b1000000000000000"), 32768u);
  EXPECT_EQ(moskin::parse_int_literal("0X_80_00"), 0x8000u);
  EXPECT_EQ(moskin::parse_int_literal("+0"), 0u);
  EXPECT_EQ(moskin::parse_int_literal("000"), 0u);
  EXPECT_FALSE(moskin::parse_int_literal("08000"));
  EXPECT_FALSE(moskin::parse_int_literal("1__0"));
  EXPECT_FALSE(moskin::parse_int_literal("10_"));
  EXPECT_FALSE(moskin::parse_int_literal("0x"));
  EXPECT_FALSE(moskin::parse_int_literal(""));
}

TEST(Checker, WalksADirectoryTreeOfElfs) {
  pellam::test::TempDir tmp("moskin-test");
  const std::string dir = tmp.path;
  fs::create_directory(dir + "/sub");
  fs::copy_file(kCortexM, dir + "/sub/app.elf");
  moskin_test::write_file(dir + "/notes.txt", "not an elf");
  auto run = checker({dir});
  EXPECT_EQ(run.status, 0);
  // Both functions named helper answer from their own rows.
  std::regex found(R"((^|\n)\d\d:\d\d:\d\d\.\d{3} \| I \| found: 14\. not found: 0\n)");
  EXPECT_TRUE(std::regex_search(run.err, found)) << run.err;
  EXPECT_THAT(run.err, HasSubstr("| I | elf: " + dir + "/sub/app.elf\n"));
  EXPECT_THAT(run.err, Not(HasSubstr("notes.txt")));
}

// An ELF the reader refuses (its section header table lies past its end) is no "not an ELF"
// passed over in silence: the run ends with the reader's reason, whichever way it was named.
TEST(Checker, ADamagedElfEndsTheRunWithTheReadersReason) {
  pellam::test::TempDir tmp("moskin-test");
  const std::string dir = tmp.path;
  fs::create_directory(dir + "/tree");
  const std::string cut = dir + "/tree/cut.elf";
  moskin_test::write_file(cut, moskin_test::read_file(kCortexM).substr(0, 4096));
  for (const std::vector<std::string>& args : {std::vector<std::string>{cut}, {cut, "0x8000"}, {dir + "/tree"}}) {
    auto run = checker(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_THAT(run.err, HasSubstr("| E | " + cut + ": section header table lies outside the file\n")) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
  }
}

// Debug information that cannot be read, or a symbol table the reader refuses (whose
// functions admit the rows), ends the run with the reason: it once answered "no source
// info" everywhere, or counted every function as not found, and ended with 0.
TEST(Checker, UnreadableSourceInformationEndsTheRunWithTheReason) {
  pellam::test::TempDir tmp("moskin-test");
  const auto whole = support::ElfReader::open(kCortexM);
  for (const char* name : {".debug_line", ".debug_info", ".debug_abbrev", ".debug_str", ".debug_aranges",
                           ".debug_rnglists", ".debug_frame", ".symtab", ".strtab"}) {
    const std::string path = tmp / (std::string(name + 1) + ".elf");
    moskin_test::write_file(path,
                            pellam::test::with_section_header<Elf32_Ehdr, Elf32_Shdr>(
                                kCortexM, name, [](Elf32_Shdr& sh, const std::string&) { sh.sh_size = 0xfffffff0; }));
    const auto* sec = whole->section(name);
    ASSERT_NE(sec, nullptr) << name;
    const std::string where = path + ": " + (std::string(name) == ".strtab" ? "string table " : "section ") +
                              std::to_string(sec->index) + " (" + name + ")";
    for (const std::vector<std::string>& args : {std::vector<std::string>{path}, {path, "0x080000cc"}}) {
      auto run = checker(args);
      EXPECT_EQ(run.status, 1) << name << " " << args.size();
      EXPECT_THAT(run.err, HasSubstr("| E | " + where)) << args.size();
      EXPECT_THAT(run.err, HasSubstr("lies outside the file\n")) << name;
      EXPECT_EQ(run.out, "") << name;
    }
  }
}

// zstd-compressed debug sections (binutils 2.40, GCC's -gz=zstd) answer as the plain ones.
TEST(Checker, ZstdCompressedDebugSectionsAnswer) {
  auto run = checker({fixture("dwarf_file/cortexm_zstd.elf")});
  EXPECT_EQ(run.status, 0) << run.err;
  auto plain = checker({fixture("lines/cortexm.elf")});
  std::regex counts(R"(found: (\d+)\. not found: (\d+)\n)");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_search(run.err, a, counts)) << run.err;
  ASSERT_TRUE(std::regex_search(plain.err, b, counts)) << plain.err;
  EXPECT_EQ(a.str(0), b.str(0));
  EXPECT_NE(a.str(1), "0");
  const auto address = fmt::format("{:#x}", support::ElfReader::open(fixture("lines/cortexm.elf"))->entry() & ~1ull);
  auto line = checker({fixture("dwarf_file/cortexm_zstd.elf"), address});
  EXPECT_EQ(line.out, checker({fixture("lines/cortexm.elf"), address}).out);
  EXPECT_THAT(line.out, Not(HasSubstr("no source info")));
}

}  // namespace

// A digest the caller has taken names the cache file; without one the resolver digests the
// file itself, with the same result for the same bytes.
TEST(Resolver, CallersDigestNamesTheCacheFile) {
  pellam::test::TempDir tmp("moskin-test");
  const std::string dir = tmp.path;
  ResolverOptions opts;
  opts.cache_dir = dir;
  DWARFResolver own(kAarch64, "aarch64", opts);
  const std::string digest = pellam::utility::hash_file_xxh128(kAarch64);
  EXPECT_EQ(fs::path(own.subprogram_map_file()).filename().string().rfind(digest + "-", 0), 0u);
  opts.elf_digest = "0123456789abcdef0123456789abcdef";
  DWARFResolver given(pellam::support::ElfReader::open(kAarch64), "aarch64", opts);
  EXPECT_EQ(fs::path(given.subprogram_map_file()).filename().string().rfind(*opts.elf_digest + "-", 0), 0u);
  EXPECT_FALSE(given.subprogram_map_cached());
  EXPECT_EQ(given.dwarf_addresses(), own.dwarf_addresses());
}
