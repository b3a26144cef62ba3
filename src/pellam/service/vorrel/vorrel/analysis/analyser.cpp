/*
 * Opens an ELF with an optional debug ELF, checks that the two fit together, chooses between the
 * CFG path and the capstone path, and builds the model when it is first asked for. The constructor
 * does the checking and loading in a fixed order, since later steps use what earlier ones settled;
 * get_elf_data then builds the model and keeps it. Much of the rest hands a snapshot from
 * model_inputs() to functions shared with the model builders. A process-wide registry lists the
 * living analysers, so that an exit hook can clean those still holding resources. After cleanup()
 * an analyser can no longer build a model.
 */
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <unistd.h>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/cache_file.h"
#include "pellam/service/vorrel/support/kept_log.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/model/statistics.h"
#include "pellam/service/vorrel/vorrel/modelpath/vars.h"
#include "pellam/service/vorrel/vorrel/cfgpath/cfg_path.h"

namespace pellam::vorrel {
namespace {

// ---- analysers alive in this process, cleaned at exit ----
struct Registry {
  // Guards `live`. The pointers in it own nothing: an analyser enters itself in its constructor
  // and leaves in its destructor.
  std::mutex mu;
  std::vector<ElfAnalyser*> live;
};
Registry& registry() {
  // Never destroyed: the exit hook may run after other static objects are gone.
  static Registry* r = new Registry;
  return *r;
}

// std::atexit takes a function returning void, so this wrapper drops the count.
void exit_hook() { cleanup_live_analysers(); }

void register_analyser(ElfAnalyser* a) {
  static std::once_flag hook_once;
  // The hook is installed with the first analyser and just once, however many threads create
  // analysers together.
  std::call_once(hook_once, [] { std::atexit(exit_hook); });
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.live.push_back(a);
}

// A pointer that is not in the list is no error.
void unregister_analyser(ElfAnalyser* a) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.live.erase(std::remove(r.live.begin(), r.live.end(), a), r.live.end());
}

// Used for the debug path, where a plain yes or no is enough; the main ELF goes through
// path_fault, which also gives the reason. The error_code form keeps an inaccessible path from
// throwing.
bool validate_file_path(const std::string& file_path) {
  if (file_path.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(file_path, ec);
}

// The fault of an ELF path (the shared check of inputs), in the form the reader's faults take
// ("invalid elf file: PATH: not an ELF file"); empty when the file can be read.
std::string path_fault(const std::string& file_path) {
  if (file_path.empty()) return "invalid elf file";
  // An object that exists on S3 is no missing file: the ELFs are read from local disk only.
  if (utility::is_s3_uri(file_path))
    return "invalid elf file: " + file_path + ": -e and -d take local files only (download the ELF first)";
  try {
    support::require_input(file_path);
  } catch (const support::InputOpenError& e) {
    // An err of 0 is taken as "no system error behind it", and the exception's own text is used;
    // other values are worded through strerror, except a missing file, which gets a shorter
    // message.
    if (e.err == ENOENT) return "invalid elf file: " + file_path + ": no such file";
    if (e.err == 0) return std::string("invalid elf file: ") + e.what();
    return "invalid elf file: " + file_path + ": cannot open file: " + std::strerror(e.err);
  }
  return "";
}

// The class is part of the text because two files may name the same machine and still differ in
// word size.
std::string machine_and_class(const support::ElfReader& e) {
  return e.machine_name() + (e.is_64() ? " (64-bit)" : " (32-bit)");
}

// An unknown architecture, or one without an entry in angr_support, comes out as neither supported
// nor default, which leads the constructor to the capstone path unless the caller asked otherwise.
AngrSupport support_of(std::optional<Architecture> a) {
  if (!a) return {false, false};
  return angr_support(*a).value_or(AngrSupport{false, false});
}

}  // namespace

size_t cleanup_live_analysers() {
  // The list is copied under the lock and cleaned without it, because cleanup() may wait for a
  // pending resolver and would block registration in other threads meanwhile. The analysers stay
  // registered until they are destroyed; the result counts those cleaned by this call.
  std::vector<ElfAnalyser*> live;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    live = r.live;
  }
  size_t n = 0;
  for (ElfAnalyser* a : live)
    if (!a->is_cleaned()) {
      a->cleanup();
      ++n;
    }
  return n;
}

std::shared_ptr<ElfAnalyser> ElfAnalyser::create(const Params& params) { return std::make_shared<ElfAnalyser>(params); }

