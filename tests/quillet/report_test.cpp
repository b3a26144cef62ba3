// The report: entries, verdicts, summary, whole-binary hazards, and the file-static names.
#include <gtest/gtest.h>

#include <functional>

#include "common/test_util.h"
#include "pellam/service/vorrel/quillet/report.h"

using namespace pellam::quillet;
using pellam::test::TempDir;

namespace {

// The graph, frame and alias arguments are handed on by address, so a braced temporary in a test
// works only because it lives until the full expression that calls build ends. The report comes
// back by value. With sites left null, the run gets an empty table instead of a null pointer.
Report build(const CallGraph& g, const FrameSizes& f, ReportOptions o, const IndirectWarnings* sites = nullptr,
             const Aliases* owner = nullptr, const Aliases* alias_of = nullptr) {
  // Static, so that the address stored in the inputs stays valid and the same empty table serves
  // every call.
  static const IndirectWarnings none;
  ResultInputs in;
  in.arch = "cortexm";
  in.call_graph = &g;
  in.frame_sizes = &f;
  in.all_indirect_warnings = sites ? sites : &none;
  in.indirect_owner = owner;
  in.alias_of = alias_of;
  return _build_results(in, o);
}

// Keys are listed in the report's own iteration order. Comparing them as a vector therefore checks
// the layout of the output as well as which fields are present.
std::vector<std::string> keys(const Report& r) {
  std::vector<std::string> k;
  for (auto it = r.begin(); it != r.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(QuilletResults, RootsAndReportLayout) {
  ReportOptions o;
  // a is called by main, so it is no root. With no entry named, main is the one item, and the
  // summary counts 1 function although the graph holds 2.
  Report r = build({{"main", {"a"}}, {"a", {}}}, {{"main", 8}, {"a", 4}}, o);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"architecture", "timing_architecture", "stack_analysis", "summary"}));
  EXPECT_EQ(r["timing_architecture"], "armv7e-m");
  EXPECT_EQ(keys(r["stack_analysis"]), (std::vector<std::string>{"main"}));
  // Without a budget the summary has just these two counts. The passed, failed and usage fields
  // show up below once a budget is set.
  EXPECT_EQ(r["summary"].dump(), R"({"total_functions_analyzed":1,"functions_with_warnings":0})");
  EXPECT_EQ(keys(r["stack_analysis"]["main"]),
            (std::vector<std::string>{"frame_size", "worst_case_depth", "worst_case_path", "average_depth",
                                      "per_function_frames", "warnings", "has_recursion", "has_indirect_calls",
                                      "has_unknown_callees"}));
  // One big cycle: the first key in name order.
  Report cyc = build({{"z", {"b"}}, {"b", {"z"}}}, {{"z", 1}, {"b", 1}}, o);
  // In z -> b -> z each function has a caller, so no root can be found in the usual way. The
  // report falls back on b, which sorts before z, rather than coming out empty.
  EXPECT_EQ(keys(cyc["stack_analysis"]), (std::vector<std::string>{"b"}));
  // Empty graph, with a budget.
  o.stack_budget = Number::integer(100);
  // With no items there is no usage to take a maximum of. The budget fields must still be there,
  // with zero counts and 0.0 as the maximum.
  Report empty = build({}, {}, o);
  EXPECT_EQ(empty["stack_analysis"].dump(), "{}");
  EXPECT_EQ(empty["summary"].dump(),
            R"({"total_functions_analyzed":0,"functions_with_warnings":0,"passed":0,"failed":0,"max_usage_pct":0.0})");
  // Named entries plus the graph's own roots; aliases are never roots.
  ReportOptions roots;
  // z is both named and a root of the graph, yet it must appear once, in its place as a named
  // entry.
  roots.entry_functions = std::vector<std::string>{"z"};
  roots.binary_roots = true;
  Aliases alias_of = {{"al", "a"}};
  // The graph lists b before a, but the added roots come out as a, b. al has no caller either and
  // would count as a root if the alias table did not map it to a.
  Report rr = build({{"b", {}}, {"a", {}}, {"z", {}}, {"al", {}}}, {{"a", 1}, {"b", 1}, {"z", 1}}, roots, nullptr,
                    nullptr, &alias_of);
  EXPECT_EQ(keys(rr["stack_analysis"]), (std::vector<std::string>{"z", "a", "b"}));
}

