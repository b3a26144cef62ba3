/*
 * Formats a signed 64-bit address as hexadecimal padded to at least ten characters: 16 gives
 * 0x00000010 and -16 gives 0x-0000010.
 */
#include <cstdio>

#include "pellam/service/vorrel/ostrell/internal.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::ostrell::detail {

std::string hex_address(int64_t value) {
  char buf[40];
  if (value < 0)
    std::snprintf(buf, sizeof buf, "0x-%07llx", static_cast<unsigned long long>(-value));
  else
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace pellam::ostrell::detail
