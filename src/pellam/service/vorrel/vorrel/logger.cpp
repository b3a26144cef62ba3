#include "pellam/service/vorrel/vorrel/logger.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>

namespace pellam::vorrel {
namespace {

std::shared_ptr<spdlog::logger> default_logger() {
  static const std::shared_ptr<spdlog::logger> fallback = [] {
    if (auto registered = spdlog::get("vorrel")) return registered;
    // Not registered: building an ElfFileInfo directly from another module may log
    // before any entry point has set up logging; those lines go to stderr.
    auto made = std::make_shared<spdlog::logger>("vorrel", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    made->set_level(spdlog::level::warn);
    return made;
  }();
  return fallback;
}

std::atomic<std::shared_ptr<spdlog::logger>>& current() {
  static std::atomic<std::shared_ptr<spdlog::logger>> holder;
  return holder;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  if (auto installed = current().load()) return installed;
  return default_logger();
}

void set_logger(std::shared_ptr<spdlog::logger> new_logger) { current().store(std::move(new_logger)); }

}  // namespace pellam::vorrel