TEST(QuilletResults, ItemsInEntryOrderWhateverOrderTheyAreSearched) {
  // The entries that reach a recursion cycle are searched first; the items keep the
  // entries' order, and each is what a run of its entry alone gives.
  CallGraph g;
  // leaf is left out of the frames on purpose, so the items also carry an unknown callee and its
  // assumed frame.
  FrameSizes f;
  // x and y call each other and form the cycle. y also calls leaf, so there is a way out of it.
  g.insert_or_assign("x", std::vector<std::string>{"y"});
  g.insert_or_assign("y", std::vector<std::string>{"x", "leaf"});
  f.insert_or_assign("x", 8);
  f.insert_or_assign("y", 4);
  std::vector<std::string> named;
  // Every third root, from r0 to r39, goes into the cycle and the others call leaf. The two kinds
  // are interleaved, so a search that takes the cycle's entries first has to put its results back
  // in order.
  for (int i = 0; i < 40; ++i) {
    const std::string root = "r" + std::to_string(i);
    g.insert_or_assign(root, i % 3 ? std::vector<std::string>{"leaf"} : std::vector<std::string>{"x"});
    f.insert_or_assign(root, i);
    named.push_back(root);
  }
  const std::vector<std::string> items = named;
  named.push_back("r3");  // named twice: one item, in its first place
  ReportOptions o;
  o.entry_functions = named;
  Report r = build(g, f, o);
  // items was copied before r3 was added again, so this fails both if r3 shows up twice and if it
  // moves to the end.
  EXPECT_EQ(keys(r["stack_analysis"]), items);
  for (const auto& n : items) {
    ReportOptions one;
    one.entry_functions = std::vector<std::string>{n};
    // The whole item is compared with that of a run with one entry. A result kept from an earlier
    // search that changed a depth, path or warning of a later entry would show here.
    EXPECT_EQ(r["stack_analysis"][n], build(g, f, one)["stack_analysis"][n]) << n;
  }
}

// e has no callees, so its frame is its whole depth and each case sets the usage directly. The
// limit in use without further options is half the budget.
TEST(QuilletResults, BudgetVerdicts) {
  struct Case {
    int64_t budget, depth;
    int64_t threshold_bytes;
    double usage;
    const char* verdict;
  };
  // A depth equal to the threshold passes and one byte more fails. Half of 10001 is 5000.5, cut
  // down to 5000, so 5001 fails although its usage, about 50.005 percent, is shown as 50.0. The
  // verdict must thus come from the bytes and not from the rounded percentage.
  const std::vector<Case> cases = {
      {1000, 500, 500, 50.0, "PASS"}, {1000, 501, 500, 50.1, "FAIL"}, {10001, 5001, 5000, 50.0, "FAIL"}};
  for (const auto& c : cases) {
    ReportOptions o;
    o.stack_budget = Number::integer(c.budget);
    Report r = build({{"e", {}}}, {{"e", c.depth}}, o);
    const Report& item = r["stack_analysis"]["e"];
    EXPECT_EQ(item["threshold_bytes"], c.threshold_bytes);
    EXPECT_EQ(item["usage_pct"].get<double>(), c.usage);
    EXPECT_EQ(item["verdict"], c.verdict);
    // Comparing the dumped text checks that an integer budget is printed as an integer, without a
    // decimal point.
    EXPECT_EQ(item["budget"].dump(), std::to_string(c.budget));
  }
}

TEST(QuilletResults, RefusedOptionsAndMendedEntries) {
  ReportOptions zero;
  // A budget has to be greater than zero, whether it is given as an integer or as a real number.
  zero.stack_budget = Number::integer(0);
  EXPECT_THROW(check_options(zero), std::invalid_argument);
  zero.stack_budget = Number::real(-1.5);
  EXPECT_THROW(check_options(zero), std::invalid_argument);

  // An entry that is neither a function nor an alias keeps every field of an item, says
  // why, and fails rather than passing on a guessed frame.
  ReportOptions o;
  // mian stands for a mistyped entry and comes first, so the key check below also shows that it
  // keeps its place instead of being dropped or moved behind main.
  o.entry_functions = std::vector<std::string>{"mian", "main", "main"};
  o.stack_budget = Number::integer(4096);
  Report r = build({{"main", {}}}, {{"main", 16}}, o);
  EXPECT_EQ(keys(r["stack_analysis"]), (std::vector<std::string>{"mian", "main"}));
  const Report& mian = r["stack_analysis"]["mian"];
  EXPECT_EQ(keys(mian), (std::vector<std::string>{"frame_size", "worst_case_depth", "worst_case_path", "average_depth",
                                                  "per_function_frames", "warnings", "has_recursion",
                                                  "has_indirect_calls", "has_unknown_callees", "error", "budget",
                                                  "threshold_pct", "threshold_bytes", "usage_pct", "verdict"}));
  // No frame is known for mian, so it gets the assumed 64 bytes, and with no callees that is its
  // whole depth.
  EXPECT_EQ(mian["worst_case_depth"], 64);
  EXPECT_EQ(mian["frame_size"], 64);
  EXPECT_EQ(mian["warnings"].dump(), R"j(["unknown callee: mian (assumed 64 bytes)"])j");
  EXPECT_EQ(mian["error"], "unknown entry function: mian (neither a function nor an alias)");
  // 64 of 4096 bytes is under 2 percent and would pass on the numbers alone. The error has to
  // override the comparison, or a mistyped name would look like a function within its budget.
  EXPECT_EQ(mian["verdict"], "FAIL");
  EXPECT_FALSE(r["stack_analysis"]["main"].contains("error"));
  // The same entry named twice is one item, counted twice.
  EXPECT_EQ(r["summary"]["total_functions_analyzed"], 3);
  // The three counted entries are mian, main and main. The warning and the failure are mian's, and
  // the 2 passes are the two mentions of main.
  EXPECT_EQ(r["summary"]["functions_with_warnings"], 1);
  EXPECT_EQ(r["summary"]["passed"], 2);
  EXPECT_EQ(r["summary"]["failed"], 1);

  // An alias table with a cycle ends instead of looping.
  Aliases cyclic = {{"x", "y"}, {"y", "x"}};
  // x maps to y and y back to x, so following aliases until a name has none would never finish.
  // The test asks just that the run ends and still reports x under the name it was given.
  ReportOptions ox;
  ox.entry_functions = std::vector<std::string>{"x"};
  Report rx = build({{"y", {}}}, {{"y", 4}}, ox, nullptr, nullptr, &cyclic);
  EXPECT_TRUE(rx["stack_analysis"].contains("x"));
}

