#include "pellam/service/vorrel/vorrel/symbols/symbols.h"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <unordered_set>

#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/symbols/demangle.h"
#include "pellam/service/vorrel/vorrel/elf/elf_file_info.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"

#include "pellam/service/vorrel/cfg/arch_aarch64.h"
#include "pellam/service/vorrel/cfg/arch_thumb.h"
#include "pellam/service/vorrel/rudvin/plt.h"
#include "pellam/service/vorrel/support/elf_names.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/process.h"

namespace pellam::vorrel {

// The file facts the table needs, taken from the ElfFileInfo (or from the ELF itself when
// the caller has none).
struct SymbolManager::Facts {
  std::string machine;
  bool is_relocatable = false;
  std::map<size_t, uint64_t> section_bases;
  std::optional<Architecture> architecture;
  std::optional<int> cs_arch;
  std::optional<int> cs_mode;
};

namespace {

constexpr std::string_view BAD_ELF_MESSAGE = "invalid elf file in symbol manager";
constexpr std::string_view GLOBAL_SUB_I = "_GLOBAL__sub_I_";

std::string hex(uint64_t v) { return fmt::format("{:#x}", v); }

std::string visibility_name(uint8_t v) {
  switch (v) {
    case STV_DEFAULT:
      return "STV_DEFAULT";
    case STV_INTERNAL:
      return "STV_INTERNAL";
    case STV_HIDDEN:
      return "STV_HIDDEN";
    case STV_PROTECTED:
      return "STV_PROTECTED";
    default:
      return std::to_string(v);
  }
}

// The last function in address order is sized like any other (up to its section end):
// only a non-zero size, address 0 or a non-function keeps the table's value.
bool sized_by_neighbours(const SymbolEntry& s, uint64_t addr) { return s.size == 0 && addr != 0 && s.type == STT_FUNC; }

uint64_t effective_addr(const SymbolEntry& s, const std::string& machine, bool is_relocatable,
                        const std::map<size_t, uint64_t>& section_bases) {
  uint64_t addr = s.value;
  if (machine == "EM_ARM" && s.type == STT_FUNC) addr = utility::normalize_addr(addr);
  if (is_relocatable && s.in_section()) {
    auto it = section_bases.find(s.shndx);
    if (it != section_bases.end()) addr += it->second;
  }
  return addr;
}

// Hands f the target of every direct call (bl) in the loaded executable sections: Thumb's at
// each halfword, AArch64's at each word. Other architectures have none read here.
template <class F>
void each_call_target(const support::ElfReader& elf, std::optional<Architecture> arch, F&& f) {
  if (arch != Architecture::ARM_CORTEXM && arch != Architecture::AARCH64) return;
  const std::string_view file = elf.bytes();
  for (const auto& sec : elf.sections()) {
    if (!(sec.flags & SHF_EXECINSTR) || !(sec.flags & SHF_ALLOC) || sec.type == SHT_NOBITS) continue;
    if (sec.offset > file.size() || sec.size > file.size() - sec.offset) continue;
    const std::string_view code = file.substr(sec.offset, sec.size);
    if (arch == Architecture::AARCH64) {
      for (size_t at = 0; at + 4 <= code.size(); at += 4) {
        const uint32_t w = cfg::le32(code.data() + at);
        if ((w & 0xfc000000u) == 0x94000000u) f(cfg::a64::branch_target(w, sec.addr + at));
      }
      continue;
    }
    for (size_t at = 0; at + 4 <= code.size(); at += 2) {
      const std::string_view raw = code.substr(at, 4);
      const uint32_t first = cfg::le16(raw.data()), second = cfg::le16(raw.data() + 2);
      if ((first & 0xf800) != 0xf000 || (second & 0xd000) != 0xd000) continue;
      cfg::DInsn d;
      d.size = 4;
      if (cfg::thumb::branch_target(sec.addr + at, raw, d)) f(d.target);
    }
  }
}

std::string quoted_names(const std::vector<SymbolPtr>& syms) {
  std::string out = "[";
  for (size_t i = 0; i < syms.size(); ++i) {
    if (i) out += ", ";
    out += "'" + syms[i]->name + "'";
  }
  return out + "]";
}

// Records while a table is read: their names are not re-keyed yet.
struct RecordHash {
  size_t operator()(const SymbolPtr& s) const { return s->hash(); }
};

bool same_records(const std::vector<SymbolPtr>& a, const std::vector<SymbolPtr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!SymbolPtrEqual{}(a[i], b[i])) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Free helpers

std::vector<std::string> get_matching_symbol_names(std::string_view symbol_name) {
  std::vector<std::string> out{std::string(symbol_name)};
  for (;;) {
    const std::string& last = out.back();
    auto at = last.rfind('@');
    if (at == std::string::npos) break;
    out.push_back(last.substr(0, at));
  }
  return out;
}

std::pair<std::map<std::string, std::string>, std::set<std::string>> disambiguate_rust_names(
    const std::vector<std::string>& names, const std::set<std::string>& also) {
  std::map<std::string, std::string> stripped;
  std::map<std::string, std::set<std::string>> forms;
  for (const auto& n : names) {
    if (stripped.count(n)) continue;
    std::string key = normalize_rust_symbol(n, false);
    forms[key].insert(normalize_rust_symbol(n, true));
    stripped.emplace(n, std::move(key));
  }
  std::set<std::string> colliding;
  for (const auto& [key, hashed] : forms)
    if (hashed.size() > 1) colliding.insert(key);
  std::map<std::string, std::string> keys;
  for (const auto& [name, key] : stripped) {
    bool keep = colliding.count(key) || also.count(key);
    keys.emplace(name, keep ? normalize_rust_symbol(name, true) : key);
  }
  return {std::move(keys), std::move(colliding)};
}

std::set<std::string> disambiguate_rust_name_ids(const std::vector<SymbolPtr>& members,
                                                 const std::set<std::string>& also,
                                                 const std::vector<std::string>& externs) {
  std::vector<std::string> unique;
  unique.reserve(members.size());
  for (const auto& m : members) unique.push_back(m->_uniquify_name(m->name, false));
  std::vector<std::string> names = unique;
  names.insert(names.end(), externs.begin(), externs.end());
  auto [keys, colliding] = disambiguate_rust_names(names, also);
  for (size_t i = 0; i < members.size(); ++i) members[i]->name_id = keys.at(unique[i]);
  return colliding;
}

size_t StableSymbolHash::operator()(const ELFSymbol& s) const {
  return std::hash<std::string>{}(std::to_string(s.addr) + " " + std::to_string(s.size));
}

// ---------------------------------------------------------------------------------------
// Construction and demangling

SymbolManager::SymbolManager(std::shared_ptr<support::ElfReader> elf_, std::shared_ptr<support::ElfReader> elf_debug_,
                             std::string symbol_prefix_, std::shared_ptr<const ElfFileInfo> elffile_info_,
                             bool caller_demangles) {
  PELLAM_LOG_INFO(logger(), "loading elf symbols");
  if (!elf_) throw VorrelException(VorrelError::BAD_INPUT_ERROR, std::string(BAD_ELF_MESSAGE));
  caller_demangles_ = caller_demangles;
  elf = std::move(elf_);
  elf_debug = std::move(elf_debug_);
  symbol_prefix = std::move(symbol_prefix_);
  elffile_info = std::move(elffile_info_);

  auto facts = std::make_shared<Facts>();
  if (elffile_info) {
    facts->machine = elffile_info->machine;
    facts->is_relocatable = elffile_info->is_relocatable;
    facts->section_bases = elffile_info->section_bases;
    facts->architecture = elffile_info->architecture;
    facts->cs_arch = elffile_info->cs_arch;
    facts->cs_mode = elffile_info->cs_mode;
  } else {
    facts->machine = elf->machine_name();
    facts->is_relocatable = elf->type() == ET_REL;
    facts->architecture = supported_architecture(facts->machine);
  }
  facts_ = facts;

  try {
    std::vector<SymbolEntry> symbols = get_elf_symbols(*elf, facts_->is_relocatable);
    for (const auto& s : symbols)
      if (!s.name.empty() && s.shndx == SHN_UNDEF) rust_undefined.insert(s.name);
    // The Rust test reads the whole file; the table building needs the answer first.
    const bool rust = utility::is_rust_elf(*elf, elf_debug.get());
    is_rust = rust;

    // A stripped ELF's names come from its debug file: they are demangled as the ELF's own.
    std::vector<SymbolEntry> debug_symbols;
    if (elf_debug) debug_symbols = get_elf_symbols(*elf_debug, false);
    std::vector<std::string> symbols_mangled;
    symbols_mangled.reserve(symbols.size() + debug_symbols.size());
    for (const auto* table : {&symbols, &debug_symbols})
      for (const auto& s : *table) symbols_mangled.push_back(s.name);
    if (!symbols_mangled.empty()) demangle_batch(symbols_mangled);

    _process_elf_symbols(symbols, *elf);
    if (elf_debug) _process_elf_symbols(debug_symbols, *elf);
  } catch (const support::ElfError& e) {
    // The reader's reason; a separate debug file given as the program is named as such.
    std::string reason = e.what();
    for (const support::ElfReader* file : {elf.get(), elf_debug.get()}) {
      const support::ElfSection* dynsym = file ? file->section(".dynsym") : nullptr;
      if (dynsym && dynsym->type == SHT_NOBITS)
        reason += "; " + file->path() + " is a separate debug file: its .dynsym has no contents (SHT_NOBITS)";
    }
    throw VorrelException(VorrelError::BAD_INPUT_ERROR, std::string(BAD_ELF_MESSAGE) + ": " + reason,
                          std::current_exception());
  }
  _post_process_elf_symbols();
  rust_hashed_keys.clear();
  rust_keys_in_effect.clear();
  if (is_rust) {
    _rekey_rust();
  } else {
    separate_same_name_ids();
  }
}

// Two units of one file name (a library compiling one source twice) can each hold a local
// symbol of one name: both would be "<file>_<name>". Records are visited in address order;
// the first of each unique name keeps it, the n-th other record gets "#n" (from 2) appended.
// Aliases of one address share their primary's name and stay as they are.
void SymbolManager::separate_same_name_ids() {
  std::unordered_map<std::string, std::pair<uint64_t, int>> seen;  // name_id -> (first address, count)
  std::vector<std::pair<uint64_t, SymbolPtr>> by_address(elf_symbols.begin(), elf_symbols.end());
  std::stable_sort(by_address.begin(), by_address.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [addr, record] : by_address) {
    std::vector<SymbolPtr> members{record};
    members.insert(members.end(), record->aliases.begin(), record->aliases.end());
    for (const auto& m : members) {
      if (m->bind != "STB_LOCAL") continue;
      auto [it, fresh] = seen.try_emplace(m->name_id, addr, 1);
      if (fresh || it->second.first == addr) continue;
      std::string unique = m->name_id + "#" + std::to_string(++it->second.second);
      PELLAM_LOG_DEBUG(logger(), "{} at {} is named {}: an earlier symbol has its name", support::log_quote(m->name_id),
                       hex(addr), support::log_quote(unique));
      m->name_id = std::move(unique);
    }
  }
}

void SymbolManager::demangle_with_package(const std::vector<std::string>& names, bool rust) {
  auto no_demangler = [this](const std::string& msg) {
    if (caller_demangles_)
      PELLAM_LOG_DEBUG(logger(), msg);
    else
      PELLAM_LOG_WARNING(logger(), msg);
  };
  std::unordered_map<Mangled, std::pair<DemangledFull, DemangledNoArgs>> table;
  bool failed = false;
  for (const auto& name : names) {
    InProcessDemangle d = demangle_in_process(name);
    if (d.status == DemangleStatus::FAILED) {
      failed = true;
      break;
    }
    std::string full = d.status == DemangleStatus::OK ? d.text : name;
    std::string no_args = rust ? full : strip_function_params(full);
    table.insert_or_assign(name, std::make_pair(std::move(full), std::move(no_args)));
  }
  if (failed) {
    no_demangler("cxxfilt unavailable (no libc on Windows?), using mangled names");
    table.clear();
    for (const auto& name : names)
      table.insert_or_assign(name, std::make_pair(name, rust ? name : strip_function_params(name)));
  }
  for (auto& [k, v] : table) mangled_to_demangled.insert_or_assign(k, std::move(v));
}

void SymbolManager::demangle_batch(const std::vector<std::string>& names) {
  auto no_demangler = [this](const std::string& msg) {
    if (caller_demangles_)
      PELLAM_LOG_DEBUG(logger(), msg);
    else
      PELLAM_LOG_WARNING(logger(), msg);
  };

  if (is_rust) {
    PELLAM_LOG_INFO(logger(), "rust elf");
    std::optional<FilterRun> run = run_filter({"rustfilt"}, names);
    if (!run) {
      no_demangler("rustfilt not found, falling back to cxxfilt");
      demangle_with_package(names, true);
      return;
    }
    // A failing rustfilt, or one that loses lines, falls back like a missing one.
    if (run->exit_code != 0) {
      PELLAM_LOG_ERROR(logger(), "rustfilt failed. Code: {}", run->exit_code);
      demangle_with_package(names, true);
      return;
    }
    std::vector<std::string> lines = split_output_lines(run->out);
    if (lines.size() != names.size()) {
      PELLAM_LOG_ERROR(logger(), "Number of demangled symbols mismatch (rust)");
      demangle_with_package(names, true);
      return;
    }
    for (size_t i = 0; i < names.size(); ++i)
      mangled_to_demangled.insert_or_assign(names[i], std::make_pair(lines[i], lines[i]));
    return;
  }

  // Only names c++filt may change go through it: on an image of plain C names the two runs
  // would otherwise cost most of the table's time. An empty batch still asks whether
  // c++filt is there, so a host without it falls back the same way. A name with a line
  // break goes through too: the count of lines that comes back then shows it.
  std::vector<std::string> mangled;
  for (const auto& name : names)
    if (cxxfilt_may_change(name) || name.find('\n') != std::string::npos) mangled.push_back(name);
  // c++filt with "-r" (no recursion limit) first; a c++filt that refuses it runs without.
  auto run_cxxfilt = [&](const std::vector<std::string>& extra) -> std::optional<FilterRun> {
    if (mangled.empty()) {
      if (support::find_program("c++filt").empty()) return std::nullopt;
      return FilterRun{};
    }
    std::vector<std::string> cmd{"c++filt", "-r"};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    std::optional<FilterRun> run = run_filter(cmd, mangled);
    if (run && run->exit_code != 0) {
      std::vector<std::string> plain{"c++filt"};
      plain.insert(plain.end(), extra.begin(), extra.end());
      run = run_filter(plain, mangled);
    }
    return run;
  };
  // The two batches are independent: both demanglers run at once.
  auto no_args_run = std::async(std::launch::async, [&] { return run_cxxfilt({"-p"}); });
  std::optional<FilterRun> full = run_cxxfilt({});
  std::optional<FilterRun> no_args = no_args_run.get();
  if (!full || !no_args) {
    PELLAM_LOG_INFO(logger(), "c++filt not found, using cxxfilt Python package");
    demangle_with_package(names, false);
    return;
  }
  if (full->exit_code != 0) {
    PELLAM_LOG_ERROR(logger(), "c++filt failed. Code: {}; using cxxfilt Python package", full->exit_code);
    demangle_with_package(names, false);
    return;
  }
  if (no_args->exit_code != 0) {
    PELLAM_LOG_ERROR(logger(), "c++filt failed (noargs). Code: {}; using cxxfilt Python package", no_args->exit_code);
    demangle_with_package(names, false);
    return;
  }
  std::vector<std::string> full_lines = split_output_lines(full->out);
  std::vector<std::string> no_args_lines = split_output_lines(no_args->out);
  if (full_lines.size() != mangled.size() || no_args_lines.size() != mangled.size()) {
    PELLAM_LOG_ERROR(logger(), "Number of demangled symbols mismatch; using cxxfilt Python package");
    demangle_with_package(names, false);
    return;
  }
  mangled_to_demangled.clear();
  mangled_to_demangled.reserve(names.size());
  for (const auto& name : names) mangled_to_demangled.insert_or_assign(name, std::make_pair(name, name));
  for (size_t i = 0; i < mangled.size(); ++i)
    mangled_to_demangled.insert_or_assign(mangled[i], std::make_pair(full_lines[i], no_args_lines[i]));
}

// ---------------------------------------------------------------------------------------
// Rust keys

std::vector<SymbolPtr> SymbolManager::rust_members() const {
  std::vector<SymbolPtr> out;
  for (const auto& [addr, sym] : elf_symbols) {
    out.push_back(sym);
    for (const auto& a : sym->aliases) out.push_back(a);
  }
  return out;
}

void SymbolManager::_rekey_rust(const std::set<std::string>& also) {
  std::vector<std::string> externs(rust_undefined.begin(), rust_undefined.end());
  std::set<std::string> colliding = disambiguate_rust_name_ids(rust_members(), also, externs);
  if (also.empty()) rust_hashed_keys = colliding;
  rust_keys_in_effect = colliding;
  rust_keys_in_effect.insert(also.begin(), also.end());
}

void SymbolManager::share_rust_keys(const std::vector<SymbolManager*>& managers) {
  std::set<std::string> shared;
  for (const auto* m : managers)
    if (m && m->is_rust) shared.insert(m->rust_hashed_keys.begin(), m->rust_hashed_keys.end());
  for (auto* m : managers) {
    if (!m || !m->is_rust) continue;
    bool missing =
        std::any_of(shared.begin(), shared.end(), [&](const std::string& k) { return !m->rust_hashed_keys.count(k); });
    if (missing) m->_rekey_rust(shared);
  }
}

// ---------------------------------------------------------------------------------------
// Addresses, symbol tables and sizes

uint64_t SymbolManager::get_effective_addr(const SymbolEntry& symbol, const ElfFileInfo& info) {
  return effective_addr(symbol, info.machine, info.is_relocatable, info.section_bases);
}

uint64_t SymbolManager::get_section_alignment(int64_t section_index) const {
  if (section_index < 0) return 0;
  const support::ElfSection* sec = elf->section(static_cast<size_t>(section_index));
  return sec ? sec->addralign : 0;
}

std::vector<SymbolEntry> SymbolManager::get_elf_symbols(const support::ElfReader& elf, bool is_relocatable) {
  const size_t section_count = elf.sections().size();
  std::vector<std::shared_ptr<const std::vector<SymbolEntry>>> tables;
  for (const auto& sec : elf.sections()) {
    if ((sec.type != SHT_SYMTAB && sec.type != SHT_DYNSYM) || sec.name == ".dynsym") continue;
    auto entries = elf.symbol_table(sec);
    for (const auto& e : *entries)
      if (e.in_section() && e.shndx >= section_count)
        throw support::ElfError(elf.path() + ": symbol " + std::to_string(e.index) + " of " + sec.name +
                                " names section " + std::to_string(e.shndx) + ", beyond the section table");
    tables.push_back(std::move(entries));
  }
  auto passes_filter = [](const SymbolEntry& e) { return !e.name.empty() || e.type == STT_FILE; };

  std::vector<SymbolEntry> out;
  if (is_relocatable) {
    for (const auto& t : tables)
      for (const auto& e : *t)
        if (passes_filter(e) && e.type != STT_SECTION) out.push_back(e);
    return out;
  }

  std::map<uint64_t, std::vector<std::string>> dyn_syms = utility::get_dynsym_with_versions(elf);
  // Each entry with an address stands for the preferred entries of its address: the global
  // ones, else all of them, in table order. Sorting the entries by address makes each
  // address's entries one run; a hash map of per-address lists costs far more per entry.
  std::vector<const SymbolEntry*> entries;
  for (const auto& t : tables)
    for (const auto& e : *t)
      if (passes_filter(e)) entries.push_back(&e);
  auto grouped = [](const SymbolEntry& e) { return e.value != 0 && e.type != STT_NOTYPE; };
  std::vector<size_t> by_value;
  for (size_t i = 0; i < entries.size(); ++i)
    if (grouped(*entries[i])) by_value.push_back(i);
  std::stable_sort(by_value.begin(), by_value.end(),
                   [&](size_t a, size_t b) { return entries[a]->value < entries[b]->value; });
  // The preferred entries of every address, run after run; run_of[i] is the run of entry i.
  struct Run {
    size_t begin;     // in preferred
    bool repeats;     // more than one entry of the address stands for it
    bool holds_file;  // a file symbol is among its entries
  };
  std::vector<const SymbolEntry*> preferred;
  std::vector<Run> runs;
  std::vector<size_t> run_of(entries.size());
  for (size_t begin = 0, end; begin < by_value.size(); begin = end) {
    const uint64_t value = entries[by_value[begin]]->value;
    bool any_global = false;
    for (end = begin; end < by_value.size() && entries[by_value[end]]->value == value; ++end) {
      run_of[by_value[end]] = runs.size();
      any_global = any_global || entries[by_value[end]]->bind == STB_GLOBAL;
    }
    Run run{preferred.size(), end - begin > 1, false};
    for (size_t k = begin; k < end; ++k) {
      const SymbolEntry* e = entries[by_value[k]];
      if (any_global && e->bind != STB_GLOBAL) continue;
      preferred.push_back(e);
      run.holds_file = run.holds_file || e->type == STT_FILE;
    }
    runs.push_back(run);
  }
  runs.push_back({preferred.size(), false, false});
  // Every entry of an address stands for the address's preferred entries. A repeat changes
  // nothing for the table builder unless it comes under another file symbol (which names
  // the file of a record), so a run is given once per file symbol it meets, not once per
  // entry: k names at one address cost k entries, not k * k. A run holding a file symbol
  // changes the file for what follows itself and is given in full every time.
  std::unordered_map<std::string, uint32_t> file_ids;
  uint32_t file = 0;                        // 0: no file symbol yet
  std::unordered_set<uint64_t> runs_given;  // run << 32 | file
  auto push = [&](const SymbolEntry& e) {
    out.push_back(e);
    if (e.type == STT_FILE)
      file = file_ids.try_emplace(e.name, static_cast<uint32_t>(file_ids.size() + 1)).first->second;
  };
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!grouped(*entries[i])) {
      push(*entries[i]);
      continue;
    }
    const size_t r = run_of[i];
    if (runs[r].repeats && !runs[r].holds_file && !runs_given.insert(static_cast<uint64_t>(r) << 32 | file).second)
      continue;
    for (size_t k = runs[r].begin; k < runs[r + 1].begin; ++k) {
      const SymbolEntry* s = preferred[k];
      push(*s);
      auto it = dyn_syms.find(s->value);
      if (it == dyn_syms.end()) continue;
      for (const auto& versioned : it->second) {
        if (versioned == s->name) continue;
        SymbolEntry copy = *s;
        copy.name = versioned;
        push(copy);
      }
    }
  }
  return out;
}

