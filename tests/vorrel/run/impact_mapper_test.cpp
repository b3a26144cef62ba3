// Test-impact mapping: configuration errors, JUnit reports, directory searches, the map's
// pairing rules, its JSON layout and a whole mapping over the Cortex-M fixture.
#include "pellam/service/vorrel/vorrel/run/impact_mapper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/test_util.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/vorrel_utils.h"

using namespace pellam::vorrel;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of the
// statement, so the file is complete before the next line uses it. The parent directory must
// already exist.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Gives the raw bytes, so comparisons see the line ends as they were written. A file that cannot
// be opened reads as empty text.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs f with the working directory set to dir.
template <typename F>
void in_dir(const fs::path& dir, F f) {
  // The mapper writes its map into the working directory, and the configurations here may use
  // relative locations. The old directory is restored on both ways out, or a later test would run
  // in a removed temporary directory.
  fs::path before = fs::current_path();
  fs::current_path(dir);
  try {
    f();
  } catch (...) {
    fs::current_path(before);
    // The bare rethrow keeps the exception's own type, which the EXPECT_THROW around in_dir
    // depends on.
    throw;
  }
  fs::current_path(before);
}

const std::string kElf = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/cortexm/app.elf";

}  // namespace

TEST(TestImpact, ConfigurationErrors) {
  pellam::test::TempDir tmp("vorrel-mtts-config");
  fs::path dir = tmp.path;
  struct Case {
    std::string name;
    std::string content;  // "<missing>": no file at all
    VorrelError code;
    std::string message;  // exact, or a prefix when it ends in "..."
  };
  // The expected codes split by cause: a missing file and the texts refused as invalid JSON are
  // bad input, while a top-level array and bytes that are not UTF-8 count as internal errors.
  const std::vector<Case> cases = {
      {"missing", "<missing>", VorrelError::BAD_INPUT_ERROR,
       "loading mtts config failed, file " + (dir / "missing").string() + " not found"},
      {"empty", "", VorrelError::BAD_INPUT_ERROR, "loading mtts config failed, invalid json: ..."},
      {"bom", "\xEF\xBB\xBF{}", VorrelError::BAD_INPUT_ERROR,
       "loading mtts config failed, invalid json: Unexpected UTF-8 BOM (decode using utf-8-sig) at line 1, column 1"},
      {"array", "[1, 2]", VorrelError::INTERNAL_ERROR, "loading mtts config failed: ..."},
      {"not utf-8", "{\"a\": \"\xff\"}", VorrelError::INTERNAL_ERROR, "loading mtts config failed: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file "missing" is never created. The other cases share cfg.json, which each write
    // truncates first.
    fs::path p = dir / (c.content == "<missing>" ? "missing" : "cfg.json");
    if (c.content != "<missing>") write(p, c.content);
    try {
      TestImpactMapper::_load_mtts_config(p.string());
      // A load that returns must count as a failure. ADD_FAILURE, unlike FAIL, lets the remaining
      // cases run.
      ADD_FAILURE() << "no failure";
    } catch (const VorrelException& e) {
      EXPECT_EQ(e.error_code(), c.code);
      // Drops the three dots and asks rfind for a match at position 0 only, which is a starts-with
      // test. "loading mtts config failed: ..." thus accepts any reason after the colon and blank.
      if (c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, "...") == 0)
        EXPECT_EQ(e.message().rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << e.message();
      else
        EXPECT_EQ(e.message(), c.message);
    }
  }
  // The empty default path: two blanks between "file" and "not".
  try {
    TestImpactMapper::_load_mtts_config("");
    FAIL();
  } catch (const VorrelException& e) {
    EXPECT_EQ(e.message(), "loading mtts config failed, file  not found");
  }
  // A read that fails gives its own reason.
  try {
    // The directory exists, so the "not found" message does not apply; the failure comes from
    // reading it. Errno 21 is EISDIR on Linux.
    TestImpactMapper::_load_mtts_config(dir.string());
    FAIL();
  } catch (const VorrelException& e) {
    EXPECT_EQ(e.message(), "loading mtts config failed: [Errno 21] Is a directory: '" + dir.string() + "'");
  }
  // Positions count from 1 at the error.
  write(dir / "cfg.json", "{}");
  // An empty object gives a value that holds no entries, unlike "null" at the end of this test,
  // which gives no value at all.
  EXPECT_TRUE(TestImpactMapper::_load_mtts_config((dir / "cfg.json").string())->empty());
  write(dir / "cfg.json", "");
  try {
    TestImpactMapper::_load_mtts_config((dir / "cfg.json").string());
  } catch (const VorrelException& e) {
    EXPECT_NE(e.message().find(" at line 1, column 1"), std::string::npos) << e.message();
  }
  write(dir / "cfg.json", "{\n  \"a\": ,\n}");
  try {
    TestImpactMapper::_load_mtts_config((dir / "cfg.json").string());
  } catch (const VorrelException& e) {
    EXPECT_NE(e.message().find(" at line 2, column 8"), std::string::npos) << e.message();
  }
  write(dir / "cfg.json", "null");
  EXPECT_FALSE(TestImpactMapper::_load_mtts_config((dir / "cfg.json").string()).has_value());
}

TEST(TestImpact, EmptyOrNullConfigurationWritesNothing) {
  pellam::test::TempDir tmp("vorrel-mtts-nothing");
  fs::path dir = tmp.path;
  for (const char* text : {"{}", "null"}) {
    write(dir / "cfg.json", text);
    // The constructor does the whole mapping. Running it inside dir means that a map, if one were
    // written, would land where the next line looks.
    in_dir(dir, [&] { TestImpactMapper mapper((dir / "cfg.json").string()); });
    EXPECT_FALSE(fs::exists(dir / TestImpactMapper::OUTPUT_FILE_NAME)) << text;
  }
  // A missing key fails naming it; a location of the wrong kind names the parameter.
  write(dir / "cfg.json", R"({"test_execution_reports_location": "."})");
  // Just one of the three locations is given, so the lookup of another must throw before anything
  // is written.
  EXPECT_THROW(TestImpactMapper((dir / "cfg.json").string()), std::out_of_range);
  // The other two locations are valid strings, so the number 3 is the one thing that can raise the
  // type error.
  write(dir / "cfg.json",
        R"({"test_execution_reports_location": 3, "test_elfs_location": ".", "release_elfs_location": "."})");
  try {
    TestImpactMapper mapper((dir / "cfg.json").string());
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("'dir_path'"), std::string::npos);
  }
}

