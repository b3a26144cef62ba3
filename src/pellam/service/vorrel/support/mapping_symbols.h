#pragma once
// ARM mapping symbols ("$a", "$t", "$x" open code, "$d" opens data; each may carry a ".N"
// suffix). A mapping symbol marks its own section only, from its address up to the next one
// there or the section's end. Compilers also put them in sections that are never loaded
// (clang's "$d.N" in .debug_* and .comment), whose values are offsets that in a PIE fall
// inside the code: only a marker of loaded bytes says anything about code.
//
//   if (char k = mapping_symbol_kind(sym.name); k && marks_loaded_bytes(k, elf.section(sym.shndx))) ...
#include <string_view>

#include "pellam/service/vorrel/support/elf_reader.h"

namespace pellam::support {

// 'a', 't', 'x' or 'd' for a mapping symbol's name, 0 for any other name.
char mapping_symbol_kind(std::string_view name);

// Whether a mapping symbol of that kind in section `sec` marks loaded bytes: data markers in
// allocated sections, code markers in allocated executable ones. nullptr (an index that names
// no section: undefined, absolute) marks nothing.
bool marks_loaded_bytes(char kind, const ElfSection* sec);

}  // namespace pellam::support