// Either completes or leaves nothing behind: whatever throws after registration ends in the
// catch-all at the bottom. Input faults are reported as BAD_INPUT_ERROR, a stripped ELF that is
// not allowed as ELF_STRIPPED, and the remaining refusals as INTERNAL_ERROR.
ElfAnalyser::ElfAnalyser(const Params& p) {
  auto log = logger();
  PELLAM_LOG_INFO(log, "initializing new elf analyser for elf: {}", p.elf_file_path);
  register_analyser(this);
  try {
    filter_functions = p.filter_functions;
    symbol_prefix = p.symbol_prefix;
    show_progress = p.show_progress;
    compress_out_csv = p.compress_out_csv;
    include_unknown = p.include_unknown;
    out_asm_file = p.out_asm_file;
    resolve_indirect_jumps = p.resolve_indirect_jumps;
    indirect_jumps_timeout = p.indirect_jumps_timeout;

    // Checked before the path is made absolute, so the message shows it as the caller wrote it.
    if (const std::string fault = path_fault(p.elf_file_path); !fault.empty())
      throw VorrelException(VorrelError::BAD_INPUT_ERROR, fault);
    elf_file_path = drisket::Path::abspath(p.elf_file_path);
    elf_name = p.elf_name;
    // A debug path that is not a regular file costs a warning and the run goes on without it. One
    // that exists but does not parse as an ELF stops the run further down.
    if (validate_file_path(p.elf_debug_file_path)) {
      elf_debug_file_path = drisket::Path::abspath(p.elf_debug_file_path);
    } else if (!p.elf_debug_file_path.empty()) {
      // A debug ELF the caller named but that cannot be used would silently cost every
      // source line; say so.
      PELLAM_LOG_WARNING(log, "debug elf file is not an existing regular file, ignoring it: {}", p.elf_debug_file_path);
    }
    elf_base_name = support::posixpath::basename(elf_file_path);
    try {
      // The digest is taken from the bytes the reader holds, so the file is read once; an
      // unreadable file still fails through the digest's own read, with its message.
      if (::access(elf_file_path.c_str(), R_OK) != 0) elf_hash = utility::hash_file_xxh128(elf_file_path);
      elf = support::ElfReader::open(elf_file_path);
      // This digest also becomes the first part of the CFG cache file's name below.
      elf_hash = support::xxh128_hex(elf->bytes());
    } catch (const support::ElfError& e) {
      // Not an ELF, or a damaged one: bad input, not a failure of the analysis.
      throw VorrelException(VorrelError::BAD_INPUT_ERROR, std::string("invalid elf file: ") + e.what(),
                            std::current_exception());
    } catch (const std::exception& e) {
      // Failures other than ElfError count as internal; the original exception travels along as
      // the cause.
      throw VorrelException(VorrelError::INTERNAL_ERROR, std::string("loading elf file failed: ") + e.what(),
                            std::current_exception());
    }
    try {
      // Without a debug path elf_debug stays null, and the checks that follow are skipped.
      if (!elf_debug_file_path.empty()) elf_debug = support::ElfReader::open(elf_debug_file_path);
    } catch (const support::ElfError& e) {
      throw VorrelException(VorrelError::BAD_INPUT_ERROR, std::string("invalid debug elf file: ") + e.what(),
                            std::current_exception());
    } catch (const std::exception& e) {
      throw VorrelException(VorrelError::INTERNAL_ERROR, std::string("loading elf file failed: ") + e.what(),
                            std::current_exception());
    }
    // Symbols and lines of another machine's build would be matched against this code by
    // address alone, giving a model of neither file.
    if (elf_debug && (elf_debug->machine() != elf->machine() || elf_debug->is_64() != elf->is_64()))
      throw VorrelException(VorrelError::BAD_INPUT_ERROR, "invalid debug elf file: " + elf_debug_file_path +
                                                              ": built for " + machine_and_class(*elf_debug) +
                                                              ", the elf for " + machine_and_class(*elf));
    // The symbols come from both files: when neither has a symbol table nothing is named, and
    // a run of empty tables would pass for a success.
    if (elf_debug && utility::is_stripped(*elf_debug) && utility::is_stripped(*elf))
      throw VorrelException(VorrelError::BAD_INPUT_ERROR,
                            "invalid debug elf file: " + elf_debug_file_path + ": no symbol table (.symtab)");
    // Built ahead of the mode decision, which reads the architecture, the stripped flag and the
    // relocatable flag from it.
    elffile_info = std::make_shared<ElfFileInfo>(elf, elf_file_path, p.provided_architecture);
    jump_targets_ = std::make_shared<JumpTargetClassifier>(elf, elffile_info);

    // elffile_info is built from the main ELF alone, so a debug ELF with symbols does not lift
    // this check; the caller has to set allow_stripped.
    if (elffile_info->is_stripped && !p.allow_stripped)
      throw VorrelException(VorrelError::ELF_STRIPPED, "stripped elf");

    // Mode: the architecture's default unless the caller chose; relocatable objects always
    // take the capstone path, stripped ELFs only the CFG path.
    const AngrSupport support = support_of(elffile_info->architecture);
    // An explicit choice by the caller wins over the architecture's default, but the next line
    // still overrides it for relocatable objects.
    bool use_angr = p.use_angr.value_or(support.used_by_default);
    if (elffile_info->is_relocatable) use_angr = false;
    if (use_angr && !support.supported)
      throw VorrelException(VorrelError::INTERNAL_ERROR, std::string(architecture_value(architecture())) +
                                                             " architecture not supported in angr mode");
    // A relocatable object that is also stripped ends here even with allow_stripped and use_angr
    // set, because the mode was just forced to capstone.
    if (!use_angr && elffile_info->is_stripped)
      throw VorrelException(VorrelError::INTERNAL_ERROR, "stripped ELF not supported without angr mode");
    // From here on a null elf_angr_project stands for the capstone path.
    if (use_angr) elf_angr_project = cfgpath::set_up_project(elf, elf_debug, architecture());

    // Must be settled before the cache file name is formed, since the flag is part of that name.
    use_gen_symbols = utility::use_gen_symbols(elffile_info->is_stripped, elf_angr_project != nullptr);

    dump_cfg = p.dump_cfg;
    std::string cfg_dir = p.cfg_dir;
    // The directory is created just for a dump. Without dump_cfg a given cfg_dir still decides
    // where cfg_file points.
    if (dump_cfg && !cfg_dir.empty()) drisket::Path::makedirs(cfg_dir);
    if (!cfg_dir.empty()) cfg_dir = drisket::Path::abspath(cfg_dir);

    if (p.scope_functions && !p.scope_functions->empty()) {
      // The set sorts the names and drops repeats, so b, a, b and a, b both give the text "a,b"
      // and thus the same cache file name. A missing or empty list leaves the scope empty, which
      // means the whole binary.
      std::set<std::string> distinct(p.scope_functions->begin(), p.scope_functions->end());
      // Copied before the set is moved from on the next line; the other way round the list would
      // come out empty.
      scope_functions.assign(distinct.begin(), distinct.end());
      scope_name_set = std::move(distinct);
    }
    std::string scope_text;
    // The comma goes before each name but the first. An empty scope gives empty text, and the file
    // name then carries no scope part.
    for (size_t i = 0; i < scope_functions.size(); ++i) scope_text += (i ? "," : "") + scope_functions[i];
    const std::string cfg_name = utility::gen_cfg_file_slim(elf_hash, use_gen_symbols, filter_functions, scope_text);
    // The name comes from digests; still, never let it climb out of its directory.
    if (cfg_name.empty() || cfg_name.find('/') != std::string::npos || cfg_name == "." || cfg_name == "..")
      throw VorrelException(VorrelError::INTERNAL_ERROR, "invalid cfg cache file name: " + cfg_name);
    // Without a cfg_dir the cache file is placed beside the ELF.
    const std::string cfg_parent = cfg_dir.empty() ? drisket::Path::dirname(elf_file_path) : cfg_dir;
    // join can come back empty; the plain concatenation then stands in for it.
    cfg_file = drisket::Path::join(cfg_parent, {cfg_name}).value_or(cfg_parent + "/" + cfg_name);

    if (p.deps_info && !p.deps_info->empty()) deps_info = *p.deps_info;

    // The callback sees a partly built analyser: the ELF, its facts and cfg_file are set, while
    // symbol_manager and var_manager are still null. An exception from it ends the construction
    // like any other.
    if (p.on_elf_read) p.on_elf_read(*this);
    // The code decodes while the symbols load.
    if (elf_angr_project) cfgpath::start_decoding(model_inputs(), *elf_angr_project);
    // The snapshot given to start_decoding was taken before this line and therefore carries
    // neither manager. get_elf_data takes a new one, which has both.
    symbol_manager = std::make_shared<SymbolManager>(elf, elf_debug, symbol_prefix, elffile_info, p.caller_demangles);
    var_manager = std::make_shared<VarManager>(elf, symbol_prefix, use_gen_symbols, filter_functions, elffile_info);
  } catch (...) {
    // C++ does not run the destructor of an object whose constructor throws, so its work is done
    // here. Without the removal the registry would keep a pointer to freed memory for the exit
    // hook to follow.
    cleanup();
    unregister_analyser(this);
    throw;
  }
}

