#include "pellam/service/vorrel/tresk/tresk.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "common/test_util.h"

using namespace pellam::tresk;
using namespace pellam::test;
using TDP = TraceDataProcessor;

namespace {

// A processor over a minimal bare-metal configuration, for the steps that need a run.
struct TrialRun {
  TempDir dir{"tresk"};
  std::ostringstream text;
  Logger log = std::make_shared<spdlog::logger>("tresk.test", std::make_shared<spdlog::sinks::ostream_sink_st>(text));
  std::unique_ptr<TDP> tdp;
  explicit TrialRun(const std::string& extra = "") {
    log->set_pattern("%l|%v");
    log->set_level(spdlog::level::debug);
    write_file(dir / "t.yaml", "tornel: /bin/true\nbaremetal_trace: yes\n" + extra + "proc_map:\n  elf_dirs: []\n");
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
  r.text.str("");
  r.tdp->_flush_counted_messages();
  EXPECT_EQ(r.text.str(), "warning|    12: b\nwarning|     3: a\nwarning|     3: c\n");
  r.text.str("");
  r.tdp->_flush_counted_messages();
  EXPECT_EQ(r.text.str(), "");
}

TEST(Tresk, DecoderArchitectureFromConfigurationOrElfs) {
  TrialRun r;
  EXPECT_TRUE(r.tdp->_config.baremetal_trace);                      // YAML 1.1 "yes"
  EXPECT_THROW(r.tdp->decoder_architecture(), std::runtime_error);  // no ELF at all
  r.tdp->_elf_infos.put("a", ELFProcInfo(CS_ARCH_ARM64, 0, std::nullopt));
  EXPECT_EQ(r.tdp->decoder_architecture(), "arm");
  r.tdp->_elf_infos.put("t", ELFProcInfo(CS_ARCH_TRICORE, 0, std::nullopt));
  try {
    r.tdp->decoder_architecture();
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "mixed architectures");
  }
  r.tdp->_config.architecture = "TriCore";
  EXPECT_EQ(r.tdp->decoder_architecture(), "tricore");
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
  EXPECT_EQ(TDP::_fix_path("/data", "/abs"), "/abs");
  EXPECT_EQ(TDP::_get_filename(" /x/y.bin "), "y.bin");
  EXPECT_EQ(TDP::_get_filename("a/b.tar.gz", true), "b.tar");
  EXPECT_EQ(TDP::_get_filename(".profile", true), ".profile");
  EXPECT_EQ(TDP::_get_trace_paths("/t/run1.ad", "/w", false),
            std::make_pair(std::string("/t/run1.ad"), std::string("run1")));
  EXPECT_EQ(TDP::_get_trace_paths("/b/traces/t1/cstrace.bin.merged", "/w", true).second, "t1");
  EXPECT_EQ(TDP::_get_trace_paths("/b/traces/t1/cstrace.bin.merged/", "/w", true).second, "cstrace.bin.merged");
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_THROW(TDP::safe_local_name(bad), std::invalid_argument);
  EXPECT_EQ(TDP::safe_local_name("run1.ad"), "run1.ad");
}

TEST(Tresk, TaskMapNamesAndShortNames) {
  TempDir d("tresk-maps");
  for (const char* n : {"task_maps_0x1A2b.txt", "task_maps_0x.txt", "tasks.txt"}) write_file(d / n, "");
  std::filesystem::create_directory(d / "task_maps_0x1.txt");
  EXPECT_EQ(TDP::get_task_maps_filenames(d.path), std::vector<std::string>{"task_maps_0x1A2b.txt"});
  TrialRun r;
  auto& info = r.tdp->_elf_infos.put("app", ELFProcInfo(CS_ARCH_ARM, 0, std::nullopt));
  info.symbols["ns::f(int)"] = "f";
  EXPECT_EQ(r.tdp->_get_short_name("app", "ns::f(int)"), "f");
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
  r.tdp->_process_traces = false;
  r.tdp->_config.proc_map.target_tasks_file = "/x/tasks";
  try {
    r.tdp->_do_sanity_check();
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unexpected file set: /x/tasks");
  }
}
