#pragma once
// The one way a program's run(argv) goes: its arguments are parsed, and help or a usage error
// ends the run there (their text printed, status 0 or 2, as ParseExit gives them); then the
// program's body runs and gives the status. With run_program, a failure that leaves the body
// is one error record of the program's log and status 1. A program whose failures carry a
// status of their own (VorrelException, ...) maps those in its body, or wraps parse_then.
//
//   int run(const std::vector<std::string>& args) {
//     return support::run_program(
//         args, make_parser, [](const support::Namespace& ns) { ...; return 0; }, [] { return logger(); },
//         PELLAM_HERE);
//   }
#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include <spdlog/common.h>

#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/standard_output.h"

// Where the caller stands, for a record logged on its behalf (%(funcName)s, %(lineno)d).
#define PELLAM_HERE (spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION})

namespace pellam::support {

// `parse(args)` gives the Namespace or throws ParseExit (or `parse` makes the program's parser:
// `parse()->parse_args(args)`); `body(ns)` gives the status. Anything else `parse` or `body`
// throws passes on, and so does a StdoutError of the help text (one whose reader has gone
// ends the run with 0).
template <class Parse, class Body>
int parse_then(const std::vector<std::string>& args, Parse&& parse, Body&& body) {
  Namespace ns;
  try {
    if constexpr (std::is_invocable_v<Parse&, const std::vector<std::string>&>)
      ns = parse(args);
    else
      ns = parse()->parse_args(args);
  } catch (const ParseExit& e) {
    try {
      return e.emit();
    } catch (const StdoutClosed&) {
      return 0;
    }
  }
  return body(ns);
}

// parse_then, where an exception that leaves `body` is logged (its text, one error record of
// the logger `log()` gives then, recorded as at `where`) and ends the run with status 1, but
// a reader that closed standard output ends it quietly with 0 (support/standard_output.h).
// Help text that cannot be written ends the run the same way.
// `log` is asked only then: the body may be what sets the program's log up.
template <class Parse, class Body, class Log>
int run_program(const std::vector<std::string>& args, Parse&& parse, Body&& body, Log&& log, spdlog::source_loc where) {
  try {
    return parse_then(args, parse, [&](const Namespace& ns) {
      try {
        return body(ns);
      } catch (const StdoutClosed&) {
        return 0;
      } catch (const std::exception& e) {
        log()->log(where, spdlog::level::err, "{}", e.what());
        return 1;
      }
    });
  } catch (const StdoutError& e) {
    // The help text (the body's own failures are caught above).
    log()->log(where, spdlog::level::err, "{}", e.what());
    return 1;
  }
}

}  // namespace pellam::support
