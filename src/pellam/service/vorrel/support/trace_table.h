#pragma once
// The columns of a trace table: the decoder writes them, tresk turns them into the lite and
// full tables, corlath reads those tables back.
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string_view>

namespace pellam::support::trace_table {

// The decoder CSV's header, in order. The first COMMON_COLUMNS are in every trace table.
inline constexpr std::array<std::string_view, 22> DECODER_COLUMNS = {
    "r.prev_name",     "s1.name",     "s2.name",      "s1.container", "s1.long_name",     "s2.container",
    "s2.long_name",    "r.dt",        "r.delta_dt",   "r.cyc",        "r.prev_container", "r.prev",
    "r.prev_delta_dt", "r.prev_cyc",  "r.ctx_switch", "r.is_lbl",     "r.type",           "r.path_ids",
    "r.link_idx",      "r.from_addr", "r.to_addr",    "r.core_num"};
inline constexpr size_t COMMON_COLUMNS = 19;

// The full table's last column, after the decoder's: the disassembly of the row's ranges.
inline constexpr std::string_view ASM_COLUMN = "r.asm";

// Position of a decoder column; not a constant expression for a name that is not one.
constexpr size_t decoder_column(std::string_view name) {
  for (size_t i = 0; i < DECODER_COLUMNS.size(); ++i)
    if (DECODER_COLUMNS[i] == name) return i;
  throw std::logic_error("no decoder column of this name");
}

}  // namespace pellam::support::trace_table
