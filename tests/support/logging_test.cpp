/*
 * Exercises the logging support: format strings in Python's style, levels by name, escaping of
 * outside text, failure names, swapped loggers, kept records and counted messages. Formatter tests
 * render a hand-made record directly, while the others point the shared handler at a temporary
 * file through Capture, configure the format, log, and read the file back. Stream, format and
 * levels are state shared by the whole process, so tests use logger names of their own and the
 * Capture is created before logging is configured.
 */
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/kept_log.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/python_errors.h"
#include "pellam/service/vorrel/support/sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace pellam::support {
namespace {

// Captures everything the shared handler writes.
class Capture {
 public:
  // From here until destruction the shared handler writes to the temporary file, so two Captures
  // must not overlap.
  Capture() : f_(std::tmpfile()) { set_log_stream(f_); }
  ~Capture() {
    // The handler has to let go of the stream before it is closed, or a later record would be
    // written to a closed FILE.
    set_log_stream(nullptr);
    std::fclose(f_);
  }
  std::string text() {
    // Pushes buffered records out before reading from the start. The seek at the end puts the
    // position back after the last byte, which C also requires between reading and writing, so
    // logging can go on after a call.
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    std::fseek(f_, 0, SEEK_END);
    return out;
  }
  // Splits at newlines, so a message that contains a newline counts as several entries.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  std::FILE* f_;
};

// A record at 12:34:56.007 UTC.
spdlog::details::log_msg record(const char* logger, spdlog::level::level_enum level, const char* text,
                                spdlog::source_loc loc = {}) {
  // The message holds views of the logger name and text, not copies, so both must outlive the
  // returned record; callers pass literals.
  spdlog::details::log_msg m(loc, logger, level, text);
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 12;
  tm.tm_min = 34;
  tm.tm_sec = 56;
  // timegm reads the fields as UTC whatever TZ says. Formatting turns the time into local time
  // again, which is why tests that check the hour run under UtcZone.
  std::time_t t = timegm(&tm);
  m.time = std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(7);
  return m;
}

std::string render(const std::string& format, const spdlog::details::log_msg& m,
                   const std::string& datefmt = LOG_DATE_FORMAT) {
  PythonFormatter f(format, datefmt);
  spdlog::memory_buf_t buf;
  f.format(m, buf);
  return std::string(buf.data(), buf.size());
}

// Sets the process time zone to UTC for one test and then restores it. tzset is needed after each
// change so that the C library picks up the new TZ.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because setenv may invalidate the pointer from getenv. An empty
    // optional means TZ was not set, which differs from set but empty, so TearDown then removes
    // the variable.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

// Names are padded to seven characters, so "tresk" gains two spaces, while "wendrel_long" is
// longer and is not cut. The last row shows Python's level number 30 for a warning, unpadded
// milliseconds and %% as a plain percent sign.
TEST_F(UtcZone, RecordFormatsOfThePrograms) {
  std::string pid = std::to_string(::getpid());
  spdlog::source_loc loc{"/src/x/wendrel.cpp", 42, "run"};
  struct Row {
    const char* format;
    const char* logger;
    spdlog::level::level_enum level;
    std::string expected;
  } rows[] = {
      {LOG_FORMAT_BASIC, "vorrel", spdlog::level::info, "12:34:56.007 | I | hello\n"},
      {LOG_FORMAT_BASIC, "vorrel", spdlog::level::critical, "12:34:56.007 | C | hello\n"},
      {LOG_FORMAT_FUNC_LINE, "vorrel", spdlog::level::warn, "12:34:56.007 | W | run | 42 | hello\n"},
      {LOG_FORMAT_NAMED, "tresk", spdlog::level::debug, "12:34:56.007 | tresk   | D | hello\n"},
      {LOG_FORMAT_NAMED, "wendrel_long", spdlog::level::err, "12:34:56.007 | wendrel_long | E | hello\n"},
      {LOG_FORMAT_NAMED_FUNC, "tresk", spdlog::level::info, "12:34:56.007 | tresk   | I | run | hello\n"},
      {LOG_FORMAT_FULL, "wendrel", spdlog::level::info, "12:34:56.007 | wendrel | " + pid + " | I | run:42  | hello\n"},
      {"%(levelname)s|%(levelno)d|%(filename)s|%(module)s|%(msecs)d|%%", "x", spdlog::level::warn,
       "WARNING|30|wendrel.cpp|wendrel|7|%\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.format);
    EXPECT_EQ(render(r.format, record(r.logger, r.level, "hello", loc)), r.expected);
  }
}

TEST_F(UtcZone, MissingSourceAndDefaultDateFormat) {
  EXPECT_EQ(render("%(funcName)s %(lineno)d %(message)s", record("a", spdlog::level::info, "m")),
            "(unknown function) 0 m\n");
  EXPECT_EQ(render("%(asctime)s", record("a", spdlog::level::info, "m"), ""), "2026-01-02 12:34:56,007\n");
}

// Covers an unknown field, a field without its conversion letter and a stray percent sign. Errors
// appear on construction or configuration, before any record is logged.
TEST(Logging, BadFormatsAreRejected) {
  EXPECT_THROW(PythonFormatter("%(nosuch)s", ""), std::invalid_argument);
  EXPECT_THROW(PythonFormatter("%(message)", ""), std::invalid_argument);
  EXPECT_THROW(PythonFormatter("100% sure", ""), std::invalid_argument);
  EXPECT_THROW(configure_logging("%(bogus)s"), std::invalid_argument);
}

TEST(Logging, LevelNamesInAnyCase) {
  EXPECT_EQ(level_from_name("DEBUG"), spdlog::level::debug);
  EXPECT_EQ(level_from_name("Info"), spdlog::level::info);
  EXPECT_EQ(level_from_name("warning"), spdlog::level::warn);
  EXPECT_EQ(level_from_name("error"), spdlog::level::err);
  EXPECT_EQ(level_from_name("CriTical"), spdlog::level::critical);
  try {
    level_from_name("verbose");
    // FAIL returns from the test, so the last check below is skipped if no exception comes.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "invalid log level: 'verbose' (choose from 'DEBUG', 'INFO', 'WARNING', 'ERROR', 'CRITICAL')");
  }
  EXPECT_EQ(level_name(spdlog::level::warn), "WARNING");
}

TEST(Logging, LoggersFollowTheRootUnlessGivenALevel) {
  Capture cap;
  configure_logging("%(name)s %(levelname).1s %(message)s", LOG_DATE_FORMAT, "WARNING");
  auto quiet = get_logger("lt_quiet");
  auto loud = get_logger("lt_loud");
  EXPECT_EQ(get_logger("lt_quiet"), quiet);  // one object per name
  set_logger_level("lt_loud", "debug");
  quiet->info("dropped");
  quiet->warn("kept");
  loud->debug("shown");
  // Reaches a logger that was fetched earlier: "lt_quiet" has no level of its own, so its info
  // records pass from here on. "lt_loud" loses its level just below and its debug record is then
  // dropped.
  set_root_level(spdlog::level::info);
  quiet->info("now shown");
  reset_logger_level("lt_loud");
  loud->debug("dropped again");
  set_root_level(spdlog::level::warn);
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"lt_quiet W kept", "lt_loud D shown", "lt_quiet I now shown"}));
  EXPECT_THROW(set_logger_level("lt_loud", "loud"), std::invalid_argument);
}

