/*
 * Disassembles machine code and recovers the literal that sets up an allocator's first argument. A
 * caller decodes a function's bytes into an Insns, asks call_target about each instruction, and
 * passes the same Insns with the call's index to size_lookback. That walk compares instruction
 * text through match_size_insn and falls back on is_call and writes_first_arg to decide when to
 * stop. Decoding uses a handle opened in the constructor; the register check opens a second,
 * detailed one.
 */
#include "pellam/service/vorrel/heap/internal.h"
#include "pellam/service/vorrel/support/numbers.h"

namespace pellam::heap::detail {

namespace {

std::unique_ptr<support::Capstone> open_handle(DecodeMode mode, bool with_detail) {
  cs_arch arch = CS_ARCH_ARM;
  int cs_mode_bits = CS_MODE_ARM;
  switch (mode) {
    case DecodeMode::A64:
      arch = CS_ARCH_ARM64, cs_mode_bits = CS_MODE_ARM;
      break;
    case DecodeMode::Thumb:
      cs_mode_bits = CS_MODE_THUMB | CS_MODE_LITTLE_ENDIAN | CS_MODE_MCLASS;
      break;
    case DecodeMode::A32:
      cs_mode_bits = CS_MODE_ARM | CS_MODE_LITTLE_ENDIAN;
      break;
  }
  // Without skip-data, capstone stops at the first bytes it cannot decode, so a literal pool
  // inside a function would hide the calls after it.
  return std::make_unique<support::Capstone>(arch, cs_mode_bits,
                                             support::Capstone::Options{.detail = with_detail, .skip_data = true});
}

// The immediate operand text of a branch: "#0x8000" or "0x8000".
std::optional<uint64_t> immediate_operand(const char* op_str) {
  std::string_view s(op_str);
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  // A register operand such as "x8" fails the 0x test, which is how call_target tells an indirect
  // call from a direct one.
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return std::nullopt;
  return support::plain_u64(s, 16);
}

}  // namespace

Decoder::Decoder(DecodeMode mode) : mode_(mode), fast_(open_handle(mode, false)) {}

Decoder::Insns Decoder::decode(std::string_view code, uint64_t address) const {
  cs_insn* insns = nullptr;
  size_t count =
      cs_disasm(fast_->handle(), reinterpret_cast<const uint8_t*>(code.data()), code.size(), address, 0, &insns);
  return Insns(insns, count);
}

bool Decoder::is_call(const cs_insn& insn) const {
  if (mode_ == DecodeMode::A64) return insn.id == ARM64_INS_BL || insn.id == ARM64_INS_BLR;
  return insn.id == ARM_INS_BL || insn.id == ARM_INS_BLX;
}

std::optional<uint64_t> Decoder::call_target(const cs_insn& insn) const {
  if (!is_call(insn)) return std::nullopt;
  return immediate_operand(insn.op_str);
}

bool Decoder::writes_first_arg(const cs_insn& insn) const {
  if (insn.id == 0) return false;  // skipped data
  // This const method may create detail_, so concurrent calls on one Decoder need outside locking.
  if (!detail_) detail_ = open_handle(mode_, true);
  cs_insn* one = nullptr;
  // The instruction is decoded again from its own bytes because cs_regs_access needs detail, which
  // the fast handle does not produce.
  size_t n = cs_disasm(detail_->handle(), insn.bytes, insn.size, insn.address, 1, &one);
  bool writes = false;
  if (n == 1) {
    cs_regs read{}, written{};
    uint8_t read_count = 0, write_count = 0;
    if (cs_regs_access(detail_->handle(), one, read, &read_count, written, &write_count) == CS_ERR_OK) {
      for (uint8_t i = 0; i < write_count; ++i) {
        uint16_t r = written[i];
        if (mode_ == DecodeMode::A64 ? (r == ARM64_REG_X0 || r == ARM64_REG_W0) : r == ARM_REG_R0) writes = true;
      }
    }
  }
  if (one) cs_free(one, n);
  return writes;
}

std::optional<int64_t> Decoder::size_lookback(const Insns& insns, size_t call_idx, std::string_view arch) const {
  // With call_idx 10 the walk visits 9, 8, 7 and 6; with call_idx 2 the start is clamped to 0,
  // which keeps the unsigned subtraction from wrapping.
  size_t start = call_idx > static_cast<size_t>(LOOKBACK_MAX) ? call_idx - LOOKBACK_MAX : 0;
  std::string text;
  for (size_t j = call_idx; j-- > start;) {
    const cs_insn& insn = insns[j];
    text.assign(insn.mnemonic).append(" ").append(insn.op_str);
    // The literal test must precede the write test: a matching mov also writes the register and
    // would otherwise end the walk without a size.
    if (auto size = match_size_insn(text, arch)) {
      if (*size < 0) return std::nullopt;
      return size;
    }
    // The register no longer holds an earlier literal once a call or another write intervenes.
    if (is_call(insn) || writes_first_arg(insn)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace pellam::heap::detail
