#pragma once
// Trace-data processor: one trace of an embedded target and its YAML trace configuration
// become the lite and full trace tables.
//
//   RunParams p;
//   p.config_path = "trace.yaml"; p.trace_file = "traces/run1.ad";
//   p.out_lite = "out/lite"; p.out_full = "out/full"; p.jobs = 4; p.log = support::get_logger("tresk");
//   bool ok = process(p);            // false (logged) when a step failed; see raise_exception
//
// A run: sanity check -> task mappings (sorvil) -> ELF scan, pairing and symbolisation ->
// per-ELF core analysis files (cached by content under the ELF directory's ".cache/" or the
// package cache root) -> the decoder `tornel` (started by the path the configuration names,
// with an argument vector, never a shell) -> symbol maps -> lite and full tables -> result
// copies -> counted notices -> clean-up.
//
// The work directory holds what the run creates; clean-up removes only that, never files a
// caller had put there. Earlier results in it (decoder CSV, ELF copies, run files) are
// reused only when the inputs that made them match (a key file beside each).
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "pellam/service/vorrel/ploven/ploven.h"
#include "pellam/service/vorrel/sorvil/sorvil.h"
#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/ordered_map.h"
#include "pellam/service/vorrel/support/python_errors.h"

namespace pellam::tresk {

using Logger = std::shared_ptr<spdlog::logger>;

// The module logger: replaced by every run and by the program start.
Logger logger();
void set_logger(Logger log);

// Log line formats of the program.
inline constexpr const char* LOG_FORMAT_PLAIN = support::LOG_FORMAT_NAMED;
inline constexpr const char* LOG_FORMAT_VERBOSE = support::LOG_FORMAT_NAMED_FUNC;

// Failures raised as the Python builtins of the same name.
using support::KeyError;
using support::TypeError;

// A request to end the program with a status (a failing worker of the core analysis).
struct ExitRequest : std::runtime_error {
  ExitRequest(int status, const std::string& what) : std::runtime_error(what), status(status) {}
  int status;
};

struct SorvilConfig {
  std::vector<std::string> elf_dirs;
  std::string target_tasks_file;
  std::string target_pmap_file;
  std::string target_mappings_file;
  std::string task_maps_directory;
  std::set<std::string> excluded_elfs;
  bool operator==(const SorvilConfig&) const = default;
};

struct Config {
  std::string root_dir;
  std::string tornel;
  std::string architecture;
  bool baremetal_trace = false;
  bool coresight_trace = false;
  SorvilConfig proc_map;
  bool operator==(const Config&) const = default;
};

struct ELFScanInfo {
  ELFScanInfo(int arch, int mode, std::optional<std::string> cache_path)
      : elf_arch(arch), elf_mode(mode), cache_path(std::move(cache_path)) {}
  int elf_arch;
  int elf_mode;
  std::set<std::string> task_magics;
  std::string elf_stripped;
  std::string elf_non_stripped;
  std::string map_path;
  std::optional<std::string> cache_path;
};

struct ELFProcInfo {
  ELFProcInfo(int arch, int mode, std::optional<std::string> cache_path)
      : elf_arch(arch), elf_mode(mode), cache_path(std::move(cache_path)) {}
  int elf_arch;
  int elf_mode;
  std::string elf_path;
  std::string sym_path, dot_path, var_path, seg_path, blc_path;
  bool stripped = false;
  std::set<std::string> task_magics;
  std::map<std::string, std::string> symbols;  // long name -> short name
  std::optional<std::string> cache_path;
};

struct VorrelData {
  std::string sym_path, dot_path, var_path, seg_path, blc_path;
};

// Insertion-ordered map from ELF name to a record.
template <typename V>
using NamedList = support::InsertionOrderedMap<std::string, V>;

// One decoder CSV: position (-1 for TRACE32), path, core label.
struct DecoderResult {
  int position;
  std::string path;
  std::string label;
  bool operator==(const DecoderResult&) const = default;
};

// Signature of the symbol-table generators (stripped ELF, symbol source, output, logger).
using SymbolGenerator = std::function<bool(const std::string&, const std::string&, const std::string&, Logger)>;
// The generators of this build: zelvic's symbol-table injection.
SymbolGenerator generate_with_debug_elf();
SymbolGenerator generate_with_map_file();

struct RunParams {
  std::optional<std::string> config_path, trace_file, out_lite, out_full, temp_dir;  // nullopt = None
  bool keep_empty = false;
  int64_t jobs = 1;
  bool clean = false;
  bool dryrun = false;
  bool recache = false;
  bool recache_lite = false;
  bool keep_temp = false;
  bool filter_functions = true;
  bool analyse = true;
  bool show_progress = false;
  bool process_traces = true;
  bool out_elfs = false;
  Logger log;
  bool raise_exception = false;
  std::vector<std::string> include_elfs;
};

class TraceDataProcessor {
 public:
  explicit TraceDataProcessor(const RunParams& p);
  ~TraceDataProcessor();
  TraceDataProcessor(const TraceDataProcessor&) = delete;
  TraceDataProcessor& operator=(const TraceDataProcessor&) = delete;

  void process();
  void cleanup();
  bool cleaned() const { return !alive_; }

  // ---- configuration and trace paths ----
  static Config _load_config(const std::string& filename, bool process_traces, const std::string& temp_dir);
  static std::string _fix_path(const std::string& root, const std::string& filename);
  static std::string _get_filename(const std::string& filepath, bool remove_extension = false);
  static std::pair<std::string, std::string> _get_trace_paths(const std::string& trace_file,
                                                              const std::string& temp_dir, bool coresight_trace);
  // A name taken from S3 that becomes a local file name: refuses "", ".", ".." and separators.
  static std::string safe_local_name(const std::string& name);

