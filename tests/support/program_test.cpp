/*
 * Drives a small program through the shared run wrapper and checks how each outcome becomes an
 * exit status. Arguments go first to the parser, which may end the run with help (0) or a usage
 * error (2). Otherwise the body runs and its return value is the status, and an exception it
 * throws becomes one log record and status 1. The last test uses the parse step alone, without
 * that handling of failures.
 */
#include "pellam/service/vorrel/support/program.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pellam/service/vorrel/support/logging.h"

namespace pellam::support {
namespace {

// One required positional argument, so both an empty list and two values are usage errors.
std::unique_ptr<ArgumentParser> make_parser() {
  auto p = std::make_unique<ArgumentParser>("prog");
  p->add_argument({"path"});
  return p;
}

// A program's run(argv) as the programs write it: the failure record is placed at this caller.
int program_run(const std::vector<std::string>& args, int* bodies) {
  return run_program(
      args, make_parser,
      [&](const Namespace& ns) {
        // Counted before anything can throw, so a test can tell a run that ended in parsing from
        // one that reached the body.
        ++*bodies;
        if (ns.get_str("path") == "bad") throw std::runtime_error("no such path: bad");
        return ns.get_str("path") == "fails" ? 3 : 0;
      },
      [] { return get_logger("program_test"); }, PELLAM_HERE);
}

TEST(RunProgram, ParseEndsTheRunOrTheBodyGivesTheStatus) {
  struct Case {
    std::vector<std::string> args;
    int status, bodies;
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0, 0}, {{}, 2, 0}, {{"a", "b"}, 2, 0}, {{"ok"}, 0, 1}, {{"fails"}, 3, 1},
  };
  for (const auto& c : cases) {
    int bodies = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = program_run(c.args, &bodies);
    // Both captures end before the checks, so that failure messages reach the real output.
    const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(bodies, c.bodies) << testing::PrintToString(c.args);
    // help on stdout, a usage error on stderr
    if (c.status == 2) {
      EXPECT_NE(err.find("usage: prog"), std::string::npos) << err;
    }
    if (c.args == std::vector<std::string>{"--help"}) {
      EXPECT_NE(out.find("usage: prog"), std::string::npos) << out;
    }
  }
}

TEST(RunProgram, AFailureIsOneErrorRecordOfTheCallerAndStatusOne) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  set_log_stream(f);
  configure_logging("%(levelname).1s | %(funcName)s | %(message)s");
  int bodies = 0;
  const int status = program_run({"bad"}, &bodies);
  // The log must let go of the file before it is closed below.
  set_log_stream(nullptr);
  std::rewind(f);
  char buf[512] = {};
  // At most 511 bytes are read, and the string takes its length from the count returned.
  const std::string text(buf, std::fread(buf, 1, sizeof buf - 1, f));
  std::fclose(f);
  EXPECT_EQ(status, 1);
  // The precision .1 cuts the level name to "E". The function is program_run because PELLAM_HERE
  // is expanded there, not inside the wrapper. Comparing the whole text also rules out a second
  // record.
  EXPECT_EQ(text, "E | program_run | no such path: bad\n");
}

// A parse function of the program's own (checks past the parser's) in place of the parser.
TEST(RunProgram, ParseThenTakesAParseFunctionAndPassesOtherFailuresOn) {
  auto parse = [](const std::vector<std::string>& a) {
    if (a.empty()) throw std::invalid_argument("nothing to parse");
    return make_parser()->parse_args(a);
  };
  EXPECT_EQ(parse_then({"x"}, parse, [](const Namespace& ns) { return ns.get_str("path") == "x" ? 7 : 0; }), 7);
  // The parse function's own exception reaches the caller as it is and does not turn into a
  // status.
  EXPECT_THROW(parse_then({}, parse, [](const Namespace&) { return 0; }), std::invalid_argument);
}

}  // namespace
}  // namespace pellam::support
