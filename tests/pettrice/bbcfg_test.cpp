// Block graphs: the DOT reader's contract, graph records and block labels.
#include <gtest/gtest.h>

#include "pellam/service/vorrel/pettrice/dot_reader.h"
#include "test_util.h"

using namespace pellam::pettrice;
using namespace pettrice_test;

namespace {

// The argument is either DOT text or the path of a DOT file, as ReadsAFileWhenTextNamesOne shows.
GraphRecord parse(const std::string& text) { return CudaAnalyser::parse_cubin_bbcfg(text); }

// The reader leaves quotes, backslashes and ports untouched; stripping and shortening belong to
// parse_cubin_bbcfg. Tests of the two layers therefore expect different names for the same input.
TEST(DotReader, KeepsNamesValuesAndEdgeTextsAsWritten) {
  auto graphs = dot::parse(R"(digraph f {
    // comment
    node [shape=Mrecord];
    "a.b" [label="{x\l}", color=red];
    subgraph "cluster_k" { label="k"; n1; n1 -> "n2":p:s [w=1] }
    a -> b -> c;
  } graph g2 {})");
  ASSERT_EQ(graphs.size(), 2u);
  const auto& g = graphs[0];
  EXPECT_EQ(g.name, "f");
  // A default statement is kept as a node called "node", while a, b and c do not appear because
  // they occur only in edges.
  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.nodes[0].name, "node");
  EXPECT_EQ(g.nodes[1].name, "\"a.b\"");
  EXPECT_EQ(g.nodes[1].attributes, (dot::Attributes{{"label", "\"{x\\l}\""}, {"color", "red"}}));
  // The chain a -> b -> c is split into one edge per arrow, each with its own text and closing
  // semicolon.
  ASSERT_EQ(g.edges.size(), 2u);
  EXPECT_EQ(g.edges[0].text, "a -> b;");
  EXPECT_EQ(g.edges[1].text, "b -> c;");
  ASSERT_EQ(g.subgraphs.size(), 1u);
  EXPECT_EQ(g.subgraphs[0].name, "\"cluster_k\"");
  EXPECT_EQ(g.subgraphs[0].attributes, (dot::Attributes{{"label", "\"k\""}}));
  EXPECT_EQ(g.subgraphs[0].edges[0].text, "n1 -> \"n2\":p:s [w=1];");
}

TEST(DotReader, RejectsBrokenText) {
  EXPECT_THROW(dot::parse("digraph { \"open"), dot::ParseError);
  EXPECT_THROW(dot::parse("digraph { a -> }"), dot::ParseError);
  EXPECT_THROW(dot::parse("digraph { a"), dot::ParseError);
  // Text without a graph is no syntax error for the reader. It returns an empty list, and
  // parse_cubin_bbcfg turns that into NoGraphsFound.
  EXPECT_TRUE(dot::parse("  /* nothing */ ").empty());
}

TEST(DotReader, DeepNestingIsAnErrorNotAStackOverflow) {
  // Bare braces open unnamed subgraphs, so nested(2) gives "digraph {{{}}}": the graph itself and
  // two levels inside it.
  auto nested = [](int depth) { return "digraph {" + std::string(depth, '{') + std::string(depth, '}') + "}"; };
  try {
    dot::parse(nested(100000));  // once overflowed an 8 MB stack at about 7,000
    FAIL() << "no error";
  } catch (const dot::ParseError& e) {
    EXPECT_STREQ(e.what(), "DOT syntax error at line 1: subgraphs nested deeper than 256 levels");
  }
  auto graphs = dot::parse(nested(200));
  ASSERT_EQ(graphs.size(), 1u);
  // Each level is held by the one around it, so the top graph has one direct child and not 200.
  EXPECT_EQ(graphs[0].subgraphs.size(), 1u);
}

TEST(ParseCubinBbcfg, EmptyGraphAndNoGraph) {
  GraphRecord r = parse("digraph f {}");
  EXPECT_TRUE(r.attributes.empty() && r.nodes.empty() && r.edges.empty() && r.subgraphs.empty());
  EXPECT_THROW(parse(""), NoGraphsFound);
  EXPECT_THROW(parse("// only a comment"), NoGraphsFound);
}

TEST(ParseCubinBbcfg, NodeIdsAndDefaultStatements) {
  // An id loses its quotes and everything up to its last dot, so "foo.bar.L_x_3" becomes L_x_3,
  // while entry has no dot and stays. The records keep the order of the text.
  GraphRecord r = parse(R"(digraph f { node [a=1]; edge [b=2]; "foo.bar.L_x_3" [label=x]; entry; "p.x" [k=1]; })");
  std::vector<std::string> ids;
  for (const auto& kv : r.nodes) ids.push_back(kv.first);
  // The node default statement is dropped; the edge default stays.
  EXPECT_EQ(ids[0], "edge");
  EXPECT_EQ(ids[1], "L_x_3");
  EXPECT_EQ(ids[2], "entry");
  EXPECT_EQ(ids[3], "x");
  EXPECT_EQ(*r.node("L_x_3"), (AttrMap{{"label", "x"}}));
}

