#pragma once
// DWARF info reader: the line entries and the functions of one ELF as two flat, sorted
// tables, read without a cache and without a scope, and the look-up over them.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/logging.h"

namespace pellam::ambrel {

inline constexpr const char* PROGRAM_NAME = "ambrel";

// The module logger "ambrel"; its level is INFO from the first use on.
support::LoggerPtr logger();

struct LineEntry {
  uint64_t address = 0;
  std::string filename;
  uint64_t line_number = 0;
  uint64_t column_number = 0;
  bool operator==(const LineEntry&) const = default;
};

struct FunctionInfo {
  std::string name;
  uint64_t beg = 0;
  uint64_t end = 0;
  bool operator==(const FunctionInfo&) const = default;
};

class DWARFReader {
 public:
  explicit DWARFReader(std::string filename) : filename_(std::move(filename)) {}
  const std::string& filename() const { return filename_; }
  // Loaded on first use, each with its own reading of the file; empty when the file cannot
  // be read. Not safe to call from two threads at once.
  const std::vector<LineEntry>& get_line_entries();
  const std::vector<FunctionInfo>& get_functions();
  static bool has_dwarf_info(const std::string& filename);

  // Opens the file and hands its DWARF to the callback; false when the file is missing,
  // no ELF, without DWARF or malformed (warned unless silent).
  class DwarfInfo;
  static bool initialize(const std::string& filename, const std::function<void(const DwarfInfo&)>& callback,
                         bool silent = false);
  static std::vector<LineEntry> load_line_entries(const DwarfInfo& dwarf_info, const std::string& elf_path);
  static std::vector<FunctionInfo> load_functions(const DwarfInfo& dwarf_info);

 private:
  std::string filename_;
  std::optional<std::vector<LineEntry>> line_entries_;
  std::optional<std::vector<FunctionInfo>> functions_;
};

// The function whose [beg, end) holds the address and its position, by bisection over
// functions sorted by beg; (nullptr, nullopt) when none does.
std::pair<const FunctionInfo*, std::optional<size_t>> find_function_for_address(
    uint64_t address, const std::vector<FunctionInfo>& functions);

// Function position -> ascending positions of its line entries: narrows find_line_entry's search.
using FunctionEntryMap = std::map<size_t, std::vector<size_t>>;

// The line entry in force at the address (the last at or below it), searched among the
// entries of the function holding the address when functions are given.
const LineEntry* find_line_entry(uint64_t address, const std::vector<LineEntry>& entries,
                                 const std::vector<FunctionInfo>* functions = nullptr,
                                 const FunctionEntryMap* function_entry_map = nullptr);

}  // namespace pellam::ambrel
