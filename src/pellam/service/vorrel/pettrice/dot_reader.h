#pragma once
// A small DOT reader for the disassembler's basic-block graphs. Unlike a general DOT library it
// keeps the text as written: node and subgraph names with their quotes, attribute values with
// their quotes and escapes, and each edge as its statement text ("a -> b [k=v];").
// Default-attribute statements (node [...], edge [...], graph [...]) appear as nodes named
// "node", "edge" and "graph"; "k=v" statements in a graph body are the graph's attributes.
// Nodes, edges and subgraphs are listed grouped by name (edges by endpoint pair) in order of
// first appearance, repeats following their first.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pellam::pettrice::dot {

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct Node {
  std::string name;  // as written, quotes and port included
  Attributes attributes;
};

struct Edge {
  std::string text;  // "src -> dst [k=v, ...];"
};

struct Graph {
  std::string name;  // as written; "" for an anonymous subgraph
  Attributes attributes;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<Graph> subgraphs;
};

// DOT text the reader cannot parse; the message names the line.
struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Every graph of the text, in order (empty when the text holds none). Throws ParseError.
std::vector<Graph> parse(const std::string& text);

}  // namespace pellam::pettrice::dot
