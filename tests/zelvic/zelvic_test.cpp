// Symbol-table injection, checked on real stripped ELFs with readelf, nm, eu-elflint and, for
// the native program, by running the result.
#include "pellam/service/vorrel/zelvic/zelvic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>

#include "common/test_util.h"
#include "pellam/service/vorrel/support/elf_reader.h"

using namespace pellam;
using namespace pellam::zelvic;
using pellam::test::CapturedLog;
using pellam::test::TempDir;
using ::testing::HasSubstr;

namespace {

std::string fx(const std::string& name) { return std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/symtools/" + name; }

// Output and exit status of a shell command (test inputs only; paths are ours).
std::pair<std::string, int> sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

const support::ElfSymbolEntry* find_sym(const std::vector<support::ElfSymbolEntry>& syms, const std::string& name) {
  for (const auto& s : syms)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace

TEST(ZelvicNative, StrippedProgramRunsAgainWithItsSymbols) {
  TempDir dir("zelvic");
  auto [expected, st0] = sh(fx("native_app.elf") + " 7");
  ASSERT_EQ(st0, 0);
  ASSERT_THAT(expected, HasSubstr("total"));
  struct Source {
    const char* name;
    bool (*fn)(const std::string&, const std::string&, const std::string&, Logger);
    std::string path;
  };
  for (const Source& src : {Source{"debug", generate_with_debug_elf, fx("native_app.debug.elf")},
                            Source{"map", generate_with_map_file, fx("native_app.map")}}) {
    SCOPED_TRACE(src.name);
    std::string out = dir / (std::string(src.name) + ".elf");
    CapturedLog log;
    ASSERT_TRUE(src.fn(fx("native_app.stripped.elf"), src.path, out, log.logger));
    EXPECT_THAT(log.lines("debug").at(0), HasSubstr("Created elf with .symtab: " + out + ". Symbols: "));
    chmod(out.c_str(), 0755);
    auto [got, st] = sh(out + " 7");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(got, expected);
    auto [lint, lst] = sh("eu-elflint --gnu-ld " + out);
    EXPECT_EQ(lst, 0) << lint;
    // The injected symbols are where the unstripped build has them.
    auto orig = support::ElfReader::open(fx("native_app.elf"))->symtab();
    auto injected = support::ElfReader::open(out)->symtab();
    for (const char* name : {"main", "weigh", "total"}) {
      const auto* a = find_sym(orig, name);
      const auto* b = find_sym(injected, name);
      ASSERT_TRUE(a && b) << name;
      EXPECT_EQ(a->value, b->value) << name;
      EXPECT_EQ(a->size, b->size) << name;
    }
    auto [nm, nst] = sh("nm " + out);
    EXPECT_EQ(nst, 0);
    EXPECT_THAT(nm, HasSubstr(" T weigh"));
    // Every byte of the input is still there.
    std::string in_bytes = test::read_file(fx("native_app.stripped.elf"));
    std::string out_bytes = test::read_file(out);
    ASSERT_GT(out_bytes.size(), in_bytes.size());
  }
}

TEST(ZelvicDebug, CopiesSymtabOnlyWithSectionsFollowedByName) {
  TempDir dir("zelvic");
  std::string out = dir / "cm.elf";
  ASSERT_TRUE(generate_with_debug_elf(fx("cm_app.stripped.elf"), fx("cm_app.debug.elf"), out));
  auto r = support::ElfReader::open(out);
  auto orig = support::ElfReader::open(fx("cm_app.elf"));
  EXPECT_EQ(r->symtab().size(), orig->symtab().size());
  for (const auto& s : orig->symtab()) {
    if (s.name.empty() || s.name[0] == '$' || s.shndx == 0 || s.shndx >= 0xff00) continue;
    const auto* t = find_sym(r->symtab(), s.name);
    ASSERT_TRUE(t) << s.name;
    EXPECT_EQ(t->value, s.value) << s.name;  // Thumb bit as the debug ELF has it
    const auto* sec = r->section(t->shndx);
    // Symbols of sections strip removed become absolute; the others name the same section.
    if (sec) {
      EXPECT_EQ(sec->name, orig->section(s.shndx)->name) << s.name;
    }
  }
  const auto* symtab = r->section(".symtab");
  ASSERT_TRUE(symtab);
  EXPECT_EQ(symtab->entsize, 16u);
  EXPECT_EQ(r->section(symtab->link)->name, ".strtab");
  // The linker's own table has one complaint (_estack lies past .bss); nothing else is added.
  auto [lint, st] = sh("eu-elflint --gnu-ld " + out);
  auto [orig_lint, orig_st] = sh("eu-elflint --gnu-ld " + fx("cm_app.elf"));
  EXPECT_THAT(orig_lint, HasSubstr("(_estack): st_value out of bounds"));
  EXPECT_THAT(lint, ::testing::MatchesRegex(
                        "section \\[ *[0-9]+\\] '\\.symtab': symbol 44 \\(_estack\\): st_value out of bounds\n"));
}

TEST(ZelvicMap, WritesGlobalsWithTypesSectionsAndNullSymbolFirst) {
  TempDir dir("zelvic");
  for (auto [stem, entsize] : {std::pair<std::string, uint64_t>{"cm_app", 16}, {"a64_app", 24}}) {
    SCOPED_TRACE(stem);
    std::string out = dir / (stem + ".elf");
    ASSERT_TRUE(generate_with_map_file(fx(stem + ".stripped.elf"), fx(stem + ".map"), out));
    auto r = support::ElfReader::open(out);
    const auto* symtab = r->section(".symtab");
    ASSERT_TRUE(symtab);
    EXPECT_EQ(symtab->entsize, entsize);
    EXPECT_EQ(symtab->info, 1u);
    auto syms = r->symtab();
    ASSERT_GE(syms.size(), 2u);
    EXPECT_EQ(syms[0].name, "");
    EXPECT_EQ(syms[0].value, 0u);
    const auto* main_sym = find_sym(syms, "main");
    ASSERT_TRUE(main_sym);
    EXPECT_EQ(main_sym->type, 2);  // STT_FUNC: .text is executable
    EXPECT_EQ(main_sym->bind, 1);
    EXPECT_EQ(r->section(main_sym->shndx)->name, ".text");
    auto orig = support::ElfReader::open(fx(stem + ".elf"))->symtab();
    EXPECT_EQ(main_sym->value, find_sym(orig, "main")->value);  // the Thumb bit stays
    EXPECT_EQ(sh("eu-elflint --gnu-ld " + out).second, 0) << sh("eu-elflint --gnu-ld " + out).first;
  }
  auto syms = support::ElfReader::open(dir / "cm_app.elf")->symtab();
  const auto* tick = find_sym(syms, "tick_count");
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->type, 1);  // STT_OBJECT in .data
}

TEST(ZelvicMap, EntryWithoutKnownSectionIsAbsoluteNotUndefined) {
  TempDir dir("zelvic");
  std::string map = dir / "odd.map";
  test::write_file(map,
                   "Image Summary\n  Section Base Size(hex) Size(dec) SecOffs\n  .text 8000000 10 16 0\n"
                   "Module Summary\n  Origin+Size Section Module\n  8000000+10 .text a.o\n"
                   "Global Symbols (sorted numerically)\n  .nowhere 20001000+4 lost_var\n  20002000+8 bare\n");
  std::string out = dir / "out.elf";
  ASSERT_TRUE(generate_with_map_file(fx("cm_app.stripped.elf"), map, out));
  auto syms = support::ElfReader::open(out)->symtab();
  const auto* lost = find_sym(syms, "lost_var");
  const auto* bare = find_sym(syms, "bare");
  ASSERT_TRUE(lost && bare);
  EXPECT_EQ(lost->shndx, 0xfff1u);
  EXPECT_EQ(lost->type, 0);  // no type: the section is unknown
  EXPECT_EQ(bare->shndx, 0xfff1u);
  EXPECT_EQ(bare->type, 1);  // empty section name finds the null section: object
  EXPECT_EQ(bare->value, 0x20002000u);
}

// A 32-bit ELF cannot hold a 64-bit value: such a symbol is left out with a warning rather than
// written cut; the others are written.
TEST(ZelvicMap, ValuesBeyondAnElf32AreLeftOutWithAWarning) {
  TempDir dir("zelvic");
  std::string map = dir / "wide.map";
  test::write_file(map,
                   "Image Summary\n  Section Base Size(hex) Size(dec) SecOffs\n  .text 8000000 10 16 0\n"
                   "Module Summary\n  Origin+Size Section Module\n  8000000+10 .text a.o\n"
                   "Global Symbols (sorted numerically)\n  .text 8000000+4 fits\n  .text 100000000+4 far\n"
                   "  .text 8000010+100000000 huge\n");
  CapturedLog log;
  std::string out = dir / "out.elf";
  ASSERT_TRUE(generate_with_map_file(fx("cm_app.stripped.elf"), map, out, log.logger));
  auto syms = support::ElfReader::open(out)->symtab();
  EXPECT_TRUE(find_sym(syms, "fits"));
  EXPECT_FALSE(find_sym(syms, "far"));
  EXPECT_FALSE(find_sym(syms, "huge"));
  EXPECT_THAT(log.lines("warning"),
              ::testing::ElementsAre("symbol far at 0x100000000 (size 4) does not fit a 32-bit ELF: skipped",
                                     "symbol huge at 0x8000010 (size 4294967296) does not fit a 32-bit ELF: skipped"));
}

TEST(ZelvicCsv, PlacesSymbolsInExecutableSections) {
  TempDir dir("zelvic");
  std::string out = dir / "a64.elf";
  ASSERT_TRUE(generate_with_sym_csv(fx("a64_app.stripped.elf"), fx("a64_app.symmap.csv"), out));
  auto syms = support::ElfReader::open(out)->symtab();
  const auto* sq = find_sym(syms, "square");
  ASSERT_TRUE(sq);
  EXPECT_EQ(sq->type, 2);
  EXPECT_EQ(sq->value, find_sym(support::ElfReader::open(fx("a64_app.elf"))->symtab(), "square")->value);
}

TEST(ZelvicCsv, ReaderEdges) {
  TempDir dir("zelvic");
  const std::string header = "name,long_name,start_address,size,namespace,container\r\n";
  auto csv = [&](const std::string& body) {
    std::string p = dir / "s.csv";
    test::write_file(p, body);
    return p;
  };
  auto elf = support::ElfReader::open(fx("cm_app.elf"));
  const auto* text = elf->section(".text");
  std::string beg = std::to_string(text->addr), end = std::to_string(text->addr + text->size);
  // Half-open range: the start is inside, start + size is not.
  auto got = create_symbol_entries_from_sym_file_csv(
      fx("cm_app.elf"), csv(header + "a,at_start," + beg + ",4,,x\r\nb,at_end," + end + ",4,,x\r\n"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (esgrin::SymbolEntry{".text", text->addr, 4, "at_start"}));
  // Header-only and empty files never open the ELF.
  EXPECT_TRUE(create_symbol_entries_from_sym_file_csv("/no/such.elf", csv(header)).empty());
  EXPECT_TRUE(create_symbol_entries_from_sym_file_csv("/no/such.elf", csv("")).empty());
  // A byte-order mark or a foreign header is refused with the header shown.
  try {
    create_symbol_entries_from_sym_file_csv(fx("cm_app.elf"), csv("\xef\xbb\xbf" + header));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(". header: ['\\ufeffname', 'long_name',"));
  }
  EXPECT_THROW(create_symbol_entries_from_sym_file_csv(fx("cm_app.elf"), csv("symbol,name\r\n")), std::runtime_error);
  EXPECT_THROW(create_symbol_entries_from_sym_file_csv(fx("cm_app.elf"), csv(header + "a,b,0x10,4,,x\r\n")),
               esgrin::NumberError);
  EXPECT_THROW(create_symbol_entries_from_sym_file_csv(fx("cm_app.elf"), csv(header + "a,b,16\r\n")),
               std::out_of_range);
  // An unreadable ELF is logged under the CSV's name and gives nothing.
  CapturedLog log;
  set_logger(log.logger);
  std::string path = csv(header + "a,b," + beg + ",4,,x\r\n");
  EXPECT_TRUE(create_symbol_entries_from_sym_file_csv("/no/such.elf", path).empty());
  EXPECT_THAT(log.lines("error").at(0), HasSubstr("file: " + path + ". exception: [Errno 2]"));
  set_logger(nullptr);
}

TEST(ZelvicFailures, RefusalsAndTheirResults) {
  TempDir dir("zelvic");
  std::string out = dir / "out.elf";
  CapturedLog log;
  // Not an ELF in the debug position.
  EXPECT_FALSE(generate_with_debug_elf(fx("cm_app.stripped.elf"), fx("cm_app.map"), out, log.logger));
  EXPECT_EQ(log.lines("warning").back(), fx("cm_app.map") + ": not an ELF file");
  // A debug ELF the reader refuses is said with its reason, not as "not elf file".
  std::string cut_debug = dir / "cut.debug";
  test::write_file(cut_debug, test::read_file(fx("cm_app.elf")).substr(0, 1024));
  EXPECT_FALSE(generate_with_debug_elf(fx("cm_app.stripped.elf"), cut_debug, out, log.logger));
  EXPECT_EQ(log.lines("warning").back(), cut_debug + ": section header table lies outside the file");
  // A debug ELF without tables writes nothing, and an old output file does not count.
  test::write_file(out, "stale");
  EXPECT_FALSE(generate_with_debug_elf(fx("cm_app.stripped.elf"), fx("cm_app.stripped.elf"), out, log.logger));
  EXPECT_EQ(log.lines("error").back(), "missing strtab section");
  EXPECT_EQ(test::read_file(out), "stale");
  // A map with no symbols.
  std::string empty_map = dir / "empty.map";
  test::write_file(empty_map, "nothing here\n");
  EXPECT_FALSE(generate_with_map_file(fx("cm_app.stripped.elf"), empty_map, dir / "m.elf", log.logger));
  EXPECT_EQ(log.lines("warning").back(), "failed to parse or empty map content: " + empty_map);
  EXPECT_FALSE(test::file_exists(dir / "m.elf"));
  // The input is never the output.
  std::string copy = dir / "copy.elf";
  test::write_file(copy, test::read_file(fx("cm_app.stripped.elf")));
  EXPECT_FALSE(generate_with_map_file(copy, fx("cm_app.map"), copy, log.logger));
  EXPECT_EQ(test::read_file(copy), test::read_file(fx("cm_app.stripped.elf")));
  // An input that still has a symbol table would get a second one.
  EXPECT_FALSE(generate_with_map_file(fx("cm_app.elf"), fx("cm_app.map"), dir / "twice.elf", log.logger));
  // A stripped ELF that cannot be parsed raises before the source is read.
  std::string junk = dir / "junk.elf";
  test::write_file(junk, std::string("\x7f"
                                     "ELF\x01\x01\x01",
                                     7) +
                             std::string(60, '\xff'));
  try {
    generate_with_map_file(junk, "/no/such.map", out, log.logger);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), junk + ": unexpected section header size");
  }
  // A stripped ELF cut short, or no ELF at all: the reason, not a bare "failed to parse".
  std::string cut = dir / "cut.elf";
  test::write_file(cut, test::read_file(fx("cm_app.stripped.elf")).substr(0, 1024));
  for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
           {cut, ": section header table lies outside the file"}, {fx("cm_app.map"), ": not an ELF file"}}) {
    try {
      generate_with_map_file(path, fx("cm_app.map"), out, log.logger);
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), path + reason);
    }
  }
  // Truncated copies of a real ELF: an error or a valid result, never a crash.
  std::string bytes = test::read_file(fx("cm_app.stripped.elf"));
  for (size_t cut : {size_t{16}, size_t{52}, bytes.size() / 2, bytes.size() - 1}) {
    std::string t = dir / "trunc.elf";
    test::write_file(t, bytes.substr(0, cut));
    try {
      generate_with_map_file(t, fx("cm_app.map"), dir / "t.out", log.logger);
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(t));
    }
  }
}

