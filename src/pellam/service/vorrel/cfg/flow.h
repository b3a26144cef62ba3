#pragma once
// What an instruction does to the control flow, as the decoder classifies it: the words the
// decoder and each architecture's encoding classes share.
#include <cstdint>

namespace pellam::cfg {

enum class Flow : uint8_t {
  Normal,
  Jump,
  CondJump,
  Call,
  IndirectJump,
  IndirectCall,
  Ret,
  CondRet,
  Trap,
  TableJump,
  Invalid
};

// The flows whose target the encoding holds.
inline bool is_direct(Flow f) { return f == Flow::Jump || f == Flow::CondJump || f == Flow::Call; }

struct DInsn {
  uint8_t size = 0;
  Flow flow = Flow::Invalid;
  uint8_t it_count = 0;      // Thumb IT: the number of instructions it makes conditional
  uint8_t literal_size = 0;  // PC-relative literal load: bytes read
  unsigned id = 0;           // capstone id, only on a fresh decode through capstone
  uint64_t target = 0;       // direct branch target / literal address
};

}  // namespace pellam::cfg
