// The run driver: the processor's construction, its fixed order of steps and the library entry.
#include <chrono>
#include <filesystem>
#include <sstream>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/tresk/tresk.h"
#include "pellam/service/vorrel/support/logging_text.h"

namespace pellam::tresk {
namespace fs = std::filesystem;
using drisket::Path;

namespace {
support::LoggerHolder g_logger("tresk");

// A readable name part for a default work directory, made from the trace argument.
std::string name_part(const std::string& trace_file) {
  std::string n = TraceDataProcessor::_get_filename(trace_file, true), out;
  // Letters, digits and '-' are kept, so "run 1.b" turns into "run_1_b". The cast matters because
  // isalnum is undefined for negative char values.
  for (char c : n) out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  return out.empty() ? "trace" : out;
}
}  // namespace

Logger logger() { return g_logger.get(); }
void set_logger(Logger log) { g_logger.set(std::move(log)); }

// The steps build on each other: the plain options are copied, the work directory is settled, the
// configuration is loaded with it, and the trace paths are resolved against the configuration's
// root directory.
TraceDataProcessor::TraceDataProcessor(const RunParams& p) {
  if (p.log) set_logger(p.log);
  _jobs = p.jobs;
  _clean = p.clean;
  _dryrun = p.dryrun;
  _recache = p.recache;
  _recache_lite = p.recache_lite;
  _analyse = p.analyse;
  _keep_temp = p.keep_temp;
  _filter_functions = p.filter_functions;
  _process_traces = p.process_traces;
  std::string trace_arg = p.trace_file.value_or("");
  std::string temp = p.temp_dir.value_or("");
  if (!temp.empty()) {
    _temp_path = temp;
  } else {
    // The clock reading in hex gives a repeated run on the same trace a directory name of its own.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::stringstream hex;
    hex << std::hex << ns.count();
    _temp_path = (fs::temp_directory_path() / ("tresk_" + name_part(trace_arg) + "_" + hex.str())).string();
  }
  // Stands before the try block, so a failure here leaves without cleanup(); a failure in the
  // block below goes through it.
  prepare_work_directory();
  try {
    _config = _load_config(p.config_path.value_or(""), _process_traces, _temp_path);
    std::tie(_trace_file, _trace_name) =
        _get_trace_paths(_fix_path(_config.root_dir, trace_arg), _temp_path, _config.coresight_trace);
    std::string full = p.out_full.value_or(""), lite = p.out_lite.value_or("");
    // An empty string means that the table is not wanted; process() and _generate_output_data()
    // test for just that, so it is not expanded as a path.
    _out_full = full.empty() ? "" : Path::expanduser(full);
    _out_lite = lite.empty() ? "" : Path::expanduser(lite);
    _keep_empty = p.keep_empty;
    _show_progress = p.show_progress;
    _out_elfs = p.out_elfs;
    _include_elfs = p.include_elfs;
    _asm_cache = std::make_unique<ploven::Ploven>(p.log ? p.log : logger());
  } catch (...) {
    // Nothing of a run that never started stays behind; a caller's files stay untouched.
    cleanup();
    // The destructor does not run for an object whose constructor throws, hence the explicit
    // cleanup before the exception goes on.
    throw;
  }
  if (p.log) set_logger(p.log);
  PELLAM_LOG_INFO(logger(), "temp: {}", _temp_path);
}

// Destruction does not call cleanup(); code that builds a processor itself has to do so.
TraceDataProcessor::~TraceDataProcessor() = default;

void TraceDataProcessor::process() {
  auto log = logger();
  _do_sanity_check();
  // A dry run ends after the sanity check, before an output directory is made, and leaves the
  // cleanup to the library entry.
  if (_dryrun) return;
  std::vector<std::string> targets;
  for (const auto& t : {_out_lite, _out_full})
    if (!t.empty()) targets.push_back(t);
  if (targets.empty()) PELLAM_LOG_INFO(log, "no targets");
  _create_out_dirs();
  _create_temp_dirs();
  for (const auto& t : targets) {
    if (_clean)
      _recreate_directory(t);
    else
      Path::makedirs(t);
  }
  // _scan_elf_directories() uses the same condition to filter ELFs by the binaries found here, so
  // the two must change together.
  if (!_config.coresight_trace && !_config.baremetal_trace) {
    auto slog = support::get_logger("sorvil");
    support::set_logger_level("sorvil", log->level());
    const auto& pm = _config.proc_map;
    try {
      // A directory of task maps takes precedence over the three separate mapping files.
      if (!pm.task_maps_directory.empty()) {
        PELLAM_LOG_INFO(log, "loading task mappings");
        _process_result = sorvil::parse_mmaps(pm.task_maps_directory, slog);
      } else {
        PELLAM_LOG_INFO(log, "generating task mappings");
        _process_result = sorvil::process(pm.target_tasks_file, pm.target_pmap_file, pm.target_mappings_file,
                                          pm.elf_dirs, _get_tasks_temp_dir(), slog);
      }
    } catch (const sorvil::DumpError& e) {
      throw ExitRequest(e.exit_status, e.message);
    }
  }
  PELLAM_LOG_INFO(log, "copying elf files");
  _copy_elf_files_to_temp();
  PELLAM_LOG_INFO(log, "generating vorrel files");
  _generate_all_vorrel_files();
  std::vector<DecoderResult> results;
  if (_process_traces) {
    // The missing functions are appended before the maps are copied, so the copies carry them too.
    _complete_symmaps();
    _copy_elfs_symmaps();
    PELLAM_LOG_INFO(log, "processing trace data");
    results = _process_trace_data();
  }
  // Comes after _complete_symmaps(), because an ELF whose symbols are already loaded is not read
  // again.
  _load_symmaps();
  if (_process_traces) {
    PELLAM_LOG_INFO(log, "generating output data");
    for (const auto& r : results) {
      // A negative position gives the bare trace name. With the name "run", position 2 gives
      // "run_2", or "run_" and the label for a CoreSight trace.
      std::string name = r.position < 0
                             ? _trace_name
                             : _trace_name + "_" + (_config.coresight_trace ? r.label : std::to_string(r.position));
      _generate_output_data(name, r.path);
    }
  }
  _copy_files_in_target_dirs();
  // The counts cover the notices of all traces in the loop above, so they are written once, after
  // it.
  _flush_counted_messages();
  // The library entry calls cleanup() again after a successful run, so it must tolerate a second
  // call.
  cleanup();
}

// The processor is built outside the try block: a failure of the constructor reaches the caller as
// an exception whatever raise_exception says. Only a std::exception from run.process() can become
// the result false.
bool process(const RunParams& params) {
  if (params.log) set_logger(params.log);
  TraceDataProcessor run(params);
  bool ok = true;
  try {
    run.process();
  } catch (const std::exception& e) {
    auto log = logger();
    // Failures of other modules may quote their input whole: the log keeps a few kilobytes.
    const std::string what = support::log_quote(e.what(), 8 * support::LOG_QUOTE_LIMIT);
    PELLAM_LOG_ERROR(log, "{}", what);
    PELLAM_LOG_ERROR(log, "Traceback: {}", support::python_error_name(e) + ": " + what);
    ok = false;
    if (params.raise_exception) {
      // The rethrow skips the cleanup at the end of the function, so it is done here first.
      run.cleanup();
      throw;
    }
  }
  run.cleanup();
  return ok;
}

}  // namespace pellam::tresk
