// Basic-block graphs of cubins: the DOT text of the disassembler into graph records, and block
// labels into instruction texts.
#include <cstdint>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/pettrice/dot_reader.h"
#include "pellam/service/vorrel/pettrice/internal.h"
#include "pellam/service/vorrel/pettrice/pettrice.h"
#include "pellam/service/vorrel/support/regex.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::pettrice {

namespace {

using support::Regex;

// The text after the last '.' (the whole text when it has none).
std::string last_dot_piece(const std::string& s) {
  // The text .text.main.L1 gives L1, and a text ending in a dot gives an empty string.
  size_t dot = s.rfind('.');
  return dot == std::string::npos ? s : s.substr(dot + 1);
}

// Quotes go before the split, so "main.L1" in quotes becomes L1. Edge endpoints are shortened the
// same way, which lets them be matched with node ids.
std::string node_id(const std::string& name) { return last_dot_piece(std::string(support::strip(name, "\""))); }

// Splits name:port:compass, so L1:exit0:s gives L1, exit0 and s. With a single suffix the port
// takes it: L1:s has port s and no compass. Text of another shape is kept whole as the name, with
// has_form left unset.
EndpointRecord parse_endpoint(const Regex& pattern, const std::string& text) {
  std::string rest(support::strip(text, "\""));
  EndpointRecord r;
  auto m = pattern.find_at_start(rest);
  if (!m) {
    r.name = rest;
    return r;
  }
  // The groups are views into the local string rest, so they are copied before it goes; an absent
  // group stays nullopt.
  auto owned = [](std::optional<std::string_view> g) -> std::optional<std::string> {
    if (!g) return std::nullopt;
    return std::string(*g);
  };
  r.has_form = true;
  r.name = std::string(m->str(1));
  r.port = owned(m->group(2));
  r.compass = owned(m->group(3));
  return r;
}

// Converts one level only; walk takes care of the subgraphs.
GraphRecord process_graph(const Regex& pattern, const dot::Graph& g) {
  GraphRecord r;
  r.attributes = g.attributes;
  for (const auto& n : g.nodes) {
    std::string id = node_id(n.name);
    // In DOT, "node" is the keyword that sets default attributes, not a block.
    if (id == "node") continue;
    // A repeated id takes the later attributes but keeps its first position in the list.
    bool replaced = false;
    for (auto& kv : r.nodes)
      if (kv.first == id) {
        kv.second = n.attributes;
        replaced = true;
        break;
      }
    if (!replaced) r.nodes.emplace_back(id, n.attributes);
  }
  for (const auto& e : g.edges) {
    std::string text(support::str_strip(e.text));
    while (!text.empty() && text.back() == ';') text.pop_back();
    std::vector<std::string_view> pieces;
    // The arrow is tried first, so a "--" inside a name does not split a directed edge. Text with
    // neither operator is skipped.
    if (text.find("->") != std::string::npos)
      pieces = support::split(text, "->");
    else if (text.find("--") != std::string::npos)
      pieces = support::split(text, "--");
    else
      continue;
    // For a quoted name such as "main.L1":exit0:s the cut leaves L1":exit0:s; the optional quote
    // in the endpoint pattern absorbs the stray one.
    std::string src = last_dot_piece(std::string(support::str_strip(pieces[0])));
    std::string dst(support::str_strip(pieces[1]));
    // The attribute list is cut off before the last dot is sought, because a dot inside it would
    // be taken for the one in the name. Without a '[' the whole text stays.
    dst = last_dot_piece(std::string(support::str_strip(std::string_view(dst).substr(0, dst.find('[')))));
    r.edges.push_back({parse_endpoint(pattern, src), parse_endpoint(pattern, dst)});
  }
  return r;
}

// Builds the record of a graph and, recursively, those of its subgraphs. Of several subgraphs with
// one name the last wins, in the position of the first.
GraphRecord walk(const Regex& pattern, const dot::Graph& g) {
  GraphRecord r = process_graph(pattern, g);
  for (const auto& s : g.subgraphs) {
    std::string name(support::strip(s.name, "\""));
    GraphRecord sub = walk(pattern, s);
    bool replaced = false;
    for (auto& kv : r.subgraphs)
      if (kv.first == name) {
        kv.second = std::move(sub);
        replaced = true;
        break;
      }
    if (!replaced) r.subgraphs.emplace_back(name, std::move(sub));
  }
  return r;
}

// Encodes without checking; decode_escapes sets the upper limit. Code 0xE9 becomes the two bytes
// C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The label's UTF-8 bytes read with the host language's string-literal escapes; every byte
// of 128 and above becomes the character of that code.
std::string decode_escapes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c != '\\') {
      // Bytes are encoded one at a time, so the UTF-8 pair C3 A9 turns into two characters, U+00C3
      // and U+00A9.
      append_utf8(out, c);
      continue;
    }
    if (i + 1 >= s.size()) throw LabelDecodeError("label decoding failed: \\ at end of string");
    char e = s[++i];
    switch (e) {
      case '\\':
        out += '\\';
        continue;
      case '\'':
        out += '\'';
        continue;
      case '"':
        out += '"';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'v':
        out += '\v';
        continue;
      // A backslash before a line break joins the lines: both characters vanish.
      case '\n':
        continue;
      default:
        break;
    }
    // Takes up to three octal digits: \101 is 65, the letter A, and \777 is 511, which is stored
    // as two bytes.
    if (e >= '0' && e <= '7') {
      uint32_t v = e - '0';
      for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k) v = v * 8 + (s[++i] - '0');
      append_utf8(out, v);
      continue;
    }
    int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits) {
      uint32_t v = 0;
      // The digit count is exact: \x41 gives A, while \x4 at the end of the text throws.
      for (int k = 0; k < digits; ++k) {
        int h = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
        if (h < 0)
          throw LabelDecodeError(std::string("label decoding failed: truncated \\") + e + " escape at position " +
                                 std::to_string(i));
        v = v * 16 + static_cast<uint32_t>(h);
        ++i;
      }
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF && e == 'U'))
        throw LabelDecodeError("label decoding failed: illegal Unicode character");
      append_utf8(out, v);
      continue;
    }
    // Unknown escapes keep their backslash. parse_bbcfg_block_instructions depends on this, since
    // it looks for \l, \< and the like after decoding.
    out += '\\';
    append_utf8(out, static_cast<unsigned char>(e));
  }
  return out;
}

