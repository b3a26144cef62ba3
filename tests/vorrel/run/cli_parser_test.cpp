// The vorrel program's own option parser against what Python's argparse answers for the same
// options (cli_cases.inc, written by tests/support/argparse_cases.py): help, usage, errors,
// abbreviations and the namespace.
#include <gtest/gtest.h>

#include "pellam/service/vorrel/vorrel/run/cli.h"
#include "support/argparse_case.h"

namespace {

using pellam::support::ParseExit;
using pellam::vorrel::make_parser;

const std::vector<pellam::test::ArgparseCase> kCases{
#include "cli_cases.inc"
};

class CliParserCase : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CliParserCase, MatchesPythonArgparse) { pellam::test::expect_python_answer(*make_parser(), kCases[GetParam()]); }

INSTANTIATE_TEST_SUITE_P(Table, CliParserCase, ::testing::Range<std::size_t>(0, kCases.size()));

TEST(CliParser, ErrorAndExitAreCatchable) {
  auto p = make_parser();
  try {
    p->error("[--slice] file path is supporting only 'csv' and 'json' formats");
    FAIL();
  } catch (const ParseExit& e) {
    EXPECT_EQ(e.code, 2);
    EXPECT_TRUE(e.out.empty());
    EXPECT_NE(e.err.find("usage: vorrel [-h] -e ELF"), std::string::npos);
    EXPECT_NE(e.err.find("\nvorrel: error: [--slice] file path is supporting only 'csv' and 'json' formats\n"),
              std::string::npos);
  }
}

}  // namespace