uint64_t SymbolManager::_calculate_size(const std::vector<SymbolEntry>& symbols,
                                        const std::vector<size_t>& sorted_symbol_indices, int64_t idx,
                                        const support::ElfReader& elf_file,
                                        std::map<size_t, uint64_t>& calculate_size_cache) const {
  if (symbols.empty() || idx < 0) return 0;
  if (symbols.size() != sorted_symbol_indices.size()) {
    PELLAM_LOG_WARNING(logger(), "mismatch of symbols and sorted_symbol_indices lengths.");
    return 0;
  }
  const size_t uidx = static_cast<size_t>(idx);
  if (uidx >= symbols.size()) return 0;
  const Facts& f = *facts_;
  auto addr_of = [&](const SymbolEntry& s) { return effective_addr(s, f.machine, f.is_relocatable, f.section_bases); };
  const SymbolEntry& sym = symbols[uidx];
  const uint64_t sym_addr = addr_of(sym);
  if (!sized_by_neighbours(sym, sym_addr)) return sym.size;

  std::vector<size_t> positions;
  for (size_t p = 0; p < sorted_symbol_indices.size(); ++p)
    if (sorted_symbol_indices[p] == uidx) positions.push_back(p);
  if (positions.size() != 1) {
    std::string list = "[";
    for (size_t i = 0; i < positions.size(); ++i) list += (i ? ", " : "") + std::to_string(positions[i]);
    list += "]";
    PELLAM_LOG_WARNING(
        logger(), "corrupted sorted_symbol_indices list. for symbol idx: {}, sorted symbol indices: {} were found.",
        idx, list);
    return 0;
  }
  return size_from(symbols, sorted_symbol_indices, positions[0], std::nullopt, elf_file, calculate_size_cache);
}

