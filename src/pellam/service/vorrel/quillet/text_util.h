#pragma once
// Number parsing and trimming shared by the readers of this module.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pellam/service/vorrel/support/text.h"

namespace pellam::quillet::detail {

using support::strip;

// Digits in base 16 or 10; nothing when empty, not a digit, or beyond 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view digits, int base);

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// a + b, held at the int64 limits instead of wrapping.
int64_t sat_add(int64_t a, int64_t b);
int64_t sat_mul(int64_t a, int64_t b);

}  // namespace pellam::quillet::detail
