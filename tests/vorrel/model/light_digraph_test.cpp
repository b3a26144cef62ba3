#include "pellam/service/vorrel/vorrel/model/light_digraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using pellam::vorrel::LightDiGraph;

namespace {
using Graph = LightDiGraph<uint64_t>;
using Pairs = std::vector<std::pair<uint64_t, size_t>>;
using Nodes = std::vector<uint64_t>;

struct Op {
  char kind;  // 'n' add_node, 'e' add_edge, 'r' remove_node
  uint64_t u, v;
};

struct Case {
  std::string name;
  std::vector<Op> ops;
  Nodes nodes;
  Pairs out_degree;
  std::vector<std::pair<uint64_t, size_t>> in_degree;
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, bool>> edges;
};

Nodes sorted(Nodes v) {
  std::sort(v.begin(), v.end());
  return v;
}
}  // namespace

TEST(LightDiGraph, EdgeCasesTable) {
  const uint64_t a = 0xa, b = 0xb, c = 0xc, x = 0x99;
  std::vector<Case> cases = {
      {"empty", {}, {}, {}, {{a, 0}}, {{{a, b}, false}}},
      {"one edge", {{'e', a, b}}, {a, b}, {{a, 1}, {b, 0}}, {{a, 0}, {b, 1}}, {{{a, b}, true}, {{b, a}, false}}},
      {"edge twice", {{'e', a, b}, {'e', a, b}}, {a, b}, {{a, 1}, {b, 0}}, {{b, 1}}, {{{a, b}, true}}},
      {"add_node keeps edges", {{'e', a, b}, {'n', a, 0}}, {a, b}, {{a, 1}, {b, 0}}, {{b, 1}}, {{{a, b}, true}}},
      {"self loop", {{'e', a, a}}, {a}, {{a, 1}}, {{a, 1}}, {{{a, a}, true}}},
      {"self loop removed", {{'e', a, a}, {'r', a, 0}}, {}, {}, {{a, 0}}, {{{a, a}, false}}},
      {"remove middle",
       {{'e', a, b}, {'e', b, c}, {'r', b, 0}},
       {a, c},
       {{a, 0}, {c, 0}},
       {{c, 0}},
       {{{a, b}, false}, {{b, c}, false}}},
      {"remove absent", {{'e', a, b}, {'r', x, 0}}, {a, b}, {{a, 1}, {b, 0}}, {{x, 0}}, {{{a, x}, false}}},
      {"removed node re-added goes last",
       {{'e', a, b}, {'r', a, 0}, {'n', a, 0}},
       {b, a},
       {{b, 0}, {a, 0}},
       {{b, 0}},
       {{{a, b}, false}}},
      {"edge to missing target creates it",
       {{'n', a, 0}, {'e', a, c}},
       {a, c},
       {{a, 1}, {c, 0}},
       {{c, 1}},
       {{{a, c}, true}, {{a, x}, false}}},
      {"distinct predecessors",
       {{'e', a, c}, {'e', b, c}, {'e', a, c}},
       {a, c, b},
       {{a, 1}, {c, 0}, {b, 1}},
       {{c, 2}},
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Graph g;
    for (const auto& op : tc.ops) {
      if (op.kind == 'n')
        g.add_node(op.u);
      else if (op.kind == 'e')
        g.add_edge(op.u, op.v);
      else
        g.remove_node(op.u);
    }
    EXPECT_EQ(Nodes(g.nodes().begin(), g.nodes().end()), tc.nodes);
    EXPECT_EQ(g.out_degree(), tc.out_degree);
    for (auto [n, d] : tc.in_degree) EXPECT_EQ(g.in_degree(n), d) << n;
    for (auto [e, present] : tc.edges) EXPECT_EQ(g.has_edge(e.first, e.second), present) << e.first << "->" << e.second;
    for (auto n : tc.nodes) EXPECT_TRUE(g.has_node(n));
    // successors and predecessors mirror each other
    for (auto n : tc.nodes)
      for (auto s : g.successors(n)) {
        auto preds = g.predecessors(s);
        EXPECT_NE(std::find(preds.begin(), preds.end(), n), preds.end());
      }
  }
}

TEST(LightDiGraph, NodesIsALiveView) {
  Graph g;
  auto view = g.nodes();
  g.add_edge(1, 2);
  EXPECT_EQ(Nodes(view.begin(), view.end()), (Nodes{1, 2}));
  g.remove_node(1);
  EXPECT_EQ(Nodes(view.begin(), view.end()), (Nodes{2}));
  EXPECT_TRUE(g.successors(1).empty());
  EXPECT_EQ(sorted(g.successors(2)), Nodes{});
}

// Many nodes, edges and removals against a plain reference: the index must keep finding
// nodes after it grows, after room is reserved and after removals move entries within its
// probe runs.
TEST(LightDiGraph, MatchesAReferenceUnderChurn) {
  Graph g;
  std::vector<uint64_t> order;                       // live nodes in node order
  std::vector<std::pair<uint64_t, uint64_t>> edges;  // live edges in insertion order
  auto live = [&](uint64_t n) { return std::find(order.begin(), order.end(), n) != order.end(); };
  auto touch = [&](uint64_t n) {
    if (!live(n)) order.push_back(n);
  };
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (int step = 0; step < 4000; ++step) {
    // Addresses 4 apart, as instruction addresses are, to catch weak mixing of the hash.
    const uint64_t u = 0x8000 + 4 * (next() % 300), v = 0x8000 + 4 * (next() % 300);
    // Room made now and then, over the holes removals leave: the index is built anew.
    if (step % 1000 == 999) g.reserve(size_t{4096} << (step / 1000));
    switch (next() % 4) {
      case 0:
        g.add_node(u);
        touch(u);
        break;
      case 3:
        g.remove_node(u);
        order.erase(std::remove(order.begin(), order.end(), u), order.end());
        edges.erase(std::remove_if(edges.begin(), edges.end(), [&](auto e) { return e.first == u || e.second == u; }),
                    edges.end());
        break;
      default:
        g.add_edge(u, v);
        touch(u);
        touch(v);
        if (std::find(edges.begin(), edges.end(), std::make_pair(u, v)) == edges.end()) edges.emplace_back(u, v);
    }
  }
  ASSERT_EQ(Nodes(g.nodes().begin(), g.nodes().end()), order);
  ASSERT_EQ(g.node_count(), order.size());
  for (uint64_t n = 0x8000; n < 0x8000 + 4 * 300; n += 4) {
    EXPECT_EQ(g.has_node(n), live(n)) << n;
    Nodes succ, pred;
    for (auto [a, b] : edges) {
      if (a == n) succ.push_back(b);
      if (b == n) pred.push_back(a);
    }
    EXPECT_EQ(g.successors(n), succ) << n;
    EXPECT_EQ(sorted(g.predecessors(n)), sorted(pred)) << n;
    EXPECT_EQ(g.in_degree(n), pred.size()) << n;
  }
  const Graph copy = g;  // copies keep every list, inline or not
  EXPECT_EQ(copy.out_degree(), g.out_degree());
}

// add_mapped against the node-by-node adds it stands for, into a graph that already holds
// some of the images: the same nodes in the same order, the same edge lists in the same order.
TEST(LightDiGraph, AddMappedAddsWhatNodeByNodeAddsWould) {
  Graph g;
  uint64_t state = 99;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (int step = 0; step < 600; ++step) {
    const uint64_t u = 4 * (next() % 80), v = 4 * (next() % 80);
    if (next() % 5 == 0)
      g.remove_node(u);
    else
      g.add_edge(u, v);
  }
  // Every third node is left out; the others go to another address.
  std::map<uint64_t, uint64_t> image;
  for (uint64_t n : g.nodes())
    if (n % 3 != 0) image[n] = 0x1000 + 2 * n;
  auto map = [&](uint64_t n) -> const uint64_t* {
    auto it = image.find(n);
    return it == image.end() ? nullptr : &it->second;
  };
  Graph mapped, reference;
  for (Graph* h : {&mapped, &reference}) {
    h->add_edge(0x1000 + 2 * 8, 0x1000 + 2 * 4);
    h->add_node(0x77);
  }
  mapped.add_mapped(g, map);
  for (uint64_t n : g.nodes()) {
    const uint64_t* from = map(n);
    if (!from) continue;
    reference.add_node(*from);
    for (uint64_t s : g.successors(n))
      if (const uint64_t* to = map(s)) reference.add_edge(*from, *to);
  }
  const Nodes order(reference.nodes().begin(), reference.nodes().end());
  ASSERT_GT(order.size(), 20u);
  EXPECT_EQ(Nodes(mapped.nodes().begin(), mapped.nodes().end()), order);
  for (uint64_t n : order) {
    EXPECT_EQ(mapped.successors(n), reference.successors(n)) << n;
    EXPECT_EQ(mapped.predecessors(n), reference.predecessors(n)) << n;
  }
}

// Edges by id are the edges by node: ids name nodes, their first add places them, and an
// edge named twice is kept once.
TEST(LightDiGraph, EdgesByIdMatchEdgesByNode) {
  Graph by_id, by_node;
  const auto a = by_id.add_node_id(0xa), c = by_id.add_node_id(0xc);
  EXPECT_EQ(by_id.add_node_id(0xa), a);
  const auto b = by_id.add_node_id(0xb);
  by_id.add_edge_by_id(c, a);
  by_id.add_edge_by_id(a, b);
  by_id.add_edge_by_id(a, c);
  by_id.add_edge_by_id(a, b);
  by_node.add_node(0xa);
  by_node.add_edge(0xc, 0xa);
  by_node.add_edge(0xa, 0xb);
  by_node.add_edge(0xa, 0xc);
  EXPECT_EQ(Nodes(by_id.nodes().begin(), by_id.nodes().end()), (Nodes{0xa, 0xc, 0xb}));
  EXPECT_EQ(by_id.successors(0xa), (Nodes{0xb, 0xc}));
  EXPECT_EQ(by_id.predecessors(0xa), (Nodes{0xc}));
  EXPECT_EQ(by_id.out_degree(), by_node.out_degree());
}