uint64_t SymbolManager::size_from(const std::vector<SymbolEntry>& symbols,
                                  const std::vector<size_t>& sorted_symbol_indices, size_t pos,
                                  std::optional<size_t> covering, const support::ElfReader& elf_file,
                                  std::map<size_t, uint64_t>& calculate_size_cache) const {
  const Facts& f = *facts_;
  auto addr_of = [&](const SymbolEntry& s) { return effective_addr(s, f.machine, f.is_relocatable, f.section_bases); };
  const SymbolEntry& sym = symbols[sorted_symbol_indices[pos]];
  const uint64_t sym_addr = addr_of(sym);
  if (!sym.in_section()) return 0;

  auto cached = calculate_size_cache.find(sym.shndx);
  uint64_t section_end = 0;
  if (cached != calculate_size_cache.end()) {
    section_end = cached->second;
  } else {
    const support::ElfSection* sec = elf_file.section(sym.shndx);
    if (!sec)
      throw support::ElfError(elf_file.path() + ": symbol " + support::log_quote(sym.name) + " names section " +
                              std::to_string(sym.shndx) + ", beyond the section table");
    uint64_t base = sec->addr;
    if (f.is_relocatable) {
      auto it = f.section_bases.find(sym.shndx);
      if (it != f.section_bases.end()) base = it->second;
    }
    section_end = base + sec->size;
    calculate_size_cache.emplace(sym.shndx, section_end);
  }
  const uint64_t max_size = section_end > sym_addr ? section_end - sym_addr : 0;

  auto is_boundary = [](const SymbolEntry& s) {
    return s.type == STT_FUNC || s.bind == STB_GLOBAL || s.bind == STB_WEAK;
  };
  if (!covering) {
    for (size_t p = pos; p-- > 0;) {
      const SymbolEntry& s = symbols[sorted_symbol_indices[p]];
      if (!is_boundary(s) || s.type != STT_FUNC) continue;
      const uint64_t a = addr_of(s);
      if (a <= sym_addr && sym_addr < a + s.size) {
        covering = p;
        break;
      }
    }
  }
  if (covering && *covering != NO_POSITION) {
    const SymbolEntry& s = symbols[sorted_symbol_indices[*covering]];
    const uint64_t a = addr_of(s);
    PELLAM_LOG_DEBUG(logger(), "zero-sized symbol {} ({}) overlaps with symbol {} ({} - {})",
                     support::log_quote(sym.name), hex(sym_addr), support::log_quote(s.name), hex(a), hex(a + s.size));
    return 0;
  }
  for (size_t p = pos + 1; p < sorted_symbol_indices.size(); ++p) {
    const SymbolEntry& s = symbols[sorted_symbol_indices[p]];
    const uint64_t next = addr_of(s);
    if (next <= sym_addr) continue;
    if (s.type == STT_OBJECT) return std::min(next - sym_addr, max_size);
    if (!is_boundary(s)) continue;
    if (s.is_absolute()) continue;
    const uint64_t size = std::min(next - sym_addr, max_size);
    PELLAM_LOG_INFO(logger(), "assigning calculated size {} to symbol {}", size, support::log_quote(sym.name));
    return size;
  }
  // Nothing after it ends the function: it runs to the end of its section.
  if (max_size > 0)
    PELLAM_LOG_INFO(logger(), "assigning calculated size {} to symbol {}", max_size, support::log_quote(sym.name));
  return max_size;
}

