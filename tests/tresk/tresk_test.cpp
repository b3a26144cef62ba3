/*
 * Exercises the trace processor step by step, from message counting and path rules to the tables
 * written from a decoder CSV. Most tests build a `TrialRun`, which writes a small configuration
 * into a temporary directory, constructs the processor on it and captures its log as text. They
 * then set the processor's fields directly and call single steps, so a step runs without the ones
 * that would come before it in a full run. Path helpers are static and need no processor. The last
 * test calls the program's entry point and reads its standard error.
 */
#include "pellam/service/vorrel/tresk/tresk.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "common/test_util.h"
#include "pellam/service/vorrel/support/csv.h"

using namespace pellam::tresk;
using namespace pellam::test;
using TDP = TraceDataProcessor;

namespace {

// A processor over a minimal bare-metal configuration, for the steps that need a run.
struct TrialRun {
  TempDir dir{"tresk"};
  std::ostringstream text;
  // The sink keeps a reference to `text`, so `text` must be declared before the logger and outlive
  // it. `tdp` comes last in the struct and is therefore destroyed first, while the log and the
  // directory still exist.
  Logger log = std::make_shared<spdlog::logger>("tresk.test", std::make_shared<spdlog::sinks::ostream_sink_st>(text));
  std::unique_ptr<TDP> tdp;
  // elf_dirs: a YAML list of the directories the ELF scan reads.
  explicit TrialRun(const std::string& extra = "", const std::string& elf_dirs = "[]") {
    // Log lines come out as level, bar, message with no timestamp, which lets the tests compare
    // them literally.
    log->set_pattern("%l|%v");
    log->set_level(spdlog::level::debug);
    // `extra` is pasted in at the top level of the YAML, so a non-empty value has to end with a
    // line feed.
    write_file(dir / "t.yaml",
               "tornel: /bin/true\nbaremetal_trace: yes\n" + extra + "proc_map:\n  elf_dirs: " + elf_dirs + "\n");
    RunParams p;
    p.config_path = dir / "t.yaml";
    p.trace_file = "";
    p.out_lite = dir / "lite";
    p.temp_dir = dir / "work";
    p.log = log;
    tdp = std::make_unique<TDP>(p);
  }
};

}  // namespace

TEST(Tresk, CountedMessagesFlushMostFrequentFirstRightAligned) {
  TrialRun r;
  for (int i = 0; i < 3; ++i) r.tdp->_log_counted_message("a");
  for (int i = 0; i < 12; ++i) r.tdp->_log_counted_message("b");
  for (int i = 0; i < 3; ++i) r.tdp->_log_counted_message("c");
  // Drops whatever construction has logged, so that the comparison sees the flush alone.
  r.text.str("");
  r.tdp->_flush_counted_messages();
  // Counts are padded to six columns. The twelve `b` messages lead although they were logged
  // second, and the tie at 3 keeps `a` before `c`.
  EXPECT_EQ(r.text.str(), "warning|    12: b\nwarning|     3: a\nwarning|     3: c\n");
  r.text.str("");
  // The first flush empties the counters, so a second one has nothing to print.
  r.tdp->_flush_counted_messages();
  EXPECT_EQ(r.text.str(), "");
}

TEST(Tresk, DecoderArchitectureFromConfigurationOrElfs) {
  TrialRun r;
  EXPECT_TRUE(r.tdp->_config.baremetal_trace);                      // YAML 1.1 "yes"
  EXPECT_THROW(r.tdp->decoder_architecture(), std::runtime_error);  // no ELF at all
  r.tdp->_elf_infos.insert_or_assign("a", ELFProcInfo(CS_ARCH_ARM64, 0, std::nullopt));
  EXPECT_EQ(r.tdp->decoder_architecture(), "arm");
  // Adding a TriCore ELF to the ARM64 one leaves no single answer, and the step throws instead of
  // picking one.
  r.tdp->_elf_infos.insert_or_assign("t", ELFProcInfo(CS_ARCH_TRICORE, 0, std::nullopt));
  try {
    r.tdp->decoder_architecture();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "mixed architectures");
  }
  // A configured architecture overrides the ELFs, which are still mixed at this point, and its
  // letter case is ignored.
  r.tdp->_config.architecture = "TriCore";
  EXPECT_EQ(r.tdp->decoder_architecture(), "tricore");
  // `cortexm` names an instruction handler elsewhere but is not accepted as a decoder
  // architecture.
  r.tdp->_config.architecture = "cortexm";
  try {
    r.tdp->decoder_architecture();
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unsupported provided architecture: cortexm");
  }
}