TEST(QuilletResults, IndirectCallLines) {
  // g is reached from e directly and through f, so a walk that reported sites per path would list
  // g's warning twice.
  CallGraph g = {{"e", {"f", "g"}}, {"f", {"g"}}, {"g", {}}, {"h", {}}};
  FrameSizes fr = {{"e", 1}, {"f", 1}, {"g", 1}, {"h", 1}};
  IndirectWarnings sites = {{"f", {"indirect call via r3 at instruction 2"}},
                            {"g", {"indirect call via r1 at instruction 0"}},
                            {"e", {"indirect call via r0 at instruction 1"}}};
  ReportOptions o;
  o.entry_functions = std::vector<std::string>{"e"};
  Report r = build(g, fr, o, &sites);
  // The entry's own site comes first and has no prefix, while a site in a function it reaches says
  // which one. The site table above is written in another order, so the order here is the report's
  // doing.
  EXPECT_EQ(r["stack_analysis"]["e"]["warnings"].dump(),
            R"(["indirect call via r0 at instruction 1","in f: indirect call via r3 at instruction 2",)"
            R"("in g: indirect call via r1 at instruction 0"])");
  EXPECT_EQ(r["stack_analysis"]["e"]["has_indirect_calls"], true);
  // An alias entry whose node holds the sites shows the owner in its prefix.
  Aliases alias_of = {{"helper", "b.c_helper"}};
  CallGraph g2 = {{"b.c_helper", {}}};
  // The frame is given under both names, while the graph node and the call sites exist under
  // b.c_helper alone. The alias is what leads from the entry to them.
  FrameSizes f2 = {{"b.c_helper", 8}, {"helper", 8}};
  IndirectWarnings s2 = {{"b.c_helper", {"indirect call via r2 at instruction 0"}}};
  ReportOptions o2;
  o2.entry_functions = std::vector<std::string>{"helper"};
  Report r2 = build(g2, f2, o2, &s2, nullptr, &alias_of);
  // The site belongs to the entry itself, but the entry was named helper and the node is
  // b.c_helper. The prefix tells the reader where to look.
  EXPECT_EQ(r2["stack_analysis"]["helper"]["warnings"][0], "in b.c_helper: indirect call via r2 at instruction 0");
}

TEST(QuilletResults, PathFramesEachOnceInPathOrder) {
  // The path comes back to a name through recursion, and a long chain's names are all kept.
  CallGraph g = {{"main", {"a"}}, {"a", {"b"}}, {"b", {"a"}}};
  FrameSizes f = {{"main", 8}, {"a", 16}, {"b", 4}};
  ReportOptions o;
  o.entry_functions = std::vector<std::string>{"main"};
  Report r = build(g, f, o)["stack_analysis"]["main"];
  // The path names a a second time to show where the recursion closes and ends with a marker.
  // Neither may add to the frames below: a is listed once and the marker, being no function, not
  // at all.
  EXPECT_EQ(r["worst_case_path"].dump(), R"x(["main","a","b","a","(recursion)"])x");
  EXPECT_EQ(r["per_function_frames"].dump(), R"({"main":8,"a":16,"b":4})");

  // f0 to f2999 call each other in a row, and f3000 exists just as the last callee. That makes
  // 3001 names on the path.
  CallGraph chain;
  FrameSizes chain_frames;
  const int n = 3000;
  for (int i = 0; i < n; ++i) {
    chain.insert_or_assign("f" + std::to_string(i), std::vector<std::string>{"f" + std::to_string(i + 1)});
    chain_frames.insert_or_assign("f" + std::to_string(i), i % 7);
  }
  o.entry_functions = std::vector<std::string>{"f0"};
  Report long_path = build(chain, chain_frames, o)["stack_analysis"]["f0"]["per_function_frames"];
  // Fatal, since the loop below steps the iterator n + 1 times and would run past the end of a
  // shorter object.
  ASSERT_EQ(long_path.size(), size_t(n + 1));
  auto it = long_path.begin();
  for (int i = 0; i <= n; ++i, ++it) {
    ASSERT_EQ(it.key(), "f" + std::to_string(i));
    ASSERT_EQ(*it, i == n ? 64 : i % 7) << it.key();  // the last one is frameless: the guess
  }
}

