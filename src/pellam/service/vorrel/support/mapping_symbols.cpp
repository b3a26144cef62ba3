/*
 * Recognises a marker by its name alone, then weighs its section's flags; a kind of 0 from the
 * first step is refused by the second.
 */
#include "pellam/service/vorrel/support/mapping_symbols.h"

namespace pellam::support {

namespace {
constexpr uint64_t SHF_ALLOC_ = 2, SHF_EXECINSTR_ = 4;
}

char mapping_symbol_kind(std::string_view name) {
  if (name.size() < 2 || name[0] != '$') return 0;
  const char k = name[1];
  if (k != 'a' && k != 'd' && k != 't' && k != 'x') return 0;
  // "$d.7" gives 'd', "$data" gives 0.
  return name.size() == 2 || name[2] == '.' ? k : 0;
}

bool marks_loaded_bytes(char kind, const ElfSection* sec) {
  if (!kind || !sec || !(sec->flags & SHF_ALLOC_)) return false;
  return kind == 'd' || (sec->flags & SHF_EXECINSTR_);
}

}  // namespace pellam::support
