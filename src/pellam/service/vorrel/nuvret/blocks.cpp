// The blocks table: reading, preparation for the graph builder, and no-return detection.
#include <algorithm>
#include <deque>
#include <fstream>
#include <memory>
#include <unordered_map>

#include "pellam/service/vorrel/nuvret/nuvret.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::nuvret {

using tolvary::InstructionType;

namespace {

using support::strip;

// A successor line "function<TAB>address"; exactly one tab.
std::pair<std::string_view, std::string_view> split_successor(std::string_view line) {
  // Looks for the first tab and then for a second one: "f", a tab and "0x10" split into f and
  // 0x10, while a line with no tab or with two throws. The returned views point into the caller's
  // text, which must outlive them.
  auto tab = line.find('\t');
  if (tab == std::string_view::npos || line.find('\t', tab + 1) != std::string_view::npos)
    throw std::invalid_argument("successor line '" + std::string(line) +
                                "' does not hold a function name and an address separated by one tab");
  return {line.substr(0, tab), line.substr(tab + 1)};
}

// Puts newlines between the lines but none after the last. A trailing one would read as a further,
// empty successor line, which fails the one-tab check in parse_blocks_file.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The new successor text of one row, from its recorded successors and its last instruction.
std::string fix_targets(const PreparedBlock& row, const Cell& cell, bool conditional_return) {
  // name_text is used because it is set even for a row without a name, so every line built here
  // has a function part.
  const std::string& name = row.name_text;
  const std::string unknown = std::string(UNKNOWN_TARGET) + "\t" + std::string(UNKNOWN_ADDR);
  const std::string exit_line = name + "\t" + std::string(EXIT_NODE);
  const std::string fall_through = name + "\t" + row.to_addr;
  // Name and address must both match, and the address is compared as text, in the spelling the
  // table uses.
  auto is_fall_through = [&](std::string_view line) {
    auto [fname, addr] = split_successor(line);
    return fname == name && addr == row.to_addr;
  };

  switch (row.last_instruction) {
    case InstructionType::CALL:
    case InstructionType::CALL_REGISTER: {
      // A call's fall-through is the return point, not a successor of the call itself.
      if (!cell) return unknown;
      // For a block of f ending at 0x20, the successors g 0x100 and f 0x20 become g 0x100 alone.
      // If f 0x20 was the only line, nothing is left and the unknown target stands in for the
      // callee.
      std::vector<std::string> kept;
      for (auto line : support::split(*cell, '\n'))
        if (!is_fall_through(line)) kept.emplace_back(line);
      return kept.empty() ? unknown : join_lines(kept);
    }
    case InstructionType::CALL_CONDITIONAL:
    case InstructionType::CALL_REGISTER_CONDITIONAL: {
      // Both ways stay: the call, and the fall-through when the condition fails.
      std::vector<std::string> lines;
      // The two flags record which of the two ways the table already lists, so that only the
      // absent one is added. With no cell at all the result is the unknown target followed by the
      // fall-through.
      bool has_fall_through = false, has_callee = false;
      if (cell)
        for (auto line : support::split(*cell, '\n')) {
          lines.emplace_back(line);
          (is_fall_through(line) ? has_fall_through : has_callee) = true;
        }
      if (!has_callee) lines.insert(lines.begin(), unknown);
      if (!has_fall_through) lines.push_back(fall_through);
      return join_lines(lines);
    }
    case InstructionType::BRANCH: {
      if (!cell) return unknown;
      // Several recorded targets mean a jump table, which is kept as recorded.
      if (cell->find('\n') != std::string::npos) return *cell;
      auto tab = cell->rfind('\t');
      std::string_view addr =
          tab == std::string::npos ? std::string_view(*cell) : std::string_view(*cell).substr(tab + 1);
      // A block that branches to its own start loops forever unless it can leave.
      if (addr == row.from_addr) return *cell + "\n" + exit_line;
      return *cell;
    }
    case InstructionType::BRANCH_REGISTER: {
      // A PLT stub jumps to the function it is named after, so the name without the suffix serves
      // as the target, with its address unknown.
      if (!cell) {
        if (name.ends_with(PLT_SUFFIX))
          return name.substr(0, name.size() - PLT_SUFFIX.size()) + "\t" + std::string(UNKNOWN_ADDR);
        return unknown;
      }
      // One recorded target does not show that the register never holds another, so the unknown
      // target is added beside it.
      if (cell->find('\n') == std::string::npos) return *cell + "\n" + unknown;
      return *cell;
    }
    case InstructionType::RETURN:
      // A conditional return falls through when its condition fails.
      if (conditional_return) return exit_line + "\n" + fall_through;
      return exit_line;
    case InstructionType::OTHER:
      // With nothing recorded, the fall-through is a guess; parse_blocks_file later checks whether
      // a block really starts there.
      return cell ? *cell : fall_through;
  }
  return cell ? *cell : unknown;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

BlockTable::BlockTable(std::vector<std::string> column_names)
    : names_(std::move(column_names)), columns_(names_.size()) {}

bool BlockTable::has_column(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

// The length check comes before any column is touched, so a rejected row leaves the table
// unchanged. Shorter rows are padded with missing cells, which keeps all columns at the same
// length.
void BlockTable::add_row(std::vector<Cell> cells) {
  if (cells.size() > names_.size())
    throw std::invalid_argument("row " + std::to_string(rows_ + 1) + " has " + std::to_string(cells.size()) +
                                " fields, the header names " + std::to_string(names_.size()));
  cells.resize(names_.size());
  for (size_t c = 0; c < names_.size(); ++c) columns_[c].push_back(std::move(cells[c]));
  ++rows_;
}

const std::vector<Cell>& BlockTable::column(std::string_view name) const {
  // If the header repeats a name, the first such column is the one found.
  auto it = std::find(names_.begin(), names_.end(), name);
  if (it == names_.end()) throw KeyError(std::string(name));
  return columns_[static_cast<size_t>(it - names_.begin())];
}

BlockTable read_blocks_csv(const std::string& path) {
  // The core writes the blocks file gzip-compressed on request; read either form.
  std::unique_ptr<support::InputFile> file;
  // Only a failure to open is turned into FileNotFoundError here; trouble with the content is
  // reported separately below.
  try {
    file = std::make_unique<support::InputFile>(path);
  } catch (const support::InputOpenError&) {
    throw FileNotFoundError("cannot read blocks file " + path);
  }
  std::istream& in = *file;
  support::csv::Reader reader(in, path);
  std::vector<std::string> row;
  // The first row names the columns, so a file without one cannot form a table. A file holding
  // just the header gives a table with no rows.
  if (!reader.read_row(row)) throw std::invalid_argument("blocks file " + path + " is empty");
  BlockTable table(row);
  try {
    while (reader.read_row(row)) {
      if (row.empty() || (row.size() == 1 && row[0].empty())) continue;  // blank line
      std::vector<Cell> cells;
      cells.reserve(row.size());
      // An empty field becomes a missing cell, so an empty db.block_ids later means that no
      // successors were recorded.
      for (auto& text : row) cells.push_back(text.empty() ? Cell{} : Cell{std::move(text)});
      table.add_row(std::move(cells));
    }
  } catch (const support::csv::Error& e) {
    throw std::invalid_argument(e.what());
  }
  return table;
}

Address parse_address(const Cell& cell, std::string_view column) {
  if (!cell) throw TypeError("column " + std::string(column) + " holds a missing value where an address belongs");
  const auto n = support::python_int(*cell, 16);
  if (!n) throw std::invalid_argument("invalid literal for int() with base 16: '" + *cell + "'");
  // Values from 2^126 upward are refused. That leaves room within 128 bits for the negation below
  // and for the 4 that parse_blocks_file adds to an end address.
  if (n->overflow || (n->magnitude >> 126) != 0) throw std::invalid_argument("address too large: '" + *cell + "'");
  const auto v = static_cast<Address>(n->magnitude);
  return n->negative ? -v : v;
}

std::string format_address(Address value) {
  bool negative = value < 0;
  unsigned __int128 v = negative ? static_cast<unsigned __int128>(-value) : static_cast<unsigned __int128>(value);
  std::string digits;
  // Digits come out lowest first and are reversed afterwards: 26 gives "a", then "1", and ends as
  // 0x1a. The do-while runs once even for zero, which yields 0x0. The exact spelling matters,
  // since parse_blocks_file looks the result up among start addresses kept as text.
  do {
    digits += "0123456789abcdef"[static_cast<unsigned>(v & 15)];
    v >>= 4;
  } while (v);
  std::reverse(digits.begin(), digits.end());
  return (negative ? "-0x" : "0x") + digits;
}

PreparedTable fix_block_data(const BlockTable& block_data, const std::string& architecture) {
  const auto& from_col = block_data.column("r.from_addr");
  PreparedTable out;
  out.rows.resize(block_data.rows());
  // Addresses are parsed a whole column at a time, so a bad start address in any row is reported
  // before a bad end address in an earlier one.
  for (size_t r = 0; r < block_data.rows(); ++r) out.rows[r].from_addr_int = parse_address(from_col[r], "r.from_addr");

  auto handler = tolvary::create_instruction_handler(architecture);
  const bool cortexm = architecture == "cortexm";

  const auto& to_col = block_data.column("r.to_addr");
  for (size_t r = 0; r < block_data.rows(); ++r) out.rows[r].to_addr_int = parse_address(to_col[r], "r.to_addr");

  const auto& asm_col = block_data.column("r.asm");
  const auto& name_col = block_data.column("s1.name");
  const auto& ids_col = block_data.column("db.block_ids");
  // These three columns are optional; the flags let later code tell an absent column from a
  // missing cell.
  out.has_src_location = block_data.has_column("r.src_location");
  out.has_cyc_pred = block_data.has_column("r.cyc_pred");
  out.has_cyc_std = block_data.has_column("r.cyc_std");

  std::vector<bool> conditional_return(block_data.rows(), false);
  for (size_t r = 0; r < block_data.rows(); ++r) {
    auto& row = out.rows[r];
    if (!asm_col[r]) throw TypeError("row " + std::to_string(r) + " has no instruction text (r.asm)");
    row.asm_text = *asm_col[r];
    // The last line decides how the block ends. Stripping first matters: text ending in a newline
    // would otherwise yield an empty last line instead of the final instruction.
    auto lines = support::split(strip(row.asm_text), '\n');
    std::string_view last = lines.back();
    row.last_instruction = handler->get_instruction_type(last);
    // Only cortexm returns are tested for a condition; elsewhere a return leads to the exit alone.
    conditional_return[r] = cortexm && row.last_instruction == InstructionType::RETURN && handler->has_condition(last);
  }

  for (size_t r = 0; r < block_data.rows(); ++r) {
    auto& row = out.rows[r];
    // Successor lines carry names escaped (a name may hold a tab or a newline); so do the keys.
    row.name = name_col[r] ? Cell{support::escape_cell_name(*name_col[r])} : Cell{};
    row.name_text = row.name ? *row.name : "nan";
    // The addresses are kept as text beside the parsed numbers: ids and successor lines are
    // matched on the text, ordering uses the numbers.
    row.from_addr = from_col[r] ? *from_col[r] : "";
    row.to_addr = to_col[r] ? *to_col[r] : "";
    if (out.has_src_location) row.src_location = block_data.cell(r, "r.src_location");
    if (out.has_cyc_pred) row.cyc_pred = block_data.cell(r, "r.cyc_pred");
    if (out.has_cyc_std) row.cyc_std = block_data.cell(r, "r.cyc_std");
    // Must stay last in the loop body, since fix_targets reads the name, both addresses and the
    // instruction type set before it.
    row.block_ids = fix_targets(row, ids_col[r], conditional_return[r]);
  }
  return out;
}

std::vector<FunctionGroup> group_by_function(const PreparedTable& table) {
  std::vector<FunctionGroup> groups;
  std::unordered_map<std::string, size_t> index;
  for (size_t r = 0; r < table.rows.size(); ++r) {
    const auto& name = table.rows[r].name;
    // Rows without a name belong to no function and so enter no graph.
    if (!name) continue;
    // emplace inserts only for a new name, and groups.size() is the position the new group is
    // about to take. Rows named b, a, b give b with 0, 2 and a with 1, sorted afterwards to a, b.
    // The positions in index no longer hold after that sort.
    auto [it, inserted] = index.emplace(*name, groups.size());
    if (inserted) groups.push_back({*name, {}});
    groups[it->second].rows.push_back(r);
  }
  // Functions come in ascending name order, whatever the order of the table.
  std::sort(groups.begin(), groups.end(),
            [](const FunctionGroup& a, const FunctionGroup& b) { return a.name < b.name; });
  return groups;
}

// Finds the functions known to return, spreads that backwards along tail jumps, and reports the
// rest. If f tail-jumps to g and g has a return, both return; if f and g only jump to each other,
// neither does.
std::set<std::string> find_noreturn_functions(const PreparedTable& table, const std::vector<FunctionGroup>& groups) {
  std::unordered_map<std::string_view, size_t> index;
  for (size_t g = 0; g < groups.size(); ++g) index.emplace(groups[g].name, g);

  const size_t n = groups.size();
  std::vector<char> returns(n, 0);
  // waiting_on[t]: the functions that return as soon as t does (tail jumps and PLT links).
  std::vector<std::vector<size_t>> waiting_on(n);

  for (size_t g = 0; g < n; ++g) {
    const std::string& func = groups[g].name;
    const bool plt = func.ends_with(PLT_SUFFIX);
    const std::string base = plt ? func.substr(0, func.size() - PLT_SUFFIX.size()) : std::string();
    // A PLT stub of a function this table does not hold leads outside, and outside returns.
    if (plt && !index.count(base)) {
      returns[g] = 1;
      continue;
    }
    // One return instruction in any block settles the matter, and the function's jumps need no
    // look.
    bool has_return = std::any_of(groups[g].rows.begin(), groups[g].rows.end(),
                                  [&](size_t r) { return table.rows[r].last_instruction == InstructionType::RETURN; });
    if (has_return) {
      returns[g] = 1;
      continue;
    }
    for (size_t r : groups[g].rows) {
      const auto& row = table.rows[r];
      std::string target;
      if (row.last_instruction == InstructionType::BRANCH) {
        if (row.block_ids.find('\n') != std::string::npos) continue;  // a jump table is no tail jump
        target = row.block_ids.substr(0, row.block_ids.find('\t'));
      } else if (plt && row.last_instruction == InstructionType::BRANCH_REGISTER) {
        // The base function is sure to be in the table, because stubs without one were settled
        // above.
        target = base;
      } else {
        continue;
      }
      // A jump within the function says nothing about whether it returns.
      if (target == func) continue;
      auto it = index.find(target);
      if (it == index.end()) {  // a tail jump out of the table (or to an unknown target) returns
        returns[g] = 1;
        break;
      }
      // Stored under the target, so the answer can travel from callee to jumper without searching.
      // A function listed twice does no harm, as the returns check below lets it through once.
      waiting_on[it->second].push_back(g);
    }
  }

  std::deque<size_t> work;
  for (size_t g = 0; g < n; ++g)
    if (returns[g]) work.push_back(g);
  // A function enters the queue only when its mark is first set, so the loop ends even when tail
  // jumps form a cycle.
  while (!work.empty()) {
    size_t t = work.front();
    work.pop_front();
    for (size_t g : waiting_on[t]) {
      if (!returns[g]) {
        returns[g] = 1;
        work.push_back(g);
      }
    }
  }

  std::set<std::string> noreturn;
  for (size_t g = 0; g < n; ++g)
    if (!returns[g]) noreturn.insert(groups[g].name);
  return noreturn;
}

}  // namespace pellam::nuvret
