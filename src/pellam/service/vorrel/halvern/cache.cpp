// The cache driver: one architecture's Bins, one worker task per ELF.
#include <exception>

#include "pellam/service/vorrel/halvern/internal.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::halvern {

using detail::detail_line;
using detail::json;

// Builds the analysis cache for the ELFs of one project, version and architecture, all three read
// from the path of its Bins directory. process() goes through _start(), which checks the location,
// splits the path and scans the project for matching configurations. With one job the work runs in
// this process through _cache(); with more, each ELF becomes a JSON task for a worker process.
// Either way the outcome is counted in summary_. A location that cannot be parsed leaves _bins
// empty here and is reported later by _do_sanity_check().
CacheDataProcessor::CacheDataProcessor(std::string project, bool full, int64_t jobs,
                                       std::vector<std::string> include_elfs)
    : _bins(drisket::to_file(project)), _full(full), _jobs(jobs), _include_elfs(std::move(include_elfs)) {}

void CacheDataProcessor::_do_sanity_check() const {
  if (!_bins) throw ValueError("Provided project bins value is not a valid Local/S3 URI.");
}

// Reads the names from the end of the path, so the root may have any depth. /data/proj/v1/arm/Bins
// splits into "", data, proj, v1, arm and Bins; with Bins dropped n is 5, which gives architecture
// arm, version v1, project proj and root /data.
std::optional<ProjectDetails> CacheDataProcessor::_to_project_details() const {
  if (!_bins) return std::nullopt;
  detail::SplitLocation loc = detail::split_location(*_bins);
  std::vector<std::string>& parts = loc.parts;
  if (parts.back() != "Bins")
    throw ValueError(detail::layout_error("Expected last directory to be 'Bins'.", detail::BINS_LAYOUT, loc));
  // Five parts are the minimum: root, project, version, architecture and Bins. /proj/v1/arm/Bins
  // just fits, with the empty part before the first slash as its root. With fewer, n - 3 below
  // could wrap around.
  if (parts.size() < 5)
    throw ValueError(detail::layout_error("Path structure does not match expected pattern.", detail::BINS_LAYOUT, loc));
  parts.pop_back();
  ProjectDetails pd;
  size_t n = parts.size();
  pd.architecture = parts[n - 1];
  pd.version = parts[n - 2];
  pd.project = parts[n - 3];
  pd.root = loc.joined(n - 3);
  return pd;
}

namespace {

// The project directory below a root: an empty root of an absolute local location is "/".
std::string project_dir(const std::string& root, const std::string& project, bool local_absolute) {
  if (root.empty() && local_absolute) return "/" + project + "/";
  if (drisket::Path::is_s3(root)) return root + "/" + project + "/";
  return support::posixpath::join(root, {project}) + "/";
}

bool is_absolute_local(const std::optional<drisket::File>& f) {
  auto* l = f ? std::get_if<drisket::LocalFile>(&*f) : nullptr;
  return l && support::posixpath::isabs(l->path);
}

}  // namespace

std::optional<Configs> CacheDataProcessor::_get_configs_for_version_n_arch(
    const std::optional<ProjectDetails>& pd) const {
  if (!pd) return std::nullopt;
  auto project = std::make_shared<wendrel::Project>(
      wendrel::Project{pd->project, project_dir(pd->root, pd->project, is_absolute_local(_bins)), {}});
  Configs all = backend()->scan_project(project, true, std::vector<std::string>{});
  Configs kept;
  // Configs without a project, version or architecture are dropped, so callers may dereference
  // these three pointers in whatever is kept.
  for (const auto& c : all)
    if (c.project && c.version && c.architecture && c.project->name == pd->project && c.version->name == pd->version &&
        c.architecture->name == pd->architecture)
      kept.push_back(c);
  return kept;
}

std::optional<std::pair<ProjectDetails, Configs>> CacheDataProcessor::_start(const char* failure) const {
  auto log = logger();
  _do_sanity_check();
  // pd holds a value from here on: an empty _bins is the one case that yields nullopt, and the
  // check above has already thrown for it.
  auto pd = _to_project_details();
  // A Bins location that is not there is a mistyped project, not a project with no work.
  drisket::File bins = *_bins;
  std::string shown;
  if (auto* l = std::get_if<drisket::LocalFile>(&bins)) {
    shown = l->path;
  } else {
    auto& s3 = std::get<drisket::S3File>(bins);
    if (!s3.key.empty() && !s3.key.ends_with("/")) s3.key += "/";  // a prefix is a directory
    shown = "s3://" + s3.bucket + "/" + s3.key;
  }
  if (!drisket::Path::is_dir(drisket::as_path(bins))) throw ValueError("Project bins not found: " + shown);
  detail::log_project_lines(log, pd->root, pd->project, pd->version, pd->architecture);
  auto configs = _get_configs_for_version_n_arch(pd);
  if (!configs || configs->empty()) {
    PELLAM_LOG_ERROR(log, "{} No relevant configs found for Project: {}, Version: {} and Arch: {}", failure,
                     detail::text_of(*_bins), pd->version, pd->architecture);
    return std::nullopt;
  }
  return std::make_pair(*pd, std::move(*configs));
}

