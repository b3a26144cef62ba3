// The depth search: recursion, unknown callees, averages, ties, and its work bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "common/test_util.h"
#include "pellam/service/vorrel/quillet/depth_internal.h"
#include "pellam/service/vorrel/quillet/quillet.h"
#include "pellam/service/vorrel/quillet/report.h"

using namespace pellam::quillet;
using pellam::test::TempDir;

namespace {

TEST(QuilletDepthSearch, SearchRules) {
  struct Case {
    const char* what;
    FrameSizes frames;
    CallGraph graph;
    int64_t max_rec;
    int64_t depth;
    std::vector<std::string> path;
    Number average;
    std::vector<std::string> warnings;
    bool recursion, unknown;
  };
  const std::vector<Case> cases = {
      {"entry without frame or callees",
       {},
       {},
       1,
       64,
       {"e"},
       Number::integer(64),
       {"unknown callee: e (assumed 64 bytes)"},
       false,
       true},
      {"self recursion",
       {{"e", 32}},
       {{"e", {"e"}}},
       1,
       64,
       {"e", "e", "(recursion)"},
       Number::real(64.0),
       {"recursive call: e (depth bounded to 1)"},
       true,
       false},
      {"self recursion, bound 0",
       {{"e", 32}},
       {{"e", {"e"}}},
       0,
       32,
       {"e"},
       Number::integer(32),
       {"recursive call: e (depth bounded to 0)"},
       true,
       false},
      {"tie goes to the first callee",
       {{"e", 8}, {"a", 16}, {"b", 16}},
       {{"e", {"a", "b"}}},
       1,
       24,
       {"e", "a"},
       Number::integer(24),
       {},
       false,
       false},
      {"diamond",
       {{"e", 8}, {"a", 16}, {"b", 4}, {"c", 2}},
       {{"e", {"a", "b"}}, {"a", {"c"}}, {"b", {"c"}}},
       1,
       26,
       {"e", "a", "c"},
       Number::integer(20),
       {},
       false,
       false},
      {"zero-frame callee", {{"f", 16}, {"z", 0}}, {{"f", {"z"}}}, 1, 16, {"f"}, Number::integer(16), {}, false, false},
      {"uneven average",
       {{"e", 1}, {"a", 1}, {"b", 2}},
       {{"e", {"a", "b"}}},
       1,
       3,
       {"e", "b"},
       Number::real(2.5),
       {},
       false,
       false},
      // A function with callees but no frame is charged the guess and said to be unknown.
      {"frameless caller",
       {{"leaf", 8}},
       {{"e", {"leaf"}}},
       1,
       72,
       {"e", "leaf"},
       Number::integer(72),
       {"unknown callee: e (assumed 64 bytes)"},
       false,
       true},
  };
  for (const auto& c : cases) {
    const char* entry = c.graph.empty() ? "e" : c.graph.begin()->first.c_str();
    StackDepthResult r = compute_worst_case_depth(entry, c.frames, c.graph, c.max_rec, 64);
    EXPECT_EQ(r.worst_case_depth, c.depth) << c.what;
    EXPECT_EQ(r.worst_case_path, c.path) << c.what;
    EXPECT_EQ(r.average_depth, c.average) << c.what << " " << r.average_depth.i << "/" << r.average_depth.f;
    EXPECT_EQ(r.warnings, c.warnings) << c.what;
    EXPECT_EQ(r.has_recursion, c.recursion) << c.what;
    EXPECT_EQ(r.has_unknown_callees, c.unknown) << c.what;
    EXPECT_FALSE(r.has_indirect_calls);
    EXPECT_EQ(r.threshold_pct, 50);
    EXPECT_EQ(r.budget, std::nullopt);
    EXPECT_EQ(r.per_function_frames, c.frames);
  }
}

TEST(QuilletDepthSearch, CycleComponents) {
  CallGraph chain = {{"a", {"b"}}, {"b", {"c"}}};
  auto comps = _cycle_components("a", chain);
  EXPECT_EQ(*comps.find("a"), 0);
  EXPECT_EQ(*comps.find("b"), 1);
  EXPECT_EQ(*comps.find("c"), 2);
  CallGraph cycle = {{"e", {"a"}}, {"a", {"b"}}, {"b", {"a"}}};
  auto c2 = _cycle_components("e", cycle);
  EXPECT_EQ(*c2.find("a"), 1);
  EXPECT_EQ(*c2.find("b"), 1);
}

TEST(QuilletDepthSearch, WarningsEmittedOnceAcrossTheGraph) {
  CallGraph g = {{"e", {"a", "b"}}, {"a", {"x"}}, {"b", {"x"}}};
  FrameSizes f = {{"e", 1}, {"a", 1}, {"b", 1}};
  auto r = compute_worst_case_depth("e", f, g);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"unknown callee: x (assumed 64 bytes)"}));
}

