/*
 * Sends the records of named loggers to one shared sink, which renders them from a Python %-style
 * format and writes them to stderr or a chosen stream. A registry created on first use holds the
 * loggers and the root threshold under a mutex, and works out every logger's effective level again
 * after a change. A record passes its logger's level, then the sink's, and is stamped and written
 * at once, or set aside while a KeepThreadLog is in force on its thread. The remaining code names
 * exceptions as Python would, shortens quoted text and counts repeated messages.
 */
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/kept_log.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/python_errors.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/support/text.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

namespace pellam::support {

namespace {

// The calling thread's records while a KeepThreadLog is in force on it.
thread_local std::vector<spdlog::details::log_msg_buffer>* kept_here = nullptr;

// The one handler: writes formatted records to stderr (or a stream chosen by tests).
class StreamSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes the mutex that base_sink holds around sink_it_, so the stream cannot change in the
  // middle of a record. The previous stream is not closed; it stays the caller's.
  void set_stream(std::FILE* f) {
    std::lock_guard<std::mutex> lock(this->mutex_);
    stream_ = f;
  }
  // Holds the lock for the whole batch, so no other thread's record lands between the kept ones.
  // It writes directly instead of going through log(), so a KeepThreadLog in force on the
  // replaying thread does not catch the lines again.
  void write_kept(const std::vector<spdlog::details::log_msg_buffer>& records) {
    std::lock_guard<std::mutex> lock(this->mutex_);
    for (const auto& record : records) write_stamped(record);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (kept_here) {
      // A log_msg only views its text and logger name; the buffer type copies both, so the record
      // can outlive the logging call.
      kept_here->emplace_back(msg);
      return;
    }
    write_stamped(msg);
  }
  void flush_() override { std::fflush(stream_ ? stream_ : stderr); }

 private:
  // A record's time is the time it is written, under the lock: records of several threads,
  // and kept ones written late, appear in the order of their times.
  void write_stamped(const spdlog::details::log_msg& msg) {
    spdlog::details::log_msg stamped = msg;
    // The system clock can step back. If the last record was stamped 12:00:05 and the clock now
    // says 12:00:03, this one gets 12:00:05 too, so times in the log do not decrease.
    stamped.time = std::max(spdlog::log_clock::now(), last_time_);
    last_time_ = stamped.time;
    spdlog::memory_buf_t buf;
    this->formatter_->format(stamped, buf);
    write(buf.data(), buf.size());
  }
  void write(const char* text, size_t size) {
    std::FILE* f = stream_ ? stream_ : stderr;
    std::fwrite(text, 1, size, f);
    std::fflush(f);
  }

  std::FILE* stream_ = nullptr;
  spdlog::log_clock::time_point last_time_{};
};

// The members do not lock mu themselves; the functions that read or change loggers or root hold it
// around them. The sink pointer is set once in the constructor, and the sink has a mutex of its
// own.
struct Registry {
  std::mutex mu;
  std::shared_ptr<StreamSink> sink;
  spdlog::level::level_enum root = spdlog::level::warn;
  struct Entry {
    LoggerPtr logger;
    // Empty means the level is inherited, as effective() works it out.
    std::optional<spdlog::level::level_enum> level;
  };
  std::unordered_map<std::string, Entry> loggers;

  Registry() : sink(std::make_shared<StreamSink>()) {
    // Until logging is configured, only warnings and above show, as bare messages.
    sink->set_formatter(std::make_unique<PythonFormatter>("%(message)s", ""));
    // A record has to pass this level as well as its logger's, so even a logger set to debug shows
    // only warnings and above until configure_logging lowers it.
    sink->set_level(spdlog::level::warn);
  }