// ---------------------------------------------------------------------------------------
// Primary symbols, aliases and PLT stubs

// One symbol table's way into the manager's records, as steps that each read what the
// steps before them left. The table building uses it once per table it is given.
class SymbolManager::TablePass {
 public:
  TablePass(SymbolManager& manager, const support::ElfReader& elf_file)
      : sm_(manager), f_(*manager.facts_), elf_file_(elf_file) {}

  // PLT stubs, keyed by the name of the dynamic symbol each one calls (a later stub wins).
  void collect_plt_stubs() {
    for (const auto& entry : rudvin::get_dyn_elf_symbols(elf_file_, f_.cs_arch, f_.cs_mode, logger()))
      plt_stub_entries_.insert_or_assign(entry.symbol.name, Stub{entry.addr, entry.size});
  }

  // ARM mapping symbols mark code and data runs, not functions; a common symbol of an
  // object file has no place yet.
  void drop_mapping_and_common_symbols(const std::vector<SymbolEntry>& symbols_in) {
    const bool arm_family = f_.architecture == Architecture::ARM || f_.architecture == Architecture::AARCH64 ||
                            f_.architecture == Architecture::ARM_CORTEXM;
    symbols_.reserve(symbols_in.size());
    for (const auto& s : symbols_in) {
      if (arm_family && std::any_of(ALL_ARM_MARKERS.begin(), ALL_ARM_MARKERS.end(),
                                    [&](ArmMarkers m) { return s.name == arm_marker_value(m); }))
        continue;
      if (f_.is_relocatable && s.is_common()) continue;
      symbols_.push_back(s);
    }
  }

