#pragma once
// Thumb-1's table branches as the capstone path reads them, from the instructions before the
// branch in the order the function lays them out (the profiles without tbb, tbh and IT:
// Armv6-M, Armv8-M Baseline). Two forms, each a compiler's:
//   GCC:  cmp rX, #n; bhi default; ldr rB, =T; lsls rI, rX, #2; ldr rT, [rB, rI]; mov pc, rT
//         (T a table of addresses; without the compare a computed goto's labels);
//   LLVM: cmp rX, #n; bhi default; add rX, pc; ldrb rX, [rX, #4]; lsls rX, rX, #1; add pc, rX
//         (the table of bytes, or of halfwords with the index doubled first, inline behind
//         the branch; or adr rB, T; ldrb rX, [rB, rI]), each entry the case's distance from
//         the branch's pc in halfwords; for Armv8-M Baseline "lsls rI, rX, #2; adr rB, T;
//         adds rB, rB, rI; mov pc, rB" with T a run of b.w, one per case.
//
//   auto targets = thumb1_table_targets(before, branch, function_start, function_end, loaded_word);
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "pellam/service/vorrel/vorrel/disasm/insn.h"

namespace pellam::vorrel {

// The little-endian value of the n loaded bytes at addr; none where they are not in the file.
using LoadedWord = std::function<std::optional<uint64_t>(uint64_t addr, unsigned n)>;

// The targets of the table branch br ("mov pc, rT" or "add pc, rX"), Thumb bit cleared, in
// the table's order; `before`: the instructions before it, oldest first. Empty where no table
// of these forms feeds it or an entry leads outside [fn_beg, fn_end), the function's code.
std::vector<uint64_t> thumb1_table_targets(std::span<const InsnPtr> before, const Insn& br, uint64_t fn_beg,
                                           uint64_t fn_end, const LoadedWord& word);

}  // namespace pellam::vorrel
