// The block graph of one function and its exports.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "pellam/service/vorrel/nuvret/nuvret.h"
#include "pellam/service/vorrel/support/json_text.h"
#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::nuvret {

// Keeps one function's blocks as a list of directed edges and renders them as Python-style debug
// text, networkx edges or JSON. Edges arrive through add_connection and the entry block through
// update_start_node, which must come before to_json or that call throws. The JSON export passes
// ids through _process_block_id, which shortens only this function's own ids, while the networkx
// and debug forms keep them whole. The source range is worked out once, during construction.
std::string_view edge_type_value(EdgeType type) { return type == EdgeType::INNER ? "inner" : "outer"; }
std::string_view edge_type_name(EdgeType type) { return type == EdgeType::INNER ? "INNER" : "OUTER"; }

std::string BlockEdge::repr() const {
  std::string out = "BlockEdge(\n            edge_type=";
  // Follows Python's repr of an enum member: an inner edge shows EdgeType.INNER and then 'inner',
  // within angle brackets.
  out += "<EdgeType." + std::string(edge_type_name(edge_type)) + ": '" + std::string(edge_type_value(edge_type)) + "'>";
  out += "\n,             weight=" + python_float_repr(weight);
  out += "\n,             weight_std=" + python_float_repr(weight_std);
  out += "\n,             from_block_id=" + python_str_repr(from_block_id);
  out += "\n,             to_block_id=" + python_str_repr(to_block_id);
  out += "\n,             asm=" + python_str_repr(asm_text);
  out += "\n,             is_noreturn=" + std::string(is_noreturn ? "True" : "False");
  out += "\n)";
  return out;
}

Symbol::Symbol(std::string symbol_name_, std::string container_, std::string symbol_short_name_, int64_t neo4j_id_,
               std::vector<std::string> source_locations_, bool is_noreturn_)
    : symbol_name(std::move(symbol_name_)),
      container(std::move(container_)),
      symbol_short_name(std::move(symbol_short_name_)),
      neo4j_id(neo4j_id_),
      is_noreturn(is_noreturn_),
      source_locations(std::move(source_locations_)) {
  // Runs in the body because it reads source_locations, which must be initialised first. A
  // malformed location therefore throws out of the constructor, and later changes to
  // source_locations do not update the result.
  final_source_location = _find_source_location();
}

void Symbol::add_connection(std::string from_block_id, std::string to_block_id, EdgeType edge_type, double weight,
                            double weight_std, std::string asm_text, bool edge_is_noreturn) {
  // Edges are appended without a duplicate check, and their order decides the block order in
  // to_json.
  connections.push_back(BlockEdge{std::move(from_block_id), std::move(to_block_id), weight, weight_std, edge_type,
                                  std::move(asm_text), edge_is_noreturn});
}

void Symbol::update_start_node(StartNode start_node) { start_node_ = std::move(start_node); }

const StartNode& Symbol::start_node() const {
  // Worded like Python's own error for an attribute that was never assigned.
  if (!start_node_) throw AttributeError("'Symbol' object has no attribute 'start_node'");
  return *start_node_;
}

// Keeps edge order and parallel edges, but leaves out the edge type and the asm text.
std::vector<NetworkxEdge> Symbol::connections_to_networkx_format() const {
  std::vector<NetworkxEdge> out;
  out.reserve(connections.size());
  for (const auto& e : connections)
    out.push_back({e.from_block_id, e.to_block_id, e.weight, e.weight_std, e.is_noreturn});
  return out;
}

// Splits the id at its two tabs. With an empty container and symbol main, the tabs of
// "\tmain\t0x10" sit at 0 and 5, so owner is empty, name is "main" and the result is "0x10".
std::string Symbol::_process_block_id(const std::string& block_id) const {
  auto first = block_id.find('\t');
  auto second = first == std::string::npos ? std::string::npos : block_id.find('\t', first + 1);
  if (first == std::string::npos || second == std::string::npos ||
      block_id.find('\t', second + 1) != std::string::npos) {
    // One more field than there are tabs, so an id without tabs is reported as having 1.
    size_t fields = 1;
    for (char c : block_id) fields += c == '\t';
    throw std::invalid_argument("block id " + python_str_repr(block_id) + " has " + std::to_string(fields) +
                                " tab-separated fields, expected 3");
  }
  std::string_view id(block_id);
  std::string_view owner = id.substr(0, first);
  std::string_view name = id.substr(first + 1, second - first - 1);
  std::string_view address = id.substr(second + 1);
  // An address containing "##" stays whole even when owner and name match, so it cannot be
  // mistaken for a plain block of this function.
  if (owner == container && name == symbol_name && address.find("##") == std::string_view::npos)
    return std::string(address);
  return block_id;
}

