// Scans into rows and batch runs of the trace-data processor.
#include <cstdlib>
#include <filesystem>
#include <set>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/standard_output.h"
#include "pellam/service/vorrel/tresk/tresk.h"
#include "pellam/service/vorrel/wendrel/wendrel.h"

namespace fs = std::filesystem;

namespace pellam::wendrel {

namespace {

void apply_level(std::optional<int> log_level) {
  if (!log_level) return;
  auto level = support::level_from_python_number(*log_level);
  support::set_logger_level("wendrel", level);
  logger()->set_level(level);
}

std::string without_slash(std::string id) {
  while (!id.empty() && id.back() == '/') id.pop_back();
  return id;
}

std::string numbers_text(const std::vector<int64_t>& numbers) {
  std::string s = "[";
  for (size_t i = 0; i < numbers.size(); ++i) s += (i ? ", " : "") + std::to_string(numbers[i]);
  return s + "]";
}

bool is_s3(const std::string& p) { return drisket::Path::is_s3(p); }

// Directories made for one row, removed again at its end unless kept.
// What a row made for its own work, removed when the row ends, however it ends (unless kept).
struct RowScratch {
  std::string top_created;  // the outermost directory this row created ("" = none)
  std::string config;       // the row's configuration file, when this row created it
  std::string work;         // the row's work directory, when this row created it
  bool keep = false;

  RowScratch() = default;
  RowScratch(const RowScratch&) = delete;
  RowScratch& operator=(const RowScratch&) = delete;
  ~RowScratch() {
    if (keep) return;
    std::error_code ec;
    if (!top_created.empty()) {
      fs::remove_all(top_created, ec);
    } else {
      if (!work.empty()) fs::remove_all(work, ec);
      if (!config.empty()) fs::remove(config, ec);
    }
  }

