#include "pellam/service/vorrel/support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using pellam::support::split;
using pellam::support::split_words;
using pellam::support::splitlines;
using pellam::support::universal_lines;
using Pieces = std::vector<std::string_view>;
using Lines = std::vector<std::string>;

// The answers of Python 3.11 for the same texts.
TEST(Text, SplitAsPython) {
  EXPECT_EQ(split("a,b,,c", ','), (Pieces{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ','), (Pieces{""}));
  EXPECT_EQ(split("a,b,c,d", ',', 2), (Pieces{"a", "b", "c,d"}));
  EXPECT_EQ(split("a,b", ',', 5), (Pieces{"a", "b"}));
  EXPECT_EQ(split("a,b", ',', 0), (Pieces{"a,b"}));
  EXPECT_EQ(split("x->y->->z", "->"), (Pieces{"x", "y", "", "z"}));
  EXPECT_EQ(split("a\\lb\\l", "\\l"), (Pieces{"a", "b", ""}));
  EXPECT_EQ(split_words("  STT_FUNC \t f\v\n"), (Pieces{"STT_FUNC", "f"}));
  EXPECT_EQ(split_words(" \t "), Pieces{});
}

TEST(Text, StripVariantsAsPython) {
  EXPECT_EQ(pellam::support::str_strip("\x1c a b\x1f\n"), "a b");
  EXPECT_EQ(pellam::support::strip("\x1c a \n"), "\x1c a");  // the C locale's blanks only
  EXPECT_EQ(pellam::support::strip("\"\"x\"y\"", "\""), "x\"y");
  EXPECT_EQ(pellam::support::strip("{}", "{}"), "");
  EXPECT_EQ(pellam::support::rstrip("12..", "."), "12");
}

// str.splitlines(): every line boundary Python knows, the UTF-8 ones included.
TEST(Text, SplitlinesAsPython) {
  struct Case {
    std::string text;
    Pieces want;
  } cases[] = {
      {"a\nb\r\nc\rd", {"a", "b", "c", "d"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"", {}},
      {"a\vb\fc\x1c"
       "d\x1d"
       "e\x1e"
       "f\x1fg",
       {"a", "b", "c", "d", "e", "f\x1fg"}},
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9"
       "d\xe2\x80\xaa",
       {"a", "b", "c", "d\xe2\x80\xaa"}},
      {"\r\n\r", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitlines(c.text), c.want) << c.text;
}

// Long texts are passed over a word at a time: each boundary, and each byte that only looks
// like the start of one, at every place in a word and across two words.
TEST(Text, SplitlinesFindsBoundariesAnywhereInALongText) {
  const std::string ends[] = {"\n",   "\r\n", "\r",       "\v",           "\f",
                              "\x1c", "\x1e", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
  const std::string others[] = {"\x1f", "\t", "\x7f", "\xc2\x84", "\xe2\x80\xaa", "\xc3\xa9"};
  for (size_t k = 0; k < 18; ++k) {
    const std::string head(k, 'a'), body = "bcdefghijklmnopq";
    for (const auto& e : ends) {
      const std::string text = head + e + body + e + "x";
      EXPECT_EQ(splitlines(text), (Pieces{head, body, "x"})) << k << " " << e;
    }
    for (const auto& o : others) {
      const std::string text = head + o + body + o + "x";
      EXPECT_EQ(splitlines(text), (Pieces{text})) << k << " " << o;
    }
  }
}

// Universal newlines as a text-mode file reads them: only "\r\n", "\r" and "\n" end lines.
TEST(Text, UniversalLinesAsATextFileReadsThem) {
  EXPECT_EQ(universal_lines("a\r\nb\rc\nd", true), (Lines{"a\n", "b\n", "c\n", "d"}));
  EXPECT_EQ(universal_lines("a\r\nb\rc\nd", false), (Lines{"a", "b", "c", "d"}));
  EXPECT_EQ(universal_lines("a\fb\n\n", false), (Lines{"a\fb", ""}));
  EXPECT_EQ(universal_lines("\r\r\n", true), (Lines{"\n", "\n"}));
  EXPECT_EQ(universal_lines("", true), Lines{});
}

}  // namespace
