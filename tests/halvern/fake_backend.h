#pragma once
// A batch runner that runs nothing: every call is recorded as one JSON line in
// $HALVERN_FAKE_RECORD (all processes of a run append to it); a row whose trace is named in
// $HALVERN_FAKE_FAIL (comma list) fails, one named in $HALVERN_FAKE_CRASH kills its process, one named in
// $HALVERN_FAKE_INTERRUPT interrupts the program that started it;
// a processing call writes trace32_<trace>_<n>.csv for each trace file of the row. Scanning is
// the real scanner's.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "pellam/service/vorrel/halvern/halvern.h"

namespace pellam::halvern::fake {

inline bool listed(const char* env, const std::string& name) {
  const char* v = std::getenv(env);
  if (!v) return false;
  std::string list = std::string(",") + v + ",";
  return list.find("," + name + ",") != std::string::npos;
}

class FakeBackend : public Backend {
 public:
  Configs scan_project(const std::shared_ptr<wendrel::Project>& project, bool show_all,
                       const wendrel::TraceSelection& include_traces) override {
    record({{"call", "scan_project"},
            {"path", project->path},
            {"show_all", show_all},
            {"include_traces", include_traces ? nlohmann::json(*include_traces) : nlohmann::json(nullptr)}});
    return wendrel::scan_project(show_all, project, std::nullopt, include_traces);
  }

  void process_configurations(const Configs& configs, const std::vector<int64_t>& numbers,
                              const wendrel::BatchOptions& o) override {
    std::string trace;
    for (auto n : numbers)
      if (configs.at(static_cast<size_t>(n)).trace) trace = configs.at(static_cast<size_t>(n)).trace->name;
    record({{"call", "process_configurations"},
            {"config_numbers", numbers},
            {"trace", trace},
            {"tornel", o.tornel},
            {"output", o.output},
            {"filter_functions", o.filter_functions},
            {"analyse", o.analyse},
            {"keep_temp", o.keep_temp},
            {"temp_dir", o.temp_dir},
            {"clean", o.clean},
            {"recache", o.recache},
            {"recache_lite", o.recache_lite},
            {"process_traces", o.process_traces},
            {"raise_exception", o.raise_exception},
            {"include_elfs", o.include_elfs},
            {"pid", ::getpid()}});
    if (o.process_traces && listed("HALVERN_FAKE_CRASH", trace)) std::raise(SIGKILL);
    // As a user's Ctrl-C reaches the program, while this worker still runs.
    if (o.process_traces && listed("HALVERN_FAKE_INTERRUPT", trace)) ::kill(::getppid(), SIGINT);
    if (o.process_traces && listed("HALVERN_FAKE_FAIL", trace)) throw std::runtime_error("fake failure of " + trace);
    if (!o.process_traces || o.output.empty()) return;
    for (auto n : numbers) {
      const auto& c = configs.at(static_cast<size_t>(n));
      std::filesystem::path dir = std::filesystem::path(o.output) / c.unique_identifier();
      std::filesystem::create_directories(dir);
      size_t files = c.trace ? c.trace->files.size() : 0;
      for (size_t i = 0; i < files; ++i)
        std::ofstream(dir / ("trace32_" + trace + "_" + std::to_string(i) + ".csv")) << "a,b\r\n";
    }
  }

 private:
  static void record(const nlohmann::json& j) {
    const char* file = std::getenv("HALVERN_FAKE_RECORD");
    if (!file) return;
    std::ofstream(file, std::ios::app) << j.dump() << "\n";
  }
};

}  // namespace pellam::halvern::fake
