/*
 * Checks a JSON writer and a rounding function against Python's behaviour. For the two document
 * tests, a document is built, sent to a real Python process that dumps it once per row of a
 * settings table, and the returned texts are compared with json_dumps under the same row. The
 * remaining tests use literal expected values, partly because their inputs, such as NaN or broken
 * UTF-8, would not survive the trip to Python as JSON text. The table's order links both sides,
 * since results are matched by index.
 */
#include "pellam/service/vorrel/support/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pellam/service/vorrel/support/process.h"

using nlohmann::ordered_json;
using pellam::support::json_dumps;

namespace {

// One set of json_dumps arguments; a negative indent stands for Python's None, which keeps the
// output on one line, while 0 still breaks lines.
struct Settings {
  int indent;
  bool ensure_ascii;
  bool sort_keys;
};

const Settings kSettings[] = {
    {-1, true, false}, {-1, false, false}, {-1, true, true},  {0, true, false},
    {2, true, false},  {4, false, true},   {1, false, false},
};

// Python's json.dumps output for the document under every setting above.
std::vector<std::string> python_dumps(const ordered_json& doc) {
  pellam::support::ProcessOptions opt;
  opt.stdin_data = doc.dump();
  std::string settings = "[";
  for (const auto& s : kSettings) {
    // Builds a Python tuple per row, so the first row becomes (None,True,False), and the comma
    // left after the last tuple is legal in a Python list.
    settings += "(" + (s.indent < 0 ? std::string("None") : std::to_string(s.indent)) + "," +
                (s.ensure_ascii ? "True" : "False") + "," + (s.sort_keys ? "True" : "False") + "),";
  }
  settings += "]";
  // Python reads raw bytes and decodes them itself, and its reply is pure ASCII JSON, so the
  // locale of the child process cannot change the texts.
  auto r =
      pellam::support::run_process({"/usr/bin/python3", "-c",
                                    "import json, sys\n"
                                    "doc = json.loads(sys.stdin.buffer.read().decode())\n"
                                    "out = [json.dumps(doc, indent=i, ensure_ascii=a, sort_keys=k) for i, a, k in " +
                                        settings +
                                        "]\n"
                                        "print(json.dumps(out))\n"},
                                   opt);
  // ASSERT_TRUE needs a void function, so a failed run is recorded here with its stderr and the
  // parse below still runs, throwing if the output is empty.
  EXPECT_TRUE(r.ok()) << r.err;
  return nlohmann::json::parse(r.out).get<std::vector<std::string>>();
}

}  // namespace

TEST(JsonText, MatchesPythonForEverySetting) {
  // The numbers sit around the points where Python changes notation: 1e15 prints as
  // 1000000000000000.0 but 1e16 as 1e+16, and 0.0001 stays decimal while 1e-05 does not. The third
  // integer exceeds the signed 64-bit range.
  ordered_json doc = ordered_json::parse(R"({
    "zeta": 1, "alpha": [1, 2.5, -3, true, false, null, "x"],
    "floats": [1.0, 0.1, 1e-05, 0.0001, 1e16, 1e15, 123456789012345678.0, 1.5e300, 5e-324,
               1.7976931348623157e308, -0.0, 100.0, 1e22, 0.30000000000000004, -2.5e-7, 12345.678],
    "ints": [9223372036854775807, -9223372036854775808, 18446744073709551615, 0],
    "empty": {"list": [], "object": {}, "string": ""},
    "text": "quote \" backslash \\ slash / nl \n cr \r tab \t bs \b ff \f ctl \u0001 del \u007f",
    "unicode": "\u00e9t\u00e9 \u20ac \ud83d\ude00 \u4e2d",
    "\u00fcber": {"nested": [[1, [2, {}]], {"b": 1, "a": 2}]},
    "Alpha": 0
  })");
  auto expected = python_dumps(doc);
  // Must stop the test on a mismatch, because the loop indexes kSettings by the position in
  // expected.
  ASSERT_EQ(expected.size(), std::size(kSettings));
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& s = kSettings[i];
    EXPECT_EQ(json_dumps(doc, s.indent, s.ensure_ascii, s.sort_keys), expected[i])
        << "indent=" << s.indent << " ensure_ascii=" << s.ensure_ascii << " sort_keys=" << s.sort_keys;
  }
}

