/*
 * Turns counts of total, relevant and processed functions and variables into percentages and a
 * text report. The constructor stores the counts, adds up the symbol totals and then runs the
 * calculation, which reads those totals. The report only formats stored values, using the number
 * formatting defined here.
 */
#include "pellam/service/vorrel/vorrel/model/statistics.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "pellam/service/vorrel/vorrel/core/errors.h"

namespace pellam::vorrel {

double round2(double x) {
  // NaN and infinities are refused here, so a stored percentage is always a finite number.
  if (!std::isfinite(x)) throw std::domain_error("cannot round " + std::to_string(x));
  // printf formats the exact binary value and breaks exact ties to even; reading the
  // decimal back gives the nearest double.
  char buf[512];
  // The largest double has 309 digits before the point; with sign, point, two decimals and
  // terminator that is 314 characters, so the buffer suffices. An exact tie such as 0.125 becomes
  // 0.12.
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return std::strtod(buf, nullptr);
}

std::string float_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  // to_chars writes the shortest text that reads back as the same double and adds no terminator,
  // so the string must end at r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  std::string s(buf, r.ptr);
  // A whole number such as 100 comes out as "100" and becomes "100.0"; "1e+22" has an exponent and
  // stays as it is.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

CustomElfDataStatistics::CustomElfDataStatistics(int64_t total_functions_, int64_t total_variables_,
                                                 int64_t total_relevant_functions_, int64_t total_relevant_variables_,
                                                 int64_t total_processed_functions_, int64_t total_processed_variables_)
    : total_functions(total_functions_),
      total_variables(total_variables_),
      total_relevant_functions(total_relevant_functions_),
      total_relevant_variables(total_relevant_variables_),
      total_processed_functions(total_processed_functions_),
      total_processed_variables(total_processed_variables_) {
  // These sums must be set before calculate(), which divides by the relevant total.
  total_symbols = total_functions + total_variables;
  total_relevant_symbols = total_relevant_functions + total_relevant_variables;
  total_processed_symbols = total_processed_functions + total_processed_variables;
  calculate();
}

void CustomElfDataStatistics::calculate() {
  try {
    auto group = [](int64_t processed, int64_t relevant, double& coverage, double& incompleteness) {
      // With nothing relevant, both outputs keep the values they had. Dividing by zero would give
      // NaN or infinity, which round2 rejects with an exception.
      if (relevant == 0) return;
      double p = static_cast<double>(processed), r = static_cast<double>(relevant);
      coverage = round2((p / r) * 100.0);
      // For 45 processed of 60 relevant, coverage is 75.0 and incompleteness 25.0. For 66 of 60
      // they are 110.0 and 10.0: the absolute value makes a surplus count as a deviation too, so
      // the two need not add up to 100.
      incompleteness = round2(std::fabs(((p - r) / r) * 100.0));
    };
    group(total_processed_symbols, total_relevant_symbols, relevant_symbols_coverage, relevant_symbols_incompleteness);
    group(total_processed_functions, total_relevant_functions, relevant_functions_coverage,
          relevant_functions_incompleteness);
    group(total_processed_variables, total_relevant_variables, relevant_variables_coverage,
          relevant_variables_incompleteness);
  } catch (...) {
    rethrow_wrapped("generating elf statistics failed: ");
  }
}

// The text starts with a newline and ends without one.
std::string CustomElfDataStatistics::report() const {
  std::string s;
  s += "\n";
  s += "--- ELF FILE ANALYSES REPORT ---\n";
  s += "# of elf symbols: " + std::to_string(total_symbols) + "\n";
  s += "  of which functions: " + std::to_string(total_functions) + "\n";
  s += "  of which variables: " + std::to_string(total_variables) + "\n";
  s += "# of relevant symbols: " + std::to_string(total_relevant_symbols) + "\n";
  s += "  of which functions: " + std::to_string(total_relevant_functions) + "\n";
  s += "  of which variables: " + std::to_string(total_relevant_variables) + "\n";
  s += "# of processed symbols: " + std::to_string(total_processed_symbols) + "\n";
  s += "  of which functions: " + std::to_string(total_processed_functions) + "\n";
  s += "  of which variables: " + std::to_string(total_processed_variables) + "\n";
  // float_text keeps the rounded value short: 75 prints as "75.0", where std::to_string would give
  // "75.000000".
  s += "% of relevant coverage: " + float_text(relevant_symbols_coverage) + "%\n";
  s += "  of which functions coverage: " + float_text(relevant_functions_coverage) + "%\n";
  s += "  of which variables coverage: " + float_text(relevant_variables_coverage) + "%\n";
  s += "% of relevant incompleteness: " + float_text(relevant_symbols_incompleteness) + "%\n";
  s += "  of which functions incompleteness: " + float_text(relevant_functions_incompleteness) + "%\n";
  s += "  of which variables incompleteness: " + float_text(relevant_variables_incompleteness) + "%\n";
  s += "--------------------------------";
  return s;
}

}  // namespace pellam::vorrel
