#pragma once
// JSON text exactly as Python's json.dumps writes it.
#include <string>

#include <nlohmann/json.hpp>

namespace pellam::support {

// indent -1 means None: one line with separators ", " and ": ".
// indent >= 0: newlines and that many spaces per level, separators "," and ": ".
// Floats are written as Python's repr (1.0, 1e-05, 1e+16, NaN, Infinity, -Infinity).
// Object keys keep their order unless sort_keys.
std::string json_dumps(const nlohmann::ordered_json& v, int indent = -1, bool ensure_ascii = true,
                       bool sort_keys = false);

// Python's round(value, ndigits) for ndigits >= 0: the exact binary value rounded to that many
// decimals, ties to even (round(0.125, 2) == 0.12, round(2.675, 2) == 2.67). Infinities and NaN
// come back unchanged.
double py_round(double value, int ndigits);

}  // namespace pellam::support
