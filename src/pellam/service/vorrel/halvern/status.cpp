// The two status reports: what the project cache holds, and what a processing run left.
#include <map>
#include <set>

#include "pellam/service/vorrel/halvern/internal.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/utility/utility.h"

namespace pellam::halvern {

using detail::detail_line;
using drisket::Path;

namespace {

void write_csv(const std::string& location, const std::vector<std::vector<std::string>>& rows) {
  auto out = drisket::open_output(location);
  support::csv::Writer w(*out);
  for (const auto& r : rows) w.write_row(r);
  out->close();
}

const char* py_bool(bool b) { return b ? "True" : "False"; }

const std::string CHECK_MARK = "\xe2\x9c\x93";

}  // namespace

// ---------------------------------------------------------------------------- cache

void CacheDataProcessor::check_status() {
  auto log = logger();
  auto start = _start("Status check failed.");
  if (!start) return;
  const Configs& configs = start->second;
  const auto& arch = *configs.front().architecture;
  const std::vector<std::string>& bins = arch.bins;
  if (bins.empty()) {
    PELLAM_LOG_ERROR(log, "Status check failed. No Bins folder found.");
    return;
  }
  auto cache_dir_of = [](const std::string& elf) { return *Path::join(Path::dirname(elf), {".cache/"}); };
  // The project cache is the one inside Bins, whatever the listing names first (an S3
  // listing gives the sub-directories before the files).
  std::string cache_dir = *Path::join(drisket::as_path(*_bins), {".cache/"});
  // Checked in this order; the first one missing ends the check.
  const std::pair<std::string, const char*> expected[] = {
      {cache_dir, "No cache found"},
      {*Path::join(cache_dir, {"cfg/"}), "No control-flow-graphs cache found"},
      {*Path::join(cache_dir, {"vorrel/"}), "No vorrel cache found"}};
  for (const auto& [dir, missing] : expected)
    if (!Path::exists(dir)) {
      PELLAM_LOG_ERROR(log, "Status check failed. {}. Expected loc: {}", missing, dir);
      return;
    }
  // The cache run names its files after the configuration's architecture; ask alike.
  std::string architecture = arch.arch;
  std::vector<std::vector<std::string>> errs;
  {
    detail::TempDirectory temp;
    for (const auto& elf : bins) {
      if (elf.ends_with(".debug")) continue;
      std::string base = support::posixpath::basename(elf);
      std::string copy = support::posixpath::join(temp.path, {base});
      drisket::copy_file(elf, copy, log);
      if (!utility::get_elf_info(copy).first) continue;
      std::string cfg_name = utility::gen_cfg_file(copy);
      std::string vorrel_name = utility::gen_vorrel_file(copy, architecture, false);
      // Where the cache run left this ELF's files: the ".cache/" beside it when that
      // directory exists, else the package's cache root, as the trace-data processor chooses.
      std::string own = cache_dir_of(elf);
      if (!Path::is_dir(own)) own = utility::get_cache_dir(copy);
      std::string own_cfg = *Path::join(own, {"cfg/"});
      std::string own_vorrel = *Path::join(own, {"vorrel/"});
      // Our own CFG recovery keeps no graph file; its completed-run marker stands for it.
      bool cfg = Path::exists(*Path::join(own_cfg, {cfg_name})) ||
                 Path::exists(*Path::join(own_vorrel, {vorrel_name + ".done"}));
      bool sym = Path::exists(*Path::join(own_vorrel, {vorrel_name + ".sym"}));
      bool var = Path::exists(*Path::join(own_vorrel, {vorrel_name + ".var"}));
      // The cache run asks for the symbol map alone (no full analysis), so no variable file
      // comes of it: its column says whether one is there, the verdict does not wait for it.
      if (!cfg || !sym) errs.push_back({support::utf8_backslashreplace(elf), py_bool(cfg), py_bool(sym), py_bool(var)});
      std::error_code ec;
      std::filesystem::remove(copy, ec);
    }
  }
  if (!errs.empty())
    PELLAM_LOG_INFO(log, "Status: x");
  else
    PELLAM_LOG_INFO(log, "Status: {}", CHECK_MARK);
  std::vector<std::vector<std::string>> rows{{"elf", "cfg", "sym", "var"}};
  rows.insert(rows.end(), errs.begin(), errs.end());
  write_csv(*Path::join(drisket::as_path(*_bins), {"status.csv"}), rows);
}

// ---------------------------------------------------------------------------- processing

void ParseDataProcessor::check_status() {
  auto log = logger();
  bool no_batches = false;
  auto start = _start(true, no_batches);
  if (!start) return;
  const auto& [tbd, configs] = *start;
  std::string base =
      _output ? (std::holds_alternative<drisket::LocalFile>(*_output) ? std::get<drisket::LocalFile>(*_output).path
                                                                      : *drisket::to_uri(drisket::as_path(*_output)))
              : "";
  if (!Path::exists(base)) {
    PELLAM_LOG_ERROR(log, "Status check failed. Output dir: {} does not exist.", base);
    return;
  }
  // Each batch is counted in its own output directory; a directory is listed once.
  std::map<std::string, std::vector<std::string>> listed;
  auto output_files = [&](const std::string& dir) -> const std::vector<std::string>& {
    auto it = listed.find(dir);
    if (it != listed.end()) return it->second;
    std::vector<std::string> names;
    for (const auto& e : Path::list_files(dir, false, true))
      if (e.name.starts_with("trace32_") && e.name.ends_with(".csv")) names.push_back(e.name);
    return listed.emplace(dir, std::move(names)).first->second;
  };
  // The batches that write into each output directory (several for a CoreSight bundle).
  const std::optional<TraceBundleDetails> bundle(tbd);
  std::map<std::string, size_t> writers;
  for (const auto& batch : tbd.traces)
    if (auto m = _get_config_id_for_trace(configs, bundle, batch))
      ++writers[configs[static_cast<size_t>(*m)].unique_identifier()];
  std::vector<std::vector<std::string>> errs;
  std::string traces = traces_text();
  for (const auto& batch : tbd.traces) {
    if (batch.starts_with("output")) continue;
    std::string batch_path = traces + "/" + batch + "/";
    if (!Path::exists(batch_path)) {
      PELLAM_LOG_WARNING(log, "Provided trace: {} does not exist. Skipping.", batch_path);
      continue;
    }
    auto n = _get_config_id_for_trace(configs, bundle, batch);
    if (!n) {
      PELLAM_LOG_ERROR(log, "Status check failed. Config for trace: {} does not exist.", batch_path);
      return;
    }
    const FlatConfig& c = configs[static_cast<size_t>(*n)];
    bool coresight = c.bundle && c.bundle->coresight;
    std::string trace_dir = coresight ? support::posixpath::join(batch_path, {"cstrace.bin.merged/"}) : batch_path;
    if (!Path::exists(trace_dir)) {
      PELLAM_LOG_ERROR(log, "Status check failed. Traces directory: {} does not exist.", trace_dir);
      return;
    }
    size_t trace_files = 0;
    for (const auto& e : Path::list_files(trace_dir, false, true))
      if (e.name.ends_with(coresight ? ".flag" : ".ad")) ++trace_files;
    // A directory of this batch alone holds only its tables; in one shared by several batches
    // (CoreSight) a table names its batch between underscores.
    std::string key = "_" + batch + "_";
    bool shared = writers[c.unique_identifier()] > 1;
    size_t processed = 0;
    for (const auto& name : output_files(*Path::join(base, {c.unique_identifier()})))
      if (!shared || name.find(key) != std::string::npos) ++processed;
    if (trace_files != processed)
      errs.push_back(
          {batch_path, std::to_string(static_cast<long long>(trace_files) - static_cast<long long>(processed))});
  }
  // A mismatching batch is a failure whatever the totals of all batches say.
  if (!errs.empty())
    PELLAM_LOG_INFO(log, "Status: x");
  else
    PELLAM_LOG_INFO(log, "Status: {}", CHECK_MARK);
  std::vector<std::vector<std::string>> rows{{"trace", "diff"}};
  for (const auto& e : errs) {
    rows.push_back(e);
    PELLAM_LOG_DEBUG(log, "Diff: {}. Trace: {}", e[1], e[0]);
  }
  write_csv(*Path::join(base, {"status.csv"}), rows);
}

}  // namespace pellam::halvern