TEST(Logging, ControlBytesInMessagesAreEscaped) {
  // Text from files and outside tools reaches messages: it must not drive the terminal
  // (escape sequences, carriage returns) nor cut a record short; layout newlines stay.
  Capture cap;
  configure_logging("%(name)s %(message)s");
  const std::string said = std::string("tool said: \x1b[2Jgone\rover") + '\0' + "!\nsecond line\tend";
  // The outside text is an argument and not the format string, so braces in it would not be
  // parsed.
  get_logger("lt_tool")->warn("{}", said);
  EXPECT_EQ(cap.text(), std::string("lt_tool tool said: \\x1b[2Jgone\\x0dover\\x00!\nsecond line\tend\n"));
}

// The limit counts bytes of the source text and never splits a character. In the fifth case the
// two-byte character would take bytes 512 and 513, so it is dropped whole and 511 remain of 511 +
// 2 + 1 = 514. In the sixth it ends exactly at 512 and stays. Unlike in messages, newlines and
// tabs are escaped here too.
TEST(Logging, QuotedOutsideTextIsShortAndHasNoControlBytes) {
  struct Case {
    std::string text, quoted;
  };
  const std::string cut = std::string(511, 'a') + "\xc3\xa9";  // a two-byte character across the limit
  const Case cases[] = {
      {"plain name", "plain name"},
      {"two\nlines\tand\x1b[2J", "two\\x0alines\\x09and\\x1b[2J"},
      {std::string(512, 'x'), std::string(512, 'x')},
      {std::string(100000000, 'n'), std::string(512, 'n') + "... (100000000 bytes)"},
      {cut + "b", std::string(511, 'a') + "... (514 bytes)"},
      {std::string(510, 'a') + "\xc3\xa9" + "b", std::string(510, 'a') + "\xc3\xa9... (513 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_quote(c.text), c.quoted) << c.text.substr(0, 40);
  EXPECT_EQ(log_quote("abcdef", 3), "abc... (6 bytes)");
}

// Bytes made valid UTF-8 as Python decodes them with errors="backslashreplace" and "replace".
TEST(Logging, InvalidUtf8IsEscapedOrReplacedAsPythonDecodes) {
  struct Case {
    std::string bytes, backslashed, replaced;
  };
  const std::string R = "\xef\xbf\xbd";
  // Backslashes are written per byte, but replacement characters per error. E2 82 is a valid
  // beginning, so it is one error, whereas ED cannot be followed by A0, so each of those three
  // bytes is an error alone. Octal escapes are used where a following letter would be read as
  // another hex digit.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\377b", "a\\xffb", "a" + R + "b"},
      {"\xe2\x82", "\\xe2\\x82", R},  // a character cut short is one error
      {"\342\202a", "\\xe2\\x82a", R + "a"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", R + R + R},               // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", R + R + R + R},  // past U+10FFFF
      {"\xc0\xaf", "\\xc0\\xaf", R + R},                            // overlong
      {"\xf0\x9f\x98\x80x", "\xf0\x9f\x98\x80x", "\xf0\x9f\x98\x80x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pellam::support::utf8_backslashreplace(c.bytes), c.backslashed) << c.backslashed;
    EXPECT_EQ(pellam::support::utf8_replace(c.bytes), c.replaced) << c.backslashed;
  }
}

// Failures are named as the host names its exceptions, never by a C++ type name.
TEST(Logging, FailuresHaveHostNames) {
  // A type of its own named like a builtin is no Python-named failure: only the kit's are.
  struct KeyError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // IoError is told apart by the errno in its text, system_error by its code, and other values of
  // either become OSError. std::overflow_error derives from std::runtime_error, and the
  // out_of_range and invalid_argument types share a base, so the specific type has to win over the
  // general one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {python_error_name(IoError("[Errno 2] No such file or directory: 'a.asm'")), "FileNotFoundError"},
      {python_error_name(IoError("[Errno 13] Permission denied: 'a.asm'")), "PermissionError"},
      {python_error_name(IoError("disk on fire")), "OSError"},
      {python_error_name(std::system_error(ENOENT, std::generic_category(), "x")), "FileNotFoundError"},
      {python_error_name(std::system_error(EIO, std::generic_category(), "x")), "OSError"},
      {python_error_name(FileNotFoundError("gone")), "FileNotFoundError"},
      {python_error_name(support::KeyError("'k'")), "KeyError"},
      {python_error_name(TypeError("x")), "TypeError"},
      {python_error_name(UnicodeDecodeError("x", "\xff", 0, "invalid start byte")), "UnicodeDecodeError"},
      {python_error_name(KeyError("'k'")), "RuntimeError"},
      {python_error_name(std::invalid_argument("x")), "ValueError"},
      {python_error_name(std::out_of_range("x")), "IndexError"},
      {python_error_name(std::overflow_error("x")), "OverflowError"},
      {python_error_name(ElfError("x")), "RuntimeError"},
      {python_error_name(std::bad_alloc()), "MemoryError"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// The child never gets a level of its own; the nearest ancestor that has one decides. ERROR on
// "lt_angr" hides the warning, then DEBUG on the closer "lt_angr.analyses" lets info through, and
// after both resets the root decides again.
TEST(Logging, DottedNamesInheritTheirAncestorsLevel) {
  Capture cap;
  configure_logging("%(name)s %(message)s");
  auto child = get_logger("lt_angr.analyses.cfg");
  set_logger_level("lt_angr", "ERROR");
  child->warn("hidden");
  child->error("shown");
  set_logger_level("lt_angr.analyses", "DEBUG");
  child->info("now shown");
  reset_logger_level("lt_angr.analyses");
  reset_logger_level("lt_angr");
  child->info("root again: hidden");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"lt_angr.analyses.cfg shown", "lt_angr.analyses.cfg now shown"}));
}

// The function's name is part of the expected output below, so renaming it means changing the test
// as well.
void named_caller(const LoggerPtr& log) { PELLAM_LOG_INFO(log, "value {}", 5); }

TEST(Logging, MacrosRecordFunctionAndLine) {
  Capture cap;
  configure_logging("%(funcName)s | %(lineno)d | %(message)s");
  set_logger_level("lt_macro", "INFO");
  named_caller(get_logger("lt_macro"));
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("named_caller | ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" | value 5"), std::string::npos);
  EXPECT_EQ(lines[0].find(" | 0 | "), std::string::npos);  // a real line number
}

// Four threads write 200 lines each while the main thread swaps the logger 100 times. Which logger
// a line gets depends on timing, so the test checks that no line is lost and that each is whole
// and from one of the two.
TEST(Logging, HolderSwapsWhileOtherThreadsLog) {
  Capture cap;
  configure_logging("%(name)s %(message)s");
  set_logger_level("lt_first", "INFO");
  set_logger_level("lt_second", "INFO");
  LoggerHolder holder("lt_first");
  EXPECT_EQ(holder.get()->name(), "lt_first");
  std::vector<std::thread> threads;
  std::atomic<int> written{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        holder->info("line");
        ++written;
      }
    });
  for (int i = 0; i < 100; ++i) holder.set(get_logger(i % 2 ? "lt_first" : "lt_second"));
  // All writers must be finished before lines() is called, since it moves the position of the same
  // file.
  for (auto& th : threads) th.join();
  auto lines = cap.lines();
  EXPECT_EQ(static_cast<int>(lines.size()), written.load());
  for (const auto& l : lines) EXPECT_TRUE(l == "lt_first line" || l == "lt_second line") << l;
}