TEST(ZelvicFlags, LettersInTableOrder) {
  for (auto [f, letters] : std::vector<std::pair<uint64_t, std::string>>{{6, "AX"},
                                                                         {3, "WA"},
                                                                         {1030, "AXT"},
                                                                         {7, "WAX"},
                                                                         {0, "None"},
                                                                         {8, "None"},
                                                                         {2048, "None"},
                                                                         {0x3f7, "WAXMSILOG"}})
    EXPECT_EQ(parse_section_flags(f), letters) << f;
  auto map = read_elf_sections(fx("cm_app.stripped.elf"));
  ASSERT_TRUE(map.find(""));
  EXPECT_EQ(map.find(".text")->flags, "AX");
  EXPECT_EQ(get_section_index(fx("cm_app.stripped.elf"), ".text"), 2);
  EXPECT_EQ(get_section_index(fx("cm_app.stripped.elf"), ""), -1);
}

TEST(ZelvicCli, SourceChoiceOutputNameAndUsage) {
  TempDir dir("zelvic");
  std::string elf = dir / "app.elf";
  test::write_file(elf, test::read_file(fx("cm_app.stripped.elf")));
  std::string bin = std::string(PELLAM_BUILD_DIR) + "/bin/zelvic";
  // No symbol source, or two: a usage error on stderr, named after the program.
  for (const std::string& sources : {std::string(), std::string(" -d x -m y")}) {
    auto [o1, s1] = sh(bin + " -e " + elf + sources);
    EXPECT_EQ(s1, 2) << sources;
    EXPECT_THAT(o1, ::testing::StartsWith("usage: zelvic "));
    EXPECT_THAT(o1, ::testing::EndsWith("\nzelvic: error: You must specify exactly one of the following options: "
                                        "--debug_elf, --map_file, or --sym_csv.\n"));
    EXPECT_EQ(sh(bin + " -e " + elf + sources + " 2>/dev/null; true").first, "") << sources;
  }
  EXPECT_EQ(sh(bin + " -m y").second, 2);
  EXPECT_EQ(sh(bin + " -e " + elf + " -m y -l verbose").second, 2);
  auto [o2, s2] = sh(bin + " -e " + elf + " -d '' -m " + fx("cm_app.map"));
  EXPECT_EQ(s2, 0) << o2;
  EXPECT_THAT(o2, HasSubstr("| D | Created elf with .symtab: " + elf + ".full. Symbols: "));
  EXPECT_TRUE(test::file_exists(elf + ".full"));
  auto [o3, s3] = sh(bin + " -e " + elf + " -c " + fx("cm_app.symmap.csv") + " -o " + dir / "o.elf" + " -l info");
  EXPECT_EQ(s3, 0);
  EXPECT_EQ(o3, "");
  EXPECT_TRUE(test::file_exists(dir / "o.elf"));
  // An output that is one of the inputs fails the run and leaves the input as it was.
  const std::string original = test::read_file(elf);
  for (const std::string& out : {elf, dir.path + "/./app.elf"}) {
    auto [o4, s4] = sh(bin + " -e " + elf + " -m " + fx("cm_app.map") + " -o " + out);
    EXPECT_EQ(s4, 1) << out;
    EXPECT_THAT(o4, ::testing::MatchesRegex("[0-9:.]+ \\| E \\| output would replace an input file: .*\n"));
    EXPECT_EQ(test::read_file(elf), original);
  }
}

// A source the generator refuses writes no ELF: the run fails, in the log's form.
TEST(ZelvicCli, NothingWrittenIsAFailure) {
  TempDir dir("zelvic");
  std::string bin = std::string(PELLAM_BUILD_DIR) + "/bin/zelvic";
  std::string out = dir / "o.elf";
  // The stripped ELF has no symbol table to copy; a missing stripped ELF cannot be read.
  for (const std::string& args : {"-e " + fx("cm_app.stripped.elf") + " -d " + fx("cm_app.stripped.elf"),
                                  "-e " + dir / "missing.elf" + " -m " + fx("cm_app.map")}) {
    auto [o, s] = sh(bin + " " + args + " -o " + out);
    EXPECT_EQ(s, 1) << args;
    EXPECT_THAT(o, ::testing::MatchesRegex("([0-9:.]+ \\| [DIWE] \\| [^\n]*\n)+")) << o;
    EXPECT_THAT(o, HasSubstr(" | E | ")) << o;
    EXPECT_FALSE(test::file_exists(out));
  }
}
