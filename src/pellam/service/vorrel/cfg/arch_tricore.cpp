// TriCore's rules for the engine: its fill between functions and the form of its code
// pointers. It has no frame patterns here: nothing of its code is read as a function's start
// or way out.
#include <capstone/capstone.h>

#include <cstdint>
#include <string_view>

#include "pellam/service/vorrel/cfg/code_rules.h"

namespace pellam::cfg::tricore {

namespace {

uint32_t le(std::string_view raw, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t(uint8_t(raw[i])) << (8 * i);
  return v;
}

// A zero halfword, or the word 0x0000000d.
bool padding(std::string_view raw, unsigned& size) {
  if (raw.size() < 2) return false;
  size = 2;
  if (le(raw, 2) == 0) return true;
  if (raw.size() >= 4 && le(raw, 4) == 0x0000000d) {
    size = 4;
    return true;
  }
  return false;
}

// The zero halfword; 0x0000000d is a nop.
bool linker_fill(std::string_view raw) { return raw.size() >= 2 && le(raw, 2) == 0; }

bool none(std::string_view) { return false; }

// TriCore: branch targets from the detailed decode.
DInsn classify(const cs_insn& in, uint64_t addr, DInsn d, const DetailedDecode& detailed) {
  std::string_view ops(in.op_str);
  switch (in.id) {
    case TRICORE_INS_J:
    case TRICORE_INS_JA:
    case TRICORE_INS_CALL:
    case TRICORE_INS_CALLA:
    case TRICORE_INS_FCALL:
    case TRICORE_INS_FCALLA:
    case TRICORE_INS_JL:
    case TRICORE_INS_JLA:
    case TRICORE_INS_LOOPU:
    case TRICORE_INS_JEQ_A:
    case TRICORE_INS_JEQ:
    case TRICORE_INS_JGEZ:
    case TRICORE_INS_JGE_U:
    case TRICORE_INS_JGE:
    case TRICORE_INS_JGTZ:
    case TRICORE_INS_JLEZ:
    case TRICORE_INS_JLTZ:
    case TRICORE_INS_JLT_U:
    case TRICORE_INS_JLT:
    case TRICORE_INS_JNED:
    case TRICORE_INS_JNEI:
    case TRICORE_INS_JNE_A:
    case TRICORE_INS_JNE:
    case TRICORE_INS_JNZ_A:
    case TRICORE_INS_JNZ_T:
    case TRICORE_INS_JNZ:
    case TRICORE_INS_JZ_A:
    case TRICORE_INS_JZ_T:
    case TRICORE_INS_JZ:
    case TRICORE_INS_LOOP: {
      const cs_insn* x = detailed(addr);
      const auto target = x ? immediate_target(x->detail->tricore, TRICORE_OP_IMM) : std::nullopt;
      if (!target) {
        d.flow = Flow::Invalid;
        return d;
      }
      d.target = *target;
      switch (in.id) {
        case TRICORE_INS_J:
        case TRICORE_INS_JA:
        case TRICORE_INS_LOOPU:
          d.flow = Flow::Jump;
          break;
        case TRICORE_INS_CALL:
        case TRICORE_INS_CALLA:
        case TRICORE_INS_FCALL:
        case TRICORE_INS_FCALLA:
        case TRICORE_INS_JL:
        case TRICORE_INS_JLA:
          d.flow = Flow::Call;
          break;
        default:
          d.flow = Flow::CondJump;
      }
      return d;
    }
    case TRICORE_INS_CALLI:
    case TRICORE_INS_FCALLI:
    case TRICORE_INS_JLI:
      d.flow = Flow::IndirectCall;
      return d;
    case TRICORE_INS_JI:
      d.flow = ops == "a11" ? Flow::Ret : Flow::IndirectJump;
      return d;
    case TRICORE_INS_RET:
    case TRICORE_INS_RFE:
    case TRICORE_INS_FRET:
      d.flow = Flow::Ret;
      return d;
    case TRICORE_INS_DEBUG:
      return d;
    default:
      return d;
  }
}

}  // namespace

// Its code is halfword-aligned; the engine reads no relocations or linker stubs of it.
const CodeRules code_rules = {
    .padding = padding,
    .linker_fill = linker_fill,
    .opens_function = none,
    .sets_up_frame = none,
    .restores_frame = none,
    .pops_frame = none,
    .jump_pad = none,
    .pointer_size = 4,
    .interworking_bit = false,
    .code_pointer = [](uint64_t v) { return (v & 1) == 0; },
    .relative_relocation = [](uint32_t) { return false; },
    .exception_index = false,
    .linker_veneer = [](const Image&, uint64_t, uint64_t) { return false; },
    .cs_arch = CS_ARCH_TRICORE,
    .cs_mode = CS_MODE_TRICORE_162,
    .unit = 2,
    .from_bits = nullptr,
    .narrow_units = 0,
    .conditions = nullptr,
    .classify = classify,
    .unpack = [](uint64_t, std::string_view, bool, bool, DInsn&) { return false; },
};

}  // namespace pellam::cfg::tricore