  // Code named only by a symbol without a type (an assembly routine without .type, a start
  // routine in top-level assembly) is a function where the entry or a direct call reaches it;
  // a label that nothing calls, or a linker's mark of where a section ends, stays a label.
  void type_called_code() {
    if (f_.is_relocatable) return;
    const bool thumb = f_.machine == "EM_ARM";
    auto code_address = [&](uint64_t v) { return thumb ? v & ~uint64_t{1} : v; };
    std::unordered_map<uint64_t, std::vector<size_t>> untyped;  // address -> its symbols
    for (size_t i = 0; i < symbols_.size(); ++i) {
      const SymbolEntry& s = symbols_[i];
      if (s.type != STT_NOTYPE || s.name.empty() || s.name[0] == '$' || s.name.starts_with(".L") || !s.in_section())
        continue;
      const support::ElfSection* sec = elf_file_.section(s.shndx);
      if (sec && (sec->flags & SHF_EXECINSTR)) untyped[code_address(s.value)].push_back(i);
    }
    if (untyped.empty()) return;
    std::unordered_set<uint64_t> reached = {code_address(elf_file_.entry())};
    each_call_target(elf_file_, f_.architecture, [&](uint64_t t) {
      if (untyped.count(t)) reached.insert(t);
    });
    for (const auto& [a, indices] : untyped) {
      if (!reached.count(a)) continue;
      for (size_t i : indices) {
        PELLAM_LOG_DEBUG(logger(), "symbol {} without a type names called code: a function",
                         support::log_quote(symbols_[i].name));
        symbols_[i].type = STT_FUNC;
      }
    }
  }

