#pragma once
// Variables and their accesses: the writable data ranges of the ELF, generated names for
// data addresses without a symbol, one access record per variable, and the block-local
// constant tracker that finds which loads and stores reach constant addresses.
#include <algorithm>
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
#include "pellam/service/vorrel/support/ordered_map.h"

namespace pellam::vorrel {

// The functions and instructions that read and write one variable. Keys and lists keep
// the order of first access; duplicates stay.
class VarAccess {
 public:
  VarAccess() = default;
  explicit VarAccess(uint64_t name_) : name(name_) {}
  uint64_t name = 0;
  support::InsertionOrderedMap<uint64_t, std::vector<uint64_t>> read_accesses;
  support::InsertionOrderedMap<uint64_t, std::vector<uint64_t>> write_accesses;

  void add_read_access(uint64_t sym, uint64_t instruction_addr) { read_accesses[sym].push_back(instruction_addr); }
  void add_write_access(uint64_t sym, uint64_t instruction_addr) { write_accesses[sym].push_back(instruction_addr); }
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

// A value the tracker knows: a constant, or (stack) an offset from the stack pointer as it
// was when the function was entered.
struct TrackedValue {
  uint64_t value = 0;
  bool stack = false;
  bool operator==(const TrackedValue&) const = default;
};

// Entries sorted by key in one vector. A tracker state holds a handful of entries, and the
// data flow over a function copies, meets and drops a state at every edge: one allocation
// per copy and a linear merge cost less there than a tree's node per entry.
template <class Key, class Value>
class SortedVecMap {
 public:
  using value_type = std::pair<Key, Value>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  void clear() {
    items_.clear();
    maybe_[0] = maybe_[1] = 0;
  }

  iterator find(const Key& k) { return may_hold(k) ? found(items_, k) : items_.end(); }
  const_iterator find(const Key& k) const { return may_hold(k) ? found(items_, k) : items_.end(); }
  bool contains(const Key& k) const { return find(k) != end(); }
  Value& operator[](const Key& k) {
    mark(k);
    auto it = lower(items_, k);
    if (it == items_.end() || it->first != k) it = items_.insert(it, value_type{k, Value{}});
    return it->second;
  }
  size_t erase(const Key& k) {
    auto it = find(k);
    if (it == items_.end()) return 0;
    items_.erase(it);
    return 1;
  }
  // Asks pred of each entry once, in key order (pred may keep its place in another map).
  template <class Pred>
  void erase_if(Pred pred) {
    auto kept = items_.begin();
    maybe_[0] = maybe_[1] = 0;
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (!pred(*it)) {
        mark(it->first);
        *kept++ = std::move(*it);
      }
    items_.erase(kept, items_.end());
  }
  bool operator==(const SortedVecMap& o) const { return items_ == o.items_; }

 private:
  template <class Items>
  static auto lower(Items& items, const Key& k) {
    return std::lower_bound(items.begin(), items.end(), k,
                            [](const value_type& e, const Key& v) { return e.first < v; });
  }
  template <class Items>
  static auto found(Items& items, const Key& k) {
    auto it = lower(items, k);
    return it != items.end() && it->first == k ? it : items.end();
  }
  // A bit per value of a key's low seven bits, set for every key held (and perhaps for
  // some no longer held): most of the tracker's questions are about registers it does not
  // know, and a clear bit answers them without a search.
  static unsigned bit_of(const Key& k) { return static_cast<unsigned>(k) & 127u; }
  bool may_hold(const Key& k) const { return (maybe_[bit_of(k) >> 6] >> (bit_of(k) & 63u)) & 1u; }
  void mark(const Key& k) { maybe_[bit_of(k) >> 6] |= uint64_t{1} << (bit_of(k) & 63u); }
  std::vector<value_type> items_;
  uint64_t maybe_[2] = {0, 0};
};

// What is known between two instructions: registers (w<n> and x<n> as one) and the words of
// the function's own stack frame, by offset from the entry stack pointer.
struct TrackerState {
  struct Slot {
    TrackedValue value;
    unsigned size = 0;
    bool operator==(const Slot&) const = default;
  };
  SortedVecMap<unsigned, TrackedValue> regs;
  SortedVecMap<uint64_t, Slot> slots;
  bool operator==(const TrackerState&) const = default;
};

// Keeps in `a` what `b` agrees on (where two paths of the code meet).
void meet_into(TrackerState& a, const TrackerState& b);
// The state at a function's entry: only the stack pointer is known (offset 0). Empty for
// architectures whose stack the tracker does not follow.
TrackerState function_entry_state(Architecture architecture);

// The registers (capstone ids) that the code a call reaches may change, or null when that is
// not known: the calling convention's caller-saved registers are assumed then.
using CallClobbers = std::function<const std::vector<uint16_t>*(const Insn& call)>;

// Steps through instructions from a state, reporting the loads and stores of constant
// addresses; an indexed access ("[r1, r2, lsl #2]") counts at its constant base. Stack
// accesses are followed, not reported. A call forgets the caller-saved registers the callee
// may change.
class ConstantTracker {
 public:
  ConstantTracker(Architecture architecture, const ImageReader& image, const InsnRelocations& relocations,
                  TrackerState start = {}, const CallClobbers* clobbers = nullptr);
  ~ConstantTracker();
  ConstantTracker(const ConstantTracker&) = delete;
  ConstantTracker& operator=(const ConstantTracker&) = delete;
  void step(const Insn& insn, std::vector<ConstAccess>& out);
  const TrackerState& state() const;
  // The state, moved out: the tracker knows nothing until it restarts.
  TrackerState take_state();
  // Starts again from `start`, as a new tracker would, keeping the room already taken.
  void restart(TrackerState start);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

class CustomElfSymbolData;
// Finds the constant-address accesses of a whole function (instead of each block alone).
using FunctionAccessFinder =
    std::function<std::vector<ConstAccess>(const CustomElfSymbolData& function, Architecture architecture,
                                           const ImageReader& image, const InsnRelocations& relocations)>;

class VarManager {
 public:
  // `elf` null: VorrelException BAD_INPUT_ERROR "invalid elf file in var manager". The
  // data ranges are collected only with use_gen_symbols.
  VarManager(std::shared_ptr<const support::ElfReader> elf, std::string prefix, bool use_gen_symbols,
             bool filter_functions, std::shared_ptr<const ElfFileInfo> elffile_info = nullptr);

  std::string prefix;
  std::shared_ptr<const ElfFileInfo> elffile_info;
  std::vector<std::pair<uint64_t, uint64_t>> section_ranges;  // [start, start + size], both ends inside
  support::InsertionOrderedMap<uint64_t, std::string> vars;
  support::InsertionOrderedMap<uint64_t, VarAccess> var_accesses;
  // Where accesses come from when set (the CFG path's data flow over each function); null:
  // the tracker over each block alone.
  FunctionAccessFinder function_accesses;

  // Appends the ranges of the writable, allocated data sections (".got*" skipped with a
  // warning when filter_functions).
  void add_data_section_ranges(const support::ElfReader& elf, bool filter_functions);
  // prefix + "_var_" + hex digits for an address inside a data range (cached), else nullopt.
  std::optional<std::string> gen_name(uint64_t addr);
};

}  // namespace pellam::vorrel