// Objects and arrays of many items are written in runs on several threads: the text is still
// Python's, item for item and separator for separator, at every level the runs start.
TEST(JsonText, LargeListsMatchPython) {
  ordered_json doc = ordered_json::object();
  ordered_json entries = ordered_json::object();
  for (int i = 0; i < 300; ++i) {
    ordered_json item = ordered_json::object();
    item["frame_size"] = i * 8;
    item["path"] = ordered_json::array();
    for (int k = 0; k <= i % 7; ++k) item["path"].push_back("f\u00e9" + std::to_string(k));
    item["ratio"] = i / 7.0;
    item["empty"] = (i % 2) ? ordered_json::array() : ordered_json::object();
    // Multiples of 3 get the prefix "a", giving a0, z1, z2, a3, so insertion order differs from
    // sorted order and sort_keys has real work to do.
    entries[(i % 3 ? "z" : "a") + std::to_string(i)] = std::move(item);
  }
  doc["entries"] = std::move(entries);
  doc["numbers"] = ordered_json::array();
  for (int i = 0; i < 200; ++i) doc["numbers"].push_back(i % 5 ? ordered_json(i) : ordered_json::array({i, "x"}));
  const ordered_json top = ordered_json::array({doc, doc["numbers"]});
  auto expected = python_dumps(top);
  ASSERT_EQ(expected.size(), std::size(kSettings));
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& s = kSettings[i];
    EXPECT_EQ(json_dumps(top, s.indent, s.ensure_ascii, s.sort_keys), expected[i])
        << "indent=" << s.indent << " ensure_ascii=" << s.ensure_ascii << " sort_keys=" << s.sort_keys;
  }
}

TEST(JsonText, NonFiniteFloatsAsPythonWritesThem) {
  ordered_json doc =
      ordered_json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(json_dumps(doc), "[NaN, Infinity, -Infinity]");
}

TEST(JsonText, ScalarsAtTopLevel) {
  EXPECT_EQ(json_dumps(ordered_json(3.0)), "3.0");
  EXPECT_EQ(json_dumps(ordered_json("\xe2\x82\xac"), 2), "\"\\u20ac\"");
  EXPECT_EQ(json_dumps(ordered_json("\xe2\x82\xac"), 2, false), "\"\xe2\x82\xac\"");
  EXPECT_EQ(json_dumps(ordered_json::object(), 2), "{}");
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacterWhenEscaping) {
  EXPECT_EQ(json_dumps(ordered_json(std::string("a\xff") + "b")), "\"a\\ufffdb\"");
  // Each byte of the cut-off character gives its own replacement here, two in all.
  EXPECT_EQ(json_dumps(ordered_json(std::string("\xe2\x82")), -1, true), "\"\\ufffd\\ufffd\"");
}

// 0.125 is exact in binary, so it is a true tie and goes to the even 0.12; 2.675 is stored
// slightly below its decimal value and gives 2.67.
TEST(PyRound, BinaryValueTiesToEven) {
  // Expected values are Python's round(x, n).
  const struct {
    double x;
    int n;
    double expected;
  } cases[] = {{0.125, 2, 0.12},   {0.375, 2, 0.38},  {2.675, 2, 2.67},          {2.5, 0, 2.0},   {3.5, 0, 4.0},
               {-0.125, 2, -0.12}, {1e300, 2, 1e300}, {123.456789, 4, 123.4568}, {5e-324, 2, 0.0}};
  for (const auto& c : cases) EXPECT_EQ(pellam::support::py_round(c.x, c.n), c.expected) << c.x << " " << c.n;
  // The sign is checked apart because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit(pellam::support::py_round(-0.001, 2)));
  EXPECT_TRUE(std::isnan(pellam::support::py_round(std::nan(""), 2)));
}
