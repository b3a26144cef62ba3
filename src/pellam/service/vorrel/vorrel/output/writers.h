#pragma once
// The output writers of a single-ELF run: segments, blocks, symbol map, call graph,
// ELF facts, variable accesses, the slice-to-call-graph conversion and the fat-binary
// report. Each takes the pieces of the analyser it reads as a WriterContext, so that the
// writers run over hand-made models as well as over an analyser's.
//
//   WriterContext ctx;
//   ctx.elf_data = model; ctx.elffile_info = facts; ctx.elf_base_name = "app.elf";
//   generate_blocks_file(ctx, "out/app.elf.blocks.csv");
//
// Local paths and S3 URIs alike; with compress_out_csv the CSV files are gzip-compressed
// while they are written and only "<path>.gz" is left.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/ordered_map.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/vorrel/core/deps_info.h"
#include "pellam/service/vorrel/vorrel/elf/elf_file_info.h"
#include "pellam/service/vorrel/vorrel/model/model.h"
#include "pellam/service/vorrel/vorrel/output/rows.h"
#include "pellam/service/vorrel/vorrel/symbols/symbols.h"

namespace pellam::vorrel {

class VarManager;

// How often a writer looks up each address of the model.
enum class AddressVisits { ONCE, MANY };

struct WriterContext {
  std::shared_ptr<CustomElfData> elf_data;
  std::shared_ptr<const ElfFileInfo> elffile_info;      // null: no ELF facts
  std::shared_ptr<const SymbolManager> symbol_manager;  // null: an empty symbol table
  std::string elf_file_path;
  std::string elf_base_name;
  DepsInfo deps_info;
  bool filter_functions = false;
  bool compress_out_csv = false;
  bool use_gen_symbols = false;
  bool show_progress = false;  // a progress bar on a terminal while rows are built
  // Whether a work item's function is written; null: every function.
  std::function<bool(const FunctionInfo&)> function_is_in_scope;
  // The run's DWARF lookups, asked once per writer; null: no source locations. A writer
  // that meets every address many times (the segments file) has them resolved for the
  // whole run first; one that meets each about once resolves them as it goes, so that its
  // rows need not wait for every address of the model to be resolved.
  std::function<DwarfInputs(AddressVisits)> dwarf_inputs;
  // The undefined symbol a call target of a relocatable object stands for; null: none.
  std::function<const std::string*(uint64_t)> external_symbol_name;
  // The variable store of the analyser; null: the writer of variable accesses makes one.
  std::shared_ptr<VarManager> var_manager;

  Architecture architecture() const;  // throws std::invalid_argument without ELF facts
};

// ---- output ----
// A sink for a local path or S3 URI; with `compress`, a gzip stream into path + ".gz" (a
// plain local file left at the path from before is removed). An output that cannot be
// opened: VorrelException IO_ERROR_ON_OUTPUT_FILE
// "failed to open: <path> for writing".
std::unique_ptr<support::Sink> open_writer_output(const std::string& path, bool compress);

// ---- writers ----
void generate_segments_file(WriterContext& ctx, const std::string& output_file_path);
void generate_blocks_file(WriterContext& ctx, const std::string& blocks_file_path);
// Both files in one pass: each function's work item is built once for the two. A failure
// of one file ends that file only; the segments file's is thrown first. `written` hears
// the path of each file finished whole, as it finishes.
void generate_segments_and_blocks_files(WriterContext& ctx, const std::string& output_file_path,
                                        const std::string& blocks_file_path,
                                        const std::function<void(const std::string&)>& written = {});
void generate_symmap_file(WriterContext& ctx, const std::string& out_sym_map_file);
void generate_callgraph_file(WriterContext& ctx, const std::string& output_dotfile_path);
void generate_elf_info_file(const WriterContext& ctx, const std::string& out_elfinfo_file);
void generate_vars_file(WriterContext& ctx, const std::string& out_file);
void slice_to_callgraph(WriterContext& ctx, const std::string& slice_data_path, const std::string& sym_map_path = "");
void generate_fatbin_file(WriterContext& ctx, const std::string& out_fatbin_file, const std::string& out_sym_map_file,
                          const std::string& out_plot_file);

// ---- pieces ----
// The rows of the symbol map (header excluded), in file order; each is handed to `take` as
// it is made (the row is reused for the next one).
void for_each_symmap_row(WriterContext& ctx, const std::function<void(const Row&)>& take);
std::vector<Row> symmap_rows(WriterContext& ctx);
extern const std::vector<std::string> SYMMAP_HEADER;
// The analysed ELF's base name for its own functions; for an import the library the
// dependency information names for it, or "".
std::string get_target_container(const WriterContext& ctx, const CustomElfSymbolData& elf_function);
// The symbol, then the primary symbol at its address and that one's aliases, each when
// its name differs from the symbol's.
std::vector<SymbolPtr> get_all_symbols(const WriterContext& ctx, const SymbolPtr& sym);
// `entry` and every name reachable from it through `mappings`.
std::set<std::string> get_all_callees(const std::string& entry,
                                      const std::map<std::string, std::vector<std::string>>& mappings);
// (CUDA runtime library, kernel-launch function of the ELF), ("", "") when none.
std::pair<std::string, std::string> find_gpu_symbol(const WriterContext& ctx);
// A DOT identifier in double quotes; '"' and '\' are escaped and line breaks written as
// \n and \r, so that a name can never end the quoted identifier.
std::string dot_quote(std::string_view name);

}  // namespace pellam::vorrel
