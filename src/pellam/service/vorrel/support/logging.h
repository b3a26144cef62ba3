#pragma once
// Logging set-up shared by every module and program: named spdlog loggers that behave like
// Python's logging hierarchy (a logger without its own level follows the root threshold,
// WARNING until configured), one stderr handler, and record formats written in Python's
// "%(field)s" notation so that programs state their line format exactly as documented.
//
//   configure_logging(LOG_FORMAT_FUNC_LINE);               // root stays at WARNING
//   auto log = get_logger("vorrel");
//   set_logger_level("vorrel", "debug");                   // any letter case
//   PELLAM_LOG_INFO(log, "vorrel done in {} seconds", s);   // fills funcName and lineno
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/formatter.h>
#include <spdlog/spdlog.h>

namespace pellam::support {

using LoggerPtr = std::shared_ptr<spdlog::logger>;

// Record formats the programs use.
inline constexpr const char* LOG_FORMAT_BASIC = "%(asctime)s.%(msecs)03d | %(levelname).1s | %(message)s";
inline constexpr const char* LOG_FORMAT_FUNC_LINE =
    "%(asctime)s.%(msecs)03d | %(levelname).1s | %(funcName)s | %(lineno)d | %(message)s";
inline constexpr const char* LOG_FORMAT_NAMED = "%(asctime)s.%(msecs)03d | %(name)-7s | %(levelname).1s | %(message)s";
inline constexpr const char* LOG_FORMAT_NAMED_FUNC =
    "%(asctime)s.%(msecs)03d | %(name)-7s | %(levelname).1s | %(funcName)s | %(message)s";
inline constexpr const char* LOG_FORMAT_FULL =
    "%(asctime)s.%(msecs)03d | %(name)-7s | %(process)d | %(levelname).1s | "
    "%(funcName)s:%(lineno)d  | %(message)s";
inline constexpr const char* LOG_DATE_FORMAT = "%H:%M:%S";

// Level from its name in any letter case: DEBUG, INFO, WARNING, ERROR, CRITICAL.
// Throws std::invalid_argument("invalid log level: 'x' (choose from 'DEBUG', ...)").
spdlog::level::level_enum level_from_name(const std::string& name);
// Python logging's level numbers (DEBUG 10 ... CRITICAL 50, trace 5) and back; a number
// of 0 (NOTSET) reads as Python's default threshold, WARNING.
int python_level_number(spdlog::level::level_enum level);
spdlog::level::level_enum level_from_python_number(int level);
// The names the level parser accepts, in order of severity.
const std::vector<std::string>& level_names();
// Python's name of a level ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL").
std::string level_name(spdlog::level::level_enum level);

// The named logger, created on first use (thread-safe); the same object afterwards.
LoggerPtr get_logger(const std::string& name);

// Gives a logger its own level. A logger without one follows its nearest dotted ancestor
// with a level ("angr" for "angr.analyses.cfg"), else the root threshold.
void set_logger_level(const std::string& name, spdlog::level::level_enum level);
void set_logger_level(const std::string& name, const std::string& level_name);
// Makes the logger follow the root threshold again.
void reset_logger_level(const std::string& name);

// Replaces the output configuration, like logging.basicConfig(force=True): every logger
// writes to stderr in `format` (Python %-style fields: asctime, msecs, levelname, name,
// process, funcName, lineno, filename, thread, message; with width, '-' and precision) and
// the time format `datefmt` (strftime). root_level, when given, sets the root threshold;
// otherwise it stays as it was (WARNING by default). Throws std::invalid_argument for an
// unknown field or level.
void configure_logging(const std::string& format = LOG_FORMAT_BASIC, const std::string& datefmt = LOG_DATE_FORMAT,
                       std::optional<std::string> root_level = std::nullopt);
void set_root_level(spdlog::level::level_enum level);
spdlog::level::level_enum root_level();

// Redirects all log output to a file (tests); nullptr restores stderr.
void set_log_stream(std::FILE* stream);

// Formatter that renders a Python logging format; usable on any spdlog sink.
class PythonFormatter : public spdlog::formatter {
 public:
  PythonFormatter(std::string format, std::string datefmt);
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

  // One piece of the format: literal text (key empty) or a %(key) field.
  struct Field {
    std::string literal;
    std::string key;
    bool left = false;
    bool zero = false;
    int width = 0;
    int precision = -1;
    char conv = 's';
  };

