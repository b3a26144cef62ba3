/*
 * Keeps one process-wide logger holder in a function-local static, built on first use, so static
 * initialisation order across source files does not matter.
 */
#include "pellam/service/vorrel/vorrel/core/logger.h"

#include "pellam/service/vorrel/support/logging.h"

namespace pellam::vorrel {
namespace {
support::LoggerHolder& holder() {
  static support::LoggerHolder h("vorrel");
  return h;
}
}  // namespace

std::shared_ptr<spdlog::logger> logger() { return holder().get(); }

void set_logger(std::shared_ptr<spdlog::logger> new_logger) { holder().set(std::move(new_logger)); }

}  // namespace pellam::vorrel