TEST(QuilletDepthSearch, LongChainsAndLargeCyclesFinishInBoundedWork) {
  // A 50,000-function chain: no native recursion, so no stack overflow.
  CallGraph chain;
  FrameSizes frames;
  const int n = 50000;
  for (int i = 0; i < n; ++i) {
    frames.insert_or_assign("f" + std::to_string(i), 8);
    if (i + 1 < n) chain.insert_or_assign("f" + std::to_string(i), {"f" + std::to_string(i + 1)});
  }
  auto r = compute_worst_case_depth("f0", frames, chain);
  EXPECT_EQ(r.worst_case_depth, 8LL * n);
  EXPECT_EQ(r.worst_case_path.size(), static_cast<size_t>(n));

  // A dense 200-function cycle: the exact search over chain subsets is exponential, so
  // its work is capped and the result says so.
  CallGraph dense;
  FrameSizes df;
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> callees;
    for (int j = 0; j < 200; ++j)
      if (j != i) callees.push_back("g" + std::to_string(j));
    dense.insert_or_assign("g" + std::to_string(i), callees);
    df.insert_or_assign("g" + std::to_string(i), 4);
  }
  auto t0 = std::chrono::steady_clock::now();
  auto d = compute_worst_case_depth("g0", df, dense);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(d.has_recursion);
  EXPECT_GE(d.worst_case_depth, 8);
  bool bounded = false;
  for (const auto& w : d.warnings) bounded = bounded || w.find("too large to search exactly") != std::string::npos;
  EXPECT_TRUE(bounded);
  RecordProperty("dense_cycle_seconds", std::to_string(secs));
}

// A random strongly connected cycle of 16 to 18 functions (a ring plus random calls, some
// calls out to leaves) below "main", which calls two of its members.
struct RandomCycle {
  CallGraph graph;
  FrameSizes frames;
  int64_t max_rec = 1;
};
RandomCycle random_cycle(unsigned seed) {
  std::mt19937 rng(seed);
  const int n = 16 + static_cast<int>(seed % 3);
  std::vector<int> ring(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ring[static_cast<size_t>(i)] = i;
  std::shuffle(ring.begin(), ring.end(), rng);
  auto f = [](int i) { return "f" + std::to_string(i); };
  RandomCycle c;
  std::vector<std::vector<std::string>> callees(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) callees[static_cast<size_t>(ring[i])].push_back(f(ring[(i + 1) % n]));
  for (int i = 0; i < n; ++i) {
    auto& list = callees[static_cast<size_t>(i)];
    for (int j = 0; j < n; ++j)
      if (j != i && rng() % 100 < 18) list.push_back(f(j));
    if (rng() % 4 == 0) list.push_back("leaf" + std::to_string(rng() % 3));
    std::shuffle(list.begin(), list.end(), rng);
    c.graph.insert_or_assign(f(i), list);
    c.frames.insert_or_assign(f(i), 8 * static_cast<int64_t>(1 + rng() % 50));
  }
  for (int k = 0; k < 3; ++k) c.frames.insert_or_assign("leaf" + std::to_string(k), 16 * (k + 1) * (k + 1));
  c.graph.insert_or_assign("main", {f(0), f(n / 2)});
  c.frames.insert_or_assign("main", 24);
  c.max_rec = 1 + seed % 2;
  return c;
}

bool cut_reached(const StackDepthResult& r) {
  return std::any_of(r.warnings.begin(), r.warnings.end(), [](const std::string& w) {
    return w.find("too large to search exactly: its depth is an upper bound") != std::string::npos;
  });
}

// A cycle too large to search exactly takes a bound that is never below the exact worst
// case; where the cut is not reached the result is the exact search's own. Each cycle is
// searched exactly without a cut, with the usual cut and with a low one.
TEST(QuilletDepthSearch, CutCycleDepthIsNeverBelowTheExactOne) {
  int cut = 0, usual_cut = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    const RandomCycle c = random_cycle(seed);
    detail::GraphIndex index(c.graph, c.frames);
    const int main = index.intern("main");
    const StackDepthResult exact = detail::search_depth(index, main, c.max_rec, 64, SIZE_MAX);
    for (size_t limit : {detail::CYCLE_SEARCH_LIMIT, size_t{300}}) {
      const StackDepthResult r = detail::search_depth(index, main, c.max_rec, 64, limit);
      if (!cut_reached(r)) {
        EXPECT_EQ(r, exact) << "seed " << seed << ", limit " << limit;
        continue;
      }
      ++cut;
      usual_cut += limit == detail::CYCLE_SEARCH_LIMIT;
      EXPECT_GE(r.worst_case_depth, exact.worst_case_depth) << "seed " << seed << ", limit " << limit;
      EXPECT_TRUE(r.has_recursion);
    }
  }
  EXPECT_GT(cut, 40);
  EXPECT_GT(usual_cut, 3);
}

