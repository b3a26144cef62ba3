// Heap allocation sites: direct calls to allocator and deallocator functions in AArch64 and
// Cortex-M code, with the literal size moved into the first argument register just before
// the call. Linked files are scanned by disassembling their function symbols, relocatable
// objects through the relocations of their code sections, listings from their text.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/python_errors.h"

namespace pellam::heap {

using NameSet = std::set<std::string, std::less<>>;

// How many instructions before a call are searched for its literal size.
inline constexpr int LOOKBACK_MAX = 4;

const NameSet& default_allocators();
const NameSet& free_like();          // counted as sites, never as bytes or dynamic sites
const NameSet& size_in_first_arg();  // the only callees whose size is looked for

// The module logger ("pellam.service.vorrel.heap").
const support::LoggerPtr& logger();

// A path that does not exist.
using support::FileNotFoundError;

struct AllocSite {
  std::string caller;
  std::string callee;
  std::optional<int64_t> size;  // the literal first argument, when one was found
  int64_t insn_index = -1;      // position of the call in the caller's instructions; -1 from objects
  bool operator==(const AllocSite&) const = default;
};

// Callers in the order the scan first met them, each with its sites in the order found.
class PerFunction {
 public:
  using Entry = std::pair<std::string, std::vector<AllocSite>>;
  std::vector<AllocSite>& sites_of(const std::string& caller);  // adds the caller when new
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
};

struct HeapTotals {
  int64_t alloc_sites = 0;
  int64_t static_bytes = 0;
  int64_t dynamic_sites = 0;
  std::vector<std::pair<std::string, int64_t>> by_callee;  // first-met order
};

struct HeapReport {
  PerFunction per_function;
  HeapTotals totals;
};

// The entry: relocatable objects take scan_heap_object, every other ELF scan_heap_elf. An
// empty or absent arch is read from the file; architectures other than "aarch64" and
// "cortexm" give the empty report. A missing path raises FileNotFoundError, a bad ELF ElfError.
HeapReport scan_heap(const std::string& path, const std::optional<std::string>& arch = std::nullopt,
                     const NameSet& allocators = default_allocators());
HeapReport scan_heap_object(const std::string& obj_path, const std::optional<std::string>& arch = std::nullopt,
                            const NameSet& allocators = default_allocators());
HeapReport scan_heap_elf(const std::string& elf_path, const std::optional<std::string>& arch = std::nullopt,
                         const NameSet& allocators = default_allocators());

bool is_relocatable(const std::string& elf_path);
std::string detect_arch(const std::string& elf_path);  // "aarch64", "cortexm" or ""

// Totals over the sites; takes the callers as they are.
HeapReport build_report(PerFunction per_function);

// The literal that one instruction text moves into x0/w0 (aarch64) or r0 (cortexm).
std::optional<int64_t> match_size_insn(std::string_view insn, std::string_view arch);
// "0x80", "-0x10", "128": base 16 with a 0x prefix, else base 10. Throws std::invalid_argument.
int64_t parse_imm(std::string_view token);

// Listing-text scan of one function: one instruction per line, mnemonic first.
std::string resolve_call_symbol(std::string_view insn, std::string_view arch);
std::optional<int64_t> extract_static_size(const std::vector<std::string>& insns, int64_t call_idx,
                                           std::string_view arch);
std::vector<AllocSite> scan_function_insns(const std::string& fn_name, const std::vector<std::string>& insns,
                                           std::string_view arch, const NameSet& allocators);

// The sites current adds to base and those it drops, keyed by (caller, callee, size).
struct SiteKey {
  std::string caller, callee;
  std::optional<int64_t> size;
};
struct HeapDiff {
  int64_t alloc_sites_before = 0, alloc_sites_after = 0;
  int64_t static_bytes_before = 0, static_bytes_after = 0;
  int64_t dynamic_count_before = 0, dynamic_count_after = 0;
  std::vector<SiteKey> added, removed;
};
HeapDiff diff_heap(const HeapReport& base, const HeapReport& current);

}  // namespace pellam::heap
