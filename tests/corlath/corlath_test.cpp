// The trace bundle validator: the row sanity rules as one table of row pairs, the range
// expansion, the bundle loader, the replay of the real unicorn-recorded AArch64 trace and
// its corrupted copies, the successor model on the fixture program, and the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "common/test_util.h"
#include "pellam/service/vorrel/corlath/corlath.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/utility/utility.h"

namespace fs = std::filesystem;
using namespace pellam;
using namespace pellam::corlath;
using pellam::test::CapturedLog;
using pellam::test::TempDir;

namespace {

// Default column set of the tables that table_text writes. The order matters to the tests that cut
// columns off the end: the last two are the address pair, and the one before them is r.link_idx.
// Dropping two columns therefore gives a table without addresses, and dropping three gives one
// that is not recognised as a trace at all.
const std::vector<std::string> HEADER = {
    "r.prev_name",  "s1.name",    "s2.name", "s1.container",     "s1.long_name", "s2.container",    "s2.long_name",
    "r.dt",         "r.delta_dt", "r.cyc",   "r.prev_container", "r.prev",       "r.prev_delta_dt", "r.prev_cyc",
    "r.ctx_switch", "r.is_lbl",   "r.type",  "r.path_ids",       "r.link_idx",   "r.from_addr",     "r.to_addr"};
using Row = std::map<std::string, std::string>;

// A well-formed link of context "run_0": main -> f, then f -> g.
Row link(int idx) {
  // The two rows form a chain: r.prev_name repeats the s1.name of the row before, and s1.name
  // repeats its s2.name. So link(0) is " _ ", main, f and link(1) is main, f, g. An index above 1
  // gives the names of link(1) again with its own r.link_idx, so a third row needs its names
  // overridden to continue the chain.
  Row r = {{"r.prev_name", idx == 0 ? " _ " : "main"},
           {"s1.name", idx == 0 ? "main" : "f"},
           {"s2.name", idx == 0 ? "f" : "g"},
           {"s1.container", "0:a.elf:0"},
           {"s2.container", "0:a.elf:0"},
           {"r.prev_container", "0:a.elf:0"},
           {"r.delta_dt", "3"},
           {"r.cyc", "3"},
           {"r.path_ids", "run_0"},
           {"r.link_idx", std::to_string(idx)},
           {"r.from_addr", "0x1000"},
           {"r.to_addr", "0x1008"}};
  return r;
}

// Only columns named in the header are written, so a row may hold keys that the table leaves out.
// A column that the row does not set becomes "0", not an empty cell; a case that needs an empty
// cell has to set it to "" itself.
std::string table_text(const std::vector<Row>& rows, const std::vector<std::string>& header = HEADER) {
  std::string out = support::csv::format_row(header);
  for (const auto& r : rows) {
    std::vector<std::string> cells;
    for (const auto& h : header) cells.push_back(r.count(h) ? r.at(h) : "0");
    out += support::csv::format_row(cells);
  }
  return out;
}

// Binds the module logger to a capture for the test's scope.
struct Captured : CapturedLog {
  // The base is built first, so logger exists when it is installed here. The destructor puts the
  // module's own logger back before the base's stream is destroyed; the sink only refers to that
  // stream, so a later log line through the old logger would write to a dead object.
  Captured() { set_logger(logger); }
  ~Captured() { set_logger(support::get_logger("corlath")); }
};

// The destructor removes the variable and does not bring back an earlier value, so an outer
// CacheRoot no longer applies once an inner one has ended. Declare it after the TempDir it points
// into, so that the variable goes before the directory does.
struct CacheRoot {
  explicit CacheRoot(const std::string& dir) { setenv("PELLAM_VORREL_CACHE_DIR", dir.c_str(), 1); }
  ~CacheRoot() { unsetenv("PELLAM_VORREL_CACHE_DIR"); }
};

std::string fixture(const std::string& name) { return pellam::test::fixture("corlath/" + name); }

// Gives the value of the first symbol with this name. A missing name throws, because a returned 0
// would flow into the address arithmetic of the tests and fail there for a misleading reason.
uint64_t symbol(const std::string& name, const std::string& elf_file = "a64.elf") {
  auto elf = support::ElfReader::open(fixture(elf_file));
  for (const auto& s : elf->symtab())
    if (s.name == name) return s.value;
  throw std::runtime_error("no symbol " + name);
}

// A bundle with one table and a fixture ELF in symbols/.
std::string make_bundle(const TempDir& dir, const std::string& table_file, const std::string& elf = "a64.elf") {
  // Creates bundle and bundle/symbols in one call. copy_file refuses to overwrite an existing
  // file, so a second bundle with the same ELF needs a TempDir of its own.
  fs::create_directories(dir / "bundle/symbols");
  fs::copy_file(fixture(elf), dir / ("bundle/symbols/" + elf));
  fs::copy_file(fixture(table_file), dir / ("bundle/" + table_file));
  return dir / "bundle";
}

// ---- the sanity rules -------------------------------------------------------------------
struct SanityCase {
  const char* name;
  std::vector<Row> rows;
  std::string reason;  // empty: the table passes
};

// Works on a copy, so the shared rows a and b stay valid for the next case. Changes are applied in
// list order and the last one for a key wins: the case that lists r.prev_name as "f" and then as "
// _ " ends up with " _ ".
Row with(Row r, std::initializer_list<std::pair<const char*, const char*>> changes) {
  for (const auto& [k, v] : changes) r[k] = v;
  return r;
}

// The cases start from the valid chain a, b and change the cells that the rule under test reads.
// Each reason is the exact text after the validator's prefix, so a change of wording in the
// validator has to be made here too.
std::vector<SanityCase> sanity_cases() {
  const Row a = link(0), b = link(1);
  // Address cells are hexadecimal with or without 0x, and their pieces are paired by position. In
  // "range ends below its start", 0x10 to 0x18 is fine and the second pair, 0x30 to 0x20, is
  // reported. In "range over the limit", 0 to ffffffffff at four bytes an instruction is about
  // 2^38 instructions, against a limit of 1048576, or 2^20.
  return {
      {"clean pair passes", {a, b}, ""},
      {"context start without blanks",
       {with(a, {{"r.prev_name", "_"}}), b},
       "Invalid context start: {_}/{main}. Expected  _ "},
      {"row after the end marker",
       {a, with(b, {{"s2.name", "->"}}),
        with(link(2), {{"r.prev_name", "f"}, {"s1.name", "->"}, {"r.prev_name", " _ "}})},
       "Unexpected occurrence of -> in the middle of the context"},
      {"previous name breaks the chain",
       {a, with(b, {{"r.prev_name", "other"}})},
       "Detected mismatch between 'prev_name' and context's last 'from_name'"},
      {"from name breaks the chain",
       {a, with(b, {{"s1.name", "other"}})},
       "Detected mismatch between 'from_name' and context's last 'to_name'"},
      {"previous container differs",
       {a, with(b, {{"r.prev_container", "0:b.elf:0"}})},
       "Previous container '0:b.elf:0' different from last link's s1 container '0:a.elf:0'"},
      {"s1 container differs",
       {a, with(b, {{"s1.container", "0:b.elf:0"}})},
       "s1 container '0:b.elf:0' different from last context's s2 container '0:a.elf:0'"},
      {"negative delta", {a, with(b, {{"r.delta_dt", "-1"}})}, "Delta -1 value is negative"},
      {"negative cycles", {a, with(b, {{"r.cyc", "-2.5"}})}, "Cycles -2.5 value is negative"},
      {"link index skips",
       {a, with(b, {{"r.link_idx", "2"}})},
       "Link index is not incremented for one digit. Was: 0. Is: 2"},
      {"link index repeats",
       {a, with(b, {{"r.link_idx", "0"}})},
       "Link index is not incremented for one digit. Was: 0. Is: 0"},
      {"one address cell set",
       {a, with(b, {{"r.to_addr", ""}})},
       "Address ranges error - 'r.from_addr' and 'r.to_addr' should always be either both set or both unset"},
      {"address not numeric",
       {a, with(b, {{"r.from_addr", "0x10|zz"}, {"r.to_addr", "0x18"}})},
       "Address ranges error - addresses must be numeric: {0x10|zz}, {0x18}."},
      {"address piece counts differ",
       {a, with(b, {{"r.from_addr", "0x10|0x20"}, {"r.to_addr", "0x18"}})},
       "Address ranges error - 'r.from_addr' and 'r.to_addr' range size mismatch"},
      {"range ends below its start",
       {a, with(b, {{"r.from_addr", "0x10|0x30"}, {"r.to_addr", "0x18|0x20"}})},
       "Address ranges error - range {0x30}-{0x20} ends below its start"},
      {"range over the limit",
       {a, with(b, {{"r.from_addr", "0"}, {"r.to_addr", "ffffffffff"}})},
       "Address ranges error - range {0}-{ffffffffff} covers more than 1048576 instructions"},
      {"link index not an integer", {a, with(b, {{"r.link_idx", "x1"}})}, "Link index {x1} is not an integer"},
      {"delta not a number", {a, with(b, {{"r.delta_dt", "soon"}})}, "Delta soon value is not a number"},
      // What the first link may carry, and what passes on later links.
      {"first link is lenient",
       {with(a, {{"r.delta_dt", "-5"}, {"r.cyc", "-1"}, {"r.to_addr", ""}, {"s2.name", "->"}}),
        with(b, {{"s1.name", "->"}})},
       ""},
      {"zero and empty deltas pass", {a, with(b, {{"r.delta_dt", "0"}, {"r.cyc", ""}})}, ""},
      {"empty names equal each other", {with(a, {{"s2.name", ""}}), with(b, {{"s1.name", ""}})}, ""},
      {"both address cells empty", {a, with(b, {{"r.from_addr", ""}, {"r.to_addr", ""}})}, ""},
      // Records are keyed by the whole r.path_ids: a_3 and b_3 are two contexts.
      {"contexts keyed by full id", {with(a, {{"r.path_ids", "a_3"}}), with(a, {{"r.path_ids", "b_3"}})}, ""},
  };
}

class CorlathSanityRules : public ::testing::TestWithParam<SanityCase> {};

TEST_P(CorlathSanityRules, FirstFailingRowIsReported) {
  const SanityCase& c = GetParam();
  TempDir dir("corlath");
  pellam::test::write_file(dir / "t.csv", table_text(c.rows));
  Captured log;
  // The replay is off, so the empty ELF list does not matter and only the sanity rules decide.
  TraceDataValidator v(dir / "t.csv", {}, false, "EM_AARCH64");
  EXPECT_EQ(v.validate(), c.reason.empty());
  auto errors = log.lines("error");
  if (c.reason.empty()) {
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(log.lines("info"), std::vector<std::string>{"Sanity Validation Completed Successfully"});
  } else {
    // Comparing the whole list also checks that validation stops at the first failing row: a
    // second error line would fail the test. The leading blank belongs to the message.
    EXPECT_EQ(errors, std::vector<std::string>{" SanityValidator validation failed. " + c.reason});
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CorlathSanityRules, ::testing::ValuesIn(sanity_cases()), [](const auto& info) {
  // GoogleTest wants letters, digits and underscores in a parameter name, so the readable case
  // names are converted. They must still differ after the conversion. The cast is needed because
  // isalnum is undefined for a negative char.
  std::string n = info.param.name;
  for (auto& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// Tables that are not whole: each ends the run with an error that names the file.
TEST(CorlathTraceFile, CutOrMisshapenTableIsAnError) {
  TempDir dir("corlath");
  const std::string whole = table_text({link(0), link(1)});
  std::string extra_cells = table_text({link(0)});
  // The commas go in just before the final "\r\n", so the row stays complete and only its width is
  // wrong: 21 cells plus 1000 more make the 1021 of the expected message.
  extra_cells.insert(extra_cells.size() - 2, std::string(1000, ','));
  const struct {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      // Cut inside the first row of a context: the rest of its cells would read as empty.
      {"cut", whole.substr(0, whole.find("\r\n") + 2 + 20), " is cut: its last row has no line end"},
      {"fewer cells", table_text({link(0)}).substr(0, whole.find("\r\n") + 2) + "x,y\r\n",
       " line 2 has 2 cells; the header names 21 columns"},
      {"extra cells", extra_cells, " line 2 has 1021 cells; the header names 21 columns"},
  };
  for (const auto& c : cases) {
    pellam::test::write_file(dir / "t.csv", c.text);
    Captured log;
    // The shape of the table is checked with and without the replay, so both settings must give
    // the same exception.
    for (bool replay : {false, true}) {
      try {
        TraceDataValidator(dir / "t.csv", {}, replay, "EM_AARCH64").validate();
        // ADD_FAILURE records the problem and lets the loop go on, so one table that is wrongly
        // accepted does not hide the results of the others.
        ADD_FAILURE() << c.name;
      } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Trace file " + (dir / "t.csv") + c.message) << c.name;
      }
    }
  }
}

TEST(CorlathTraceFile, HeaderOnlyTablePassesWithAWarning) {
  TempDir dir("corlath");
  pellam::test::write_file(dir / "t.csv", table_text({}));
  Captured log;
  // Passes even with the replay on and no ELF given, since without rows there is no ELF to look up
  // and no path to run.
  EXPECT_TRUE(TraceDataValidator(dir / "t.csv", {}, true, "EM_AARCH64").validate());
  EXPECT_EQ(log.lines("warning"), std::vector<std::string>{"Trace file " + (dir / "t.csv") + " has no data rows"});
}

TEST(CorlathSanityRules, LiteTableNeverFailsAnAddressRule) {
  TempDir dir("corlath");
  // Cuts off r.from_addr and r.to_addr. The rows from link still carry both keys, but table_text
  // writes only what the header names, so the columns are really absent and not just empty.
  std::vector<std::string> lite(HEADER.begin(), HEADER.end() - 2);
  pellam::test::write_file(dir / "t.csv", table_text({link(0), link(1)}, lite));
  Captured log;
  EXPECT_TRUE(TraceDataValidator(dir / "t.csv", {}, false, "EM_AARCH64").validate());
}

TEST(CorlathTraceFile, RecognisedByNameAndHeader) {
  TempDir dir("corlath");
  pellam::test::write_file(dir / "t.csv", table_text({}));
  pellam::test::write_file(dir / "t.CSV", table_text({}));
  std::vector<std::string> missing(HEADER.begin(), HEADER.end() - 3);  // without r.link_idx
  pellam::test::write_file(dir / "m.csv", table_text({}, missing));
  pellam::test::write_file(dir / "empty.csv", "");
  EXPECT_TRUE(TraceDataValidator::is_trace_file(dir / "t.csv"));
  // The extension is compared with its case, so this file is refused although its content equals
  // that of t.csv.
  EXPECT_FALSE(TraceDataValidator::is_trace_file(dir / "t.CSV"));
  EXPECT_FALSE(TraceDataValidator::is_trace_file(dir / "m.csv"));
  EXPECT_FALSE(TraceDataValidator::is_trace_file(dir / "empty.csv"));
  EXPECT_FALSE(TraceDataValidator::is_trace_file(dir.path));
}

TEST(CorlathRanges, ExpandByInstructionSize) {
  // No table is opened at this point, so an empty path is enough to use the range expansion alone.
  // The machine name sets the step to the four bytes of an AArch64 instruction.
  TraceDataValidator v("", {}, false, "EM_AARCH64");
  using V = std::vector<uint64_t>;
  // The end address is included. The first pair, 0x1000 to 0x1008, gives three addresses; the
  // second starts and ends at 0x2000 and gives one.
  EXPECT_EQ(v.get_addrs_in_range("0x1000|0x2000", "0x1008|0x2000"), (V{0x1000, 0x1004, 0x1008, 0x2000}));
  // Digits without 0x are still read as hexadecimal, and an end that is not on a step is rounded
  // down: 0x1006 lies past 0x1004 but before 0x1008.
  EXPECT_EQ(v.get_addrs_in_range("1000", "1006"), (V{0x1000, 0x1004}));
  EXPECT_EQ(v.get_addrs_in_range("0x1000", "0xffe"), (V{0x1000}));  // last just below the first
  // An end two bytes below the start is less than an instruction away and still yields the start,
  // as above; four bytes below is a whole instruction and yields nothing.
  EXPECT_EQ(v.get_addrs_in_range("0x1000", "0xffc"), V{});
  // Unequal piece counts give an empty list, whereas a range over the limit or a cell that is not
  // a number gives nullopt. Callers can tell the two apart, so keep the distinction.
  EXPECT_EQ(v.get_addrs_in_range("0x1000|0x2000", "0x1008"), V{});
  EXPECT_EQ(v.get_addrs_in_range("", ""), V{});
  EXPECT_EQ(v.get_addrs_in_range("0", "0xffffffffffff"), std::nullopt);  // over the limit
  EXPECT_EQ(v.get_addrs_in_range("zz", "0x10"), std::nullopt);
}

// ---- the replay of the recorded trace ---------------------------------------------------
struct ReplayCase {
  // One table replayed against one ELF. The path names the context in the closing error line, so a
  // case with another table usually needs its own path as well as its own ELF.
  const char* table;
  bool passes;
  std::vector<std::string> errors;  // error lines after "<elf> | ExecutionValidator validation failed. "
  std::string warning;              // a warning that must be logged (prefix)
  const char* elf = "a64.elf";
  const char* path = "run1_0";
};

class CorlathRecordedTrace : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(CorlathRecordedTrace, ReplayDecides) {
  const ReplayCase& c = GetParam();
  TempDir dir("corlath");
  CacheRoot cache(dir / "cache");
  std::string bundle = make_bundle(dir, c.table, c.elf);
  // args() is state shared by the whole process, so the switch is on for this one call and is
  // cleared right after it. HeaderNamesBundleTraceAndElf, which expects no replay output, depends
  // on that.
  args().run_execution_validator = true;
  Captured log;
  EXPECT_EQ(validate(bundle, log.logger), c.passes);
  args().run_execution_validator = false;
  // The log names the ELF by its canonical path, which can differ from the path under the
  // temporary directory when that one goes through a symbolic link.
  const std::string elf = fs::canonical(dir / ("bundle/symbols/" + std::string(c.elf))).string();
  std::vector<std::string> expected;
  for (const auto& e : c.errors) expected.push_back(elf + " | ExecutionValidator validation failed. " + e);
  // A failed path closes with this line after the validator's own errors, so it has to be appended
  // last: the lists are compared in order.
  if (!c.passes) expected.push_back("Execution validation failed for path: " + std::string(c.path) + ". elf: " + elf);
  EXPECT_EQ(log.lines("error"), expected);
  if (!c.warning.empty()) {
    auto w = log.lines("warning");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].rfind(c.warning, 0), 0u) << w[0];
  }
  if (c.passes) {
    EXPECT_EQ(log.lines("info").back(), "Execution Validation Completed Successfully");
  }
}

std::string replay_case_name(size_t index) {
  // Names are matched to cases by position, so a case inserted into the list below needs its name
  // at the same index here. at() throws for a case without a name, where operator[] would read
  // past the end.
  const std::vector<std::string> names = {"real",
                                          "skipped",
                                          "wrong_return",
                                          "late_return",
                                          "late_indirect_return",
                                          "tail_call_then_register_call",
                                          "tail_call_recorded_from_inside",
                                          "longjmp",
                                          "longjmp_to_another_call"};
  return names.at(index);
}

// A return that cannot be explained gives two errors, first the reason and then "Incorrect trace
// data flow". The trace with a skipped piece gives only the second, together with a warning that
// asks for a manual check.
INSTANTIATE_TEST_SUITE_P(
    Fixture, CorlathRecordedTrace,
    ::testing::Values(
        ReplayCase{"run1.csv", true, {}, ""},
        ReplayCase{"run1_skipped.csv",
                   false,
                   {"Incorrect trace data flow"},
                   "Manual validation required. If the trace appears correct, proceed with hooking. Path: run1_0. "},
        ReplayCase{"run1_wrong_return.csv",
                   false,
                   {"Failed to recover incorrect data flow. Returning function never calls traced function.",
                    "Incorrect trace data flow"},
                   ""},
        // One instruction late: after leaf_add, called by bl, and after square, called by blr.
        ReplayCase{"run1_late_return.csv",
                   false,
                   {"Failed to recover incorrect data flow. Return lands after no call. Prev trace addr: 0x400014. "
                    "Curr trace addr: 0x400028.",
                    "Incorrect trace data flow"},
                   ""},
        ReplayCase{"run1_late_indirect_return.csv",
                   false,
                   {"Failed to recover incorrect data flow. Return lands after no call. Prev trace addr: 0x400004. "
                    "Curr trace addr: 0x4000f0.",
                    "Incorrect trace data flow"},
                   ""},
        // Recorded from tail.elf (-O2): run_reg -> bl mid_reg -> b work_reg -> blr leaf, and back;
        // the same with bl leaf from mid_direct on; _setjmp, then longjmp ("br x30") back to it.
        ReplayCase{"tail_reg.csv", true, {}, "", "tail.elf", "tail_reg_0"},
        ReplayCase{"tail_direct.csv", true, {}, "", "tail.elf", "tail_direct_0"},
        ReplayCase{"jump.csv", true, {}, "", "tail.elf", "jump_0"},
        // longjmp landing after run_jump's call of inner, which no setjmp reaches.
        ReplayCase{"jump_wrong_landing.csv",
                   false,
                   {"Failed to recover incorrect data flow. Returning function never calls traced function.",
                    "Incorrect trace data flow"},
                   "",
                   "tail.elf",
                   "jump_0"}),
    [](const auto& info) { return replay_case_name(info.index); });

TEST(CorlathRecordedTrace, HeaderNamesBundleTraceAndElf) {
  TempDir dir("corlath");
  CacheRoot cache(dir / "cache");
  std::string bundle = make_bundle(dir, "run1.csv");
  Captured log;
  EXPECT_TRUE(validate(bundle, log.logger));
  EXPECT_EQ(log.lines("info")[0], "Validating data");
  // The banner is one message of several lines, and only its first line has the "info|" prefix.
  // lines("info") therefore sees just "Validating data", and the remaining lines have to be looked
  // up in the raw text.
  std::string text = log.out.str();
  EXPECT_NE(text.find("Validating data\n" + std::string(50, '-') + "\nBundle | " + bundle +
                      "\nTrace  | run1.csv\nELF    | a64.elf\n"),
            std::string::npos)
      << text;
  // Without the switch nothing of the replay runs.
  EXPECT_EQ(text.find("Execution"), std::string::npos);
}

TEST(CorlathRecordedTrace, ElfMissingFromBundleEndsTheRun) {
  TempDir dir("corlath");
  std::string table = pellam::test::read_file(fixture("run1.csv"));
  pellam::test::write_file(dir / "t.csv", table);
  Captured log;
  // The only ELF offered has another basename than the a64.elf named in the table's container
  // cells, so the lookup must fail.
  TraceDataValidator v(dir / "t.csv", {{"/x/other.elf", false}}, true, "EM_AARCH64");
  EXPECT_THROW(
      {
        try {
          // The inner try checks the message and rethrows, so that EXPECT_THROW still sees the
          // exception and checks its type.
          v.validate();
        } catch (const RuntimeError& e) {
          EXPECT_STREQ(e.what(), "Cannot match elf path in bundle from trace data elf basename a64.elf.");
          throw;
        }
      },
      RuntimeError);
}

// ---- the successor model on the fixture program -----------------------------------------
class CorlathModel : public ::testing::Test {
 protected:
  // Member order matters: the directory exists before the cache variable points into it, and log
  // is complete before its logger is installed in the body. The destructor's body runs before the
  // members go, so the module has its own logger back while the captured stream still exists.
  CorlathModel() : dir("corlath"), cache(dir / "cache") { set_logger(log.logger); }
  ~CorlathModel() override { set_logger(support::get_logger("corlath")); }
  TempDir dir;
  CacheRoot cache;
  CapturedLog log;
};

TEST_F(CorlathModel, FunctionModelIsCachedAndADamagedCacheIsRebuilt) {
  { ExecutionValidator v(fixture("a64.elf"), false, "EM_AARCH64"); }
  { ExecutionValidator v(fixture("a64.elf"), false, "EM_AARCH64"); }
  // The cache file is named after the hash of the ELF's content, not its path, so copies of the
  // same ELF share one entry.
  std::string cache_file = dir / ("cache/validator/" + utility::hash_file_xxh128(fixture("a64.elf")) + ".pkl");
  ASSERT_TRUE(fs::exists(cache_file));
  std::string bytes = pellam::test::read_file(cache_file);
  // XOR with a non-zero value changes the byte whatever it was, so the file is certainly damaged
  // while its length stays the same.
  bytes[bytes.size() / 2] ^= 0x5a;
  pellam::test::write_file(cache_file, bytes);
  ExecutionValidator v(fixture("a64.elf"), false, "EM_AARCH64");
  std::vector<std::string> cfg_lines;
  for (const auto& l : log.lines("debug"))
    if (l.find("CFG for") != std::string::npos) cfg_lines.push_back(l);
  // The first validator generates the model and the second loads it. The third begins with a load,
  // finds the damage and generates the model again, which gives the last two lines.
  EXPECT_EQ(cfg_lines, (std::vector<std::string>{"Generating CFG for a64.elf", "Loading CFG for a64.elf",
                                                 "Loading CFG for a64.elf", "Generating CFG for a64.elf"}));
  // run_all calls pick and twice directly and the pointer table through blr.
  const ModelFunction* run_all = v.functions().floor_func(symbol("run_all") + 8);
  // floor_func finds the function from an address inside it, here 8 bytes past its start.
  ASSERT_NE(run_all, nullptr);
  EXPECT_EQ(run_all->name, "run_all");
  // A call through a register has no known target and is stored as nullopt. The set merges
  // repeated calls, so the test does not depend on how often a function is called.
  std::set<std::optional<uint64_t>> targets;
  for (const auto& cs : run_all->call_sites) targets.insert(cs.target);
  EXPECT_EQ(targets, (std::set<std::optional<uint64_t>>{std::nullopt, symbol("pick"), symbol("twice")}));
}

TEST_F(CorlathModel, InsnDataJudgesTheBlockThatStartsThere) {
  ExecutionValidator v(fixture("a64.elf"), false, "EM_AARCH64");
  const uint64_t leaf = symbol("leaf_add"), twice = symbol("twice"), pick = symbol("pick");
  using P = std::pair<bool, bool>;
  // The first flag says that the block starting at the address ends in a return, the second that
  // it ends in a call through a register. A direct bl, a conditional branch and a jump table's br
  // set neither.
  EXPECT_EQ(v.insn_data(leaf), (P{true, false}));          // add; ret
  EXPECT_EQ(v.insn_data(twice), (P{false, false}));        // ...; bl
  EXPECT_EQ(v.insn_data(pick + 4), (P{false, false}));     // b.hi
  EXPECT_EQ(v.insn_data(pick + 0x1c), (P{false, false}));  // br (jump table)
  uint64_t blr = 0;
  // The call site without a target is the register call, and its last is the address of the blr
  // itself. A block that starts there consists of that one instruction.
  for (const auto& cs : v.functions().floor_func(symbol("run_all"))->call_sites)
    if (!cs.target) blr = cs.last;
  EXPECT_EQ(v.insn_data(blr), (P{false, true}));
  EXPECT_EQ(v.insn_data(0x10), (P{false, false}));  // no code there
}

TEST_F(CorlathModel, JumpTableIndexBoundedByItsCheckReachesEveryCase) {
  // From a fresh state the index is unknown; the bounds check before the table limits it,
  // so the table's ten targets are all successors of the br.
  ExecutionValidator v(fixture("a64.elf"), false, "EM_AARCH64");
  const uint64_t pick = symbol("pick");
  std::vector<uint64_t> head;
  // Both ends are included, which gives the eight instructions from pick to the br at pick + 0x1c.
  for (uint64_t a = pick; a <= pick + 0x1c; a += 4) head.push_back(a);
  auto elf = support::ElfReader::open(fixture("a64.elf"));
  const auto* rodata = elf->section(".rodata");
  ASSERT_NE(rodata, nullptr);
  std::string_view table = elf->section_data(*rodata);
  ASSERT_EQ(table.size(), 10u);
  for (size_t k = 0; k < table.size(); ++k) {
    auto path = head;
    // An entry is a signed byte that counts instructions from the address after the br. A byte of
    // 3 leads to pick + 0x2c, and 0xff is -1 and leads to pick + 0x1c. Without the cast to int8_t,
    // 0xff could be taken as 255 and point 0x3fc bytes ahead.
    path.push_back(pick + 0x20 + 4 * static_cast<int64_t>(static_cast<int8_t>(table[k])));
    EXPECT_TRUE(v.validate("case_" + std::to_string(k), path)) << k;
  }
  auto wrong = head;
  wrong.push_back(pick + 0x24);  // inside a case, never a table entry
  EXPECT_FALSE(v.validate("wrong", wrong));
}

TEST_F(CorlathModel, LeafAndNonLeafReturnsFollowTheLinkRegister) {
  ExecutionValidator v(fixture("a64.elf"), false, "EM_AARCH64");
  const uint64_t twice = symbol("twice"), leaf = symbol("leaf_add");
  // twice: stp, mov, bl leaf_add; leaf_add: add, ret; twice: lsl, ldp, ret -> caller
  std::vector<uint64_t> path = {twice, twice + 4, twice + 8, leaf, leaf + 4, twice + 12, twice + 16, twice + 20};
  // The bl at twice + 8 leaves twice + 12 in the link register, and that is where the ret of
  // leaf_add must land. The path ends on the ret of twice, so no address of its caller is needed.
  EXPECT_TRUE(v.validate("p", path));
  EXPECT_TRUE(log.lines("error").empty());
  // The same return into the middle of twice is a divergence after a ret; twice has no call
  // that ends just before twice + 16, so the return is wrong.
  std::vector<uint64_t> bad = {twice, twice + 4, twice + 8, leaf, leaf + 4, twice + 16};
  EXPECT_FALSE(v.validate("q", bad));
}

TEST_F(CorlathModel, EmptyAndUnsteppablePaths) {
  ExecutionValidator v(fixture("a64.elf"), false, "EM_AARCH64");
  const std::string elf = fixture("a64.elf");
  // A path without addresses passes with a warning, since there is nothing that could contradict
  // the model.
  EXPECT_TRUE(v.validate("e_0", {}));
  EXPECT_EQ(log.lines("warning"), std::vector<std::string>{"No trace addresses for path: e_0. elf: " + elf});
  EXPECT_FALSE(v.validate("x_0", {0x10}));
  const std::string p = elf + " | ExecutionValidator validation failed. ";
  // The failed step reports its own error first, and the path then fails for its first address.
  // The State text is part of the expected message.
  EXPECT_EQ(log.lines("error"),
            (std::vector<std::string>{p +
                                          "Error: no executable code at 0x10 State: <State @ 0x10>. Addr: 0x10. "
                                          "Next: [<State @ 0x10>]. Elf: " +
                                          elf,
                                      p + "Invalid first trace address."}));
}

TEST_F(CorlathModel, StepErrorAfterARecoveryFailsThePath) {
  // run_all's register call (x1 unknown in a fresh state) to a data address: the recovery
  // restarts there, the step fails, and the path ends at once.
  ExecutionValidator v(fixture("a64.elf"), false, "EM_AARCH64");
  const std::string elf = fixture("a64.elf");
  const uint64_t data = symbol("ops"), blr = symbol("run_all") + 0x30;
  // The offset 0x30 belongs to this build of the fixture. This check stops the test if the
  // instruction there is no longer the register call, before the results below could mislead.
  ASSERT_EQ(v.insn_data(blr), std::make_pair(false, true));
  EXPECT_FALSE(v.validate("r_0", {blr, data}));
  auto errors = log.lines("error");
  // An ASSERT, because the lines below index the list and must not run when it is shorter.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("Error: no executable code at "), std::string::npos);
  EXPECT_EQ(errors[1], elf + " | ExecutionValidator validation failed. Incorrect trace data flow");
}

TEST_F(CorlathModel, ReturnRecoveryReports) {
  ExecutionValidator v(fixture("a64.elf"), false, "EM_AARCH64");
  const std::string p = fixture("a64.elf") + " | ExecutionValidator validation failed. ";
  const uint64_t leaf = symbol("leaf_add"), square = symbol("square"), negate = symbol("negate");
  // Return into a function with no calls (negate follows square, which calls nothing).
  EXPECT_FALSE(v.validate("a_0", {leaf + 4, negate + 4}));
  // Return below the first function: no current function.
  EXPECT_FALSE(v.validate("b_0", {square + 4, 0x1000}));
  auto errors = log.lines("error");
  // Each failed path logs its reason and then the general error, so entries 0 and 1 belong to a_0
  // and entries 2 and 3 to b_0.
  ASSERT_EQ(errors.size(), 4u);
  // With two addresses of 16 digits the text has 149 characters, so it fits with its terminating
  // zero. The casts match %llx, as uint64_t may be a plain unsigned long.
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "Failed to recover incorrect data flow. Returning to function with no calls. Prev trace addr: 0x%llx. "
                "Curr trace addr: 0x%llx.",
                static_cast<unsigned long long>(leaf + 4), static_cast<unsigned long long>(negate + 4));
  EXPECT_EQ(errors[0], p + buf);
  EXPECT_EQ(errors[1], p + "Incorrect trace data flow");
  EXPECT_EQ(errors[2], p + "Failed to recover incorrect data flow: Missing current function");
}

TEST_F(CorlathModel, TailCallsAndTheReturnsTheyAllow) {
  ExecutionValidator v(fixture("tail.elf"), false, "EM_AARCH64");
  // Passes the file name on to symbol, whose default is a64.elf; a name looked up in the wrong ELF
  // would throw or give an unrelated address.
  auto tails = [&](const char* name) { return v.functions().floor_func(symbol(name, "tail.elf"))->tail_calls; };
  using T = std::vector<std::optional<uint64_t>>;
  EXPECT_EQ(tails("mid_reg"), T{symbol("work_reg", "tail.elf")});
  EXPECT_EQ(tails("_setjmp"), T{symbol("__sigsetjmp", "tail.elf") + 4});  // past its first instruction (a nop)
  EXPECT_EQ(tails("run_reg"), T{});
  EXPECT_EQ(tails("__longjmp"), T{});  // its "br x30" returns
  ExecutionValidator a64(fixture("a64.elf"), false, "EM_AARCH64");
  EXPECT_EQ(a64.functions().floor_func(symbol("pick"))->tail_calls, T{});  // a jump table's br
  // run_direct's call of mid_direct comes back through work_direct's return, never through
  // work_reg's; nor does longjmp come back after a call that reaches no setjmp.
  const uint64_t ret_of_work_reg = symbol("work_reg", "tail.elf") + 0x24;
  // The address after the call, so the bl itself is at run_direct + 0x10. Like the other offsets
  // here it holds for this build of the fixture; the checks of insn_data confirm the two returns.
  const uint64_t after_mid_direct = symbol("run_direct", "tail.elf") + 0x14;
  ASSERT_EQ(v.insn_data(ret_of_work_reg), std::make_pair(true, false));
  EXPECT_FALSE(v.validate("w_0", {ret_of_work_reg, after_mid_direct}));
  EXPECT_EQ(log.lines("error").front(), fixture("tail.elf") +
                                            " | ExecutionValidator validation failed. Failed to recover incorrect "
                                            "data flow. Returning function never calls traced function.");
  const uint64_t ret_of_work_direct = symbol("work_direct", "tail.elf") + 0x1c;
  ASSERT_EQ(v.insn_data(ret_of_work_direct), std::make_pair(true, false));
  // A tail call leaves the link register alone, so the ret of work_direct goes straight back to
  // run_direct, although run_direct called mid_direct. The return is accepted because the called
  // function reaches the returning one through its tail calls.
  EXPECT_TRUE(v.validate("d_0", {ret_of_work_direct, after_mid_direct}));
}

TEST_F(CorlathModel, UnwinderResumesOnlyALandingPad) {
  // The unwinder's return lands at catcher's landing pad, which follows a return.
  ExecutionValidator v(fixture("eh.elf"), false, "EM_AARCH64");
  const uint64_t catcher = symbol("_Z7catcheri", "eh.elf"), pad = catcher + 0x18;
  // Also confirms the offset 0x18 of the pad, on which the paths below rest.
  EXPECT_EQ(v.functions().floor_func(catcher)->landing_pads, std::vector<uint64_t>{pad});
  const uint64_t unwinder_ret = symbol("_Unwind_RaiseException", "eh.elf") + 0xc;
  const uint64_t other_ret = symbol("__cxa_begin_catch", "eh.elf");
  ASSERT_EQ(v.insn_data(unwinder_ret), std::make_pair(true, false));
  ASSERT_EQ(v.insn_data(other_ret), std::make_pair(true, false));
  // No call precedes the pad, so the usual rule for returns would refuse this step; it passes only
  // because the address is a known landing pad and the return is the unwinder's.
  EXPECT_TRUE(v.validate("u_0", {unwinder_ret, pad, pad + 4}));
  EXPECT_TRUE(log.lines("error").empty());
  // Past the pad, or from a function other than the unwinder, no real run lands there.
  EXPECT_FALSE(v.validate("p_0", {unwinder_ret, pad + 4}));
  EXPECT_FALSE(v.validate("o_0", {other_ret, pad}));
  const std::string p = fixture("eh.elf") + " | ExecutionValidator validation failed. ";
  char after_no_call[160];
  std::snprintf(after_no_call, sizeof after_no_call,
                "Failed to recover incorrect data flow. Return lands after no call. Prev trace addr: 0x%llx. "
                "Curr trace addr: 0x%llx.",
                static_cast<unsigned long long>(other_ret), static_cast<unsigned long long>(pad));
  EXPECT_EQ(log.lines("error").back(), p + "Incorrect trace data flow");
  // The accepted path logs nothing and p_0 fills entries 0 and 1, so entry 2 is the reason given
  // for o_0.
  EXPECT_EQ(log.lines("error").at(2), p + after_no_call);
}

TEST_F(CorlathModel, ManualHookResumesLater) {
  ExecutionValidator plain(fixture("a64.elf"), false, "EM_AARCH64");
  const uint64_t twice = symbol("twice");
  // Without a hook the path fails because it leaves out the instruction at twice + 4.
  EXPECT_FALSE(plain.validate("h_0", {twice, twice + 8}));
  // Hooks are looked up by the hash of the ELF's content, and each maps an address to the one
  // where execution goes on. The entry must be there before the validator is built.
  MANUAL_ADDRESS_HOOKS()[utility::hash_file_xxh128(fixture("a64.elf"))] = {{twice, twice + 8}};
  ExecutionValidator hooked(fixture("a64.elf"), false, "EM_AARCH64");
  // The hooks are taken over during construction, so the shared map can be emptied before validate
  // runs. This keeps the entry from reaching validators built by later tests for the same ELF.
  MANUAL_ADDRESS_HOOKS().clear();
  EXPECT_TRUE(hooked.validate("h_0", {twice, twice + 8}));
}

TEST_F(CorlathModel, MissingOrForeignElfIsRefused) {
  EXPECT_THROW(ExecutionValidator("", false, "EM_AARCH64"), RuntimeError);
  try {
    ExecutionValidator("/no/such.elf", false, "EM_AARCH64");
    // Reached only if the constructor does not throw; it records a fatal failure and leaves the
    // test.
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "ExecutionValidator initialization failed. ELF does not exist: /no/such.elf.");
  }
  // This file exists but is not an AArch64 ELF, so it is the machine check that refuses it, not
  // the check for existence.
  EXPECT_THROW(ExecutionValidator(pellam::test::fixture("tresk/cm.elf"), false, "EM_AARCH64"), RuntimeError);
}

