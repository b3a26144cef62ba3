/*
 * Checks the coverage figures worked out from symbol counts, the rounding behind them and the
 * exact text of the report. Counts are passed in function and variable pairs: total, relevant,
 * processed.
 */
#include "pellam/service/vorrel/vorrel/model/statistics.h"

#include <gtest/gtest.h>

using namespace pellam::vorrel;

TEST(Statistics, PercentagesTable) {
  struct Case {
    int64_t processed, relevant;
    double coverage, incompleteness;
  };
  // Incompleteness is the distance from 100 in either direction, so 6 of 5 gives 120 and 20. With
  // nothing relevant, coverage is 100 whatever was processed. 1 of 800 is exactly 0.125 percent
  // and rounds to the even 0.12.
  std::vector<Case> cases = {
      {1, 3, 33.33, 66.67}, {2, 3, 66.67, 33.33}, {1, 800, 0.12, 99.88}, {799, 800, 99.88, 0.12},
      {6, 5, 120.0, 20.0},  {0, 5, 0.0, 100.0},   {0, 0, 100.0, 0.0},    {7, 0, 100.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.processed) + "/" + std::to_string(c.relevant));
    CustomElfDataStatistics s(10, 0, c.relevant, 0, c.processed, 0);
    EXPECT_EQ(s.relevant_functions_coverage, c.coverage);
    EXPECT_EQ(s.relevant_functions_incompleteness, c.incompleteness);
    EXPECT_EQ(s.relevant_variables_coverage, 100.0);
    EXPECT_EQ(s.relevant_variables_incompleteness, 0.0);
  }
}

TEST(Statistics, RoundsTheHeldValueHalfToEven) {
  EXPECT_EQ(round2(0.125), 0.12);  // exactly half: to even
  EXPECT_EQ(round2(0.375), 0.38);
  EXPECT_EQ(round2(2.675), 2.67);  // the double is slightly below 2.675
  EXPECT_EQ(round2(12.5), 12.5);
}

TEST(Statistics, Report) {
  // The overall 70.0% comes from the summed counts, 7 of 10, not from averaging 75 and 50.
  CustomElfDataStatistics s(10, 4, 8, 2, 6, 1);
  EXPECT_EQ(s.total_symbols, 14);
  EXPECT_EQ(s.report(),
            "\n--- ELF FILE ANALYSES REPORT ---\n"
            "# of elf symbols: 14\n  of which functions: 10\n  of which variables: 4\n"
            "# of relevant symbols: 10\n  of which functions: 8\n  of which variables: 2\n"
            "# of processed symbols: 7\n  of which functions: 6\n  of which variables: 1\n"
            "% of relevant coverage: 70.0%\n  of which functions coverage: 75.0%\n"
            "  of which variables coverage: 50.0%\n"
            "% of relevant incompleteness: 30.0%\n  of which functions incompleteness: 25.0%\n"
            "  of which variables incompleteness: 50.0%\n"
            "--------------------------------");
  EXPECT_EQ(float_text(33.33), "33.33");
  // A whole number keeps one decimal place.
  EXPECT_EQ(float_text(100.0), "100.0");
}