// The bytes of a path that is a chain of calls (each name a callee of the one before it,
// "(recursion)" only after a name met before on it, and only at the end), as the search
// charges them; a path that is no such chain fails the test.
int64_t chain_bytes(const CallGraph& graph, const FrameSizes& frames, int64_t max_rec,
                    const std::vector<std::string>& path) {
  auto frame = [&](const std::string& n) { return frames.find(n) ? *frames.find(n) : int64_t{64}; };
  int64_t bytes = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == "(recursion)") {
      EXPECT_EQ(i + 1, path.size());
      continue;
    }
    if (i > 0) {
      const auto* callees = graph.find(path[i - 1]);
      EXPECT_TRUE(callees && std::find(callees->begin(), callees->end(), path[i]) != callees->end())
          << path[i - 1] << " does not call " << path[i];
    }
    const bool again = i + 1 < path.size() && path[i + 1] == "(recursion)";
    const bool met_before = std::find(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i), path[i]) !=
                            path.begin() + static_cast<std::ptrdiff_t>(i);
    EXPECT_EQ(again, met_before) << path[i];
    bytes += again ? frame(path[i]) * max_rec : frame(path[i]);
  }
  return bytes;
}

// Where the depth is an upper bound (a cycle below was charged whole), the path is still a
// chain of calls and worst_case_path_depth gives its bytes: the exact worst case lies
// between that figure and the depth. Elsewhere the path's bytes are the depth and the field
// is absent.
TEST(QuilletDepthSearch, PathThroughACutCycleIsAChainWhoseBytesAreGiven) {
  int crossed = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RandomCycle c = random_cycle(seed);
    detail::GraphIndex index(c.graph, c.frames);
    const int main = index.intern("main");
    const StackDepthResult exact = detail::search_depth(index, main, c.max_rec, 64, SIZE_MAX);
    EXPECT_FALSE(exact.worst_case_path_depth.has_value());
    const StackDepthResult r = detail::search_depth(index, main, c.max_rec, 64, 300);
    if (!r.worst_case_path_depth) continue;
    ++crossed;
    const int64_t bytes = chain_bytes(c.graph, c.frames, c.max_rec, r.worst_case_path);
    EXPECT_EQ(*r.worst_case_path_depth, bytes);
    EXPECT_LE(bytes, exact.worst_case_depth);
    EXPECT_GE(r.worst_case_depth, exact.worst_case_depth);
  }
  EXPECT_GT(crossed, 10);
}