 private:
  std::string format_;
  std::string datefmt_;
  std::vector<Field> fields_;
};

// A module's logger, swappable while other threads log through it. Until set, it is
// get_logger(default_name).
class LoggerHolder {
 public:
  explicit LoggerHolder(std::string default_name) : default_name_(std::move(default_name)) {}
  LoggerPtr get() const;
  void set(LoggerPtr logger);
  LoggerPtr operator->() const { return get(); }

 private:
  std::string default_name_;
  // A mutex rather than std::atomic<shared_ptr>: GCC 12's lock bit is invisible to TSan.
  mutable std::mutex mu_;
  mutable LoggerPtr logger_;
};

// Counts repeated messages instead of logging each one; flush() logs every message once at
// warning level as "%6d: message", most frequent first (ties keep first-seen order), then
// forgets them. Thread-safe.
class CountedMessages {
 public:
  void add(const std::string& message);
  void flush(spdlog::logger& logger);
  // (message, count) in flush order.
  std::vector<std::pair<std::string, std::size_t>> sorted() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::size_t> index_;  // message -> position in entries_
  std::vector<std::pair<std::string, std::size_t>> entries_;
};

// A warning a walk may give once per item of a list that a damaged file makes as long as it
// likes (one per 4-byte unit of a .debug_info of zeros): the first is logged as it comes,
// the others only counted, and the walk ends with one line that gives their number.
//
//   if (unreadable.first(cu_offset)) PELLAM_LOG_WARNING(log, "CU at {:#x}: unreadable", cu_offset);
//   ...
//   if (unreadable.more()) PELLAM_LOG_WARNING(log, "the same for {} more CUs, the last at {:#x}",
//                                             unreadable.more(), unreadable.last());
class RepeatedWarning {
 public:
  // Counts one more at `where`; true for the first, which the caller logs.
  bool first(std::uint64_t where) {
    last_ = where;
    return ++seen_ == 1;
  }
  // How many came after the first, and where the last of them was.
  std::uint64_t more() const { return seen_ > 1 ? seen_ - 1 : 0; }
  std::uint64_t last() const { return last_; }

 private:
  std::uint64_t seen_ = 0, last_ = 0;
};

// Log calls kept for later (keep) or passed straight on: work done on a worker thread keeps
// its lines, and the merge replays them in the fixed order, so a parallel run logs what a
// serial one does. PELLAM_LOG_* accept it in place of a logger.
class LogRecords {
 public:
  explicit LogRecords(LoggerPtr real, bool keep = true) : real_(std::move(real)), keep_(keep) {}

  template <class... A>
  void log(spdlog::source_loc loc, spdlog::level::level_enum level, fmt::format_string<A...> f, A&&... args) {
    if (!real_->should_log(level)) return;
    std::string text = fmt::format(f, std::forward<A>(args)...);
    if (keep_)
      records_.push_back({loc, level, std::move(text)});
    else
      real_->log(loc, level, spdlog::string_view_t(text));
  }
  spdlog::level::level_enum level() const { return real_->level(); }
  void replay() {
    for (const auto& r : records_) real_->log(r.loc, r.level, spdlog::string_view_t(r.text));
    records_.clear();
  }

 private:
  struct Record {
    spdlog::source_loc loc;
    spdlog::level::level_enum level;
    std::string text;
  };
  LoggerPtr real_;
  bool keep_;
  std::vector<Record> records_;
};

}  // namespace pellam::support

// Logging calls that record the calling function and line (for %(funcName)s / %(lineno)d).
#define PELLAM_LOG(logger, level, ...) \
  (logger)->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, __VA_ARGS__)
#define PELLAM_LOG_DEBUG(logger, ...) PELLAM_LOG(logger, spdlog::level::debug, __VA_ARGS__)
#define PELLAM_LOG_INFO(logger, ...) PELLAM_LOG(logger, spdlog::level::info, __VA_ARGS__)
#define PELLAM_LOG_WARNING(logger, ...) PELLAM_LOG(logger, spdlog::level::warn, __VA_ARGS__)
#define PELLAM_LOG_ERROR(logger, ...) PELLAM_LOG(logger, spdlog::level::err, __VA_ARGS__)
#define PELLAM_LOG_CRITICAL(logger, ...) PELLAM_LOG(logger, spdlog::level::critical, __VA_ARGS__)
