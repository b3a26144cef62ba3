/*
 * Turns DOT text into Graph values by recursive descent with one token of lookahead. parse()
 * builds a Parser, whose Lexer cuts the text into tokens on demand while the Parser holds the
 * current one in cur_. A body collects its nodes, edges and subgraphs in source order and regroups
 * them by key at the closing brace. Quotes and angle brackets stay part of an ID's text, and edges
 * are stored as rebuilt text. A syntax error ends the parse with a ParseError carrying the line
 * the lexer has reached.
 */
#include "pellam/service/vorrel/pettrice/dot_reader.h"
#include "pellam/service/vorrel/support/text.h"

#include <cctype>
#include <map>

namespace pellam::pettrice::dot {
namespace {

enum class Tok { Id, LBrace, RBrace, LBracket, RBracket, Equal, Semi, Comma, Colon, EdgeOp, End };

struct Token {
  Tok kind = Tok::End;
  std::string text;
  bool quoted = false;  // a quoted or HTML ID (never a keyword)
  size_t line = 1;
};

// Bytes from 0x80 up count as letters, so UTF-8 names pass without decoding. Callers cast to
// unsigned char because isalpha() is undefined for other negative values than EOF.
bool id_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool id_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

class Lexer {
 public:
  explicit Lexer(const std::string& text) : s_(text) {}

  Token next() {
    skip_space();
    Token t;
    t.line = line_;
    // A default Token has kind End, so the end of the text gives End however often next() is
    // called.
    if (pos_ >= s_.size()) return t;
    char c = s_[pos_];
    auto single = [&](Tok k) {
      t.kind = k;
      t.text = std::string(1, c);
      ++pos_;
      return t;
    };
    switch (c) {
      case '{':
        return single(Tok::LBrace);
      case '}':
        return single(Tok::RBrace);
      case '[':
        return single(Tok::LBracket);
      case ']':
        return single(Tok::RBracket);
      case '=':
        return single(Tok::Equal);
      case ';':
        return single(Tok::Semi);
      case ',':
        return single(Tok::Comma);
      case ':':
        return single(Tok::Colon);
      default:
        break;
    }
    // Must come before the number case, which also starts with '-': "->" and "--" are edge
    // operators, "-5" is a numeral.
    if (c == '-' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == '>' || s_[pos_ + 1] == '-')) {
      t.kind = Tok::EdgeOp;
      t.text = s_.substr(pos_, 2);
      pos_ += 2;
      return t;
    }
    t.kind = Tok::Id;
    size_t start = pos_;
    if (c == '"') {
      t.quoted = true;
      ++pos_;
      while (pos_ < s_.size() && s_[pos_] != '"') {
        // Steps over a backslash and the character after it, so an escaped quote does not end the
        // string. Escapes are kept as written.
        if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
        if (s_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= s_.size()) fail("unterminated string");
      ++pos_;
    } else if (c == '<') {
      t.quoted = true;
      int depth = 0;
      // Angle brackets nest: <a<b>c> is one ID, ended when depth falls back to 0.
      do {
        if (s_[pos_] == '<') ++depth;
        if (s_[pos_] == '>') --depth;
        if (s_[pos_] == '\n') ++line_;
        ++pos_;
      } while (depth > 0 && pos_ < s_.size());
      if (depth > 0) fail("unterminated HTML string");
    } else if (id_start(static_cast<unsigned char>(c))) {
      while (pos_ < s_.size() && id_char(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    } else if (c == '-' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) {
      if (c == '-') ++pos_;
      // At least one digit is required, on either side of the point: "-.5" and "3." pass, "-" and
      // "." fail.
      bool digits = false;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_, digits = true;
      if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_, digits = true;
      }
      if (!digits) fail(std::string("unexpected character '") + c + "'");
    } else {
      fail(std::string("unexpected character '") + c + "'");
    }
    t.text = s_.substr(start, pos_ - start);
    return t;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw ParseError("DOT syntax error at line " + std::to_string(line_) + ": " + what);
  }

 private:
  void skip_space() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
        at_line_start_ = true;
        continue;
      }
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
        continue;
      }
      // A '#' opens a comment at the start of a line, after optional blanks; after a token it
      // reaches next() and fails as an unexpected character.
      if (c == '#' && at_line_start_) {  // preprocessor output line
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
        continue;
      }
      if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
        continue;
      }
      if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string::npos) fail("unterminated comment");
        // Newlines inside the comment are counted so that later error lines stay right.
        for (size_t i = pos_; i < end; ++i) line_ += s_[i] == '\n';
        pos_ = end + 2;
        continue;
      }
      break;
    }
    at_line_start_ = false;
  }

  // Held by reference: the text must outlive the lexer, as it does inside parse().
  const std::string& s_;
  size_t pos_ = 0;
  size_t line_ = 1;
  bool at_line_start_ = true;
};

