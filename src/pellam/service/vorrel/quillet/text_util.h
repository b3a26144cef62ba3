#pragma once
// What the readers and the depth search of this module share: the kit's strip and number
// parsing, and the depth arithmetic that saturates instead of wrapping.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::quillet::detail {

using support::strip;

// One character in ASCII lower case, as support::lower does for text: the mnemonic tests ask
// it of single characters and must not make a string.
constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// a + b, held at the int64 limits instead of wrapping. Inline: the depth search adds once
// for every call it follows.
inline int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}
int64_t sat_mul(int64_t a, int64_t b);

}  // namespace pellam::quillet::detail
