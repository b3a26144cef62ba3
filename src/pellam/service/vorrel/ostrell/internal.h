// Text helpers of the memory report with Python's semantics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellam/service/vorrel/ostrell/ostrell.h"

namespace pellam::ostrell::detail {

// "0x" and at least eight lower-case hexadecimal digits (Python's f"0x{v:08x}").
std::string hex_address(int64_t value);
// Adds a key known to be new. Json's own insertion looks for the key first, which makes
// building an object of n keys quadratic.
inline void append_unique(Json& obj, std::string key, Json value) {
  if (!obj.is_object()) obj = Json::object();
  auto& map = obj.get_ref<Json::object_t&>();
  static_cast<std::vector<Json::object_t::value_type>&>(map).emplace_back(std::move(key), std::move(value));
}

// Python's lst[:n].
template <typename T>
void truncate_slice(std::vector<T>& v, int64_t n) {
  int64_t keep = n >= 0 ? n : static_cast<int64_t>(v.size()) + n;
  if (keep < 0) keep = 0;
  if (static_cast<size_t>(keep) < v.size()) v.resize(static_cast<size_t>(keep));
}

}  // namespace pellam::ostrell::detail