ElfAnalyser::~ElfAnalyser() {
  // Leaves the registry first, so that a cleanup_live_analysers() starting from now on does not
  // pick up an object that is being destroyed.
  unregister_analyser(this);
  cleanup();
}

// Falls back to X86 when the architecture is unknown and also after cleanup(). Code that must tell
// "unknown" from x86 has to read elffile_info->architecture, as the constructor does for
// support_of.
Architecture ElfAnalyser::architecture() const {
  if (!elffile_info || !elffile_info->architecture) return Architecture::X86;
  return *elffile_info->architecture;
}

// May run more than once, for example by hand and again from the destructor: resetting an empty
// pointer does nothing. A model already returned by get_elf_data lives on for as long as its
// caller holds it.
void ElfAnalyser::cleanup() {
  // The reader holds the file's bytes; dropping it closes the file.
  elf.reset();
  elf_debug.reset();
  filter_functions = false;
  symbol_prefix.clear();
  show_progress = false;
  compress_out_csv = false;
  elf_hash.clear();
  elf_file_path.clear();
  elf_debug_file_path.clear();
  elf_base_name.clear();
  elffile_info.reset();
  symbol_manager.reset();
  var_manager.reset();
  elf_data.reset();
  elf_angr_project.reset();
  dwarf_line_entries.reset();
  dwarf_functions.reset();
  // A resolver still being built is waited for: its thread reads the ELF dropped above.
  if (moskin_pending.valid()) moskin_pending.wait();
  // Emptying the future makes a repeated cleanup() skip the wait, because valid() is then false.
  moskin_pending = {};
  // Comes after the wait, when the builder has finished, so that its messages still reach the log.
  take_moskin_pending_log();
  moskin.reset();
  source_lines.reset();
  dwarf_function_entry_map.reset();
  jump_targets_.reset();
  // From here on get_elf_data throws instead of building, and cleanup_live_analysers() passes this
  // analyser over.
  cleaned_ = true;
}

