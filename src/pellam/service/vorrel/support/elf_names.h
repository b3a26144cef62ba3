#pragma once
// The names of ELF enum values as the system writes them into its outputs, one table per enum:
// every deliverable that shows a symbol's type or binding, a section's type or a machine as
// text takes it from here.
//
//   symbol_type_name(STT_FUNC)    // "STT_FUNC"
//   symbol_type_name(11)          // "11": a value without a name reads as its number
#include <cstdint>
#include <string>

namespace pellam::support {

// The STT_ name of a symbol type (the low four bits of st_info). Type 10 is "STT_LOOS", the
// name of its range (GNU tools call it STT_GNU_IFUNC).
std::string symbol_type_name(uint8_t type);

// The STB_ name of a symbol binding (the high four bits of st_info). Binding 10 is "STB_LOOS"
// (GNU tools: STB_GNU_UNIQUE).
std::string symbol_bind_name(uint8_t bind);

// The EM_ name of an ELF machine (e_machine), as ElfReader::machine_name gives it.
std::string machine_name(uint16_t machine);

// The SHT_ name of a section type (sh_type): the generic, GNU and ARM types the symbol
// listings show; any other reads as its number.
std::string section_type_name(uint32_t type);

}  // namespace pellam::support
