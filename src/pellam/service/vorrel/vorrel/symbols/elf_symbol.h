#pragma once
// ELFSymbol: the record of one symbol of the analysed ELF, shared by the symbol table,
// the analysis model, the writers and the diff. Records are shared (SymbolPtr) and only
// rewritten while the symbol table is built.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::vorrel {

// The key form of a Rust name: codegen-unit parts removed and, unless keep_hash, the
// legacy hash suffix; white space trimmed at both ends.
std::string normalize_rust_symbol(std::string_view symbol_name, bool keep_hash = false);

class ELFSymbol;
using SymbolPtr = std::shared_ptr<ELFSymbol>;

class ELFSymbol {
 public:
  // `visibility`: the ELF visibility name ("STV_HIDDEN", ...); nullopt for placeholders,
  // which carry no visibility at all (and differ from the empty text of generated records).
  ELFSymbol(std::string name, std::string short_name, std::string demangled_name_no_args, uint64_t addr, uint64_t size,
            std::string bind, std::string sym_type, std::optional<std::string> visibility,
            std::string associated_object, std::string namespace_, bool generated, bool is_import, bool is_rust);

  std::string name;
  uint64_t addr = 0;
  std::string key;
  uint64_t size = 0;
  std::string bind;
  std::string type;
  std::optional<std::string> visibility;
  std::string short_name;
  std::string associated_object;
  std::string namespace_;
  bool generated = false;
  bool is_import = false;
  std::string name_id;
  std::string demangled_name;
  std::vector<SymbolPtr> aliases;

  // The unique form of `name` for this record (file prefix for local symbols; Rust key form).
  std::string _uniquify_name(const std::string& name_in, bool is_rust, bool keep_hash = false) const;
  std::string _create_symbol_key() const;
  // Rewrites name, name_id, short_name and demangled_name when all four hold old_substr;
  // otherwise warns and changes nothing. `key` is never rewritten.
  void _replace_substr_in_names(std::string_view old_substr, std::string_view new_substr);

  // Equality over the fields in declaration order (aliases element-wise); is_import takes no part.
  bool operator==(const ELFSymbol& other) const;
  // Hash of "name_id addr size".
  size_t hash() const;
};

}  // namespace pellam::vorrel
