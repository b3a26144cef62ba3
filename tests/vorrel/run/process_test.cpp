// The run driver over recording stand-ins for the analyser, the diff and the mapping:
// which run is chosen, the analyser's arguments, the stub test, the writer order and
// conditions, and the final block on every way out.
#include "pellam/service/vorrel/vorrel/run/process.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "common/test_util.h"

#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"

using namespace pellam::vorrel;
using namespace pellam::vorrel::detail;

namespace {

// The record and the settings of one run. The fakes keep references to it, so it must outlive the
// services and the analysers, and each run needs a fresh one.
struct World {
  std::vector<std::string> calls;
  // Holds the arguments of analysers that were really made; a make that throws appears in calls
  // but not here.
  std::vector<AnalyserArgs> made;
  std::set<std::string> existing;  // paths path_exists answers true for
  bool fatbin = false;
  // Compared with the whole recorded text, arguments included, so a writer is named as
  // "callgraph:o/cg.dot" and not just "callgraph".
  std::string throw_at;                   // a call that fails ("get_elf_data", "make:b.elf", ...)
  std::set<std::string> failing_cleanup;  // ELF paths whose cleanup fails
};

// Does no analysis: each step is turned into one line of text in World::calls. The order of those
// lines is what the cases compare.
class FakeAnalyser : public RunAnalyser {
 public:
  FakeAnalyser(World& w, std::string path) : w_(w), path_(std::move(path)) {}
  // "d/a.elf" gives "a.elf". Without a slash rfind returns npos, and npos + 1 wraps to 0, so the
  // whole path is kept.
  std::string elf_base_name() const override { return path_.substr(path_.rfind('/') + 1); }
  // Answers without leaving a record, so the cases do not fix when or how often the driver asks.
  bool is_fatbin() const override { return w_.fatbin; }
  void get_elf_data() override { call("get_elf_data"); }
  void drop_cfg() override { call("drop_cfg"); }
  void generate_elf_info_file(const std::string& o) override { call("elfinfo:" + o); }
  // An empty second argument leaves a trailing comma in the record, which is how the cases tell
  // that no symbol map was handed over.
  void slice_to_callgraph(const std::string& s, const std::string& m) override { call("slice:" + s + "," + m); }
  void generate_symmap_file(const std::string& o) override { call("symmap:" + o); }
  void generate_callgraph_file(const std::string& o) override { call("callgraph:" + o); }
  void generate_fatbin_file(const std::string& r, const std::string& m, const std::string& p) override {
    call("fatbin:" + r + "," + m + "," + p);
  }
  void generate_segments_file(const std::string& o) override { call("segments:" + o); }
  void generate_blocks_file(const std::string& o) override { call("blocks:" + o); }
  void generate_vars_file(const std::string& o) override { call("vars:" + o); }
  void cleanup() override {
    // Goes around call(), so throw_at cannot hit a clean-up; failing_cleanup does that. The record
    // uses the base name, but the failure is looked up by the full path.
    w_.calls.push_back("cleanup:" + elf_base_name());
    if (w_.failing_cleanup.count(path_)) throw std::runtime_error("cleanup of " + path_ + " failed");
  }