// ---- bundle loading ---------------------------------------------------------------------
// A bundle path that is not there is said so; one that is no directory, as such.
TEST(CorlathBundle, NotADirectory) {
  TempDir dir("corlath");
  pellam::test::write_file(dir / "file", "x");
  // The / of TempDir binds more tightly than +, so the expected message contains the complete path
  // of the file.
  for (const auto& [b, message] : std::vector<std::pair<std::string, std::string>>{
           {"", "Bundle path  is not a directory."},
           {dir / "file", "Bundle path " + dir / "file" + " is not a directory."},
           {"/no/such/dir", "[Errno 2] No such file or directory: '/no/such/dir'"}}) {
    try {
      get_bundle_data(b);
      FAIL() << b;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "Error parsing arguments. " + message);
    }
  }
}

TEST(CorlathBundle, SymbolsHoldsOnlyRegularAArch64Elfs) {
  TempDir dir("corlath");
  fs::create_directories(dir / "b/symbols/nested");
  fs::copy_file(fixture("run1.csv"), dir / "b/run1.csv");
  pellam::test::write_file(dir / "b/symbols/readme.txt", "not an ELF");
  fs::copy_file(pellam::test::fixture("tresk/cm.elf"), dir / "b/symbols/cm.elf");
  fs::copy_file(fixture("a64.elf"), dir / "b/symbols/nested/a64.elf");  // not searched
  BundleData d = get_bundle_data(dir / "b");
  EXPECT_EQ(d.trace, fs::canonical(dir / "b/run1.csv").string());
  // The text file and the ELF of another machine are passed over without an error, and the nested
  // directory is not entered. With no ELF accepted, arch stays empty, and validate returns false
  // where a missing bundle throws.
  EXPECT_TRUE(d.elfs.empty());
  EXPECT_EQ(d.arch, "");
  Captured log;
  EXPECT_FALSE(validate(dir / "b", log.logger));
  EXPECT_EQ(
      log.lines("error"),
      std::vector<std::string>{"Bundle structure is incorrect or the architecture is not supported for validation."});
  // A link into symbols/ is keyed by the file it resolves to.
  fs::create_symlink(fs::absolute(fixture("a64.elf")), dir / "b/symbols/app");
  d = get_bundle_data(dir / "b");
  // The new link is the only entry accepted, so the files already in symbols/ are still left out,
  // and arch now comes from the ELF behind the link.
  ASSERT_EQ(d.elfs.size(), 1u);
  EXPECT_EQ(d.elfs[0].first, fs::canonical(fixture("a64.elf")).string());
  EXPECT_FALSE(d.elfs[0].second);
  EXPECT_EQ(d.arch, "EM_AARCH64");
}

