#pragma once
// Annotated control-flow text of the functions of a blocks table: every block with its
// instructions and labelled out-edges, every natural loop with its header, latches,
// nesting and trip count (or the reason there is none), and per-block iteration counts.
//
// Trip count: the number of times the loop's exit-test block runs per entry into the
// loop. A bottom-tested loop `adds r3,#1; cmp r3,#10; bne` entered with r3=0 has 10; a
// top-tested loop `cbz r2` whose body decrements r2 from 5 has 6 (the test runs once more
// than the body). A count is called exact only when the instruction text proves it.
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/python_errors.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::trevand {

using Int = __int128;
// A table cell: text, or missing (an empty CSV cell, a NaN of a data frame).
using Cell = std::optional<std::string>;

// Text form of a cell: a missing cell reads "nan".
std::string cell_text(const Cell& c);

// Failures raised as the Python builtins of the same name.
using support::FileNotFoundError;
using support::KeyError;
using support::TypeError;
using support::ValueError;

// The blocks table: named text columns of equal length, plus the integer start
// address `_from_int` once a rendering has computed it.
struct BlocksTable {
  std::vector<std::string> order;  // column names in table order
  std::unordered_map<std::string, std::vector<Cell>> columns;
  size_t rows = 0;
  std::optional<std::vector<Int>> from_int;  // the `_from_int` column

  bool has(const std::string& name) const { return columns.count(name) != 0; }
  // Throws KeyError naming the column when it is absent.
  const std::vector<Cell>& column(const std::string& name) const;
  void add_column(const std::string& name, std::vector<Cell> cells);
};

// A requested function name. Entries that are not text (from Python) match nothing and
// are printed in their literal form.
struct FunctionName {
  std::string text;
  bool is_text = true;
  std::string literal;  // printed form when !is_text
};

// The `functions` argument: None, one text (refused), or a list of names.
struct FunctionsArg {
  enum class Kind { None, Text, List } kind = Kind::None;
  std::vector<FunctionName> names;
  static FunctionsArg none() { return {}; }
  static FunctionsArg list(const std::vector<std::string>& names);
};

// Architectures accepted, in order: "cortexm", "aarch64", "tricore".
const std::vector<std::string>& arch_names();

// Renders `work` (adds `_from_int` to it). `arch_literal` is the printed form of the
// architecture when the caller passed something other than text (empty otherwise).
std::string df_to_cfg_text(BlocksTable& work, const FunctionsArg& functions = {}, const std::string& arch = "cortexm",
                           const std::string& arch_literal = "");

// Loads a blocks CSV file and renders it. `functions`: comma-separated names; empty or
// nullopt selects every function.
std::string function_blocks_to_cfg(const std::string& blocks_path, const std::optional<std::string>& functions,
                                   const std::string& architecture);

// Loads a blocks CSV file: every cell is text, an empty cell is missing.
BlocksTable read_blocks_csv(const std::string& path);

// Python-style quoted form of a text ('x', or "x" when it holds ' but no ").
inline std::string quoted(const std::string& s) { return support::python_str_repr(s); }

// ---- The layers below are exposed for tests. ----
namespace detail {

using Addr = std::string;
using AddrSet = std::set<Addr>;
using AsmMap = std::unordered_map<Addr, std::vector<std::string>>;
using PredMap = std::unordered_map<Addr, std::vector<Addr>>;
using EdgeMap = std::vector<std::pair<Addr, std::vector<Addr>>>;  // key order kept
using LabelPair = std::pair<std::string, std::string>;            // (fall-through, taken)
using BranchConds = std::map<std::string, LabelPair>;

std::string int_str(Int v);

std::optional<Int> addr_int(const Cell& addr);
std::vector<std::pair<std::string, std::string>> parse_successors(const Cell& raw);
std::vector<std::string> instrs(const std::string& text);
std::string last_instr(const std::string& text);
std::string last_opcode(const std::string& text);
std::optional<Int> num(const std::string& text);
// Shift within a register of `width` bits: lsl and lsr work on the unsigned register
// value, asr on its signed value.
std::optional<Int> shift_value(Int value, const std::string& kind, int amount, int width);
// Registers an instruction writes (destinations, loaded lists, write-back bases, the
// registers a call clobbers).
std::vector<std::string> written_regs(const std::string& instr);
bool writes(const std::string& instr, const std::string& reg);
int reg_width(const std::string& reg);

std::optional<std::string> copy_source(const std::string& instr, const std::string& dst);

struct Resolved {
  std::optional<std::pair<Int, std::string>> value;  // (value, trail)
  std::string why;
};
Resolved reaching_immediate(const std::string& reg, const Addr& block, std::optional<size_t> before,
                            const AddrSet& body, const AsmMap& asm_by_addr, const PredMap& preds, int max_blocks = 64,
                            int hops = 0);

const BranchConds& branch_conds(const std::string& arch);
struct EdgeLabels {
  std::vector<std::pair<Addr, std::optional<std::string>>> labels;
  bool by_address = false;  // every label was decided by the fall-through address
};
EdgeLabels edge_labels(const std::string& asm_text, const std::vector<Addr>& block_edges, const Cell& to_addr,
                       const BranchConds& conds);
std::vector<std::pair<Addr, std::optional<std::string>>> edge_conditions(const std::string& asm_text,
                                                                         const std::vector<Addr>& block_edges,
                                                                         const Cell& to_addr, const BranchConds& conds);
std::optional<std::string> cont_condition(const std::optional<std::string>& label);

std::string reason_token(const std::string& reason);

// Rows of one function, for the layout.
struct FuncRows {
  std::vector<Cell> from, to, asm_, succ, src;
  std::vector<Int> from_int;
};
std::string format_function(const FuncRows& rows, const std::string& func_key, const std::string& display_name,
                            const std::string& arch);

}  // namespace detail
}  // namespace pellam::trevand
