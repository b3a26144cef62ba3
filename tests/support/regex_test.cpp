#include "pellam/service/vorrel/support/regex.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "pellam/service/vorrel/support/process.h"

using nlohmann::json;
using pellam::support::Regex;
using pellam::support::RegexMatch;

namespace {

struct Case {
  std::string pattern;
  Regex::Options options;
  std::string text;
};

// The flags of Python's re that the options stand for.
int python_flags(const Regex::Options& o) {
  return (o.verbose ? 64 : 0) | (o.ignore_case ? 2 : 0) | (o.multiline ? 8 : 0);
}

json groups_of(const RegexMatch& m) {
  json groups = json::array();
  for (int i = 0; i < static_cast<int>(m.size()); ++i) {
    auto g = m.group(i);
    groups.push_back(g ? json(std::string(*g)) : json(nullptr));
  }
  return {{"span", {m.start(), m.end()}}, {"groups", groups}};
}

json or_null(const std::optional<RegexMatch>& m) { return m ? groups_of(*m) : json(nullptr); }

// What this wrapper finds, in the shape the Python side prints.
json ours(const Case& c) {
  Regex re(c.pattern, c.options);
  json all = json::array();
  re.for_each(c.text, [&](const RegexMatch& m) { all.push_back(groups_of(m)); });
  std::string sub = re.sub(c.text, [](const RegexMatch& m) { return "<" + std::string(m.str(0)) + ">"; });
  return {{"finditer", all},
          {"search", or_null(re.find(c.text))},
          {"match", or_null(re.find_at_start(c.text))},
          {"fullmatch", or_null(re.find_whole(c.text))},
          {"bools", {re.search(c.text), re.match(c.text), re.full_match(c.text)}},
          {"sub", sub}};
}

json python(const std::vector<Case>& cases) {
  json in = json::array();
  for (const auto& c : cases) in.push_back({c.pattern, python_flags(c.options), c.text});
  pellam::support::ProcessOptions opt;
  opt.stdin_data = in.dump();
  auto r = pellam::support::run_process(
      {"/usr/bin/python3", "-c",
       "import json, re, sys\n"
       "def g(m):\n"
       "    return None if m is None else {'span': list(m.span()), 'groups': [m.group(0)] + list(m.groups())}\n"
       "out = []\n"
       "for pattern, flags, text in json.load(sys.stdin):\n"
       "    r = re.compile(pattern, flags)\n"
       "    out.append({'finditer': [g(m) for m in r.finditer(text)], 'search': g(r.search(text)),\n"
       "                'match': g(r.match(text)), 'fullmatch': g(r.fullmatch(text)),\n"
       "                'bools': [r.search(text) is not None, r.match(text) is not None,\n"
       "                          r.fullmatch(text) is not None],\n"
       "                'sub': r.sub(lambda m: '<' + m.group(0) + '>', text)})\n"
       "print(json.dumps(out))\n"},
      opt);
  EXPECT_TRUE(r.ok()) << r.err;
  return json::parse(r.out);
}

}  // namespace

// Python's re is the reference: every query over a table of patterns and subjects.
TEST(Regex, AgreesWithPythonRe) {
  const std::vector<Case> cases = {
      {R"((?P<op>mov[zn]?)\s+(?P<reg>[wx]\d+)\s*,\s*#(?P<neg>-)?(?P<dec>\d+))", {.ignore_case = true}, "MOVZ x0, #16"},
      {R"(^([0-9a-f]+) <(.+)>:$)", {.multiline = true}, "1000 <main>:\n  nop\n2000 <f>:\n"},
      {R"(^([0-9a-f]+) <(.+)>:$)", {}, "1000 <main>:\n  nop\n2000 <f>:\n"},
      {R"(a|(b)|(c))", {}, "xacb"},                         // groups unset per match
      {R"(x*)", {}, "axxb"},                                // empty matches between the characters
      {R"(\bsp\b)", {.jit = true}, "add sp, sp, #8; spx"},  // compiled to machine code
      {R"(  (\d+)  # a number
             \s* (?:h|hours))",
       {.verbose = true},
       "after 12 hours"},
      {R"(^bl\s+(\w+))", {}, "  bl f"},  // anchored forms fail, search finds nothing either
      {R"(abc)", {}, "abc"},
      // Compiled to machine code, the anchored forms run other code than the search.
      {R"((?P<op>mov[zn]?)\s+(?P<reg>[wx]\d+))", {.ignore_case = true, .jit = true}, "MOVZ x0"},
      {R"((?P<op>mov[zn]?)\s+(?P<reg>[wx]\d+))", {.ignore_case = true, .jit = true}, "MOVZ x0, #16"},
      {R"(bl\s+(\w+))", {.jit = true}, "  bl f; bl g"},
      {R"(x*)", {.jit = true}, "xxb"},
      {R"(a|ab)", {.jit = true}, "ab"},  // the whole match needs the second branch
  };
  json expected = python(cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(ours(cases[i]), expected[i]) << cases[i].pattern;
}

