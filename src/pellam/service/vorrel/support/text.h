#pragma once
// Small text helpers with Python's str semantics, shared by the table and listing readers.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

// Python's str.strip(chars): every leading and trailing character that is one of `chars`.
inline std::string_view strip(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Python's str.rstrip(chars): every trailing character that is one of `chars`.
inline std::string_view rstrip(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Python's str.strip() on UTF-8 text as far as ASCII goes: the C locale's blanks and the
// separators \x1c-\x1f, which Python's str also counts as white space.
inline bool is_str_space(char c) { return is_space(c) || (c >= '\x1c' && c <= '\x1f'); }

inline std::string_view str_strip(std::string_view s) {
  while (!s.empty() && is_str_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_str_space(s.back())) s.remove_suffix(1);
  return s;
}

namespace text_detail {
// Sep is a char or a string_view: the one-character form keeps string_view's char search.
template <class Sep>
std::vector<std::string_view> split(std::string_view text, Sep sep, size_t sep_size, int maxsplit) {
  std::vector<std::string_view> pieces;
  size_t pos = 0;
  while (true) {
    const bool more = maxsplit < 0 || pieces.size() < static_cast<size_t>(maxsplit);
    const auto at = more ? text.find(sep, pos) : std::string_view::npos;
    pieces.push_back(text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    pos = at + sep_size;
  }
  return pieces;
}
}  // namespace text_detail

// The pieces between the separators, as Python's str.split(sep, maxsplit): n separators give
// n + 1 pieces; with maxsplit >= 0 at most that many splits, the rest (separators and all)
// the last piece. A string separator is not empty.
inline std::vector<std::string_view> split(std::string_view text, char sep, int maxsplit = -1) {
  return text_detail::split(text, sep, 1, maxsplit);
}

inline std::vector<std::string_view> split(std::string_view text, std::string_view sep, int maxsplit = -1) {
  return text_detail::split(text, sep, sep.size(), maxsplit);
}

// The words between runs of the C locale's blanks, as Python's str.split() without a
// separator gives them: no empty words, blanks at either end ignored.
inline std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

// Python's str.splitlines() on UTF-8 text: "\n", "\r", "\r\n", "\v", "\f", \x1c-\x1e, U+0085,
// U+2028 and U+2029 each end a line and are dropped; a final line end adds no empty line.
// f(line) for each line in order, without gathering them (whole listings are read here).
template <typename F>
void for_each_splitline(std::string_view text, F&& f) {
  size_t start = 0, i = 0;
  const size_t n = text.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  // The bytes a line end can begin with: one look-up passes every other byte.
  static constexpr std::array<bool, 256> lead = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'\n', '\v', '\f', '\r', '\x1c', '\x1d', '\x1e', '\xc2', '\xe2'}) t[c] = true;
    return t;
  }();
  while (i < n) {
    // Eight bytes at a time while none of them is below 0x1f nor above 0x7f: no line end
    // begins there. (The test may also flag a byte after one it rightly flags: that word is
    // then read byte by byte.)
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      if ((((w - 0x1f * ones) & ~w) | w) & highs) break;
      i += 8;
    }
    const size_t stop = std::min(n, i + 8);
    for (; i < stop; ++i) {
      const unsigned char c = byte(i);
      if (!lead[c]) continue;
      size_t width = 0;
      if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
        width = 1;
      } else if (c == '\r') {
        width = (i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
      } else if (c == 0xc2 && i + 1 < n && byte(i + 1) == 0x85) {
        width = 2;  // U+0085
      } else if (c == 0xe2 && i + 2 < n && byte(i + 1) == 0x80 && (byte(i + 2) == 0xa8 || byte(i + 2) == 0xa9)) {
        width = 3;  // U+2028, U+2029
      }
      if (width) {
        f(text.substr(start, i - start));
        start = i + width;
        i = start;
        break;
      }
    }
  }
  if (start < n) f(text.substr(start));
}

inline std::vector<std::string_view> splitlines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_splitline(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

// The lines of a text as Python's text-mode files read it (universal newlines): "\r\n", "\r"
// and "\n" each end a line. With keep_ends every line ends in one "\n" (the last may have
// none), as readlines() gives them; without, the ends are dropped. A final line end adds no
// empty line.
inline std::vector<std::string> universal_lines(std::string_view text, bool keep_ends) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    if (keep_ends) lines.back() += '\n';
    start = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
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

// Python's repr() of a str holding this UTF-8 text: quotes as Python picks them, escapes for
// backslash, the quote, control bytes and the code points str.isprintable() rejects; a byte
// that is not UTF-8 shows as \xNN.
std::string python_str_repr(std::string_view text);
// Python's repr() of a float: the shortest digits that read back, laid out as Python does
// ("1.0", "0.0001", "1e-05", "1e+16", "nan", "-inf").
std::string python_float_repr(double value);
// Python's repr() of a list of str: ['a', "it's"].
std::string python_list_repr(const std::vector<std::string>& items);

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