TEST(QuilletListingRun, CallGraphFileAddsOnlyNewCalleesAfterTheListingsOwn) {
  struct Case {
    const char* what;
    CallGraph listing, dot, merged;
  };
  std::vector<std::string> many, many_merged;
  // The names run from g30 down to g1, so a merge that sorted the callees, or rebuilt them from a
  // sorted set, would change their order and fail.
  for (int i = 30; i > 0; --i) many.push_back("g" + std::to_string(i));  // not in name order
  many_merged = many;
  // The DOT side has new2 before new1, and they are appended in that order. The callees it shares
  // with the listing, such as g5, stay where the listing put them.
  many_merged.insert(many_merged.end(), {"new2", "new1"});
  const std::vector<Case> cases = {
      {"a short list",
       {{"main", {"b", "a"}}, {"a", {}}},
       {{"main", {"a", "c", "b", "d"}}, {"isr", {"a"}}},
       {{"main", {"b", "a", "c", "d"}}, {"a", {}}, {"isr", {"a"}}}},
      {"a caller with many callees",
       {{"big", many}},
       {{"big", {"g5", "new2", "g30", "g1", "new1", "g17"}}},
       {{"big", many_merged}}},
      {"no file edges", {{"main", {"a"}}}, {}, {{"main", {"a"}}}},
      {"only file edges", {}, {{"x", {"y"}}, {"y", {}}}, {{"x", {"y"}}, {"y", {}}}},
  };
  for (const auto& c : cases) {
    // The merge changes its first argument in place, so it works on a copy of the case's graph.
    CallGraph g = c.listing;
    detail::merge_dot_graph(g, c.dot);
    // Flattened into vectors so that the order of the callers is compared along with the order of
    // each caller's callees.
    std::vector<std::pair<std::string, std::vector<std::string>>> got, want;
    for (const auto& [k, v] : g) got.emplace_back(k, v);
    for (const auto& [k, v] : c.merged) want.emplace_back(k, v);
    EXPECT_EQ(got, want) << c.what;
  }
}

