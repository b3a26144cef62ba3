#pragma once
// The analysis model of one ELF: per-symbol data, the container of all of it, and the
// per-function work item. Built by one thread; afterwards only read (no locks).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pellam/service/vorrel/ambrel/ambrel.h"
#include "pellam/service/vorrel/vorrel/model/block.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"
#include "pellam/service/vorrel/vorrel/symbols/elf_symbol.h"
#include "pellam/service/vorrel/vorrel/model/light_digraph.h"
#include "pellam/service/vorrel/support/ordered_map.h"
#include "pellam/service/vorrel/vorrel/model/statistics.h"

// The resolver the work items carry for the writers.
namespace pellam::moskin {
class DWARFResolver;
}  // namespace pellam::moskin

namespace pellam::vorrel {

class SourceLineTable;  // the writers' per-run source records (output/rows.h)

// One function or variable with its blocks, calls and two graphs over its blocks.
class CustomElfSymbolData {
 public:
  explicit CustomElfSymbolData(SymbolPtr symbol_) : symbol(std::move(symbol_)) {}

  SymbolPtr symbol;
  support::InsertionOrderedMap<uint64_t, BlockPtr> blocks;                // by start address, in insertion order
  support::InsertionOrderedMap<uint64_t, std::set<uint64_t>> call_graph;  // calling block start -> call targets
  BlockGraph local_transition_graph;                                      // transitions between the blocks
  AddressGraph control_flow_graph;  // the same between start addresses, plus outside targets

  // Each record owns its graphs, which compare by identity: a record equals only itself.
  bool operator==(const CustomElfSymbolData& o) const { return this == &o; }
  // Hash of the symbol's name_id.
  size_t hash() const;
};
using SymbolDataPtr = std::shared_ptr<CustomElfSymbolData>;

// Per-function work item of the writers' workers.
struct FunctionInfo {
  SymbolDataPtr elf_function;
  // Calling block start -> the function record starting at the call target (null: none).
  support::InsertionOrderedMap<uint64_t, SymbolDataPtr> call_graph_map;
  // Calling block start -> the undefined symbol its call names (relocatable objects only).
  support::InsertionOrderedMap<uint64_t, std::string> external_callees;
  // Control-flow node -> the blocks found for its successors.
  support::InsertionOrderedMap<uint64_t, BlockSet> control_flow_graph_map;
  bool filter_functions = false;
  // Shared by all work items of a run; any of them may be absent.
  std::shared_ptr<const std::vector<ambrel::LineEntry>> dwarf_line_entries;
  std::shared_ptr<const std::vector<ambrel::FunctionInfo>> dwarf_functions;
  std::shared_ptr<const ambrel::FunctionEntryMap> dwarf_function_entry_map;
  std::shared_ptr<moskin::DWARFResolver> moskin;
  std::shared_ptr<const SourceLineTable> source_lines;
};

// The whole model of one ELF.
class CustomElfData {
 public:
  CustomElfData() = default;
  CustomElfData(std::vector<SymbolDataPtr> functions_, std::vector<SymbolDataPtr> variables_,
                support::InsertionOrderedMap<UniqueMangled, std::set<UniqueMangled>> call_graph_)
      : functions(std::move(functions_)), variables(std::move(variables_)), call_graph(std::move(call_graph_)) {}

  std::vector<SymbolDataPtr> functions;
  std::vector<SymbolDataPtr> variables;
  // Caller name_id -> callee name_ids (NON_USER_CODE_IDENTIFIER for unknown targets).
  support::InsertionOrderedMap<UniqueMangled, std::set<UniqueMangled>> call_graph;
  std::optional<CustomElfDataStatistics> statistics;

  const std::vector<SymbolDataPtr>& get_functions() const { return functions; }
  const std::vector<SymbolDataPtr>& get_variables() const { return variables; }
  // Functions first, then variables.
  std::vector<SymbolDataPtr> get_symbols() const;
  // The block index by start address, filled on the first call that finds blocks (a later
  // record's block replaces an earlier one at the same address); never refreshed afterwards.
  // Safe to call from several threads: one fills it, the others wait for it.
  const support::InsertionOrderedMap<uint64_t, BlockPtr>& get_blocks();
  // The block starting exactly at the address, or null.
  BlockPtr get_block(uint64_t target_block_address);
  support::InsertionOrderedMap<UniqueMangled, std::set<UniqueMangled>>& get_callgraph() { return call_graph; }
  // The first function whose symbol's address equals the address, or null.
  SymbolDataPtr get_function_from_address(uint64_t address) const;

 private:
  support::InsertionOrderedMap<uint64_t, BlockPtr> blocks_;
  std::mutex blocks_mu_;
  std::atomic<bool> blocks_filled_{false};
};

}  // namespace pellam::vorrel
