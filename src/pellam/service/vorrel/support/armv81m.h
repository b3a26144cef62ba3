#pragma once
// The Armv8.1-M encodings that capstone 5 does not know: the low-overhead loops (dls, wls,
// le, dlstp, wlstp, letp, lctp), the conditional selects (csel, csinc, csinv, csneg and their
// aliases), the long and saturating shifts (lsll, asrl, uqshll, ...), clrm, the vector
// extension's space (coprocessors 14 and 15, and the T32 vector space), the moves, loads and
// stores of the registers capstone does not name (p0, vpr, fpscr_nzcvqc, fpcxt_ns, fpcxt_s),
// and pointer authentication (pac, aut, pacbti, bti, pacg, autg, bxaut). Capstone reads them
// as nothing, as a coprocessor form, as a hint or as orr and smmla, and a walk then loses its
// step or its flow. An
// image whose build attributes say Armv8.1-M decodes each unit here first; capstone takes
// what this leaves.
//
//   support::armv81m::Decoded d;
//   if (support::armv81m::decode(raw, addr, d, true)) ... d.size, d.flow, d.target, d.mnemonic
#include <capstone/capstone.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace pellam::support::armv81m {

// Instruction ids after capstone's own, one per kind that the flow and the listing tell apart.
enum Id : unsigned {
  kLoopStart = ARM_INS_ENDING + 1,  // dls, dlstp
  kWhileLoopStart,                  // wls, wlstp: forward to the target, or on
  kLoopEnd,                         // le lr, letp: back to the target, or on
  kLoopEndAlways,                   // le without lr: back to the target
  kLoopClear,                       // lctp
  kSelect,                          // csel and its kin
  kLongShift,                       // lsll, asrl, uqshl, ...
  kVector,                          // the vector extension
  kClearRegisters,                  // clrm (capstone: ldm.w pc, {..., pc})
  kSystemRegister,                  // vmsr, vmrs, vldr, vstr of p0, vpr, fpscr_nzcvqc, fpcxt_*
  kPointerAuth,                     // pac, aut, pacbti, bti, pacg, autg
  kBranchAuth,                      // bxaut: authenticates, then returns or jumps
  kEnd
};
inline bool own_id(unsigned id) { return id > ARM_INS_ENDING && id < kEnd; }

enum class Flow : uint8_t { Normal, Jump, CondJump, Return, IndirectJump };

struct Decoded {
  unsigned id = 0;
  uint8_t size = 0;
  Flow flow = Flow::Normal;
  uint64_t target = 0;   // of a branch
  uint8_t regs[3] = {};  // register operands, r0-r15 as 0-15 (lr first for the loops)
  uint8_t reg_count = 0;
  uint8_t written = 0;           // how many of regs, from the first, are written
  std::string mnemonic, op_str;  // capstone's style of text; only with `text`
};

// Whether the unit at raw may be one of the encodings above, from the bits each of them fixes
// (decode() is false for any other unit): the loops' first halfword (F000-F07F), the selects'
// and long shifts' (EA5x), clrm's (E89F), pointer authentication's (F3AF, FB5x, FB6x), the T32
// vector space, and the coprocessor space with coprocessor 14 or 15 (or the system registers'
// moves, which name coprocessor 10). Decoding ahead and every walk try each 32-bit unit, and
// most (loads, stores, calls, the floating point's coprocessors 10 and 11) are none of these:
// they are let go before anything is made.
inline bool may_be_own(std::string_view raw) {
  if (raw.size() < 4) return false;
  const uint32_t h1 = uint32_t(uint8_t(raw[0])) | uint32_t(uint8_t(raw[1])) << 8;
  if (h1 < 0xe800) return false;  // a 16-bit instruction
  if ((h1 & 0xec00) == 0xec00)
    return (h1 & 0xef00) == 0xef00 || (uint8_t(raw[3]) & 0x0e) == 0x0e || (h1 & 0xffe0) == 0xeee0;
  return (h1 & 0xff80) == 0xf000 || (h1 & 0xfff0) == 0xea50 || h1 == 0xe89f || h1 == 0xf3af ||
         (h1 & 0xfff0) == 0xfb50 || (h1 & 0xfff0) == 0xfb60;
}

// Whether the unit at raw (its first 2 or 4 bytes) is one of the encodings above. Without
// `text` only size, id, flow, target and registers are set (decoding ahead runs it on every
// unit). A vector instruction whose form this does not spell gets ".inst.w" and its word.
bool decode(std::string_view raw, uint64_t addr, Decoded& out, bool text);

// How far past the address in register rn a vector load through it (vldrb, vldrh, vldrw of a
// q register, offset form) reads: its offset plus the bytes it loads; 0 for any other unit.
unsigned vector_load_end(std::string_view raw, unsigned rn);

// Fills capstone's record from d (its detail too, when it has one): the record a walk hands
// on as capstone's own.
void fill(const Decoded& d, std::string_view raw, uint64_t addr, cs_insn& in);

}  // namespace pellam::support::armv81m
