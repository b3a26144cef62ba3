/*
 * Answers address look-ups by searching the tables that the build left behind. An address must
 * fall in a span of gate_ and then takes the last line row at or below it; failing that,
 * resolve_ref moves it into the matching DWARF subprogram and searches once more. The searches
 * pass SourceLocationRef, which points at file names inside the resolver, and owned() copies the
 * result for callers that keep it. Names of optimisation variants are recognised here by their
 * text alone.
 */
#include "pellam/service/vorrel/moskin/moskin.h"

#include <algorithm>
#include <ranges>
#include <mutex>

namespace pellam::moskin {

// The level is set only once, so a level changed later is not put back by the next call.
support::LoggerPtr logger() {
  static std::once_flag once;
  std::call_once(once, [] { support::set_logger_level(PROGRAM_NAME, spdlog::level::info); });
  static support::LoggerPtr log = support::get_logger(PROGRAM_NAME);
  return log;
}

// The build (constructors and passes) is in build.cpp.
DWARFResolver::~DWARFResolver() = default;

// ---------------------------------------------------------------------------------------
// Look-ups

namespace {
std::optional<SourceLocation> owned(const std::optional<SourceLocationRef>& ref) {
  if (!ref) return std::nullopt;
  SourceLocation loc;
  loc.file = ref->file ? *ref->file : "<unknown:" + std::to_string(ref->file_index) + ">";
  loc.row_address = ref->row_address;
  loc.line = ref->line;
  loc.column = ref->column;
  return loc;
}
}  // namespace

namespace {
// The place of the last of `n` ascending starts at or below `address` plus one (0: none),
// trying `hint` and the place after it before a binary search.
template <class Start>
size_t places_at_or_below(size_t n, uint64_t address, size_t hint, const Start& start) {
  // With starts 10, 20, 30, address 25 and hint 1, start 20 fits below 25 and 30 lies above, so
  // the answer is 2. A hint past the end or too far off falls through to the binary search, so it
  // can cost time but not change the result.
  for (size_t i = hint; i < n && i < hint + 2; ++i)
    if (start(i) <= address && (i + 1 == n || address < start(i + 1))) return i + 1;
  const auto places = std::views::iota(size_t{0}, n);
  return static_cast<size_t>(std::ranges::upper_bound(places, address, {}, start) - places.begin());
}
}  // namespace

std::optional<SourceLocationRef> DWARFResolver::address_ref(uint64_t address, Cursor* cursor) const {
  if (!finalized_ || row_addr_.empty()) return std::nullopt;
  Cursor none;
  Cursor& at = cursor ? *cursor : none;
  const size_t g = places_at_or_below(gate_.size(), address, at.gate, [this](size_t i) { return gate_[i].first; });
  // Spans are half-open and disjoint, so only the last one starting at or below the address can
  // hold it. Without this test an address in a gap would get the row before the gap.
  if (g == 0 || address >= gate_[g - 1].second) return std::nullopt;
  at.gate = g - 1;
  const size_t r = places_at_or_below(row_addr_.size(), address, at.row, [this](size_t i) { return row_addr_[i]; });
  if (r == 0) return std::nullopt;
  const size_t i = r - 1;
  at.row = i;
  const Line& row = row_line_[i];
  const Source& source = sources_[row.source];
  SourceLocationRef loc;
  loc.file = source_file_[row.source];
  loc.file_index = source.file;
  loc.row_address = row_addr_[i];
  loc.line = row.line == WIDE ? source.line : row.line;
  loc.column = row.column == WIDE ? source.column : row.column;
  return loc;
}

std::optional<SourceLocation> DWARFResolver::resolve_address(uint64_t address) const {
  return owned(address_ref(address));
}

std::optional<uint64_t> DWARFResolver::map_elf_to_dwarf(uint64_t address) const {
  // The segment holding the address is the one before the first greater bound; an entry of -1
  // means no symbol covers it.
  auto it = std::upper_bound(map_bounds_.begin(), map_bounds_.end(), address);
  if (it == map_bounds_.begin()) return std::nullopt;
  int64_t e = map_entry_[static_cast<size_t>(it - map_bounds_.begin()) - 1];
  if (e < 0) return std::nullopt;
  const auto& r = elf_to_dwarf_ranges_[static_cast<size_t>(e)];
  // With elf_start 0x1000 and DWARF span 0x4000 to 0x4020, address 0x1010 maps to 0x4010, while
  // 0x1030 would give 0x4030 and is refused.
  uint64_t mapped = r.dwarf_low + (address - r.elf_start);
  if (mapped < r.dwarf_high) return mapped;
  return std::nullopt;
}

std::optional<SourceLocationRef> DWARFResolver::resolve_ref(uint64_t address) const {
  if (auto loc = address_ref(address)) return loc;
  auto mapped = map_elf_to_dwarf(address);
  // An unmoved address would only repeat the search that has just failed.
  if (mapped && *mapped != address) return address_ref(*mapped);
  return std::nullopt;
}

std::optional<SourceLocationRef> DWARFResolver::resolve_ref(uint64_t address, Cursor& cursor) const {
  if (auto loc = address_ref(address, &cursor)) return loc;
  // A mapped address lies elsewhere: searched without the cursor, which stays with the run.
  auto mapped = map_elf_to_dwarf(address);
  if (mapped && *mapped != address) return address_ref(*mapped);
  return std::nullopt;
}

std::optional<SourceLocation> DWARFResolver::resolve(uint64_t address) const { return owned(resolve_ref(address)); }

std::optional<std::string> DWARFResolver::optimization_base(const std::string& name) {
  static const char* kinds[] = {"constprop", "isra", "lto_priv",   "part",   "clone",        "__uniq", "cold",
                                "hot",       "llvm", "localalias", "omp_fn", "omp_outlined", "i",      "split"};
  size_t end = name.size();
  size_t d = end;
  while (d > 0 && name[d - 1] >= '0' && name[d - 1] <= '9') --d;
  if (d == end || d == 0 || name[d - 1] != '.') return std::nullopt;
  size_t kind_end = d - 1;
  // For "foo.constprop.0" kind_end is 13 and the search back from 12 finds the dot at 3, giving
  // kind "constprop" and base "foo". Only the last pair is taken off: "foo.isra.0.cold.1" gives
  // "foo.isra.0".
  size_t dot = name.rfind('.', kind_end == 0 ? 0 : kind_end - 1);
  if (dot == std::string::npos || kind_end == 0) return std::nullopt;
  std::string kind = name.substr(dot + 1, kind_end - dot - 1);
  bool known = false;
  for (const char* k : kinds)
    if (kind == k) known = true;
  if (!known || dot == 0) return std::nullopt;
  std::string base = name.substr(0, dot);
  if (base.find('\n') != std::string::npos) return std::nullopt;
  return base;
}

bool DWARFResolver::should_skip_symbol_name(const std::string& name) const {
  if (!opts_.skip_optimization_variants) return false;
  auto base = optimization_base(name);
  if (!base) return false;
  PELLAM_LOG_DEBUG(logger(), "optimized symbol base: {}", *base);
  return true;
}

}  // namespace pellam::moskin