  void make(const std::string& dir) {
    fs::path p(dir);
    fs::path first_missing;
    for (fs::path q = p; !q.empty() && !fs::exists(q); q = q.parent_path()) {
      first_missing = q;
      if (q == q.parent_path()) break;
    }
    fs::create_directories(p);
    if (!first_missing.empty() && top_created.empty()) top_created = first_missing.string();
  }
};

}  // namespace

std::vector<FlatConfig> scan(const std::string& root, bool show_all, std::optional<int> log_level) {
  apply_level(log_level);
  auto projects = Scanner(root, show_all).scan();
  PELLAM_LOG_INFO(logger(), "projects: {}", projects.size());
  std::vector<std::shared_ptr<Project>> shared;
  for (auto& p : projects) shared.push_back(std::make_shared<Project>(std::move(p)));
  return flatten(shared);
}

std::vector<FlatConfig> scan_project(bool show_all, const std::shared_ptr<Project>& project,
                                     std::optional<int> log_level, const TraceSelection& include_traces) {
  apply_level(log_level);
  project->vers = Scanner("", show_all).scan_versions(project->path, include_traces);
  if (!show_all && project->vers.empty()) return {};
  return flatten({project});
}

RowDirs row_directories(const FlatConfig& fc, const BatchOptions& o) {
  RowDirs d;
  std::string id = fc.unique_identifier();
  auto join = [](const std::string& base, const std::vector<std::string>& parts) {
    auto j = drisket::Path::join(base, parts);
    return j ? *j : std::string();
  };
  if (!o.output.empty()) {
    if (o.filter_functions) {
      d.lite = join(o.output, {"YON", id});
      d.full = join(o.output, {"BRASK", id});
    } else {
      d.full = join(o.output, {id});
    }
  }
  // The row's own directory under the caller's, so that removing it leaves the caller's
  // directory as it was; an S3 output gets a local temporary directory instead.
  if (!o.temp_dir.empty())
    d.temp = (fs::path(drisket::Path::abspath(o.temp_dir)) / without_slash(id)).string();
  else if (!o.output.empty() && !is_s3(o.output))
    d.temp = (fs::path(o.output) / "temp" / without_slash(id)).string();
  if (!d.temp.empty()) {
    d.config = (fs::path(d.temp) / "config.yml").string();
    d.work = (fs::path(d.temp) / "work").string();
  }
  return d;
}

namespace {

// One row; throws on a failure that ends the row. False when a trace run failed (logged by tresk).
bool run_row(const FlatConfig& fc, const BatchOptions& o, std::set<std::string>& lite_made, const Logger& tresk_log) {
  RowDirs d = row_directories(fc, o);
  if (!d.lite.empty()) {
    // A lite directory this run made for an earlier row (rows of one CoreSight bundle share
    // it) is reused; one left by an earlier run is reused only when asked to keep data.
    bool existed =
        lite_made.count(d.lite) == 0 && drisket::Path::exists(is_s3(d.lite) ? d.lite : without_slash(d.lite));
    if (existed && !o.keep_temp) throw ValueError("lite output directory exists: " + d.lite);
    drisket::Path::makedirs(d.lite, true);
    lite_made.insert(d.lite);
  }
  if (!d.full.empty()) drisket::Path::makedirs(d.full, true);

  RowScratch scratch;
  scratch.keep = o.keep_temp;
  if (d.temp.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "wendrel_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw support::IoError("cannot create a temporary directory in " + tmpl);
    d.temp = tmpl;
    d.config = (fs::path(d.temp) / "config.yml").string();
    d.work = (fs::path(d.temp) / "work").string();
    scratch.top_created = d.temp;
  } else {
    scratch.make(d.temp);
  }
  if (!fs::exists(d.config)) scratch.config = d.config;
  if (!fs::exists(d.work)) scratch.work = d.work;
  // The configuration lies beside the work directory, not in it: a run with clean empties
  // its work directory, and the next trace file of the row still needs the file.
  support::StdoutStream standard_output;
  export_configuration(fc, o.tornel, d.config, o.out ? *o.out : standard_output);

  std::vector<std::string> files;
  if (fc.trace && !fc.trace->files.empty())
    files = fc.trace->files;
  else
    files.push_back("");
  bool ok = true;
  for (const auto& f : files) {
    tresk::RunParams p;
    p.config_path = d.config;
    p.trace_file = f;
    p.out_lite = d.lite;
    p.out_full = d.full;
    p.temp_dir = d.work;
    p.keep_empty = false;
    p.analyse = o.analyse;
    p.filter_functions = o.filter_functions;
    p.jobs = 1;
    p.clean = o.clean;
    p.dryrun = false;
    p.recache = o.recache;
    p.recache_lite = o.recache_lite;
    p.keep_temp = true;
    p.show_progress = true;
    p.log = tresk_log;
    p.process_traces = o.process_traces && !o.output.empty();
    p.include_elfs = o.include_elfs;
    p.raise_exception = o.raise_exception;
    if (!tresk::process(p)) ok = false;
  }
  return ok;
}

}  // namespace

BatchResult process_configurations(const std::vector<FlatConfig>& configs, const std::vector<int64_t>& config_numbers,
                                   const BatchOptions& o) {
  apply_level(o.log_level);
  PELLAM_LOG_INFO(logger(), "process_configurations: {}. output: {}", numbers_text(config_numbers), o.output);
  const auto size = static_cast<int64_t>(configs.size());
  for (int64_t n : config_numbers)
    if (n < -size || n >= size) throw IndexError("configuration number out of range: " + std::to_string(n));

  Logger tresk_log = o.tresk_log ? o.tresk_log : support::get_logger("tresk");
  if (!o.tresk_log) support::set_logger_level("tresk", logger()->level());

  BatchResult result;
  std::set<std::string> lite_made;
  for (int64_t n : config_numbers) {
    const FlatConfig& fc = configs[static_cast<size_t>(n < 0 ? n + size : n)];
    ++result.rows;
    std::string failure;
    try {
      if (!run_row(fc, o, lite_made, tresk_log)) failure = "trace run failed (see the tresk log)";
    } catch (const support::StdoutClosed&) {
      throw;
    } catch (const support::StdoutError&) {
      throw;
    } catch (const std::exception& e) {
      if (o.raise_exception) throw;
      failure = e.what();
    }
    if (!failure.empty()) {
      PELLAM_LOG_ERROR(logger(), "configuration {} failed: {}. {}", n, fc.unique_identifier(), failure);
      result.failed.push_back(n);
    }
  }
  if (!result.failed.empty())
    PELLAM_LOG_ERROR(logger(), "failed configurations: {} of {}: {}", result.failed.size(), result.rows,
                     numbers_text(result.failed));
  PELLAM_LOG_INFO(logger(), "Done");
  return result;
}

}  // namespace pellam::wendrel