std::string Symbol::to_json() const {
  using nlohmann::ordered_json;
  // Fetched first so that a graph without a start node throws before any entry is built.
  const StartNode& start = start_node();
  // Shortened id -> entry, in the order the ids first leave an edge.
  std::vector<std::pair<std::string, ordered_json>> blocks;
  // Maps to positions in blocks rather than to pointers, since growing the vector may move its
  // entries.
  std::map<std::string, size_t> index;
  for (const auto& edge : connections) {
    std::string key = _process_block_id(edge.from_block_id);
    auto it = index.find(key);
    // Time and asm come from the first edge that leaves a block; later edges of that block add
    // only a successor and its flag.
    if (it == index.end()) {
      ordered_json entry = ordered_json::object();
      entry["from"] = key;
      entry["time"] = support::py_round(edge.weight, 2);
      entry["asm"] = edge.asm_text;
      entry["to"] = ordered_json::array();
      entry["is_noreturn"] = ordered_json::array();
      it = index.emplace(key, blocks.size()).first;
      blocks.emplace_back(key, std::move(entry));
    }
    auto& entry = blocks[it->second].second;
    // Both arrays grow together, so is_noreturn[i] always describes the edge to to[i].
    entry["to"].push_back(_process_block_id(edge.to_block_id));
    entry["is_noreturn"].push_back(edge.is_noreturn ? 1 : 0);
  }
  std::string start_key = _process_block_id(start.from_block_id);
  auto it = index.find(start_key);
  if (it == index.end()) {
    // An entry block that no edge leaves (a lone padding block): its cost is unknown.
    ordered_json entry = ordered_json::object();
    entry["from"] = start_key;
    entry["time"] = std::nan("");
    entry["asm"] = "";
    entry["to"] = ordered_json::array();
    entry["is_noreturn"] = ordered_json::array();
    it = index.emplace(start_key, blocks.size()).first;
    blocks.emplace_back(start_key, std::move(entry));
  }
  blocks[it->second].second["is_start"] = 1;

  ordered_json exit_entry = ordered_json::object();
  // The exit entry carries nothing but its id. If edges already leave a block with that key, its
  // entry is replaced in place, so the id is not listed twice.
  exit_entry["from"] = std::string(EXIT_NODE);
  auto exit_it = index.find(std::string(EXIT_NODE));
  if (exit_it == index.end())
    blocks.emplace_back(std::string(EXIT_NODE), std::move(exit_entry));
  else
    blocks[exit_it->second].second = std::move(exit_entry);

  ordered_json list = ordered_json::array();
  for (auto& [key, entry] : blocks) list.push_back(std::move(entry));
  ordered_json root = ordered_json::object();
  root["blocks"] = std::move(list);
  return support::json_dumps(root, 2);
}

std::optional<std::string> Symbol::_find_source_location() const {
  // File -> (min, max), in order of first occurrence.
  std::vector<std::pair<std::string, std::pair<int64_t, int64_t>>> ranges;
  for (const auto& item : source_locations) {
    auto last = item.rfind(':');
    // Searching from the right lets the file part contain colons: "C:/a.c:3:9" splits at 8 and 6
    // into "C:/a.c", 3 and 9. The check for last == 0 keeps last - 1 from wrapping round to npos,
    // which would find the same colon again.
    auto before = last == std::string::npos || last == 0 ? std::string::npos : item.rfind(':', last - 1);
    if (last == std::string::npos || before == std::string::npos)
      throw std::invalid_argument("source location " + python_str_repr(item) + " is not file:first:last");
    std::string file = item.substr(0, before);
    auto start = support::python_int_i64(std::string_view(item).substr(before + 1, last - before - 1), 10);
    auto end = support::python_int_i64(std::string_view(item).substr(last + 1), 10);
    if (!start || !end)
      throw std::invalid_argument("source location " + python_str_repr(item) + " has a line that is not an integer");
    auto it = std::find_if(ranges.begin(), ranges.end(), [&](const auto& r) { return r.first == file; });
    if (it == ranges.end()) {
      ranges.emplace_back(file, std::make_pair(*start, *end));
    } else {
      // Ranges of one file merge into their hull, gaps included: 10:20 and 5:12 become 5:20.
      it->second.first = std::min(it->second.first, *start);
      it->second.second = std::max(it->second.second, *end);
    }
  }
  std::optional<std::string> best;
  int64_t widest = 0;
  for (const auto& [file, range] : ranges) {
    // The distance is taken without sign because an item may list its larger line first; a lone
    // 20:10 has width 10.
    int64_t width = range.second >= range.first ? range.second - range.first : range.first - range.second;
    // Starting at 0 and comparing with >= lets a single-line range win and gives ties to the later
    // file. Without any locations the result stays empty.
    if (width >= widest) {
      widest = width;
      best = file + ":" + std::to_string(range.first) + ":" + std::to_string(range.second);
    }
  }
  return best;
}

std::string Symbol::repr() const {
  std::string out = "Symbol(\n            container=" + python_str_repr(container);
  out += "\n,             symbol_name=" + python_str_repr(symbol_name);
  out += "\n,             symbol_short_name=" + python_str_repr(symbol_short_name);
  out += "\n,             connections=\n[";
  for (size_t i = 0; i < connections.size(); ++i) {
    if (i) out += ", ";
    out += connections[i].repr();
  }
  out += "]\n)";
  return out;
}

}  // namespace pellam::nuvret