// Thirty functions that each call all the others, in order, are far too many to search
// exactly, yet going down the cycle passes every one of them once: the chain the program can
// take reaches the bound, leaving the cycle or calling its largest frame once more at its end
// (a chain its depth-first order does not end with, met within the search's budget). "main"
// enters the cycle at d0 first, where the exact search is cut, then through "big" at d5,
// where the cycle is charged whole at once. The cycle is left from d29 to "out", or is not
// left at all.
TEST(QuilletDepthSearch, ChainDownACutCycleReachesTheBoundWhereTheCycleAllows) {
  const int64_t cycle = 30 * 4 + 29 * 30 / 2;  // frames 4 to 33
  struct Case {
    bool way_out;
    int64_t depth, path_depth;
  };
  for (const Case& c : {Case{true, 8 + 400 + cycle + 100, 8 + 400 + cycle + 100},
                        Case{false, 8 + 400 + cycle + 33, 8 + 400 + cycle + 33}}) {
    SCOPED_TRACE(c.way_out ? "way out" : "no way out");
    CallGraph g = {{"main", {"d0", "big"}}, {"big", {"d5"}}};
    FrameSizes f = {{"main", 8}, {"big", 400}, {"out", 100}};
    for (int i = 0; i < 30; ++i) {
      std::vector<std::string> callees;
      for (int j = 0; j < 30; ++j)
        if (j != i) callees.push_back("d" + std::to_string(j));
      if (i == 29 && c.way_out) callees.push_back("out");
      g.insert_or_assign("d" + std::to_string(i), callees);
      f.insert_or_assign("d" + std::to_string(i), 4 + i);
    }
    const StackDepthResult r = compute_worst_case_depth("main", f, g);
    ASSERT_TRUE(cut_reached(r));
    EXPECT_EQ(r.worst_case_depth, c.depth);
    ASSERT_TRUE(r.worst_case_path_depth.has_value());
    EXPECT_EQ(*r.worst_case_path_depth, c.path_depth);
    EXPECT_EQ(chain_bytes(g, f, 1, r.worst_case_path), c.path_depth);
    ASSERT_GT(r.worst_case_path.size(), 2u);
    EXPECT_EQ(r.worst_case_path[1], "big");
  }
}

// The worst chain from v by following every chain: a call back into the chain is charged
// its frame max_rec times and ends there; the first deepest call is taken.
std::pair<int64_t, std::vector<std::string>> every_chain(const CallGraph& g, const FrameSizes& f, int64_t max_rec,
                                                         const std::string& v, std::vector<std::string>& chain) {
  auto frame = [&](const std::string& n) { return f.find(n) ? *f.find(n) : int64_t{64}; };
  std::pair<int64_t, std::vector<std::string>> best{0, {}};
  chain.push_back(v);
  if (const auto* list = g.find(v))
    for (const auto& c : *list) {
      std::pair<int64_t, std::vector<std::string>> sub;
      if (std::find(chain.begin(), chain.end(), c) != chain.end())
        sub = {frame(c) * max_rec, {c, "(recursion)"}};
      else
        sub = every_chain(g, f, max_rec, c, chain);
      if (sub.first > best.first) best = sub;
    }
  chain.pop_back();
  best.first += frame(v);
  best.second.insert(best.second.begin(), v);
  return best;
}

// Small cycles whose members also call functions outside them, with frames drawn from two
// sizes so that many chains tie: the search takes the same worst chain as following every
// chain, the first deepest call in each function's own list, however often a member is met.
TEST(QuilletDepthSearch, TiesTakeTheFirstDeepestCallAsEveryChainDoes) {
  for (unsigned seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    const int n = 5 + static_cast<int>(seed % 4);
    auto m = [](int i) { return "m" + std::to_string(i); };
    CallGraph g;
    FrameSizes f;
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> list{m((i + 1) % n)};
      for (int j = 0; j < n; ++j)
        if (j != i && rng() % 100 < 35) list.push_back(m(j));
      for (int k = 0; k < 3; ++k)
        if (rng() % 100 < 45) list.push_back("out" + std::to_string(k));
      std::shuffle(list.begin(), list.end(), rng);
      g.insert_or_assign(m(i), list);
      f.insert_or_assign(m(i), 8 * static_cast<int64_t>(1 + rng() % 4 / 3));
    }
    g.insert_or_assign("out0", {"out1"});
    for (int k = 0; k < 3; ++k) f.insert_or_assign("out" + std::to_string(k), 8 * static_cast<int64_t>(1 + k % 2));
    g.insert_or_assign("main", {m(0), m(n / 2)});
    f.insert_or_assign("main", 8);
    const int64_t max_rec = 1 + seed % 3;
    detail::GraphIndex index(g, f);
    for (int i = -1; i < n; ++i) {
      const std::string entry = i < 0 ? "main" : m(i);
      const StackDepthResult r = detail::search_depth(index, index.intern(entry), max_rec, 64, SIZE_MAX);
      std::vector<std::string> chain;
      const auto [depth, path] = every_chain(g, f, max_rec, entry, chain);
      EXPECT_EQ(r.worst_case_depth, depth) << "seed " << seed << ", " << entry;
      EXPECT_EQ(r.worst_case_path, path) << "seed " << seed << ", " << entry;
    }
  }
}

