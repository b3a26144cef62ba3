#include "pellam/service/vorrel/support/elf_names.h"

#include <array>
#include <string_view>

namespace pellam::support {

namespace {

// Indexed by value; an empty entry has no name.
constexpr std::array<std::string_view, 16> SYMBOL_TYPES = {
    "STT_NOTYPE",   // 0
    "STT_OBJECT",   // 1
    "STT_FUNC",     // 2
    "STT_SECTION",  // 3
    "STT_FILE",     // 4
    "STT_COMMON",   // 5
    "STT_TLS",      // 6
    "STT_NUM",      // 7
    "STT_RELC",     // 8
    "STT_SRELC",    // 9
    "STT_LOOS",     // 10
    "",             // 11
    "STT_HIOS",     // 12
    "STT_LOPROC",   // 13
    "",             // 14
    "STT_HIPROC",   // 15
};
constexpr std::array<std::string_view, 16> SYMBOL_BINDS = {
    "STB_LOCAL",   // 0
    "STB_GLOBAL",  // 1
    "STB_WEAK",    // 2
    "STB_NUM",     // 3
    "",            // 4
    "",            // 5
    "",            // 6
    "",            // 7
    "",            // 8
    "",            // 9
    "STB_LOOS",    // 10
    "",            // 11
    "STB_HIOS",    // 12
    "STB_LOPROC",  // 13
    "",            // 14
    "STB_HIPROC",  // 15
};

std::string name_of(const std::array<std::string_view, 16>& names, uint8_t value) {
  if (value < names.size() && !names[value].empty()) return std::string(names[value]);
  return std::to_string(value);
}

}  // namespace

std::string symbol_type_name(uint8_t type) { return name_of(SYMBOL_TYPES, type); }
std::string symbol_bind_name(uint8_t bind) { return name_of(SYMBOL_BINDS, bind); }

}  // namespace pellam::support
