// The diff run: per-ELF function fingerprints, the comparison and the report files.
#include "pellam/service/vorrel/vorrel/diff/bindiff.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <rapidfuzz/distance.hpp>
#include <sstream>
#include <unordered_map>

#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/digest.h"
#include "pellam/service/vorrel/support/json_text.h"
#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/support/progress.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/symbols/symbols.h"
#include "pellam/service/vorrel/vorrel/core/vorrel_utils.h"

namespace pellam::vorrel {

namespace fs = std::filesystem;

namespace {

// Fingerprints the functions and data objects of two ELFs, matches them by name and writes the
// added, removed and modified ones to a CSV report. `analyse` drives the run: it checks the
// architectures, builds one `ReportMap` per ELF and hands both to `_bindiff_analysis`. Within one
// ELF, address resolution covers the functions before any is masked, because masking reads the
// resolved records. The masked digest alone decides whether a symbol counts as modified; the
// masked texts and the mnemonic digest then supply its ratio and reason. Reports, dumps and the
// summary go through `write_atomically`.
std::string out_path(const std::string& out_dir, const std::string& name) {
  return out_dir.empty() ? name : (fs::path(out_dir) / name).string();
}

// Writes a file whole or not at all: the file sink writes a temporary file beside it and
// renames it into place, so a reader never sees a half-written report, a failed run leaves
// the old file alone and an interrupted one leaves no temporary file.
void write_atomically(const std::string& path, const std::function<void(support::Sink&)>& body) {
  auto sink = support::open_file_sink(path, 1 << 20);
  body(*sink);
  // Reached only when `body` returns normally; an exception from it skips the close, so the sink
  // is dropped unfinished.
  sink->close();
}

// Masked texts as small integers, one id per distinct text, so that the edit distance
// compares whole instructions.
std::pair<std::vector<uint32_t>, std::vector<uint32_t>> as_ids(const std::vector<std::string>& a,
                                                               const std::vector<std::string>& b) {
  // The keys are views into the strings of `a` and `b`, so neither list may change while the map
  // is in use. Both lists share the map, which gives equal texts the same id on either side.
  std::unordered_map<std::string_view, uint32_t> ids;
  auto conv = [&ids](const std::vector<std::string>& v) {
    std::vector<uint32_t> out;
    out.reserve(v.size());
    // `emplace` leaves a known text's id alone and returns it; a new text gets the map size before
    // insertion. {"ret", "nop", "ret"} becomes 0, 1, 0, and a second list {"nop", "bl"} then
    // becomes 1, 2.
    for (const auto& s : v) out.push_back(ids.emplace(s, static_cast<uint32_t>(ids.size())).first->second);
    return out;
  };
  auto x = conv(a);
  auto y = conv(b);
  return {std::move(x), std::move(y)};
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

// ---- ReportMap ----

void ReportMap::put(const std::string& name, ReportEntry entry) {
  // A repeated name replaces the entry but keeps its original position, so the order of `entries_`
  // is that of first insertion.
  auto it = index_.find(name);
  if (it != index_.end()) {
    entries_[it->second].second = std::move(entry);
    return;
  }
  // The size is taken before the append, so it is the position the new entry is about to occupy.
  index_.emplace(name, entries_.size());
  entries_.emplace_back(name, std::move(entry));
}

// The pointer refers into `entries_`, and a later `put` may reallocate that vector. Callers should
// look entries up only once the map is complete, as `_bindiff_analysis` does.
const ReportEntry* ReportMap::find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// ---- Bindiff ----

Bindiff::Bindiff(std::shared_ptr<ElfAnalyser> base, std::shared_ptr<ElfAnalyser> comparing, std::string out_dir_,
                 bool verbose_) {
  PELLAM_LOG_INFO(logger(), "initializing bindiff");
  base_elf_analyser = std::move(base);
  comparing_elf_analyser = std::move(comparing);
  out_dir = std::move(out_dir_);
  verbose = verbose_;
}

// A missing analyser skips the architecture check and yields an empty map for its side, so the
// other side's symbols come out as added or removed instead of the run failing.
void Bindiff::analyse() {
  PELLAM_LOG_INFO(logger(), "starting bindiff analyses");
  // Masks of two architectures never match; a diff across them would report everything.
  if (base_elf_analyser && comparing_elf_analyser) {
    Architecture a = base_elf_analyser->architecture();
    Architecture b = comparing_elf_analyser->architecture();
    if (a != b)
      throw VorrelException(VorrelError::BAD_INPUT_ERROR,
                            "architecture mismatch. base elf architecture: " + std::string(architecture_value(a)) +
                                ". comparing elf architecture: " + std::string(architecture_value(b)) + ".");
  }
  SymbolManager::share_rust_keys({base_elf_analyser ? base_elf_analyser->symbol_manager.get() : nullptr,
                                  comparing_elf_analyser ? comparing_elf_analyser->symbol_manager.get() : nullptr});
  ReportMap base = _analyse_elf_symbols(base_elf_analyser, "base", verbose);
  ReportMap comparing = _analyse_elf_symbols(comparing_elf_analyser, "comparing", verbose);
  _bindiff_analysis(base, comparing);
}

// The returned instruction pointers refer to data held by `asm_`, so the disassembly must outlive
// the result.
std::vector<std::pair<SymbolPtr, const std::vector<InsnPtr>*>> Bindiff::_insns(const FunctionMap& functions,
                                                                               const ElfDisassembler::Disassembly& asm_,
                                                                               const std::string& elf) {
  // Static because its address is handed out in the result and must stay valid after the return.
  static const std::vector<InsnPtr> none;
  std::vector<std::pair<SymbolPtr, const std::vector<InsnPtr>*>> out;
  // With no disassembly at all the result is empty and there is no warning per function.
  if (functions.empty() || asm_.size() == 0) return out;
  auto warn = [&elf](const ELFSymbol& s) {
    PELLAM_LOG_WARNING(logger(), "missing instructions for function: {} with address 0x{:x} and size {} in {}",
                       s.name_id, s.addr, s.size, elf);
  };
  for (const auto& [addr, sym] : functions) {
    // A function without a disassembly is left out and so gets no report entry; if the other ELF
    // has one under that name, the diff sees it as added or removed. A function whose instruction
    // list is empty stays in and is compared.
    const ElfDisassembler::Function* f = asm_.find(*sym);
    if (f == nullptr) {
      warn(*sym);
      continue;
    }
    // A range the disassembler rejected (size 0) counts as a function without instructions.
    const std::vector<InsnPtr>* insns = f->code ? &f->code->instructions : &none;
    if (insns->empty()) warn(*sym);
    out.emplace_back(sym, insns);
  }
  return out;
}

ReportMap Bindiff::_analyse_elf_symbols(const std::shared_ptr<ElfAnalyser>& elf, const std::string& out_file_prefix,
                                        bool dump_analysis) {
  ReportMap result;
  if (!elf) {
    PELLAM_LOG_ERROR(logger(), "elf not provided for bindiff");
    return result;
  }
  PELLAM_LOG_INFO(logger(), "analysing elf {}", elf->elf_base_name);

  FunctionMap functions;
  VariableMap variables;
  // `emplace` keeps the first symbol at an address, so further symbols at the same address get no
  // entry and are not counted in `elf_symbols_count`.
  for (const auto& s : elf->get_all_elf_symbols("STT_FUNC")) functions.emplace(s->addr, s);
  for (const auto& s : elf->get_all_elf_symbols("STT_OBJECT")) variables.emplace(s->addr, TableSymbol{s, nullptr});

  SymbolMap relevant;
  for (const auto& [addr, sym] : functions) relevant[addr] = sym;
  ElfDisassembler::Disassembly asm_ = ElfDisassembler::disassemble(*elf->elffile_info, relevant);
  const Architecture arch = elf->architecture();

  std::unique_ptr<RefResolver> resolver = make_resolver(*elf, functions, variables, asm_);
  // This binds to the resolver's own map or to the local one without copying, so `resolver` must
  // stay alive while it is used.
  const VariableMap& tracker_variables = resolver ? resolver->tracker_variables : variables;
  // One table serves the walks of all functions; without it each `RegisterTracker` would have to
  // build its own.
  std::shared_ptr<const AddressTable> table =
      resolver ? resolver->table : std::make_shared<const AddressTable>(functions, tracker_variables);

  // Each function is walked once for address resolution, then masked and hashed once.
  std::unordered_map<std::string, RegisterTracker::ResolvedMap> resolution;
  // Each walk warns about the functions without instructions, as it always has.
  support::ProgressBar bar("diff " + elf->elf_base_name, 2 * functions.size(), elf->show_progress);
  for (const auto& [sym, insns] : _insns(functions, asm_, elf->elf_base_name)) {
    resolution[sym->name_id] = _resolve_addresses(*insns, functions, tracker_variables, arch, resolver.get(), table);
    bar.advance();
  }

  // Second pass: the three lists run in parallel, one element per instruction, and each is reduced
  // to its own digest.
  for (const auto& [sym, insns] : _insns(functions, asm_, elf->elf_base_name)) {
    bar.advance();
    std::vector<std::string> texts, masked, mnemonics;
    texts.reserve(insns->size());
    masked.reserve(insns->size());
    mnemonics.reserve(insns->size());
    const auto& resolved = resolution[sym->name_id];
    for (const auto& insn : *insns) {
      texts.push_back(insn->text());
      mnemonics.emplace_back(insn->mnemonic);
      // Masking is given the plain `variables`, not `tracker_variables`, so an extern slot can
      // reach the masked text only through `resolved`.
      masked.push_back(_mask_instruction(*insn, arch, functions, variables, resolved));
    }
    ReportEntry e;
    e.elf_name = elf->elf_base_name;
    e.elf_hash = elf->elf_hash;
    e.elf_symbols_count = static_cast<int64_t>(functions.size());
    e.symbol_name = sym->name_id;
    e.symbol_size = static_cast<int64_t>(sym->size);
    // The digest of the unmasked texts goes only into the analysis dump. It may differ between
    // builds for a function that is not reported, since addresses are still in it.
    e.instructions_hash = _hash_instructions(texts);
    e.masked_instructions_hash = _hash_instructions(masked);
    e.instruction_mnemonics_hash = _hash_instructions(mnemonics);
    e.masked_instructions = std::move(masked);
    e.stt_type = "STT_FUNC";
    result.put(sym->name_id, std::move(e));
  }
  // Iterates over the ELF's own data objects, so extern slots never become report entries. Coming
  // after the functions, an object that shares a function's `name_id` replaces that function's
  // entry.
  for (const auto& [addr, var] : variables) {
    ReportEntry e;
    e.elf_name = elf->elf_base_name;
    e.elf_hash = elf->elf_hash;
    e.elf_symbols_count = static_cast<int64_t>(variables.size());
    e.symbol_name = var.name_id();
    e.symbol_size = static_cast<int64_t>(var.size());
    // A data object's contents are not compared: its name stands in for its digests.
    e.instructions_hash = var.name_id();
    // Two objects of one name always match, even when their sizes differ. If a name is a function
    // in one ELF and an object in the other, a hash is compared with a name and the symbol is
    // reported as modified.
    e.masked_instructions_hash = var.name_id();
    e.stt_type = "STT_OBJECT";
    result.put(var.name_id(), std::move(e));
  }

  if (dump_analysis) {
    // The prefix keeps the two dumps apart when both ELFs have the same base name.
    std::string path = out_path(out_dir, "bindiff_analysis_" + out_file_prefix + "_" + elf->elf_base_name + ".csv");
    write_atomically(path, [&result](support::Sink& sink) {
      support::csv::Writer w(sink);
      w.write_row(
          {"elf_name", "elf_hash", "elf_symbols_count", "symbol_name", "symbol_size", "op_hash", "op_masked_hash"});
      for (const auto& [name, e] : result.entries())
        w.write_row({support::utf8_backslashreplace(e.elf_name), e.elf_hash, std::to_string(e.elf_symbols_count),
                     e.symbol_name, std::to_string(e.symbol_size), e.instructions_hash, e.masked_instructions_hash});
    });
  }
  return result;
}

// The texts are fed in order as one continuous run; adding a separator would change the digests
// that earlier runs are compared with. Two functions without instructions get equal digests and
// are therefore not modified.
std::string Bindiff::_hash_instructions(const std::vector<std::string>& masked_instructions) {
  support::Sha256 h;
  for (const auto& s : masked_instructions) h.update(s);
  return h.hex_digest();
}

// Accepts 6 to 12 lowercase hex digits, the first '@', then only hex digits and underscores with
// at least one underscore. "00401a2c@1f_3b" matches; "00401a2c@1f" lacks the underscore, and
// "memcpy@plt" fails on the head.
bool Bindiff::_looks_synthetic(std::string_view sym) {
  auto at = sym.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view head = sym.substr(0, at), tail = sym.substr(at + 1);
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (head.size() < 6 || head.size() > 12 || !std::all_of(head.begin(), head.end(), hex)) return false;
  if (!std::all_of(tail.begin(), tail.end(), [&hex](char c) { return hex(c) || c == '_'; })) return false;
  return tail.find('_') != std::string_view::npos;
}

std::vector<std::string> Bindiff::_filter_synthetic_symbols(const std::vector<std::string>& symbols) {
  std::vector<std::string> out;
  for (const auto& s : symbols)
    if (!_looks_synthetic(s) && !matches_synthetic_func_pattern(s)) out.push_back(s);
  return out;
}

// The order of the tests sets the precedence: differing instruction counts win over differing
// mnemonics. MASKING_MISMATCH is left for equal counts and mnemonics, where only the masked
// operands can differ.
std::string Bindiff::_find_reason(const std::vector<std::string>& base, const std::vector<std::string>& comparing,
                                  bool mnemonics_matched) {
  if (base.empty() && comparing.empty()) return "-";
  if (base.size() != comparing.size()) return "FUNCTION_SIZE_MISMATCH";
  return mnemonics_matched ? "MASKING_MISMATCH" : "INSTRUCTION_MNEMONIC_MISMATCH";
}

DiffScore Bindiff::_calculate_similarity_ratio_ext(const std::string& symbol, const std::string& sym_type,
                                                   const std::vector<std::string>& base,
                                                   const std::vector<std::string>& comparing, bool mnemonics_matched) {
  std::string reason = _find_reason(base, comparing, mnemonics_matched);
  size_t max_len = std::max(base.size(), comparing.size());
  // Also guards the division below against a zero length.
  if (max_len == 0) return {symbol, sym_type, "0.0", reason};
  auto [a, b] = as_ids(base, comparing);
  // Unit-cost edit distance over whole instructions, relative to the longer function.
  size_t distance = rapidfuzz::levenshtein_distance(a, b);
  // The distance cannot exceed the longer length, so the ratio stays within 0 and 1. One
  // instruction inserted into a function of four gives distance 1 over 5, written as "0.8000000".
  double ratio = 1.0 - static_cast<double>(distance) / static_cast<double>(max_len);
  return {symbol, sym_type, fixed(ratio, 7), reason};
}

DiffScore Bindiff::_calculate_similarity_ratio(const std::string& symbol, const std::string& sym_type,
                                               const std::vector<std::string>& base,
                                               const std::vector<std::string>& comparing, bool mnemonics_matched) {
  auto words = [](const std::vector<std::string>& v) {
    std::vector<std::string> out;
    for (const auto& text : v) {
      std::istringstream in(text);
      std::string w;
      while (in >> w) out.push_back(w);
    }
    return out;
  };
  // The reason is taken from the instruction lists, not from the word counts that the ratio uses.
  std::string reason = _find_reason(base, comparing, mnemonics_matched);
  auto x = words(base), y = words(comparing);
  if (x.empty() && y.empty()) return {symbol, sym_type, "0.0", reason};
  if (x.empty() || y.empty()) return {symbol, sym_type, "100.0", reason};
  // Two rows are enough for the edit distance: `prev[j]` is the cost of turning the first i-1
  // words of `x` into the first j words of `y`. The starting row is j, as an empty prefix needs j
  // insertions.
  std::vector<size_t> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= y.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
    // After the swap the finished row is in `prev`, which is why the result is read from there.
    std::swap(prev, cur);
  }
  double ratio = 1.0 - static_cast<double>(prev[y.size()]) / static_cast<double>(std::max(x.size(), y.size()));
  // Rounded to seven decimals, then printed with six: one differing word in three gives 0.6666667
  // and the text "0.666667".
  double rounded = std::round(ratio * 1e7) / 1e7;
  return {symbol, sym_type, fixed(rounded, 6), reason};
}

size_t Bindiff::scoring_workers() { return support::default_worker_count(1); }

void Bindiff::_bindiff_analysis(const ReportMap& base_elf_symbols, const ReportMap& comparing_elf_symbols) {
  PELLAM_LOG_INFO(logger(), "calculating bindiff");
  auto names_of = [](const ReportMap& m) {
    std::vector<std::string> keys;
    keys.reserve(m.size());
    for (const auto& [k, v] : m.entries()) keys.push_back(k);
    auto kept = _filter_synthetic_symbols(keys);
    // The set provides the ascending order that `set_difference` requires of both inputs.
    return std::set<std::string>(kept.begin(), kept.end());
  };
  const std::set<std::string> base_names = names_of(base_elf_symbols);
  const std::set<std::string> comparing_names = names_of(comparing_elf_symbols);
  std::vector<std::string> added, removed, modified;  // each in ascending name order
  std::set_difference(comparing_names.begin(), comparing_names.end(), base_names.begin(), base_names.end(),
                      std::back_inserter(added));
  std::set_difference(base_names.begin(), base_names.end(), comparing_names.begin(), comparing_names.end(),
                      std::back_inserter(removed));
  // Walks the unfiltered entries, so a synthetic name present in both ELFs can still be reported
  // as modified; the filter affects only added and removed symbols.
  for (const auto& [name, entry] : base_elf_symbols.entries()) {
    const ReportEntry* other = comparing_elf_symbols.find(name);
    if (other && entry.masked_instructions_hash != other->masked_instructions_hash) modified.push_back(name);
  }
  // The entries come in insertion order, so the names are sorted here to fix the order of the
  // rows.
  std::sort(modified.begin(), modified.end());

  const std::string base_name = base_elf_analyser ? base_elf_analyser->elf_base_name : "";
  const std::string comparing_name = comparing_elf_analyser ? comparing_elf_analyser->elf_base_name : "";
  const std::string report_path = out_path(out_dir, base_name + "~" + comparing_name + ".diff.csv");

  write_atomically(report_path, [&](support::Sink& sink) {
    support::csv::Writer w(sink);
    w.write_row({"status", "symbol", "stt_type", "similarity_ratio", "reason"});
    // The lookup cannot return null, because the names in `added` were taken from this same map.
    for (const auto& n : added) w.write_row({"added", n, comparing_elf_symbols.find(n)->stt_type, "0.0", "-"});
    for (const auto& n : removed) w.write_row({"removed", n, base_elf_symbols.find(n)->stt_type, "0.0", "-"});
    // Scored in parallel; rows are written in name order, so two runs give the same file.
    std::vector<std::future<DiffScore>> scores;
    {
      support::WorkerPool pool(scoring_workers());
      for (const auto& n : modified) {
        const ReportEntry* b = base_elf_symbols.find(n);
        const ReportEntry* c = comparing_elf_symbols.find(n);
        // The job captures the entry pointers by value, since the loop variables change; both
        // report maps outlive the pool and are not modified meanwhile.
        scores.push_back(pool.submit([n, b, c] {
          return _calculate_similarity_ratio_ext(n, b->stt_type, b->masked_instructions, c->masked_instructions,
                                                 b->instruction_mnemonics_hash == c->instruction_mnemonics_hash);
        }));
      }
      // Results are collected in submission order, whichever job finishes first. `get` rethrows a
      // job's exception, which leaves the callback before the report is closed.
      for (auto& f : scores) {
        auto [sym, type, ratio, reason] = f.get();
        w.write_row({"modified", sym, type, ratio, reason});
      }
    }
  });

  // Compression happens only when both analysers ask for it; a missing analyser turns it off.
  const bool compress = base_elf_analyser && base_elf_analyser->compress_out_csv && comparing_elf_analyser &&
                        comparing_elf_analyser->compress_out_csv;
  // Must follow `write_atomically`, since the report is in place under its final name only after
  // the sink is closed.
  if (compress && !report_path.empty()) VorrelUtils::compress_csv_file(report_path, true);

  if (verbose) {
    const std::string summary_path =
        out_path(out_dir, "bindiff_analysis_" + base_name + "~" + comparing_name + "_summary.json");
    // The ordered variant keeps the keys in the order they are added here, and the lists are
    // already sorted by name, so equal results give equal text.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["added_symbols"] = added;
    doc["removed_symbols"] = removed;
    doc["modified_symbols"] = modified;
    std::string text = support::json_dumps(doc, 2, true);
    write_atomically(summary_path, [&text](support::Sink& sink) { sink.write(text); });
    if (compress && !summary_path.empty()) VorrelUtils::compress_csv_file(summary_path, true);
  }
}

}  // namespace pellam::vorrel