bool keyword(const Token& t, const char* word) {
  // Keywords match in any case, but a quoted "node" is an ordinary ID.
  if (t.kind != Tok::Id || t.quoted) return false;
  return support::lower(t.text) == word;
}

// Lists items grouped by key in order of first appearance, as a keyed store lists them.
template <class T, class KeyFn>
std::vector<T> grouped(std::vector<T> items, KeyFn key) {
  std::vector<std::vector<T>> groups;
  std::map<std::string, size_t> index;
  for (auto& item : items) {
    // index maps a key to its group's position, and groups keeps first-seen order: keys b, a, b
    // come out as b, b, a. Items sharing a key are kept, not merged.
    auto [it, fresh] = index.emplace(key(item), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(std::move(item));
  }
  std::vector<T> out;
  for (auto& g : groups)
    for (auto& item : g) out.push_back(std::move(item));
  return out;
}

class Parser {
 public:
  // Loads the first token, so the parsing methods can rely on cur_ on entry; each leaves it on the
  // first token it did not consume.
  explicit Parser(const std::string& text) : lex_(text) { advance(); }

  std::vector<Graph> graphs() {
    std::vector<Graph> out;
    while (cur_.kind != Tok::End) out.push_back(graph());
    return out;
  }

 private:
  struct Pending {
    std::vector<Node> nodes;
    std::vector<std::pair<std::string, Edge>> edges;  // (endpoint pair, edge)
    std::vector<Graph> subgraphs;
  };

  void advance() { cur_ = lex_.next(); }

  void expect(Tok k, const char* what) {
    if (cur_.kind != k) lex_.fail(std::string("expected ") + what + ", found '" + cur_.text + "'");
    advance();
  }

  Graph graph() {
    if (keyword(cur_, "strict")) advance();
    if (!keyword(cur_, "graph") && !keyword(cur_, "digraph"))
      lex_.fail("expected 'graph' or 'digraph', found '" + cur_.text + "'");
    advance();
    Graph g;
    if (cur_.kind == Tok::Id) {
      g.name = cur_.text;
      advance();
    }
    body(g);
    return g;
  }

  // '{' statements '}' into g.
  void body(Graph& g) {
    // Each nesting level costs stack here and in the graph's destructor; real graphs nest a
    // few levels, a crafted one thousands.
    if (depth_ >= kMaxDepth) lex_.fail("subgraphs nested deeper than " + std::to_string(kMaxDepth) + " levels");
    // The outermost graph is level 1, so with a limit of 256 the 257th nested brace fails.
    ++depth_;
    expect(Tok::LBrace, "'{'");
    Pending p;
    while (cur_.kind != Tok::RBrace) {
      if (cur_.kind == Tok::End) lex_.fail("unexpected end of text");
      statement(g, p);
      if (cur_.kind == Tok::Semi) advance();
    }
    advance();
    --depth_;
    g.nodes = grouped(std::move(p.nodes), [](const Node& n) { return n.name; });
    auto edges = grouped(std::move(p.edges), [](const auto& e) { return e.first; });
    for (auto& e : edges) g.edges.push_back(std::move(e.second));
    // Unnamed subgraphs share one key and so end up side by side.
    g.subgraphs = grouped(std::move(p.subgraphs), [](const Graph& s) { return s.name; });
  }

  Graph subgraph() {
    Graph s;
    if (keyword(cur_, "subgraph")) {
      advance();
      if (cur_.kind == Tok::Id) {
        s.name = cur_.text;
        advance();
      }
    }
    body(s);
    return s;
  }

  void statement(Graph& g, Pending& p) {
    if (keyword(cur_, "subgraph") || cur_.kind == Tok::LBrace) {
      Graph s = subgraph();
      if (cur_.kind == Tok::EdgeOp) lex_.fail("a subgraph as an edge endpoint is not supported");
      p.subgraphs.push_back(std::move(s));
      return;
    }
    if (cur_.kind != Tok::Id) lex_.fail("unexpected '" + cur_.text + "'");
    if (keyword(cur_, "graph") || keyword(cur_, "node") || keyword(cur_, "edge")) {
      std::string kind = support::lower(cur_.text);
      advance();
      // Defaults such as node [shape=box] are kept as a Node named by the lowercased keyword and
      // are not applied to other nodes.
      Node n{kind, {}};
      if (cur_.kind != Tok::LBracket) lex_.fail("expected '[' after '" + kind + "'");
      attr_lists(n.attributes);
      p.nodes.push_back(std::move(n));
      return;
    }
    // An ID can begin an assignment, an edge or a node, so it is saved until the next token
    // decides.
    Token first = cur_;
    advance();
    if (cur_.kind == Tok::Equal) {
      advance();
      if (cur_.kind != Tok::Id) lex_.fail("expected a value after '='");
      set(g.attributes, first.text, cur_.text);
      advance();
      return;
    }
    std::string id = node_ref(first.text);
    if (cur_.kind == Tok::EdgeOp) {
      std::vector<std::string> ends{id};
      std::string op = cur_.text;
      while (cur_.kind == Tok::EdgeOp) {
        op = cur_.text;
        advance();
        if (keyword(cur_, "subgraph") || cur_.kind == Tok::LBrace)
          lex_.fail("a subgraph as an edge endpoint is not supported");
        if (cur_.kind != Tok::Id) lex_.fail("expected a node after '" + op + "'");
        std::string name = cur_.text;
        advance();
        ends.push_back(node_ref(name));
      }
      Attributes attrs;
      if (cur_.kind == Tok::LBracket) attr_lists(attrs);
      std::string suffix;
      if (!attrs.empty()) {
        suffix = " [";
        for (size_t i = 0; i < attrs.size(); ++i) suffix += (i ? ", " : "") + attrs[i].first + "=" + attrs[i].second;
        suffix += "]";
      }
      // A chain is split into pairs that share the attributes: a -> b -> c [x=1] gives "a -> b
      // [x=1];" and "b -> c [x=1];". The two ends joined by a newline serve as the grouping key.
      for (size_t i = 0; i + 1 < ends.size(); ++i)
        p.edges.push_back({ends[i] + "\n" + ends[i + 1], Edge{ends[i] + " " + op + " " + ends[i + 1] + suffix + ";"}});
      return;
    }
    Node n{id, {}};
    if (cur_.kind == Tok::LBracket) attr_lists(n.attributes);
    p.nodes.push_back(std::move(n));
  }

  // A node reference with its optional port and compass, as written.
  std::string node_ref(std::string id) {
    // Takes two parts at most: n:p:sw is read whole, while a third colon is left over and fails as
    // the start of the next statement.
    for (int i = 0; i < 2 && cur_.kind == Tok::Colon; ++i) {
      advance();
      if (cur_.kind != Tok::Id) lex_.fail("expected a port after ':'");
      id += ":" + cur_.text;
      advance();
    }
    return id;
  }

  static void set(Attributes& attrs, const std::string& key, const std::string& value) {
    // A repeated key takes the new value in its old place: a=1, b=2, a=3 leaves a=3, b=2.
    for (auto& kv : attrs)
      if (kv.first == key) {
        kv.second = value;
        return;
      }
    attrs.emplace_back(key, value);
  }

  void attr_lists(Attributes& attrs) {
    // Adjacent lists merge, so [a=1][b=2] equals [a=1, b=2].
    while (cur_.kind == Tok::LBracket) {
      advance();
      // End of text is not an ID, so an unclosed list fails here and does not loop.
      while (cur_.kind != Tok::RBracket) {
        if (cur_.kind != Tok::Id) lex_.fail("expected an attribute name, found '" + cur_.text + "'");
        std::string key = cur_.text;
        advance();
        std::string value;
        if (cur_.kind == Tok::Equal) {
          advance();
          if (cur_.kind != Tok::Id) lex_.fail("expected a value for '" + key + "'");
          value = cur_.text;
          advance();
        }
        set(attrs, key, value);
        if (cur_.kind == Tok::Semi || cur_.kind == Tok::Comma) advance();
      }
      advance();
    }
  }

  static constexpr int kMaxDepth = 256;
  Lexer lex_;
  Token cur_;
  int depth_ = 0;
};

}  // namespace

// Empty or comment-only text gives an empty vector, not an error.
std::vector<Graph> parse(const std::string& text) { return Parser(text).graphs(); }

}  // namespace pellam::pettrice::dot