TEST(CorlathBundle, DamagedElfEndsTheRun) {
  TempDir dir("corlath");
  fs::create_directories(dir / "b/symbols");
  fs::copy_file(fixture("run1.csv"), dir / "b/run1.csv");
  // The literal is split after \x7f because E is a hexadecimal digit and would be read as part of
  // the escape. The seven bytes announce a 64-bit little-endian ELF, but only 27 bytes follow in
  // all, fewer than the 64 of its header.
  pellam::test::write_file(dir / "b/symbols/bad.elf", std::string("\x7f"
                                                                  "ELF\x02\x01\x01",
                                                                  7) +
                                                          std::string(20, 'x'));
  // Unlike a text file in symbols/, a file that begins as an ELF but cannot be read is not passed
  // over: the program ends with 1.
  EXPECT_EQ(run({"-b", dir / "b"}), 1);
}

// ---- the shrinker -----------------------------------------------------------------------
TEST(CorlathShrink, CopiesTheRowsOfContextsZeroAndOneVerbatim) {
  TempDir dir("corlath");
  const std::string header = table_text({});
  std::string text = header;
  // The whole number after the underscore counts, not its last digit: x_10 and x_21 must be
  // dropped although they end in 0 and 1.
  std::vector<std::string> rows = {"x_0", "x_10", "y_1", "x_21", "z_1"};
  // The copy has an extra first column with an empty name, hence the comma before the header. It
  // holds the row's index in the source, so the kept rows are numbered 0, 2 and 4.
  std::string expected = "," + text;
  for (size_t i = 0; i < rows.size(); ++i) {
    Row r = link(0);
    r["r.path_ids"] = rows[i];
    r["r.delta_dt"] = "5";
    // A line break inside a cell makes one record span two lines of text. The indexes must count
    // records, and the record must be copied with its quoting unchanged.
    r["s2.name"] = "multi\nline";
    std::string line = table_text({r}).substr(header.size());
    text += line;
    if (rows[i] == "x_0" || rows[i] == "y_1" || rows[i] == "z_1") expected += std::to_string(i) + "," + line;
  }
  pellam::test::write_file(dir / "t.csv", text);
  auto out = shrink_trace_data(dir / "t.csv");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, dir / "test_t.csv");
  EXPECT_EQ(pellam::test::read_file(*out), expected);
  // A table that does not exist gives nullopt and no exception.
  EXPECT_EQ(shrink_trace_data(dir / "none.csv"), std::nullopt);
}