  // A stable address order, which the sizing of zero-size functions walks.
  void sort_by_address() {
    sorted_symbol_indices_.resize(symbols_.size());
    std::vector<uint64_t> sort_keys(symbols_.size());
    for (size_t i = 0; i < symbols_.size(); ++i) {
      sorted_symbol_indices_[i] = i;
      sort_keys[i] = f_.is_relocatable ? addr_of(symbols_[i]) : symbols_[i].value;
    }
    std::stable_sort(sorted_symbol_indices_.begin(), sorted_symbol_indices_.end(),
                     [&](size_t a, size_t b) { return sort_keys[a] < sort_keys[b]; });
    position_.resize(symbols_.size());
    for (size_t p = 0; p < sorted_symbol_indices_.size(); ++p) position_[sorted_symbol_indices_[p]] = p;
    find_covering_functions(sort_keys);
  }

  // One name per address is its primary one, the others become its aliases: the first
  // function or object with a size, else the first function, else the first of them.
  void choose_primary_names() {
    struct Candidate {
      const std::string* name;
      uint64_t addr;
      uint64_t size;
      bool func;
    };
    std::vector<Candidate> funcs_and_objects;
    for (const auto& s : symbols_) {
      if (s.type != STT_FUNC && s.type != STT_OBJECT) continue;
      const uint64_t a = addr_of(s);
      if (names_nothing(s, a)) continue;
      if (f_.is_relocatable && s.shndx == SHN_UNDEF) continue;
      funcs_and_objects.push_back({&s.name, a, s.size, s.type == STT_FUNC});
    }
    primary_names_.reserve(funcs_and_objects.size());
    for (const auto& c : funcs_and_objects)
      if (!primary_names_.count(c.addr) && c.size != 0) primary_names_.emplace(c.addr, c.name);
    // Among sizeless names a function comes before a data marker at its address (crtbegin's
    // __EH_FRAME_BEGIN__ at _init), so the function is not lost as the marker's alias.
    for (const auto& c : funcs_and_objects)
      if (!primary_names_.count(c.addr) && c.func) primary_names_.emplace(c.addr, c.name);
    for (const auto& c : funcs_and_objects)
      if (!primary_names_.count(c.addr)) primary_names_.emplace(c.addr, c.name);
  }

  // A record for every function and object; an import takes the address and size of the
  // stub that calls it, or is left out when none does. Aliases are collected apart.
  void add_records() {
    std::optional<std::string> source;
    for (size_t idx = 0; idx < symbols_.size(); ++idx) {
      const SymbolEntry& s = symbols_[idx];
      uint64_t sym_addr = addr_of(s);
      uint64_t sym_size = s.size;
      if (s.type == STT_FILE) {
        source = support::file_name_of(s.name);
        continue;
      }
      const bool sym_is_import = is_import(s);
      // An import without a type (glibc's weak __gmon_start__) that a PLT stub calls is code
      // all the same: its stub is a function like any other import's.
      const bool untyped_import = s.type == STT_NOTYPE && sym_is_import;
      if (s.type != STT_FUNC && s.type != STT_OBJECT && !untyped_import) continue;
      bool sym_is_plt = false;
      if (sym_is_import) {
        auto stub = take_plt_stub(s.name);
        if (!stub) {
          if (untyped_import) continue;
          PELLAM_LOG_DEBUG(logger(), "unresolved external symbol: {}", support::log_quote(s.name));
          continue;
        }
        sym_addr = stub->addr;
        sym_size = stub->size;
        sym_is_plt = true;
      }
      if (!sym_is_plt && names_nothing(s, sym_addr)) continue;
      const bool sym_is_alias = is_alias_at(sym_addr, s.name);
      if (sym_size == 0 && !sym_is_alias) sym_size = calculate_size(idx);
      SymbolPtr record =
          add_symbol(sym_addr, sym_size, s.name, support::symbol_bind_name(s.bind),
                     untyped_import ? "STT_FUNC" : support::symbol_type_name(s.type), visibility_name(s.visibility),
                     source.value_or(""), sym_is_import, sym_is_plt, sym_is_alias);
      if (sym_is_alias && record && alias_records_.insert(record).second) aliases_by_addr_[sym_addr].push_back(record);
    }
  }

  // Address 0 of a linked image is a place only where a loaded section starts there (code in
  // a Cortex-M's ITCM): a symbol of such a section names it; any other at 0 names nothing (an
  // undefined weak symbol, an absolute zero).
  bool names_nothing(const SymbolEntry& s, uint64_t a) const {
    if (a != 0 || f_.is_relocatable) return false;
    const support::ElfSection* sec = s.in_section() ? elf_file_.section(s.shndx) : nullptr;
    return !sec || !(sec->flags & SHF_ALLOC) || sec->addr != 0 || sec->size == 0;
  }

