#pragma once
// The run driver: the one programmatic entry of the ELF analysis. One call performs
// exactly one run, the first that applies: test-impact mapping (map_test_to_symbol), the
// binary diff (comparing_elf_file_path), else the single-ELF run, whose writers run in a
// fixed order. Every analyser is cleaned up at the end, whatever happened, and the run
// logs its duration; failures reach the caller unchanged.
//
//   ProcessParams p;
//   p.elf_file_path = "app.elf";
//   p.out_plot_file = "out/app.callgraph.dot";
//   p.log = support::get_logger("vorrel");
//   process(p);                                  // VorrelException on bad input
#include <spdlog/spdlog.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/core/vorrel_utils.h"

namespace pellam::vorrel {

// The thirty parameters, in order. An empty text means "not given".
struct ProcessParams {
  std::string elf_file_path;
  // The ELF's name in the run's warnings when elf_file_path is a copy of the user's file
  // (ulvane's staged copy, gone after the run); empty: elf_file_path.
  std::string elf_name;
  std::string elf_debug_file_path;
  std::string comparing_elf_file_path;
  std::string comparing_elf_debug_file_path;
  std::string compare_out;
  bool compare_verbose = false;
  std::string output_file_path;  // segments CSV
  std::string blocks_file_path;  // blocks CSV
  std::string out_sym_map_file;  // symbol map CSV (its directory also holds "pregenerated")
  std::string out_vars_file;     // variable-access CSV
  std::string out_plot_file;     // call-graph DOT
  std::string out_elfinfo_file;  // ELF-info CSV
  std::string out_asm_file;      // assembly listing
  bool dump_cfg = false;
  std::string cfg_dir;
  std::string deps_info_file;
  std::optional<bool> use_angr;
  bool allow_stripped = false;
  bool include_unknown = false;
  bool filter_functions = false;
  std::string architecture;  // "" (or none): no expectation
  std::string map_test_to_symbol;
  std::string slice_to_cfg;
  bool compress_out_csv = false;
  std::optional<std::vector<std::string>> scope_functions;
  bool show_progress = false;
  bool resolve_indirect_jumps = true;
  int64_t indirect_jumps_timeout = -1;
  std::shared_ptr<spdlog::logger> log;  // becomes the module logger; null: the logger named "vorrel"
  bool caller_demangles = false;
  // Beside the thirty, for a caller in this process: called on the run's thread as soon as
  // the single-ELF run has written its listing, and once it has written every other file
  // while it still has its models to free, so that the caller may read them meanwhile.
  std::function<void()> listing_written;
  std::function<void()> outputs_written;
};

// Runs one analysis. Throws whatever a step throws (VorrelException for the core's own
// failures), after the clean-up and the duration line.
void process(const ProcessParams& params);

// With `leave` set, the models of later runs are not freed at the end of the run but left
// for the process's exit to release: for a program that ends right after its one run.
// Off by default (callers that run on, such as the Python entry, free everything).
void leave_models_to_process_exit(bool leave);
// With that set, keeps `object` (a large result after its last use) until the process ends
// instead of freeing it when the caller lets it go; otherwise only lets it go.
void leave_to_process_exit(std::shared_ptr<const void> object);

// Text of the duration line's number: rounded to 2 places, shortest form with a point.
std::string format_seconds(double seconds);

namespace detail {

// What the run driver needs of one analyser; the real one forwards to ElfAnalyser and
// its writers, tests put recording fakes in its place.
class RunAnalyser {
 public:
  virtual ~RunAnalyser() = default;
  virtual std::string elf_base_name() const = 0;
  virtual bool is_fatbin() const = 0;
  virtual void get_elf_data() = 0;
  // Releases the CFG-recovery project and graph (none on the capstone path).
  virtual void drop_cfg() = 0;
  virtual void generate_elf_info_file(const std::string& out_elfinfo_file) = 0;
  virtual void slice_to_callgraph(const std::string& slice_data_path, const std::string& sym_map_path) = 0;
  virtual void generate_symmap_file(const std::string& out_sym_map_file) = 0;
  virtual void generate_callgraph_file(const std::string& output_dotfile_path) = 0;
  virtual void generate_fatbin_file(const std::string& out_fatbin_file, const std::string& out_sym_map_file,
                                    const std::string& out_plot_file) = 0;
  virtual void generate_segments_file(const std::string& output_file_path) = 0;
  virtual void generate_blocks_file(const std::string& blocks_file_path) = 0;
  virtual void generate_vars_file(const std::string& out_file) = 0;
  // An analyser may write the symbol map, call graph, segments and blocks files at the same
  // time, each returning at once; this waits for them and throws the failure of the first
  // (in the order they were asked for). The writers that read those files wait themselves.
  virtual void finish_outputs() {}
  virtual void cleanup() = 0;
};

// The analyser's constructor keywords as the driver passes them.
using AnalyserArgs = ElfAnalyser::Params;

struct TestImpactArgs {
  std::string mtts_config_path;
  std::string architecture;
  bool show_progress = false;
  bool dump_cfg = false;
  std::string cfg_dir;
};

// The collaborators of a run.
struct RunServices {
  std::function<std::unique_ptr<RunAnalyser>(const AnalyserArgs&)> make_analyser;
  // Builds the diff over the two analysers and runs its analysis.
  std::function<void(RunAnalyser& base, RunAnalyser& comparing, const std::string& out_dir, bool verbose)> bindiff;
  std::function<void(const TestImpactArgs&)> map_tests;
  std::function<bool(const std::string&)> path_exists;
  // Refuses an output location that cannot be written (a file, or the diff's directory)
  // with IO_ERROR_ON_OUTPUT_FILE; unset, nothing is checked.
  std::function<void(const std::string& location, bool directory)> check_output;
};

// The analyser, diff, test-impact mapping and path test of this build.
RunServices default_services();

// This build's output check: a local file needs a writable directory (or is a writable
// device or pipe), a local directory must be writable; the message is the writers' own.
void check_output_location(const std::string& location, bool directory);

void process_with(const ProcessParams& params, const RunServices& services);

}  // namespace detail
}  // namespace pellam::vorrel