// Copies the state as it is at the moment of the call; an option changed on the analyser later
// does not reach a snapshot taken before. A new option that the model builders need must be copied
// here too, or they see its default.
ModelInputs ElfAnalyser::model_inputs() const {
  ModelInputs in;
  in.elf = elf;
  in.elf_debug = elf_debug;
  in.elf_file_path = elf_file_path;
  in.elf_debug_file_path = elf_debug_file_path;
  in.elf_base_name = elf_base_name;
  in.elf_hash = elf_hash;
  in.elffile_info = elffile_info;
  in.symbol_manager = symbol_manager;
  in.var_manager = var_manager;
  in.scope = scope();
  in.options.filter_functions = filter_functions;
  in.options.include_unknown = include_unknown;
  in.options.show_progress = show_progress;
  in.options.use_gen_symbols = use_gen_symbols;
  in.options.dump_cfg = dump_cfg;
  in.options.resolve_indirect_jumps = resolve_indirect_jumps;
  in.options.indirect_jumps_timeout = indirect_jumps_timeout;
  in.options.out_asm_file = out_asm_file;
  in.options.cfg_file = cfg_file;
  in.jump_targets = jump_targets_;
  return in;
}

std::shared_ptr<CustomElfData> ElfAnalyser::build_elf_data_capstone() {
  // symbol_manager is also null while on_elf_read runs, so a capstone build started from that
  // callback is refused here.
  if (is_cleaned() || !elffile_info || !symbol_manager)
    throw VorrelException(VorrelError::INTERNAL_ERROR, "elf analyser already cleaned up");
  return capstone::build(model_inputs());
}

// Replays the kept messages once and drops them; a second call finds nothing to replay.
void ElfAnalyser::take_moskin_pending_log() {
  if (moskin_pending_log) moskin_pending_log->replay();
  moskin_pending_log.reset();
}

