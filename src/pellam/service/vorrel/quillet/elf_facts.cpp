// What the stack depth run reads of the ELF itself: its machine, its function symbols, and
// its file-static functions, whose names the listing, the call graph and the caller's
// entries may give bare or by their unit-prefixed key.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/quillet/patterns.h"
#include "pellam/service/vorrel/quillet/report.h"
#include "pellam/service/vorrel/quillet/text_util.h"
#include "pellam/service/vorrel/support/arm_attributes.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/utility/utility.h"

namespace pellam::quillet {

namespace {
constexpr uint32_t SHT_SYMTAB = 2, SHT_DYNSYM = 11;
constexpr uint8_t STT_FUNC = 2, STT_FILE = 4, STB_LOCAL = 0;

// Visits the static and the dynamic symbol table in section order. A function listed in both is
// handed to f twice, so whatever f collects has to tolerate repeats.
template <typename F>
void for_each_symbol_table(const support::ElfReader& elf, F&& f) {
  for (const auto& s : elf.sections())
    if (s.type == SHT_SYMTAB || s.type == SHT_DYNSYM) f(elf.symbols(s));
}
}  // namespace

namespace {

// The copies SharedElf holds, by path, with the number of holders.
struct SharedElves {
  // Guards by_path and the counts in it; holders come and go on different threads.
  std::mutex mutex;
  // Keyed by the path exactly as given, so two spellings of one file are two entries. An entry
  // exists only while its count is above zero.
  std::map<std::string, std::pair<std::shared_ptr<const support::ElfReader>, int>> by_path;
};
SharedElves& shared_elves() {
  static SharedElves s;
  return s;
}

}  // namespace

// Registers this object as a holder of the ELF at path, opening it if nobody holds it yet. The
// file is opened between two short locks, so a slow read doesn't block other threads. A failed
// open is swallowed here: held_ stays false, and the next open_elf meets the error itself.
detail::SharedElf::SharedElf(const std::string& path) : path_(path) {
  SharedElves& s = shared_elves();
  {
    std::lock_guard lock(s.mutex);
    if (auto it = s.by_path.find(path); it != s.by_path.end()) {
      ++it->second.second;
      held_ = true;
      return;
    }
  }
  std::shared_ptr<const support::ElfReader> elf;
  try {
    elf = support::ElfReader::open(path);
  } catch (const std::exception&) {
    return;
  }
  std::lock_guard lock(s.mutex);
  auto& entry = s.by_path[path];
  // Another thread may have registered the same path since the first lock was released. Its copy
  // then stays and ours is dropped, so every holder shares one reader; two constructors racing
  // this way leave one copy with a count of 2.
  if (!entry.first) entry.first = std::move(elf);
  ++entry.second;
  held_ = true;
}

detail::SharedElf::~SharedElf() {
  // An object that never registered must not lower the count, or it would take away another
  // holder's share.
  if (!held_) return;
  SharedElves& s = shared_elves();
  std::lock_guard lock(s.mutex);
  auto it = s.by_path.find(path_);
  // Erasing drops only the map's reference; a reader already handed out by open_elf lives on until
  // its last shared_ptr goes.
  if (it != s.by_path.end() && --it->second.second == 0) s.by_path.erase(it);
}

// Gives the registered copy while some SharedElf holds this path, and otherwise opens a fresh one
// that is not registered. Without a holder, each reader function below therefore opens the file
// again.
std::shared_ptr<const support::ElfReader> detail::open_elf(const std::string& path) {
  {
    SharedElves& s = shared_elves();
    std::lock_guard lock(s.mutex);
    if (auto it = s.by_path.find(path); it != s.by_path.end()) return it->second.first;
  }
  return support::ElfReader::open(path);
}

std::string _detect_arch_from_elf(const std::string& elf_path) {
  {
    // Probed first so that a file that cannot be opened is reported as a FileError with the
    // system's reason, not as whatever the ELF reader throws.
    std::ifstream probe(elf_path, std::ios::binary);
    if (!probe) {
      // Saved at once, since later library calls may overwrite errno.
      int err = errno;
      throw FileError(err, elf_path, support::os_error_text(err, elf_path));
    }
  }
  auto elf = detail::open_elf(elf_path);
  std::string machine = elf->machine_name();
  if (machine == "EM_AARCH64") return ARCH_AARCH64;
  if (machine == "EM_ARM") return ARCH_CORTEXM;
  if (machine == "EM_TRICORE") return ARCH_TRICORE;
  // Any other machine comes back under its ELF name; analyze_quillet checks it against
  // SUPPORTED_ARCHS and puts it in the refusal message.
  return machine;
}

// Empty both when the ELF gives no CPU architecture attribute and when it cannot be read.
std::string _m_profile_timing(const std::string& elf_path) {
  try {
    auto elf = detail::open_elf(elf_path);
    if (auto a = support::arm_cpu_arch(*elf)) return std::string(support::m_profile_name(*a));
  } catch (const std::exception&) {
  }
  return {};
}

bool _is_rust(const std::string& elf_path) {
  try {
    auto elf = detail::open_elf(elf_path);
    return utility::is_rust_elf(*elf);
  } catch (const std::exception&) {
    // An unreadable ELF counts as not Rust, so callers carry on with the unit-prefixed keys.
    return false;
  }
}

FunctionSymbols _function_symbols(const std::string& elf_path) {
  FunctionSymbols out;
  try {
    auto elf = detail::open_elf(elf_path);
    for_each_symbol_table(*elf, [&](const std::vector<support::ElfSymbolEntry>& syms) {
      for (const auto& s : syms) {
        if (s.type != STT_FUNC || s.name.empty()) continue;
        // Bit 0 of an Arm function symbol marks Thumb code and is not part of the address: 0x8001
        // becomes 0x8000, which is what the listing's headers show.
        out.emplace_back(s.value & ~uint64_t{1}, s.name);
      }
    });
  } catch (const std::exception&) {
    // A failure midway discards what was already collected, so callers see the full list or
    // nothing.
    return {};
  }
  return out;
}

AddrToName _first_names(const FunctionSymbols& symbols) {
  AddrToName out;
  for (const auto& [addr, name] : symbols) out.emplace(addr, name);  // the first name met keeps the address
  return out;
}

AddrToName _load_func_addr_to_name(const std::string& elf_path) { return _first_names(_function_symbols(elf_path)); }

// Collects local functions with the unit they belong to, relying on the ELF convention that a file
// symbol precedes the local symbols of its unit. With unit "uart.c", a local "init" gets the key
// "uart.c_init". Repeats from a second symbol table are kept, and the users of the list fold them
// by place.
StbLocals _stb_local_functions(const std::string& elf_path) {
  StbLocals out;
  try {
    auto elf = detail::open_elf(elf_path);
    for_each_symbol_table(*elf, [&](const std::vector<support::ElfSymbolEntry>& syms) {
      std::string unit;  // never carries from one table to the next
      for (const auto& s : syms) {
        if (s.type == STT_FILE) {
          unit = support::file_name_of(s.name);
          continue;
        }
        if (s.type != STT_FUNC || s.name.empty()) continue;
        // Global functions need no unit prefix, and a local one met before any file symbol has no
        // unit to build a key from.
        if (s.bind != STB_LOCAL || unit.empty()) continue;
        uint64_t pc = s.value & ~uint64_t{1};
        // The place pairs section index with address, because in an unlinked object functions in
        // different sections can share an address.
        out.push_back(StbLocalFunction{pc, s.name, unit + "_" + s.name, {s.shndx, pc}});
      }
    });
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

// Finds bare names that stand for functions at two places or more, with the number of places under
// each key. If two units are both called "main.c" and have an "init" at 0x100 and 0x200, the
// result is init -> {main.c_init: 2}.
OrderedMap<OrderedMap<int64_t>> _ambiguous_locals(const StbLocals& functions) {
  // bare name -> place -> first key met there
  OrderedMap<std::vector<std::pair<std::pair<uint32_t, uint64_t>, std::string>>> places;
  for (const auto& f : functions) {
    auto& list = places[f.bare_name];
    bool known = false;
    for (const auto& p : list) known = known || p.first == f.where;
    // A place already listed is skipped, so one function present in both symbol tables does not
    // make its name ambiguous.
    if (!known) list.emplace_back(f.where, f.prefixed_name);
  }
  OrderedMap<OrderedMap<int64_t>> out;
  for (const auto& [bare, list] : places) {
    if (list.size() < 2) continue;
    auto& counts = out[bare];
    for (const auto& p : list) counts[p.second] += 1;
  }
  return out;
}

// Renames the listing's headers of same-named local functions to their unit-prefixed keys, so each
// becomes its own node. No value means the text needs no change, which spares the caller a copy.
std::optional<std::string> detail::split_twin_headers(std::string_view asm_text, const std::string& elf_path,
                                                      const StbLocals* symbols) {
  // Names headed at two addresses or more; most listings have none.
  // Lines end at line feeds alone here, so the stretches read them as the whole text does.
  std::vector<std::pair<std::string_view, uint64_t>> headed;
  const auto found = support::parallel_map(detail::line_stretches(asm_text), support::default_worker_count(),
                                           [](std::string_view part) { return detail::header_lines(part); });
  for (const auto& part : found)
    for (const auto& h : part)
      if (auto a = support::plain_u64(h.addr, 16)) headed.emplace_back(h.name, *a);
  // Sorting by name, then address, brings equal names together, so comparing neighbours finds
  // every name with two addresses: (init, 0x100) next to (init, 0x200) makes "init" a twin.
  std::sort(headed.begin(), headed.end());
  std::set<std::string> twins;
  for (size_t i = 1; i < headed.size(); ++i)
    if (headed[i].first == headed[i - 1].first && headed[i].second != headed[i - 1].second)
      twins.emplace(headed[i].first);
  // Tested before any symbol is read, so a listing without twins never costs a look into the ELF.
  if (twins.empty() || elf_path.empty()) return std::nullopt;
  StbLocals computed;
  if (!symbols) {
    computed = _stb_local_functions(elf_path);
    symbols = &computed;
  }
  std::map<std::pair<uint64_t, std::string>, std::string> keys;
  // The first key met for an address and name is kept. A global twin gets no key here, so its
  // header keeps the bare name.
  for (const auto& f : *symbols)
    if (twins.count(f.bare_name)) keys.emplace(std::make_pair(f.pc_address, f.bare_name), f.prefixed_name);
  if (keys.empty() || _is_rust(elf_path)) return std::nullopt;
  const auto& P = detail::patterns();
  return P.FUNC_HEADER_LINE.sub(asm_text, [&](const detail::Match& m) -> std::string {
    auto a = support::plain_u64(m.str(1), 16);
    if (a) {
      auto it = keys.find({*a, std::string(m.str(3))});
      // Only the name changes; the address and the gap after it are written back as they were:
      // "00000100 <init>:" becomes "00000100 <main.c_init>:".
      if (it != keys.end()) return std::string(m.str(1)) + std::string(m.str(2)) + "<" + it->second + ">:";
    }
    return std::string(m.str(0));
  });
}

std::string _split_twin_headers(const std::string& asm_text, const std::string& elf_path, const StbLocals* symbols) {
  std::optional<std::string> split = detail::split_twin_headers(asm_text, elf_path, symbols);
  return split ? std::move(*split) : asm_text;
}

// Pairs each bare name with its prefixed key. Bare names standing for several functions are left
// out, as a pair would tie them to just one of those functions.
Aliases _stb_local_aliases(const std::string& elf_path, const StbLocals* symbols) {
  StbLocals computed;
  if (!symbols) {
    computed = _stb_local_functions(elf_path);
    symbols = &computed;
  }
  Aliases pairs;
  for (const auto& f : *symbols) pairs.insert(f.bare_name, f.prefixed_name);
  std::map<std::pair<std::pair<uint32_t, uint64_t>, std::string>, std::string> first_key;
  std::vector<std::pair<std::string, std::string>> folded;
  for (const auto& f : *symbols) {
    auto [it, fresh] = first_key.emplace(std::make_pair(f.where, f.bare_name), f.prefixed_name);
    // One function at one place may appear under the keys of two units; the later key becomes an
    // alias of the first.
    if (!fresh && it->second != f.prefixed_name) folded.emplace_back(f.prefixed_name, it->second);
  }
  auto ambiguous = _ambiguous_locals(*symbols);
  // Settled before _is_rust, so the ELF is consulted only when the answer could differ.
  if (ambiguous.empty() && folded.empty()) return pairs;
  if (_is_rust(elf_path)) return pairs;
  Aliases out;
  for (const auto& [bare, key] : pairs)
    if (!ambiguous.contains(bare)) out.insert_or_assign(bare, key);
  for (const auto& [copy, kept] : folded) out.insert(copy, kept);
  return out;
}

// Makes both names of each pair usable: the one lacking a frame or a callee list gets a copy of
// the other's, in frame_sizes and call_graph themselves. Returns alias -> node for names that had
// no callee list of their own. With a frame of 16 only under "init", "uart.c_init" also gets 16
// and maps to "init". Pairs are taken in order, so a later one sees what earlier ones added.
Aliases _apply_stb_local_aliases(const Aliases& aliases, FrameSizes& frame_sizes, CallGraph& call_graph,
                                 const IndirectWarnings* all_indirect_warnings, Aliases* indirect_owner) {
  Aliases result;
  // Dereferences both optional pointers, so it may be called only under the check below that
  // neither is null.
  auto owner_of = [&](const std::string& name) -> std::optional<std::string> {
    if (all_indirect_warnings->contains(name)) return name;
    if (const auto* o = indirect_owner->find(name)) return *o;
    return std::nullopt;
  };
  for (const auto& [x, y] : aliases) {
    // Read before anything is copied; after the frame copy below, both names would look like
    // nodes.
    bool x_node = frame_sizes.contains(x), y_node = frame_sizes.contains(y);
    if (x_node && y_node) continue;  // two functions, not two names of one
    if (all_indirect_warnings && indirect_owner) {
      auto ox = owner_of(x), oy = owner_of(y);
      if (ox && !oy)
        indirect_owner->insert(y, *ox);
      else if (oy && !ox)
        indirect_owner->insert(x, *oy);
    }
    const std::string& alias = x_node ? y : x;
    const std::string& node = x_node ? x : y;
    // Has to come before the callee lists are copied, since that copy gives the alias an entry in
    // call_graph.
    if (frame_sizes.contains(node) && !call_graph.contains(alias)) result.insert_or_assign(alias, node);
    if (const int64_t* fx = frame_sizes.find(x))
      frame_sizes.insert(y, *fx);
    else if (const int64_t* fy = frame_sizes.find(y))
      frame_sizes.insert(x, *fy);
    if (const auto* cx = call_graph.find(x)) {
      if (!call_graph.contains(y)) {
        // Copied out first because cx points into the very map the insertion is about to change.
        auto copy = *cx;
        call_graph.insert_or_assign(y, std::move(copy));
      }
    } else if (const auto* cy = call_graph.find(y)) {
      if (!call_graph.contains(x)) {
        auto copy = *cy;
        call_graph.insert_or_assign(x, std::move(copy));
      }
    }
  }
  return result;
}

// Lets a symbol the listing does not head be found through the header at its address, as when two
// names share one function. Names that already have a frame, a callee list or an alias are left
// alone.
void _add_address_aliases(const FunctionSymbols& symbols, const StbLocals* locals, const AddrToName& headers,
                          const FrameSizes& frame_sizes, const CallGraph& call_graph, Aliases& alias_of) {
  if (headers.empty()) return;
  // name -> the one address it names, or none where it names two
  std::unordered_map<std::string_view, std::optional<uint64_t>> at;
  // Keeps the order in which names were met, which the unordered map loses, so aliases are added
  // in a repeatable order. The views point into symbols and locals.
  std::vector<std::string_view> order;
  auto add = [&](uint64_t addr, std::string_view name) {
    auto [it, fresh] = at.try_emplace(name, addr);
    if (fresh)
      order.push_back(name);
    else if (it->second != addr)
      it->second.reset();
  };
  for (const auto& [addr, name] : symbols) add(addr, name);
  if (locals)
    for (const auto& f : *locals) {
      add(f.pc_address, f.bare_name);
      add(f.pc_address, f.prefixed_name);
    }
  for (std::string_view name : order) {
    const auto& addr = at[name];
    if (!addr) continue;
    auto header = headers.find(*addr);
    if (header == headers.end() || header->second == name) continue;
    const std::string key(name);
    if (frame_sizes.contains(key) || call_graph.contains(key) || alias_of.contains(key)) continue;
    alias_of.insert(key, header->second);
  }
}

// Puts a warning on report items whose bare name stands for several functions and has no frame of
// its own, listing the keys to use instead.
void _warn_ambiguous_entries(Report& output, const StbLocals& symbols, const FrameSizes& frame_sizes,
                             const std::string& elf_path) {
  if (!output.contains("stack_analysis") || !output["stack_analysis"].is_object()) return;
  Report& items = output["stack_analysis"];
  std::vector<std::pair<std::string, OrderedMap<int64_t>>> retained;
  for (const auto& [bare, counts] : _ambiguous_locals(symbols))
    if (items.contains(bare) && !frame_sizes.contains(bare)) retained.emplace_back(bare, counts);
  // The Rust test comes last, so the ELF is consulted only when there is something to warn about.
  if (retained.empty() || _is_rust(elf_path)) return;
  for (const auto& [bare, counts] : retained) {
    int64_t total = 0;
    bool shared = false;
    std::string listing;
    for (const auto& [key, n] : counts) {
      total += n;
      if (!listing.empty()) listing += ", ";
      // A key shared by several functions shows its count, as in "init names 3 functions
      // (a.c_init, b.c_init [2 of them, one node])".
      listing += n == 1 ? key : key + " [" + std::to_string(n) + " of them, one node]";
      shared = shared || n > 1;
    }
    std::string text = bare + " names " + std::to_string(total) + " functions (" + listing +
                       "): none of them is measured under it; name one by its key";
    if (shared) text += "; the functions under one key cannot be told apart";
    auto& warnings = items[bare]["warnings"];
    // Goes in front of the item's other warnings.
    warnings.insert(warnings.begin(), text);
  }
}

}  // namespace pellam::quillet