// ---- the program ------------------------------------------------------------------------
TEST(CorlathProgram, OptionsAndExitCodes) {
  TempDir dir("corlath");
  CacheRoot cache(dir / "cache");
  std::string good = make_bundle(dir, "run1.csv");
  // Exit code 2 stands for a wrong command line, 1 for a run that failed or a bundle that cannot
  // be used, and 0 for success, help included.
  EXPECT_EQ(run({}), 2);  // -b is required
  EXPECT_EQ(run({"-b", good, "--unknown"}), 2);
  EXPECT_EQ(run({"-h"}), 0);
  EXPECT_EQ(run({"-b", good}), 0);
  EXPECT_EQ(run({"-b", good, "-e"}), 0);
  EXPECT_EQ(run({"-b", dir / "missing"}), 1);
  EXPECT_EQ(run({"-b", good, "-s", "-e"}), 0);  // shrinks only
  EXPECT_TRUE(fs::exists(dir / "bundle/test_run1.csv"));
  TempDir bad("corlath");
  // Replaces the value set by the first CacheRoot, so the runs below use a cache of their own. The
  // second TempDir is needed because make_bundle cannot copy the same ELF twice into one
  // directory.
  CacheRoot cache2(bad / "cache");
  std::string skipped = make_bundle(bad, "run1_skipped.csv");
  EXPECT_EQ(run({"-b", skipped}), 0);                     // the sanity rules hold
  EXPECT_EQ(run({"-b", skipped, "-e"}), 1);               // the replay does not
  EXPECT_EQ(run({"-b", skipped + "/symbols", "-e"}), 1);  // no trace table
}

}  // namespace
