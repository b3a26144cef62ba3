#pragma once
// AArch64 words classified from their bits. Most of a program's words are loads, stores,
// arithmetic and branches of a few fixed encodings: the decoder reads their class here and
// asks capstone only for the rest, so each class below gives exactly what capstone's decode
// gives (same validity, same flow; bench/a64_words checks every 32-bit word). A class claims
// only allocated, predictable encodings; the other corners of its space stay with capstone.
//
//   if (auto f = a64::flow_from_bits(w)) ... else decode with capstone
#include <capstone/capstone.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pellam/service/vorrel/cfg/cfg.h"
#include "pellam/service/vorrel/cfg/encoding_class.h"
#include "pellam/service/vorrel/cfg/table_bound.h"

namespace pellam::cfg::a64 {

using WordClass = EncodingClass;

// Every class, in the order they are tried.
std::span<const WordClass> classes();

// The flow of word w, as capstone's decode classifies it; nullopt where the bits alone do not
// settle it.
std::optional<Flow> flow_from_bits(uint32_t w);

// Whether capstone decodes w alike at every address (the same text and detail): a class
// claims it, and it names no address relative to its own (no direct branch, no literal).
bool same_anywhere(uint32_t w);

// Whether capstone decodes w (a claimed word) naming an address relative to its own: a direct
// branch, adr, adrp or a literal load.
bool names_relative(uint32_t w);
// The bits of such a word that hold its offset: two words equal outside them decode alike but
// for the address they name.
uint32_t offset_bits(uint32_t w);
// The address that such a word at addr names.
uint64_t relative_target(uint32_t w, uint64_t addr);

// The addresses that the code words `code` (the first at addr) name as data: adr, and adrp
// with the add, load or store that completes its address in the words behind it. Appended to
// out, unsorted; data read as code may add some that nothing uses.
void data_references(std::string_view code, uint64_t addr, std::vector<uint64_t>& out);

// Of those, the addresses that adrp and add form as a value (a function's address taken),
// not those a load or store reads (data) nor adr's (a switch's table beside its code).
void formed_addresses(std::string_view code, uint64_t addr, std::vector<uint64_t>& out);

// Whether w may load a general register from [xn, xm{, extend}] (LDR, LDRB, LDRH, LDRSB,
// LDRSH, LDRSW with an index register); false says capstone decodes it as no such load.
bool indexed_load(uint32_t w);
// Whether such a load (detailed decode) scales its index by the size it loads, as a table's
// entry load does (a byte load needs no scale); one that adds the index as it is reads at a
// byte offset: a structure's member, no table.
bool scaled_index(const cs_insn& x);

// The target of a direct branch word (B, BL, B.cond, CBZ/CBNZ, TBZ/TBNZ) at addr.
uint64_t branch_target(uint32_t w, uint64_t addr);

// x0-x30 (and w0-w30) as 0-30; -1 for any other register.
int reg_number(unsigned reg);
// Whether a call keeps register x`reg` (0-30) as it was: x19-x29; the callee may change the
// others (x30 is the return address).
bool kept_across_calls(int reg);

// What each instruction of a table load's window does to the index (table_bound.h). `win` is
// the path that reached the instruction at `until`, oldest first, with detailed decodes.
std::vector<IndexStep> index_steps(std::span<const cs_insn* const> win, uint64_t until);

// Frame and fill patterns of compiled code.
// A stack frame set up, or the return address signed for one.
bool sets_up_frame(uint32_t w);
// A function's first word: such a frame, or a landing pad for calls (bti c, bti jc).
bool opens_function(uint32_t w);
// A landing pad for jumps alone (bti j): a label that a register jump reaches (a computed
// goto's), never a function.
bool jump_pad(uint32_t w);
// The return address taken back from the stack (ldp with x30 or ldr x30 post-indexed from
// sp, autiasp, autibsp) or the frame freed: what comes next leaves as a return would.
bool restores_frame(uint32_t w);
// Fill between functions: a zero word or a nop (GNU ld fills with nops or zeros, ld.lld with
// zeros: its AArch64 trap word is zero).
bool padding(uint32_t w);

}  // namespace pellam::cfg::a64
