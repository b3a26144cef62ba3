#pragma once
// Rows of the segments and blocks files, built per function from work items, with the
// source locations of their instructions.
//
//   DwarfInputs dwarf = ...;                       // shared by every work item of a run
//   build_function_info(model, arch, false, dwarf, [&](FunctionInfo fi, Architecture a) {
//     build_elf_blocks_per_function(fi, [&](Row row) { writer.write_row(row); });
//   });
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pellam/service/vorrel/support/text_buffer.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"
#include "pellam/service/vorrel/vorrel/model/model.h"
#include "pellam/service/vorrel/vorrel/output/paths.h"

namespace pellam::support {
class ElfReader;
}

namespace pellam::vorrel {

using Row = std::vector<std::string>;
using RowSink = std::function<void(Row&&)>;
using ambrel::FunctionEntryMap;
using AddressSpan = std::pair<uint64_t, uint64_t>;  // [first, second)

// The four DWARF lookups of a run (each may be absent; absent and empty mean the same),
// and the source records of the model's addresses resolved through them once per run.
struct DwarfInputs {
  std::shared_ptr<const std::vector<ambrel::LineEntry>> line_entries;
  std::shared_ptr<const std::vector<ambrel::FunctionInfo>> functions;
  std::shared_ptr<const FunctionEntryMap> function_entry_map;
  std::shared_ptr<moskin::DWARFResolver> resolver;
  // Answers for the addresses it holds; any other address is resolved through the above.
  std::shared_ptr<const SourceLineTable> source_lines;
};

// One address's source record as the lookups above give it; files are interned, so two
// records name the same file exactly when their `file` pointers are equal.
struct SourceLine {
  uint64_t entry_address = 0;
  int64_t line = 0;
  int64_t column = 0;
  const std::string* file = nullptr;  // null: the address does not resolve
};

// Every address of a model resolved once, so that the writers, which each meet an address
// many times, never ask the DWARF lookups again. Read-only after construction.
class SourceLineTable {
 public:
  // Resolves the distinct addresses on up to `workers` threads.
  SourceLineTable(std::vector<uint64_t> addresses, const DwarfInputs& dwarf, size_t workers);
  // The record of a held address (file null when it does not resolve); null when the
  // address is not held.
  const SourceLine* find(uint64_t address) const;
  // The same, trying first the entry at `cursor` and the one after it, and leaving
  // `cursor` at the entry found: ascending addresses are then found without a search.
  const SourceLine* find(uint64_t address, size_t& cursor) const;
  size_t size() const { return addresses_.size(); }
  // The record's pointer for a file name the table holds, or null.
  const std::string* interned(std::string_view file) const;
  // Every address given was resolved (no lookup failed).
  bool complete() const { return complete_; }