TEST(TestImpact, JunitReports) {
  pellam::test::TempDir tmp("vorrel-mtts-junit");
  fs::path dir = tmp.path;
  // Covers what counts as a test: t1 failed and t2 was skipped, yet both files count, as does a
  // nested suite. The case without a file attribute is passed over, and so is "outside", which
  // sits in no testsuite.
  write(dir / "r.xml", R"(<?xml version="1.0"?>
<testsuites>
  <testcase name="outside" file="outside.c"/>
  <testsuite name="a">
    <testcase name="t1" file="tests/unit/test_crc.c"><failure message="x"/></testcase>
    <testcase name="t2" file="test_sum.c"><skipped/></testcase>
    <testcase name="no file attribute"/>
    <testsuite name="nested">
      <testcase name="t3" file="deep/dir/test_deep.c"/>
    </testsuite>
  </testsuite>
  <testsuite name="empty"/>
</testsuites>)");
  // Directories are cut off: "deep/dir/test_deep.c" becomes "test_deep.c". Being a set, the result
  // names a source file once however many tests it holds.
  EXPECT_EQ(TestImpactMapper::parse_junit_xml((dir / "r.xml").string()),
            (std::set<std::string>{"test_crc.c", "test_sum.c", "test_deep.c"}));
  // The root may itself be the testsuite; a document without testsuites names nothing.
  write(dir / "s.xml", R"(<testsuite><testcase file="a/b.c"/></testsuite>)");
  EXPECT_EQ(TestImpactMapper::parse_junit_xml((dir / "s.xml").string()), (std::set<std::string>{"b.c"}));
  // An unknown root gives an empty set without an error, whereas nofile.xml below, which has tests
  // but no file names, must throw.
  write(dir / "n.xml", R"(<results><testcase file="x.c"/></results>)");
  EXPECT_TRUE(TestImpactMapper::parse_junit_xml((dir / "n.xml").string()).empty());
  // No DTD is read and no outside entity is fetched.
  write(dir / "e.xml", R"(<!DOCTYPE t [<!ENTITY x SYSTEM "file:///etc/hostname">]>
<testsuite><testcase file="&x;"/></testsuite>)");
  // The name may come back in whatever form the parser leaves it, or not at all. A line break in
  // it would show that the file's text had been pulled in.
  for (const auto& name : TestImpactMapper::parse_junit_xml((dir / "e.xml").string()))
    EXPECT_EQ(name.find('\n'), std::string::npos);
  write(dir / "bad.xml", "<testsuite><testcase file='a.c'>");
  // Tests that name no source file at all would switch the source filter off.
  write(dir / "nofile.xml", R"(<testsuites><testsuite name="a"><testcase name="t1" classname="c"/>
<testsuite name="b"><testcase name="t2"/></testsuite></testsuite></testsuites>)");
  // Malformed XML, a file that was never written and a report without file names all end in the
  // same code and message prefix.
  for (const char* bad : {"bad.xml", "missing.xml", "nofile.xml"}) {
    try {
      TestImpactMapper::parse_junit_xml((dir / bad).string());
      ADD_FAILURE() << bad;
    } catch (const VorrelException& e) {
      EXPECT_EQ(e.error_code(), VorrelError::INTERNAL_ERROR);
      EXPECT_EQ(e.message().rfind("parsing junit xml failed: ", 0), 0u);
    }
  }
}

