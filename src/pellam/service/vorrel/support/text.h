#pragma once
// Small text helpers with Python's str semantics, shared by the table and listing readers.
#include <string>
#include <string_view>
#include <vector>

namespace pellam::support {

// The C locale's blanks: space, tab, newline, carriage return, form feed, vertical tab.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string_view rstrip(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The pieces between the separators, as Python's str.split(sep): n separators give n + 1 pieces.
inline std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  while (true) {
    auto at = text.find(sep, pos);
    pieces.push_back(text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    pos = at + 1;
  }
  return pieces;
}

// ASCII lower case, as the C locale's tolower: mnemonics, hex digits, keywords.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ASCII upper case, as the C locale's toupper: condition codes, register names.
inline std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Control bytes as \xNN, so that text from files and outside tools can neither drive a
// terminal nor forge log lines. With keep_layout, tab and newline stay (messages use them
// for layout); without, they are escaped too.
inline std::string escape_controls(std::string_view s, bool keep_layout = true) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 || u == 0x7f) && !(keep_layout && (c == '\n' || c == '\t'))) {
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// A name inside a cell whose lines are separated by newlines and fields by tabs (the
// successor cell of a blocks file): backslash, tab, newline and carriage return become
// \\, \t, \n and \r, so a symbol name can hold none of the separators. Every reader applies the
// same escape to the names it compares with.
inline std::string escape_cell_name(std::string_view s) {
  if (s.find_first_of("\\\t\n\r") == std::string_view::npos) return std::string(s);
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The pieces joined by sep, as Python's sep.join(pieces).
template <typename Pieces>
std::string join(const Pieces& pieces, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : pieces) {
    if (!first) out += sep;
    out += p;
    first = false;
  }
  return out;
}

}  // namespace pellam::support
