/*
 * Reads integers from text in two ways. The general reader gathers sign and magnitude in 128 bits,
 * and the 64-bit variants narrow its result by range. The strict reader takes bare digits, trying
 * a short hex loop before std::from_chars.
 */
#include "pellam/service/vorrel/support/numbers.h"

#include <charconv>

#include "pellam/service/vorrel/support/text.h"

namespace pellam::support {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above every base python_int accepts, so its one test against the base rejects foreign
  // characters and digits too large alike.
  return 99;
}

// The base a prefix names ("0x" 16, "0o" 8, "0b" 2), or 0.
int prefix_base(std::string_view s) {
  if (s.size() < 2 || s[0] != '0') return 0;
  switch (s[1]) {
    case 'x':
    case 'X':
      return 16;
    case 'o':
    case 'O':
      return 8;
    case 'b':
    case 'B':
      return 2;
    default:
      return 0;
  }
}

}  // namespace

std::optional<PythonInt> python_int(std::string_view s, int base) {
  if (base != 0 && base != 2 && base != 8 && base != 10 && base != 16) return std::nullopt;
  s = strip(s);
  PythonInt out;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const int named = prefix_base(s);
  bool prefixed = false;
  // A prefix of another base stays in the text: with base 16, "0b1" is read as the hex digits b1,
  // 177.
  if (named != 0 && (base == 0 || base == named)) {
    base = named;
    s.remove_prefix(2);
    prefixed = true;
  } else if (base == 0) {
    base = 10;
    // A decimal number with a leading zero is only zero ("00", "0_0").
    if (!s.empty() && s[0] == '0' && s.find_first_not_of("0_") != std::string_view::npos) return std::nullopt;
  }
  // Only one "_" is dropped here; in "0x__1f" the second meets after_digit still false and fails.
  if (prefixed && !s.empty() && s[0] == '_') s.remove_prefix(1);
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  bool after_digit = false;
  for (char c : s) {
    if (c == '_') {
      if (!after_digit) return std::nullopt;
      after_digit = false;
      continue;
    }
    const int d = digit_value(c);
    if (d >= base) return std::nullopt;
    // Tested before multiplying, since the product itself would wrap. After an overflow the loop
    // goes on, so a bad character further along still gives nullopt.
    if (!out.overflow && out.magnitude > (max - static_cast<unsigned>(d)) / static_cast<unsigned>(base))
      out.overflow = true;
    out.magnitude = out.overflow ? max : out.magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    after_digit = true;
  }
  if (!after_digit) return std::nullopt;  // no digit, or a "_" at the end
  // "-0" becomes plain zero, which python_int_u64 then accepts.
  if (out.magnitude == 0) out.negative = false;
  return out;
}

std::optional<uint64_t> python_int_u64(std::string_view text, int base) {
  auto n = python_int(text, base);
  if (!n || n->negative || n->overflow || n->magnitude > UINT64_MAX) return std::nullopt;
  return static_cast<uint64_t>(n->magnitude);
}

std::optional<int64_t> python_int_i64(std::string_view text, int base) {
  auto n = python_int(text, base);
  // The negative side reaches one further, to 2**63; that magnitude has no positive int64_t, hence
  // the negation in 128 bits below.
  const auto limit = static_cast<unsigned __int128>(INT64_MAX) + (n && n->negative ? 1 : 0);
  if (!n || n->overflow || n->magnitude > limit) return std::nullopt;
  return n->negative ? static_cast<int64_t>(-static_cast<__int128>(n->magnitude)) : static_cast<int64_t>(n->magnitude);
}

std::optional<uint64_t> plain_u64(std::string_view text, int base) {
  if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  // The short hex texts of a listing's every line: a step a digit, without the general reader.
  if (base == 16)
    if (auto v = hex_digits_u64(text)) return v;
  // Hex of more than 16 digits also lands here, so leading zeros do not make a small value fail.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace pellam::support
