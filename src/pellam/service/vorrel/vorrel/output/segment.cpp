/*
 * Condenses a path of blocks into the texts, addresses and loop flags of one segment. The
 * constructor walks the path once, skipping null blocks, and for each block extends the lists,
 * moves the end address on and tests the step from the block before for a loop. The hash then
 * reads the finished fields, so changing them later changes the hash.
 */
#include "pellam/service/vorrel/vorrel/output/segment.h"

#include <capstone/capstone.h>

#include <functional>
#include <stdexcept>

namespace pellam::vorrel {

// An operand type with no flag gives 0, which leaves the combined flags as they were.
int operand_flag(uint8_t type) {
  switch (type) {
    case CS_OP_REG:
      return LOOP_OP_REG;
    case CS_OP_IMM:
      return LOOP_OP_IMM;
    case CS_OP_MEM:
      return LOOP_OP_MEM;
    case CS_OP_FP:
      return LOOP_OP_FP;
    default:
      return 0;
  }
}

Segment::Segment(const std::vector<BlockPtr>& path, Architecture architecture) {
  for (size_t i = 0; i < path.size(); ++i) {
    const BlockPtr& block = path[i];
    if (!block) continue;
    if (start_address.empty()) start_address = hex_text(block->start_addr);
    // Overwritten for each block, so the last one present decides. With an end of 0x1010 and a
    // last instruction of 2 bytes the result is 0x100e.
    end_address = block->instructions.empty() ? hex_text(block->start_addr)
                                              : hex_text(block->end_addr - block->instructions.back()->size);
    blocks.push_back(hex_text(block->start_addr));

    // A step back to a lower address inside the same function is a loop: the nearest
    // compare before it tells which kinds of operands the loop condition uses.
    if (i > 0) {
      const BlockPtr& prev = path[i - 1];
      if (!prev) throw std::invalid_argument("segment path has no block before position " + std::to_string(i));
      if (prev->start_addr > block->start_addr && prev->within_symbol == block->within_symbol) {
        // Starts afresh at each back edge, so the last one on the path decides the flags.
        loop_flags = LOOP_INSIDE;
        for (size_t j = i; j-- > 0;) {
          // A compare whose operands add no flag leaves the value unchanged, and the search goes
          // on into earlier blocks.
          if (loop_flags != LOOP_INSIDE) break;
          const BlockPtr& earlier = path[j];
          if (!earlier) throw std::invalid_argument("segment path has no block at position " + std::to_string(j));
          if (earlier->within_symbol != block->within_symbol) break;
          for (auto it = earlier->instructions.rbegin(); it != earlier->instructions.rend(); ++it) {
            const Insn& insn = **it;
            if (insn.mnemonic != "cmp" && insn.mnemonic != "test") continue;
            for (const auto& op : insn.operands) loop_flags |= operand_flag(op.type);
            break;
          }
        }
      }
    }

    size_t valid = 0;
    for (const auto& insn : block->instructions) {
      if (insn_is_invalid(insn)) continue;
      ++valid;
      addresses.push_back(insn->address);
      instructions.push_back(insn->text());
      if (architecture == Architecture::ARM_CORTEXM) instructions_addrs.push_back(hex_text(insn->address));
    }
    // The number is the count of valid instructions after the first: three in a block at 0x1000
    // give the block's address followed by ";2", a single one gives the bare address.
    if (architecture != Architecture::ARM_CORTEXM) {
      long n = static_cast<long>(valid) - 1;
      std::string entry = hex_text(block->start_addr);
      if (n != 0) entry += ";" + std::to_string(n);
      instructions_addrs.push_back(entry);
    }
  }
}

// Leaves out the block list, which equality does compare. Equal segments still hash alike, and
// those differing only in blocks merely collide.
size_t Segment::hash() const {
  std::string text = start_address + " " + end_address + " ";
  for (const auto& s : instructions) text += s;
  return std::hash<std::string>{}(text);
}

}  // namespace pellam::vorrel