// End to end, from a listing and a call graph: a budget whose threshold the old estimate of
// the cut cycle (4,008 bytes) just met, while the exact worst case is 4,072, is failed.
TEST(QuilletDepthSearch, BudgetVerdictOnACutCycleHoldsForTheExactDepth) {
  const RandomCycle c = random_cycle(2);
  ASSERT_EQ(c.max_rec, 1);
  TempDir dir("quillet");
  std::string listing, dot = "digraph {\n";
  uint64_t addr = 0x8000;
  for (const auto& [name, frame] : c.frames) {
    char line[96];
    std::snprintf(line, sizeof line, "%08llx <%s>:\n    %llx:  sub sp, #%lld\n", static_cast<unsigned long long>(addr),
                  name.c_str(), static_cast<unsigned long long>(addr), static_cast<long long>(frame));
    listing += line;
    addr += 0x10;
  }
  for (const auto& [caller, callees] : c.graph)
    for (const auto& callee : callees) dot += "\"" + caller + "\" -> \"" + callee + "\";\n";
  pellam::test::write_file(dir.path + "/fw.asm", listing);
  pellam::test::write_file(dir.path + "/fw.dot", dot + "}\n");
  FromFilesArgs a;
  a.asm_path = dir.path + "/fw.asm";
  a.callgraph_dot_path = dir.path + "/fw.dot";
  a.architecture = "cortexm";
  a.options.entry_functions = std::vector<std::string>{"main"};
  a.options.stack_budget = Number::integer(2 * 4008);
  const Report r = analyze_from_files(a);
  const Report& item = r["stack_analysis"]["main"];
  detail::GraphIndex index(c.graph, c.frames);
  const int64_t exact = detail::search_depth(index, index.intern("main"), 1, 64, SIZE_MAX).worst_case_depth;
  ASSERT_EQ(exact, 4072);
  EXPECT_GE(item["worst_case_depth"].get<int64_t>(), exact);
  EXPECT_EQ(item["verdict"], "FAIL");
  // The path's own bytes are given beside the bound, right after the path.
  ASSERT_TRUE(item.contains("worst_case_path_depth"));
  EXPECT_LE(item["worst_case_path_depth"].get<int64_t>(), exact);
  std::vector<std::string> keys;
  for (const auto& [key, value] : item.items()) keys.push_back(key);
  EXPECT_EQ(keys[3], "worst_case_path_depth");
}

// One search serves many entries in turn, as a run's workers use it: whatever entries came
// before, each result is the one a fresh search gives. The graph has a small cycle, a cycle
// too dense to search exactly, self recursion, an unknown callee and a shared callee.
TEST(QuilletDepthSearch, ReusedSearchGivesWhatAFreshOneGives) {
  CallGraph g = {
      {"main", {"a", "dense0", "u"}}, {"a", {"b", "s"}}, {"b", {"a", "s"}}, {"s", {"s", "leaf"}}, {"c", {"leaf"}}};
  FrameSizes f = {{"main", 16}, {"a", 8}, {"b", 24}, {"s", 4}, {"leaf", 2}, {"c", 40}};
  for (int i = 0; i < 30; ++i) {
    std::vector<std::string> callees;
    for (int j = 0; j < 30; ++j)
      if (j != i) callees.push_back("dense" + std::to_string(j));
    if (i == 29) callees.push_back("b");
    g.insert_or_assign("dense" + std::to_string(i), callees);
    f.insert_or_assign("dense" + std::to_string(i), 4 + i);
  }
  detail::GraphIndex index(g, f);
  std::vector<int> entries;
  for (const auto& name : {"main", "c", "dense3", "a", "leaf", "s", "main", "u", "b"})
    entries.push_back(index.intern(name));
  for (bool reversed : {false, true}) {
    if (reversed) std::reverse(entries.begin(), entries.end());
    detail::DepthSearch search(index, 2, 64);
    for (int e : entries) {
      const StackDepthResult r = search.run(e);
      EXPECT_EQ(r.entry_function, index.names[e]);
      EXPECT_EQ(r, detail::search_depth(index, e, 2, 64)) << index.names[e] << (reversed ? ", reversed" : "");
    }
  }
}

