#pragma once
// Segment: one execution path through a function condensed into the values of one row
// of the segments file. Everything is computed once, in the constructor.
#include <cstdint>
#include <string>
#include <vector>

#include "pellam/service/vorrel/vorrel/model/block.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"

namespace pellam::vorrel {

// The loop flag (LOOP_OP_*) of a capstone operand type; 0 for the others.
int operand_flag(uint8_t type);

class Segment {
 public:
  // `blocks`: the path in visiting order; null elements are skipped, except that a null
  // element directly before a present block cannot be tested for a back edge and makes
  // the construction fail (std::invalid_argument).
  Segment(const std::vector<BlockPtr>& blocks, Architecture architecture);

  std::string start_address;                    // hex text of the first block's start
  std::string end_address;                      // hex text of the last block's last instruction
  std::vector<std::string> blocks;              // hex text of every block's start
  std::vector<std::string> instructions;        // "mnemonic op_str" of every valid instruction
  std::vector<uint64_t> addresses;              // address of every valid instruction
  std::vector<std::string> instructions_addrs;  // per instruction (Cortex-M) or "addr;n" per block
  int loop_flags = LOOP_NONE;

  bool is_valid() const { return !blocks.empty() && !instructions.empty(); }
  // Equality over start_address, end_address, blocks and instructions only.
  bool operator==(const Segment& o) const {
    return start_address == o.start_address && end_address == o.end_address && blocks == o.blocks &&
           instructions == o.instructions;
  }
  size_t hash() const;
};

}  // namespace pellam::vorrel
