// The front end's steps in-process: the wex rewrite byte by byte, staging, delivery, the
// report sub-commands through recording neighbours, and the outcome of a foreign failure.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/test_util.h"
#include "drisket/s3_server.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/ulvane/ulvane.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"

namespace fs = std::filesystem;
using namespace pellam::ulvane;
using pellam::test::fixture;
using pellam::test::read_file;
using pellam::test::TempDir;
using pellam::vorrel::VorrelError;
using pellam::vorrel::VorrelException;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Matches on name and type together, so a section, mapping or linker symbol cannot stand in for a
// function of the same name. The result refers into the caller's table, which must outlive it; a
// missing symbol throws instead of yielding some other entry.
const pellam::support::ElfSymbolEntry& entry(const std::vector<pellam::support::ElfSymbolEntry>& t,
                                             const std::string& name, uint8_t type) {
  for (auto& e : t)
    if (e.name == name && e.type == type) return e;
  throw std::runtime_error("no entry " + name);
}

// Offsets (from 0) of the bytes that differ, as `cmp -l` lists them.
std::vector<uint64_t> differing_offsets(const std::string& a, const std::string& b) {
  // The exit status is left unchecked because `cmp` also ends with a nonzero status when the files
  // merely differ. Equal files print nothing and give an empty vector.
  auto r = pellam::support::run_process({"cmp", "-l", a, b});
  std::vector<uint64_t> out;
  std::istringstream in(r.out);
  // Each output line holds a decimal position counted from 1 and then the two byte values.
  // std::stoull skips the padding and stops at the next blank, so a line starting with "  181"
  // yields offset 180.
  for (std::string line; std::getline(in, line);) out.push_back(std::stoull(line) - 1);
  return out;
}

// Turns the outcome of a call into a value that can be compared: the code of a VorrelException, or
// 0 when nothing was thrown. Exceptions of other types pass through and fail the test.
VorrelError code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const VorrelException& e) {
    return e.error_code();
  }
  return static_cast<VorrelError>(0);
}

// Restores the real analyses after a test put fakes in their place.
struct FakeNeighbours {
  Neighbours n;
  // Each hook starts out throwing, so a test replaces just the one it expects and a call that goes
  // to the wrong analysis fails instead of running the real one.
  FakeNeighbours() {
    // The explicit Json return type is needed because a lambda that only throws would be deduced
    // as returning void, which does not fit a hook that must deliver a report.
    n.analyze_quillet = [](const StackDepthElfCall&) -> Json { throw std::logic_error("unexpected"); };
    n.analyze_from_files = [](const StackDepthListingCall&) -> Json { throw std::logic_error("unexpected"); };
    n.kelbrin_process = [](const std::string&, const std::string&, const std::string&) {
      throw std::logic_error("unexpected");
    };
    n.ostrell = [](const OstrellCall&) -> Json { throw std::logic_error("unexpected"); };
  }
  // Call this after the test has assigned its own hooks to n, as the tests below do; it hands over
  // n as it stands at that moment.
  void install() { set_neighbours(n); }
  // Being a destructor, this also runs when a failed assertion or an exception leaves the test
  // early, so fakes that capture a test's locals do not stay installed for the next test.
  ~FakeNeighbours() { set_neighbours(default_neighbours()); }
};

}  // namespace

// --- wex mode ---------------------------------------------------------------------------------