// Searches sharing what searches from a cycle's first entrance left take it over only where
// it is what they would find themselves: whatever entries came before, on whichever search
// or thread, each result is the one a fresh search gives. The entries reach a cycle too
// dense to search exactly after nothing else, after a plain function, an unknown callee or
// a self-recursive function below it (met again inside), after a small cycle below it, or
// from inside; one enters it twice, one after entering a second such cycle below it.
TEST(QuilletDepthSearch, SharedCycleSearchesGiveWhatAFreshOneGives) {
  CallGraph g = {{"main", {"a", "dense0", "u"}},
                 {"a", {"b", "s"}},
                 {"b", {"a", "s"}},
                 {"s", {"s", "leaf"}},
                 {"p", {"leaf", "dense5"}},
                 {"t", {"ux", "dense3"}},
                 {"w", {"dense3", "ux", "dense7"}},
                 {"q", {"dense7"}},
                 {"r", {"s", "dense0"}},
                 {"c", {"leaf"}},
                 {"z", {"k4", "dense9"}}};
  FrameSizes f = {{"main", 16}, {"a", 8}, {"b", 24}, {"s", 4}, {"leaf", 2}, {"c", 40},
                  {"p", 8},     {"t", 4}, {"w", 12}, {"q", 0}, {"r", 6},    {"z", 10}};
  for (int i = 0; i < 30; ++i) {
    std::vector<std::string> callees;
    for (int j = 0; j < 30; ++j)
      if (j != i) callees.push_back("dense" + std::to_string(j));
    if (i == 29) callees.push_back("b");
    if (i == 10) callees.push_back("ux");
    if (i == 20) callees.push_back("leaf");
    if (i == 21) callees.push_back("s");
    if (i == 15) callees.push_back("k0");
    g.insert_or_assign("dense" + std::to_string(i), callees);
    f.insert_or_assign("dense" + std::to_string(i), 4 + (i * 7) % 11);
  }
  // A second cycle too dense to search exactly, below the first.
  for (int i = 0; i < 12; ++i) {
    std::vector<std::string> callees;
    for (int j = 0; j < 12; ++j)
      if (j != i) callees.push_back("k" + std::to_string(j));
    g.insert_or_assign("k" + std::to_string(i), callees);
    f.insert_or_assign("k" + std::to_string(i), 2 + (i * 5) % 13);
  }
  detail::GraphIndex index(g, f);
  std::vector<int> entries;
  for (const auto& name : {"p", "main", "z", "t", "w", "dense3", "q", "r", "c", "b", "dense7", "q", "u", "k3"})
    entries.push_back(index.intern(name));
  std::vector<StackDepthResult> fresh;
  for (int e : entries) fresh.push_back(detail::search_depth(index, e, 1, 64));

  for (int order = 0; order < 3; ++order) {
    std::vector<size_t> at(entries.size());
    for (size_t i = 0; i < at.size(); ++i) at[i] = i;
    if (order == 1) std::reverse(at.begin(), at.end());
    if (order == 2) std::rotate(at.begin(), at.begin() + 5, at.end());
    const detail::CycleEntryCache shared(index, entries, 1, 64);
    detail::DepthSearch one(shared), other(shared);
    for (size_t k = 0; k < at.size(); ++k) {
      const size_t i = at[k];
      EXPECT_EQ((k % 3 ? one : other).run(entries[i]), fresh[i]) << index.names[entries[i]] << ", order " << order;
    }
  }

  const detail::CycleEntryCache shared(index, entries, 1, 64);
  std::vector<StackDepthResult> got(entries.size());
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      detail::DepthSearch search(shared);
      for (size_t i = t; i < entries.size(); i += 3) got[i] = search.run(entries[i]);
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(got[i], fresh[i]) << index.names[entries[i]] << ", threads";
}

