// One graph per function from the prepared blocks table.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "pellam/service/vorrel/nuvret/nuvret.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::nuvret {

using tolvary::InstructionType;

namespace {

using support::strip;

// Turns a blocks table into one graph per function, whose edges carry the block weights. The table
// is prepared and grouped by function, and the functions that never return are found over all of
// it before any selection applies. Each successor line of a block then becomes an INNER edge, and
// calls or jumps that leave the function also get an OUTER edge back to the following block or to
// the exit. function_blocks_to_cfg does the same starting from a CSV file.
bool is_conditional_call(InstructionType t) {
  return t == InstructionType::CALL_CONDITIONAL || t == InstructionType::CALL_REGISTER_CONDITIONAL;
}

// A weight cell: a number text (Python's float()), a missing cell being NaN.
double weight_of(const Cell& cell, std::string_view column) {
  if (!cell) return std::nan("");
  std::string text(strip(*cell));
  std::string lowered = support::lower(text);
  // strtod would read hexadecimal text such as 0x10, which Python's float() rejects, so any text
  // with an x is refused.
  bool hex = lowered.find('x') != std::string::npos;
  errno = 0;
  char* end = nullptr;
  // end must reach the end of the text, so "1.5abc" is an error and not 1.5. It stays null when
  // strtod is skipped, which is why the check below tests the empty and hex cases first.
  double value = text.empty() || hex ? 0 : std::strtod(text.c_str(), &end);
  if (text.empty() || hex || end != text.c_str() + text.size())
    throw TypeError("column " + std::string(column) + " holds '" + *cell + "', which is not a number");
  return value;
}

// The row order of one function: by end address, then start address; equal blocks keep
// their table order.
std::vector<size_t> sorted_rows(const PreparedTable& table, const FunctionGroup& group) {
  // Works on a copy, leaving the group in table order. The comparison uses the parsed numbers; as
  // text, 0x100 would sort before 0x20.
  std::vector<size_t> rows = group.rows;
  std::stable_sort(rows.begin(), rows.end(), [&](size_t a, size_t b) {
    const auto& ra = table.rows[a];
    const auto& rb = table.rows[b];
    if (ra.to_addr_int != rb.to_addr_int) return ra.to_addr_int < rb.to_addr_int;
    return ra.from_addr_int < rb.from_addr_int;
  });
  return rows;
}

// Index (into the sorted rows) of the entry block: the first with the lowest start address.
size_t start_index(const PreparedTable& table, const std::vector<size_t>& rows) {
  // Needs at least one row, which holds for groups made by group_by_function. The strict
  // comparison keeps the earlier row on a tie.
  size_t start = 0;
  for (size_t i = 1; i < rows.size(); ++i)
    if (table.rows[rows[i]].from_addr_int < table.rows[rows[start]].from_addr_int) start = i;
  return start;
}

bool is_padding(std::string_view asm_text) {
  // Matches a block whose whole text is one such instruction in this exact spelling; two nops in a
  // row do not count.
  std::string_view s = strip(asm_text);
  return s == "nop" || s == "mov r8, r8" || s == "mov r0, r0";
}

}  // namespace

