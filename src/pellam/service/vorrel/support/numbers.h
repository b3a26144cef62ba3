#pragma once
// Whole numbers read from text as Python's int(text, base) reads them, for the tables,
// listings and options that write them in Python's forms: int(x, 0) (the prefix picks the
// base: "0x1f", "0o17", "0b101", "31") and int(x, 16) ("1f" or "0x1f").
//
//   if (auto n = support::python_int(cell, 16); n && !n->negative) use(n->magnitude);
//   std::optional<uint64_t> a = support::python_int0_u64(argument);
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellam::support {

struct PythonInt {
  bool negative = false;
  unsigned __int128 magnitude = 0;  // the largest 128-bit value when it does not fit
  bool overflow = false;            // the magnitude did not fit 128 bits
};

// int(text, base) for base 0, 2, 8, 10 or 16: white space around, one sign, the base's prefix ("0x", "0o", "0b"; with
// base 0 it picks the base, and a decimal number may not start with 0 unless it is zero), a "_" after the prefix or
// between digits. nullopt where Python raises ValueError.
std::optional<PythonInt> python_int(std::string_view text, int base);

// The same, for a value that must fit 0..2**64-1 (an address, a size): nullopt for a
// negative or larger value too.
std::optional<uint64_t> python_int_u64(std::string_view text, int base);
inline std::optional<uint64_t> python_int0_u64(std::string_view text) { return python_int_u64(text, 0); }
inline std::optional<uint64_t> python_int16_u64(std::string_view text) { return python_int_u64(text, 16); }

// The same, for a signed value that must fit -2**63..2**63-1: int(x) (base 10) for a count
// or index, int(x, 16) for an offset that may be negative.
std::optional<int64_t> python_int_i64(std::string_view text, int base);

// Plain digits of base 10 or 16 (after an optional "0x" for 16), as tables and listings
// write addresses and sizes: no white space, sign or "_"; nullopt when the text is not that
// or the value passes 2**64-1.
std::optional<uint64_t> plain_u64(std::string_view text, int base);

// The value of 1 to 16 hex digits (no prefix), nullopt when any other byte is among them:
// plain_u64(digits, 16) inline, for the short addresses read by the hundred thousand.
inline std::optional<uint64_t> hex_digits_u64(std::string_view digits) {
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (const char c : digits) {
    const char l = static_cast<char>(c | 0x20);
    if (c >= '0' && c <= '9')
      v = v << 4 | static_cast<uint64_t>(c - '0');
    else if (l >= 'a' && l <= 'f')
      v = v << 4 | static_cast<uint64_t>(l - 'a' + 10);
    else
      return std::nullopt;
  }
  return v;
}

}  // namespace pellam::support
