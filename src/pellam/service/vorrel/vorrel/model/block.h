#pragma once
// Basic blocks, block gaps and the two block checks of the analysis model.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/vorrel/core/constants.h"
#include "pellam/service/vorrel/vorrel/disasm/insn.h"
#include "pellam/service/vorrel/vorrel/model/light_digraph.h"

namespace pellam::vorrel {

// One basic block of one function. Immutable once built and shared (BlockPtr).
struct CustomElfBlock {
  uint64_t start_addr = 0;  // first instruction, Thumb bit cleared
  uint64_t end_addr = 0;    // first address after the block (start_addr + size)
  uint64_t size = 0;
  bool is_natural = false;  // begins a run of code (true) or was cut out of one (false)
  std::vector<InsnPtr> instructions;
  std::string within_symbol;  // name_id of the owning function

  // All six fields; instructions compare as the same instruction records in the same order.
  bool operator==(const CustomElfBlock& o) const = default;
};
using BlockPtr = std::shared_ptr<const CustomElfBlock>;

inline BlockPtr make_block(uint64_t start_addr, uint64_t end_addr, uint64_t size, bool is_natural,
                           std::vector<InsnPtr> instructions, std::string within_symbol) {
  return std::make_shared<const CustomElfBlock>(
      CustomElfBlock{start_addr, end_addr, size, is_natural, std::move(instructions), std::move(within_symbol)});
}

// Blocks as graph nodes and set members: hashed by start address, equal by value.
struct BlockHash {
  size_t operator()(const BlockPtr& b) const { return std::hash<uint64_t>{}(b ? b->start_addr : 0); }
};
struct BlockEq {
  bool operator()(const BlockPtr& a, const BlockPtr& b) const { return a == b || (a && b && *a == *b); }
};
using BlockGraph = LightDiGraph<BlockPtr, BlockHash, BlockEq>;
using AddressGraph = LightDiGraph<uint64_t>;

// A set of blocks (equal blocks once), in the order they were added.
class BlockSet {
 public:
  bool add(const BlockPtr& b);  // false when an equal block is already there
  bool contains(const BlockPtr& b) const;
  const std::vector<BlockPtr>& items() const { return items_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<BlockPtr> items_;
};

// A byte range inside a function that no block of the CFG-recovery engine covers.
struct BlockGap {
  std::string symbol_name;
  uint64_t gap_start = 0;
  uint64_t gap_end = 0;      // first byte after the gap
  BlockPtr following_block;  // the block starting at gap_end; null at the end of the function
  BlockPtr owner;            // the block the bytes most likely belong to (see owned_by_following)

  uint64_t size() const { return gap_end - gap_start; }
  // The gap's bytes belong to the next block: owner is the very object in following_block.
  bool owned_by_following() const { return owner == following_block; }
  bool operator==(const BlockGap& o) const;
};

// Sorts the (start, end) ranges in place (stable, by start as given) and logs a warning
// for every range that overlaps the merged run of the earlier ones (Thumb bit cleared
// before comparing). Fewer than two ranges: nothing happens.
void check_block_overlaps(std::vector<std::pair<uint64_t, uint64_t>>& intervals);

// The instruction classifiers the terminator test asks (no-op, return, jump).
struct TerminatorTests {
  std::function<bool(const Insn&, Architecture)> is_nop;
  std::function<bool(const Insn&, Architecture)> is_return;
  std::function<bool(const Insn&, Architecture)> is_jump;
};
// Whether the last instruction that is not a no-op is a return or a jump. Empty or
// all no-ops: false.
bool block_has_valid_terminator(std::span<const InsnPtr> insns, Architecture architecture,
                                const TerminatorTests& tests);

// "0x" + lower-case hex digits without leading zeros ("0x0" for zero).
std::string hex_text(uint64_t value);

}  // namespace pellam::vorrel