TEST(QuilletWholeBinary, HazardsInOnePass) {
  // The graph holds a cycle of three entered from main, a function that calls itself, and three
  // ways to lack a frame: memcpy is just a callee, node_only a node without edges, and frameless a
  // caller.
  CallGraph g = {
      {"main", {"b", "memcpy", "f"}}, {"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}, {"f", {"f"}}, {"node_only", {}},
      {"frameless", {"main"}}};
  FrameSizes fr = {{"main", 1}, {"a", 1}, {"b", 1}, {"c", 1}, {"f", 1}};
  IndirectWarnings sites = {{"b", {"indirect call via r1 at instruction 3"}},
                            {"a", {"indirect call via r0 at instruction 1"}}};
  // The last two arguments return in the texts below, as the recursion bound of 1 and the assumed
  // frame of 64 bytes.
  Report w = _whole_binary(g, fr, sites, 1, 64);
  // A cycle is given as its members, not as a call path: the calls run b, c, a, but the list reads
  // b, a, c. The self-call of f counts as a cycle with one member.
  EXPECT_EQ(w["cycles"].dump(), R"([["b","a","c"],["f"]])");
  // The warnings come in three groups: one per cycle under its first listed member, then the
  // functions without a frame by name, then the indirect sites by function. The sites of b are
  // given before those of a, yet a is printed first.
  EXPECT_EQ(w["warnings"].get<std::vector<std::string>>(),
            (std::vector<std::string>{
                "recursive call: b (depth bounded to 1)", "recursive call: f (depth bounded to 1)",
                "unknown callee: frameless (assumed 64 bytes)", "unknown callee: memcpy (assumed 64 bytes)",
                "unknown callee: node_only (assumed 64 bytes)", "in a: indirect call via r0 at instruction 1",
                "in b: indirect call via r1 at instruction 3"}));
  // With nothing to report both arrays are still present, so a reader of the report need not test
  // for missing keys.
  EXPECT_EQ(_whole_binary({}, {}, {}, 1, 64).dump(), R"({"warnings":[],"cycles":[]})");
}

TEST(QuilletArchitecture, NamesAndRefusals) {
  EXPECT_EQ(normalize_architecture(std::string("armcortexm")), "cortexm");
  EXPECT_EQ(normalize_architecture(std::string("tricore")), "tricore");
  try {
    // arm is the start of the accepted armcortexm, but a partial name must not match.
    normalize_architecture(std::string("arm"));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unsupported architecture: 'arm'  (supported: aarch64, cortexm, tricore)");
  }
  // An absent architecture is refused too, with no default put in its place. The message then
  // shows None without the quotes that a given name gets.
  EXPECT_THROW(normalize_architecture(std::nullopt), std::invalid_argument);
  EXPECT_EQ(unsupported_architecture_message(std::nullopt),
            "unsupported architecture: None  (supported: aarch64, cortexm, tricore)");
}

// File-static twins and aliases, each case the listing (and DOT file) a run reads, the
// ELF's file-static functions, and what the report then says of the named entries.
TEST(QuilletFileStatics, TwinHeadersAliasesAndAmbiguousEntries) {
  struct Expect {
    std::string entry;
    int64_t frame;              // -1: the entry is no node (an error item)
    std::string first_warning;  // "" for none
  };
  struct Case {
    const char* what;
    std::string listing;
    std::string dot;
    StbLocals symbols;
    std::vector<Expect> expect;
  };
  // Builds one file-static symbol whose key is the unit and the bare name joined by an underscore:
  // a.c and scale give a.c_scale. The address also goes into the last field next to shndx, so two
  // symbols at one address there compare as the same place.
  auto loc = [](uint64_t pc, std::string bare, std::string unit, uint32_t shndx = 1) {
    return StbLocalFunction{pc, bare, unit + "_" + bare, {shndx, pc}};
  };
  // The two bodies differ in size so that a mix-up shows: pushing two registers takes 8 bytes and
  // pushing four takes 16. main pushes nothing and has frame 0.
  const std::string twins_bare =
      "00000100 <scale>:\n     100:  push {r4, lr}\n00000200 <scale>:\n     200:  push {r4, r5, r6, lr}\n"
      "00000300 <main>:\n     300:  bl 0x200\n";
  const std::string twins_keyed =
      "00000100 <a.c_scale>:\n     100:  push {r4, lr}\n00000200 <b.c_scale>:\n     200:  push {r4, r5, r6, lr}\n"
      "00000300 <main>:\n     300:  bl 0x200\n";
  // The bare name must not stand for one twin picked silently. The entry becomes an error item
  // that lists the keys to choose from.
  const std::string msg_ab =
      "scale names 2 functions (a.c_scale, b.c_scale): none of them is measured under it; name one by its key";
  // Whether a bare name can be measured depends on the addresses. Two symbols at 0x100 are one
  // body, so the bare name and both keys give 8. Where just 0x200 is a local, scale remains the
  // global at 0x100. In the last case the DOT file's b.c_scale has to meet the listing's bare
  // header, or it would get the assumed 64 bytes instead of 8.
  const std::vector<Case> cases = {
      {"twins headed bare are split by key",
       twins_bare,
       "",
       {loc(0x100, "scale", "a.c"), loc(0x200, "scale", "b.c")},
       {{"scale", -1, msg_ab}, {"a.c_scale", 8, ""}, {"b.c_scale", 16, ""}, {"main", 0, ""}}},
      {"the core's keyed listing",
       twins_keyed,
       "",
       {loc(0x100, "scale", "a.c"), loc(0x200, "scale", "b.c")},
       {{"scale", -1, msg_ab}, {"b.c_scale", 16, ""}}},
      {"two units of one basename share a key",
       twins_bare,
       "",
       {loc(0x100, "scale", "util.c"), loc(0x200, "scale", "util.c")},
       {{"scale", -1,
         "scale names 2 functions (util.c_scale [2 of them, one node]): none of them is measured under it; name one "
         "by its key; the functions under one key cannot be told apart"}}},
      {"copies folded onto one address",
       "00000100 <scale>:\n     100:  push {r4, lr}\n",
       "",
       {loc(0x100, "scale", "a.c"), loc(0x100, "scale", "b.c")},
       {{"scale", 8, ""}, {"a.c_scale", 8, ""}, {"b.c_scale", 8, ""}}},
      {"a global beside a static of its name",
       "00000100 <scale>:\n     100:  push {r4, lr}\n00000200 <scale>:\n     200:  push {r4, r5, r6, lr}\n",
       "",
       {loc(0x200, "scale", "b.c")},
       {{"scale", 8, ""}, {"b.c_scale", 16, ""}}},
      {"a local headed bare, keyed in the call graph",
       "00000100 <scale>:\n     100:  push {r4, lr}\n00000300 <main>:\n     300:  push {lr}\n",
       "digraph {\n\"main\" -> \"b.c_scale\";\n}\n",
       {loc(0x100, "scale", "b.c")},
       {{"main", 4, ""}, {"b.c_scale", 8, ""}}},
  };
  for (const auto& c : cases) {
    TempDir dir("quillet");
    // Stays empty for a case without DOT text, which runs the analysis with no call graph file.
    std::string dot_path;
    if (!c.dot.empty()) {
      dot_path = dir.path + "/g.dot";
      pellam::test::write_file(dot_path, c.dot);
    }
    ReportOptions o;
    std::vector<std::string> entries;
    for (const auto& e : c.expect) entries.push_back(e.entry);
    o.entry_functions = entries;
    // The symbols are passed in directly, so the ELF path can name a file that does not exist.
    Report r = detail::analyze_listing(c.listing, "cortexm", dot_path, "/nonexistent/fw.elf", o, false, &c.symbols);
    for (const auto& e : c.expect) {
      const Report& item = r["stack_analysis"][e.entry];
      // An entry with error is checked by that field and its warning, not by its frame, which
      // would be a guess.
      if (e.frame < 0)
        EXPECT_TRUE(item.contains("error")) << c.what << ": " << e.entry;
      else
        EXPECT_EQ(item["frame_size"], e.frame) << c.what << ": " << e.entry;
      if (e.first_warning.empty())
        EXPECT_TRUE(item["warnings"].empty()) << c.what << ": " << e.entry << item.dump();
      else
        EXPECT_EQ(item["warnings"][0], e.first_warning) << c.what << ": " << e.entry;
    }
  }
  // main's direct branch to 0x200 reaches b.c's twin, not the last body of a merged name.
  StbLocals syms = {loc(0x100, "scale", "a.c"), loc(0x200, "scale", "b.c")};
  ReportOptions o;
  o.entry_functions = std::vector<std::string>{"main"};
  Report r = detail::analyze_listing(twins_bare, "cortexm", "", "/nonexistent/fw.elf", o, false, &syms);
  EXPECT_EQ(r["stack_analysis"]["main"]["worst_case_path"].dump(), R"(["main","b.c_scale"])");
}

TEST(QuilletFileStatics, HeaderRewriteKeepsAddressAndSeparator) {
  // The keys go with the addresses and not with the order of names: the twin at 0xa000 is b.c's,
  // so the first header in the listing gets the key that sorts last.
  StbLocals syms = {{0xa000, "update", "b.c_update", {1, 0xa000}}, {0xb000, "update", "a.c_update", {1, 0xb000}}};
  // A rewritten header keeps its address and its space or tab but loses the blanks after the
  // colon. The header of keep is no twin and passes through with its trailing blanks.
  const std::string listing = "0000a000 <update>:  \n0000b000\t<update>:\n0000c000 <keep>:  \n";
  EXPECT_EQ(_split_twin_headers(listing, "/nonexistent.elf", &syms),
            "0000a000 <b.c_update>:\n0000b000\t<a.c_update>:\n0000c000 <keep>:  \n");
  // With an empty ELF path the listing comes back unchanged, even though symbols are given.
  EXPECT_EQ(_split_twin_headers(listing, "", &syms), listing);
  // Twins far apart in a listing long enough to be read in stretches.
  std::string padding;
  // Fills at least 1 MiB with headers whose names are all different, so none of them is a twin and
  // the padding must come back byte for byte.
  for (int f = 0; padding.size() < (1u << 20); ++f)
    padding += std::to_string(100000 + f) + " <pad" + std::to_string(f) + ">:\n    1:\tnop\n";
  EXPECT_EQ(_split_twin_headers("0000a000 <update>:\n" + padding + "0000b000 <update>:\n", "/nonexistent.elf", &syms),
            "0000a000 <b.c_update>:\n" + padding + "0000b000 <a.c_update>:\n");
}

TEST(QuilletListingRun, FromFilesChecksArchitectureFirstAndMergesTheDot) {
  TempDir dir("quillet");
  std::string asm_path = dir.path + "/fw.asm", dot_path = dir.path + "/fw.dot";
  pellam::test::write_file(asm_path,
                           "00008000 <main>:\n    8000:  push {r4, lr}\n    8002:  bl 0x8010\n"
                           "00008010 <helper>:\n    8010:  sub sp, #8\n");
  // The file repeats the listing's edge to helper, adds the callee ext, which has no code in the
  // listing, and adds isr as a node without edges.
  pellam::test::write_file(dot_path, "digraph {\n\"main\" -> \"helper\";\n\"main\" -> \"ext\";\n\"isr\";\n}\n");
  FromFilesArgs a;
  a.asm_path = "/nonexistent.asm";
  a.architecture = "arm";
  EXPECT_THROW(analyze_from_files(a), std::invalid_argument);  // before the missing file is noticed
  a.architecture = "armcortexm";
  EXPECT_THROW(analyze_from_files(a), FileError);
  a.asm_path = asm_path;
  a.callgraph_dot_path = dot_path;
  Report r = analyze_from_files(a);
  EXPECT_EQ(r["architecture"], "cortexm");
  // isr has no caller and becomes a root just by being in the DOT file. helper and ext are called
  // by main and are not.
  EXPECT_EQ(keys(r["stack_analysis"]), (std::vector<std::string>{"isr", "main"}));
  // ext has no known frame and counts as 64 bytes, which outweighs helper's 8. The worst path
  // therefore turns to ext and the depth is 72.
  EXPECT_EQ(r["stack_analysis"]["main"]["worst_case_depth"], 8 + 64);
  EXPECT_EQ(r["stack_analysis"]["main"]["worst_case_path"].dump(), R"(["main","ext"])");
  // A missing DOT file is the same as none.
  a.callgraph_dot_path = dir.path + "/missing.dot";
  Report no_dot = analyze_from_files(a);
  // Without the file ext is gone, and the depth is main's 8 plus helper's 8.
  EXPECT_EQ(no_dot["stack_analysis"]["main"]["worst_case_depth"], 16);
}

TEST(QuilletListingRun, ListingDecodingFindsTheFirstBadByteAnywhere) {
  TempDir dir("quillet");
  const std::string path = dir.path + "/fw.asm";
  // 21 characters is no multiple of eight, so text placed after this run starts in the middle of
  // an eight-byte word.
  const std::string ascii(21, 'a');
  // The message after its prefix, empty for a listing that reads: bad bytes before, on and
  // after eight-byte boundaries, behind good multibyte characters and at the end.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {ascii + "\xc3\xa9" + ascii + "\xe2\x80\xa8", ""},
      {"\xff" + ascii, "byte 0xff in position 0: invalid start byte"},
      {ascii.substr(0, 7) + "\x80" + ascii, "byte 0x80 in position 7: invalid start byte"},
      {ascii.substr(0, 8) + "\xc3(" + ascii, "byte 0xc3 in position 8: invalid continuation byte"},
      {ascii.substr(0, 9) + "\xc3\xa9\xed\xa0\x80", "byte 0xed in position 11: invalid continuation byte"},
      {ascii + "\xe2\x80", "byte 0xe2 in position 21: unexpected end of data"},
  };
  // Read into memory or mapped from the file, a listing reads the same and fails the same.
  const std::function<std::string(const std::string&)> readers[] = {
      [](const std::string& p) { return detail::read_listing(p); },
      [](const std::string& p) { return std::string(detail::MappedListing(p).text()); },
  };
  // Positions count bytes, not characters: nine letters and a two-byte character put the bad 0xed
  // at 11. That sequence would encode a surrogate, which UTF-8 does not allow, and the position
  // given is that of its first byte. A sequence cut off by the end of the file has a message of
  // its own.
  for (const auto& read : readers)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.message);
      pellam::test::write_file(path, c.text);
      if (!*c.message) {
        EXPECT_EQ(read(path), c.text);
        continue;
      }
      try {
        read(path);
        // Reached when the reader accepts bad bytes. It does not throw, so the handler below
        // cannot hide the failure.
        ADD_FAILURE() << "read";
      } catch (const UnicodeDecodeError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("'utf-8' codec can't decode ") + c.message);
      }
    }
  // An empty file is not mapped but read; a missing one fails as a read does.
  pellam::test::write_file(path, "");
  EXPECT_EQ(detail::MappedListing(path).text(), "");
  EXPECT_THROW(detail::MappedListing(dir.path + "/missing.asm"), FileError);
}