TEST(Wex, OnlyTheMovedEntrysValueBytesChange) {
  // ram_add shares its value with the section symbol, a mapping symbol and two linker symbols
  // listed before it; only ram_add's own st_value may change.
  TempDir t("ulvane-wex");
  const std::string copy = t / "app.elf";
  // The patch writes into the file it is given, so it works on a copy; the untouched fixture then
  // serves as the reference for the comparison.
  fs::copy_file(fixture("ulvane/arm_remap.elf"), copy);
  pellam::test::LogCapture log("ulvane", "DEBUG");
  EXPECT_EQ(patch_symbol_values(copy), 1);
  EXPECT_THAT(log.text(), HasSubstr("| D | + patch. 20000014 -> 08000194  ram_add\n"));

  auto before = pellam::support::ElfReader::open(fixture("ulvane/arm_remap.elf"));
  auto after = pellam::support::ElfReader::open(copy);
  const auto old_table = before->symtab(), new_table = after->symtab();
  const auto& ram_add = entry(old_table, "ram_add", STT_FUNC);
  // File position of ram_add's st_value: start of .symtab, plus 16 bytes for each earlier
  // Elf32_Sym, plus 4 to step over st_name. Index 10, for instance, would give the section offset
  // + 164.
  const uint64_t value_at = before->section(".symtab")->offset + ram_add.index * sizeof(Elf32_Sym) + 4;
  // Every changed byte has to fall into that four-byte field. The loop would also pass if nothing
  // had changed, which is why the new value is checked separately below.
  for (uint64_t off : differing_offsets(fixture("ulvane/arm_remap.elf"), copy)) {
    EXPECT_GE(off, value_at);
    EXPECT_LT(off, value_at + 4);
  }
  EXPECT_EQ(entry(new_table, "ram_add", STT_FUNC).value, 0x08000194u);
  // The section symbol is found through its type and the section index it refers to, not through a
  // name. It has to keep the RAM address although ram_add started out with the same value.
  const size_t ramfunc_sec = after->section("RAMFUNC_SEC")->index;
  for (auto& e : new_table)
    if (e.type == STT_SECTION && e.shndx == ramfunc_sec) {
      EXPECT_EQ(e.value, 0x20000014u);
    }
  EXPECT_EQ(entry(new_table, "$a", STT_NOTYPE).value, entry(old_table, "$a", STT_NOTYPE).value);
  EXPECT_EQ(entry(new_table, "_sramfunc", STT_NOTYPE).value, 0x20000014u);
  EXPECT_EQ(fs::file_size(copy), fs::file_size(fixture("ulvane/arm_remap.elf")));
}

TEST(Wex, NothingMovedLeavesTheFileAlone) {
  TempDir t("ulvane-wex");
  const std::string copy = t / "app.elf";
  fs::copy_file(fixture("symtools/cm_app.elf"), copy);
  // Comparing the write time as well as the contents shows that the file is not even rewritten
  // with identical bytes when there is nothing to patch.
  const auto stamp = fs::last_write_time(copy);
  pellam::test::LogCapture log("ulvane", "DEBUG");
  EXPECT_EQ(patch_symbol_values(copy), 0);
  EXPECT_EQ(fs::last_write_time(copy), stamp);
  EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("patch.")));
  EXPECT_EQ(read_file(copy), read_file(fixture("symtools/cm_app.elf")));
}

TEST(Wex, ThumbFunctionMovesWithItsThumbBit) {
  TempDir t("ulvane-wex");
  const std::string copy = t / "app.elf";
  fs::copy_file(fixture("symtools/cm_remap.elf"), copy);
  pellam::test::LogCapture log("ulvane", "DEBUG");
  EXPECT_EQ(patch_symbol_values(copy), 1);
  // Bit 0 of a Thumb function's symbol value marks the instruction set and is not part of the
  // address. It has to survive the move: 0x20000015 becomes 0x08000115, not 0x08000114.
  EXPECT_THAT(log.text(), HasSubstr("+ patch. 20000015 -> 08000115  ram_add"));
  // Written from the high byte down, 20 00 00 15 becomes 08 00 01 15: the first and third bytes
  // change, the other two stay, hence two offsets.
  EXPECT_EQ(differing_offsets(fixture("symtools/cm_remap.elf"), copy).size(), 2u);  // 0x2000 -> 0x0800 halves
}

TEST(Wex, PreprocessingOffReturnsTheSameFile) {
  // The path does not exist, so getting it back without an error shows that the file is not
  // touched when preprocessing is off. With the flag on, the same path has to fail with
  // INTERNAL_ERROR.
  auto f = preprocess_elf(pellam::drisket::LocalFile{"/nonexistent/app.elf"}, false, std::nullopt, false, false);
  EXPECT_EQ(f.path, "/nonexistent/app.elf");
  EXPECT_EQ(code_of([] {
              preprocess_elf(pellam::drisket::LocalFile{"/nonexistent/app.elf"}, true, std::nullopt, false, false);
            }),
            VorrelError::INTERNAL_ERROR);
}

// --- staging ------------------------------------------------------------------------------