TEST(TestImpact, DirectorySearches) {
  pellam::test::TempDir tmp("vorrel-mtts-search");
  fs::path dir = tmp.path;
  fs::create_directories(dir / "sub" / "deeper");
  // The search descends into subdirectories, matches ".xml" in lower case only and takes files
  // only, so c.XML and the directory d.xml must not be found.
  write(dir / "a.xml", "<x/>");
  write(dir / "sub" / "deeper" / "b.xml", "<x/>");
  write(dir / "c.XML", "<x/>");
  fs::create_directories(dir / "d.xml");
  fs::copy_file(kElf, dir / "sub" / "app.elf");
  // The extension alone is not enough: this file has the right name but no ELF content, so
  // find_elf_files must leave it out.
  write(dir / "sub" / "text.elf", "not an ELF");
  EXPECT_EQ(TestImpactMapper::find_xml_files(dir.string()),
            (std::vector<std::string>{(dir / "a.xml").string(), (dir / "sub/deeper/b.xml").string()}));
  EXPECT_EQ(TestImpactMapper::find_elf_files(dir.string()), (std::vector<std::string>{(dir / "sub/app.elf").string()}));
  try {
    TestImpactMapper::validate_directory((dir / "nope").string());
    FAIL();
  } catch (const VorrelException& e) {
    EXPECT_EQ(e.message(), "directory " + (dir / "nope").string() + " does not exist.");
  }
  try {
    TestImpactMapper::validate_directory((dir / "a.xml").string());
    FAIL();
  } catch (const VorrelException& e) {
    EXPECT_EQ(e.error_code(), VorrelError::BAD_INPUT_ERROR);
    EXPECT_EQ(e.message(), "path " + (dir / "a.xml").string() + " is not a directory.");
  }
  // An empty path is no error here; it stands for the working directory.
  EXPECT_EQ(TestImpactMapper::validate_directory(""), fs::current_path());
}