TEST(Regex, NamedGroups) {
  Regex re(R"((?P<name>\w+)=(?:(?P<num>\d+)|(?P<word>[a-z]+)))");
  auto m = re.find("set depth=42");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str("name"), "depth");
  EXPECT_EQ(m->group("num"), "42");
  EXPECT_EQ(m->group("word"), std::nullopt);  // did not take part
  EXPECT_EQ(m->str("word"), "");
  EXPECT_EQ(m->group("absent"), std::nullopt);  // no such group
  EXPECT_EQ(m->group(9), std::nullopt);
  EXPECT_EQ(m->group(-1), std::nullopt);
  EXPECT_EQ((*m)[1], "depth");
}

// Spans anchored at an offset match there only, compiled to machine code or not.
TEST(Regex, AnchoredSpansAtAnOffset) {
  for (bool jit : {false, true}) {
    Regex re(R"((\d+)-(\d+))", {.jit = jit});
    const std::string text = "ab 12-34 56-78";
    auto at = re.spans(text, 3, true);
    ASSERT_TRUE(at) << jit;
    EXPECT_EQ(*at, (Regex::Spans{{3, 8}, {3, 5}, {6, 8}})) << jit;
    EXPECT_FALSE(re.spans(text, 2, true)) << jit;
    auto later = re.spans(text, 2, false);
    ASSERT_TRUE(later) << jit;
    EXPECT_EQ((*later)[0], (std::pair<size_t, size_t>{3, 8})) << jit;
  }
}

TEST(Regex, FindFromAnOffset) {
  Regex re(R"(\d+)");
  auto m = re.find("12 34 56", 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(0), "34");
  EXPECT_EQ(m->start(), 3u);
  EXPECT_FALSE(re.find("12 34", 6));  // past the end
}

// More groups than the match data first made room for: every one is reported.
TEST(Regex, ManyGroups) {
  std::string pattern, text;
  for (int i = 0; i < 40; ++i) {
    pattern += "(.)";
    text += static_cast<char>('a' + i % 26);
  }
  Regex small("(x)");
  ASSERT_TRUE(small.find("x"));  // the thread's match data first sized for two pairs
  Regex re(pattern);
  auto m = re.find(text);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 41u);
  EXPECT_EQ(m->str(40), std::string(1, text[39]));
  auto spans = re.spans(text);
  ASSERT_TRUE(spans);
  EXPECT_EQ(spans->size(), 41u);
  EXPECT_EQ((*spans)[40], (std::pair<size_t, size_t>{39, 40}));
}

// A match keeps its groups when the same thread matches again before reading it.
TEST(Regex, MatchOutlivesLaterMatches) {
  Regex a(R"((\w+)@(\w+))"), b(R"((\d)(\d)(\d))");
  auto first = a.find("user@host");
  auto second = b.find("x123");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->str(1), "user");
  EXPECT_EQ(first->str(2), "host");
  EXPECT_EQ(second->str(3), "3");
}

// Nested use: a callback may run other patterns on the same thread.
TEST(Regex, SubWithNestedPatterns) {
  Regex word(R"([a-z]+)"), vowel(R"([aeiou])");
  std::string out = word.sub(
      "abc def", [&](const RegexMatch& m) { return vowel.replace_all(m.str(0), "_") + std::to_string(m.end()); });
  EXPECT_EQ(out, "_bc3 d_f7");
}

// A UTF-8 pattern over text that is not valid UTF-8 (a listing of odd bytes): a plain UTF
// pattern refuses the subject; one that allows invalid UTF matches around the bad bytes.
TEST(Regex, InvalidUtfInTheSubject) {
  const std::string text = "ab\xff\xfe cd";
  EXPECT_THROW(Regex("cd", {.utf = true}).find(text), std::runtime_error);
  const Regex tolerant(R"(\w+)", {.utf = true, .invalid_utf = true});
  EXPECT_EQ(tolerant.findall(text), (std::vector<std::string>{"ab", "cd"}));
}

TEST(Regex, BadPatternThrows) {
  try {
    Regex re("(unclosed");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("bad pattern '(unclosed'"), std::string::npos) << e.what();
  }
}

TEST(Regex, SharedBetweenThreads) {
  Regex re(R"((?P<a>\d+)-(?P<b>\d+))", {.jit = true});
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string text = "r" + std::to_string(t) + "-" + std::to_string(i);
        auto m = re.find(text);
        if (!m || m->str("a") != std::to_string(t) || m->str("b") != std::to_string(i)) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
}
