#pragma once
// Number parsing and trimming shared by the readers of this module.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::quillet::detail {

using support::strip;

// a + b, held at the int64 limits instead of wrapping.
int64_t sat_add(int64_t a, int64_t b);
int64_t sat_mul(int64_t a, int64_t b);

}  // namespace pellam::quillet::detail