// ---------------------------------------------------------------------------------------
// Model building entry

std::shared_ptr<CustomElfData> ElfAnalyser::get_elf_data() {
  // The model is built once and shared by later calls. When a build throws, elf_data stays empty
  // and the next call tries again.
  if (elf_data) return elf_data;
  // cleanup() drops the kept model, so a cleaned analyser gets past the line above and is stopped
  // here.
  if (cleaned_) throw VorrelException(VorrelError::INTERNAL_ERROR, "elf analyser already cleaned up");
  try {
    elf_data = on_angr_path() ? cfgpath::build(model_inputs(), *elf_angr_project) : build_elf_data_capstone();
  } catch (const support::ElfError& e) {
    // A table found damaged only when the model reads it: still bad input, not a failure.
    throw VorrelException(VorrelError::BAD_INPUT_ERROR, std::string("invalid elf file: ") + e.what(),
                          std::current_exception());
  }
  // The model is complete at this point. What follows just logs its coverage, and a model without
  // statistics has none to log.
  if (!elf_data->statistics) return elf_data;

  auto log = logger();
  const double coverage = elf_data->statistics->relevant_functions_coverage;
  PELLAM_LOG_INFO(log, "relevant functions coverage: {}%", float_text(coverage));
  // Compared exactly: even 99.99 goes on to the list of missing functions.
  if (coverage == 100.0) return elf_data;

  // Functions are matched by name_id; entries without a symbol have none and are left out.
  std::unordered_set<std::string> present;
  for (const auto& f : elf_data->functions)
    if (f && f->symbol) present.insert(f->symbol->name_id);
  for (const auto& sym : get_all_elf_symbols("STT_FUNC")) {
    // What remains are function symbols of the ELF that did not make it into the model.
    if (present.count(sym->name_id)) continue;
    const uint64_t a = sym->addr;
    bool mapped = false;
    // Segments are half-open: one from 0x1000 to 0x2000 holds 0x1fff but not 0x2000. The section
    // test below uses <= for its end, so there a section up to 0x1fff still holds 0x1fff.
    for (const auto& [lo, hi] : elffile_info->load_segments)
      if (lo <= a && a < hi) mapped = true;
    // Executable sections are stored with an inclusive end.
    for (const auto& s : elffile_info->exec_sections)
      if (s.start <= a && a <= s.end) mapped = true;
    // An empty reason means the address is mapped and the cause of the gap is not known at this
    // point.
    const std::string reason =
        mapped ? std::string()
               : fmt::format("address {:#x} outside of elf's loaded segments and executable sections", a);
    PELLAM_LOG_DEBUG(log, "missing function: {}. reason: {}", sym->name_id, reason);
  }
  return elf_data;
}

// ---------------------------------------------------------------------------------------
// Symbol selection

bool ElfAnalyser::_should_skip_symbol(const ELFSymbol& s) const {
  // Uses the rule in ModelInputs, so the analyser's callers and the model builders skip the same
  // symbols.
  return ModelInputs::should_skip_symbol(s, filter_functions, elffile_info.get());
}

std::vector<SymbolPtr> ElfAnalyser::get_all_elf_symbols(std::string_view symbol_type, bool skip_symbols) const {
  return model_inputs().all_elf_symbols(symbol_type, skip_symbols);
}

std::vector<SymbolPtr> ElfAnalyser::get_symbols(std::string_view name, std::string_view symbol_type,
                                                bool skip_symbols) const {
  std::vector<SymbolPtr> out;
  // An empty name finds nothing, rather than matching symbols that have no name.
  if (name.empty()) return out;
  for (const auto& sym : get_all_elf_symbols(symbol_type, skip_symbols)) {
    // More than one symbol may match, as local functions in different units can share a name.
    // Aliases are compared one by one, so a function is found under its secondary names too, and
    // the alias itself is returned.
    if (sym->name == name) out.push_back(sym);
    for (const auto& alias : sym->aliases)
      if (alias && alias->name == name) out.push_back(alias);
  }
  return out;
}

bool ElfAnalyser::is_stub_symbol(std::string_view name) { return is_placeholder_name(name); }

// The jump target is accepted but does not enter the result, which depends on the address and the
// language flag.
SymbolDataPtr ElfAnalyser::gen_stub_target_symbol(uint64_t address, JumpTarget /*jump_target*/, bool is_rust) {
  return placeholder_function(address, is_rust);
}

// ---------------------------------------------------------------------------------------
// Scope

