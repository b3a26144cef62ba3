#pragma once
// Per-function control-flow graphs built from the blocks file, with edges weighted by the
// predicted cycle cost of their block, detection of functions that never return, and the
// JSON and edge-list exports of one function's graph.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pellam/service/vorrel/support/python_errors.h"
#include "pellam/service/vorrel/tolvary/tolvary.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::nuvret {

// Failures raised as the Python builtins of the same name; std::invalid_argument stands for
// ValueError.
using support::AttributeError;
using support::FileNotFoundError;
using support::KeyError;
using support::TypeError;

// ---------------------------------------------------------------------------------------------
// Graph model

enum class EdgeType { INNER, OUTER };
std::string_view edge_type_value(EdgeType type);  // "inner", "outer"
std::string_view edge_type_name(EdgeType type);   // "INNER", "OUTER"

// Public names only; no operation reads them.
enum class FeatureType { WITH_CHIDLREN = 0, WITHOUT_CHILDREN = 1, BOTTLENECK = 2, FLAME_GRAPH = 3 };

struct BlockEdge {
  std::string from_block_id;
  std::string to_block_id;
  double weight = 0;
  double weight_std = 0;
  EdgeType edge_type = EdgeType::INNER;
  std::string asm_text;
  bool is_noreturn = false;

  std::string repr() const;
};

struct StartNode {
  std::string from_block_id;
};

// One edge as networkx's add_edges_from takes it: (from, to, {weight, weight_std, is_noreturn}).
struct NetworkxEdge {
  std::string from_block_id;
  std::string to_block_id;
  double weight;
  double weight_std;
  bool is_noreturn;
};

class Symbol {
 public:
  // Throws std::invalid_argument for a source location that is not "file:first:last".
  Symbol(std::string symbol_name, std::string container, std::string symbol_short_name, int64_t neo4j_id,
         std::vector<std::string> source_locations, bool is_noreturn = false);

  std::string symbol_name;
  std::string container;
  std::string symbol_short_name;
  int64_t neo4j_id;
  std::vector<BlockEdge> connections;
  bool is_noreturn;
  std::vector<std::string> source_locations;
  std::optional<std::string> final_source_location;

  void add_connection(std::string from_block_id, std::string to_block_id, EdgeType edge_type, double weight,
                      double weight_std, std::string asm_text, bool is_noreturn = false);
  void update_start_node(StartNode start_node);
  bool has_start_node() const { return start_node_.has_value(); }
  // Throws AttributeError until update_start_node was called.
  const StartNode& start_node() const;

  std::vector<NetworkxEdge> connections_to_networkx_format() const;
  // The export form of a block id: the bare address part for this function's own blocks
  // and exit node; any other id (other functions, call sites) whole. Throws
  // std::invalid_argument unless the id has exactly three tab-separated fields.
  std::string _process_block_id(const std::string& block_id) const;
  // JSON text of the graph, indent 2. An entry block that no edge leaves still gets its entry
  // (time NaN, no asm, no successors), so every graph with a start node exports.
  std::string to_json() const;
  // The widest "file:min:max" range over source_locations (ties to the later file).
  std::optional<std::string> _find_source_location() const;
  std::string repr() const;

 private:
  std::optional<StartNode> start_node_;
};

// Python's repr() of a text and of a float, as the debug text forms show them.
using support::python_float_repr;
using support::python_str_repr;

// ---------------------------------------------------------------------------------------------
// Blocks table

inline constexpr std::string_view UNKNOWN_TARGET = "unknown-target/external";
inline constexpr std::string_view UNKNOWN_ADDR = "unknown-addr";
inline constexpr std::string_view EXIT_NODE = "exit_node";
inline constexpr std::string_view PLT_SUFFIX = "@plt";

// One cell: text, or nothing for an empty cell of the file (a missing value).
using Cell = std::optional<std::string>;

// The blocks file as read: named columns of text cells, rows in file order.
class BlockTable {
 public:
  BlockTable() = default;
  explicit BlockTable(std::vector<std::string> column_names);