SymbolMap parse_blocks_file(const BlockTable& block_data, const std::vector<std::string>& functions,
                            const std::string& architecture, PreparedTable* prepared_out) {
  auto logger = support::get_logger("brask_service");
  PreparedTable table = fix_block_data(block_data, architecture);
  const auto groups = group_by_function(table);
  // Runs over all groups, not just the requested ones, so that a call to a function outside the
  // selection is still known not to return.
  const auto noreturn = find_noreturn_functions(table, groups);
  auto never_returns = [&](const std::string& name) { return noreturn.count(name) > 0; };

  // Entry address of every function, so that edges into a PLT stub name its entry block
  // whatever the order of the functions and the selection.
  std::unordered_map<std::string, std::string> entry_address;
  for (const auto& group : groups) {
    auto rows = sorted_rows(table, group);
    entry_address.emplace(group.name, table.rows[rows[start_index(table, rows)]].from_addr);
  }

  const std::unordered_set<std::string> selected(functions.begin(), functions.end());
  SymbolMap graphs;
  for (const auto& group : groups) {
    const std::string& name = group.name;
    // An empty list selects every function. A requested name that the table lacks simply yields no
    // graph.
    if (!functions.empty() && !selected.count(name)) continue;
    const std::string container;
    const std::string key = container + "\t" + name;
    const std::string exit = key + "\t" + std::string(EXIT_NODE);

    const auto rows = sorted_rows(table, group);
    const size_t start = start_index(table, rows);
    const std::string start_id = key + "\t" + table.rows[rows[start]].from_addr;
    std::vector<std::string> locations;
    for (size_t r : rows) {
      const auto& cell = table.rows[r].src_location;
      // Preparation accepts a table without this column, but building a graph does not.
      if (!table.has_src_location) throw KeyError("r.src_location");
      if (!cell) continue;
      std::string_view text = *cell;
      size_t pos = 0;
      // every piece before the last ";" (the text ends with one)
      for (auto semi = text.find(';'); semi != std::string_view::npos; semi = text.find(';', pos)) {
        locations.emplace_back(text.substr(pos, semi - pos));
        pos = semi + 1;
      }
    }
    // Holds views into the rows' own text, so the table must not be changed or moved while a
    // function is being built.
    std::unordered_set<std::string_view> block_starts;
    for (size_t r : rows) block_starts.insert(table.rows[r].from_addr);

    Symbol* graph = nullptr;
    bool linked = false;
    for (size_t i = 0; i < rows.size(); ++i) {
      const PreparedBlock& row = table.rows[rows[i]];
      const std::string from = key + "\t" + row.from_addr;
      if (i == 0) {
        graphs.emplace_back(key, Symbol(name, container, name, -1, locations, never_returns(name)));
        // Taken after the append and used only for this function; the next one appends its own
        // graph and sets the pointer again.
        graph = &graphs.back().second;
      }
      if (i == start) graph->update_start_node(StartNode{from});
      bool return_added = false;
      std::unordered_set<std::string> returned_from;
      // A copy, because a marker may be appended below; the prepared table must keep the original
      // text for the caller.
      std::string asm_text = row.asm_text;
      const bool falls_nowhere = !block_starts.count(row.to_addr);
      // An absent column gives a weight of 0, while a missing cell in a present column gives NaN.
      const double weight = table.has_cyc_pred ? weight_of(row.cyc_pred, "r.cyc_pred") : 0.0;
      const double weight_std = table.has_cyc_std ? weight_of(row.cyc_std, "r.cyc_std") : 0.0;

      size_t pos = 0;
      const std::string_view ids = row.block_ids;
      // The bound includes the end so that empty text still runs once and fails the tab check
      // instead of passing unnoticed. After the last line pos is one past the size, which ends the
      // loop.
      while (pos <= ids.size()) {
        auto nl = ids.find('\n', pos);
        std::string_view line = ids.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? ids.size() + 1 : nl + 1;

        auto tab = line.find('\t');
        if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos)
          throw std::invalid_argument("successor line '" + std::string(line) + "' of block " + row.from_addr +
                                      " does not hold exactly one tab");
        std::string succ_name(line.substr(0, tab));
        std::string succ_addr(line.substr(tab + 1));
        std::string succ_container = container;
        const bool fall_through_line = succ_name == name && succ_addr == row.to_addr;

        // Only the guessed fall-through of an ordinary block may be unknown; a recorded
        // successor elsewhere is kept as it is.
        if (row.last_instruction == InstructionType::OTHER && falls_nowhere && fall_through_line) {
          logger->warn(
              "Block {} links to an unknown target without a branching instruction.\nAddress: {} -> {}.\nFull asm: {}.",
              from, row.from_addr, row.to_addr, asm_text);
          // Padding before a gap gets no edge for this line.
          if (is_padding(asm_text)) continue;
          // For an end address of 0x100 this looks for a block starting at 0x104. If there is one,
          // the edge goes there and the text is marked; if not, the target becomes the unknown
          // function.
          std::string next = format_address(row.to_addr_int + 4);
          if (block_starts.count(next)) {
            succ_addr = next;
            succ_container = container;
            succ_name = name;
            asm_text += "[unprocessed]\n";
          } else {
            succ_container = std::string(UNKNOWN_TARGET);
            succ_name = std::string(UNKNOWN_TARGET);
          }
        }
        const std::string succ_key = succ_container + "\t" + succ_name;
        if (succ_name.ends_with(PLT_SUFFIX) && succ_container.empty()) {
          auto it = entry_address.find(succ_name);
          if (it != entry_address.end()) succ_addr = it->second;
        }
        std::string target = succ_key + "\t" + succ_addr;
        // The fall-through of a conditional call is no call site.
        const bool call_line =
            tolvary::is_call(row.last_instruction) && !(is_conditional_call(row.last_instruction) && fall_through_line);
        const bool recursion = (row.last_instruction == InstructionType::CALL ||
                                row.last_instruction == InstructionType::CALL_CONDITIONAL) &&
                               call_line && target == start_id;
        // Row 3 calling g at 0x100 ends in a node whose id closes with 0x100##3. Two blocks
        // calling g thus get separate nodes, and each leads back to its own caller. A recursive
        // call is marked too, or it would look like a jump back to the entry block.
        if (succ_key != key || recursion) target += "##" + std::to_string(i);
        if (target == exit) linked = true;

        // Edges inside a function are not marked, even when the function itself never returns.
        const bool succ_noreturn = succ_name != name && never_returns(succ_name);
        graph->add_connection(from, target, EdgeType::INNER, weight, weight_std, asm_text, succ_noreturn);
        // A register call or jump may list several callees: each call-site node needs its
        // way back, or the graph has a dead end there. Other nodes take one per row.
        const bool call_site = target.find("##") != std::string::npos;
        // A row's other successors, such as the branches of a jump table, need no second way out
        // once one has been added.
        if (return_added && !call_site) continue;
        if (call_site && !returned_from.insert(target).second) continue;

        std::optional<std::string> ret;
        if (succ_noreturn) {
          ret = exit;
        } else if (tolvary::is_call(row.last_instruction)) {
          // A call comes back to the block at the end address if one starts there and the callee
          // returns; otherwise the way leads to the exit. The fall-through line of a conditional
          // call gets no return edge.
          if (call_line) ret = !falls_nowhere && !never_returns(succ_name) ? key + "\t" + row.to_addr : exit;
        } else if (row.last_instruction == InstructionType::BRANCH ||
                   row.last_instruction == InstructionType::BRANCH_REGISTER ||
                   row.last_instruction == InstructionType::OTHER) {
          if (succ_key != key) ret = exit;  // a tail jump ends the function
        }
        if (ret && *ret == exit) linked = true;
        if (ret) {
          // The way back weighs 0 and has no text, since the block's cost already sits on the
          // INNER edge.
          graph->add_connection(target, *ret, EdgeType::OUTER, 0, 0, "", false);
          return_added = true;
        }
      }
    }
    if (!linked) logger->warn("Function {} in {} is not linked to exit node.", name, container);
  }
  // Moved out only after the last graph is built, because the loop reads the table throughout. An
  // earlier exception leaves the caller's object untouched.
  if (prepared_out) *prepared_out = std::move(table);
  return graphs;
}

SymbolMap function_blocks_to_cfg(const std::string& blocks_path, const std::string& functions,
                                 const std::string& architecture) {
  BlockTable table = read_blocks_csv(blocks_path);
  std::vector<std::string> names;
  // Empty text leaves the list empty, which parse_blocks_file takes as every function; "f,g"
  // selects those two.
  if (!functions.empty())
    for (auto name : support::split(functions, ',')) names.emplace_back(name);
  return parse_blocks_file(table, names, architecture);
}

}  // namespace pellam::nuvret
