#pragma once
// Bridges spdlog records to a Python logging.Logger for the extension modules.
#include <pybind11/pybind11.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace pellam::support::py {

// Forwards records to a Python logging.Logger; the GIL serialises the calls.
class PythonLoggerSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit PythonLoggerSink(pybind11::object logger) : logger_(std::move(logger)) {}
  ~PythonLoggerSink() override {
    pybind11::gil_scoped_acquire gil;
    logger_ = pybind11::object();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    int level = 50;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: level = 10; break;
      case spdlog::level::info: level = 20; break;
      case spdlog::level::warn: level = 30; break;
      case spdlog::level::err: level = 40; break;
      default: break;
    }
    std::string text(msg.payload.data(), msg.payload.size());
    pybind11::gil_scoped_acquire gil;
    try {
      logger_.attr("log")(level, "%s", text);
    } catch (pybind11::error_already_set&) {
      // a failing Python handler must not break the work being logged
    }
  }
  void flush_() override {}

 private:
  pybind11::object logger_;
};

// A logger passing every record to the Python logger obj; None gives nullptr (log nothing).
inline std::shared_ptr<spdlog::logger> wrap_python_logger(const pybind11::object& obj, const std::string& name) {
  if (obj.is_none()) return nullptr;
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<PythonLoggerSink>(obj));
  logger->set_level(spdlog::level::trace);
  return logger;
}

}  // namespace pellam::support::py