TEST(Staging, LocalInputsInPlaceOrCopied) {
  TempDir work("ulvane-stage");
  const std::string elf = fixture("ulvane/arm_remap.elf");
  EXPECT_EQ(download_file(elf, work.path).path, elf);
  EXPECT_EQ(download_file("file://" + elf, work.path).path, elf);
  EXPECT_TRUE(fs::is_empty(work.path));
  EXPECT_EQ(download_file(elf, work.path, true).path, work / "arm_remap.elf");
  // A stripped ELF is copied even without a private copy asked for.
  EXPECT_EQ(download_file(fixture("ulvane/arm_remap.stripped.elf"), work.path).path, work / "arm_remap.stripped.elf");
  // The copy has to carry over the mode bits of the source, not take whatever a newly created file
  // would get.
  EXPECT_EQ(fs::status(work / "arm_remap.stripped.elf").permissions(),
            fs::status(fixture("ulvane/arm_remap.stripped.elf")).permissions());
}

TEST(Staging, ElfCheck) {
  TempDir t("ulvane-stage");
  pellam::test::write_file(t / "x.txt", "text");
  // The first 512 bytes keep the ELF header intact, so the file is still recognised as ELF, but
  // the header points to a section table beyond the cut.
  pellam::test::write_file(t / "cut.elf", pellam::test::read_file(fixture("ulvane/arm_remap.elf")).substr(0, 512));
  struct Row {
    std::string path, message;
  };
  // In the expected messages `/` binds tighter than `+` and simply joins text to the directory, so
  // t / "x.txt: not an ELF file" gives the full path followed by the reason.
  for (const Row& r :
       {Row{t.path, "cannot read input: [Errno 21] Is a directory: '" + t.path + "'"},
        Row{t / "none", "file not found: " + t / "none"},
        Row{t / "x.txt", "invalid elf file: " + t / "x.txt: not an ELF file"},
        Row{t / "cut.elf", "invalid elf file: " + t / "cut.elf: section header table lies outside the file"}}) {
    try {
      ensure_elf_exists(r.path);
      // Reached only when no exception came, so an input that is wrongly accepted is reported with
      // its path instead of passing silently.
      ADD_FAILURE() << r.path;
    } catch (const VorrelException& e) {
      EXPECT_EQ(e.error_code(), VorrelError::BAD_INPUT_ERROR);
      EXPECT_EQ(e.message(), r.message);
    }
  }
  EXPECT_NO_THROW(ensure_elf_exists(fixture("ulvane/arm_remap.elf")));
  // A staged copy is said as the user's file.
  try {
    // The second argument replaces the local path in the message only; the file that is read is
    // still the cut one, as the same reason text shows.
    ensure_elf_exists(t / "cut.elf", "s3://bucket/app.elf");
    ADD_FAILURE();
  } catch (const VorrelException& e) {
    EXPECT_EQ(e.message(), "invalid elf file: s3://bucket/app.elf: section header table lies outside the file");
  }
}

// --- delivery -----------------------------------------------------------------------------

TEST(Upload, LocalDestinations) {
  TempDir t("ulvane-up");
  // Builds a new source directory with two one-byte files and returns its path, so the move below
  // can consume one directory without disturbing the copy cases.
  auto make_src = [&](const std::string& name) {
    fs::create_directories(t / name);
    pellam::test::write_file(t / (name + "/a.diff.csv"), "a");
    pellam::test::write_file(t / (name + "/b.diff.csv"), "b");
    return t / name;
  };
  // Missing destination, move: the source directory itself becomes it.
  upload_files(make_src("s1"), t / "new/deep", true, {});
  EXPECT_FALSE(fs::exists(t / "s1"));
  EXPECT_THAT(pellam::test::read_file(t / "new/deep/a.diff.csv"), "a");
  // Missing destination, copy, one entry skipped by its absolute path.
  const std::string s2 = make_src("s2");
  // The skip entry has to name the file by the same full path under which it lies in the source.
  // The source keeps its files, and the next two steps rely on that.
  upload_files(s2, t / "copied", false, {pellam::drisket::LocalFile{s2 + "/b.diff.csv"}});
  EXPECT_TRUE(fs::exists(t / "copied/a.diff.csv"));
  EXPECT_FALSE(fs::exists(t / "copied/b.diff.csv"));
  EXPECT_TRUE(fs::exists(s2 + "/a.diff.csv"));
  // Existing destination, copy: files of the same name are replaced.
  pellam::test::write_file(s2 + "/a.diff.csv", "new");
  upload_files(s2, t / "copied", false, {});
  EXPECT_EQ(pellam::test::read_file(t / "copied/a.diff.csv"), "new");
  // Existing destination, move: a name already there is refused.
  try {
    // By now the destination holds a.diff.csv from the earlier copies and s2 still has its own, so
    // this move meets a name clash. A copy replaces in that case, a move gives up.
    upload_files(s2, t / "copied", true, {});
    ADD_FAILURE();
  } catch (const VorrelException& e) {
    EXPECT_EQ(e.error_code(), VorrelError::INTERNAL_ERROR);
    EXPECT_THAT(e.message(), ::testing::StartsWith("uploading file failed: Destination path '"));
  }
}

