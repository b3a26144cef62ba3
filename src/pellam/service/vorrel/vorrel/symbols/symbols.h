#pragma once
// SymbolManager: the symbol table of one analysed ELF. The constructor reads the symbol
// tables (and those of a separate debug file), demangles every name in one batch, keeps
// one primary ELFSymbol per effective address with the other names there as its aliases,
// binds PLT stubs to the imports they call, sizes zero-size functions and, for a Rust
// build, decides the Rust keys. Afterwards the table is only read, except that
// share_rust_keys may re-key the Rust records of several managers before a diff.
//
// Names are kept as the symbol table's bytes throughout; they are never decoded.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"
#include "pellam/service/vorrel/vorrel/symbols/elf_symbol.h"
#include "pellam/service/vorrel/support/ordered_map.h"

namespace pellam::vorrel {

class ElfFileInfo;

// A symbol-table entry as the symbol table reads it (name, value, size, type, binding,
// visibility, section index).
using SymbolEntry = support::ElfSymbolEntry;

// Names under which a symbol may be found in a table keyed by names with fewer version
// parts: the name itself, then, while an "@" remains, the name cut before its last "@".
std::vector<std::string> get_matching_symbol_names(std::string_view symbol_name);

// Rust keys of a set of names: name -> key (the hashed form where the stripped key is
// shared by more than one hashed form or is in `also`, else the stripped key), and the
// stripped keys that collide among `names`.
std::pair<std::map<std::string, std::string>, std::set<std::string>> disambiguate_rust_names(
    const std::vector<std::string>& names, const std::set<std::string>& also = {});
// Sets name_id of every member from the keys of their unique names (with `externs`, the
// names the ELF uses but does not define, taking part in the collisions); returns the
// colliding stripped keys.
std::set<std::string> disambiguate_rust_name_ids(const std::vector<SymbolPtr>& members,
                                                 const std::set<std::string>& also = {},
                                                 const std::vector<std::string>& externs = {});

// Hashing for containers keyed by records. ELFSymbol::hash() follows name_id, which the
// Rust re-keying rewrites in place; a record hashed that way and held in a hash container
// would become unfindable. This hash covers only the address and the size, which never
// change once a record is built, and still agrees with record equality.
struct StableSymbolHash {
  size_t operator()(const ELFSymbol& s) const;
  size_t operator()(const SymbolPtr& s) const { return s ? (*this)(*s) : 0; }
};
// Record equality through shared pointers (same record, or equal records).
struct SymbolPtrEqual {
  bool operator()(const SymbolPtr& a, const SymbolPtr& b) const { return a == b || (a && b && *a == *b); }
};

class SymbolManager {
 public:
  // Builds the whole table. `elf` null: VorrelException BAD_INPUT_ERROR "invalid elf file
  // in symbol manager"; so is a symbol table the reader refuses or whose entries name a
  // section that does not exist. `elf_debug` may be null. `elffile_info` null: the facts
  // are those of a linked file of `elf`'s machine with no capstone set-up.
  // `caller_demangles`: the caller renders names itself, so a host without any working
  // demangler is logged at DEBUG rather than WARNING.
  SymbolManager(std::shared_ptr<support::ElfReader> elf, std::shared_ptr<support::ElfReader> elf_debug,
                std::string symbol_prefix, std::shared_ptr<const ElfFileInfo> elffile_info,
                bool caller_demangles = false);

  std::shared_ptr<support::ElfReader> elf;
  std::shared_ptr<support::ElfReader> elf_debug;
  std::string symbol_prefix;
  std::shared_ptr<const ElfFileInfo> elffile_info;
  // Effective address -> primary record, in the order the table was built.
  support::InsertionOrderedMap<uint64_t, SymbolPtr> elf_symbols;
  std::unordered_map<Mangled, std::pair<DemangledFull, DemangledNoArgs>> mangled_to_demangled;
  std::set<std::string> rust_undefined;
  bool is_rust = false;
  std::set<std::string> rust_hashed_keys;
  std::set<std::string> rust_keys_in_effect;

  // ---- Rust keys ----
  // Every primary record in table order, each followed by its aliases.
  std::vector<SymbolPtr> rust_members() const;
  // Re-keys every record (name_id) from its name; `also` adds keys that keep their hash.
  // Records are only reachable through elf_symbols (keyed by address) and alias lists, so
  // re-keying in place moves nothing that is hashed.
  void _rekey_rust(const std::set<std::string>& also = {});
  // Makes the Rust managers agree on which keys keep their hash (null entries are skipped).
  static void share_rust_keys(const std::vector<SymbolManager*>& managers);

  // ---- addresses and sizes ----
  // st_value, without the Thumb bit for EM_ARM functions, plus the section base in a
  // relocatable object.
  static uint64_t get_effective_addr(const SymbolEntry& symbol, const ElfFileInfo& elffile_info);
  // sh_addralign of the section, or 0 for an index outside the section table.
  uint64_t get_section_alignment(int64_t section_index) const;
  // The symbol-table entries of the ELF (every symbol table but ".dynsym"), with the
  // preferred entries per address of a linked file and their versioned copies.
  static std::vector<SymbolEntry> get_elf_symbols(const support::ElfReader& elf, bool is_relocatable = false);
  // Size to use for the zero-size symbol at idx (its own st_size when not applicable).
  uint64_t _calculate_size(const std::vector<SymbolEntry>& symbols, const std::vector<size_t>& sorted_symbol_indices,
                           int64_t idx, const support::ElfReader& elf,
                           std::map<size_t, uint64_t>& calculate_size_cache) const;

  // ---- table building ----
  void _process_elf_symbols(const std::vector<SymbolEntry>& symbols, const support::ElfReader& elf);
  void _post_process_elf_symbols();
  void separate_same_name_ids();

  // ---- names ----
  static bool _is_operator_keyword(std::string_view text);
  static std::string _strip_function_params(std::string_view demangled);
  // The demangled form (without parameters when no_args) or the name itself.
  std::string get_demangled_name(const std::string& mangled_name, bool no_args = true) const;
  // symbol_prefix + symbol for a generated name "sub_<hex>...", else symbol.
  std::string get_prefixed_symbol_name(const std::string& symbol) const;

 private:
  struct Facts;
  class TablePass;  // the steps of _process_elf_symbols
  static constexpr size_t NO_POSITION = SIZE_MAX;

  // _calculate_size for the symbol at place `pos` of the address order; `covering` is the
  // place of the function that holds it (NO_POSITION: none), or empty to walk back for it.
  uint64_t size_from(const std::vector<SymbolEntry>& symbols, const std::vector<size_t>& sorted_symbol_indices,
                     size_t pos, std::optional<size_t> covering, const support::ElfReader& elf,
                     std::map<size_t, uint64_t>& calculate_size_cache) const;
  std::shared_ptr<const Facts> facts_;
  bool caller_demangles_ = false;

  const ElfFileInfo& info() const;
  void demangle_batch(const std::vector<std::string>& names);
  void demangle_with_package(const std::vector<std::string>& names, bool rust);
};

}  // namespace pellam::vorrel