// The search resumes behind the inserted text, so four backslashes halve to two and not to one.
// The searched text must not be empty, or the loop would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

// Accepts either DOT text or the path of a DOT file. Only the first graph is converted, and text
// without any graph throws NoGraphsFound.
GraphRecord CudaAnalyser::parse_cubin_bbcfg(const std::string& bbcfg_string) {
  PELLAM_LOG_INFO(logger(), "parsing cubin bbcfg");
  const Regex pattern(R"re(^"?([^":]+)"?(?::([^":]+))?(?::([nsew]+))?$)re");
  // Only a one-line text is looked up as a path; DOT text of several lines never names a file.
  bool is_file = false;
  if (!bbcfg_string.empty() && bbcfg_string.find('\n') == std::string::npos) {
    // A lookup that throws just means the text is treated as DOT.
    try {
      is_file = drisket::Path::exists(bbcfg_string) && drisket::Path::is_file(bbcfg_string);
    } catch (const std::exception&) {
      is_file = false;
    }
  }
  std::vector<dot::Graph> graphs = dot::parse(is_file ? drisket::read_text(bbcfg_string) : bbcfg_string);
  if (graphs.empty()) throw NoGraphsFound();
  return walk(pattern, graphs.front());
}

// Turns a label into its instruction texts, without addresses and closing semicolons. From
// {main:\l0008: EXIT;\l} only EXIT comes back, because main: has no address of four hex digits and
// the last piece is empty.
std::vector<std::string> CudaAnalyser::parse_bbcfg_block_instructions(const std::string& raw_label_data) {
  std::string text = decode_escapes(raw_label_data);
  text = std::string(support::strip(text, "{}"));
  static const std::pair<const char*, const char*> kReplacements[] = {
      {"\\<", "<"}, {"\\>", ">"},   {"\\[", "["}, {"\\]", "]"}, {"\\(", "("}, {"\\)", ")"},
      {"\\,", ","}, {"\\\\", "\\"}, {"\\ ", " "}, {"\\-", "-"}, {"\\`", "`"}};
  // The passes run in table order, each over the result of the one before, so reordering the table
  // can change the outcome.
  for (const auto& [from, to] : kReplacements) replace_all(text, from, to);
  // A \u escape of half a surrogate pair decodes to bytes that are no UTF-8: such a piece
  // matches nothing rather than failing the label.
  const Regex instruction(R"re(^(?P<addr>[0-9a-fA-F]{4}):\s+(?P<instruction>.+?)\s*;?$)re",
                          {.utf = true, .invalid_utf = true});
  std::vector<std::string> out;
  for (std::string_view raw : support::split(text, "\\l")) {
    std::string piece(support::str_strip(raw));
    if (piece.empty()) continue;
    auto m = instruction.find_at_start(piece);
    if (m) out.push_back(std::string(support::str_strip(m->str(2))));
  }
  return out;
}

// A GraphRecord holds records of its own type in subgraphs; at this point the type is complete, as
// copying and destroying them requires.
GraphRecord::GraphRecord() = default;
GraphRecord::GraphRecord(const GraphRecord&) = default;
GraphRecord::GraphRecord(GraphRecord&&) noexcept = default;
GraphRecord& GraphRecord::operator=(const GraphRecord&) = default;
GraphRecord& GraphRecord::operator=(GraphRecord&&) noexcept = default;
GraphRecord::~GraphRecord() = default;

// Nodes, edges and subgraphs are kept in sequence, so the same content in another order compares
// unequal. Comparing subgraphs recurses.
bool GraphRecord::operator==(const GraphRecord& other) const {
  return attributes == other.attributes && nodes == other.nodes && edges == other.edges && subgraphs == other.subgraphs;
}

// Searches this level only and expects the shortened id, L1 rather than main.L1. The pointer
// refers into nodes, so it is valid only while that list is unchanged.
const AttrMap* GraphRecord::node(const std::string& id) const {
  for (const auto& kv : nodes)
    if (kv.first == id) return &kv.second;
  return nullptr;
}

}  // namespace pellam::pettrice
