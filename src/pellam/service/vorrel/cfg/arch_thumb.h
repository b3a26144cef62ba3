#pragma once
// Thumb code units classified from their bits. Most of a program's instructions are loads,
// stores, arithmetic and branches of a few fixed encodings: the decoder reads their class here
// and asks capstone only for the rest, so each class below gives exactly what capstone's
// decode gives (same validity, size, flow, target, literal; bench/thumb_words checks every
// halfword and every 32-bit pair). A class claims only allocated, predictable encodings, or
// encodings that capstone reads as no instruction at all (data read as code lands there); the
// other corners of its space, IT and the instructions an IT block makes conditional stay with
// capstone.
//
//   if (auto d = thumb::from_bits(raw, addr)) ... else decode with capstone
#include <capstone/capstone.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pellam/service/vorrel/cfg/cfg.h"
#include "pellam/service/vorrel/cfg/encoding_class.h"
#include "pellam/service/vorrel/cfg/table_bound.h"

namespace pellam::cfg::thumb {

// A 16-bit unit is its halfword; a 32-bit one is the first halfword shifted up 16 over the
// second.
using UnitClass = EncodingClass;

// Every class of one width, in the order they are tried.
std::span<const UnitClass> classes16();
std::span<const UnitClass> classes32();

// A first halfword that starts a 32-bit instruction.
constexpr uint32_t kFirstWide = 0xe800;
constexpr bool wide(uint32_t h1) { return h1 >= kFirstWide; }

// The class that claims unit u of the given width; nullptr where the bits alone do not settle it.
const UnitClass* class_of(uint32_t u, bool is_wide);

// A PC-relative load or ADR: sets d's target and literal_size. False for an encoding not listed.
bool literal(uint64_t addr, std::string_view raw, DInsn& d);

// The target of a direct branch (B, B<c>, CBZ/CBNZ, B.W, B<c>.W, BL) of d.size bytes at addr.
// False for any other encoding.
bool branch_target(uint64_t addr, std::string_view raw, DInsn& d);

// The classification of the unit whose bytes start raw (2 or 4 bytes from addr), as capstone's
// decode gives it (Flow::Invalid and size 0 for no instruction), into d when the bits alone
// settle it. Without `with_target` a branch's target is left out: a cache that keeps the class
// alone works it out again from the bytes. Inline: decoding ahead runs it on every unit.
inline bool from_bits(std::string_view raw, uint64_t addr, DInsn& d, bool with_target) {
  if (raw.size() < 2) return false;
  const uint32_t first = le16(raw.data());
  const bool is_wide = wide(first);
  if (is_wide && raw.size() < 4) return false;
  const UnitClass* c = class_of(is_wide ? first << 16 | le16(raw.data() + 2) : first, is_wide);
  if (!c) return false;
  d = DInsn{};
  if (c->flow == Flow::Invalid) return true;  // what capstone gives for no instruction
  d.size = is_wide ? 4 : 2;
  d.flow = c->flow;
  if (c->literal) literal(addr, raw.substr(0, d.size), d);
  if (with_target && (d.flow == Flow::Jump || d.flow == Flow::CondJump || d.flow == Flow::Call))
    branch_target(addr, raw, d);
  return true;
}
// The same as a value; nullopt where the bits alone do not settle it.
std::optional<DInsn> from_bits(std::string_view raw, uint64_t addr);

// r0-r15 as 0-15; -1 for any other register.
int reg_number(unsigned reg);

// What each instruction of a table branch's window does to the index (table_bound.h). `win`
// is the path that reached the branch at `branch`, oldest first, with detailed decodes. An IT
// block's conditions are taken from its IT instruction: what runs only on the side that
// leaves (clang's "itt hi; movhi r0, #0; bxhi lr") does nothing to the path that goes on.
std::vector<IndexStep> index_steps(std::span<const cs_insn* const> win, uint64_t branch);

// The register that a jump through a register reads ("bx rX", "mov pc, rX"), -1 for any
// other instruction.
int jump_register(const cs_insn& in);

// libgcc's switch helpers for Thumb-1 (__gnu_thumb1_case_uqi, sqi, uhi, shi, si), known by
// their code: called with the index in r0 and the table right behind the bl, each reads the
// entry at the table's start (lr with bit 0 cleared; for si aligned up to a word) plus the
// index times the entry's size, and goes to the table's start plus the entry, counted in
// halfwords (si: in bytes). esize 0: no such helper.
struct CaseHelper {
  unsigned esize = 0;
  bool sign = false;
};
constexpr unsigned kCaseHelperBytes = 22;  // what case_helper() reads
CaseHelper case_helper(std::string_view raw);
// Where the table of a call that returns to `next` starts, and where the entry whose bytes (as
// read, little-endian) are `raw` leads.
inline uint64_t case_table(const CaseHelper& h, uint64_t next) {
  return h.esize == 4 ? (next + 3) & ~uint64_t{3} : next;
}
inline uint64_t case_target(const CaseHelper& h, uint64_t table, uint64_t raw) {
  const unsigned bits = 8 * h.esize;
  if (h.sign && bits < 64 && (raw >> (bits - 1)) & 1) raw |= ~uint64_t{0} << bits;
  return h.esize == 4 ? (table + raw) & 0xfffffffe : (table + 2 * raw) & 0xffffffff;
}

// Frame and fill patterns of compiled code, read from the bytes at an instruction (2 or 4).
// A stack frame set up: push, stmdb sp!, sub sp.
bool sets_up_frame(std::string_view raw);
// The return address taken back from the stack (pop.w or ldmia.w sp! with lr and without pc,
// ldr.w lr, [sp], #4) or a leaf's frame freed: what comes next leaves as a return would.
bool restores_frame(std::string_view raw);
// A push of the return address (push {..., lr}, push.w or stmdb sp! with lr).
bool saves_lr(std::string_view raw);
// That, or a return that takes the frame down (pop or ldmia.w sp! with pc).
bool pops_frame(std::string_view raw);
// The narrow adr (add rD, pc, #imm).
inline bool is_adr(std::string_view raw) { return raw.size() >= 2 && (static_cast<uint8_t>(raw[1]) & 0xf8) == 0xa0; }
// The wide adr (addw or subw rD, pc, #imm).
inline bool is_adr_w(std::string_view raw) {
  return raw.size() >= 4 && (static_cast<uint8_t>(raw[1]) & 0xfb) == 0xf2 &&
         (static_cast<uint8_t>(raw[0]) & 0x5f) == 0x0f && !(static_cast<uint8_t>(raw[3]) & 0x80);
}
// The register either adr writes.
inline unsigned adr_register(std::string_view raw) {
  return is_adr_w(raw) ? static_cast<uint8_t>(raw[3]) & 0xf : static_cast<uint8_t>(raw[1]) & 7;
}
// Armv8.1-M: how far past the address in rn a vector load through it reads (clang keeps a
// vector's constant in the code and loads it with adr rn, C; vldrw.u32 qN, [rn]); 0 for any
// other instruction.
unsigned vector_load_end(std::string_view raw, unsigned rn);
// GCC's Thumb-1 alignment of a literal pool behind the code (mov r8, r8 up to a word), which
// no path runs into: raw is the bytes at `at`.
bool pads_pool(std::string_view raw, uint64_t at);
// Fill between functions (zero halfword, nop, mov r8, r8, nop.w, ld.lld's trap halfword
// 0xd4d4); size gets its bytes.
bool padding(std::string_view raw, unsigned& size);

}  // namespace pellam::cfg::thumb
