// A worker process: one task read from its file, logging of its own, nothing shared.
#include <exception>
#include <fstream>
#include <iostream>

#include "pellam/service/vorrel/halvern/internal.h"

namespace pellam::halvern::detail {

namespace {

// Null becomes no value; a JSON value that is neither null nor text throws, which run_worker
// answers with 4.
std::optional<std::string> opt_text(const json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<std::string>();
}

// Text a constructor can take: a local file's path as it stands, another kind of location as its
// URI, no location as empty text.
std::string location_text(const std::optional<drisket::File>& f) {
  if (!f) return "";
  if (auto* l = std::get_if<drisket::LocalFile>(&*f)) return l->path;
  return *drisket::to_uri(drisket::as_path(*f));
}

}  // namespace

int run_worker(const std::string& task_file) {
  json task;
  try {
    std::ifstream in(task_file, std::ios::binary);
    // A file that could not be opened reads as empty input, which parse rejects by throwing, so it
    // too ends in 4.
    task = json::parse(in);
  } catch (const std::exception& e) {
    std::cerr << "halvern worker: cannot read task " << task_file << ": " << e.what() << "\n";
    return 4;
  }
  try {
    support::configure_logging(LOG_FORMAT, support::LOG_DATE_FORMAT, "INFO");
    // The task carries the level of the program's own logger, applied over the general INFO.
    support::set_logger_level(LOGGER_NAME, task.at("log").get<std::string>());
    silence_external_loggers();
    Configs configs = configs_from_json(task.at("configs"));
    // A task of another kind is taken as a trace batch; a field missing there makes at() throw and
    // gives 4, not 1.
    if (task.at("kind") == "cache") {
      auto bins = file_from_json(task.at("bins"));
      CacheDataProcessor c(location_text(bins), task.at("full").get<bool>(), task.at("jobs").get<int64_t>(),
                           task.at("include_elfs").get<std::vector<std::string>>());
      // The task's own File replaces what the constructor made from the text.
      c._bins = bins;
      bool ok = c._cache(task.at("version"), task.at("arch"), configs, task.at("config_id").get<int64_t>(),
                         task.at("elfs").get<std::vector<std::string>>());
      return ok ? 0 : 1;
    }
    const json& t = task.at("tools");
    Tools tools{t.at("tornel"), opt_text(t.at("pprocessor")), t.at("pprocessor_py")};
    ParseDataProcessor p(tools, "", task.at("include_traces").get<std::vector<std::string>>(), "", std::nullopt,
                         task.at("jobs").get<int64_t>());
    // The locations are set after construction, straight from the task, and must be in place
    // before _process_traces runs.
    p._traces = file_from_json(task.at("traces"));
    p._output = file_from_json(task.at("output"));
    p._transfer_target = file_from_json(task.at("transfer_target"));
    const json& b = task.at("tbd");
    TraceBundleDetails tbd{b.at("root"),         b.at("project"), b.at("version"),
                           b.at("architecture"), b.at("bundle"),  b.at("traces").get<std::vector<std::string>>()};
    bool ok = p._process_traces(task.at("batch"), tbd, configs, task.at("temp_dir"), task.at("output_dir"));
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "halvern worker: task " << task_file << " is not usable: " << e.what() << "\n";
    return 4;
  }
}

}  // namespace pellam::halvern::detail
