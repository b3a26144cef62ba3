#include "pellam/service/vorrel/vorrel/output/writer_context.h"

#include <chrono>
#include <future>
#include <mutex>

#include "pellam/service/vorrel/support/kept_log.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/output/rows.h"

namespace pellam::vorrel {

namespace {
// The ELF whose symbols place the functions for a resolver over the separate debug ELF: the
// analysed one when the debug ELF has no symbol table of its own.
std::shared_ptr<const support::ElfReader> symbols_beside_debug(const ElfAnalyser& a) {
  if (!a.elf_debug || !utility::is_stripped(*a.elf_debug)) return nullptr;
  return a.elf;
}
}  // namespace

// What the writers read of an analyser; DWARF lookups built on first use and kept with
// the analyser's own caches.
WriterContext writer_context(const std::shared_ptr<ElfAnalyser>& a) {
  WriterContext ctx;
  ctx.elf_data = a->get_elf_data();
  ctx.elffile_info = a->elffile_info;
  ctx.symbol_manager = a->symbol_manager;
  ctx.elf_file_path = a->elf_file_path;
  ctx.elf_base_name = a->elf_base_name;
  ctx.deps_info = a->deps_info;
  ctx.filter_functions = a->filter_functions;
  ctx.compress_out_csv = a->compress_out_csv;
  ctx.use_gen_symbols = a->use_gen_symbols;
  ctx.show_progress = a->show_progress;
  ctx.var_manager = a->var_manager;
  std::weak_ptr<ElfAnalyser> weak = a;
  ctx.function_is_in_scope = [weak](const FunctionInfo& fi) {
    auto analyser = weak.lock();
    return !analyser || analyser->function_is_in_scope(fi);
  };
  ctx.external_symbol_name = [weak](uint64_t address) -> const std::string* {
    auto analyser = weak.lock();
    return analyser ? analyser->external_symbol_name(address) : nullptr;
  };
  ctx.dwarf_inputs = [weak](AddressVisits visits) {
    // Writers may ask from worker threads; the inputs are built once per analyser.
    static std::mutex building;
    std::lock_guard lock(building);
    DwarfInputs inputs;
    auto analyser = weak.lock();
    if (!analyser) return inputs;
    // A separate debug ELF carries the DWARF a stripped ELF lacks.
    const std::string& dwarf_elf =
        analyser->elf_debug_file_path.empty() ? analyser->elf_file_path : analyser->elf_debug_file_path;
    if (analyser->use_dwarf_line_ent && !analyser->dwarf_line_entries) {
      DwarfInputs loaded = load_dwarf_line_data(dwarf_elf);
      analyser->dwarf_line_entries = loaded.line_entries;
      analyser->dwarf_functions = loaded.functions;
      analyser->dwarf_function_entry_map = loaded.function_entry_map;
    }
    if (!analyser->moskin && analyser->moskin_pending.valid()) {
      analyser->moskin = analyser->moskin_pending.get();
      analyser->moskin_pending = {};
      analyser->take_moskin_pending_log();
    }
    if (analyser->use_moskin && !analyser->moskin && !analyser->source_lines && analyser->elf_data) {
      auto ranges =
          analyser->scope_functions.empty() ? std::vector<AddressSpan>{} : dwarf_scope_ranges(*analyser->elf_data);
      if (analyser->scope_functions.empty() || !ranges.empty()) {
        const auto bases =
            analyser->elffile_info ? analyser->elffile_info->section_bases : std::map<size_t, uint64_t>{};
        // The ELF the analysis has open, rather than a second read of the file.
        const bool own_elf = analyser->elf_debug_file_path.empty();
        auto open_elf = own_elf ? analyser->elf : analyser->elf_debug;
        // The analysed ELF's digest is taken already; a debug ELF's is not.
        const std::string digest = own_elf ? analyser->elf_hash : std::string();
        analyser->moskin = open_elf ? make_dwarf_resolver(std::move(open_elf), analyser->architecture(), ranges, bases,
                                                          digest, own_elf ? nullptr : symbols_beside_debug(*analyser),
                                                          own_elf ? analyser->elf_name : std::string())
                                    : make_dwarf_resolver(dwarf_elf, analyser->architecture(), ranges, bases);
      }
    }
    inputs.line_entries = analyser->dwarf_line_entries;
    inputs.functions = analyser->dwarf_functions;
    inputs.function_entry_map = analyser->dwarf_function_entry_map;
    inputs.resolver = analyser->moskin;
    // The segments writer meets each address many times: the addresses are resolved once,
    // here, for the whole run. A writer that meets each once resolves it itself, on its
    // workers, rather than wait here for every address to be resolved first.
    if (visits == AddressVisits::MANY && !analyser->source_lines && analyser->elf_data &&
        (inputs.resolver || inputs.line_entries)) {
      auto table = make_source_line_table(*analyser->elf_data, inputs);
      analyser->source_lines = table;
      // The table answers every address of the model, the only ones the writers ask about:
      // the resolver's rows and indexes, as large as the table, need not stay beside it.
      // No trim follows: with the arenas capped (support/memory.cpp) the writers reuse these
      // pages, and a trim's pass over every arena cost more processor time (one madvise per
      // free run, each flushing the TLB of every running core) than the pages it returned.
      if (table->complete()) analyser->moskin.reset();
    }
    inputs.resolver = analyser->moskin;
    inputs.source_lines = analyser->source_lines;
    return inputs;
  };
  return ctx;
}

void start_dwarf_build(ElfAnalyser& a) {
  if (!a.use_moskin || a.moskin || a.moskin_pending.valid() || !a.scope_functions.empty()) return;
  if (!a.elffile_info || a.elffile_info->is_relocatable) return;
  // The same resolver the writers' inputs would build once the model exists.
  const bool own_elf = a.elf_debug_file_path.empty();
  std::shared_ptr<const support::ElfReader> open_elf = own_elf ? a.elf : a.elf_debug;
  if (!open_elf) return;
  const Architecture arch = a.architecture();
  const std::map<size_t, uint64_t> bases = a.elffile_info->section_bases;
  const std::string digest = own_elf ? a.elf_hash : std::string();
  std::shared_ptr<const support::ElfReader> symbols = own_elf ? nullptr : symbols_beside_debug(a);
  const std::string name = own_elf ? a.elf_name : std::string();
  // Its lines are kept and join the log in one piece when the resolver is taken: written as
  // they come, they would fall among the model's in an order the threads' timing decides.
  auto kept = std::make_shared<support::KeptLog>();
  a.moskin_pending_log = kept;
  a.moskin_pending = std::async(std::launch::async, [open_elf, arch, bases, digest, symbols, name, kept] {
                       support::KeepThreadLog keep(*kept);
                       const auto begin = std::chrono::steady_clock::now();
                       auto resolver = make_dwarf_resolver(open_elf, arch, {}, bases, digest, symbols, name);
                       const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
                       PELLAM_LOG_INFO(logger(), "dwarf resolver built beside the model in {:.3f} s", took.count());
                       return resolver;
                     }).share();
}

}  // namespace pellam::vorrel
