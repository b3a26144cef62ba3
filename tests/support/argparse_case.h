#pragma once
// One case of the option-parser tables that argparse_cases.py writes from Python's argparse:
// a parser's answer to an argument list at a terminal width, checked against Python's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pellam/service/vorrel/support/argparse.h"

namespace pellam::test {

struct ArgparseCase {
  std::string parser;
  std::vector<std::string> args;
  int columns;
  int code;
  std::string out;
  std::string err;
  std::string ns;
};

inline std::string dump(const pellam::support::Namespace& ns) {
  std::string out;
  for (const auto& [k, v] : ns.values()) {
    if (!out.empty()) out += "\n";
    out += k + "=" + v.repr();
  }
  return out;
}

// Parses the case's arguments with parser at the case's width; the exit code, both streams
// and the namespace must be Python's.
inline void expect_python_answer(pellam::support::ArgumentParser& parser, const ArgparseCase& c) {
  std::string label = c.parser;
  for (auto& a : c.args) label += " " + a;
  SCOPED_TRACE(label + " [COLUMNS=" + std::to_string(c.columns) + "]");
  setenv("COLUMNS", std::to_string(c.columns).c_str(), 1);
  int code = 0;
  std::string out, err, ns;
  try {
    ns = dump(parser.parse_args(c.args));
  } catch (const pellam::support::ParseExit& e) {
    code = e.code;
    out = e.out;
    err = e.err;
  }
  unsetenv("COLUMNS");
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(out, c.out);
  EXPECT_EQ(err, c.err);
  EXPECT_EQ(ns, c.ns);
}

}  // namespace pellam::test
