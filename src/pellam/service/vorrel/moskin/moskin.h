#pragma once
// DWARF ELF Source Location Resolver.
//
// DWARFResolver reads the line programs of one ELF once, in its constructor, and then answers
// "which source file, line and column does this instruction address come from" by binary
// search. After construction it is read-only: any number of threads may call resolve() on one
// resolver without locks.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "pellam/service/vorrel/support/dwarf_file.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/logging.h"

namespace pellam::moskin {

inline constexpr const char* PROGRAM_NAME = "moskin";
inline constexpr uint32_t SUBPROGRAM_MAP_FORMAT = 1;

// The module logger "moskin"; its level is INFO from the first use on.
support::LoggerPtr logger();

// Half-open address span [first, second).
using Span = std::pair<uint64_t, uint64_t>;

// Where an address comes from: the source file, the address of the line row that answered,
// its line and column (0 when the program records none).
struct SourceLocation {
  std::string file;
  uint64_t row_address = 0;
  uint64_t line = 0;
  uint64_t column = 0;
  bool operator==(const SourceLocation&) const = default;
};

// A SourceLocation whose file is named by the resolver's own text, valid while the resolver
// lives; null `file` when the unit's table does not name `file_index`
// (SourceLocation names it "<unknown:N>").
struct SourceLocationRef {
  const std::string* file = nullptr;
  uint64_t file_index = 0;
  uint64_t row_address = 0;
  uint64_t line = 0;
  uint64_t column = 0;
};

// The payload of a subprogram-map cache file: names with their spans, and the names left out
// as ambiguous. nullopt when it does not decode or breaks a rule of the map (a name that is
// not UTF-8, an empty span, bytes left over).
struct SubprogramMap {
  std::vector<std::pair<std::string, Span>> names;
  std::vector<std::string> discarded;
};
std::optional<SubprogramMap> decode_subprogram_map(std::string_view payload);

// (ELF start, ELF end, DWARF low, DWARF high) of a function symbol and its subprogram.
struct ElfDwarfRange {
  uint64_t elf_start = 0, elf_end = 0, dwarf_low = 0, dwarf_high = 0;
  auto operator<=>(const ElfDwarfRange&) const = default;
};

struct ResolverOptions {
  // Local functions are keyed "<file>_<name>" on both sides of the symbol/subprogram match.
  bool prefix_local = false;
  // Leave compiler-made variants (foo.constprop.0, ...) out of the symbol match.
  bool skip_optimization_variants = true;
  // The spans whose source locations will be asked for; empty or absent means all code.
  std::optional<std::vector<Span>> scope_ranges;
  // Relocatable objects: where each section is placed (index or name -> base address).
  support::dwarf::SectionBases section_bases;
  // Root of the cache; the subprogram maps go to <root>/dwarf. Absent: the package's cache
  // directory for the ELF.
  std::optional<std::string> cache_dir;
  bool use_cache = true;
  // The xxh128 digest (hex) of the ELF file, when the caller has taken it already; it names
  // the cache file. Absent: the resolver digests the bytes it reads.
  std::optional<std::string> elf_digest;
  // The ELF whose symbol tables place the functions, when it is not the file the DWARF is
  // read from: a separate debug file without a symbol table serves the ELF that has one.
  std::shared_ptr<const support::ElfReader> symbols;
  // The ELF's name in the resolver's warnings, when the file it reads is a copy of the
  // user's (a run's staged copy, gone after the run). Absent: the path it reads.
  std::optional<std::string> file_name;
};

class DWARFResolver {
 public:
  // Never throws for a missing, unreadable or malformed file: it logs and answers none.
  DWARFResolver(const std::string& elf_path, std::string arch, ResolverOptions options = {});
  // Reads an ELF already in memory; the reader's path names the cache file when it is a
  // regular file.
  DWARFResolver(std::shared_ptr<const support::ElfReader> elf, std::string arch, ResolverOptions options = {});
  ~DWARFResolver();
  // Its look-up index points into its own tables.
  DWARFResolver(const DWARFResolver&) = delete;
  DWARFResolver& operator=(const DWARFResolver&) = delete;

  // The location of the address, or, when it has none, that of the same offset inside the
  // DWARF subprogram of the same-named ELF function symbol.
  std::optional<SourceLocation> resolve(uint64_t address) const;
  // The location from the line rows only.
  std::optional<SourceLocation> resolve_address(uint64_t address) const;
  // resolve() without copying the file's name: callers that meet each file many times.
  std::optional<SourceLocationRef> resolve_ref(uint64_t address) const;
  // Where the last of a run of look-ups found its rows. Addresses asked in ascending order
  // mostly fall in the same row or the next: each search tries those first. One per thread.
  struct Cursor {
    size_t gate = 0, row = 0;
  };
  // resolve_ref(address), searching from the cursor and leaving it where the rows were found.
  std::optional<SourceLocationRef> resolve_ref(uint64_t address, Cursor& cursor) const;
  // The DWARF address of an address inside an ELF function symbol whose subprogram sits
  // elsewhere; the innermost symbol span holding the address decides.
  std::optional<uint64_t> map_elf_to_dwarf(uint64_t address) const;
  bool should_skip_symbol_name(const std::string& name) const;
  // The base of an optimisation-variant name ("foo" for "foo.constprop.0"), else nullopt.
  static std::optional<std::string> optimization_base(const std::string& name);

