#include "pellam/service/vorrel/vorrel/output/paths.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "writer_model.h"

using namespace pellam::vorrel;
using namespace writer_model;

namespace {

// A graph described by text: blocks "A".."Z" (then "b0".. for long chains), each one
// instruction at 0x100 * (index + 1); edges "A>B"; calls "A:callee" (a model function) or
// "A:?" (a target outside the model); "A!" makes A's only instruction undecodable.
struct PathCase {
  std::string name;
  std::vector<std::string> blocks;
  std::vector<std::string> edges;
  std::vector<std::string> calls;
  std::vector<std::string> expected;  // "A-B-C" or "A-B|callee"
  std::vector<std::string> invalid = {};
};

struct CaseGraph {
  BlockGraph g;
  CallGraphMap cgm;
  std::map<uint64_t, std::string> name_of;
};

CaseGraph graph_of(const PathCase& c) {
  std::map<std::string, BlockPtr> by_name;
  CaseGraph out;
  auto& [g, cgm, name_of] = out;
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    uint64_t addr = 0x100 * (i + 1);
    bool bad = std::find(c.invalid.begin(), c.invalid.end(), c.blocks[i]) != c.invalid.end();
    auto b = block(addr, {bad ? undecodable(addr) : insn(addr, 2, "nop")});
    by_name[c.blocks[i]] = b;
    name_of[addr] = c.blocks[i];
    g.add_node(b);
  }
  for (const auto& e : c.edges) {
    auto gt = e.find('>');
    g.add_edge(by_name.at(e.substr(0, gt)), by_name.at(e.substr(gt + 1)));
  }
  for (const auto& call : c.calls) {
    auto colon = call.find(':');
    std::string callee = call.substr(colon + 1);
    cgm.insert_or_assign(by_name.at(call.substr(0, colon))->start_addr,
                         callee == "?" ? nullptr : function(symbol(callee, 0x9000)));
  }
  return out;
}

std::vector<std::string> run_case(const PathCase& c) {
  const auto [g, cgm, name_of] = graph_of(c);
  std::vector<std::string> out;
  find_all_elf_function_paths(cgm, g, Architecture::ARM_CORTEXM, [&](const Segment& s, const SymbolDataPtr& callee) {
    std::string text;
    for (const auto& hex : s.blocks) text += (text.empty() ? "" : "-") + name_of.at(std::stoull(hex, nullptr, 16));
    if (callee) text += "|" + callee->symbol->name;
    out.push_back(text);
  });
  return out;
}

// The raw paths whose `kept` is not the number of first blocks they share with the path
// given before them from the same start (none for a start's first path).
std::vector<std::string> wrong_kept(const PathCase& c) {
  const auto [g, cgm, name_of] = graph_of(c);
  std::vector<std::string> out;
  std::vector<uint32_t> before;
  size_t n = 0;
  for_each_function_path(
      cgm, g, [](const std::vector<BlockPtr>&) {},
      [&](const std::vector<uint32_t>& path, size_t kept, const SymbolDataPtr&) {
        size_t shared = 0;
        if (!before.empty() && before.front() == path.front())
          shared = static_cast<size_t>(std::mismatch(path.begin(), path.end(), before.begin(), before.end()).first -
                                       path.begin());
        if (kept != shared) out.push_back("path " + std::to_string(n) + " kept " + std::to_string(kept));
        before = path;
        ++n;
      });
  return out;
}

std::vector<std::string> chain(size_t n, std::vector<std::string>* edges) {
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) names.push_back("b" + std::to_string(i));
  for (size_t i = 0; i + 1 < n; ++i) edges->push_back(names[i] + ">" + names[i + 1]);
  return names;
}

}  // namespace