TEST(Tresk, PathRulesAndTraceNames) {
  EXPECT_EQ(TDP::_fix_path("/data", "bins"), "/data/bins");
  EXPECT_EQ(TDP::_fix_path(".", "bins"), "./bins");
  EXPECT_EQ(TDP::_fix_path("s3://b/p", "bins"), "s3://b/p/bins");
  // An absolute second path replaces the base instead of being appended to it.
  EXPECT_EQ(TDP::_fix_path("/data", "/abs"), "/abs");
  EXPECT_EQ(TDP::_get_filename(" /x/y.bin "), "y.bin");
  // With the flag set, one extension is removed, the last; a leading dot does not start an
  // extension, so `.profile` stays whole.
  EXPECT_EQ(TDP::_get_filename("a/b.tar.gz", true), "b.tar");
  EXPECT_EQ(TDP::_get_filename(".profile", true), ".profile");
  EXPECT_EQ(TDP::_get_trace_paths("/t/run1.ad", "/w", false),
            std::make_pair(std::string("/t/run1.ad"), std::string("run1")));
  // With the last argument true, the trace is named after the directory that holds the file. A
  // trailing slash moves everything down one step, so the file name itself becomes the trace name.
  EXPECT_EQ(TDP::_get_trace_paths("/b/traces/t1/cstrace.bin.merged", "/w", true).second, "t1");
  EXPECT_EQ(TDP::_get_trace_paths("/b/traces/t1/cstrace.bin.merged/", "/w", true).second, "cstrace.bin.merged");
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_THROW(TDP::safe_local_name(bad), std::invalid_argument);
  EXPECT_EQ(TDP::safe_local_name("run1.ad"), "run1.ad");
}

// The linker map of a stripped ELF is looked for beside it under its name less the last
// extension; leading dots start none, and a map under a shorter stem is not it.
TEST(Tresk, LinkerMapBesideAStrippedElf) {
  TempDir elfs{"tresk-elfs"};
  for (const char* name : {"libx.so.1", "app", ".hidden"})
    std::filesystem::copy_file(fixture("aarch64/app.stripped"), elfs / name);
  // `libx.map` is a decoy: `libx.so.1` loses just its `.1`, so `libx.so.map` is the match.
  for (const char* map : {"libx.so.map", "libx.map", "app.map", ".hidden.map"}) write_file(elfs / map, "");
  TrialRun run("", "[" + elfs.path + "]");
  auto scan = run.tdp->_scan_elf_directories();
  for (auto [name, map] : {std::pair{"libx.so.1", "libx.so.map"}, {"app", "app.map"}, {".hidden", ".hidden.map"}}) {
    const auto* rec = scan.find(name);
    ASSERT_NE(rec, nullptr) << name;
    EXPECT_EQ(rec->map_path, elfs / map) << name;
  }
}

TEST(Tresk, TaskMapNamesAndShortNames) {
  TempDir d("tresk-maps");
  for (const char* n : {"task_maps_0x1A2b.txt", "task_maps_0x.txt", "tasks.txt"}) write_file(d / n, "");
  // A directory whose name fits the pattern must not be listed, nor must the name with no digits
  // after `0x`.
  std::filesystem::create_directory(d / "task_maps_0x1.txt");
  EXPECT_EQ(TDP::get_task_maps_filenames(d.path), std::vector<std::string>{"task_maps_0x1A2b.txt"});
  TrialRun r;
  auto& info = r.tdp->_elf_infos.insert_or_assign("app", ELFProcInfo(CS_ARCH_ARM, 0, std::nullopt));
  info.symbols["ns::f(int)"] = "f";
  EXPECT_EQ(r.tdp->_get_short_name("app", "ns::f(int)"), "f");
  // A name starting with `@` comes back as it is, without a symbol entry, and the module `_` gives
  // its placeholder whatever the symbol.
  EXPECT_EQ(r.tdp->_get_short_name("app", "@plt"), "@plt");
  EXPECT_EQ(r.tdp->_get_short_name("_", "x"), " _ ");
  EXPECT_THROW(r.tdp->_get_short_name("app", "g"), std::runtime_error);
  EXPECT_THROW(r.tdp->_get_short_name("other", "g"), std::runtime_error);
}

TEST(Tresk, SanityCheckMessages) {
  TrialRun r;
  r.tdp->_process_traces = true;
  try {
    r.tdp->_do_sanity_check();
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "file not found: ");
  }
  r.tdp->_out_lite.clear();
  EXPECT_THROW(r.tdp->_do_sanity_check(), std::invalid_argument);
  // With trace processing off, the check turns round: a configured task file is now the error.
  r.tdp->_process_traces = false;
  r.tdp->_config.proc_map.target_tasks_file = "/x/tasks";
  try {
    r.tdp->_do_sanity_check();
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unexpected file set: /x/tasks");
  }
}