TEST(QuilletListingRun, CallsThroughNamedRegistersAreIndirect) {
  // r9 and r11 as the listing writes them: calls through registers, not callees named so.
  TempDir dir("quillet");
  std::string asm_path = dir.path + "/fw.asm";
  pellam::test::write_file(asm_path,
                           "00008000 <main>:\n    8000:\tpush {r4, lr}\n    8002:\tblx sb\n"
                           "    8004:\tbl 0x8010\n00008010 <run>:\n    8010:\tpush {r3, lr}\n    8012:\tblx fp\n");
  FromFilesArgs a;
  a.asm_path = asm_path;
  a.architecture = "cortexm";
  a.options.whole_binary = true;
  Report r = analyze_from_files(a);
  const Report& main = r["stack_analysis"]["main"];
  // sb must not become a callee: with an assumed 64 bytes it would outweigh run's 8 and take over
  // the path. The depth is 8 for main plus 8 for run.
  EXPECT_EQ(main["worst_case_path"].dump(), R"(["main","run"])");
  EXPECT_EQ(main["worst_case_depth"], 16);
  EXPECT_EQ(main["has_unknown_callees"], false);
  EXPECT_EQ(main["has_indirect_calls"], true);
  // Instructions are counted from 0 within their function, so the blx after the push is number 1
  // in both.
  EXPECT_EQ(main["warnings"].dump(),
            R"(["indirect call via sb at instruction 1","in run: indirect call via fp at instruction 1"])");
  // The whole-binary list has no entry to take as its viewpoint, so main's own site gets a prefix
  // here, unlike in the item above.
  EXPECT_EQ(r["whole_binary"]["warnings"].dump(),
            R"(["in main: indirect call via sb at instruction 1","in run: indirect call via fp at instruction 1"])");
}