// Kept records are written late, after other records: each carries the time it is written,
// so the log reads in time order.
TEST(Logging, RecordsAreWrittenInTimeOrder) {
  Capture cap;
  // The stamp has a fixed width with the largest unit first, so comparing two stamps as strings
  // compares their times.
  configure_logging("%(asctime)s.%(msecs)03d %(message)s", "%Y%m%d%H%M%S");
  set_logger_level("lt_order", "INFO");
  auto log = get_logger("lt_order");
  KeptLog kept;
  // The guard lives on a thread of its own, so its record goes to kept while the main thread's
  // record is written at once.
  std::thread([&] {
    KeepThreadLog keep(kept);
    log->info("kept");
  }).join();
  // The clock moves on before the next record (a busy wait: it only has to pass).
  const auto kept_at = std::chrono::system_clock::now();
  // Three milliseconds are enough to show in the stamp: had the kept record carried its original
  // time, it would sort before "main" and the last check would fail.
  while (std::chrono::system_clock::now() - kept_at < std::chrono::milliseconds(3)) {
  }
  log->info("main");
  kept.replay();
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(lines[0].find(' ')), " main");
  EXPECT_EQ(lines[1].substr(lines[1].find(' ')), " kept");
  EXPECT_LE(lines[0].substr(0, lines[0].find(' ')), lines[1].substr(0, lines[1].find(' '))) << lines[1];
}