TEST(Upload, S3Prefixes) {
  pellam::testing::S3Server server({"upl"});
  TempDir t("ulvane-up");
  pellam::test::write_file(t / "r.diff.csv", "r");
  // Three spellings of the destination: bucket alone, prefix with a slash and prefix without one.
  // In each case the file name is appended with exactly one separator where a prefix exists, so
  // "plain" acts as a directory and not as the object's name.
  upload_files(t.path, "s3://upl", false, {});
  upload_files(t.path, "s3://upl/out/", false, {});
  upload_files(t.path, "s3://upl/plain", false, {});
  std::vector<std::string> keys;
  for (auto& o : pellam::drisket::S3Client::from_environment().list_objects_v2("upl", "", "", "").contents)
    keys.push_back(o.key);
  // S3 lists keys in byte order, not in upload order, so the first upload comes last here.
  EXPECT_THAT(keys, ElementsAre("out/r.diff.csv", "plain/r.diff.csv", "r.diff.csv"));
  // A directory entry cannot be uploaded.
  fs::create_directories(t / "sub");
  EXPECT_EQ(code_of([&] { upload_files(t.path, "s3://upl/x", false, {}); }), VorrelError::INTERNAL_ERROR);
}

// --- report sub-commands ----------------------------------------------------------------------

TEST(Deps, OutputPath) {
  struct Row {
    std::string given, used;
  };
  // A path is used as it is only if its last component has a .json extension, in upper or lower
  // case. Otherwise trailing slashes and backslashes are dropped and the default name is appended.
  // A bare ".json" counts as a name without extension, "x.json." ends in an empty one, and an
  // empty path must not turn into "/deps-info.json".
  for (const Row& r : {Row{"deps-info.json", "deps-info.json"}, Row{"out/", "out/deps-info.json"},
                       Row{"out\\\\", "out/deps-info.json"}, Row{"res/ALL.JSON", "res/ALL.JSON"},
                       Row{"res/v1.2", "res/v1.2/deps-info.json"}, Row{".json", ".json/deps-info.json"},
                       Row{"", "deps-info.json"}, Row{"x.json.", "x.json./deps-info.json"}})
    EXPECT_EQ(deps_output_path(r.given), r.used) << r.given;
}

TEST(Deps, MissingFileBecomesAnOutputError) {
  TempDir dir("ulvane-deps");
  FakeNeighbours fake;
  std::vector<std::string> seen;
  fake.n.kelbrin_process = [&](const std::string& p, const std::string& o, const std::string& g) {
    seen = {p, o, g};
    throw FileNotFoundError("[Errno 2] No such file or directory: 'x'");
  };
  fake.install();
  try {
    // The input directory exists, so the call gets past the input check and reaches the hook,
    // whose missing-file error must come out as an output error.
    do_deps(dir.path, "out/", "");
    ADD_FAILURE();
  } catch (const VorrelException& e) {
    EXPECT_EQ(e.error_code(), VorrelError::IO_ERROR_ON_OUTPUT_FILE);
    EXPECT_EQ(e.message(), "writing to file failed: [Errno 2] No such file or directory: 'x'");
  }
  // The hook receives the output path already completed from "out/", while the input and the empty
  // third argument arrive unchanged.
  EXPECT_THAT(seen, ElementsAre(dir.path, "out/deps-info.json", ""));
}