void CacheDataProcessor::process() {
  // Reset first, so that an early return or an exception does not leave the counts of an earlier
  // run.
  summary_ = {};
  auto log = logger();
  auto start = _start("Caching data failed.");
  if (!start) return;
  const auto& [pd, configs] = *start;
  // The ELFs that lie in Bins keep their cache in Bins/.cache/, where the status check
  // looks: the trace-data processor uses that directory only when it exists.
  drisket::Path::makedirs(*drisket::Path::join(drisket::as_path(*_bins), {".cache/"}));
  // One job counts as a single task however many ELFs it covers. An empty _include_elfs is passed
  // on as it is, whereas the pool below needs the actual list to make one task per ELF.
  if (_jobs == 1) {
    summary_.tasks = 1;
    if (!_cache(pd.version, pd.architecture, configs, 0, _include_elfs)) summary_.failed = 1;
    return;
  }
  if (_jobs < 1) throw ValueError("max_workers must be greater than 0");
  // _start() returns only a non-empty list whose entries have an architecture, so front() and the
  // pointer are valid here.
  const std::vector<std::string>& elfs = !_include_elfs.empty() ? _include_elfs : configs.front().architecture->bins;
  json shared = detail::configs_to_json(configs);
  std::vector<json> tasks;
  for (const auto& elf : elfs)
    tasks.push_back({{"kind", "cache"},
                     {"log", support::level_name(log->level())},
                     {"bins", detail::file_to_json(_bins)},
                     {"full", _full},
                     {"jobs", _jobs},
                     {"include_elfs", _include_elfs},
                     {"version", pd.version},
                     {"arch", pd.architecture},
                     {"configs", shared},
                     {"config_id", 0},
                     {"elfs", {elf}}});
  // The ELF list doubles as the labels: tasks[i] was built from elfs[i], so a worker that crashes
  // is logged with the ELF it had.
  summary_ = detail::run_pool(tasks, elfs, _jobs, log);
}

namespace {

// The last component of the Bins location (its display name in the task's logger).
std::string bins_name(const drisket::File& bins) {
  std::string text;
  if (auto* l = std::get_if<drisket::LocalFile>(&bins))
    return support::posixpath::basename(support::posixpath::normpath(l->path));
  text = std::get<drisket::S3File>(bins).key;
  return support::posixpath::basename(std::string(support::rstrip(text, "/")));
}

}  // namespace

// Turns every exception into a logged error and a false result, which is what process() counts as
// a failed task.
bool CacheDataProcessor::_cache(const std::string& version, const std::string& arch, const Configs& configs,
                                int64_t config_id, const std::vector<std::string>& include_elfs) const {
  support::LoggerPtr log;
  try {
    std::string name = _bins ? bins_name(*_bins) : "";
    std::string log_name = "cache_" + name + "_" + version + "_" + arch;
    support::set_logger_level(log_name, spdlog::level::info);
    log = support::get_logger(log_name);
    PELLAM_LOG_INFO(log, "Caching. Project \"{}\". Version = \"{}\". Arch = \"{}\"", name, version, arch);
    wendrel::BatchOptions o;
    o.output = "";
    o.tornel = "";
    o.keep_temp = false;
    o.temp_dir = "";
    o.filter_functions = false;
    o.analyse = false;
    o.clean = false;
    o.recache = _full;
    o.recache_lite = true;
    // process_configurations() returns nothing, so an exception is the only way a failure can
    // reach the catch blocks below.
    o.raise_exception = true;
    o.include_elfs = include_elfs;
    backend()->process_configurations(configs, {config_id}, o);
    return true;
  } catch (const std::exception& e) {
    // log is still empty when the exception came before get_logger() returned; the general logger
    // takes over then.
    if (!log) log = logger();
    PELLAM_LOG_ERROR(log, "Caching data failed. Error: {}. ", e.what());
  } catch (...) {
    if (!log) log = logger();
    PELLAM_LOG_ERROR(log, "Caching data failed. Error: unknown failure. ");
  }
  return false;
}

}  // namespace pellam::halvern