TEST(ExecutionPaths, Table) {
  std::vector<std::string> e20, e17, e18;
  auto c20 = chain(20, &e20);
  auto c17 = chain(17, &e17);
  auto c18 = chain(18, &e18);
  auto last17 = [](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += (s.empty() ? "" : "-") + ("b" + std::to_string(i));
    return s;
  };
  std::vector<PathCase> cases = {
      {"no blocks", {}, {}, {}, {}},
      {"single leaf", {"A"}, {}, {}, {"A"}},
      {"single call with successor", {"A", "B"}, {"A>B"}, {"A:f"}, {"A|f", "B"}},
      {"self loop: a path that cannot grow is a segment", {"A"}, {"A>A"}, {}, {"A"}},
      {"call then return", {"A", "B"}, {"A>B"}, {"A:f"}, {"A|f", "B"}},
      {"diamond: last successor first", {"E", "A", "B", "X"}, {"E>A", "E>B", "A>X", "B>X"}, {}, {"E-B-X", "E-A-X"}},
      {"chain of 20: the longest path, then the rest", c20, e20, {}, {last17(0, 17), last17(17, 20)}},
      {"chain of 17 ending in a leaf is produced", c17, e17, {}, {last17(0, 17)}},
      {"chain of 18", c18, e18, {}, {last17(0, 17), last17(17, 18)}},
      {"tree: a later path shares less than the one before",
       {"E", "A", "B", "C", "D"},
       {"E>A", "E>B", "A>C", "A>D"},
       {},
       {"E-B", "E-A-D", "E-A-C"}},
      {"loop head and body", {"E", "H", "B", "X"}, {"E>H", "H>B", "B>H", "H>X"}, {}, {"E-H-X", "E-H-B"}},
      {"endless loop after a call", {"M", "L"}, {"M>L", "L>L"}, {"M:init"}, {"M|init", "L"}},
      {"loop whose body ends in a call", {"H", "B"}, {"H>B", "B>H"}, {"B:f"}, {"H-B|f"}},
      {"call outside the model does not end the path", {"A", "B"}, {"A>B"}, {"A:?"}, {"A-B"}},
      {"leaf calling outside the model ends as a leaf", {"A"}, {}, {"A:?"}, {"A"}},
      {"invalid path stays covered", {"A", "B"}, {"A>B"}, {}, {}, {"A", "B"}},
      {"invalid start, valid rest", {"A", "B", "C"}, {"A>B", "B>C"}, {}, {"A-B-C"}, {"A"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_case(c), c.expected) << c.name;
    EXPECT_EQ(wrong_kept(c), std::vector<std::string>{}) << c.name;
  }
}

TEST(ExecutionPaths, DeepGraphUsesNoRecursion) {
  // A long chain with a back edge to the start from every block: paths stay bounded.
  std::vector<std::string> edges;
  auto names = chain(5000, &edges);
  for (size_t i = 1; i + 1 < names.size(); i += 7) edges.push_back(names[i] + ">" + names[0]);
  PathCase c{"deep", names, edges, {}, {}};
  auto out = run_case(c);
  // Paths end at the length bound instead of being dropped: every block is in a segment
  // and no segment is longer than the bound.
  std::set<std::string> seen;
  for (const auto& seg : out) {
    std::istringstream parts(seg);
    size_t blocks = 0;
    for (std::string name; std::getline(parts, name, '-'); ++blocks) seen.insert(name);
    EXPECT_LE(blocks, PATH_CUTOFF + 1) << seg;
  }
  EXPECT_EQ(seen.size(), names.size());
}

TEST(ExecutionPaths, AFunctionGivesAtMostTheBudget) {
  // A computed goto whose dispatch is copied behind each of its labels: every dispatch jumps
  // to every label, so the paths of 17 blocks from one start number 10!/2!. The first
  // MAX_FUNCTION_PATHS are given, and the walk says it stopped; a smaller fan-out is whole.
  auto dispatch_graph = [](size_t labels) {
    std::vector<std::string> names, edges;
    for (size_t i = 0; i < labels; ++i) {
      names.push_back("b" + std::to_string(2 * i));      // label
      names.push_back("b" + std::to_string(2 * i + 1));  // its dispatch
    }
    for (size_t i = 0; i < labels; ++i) {
      edges.push_back(names[2 * i] + ">" + names[2 * i + 1]);
      for (size_t j = 0; j < labels; ++j) edges.push_back(names[2 * i + 1] + ">" + names[2 * j]);
    }
    return PathCase{"dispatch", names, edges, {}, {}};
  };
  for (auto [labels, whole] : {std::pair{11, false}, std::pair{5, true}}) {
    const auto [g, cgm, name_of] = graph_of(dispatch_graph(labels));
    size_t paths = 0;
    const bool complete = for_each_function_path(
        cgm, g, [](const std::vector<BlockPtr>&) {},
        [&](const std::vector<uint32_t>&, size_t, const SymbolDataPtr&) { ++paths; });
    EXPECT_EQ(complete, whole) << labels;
    if (!whole) {
      EXPECT_EQ(paths, MAX_FUNCTION_PATHS);
    }
    size_t segments = 0;
    EXPECT_EQ(find_all_elf_function_paths(cgm, g, Architecture::ARM_CORTEXM,
                                          [&](const Segment&, const SymbolDataPtr&) { ++segments; }),
              whole)
        << labels;
    if (!whole) {
      EXPECT_EQ(segments, MAX_FUNCTION_PATHS);
    }
  }
}