TEST(QuilletListingRun, TriCoreListingAndCallGraph) {
  // Hand-written: no TriCore compiler exists here.
  FromFilesArgs a;
  const std::string dir = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/quillet/tricore/";
  a.asm_path = dir + "app.asm";
  a.callgraph_dot_path = dir + "app.callgraph.dot";
  a.architecture = "tricore";
  a.options.whole_binary = true;
  Report r = analyze_from_files(a);
  EXPECT_EQ(r["timing_architecture"], "tc3xx");
  EXPECT_EQ(keys(r["stack_analysis"]), (std::vector<std::string>{"_start"}));
  const Report& start = r["stack_analysis"]["_start"];
  // _start: an absolute sp set-up, no frame; main 0x18; filter 64 + 0x20 (the add.a in its
  // loop is not counted); log_sample 8 and its unknown callee 64.
  EXPECT_EQ(start["frame_size"], 0);
  EXPECT_EQ(start["worst_case_path"].dump(), R"(["_start","main","filter"])");
  // This is 24 + 64 + 32 = 120 bytes. The chain through log_sample adds 8 + 64 = 72, less than the
  // 96 of filter, so the assumed frame is in the warnings but not on the worst path.
  EXPECT_EQ(start["worst_case_depth"], 0x18 + 64 + 0x20);
  EXPECT_EQ(start["has_indirect_calls"], true);
  EXPECT_EQ(start["has_unknown_callees"], true);
  EXPECT_EQ(start["warnings"].dump(),
            R"j(["unknown callee: trace_out (assumed 64 bytes)","in main: indirect call via a2 at instruction 2"])j");
  EXPECT_EQ(r["whole_binary"]["warnings"].size(), 2u);
}