  // Finds or creates the logger. A new one inherits at once: "a.b" first requested after "a" was
  // set to debug starts at debug. The reference stays valid when further loggers are added,
  // because an unordered_map does not move its elements on a rehash.
  Entry& entry(const std::string& name) {
    auto it = loggers.find(name);
    if (it != loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->flush_on(spdlog::level::trace);
    Entry& e = loggers.emplace(name, Entry{logger, std::nullopt}).first->second;
    logger->set_level(effective(name));
    return e;
  }

  // As in Python's hierarchy: the logger's own level, else that of its nearest dotted
  // ancestor ("a.b" for "a.b.c") that has one, else the root threshold.
  spdlog::level::level_enum effective(std::string name) const {
    // For "a.b.c" this tries "a.b.c", "a.b" and "a", then falls back to root. An ancestor that was
    // never created, or has no level of its own, is passed over.
    while (true) {
      auto it = loggers.find(name);
      if (it != loggers.end() && it->second.level) return *it->second.level;
      auto dot = name.rfind('.');
      if (dot == std::string::npos) return root;
      name.resize(dot);
    }
  }

  // spdlog loggers store a finished level and know nothing of ancestors, so this has to follow
  // each change to an entry's level or to root.
  void refresh() {
    for (auto& [name, e] : loggers) e.logger->set_level(effective(name));
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every static that logs at exit
  return *r;
}

const char* py_level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

}  // namespace

int python_level_number(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return 5;
    case spdlog::level::debug:
      return 10;
    case spdlog::level::info:
      return 20;
    case spdlog::level::warn:
      return 30;
    case spdlog::level::err:
      return 40;
    case spdlog::level::critical:
      return 50;
    // spdlog's off level lands here too, so converting it to a number and back gives warn.
    default:
      return 0;
  }
}

// A number between two levels counts as the next one up: 25 becomes warn, and everything above 40
// critical.
spdlog::level::level_enum level_from_python_number(int level) {
  if (level <= 0) return spdlog::level::warn;
  if (level <= 5) return spdlog::level::trace;
  if (level <= 10) return spdlog::level::debug;
  if (level <= 20) return spdlog::level::info;
  if (level <= 30) return spdlog::level::warn;
  if (level <= 40) return spdlog::level::err;
  return spdlog::level::critical;
}

const std::vector<std::string>& level_names() {
  static const std::vector<std::string> names{"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
  return names;
}

// Only the five full names pass: "Warning" is accepted, while "warn" and "trace" throw. The cast
// to unsigned char is needed because toupper is undefined for negative char values.
spdlog::level::level_enum level_from_name(const std::string& name) {
  std::string up;
  for (char c : name) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "DEBUG") return spdlog::level::debug;
  if (up == "INFO") return spdlog::level::info;
  if (up == "WARNING") return spdlog::level::warn;
  if (up == "ERROR") return spdlog::level::err;
  if (up == "CRITICAL") return spdlog::level::critical;
  std::string choices;
  for (const auto& n : level_names()) choices += (choices.empty() ? "'" : ", '") + n + "'";
  throw std::invalid_argument("invalid log level: '" + name + "' (choose from " + choices + ")");
}

std::string level_name(spdlog::level::level_enum level) { return py_level_name(level); }

LoggerPtr get_logger(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.entry(name).logger;
}

// Creates the logger if necessary, so a level can be set before the first get_logger call. The
// refresh carries it down to descendants without a level of their own.
void set_logger_level(const std::string& name, spdlog::level::level_enum level) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.entry(name).level = level;
  r.refresh();
}

// The name is parsed first, so an invalid one throws before a logger is created or changed.
void set_logger_level(const std::string& name, const std::string& level) {
  set_logger_level(name, level_from_name(level));
}

// The logger then follows its nearest ancestor with a level, and the root threshold only if there
// is none.
void reset_logger_level(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.entry(name).level.reset();
  r.refresh();
}

void set_root_level(spdlog::level::level_enum level) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.root = level;
  r.refresh();
}

spdlog::level::level_enum root_level() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.root;
}

void configure_logging(const std::string& format, const std::string& datefmt, std::optional<std::string> root) {
  // Check everything before changing anything.
  auto formatter = std::make_unique<PythonFormatter>(format, datefmt);
  std::optional<spdlog::level::level_enum> level;
  if (root) level = level_from_name(*root);
  Registry& r = registry();
  r.sink->set_formatter(std::move(formatter));
  // From here on the loggers' own levels alone decide what is written.
  r.sink->set_level(spdlog::level::trace);
  // set_root_level locks the registry's mutex, which is not recursive, so this function must not
  // hold it here.
  if (level) set_root_level(*level);
}