 private:
  void call(const std::string& what) {
    // Recorded before the throw, so the failing step is the last one listed ahead of the clean-up.
    w_.calls.push_back(what);
    if (what == w_.throw_at) throw VorrelException(VorrelError::INTERNAL_ERROR, "failed at " + what);
  }
  World& w_;
  std::string path_;
};

// The lambdas capture the world by reference: the returned services must not be used after it is
// gone.
RunServices fake_services(World& w) {
  RunServices s;
  s.make_analyser = [&w](const AnalyserArgs& a) -> std::unique_ptr<RunAnalyser> {
    w.calls.push_back("make:" + a.elf_file_path);
    // Throws after the call is recorded but before an analyser exists, so the driver has nothing
    // to clean for this ELF.
    if (w.throw_at == "make:" + a.elf_file_path)
      throw VorrelException(VorrelError::BAD_INPUT_ERROR, "invalid elf file");
    w.made.push_back(a);
    return std::make_unique<FakeAnalyser>(w, a.elf_file_path);
  };
  // Both base names are recorded, so swapping the base and the comparing analyser would change the
  // text.
  s.bindiff = [&w](RunAnalyser& base, RunAnalyser& cmp, const std::string& out, bool verbose) {
    w.calls.push_back("bindiff:" + base.elf_base_name() + "," + cmp.elf_base_name() + "," + out + "," +
                      (verbose ? "verbose" : "quiet"));
  };
  s.map_tests = [&w](const TestImpactArgs& a) { w.calls.push_back("mtts:" + a.mtts_config_path); };
  // Questions are recorded as well as actions, so the cases also fix which paths are tested, and
  // when.
  s.path_exists = [&w](const std::string& p) {
    w.calls.push_back("exists:" + p);
    return w.existing.count(p) != 0;
  };
  // The world's outputs lie in directories that do not exist; those under "no/" are checked
  // as this build checks them.
  s.check_output = [](const std::string& location, bool directory) {
    // Checks leave no trace in calls. "o/cg.dot" passes unchecked, while "no/such/dir" goes to the
    // real check and fails, which is why a refused run expects an empty call list.
    if (location.rfind("no/", 0) == 0) check_output_location(location, directory);
  };
  return s;
}

struct Case {
  std::string name;
  // Both functions change defaults that run_case has already set up, so a case states only what is
  // special about it.
  std::function<void(ProcessParams&)> params;
  std::function<void(World&)> world;
  std::vector<std::string> calls;
  std::string error;  // expected failure text, "" for success
};

const std::function<void(World&)> kPlainWorld = [](World&) {};

struct Outcome {
  std::vector<std::string> calls;
  std::string error;  // "" for success
  std::string log;
};

// One case's run on a world of its own; with `told`, the files' being written is recorded
// among the calls.
Outcome run_case(const Case& c, bool told) {
  World w;
  c.world(w);
  ProcessParams p;
  // Set before the case's own changes, so a case could still replace it.
  p.elf_file_path = "d/a.elf";
  std::ostringstream log_text;
  // The sink keeps a reference to log_text, so the stream has to live as long as anything may log
  // through this logger.
  p.log = std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_st>(log_text));
  p.log->set_level(spdlog::level::info);
  c.params(p);
  // Without `told` the two callbacks stay unset, so the same driver is also run with nobody
  // listening.
  if (told) {
    p.listing_written = [&w] { w.calls.push_back("told:listing"); };
    p.outputs_written = [&w] { w.calls.push_back("told:outputs"); };
  }
  Outcome out;
  try {
    // A failure is kept as text rather than passed on, so the calls and the log up to that point
    // can still be compared.
    process_with(p, fake_services(w));
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  set_logger(nullptr);  // the installed logger writes into this run's stream
  out.calls = w.calls;
  out.log = log_text.str();
  return out;
}

}  // namespace

