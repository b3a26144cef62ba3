#pragma once
// Shared inside the data provider: record serialisation for worker tasks, the process pool,
// and small text helpers.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pellam/service/vorrel/halvern/halvern.h"

namespace pellam::halvern::detail {

using nlohmann::json;

// Configuration rows as a worker receives them: each record once, rows by record index, so
// the rows of one bundle share its records again on the other side.
json configs_to_json(const Configs& configs);
Configs configs_from_json(const json& j);
json file_to_json(const std::optional<drisket::File>& f);
std::optional<drisket::File> file_from_json(const json& j);

// "Root    : /data" (label padded to 8).
std::string detail_line(const std::string& label, const std::string& value);
// The "Root", "Project", "Version" and "Arch" lines of a run, at info level.
void log_project_lines(const support::LoggerPtr& log, const std::string& root, const std::string& project,
                       const std::string& version, const std::string& architecture);

// A project location split into its directory names: a local path normalised, an S3 one as
// its URI; trailing separators dropped.
struct SplitLocation {
  std::vector<std::string> parts;
  std::string sep;
  // The first n parts joined again (the root in front of a project).
  std::string joined(size_t n) const;
};
SplitLocation split_location(const drisket::File& location);

// The layouts the two commands expect, as their help and their errors name them.
inline constexpr const char* BINS_LAYOUT = "ROOT/PROJECT/VERSION/ARCHITECTURE/Bins";
inline constexpr const char* TRACES_LAYOUT = "ROOT/PROJECT/VERSION/ARCHITECTURE/Data/BUNDLE/traces";

// A location of the wrong shape: the reason, then the layout expected and the location given.
std::string layout_error(const std::string& reason, const char* layout, const SplitLocation& given);

// The batch runner's options of a processing call; the cache driver sets its own.
wendrel::BatchOptions trace_batch_options(const std::string& tornel, const std::string& output_dir,
                                          const std::string& temp_dir, bool clean);
std::string text_of(const drisket::File& f);
// Splits at every ','; empty text gives no piece, other pieces stay as written.
std::vector<std::string> split_commas(const std::string& text);

// A fresh local directory in the system's temporary place; removed by the destructor.
struct TempDirectory {
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  void remove();
  std::string path;
};

// One worker process per task, at most `jobs` at a time. `labels` name the tasks in reports.
// Throws ValueError when jobs < 1, as no pool can be made.
PoolSummary run_pool(const std::vector<json>& tasks, const std::vector<std::string>& labels, int64_t jobs,
                     const support::LoggerPtr& log);

// The worker side: runs the task in the file; 0 done, 1 failed (logged), 4 unreadable task.
int run_worker(const std::string& task_file);

// Moves a directory into `target` keeping its name: rename, else copy and remove (another
// file system). Throws when `target` already holds that name.
void move_directory(const std::string& src, const std::string& target);

}  // namespace pellam::halvern::detail