// The decoder CSV as the tables read it: quoted cells with separators, doubled quotes and
// line ends, CR-only and LF-only line ends, a row without quotes, and no line end at the
// very end. The tables must hold exactly what the project's CSV reader and writer make of it.
TEST(Tresk, TablesReadTheDecoderCsvAsTheCsvReaderDoes) {
  TrialRun r;
  r.tdp->_out_full = r.dir / "full";
  std::filesystem::create_directories(r.dir / "lite");
  std::filesystem::create_directories(r.dir / "full");
  std::vector<std::string> header = {
      "r.prev_name",     "s1.name",     "s2.name",      "s1.container", "s1.long_name",     "s2.container",
      "s2.long_name",    "r.dt",        "r.delta_dt",   "r.cyc",        "r.prev_container", "r.prev",
      "r.prev_delta_dt", "r.prev_cyc",  "r.ctx_switch", "r.is_lbl",     "r.type",           "r.path_ids",
      "r.link_idx",      "r.from_addr", "r.to_addr",    "r.core_num"};
  std::string row = " _ ,a,b,0:_:0,->,0:_:0,->,\"1,5\",\"say \"\"hi\"\"\",\"x\ny\",0:_:0,->,\"q\"z,,0,0,exec,p_0,7,,,3";
  // A row without quotes, whose names are shorter than the ones that replace them.
  std::string plain = "x,a,b,0:_:0,->,0:_:0,->,1,2,3,0:_:0,->,4,5,0,0,exec,p_0,7,8000,8010,3";
  // The four data rows end in CR, CRLF, LF and nothing, so one file covers the line ends.
  std::string csv = pellam::support::csv::format_row(header) + row + "\r" + plain + "\r\n" + row + "\n" + row;
  write_file(r.dir / "in.csv", csv);
  r.tdp->_generate_output_data("t", r.dir / "in.csv");
  std::string lite, full;
  for (auto cells : pellam::support::csv::read_file(r.dir / "in.csv")) {
    const bool header_row = cells[1] == "s1.name";
    // Without an ELF no name can be resolved, so the three name columns hold the placeholder in
    // each data row.
    if (!header_row) cells[0] = cells[1] = cells[2] = " _ ";
    cells.push_back(header_row ? "r.asm" : "");
    full += pellam::support::csv::format_row(cells);
    // The lite table has no `r.asm`, which was just appended, and no `r.from_addr` and
    // `r.to_addr`, which are columns 19 and 20. The added cell goes first, though the indexes
    // would hold either way.
    cells.pop_back();
    cells.erase(cells.begin() + 19, cells.begin() + 21);
    lite += pellam::support::csv::format_row(cells);
  }
  EXPECT_EQ(read_file(r.dir / "lite/trace32_lite_t.csv"), lite);
  // No ELF, so no disassembly: the full table holds the header alone, or every row when
  // rows without disassembly are kept.
  header.push_back("r.asm");
  EXPECT_EQ(read_file(r.dir / "full/trace32_full_t.csv"), pellam::support::csv::format_row(header));
  r.tdp->_keep_empty = true;
  // A new trace name makes new files, so the result cannot be confused with the header-only table
  // above.
  r.tdp->_generate_output_data("k", r.dir / "in.csv");
  EXPECT_EQ(read_file(r.dir / "full/trace32_full_k.csv"), full);
}

TEST(Tresk, EmptyDecoderCsvGivesEmptyTablesAndAWarning) {
  TrialRun r;
  r.tdp->_out_full = r.dir / "full";
  std::filesystem::create_directories(r.dir / "lite");
  std::filesystem::create_directories(r.dir / "full");
  write_file(r.dir / "in.csv", "");
  r.tdp->_generate_output_data("t", r.dir / "in.csv");
  EXPECT_EQ(read_file(r.dir / "lite/trace32_lite_t.csv"), "");
  EXPECT_EQ(read_file(r.dir / "full/trace32_full_t.csv"), "");
  EXPECT_NE(r.text.str().find("warning|decoder csv is empty: " + (r.dir / "in.csv")), std::string::npos)
      << r.text.str();
}

TEST(Tresk, ProgramWithoutConfigurationIsAUsageError) {
  testing::internal::CaptureStderr();
  int status = run({"-x", "run1.ptrace"});
  // Fetching the text also ends the capture, so it has to happen before the expectations print
  // anything.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // prefix test.
  EXPECT_EQ(err.rfind("usage: tresk ", 0), 0u) << err;
  EXPECT_NE(err.find("tresk: error: no trace configuration given: name it with -f/--config\n"), std::string::npos)
      << err;
}
