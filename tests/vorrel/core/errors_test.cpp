/*
 * Checks an exception that carries a numeric code, a message and an optional cause, and the two
 * helpers that build and print chains of such exceptions. rethrow_wrapped picks up the exception
 * in flight, so it belongs inside a catch block; it throws a new one with a prefixed message and
 * the old one as cause. describe_failure later walks those causes into one line.
 */
#include "pellam/service/vorrel/vorrel/core/errors.h"

#include <gtest/gtest.h>

using namespace pellam::vorrel;

TEST(Errors, CodesTable) {
  const std::vector<std::pair<VorrelError, int>> codes = {
      {VorrelError::UNDEFINED_ERROR, 1},         {VorrelError::INTERNAL_ERROR, 2},
      {VorrelError::BAD_INPUT_ERROR, 3},         {VorrelError::UNSUPPORTED_FEATURE_ERROR, 4},
      {VorrelError::IO_ERROR_ON_OUTPUT_FILE, 5}, {VorrelError::ELF_STRIPPED, 6},
      {VorrelError::MEM_LIMIT_EXCEEDED, 7}};
  for (auto [c, v] : codes) {
    EXPECT_EQ(static_cast<int>(c), v);
    EXPECT_FALSE(error_name(c).empty());
  }
  // A number without a member gives an empty name instead of failing, which is why the loop
  // insists on non-empty names for the real codes.
  EXPECT_EQ(error_name(static_cast<VorrelError>(0)), "");
}

TEST(Errors, TextIsTheMessageAlone) {
  VorrelException e(VorrelError::BAD_INPUT_ERROR, "invalid elf file");
  EXPECT_STREQ(e.what(), "invalid elf file");
  EXPECT_EQ(e.message(), "invalid elf file");
  EXPECT_EQ(e.code(), 3);
  EXPECT_EQ(e.error_code(), VorrelError::BAD_INPUT_ERROR);
  EXPECT_FALSE(e.cause());
}

TEST(Errors, WrappingReplacesCodeKeepsMessageAndCause) {
  try {
    try {
      throw VorrelException(VorrelError::BAD_INPUT_ERROR, "invalid elf file");
    } catch (...) {
      rethrow_wrapped("loading elf file failed: ");
    }
    FAIL();
  } catch (const VorrelException& e) {
    // The wrapper does not inherit BAD_INPUT_ERROR; that code survives in the cause alone.
    EXPECT_EQ(e.error_code(), VorrelError::INTERNAL_ERROR);
    EXPECT_EQ(e.message(), "loading elf file failed: invalid elf file");
    ASSERT_TRUE(e.cause());
    try {
      std::rethrow_exception(e.cause());
    } catch (const VorrelException& inner) {
      EXPECT_EQ(inner.error_code(), VorrelError::BAD_INPUT_ERROR);
    }
  }
  // Any other failure contributes its text.
  try {
    try {
      throw std::out_of_range("index 9 out of range");
    } catch (...) {
      rethrow_wrapped("generating blocks file failed: ");
    }
  } catch (const VorrelException& e) {
    EXPECT_EQ(e.message(), "generating blocks file failed: index 9 out of range");
  }
}

TEST(Errors, FailureDescribedWithEachCauseItWraps) {
  std::exception_ptr chain;
  try {
    try {
      throw std::invalid_argument("bad row 3");
    } catch (...) {
      rethrow_wrapped("reading blocks failed: ");
    }
  } catch (...) {
    chain = std::current_exception();
  }
  // The inner text shows twice, since wrapping already copied it into the outer message. A
  // std::invalid_argument is printed as ValueError.
  EXPECT_EQ(describe_failure(chain, " <- "),
            "VorrelException(INTERNAL_ERROR): reading blocks failed: bad row 3 <- ValueError: bad row 3");
  EXPECT_EQ(describe_failure(std::make_exception_ptr(42), " <- "), "unknown error");
  EXPECT_EQ(describe_failure(nullptr, " <- "), "");
}
