// Work directories, the sanity check and the clean-up.
#include <filesystem>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/tresk/tresk.h"

namespace pellam::tresk {
namespace fs = std::filesystem;
using drisket::Path;

namespace {
// What a run writes at the top of its work directory; a clean run removes these, and only
// these, from a work directory that a caller handed in.
bool is_run_artefact(const std::string& name) {
  // "trace32.json_data.csv" is listed by name because it lacks the underscore of the prefix test
  // below. That test accepts "trace32_run1.csv" and its ".csv.key" but leaves "trace32_notes.txt"
  // alone.
  if (name == "elfs" || name == "keys" || name == "tasks" || name == "symbols" || name == "dumps_json" ||
      name == "trace32.json_data.csv")
    return true;
  return name.rfind("trace32_", 0) == 0 && (name.ends_with(".csv") || name.ends_with(".csv.key"));
}
}  // namespace

// Only forms the path. Whoever uses a subdirectory has to create it.
std::string TraceDataProcessor::_get_temp_dir(const std::string& subdir) const {
  if (subdir.empty()) return _temp_path;
  return (fs::path(_temp_path) / subdir).string();
}

void TraceDataProcessor::prepare_work_directory() {
  // Runs before anything is downloaded into the directory, so that a clean run never
  // removes what its own constructor fetched.
  std::error_code ec;
  if (!fs::is_directory(_temp_path, ec)) {
    fs::create_directories(_temp_path);
    // Tells cleanup that the whole directory belongs to this run. No names need recording then,
    // hence the early return.
    temp_created_ = true;
    return;
  }
  if (_clean)
    for (const auto& e : fs::directory_iterator(_temp_path))
      if (is_run_artefact(e.path().filename().string())) fs::remove_all(e.path());
  // Recorded after the clean step, so outputs removed above and made again don't count as
  // preexisting. Without a clean run, earlier outputs are recorded here and cleanup leaves them in
  // place.
  for (const auto& e : fs::directory_iterator(_temp_path)) temp_preexisting_.insert(e.path().filename().string());
}

void TraceDataProcessor::_create_out_dirs() {
  if (!_out_lite.empty()) Path::makedirs(_out_lite);
  if (!_out_full.empty()) Path::makedirs(_out_full);
}

// Directories that already exist are kept with their contents, which lets a later run find the
// ELFs it can reuse.
void TraceDataProcessor::_create_temp_dirs() {
  for (const auto& d : {_get_elfs_temp_dir(), _get_tasks_temp_dir(), _get_symbols_temp_dir()})
    fs::create_directories(d);
}

void TraceDataProcessor::_recreate_directory(const std::string& directory) {
  if (Path::is_dir(directory)) Path::rmtree(directory);
  Path::makedirs(directory);
}

void TraceDataProcessor::_ensure_file_exists(const std::string& filename) {
  if (!Path::is_file(filename)) throw std::invalid_argument("file not found: " + filename);
}
// Tests that the setting is empty. The file system isn't consulted, so even a name of a file that
// doesn't exist throws.
void TraceDataProcessor::_ensure_no_file(const std::string& filename) {
  if (!filename.empty()) throw std::invalid_argument("unexpected file set: " + filename);
}
void TraceDataProcessor::_ensure_directory_exists(const std::string& dir_uri) {
  if (!Path::is_dir(dir_uri)) throw std::invalid_argument("directory not found: " + dir_uri);
}
void TraceDataProcessor::_ensure_no_directory(const std::string& directory) {
  if (!directory.empty()) throw std::invalid_argument("unexpected directory set: " + directory);
}

// Checks the settings against each other and against the file system. Task information comes from
// one source: a task map directory, or the three dump files together, and giving both throws.
void TraceDataProcessor::_do_sanity_check() {
  const auto& pm = _config.proc_map;
  if (_process_traces && _out_lite.empty() && _out_full.empty()) throw std::invalid_argument("no output directory set");
  if (_process_traces) {
    // A coresight trace has to be a directory, any other trace a file.
    if (_config.coresight_trace)
      _ensure_directory_exists(_trace_file);
    else
      _ensure_file_exists(_trace_file);
  }
  auto no_dumps = [&] {
    _ensure_no_file(pm.target_tasks_file);
    _ensure_no_file(pm.target_pmap_file);
    _ensure_no_file(pm.target_mappings_file);
  };
  // These modes refuse the three dump files. A configured task map directory isn't checked in this
  // branch.
  if (_config.coresight_trace || _config.baremetal_trace) {
    no_dumps();
  } else if (!pm.task_maps_directory.empty()) {
    no_dumps();
    _ensure_directory_exists(pm.task_maps_directory);
  } else {
    _ensure_file_exists(pm.target_tasks_file);
    _ensure_file_exists(pm.target_pmap_file);
    _ensure_file_exists(pm.target_mappings_file);
  }
  for (const auto& d : pm.elf_dirs) _ensure_directory_exists(d);
  PELLAM_LOG_INFO(logger(), "sanity check: passed");
}

// A second call skips the directory step, because _keep_temp is reset after the first. If a
// removal throws, the reset isn't reached and the members keep their values, so the call can be
// repeated.
void TraceDataProcessor::cleanup() {
  if (_keep_temp.has_value()) {
    if (!*_keep_temp && !_temp_path.empty()) {
      std::error_code ec;
      if (temp_created_) {
        if (fs::is_directory(_temp_path, ec)) fs::remove_all(_temp_path);
      } else if (fs::is_directory(_temp_path, ec)) {
        // In a directory that existed before, only top-level names absent from the recorded set
        // are removed. New files inside a recorded subdirectory therefore stay.
        for (const auto& e : fs::directory_iterator(_temp_path))
          if (!temp_preexisting_.count(e.path().filename().string())) fs::remove_all(e.path());
      }
    }
    _keep_temp.reset();
  }
  _config = Config{};
  _trace_file.clear();
  _trace_name.clear();
  // Cleared after the removal above, which still needs the path.
  _temp_path.clear();
  _out_full.clear();
  _out_lite.clear();
  _elf_infos = {};
  _counted_messages.clear();
  counted_index_.clear();
  _process_result = {};
  _asm_ins_cache.clear();
  _asm_cache.reset();
  alive_ = false;
}

}  // namespace pellam::tresk