  // The collected aliases go to the primary record of their address.
  void attach_aliases() {
    for (const auto& s : symbols_) {
      const uint64_t a = addr_of(s);
      if (is_alias_at(a, s.name)) continue;
      const std::vector<SymbolPtr>* collected = aliases_by_addr_.find(a);
      if (!collected) continue;
      SymbolPtr* held = sm_.elf_symbols.find(a);
      if (!held) {
        // The primary symbol of this address was dropped (an import without a stub, a
        // zero-size function): the first collected alias takes its place.
        const SymbolPtr& first = collected->front();
        PELLAM_LOG_DEBUG(logger(), "primary symbol {} at {} was dropped; {} takes its place",
                         support::log_quote(s.name), hex(a), support::log_quote(first->name));
        sm_.elf_symbols.insert_or_assign(a, first);
        held = sm_.elf_symbols.find(a);
      }
      SymbolPtr& record = *held;
      std::vector<SymbolPtr> new_aliases;
      for (const auto& m : *collected)
        if (m != record) new_aliases.push_back(m);
      const std::vector<SymbolPtr>& exs_aliases = record->aliases;
      if (exs_aliases.empty() || !same_records(exs_aliases, new_aliases)) {
        if (!exs_aliases.empty())
          PELLAM_LOG_WARNING(
              logger(), "Overwriting existing aliases: {} for symbol at address {}, with new aliases: {}",
              support::log_quote(quoted_names(exs_aliases)), hex(a), support::log_quote(quoted_names(new_aliases)));
        std::vector<SymbolPtr> kept;
        for (const auto& m : new_aliases)
          if (m->name != s.name && m->name != record->name) kept.push_back(m);
        record->aliases = std::move(kept);
      }
    }
  }

  // A stub no import claimed calls a function the file defines itself: that function
  // gets a "@plt" record at the stub too.
  void add_unclaimed_plt_records() {
    if (plt_stub_entries_.empty()) return;
    std::optional<std::string> source;
    for (size_t idx = 0; idx < symbols_.size(); ++idx) {
      const SymbolEntry& s = symbols_[idx];
      if (s.type == STT_FILE) {
        source = support::file_name_of(s.name);
        continue;
      }
      if (s.type != STT_FUNC || is_import(s)) continue;
      auto stub = take_plt_stub(s.name);
      if (!stub) continue;
      const uint64_t size = stub->size != 0 ? stub->size : calculate_size(idx);
      add_symbol(stub->addr, size, s.name, support::symbol_bind_name(s.bind), "STT_FUNC", visibility_name(s.visibility),
                 source.value_or(""), true, true, false);
    }
  }

 private:
  struct Stub {
    uint64_t addr = 0;
    uint64_t size = 0;
  };

  uint64_t addr_of(const SymbolEntry& s) const {
    return effective_addr(s, f_.machine, f_.is_relocatable, f_.section_bases);
  }

  static bool is_import(const SymbolEntry& s) {
    return s.shndx == SHN_UNDEF && (s.bind == STB_GLOBAL || s.bind == STB_WEAK);
  }

  bool is_alias_at(uint64_t a, const std::string& name) const {
    auto it = primary_names_.find(a);
    return it != primary_names_.end() && *it->second != name;
  }

  // _calculate_size, from the places and covering functions found once for all symbols.
  uint64_t calculate_size(size_t idx) {
    const SymbolEntry& s = symbols_[idx];
    if (!sized_by_neighbours(s, addr_of(s))) return s.size;
    const size_t pos = position_[idx];
    return sm_.size_from(symbols_, sorted_symbol_indices_, pos, covering_[pos], elf_file_, calculate_size_cache_);
  }

  // For each place in the address order, the nearest earlier function (with a size) whose
  // range holds the symbol there, as walking back from it finds. Addresses only grow along
  // the order (up to the Thumb bit a function's address drops), so a function that ends at
  // or below where the order has come can hold nothing later: one pass with a stack.
  void find_covering_functions(const std::vector<uint64_t>& sort_keys) {
    const bool thumb = f_.machine == "EM_ARM";
    covering_.assign(sorted_symbol_indices_.size(), NO_POSITION);
    std::vector<std::pair<size_t, uint64_t>> open;  // place and end of functions that may hold later symbols
    for (size_t p = 0; p < sorted_symbol_indices_.size(); ++p) {
      const size_t idx = sorted_symbol_indices_[p];
      const SymbolEntry& s = symbols_[idx];
      const uint64_t floor = thumb ? sort_keys[idx] & ~uint64_t{1} : sort_keys[idx];
      while (!open.empty() && open.back().second <= floor) open.pop_back();
      const uint64_t a = addr_of(s);
      for (auto it = open.rbegin(); it != open.rend(); ++it)
        if (a < it->second) {
          covering_[p] = it->first;
          break;
        }
      if (s.type == STT_FUNC && s.size > 0) open.emplace_back(p, addr_of(s) + s.size);
    }
  }

  // The stub of the first name with fewer version parts that has one; a stub is bound once.
  std::optional<Stub> take_plt_stub(const std::string& symbol_name) {
    for (const auto& candidate : get_matching_symbol_names(symbol_name)) {
      auto it = plt_stub_entries_.find(candidate);
      if (it == plt_stub_entries_.end()) continue;
      Stub stub = it->second;
      plt_stub_entries_.erase(it);
      return stub;
    }
    return std::nullopt;
  }

  // The record of one name; a primary one goes into the table (or, when the address is
  // already held, among the holder's aliases), an alias is only returned.
  SymbolPtr add_symbol(uint64_t sym_addr, uint64_t sym_size, const std::string& sym_name, const std::string& sym_bind,
                       const std::string& sym_type, const std::string& sym_visibility,
                       const std::string& associated_object, bool sym_is_import, bool sym_is_plt, bool sym_is_alias) {
    if (sym_size == 0) {
      PELLAM_LOG_DEBUG(logger(), "skipping zero-sized symbol {}", support::log_quote(sym_name));
      return nullptr;
    }
    std::string demangled = sm_.get_demangled_name(sym_name);
    utility::SimpleName simple = utility::extract_symbol_simple_name(demangled, sm_.is_rust);
    std::string name = sym_name;
    std::string short_name = std::move(simple.short_name);
    if (sym_is_plt) {
      name += PLT_SUFFIX;
      short_name += PLT_SUFFIX;
    }
    // Names are moved into the record: a name can be many megabytes long.
    auto record = std::make_shared<ELFSymbol>(std::move(name), std::move(short_name), std::move(demangled), sym_addr,
                                              sym_size, sym_bind, sym_type, sym_visibility, associated_object,
                                              std::move(simple.ns), false, sym_is_import, sm_.is_rust);
    if (sym_is_alias) return record;
    SymbolPtr* existing = sm_.elf_symbols.find(sym_addr);
    if (!existing) {
      sm_.elf_symbols.insert_or_assign(sym_addr, record);
      return record;
    }
    SymbolPtr& held = *existing;
    const std::string& added = record->name;
    const bool known = held->name == added || std::any_of(held->aliases.begin(), held->aliases.end(),
                                                          [&](const SymbolPtr& a) { return a->name == added; });
    if (!known) {
      if (f_.is_relocatable)
        PELLAM_LOG_WARNING(logger(), "synthetic address collision in relocatable file: {} and {} both at {}",
                           support::log_quote(held->name), support::log_quote(added), hex(sym_addr));
      PELLAM_LOG_INFO(logger(), "Found existing symbol: {} at address {}. Add symbol: {} as alias.",
                      support::log_quote(held->name), hex(sym_addr), support::log_quote(added));
      held->aliases.push_back(record);
    }
    return record;
  }