  // State after construction (for callers that report on the build, and for tests).
  const std::string& elf_path() const { return elf_path_; }
  const std::string& arch() const { return arch_; }
  bool prefix_local() const { return opts_.prefix_local; }
  bool skips_optimization_variants() const { return opts_.skip_optimization_variants; }
  const std::vector<Span>& scope_ranges() const { return scope_ranges_; }
  const std::vector<Span>& addr_ranges() const { return addr_ranges_; }
  const std::vector<ElfDwarfRange>& elf_to_dwarf_ranges() const { return elf_to_dwarf_ranges_; }
  size_t line_entry_count() const { return line_entry_count_; }
  const std::map<uint64_t, std::map<uint64_t, std::string>>& cu_file_tables() const { return cu_file_tables_; }
  const std::unordered_map<std::string, Span>& dwarf_addresses() const { return dwarf_addresses_; }
  const std::set<std::string>& discarded_names() const { return discarded_names_; }
  const std::set<uint64_t>& skipped_cu_offsets() const { return skipped_cu_offsets_; }
  size_t cus_seen() const { return cus_seen_; }
  size_t cus_parsed() const { return cus_parsed_; }
  bool subprogram_map_cached() const { return subprogram_map_cached_; }
  bool supplementary_loaded() const { return supplementary_loaded_; }
  // Path of the subprogram-map cache file the build used, or "" when this ELF cannot be cached.
  const std::string& subprogram_map_file() const { return map_file_; }
  // The error that ended the build (logged as "Failed to initialize address resolver"); null
  // when the build went to its end or found nothing to read (no file, not an ELF). Running out
  // of memory is a support::OutOfMemory naming the file.
  std::exception_ptr failure() const { return failure_; }

 private:
  // The location from the line rows only, its file named by reference; the searches start
  // at the cursor, when there is one, and leave it where they end.
  std::optional<SourceLocationRef> address_ref(uint64_t address, Cursor* cursor = nullptr) const;
  // Called while the exception that ended the build is handled.
  void failed(const std::string& path);

  // Where a row's file is named, and its line and column when they do not fit a Row.
  struct Source {
    uint64_t cu_offset;
    uint64_t file;
    uint64_t line;
    uint64_t column;
  };
  // A large image has a million rows: the file and unit they share go to one Source, and
  // a line or column too wide for 32 bits (WIDE) is read from a Source of its own.
  struct Line {
    uint32_t line;
    uint32_t column;
    uint32_t source;  // index in sources_
  };
  struct Row {
    uint64_t address;
    Line at;
  };
  static constexpr uint32_t WIDE = UINT32_MAX;

  // The build: its passes and the state they share (build.cpp). It fills the tables below,
  // which nothing changes afterwards.
  class Builder;

  std::string elf_path_;  // "" for an unnamed in-memory image
  std::string arch_;
  ResolverOptions opts_;
  std::vector<Span> scope_ranges_;

  // Tables.
  std::vector<Row> rows_;  // stable-sorted by address; emptied once the indexes hold them
  std::vector<Source> sources_;
  size_t line_entry_count_ = 0;
  std::map<uint64_t, std::map<uint64_t, std::string>> cu_file_tables_;
  std::vector<Span> addr_ranges_;
  std::vector<ElfDwarfRange> elf_to_dwarf_ranges_;
  std::unordered_map<std::string, Span> dwarf_addresses_;
  std::set<std::string> discarded_names_;
  std::set<uint64_t> skipped_cu_offsets_;
  size_t cus_seen_ = 0;
  size_t cus_parsed_ = 0;
  bool subprogram_map_cached_ = false;
  bool finalized_ = false;  // the build went to its end
  std::exception_ptr failure_;
  std::string map_file_;
  bool supplementary_loaded_ = false;

  // Look-up indexes built once the tables are final.
  std::vector<uint64_t> row_addr_;  // distinct row addresses, ascending
  std::vector<Line> row_line_;      // the first row's at row_addr_[i]
  // Each source's file name in cu_file_tables_, null when its unit's table has none: a
  // look-up reads it here rather than searching the tables.
  std::vector<const std::string*> source_file_;
  std::vector<Span> gate_;            // union of addr_ranges_, disjoint and ascending
  std::vector<uint64_t> map_bounds_;  // elementary segments of the ELF symbol spans
  std::vector<int64_t> map_entry_;    // innermost entry of each segment, -1 for none
};

// The stand-alone checker.
void resolve_all_in_elf(const std::string& elf_path);
void resolve_all(const std::string& path);
void resolve_address(const std::string& elf_path, uint64_t address);
// Integer literal as Python's int(text, 0) reads it; nullopt when it is not one.
std::optional<uint64_t> parse_int_literal(const std::string& text);
int run(const std::vector<std::string>& args);  // args without the program name
int run(int argc, char** argv);

}  // namespace pellam::moskin
