// Needed-library closures and provider choice over hand-made record tables.
#include <gtest/gtest.h>

#include "pellam/service/vorrel/kelbrin/kelbrin.h"

using namespace pellam::kelbrin;

namespace {

struct Entry {
  std::string name;
  std::vector<std::string> needed;
  std::set<std::string> exports;
  std::vector<std::string> imports;
};

RecordTable table(const std::vector<Entry>& entries) {
  RecordTable t;
  for (const auto& s : entries) {
    KelbrinData d;
    d.name = s.name;
    d.path = "/p/" + s.name;
    d.needed_libs = s.needed;
    d.exports = s.exports;
    for (const auto& i : s.imports) d.imports[i];
    t.insert(s.name, d);
  }
  return t;
}

std::vector<Entry> reorder(const std::vector<Entry>& entries, const std::vector<std::string>& order) {
  std::vector<Entry> out;
  for (const auto& n : order)
    for (const auto& s : entries)
      if (s.name == n) out.push_back(s);
  return out;
}

}  // namespace

TEST(KelbrinResolution, ClosuresAreBreadthFirstWithOwnNameFirst) {
  struct Case {
    std::vector<Entry> entries;
    std::string of;
    std::vector<std::string> closure;
  };
  for (const auto& c : std::vector<Case>{
           {{{"X", {"A", "B"}}, {"A", {"C"}}, {"B", {}}, {"C", {}}}, "X", {"X", "A", "B", "C"}},
           {{{"A", {"B"}}, {"B", {"A"}}}, "A", {"A", "B"}},
           {{{"A", {"B"}}, {"B", {"A"}}}, "B", {"B", "A"}},
           // A library without a record is listed but not followed; repeats are placed once.
           {{{"X", {"M", "A", "A"}}, {"A", {"M", "X"}}}, "X", {"X", "M", "A"}},
           {{{"X", {}}}, "X", {"X"}},
       }) {
    RecordTable t = table(c.entries);
    update_needed_libs(t);
    EXPECT_EQ(t.find(c.of)->needed_libs, c.closure) << c.of;
  }
  RecordTable t = table({{"X", {"A", "B"}}, {"A", {"C"}}});
  EXPECT_EQ(get_needed_libs(*t.find("X"), t, false), (std::vector<std::string>{"X", "A", "B"}));
}

TEST(KelbrinResolution, TableOrderDecidesTheProvider) {
  // X needs A and B, A needs C, C needs D, B needs E; D and E both export s. A record that
  // comes before X lends X its whole closure, so the same graph can resolve s either way.
  std::vector<Entry> entries{{"A", {"C"}}, {"C", {"D"}},     {"D", {}, {"s"}},
                             {"B", {"E"}}, {"E", {}, {"s"}}, {"X", {"A", "B"}, {}, {"s"}}};
  struct Case {
    std::vector<std::string> order;
    std::vector<std::string> closure;
    std::string provider;
  };
  for (const auto& c : std::vector<Case>{
           {{"A", "C", "D", "B", "E", "X"}, {"X", "A", "B", "C", "D", "E"}, "D"},
           {{"X", "A", "B", "C", "D", "E"}, {"X", "A", "B", "C", "E", "D"}, "E"},
       }) {
    RecordTable t = table(reorder(entries, c.order));
    update_needed_libs(t);
    resolve_imports(t);
    EXPECT_EQ(t.find("X")->needed_libs, c.closure) << c.order.front();
    EXPECT_EQ(*t.find("X")->imports.find("s"), c.provider) << c.order.front();
  }
}

TEST(KelbrinResolution, ProviderChoice) {
  RecordTable t = table({{"X", {"A", "B", "N"}, {"own", "self_plt"}, {"own", "both", "nowhere", "skipped"}},
                         {"A", {}, {"both", "own"}},
                         {"B", {}, {"both", "skipped"}}});
  // A PLT stub of an own export that is not imported becomes an import from itself; one
  // that is already an import stays as it is.
  for (const char* name : {"self_plt", "own"}) {
    pellam::rudvin::PLTStubEntry stub;
    stub.symbol.name = name;
    t.find("X")->plt_stubs.push_back(stub);
  }
  update_needed_libs(t);
  resolve_imports(t);
  const auto& imports = t.find("X")->imports;
  std::vector<std::pair<std::string, std::string>> got(imports.begin(), imports.end());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"own", "A"},   // the library wins over the ELF's own export
                     {"both", "A"},  // the first of the closure
                     {"nowhere", ""},
                     {"skipped", "B"},  // N has no record and is passed over
                     {"self_plt", "X"}}));
}

TEST(KelbrinResolution, DepsInfoText) {
  RecordTable t = table({{"libbar.so", {}, {"foo"}}, {"app", {"libbar.so"}, {}, {"foo", "baz"}}});
  update_needed_libs(t);
  resolve_imports(t);
  EXPECT_EQ(format_results(t), "{\n  \"app\": {\n    \"foo\": \"libbar.so\"\n  },\n  \"libbar.so\": {}\n}");
  RecordTable unicode = table({{"z\xc3\xa9", {}}, {"a", {}}});
  EXPECT_EQ(format_results(unicode), "{\n  \"a\": {},\n  \"z\xc3\xa9\": {}\n}");
  EXPECT_EQ(format_results(RecordTable{}), "{}");
}

TEST(KelbrinResolution, RecordReport) {
  RecordTable t = table({{"libbar.so", {}, {"foo"}}, {"app", {"libbar.so"}, {"main", "_init"}, {"zed", "foo"}}});
  update_needed_libs(t);
  resolve_imports(t);
  std::ostringstream out;
  print_srd(*t.find("app"), out);
  EXPECT_EQ(out.str(),
            "\n=== app\n- needed: 2\n  app\n  libbar.so\n- exports: 2\n  _init\n  main\n"
            "- imports: 2. resolved: 1\n  foo [libbar.so]\n  zed [unresolved]\n");
}