  SymbolManager& sm_;
  const Facts& f_;
  const support::ElfReader& elf_file_;
  std::unordered_map<std::string, Stub> plt_stub_entries_;
  std::vector<SymbolEntry> symbols_;
  std::vector<size_t> sorted_symbol_indices_;
  std::vector<size_t> position_;  // of each symbol in sorted_symbol_indices_
  std::vector<size_t> covering_;  // per place: see find_covering_functions
  std::unordered_set<SymbolPtr, RecordHash, SymbolPtrEqual> alias_records_;
  std::unordered_map<uint64_t, const std::string*> primary_names_;  // names held by symbols_
  std::map<size_t, uint64_t> calculate_size_cache_;
  support::InsertionOrderedMap<uint64_t, std::vector<SymbolPtr>> aliases_by_addr_;
};

void SymbolManager::_process_elf_symbols(const std::vector<SymbolEntry>& symbols, const support::ElfReader& elf_file) {
  TablePass pass(*this, elf_file);
  pass.collect_plt_stubs();
  pass.drop_mapping_and_common_symbols(symbols);
  pass.type_called_code();
  pass.sort_by_address();
  pass.choose_primary_names();
  pass.add_records();
  pass.attach_aliases();
  pass.add_unclaimed_plt_records();
}

// ---------------------------------------------------------------------------------------
// Post-processing

void SymbolManager::_post_process_elf_symbols() {
  auto rank = [](const ELFSymbol& s) {
    const bool plt = s.name.ends_with(PLT_SUFFIX);
    if (s.name.find("@@") != std::string::npos) return 0;
    if (s.name.find('@') != std::string::npos && !plt) return 1;
    if (!plt) return 2;
    if (s.bind == "STB_GLOBAL") return 3;
    if (s.bind == "STB_WEAK") return 4;
    if (s.bind == "STB_LOCAL") return 5;
    return 6;
  };
  std::vector<std::pair<uint64_t, SymbolPtr>> snapshot(elf_symbols.begin(), elf_symbols.end());
  for (const auto& [addr, record] : snapshot) {
    if (record->aliases.empty()) continue;
    std::vector<SymbolPtr> group{record};
    group.insert(group.end(), record->aliases.begin(), record->aliases.end());
    std::stable_sort(group.begin(), group.end(), [&](const SymbolPtr& a, const SymbolPtr& b) {
      const int ra = rank(*a), rb = rank(*b);
      if (ra != rb) return ra < rb;
      return a->name_id < b->name_id;
    });
    SymbolPtr new_parent = group.front();
    std::vector<SymbolPtr> new_aliases(group.begin() + 1, group.end());
    SymbolPtr new_alias;
    if (auto at = new_parent->name.find("@@"); at != std::string::npos) {
      std::string version = new_parent->name.substr(at + 2);
      if (auto next = version.find("@@"); next != std::string::npos) version.resize(next);
      const std::string needle = "@" + version;
      const bool alias_exists = std::any_of(new_aliases.begin(), new_aliases.end(), [&](const SymbolPtr& m) {
        return m->name.find(needle) != std::string::npos;
      });
      if (!alias_exists) {
        new_alias = std::make_shared<ELFSymbol>(*new_parent);
        new_alias->aliases.clear();
        new_alias->_replace_substr_in_names("@@", "@");
      }
    }
    std::vector<SymbolPtr> aliases;
    if (new_alias) aliases.push_back(new_alias);
    aliases.insert(aliases.end(), new_aliases.begin(), new_aliases.end());
    for (const auto& m : new_aliases) m->aliases.clear();
    new_parent->aliases = std::move(aliases);
    elf_symbols.insert_or_assign(addr, new_parent);
  }
}

// ---------------------------------------------------------------------------------------
// Names

bool SymbolManager::_is_operator_keyword(std::string_view text) { return is_operator_keyword(text); }

std::string SymbolManager::_strip_function_params(std::string_view demangled) {
  return strip_function_params(demangled);
}

std::string SymbolManager::get_demangled_name(const std::string& mangled_name, bool no_args) const {
  const bool prefixed = std::string_view(mangled_name).starts_with(GLOBAL_SUB_I);
  auto it = prefixed ? mangled_to_demangled.find(mangled_name.substr(GLOBAL_SUB_I.size()))
                     : mangled_to_demangled.find(mangled_name);
  if (it != mangled_to_demangled.end()) {
    const std::string& chosen = no_args ? it->second.second : it->second.first;
    return prefixed ? std::string(GLOBAL_SUB_I) + chosen : chosen;
  }
  PELLAM_LOG_DEBUG(logger(), "No demangled name found for: {}. Skipping demangling.", support::log_quote(mangled_name));
  return mangled_name;
}

std::string SymbolManager::get_prefixed_symbol_name(const std::string& symbol) const {
  if (symbol.size() > 4 && symbol.starts_with("sub_") && std::isxdigit(static_cast<unsigned char>(symbol[4])))
    return symbol_prefix + symbol;
  return symbol;
}

}  // namespace pellam::vorrel
