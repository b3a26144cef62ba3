#pragma once
// Coverage statistics of one built model: how much of what the run set out to analyse
// reached the model.
#include <cstdint>
#include <string>

namespace pellam::vorrel {

struct CustomElfDataStatistics {
  int64_t total_functions = 0;
  int64_t total_variables = 0;
  int64_t total_symbols = 0;
  int64_t total_relevant_functions = 0;
  int64_t total_relevant_variables = 0;
  int64_t total_relevant_symbols = 0;
  int64_t total_processed_functions = 0;
  int64_t total_processed_variables = 0;
  int64_t total_processed_symbols = 0;
  double relevant_symbols_coverage = 100.0;
  double relevant_symbols_incompleteness = 0.0;
  double relevant_functions_coverage = 100.0;
  double relevant_functions_incompleteness = 0.0;
  double relevant_variables_coverage = 100.0;
  double relevant_variables_incompleteness = 0.0;

  // Stores the six counts, sums the three totals and calculates. Throws VorrelException
  // INTERNAL_ERROR "generating elf statistics failed: ..." when the percentages cannot be computed.
  CustomElfDataStatistics(int64_t total_functions, int64_t total_variables, int64_t total_relevant_functions,
                          int64_t total_relevant_variables, int64_t total_processed_functions,
                          int64_t total_processed_variables);

  // Percentages from the counts as they stand; a group whose relevant count is 0 keeps its values.
  void calculate();
  // The eighteen-line text report.
  std::string report() const;
  bool operator==(const CustomElfDataStatistics&) const = default;
};

// x rounded to two decimals, half to even on the exact value the double holds.
double round2(double x);
// Shortest text that reads back as the same double, always with a digit after the point.
std::string float_text(double x);

}  // namespace pellam::vorrel