  // ---- directories, sanity check ----
  std::string _get_temp_dir(const std::string& subdir = "") const;
  std::string _get_elfs_temp_dir() const { return _get_temp_dir("elfs"); }
  std::string _get_tasks_temp_dir() const { return _get_temp_dir("tasks"); }
  std::string _get_symbols_temp_dir() const { return _get_temp_dir("symbols"); }
  void _create_out_dirs();
  void _create_temp_dirs();
  static void _recreate_directory(const std::string& directory);
  static void _ensure_file_exists(const std::string& filename);
  static void _ensure_no_file(const std::string& filename);
  static void _ensure_directory_exists(const std::string& dir_uri);
  static void _ensure_no_directory(const std::string& directory);
  void _do_sanity_check();

  // ---- ELF scan and collection ----
  NamedList<ELFScanInfo> _scan_elf_directories();
  struct FileCheck {
    bool is_elf;
    bool is_stripped;
    int arch;
    int mode;
  };
  FileCheck _check_file(const std::string& file_path);
  std::optional<std::pair<int, int>> _get_arch_and_mode(const std::string& filepath);
  static std::vector<std::string> get_task_maps_filenames(const std::string& directory);
  static bool _is_identical_file(const std::string& path_a, const std::string& path_b);
  bool _has_elf_for_magic(const std::string& magic) const;
  std::vector<std::string> _get_files_for_magic(const std::string& magic) const;
  void _copy_elf_files_to_temp();

  // ---- per-ELF analysis files ----
  void _generate_all_vorrel_files();
  std::pair<std::string, VorrelData> _generate_vorrel_files(const std::string& name, const ELFProcInfo& info) const;

  // ---- decoder ----
  std::vector<DecoderResult> _process_trace_data();
  std::vector<std::pair<std::string, std::string>> _generate_tornel_sympaths(const std::string& out_dir);
  // The decoder's argument vector for this run (the decoder path first).
  std::vector<std::string> tornel_command(const std::string& architecture, const std::string& tasks_dir,
                                          const std::vector<std::pair<std::string, std::string>>& sympaths) const;
  std::string decoder_architecture() const;

  // ---- result copies, symbol maps, tables, counted messages ----
  void _copy_elfs_symmaps();
  // Adds to each run symbol map the functions of the ELF's symbol table that the analysis
  // leaves out (hidden helpers, library code), so that the decoder and the tables can name
  // every function that runs.
  void _complete_symmaps();
  void _copy_files_in_target_dirs();
  void _load_symmaps();
  void _generate_output_data(const std::string& trace_name, const std::string& trace_csv);
  std::string _get_short_name(const std::string& elf_name, const std::string& sym_name) const;
  // The two above without copies: the short name, and the disassembly text with `key` as
  // the buffer its cache key is built in.
  const std::string& short_name(const std::string& elf_name, const std::string& sym_name) const;
  const std::string& asm_text(std::string& key, std::string_view from_address_str, std::string_view to_address_str,
                              const std::string& elf_name);
  std::string _get_asm_instructions(const std::string& from_address_str, const std::string& to_address_str,
                                    const std::string& elf_name);
  static size_t _count_rows_in_csv(const std::string& csv_file_path);
  void _log_counted_message(const std::string& message);
  void _flush_counted_messages();

  // State (public for the steps' tests and the Python view).
  int64_t _jobs = 1;
  bool _clean = false, _dryrun = false, _recache = false, _recache_lite = false, _analyse = true;
  std::optional<bool> _keep_temp;
  bool _filter_functions = true, _process_traces = true;
  std::string _temp_path;
  Config _config;
  std::string _trace_file, _trace_name;
  std::string _out_full, _out_lite;
  bool _keep_empty = false, _show_progress = false, _out_elfs = false;
  std::vector<std::string> _include_elfs;
  NamedList<ELFProcInfo> _elf_infos;
  std::vector<std::pair<std::string, size_t>> _counted_messages;
  sorvil::ProcessResult _process_result;
  std::unordered_map<std::string, std::string> _asm_ins_cache;
  std::unique_ptr<ploven::Ploven> _asm_cache;

  // Symbol-table generators (replaceable in tests).
  SymbolGenerator gen_debug_elf = generate_with_debug_elf();
  SymbolGenerator gen_map_file = generate_with_map_file();

 private:
  void prepare_work_directory();
  bool alive_ = true;
  bool temp_created_ = false;               // the run made the work directory itself
  std::set<std::string> temp_preexisting_;  // entries a caller's work directory held before
  std::map<std::string, size_t> counted_index_;
};

// The library entry: runs one trace. True on success. A failure of the constructor
// (configuration, trace) is thrown; a failure of a step is logged ("Traceback: %s") and gives
// false, or is rethrown after the clean-up when raise_exception is set.
bool process(const RunParams& params);

// The program's command line, and one run of its parsed options through `log` (the duration
// logged at the end); true when the run succeeded, a failure to start is thrown.
std::unique_ptr<support::ArgumentParser> make_parser();
bool run_options(const support::Namespace& args, Logger log);

// The program: 0 on success, 1 when the run failed or could not start, 2 on a bad command line.
int run(const std::vector<std::string>& argv);

}  // namespace pellam::tresk
