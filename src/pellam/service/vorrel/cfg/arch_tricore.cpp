// TriCore's rules for the engine: its fill between functions. It has no frame patterns here:
// nothing of its code is read as a function's start or way out.
#include <cstdint>

#include "pellam/service/vorrel/cfg/code_rules.h"

namespace pellam::cfg::tricore {

namespace {

uint32_t le(std::string_view raw, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t(uint8_t(raw[i])) << (8 * i);
  return v;
}

// A zero halfword, or the word 0x0000000d.
bool padding(std::string_view raw, unsigned& size) {
  if (raw.size() < 2) return false;
  size = 2;
  if (le(raw, 2) == 0) return true;
  if (raw.size() >= 4 && le(raw, 4) == 0x0000000d) {
    size = 4;
    return true;
  }
  return false;
}

// The zero halfword; 0x0000000d is a nop.
bool linker_fill(std::string_view raw) { return raw.size() >= 2 && le(raw, 2) == 0; }

bool none(std::string_view) { return false; }

}  // namespace

const CodeRules code_rules = {padding, linker_fill, none, none, none, none, none, 4};

}  // namespace pellam::cfg::tricore
