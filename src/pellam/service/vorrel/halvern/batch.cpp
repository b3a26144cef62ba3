// The trace batch driver and its per-batch worker.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

#include "pellam/service/vorrel/drisket/local_path.h"
#include "pellam/service/vorrel/halvern/internal.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/support/text.h"

namespace fs = std::filesystem;

namespace pellam::halvern {

using detail::detail_line;
using detail::json;
using drisket::Path;

// Does not refuse a location that cannot be read: to_file then gives an empty optional, and for
// traces and output _do_sanity_check turns that into a ValueError when work starts.
ParseDataProcessor::ParseDataProcessor(Tools tools, const std::string& traces, std::vector<std::string> include_traces,
                                       const std::string& output, const std::optional<std::string>& transfer_target,
                                       int64_t jobs)
    : _tools(std::move(tools)),
      _jobs(jobs),
      _traces(drisket::to_file(traces)),
      _output(drisket::to_file(output)),
      _include_traces(std::move(include_traces)),
      _transfer_target(transfer_target ? drisket::to_file(*transfer_target) : std::nullopt) {}

// Runs at the head of _start, before a directory is made or a trace listed. Later code
// dereferences _traces and _output without testing them, so it relies on this having passed.
void ParseDataProcessor::_do_sanity_check() const {
  if (!_traces) throw ValueError("Provided traces is not a valid Local/S3 URI.");
  _tools.do_sanity_check();
  if (!_output) throw ValueError("Provided output is not a valid Local/S3 URI.");
  // A batch written to S3 cannot be renamed into a local directory; refuse before any work.
  if (std::holds_alternative<drisket::S3File>(*_output) && _transfer_target &&
      std::holds_alternative<drisket::LocalFile>(*_transfer_target))
    throw ValueError("Moving processed data from an S3 output to a local transfer target is not supported.");
}

// Gives the traces location as text without a trailing slash. Callers append "/" plus a batch name
// or climb with dirname, and with a slash left on, the first dirname would only remove the slash.
std::string ParseDataProcessor::traces_text() const {
  if (!_traces) return "";
  if (auto* l = std::get_if<drisket::LocalFile>(&*_traces)) {
    std::string p = support::posixpath::abspath(l->path);
    return p;
  }
  std::string uri = *drisket::to_uri(drisket::as_path(*_traces));
  while (uri.ends_with("/") && uri.size() > 5) uri.pop_back();
  return uri;
}

// Reads the bundle's coordinates from the location's last directories, counting from the end so
// the root may have any depth. For parts r, p, v, a, Data, b, traces it gives root r, project p,
// version v, architecture a and bundle b.
std::optional<TraceBundleDetails> ParseDataProcessor::_to_trace_details() const {
  if (!_traces) return std::nullopt;
  detail::SplitLocation loc = detail::split_location(*_traces);
  std::string text = loc.joined(loc.parts.size());
  std::vector<std::string>& parts = loc.parts;
  if (parts.back() != "traces")
    throw ValueError(detail::layout_error("Expected last directory to be 'traces'.", detail::TRACES_LAYOUT, loc));
  // Seven parts are the least that fit: one for the root, then project, version, architecture,
  // Data, bundle and traces. This also keeps the index n - 5 and the root's part count below from
  // reaching under 1.
  if (parts.size() <= 6)
    throw ValueError(
        detail::layout_error("Path structure does not match expected pattern.", detail::TRACES_LAYOUT, loc));
  if (parts[parts.size() - 3] != "Data")
    throw ValueError(
        detail::layout_error("Expected 'Data' directory not found in the path.", detail::TRACES_LAYOUT, loc));
  // parts refers to loc.parts, so this shortens loc itself; the full location was already saved in
  // text. With seven parts n becomes 6, the bundle is parts[5], the project parts[1], and the root
  // is the first single part.
  parts.pop_back();
  size_t n = parts.size();
  TraceBundleDetails tbd;
  tbd.bundle = parts[n - 1];
  tbd.architecture = parts[n - 3];
  tbd.version = parts[n - 4];
  tbd.project = parts[n - 5];
  tbd.root = loc.joined(n - 5);
  tbd.traces = _list_project_traces(text);
  return tbd;
}

// Batch names are the entries directly usable as work: those with the DISABLED_ prefix and the one
// called output are dropped even if the include list names them. An empty include list means no
// filter, and a listed name that does not exist is simply not returned.
std::vector<std::string> ParseDataProcessor::_list_project_traces(const std::string& traces) const {
  std::vector<std::string> names;
  for (const auto& e : Path::list_files(traces + "/", true, false)) {
    if (e.name.starts_with("DISABLED_") || e.name == "output") continue;
    if (!_include_traces.empty() &&
        std::find(_include_traces.begin(), _include_traces.end(), e.name) == _include_traces.end())
      continue;
    names.push_back(e.name);
  }
  // Sorted so that the tasks, and the first batch that _prepare_common_dirs picks, do not depend
  // on the order of the directory listing.
  std::sort(names.begin(), names.end());
  return names;
}

// Scans the project with the batch directories as the include list, then keeps only configurations
// whose project, version, architecture and bundle names all match. The scan's order is kept, which
// matters because configurations are later addressed by index.
std::optional<Configs> ParseDataProcessor::_get_configs_for_bundle(const std::optional<TraceBundleDetails>& tbd) const {
  if (!tbd) return std::nullopt;
  // The project directory is found from the traces location itself (five levels up), so a
  // relative or unnormalised location finds its configurations too.
  std::string dir = traces_text();
  // From /r/p/v/a/Data/b/traces the five steps give b, Data, a, v and then /r/p, the project
  // directory.
  for (int up = 0; up < 5; ++up) dir = support::posixpath::dirname(dir);
  dir += "/";
  auto project = std::make_shared<wendrel::Project>(wendrel::Project{tbd->project, dir, {}});
  std::vector<std::string> include;
  for (const auto& batch : tbd->traces) include.push_back(traces_text() + "/" + batch + "/");
  Configs all = backend()->scan_project(project, false, include);
  Configs kept;
  for (const auto& c : all)
    if (c.project && c.version && c.architecture && c.bundle && c.project->name == tbd->project &&
        c.version->name == tbd->version && c.architecture->name == tbd->architecture && c.bundle->name == tbd->bundle)
      kept.push_back(c);
  return kept;
}

// Returns an index into the given configs, not a lasting identifier: it is valid only with that
// same vector in that same order. Nothing is returned when no configuration carries the batch's
// name.
std::optional<int64_t> ParseDataProcessor::_get_config_id_for_trace(const Configs& configs,
                                                                    const std::optional<TraceBundleDetails>& tbd,
                                                                    const std::string& batch) const {
  if (!tbd || configs.empty()) return std::nullopt;
  std::optional<int64_t> found;
  for (size_t i = 0; i < configs.size(); ++i) {
    const auto& c = configs[i];
    if (c.project && c.project->name == tbd->project && c.bundle && c.bundle->name == tbd->bundle && c.trace &&
        c.trace->name == batch && c.version && c.version->name == tbd->version && c.architecture &&
        c.architecture->name == tbd->architecture)
      found = static_cast<int64_t>(i);
  }
  return found;
}

// Runs the backend once with process_traces off, using the first batch's configuration on behalf
// of the whole bundle. process calls it before building any task and gives up if it returns false.
bool ParseDataProcessor::_prepare_common_dirs(const TraceBundleDetails& tbd, const Configs& configs,
                                              const std::string& temp_dir, const std::string& output_dir) const {
  if (tbd.traces.empty()) return false;
  auto n = _get_config_id_for_trace(configs, tbd, tbd.traces.front());
  if (!n) {
    PELLAM_LOG_ERROR(logger(), "No configuration detected for first trace batch with name \"{}\". Terminating.",
                     tbd.traces.front());
    return false;
  }
  wendrel::BatchOptions o = detail::trace_batch_options(_tools.tornel, output_dir, temp_dir, true);
  o.process_traces = false;
  backend()->process_configurations(configs, {*n}, o);
  return true;
}

namespace {

// A local path is passed on as it was given, while S3 becomes a URI, which is how BatchErrorLog
// later recognises an S3 output from the text alone.
std::string output_dir_text(const drisket::File& output) {
  if (auto* l = std::get_if<drisket::LocalFile>(&output)) return l->path;
  return *drisket::to_uri(drisket::as_path(output));
}

}  // namespace

// Shared opening of a run: checks, location details, log lines, then configurations. An empty
// result has two meanings, told apart by no_batches: true when there was nothing to do, false when
// no configuration matched. The status flag changes only the wording of the messages.
std::optional<std::pair<TraceBundleDetails, Configs>> ParseDataProcessor::_start(bool status, bool& no_batches) const {
  auto log = logger();
  no_batches = false;
  _do_sanity_check();
  // The sanity check has thrown if _traces is empty, so the details are present here and may be
  // dereferenced.
  auto tbd = _to_trace_details();
  detail::log_project_lines(log, tbd->root, tbd->project, tbd->version, tbd->architecture);
  PELLAM_LOG_INFO(log, "{}", detail_line("Bundle", tbd->bundle));
  PELLAM_LOG_INFO(log, "{}", detail_line("Traces", support::python_list_repr(tbd->traces)));
  const char* failed = status ? "Status check failed. " : "";
  if (tbd->traces.empty()) {
    PELLAM_LOG_WARNING(log, "{}No traces found in path: {}", failed, detail::text_of(*_traces));
    no_batches = true;
    return std::nullopt;
  }
  auto configs = _get_configs_for_bundle(tbd);
  if (!configs || configs->empty()) {
    PELLAM_LOG_ERROR(log, "{}No relevant configs found for Project: {}, Version: {} and Arch: {}",
                     status ? failed : "Processing data failed. ", tbd->project, tbd->version, tbd->architecture);
    return std::nullopt;
  }
  return std::make_pair(std::move(*tbd), std::move(*configs));
}

// Prepares the common directories in the parent, runs one task per batch through the pool, then
// moves the shared CoreSight directories. The result says whether the run got as far as the
// batches; failures of single batches are counted in summary_ and do not make it false.
bool ParseDataProcessor::process() {
  summary_ = {};
  auto log = logger();
  bool no_batches = false;
  auto start = _start(false, no_batches);
  // A bundle without traces counts as success, missing configurations as failure.
  if (!start) return no_batches;
  const auto& [tbd, configs] = *start;
  std::string output_dir = output_dir_text(*_output);
  Path::makedirs(output_dir);
  // The tasks carry this directory's path, so the object has to live until the pool has finished
  // with them.
  detail::TempDirectory temp;
  if (!_prepare_common_dirs(tbd, configs, temp.path, output_dir)) return false;
  // Stops a job count of 0 or less before any task is built.
  if (_jobs < 1) throw ValueError("max_workers must be greater than 0");

  // Each task is a self-contained JSON value holding all configurations in their present order, so
  // an index found by a worker means the same configuration as it does here.
  json shared = detail::configs_to_json(configs);
  json tbd_json = {{"root", tbd.root},       {"project", tbd.project},
                   {"version", tbd.version}, {"architecture", tbd.architecture},
                   {"bundle", tbd.bundle},   {"traces", tbd.traces}};
  std::vector<json> tasks;
  for (const auto& batch : tbd.traces)
    tasks.push_back({{"kind", "process"},
                     {"log", support::level_name(log->level())},
                     {"tools",
                      {{"tornel", _tools.tornel},
                       {"pprocessor", _tools.pprocessor ? json(*_tools.pprocessor) : json(nullptr)},
                       {"pprocessor_py", _tools.pprocessor_py}}},
                     {"traces", detail::file_to_json(_traces)},
                     {"include_traces", _include_traces},
                     {"output", detail::file_to_json(_output)},
                     {"transfer_target", detail::file_to_json(_transfer_target)},
                     {"jobs", _jobs},
                     {"batch", batch},
                     {"tbd", tbd_json},
                     {"configs", shared},
                     {"temp_dir", temp.path},
                     {"output_dir", output_dir}});
  // tasks and tbd.traces run in parallel: the name at a position belongs to the task at that
  // position.
  summary_ = detail::run_pool(tasks, tbd.traces, _jobs, log);

  // The batches of a CoreSight bundle share one output directory: it moves once, when all of
  // them have ended.
  if (_transfer_target && !summary_.interrupted) {
    // The lookup takes an optional, so the details are wrapped once here instead of being copied
    // again for each batch.
    const std::optional<TraceBundleDetails> bundle(tbd);
    std::vector<std::string> moved;
    for (const auto& batch : tbd.traces) {
      auto n = _get_config_id_for_trace(configs, bundle, batch);
      // Other batches were already moved by _process_traces at their own end.
      if (!n || !configs[*n].bundle->coresight) continue;
      std::string dir = *Path::join(output_dir, {configs[*n].unique_identifier()});
      // Batches whose configurations share an identifier give the same directory: if b1 and b2
      // both map to out/x, b2 is skipped. The directory is noted before the move, so a failed move
      // is not tried again for the next batch.
      if (std::find(moved.begin(), moved.end(), dir) != moved.end()) continue;
      moved.push_back(dir);
      try {
        // A directory that was never made is passed over without counting as a failure. A refused
        // or throwing move adds to failed, and the loop goes on to the next directory.
        if (Path::is_dir(dir) && !_transfer(dir, log)) ++summary_.failed;
      } catch (const std::exception& e) {
        PELLAM_LOG_ERROR(log, "Processing traces failed. Error: {}", e.what());
        ++summary_.failed;
      }
    }
  }
  return true;
}

// Expects a transfer target to be set; both callers test that first. An S3 target only logs a
// warning and returns true, so the data stays in the output directory and the batch does not count
// as failed.
bool ParseDataProcessor::_transfer(const std::string& batch_output_dir, const support::LoggerPtr& log) const {
  if (std::holds_alternative<drisket::S3File>(*_transfer_target)) {
    PELLAM_LOG_WARNING(log, "Unsupported S3 file transfer target");
    return true;
  }
  std::string p = std::get<drisket::LocalFile>(*_transfer_target).path;
  PELLAM_LOG_INFO(log, "Moving processed data to {}", p);
  // The target must already exist as a directory; it is not created here.
  if (!drisket::local::is_dir(p)) {
    PELLAM_LOG_ERROR(log, "Location to move processed data: {} is invalid", p);
    return false;
  }
  detail::move_directory(batch_output_dir, p);
  PELLAM_LOG_INFO(log, "Data moved successfully to {}", p);
  return true;
}

namespace {

// A file sink that opens (and so creates) its file with the first record: a batch without
// errors leaves no error log behind.
class OnFirstRecordFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit OnFirstRecordFileSink(std::string path) : path_(std::move(path)) {}
  bool written() const { return opened_; }

