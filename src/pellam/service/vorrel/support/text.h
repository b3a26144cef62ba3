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