  const std::vector<std::string>& column_names() const { return names_; }
  size_t rows() const { return rows_; }
  bool has_column(std::string_view name) const;
  // Appends a row; a shorter row is padded with missing cells; a longer one is refused.
  void add_row(std::vector<Cell> cells);
  // Throws KeyError naming the column when the table has no such column.
  const std::vector<Cell>& column(std::string_view name) const;
  const Cell& cell(size_t row, std::string_view name) const { return column(name).at(row); }

 private:
  std::vector<std::string> names_;
  std::vector<std::vector<Cell>> columns_;
  size_t rows_ = 0;
};

// Reads a blocks CSV: the header line names the columns, every cell stays text, an empty
// field is a missing value, blank lines are skipped. Throws FileNotFoundError when the file cannot be
// read and std::invalid_argument for a malformed file.
BlockTable read_blocks_csv(const std::string& path);

// Arbitrary address texts ("0x1a2c", also signed or with Python's digit underscores).
using Address = __int128;

// One row after preparation.
struct PreparedBlock {
  Cell name;              // "s1.name"
  std::string name_text;  // the name as text ("nan" for a missing one, as the frame spells it)
  std::string from_addr;  // "r.from_addr"
  std::string to_addr;    // "r.to_addr"
  std::string asm_text;   // "r.asm"
  Address from_addr_int = 0;
  Address to_addr_int = 0;
  tolvary::InstructionType last_instruction = tolvary::InstructionType::OTHER;
  std::string block_ids;  // rewritten "db.block_ids"
  Cell src_location;      // "r.src_location" when the table has it
  Cell cyc_pred;          // "r.cyc_pred" when the table has it
  Cell cyc_std;           // "r.cyc_std" when the table has it
};

struct PreparedTable {
  std::vector<PreparedBlock> rows;  // table order
  bool has_src_location = false;
  bool has_cyc_pred = false;
  bool has_cyc_std = false;
};

// Reads one address cell as a base-16 integer (Python's int(text, 16)); throws
// std::invalid_argument for text that is not one and TypeError for a missing cell.
Address parse_address(const Cell& cell, std::string_view column);
std::string format_address(Address value);  // "0x1a2c", "-0x4"

// Adds the integer addresses and the kind of each block's last instruction, and rewrites the
// successor lists (call fall-throughs dropped, returns to the exit node, unresolved targets to
// the unknown placeholder). Throws std::invalid_argument for an unsupported architecture
// ("Unsupported architecture: ..."), an unreadable address or a malformed successor line.
PreparedTable fix_block_data(const BlockTable& block_data, const std::string& architecture);

// The rows of one function, in table order.
struct FunctionGroup {
  std::string name;
  std::vector<size_t> rows;  // indices into PreparedTable::rows
};
// Groups by "s1.name" in order of first appearance; rows without a name join no group.
std::vector<FunctionGroup> group_by_function(const PreparedTable& table);

// The functions that never return. A function returns when it has a return block, when one of
// its tail jumps (a single-target branch to another function) leads to a function that
// returns or that the table does not hold, or when it is a PLT stub of an outside function or
// of a function that returns. Computed as the least fixpoint, so tail-jump cycles without a
// way out never return whatever the group order. Calls never decide.
std::set<std::string> find_noreturn_functions(const PreparedTable& table, const std::vector<FunctionGroup>& groups);

// ---------------------------------------------------------------------------------------------
// Entry points

// Function key ("\t" + name, the container being empty) -> graph, in the order the functions
// first appear in the table.
using SymbolMap = std::vector<std::pair<std::string, Symbol>>;

// Builds one graph per function of the table (only those named in `functions` unless it is
// empty). `architecture` is "tricore", "aarch64" or "cortexm". When `prepared` is given it
// receives the prepared table.
SymbolMap parse_blocks_file(const BlockTable& block_data, const std::vector<std::string>& functions,
                            const std::string& architecture, PreparedTable* prepared = nullptr);

// Reads the blocks CSV at blocks_path; functions is a comma-separated list of names used
// exactly as written ("" selects every function).
SymbolMap function_blocks_to_cfg(const std::string& blocks_path, const std::string& functions,
                                 const std::string& architecture);

}  // namespace pellam::nuvret
