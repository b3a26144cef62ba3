/*
 * Checks the readers of integer text against tables and boundary values. python_int gives a sign,
 * a magnitude and an overflow mark, which the first table folds back into a signed number to
 * compare. The u64 and i64 forms answer an empty optional when the value does not fit their range.
 * plain_u64 is held to a narrower grammar, without the spaces, signs and underscores that the
 * Python form takes.
 */
#include "pellam/service/vorrel/support/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using pellam::support::plain_u64;
using pellam::support::python_int;
using pellam::support::python_int_i64;
using pellam::support::python_int_u64;

namespace {

// What Python's int(text, base) answers (checked against Python 3.11); nullopt for ValueError.
TEST(PythonInt, AnswersAsPython) {
  struct Case {
    std::string text;
    // Base 0 lets the prefix choose: "0o17" gives 15, while "010" is refused and "00" is still 0.
    // In base 16, "0b1" has no prefix to strip, since b is a digit, and gives 0xb1.
    int base;
    std::optional<int64_t> want;
  } cases[] = {
      {" 0x1f \n", 16, 31},
      {"1f", 16, 31},
      {"0b1", 16, 0xb1},
      {"0x", 16, std::nullopt},
      {"0x1f", 0, 31},
      {"0o17", 0, 15},
      {"0b101", 0, 5},
      {"31", 0, 31},
      {"010", 0, std::nullopt},
      {"00", 0, 0},
      {"0_0", 0, 0},
      {"0_1", 0, std::nullopt},
      {"010", 10, 10},
      {"0x_1f", 16, 31},
      {"0x_1f", 0, 31},
      {"1_000", 10, 1000},
      {"1__0", 10, std::nullopt},
      {"_1", 10, std::nullopt},
      {"1_", 10, std::nullopt},
      {"-0x10", 16, -16},
      {"-0", 10, 0},
      {"+7", 10, 7},
      {"- 7", 10, std::nullopt},
      {"1f", 10, std::nullopt},
      {"0x1f", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"\x1c"
       "12",
       10, std::nullopt},
      {"-1", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("int('" + c.text + "', " + std::to_string(c.base) + ")");
    auto n = python_int(c.text, c.base);
    ASSERT_EQ(n.has_value(), c.want.has_value());
    if (!n) continue;
    EXPECT_FALSE(n->overflow);
    // The cast loses nothing because the table's values are small; for "-0" either sign gives 0.
    const auto magnitude = static_cast<int64_t>(n->magnitude);
    EXPECT_EQ(n->negative ? -magnitude : magnitude, *c.want);
  }
}

// Addresses and sizes: the 64-bit range is kept exactly, and beyond 128 bits the magnitude
// saturates with the overflow marked rather than wrapping.
TEST(PythonInt, KeepsTheRange) {
  EXPECT_EQ(python_int_u64("18446744073709551615", 10), UINT64_MAX);
  EXPECT_EQ(python_int_u64("0x10000000000000000", 0), std::nullopt);
  EXPECT_EQ(python_int_u64("-1", 10), std::nullopt);
  EXPECT_EQ(python_int_u64("-0", 10), 0u);
  // Forty hex digits are 160 bits, more than the 128 the magnitude holds.
  auto huge = python_int(std::string(40, 'f'), 16);
  ASSERT_TRUE(huge);
  EXPECT_TRUE(huge->overflow);
  EXPECT_EQ(huge->magnitude, ~static_cast<unsigned __int128>(0));
}

// Signed values keep both ends of the 64-bit range, and the one past either end is refused
// rather than wrapped or clipped.
TEST(PythonInt, SignedRangeBothEnds) {
  EXPECT_EQ(python_int_i64("9223372036854775807", 10), INT64_MAX);
  EXPECT_EQ(python_int_i64("9223372036854775808", 10), std::nullopt);
  // The magnitude here is 2^63, one more than a positive int64_t can hold, so the limit depends on
  // the sign.
  EXPECT_EQ(python_int_i64("-9223372036854775808", 10), INT64_MIN);
  EXPECT_EQ(python_int_i64("-0x8000000000000001", 16), std::nullopt);
  EXPECT_EQ(python_int_i64(" -0x_1f ", 16), -31);
  EXPECT_EQ(python_int_i64("1_0", 10), 10);
  EXPECT_EQ(python_int_i64("1e3", 10), std::nullopt);
}

// Hex may carry one 0x, and leading zeros do not count towards the 64-bit limit.
TEST(PlainU64, TakesOnlyPlainDigits) {
  struct Case {
    std::string text;
    int base;
    std::optional<uint64_t> want;
  } cases[] = {
      {"0x1F", 16, 31},
      {"1f", 16, 31},
      {"0x", 16, std::nullopt},
      {" 1f", 16, std::nullopt},
      {"-1", 16, std::nullopt},
      {"1_0", 10, std::nullopt},
      {"42", 10, 42},
      {"0x10", 10, std::nullopt},
      {"ffffffffffffffff", 16, UINT64_MAX},
      {"10000000000000000", 16, std::nullopt},
      {"000000000000000001f", 16, 31},
      {"AbC", 16, 0xabc},
      {"1g", 16, std::nullopt},
      {"1f ", 16, std::nullopt},
      {"+1", 16, std::nullopt},
      {"0x0x1", 16, std::nullopt},
      {"1@", 16, std::nullopt},
      {"", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing whole optionals also tells a refusal from a parsed 0.
    EXPECT_EQ(plain_u64(c.text, c.base), c.want);
  }
}

}  // namespace