// A cycle entered from outside before a shared record below which it lies: the cycle keeps
// counting its work as a search of its own would, and the record is not taken over where
// its keys would pass the bound. Eleven functions calling each other hold 11,264 chain sets;
// from one entrance a search meets 5,121 of them, from two 7,938, from three 9,475 and from
// four past the bound. "main" enters the dense cycle at some of d2, d3, d4, d5 and through
// "x", whose record enters it at d1: the search passes the bound in d4, or in x.
TEST(QuilletDepthSearch, TakenOverRecordCountsTheWorkOfACycleEnteredBefore) {
  const std::vector<std::vector<std::string>> mains = {{"d2", "x", "d3", "d4"}, {"d2", "d3", "d5", "x"}};
  for (const auto& callees_of_main : mains) {
    CallGraph g = {{"main", callees_of_main}, {"x", {"y", "d1"}}, {"y", {"x"}}};
    FrameSizes f = {{"main", 8}, {"x", 4}, {"y", 12}};
    for (int i = 0; i < 11; ++i) {
      std::vector<std::string> callees;
      for (int j = 0; j < 11; ++j)
        if (j != i) callees.push_back("d" + std::to_string(j));
      g.insert_or_assign("d" + std::to_string(i), callees);
      f.insert_or_assign("d" + std::to_string(i), 2 + (i * 5) % 7);
    }
    detail::GraphIndex index(g, f);
    const int x = index.intern("x"), main = index.intern("main");
    const StackDepthResult fresh = detail::search_depth(index, main, 1, 64);
    ASSERT_FALSE(fresh.warnings.empty());  // the back edges, then the bound
    EXPECT_NE(fresh.warnings.back().find("too large to search exactly"), std::string::npos);
    const std::vector<int> entries = {x, x, main};
    const detail::CycleEntryCache shared(index, entries, 1, 64);
    detail::DepthSearch search(shared);
    // Searches from the entrance first: the record is made for the next one.
    EXPECT_EQ(search.run(x), detail::search_depth(index, x, 1, 64));
    EXPECT_EQ(search.run(x), detail::search_depth(index, x, 1, 64));
    EXPECT_EQ(search.run(main), fresh) << callees_of_main.back();
  }
}

// The same on layered graphs drawn at random: cycles too dense to search exactly and small
// ones, calls from each layer into the ones below, self calls and unknown callees, and the
// entries in random orders across two searches.
TEST(QuilletDepthSearch, SharedCycleSearchesMatchFreshOnesOnRandomGraphs) {
  for (unsigned seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    CallGraph g;
    FrameSizes f;
    std::vector<std::vector<std::string>> layers;
    for (int layer = 0; layer < 5; ++layer) {
      std::vector<std::string> names;
      const size_t cycle = layer % 2 ? 12 : 3;  // 12 members: past the work bound
      for (size_t i = 0; i < cycle + 4; ++i) names.push_back("L" + std::to_string(layer) + "_" + std::to_string(i));
      for (size_t i = 0; i < names.size(); ++i) {
        std::vector<std::string> callees;
        if (i < cycle)
          for (size_t j = 0; j < cycle; ++j)
            if (j != i && (cycle < 12 || pick(4))) callees.push_back(names[j]);
        if (i == cycle) callees.push_back(names[i]);  // calls itself
        for (int below = 0; below < layer; ++below)
          for (int k = 0; k < 2; ++k)
            if (!pick(3)) callees.push_back(layers[below][pick(layers[below].size())]);
        if (!pick(5)) callees.push_back("x" + std::to_string(pick(4)));  // no frame, no body
        std::sort(callees.begin(), callees.end());
        callees.erase(std::unique(callees.begin(), callees.end()), callees.end());
        std::shuffle(callees.begin(), callees.end(), rng);
        if (!callees.empty()) g.insert_or_assign(names[i], callees);
        if (pick(6)) f.insert_or_assign(names[i], static_cast<int64_t>(pick(40)));
      }
      layers.push_back(names);
    }
    detail::GraphIndex index(g, f);
    std::vector<int> entries;
    for (size_t k = 0; k < 40; ++k) {
      const auto& layer = layers[pick(layers.size())];
      entries.push_back(index.intern(layer[pick(layer.size())]));
    }
    const detail::CycleEntryCache shared(index, entries, 1, 64);
    detail::DepthSearch one(shared), other(shared);
    for (size_t k = 0; k < entries.size(); ++k)
      EXPECT_EQ((pick(2) ? one : other).run(entries[k]), detail::search_depth(index, entries[k], 1, 64))
          << index.names[entries[k]] << ", seed " << seed << ", entry " << k;
  }
}