TEST(Logging, CountedMessagesFlushMostFrequentFirst) {
  Capture cap;
  configure_logging("%(levelname).1s|%(message)s");
  auto log = get_logger("lt_counted");
  CountedMessages counted;
  counted.flush(*log);  // empty: nothing
  for (int i = 0; i < 3; ++i) counted.add("elf: a. no asm. missing range");
  for (int i = 0; i < 12; ++i) counted.add("elf: a. no asm. range: 1 - 2");
  counted.add("once");
  for (int i = 0; i < 3; ++i) counted.add("tie later");
  // Counts distinct texts, not calls: 3 + 12 + 1 + 3 = 19 additions make 4 entries.
  EXPECT_EQ(counted.size(), 4u);
  counted.flush(*log);
  EXPECT_TRUE(counted.empty());
  counted.flush(*log);  // second flush: nothing
  // The count column is six wide, so 12 gets four spaces in front, and the seven digits here widen
  // it instead of being cut. The earlier flushes left nothing behind, so the count starts from
  // zero.
  for (int i = 0; i < 1234567; ++i) counted.add("many");
  counted.flush(*log);
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{
                             "W|    12: elf: a. no asm. range: 1 - 2",
                             "W|     3: elf: a. no asm. missing range",
                             "W|     3: tie later",
                             "W|     1: once",
                             "W|1234567: many",
                         }));
}

}  // namespace
}  // namespace pellam::support