TEST(ParseCubinBbcfg, RepeatedIdKeepsFirstPosition) {
  // Both "k.a" and "m.a" shorten to a. The second replaces the attributes but not the position, so
  // the result is a with v=2, then b.
  GraphRecord r = parse(R"(digraph { "k.a" [v=1]; b; "m.a" [v=2]; })");
  ASSERT_EQ(r.nodes.size(), 2u);
  EXPECT_EQ(r.nodes[0].first, "a");
  EXPECT_EQ(r.nodes[0].second, (AttrMap{{"v", "2"}}));
}

TEST(ParseCubinBbcfg, EdgeEndpoints) {
  // Endpoints are shortened like node ids, so that edges and nodes can be matched by name. One
  // suffix always fills the first port field, even a compass letter as in h:n; only a second
  // suffix fills the other field.
  GraphRecord r = parse(R"(digraph {
    "a" -> "b" [label="x"];
    "k.c" -> "k.d":s;
    e -> f:p:n;
    g -> h:n;
  })");
  ASSERT_EQ(r.edges.size(), 4u);
  EXPECT_EQ(r.edges[0].src, (EndpointRecord{"a", true, std::nullopt, std::nullopt}));
  EXPECT_EQ(r.edges[0].dst, (EndpointRecord{"b", true, std::nullopt, std::nullopt}));
  EXPECT_EQ(r.edges[1].src.name, "c");
  EXPECT_EQ(r.edges[1].dst, (EndpointRecord{"d", true, "s", std::nullopt}));
  EXPECT_EQ(r.edges[2].dst, (EndpointRecord{"f", true, "p", "n"}));
  EXPECT_EQ(r.edges[3].dst, (EndpointRecord{"h", true, "n", std::nullopt}));
}

TEST(ParseCubinBbcfg, SubgraphsNestAndReplaceByName) {
  GraphRecord r =
      parse(R"(digraph { subgraph "s1" { a; subgraph inner { b; } } subgraph s2 { c; } subgraph "s1" { d; } })");
  ASSERT_EQ(r.subgraphs.size(), 2u);
  EXPECT_EQ(r.subgraphs[0].first, "s1");
  // The later "s1" replaces the earlier one whole, with its node a and its nested subgraph, yet
  // keeps the first place. Nothing is merged.
  EXPECT_EQ(r.subgraphs[0].second.nodes[0].first, "d");
  EXPECT_EQ(r.subgraphs[1].first, "s2");
}

TEST(ParseCubinBbcfg, ReadsAFileWhenTextNamesOne) {
  TempDir dir;
  write_file(dir / "g.dot", "digraph { x; }");
  EXPECT_EQ(parse(dir / "g.dot").nodes[0].first, "x");
}

struct LabelCase {
  std::string label;
  std::vector<std::string> instructions;
};

class BlockLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(BlockLabel, Instructions) {
  EXPECT_EQ(CudaAnalyser::parse_bbcfg_block_instructions(GetParam().label), GetParam().instructions);
}

// A label loses its outer braces and is cut at each \l; a piece counts only if it starts with a
// four-digit address. So ".L_x_1:" and the five-digit "10000:" give nothing. Without any \l the
// text is one piece, and only its last semicolon is removed, which leaves "A ;0010:  B".
INSTANTIATE_TEST_SUITE_P(
    Labels, BlockLabel,
    ::testing::Values(LabelCase{R"({0000:  MOV R1, c\[0x0\]\[0x28\] ;\l0010:  EXIT ;\l})",
                                {"MOV R1, c[0x0][0x28]", "EXIT"}},
                      // Still quoted: the braces stay, so the first piece starts with a quote.
                      LabelCase{R"("{0000:  MOV R1, c\[0x0\]\[0x28\] ;\l0010:  EXIT ;\l}")", {"EXIT"}},
                      LabelCase{R"({.L_x_1:\l0020:  @P0 BRA `(.L_x_2) ;\l10000:  NOP ;\l})", {"@P0 BRA `(.L_x_2)"}},
                      LabelCase{R"(0000:  A ;0010:  B ;)", {"A ;0010:  B"}},
                      LabelCase{R"({0000:  ISETP.GE.AND P0, PT, R0, c\[0x0\]\[0x170\], PT ;\l})",
                                {"ISETP.GE.AND P0, PT, R0, c[0x0][0x170], PT"}},
                      LabelCase{"", {}}, LabelCase{R"({0000:  MOV R0, \x41 ;\l})", {"MOV R0, A"}},
                      // Half a surrogate pair: that piece is no text.
                      LabelCase{R"({0000:  MOV R0, \ud800 ;\l0010:  EXIT ;\l})", {"EXIT"}}));

TEST(BlockLabelErrors, BadEscapeFails) {
  // \x needs two hex digits and a lone backslash at the end escapes nothing. Either one fails the
  // whole label, unlike the half surrogate pair above, which costs only its own piece.
  EXPECT_THROW(CudaAnalyser::parse_bbcfg_block_instructions(R"({0000: MOV \x4 ;})"), LabelDecodeError);
  EXPECT_THROW(CudaAnalyser::parse_bbcfg_block_instructions("0000: X \\"), LabelDecodeError);
}

}  // namespace
