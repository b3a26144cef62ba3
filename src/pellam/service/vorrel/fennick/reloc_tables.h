// Per-machine relocation knowledge: type names, the branch types with the PC bias a REL
// assembler folds into their in-place immediate, and decoders for REL in-place addends.
// All of it lives here and nowhere else.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace pellam::fennick {

// Reads the signed in-place addend of a 4-byte field at `off` of `data` (the whole content of
// the patched section). Callers guarantee off + 4 <= data.size().
using Decoder = int64_t (*)(std::string_view data, uint64_t off);

// Load forms whose relocated field is the symbol's GOT entry itself (membership by exact name).
const std::set<std::string>& got_entry_reloc_names();
// AArch64 LP64 names added where the base table has none (number -> name, in table order).
const std::map<uint32_t, std::string>& aarch64_missing_reloc_names();
// AArch64 ILP32 ("P32") relocation names.
const std::map<uint32_t, std::string>& aarch64_p32_reloc_names();
// TriCore relocation names, types 0 to 49.
const std::map<uint32_t, std::string>& tricore_reloc_names();

class ArchTable {
 public:
  ArchTable(std::map<uint32_t, std::string> names, std::string prefix, std::map<uint32_t, int64_t> branches,
            std::map<uint32_t, Decoder> decoders);

  // The ABI name, or the prefix followed by the decimal number.
  std::string name(uint32_t rtype) const;
  // The type relocates a PC-relative control-transfer displacement.
  bool is_branch(uint32_t rtype) const;
  // The PC bias a REL assembler folded into the type's in-place immediate (0 if none).
  int64_t pc_bias(uint32_t rtype) const;
  // (addend, known) of a REL field at `off`; (0, false) without a decoder, without data, or
  // when the 4-byte field runs past the end of `data`. Never reads outside `data`.
  std::pair<int64_t, bool> decode(uint32_t rtype, std::optional<std::string_view> data, uint64_t off) const;

  const std::map<uint32_t, std::string>& names() const { return names_; }
  const std::string& prefix() const { return prefix_; }
  const std::map<uint32_t, int64_t>& branches() const { return branches_; }
  const std::map<uint32_t, Decoder>& decoders() const { return decoders_; }

 private:
  std::map<uint32_t, std::string> names_;
  std::string prefix_;
  std::map<uint32_t, int64_t> branches_;
  std::map<uint32_t, Decoder> decoders_;
};

// The table for an ELF machine name ("EM_ARM", "EM_AARCH64", "EM_TRICORE"; anything else gets
// the fallback table with prefix "R_") and ELF class (32 or 64). A new table on every call.
ArchTable table_for(const std::string& machine, int elfclass = 64);
ArchTable arm_table();
ArchTable aarch64_table();
ArchTable aarch64_p32_table();
ArchTable tricore_table();

// The low `bits` bits of `value` as a two's-complement number (bits >= 1).
int64_t sign_extend(uint64_t value, int bits);

// REL in-place addend decoders (little-endian fields).
int64_t arm_abs32(std::string_view data, uint64_t off);
int64_t arm_a32_branch(std::string_view data, uint64_t off);
int64_t arm_t32_branch(std::string_view data, uint64_t off);
int64_t arm_t32_movw_movt(std::string_view data, uint64_t off);
int64_t arm_a32_movw_movt(std::string_view data, uint64_t off);

}  // namespace pellam::fennick