TEST(Process, RunChoiceWriterOrderAndFinalBlock) {
  const std::vector<Case> cases = {
      {"only the ELF: model built, nothing written",
       [](ProcessParams&) {},
       kPlainWorld,
       {"make:d/a.elf", "get_elf_data", "drop_cfg", "cleanup:a.elf"},
       ""},
      {"every output in the fixed order",
       [](ProcessParams& p) {
         // The paths are set in another order than the writers run: the ELF info is assigned after
         // the segments but is written first. The order belongs to the driver.
         p.output_file_path = "o/seg.csv";
         p.blocks_file_path = "o/blk.csv";
         p.out_sym_map_file = "o/sym.csv";
         p.out_plot_file = "o/cg.dot";
         p.out_elfinfo_file = "o/info.csv";
         // The listing has no writer call of its own. Its path goes to the analyser with the other
         // arguments, so it adds nothing to the expected calls.
         p.out_asm_file = "o/a.asm";
       },
       kPlainWorld,
       {"make:d/a.elf", "exists:o/pregenerated/a.elf", "get_elf_data", "drop_cfg", "elfinfo:o/info.csv",
        "symmap:o/sym.csv", "callgraph:o/cg.dot", "segments:o/seg.csv", "blocks:o/blk.csv", "cleanup:a.elf"},
       ""},
      {"a variables file keeps the CFG data and is written last, on every path",
       [](ProcessParams& p) {
         // The expected calls have no "drop_cfg": the variables writer still needs that data. No
         // "exists:" appears either, as the stub test is made only when a symbol map is asked for.
         p.out_vars_file = "o/v.csv";
         p.blocks_file_path = "o/blk.csv";
       },
       kPlainWorld,
       {"make:d/a.elf", "get_elf_data", "blocks:o/blk.csv", "vars:o/v.csv", "cleanup:a.elf"},
       ""},
      {"the symbol map of this run is written before the slice conversion reads it",
       [](ProcessParams& p) {
         // The conversion gets the path of the map just written as its second argument, so
         // "symmap:" must come before "slice:".
         p.slice_to_cfg = "s/slice.csv";
         p.out_sym_map_file = "o/sym.csv";
       },
       kPlainWorld,
       {"make:d/a.elf", "exists:o/pregenerated/a.elf", "get_elf_data", "drop_cfg", "symmap:o/sym.csv",
        "slice:s/slice.csv,o/sym.csv", "cleanup:a.elf"},
       ""},
      {"compressed symbol map: the conversion makes its own map of this run",
       [](ProcessParams& p) {
         p.slice_to_cfg = "s/slice.csv";
         p.out_sym_map_file = "o/sym.csv";
         // The map is still written, but its path is not passed on: the record of the conversion
         // ends at the comma.
         p.compress_out_csv = true;
       },
       kPlainWorld,
       {"make:d/a.elf", "exists:o/pregenerated/a.elf", "get_elf_data", "drop_cfg", "symmap:o/sym.csv",
        "slice:s/slice.csv,", "cleanup:a.elf"},
       ""},
      {"slice conversion without a symbol map path",
       [](ProcessParams& p) { p.slice_to_cfg = "s/slice.csv"; },
       kPlainWorld,
       {"make:d/a.elf", "get_elf_data", "drop_cfg", "slice:s/slice.csv,", "cleanup:a.elf"},
       ""},
      {"stub library beside the symbol map: nothing built, nothing written",
       [](ProcessParams& p) {
         // The stub path is built from the symbol map's directory and the ELF's base name:
         // "o/sym.csv" and "d/a.elf" give "o/pregenerated/a.elf". When it exists, the analyser is
         // made and cleaned, with nothing in between.
         p.out_sym_map_file = "o/sym.csv";
         p.blocks_file_path = "o/blk.csv";
       },
       [](World& w) { w.existing = {"o/pregenerated/a.elf"}; },
       {"make:d/a.elf", "exists:o/pregenerated/a.elf", "cleanup:a.elf"},
       ""},
      {"symbol map without a directory part: the stub test looks in ./pregenerated",
       [](ProcessParams& p) { p.out_sym_map_file = "sym.csv"; },
       kPlainWorld,
       {"make:d/a.elf", "exists:pregenerated/a.elf", "get_elf_data", "drop_cfg", "symmap:sym.csv", "cleanup:a.elf"},
       ""},
      {"fat binary whose symbol map and call graph exist: report beside the symbol map",
       [](ProcessParams& p) {
         // The report's name takes the directory of the symbol map and the ELF's base name: "o/"
         // and "a.elf" give "o/a.elf.fatbin.json".
         p.out_sym_map_file = "o/sym.csv";
         p.out_plot_file = "o/cg.dot";
       },
       [](World& w) {
         w.fatbin = true;
         // The fake writers create no files, so the world has to claim that both exist. The driver
         // asks after the writers ran, and makes the report only if both answers are yes.
         w.existing = {"o/sym.csv", "o/cg.dot"};
       },
       {"make:d/a.elf", "exists:o/pregenerated/a.elf", "get_elf_data", "drop_cfg", "symmap:o/sym.csv",
        "callgraph:o/cg.dot", "exists:o/sym.csv", "exists:o/cg.dot", "fatbin:o/a.elf.fatbin.json,o/sym.csv,o/cg.dot",
        "cleanup:a.elf"},
       ""},
      {"fat binary without a symbol map file: no report, the call graph is not even tested",
       [](ProcessParams& p) { p.out_plot_file = "o/cg.dot"; },
       [](World& w) { w.fatbin = true; },
       {"make:d/a.elf", "get_elf_data", "drop_cfg", "callgraph:o/cg.dot", "exists:", "cleanup:a.elf"},
       ""},
      {"test-impact run wins over the diff and ignores single-ELF outputs",
       [](ProcessParams& p) {
         // All three kinds of run are asked for at once. The mapping is chosen first, and no
         // analyser is made for it by the driver.
         p.map_test_to_symbol = "m.json";
         p.comparing_elf_file_path = "d/b.elf";
         p.blocks_file_path = "o/blk.csv";
       },
       kPlainWorld,
       {"mtts:m.json"},
       ""},
      {"diff run: two analysers, the diff, both cleaned",
       [](ProcessParams& p) {
         p.comparing_elf_file_path = "d/b.elf";
         p.compare_out = ".";
         p.compare_verbose = true;
         // Set to show that a diff run ignores single-ELF outputs: no "blocks:" call is expected.
         p.blocks_file_path = "o/blk.csv";
       },
       kPlainWorld,
       {"make:d/a.elf", "make:d/b.elf", "bindiff:a.elf,b.elf,.,verbose", "cleanup:a.elf", "cleanup:b.elf"},
       ""},
      {"diff run into a missing directory: refused before any analysis, in the writers' form",
       [](ProcessParams& p) {
         p.comparing_elf_file_path = "d/b.elf";
         p.compare_out = "no/such/dir";
       },
       kPlainWorld,
       {},
       "failed to open: no/such/dir for writing: No such file or directory"},
      {"an output in a missing directory: refused before any analysis, whichever output it is",
       [](ProcessParams& p) {
         // This path passes the check, so the refusal must come from the second output. The empty
         // call list shows that not even the analyser was made.
         p.out_plot_file = "o/cg.dot";
         p.blocks_file_path = "no/such/dir/b.csv";
       },
       kPlainWorld,
       {},
       "failed to open: no/such/dir/b.csv for writing: No such file or directory"},
      {"diff run: a comparing ELF that fails still cleans the base analyser",
       [](ProcessParams& p) { p.comparing_elf_file_path = "d/b.elf"; },
       [](World& w) { w.throw_at = "make:d/b.elf"; },
       {"make:d/a.elf", "make:d/b.elf", "cleanup:a.elf"},
       "invalid elf file"},
      {"an analyser that cannot be built: the failure passes, nothing to clean",
       [](ProcessParams&) {},
       [](World& w) { w.throw_at = "make:d/a.elf"; },
       {"make:d/a.elf"},
       "invalid elf file"},
      {"a failing writer stops the run; the analyser is still cleaned",
       [](ProcessParams& p) {
         // The call graph comes before the blocks in the writer order, so its failure means that
         // "blocks:" never appears.
         p.out_plot_file = "o/cg.dot";
         p.blocks_file_path = "o/blk.csv";
       },
       [](World& w) { w.throw_at = "callgraph:o/cg.dot"; },
       {"make:d/a.elf", "get_elf_data", "drop_cfg", "callgraph:o/cg.dot", "cleanup:a.elf"},
       "failed at callgraph:o/cg.dot"},
      {"a failing clean-up never hides the failure that ended the run",
       [](ProcessParams&) {},
       [](World& w) {
         // Two failures in one run: the error reported must be the one from get_elf_data, although
         // the clean-up throws later.
         w.throw_at = "get_elf_data";
         w.failing_cleanup = {"d/a.elf"};
       },
       {"make:d/a.elf", "get_elf_data", "cleanup:a.elf"},
       "failed at get_elf_data"},
      {"a failing clean-up after a good run is reported; the other analyser is still cleaned",
       [](ProcessParams& p) { p.comparing_elf_file_path = "d/b.elf"; },
       [](World& w) { w.failing_cleanup = {"d/a.elf"}; },
       {"make:d/a.elf", "make:d/b.elf", "bindiff:a.elf,b.elf,,quiet", "cleanup:a.elf", "cleanup:b.elf"},
       "cleanup of d/a.elf failed"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run_case(c, false);
    // The whole list is compared, so an extra, a missing or a misplaced call fails the case.
    EXPECT_EQ(o.calls, c.calls);
    EXPECT_EQ(o.error, c.error);
    // The duration line closes a run that succeeded, and only such a run: before a
    // failure's line it would read as success.
    EXPECT_EQ(o.log.find("vorrel done in ") != std::string::npos, c.error.empty());
  }
}

// A caller hearing of the listing and of the other files may read them at once: each is
// told only after it is complete, before the clean-up, and never on a run that writes none.
TEST(Process, WrittenFilesAreToldBeforeTheCleanUp) {
  const std::vector<Case> cases = {
      {"both told, each once its files are written",
       [](ProcessParams& p) {
         // With three outputs the two notices fall at different points: the listing's right after
         // get_elf_data, the other one after the last writer.
         p.out_asm_file = "o/a.asm";
         p.out_plot_file = "o/cg.dot";
         p.blocks_file_path = "o/blk.csv";
       },
       kPlainWorld,
       {"make:d/a.elf", "get_elf_data", "told:listing", "drop_cfg", "callgraph:o/cg.dot", "blocks:o/blk.csv",
        "told:outputs", "cleanup:a.elf"},
       ""},
      {"a failing writer: the listing was told, the other files never are",
       [](ProcessParams& p) {
         // The listing is complete once get_elf_data returns, so a writer that fails later does
         // not take its notice back.
         p.out_asm_file = "o/a.asm";
         p.out_plot_file = "o/cg.dot";
       },
       [](World& w) { w.throw_at = "callgraph:o/cg.dot"; },
       {"make:d/a.elf", "get_elf_data", "told:listing", "drop_cfg", "callgraph:o/cg.dot", "cleanup:a.elf"},
       "failed at callgraph:o/cg.dot"},
      {"no ELF data read: nothing told",
       [](ProcessParams& p) { p.out_asm_file = "o/a.asm"; },
       [](World& w) { w.throw_at = "get_elf_data"; },
       {"make:d/a.elf", "get_elf_data", "cleanup:a.elf"},
       "failed at get_elf_data"},
      {"a stub library writes nothing: nothing told",
       [](ProcessParams& p) {
         // The listing is asked for, yet the stub library ends the run before get_elf_data, so
         // even its notice must stay away.
         p.out_asm_file = "o/a.asm";
         p.out_sym_map_file = "o/sym.csv";
       },
       [](World& w) { w.existing = {"o/pregenerated/a.elf"}; },
       {"make:d/a.elf", "exists:o/pregenerated/a.elf", "cleanup:a.elf"},
       ""},
      {"a diff run writes neither: nothing told",
       [](ProcessParams& p) { p.comparing_elf_file_path = "d/b.elf"; },
       kPlainWorld,
       {"make:d/a.elf", "make:d/b.elf", "bindiff:a.elf,b.elf,,quiet", "cleanup:a.elf", "cleanup:b.elf"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs with both callbacks set, so a notice that comes where none belongs shows up as an extra
    // call.
    const Outcome o = run_case(c, true);
    EXPECT_EQ(o.calls, c.calls);
    EXPECT_EQ(o.error, c.error);
  }
}

TEST(Process, AnalyserArgumentsOfEachRun) {
  World w;
  ProcessParams p;
  // The name holds a dash and dots on purpose: they test how the symbol prefix is formed. No such
  // file is needed, as the fake analyser opens nothing.
  p.elf_file_path = "/x/app-rel.2.elf";
  p.elf_debug_file_path = "/x/app.debug";
  p.architecture = "armcortexm";
  p.use_angr = true;
  p.allow_stripped = true;
  p.include_unknown = true;
  p.filter_functions = true;
  p.out_asm_file = "o.asm";
  p.indirect_jumps_timeout = 7;
  p.scope_functions = std::vector<std::string>{"main"};
  p.caller_demangles = true;
  process_with(p, fake_services(w));
  ASSERT_EQ(w.made.size(), 1u);
  const AnalyserArgs& a = w.made[0];
  // The directory is dropped, then the dash and the dots become underscores: "app-rel.2.elf" gives
  // "app_rel_2_elf", set between "gen__" and "__".
  EXPECT_EQ(a.symbol_prefix, "gen__app_rel_2_elf__");
  EXPECT_EQ(a.elf_debug_file_path, "/x/app.debug");
  EXPECT_EQ(a.provided_architecture, "armcortexm");
  EXPECT_EQ(a.use_angr, std::optional<bool>(true));
  EXPECT_TRUE(a.allow_stripped && a.include_unknown && a.filter_functions && a.caller_demangles);
  EXPECT_EQ(a.out_asm_file, "o.asm");
  EXPECT_EQ(a.indirect_jumps_timeout, 7);
  EXPECT_EQ(a.scope_functions, std::optional<std::vector<std::string>>(std::vector<std::string>{"main"}));
  // No dependency file: an empty map, not none.
  ASSERT_TRUE(a.deps_info.has_value());
  EXPECT_TRUE(a.deps_info->empty());

  // The diff takes the capstone path and the analyser defaults, whatever was asked.
  World d;
  // The parameters of the first run are kept, so the options it switched on are still set. The
  // checks below show which of them a diff run does not pass on.
  p.comparing_elf_file_path = "/y/b-1.elf";
  p.comparing_elf_debug_file_path = "/y/b.debug";
  process_with(p, fake_services(d));
  ASSERT_EQ(d.made.size(), 2u);
  // The base and the comparing analyser must get the same settings, or the diff would compare
  // unlike data. The timeout is -1 although the parameters still say 7.
  for (const auto& made : d.made) {
    EXPECT_EQ(made.use_angr, std::optional<bool>(false));
    EXPECT_FALSE(made.allow_stripped || made.include_unknown);
    EXPECT_EQ(made.out_asm_file, "");
    EXPECT_FALSE(made.scope_functions.has_value());
    EXPECT_FALSE(made.deps_info.has_value());
    EXPECT_EQ(made.indirect_jumps_timeout, -1);
    EXPECT_TRUE(made.filter_functions && made.caller_demangles);
  }
  // The second analyser belongs to the comparing ELF and gets a prefix and a debug file of its
  // own: "b-1.elf" gives "gen__b_1_elf__".
  EXPECT_EQ(d.made[1].symbol_prefix, "gen__b_1_elf__");
  EXPECT_EQ(d.made[1].elf_debug_file_path, "/y/b.debug");
}

TEST(Process, LoggerStaysInstalledAndDependencyFileIsReadInEveryRun) {
  World w;
  ProcessParams p;
  p.elf_file_path = "d/a.elf";
  // Chooses the mapping run, whose own arguments come from another file. The unreadable dependency
  // file must stop it all the same.
  p.map_test_to_symbol = "m.json";
  p.deps_info_file = "/nonexistent/deps.json";
  std::ostringstream log_text;
  p.log = std::make_shared<spdlog::logger>("mine", std::make_shared<spdlog::sinks::ostream_sink_st>(log_text));
  EXPECT_ANY_THROW(process_with(p, fake_services(w)));
  EXPECT_TRUE(w.calls.empty());  // the dependency file is read before the run starts
  // The logger is installed before the dependency file is read and stays in place when the run
  // fails, so the caller can still log the failure through it.
  EXPECT_EQ(logger()->name(), "mine");
  // log_text dies with this test, so the shared logger must not keep writing into it.
  set_logger(nullptr);
}

TEST(Process, DurationText) {
  // Two decimals at most, with trailing zeros removed but one digit always kept after the point:
  // 0.004 rounds to 0.00 and prints as "0.0", and 1.005001 lies above the tie and gives "1.01".
  const std::vector<std::pair<double, std::string>> cases = {
      {12.3401, "12.34"},
      {3.1, "3.1"},
      {0.0, "0.0"},
      {0.004, "0.0"},
      {2.0, "2.0"},
      {1.005001, "1.01"},
      // the binary value decides, and exact ties go to even, as Python's round(x, 2) does
      {0.125, "0.12"},
      {0.375, "0.38"},
      {2.675, "2.67"},
      {1.005, "1.0"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_seconds(seconds), text) << seconds;
}

// Every output of a real run is the same, byte for byte, on one worker thread and on all of
// them, with the writers and the DWARF build running side by side.
TEST(Process, OutputsDoNotDependOnTheThreadCount) {
  // One directory serves all the runs of this test, whatever their thread count.
  pellam::test::TempDir cache("process-threads-cache");
  pellam::test::ScopedEnv cache_env("PELLAM_VORREL_CACHE_DIR", cache.path.c_str());
  // The flag says whether source positions must show up in the segments file. It keeps the
  // comparison from passing on outputs that lost their line information in both rounds.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"cfg/gen_cm.elf", false}, {"lines/aarch64.elf", true}, {"lines/cortexm.elf", true}};  // (ELF, with DWARF)
  for (const auto& [elf, with_dwarf] : cases) {
    SCOPED_TRACE(elf);
    std::vector<std::map<std::string, std::string>> outputs;
    for (const char* threads : {"1", ""}) {
      // The first round asks for one worker. In the second the text has no characters, so a null
      // pointer is passed and no count is given.
      pellam::test::ScopedEnv env("PELLAM_WORKER_THREADS", *threads ? threads : nullptr);
      // Each round writes into a new directory, so a file found there can only come from that
      // round.
      pellam::test::TempDir dir("process-threads");
      ProcessParams p;
      p.elf_file_path = pellam::test::fixture(elf);
      p.output_file_path = dir / "segments.csv";
      p.blocks_file_path = dir / "blocks.csv";
      p.out_sym_map_file = dir / "symmap.csv";
      p.out_plot_file = dir / "callgraph.dot";
      p.out_elfinfo_file = dir / "elfinfo.csv";
      p.out_asm_file = dir / "listing.asm";
      // The real driver with its real services, unlike process_with above, which takes the fakes.
      process(p);
      std::map<std::string, std::string> files;
      // Keyed by file name alone, because the directories of the two rounds differ.
      for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        files[entry.path().filename().string()] = pellam::test::read_file(entry.path().string());
      outputs.push_back(std::move(files));
    }
    // Six outputs were asked for, so a missing file or a leftover temporary one changes the count.
    // It also stops an empty map from passing the loop below without a single comparison.
    ASSERT_EQ(outputs[0].size(), 6u);
    EXPECT_EQ(outputs[0]["segments.csv"].find(".c:") != std::string::npos, with_dwarf);
    // A name absent from the second round reads as empty text there. Comparing inside EXPECT_TRUE
    // prints just the file's name on a difference, not two whole files.
    for (const auto& [name, text] : outputs[0]) EXPECT_TRUE(text == outputs[1][name]) << name << " differs";
  }
}
