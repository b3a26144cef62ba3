/*
 * Builds and compares the records of single ELF symbols. The constructor stores the given fields
 * and derives two identities from them: key, from address and name, and name_id, the name made
 * unique by its object file and, for Rust, normalized. Later steps of the table builder may
 * rewrite name_id and the name variants, while key stays as first built. Equality and hash read
 * the current values, so a record must not be renamed while a hash container holds it.
 */
#include "pellam/service/vorrel/vorrel/symbols/elf_symbol.h"

#include <functional>

#include "pellam/service/vorrel/vorrel/core/constants.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/support/regex.h"

namespace pellam::vorrel {

using support::Regex;

namespace {
// The patterns are compiled on the first call and then reused, since normalizing runs for each
// Rust name; initialization of a function-local static is thread-safe.
const std::vector<Regex>& cgu_patterns() {
  static const std::vector<Regex> p = [] {
    std::vector<Regex> v;
    for (auto rx : RUST_CGU_RX) v.emplace_back(rx);
    return v;
  }();
  return p;
}
const std::vector<Regex>& hash_patterns() {
  static const std::vector<Regex> p = [] {
    std::vector<Regex> v;
    for (auto rx : RUST_HASH_RX) v.emplace_back(rx);
    return v;
  }();
  return p;
}

// Works left to right and does not look again at text it has put in: replacing "@@" by "@" turns
// "a@@@@b" into "a@@b". An empty from is returned early because it would match without advancing,
// and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos, std::string::npos);
  return out;
}
}  // namespace

// The hash patterns see the text that the codegen-unit patterns left. Trimming comes last, so
// white space laid bare by a removal goes too; a name of white space alone becomes empty.
std::string normalize_rust_symbol(std::string_view symbol_name, bool keep_hash) {
  std::string s(symbol_name);
  for (const auto& rx : cgu_patterns()) s = rx.replace_all(s, "");
  if (!keep_hash)
    for (const auto& rx : hash_patterns()) s = rx.replace_all(s, "");
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

ELFSymbol::ELFSymbol(std::string name_, std::string short_name_, std::string demangled_name_no_args, uint64_t addr_,
                     uint64_t size_, std::string bind_, std::string sym_type, std::optional<std::string> visibility_,
                     std::string associated_object_, std::string namespace_in, bool generated_, bool is_import_,
                     bool is_rust)
    : name(std::move(name_)), addr(addr_) {
  // Needs only name and addr, which the initializer list has already set. The parameter name_ is
  // moved from by then, so the body reads the member.
  key = _create_symbol_key();
  size = size_;
  bind = std::move(bind_);
  type = std::move(sym_type);
  visibility = std::move(visibility_);
  short_name = std::move(short_name_);
  associated_object = std::move(associated_object_);
  namespace_ = std::move(namespace_in);
  generated = generated_;
  is_import = is_import_;
  // Must follow the assignments of bind and associated_object, which _uniquify_name reads from the
  // record.
  name_id = _uniquify_name(name, is_rust);
  demangled_name = std::move(demangled_name_no_args);
}

// A local "init" from "util.c" becomes "util.c_init", while a global one stays "init". Rust
// normalization then runs on the joined text, prefix included.
std::string ELFSymbol::_uniquify_name(const std::string& name_in, bool is_rust, bool keep_hash) const {
  std::string unique =
      (!associated_object.empty() && bind == "STB_LOCAL") ? associated_object + "_" + name_in : name_in;
  if (is_rust) unique = normalize_rust_symbol(unique, keep_hash);
  return unique;
}

// The address is written in decimal, so a symbol at 0x1000 has a key starting with 4096. At
// address 0 the name alone is the key, and a nameless symbol has an empty key at any address.
std::string ELFSymbol::_create_symbol_key() const {
  if (name.empty()) return "";
  if (addr == 0) return name;
  return std::to_string(addr) + std::string(SYMBOL_KEY_SEPARATOR) + name;
}

void ELFSymbol::_replace_substr_in_names(std::string_view old_substr, std::string_view new_substr) {
  auto has = [&](const std::string& s) { return s.find(old_substr) != std::string::npos; };
  if (!(has(name) && has(name_id) && has(short_name) && has(demangled_name))) {
    PELLAM_LOG_WARNING(logger(), "Won't substitute non-common substr in symbol name variants");
    return;
  }
  // All four names were tested before this first write, so the variants change together or not at
  // all.
  name = replace_all(name, old_substr, new_substr);
  name_id = replace_all(name_id, old_substr, new_substr);
  short_name = replace_all(short_name, old_substr, new_substr);
  demangled_name = replace_all(demangled_name, old_substr, new_substr);
}

bool ELFSymbol::operator==(const ELFSymbol& o) const {
  if (!(name == o.name && addr == o.addr && key == o.key && size == o.size && bind == o.bind && type == o.type &&
        visibility == o.visibility && short_name == o.short_name && associated_object == o.associated_object &&
        namespace_ == o.namespace_ && generated == o.generated && name_id == o.name_id &&
        demangled_name == o.demangled_name && aliases.size() == o.aliases.size()))
    return false;
  for (size_t i = 0; i < aliases.size(); ++i) {
    const auto& a = aliases[i];
    const auto& b = o.aliases[i];
    // Covers one shared record as well as two null entries, and spares the deep comparison.
    if (a == b) continue;
    // The comparison descends into the aliases' own aliases, so alias links must not form a cycle.
    if (!a || !b || !(*a == *b)) return false;
  }
  return true;
}

size_t ELFSymbol::hash() const {
  // Combined without joining the texts: a name can be many megabytes long.
  size_t h = std::hash<std::string>{}(name_id);
  // The fields used here also take part in operator==, so equal records hash alike. Multiplying
  // after each step makes the order of addr and size count.
  for (uint64_t v : {addr, size}) h = (h ^ std::hash<uint64_t>{}(v)) * 0x9E3779B97F4A7C15ull;
  return h;
}

}  // namespace pellam::vorrel
