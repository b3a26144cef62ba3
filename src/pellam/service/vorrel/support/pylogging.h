#pragma once
// Bridges spdlog records to a Python logging.Logger for the extension modules.
#include <pybind11/pybind11.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "pellam/service/vorrel/support/logging.h"

namespace pellam::support::py {

// Hands every record to a Python logger. Python's logging does its own locking, so the
// sink takes no lock of its own: a lock held while waiting for the GIL could deadlock
// against a thread that holds the GIL and logs.
class PythonLoggerSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit PythonLoggerSink(pybind11::handle logger) : logger_(logger.ptr()) { Py_INCREF(logger_); }
  ~PythonLoggerSink() override {
    if (Py_IsInitialized() && !_Py_IsFinalizing()) {
      pybind11::gil_scoped_acquire gil;
      Py_DECREF(logger_);
    }  // else the interpreter is gone and so is the object
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
    pybind11::gil_scoped_acquire gil;
    try {
      pybind11::handle logger(logger_);
      int level = python_level_number(msg.level);
      if (!logger.attr("isEnabledFor")(level).cast<bool>()) return;
      std::string text(msg.payload.data(), msg.payload.size());
      const char* file = msg.source.filename ? msg.source.filename : "(unknown file)";
      const char* func = msg.source.funcname ? msg.source.funcname : "(unknown function)";
      pybind11::object record = logger.attr("makeRecord")(logger.attr("name"), level, file, msg.source.line, text,
                                                          pybind11::tuple(), pybind11::none(), func);
      logger.attr("handle")(record);
    } catch (pybind11::error_already_set& e) {
      if (e.matches(PyExc_KeyboardInterrupt)) {
        // Ctrl-C landed while a handler ran: ask again, so the long call's own check sees it.
        PyErr_SetInterrupt();
        return;
      }
      // A failing handler must not end the analysis; Python reports it the usual way.
      e.discard_as_unraisable("log forwarding");
    }
  }
  void flush_() override {}

 private:
  PyObject* logger_;
};

// A logger passing every record to the Python logger obj; None gives nullptr (log nothing).
inline std::shared_ptr<spdlog::logger> wrap_python_logger(const pybind11::object& obj, const std::string& name) {
  if (obj.is_none()) return nullptr;
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<PythonLoggerSink>(obj));
  logger->set_level(spdlog::level::trace);
  return logger;
}

// A logger named as the Python logger, at its effective level, passing records to it.
inline std::shared_ptr<spdlog::logger> forwarding_logger(pybind11::handle py_logger) {
  auto log = std::make_shared<spdlog::logger>(py_logger.attr("name").cast<std::string>(),
                                              std::make_shared<PythonLoggerSink>(py_logger));
  log->set_level(level_from_python_number(py_logger.attr("getEffectiveLevel")().cast<int>()));
  log->flush_on(spdlog::level::trace);
  return log;
}

}  // namespace pellam::support::py
