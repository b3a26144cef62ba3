/*
 * Builds symbol tables from compiled and hand-shaped ELF files and compares names, sizes, aliases
 * and addresses with binutils, c++filt, rustfilt or fixed values. Most tests construct a manager
 * through manager_for, which reads and demangles the symbols at once, and then look records up by
 * address or by name. Others empty the table and run hand-made entries through
 * _process_elf_symbols, so that one pass alone decides the outcome. LogCapture and FakePath change
 * process-wide state, the module logger and PATH, and therefore have to exist before the manager
 * whose loading they are meant to observe.
 */
#include "common/test_util.h"
#include "pellam/service/vorrel/vorrel/symbols/symbols.h"

#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_set>

#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/vorrel/symbols/demangle.h"
#include "pellam/service/vorrel/vorrel/elf/elf_file_info.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"

using namespace pellam;
using namespace pellam::vorrel;
namespace fs = std::filesystem;

namespace {

// Null means that the analysis facts could not be built. Just VorrelException is turned into null;
// another exception still fails the test. Tests that need section bases assert the pointer before
// they use it.
std::shared_ptr<ElfFileInfo> info_or_null(const std::shared_ptr<support::ElfReader>& reader) {
  try {
    return std::make_shared<ElfFileInfo>(reader, reader->path(), "");
  } catch (const VorrelException&) {
    return nullptr;  // x86: no analysis facts; the manager takes what it needs from the ELF
  }
}

// The facts and the manager share one reader, so both describe the same ELF. The "pfx_" given here
// is the prefix that the checks of get_prefixed_symbol_name expect.
std::shared_ptr<SymbolManager> manager_for(const std::shared_ptr<support::ElfReader>& reader,
                                           std::shared_ptr<support::ElfReader> debug = nullptr) {
  return std::make_shared<SymbolManager>(reader, std::move(debug), "pfx_", info_or_null(reader));
}
std::shared_ptr<SymbolManager> manager_for(const std::string& path) {
  return manager_for(support::ElfReader::open(path));
}

// Collects the module logger's lines as "<level> <message>".
class LogCapture {
 public:
  // The pattern "%l %v" drops time and logger name, which leaves lines such as "info loading elf
  // symbols" that tests can compare exactly. The level is trace so that the debug lines get
  // through as well.
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    auto lg = std::make_shared<spdlog::logger>("vorrel-test", sink);
    lg->set_level(spdlog::level::trace);
    set_logger(lg);
  }
  // The sink writes to out_ by reference. A destructor's body runs before the members are
  // destroyed, so the module logger is replaced while the stream still exists.
  ~LogCapture() { set_logger(nullptr); }
  std::string text() const { return out_.str(); }
  // Matches a whole line, not a part of one. The newline put before the captured text lets the
  // first line match too, and the one after the message keeps "symbol zf1" from matching a line
  // about "symbol zf10".
  bool has(const std::string& line) const { return ("\n" + out_.str()).find("\n" + line + "\n") != std::string::npos; }

 private:
  std::ostringstream out_;
};

