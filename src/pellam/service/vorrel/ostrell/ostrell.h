// ROM and RAM memory report: the allocated sections of an ELF classified as code, read-only
// data, initialised data or zero-initialised data, ROM and RAM totals, the largest symbols,
// the use of each memory region a linker map declares, allocation sites on request, and the
// delta between two builds. Reports are ordered JSON.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/heap/heap.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/logging.h"

namespace pellam::ostrell {

using Json = nlohmann::ordered_json;

// The module logger ("pellam.service.vorrel.ostrell").
const support::LoggerPtr& logger();

// ---- Linker-map regions ------------------------------------------------------------------
struct Region {
  int64_t origin = 0;
  int64_t length = 0;
  std::string attrs;
  bool operator==(const Region&) const = default;
};
// Region names in the order of their first occurrence in the map.
using Regions = std::vector<std::pair<std::string, Region>>;

// Map lines keep their line ends ("\n" after universal-newline reading).
std::optional<Regions> parse_map_gcc(const std::vector<std::string>& lines);
std::optional<Regions> parse_map_iar(const std::vector<std::string>& lines);
std::optional<Regions> parse_map_keil(const std::vector<std::string>& lines);
std::optional<Regions> parse_map_ti(const std::vector<std::string>& lines);

// The regions of the first parser that finds any, or a warning entry {code, path, detail}:
// MAP_FILE_NOT_FOUND, MAP_FILE_UNREADABLE (also for a path that is not a regular file and for
// text that is not valid UTF-8) or MAP_FORMAT_UNRECOGNIZED.
struct MapResult {
  std::optional<Regions> regions;
  std::optional<Json> warning;
};
MapResult parse_map_memory_config(const std::string& map_path);

// ---- One ELF ------------------------------------------------------------------------------
// (type, region): ("code"|"rodata", "ROM"), ("data"|"bss", "RAM"), or nullopt when the section
// takes no memory at run time.
std::optional<std::pair<std::string, std::string>> classify_section(const support::ElfSection& sec);
std::string flags_to_string(uint64_t flags);

// Where an allocated section lies: its run-time address, and the address its initial image is
// loaded from (the same unless the link placed it elsewhere, as with > RAM AT> FLASH).
struct Placement {
  uint64_t address = 0;
  uint64_t load_address = 0;
  uint64_t size = 0;
  bool has_file_bytes = false;
};

// One entry of all_symbols: a global symbol under its name, a file-static one under its file's
// base name and its name joined by "_".
struct SymbolRecord {
  std::string key;
  uint64_t size = 0;
  std::string type, region, section_type;
};

struct ElfFacts {
  Json report;                        // elf_path, elf_type, architecture, sections, summary,
                                      // top_consumers (all_symbols is in `symbols`)
  std::vector<Placement> placements;  // one per entry of report["sections"]
  std::vector<SymbolRecord> symbols;  // keys unique, in the order first entered
};
ElfFacts elf_facts(const std::string& elf_path, int64_t top_n = 10);
// The per-ELF dictionary, all_symbols included.
Json ostrell_from_elf(const std::string& elf_path, int64_t top_n = 10);

// Bytes of the sections placed in [origin, origin + length), by run-time address and, for an
// initial image stored elsewhere, by load address (as ld --print-memory-usage counts).
int64_t region_use(int64_t origin, int64_t length, const std::vector<Placement>& placements);

// (part / whole) * 100 rounded to one decimal, ties to even on the binary value; 0.0 when
// whole is not above 0.
double one_decimal_pct(double part, double whole);

// ---- Heap section -------------------------------------------------------------------------
Json serialize_heap_report(const heap::HeapReport& report, int64_t top_callers_n = 5);
Json empty_heap_report(const std::optional<std::string>& error = std::nullopt);
Json empty_heap_delta(const std::optional<std::string>& error = std::nullopt);
Json heap_diff_json(const heap::HeapDiff& diff);

// ---- The report ---------------------------------------------------------------------------
struct Request {
  std::string elf_path;
  std::optional<std::string> comparing_elf_path;  // set: the delta, with this ELF as current
  std::optional<std::string> map_file;
  int64_t top_n = 10;
  bool with_heap = false;
  std::optional<heap::NameSet> allocators;  // nullopt: heap::default_allocators()
};
// Errors of reading either ELF propagate (support::FileNotFoundError, support::ElfError).
Json ostrell(const Request& request);

}  // namespace pellam::ostrell