 private:
  std::vector<uint64_t> addresses_;  // sorted, distinct
  // Parallel to addresses_; left uninitialised until the resolving threads fill it, so
  // that its pages are first touched there rather than on the constructing thread.
  struct FreeLines {
    void operator()(SourceLine* p) const { std::free(p); }
  };
  std::unique_ptr<SourceLine[], FreeLines> lines_;
  std::vector<std::unique_ptr<std::string>> files_;
  std::unordered_map<std::string_view, const std::string*> interned_;  // name -> its one record in files_
  bool complete_ = false;
};

// The table over every instruction address of the model.
std::shared_ptr<const SourceLineTable> make_source_line_table(const CustomElfData& elf_data, const DwarfInputs& dwarf);

// Column names of the two files.
extern const std::vector<std::string> SEGMENTS_HEADER;
extern const std::vector<std::string> BLOCKS_HEADER;

// ---- DWARF inputs ----
// The line entries and functions of the ELF's DWARF data and the entry map between them
// (empty when the file has none). Logs the two counts.
DwarfInputs load_dwarf_line_data(const std::string& elf_path);
// One span per function of the model that has instructions at addresses above 0, in model
// order (Thumb bit cleared; an instruction without a size counts one byte).
std::vector<AddressSpan> dwarf_scope_ranges(const CustomElfData& elf_data);
// The resolver over the ELF, limited to the spans (empty: every compile unit). A relocatable
// object's sections are placed at `section_bases` (section index -> address), the addresses
// the analysis gave them.
std::shared_ptr<moskin::DWARFResolver> make_dwarf_resolver(const std::string& elf_path, Architecture arch,
                                                           const std::vector<AddressSpan>& scope_ranges,
                                                           const std::map<size_t, uint64_t>& section_bases = {});
// The same over an ELF the analysis has open, without reading the file again; `elf_digest`,
// when not empty, is the file's digest the analysis has taken already. `symbols`, when given,
// is the ELF whose symbol tables place the functions (a debug ELF without them serves it).
std::shared_ptr<moskin::DWARFResolver> make_dwarf_resolver(
    std::shared_ptr<const support::ElfReader> elf, Architecture arch, const std::vector<AddressSpan>& scope_ranges,
    const std::map<size_t, uint64_t>& section_bases = {}, const std::string& elf_digest = "",
    std::shared_ptr<const support::ElfReader> symbols = nullptr, const std::string& file_name = "");

// ---- source locations ----
// One record per address that resolves (the resolver first, then the line entries).
std::vector<DWARFAddressSourceInfo> get_dwarf_source_info_for_addresses(const std::vector<uint64_t>& addresses,
                                                                        const DwarfInputs& dwarf);
// "file:min:max;" per source file in the order first met; "" for no records.
std::string calc_min_max_coordinates_from_source_info(const std::vector<DWARFAddressSourceInfo>& dwarf_source_info);
// name_id of every function -> the source-location text of all its instructions.
std::map<std::string, std::string> generate_dwarf_source_info(const CustomElfData& elf_data, const DwarfInputs& dwarf);

// ---- work items ----
using FunctionIndex = support::InsertionOrderedMap<uint64_t, SymbolDataPtr>;
// Functions by start address in model order; a later function at the same address
// replaces the earlier one's value in the earlier one's place.
FunctionIndex relevant_functions_of(const CustomElfData& elf_data);
// The function's own block at the address, else the block of the function starting there,
// else the model's block there, else null.
BlockPtr successor_block(const CustomElfSymbolData& elf_function, uint64_t address,
                         const FunctionIndex& relevant_functions, CustomElfData& elf_data);
// One work item per function of `relevant_functions_of`, in its order.
// `external_name` names a call target outside the model (an undefined symbol of a
// relocatable object), or answers null.
using ExternalName = std::function<const std::string*(uint64_t)>;
// The work item of one function of `relevant`. It only reads the model (its block index is
// filled once, whichever thread asks first), so the items of different functions can be
// built on different threads.
FunctionInfo function_info_of(const SymbolDataPtr& function, const FunctionIndex& relevant, CustomElfData& elf_data,
                              bool filter_functions, const DwarfInputs& dwarf, const ExternalName& external_name = {});
void build_function_info(CustomElfData& elf_data, Architecture architecture, bool filter_functions,
                         const DwarfInputs& dwarf, const std::function<void(FunctionInfo&&, Architecture)>& emit,
                         const ExternalName& external_name = {});

// ---- rows ----
// The ten cells of every segment of the function. Failures: VorrelException
// INTERNAL_ERROR "building segments per function failed: " + detail, after the rows
// produced before the failure were emitted.
void build_elf_segments_per_function(const FunctionInfo& function_info, Architecture architecture, const RowSink& emit);
// The seven cells of every block of the function with a kept instruction; afterwards
// overlapping blocks are logged. Failures: "building blocks for symbol failed: " + detail.
void build_elf_blocks_per_function(const FunctionInfo& function_info, const RowSink& emit);

// CSV text of rows, handed on in pieces: once `text` holds `piece` bytes or more at the end of
// a row, `spill` takes them (and leaves `text` empty, its buffer ready for more), so that a
// function with many rows never holds them all.
struct RowsText {
  support::TextBuffer text;
  size_t piece = SIZE_MAX;
  std::function<void(support::TextBuffer&)> spill;

  void row_ended() {
    if (text.size() >= piece) spill(text);
  }
};

// The same rows appended to `csv` as CSV text, each block of the function formatted once
// however many segments pass through it.
void write_elf_segments_per_function(const FunctionInfo& function_info, Architecture architecture, RowsText& csv);
void write_elf_blocks_per_function(const FunctionInfo& function_info, RowsText& csv);

DwarfInputs dwarf_inputs_of(const FunctionInfo& function_info);

}  // namespace pellam::vorrel
