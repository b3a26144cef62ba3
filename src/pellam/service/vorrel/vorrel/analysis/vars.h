#pragma once
// Variables and their accesses: the writable data ranges of the ELF, generated names for
// data addresses without a symbol, one access record per variable, and the block-local
// constant tracker that finds which loads and stores reach constant addresses.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/vorrel/model/block.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"
#include "pellam/service/vorrel/vorrel/elf/elf_file_info.h"
#include "pellam/service/vorrel/vorrel/model/ordered_map.h"

namespace pellam::vorrel {

// The functions and instructions that read and write one variable. Keys and lists keep
// the order of first access; duplicates stay.
class VarAccess {
 public:
  VarAccess() = default;
  explicit VarAccess(uint64_t name_) : name(name_) {}
  uint64_t name = 0;
  InsertionOrderedMap<uint64_t, std::vector<uint64_t>> read_accesses;
  InsertionOrderedMap<uint64_t, std::vector<uint64_t>> write_accesses;

  void add_read_access(uint64_t sym, uint64_t instruction_addr) { read_accesses[sym].push_back(instruction_addr); }
  void add_write_access(uint64_t sym, uint64_t instruction_addr) { write_accesses[sym].push_back(instruction_addr); }
};

class VarManager {
 public:
  // `elf` null: VorrelException BAD_INPUT_ERROR "invalid elf file in var manager". The
  // data ranges are collected only with use_gen_symbols.
  VarManager(std::shared_ptr<const support::ElfReader> elf, std::string prefix, bool use_gen_symbols,
             bool filter_functions, std::shared_ptr<const ElfFileInfo> elffile_info = nullptr);

  std::string prefix;
  std::shared_ptr<const ElfFileInfo> elffile_info;
  std::vector<std::pair<uint64_t, uint64_t>> section_ranges;  // [start, start + size], both ends inside
  InsertionOrderedMap<uint64_t, std::string> vars;
  InsertionOrderedMap<uint64_t, VarAccess> var_accesses;

  // Appends the ranges of the writable, allocated data sections (".got*" skipped with a
  // warning when filter_functions).
  void add_data_section_ranges(const support::ElfReader& elf, bool filter_functions);
  // prefix + "_var_" + hex digits for an address inside a data range (cached), else nullopt.
  std::optional<std::string> gen_name(uint64_t addr);
};

// One load or store of a constant address found in a block.
struct ConstAccess {
  uint64_t insn_addr = 0;
  uint64_t addr = 0;
  bool is_read = false;
  bool operator==(const ConstAccess&) const = default;
};

// Reads `size` little-endian bytes at an address of the image, nullopt when unmapped.
using ImageReader = std::function<std::optional<uint64_t>(uint64_t addr, unsigned size)>;
// Reads from the executable sections of the ELF (where literal pools live).
ImageReader exec_section_reader(std::shared_ptr<const ElfFileInfo> elffile_info);

// The loads and stores of the block whose address is a constant within the block: an
// absolute or pc-relative address, or a register loaded with a constant earlier in the
// block (AArch64 adrp/adr/add/mov and literal loads; Thumb movw/movt/mov, adr and
// pc-relative literal loads; TriCore movh.a/lea/movh and absolute addressing). A register
// loaded from a literal pool holds the pool's word when `image` can read it.
// A relocation on an instruction's field (relocatable objects): what kind of value the
// field receives and the address it is computed from (symbol + addend).
struct FieldRelocation {
  enum class Kind { LOW16, HIGH16, PAGE, LOW12 };
  Kind kind;
  uint64_t target = 0;
};
// The relocation on the instruction at an address (of the given size), or nullopt.
using InsnRelocations = std::function<std::optional<FieldRelocation>(uint64_t insn_addr, unsigned size)>;
// The relocations of a relocatable object as the tracker reads them: the image reader
// answers a pool word that carries an absolute relocation with its target, the instruction
// look-up the movw/movt, adrp and low-12-bit fields. Both null for linked input.
struct RelocatedImage {
  ImageReader image;
  InsnRelocations fields;
};
RelocatedImage relocated_image(std::shared_ptr<const ElfFileInfo> elffile_info, ImageReader base);

std::vector<ConstAccess> discover_block_accesses(const CustomElfBlock& block, Architecture architecture,
                                                 const ImageReader& image = nullptr,
                                                 const InsnRelocations& relocations = nullptr);

}  // namespace pellam::vorrel
