/*
 * Exercises replacing the shared module logger while four threads fetch and use it, then checks
 * which logger is in force afterwards.
 */
#include "pellam/service/vorrel/vorrel/core/logger.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <atomic>
#include <thread>

using namespace pellam::vorrel;

// Workers keep logging while the module logger is replaced under them.
TEST(ModuleLogger, ReplacedWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      while (!stop) logger()->debug("working {}", 1);
    });
  for (int i = 0; i < 2000; ++i) {
    auto l = std::make_shared<spdlog::logger>("swap" + std::to_string(i % 3),
                                              std::make_shared<spdlog::sinks::null_sink_mt>());
    l->set_level(spdlog::level::trace);
    set_logger(l);
  }
  // The workers loop until this flag is set, so it has to come before the joins.
  stop = true;
  for (auto& w : workers) w.join();
  auto last = std::make_shared<spdlog::logger>("last", std::make_shared<spdlog::sinks::null_sink_mt>());
  set_logger(last);
  EXPECT_EQ(logger(), last);
  // Null selects a logger named "vorrel", so logger() can still be dereferenced afterwards.
  set_logger(nullptr);
  EXPECT_EQ(logger()->name(), "vorrel");
}