TEST(TestImpact, PairingRulesAndLayout) {
  SymbolSetMap test;
  // r1.elf defines the first three names too, but only "crc" survives the pairing. The template
  // member drops out, as does "gen_a", which t1 also lists in its fourth set; "only_test" has no
  // partner in a release.
  test["t1.elf"] = SymbolSets{{"crc", "std::vector<int>::push_back", "gen_a", "only_test"}, {}, {}, {"gen_a"}};
  // "vtable for Foo" is common with r1.elf but filtered, which leaves a relation without names.
  // "sum" sits in the second set and is matched against the names r1.elf defines, which gives the
  // third relation.
  test["t2.elf"] = SymbolSets{{"vtable for Foo"}, {"sum"}, {}, {}};
  SymbolSetMap release;
  release["r1.elf"] = SymbolSets{{"crc", "std::vector<int>::push_back", "gen_a", "vtable for Foo", "sum"}, {}, {}, {}};
  // Shares no name with either test ELF, so it yields no relation at all, unlike a pair whose
  // common names were filtered away.
  release["r2.elf"] = SymbolSets{{"unrelated"}, {}, {}, {}};
  auto map = TestImpactMapper::generate_symbol_impacts_test_map(test, release);
  // Release-major, test-minor; an all-filtered pair still yields a relation with no names;
  // the "undefined" relation follows the "defined" one of the same pair.
  const std::vector<ElfRelation> expected = {
      {"r1.elf", "t1.elf", {"crc"}},
      {"r1.elf", "t2.elf", {}},
      {"r1.elf", "t2.elf", {"sum"}},
  };
  EXPECT_EQ(map, expected);

  EXPECT_EQ(TestImpactMapper::to_json_text({}), "[]");
  // The bytes C3 A9 are U+00E9 and come out as an ASCII escape. An empty list stays on one line, a
  // filled one takes a line per name, and no line break ends the text.
  EXPECT_EQ(TestImpactMapper::to_json_text({{"r\xC3\xA9.elf", "t\"1", {}}, {"r", "t", {"a", "b"}}}),
            "[\n"
            "  {\n"
            "    \"release_elf\": \"r\\u00e9.elf\",\n"
            "    \"test_elf\": \"t\\\"1\",\n"
            "    \"common_symbols\": []\n"
            "  },\n"
            "  {\n"
            "    \"release_elf\": \"r\",\n"
            "    \"test_elf\": \"t\",\n"
            "    \"common_symbols\": [\n"
            "      \"a\",\n"
            "      \"b\"\n"
            "    ]\n"
            "  }\n"
            "]");

  // Written through a temporary file: the old map is replaced whole, nothing is left over.
  pellam::test::TempDir tmp("vorrel-mtts-write");
  fs::path dir = tmp.path;
  // The new text is just the two characters "[]", so any tail of the old content would show in the
  // comparison.
  write(dir / "map.json", "old content that is longer than the new one");
  TestImpactMapper::write_output({}, dir / "map.json");
  EXPECT_EQ(read(dir / "map.json"), "[]");
  // One directory entry means that map.json alone is left and the temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(TestImpact, WholeMappingOverTheFixture) {
  pellam::test::TempDir tmp("vorrel-mtts-whole");
  fs::path dir = tmp.path;
  fs::create_directories(dir / "reports");
  fs::create_directories(dir / "tests");
  fs::create_directories(dir / "release");
  // The same ELF serves both sides, so their symbols match. The different names show which side
  // each entry of the map came from.
  fs::copy_file(kElf, dir / "tests" / "unit.elf");
  fs::copy_file(kElf, dir / "release" / "fw.elf");
  write(dir / "cfg.json", R"({"test_execution_reports_location": "reports", "test_elfs_location": "tests",
                              "release_elfs_location": "release"})");
  // The reports directory is still empty, so no source filter applies and this map is the widest
  // one.
  in_dir(dir, [&] { TestImpactMapper mapper("cfg.json", "armcortexm"); });
  std::string all_functions = read(dir / TestImpactMapper::OUTPUT_FILE_NAME);
  EXPECT_EQ(all_functions.rfind("[\n  {\n    \"release_elf\": \"fw.elf\",\n    \"test_elf\": \"unit.elf\",", 0), 0u)
      << all_functions;
  EXPECT_NE(all_functions.find("\"read_sensor\""), std::string::npos);
  EXPECT_EQ(all_functions.find("\"main\""), std::string::npos);

  // A report naming another source file narrows the test side to that file's functions
  // and those without a known source file.
  write(dir / "reports" / "r.xml", R"(<testsuite><testcase file="tests/none_of_these.c"/></testsuite>)");
  in_dir(dir, [&] { TestImpactMapper mapper("cfg.json"); });
  std::string narrowed = read(dir / TestImpactMapper::OUTPUT_FILE_NAME);
  // Not strictly smaller: functions without a known source file stay in the list, so the narrowing
  // may remove nothing.
  EXPECT_LE(narrowed.size(), all_functions.size());

  // A failing release directory leaves the previous map untouched.
  write(dir / "cfg.json", R"({"test_execution_reports_location": "reports", "test_elfs_location": "tests",
                              "release_elfs_location": "gone"})");
  // "gone" does not exist under dir. The run must fail before it touches the map written by the
  // previous run.
  EXPECT_THROW(in_dir(dir, [&] { TestImpactMapper mapper("cfg.json"); }), VorrelException);
  EXPECT_EQ(read(dir / TestImpactMapper::OUTPUT_FILE_NAME), narrowed);
}