 protected:
  // Called by base_sink with its mutex held, so the check and the opening need no lock of their
  // own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!opened_) {
      // The second argument asks for no truncation, so records are appended to a log left by an
      // earlier run.
      file_.open(path_, false);
      opened_ = true;
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    file_.write(formatted);
  }
  void flush_() override {
    if (opened_) file_.flush();
  }

 private:
  std::string path_;
  spdlog::details::file_helper file_;
  bool opened_ = false;
};

// Error records of one batch, kept in a file beside its output; for an S3 output written
// locally first and uploaded when the batch ends.
class BatchErrorLog {
 public:
  // Attaches the file sink to the batch's logger for as long as this object lives. Writing locally
  // needs the output directory to exist, so it is made here, before the backend has run.
  BatchErrorLog(const support::LoggerPtr& log, const std::string& batch, const std::string& temp_dir,
                const std::string& output_dir)
      : log_(log) {
    std::string name = "log_" + batch;
    if (Path::is_s3(output_dir)) {
      local_ = support::posixpath::join(temp_dir, {name});
      upload_to_ = *Path::join(output_dir, {name});
    } else {
      Path::makedirs(output_dir);
      local_ = support::posixpath::join(output_dir, {name});
    }
    sink_ = std::make_shared<OnFirstRecordFileSink>(local_);
    // The sink has its own threshold: the logger still sends info records to its other sinks, but
    // only errors and worse reach, and so create, this file.
    sink_->set_level(spdlog::level::err);
    sink_->set_formatter(std::make_unique<support::PythonFormatter>(LOG_FORMAT, ""));
    // Attached last, so a constructor that throws earlier leaves no sink behind on the logger.
    log_->sinks().push_back(sink_);
  }
  // Detaches the sink, since the logger can outlive the batch, and uploads the file if the output
  // is on S3.
  ~BatchErrorLog() {
    // Buffered records must be on disk before the copy below, because the sink still holds the
    // file open then.
    sink_->flush();
    auto& sinks = log_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    // An empty upload_to_ marks a local output, where the file is already in place. Without a
    // single error record there is no file to upload.
    if (upload_to_.empty() || !sink_->written()) return;
    // An exception leaving a destructor would end the process, so a failed upload is only logged,
    // and through the general logger.
    try {
      drisket::copy_file(local_, upload_to_);
    } catch (const std::exception& e) {
      PELLAM_LOG_ERROR(logger(), "Cannot keep the error log of the batch at {}: {}", upload_to_, e.what());
    }
  }

