// The vorrel program entry: usage errors, exit statuses, the output-name checks and one
// whole run that writes every single-ELF output.
#include "pellam/service/vorrel/vorrel/run/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/test_util.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/logging_text.h"

using namespace pellam::vorrel;
namespace fs = std::filesystem;

namespace {

const std::string kElf = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/cortexm/app.elf";

struct Outcome {
  int code;
  std::string err;
};

Outcome run_captured(const std::vector<std::string>& args) {
  testing::internal::CaptureStderr();
  int code = run(args);
  return {code, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(Cli, ExitStatusesAndMessages) {
  pellam::test::TempDir tmp("vorrel-cli-codes");
  fs::path dir = tmp.path;
  std::ofstream(dir / "notelf.bin") << "just text, no ELF header";
  const std::string out = dir.string() + "/";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string needle;  // must appear on stderr
    std::string absent;  // must not appear
  };
  const std::vector<Case> cases = {
      {{}, 2, "vorrel: error: the following arguments are required: -e/--elf", ""},
      {{"-e"}, 2, "vorrel: error: argument -e/--elf: expected one argument", ""},
      {{"-e", kElf, "--bogus"}, 2, "vorrel: error: unrecognized arguments: --bogus", ""},
      {{"-e", kElf, "-l", "verbose"}, 2, "argument -l/--log: invalid choice: 'VERBOSE'", ""},
      {{"-e", kElf, "--plot", out + "g.png"},
       2,
       "vorrel: error: [--plot] file path is supporting only 'dot' format",
       ""},
      {{"-e", kElf, "--plot", out + "g.csv"}, 2, "[--plot] file path is supporting only 'dot' format", ""},
      {{"-e", kElf, "--slice", out + "s.CSV"},
       2,
       "vorrel: error: [--slice] file path is supporting only 'csv' and 'json' formats",
       ""},
      {{"-e", kElf, "--slice", out + "bad.txt", "--plot", out + "bad.txt"},
       2,
       "[--slice] file path is supporting only 'csv' and 'json' formats",
       "[--plot]"},
      {{"-e", dir.string() + "/missing.elf"},
       3,
       " | invalid elf file: " + dir.string() + "/missing.elf: no such file\n",
       ""},
      {{"-e", dir.string() + "/notelf.bin"}, 3, " | invalid elf file: " + dir.string() + "/notelf.bin: ", ""},
      // An S3 object is not "missing": the ELFs are read from local files only.
      {{"-e", "s3://bucket/key.elf"},
       3,
       " | invalid elf file: s3://bucket/key.elf: -e and -d take local files only",
       ""},
      {{"-e", kElf, "-ce", dir.string() + "/missing.elf"},
       3,
       " | invalid elf file: " + dir.string() + "/missing.elf: no such file\n",
       ""},
      // The switch reaches the run: the CFG path builds the model.
      {{"-e", kElf, "--use-angr"}, 0, "building angr elf data for ", ""},
      {{"-e", kElf, "--no-use-angr", "--include_unknown"}, 0, "vorrel done in ", ""},
      {{"-e", kElf, "--dump-symbols", out + "syms.csv"}, 0, "--dump-symbols has no effect", ""},
      {{"-e", kElf, "-l", "Debug"}, 0, " | D | ", ""},
      {{"-e", kElf, "-l", "error"}, 0, "", "vorrel done in"},
      // The DWARF resolver follows the run's level: no INFO line of it at WARNING.
      {{"-e", kElf, "-l", "warning", "--blocks", out + "b.csv"}, 0, "", "DWARF cache built"},
      {{"-e", kElf, "-l", "info", "--blocks", out + "b.csv"}, 0, "DWARF cache built", ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Outcome o = run_captured(c.args);
    EXPECT_EQ(o.code, c.code) << o.err;
    if (!c.needle.empty()) {
      EXPECT_NE(o.err.find(c.needle), std::string::npos) << o.err;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(o.err.find(c.absent), std::string::npos) << o.err;
    }
    if (c.code == 2) {
      EXPECT_EQ(o.err.rfind("usage: vorrel [-h] -e ELF", 0), 0u) << o.err;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "syms.csv"));
}

// Every output location is checked before the analysis: a run that cannot write one fails
// at once, with one error line and no closing duration line.
TEST(Cli, AnOutputThatCannotBeWrittenFailsBeforeTheWork) {
  pellam::test::TempDir tmp("vorrel-cli-outdir");
  const std::string out = tmp.path + "/";
  std::ofstream(out + "plain") << "a file, not a directory";
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--blocks", out + "NOSUCHDIR/b.csv"},
                                              {"--dump-asm", out + "plain/a.asm"},
                                              {"--dump-sym-map", tmp.path},
                                              {"-ce", kElf, "-co", out + "NOSUCHDIR"}}) {
    std::vector<std::string> args{"-e", kElf, "--elfinfo", out + "i.csv"};
    args.insert(args.end(), bad.begin(), bad.end());
    SCOPED_TRACE(bad[1]);
    Outcome o = run_captured(args);
    EXPECT_EQ(o.code, 5) << o.err;
    size_t errors = 0;
    for (size_t at = o.err.find(" | E | "); at != std::string::npos; at = o.err.find(" | E | ", at + 1)) ++errors;
    EXPECT_EQ(errors, 1u) << o.err;
    EXPECT_NE(o.err.find("failed to open: " + bad.back() + " for writing: "), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("vorrel done in"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("elf data"), std::string::npos) << o.err;  // no model was built
    EXPECT_FALSE(fs::exists(out + "i.csv"));
  }
  // A device is written as it is.
  EXPECT_EQ(run_captured({"-e", kElf, "-l", "warning", "--elfinfo", "/dev/null"}).code, 0);
}

// A debug file without a symbol table still gives the source lines of an ELF that names its
// own symbols: the run is the run without it. Only a run where neither file names anything
// is refused.
TEST(Cli, ADebugFileWithoutSymbolsServesAnElfThatHasThem) {
  pellam::test::TempDir tmp("vorrel-cli-debug");
  const std::string o = tmp.path + "/";
  const std::string debug = pellam::test::fixture("cortexm/app.nosymtab.debug");
  Outcome with = run_captured(
      {"-e", kElf, "-d", debug, "--slice", o + "s1.csv", "--blocks", o + "b1.csv", "--dump-sym-map", o + "m1.csv"});
  ASSERT_EQ(with.code, 0) << with.err;
  Outcome without =
      run_captured({"-e", kElf, "--slice", o + "s2.csv", "--blocks", o + "b2.csv", "--dump-sym-map", o + "m2.csv"});
  ASSERT_EQ(without.code, 0) << without.err;
  for (const char* kind : {"s", "b", "m"}) {
    const std::string a = pellam::test::read_file(o + kind + "1.csv"), b = pellam::test::read_file(o + kind + "2.csv");
    EXPECT_EQ(a, b) << kind;
    EXPECT_GT(std::count(a.begin(), a.end(), '\n'), 10) << kind;
  }
  EXPECT_NE(pellam::test::read_file(o + "b1.csv").find(".c:"), std::string::npos);  // source lines
  Outcome neither = run_captured({"-e", debug, "-d", debug, "--slice", o + "s3.csv"});
  EXPECT_EQ(neither.code, 3) << neither.err;
  EXPECT_NE(neither.err.find("invalid debug elf file: " + debug + ": no symbol table (.symtab)"), std::string::npos)
      << neither.err;
  EXPECT_FALSE(fs::exists(o + "s3.csv"));
}

// Debug information the run cannot read is bad input, named with the reader's reason: such a
// run once ended with 0 and no source line anywhere. zstd-compressed debug sections are read.
TEST(Cli, DebugInformationThatCannotBeReadIsBadInput) {
  pellam::test::TempDir tmp("vorrel-cli-dwarf");
  const std::string o = tmp.path + "/";
  const auto whole = pellam::support::ElfReader::open(kElf);
  for (const char* name : {".debug_line", ".debug_info", ".debug_abbrev", ".debug_str", ".debug_aranges",
                           ".debug_rnglists", ".debug_frame"}) {
    SCOPED_TRACE(name);
    const std::string path = o + "app.elf";
    pellam::test::write_file(path,
                             pellam::test::with_section_header<Elf32_Ehdr, Elf32_Shdr>(
                                 kElf, name, [](Elf32_Shdr& sh, const std::string&) { sh.sh_size = 0xfffffff0; }));
    Outcome run = run_captured({"-e", path, "--blocks", o + "b.csv"});
    EXPECT_EQ(run.code, 3) << run.err;
    EXPECT_NE(run.err.find("invalid debug information: " + path + ": section " +
                           std::to_string(whole->section(name)->index) + " (" + name + ") lies outside the file\n"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(o + "b.csv"));
  }
  const std::string plain = pellam::test::fixture("lines/cortexm.elf");
  const std::string packed = pellam::test::fixture("dwarf_file/cortexm_zstd.elf");
  ASSERT_EQ(run_captured({"-e", plain, "--blocks", o + "plain.csv"}).code, 0);
  Outcome run = run_captured({"-e", packed, "--blocks", o + "packed.csv"});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string rows = pellam::test::read_file(o + "packed.csv");
  EXPECT_EQ(rows, pellam::test::read_file(o + "plain.csv"));
  EXPECT_NE(rows.find(".c:"), std::string::npos);  // source lines
}

TEST(Cli, ValidateExtensions) {
  EXPECT_TRUE(validate_extensions("a.csv", {".csv", ".json"}));
  EXPECT_TRUE(validate_extensions("a.json", {".csv", ".json"}));
  EXPECT_FALSE(validate_extensions("a.CSV", {".csv", ".json"}));
  EXPECT_FALSE(validate_extensions("a.csv", {}));
  EXPECT_FALSE(validate_extensions("csv", {".csv"}));
}

TEST(Cli, EveryOutputOfOneRun) {
  pellam::test::TempDir tmp("vorrel-cli-all");
  fs::path dir = tmp.path;
  const std::string o = dir.string() + "/";
  Outcome r = run_captured({"-e", kElf, "--slice", o + "a.csv", "--blocks", o + "b.csv", "--plot", o + "c.dot",
                            "--elfinfo", o + "d.csv", "--dump-sym-map", o + "e.csv", "--dump-asm", o + "f.asm"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* f : {"a.csv", "b.csv", "c.dot", "d.csv", "e.csv", "f.asm"}) {
    EXPECT_TRUE(fs::is_regular_file(dir / f)) << f;
    EXPECT_GT(fs::file_size(dir / f), 0u) << f;
  }
  // Every writer ran before the closing line; the ELF info comes first, the others write
  // side by side, so their lines come in any order.
  const size_t done = r.err.find("vorrel done in ");
  ASSERT_NE(done, std::string::npos);
  const size_t info = r.err.find("generating elfinfo report");
  for (const char* line : {"generating symmap file", "generating control flow graph", "generating segments file",
                           "generating blocks file"}) {
    size_t at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_GT(at, info) << line;
    EXPECT_LT(at, done) << line;
  }
  // --slice with ".json" is accepted and, like ".csv", gets the segments CSV.
  Outcome j = run_captured({"-e", kElf, "--slice", o + "s.json"});
  ASSERT_EQ(j.code, 0) << j.err;
  std::ifstream a(dir / "a.csv"), s(dir / "s.json");
  std::string first_a, first_s;
  std::getline(a, first_a);
  std::getline(s, first_s);
  EXPECT_EQ(first_a, first_s);
}

// Symbol names are bytes; every output is UTF-8: a byte that is not part of a character is
// written as \xNN, as file names are, in every file of a run.
TEST(Cli, NamesThatAreNotUtf8AreEscapedInEveryOutput) {
  pellam::test::TempDir tmp("vorrel-cli-names");
  const std::string o = tmp.path + "/";
  Outcome r = run_captured({"-e", pellam::test::built_fixture("symbols_not_utf8.elf"), "--slice", o + "slice.csv",
                            "--blocks", o + "b.csv", "--plot", o + "g.dot", "--dump-sym-map", o + "m.csv",
                            "--dump-vars", o + "v.csv", "--dump-asm", o + "l.asm"});
  ASSERT_EQ(r.code, 0) << r.err;
  struct Expect {
    const char* file;
    std::vector<std::string> names;
  } expected[] = {{"slice.csv", {"\r\n0x8000,0x8006,odd\\xffname,cal\\xc0,"}},
                  // a successor's name has its backslash doubled, as every backslash there
                  {"b.csv", {"\r\nodd\\xffname,odd\\xffname,0x8000,", ",cal\\\\xc0\t0x8010"}},
                  {"g.dot", {"\"odd\\xffname\" -> \"cal\\xc0\""}},
                  {"m.csv", {"\r\nodd\\xffname,odd\\xffname,", "\r\ncal\\xc0,cal\\xc0,"}},
                  {"v.csv", {"\r\nv\\xe9r,536870912,STB_GLOBAL,1,odd\\xffname,"}},
                  {"l.asm", {"<odd\\xffname>:", "<cal\\xc0>:"}}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.file);
    const std::string text = pellam::test::read_file(o + e.file);
    EXPECT_EQ(pellam::support::utf8_backslashreplace(text), text) << "not UTF-8";
    for (const auto& name : e.names) EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
  }
}
