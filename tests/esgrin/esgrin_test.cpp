// Linker-map reader: a table of hand-written map excerpts for the parser edges, and the maps
// made from real linked fixtures.
#include "pellam/service/vorrel/esgrin/esgrin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "common/test_util.h"

using namespace pellam;
using namespace pellam::esgrin;
using pellam::test::CapturedLog;
using pellam::test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// The entry is consistent: hex size 20 is decimal 32. Cases that need a bad entry append it to
// this text.
const std::string kImg = "Image Summary\n  Section   Base  Size(hex)   Size(dec) SecOffs\n  .text 100 20 32 40\n";
const std::string kMod = "Module Summary\nOrigin+Size Section Module\n100+20 .text crt0.o\n";
const std::string kSym = "Global Symbols (sorted numerically)\n.text 100+8 main\n";

// One map text with the item counts and the log record that processing it must give.
struct Case {
  const char* name;
  std::string text;
  int img, mod, sym;           // -1: refused
  std::string level, message;  // one expected log line, or empty
};

}  // namespace

TEST(EsgrinProcess, MapExcerpts) {
  // Bad entry lines are logged and skipped while the map is still accepted; a bad header, or a
  // section that is missing or empty, refuses the whole map. In the size mismatch row hex 10 is
  // 16, not the 17 given. The restart row cuts 14 characters, "Image Summary" and its newline, so
  // that it can put two titles in front of the same header and entry.
  const std::vector<Case> cases = {
      {"minimal", kImg + kMod + kSym, 1, 1, 1, "", ""},
      {"banner and preamble ignored", "Load Map for app\nsome words\n" + kImg + kMod + kSym, 1, 1, 1, "", ""},
      {"crlf lines",
       "Image Summary\r\nSection Base Size(hex) Size(dec) SecOffs\r\n.text 100 20 32 40\r\n" + kMod + kSym, 1, 1, 1, "",
       ""},
      {"trailing blank makes no title", kImg + kMod + "Global Symbols (sorted numerically) \n.text 100+8 main\n", -1,
       -1, -1, "error", "invalid map file: "},
      {"header column missing", "Image Summary\nSection Base Size(hex) SecOffs\n" + kMod + kSym, -1, -1, -1, "error",
       "invalid image summary header: Section Base Size(hex) SecOffs"},
      {"module header other case", kImg + "Module Summary\norigin+size Section Module\n" + kSym, -1, -1, -1, "error",
       "invalid module summary header: origin+size Section Module"},
      {"load map ends a section", kImg + kMod + kSym + "Load Map end\n.text 200+4 later\n", 1, 1, 1, "", ""},
      {"second image title after entries", kImg + kMod + kSym + "Image Summary\n", -1, -1, -1, "error",
       "image summary already processed"},
      {"repeated title before entries restarts", "Image Summary\nImage Summary\n" + kImg.substr(14) + kMod + kSym, 1, 1,
       1, "", ""},
      {"size mismatch skipped", kImg + ".data 200 10 17 80\n" + kMod + kSym, 1, 1, 1, "error",
       "invalid image entry (size mismatch)"},
      {"image entry token count", kImg + ".data 200 10\n" + kMod + kSym, 1, 1, 1, "error",
       "invalid image entry. tokens: 3"},
      {"origin+size without plus", kImg + kMod + "100 .text x.o\n" + kSym, 1, 1, 1, "error",
       "invalid origin+size: 100"},
      {"origin+size with two plus", kImg + kMod + kSym + ".text 1+2+3 f\n", 1, 1, 1, "error",
       "invalid origin+size: 1+2+3"},
      {"symbol token count", kImg + kMod + kSym + "a b c d\n", 1, 1, 1, "error",
       "invalid symbol entry. tokens: 4. ['a', 'b', 'c', 'd']"},
      {"symbol tokens quoted as Python quotes them", kImg + kMod + kSym + "it's a b c\n", 1, 1, 1, "error",
       "invalid symbol entry. tokens: 4. [\"it's\", 'a', 'b', 'c']"},
      {"symbol of unknown section kept", kImg + kMod + kSym + ".bss 300+4 buf\n", 1, 1, 2, "warning",
       "missing section: .bss"},
      {"control bytes of a name are escaped", kImg + kMod + kSym + ".b\x1b[2J 300+4 buf\n", 1, 1, 2, "warning",
       "missing section: .b\\x1b[2J"},
      {"symbols before image summary", kSym + kImg + kMod, 1, 1, 1, "warning", "missing section: .text"},
      {"section missing", kImg + kSym, -1, -1, -1, "error", "invalid map file: "},
      {"header only", kImg + "Module Summary\nOrigin+Size Section Module\n" + kSym, -1, -1, -1, "error",
       "invalid map file: "},
  };
  TempDir dir("esgrin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "m.map";
    test::write_file(path, c.text);
    // A fresh log for each case keeps the records of earlier cases out of the checks.
    CapturedLog log;
    auto got = process(path, log.logger);
    if (c.img < 0) {
      EXPECT_FALSE(got);
    } else {
      // The dereferences below need a result, so a failure here ends the whole test, not just this
      // case.
      ASSERT_TRUE(got);
      EXPECT_EQ(static_cast<int>(got->img_items.size()), c.img);
      EXPECT_EQ(static_cast<int>(got->mod_items.size()), c.mod);
      EXPECT_EQ(static_cast<int>(got->sym_items.size()), c.sym);
    }
    // With no message expected, the log must stay empty.
    if (c.message.empty()) {
      EXPECT_TRUE(log.lines().empty()) << log.out.str();
    } else {
      // Both back() and at(0) below need at least one record of this level.
      ASSERT_FALSE(log.lines(c.level).empty()) << log.out.str();
      // A refused map's own record closes the log; the records of refused lines come first.
      const auto lines = log.lines(c.level);
      EXPECT_THAT(c.message == "invalid map file: " ? lines.back() : lines.at(0), HasSubstr(c.message));
    }
  }
}