// A mistyped input is refused before the resolver runs, which would otherwise write "{}" and
// report success.
TEST(Deps, MissingInputIsRefused) {
  TempDir dir("ulvane-deps");
  const std::string input = dir / "nosuch";
  const std::string out = dir / "deps-info.json";
  pellam::test::LogCapture log;
  EXPECT_EQ(run({"deps", "--input", input, "--output", out}), static_cast<int>(VorrelError::BAD_INPUT_ERROR));
  EXPECT_THAT(log.text(), HasSubstr("VorrelException(BAD_INPUT_ERROR): deps input not found: " + input));
  EXPECT_FALSE(fs::exists(out));
}

TEST(StackDepth, EntryList) {
  EXPECT_EQ(entry_list(std::nullopt), std::nullopt);
  EXPECT_EQ(entry_list(""), std::nullopt);
  // Blanks around names are trimmed but empty items are kept, so the two adjacent commas produce
  // an empty third name. An absent list and an empty string both mean that no list was given.
  EXPECT_EQ(entry_list("main, isr ,,tick"), (std::vector<std::string>{"main", "isr", "", "tick"}));
}

TEST(StackDepth, ListingWinsOverTheElfAndTheReportIsAsciiJson) {
  FakeNeighbours fake;
  StackDepthListingCall seen;
  fake.n.analyze_from_files = [&](const StackDepthListingCall& c) -> Json {
    seen = c;
    return Json{{"architecture", "cortexm"}, {"name", "f\xc3\xbcr"}, {"empty", Json::object()}, {"n", nullptr}};
  };
  fake.install();
  testing::internal::CaptureStdout();
  // The hook for the ELF analysis still throws, so this run can return 0 only if the listing path
  // was chosen although an ELF is named too. The "-4" has to be taken as the budget's value, not
  // as another option.
  EXPECT_EQ(run({"stack-depth", "fw.elf", "--asm-path", "fw.asm", "--architecture", "cortexm", "--entry-functions",
                 "a, b", "--stack-budget", "-4", "--callgraph-dot", "fw.dot"}),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "{\n  \"architecture\": \"cortexm\",\n  \"name\": \"f\\u00fcr\",\n  \"empty\": {},\n  \"n\": null\n}\n");
  EXPECT_EQ(seen.asm_path, "fw.asm");
  EXPECT_EQ(seen.callgraph_dot_path, "fw.dot");
  EXPECT_EQ(seen.elf_path, "fw.elf");
  EXPECT_EQ(seen.entry_functions, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen.stack_budget, -4);
  // These three options were not given on the command line, so the values checked here are the
  // defaults that the front end fills in.
  EXPECT_EQ(seen.threshold_pct, 50);
  EXPECT_EQ(seen.max_recursion_depth, 1);
  EXPECT_EQ(seen.unknown_callee_size, 64);
}

// A Thumb-1 frame of 1024 bytes is "ldr r4, [pc, #..]; add sp, r4" with the pool word
// 0xfffffc00, whose zero byte the listing's data line leaves out: with the ELF named beside the
// listing the word is read from the ELF, and the frame is GCC's own (-fstack-usage: 1032).
TEST(StackDepth, ListingRunReadsPoolWordsFromTheElfNamedBesideIt) {
  const std::string dir = fixture("quillet/thumb1-gcc12");
  const auto frame_of = [](std::vector<std::string> args) {
    testing::internal::CaptureStdout();
    const int status = run(args);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0) << out;
    // Keeps only the text before the first "worst_case_depth", so that a frame size printed
    // further on cannot satisfy the check. If that key is missing, the whole output is returned.
    return out.substr(0, out.find("\"worst_case_depth\""));
  };
  // As a signed 32-bit word 0xfffffc00 is -1024, so losing that word would lose most of the frame.
  // The trailing comma keeps a longer number such as 10320 from matching.
  const std::string frame = "\"frame_size\": 1032,";
  EXPECT_THAT(frame_of({"stack-depth", dir + "/app.elf", "--entry-functions", "kilobyte"}), HasSubstr(frame));
  EXPECT_THAT(frame_of({"stack-depth", dir + "/app.elf", "--asm-path", dir + "/app.elf.asm", "--callgraph-dot",
                        dir + "/app.elf.callgraph.dot", "--architecture", "cortexm", "--entry-functions", "kilobyte"}),
              HasSubstr(frame));
}