std::set<std::string> ElfAnalyser::scope_names_of(const ELFSymbol& s) { return Scope::names_of(s); }

bool ElfAnalyser::symbol_is_in_scope(const ELFSymbol* symbol) const { return Scope::holds(scope_name_set, symbol); }

bool ElfAnalyser::function_is_in_scope(const FunctionInfo& function_info) const {
  // No scope list means the whole binary is in scope.
  if (scope_functions.empty()) return true;
  // A function without a symbol has no name to compare with the scope, so it is kept rather than
  // dropped.
  if (!function_info.elf_function || !function_info.elf_function->symbol) return true;
  return symbol_is_in_scope(function_info.elf_function->symbol.get());
}

// Like the disassembly and scope methods that follow, this takes a new snapshot for each call.
// Code that goes through many symbols can hold one ModelInputs and call it directly, which avoids
// copying the state each time.
std::set<uint64_t> ElfAnalyser::call_targets_of(const ELFSymbol& symbol, const ElfDisassembler::Asm& asm_,
                                                const SymbolMap& relevant_functions,
                                                const AddressSet& all_functions) const {
  return model_inputs().call_targets_of(symbol, asm_, relevant_functions, all_functions);
}

ElfDisassembler::Disassembly ElfAnalyser::disassemble_in_scope(const SymbolMap& relevant_functions,
                                                               const AddressSet& all_functions) const {
  return model_inputs().disassemble_in_scope(relevant_functions, all_functions);
}

ElfDisassembler::Disassembly ElfAnalyser::disassemble_with_listing(const SymbolMap& relevant_functions,
                                                                   const AddressSet& all_functions) const {
  return model_inputs().disassemble_with_listing(relevant_functions, all_functions);
}

std::vector<std::string> ElfAnalyser::scope_with_call_targets(const SymbolMap& relevant_functions,
                                                              const AddressSet& all_functions) const {
  return model_inputs().scope_with_call_targets(relevant_functions, all_functions);
}

// ---------------------------------------------------------------------------------------
// Branches, blocks and graphs: the capstone path's, for the analyser's callers

std::vector<ClassifiedTarget> ElfAnalyser::get_jump_targets(const Insn& insn, const ELFSymbol& symbol,
                                                            const SymbolMap& relevant_functions,
                                                            const AddressSet& all_functions,
                                                            const JumpTables& jump_tables) const {
  // Throws after cleanup(), because an empty list would read as an instruction without targets.
  if (!jump_targets_) throw VorrelException(VorrelError::INTERNAL_ERROR, "elf analyser already cleaned up");
  return jump_targets_->get_jump_targets(insn, symbol, relevant_functions, all_functions, jump_tables);
}

const std::string* ElfAnalyser::external_symbol_name(uint64_t address) const {
  // After cleanup() this answers null instead of throwing, so callers test for null alone.
  return jump_targets_ ? jump_targets_->external_symbol_name(address) : nullptr;
}

bool ElfAnalyser::is_block_alignment(const std::vector<InsnPtr>& instructions, Architecture architecture) {
  return capstone::is_block_alignment(instructions, architecture);
}

uint64_t ElfAnalyser::get_block_size(const std::vector<InsnPtr>& block_instructions) {
  return capstone::get_block_size(block_instructions);
}

// Uses the capstone block cutter even when the analyser itself is on the CFG path, so the blocks
// may differ from those in the model of such an analyser.
BlockCut ElfAnalyser::cut_blocks(const std::vector<InsnPtr>& instructions, const JumpTables& jump_tables,
                                 const ELFSymbol& symbol, const SymbolMap& relevant_functions,
                                 const AddressSet& all_functions) const {
  return capstone::cut_blocks(model_inputs(), instructions, jump_tables, symbol, relevant_functions, all_functions);
}

// Takes blocks that are already cut. Pass the jump tables and function sets that were used for
// cutting, so that edges and block boundaries rest on the same branch targets.
ElfAnalyser::FunctionGraphs ElfAnalyser::build_function_graphs(const SymbolPtr& symbol,
                                                               const std::vector<BlockPtr>& blocks,
                                                               const JumpTables& jump_tables,
                                                               const SymbolMap& relevant_functions,
                                                               const AddressSet& all_functions) const {
  return capstone::build_function_graphs(model_inputs(), symbol, blocks, jump_tables, relevant_functions,
                                         all_functions);
}

}  // namespace pellam::vorrel