// A line of a million tokens is quoted in the log by its first bytes and its length only.
TEST(EsgrinProcess, HugeLineIsQuotedShort) {
  std::string line;
  for (int i = 0; i < 1000000; ++i) line += "a ";
  TempDir dir("esgrin");
  test::write_file(dir / "m.map", kImg + kMod + kSym + line + "\n");
  CapturedLog log;
  auto got = process(dir / "m.map", log.logger);
  ASSERT_TRUE(got);
  // The huge line is refused as one entry, with one record, and the map around it is still
  // accepted.
  ASSERT_EQ(log.lines("error").size(), 1u);
  const std::string message = log.lines("error")[0];
  EXPECT_THAT(message, HasSubstr("invalid symbol entry. tokens: 1000000. ['a', 'a', "));
  // Each token takes five bytes in the quoted list, as in "'a', "; the last has no comma and
  // space, but the two brackets make up for them: 5 x 1000000 - 2 + 2 = 5000000.
  EXPECT_THAT(message, ::testing::EndsWith("... (5000000 bytes)"));
  EXPECT_LT(message.size(), 700u);
}

TEST(EsgrinProcess, EntryValues) {
  // Base, size and offset are read as hex: 100 is 256, 20 is 32, 40 is 64. The decimal size serves
  // as a check and is not kept.
  EXPECT_EQ(*parse_image_entry({".text", "100", "20", "32", "40"}), (ImageEntry{".text", 256, 32, 64}));
  // With more than three tokens the first and last keep their roles, and those between are joined
  // by a space into the section.
  EXPECT_EQ(*parse_module_entry({"100+20", ".text", "fast", "crt0.o"}), (ModuleEntry{256, 32, ".text fast", "crt0.o"}));
  EXPECT_EQ(*parse_symbol_entry({".text", "100+8", "main"}), (SymbolEntry{".text", 256, 8, "main"}));
  // Two tokens mean that the section was left out, so it stays empty; hex 120 is 288.
  EXPECT_EQ(*parse_symbol_entry({"120+4", "tick"}), (SymbolEntry{"", 288, 4, "tick"}));
  // A 0x prefix is accepted in either case, and an odd address keeps its low bit.
  EXPECT_EQ(*parse_symbol_entry({"0x8000001+0X1a", "thumb"}), (SymbolEntry{"", 0x8000001, 26, "thumb"}));
}