 private:
  support::LoggerPtr log_;
  std::shared_ptr<OnFirstRecordFileSink> sink_;
  std::string local_;
  std::string upload_to_;
};

}  // namespace

// Runs one batch from decoding to the optional move and reports every failure as false instead of
// throwing. The backend's outcome is judged by what it left on disk: the batch's directory must
// exist and hold something.
bool ParseDataProcessor::_process_traces(const std::string& batch, const TraceBundleDetails& tbd,
                                         const Configs& configs, const std::string& temp_dir,
                                         const std::string& output_dir) const {
  std::string log_name = "process_traces_" + batch;
  support::set_logger_level(log_name, spdlog::level::info);
  auto log = support::get_logger(log_name);
  // Declared outside the try block so that the sink is still attached when the catch blocks log;
  // their records then reach the batch's error log too. It is created inside so that its own
  // failure is caught as well.
  std::unique_ptr<BatchErrorLog> errors;
  try {
    errors = std::make_unique<BatchErrorLog>(log, batch, temp_dir, output_dir);
    auto n = _get_config_id_for_trace(configs, tbd, batch);
    if (!n) {
      PELLAM_LOG_ERROR(log, "No configuration detected for trace batch with name \"{}\". Skipping.", batch);
      return false;
    }
    PELLAM_LOG_INFO(log, "Batch: {}. Config: {}", batch, *n);
    backend()->process_configurations(configs, {*n},
                                      detail::trace_batch_options(_tools.tornel, output_dir, temp_dir, false));
    const FlatConfig& config = configs[static_cast<size_t>(*n)];
    std::string batch_dir = *Path::join(output_dir, {config.unique_identifier()});
    if (!Path::is_dir(batch_dir)) {
      PELLAM_LOG_ERROR(log, "Missing output directory: {}.", batch_dir);
      return false;
    }
    if (Path::list_files(batch_dir).empty()) {
      PELLAM_LOG_ERROR(log, "No files in output directory: {}.", batch_dir);
      return false;
    }
    PELLAM_LOG_INFO(log, "Processed data: \"{}\"", batch_dir);
    if (_tools.pprocessor && !_tools.pprocessor->empty()) {
      // The batch name is part of the file name, so batches that share a directory do not
      // overwrite each other: batch b1 writes unique_segments_b1.csv.
      std::string out_file = support::posixpath::join(batch_dir, {"unique_segments_" + batch + ".csv"});
      std::vector<std::string> argv{
          _tools.pprocessor_py, *_tools.pprocessor, "--input_folder", batch_dir, "--output_file", out_file};
      std::string line;
      // The joined line is for the log only; the process gets the argument vector, so spaces in a
      // path need no quoting.
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      PELLAM_LOG_INFO(log, "post-processing: {}", line);
      support::ProcessResult r = support::run_process(argv);
      // A program that could not be started goes to the catch block below, while one that ran and
      // failed is reported with its error output.
      if (!r.started) throw std::runtime_error(r.err);
      if (r.exit_code != 0 || r.signal != 0) {
        PELLAM_LOG_ERROR(log, "Post processing of traces failed for {}. {}", batch, r.err);
        return false;
      }
    }
    // A shared CoreSight directory is moved by the parent once every batch has ended.
    if (_transfer_target && !(config.bundle && config.bundle->coresight)) return _transfer(batch_dir, log);
    return true;
  } catch (const std::exception& e) {
    PELLAM_LOG_ERROR(log, "Processing traces failed. Error: {}", e.what());
  } catch (...) {
    PELLAM_LOG_ERROR(log, "Processing traces failed. Error: unknown failure");
  }
  return false;
}

}  // namespace pellam::halvern
