#pragma once
// One class of an architecture's encodings that the decoder reads from their bits instead of
// asking capstone (arch_aarch64.h, arch_thumb.h).
#include <cstdint>
#include <span>

#include "pellam/service/vorrel/cfg/flow.h"

namespace pellam::cfg {

// The code units with (u & mask) == value, of which `valid` (when set) keeps those the class
// claims. `literal`: the unit loads (or takes the address of) data beside the code.
struct EncodingClass {
  const char* name;
  uint32_t mask, value;
  Flow flow;
  bool (*valid)(uint32_t u);
  bool literal = false;
};

// The class that claims u: the first whose fixed bits u has, if its fields are valid.
inline const EncodingClass* claim(std::span<const EncodingClass> classes, uint32_t u) {
  for (const EncodingClass& c : classes) {
    if ((u & c.mask) != c.value) continue;
    return c.valid && !c.valid(u) ? nullptr : &c;
  }
  return nullptr;
}

}  // namespace pellam::cfg
