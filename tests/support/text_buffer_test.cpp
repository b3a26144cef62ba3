#include "pellam/service/vorrel/support/text_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using pellam::support::TextBuffer;

namespace {

// Text put in by every way of adding reads back as the same additions to a std::string
// would, across growth from no room, from too little room, and past double the room.
TEST(TextBuffer, ReadsAsTheSameAdditionsToAString) {
  struct Case {
    size_t reserved;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {0, {"a", "", "bc", std::string(100, 'x'), "d"}},
      {3, {"abc", "d"}},                     // full room, then one more
      {4, {"ab", std::string(1000, 'y')}},   // a part larger than twice the room
      {64, {"", "", std::string(64, 'z')}},  // exactly the room
  };
  for (const Case& c : cases) {
    TextBuffer text(c.reserved);
    std::string expected;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      const std::string& part = c.parts[i];
      switch (i % 3) {
        case 0:
          text += part;
          break;
        case 1:
          text.append(part.data(), part.data() + part.size());
          break;
        default:
          if (!part.empty()) part.copy(text.extend(part.size()), part.size());
      }
      text += ',';
      expected += part + ',';
      ASSERT_EQ(text.view(), expected) << c.reserved << " part " << i;
    }
    EXPECT_GE(text.capacity(), text.size());
  }
}

// clear() keeps the room where it is, so a buffer used again writes into the same pages;
// a move takes the room along and leaves an empty buffer behind.
TEST(TextBuffer, ClearKeepsRoomAndMoveTakesIt) {
  TextBuffer text(32);
  text += "first rows";
  const char* room = text.data();
  text.clear();
  EXPECT_TRUE(text.empty());
  text += "second";
  EXPECT_EQ(text.data(), room);
  EXPECT_EQ(text.view(), "second");

  TextBuffer moved(std::move(text));
  EXPECT_EQ(moved.data(), room);
  EXPECT_EQ(moved.view(), "second");
  EXPECT_EQ(text.size(), 0u);
  EXPECT_EQ(text.capacity(), 0u);
  text += "again";  // a moved-from buffer grows anew
  EXPECT_EQ(text.view(), "again");

  TextBuffer assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.view(), "second");
  EXPECT_TRUE(moved.empty());
}

}  // namespace