// Replaces the search path by a directory of stand-in demanglers for one test.
class FakePath {
 public:
  // The directory name combines the process id with a counter, so neither test processes running
  // side by side nor successive instances in one process share scripts. With no script added the
  // directory is empty, which makes the demanglers look uninstalled.
  FakePath() {
    dir_ =
        fs::temp_directory_path() / ("symbols_path_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(dir_);
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~FakePath() {
    ::setenv("PATH", old_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // The temporary stream is closed at the end of its statement, so the script is complete, and no
  // longer open for writing, before it becomes executable. The search path holds just this
  // directory, which is why script bodies call the real tools by absolute path.
  void script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  std::string old_;
};

// Looks at the primary record of an address first and then at its aliases. The address must be the
// one the table uses, so callers with a Thumb function clear the low bit beforehand. Null means
// that either the address or the name is not held.
SymbolPtr find_named(const SymbolManager& sm, uint64_t addr, const std::string& name) {
  const SymbolPtr* p = sm.elf_symbols.find(addr);
  if (!p) return nullptr;
  if ((*p)->name == name) return *p;
  for (const auto& a : (*p)->aliases)
    if (a->name == name) return a;
  return nullptr;
}

// Returns the first record with this name in the order of rust_members, which serves C and C++
// files here too. It suits names that occur once; "helper", which two source files define, needs a
// search that also looks at the file.
SymbolPtr find_any(const SymbolManager& sm, const std::string& name) {
  for (const auto& s : sm.rust_members())
    if (s->name == name) return s;
  return nullptr;
}

// A failed run yields empty text, so the caller finds no rows. The checks on row counts in
// AgainstBinutils then turn that into a test failure.
std::string tool_output(const std::vector<std::string>& argv) {
  auto r = support::run_process(argv);
  return r.ok() ? r.out : std::string();
}

// The whole text has to be a number. In base 10 stoull would read "12ab" as 12 and stop, and the
// comparison of used with the length refuses that. Text without digits, or a value out of range,
// throws and also gives false. After a failure out may already have been overwritten.
bool parse_number(const std::string& text, int base, uint64_t& out) {
  try {
    size_t used = 0;
    out = std::stoull(text, &used, base);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

struct ToolRow {
  // The section column below stays text because readelf prints words such as UND and ABS there as
  // well as numbers.
  uint64_t value = 0, size = 0;
  std::string type, bind, ndx, name;
};

// The rows of readelf -sW for the .symtab table, in table order.
std::vector<ToolRow> readelf_symtab(const std::string& readelf, const std::string& path) {
  std::vector<ToolRow> rows;
  std::istringstream in(tool_output({readelf, "-sW", path}));
  std::string line;
  bool in_symtab = false;
  while (std::getline(in, line)) {
    // A file can have both .dynsym and .symtab. Each heading switches the flag, so rows are taken
    // from .symtab alone.
    if (line.starts_with("Symbol table")) {
      in_symtab = line.find("'.symtab'") != std::string::npos;
      continue;
    }
    if (!in_symtab) continue;
    std::istringstream ls(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    // Blank lines fail the extraction, and the column titles are recognised by "Num:". A real row
    // starts with its number and a colon, as in "12:".
    if (!(ls >> num >> value >> size >> type >> bind >> vis >> ndx) || num == "Num:" || num.back() != ':') continue;
    // Read apart from the other columns, because a nameless symbol still makes a valid row.
    ls >> name;
    ToolRow r;
    // Values are always printed in hexadecimal, but sizes are decimal unless readelf marks them
    // with "0x". Reading such a size in base 10 would stop after the leading zero.
    if (!parse_number(value, 16, r.value) || !parse_number(size, size.starts_with("0x") ? 16 : 10, r.size)) continue;
    r.type = type;
    r.bind = bind;
    r.ndx = ndx;
    r.name = name;
    rows.push_back(r);
  }
  return rows;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Agreement with binutils on the compiled fixtures

struct ToolCase {
  const char* file;
  const char* prefix;  // binutils prefix for the file's architecture
  // In Arm symbol tables the low bit of a function's value marks Thumb code. The manager's
  // addresses have it cleared, so a value of 0x101 is looked up at 0x100.
  bool thumb;
};

class AgainstBinutils : public ::testing::TestWithParam<ToolCase> {};

// Compares in both directions: functions listed by readelf must be in the manager's table, and the
// aliases in that table must be listed by readelf. A missing cross tool fails the test instead of
// skipping it, so a gap in the setup cannot pass unnoticed.
TEST_P(AgainstBinutils, FunctionNamesAliasesAndSizes) {
  const ToolCase& c = GetParam();
  const std::string readelf = std::string(c.prefix) + "readelf";
  const std::string nm = std::string(c.prefix) + "nm";
  if (support::find_program(readelf).empty() || support::find_program(nm).empty())
    FAIL() << readelf << " or " << nm << " is not installed";
  const std::string path = pellam::test::fixture(c.file);
  auto sm = manager_for(path);
  auto rows = readelf_symtab(readelf, path);
  ASSERT_FALSE(rows.empty());

  // Values that hold a global function or object: other bindings there give way to it.
  std::set<uint64_t> global_values;
  for (const auto& r : rows)
    if ((r.type == "FUNC" || r.type == "OBJECT") && r.bind == "GLOBAL") global_values.insert(r.value);

  // In a symbol table a FILE entry comes before the local symbols of its source file, so the last
  // one seen names the file of the locals that follow.
  std::string file;
  size_t checked = 0;
  for (const auto& r : rows) {
    if (r.type == "FILE") {
      // Both kinds of separator end the directory part. Without one find_last_of gives npos, and
      // npos + 1 wraps to 0, which keeps the whole name.
      file = r.name.substr(r.name.find_last_of("/\\") + 1);
      continue;
    }
    // Imports, absolute values and entries without an address are left out, and so are sizeless
    // functions, because the manager measures those itself and readelf's 0 would not agree.
    if (r.type != "FUNC" || r.ndx == "UND" || r.ndx == "ABS" || r.size == 0 || r.value == 0) continue;
    const uint64_t addr = c.thumb ? (r.value & ~uint64_t{1}) : r.value;
    SymbolPtr rec = find_named(*sm, addr, r.name);
    // A name may be absent for one reason: it is not global and shares its value with a global
    // function or object.
    if (!rec) {
      EXPECT_TRUE(r.bind != "GLOBAL" && global_values.count(r.value)) << r.name << " is missing";
      continue;
    }
    ++checked;
    EXPECT_EQ(rec->size, r.size) << r.name;
    EXPECT_EQ(rec->type, "STT_FUNC");
    EXPECT_EQ(rec->bind, "STB_" + r.bind) << r.name;
    // Local names can repeat between source files, so their unique name starts with the file, as
    // in "main.c_helper". The Rust normalisation comes after that, because it also shortens the
    // file part.
    std::string unique = (r.bind == "LOCAL" && !file.empty()) ? file + "_" + r.name : r.name;
    if (sm->is_rust) unique = normalize_rust_symbol(unique);
    EXPECT_EQ(rec->name_id, unique) << r.name;
  }
  // Without a lower bound the loop would pass when it had compared nothing.
  EXPECT_GE(checked, 2u);

  // Every alias is another name readelf lists at the same address.
  for (const auto& [addr, sym] : sm->elf_symbols)
    for (const auto& alias : sym->aliases) {
      // The "@plt" names are made by the manager for stubs, so readelf does not have to know them.
      bool listed = std::any_of(rows.begin(), rows.end(), [&](const ToolRow& r) {
        return r.name == alias->name && (c.thumb ? (r.value & ~uint64_t{1}) : r.value) == addr;
      });
      EXPECT_TRUE(listed || alias->name.ends_with("@plt")) << alias->name;
    }

  // nm -S gives the same sizes for the text symbols the table holds.
  std::istringstream in(tool_output({nm, "-S", path}));
  std::string line;
  size_t nm_checked = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string value, size, kind, name;
    // For a symbol without a size nm -S leaves the column out. Such a row has three fields rather
    // than four, fails the extraction and is skipped.
    if (!(ls >> value >> size >> kind >> name) || (kind != "T" && kind != "t" && kind != "W")) continue;
    uint64_t addr = 0, nm_size = 0;
    if (!parse_number(value, 16, addr) || !parse_number(size, 16, nm_size)) continue;
    if (c.thumb) addr &= ~uint64_t{1};
    // A name the table does not hold is passed over here, since the readelf loop has already
    // judged which ones may be missing. The count makes sure that some sizes were compared.
    if (SymbolPtr rec = find_named(*sm, addr, name)) {
      EXPECT_EQ(rec->size, nm_size) << name;
      ++nm_checked;
    }
  }
  EXPECT_GE(nm_checked, 2u);
}

// The cases are named by index because file paths contain slashes and dots, which GoogleTest does
// not accept in test names.
INSTANTIATE_TEST_SUITE_P(Fixtures, AgainstBinutils,
                         ::testing::Values(ToolCase{"cortexm/app.elf", "arm-none-eabi-", true},
                                           ToolCase{"aarch64/app.elf", "aarch64-linux-gnu-", false},
                                           ToolCase{"x86_64/app.elf", "", false}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(SymbolManagerFixtures, CppNamesAgreeWithCxxfilt) {
  if (support::find_program("c++filt").empty()) FAIL() << "c++filt is not installed";
  auto sm = manager_for(pellam::test::fixture("aarch64/app.elf"));
  EXPECT_FALSE(sm->is_rust);
  std::vector<SymbolPtr> members = sm->rust_members();
  std::vector<std::string> names;
  // The "@plt" ending is not part of the linker name. It is cut off before c++filt sees the name,
  // and demangled_name is expected without it too.
  for (const auto& s : members)
    names.push_back(s->name.ends_with("@plt") ? s->name.substr(0, s->name.size() - 4) : s->name);
  auto full = split_output_lines(run_filter({"c++filt"}, names)->out);
  // With -p c++filt leaves out the parameters, and that form is what demangled_name holds. The
  // full form with parameters comes from get_demangled_name when its second argument is false.
  auto no_args = split_output_lines(run_filter({"c++filt", "-p"}, names)->out);
  ASSERT_EQ(full.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(members[i]->demangled_name, no_args[i]) << names[i];
    EXPECT_EQ(sm->get_demangled_name(names[i], false), full[i]);
  }
  SymbolPtr area = find_any(*sm, "_ZN8geometry4areaEii");
  ASSERT_TRUE(area);
  // Literal values for one name show how the parts relate: the demangled name "geometry::area"
  // splits into the namespace "geometry" and the short name "area".
  EXPECT_EQ(area->demangled_name, "geometry::area");
  EXPECT_EQ(area->short_name, "area");
  EXPECT_EQ(area->namespace_, "geometry");
  EXPECT_EQ(sm->get_demangled_name("_ZN8geometry4areaEii", false), "geometry::area(int, int)");
}

TEST(SymbolManagerFixtures, RustNamesAgreeWithRustfilt) {
  if (support::find_program("rustfilt").empty()) FAIL() << "rustfilt is not installed";
  auto sm = manager_for(pellam::test::fixture("cortexm/app.elf"));
  ASSERT_TRUE(sm->is_rust);
  for (const std::string name :
       {"_ZN7mycrate6module8compute17h0123456789abcdefE", "_RNvCs15kwKAN7aLs_7mycrate6helper"}) {
    SymbolPtr rec = find_any(*sm, name);
    ASSERT_TRUE(rec) << name;
    auto out = split_output_lines(run_filter({"rustfilt"}, {name})->out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(rec->demangled_name, out[0]) << name;
    EXPECT_EQ(sm->get_demangled_name(name, false), out[0]);
  }
  // A fixed expectation next to the comparison, so that the test does not rest on rustfilt alone.
  EXPECT_EQ(find_any(*sm, "_RNvCs15kwKAN7aLs_7mycrate6helper")->demangled_name, "mycrate::helper");
  // The legacy hash leaves the unique name, not the name or the key.
  SymbolPtr legacy = find_any(*sm, "_ZN7mycrate6module8compute17h0123456789abcdefE");
  EXPECT_EQ(legacy->name_id, "_ZN7mycrate6module8compute");
  EXPECT_EQ(legacy->key, std::to_string(legacy->addr) + "_" + legacy->name);
}

// Both source files have a static function called helper, so the plain name cannot tell the two
// apart. The results are sorted because the order of the records is not what is being tested.
TEST(SymbolManagerFixtures, StaticFunctionsOfTwoFilesGetDistinctUniqueNames) {
  auto sm = manager_for(pellam::test::fixture("cortexm/app.elf"));
  std::vector<std::string> helpers;
  for (const auto& s : sm->rust_members())
    if (s->name == "helper") helpers.push_back(s->name_id + "@" + s->associated_object);
  std::sort(helpers.begin(), helpers.end());
  EXPECT_EQ(helpers, (std::vector<std::string>{"main.c_helper@main.c", "util.c_helper@util.c"}));
}

// An imported function has no code of its own in this file, so its record takes the address and
// size of the stub that jumps to it. On AArch64 such a stub is 16 bytes long, and it has to lie
// within .plt, end excluded.
TEST(SymbolManagerFixtures, PltImportsBecomeRecordsAtTheirStubs) {
  auto sm = manager_for(pellam::test::fixture("aarch64/app.elf"));
  SymbolPtr puts;
  for (const auto& [addr, s] : sm->elf_symbols)
    if (s->name.starts_with("puts@")) puts = s;
  ASSERT_TRUE(puts);
  EXPECT_TRUE(puts->name.ends_with("@plt"));
  EXPECT_TRUE(puts->short_name.ends_with("@plt"));
  EXPECT_TRUE(puts->is_import);
  EXPECT_EQ(puts->size, 16u);
  const auto* plt = sm->elf->section(".plt");
  ASSERT_TRUE(plt);
  EXPECT_GE(puts->addr, plt->addr);
  EXPECT_LT(puts->addr, plt->addr + plt->size);
  // The set of undefined names is filled for this C++ program as well, despite what it is called.
  // The name may be recorded with or without its version.
  EXPECT_TRUE(sm->rust_undefined.count("puts@GLIBC_2.17") || sm->rust_undefined.count("puts"));
}

// In an object file a symbol's value is an offset into its section, so functions from different
// sections can have equal values. The section bases spread them out: a Thumb function with value 1
// lands exactly at the base of its section.
TEST(SymbolManagerFixtures, RelocatableObjectUsesSectionBases) {
  auto reader = support::ElfReader::open(pellam::test::fixture("cortexm/main.o"));
  auto info = info_or_null(reader);
  ASSERT_TRUE(info && info->is_relocatable);
  SymbolManager sm(reader, nullptr, "", info);
  // Every symbol lands at its section's base plus its value, without the Thumb bit.
  size_t seen = 0;
  for (const auto& e : SymbolManager::get_elf_symbols(*reader, true)) {
    if (e.type != STT_FUNC || e.shndx == SHN_UNDEF) continue;
    ASSERT_TRUE(info->section_bases.count(e.shndx));
    const uint64_t addr = info->section_bases.at(e.shndx) + (e.value & ~uint64_t{1});
    EXPECT_EQ(SymbolManager::get_effective_addr(e, *info), addr);
    EXPECT_TRUE(find_named(sm, addr, e.name)) << e.name;
    ++seen;
  }
  // Guards against a fixture with hardly any functions, for which the loop would prove nothing.
  EXPECT_GE(seen, 3u);
}

// A stripped ELF's names come from its debug file: demangled as the unstripped ELF's own.
TEST(SymbolManagerFixtures, DebugFileSymbolsAreDemangledAsTheElfsOwn) {
  auto stripped = support::ElfReader::open(pellam::test::fixture("aarch64/app.stripped"));
  auto debug = support::ElfReader::open(pellam::test::fixture("aarch64/app.debug"));
  auto unstripped = support::ElfReader::open(pellam::test::fixture("aarch64/app.elf"));
  auto sm = manager_for(stripped, debug);
  auto reference = manager_for(unstripped);
  for (const char* name : {"_ZN8geometry4areaEii", "_ZN8geometry7Counter3addEi", "main"}) {
    SymbolPtr s = find_any(*sm, name), r = find_any(*reference, name);
    ASSERT_TRUE(s && r) << name;
    EXPECT_EQ(s->demangled_name, r->demangled_name) << name;
    EXPECT_EQ(s->short_name, r->short_name) << name;
    EXPECT_EQ(s->namespace_, r->namespace_) << name;
  }
  // Comparing the two runs would not notice if both were wrong in the same way, so one result is
  // also given literally.
  EXPECT_EQ(find_any(*sm, "_ZN8geometry4areaEii")->demangled_name, "geometry::area");
}

// rustc writes no .comment, so a stripped Rust ELF tells nothing of its language: its debug
// file does. Every name must come out as in the unstripped run.
TEST(SymbolManagerFixtures, StrippedRustWithItsDebugFileIsNamedAsUnstripped) {
  for (const char* base : {"rust/fw-a64", "rust/fw-cm"}) {
    const std::string stem = pellam::test::fixture(base);
    auto sm = manager_for(support::ElfReader::open(stem + ".stripped"), support::ElfReader::open(stem + ".debug"));
    auto reference = manager_for(support::ElfReader::open(stem + ".elf"));
    ASSERT_TRUE(reference->is_rust) << base;
    EXPECT_TRUE(sm->is_rust) << base;
    size_t compared = 0;
    // The loop walks the unstripped run, so a name lost by the stripped run fails. A name that
    // just the stripped run has would not be noticed here.
    for (const auto& [addr, r] : reference->elf_symbols) {
      // The primary and its aliases are compared alike, and find_named accepts either, so the
      // check does not depend on which name became the primary one.
      std::vector<SymbolPtr> names{r};
      names.insert(names.end(), r->aliases.begin(), r->aliases.end());
      for (const SymbolPtr& want : names) {
        SymbolPtr got = find_named(*sm, addr, want->name);
        ASSERT_TRUE(got) << base << " " << want->name;
        EXPECT_EQ(got->name_id, want->name_id) << base << " " << want->name;
        EXPECT_EQ(got->short_name, want->short_name) << base << " " << want->name;
        EXPECT_EQ(got->demangled_name, want->demangled_name) << base << " " << want->name;
        ++compared;
      }
    }
    EXPECT_GE(compared, 10u) << base;
  }
}

// ---------------------------------------------------------------------------------------
// Hand-shaped fixtures

TEST(SymbolSizes, ZeroSizeFunctionsAreMeasured) {
  LogCapture log;
  auto sm = manager_for(pellam::test::built_fixture("symbols_sizes.elf"));
  const std::vector<std::pair<std::string, uint64_t>> expected = {{"zf1", 16},   {"zf2", 16}, {"zf3", 8}, {"zf4", 32},
                                                                  {"zlast", 32}, {"g1", 16},  {"big", 64}};
  for (const auto& [name, size] : expected) {
    SymbolPtr s = find_any(*sm, name);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->size, size) << name;
  }
  // A zero-size function inside another one is a label: size 0, dropped.
  EXPECT_FALSE(find_any(*sm, "inner"));
  EXPECT_TRUE(log.has("debug zero-sized symbol inner (0x1068) overlaps with symbol big (0x1060 - 0x10a0)"));
  EXPECT_TRUE(log.has("debug skipping zero-sized symbol inner"));
  EXPECT_TRUE(log.has("info assigning calculated size 16 to symbol zf1"));
  EXPECT_TRUE(log.has("info assigning calculated size 32 to symbol zlast"));
  // zf3 also ends up with 8 bytes, but no line may claim that this size was calculated.
  EXPECT_EQ(log.text().find("assigning calculated size 8 to symbol zf3"), std::string::npos);
}

// Calls the size calculation directly with the lists it normally gets: the symbols in table order,
// their indices sorted by value, and the index of the symbol to measure. Bad lists must give 0,
// not an out-of-range read or a made-up size.
TEST(SymbolSizes, CalculateSizeGuards) {
  auto sm = manager_for(pellam::test::built_fixture("symbols_sizes.elf"));
  auto symbols = SymbolManager::get_elf_symbols(*sm->elf, false);
  std::vector<size_t> order(symbols.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A stable sort keeps symbols with equal values in table order, so the result is the same from
  // run to run.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return symbols[a].value < symbols[b].value; });
  std::map<size_t, uint64_t> cache;
  size_t zf1 = 0;
  while (symbols[zf1].name != "zf1") ++zf1;
  EXPECT_EQ(sm->_calculate_size(symbols, order, static_cast<int64_t>(zf1), *sm->elf, cache), 16u);
  EXPECT_EQ(cache.size(), 1u);
  // Empty lists and a negative index both give 0. The cache filled by the first call is passed on
  // throughout, and the 16 found there must not come back when the lists are bad.
  EXPECT_EQ(sm->_calculate_size({}, {}, 0, *sm->elf, cache), 0u);
  EXPECT_EQ(sm->_calculate_size(symbols, order, -1, *sm->elf, cache), 0u);
  LogCapture log;
  // One index is dropped, so the two lists differ in length and the first guard applies.
  std::vector<size_t> shorter(order.begin(), order.end() - 1);
  EXPECT_EQ(sm->_calculate_size(symbols, shorter, static_cast<int64_t>(zf1), *sm->elf, cache), 0u);
  EXPECT_TRUE(log.has("warning mismatch of symbols and sorted_symbol_indices lengths."));
  std::vector<size_t> twice = order;
  size_t other = zf1 == 0 ? 1 : 0;
  // Overwriting another index with zf1 keeps the length right but makes zf1 occur twice, so the
  // length check passes and the second guard has to find the damage.
  for (auto& p : twice)
    if (p == other) p = zf1;
  EXPECT_EQ(sm->_calculate_size(symbols, twice, static_cast<int64_t>(zf1), *sm->elf, cache), 0u);
  EXPECT_NE(log.text().find("warning corrupted sorted_symbol_indices list. for symbol idx: " + std::to_string(zf1) +
                            ", sorted symbol indices: ["),
            std::string::npos);
  // A section index past the table or below zero gives 0 rather than an error.
  EXPECT_EQ(sm->get_section_alignment(2), 4u);
  EXPECT_EQ(sm->get_section_alignment(99), 0u);
  EXPECT_EQ(sm->get_section_alignment(-1), 0u);
}

TEST(SymbolTable, NamesAliasesVersionsAndFiles) {
  auto sm = manager_for(pellam::test::built_fixture("symbols_names.elf"));
  // The default-version name wins, with a copy named with one "@" before the plain name.
  const SymbolPtr* f = sm->elf_symbols.find(0x1000);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->name, "f@@V1");
  ASSERT_EQ((*f)->aliases.size(), 2u);
  EXPECT_EQ((*f)->aliases[0]->name, "f@V1");
  EXPECT_EQ((*f)->aliases[0]->name_id, "f@V1");
  // The key starts with the address in decimal, 0x1000 being 4096. This copy carries the primary's
  // "f@@V1" in its key although its own name is "f@V1".
  EXPECT_EQ((*f)->aliases[0]->key, "4096_f@@V1");
  EXPECT_TRUE((*f)->aliases[0]->aliases.empty());
  EXPECT_EQ((*f)->aliases[1]->name, "f");
  // Two weak functions and no global one: the first is primary, the other its alias.
  const SymbolPtr* w = sm->elf_symbols.find(0x1030);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->name, "w1");
  ASSERT_EQ((*w)->aliases.size(), 1u);
  EXPECT_EQ((*w)->aliases[0]->name, "w2");
  // The local beside a global at one address never appears.
  const SymbolPtr* g = sm->elf_symbols.find(0x1050);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->name, "g");
  EXPECT_TRUE((*g)->aliases.empty());
  // File symbol with both kinds of directory separator.
  SymbolPtr st = find_any(*sm, "st");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->associated_object, "a.c");
  EXPECT_EQ(st->name_id, "a.c_st");
  // A plain name that reads like a type code is not demangled.
  EXPECT_EQ(find_any(*sm, "i")->demangled_name, "i");
  EXPECT_EQ(find_any(*sm, "_Z3fooi")->demangled_name, "foo");
  EXPECT_EQ(sm->get_demangled_name("_Z3fooi", false), "foo(int)");
  // Static initialiser prefix, and names the table does not hold.
  EXPECT_EQ(sm->get_demangled_name("_GLOBAL__sub_I__Z3fooi", false), "_GLOBAL__sub_I_foo(int)");
  EXPECT_EQ(sm->get_demangled_name("_GLOBAL__sub_I_unknown"), "_GLOBAL__sub_I_unknown");
  // The prefix goes on names that begin with "sub_" followed by hexadecimal digits. "sub_zz" fails
  // the digits and "my_sub_12" the beginning, so both stay as they are.
  EXPECT_EQ(sm->get_prefixed_symbol_name("sub_12ab"), "pfx_sub_12ab");
  EXPECT_EQ(sm->get_prefixed_symbol_name("sub_zz"), "sub_zz");
  EXPECT_EQ(sm->get_prefixed_symbol_name("my_sub_12"), "my_sub_12");
}

TEST(SymbolTable, StreamKeepsPreferredEntriesPerAddress) {
  auto reader = support::ElfReader::open(pellam::test::built_fixture("symbols_names.elf"));
  std::vector<std::string> names;
  for (const auto& e : SymbolManager::get_elf_symbols(*reader, false)) names.push_back(e.name);
  // f and f@@V1 share an address: both come out once, where f stands; likewise w1, w2; g
  // comes out for itself and l never (l would only repeat g under the same file symbol).
  const std::vector<std::string> expected = {"f", "f@@V1", "i", "_Z3fooi", "w1", "w2", "dir/sub\\a.c", "st", "g"};
  EXPECT_EQ(names, expected);
}

namespace {

// Every entry of an address standing for all the address's preferred entries, repeated at
// each: what get_elf_symbols gives, before repeats that change nothing are left out.
std::vector<SymbolEntry> stream_with_every_repeat(const support::ElfReader& elf) {
  std::vector<SymbolEntry> entries;
  for (const auto& sec : elf.sections())
    if (sec.type == SHT_SYMTAB)
      for (const auto& e : elf.symbols(sec))
        if (!e.name.empty() || e.type == STT_FILE) entries.push_back(e);
  // Entries with value 0, file symbols among them, and those without a type are passed on singly
  // and in place. The position of a file symbol matters, since it decides which file the locals
  // after it belong to.
  auto grouped = [](const SymbolEntry& e) { return e.value != 0 && e.type != STT_NOTYPE; };
  std::map<uint64_t, std::pair<std::vector<SymbolEntry>, std::vector<SymbolEntry>>> by_value;
  // Globals and the rest are collected apart, because one global at an address displaces the weak
  // and local names there.
  for (const auto& e : entries)
    if (grouped(e)) (e.bind == STB_GLOBAL ? by_value[e.value].first : by_value[e.value].second).push_back(e);
  std::vector<SymbolEntry> out;
  for (const auto& e : entries) {
    if (!grouped(e)) {
      out.push_back(e);
      continue;
    }
    const auto& [globals, others] = by_value[e.value];
    out.insert(out.end(), (globals.empty() ? others : globals).begin(), (globals.empty() ? others : globals).end());
  }
  return out;
}

// Every record one table pass makes, with the file each belongs to.
std::string records_of(SymbolManager& sm, const std::vector<SymbolEntry>& entries) {
  sm.elf_symbols.clear();
  sm._process_elf_symbols(entries, *sm.elf);
  std::string out;
  auto one = [](const ELFSymbol& s) { return s.name_id + "@" + s.associated_object + "/" + std::to_string(s.size); };
  for (const auto& [addr, s] : sm.elf_symbols) {
    out += fmt::format("{:#x} {}", addr, one(*s));
    for (const auto& a : s->aliases) out += " " + one(*a);
    out += "\n";
  }
  return out;
}

}  // namespace

TEST(SymbolTable, NamesSharingAnAddressComeOutOncePerFileSymbol) {
  auto sm = manager_for(pellam::test::built_fixture("symbols_shared_address.elf"));
  std::vector<std::string> names;
  for (const auto& e : SymbolManager::get_elf_symbols(*sm->elf, false)) names.push_back(e.name);
  // The three names at 0x2000 come out under a.c and again under b.c, the globals of 0x2010
  // and 0x2020 once each.
  const std::vector<std::string> expected = {"a.c",  "s1", "s2", "s1",    "lab", "b.c",    "s1",
                                             "s2",   "s1", "u",  "outer", "mid", "in_mid", "after_mid",
                                             "tail", "g1", "g2", "g3",    "g"};
  EXPECT_EQ(names, expected);

  // What the repeats left out would have made is made all the same: the table is the one
  // of the stream with every repeat.
  const std::string with_repeats = records_of(*sm, stream_with_every_repeat(*sm->elf));
  EXPECT_EQ(records_of(*sm, SymbolManager::get_elf_symbols(*sm->elf, false)), with_repeats);
  // The folded copy of b.c keeps its own alias record; a sizeless function inside another
  // (in_mid in mid, after_mid in outer past mid's end) is dropped, tail runs up to g.
  EXPECT_NE(with_repeats.find("0x2000 a.c_s1@a.c/8 a.c_s2@a.c/8 b.c_s2@b.c/8\n"), std::string::npos) << with_repeats;
  EXPECT_EQ(with_repeats.find("in_mid"), std::string::npos) << with_repeats;
  EXPECT_EQ(with_repeats.find("after_mid"), std::string::npos) << with_repeats;
  // The size follows from the next symbol: tail starts at 0x2140 and g at 0x2180, which leaves 64
  // bytes.
  EXPECT_NE(with_repeats.find("0x2140 b.c_tail@b.c/64\n"), std::string::npos) << with_repeats;
  EXPECT_NE(with_repeats.find("0x2020 g1@b.c/4 g2@b.c/4 g3@b.c/4\n"), std::string::npos) << with_repeats;
}

TEST(SymbolTable, OutOfRangeSectionIndexIsRefused) {
  for (const std::string file : {"symbols_bad_shndx.elf", "bad_symtab_link.elf"}) {
    auto reader = support::ElfReader::open(pellam::test::built_fixture(file));
    try {
      SymbolManager sm(reader, nullptr, "", nullptr);
      // FAIL returns from the test and does not throw, so the handler below cannot mistake it for
      // the expected exception.
      FAIL() << file;
    } catch (const VorrelException& e) {
      EXPECT_EQ(e.error_code(), VorrelError::BAD_INPUT_ERROR);
      // The reader's reason follows.
      EXPECT_EQ(e.message().rfind("invalid elf file in symbol manager: " + reader->path() + ": ", 0), 0u)
          << e.message();
    }
  }
  // A separate debug file given as the program: its NOBITS .dynsym is named as the cause.
  auto debug = support::ElfReader::open(std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/aarch64/app.debug");
  try {
    SymbolManager sm(debug, nullptr, "", nullptr);
    FAIL() << "app.debug";
  } catch (const VorrelException& e) {
    EXPECT_EQ(e.error_code(), VorrelError::BAD_INPUT_ERROR);
    EXPECT_NE(e.message().find("app.debug is a separate debug file: its .dynsym has no contents (SHT_NOBITS)"),
              std::string::npos)
        << e.message();
  }
  LogCapture log;
  // Without a reader the constructor must throw, and the line checked next shows that it had
  // already announced the loading by then.
  EXPECT_THROW(SymbolManager(nullptr, nullptr, "", nullptr), VorrelException);
  EXPECT_TRUE(log.has("info loading elf symbols"));
}

TEST(SymbolTable, PrimaryDroppedLeavesAliasesInTheTable) {
  auto sm = manager_for(pellam::test::fixture("cortexm/app.elf"));
  // An import with a value (as canonical PLT entries of non-PIE files have) is the primary
  // name of its address; with no stub to bind it is dropped, and its alias takes its place.
  SymbolEntry ext;
  ext.name = "ext_fn";
  // The odd value marks Thumb code, so the record has to be looked up at 0x08000100.
  ext.value = 0x08000101;
  ext.size = 4;
  ext.type = STT_FUNC;
  ext.bind = STB_GLOBAL;
  ext.shndx = SHN_UNDEF;
  // Copying the import gives both entries the same address, size and type. They differ in name,
  // binding and section, and the global binding is what makes ext_fn the primary name.
  SymbolEntry local = ext;
  local.name = "local_fn";
  local.bind = STB_LOCAL;
  local.shndx = 3;
  LogCapture log;
  ASSERT_NO_THROW(sm->_process_elf_symbols({ext, local}, *sm->elf));
  EXPECT_TRUE(log.has("debug unresolved external symbol: ext_fn"));
  const SymbolPtr* held = sm->elf_symbols.find(0x08000100);
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)->name, "local_fn");
  // The alias that moves up must not keep a list that refers to itself or to the dropped name.
  EXPECT_TRUE((*held)->aliases.empty());
}

namespace {

// The records one table pass makes from hand-made entries, with the table emptied first so
// that the pass alone decides them: "<addr> <name>/<size> [<aliases>]" per primary record.
std::string one_pass(SymbolManager& sm, const std::vector<SymbolEntry>& entries) {
  sm.elf_symbols.clear();
  sm._process_elf_symbols(entries, *sm.elf);
  std::string out;
  for (const auto& [addr, s] : sm.elf_symbols) {
    // 32 characters are enough: "0x", sixteen digits, the space and the closing zero byte take 20.
    char head[32];
    std::snprintf(head, sizeof head, "%#llx ", static_cast<unsigned long long>(addr));
    out += (out.empty() ? "" : "; ") + std::string(head) + s->name + "/" + std::to_string(s->size);
    for (size_t i = 0; i < s->aliases.size(); ++i) out += (i ? ", " : " [") + s->aliases[i]->name;
    if (!s->aliases.empty()) out += "]";
  }
  return out;
}

// The defaults describe a global symbol in section 2, which is .text in symbols_sizes.elf. For
// another ELF file the caller has to pass the index that fits it.
SymbolEntry entry(const std::string& name, uint64_t value, uint64_t size, uint8_t type, uint8_t bind = STB_GLOBAL,
                  uint32_t shndx = 2) {
  SymbolEntry e;
  e.name = name;
  e.value = value;
  e.size = size;
  e.type = type;
  e.bind = bind;
  e.shndx = shndx;
  return e;
}

}  // namespace

// Each case is one pass over an emptied table, so the cases can share a manager and their order
// does not matter. In the measured case zf has no size and the next symbol, g, starts at 0x1010,
// so zf gets 0x1010 - 0x1000 = 16 bytes.
TEST(SymbolTable, OnePassChoosesPrimaryNamesAndAliases) {
  // symbols_sizes.elf: AArch64, .text is section 2 at 0x1000-0x1100.
  auto sm = manager_for(pellam::test::built_fixture("symbols_sizes.elf"));
  struct Case {
    const char* what;
    std::vector<SymbolEntry> entries;
    std::string expected;
  } cases[] = {
      {"a sized name wins over an earlier sizeless one",
       {entry("obj", 0x1000, 0, STT_OBJECT), entry("fn", 0x1000, 16, STT_FUNC)},
       "0x1000 fn/16"},
      {"the first sized name wins, the later ones are its aliases",
       {entry("tbl", 0x1000, 4, STT_OBJECT), entry("fn", 0x1000, 16, STT_FUNC)},
       "0x1000 tbl/4 [fn]"},
      {"among sizeless names a function comes before a data marker, and is measured",
       {entry("marker", 0x1000, 0, STT_OBJECT), entry("zf", 0x1000, 0, STT_FUNC), entry("g", 0x1010, 16, STT_FUNC)},
       "0x1000 zf/16; 0x1010 g/16"},
      {"aliases keep the table's order",
       {entry("a", 0x1020, 8, STT_FUNC), entry("b", 0x1020, 8, STT_FUNC, STB_WEAK),
        entry("c", 0x1020, 8, STT_FUNC, STB_LOCAL)},
       "0x1020 a/8 [b, c]"},
      {"mapping symbols are no functions",
       {entry("$x", 0x1040, 8, STT_FUNC), entry("$d", 0x1048, 8, STT_OBJECT), entry("f", 0x1050, 8, STT_FUNC)},
       "0x1050 f/8"},
      {"an import no stub calls is left out",
       {entry("ext", 0, 0, STT_FUNC, STB_GLOBAL, SHN_UNDEF), entry("f", 0x1050, 8, STT_FUNC)},
       "0x1050 f/8"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_pass(*sm, c.entries), c.expected) << c.what;

  // A common symbol of an object file has no address yet.
  auto obj = manager_for(pellam::test::fixture("cortexm/main.o"));
  ASSERT_TRUE(obj->elffile_info && obj->elffile_info->is_relocatable);
  // For a common symbol the value is its alignment, here 4, and not an address. Taking it for one
  // would put a bogus record at 4 or at some section base plus 4.
  EXPECT_EQ(one_pass(*obj, {entry("cbuf", 4, 64, STT_OBJECT, STB_GLOBAL, SHN_COMMON)}), "");
}

TEST(SymbolTable, StubsBindToImportsFirstThenToDefinedFunctions) {
  auto sm = manager_for(pellam::test::fixture("aarch64/app.elf"));
  SymbolPtr stub, main_fn;
  // Both records are kept as SymbolPtr, because one_pass empties the table and their addresses and
  // sizes are needed afterwards.
  for (const auto& [addr, s] : sm->elf_symbols) {
    if (s->name.starts_with("puts@")) stub = s;
    if (s->name == "main") main_fn = s;
  }
  ASSERT_TRUE(stub && main_fn);
  std::optional<SymbolEntry> import;
  // The import is taken from the real stream, not made by hand, so that it has the name and
  // version the stub is matched against.
  for (const auto& e : SymbolManager::get_elf_symbols(*sm->elf, false))
    if (e.shndx == SHN_UNDEF && e.name.starts_with("puts")) import = e;
  ASSERT_TRUE(import);
  const auto* text = sm->elf->section(".text");
  ASSERT_TRUE(text);
  // A function named like the import but defined in this file, placed at main's address. Its
  // section index comes from this ELF because the default of 2 belongs to another fixture.
  const SymbolEntry defined = entry("puts", main_fn->addr, 8, STT_FUNC, STB_GLOBAL, text->index);

  // With no import to claim it, the stub becomes a "@plt" record of the defined function.
  one_pass(*sm, {defined});
  SymbolPtr own = find_named(*sm, stub->addr, "puts@plt");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->is_import);
  EXPECT_EQ(own->size, stub->size);
  EXPECT_TRUE(find_named(*sm, main_fn->addr, "puts"));

  // The import claims it first; the defined function then keeps only its own record.
  one_pass(*sm, {*import, defined});
  EXPECT_TRUE(find_named(*sm, stub->addr, import->name + "@plt"));
  EXPECT_FALSE(find_named(*sm, stub->addr, "puts@plt"));
  EXPECT_TRUE(find_named(*sm, main_fn->addr, "puts"));
}

// ---------------------------------------------------------------------------------------
// Rust keys

TEST(RustKeys, CollisionsKeepTheirHash) {
  auto sm = manager_for(pellam::test::built_fixture("symbols_rust.elf"));
  ASSERT_TRUE(sm->is_rust);
  EXPECT_EQ(find_any(*sm, "_ZN5crate5twice17h0000000000000001E")->name_id, "_ZN5crate5twice17h0000000000000001E");
  EXPECT_EQ(find_any(*sm, "_ZN5crate5twice17h0000000000000002E")->name_id, "_ZN5crate5twice17h0000000000000002E");
  EXPECT_EQ(find_any(*sm, "_ZN5crate3one17h00000000000000aaE")->name_id, "_ZN5crate3one");
  // The defined instantiation collides with the imported one.
  EXPECT_EQ(find_any(*sm, "_ZN5crate5other17h00000000000000b1E")->name_id, "_ZN5crate5other17h00000000000000b1E");
  EXPECT_EQ(find_any(*sm, "helper")->name_id, "alloc_helper");
  EXPECT_EQ(sm->rust_hashed_keys, (std::set<std::string>{"_ZN5crate5other", "_ZN5crate5twice"}));
  // Until keys are shared with another build, the ones in effect are exactly this build's own
  // collisions.
  EXPECT_EQ(sm->rust_keys_in_effect, sm->rust_hashed_keys);
  EXPECT_EQ(sm->rust_undefined, std::set<std::string>{"_ZN5crate5other17h00000000000000b2E"});
}

// When two builds are compared, a function must have the same unique name in both. A key that
// collides in either build therefore keeps its hash in both, even where it would be unambiguous
// alone.
TEST(RustKeys, SharingKeysBetweenBuildsAndStableHashing) {
  auto base = manager_for(pellam::test::built_fixture("symbols_rust.elf"));
  auto other = manager_for(pellam::test::built_fixture("symbols_rust.elf"));
  // The comparing build has its own collision on crate::one.
  other->rust_hashed_keys.insert("_ZN5crate3one");
  SymbolPtr one = find_any(*base, "_ZN5crate3one17h00000000000000aaE");
  // The container is filled before the re-keying on purpose. name_id changes in place, and a hash
  // taken from it would send the later lookup to a different bucket.
  std::unordered_set<SymbolPtr, StableSymbolHash, SymbolPtrEqual> held{one};
  const size_t stable = StableSymbolHash{}(one);
  // The null entry stands for a build without a manager and must be tolerated.
  SymbolManager::share_rust_keys({base.get(), other.get(), nullptr});
  EXPECT_EQ(one->name_id, "_ZN5crate3one17h00000000000000aaE");
  // The build's own collisions stay as they were; just the set in effect takes in the key that
  // came from the other build.
  EXPECT_EQ(base->rust_hashed_keys, (std::set<std::string>{"_ZN5crate5other", "_ZN5crate5twice"}));
  EXPECT_TRUE(base->rust_keys_in_effect.count("_ZN5crate3one"));
  // A record held in a hash container before the re-keying is still found there.
  EXPECT_EQ(StableSymbolHash{}(one), stable);
  EXPECT_EQ(held.count(one), 1u);
  // The table itself is keyed by address and unaffected.
  EXPECT_EQ(base->elf_symbols.find(0x1020) ? base->elf_symbols.find(0x1020)->get() : nullptr, one.get());
}

// ---------------------------------------------------------------------------------------
// Demangler fallbacks

TEST(Demanglers, MissingCxxfiltFallsBackInProcess) {
  // The empty search path has to be in place before the manager is built, because demangling
  // happens during construction.
  FakePath path;
  LogCapture log;
  auto sm = manager_for(pellam::test::built_fixture("symbols_names.elf"));
  EXPECT_TRUE(log.has("info c++filt not found, using cxxfilt Python package"));
  // The pair holds the full form first and the form without parameters second.
  EXPECT_EQ(sm->mangled_to_demangled.at("_Z3fooi"), std::make_pair(std::string("foo(int)"), std::string("foo")));
  EXPECT_EQ(sm->mangled_to_demangled.at("i"), std::make_pair(std::string("i"), std::string("i")));
  EXPECT_EQ(find_any(*sm, "i")->demangled_name, "i");
}

TEST(Demanglers, CxxfiltFailuresAndMismatches) {
  struct Case {
    std::string body;
    std::string line;
  };
  // The scripts fail in different ways: refusing an option, failing outright, failing just for the
  // parameterless run, and losing the last output line. In the last one the exit code gives
  // nothing away, and only the count of lines shows that names and results no longer match.
  const std::vector<Case> cases = {
      // Refuses "-r": the plain run is used and nothing is logged.
      {"if [ \"$1\" = \"-r\" ]; then exit 1; fi\nexec /usr/bin/c++filt \"$@\"", ""},
      {"/bin/cat >/dev/null\nexit 4", "error c++filt failed. Code: 4; using cxxfilt Python package"},
      {"case \"$*\" in *-p*) cat >/dev/null; exit 3;; esac\nexec /usr/bin/c++filt \"$@\"",
       "error c++filt failed (noargs). Code: 3; using cxxfilt Python package"},
      {"/usr/bin/c++filt \"$@\" | /usr/bin/head -n -1",
       "error Number of demangled symbols mismatch; using cxxfilt Python package"},
  };
  for (const auto& c : cases) {
    FakePath path;
    path.script("c++filt", c.body);
    LogCapture log;
    auto sm = manager_for(pellam::test::built_fixture("symbols_names.elf"));
    if (c.line.empty())
      EXPECT_EQ(log.text().find("error"), std::string::npos) << log.text();
    else
      EXPECT_TRUE(log.has(c.line)) << log.text();
    // Whatever went wrong, the names must come out the same as with a working c++filt. The plain
    // "i" is checked too, since a fallback could easily read it as a type.
    EXPECT_EQ(sm->get_demangled_name("_Z3fooi", false), "foo(int)") << c.body;
    EXPECT_EQ(sm->get_demangled_name("_Z3fooi"), "foo") << c.body;
    EXPECT_EQ(sm->get_demangled_name("i"), "i");
  }
}

// The three blocks take a missing rustfilt, one that exits with an error and one that prints too
// few lines. In the C++ fallback the legacy hash is just another name component, so the result
// ends in "::h00000000000000aa".
TEST(Demanglers, FailingRustfiltFallsBackLikeAMissingOne) {
  const std::string legacy = "_ZN5crate3one17h00000000000000aaE";
  {
    FakePath path;
    LogCapture log;
    auto sm = manager_for(pellam::test::built_fixture("symbols_rust.elf"));
    EXPECT_TRUE(log.has("warning rustfilt not found, falling back to cxxfilt"));
    EXPECT_EQ(sm->get_demangled_name(legacy), "crate::one::h00000000000000aa");
  }
  {
    FakePath path;
    path.script("rustfilt", "/bin/cat >/dev/null\nexit 2");
    LogCapture log;
    auto sm = manager_for(pellam::test::built_fixture("symbols_rust.elf"));
    EXPECT_TRUE(log.has("error rustfilt failed. Code: 2"));
    // An error exit must not leave the map empty, which would make lookups return mangled names.
    EXPECT_FALSE(sm->mangled_to_demangled.empty());
    EXPECT_EQ(sm->get_demangled_name(legacy), "crate::one::h00000000000000aa");
  }
  {
    FakePath path;
    // Exits normally but prints one line however many names it was given.
    path.script("rustfilt", "/usr/bin/head -n 1");
    LogCapture log;
    auto sm = manager_for(pellam::test::built_fixture("symbols_rust.elf"));
    EXPECT_TRUE(log.has("error Number of demangled symbols mismatch (rust)"));
    EXPECT_EQ(sm->get_demangled_name(legacy), "crate::one::h00000000000000aa");
  }
}

// The last constructor argument says that the caller does the demangling itself. The message that
// is a warning in the test above then drops to debug level, and its wording stays the same.
TEST(Demanglers, CallerDemanglesLowersTheNoDemanglerLine) {
  FakePath path;
  LogCapture log;
  auto reader = support::ElfReader::open(pellam::test::built_fixture("symbols_rust.elf"));
  SymbolManager sm(reader, nullptr, "", info_or_null(reader), true);
  EXPECT_TRUE(log.has("debug rustfilt not found, falling back to cxxfilt"));
}

// ---------------------------------------------------------------------------------------
// Names that are not UTF-8

TEST(SymbolTable, NamesThatAreNotUtf8KeepTheirBytes) {
  std::ifstream in(pellam::test::fixture("aarch64/app.elf"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Same length, so every string-table offset stays valid.
  const std::string from = std::string("checksum") + '\0';
  const std::string to = std::string("check\xff\xfem") + '\0';
  size_t at = 0, replaced = 0;
  // The position need not be moved on after a replacement, because the new text no longer matches
  // and the next search goes past it.
  while ((at = bytes.find(from, at)) != std::string::npos) {
    bytes.replace(at, from.size(), to);
    ++replaced;
  }
  // If the name were missing from the fixture, nothing would have been patched and the checks
  // below would be pointless.
  ASSERT_GT(replaced, 0u);
  auto reader = support::ElfReader::from_memory(bytes, "patched.elf");
  auto sm = manager_for(reader);
  SymbolPtr rec = find_any(*sm, "check\xff\xfem");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->demangled_name, "check\xff\xfem");
  EXPECT_EQ(rec->name_id, "check\xff\xfem");
  // The batch stayed aligned: the C++ names after it still demangle.
  EXPECT_EQ(find_any(*sm, "_ZN8geometry4areaEii")->demangled_name, "geometry::area");
}
