/*
 * Checks how a Symbol turns source locations, block ids and edges into values, JSON and debug
 * text. The tests build their own Symbol named "f" with an empty container, so an id such as
 * "\tf\t0x10" belongs to that symbol and "\tg\t0x40##0" does not. For JSON, a test sets the start
 * node, adds edges and then serializes; the order in which edges are added decides the order of
 * the blocks. The expected numbers and strings follow Python's formatting rules down to the last
 * character.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "test_util.h"

using namespace pellam::nuvret;

namespace {

Symbol make_symbol(std::vector<std::string> locations = {}) { return Symbol("f", "", "f", -1, std::move(locations)); }

// The last location in the list wins, whatever its line or column: "a.c:5:30" is chosen after
// "a.c:10:20", and "b.c:3:3" after "a.c:7:7". An empty list gives no location.
TEST(Model, SourceLocation) {
  // The drive letter case has three colons, so line and column must be split off from the right;
  // the rest, "C:\src\x.c", is the file.
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{}, std::nullopt},
      {{"a.c:10:20", "a.c:5:30"}, "a.c:5:30"},
      {{"a.c:7:7", "b.c:3:3"}, "b.c:3:3"},
      {{"a.c:1:9", "b.c:4:12"}, "b.c:4:12"},
      {{"b.c:4:12", "a.c:1:9"}, "a.c:1:9"},
      {{"C:\\src\\x.c:4:9"}, "C:\\src\\x.c:4:9"},
      {{"a.c:20:10"}, "a.c:20:10"},
  };
  for (const auto& [locations, expected] : cases) EXPECT_EQ(make_symbol(locations).final_source_location, expected);
  // Malformed text is refused while the Symbol is being built, not later when the location is
  // asked for.
  for (const char* bad : {"a.c:1", "a.c:x:2", "a.c:1:", "nothing"})
    EXPECT_THROW(make_symbol({bad}), std::invalid_argument) << bad;
}

// An id has exactly three fields parted by tabs. It shrinks to its last field when the first two
// equal the symbol's container and name; two or four fields throw.
TEST(Model, BlockIdShortening) {
  Symbol s = make_symbol();
  EXPECT_EQ(s._process_block_id("\tf\t0x10"), "0x10");
  EXPECT_EQ(s._process_block_id("\tf\texit_node"), "exit_node");
  // A "##" suffix keeps the id whole, even though its first two fields match this symbol.
  EXPECT_EQ(s._process_block_id("\tf\t0x10##3"), "\tf\t0x10##3");
  EXPECT_EQ(s._process_block_id("\tg\t0x10"), "\tg\t0x10");
  EXPECT_EQ(s._process_block_id("lib\tf\t0x10"), "lib\tf\t0x10");
  EXPECT_THROW(s._process_block_id("f\t0x10"), std::invalid_argument);
  EXPECT_THROW(s._process_block_id("\tf\t0x10\tx"), std::invalid_argument);
}

TEST(Model, JsonText) {
  Symbol s = make_symbol();
  // Serializing needs a start node, so update_start_node must come before to_json.
  EXPECT_THROW(s.to_json(), AttributeError);
  s.update_start_node({"\tf\t0x10"});
  // The double nearest to 2.675 lies slightly below it, so rounding to two places gives 2.67 and
  // not 2.68.
  s.add_connection("\tf\t0x10", "\tf\t0x14", EdgeType::INNER, 2.675, 0, "mov r0, r1\n");
  // A second edge from the same block adds to "to" and "is_noreturn", but the block keeps the time
  // and asm of its first edge: 9 and "ignored" do not show up below.
  s.add_connection("\tf\t0x10", "\tg\t0x40##0", EdgeType::INNER, 9, 0, "ignored", true);
  s.add_connection("\tg\t0x40##0", "\tf\texit_node", EdgeType::OUTER, 0, 0, "");
  s.add_connection("\tf\t0x14", "\tf\texit_node", EdgeType::INNER, 3, 0, "bx lr\n");
  // Blocks come in the order in which an edge first leaves them, not in which they are first
  // reached: 0x14 is a target of the first edge but follows the "g" block. The exit node, which no
  // edge leaves here, is put last.
  const std::string expected =
      "{\n"
      "  \"blocks\": [\n"
      "    {\n"
      "      \"from\": \"0x10\",\n"
      "      \"time\": 2.67,\n"
      "      \"asm\": \"mov r0, r1\\n\",\n"
      "      \"to\": [\n"
      "        \"0x14\",\n"
      "        \"\\tg\\t0x40##0\"\n"
      "      ],\n"
      "      \"is_noreturn\": [\n"
      "        0,\n"
      "        1\n"
      "      ],\n"
      "      \"is_start\": 1\n"
      "    },\n"
      "    {\n"
      "      \"from\": \"\\tg\\t0x40##0\",\n"
      "      \"time\": 0.0,\n"
      "      \"asm\": \"\",\n"
      "      \"to\": [\n"
      "        \"exit_node\"\n"
      "      ],\n"
      "      \"is_noreturn\": [\n"
      "        0\n"
      "      ]\n"
      "    },\n"
      "    {\n"
      "      \"from\": \"0x14\",\n"
      "      \"time\": 3.0,\n"
      "      \"asm\": \"bx lr\\n\",\n"
      "      \"to\": [\n"
      "        \"exit_node\"\n"
      "      ],\n"
      "      \"is_noreturn\": [\n"
      "        0\n"
      "      ]\n"
      "    },\n"
      "    {\n"
      "      \"from\": \"exit_node\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(s.to_json(), expected);
}

TEST(Model, JsonExitNodeKeepsItsPlaceAndNaN) {
  Symbol s = make_symbol();
  s.update_start_node({"\tf\t0x10"});
  s.add_connection("\tf\texit_node", "\tf\t0x10", EdgeType::INNER, 1, 0, "");
  s.add_connection("\tf\t0x10", "\tf\texit_node", EdgeType::INNER, std::nan(""), 0, "é\x01");
  std::string json = s.to_json();
  EXPECT_NE(json.find("\"time\": NaN"), std::string::npos);
  EXPECT_NE(json.find("\"asm\": \"\\u00e9\\u0001\""), std::string::npos);
  // the exit entry stays first (where an edge left it) and holds only "from"
  EXPECT_EQ(json.find("{\n      \"from\": \"exit_node\"\n    }"), json.find("{\n      \"from\""));
}

TEST(Model, EntryWithoutEdges) {
  Symbol s = make_symbol();
  // A start node without edges still gets an entry, with NaN as its time and empty lists written
  // as [] on one line.
  s.update_start_node({"\tf\t0x10"});
  EXPECT_EQ(s.to_json(),
            "{\n  \"blocks\": [\n    {\n      \"from\": \"0x10\",\n      \"time\": NaN,\n      \"asm\": \"\",\n"
            "      \"to\": [],\n      \"is_noreturn\": [],\n      \"is_start\": 1\n    },\n"
            "    {\n      \"from\": \"exit_node\"\n    }\n  ]\n}");
}

TEST(Model, NetworkxEdges) {
  Symbol s = make_symbol();
  // No start node is needed for this export, and its ids stay in their full form, unlike those in
  // the JSON.
  EXPECT_TRUE(s.connections_to_networkx_format().empty());
  s.add_connection("\tf\t0x10", "\tg\t0x40##0", EdgeType::INNER, 1.5, 0.25, "bl 0x40\n", true);
  auto edges = s.connections_to_networkx_format();
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].from_block_id, "\tf\t0x10");
  EXPECT_EQ(edges[0].to_block_id, "\tg\t0x40##0");
  EXPECT_EQ(edges[0].weight, 1.5);
  EXPECT_EQ(edges[0].weight_std, 0.25);
  EXPECT_TRUE(edges[0].is_noreturn);
}

TEST(Model, TextForms) {
  BlockEdge e{"\tf\t0x10", "\tf\t0x14", 12.5, 0, EdgeType::OUTER, "it's", false};
  EXPECT_EQ(e.repr(),
            "BlockEdge(\n            edge_type=<EdgeType.OUTER: 'outer'>\n,             weight=12.5\n"
            ",             weight_std=0.0\n,             from_block_id='\\tf\\t0x10'\n"
            ",             to_block_id='\\tf\\t0x14'\n,             asm=\"it's\"\n,             is_noreturn=False\n)");
  Symbol s = make_symbol();
  EXPECT_EQ(s.repr(),
            "Symbol(\n            container=''\n,             symbol_name='f'\n,             symbol_short_name='f'\n"
            ",             connections=\n[]\n)");
  // Floats print with the fewest digits that read back to the same value. The exponent form starts
  // at 1e16 and below 0.0001.
  const std::pair<double, const char*> floats[] = {{0.0, "0.0"},
                                                   {1e16, "1e+16"},
                                                   {1e-5, "1e-05"},
                                                   {0.0001, "0.0001"},
                                                   {123456789012345.6, "123456789012345.6"},
                                                   {-2.5, "-2.5"},
                                                   {std::nan(""), "nan"},
                                                   {1.0 / 3, "0.3333333333333333"}};
  for (const auto& [v, text] : floats) EXPECT_EQ(python_float_repr(v), text);
  // With both kinds of quote in the text, single quotes enclose it and the apostrophe is escaped;
  // with an apostrophe alone, as in "it's" above, double quotes are used.
  EXPECT_EQ(python_str_repr("a'b\"c"), "'a\\'b\"c'");
  EXPECT_EQ(python_str_repr("\x7f\\"), "'\\x7f\\\\'");
}

}  // namespace