// A symbol name that is not UTF-8 reaches the listing as the call graph's reader decodes it, so
// the stack-depth run reads its own listing back and finds the callee the call graph names, on
// both model paths (AArch64 takes the CFG path).
TEST(StackDepth, NameThatIsNotUtf8) {
  struct Case {
    const char* elf;
    std::string name;  // a callee of main, with its NULs
  };
  // The length is passed explicitly because a plain C string would end at the leading NUL: 1 + 11
  // + 1 = 13 for read_sensor, 1 + 8 + 1 = 10 for checksum. The NULs on both sides restrict the
  // search to whole table strings.
  for (const Case& c : {Case{"cortexm/app.elf", std::string("\0read_sensor\0", 13)},
                        Case{"aarch64/app.elf", std::string("\0checksum\0", 10)}}) {
    SCOPED_TRACE(c.elf);
    TempDir dir("ulvane-utf8");
    std::string bytes = read_file(fixture(c.elf));
    size_t patched = 0;
    // Position at is the leading NUL, so at + 5 is the fifth letter: the "_" of read_sensor, the
    // "k" of checksum. Overwriting one byte in place keeps all offsets in the file valid, and 0xff
    // cannot occur in UTF-8.
    for (size_t at = bytes.find(c.name); at != std::string::npos; at = bytes.find(c.name, at + 1), ++patched)
      bytes[at + 5] = '\xff';  // in the symbol table and the debug strings
    ASSERT_GT(patched, 0u);
    const std::string elf = dir / "app.elf";
    pellam::test::write_file(elf, bytes);
    testing::internal::CaptureStdout();
    const int status = run({"stack-depth", elf, "--entry-functions", "main"});
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, 0) << out;
    // Had the listing and the call graph spelled the patched name differently, the callee would
    // not be found and this flag would be true.
    EXPECT_THAT(out, HasSubstr("\"has_unknown_callees\": false"));
  }
}

TEST(StackDepth, ElfModeArguments) {
  FakeNeighbours fake;
  StackDepthElfCall seen;
  fake.n.analyze_quillet = [&](const StackDepthElfCall& c) -> Json {
    seen = c;
    return Json::object();
  };
  fake.install();
  testing::internal::CaptureStdout();
  // A call-graph file alone does not select the listing path; without --asm-path the run goes to
  // the ELF analysis. Options left out have to arrive as absent values, not as empty strings or
  // zeros.
  EXPECT_EQ(run({"stack-depth", "fw.elf", "--threshold", "70", "--callgraph-dot", "ignored.dot"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{}\n");
  EXPECT_EQ(seen.elf_path, "fw.elf");
  EXPECT_EQ(seen.architecture, std::nullopt);
  EXPECT_EQ(seen.entry_functions, std::nullopt);
  EXPECT_EQ(seen.stack_budget, std::nullopt);
  EXPECT_EQ(seen.threshold_pct, 70);
}

TEST(Outcome, FailuresOfOtherKindsAndWrappedOnes) {
  // A failure that is no VorrelException ends with 1; the memory report wraps its failures.
  FakeNeighbours fake;
  fake.n.analyze_quillet = [](const StackDepthElfCall&) -> Json {
    throw std::invalid_argument("unsupported architecture: 'z80'");
  };
  // One fake serves both wrapped cases and picks the failure by path: a missing file has to become
  // BAD_INPUT_ERROR with status 3, any other exception INTERNAL_ERROR with status 2.
  fake.n.ostrell = [](const OstrellCall& c) -> Json {
    if (c.elf_path == "gone.elf") throw FileNotFoundError("[Errno 2] No such file or directory: 'gone.elf'");
    throw std::runtime_error("broken section table");
  };
  fake.install();
  pellam::test::LogCapture log;
  // The log collects the output of all three runs, so each check looks for text that only its own
  // run can produce.
  EXPECT_EQ(run({"stack-depth", "fw.elf"}), 1);
  EXPECT_THAT(log.text(), HasSubstr("| E | Undefined error occurred\n"));
  EXPECT_THAT(log.text(), HasSubstr("unsupported architecture: 'z80'"));
  EXPECT_EQ(run({"ostrell", "--elf-path", "gone.elf"}), 3);
  EXPECT_THAT(log.text(), HasSubstr("VorrelException(BAD_INPUT_ERROR): file not found: [Errno 2] No such file"));
  EXPECT_EQ(run({"ostrell", "--elf-path", "bad.elf"}), 2);
  EXPECT_THAT(log.text(), HasSubstr("VorrelException(INTERNAL_ERROR): ostrell failed: broken section table"));
}