TEST(QuilletDepthSearch, ChainCountsBeyond64BitsStayExact) {
  // Stacked diamonds: 2^k chains, every one k * 3 + 1 bytes deep; past 2^128 the sums leave
  // 128-bit numbers. The last diamond's sides differ, so the average is no integer then.
  for (int k : {70, 140}) {
    for (bool uneven : {false, true}) {
      CallGraph g;
      FrameSizes f;
      for (int i = 0; i < k; ++i) {
        std::string n = "n" + std::to_string(i), a = "a" + std::to_string(i), b = "b" + std::to_string(i),
                    next = "n" + std::to_string(i + 1);
        g.insert_or_assign(n, {a, b});
        g.insert_or_assign(a, {next});
        g.insert_or_assign(b, {next});
        f.insert_or_assign(n, 1);
        f.insert_or_assign(a, 2);
        f.insert_or_assign(b, uneven && i == k - 1 ? 3 : 2);
      }
      f.insert_or_assign("n" + std::to_string(k), 1);
      auto r = compute_worst_case_depth("n0", f, g);
      EXPECT_EQ(r.worst_case_depth, k * 3 + 1 + (uneven ? 1 : 0)) << k;
      // Half the chains are one byte deeper: the mean is exactly half a byte above the rest.
      EXPECT_EQ(r.average_depth, uneven ? Number::real(k * 3 + 1.5) : Number::integer(k * 3 + 1)) << k << uneven;
    }
  }
}

// The same counts below a recursion cycle two entries reach: the record of the cycle's
// search carries them to the searches that take it over.
TEST(QuilletDepthSearch, ChainCountsBeyond64BitsPassThroughSharedRecords) {
  const int k = 70;
  CallGraph g = {{"e1", {"c1"}}, {"e2", {"c2", "c1"}}, {"c1", {"c2"}}, {"c2", {"c1", "n0"}}};
  FrameSizes f = {{"e1", 8}, {"e2", 4}, {"c1", 16}, {"c2", 24}};
  for (int i = 0; i < k; ++i) {
    std::string n = "n" + std::to_string(i), next = "n" + std::to_string(i + 1);
    g.insert_or_assign(n, {"a" + std::to_string(i), "b" + std::to_string(i)});
    g.insert_or_assign("a" + std::to_string(i), {next});
    g.insert_or_assign("b" + std::to_string(i), {next});
    f.insert_or_assign(n, 1);
    f.insert_or_assign("a" + std::to_string(i), 2);
    f.insert_or_assign("b" + std::to_string(i), i == k - 1 ? 3 : 2);
  }
  f.insert_or_assign("n" + std::to_string(k), 1);
  detail::GraphIndex index(g, f);
  const std::vector<int> entries = {index.intern("e1"), index.intern("e2"), index.intern("c2")};
  const detail::CycleEntryCache shared(index, entries, 1, 64);
  detail::DepthSearch search(shared);
  for (int e : entries) {
    const StackDepthResult fresh = detail::search_depth(index, e, 1, 64);
    EXPECT_TRUE(fresh.average_depth.is_float) << index.names[e];  // 2^70 chains: no 64-bit sum
    EXPECT_EQ(search.run(e), fresh) << index.names[e];
  }
}

TEST(QuilletPyRound, OneDecimalLikePython) {
  EXPECT_EQ(py_round1(0.25), 0.2);
  EXPECT_EQ(py_round1(0.35), 0.3);  // 0.35 is just below .35 in binary
  EXPECT_EQ(py_round1(2.675), 2.7);
  EXPECT_EQ(py_round1(50.05), 50.0);  // binary value below the tie
}

}  // namespace
