#pragma once
// Text helpers shared by the table readers of this module.
#include <string_view>

namespace pellam::nuvret::detail {

// The blanks Python's str.strip() removes by default (ASCII).
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace pellam::nuvret::detail
