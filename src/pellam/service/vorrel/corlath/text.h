#pragma once
// Cell parsing shared by the sanity rules and the table driver. Cells stay text; these read
// numbers out of them without accepting anything a trace table would not hold.
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellam::corlath::detail {

// A hexadecimal address with an optional 0x/0X prefix (blanks around it allowed).
std::optional<uint64_t> parse_hex(std::string_view text);
// A number as a table writer prints it (integer or float); nullopt when it is not one.
std::optional<double> parse_number(std::string_view text);
// How many instructions of size `step` the range [lo, hi] holds: lo, lo+step, ... < hi+step.
uint64_t range_count(uint64_t lo, uint64_t hi, uint64_t step);

}  // namespace pellam::corlath::detail