TEST(EsgrinProcess, NumbersAreCheckedAndRaised) {
  // Sixteen f digits are the largest value that fits in 64 bits; the first refused literal below
  // is one higher, 2 to the power 64.
  EXPECT_EQ(parse_number("ffffffffffffffff", 16), UINT64_MAX);
  // As in Python, a leading plus and single underscores between digits are allowed; the doubled
  // and the leading underscore below are refused. So is -1, since the result is unsigned.
  EXPECT_EQ(parse_number("+1_0", 10), 10u);
  for (auto [text, base] : std::vector<std::pair<std::string, int>>{
           {"10000000000000000", 16}, {"-1", 16}, {"zz", 16}, {"0x10", 10}, {"", 16}, {"1__0", 10}, {"_1", 10}}) {
    EXPECT_THROW(parse_number(text, base), NumberError) << text;
  }
  try {
    // The loop above has already shown that this literal throws, so only the wording is checked
    // here.
    parse_number("zz", 16);
  } catch (const NumberError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 16: 'zz'");
  }
  // As the host's int() does, a long literal is quoted by its first 200 characters.
  try {
    parse_number(std::string(1000000, 'g'), 16);
    ADD_FAILURE();
  } catch (const NumberError& e) {
    // The opening quote counts towards the 200 characters, which leaves 199 letters and no closing
    // quote.
    EXPECT_EQ(std::string(e.what()), "invalid literal for int() with base 16: '" + std::string(199, 'g'));
  }
  TempDir dir("esgrin");
  test::write_file(dir / "m.map", kImg + kMod + "Global Symbols (sorted numerically)\n.text 1g+8 main\n");
  // An origin+size of the right shape with a bad digit is not skipped like other bad lines: the
  // exception leaves process().
  EXPECT_THROW(process(dir / "m.map"), NumberError);
}

TEST(EsgrinProcess, MissingFileIsNotRead) {
  CapturedLog log;
  EXPECT_FALSE(process("/no/such/app.map", log.logger));
  // The match is on the whole list, so a second error record would fail the test.
  EXPECT_THAT(log.lines("error"), ElementsAre("map file not found: /no/such/app.map"));
}

TEST(EsgrinProcess, FixtureMapsMatchTheLinkedElf) {
  for (const char* stem : {"cm_app", "a64_app", "native_app"}) {
    SCOPED_TRACE(stem);
    auto map = process(std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/symtools/" + stem + ".map");
    ASSERT_TRUE(map);
    bool found_main = false;
    // The flag gathers over all symbols; one main in .text with a non-zero size is enough.
    for (const auto& s : map->sym_items) found_main |= s.name == "main" && s.section == ".text" && s.size > 0;
    EXPECT_TRUE(found_main);
  }
}

TEST(EsgrinCli, CountsAndExitStatus) {
  std::string bin = std::string(PELLAM_BUILD_DIR) + "/bin/esgrin";
  // Runs a command through the shell and returns its output and exit status. Standard error is
  // merged in, so log records are seen whichever stream they go to.
  auto sh = [](const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int st = pclose(p);
    return std::make_pair(out, WEXITSTATUS(st));
  };
  std::string map = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/symtools/cm_app.map";
  auto [out, st] = sh(bin + " " + map);
  EXPECT_EQ(st, 0);
  EXPECT_THAT(out, HasSubstr("| I | map: " + map));
  EXPECT_THAT(out, HasSubstr("| I | sym: "));
  // A map that is missing or not read: one error record and no counts, status 1.
  TempDir dir("esgrin-cli");
  // This text has none of the section titles, so the file exists and is read but is refused as a
  // map.
  test::write_file(dir / "other.map", "a map of another linker\n");
  for (const std::string& refused : {std::string("/no/such.map"), dir / "other.map"}) {
    auto [text, status] = sh(bin + " " + refused);
    EXPECT_EQ(status, 1) << refused;
    // The regex must match the whole output, and its middle part cannot cross a newline, so any
    // second record fails.
    EXPECT_THAT(text, ::testing::MatchesRegex("[0-9:.]+ \\| E \\| [^\n]*" + refused + "\n")) << refused;
  }
  // Calling it without a map gives status 2, distinct from the 1 of a refused map.
  EXPECT_EQ(sh(bin).second, 2);
  // The counts are logged at info level, so raising the threshold to warning leaves a good map
  // with no output at all.
  EXPECT_EQ(sh(bin + " " + map + " -l warning").first, "");
}