// A function that leaves by a jump only the call graph can follow (a linker's veneer) goes on to
// the callee the graph gives; without one, to a callee no frame is known of: a warning, never
// the end of the chain.
TEST(QuilletReport, AJumpTheCallGraphDoesNotFollowIsAnUnknownCallee) {
  // The veneer loads its target into pc from memory, so its one line names no callee. main pushes
  // 8 bytes and far pushes 16.
  const std::string listing =
      "08000000 <main>:\n 8000000:  push {r4, lr}\n 8000002:  bl #0x8000010\n 8000006:  pop {r4, pc}\n"
      "08000010 <__far_veneer>:\n 8000010:  ldr.w pc, [pc, #-0x0]\n"
      "08000020 <far>:\n 8000020:  push {r4, r5, r6, lr}\n 8000022:  pop {r4, r5, r6, pc}\n";
  for (const bool followed : {true, false}) {
    TempDir dir("quillet");
    const std::string dot_path = dir.path + "/g.dot";
    // Both runs read a DOT file, and the second is a valid graph without edges. The difference
    // therefore comes from the missing edge and not from a missing file.
    pellam::test::write_file(dot_path, followed ? "digraph {\n\"__far_veneer\" -> \"far\";\n}\n" : "digraph {\n}\n");
    ReportOptions o;
    o.entry_functions = std::vector<std::string>{"main"};
    Report r = detail::analyze_listing(listing, "cortexm", dot_path, "", o, false);
    const Report& m = r["stack_analysis"]["main"];
    EXPECT_EQ(m["has_unknown_callees"], !followed);
    // The unresolved jump gets a made-up callee named after the function that jumps, so the path
    // shows where the chain could no longer be followed.
    EXPECT_EQ(m["worst_case_path"].back(), followed ? "far" : "jump target of __far_veneer");
    // The veneer itself adds nothing: 8 + 16 = 24 when far is known, and 8 + 64 = 72 with the
    // assumed frame. Ending the chain at the veneer would report just 8.
    EXPECT_EQ(m["worst_case_depth"], followed ? 8 + 16 : 8 + 64);
    EXPECT_EQ(m["warnings"].empty(), followed) << m.dump();
  }
}

}  // namespace