void set_log_stream(std::FILE* stream) { registry().sink->set_stream(stream); }

// Remembers the list that was in force before, so nested scopes on one thread restore each other
// when they end in reverse order. The pointer is per thread: the object must be destroyed on the
// thread that made it, and threads started inside its scope log as usual.
KeepThreadLog::KeepThreadLog(KeptLog& kept) : outer_(kept_here) { kept_here = &kept.lines_; }
KeepThreadLog::~KeepThreadLog() { kept_here = outer_; }

// Defined here because the header only declares log_msg_buffer, and the vector needs the complete
// type to destroy its elements.
KeptLog::KeptLog() = default;
KeptLog::~KeptLog() = default;

// Nothing guards lines_, so the thread that fills it must have finished first. The lines take the
// format and stream in force now, not those from when they were logged.
void KeptLog::replay() {
  registry().sink->write_kept(lines_);
  lines_.clear();
}

// ---------------------------------------------------------------------------------------------
// PythonFormatter

PythonFormatter::PythonFormatter(std::string format, std::string datefmt)
    : format_(std::move(format)), datefmt_(std::move(datefmt)) {
  // Splits the format into fields_ once, so that a bad format fails at set-up and format() only
  // walks the pieces. "%(levelname).1s | " becomes a field with key levelname, precision 1 and
  // conversion 's', followed by the literal " | ".
  static const char* known[] = {"asctime",  "msecs",  "levelname", "levelno",  "name",   "process", "thread",
                                "funcName", "lineno", "filename",  "pathname", "module", "message"};
  std::string lit;
  const std::string& f = format_;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      lit += f[i];
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      lit += '%';
      ++i;
      continue;
    }
    if (i + 1 >= f.size() || f[i + 1] != '(') throw std::invalid_argument("invalid log format: " + f);
    auto close = f.find(')', i + 2);
    if (close == std::string::npos) throw std::invalid_argument("invalid log format: " + f);
    Field fld;
    fld.key = f.substr(i + 2, close - i - 2);
    if (std::find(std::begin(known), std::end(known), fld.key) == std::end(known))
      throw std::invalid_argument("unknown log record field: " + fld.key);
    std::size_t j = close + 1;
    while (j < f.size() && (f[j] == '-' || f[j] == '0' || f[j] == ' ' || f[j] == '+' || f[j] == '#')) {
      if (f[j] == '-') fld.left = true;
      if (f[j] == '0') fld.zero = true;
      ++j;
    }
    while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) fld.width = fld.width * 10 + (f[j++] - '0');
    // A precision of -1 means none was given. A dot without digits means 0, which cuts text to
    // nothing.
    if (j < f.size() && f[j] == '.') {
      ++j;
      fld.precision = 0;
      while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j])))
        fld.precision = fld.precision * 10 + (f[j++] - '0');
    }
    if (j >= f.size() || (f[j] != 's' && f[j] != 'd' && f[j] != 'r'))
      throw std::invalid_argument("invalid log format: " + f);
    fld.conv = f[j];
    // The text gathered so far precedes this field, so it has to be stored first.
    if (!lit.empty()) {
      Field l;
      l.literal = lit;
      fields_.push_back(l);
      lit.clear();
    }
    fields_.push_back(fld);
    // Leaves i on the conversion letter; the loop's increment then steps past it.
    i = j;
  }
  if (!lit.empty()) {
    Field l;
    l.literal = lit;
    fields_.push_back(l);
  }
}

// Parses the stored strings again; they were accepted once, so the format cannot be rejected here.
std::unique_ptr<spdlog::formatter> PythonFormatter::clone() const {
  return std::make_unique<PythonFormatter>(format_, datefmt_);
}

void PythonFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using namespace std::chrono;
  auto since = msg.time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // Only the part below a second: 12.345 s since the epoch gives 345.
  long msecs = static_cast<long>(duration_cast<milliseconds>(since - secs).count());
  for (const Field& f : fields_) {
    if (f.key.empty()) {
      dest.append(f.literal.data(), f.literal.data() + f.literal.size());
      continue;
    }
    bool numeric = false;
    long long num = 0;
    std::string text;
    if (f.key == "asctime") {
      std::time_t t = static_cast<std::time_t>(secs.count());
      std::tm tm{};
      // The reentrant form fills a local tm, where localtime would share a static one between
      // threads.
      localtime_r(&t, &tm);
      char buf[128];
      if (datefmt_.empty()) {
        std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        text = std::string(buf, n) + fmt::format(",{:03d}", msecs);
      } else {
        // strftime returns 0 when the result does not fit the buffer, and the field is then empty.
        std::size_t n = std::strftime(buf, sizeof buf, datefmt_.c_str(), &tm);
        text.assign(buf, n);
      }
    } else if (f.key == "msecs") {
      numeric = true;
      num = msecs;
    } else if (f.key == "levelname") {
      text = py_level_name(msg.level);
    } else if (f.key == "levelno") {
      numeric = true;
      num = python_level_number(msg.level);
    } else if (f.key == "name") {
      text.assign(msg.logger_name.data(), msg.logger_name.size());
    } else if (f.key == "process") {
      numeric = true;
      num = static_cast<long long>(::getpid());
    } else if (f.key == "thread") {
      numeric = true;
      num = static_cast<long long>(msg.thread_id);
    } else if (f.key == "funcName") {
      text = msg.source.funcname ? msg.source.funcname : "(unknown function)";
    } else if (f.key == "lineno") {
      numeric = true;
      num = msg.source.line;
    } else if (f.key == "pathname" || f.key == "filename" || f.key == "module") {
      if (!msg.source.filename) {
        text = f.key == "module" ? "Unknown module" : "(unknown file)";
      } else {
        text = msg.source.filename;
        // For "src/a/log.tar.cpp", filename gives "log.tar.cpp" and module "log.tar", since only
        // the last extension is dropped.
        if (f.key != "pathname") {
          auto slash = text.find_last_of('/');
          if (slash != std::string::npos) text = text.substr(slash + 1);
          if (f.key == "module") {
            auto dot = text.find_last_of('.');
            if (dot != std::string::npos) text = text.substr(0, dot);
          }
        }
      }
    } else {  // message
      text = escape_controls(std::string_view(msg.payload.data(), msg.payload.size()));
    }
    // Precision pads the digits with zeros, and the '0' flag fills the width between sign and
    // digits: 7 under "%03d" gives "007", and -5 under "%05d" gives "-0005". A '-' flag turns the
    // zero fill off.
    if (numeric && f.conv == 'd') {
      std::string digits = std::to_string(num < 0 ? -num : num);
      if (f.precision > 0 && static_cast<int>(digits.size()) < f.precision)
        digits = std::string(f.precision - digits.size(), '0') + digits;
      std::string sign = num < 0 ? "-" : "";
      if (f.zero && !f.left && static_cast<int>(sign.size() + digits.size()) < f.width)
        digits = std::string(f.width - sign.size() - digits.size(), '0') + digits;
      text = sign + digits;
    } else {
      // Reached by numbers with 's' or 'r' and by text fields with any conversion. Precision now
      // shortens, so "WARNING" under ".1s" becomes "W". Lengths count bytes.
      if (numeric) text = std::to_string(num);
      if (f.conv == 'r') text = "'" + text + "'";
      if (f.precision >= 0 && static_cast<int>(text.size()) > f.precision) text.resize(f.precision);
    }
    // Width only pads and never cuts: "angr" under "-7s" gets three trailing spaces, while a
    // longer name stays whole.
    if (static_cast<int>(text.size()) < f.width) {
      std::string pad(f.width - text.size(), ' ');
      text = f.left ? text + pad : pad + text;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  // The sink writes the buffer as it is, so the line end has to come from here.
  dest.push_back('\n');
}

// ---------------------------------------------------------------------------------------------
// Quoting outside text

std::string log_quote(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return escape_controls(text, false);
  // With a limit of 5 and a three-byte character starting at byte 4, byte 5 is a continuation
  // byte, so the cut moves back to 4. A UTF-8 character has at most three continuation bytes, so
  // the loop stops after three steps even on malformed input.
  std::size_t cut = limit;
  // Never split a UTF-8 sequence: back off to the start of the character that straddles the cut.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80 && limit - cut < 3) --cut;
  return escape_controls(text.substr(0, cut), false) + "... (" + std::to_string(text.size()) + " bytes)";
}

// ---------------------------------------------------------------------------------------------
// Host names of failures

namespace {

std::string os_error_name(int err) {
  switch (err) {
    case ENOENT:
      return "FileNotFoundError";
    case EACCES:
    case EPERM:
      return "PermissionError";
    case EISDIR:
      return "IsADirectoryError";
    case ENOTDIR:
      return "NotADirectoryError";
    case EEXIST:
      return "FileExistsError";
    default:
      return "OSError";
  }
}

}  // namespace

// The checks run from specific to general, and their order matters: out_of_range is a logic_error,
// so it must be tested before the line that returns ValueError.
std::string python_error_name(const std::exception& error) {
  int err = 0;
  // The text wins over the type: a message starting with "[Errno 2]" gives FileNotFoundError
  // whatever class carries it.
  if (std::sscanf(error.what(), "[Errno %d]", &err) == 1) return os_error_name(err);
  // Only these two categories hold errno values; the same number in another category means
  // something else, so it becomes a plain OSError.
  if (const auto* s = dynamic_cast<const std::system_error*>(&error))
    return s->code().category() == std::generic_category() || s->code().category() == std::system_category()
               ? os_error_name(s->code().value())
               : "OSError";
  if (const auto* p = dynamic_cast<const PythonError*>(&error)) return python_name(p->kind());
  if (dynamic_cast<const IoError*>(&error)) return "OSError";
  if (dynamic_cast<const std::out_of_range*>(&error)) return "IndexError";
  if (dynamic_cast<const std::overflow_error*>(&error)) return "OverflowError";
  if (dynamic_cast<const std::logic_error*>(&error) || dynamic_cast<const std::range_error*>(&error))
    return "ValueError";
  if (dynamic_cast<const std::bad_alloc*>(&error)) return "MemoryError";
  return "RuntimeError";
}

// ---------------------------------------------------------------------------------------------
// LoggerHolder

LoggerPtr LoggerHolder::get() const {
  // Looks the default up on first use. The registry's mutex is taken inside this one and never the
  // other way round, so the two cannot deadlock. The caller gets its own shared_ptr, which keeps
  // the logger alive if set() replaces it meanwhile.
  std::lock_guard<std::mutex> lock(mu_);
  if (!logger_) logger_ = get_logger(default_name_);
  return logger_;
}

// Setting null brings the default logger back at the next get().
void LoggerHolder::set(LoggerPtr logger) {
  std::lock_guard<std::mutex> lock(mu_);
  logger_ = std::move(logger);
}

// ---------------------------------------------------------------------------------------------
// CountedMessages

void CountedMessages::add(const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = index_.find(message);
  if (it != index_.end()) {
    ++entries_[it->second].second;
    return;
  }
  // The size before the append is the position the new message is about to take, so this line has
  // to come before the next. Positions stay valid because entries_ only grows until flush()
  // empties both containers.
  index_.emplace(message, entries_.size());
  entries_.emplace_back(message, 1);
}

// Sorts a copy, since reordering entries_ itself would break the positions in index_.
std::vector<std::pair<std::string, std::size_t>> CountedMessages::sorted() const {
  std::lock_guard<std::mutex> lock(mu_);
  auto out = entries_;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

void CountedMessages::flush(spdlog::logger& logger) {
  std::vector<std::pair<std::string, std::size_t>> items;
  {
    // Takes the entries out under the lock and logs them after releasing it, so add() on other
    // threads does not wait for output. Messages added meanwhile count towards the next flush.
    std::lock_guard<std::mutex> lock(mu_);
    items.swap(entries_);
    index_.clear();
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // The message is passed as an argument, so braces in it are not read as format fields. A count
  // of 12 is padded to six columns, as "    12: message".
  for (const auto& [message, count] : items) logger.warn("{:>6}: {}", count, message);
}

std::size_t CountedMessages::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace pellam::support
