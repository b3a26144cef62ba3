#pragma once
// Project-wide data provider: fills the analysis cache of one architecture's binaries
// (`cache`) and processes every trace batch of one bundle (`process`), each in a pool of
// worker processes of our own program; with `--status` each only reports what is there.
//
//   int status = run({"-j", "8", "process", "-t", traces, "-o", out});   // the program
//
//   CacheDataProcessor c("/data/p/alpha/7.1/A57/Bins", false, 4, {});
//   c.process();        // or c.check_status(): writes Bins/status.csv
//
// The scanner and its batch runner are reached through `Backend`, which tests replace.
// A worker is the program started with the task file named in $HALVERN_WORKER_TASK; the
// command that starts it is `worker_command()`.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/python_errors.h"
#include "pellam/service/vorrel/wendrel/wendrel.h"

namespace pellam::halvern {

using wendrel::FlatConfig;
using Configs = std::vector<FlatConfig>;

inline constexpr const char* LOG_FORMAT = support::LOG_FORMAT_FULL;
inline constexpr const char* LOGGER_NAME = "data-provider";
// Names the task file of a worker process; unset in the worker as soon as it is read.
inline constexpr const char* WORKER_ENV = "HALVERN_WORKER_TASK";
// Caps the threads of each worker's core runs (the support pools read it).
inline constexpr const char* THREADS_ENV = "PELLAM_WORKER_THREADS";

// The program's logger ("data-provider").
support::LoggerPtr logger();

// Failures raised as the Python builtins of the same name.
using support::TypeError;
using support::ValueError;

struct Tools {
  std::string tornel;
  std::optional<std::string> pprocessor;
  std::string pprocessor_py;
  // Throws ValueError "Tool tornel is not a file: <path>." unless the decoder is a regular file.
  void do_sanity_check() const;
};

struct ProjectDetails {
  std::string root, project, version, architecture;
  bool operator==(const ProjectDetails&) const = default;
};

struct TraceBundleDetails {
  std::string root, project, version, architecture, bundle;
  std::vector<std::string> traces;
  bool operator==(const TraceBundleDetails&) const = default;
};

// The scanner and batch runner, replaceable as a whole.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Configs scan_project(const std::shared_ptr<wendrel::Project>& project, bool show_all,
                               const wendrel::TraceSelection& include_traces) = 0;
  // Throws on failure (callers always ask for raise_exception).
  virtual void process_configurations(const Configs& configs, const std::vector<int64_t>& config_numbers,
                                      const wendrel::BatchOptions& options) = 0;
};
std::shared_ptr<Backend> wendrel_backend();
std::shared_ptr<Backend> backend();
void set_backend(std::shared_ptr<Backend> b);

// The argument vector that starts a worker (the task file travels in WORKER_ENV). Default:
// this program's own executable.
std::vector<std::string> worker_command();
void set_worker_command(std::vector<std::string> argv);

// What a pool of worker processes did.
struct PoolSummary {
  size_t tasks = 0;    // submitted
  size_t failed = 0;   // ended with a logged failure
  size_t crashed = 0;  // killed by a signal, or exited in a way a worker never does
  size_t not_run = 0;  // left out after an interrupt
  bool interrupted = false;
  size_t bad() const { return failed + crashed + not_run; }
};

class CacheDataProcessor {
 public:
  // Throws TypeError naming a wrong argument (from the Python binding only: C++ types hold).
  CacheDataProcessor(std::string project, bool full, int64_t jobs, std::vector<std::string> include_elfs);

  void process();
  void check_status();

  void _do_sanity_check() const;
  std::optional<ProjectDetails> _to_project_details() const;
  std::optional<Configs> _get_configs_for_version_n_arch(const std::optional<ProjectDetails>& pd) const;
  // One worker task; never throws. False when the caching failed (already logged).
  bool _cache(const std::string& version, const std::string& arch, const Configs& configs, int64_t config_id,
              const std::vector<std::string>& include_elfs) const;

  const PoolSummary& summary() const { return summary_; }

  std::optional<drisket::File> _bins;
  bool _full = false;
  int64_t _jobs = 4;
  std::vector<std::string> _include_elfs;

 private:
  // What a cache run and its status report start with: the checks, the location's details
  // and their log lines, the configurations. Nothing when there is no configuration (logged
  // after `failure`).
  std::optional<std::pair<ProjectDetails, Configs>> _start(const char* failure) const;

  PoolSummary summary_;
};

class ParseDataProcessor {
 public:
  ParseDataProcessor(Tools tools, const std::string& traces, std::vector<std::string> include_traces,
                     const std::string& output, const std::optional<std::string>& transfer_target, int64_t jobs);

  // True when every batch was dispatched (or there was none); false without configurations.
  bool process();
  void check_status();

  void _do_sanity_check() const;
  std::optional<TraceBundleDetails> _to_trace_details() const;
  std::vector<std::string> _list_project_traces(const std::string& traces) const;
  std::optional<Configs> _get_configs_for_bundle(const std::optional<TraceBundleDetails>& tbd) const;
  std::optional<int64_t> _get_config_id_for_trace(const Configs& configs, const std::optional<TraceBundleDetails>& tbd,
                                                  const std::string& batch) const;
  bool _prepare_common_dirs(const TraceBundleDetails& tbd, const Configs& configs, const std::string& temp_dir,
                            const std::string& output_dir) const;
  // One worker task; never throws. False when the batch failed (already logged).
  bool _process_traces(const std::string& batch, const TraceBundleDetails& tbd, const Configs& configs,
                       const std::string& temp_dir, const std::string& output_dir) const;

  // The traces location as batch paths and the scanner's include list use it: a local
  // location absolute and normalised, an S3 one as its URI.
  std::string traces_text() const;
  // Moves a batch output directory into the transfer target (rename, else copy and remove);
  // false when the target is no directory (logged).
  bool _transfer(const std::string& batch_output_dir, const support::LoggerPtr& log) const;

  const PoolSummary& summary() const { return summary_; }

  Tools _tools;
  int64_t _jobs = 4;
  std::optional<drisket::File> _traces;
  std::optional<drisket::File> _output;
  std::vector<std::string> _include_traces;
  std::optional<drisket::File> _transfer_target;

 private:
  // What a processing run and its status report start with: the checks, the bundle's details
  // and their log lines, the configurations. Nothing when there is no batch (`no_batches`
  // set) or no configuration; both logged, the status report's messages after "Status check
  // failed. ".
  std::optional<std::pair<TraceBundleDetails, Configs>> _start(bool status, bool& no_batches) const;

  PoolSummary summary_;
};

// The command line; `prog` names the program in usage lines.
std::unique_ptr<support::ArgumentParser> make_parser(const std::string& prog = "halvern");
// Parses and applies the tool requirement; throws support::ParseExit.
support::Namespace parse_args(const std::vector<std::string>& args, const std::string& prog = "halvern");
void silence_external_loggers();

// The program: 0 on success; 1 on an error, when every task failed, a worker crashed or the
// run was interrupted; 2 on a bad command line. A worker process (WORKER_ENV set) runs its
// task instead.
int run(const std::vector<std::string>& args);

}  // namespace pellam::halvern
