#include "pellam/service/vorrel/support/byte_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using pellam::support::ByteCursor;

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// LEB128 numbers as DWARF and .eh_frame write them: several bytes, the sign bit of the
// last byte, padding bytes, and bits beyond 64 that are dropped.
TEST(ByteCursor, ReadsLeb128) {
  struct Case {
    std::string in;
    uint64_t u;
    int64_t s;
  } cases[] = {
      {bytes({0x02}), 2, 2},
      {bytes({0x7f}), 127, -1},
      {bytes({0x80, 0x01}), 128, 128},
      {bytes({0xe5, 0x8e, 0x26}), 624485, 624485},
      {bytes({0xc0, 0xbb, 0x78}), 1973696, -123456},
      {bytes({0x80, 0x80, 0x00}), 0, 0},
      {bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), UINT64_MAX, -1},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), 0, 0},
  };
  for (const auto& c : cases) {
    ByteCursor u(c.in), s(c.in);
    EXPECT_EQ(u.uleb(), c.u);
    EXPECT_EQ(s.sleb(), c.s);
    EXPECT_TRUE(u.ok() && s.ok());
    EXPECT_TRUE(u.done() && s.done());
  }
}

TEST(ByteCursor, ReadsFixedNumbersInEitherOrderAndStrings) {
  const std::string d = bytes({0x01, 0x02, 0x03, 0x04, 'a', 'b', 0, 0xfe});
  ByteCursor le(d, true), be(d, false);
  EXPECT_EQ(le.uint(2), 0x0201u);
  EXPECT_EQ(be.uint(4), 0x01020304u);
  le.skip(2);
  EXPECT_EQ(le.cstr(), "ab");
  EXPECT_EQ(le.s8(), -2);
  EXPECT_TRUE(le.done() && le.ok());
}

// The first fault is kept with its kind and offset; the cursor moves to the end and every
// later read gives 0, so a parser may read a record through and check once.
TEST(ByteCursor, FirstFaultSticks) {
  struct Case {
    const char* name;
    std::string in;
    void (*read)(ByteCursor&);
    ByteCursor::Error error;
    size_t offset;
  } cases[] = {
      {"uleb runs out", bytes({0x01, 0x80, 0x80}), [](ByteCursor& c) { c.u8(), c.uleb(); }, ByteCursor::Error::PastEnd,
       3},
      {"sleb runs out", bytes({0xff}), [](ByteCursor& c) { c.sleb(); }, ByteCursor::Error::PastEnd, 1},
      {"number too long", bytes({1, 2, 3}), [](ByteCursor& c) { c.u8(), c.uint(4); }, ByteCursor::Error::PastEnd, 1},
      {"skip past the end", bytes({1, 2}), [](ByteCursor& c) { c.skip(3); }, ByteCursor::Error::PastEnd, 0},
      {"seek past the end", bytes({1, 2}), [](ByteCursor& c) { c.seek(5); }, ByteCursor::Error::PastEnd, 5},
      {"no terminator", bytes({1, 'a', 'b'}), [](ByteCursor& c) { c.u8(), c.cstr(); }, ByteCursor::Error::Unterminated,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteCursor cur(c.in);
    c.read(cur);
    EXPECT_FALSE(cur.ok());
    EXPECT_EQ(cur.error(), c.error);
    EXPECT_EQ(cur.error_offset(), c.offset);
    EXPECT_TRUE(cur.done());
    cur.seek(0);
    EXPECT_EQ(cur.uint(1), 0u);
    EXPECT_EQ(cur.uleb(), 0u);
    EXPECT_EQ(cur.error_offset(), c.offset);
  }
}

// A cursor bounded inside larger data does not read past its own end.
TEST(ByteCursor, StopsAtItsOwnEnd) {
  const std::string d = bytes({0x81, 0x01, 'x', 0, 7});
  ByteCursor c(d, 0, 1, true);
  c.uleb();
  EXPECT_EQ(c.error(), ByteCursor::Error::PastEnd);
  ByteCursor s(d, 2, 3, true);
  EXPECT_EQ(s.cstr(), "");
  EXPECT_EQ(s.error(), ByteCursor::Error::Unterminated);
}

}  // namespace
