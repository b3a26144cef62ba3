#pragma once
// TestImpactMapper: pairs release ELFs with test ELFs through the functions they share.
// Constructing one performs the whole mapping: it reads the configuration (a JSON object
// naming a directory of JUnit XML reports, one of test ELFs and one of release ELFs),
// keeps the test-ELF functions that come from the source files the reports name, and
// writes, for every release/test pair with common functions, their names to
// "symbol_impacts_test_map.json" in the current working directory.
//
//   TestImpactMapper mapper("mtts.json");   // VorrelException on bad input
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pellam/service/vorrel/support/ordered_map.h"

namespace pellam::vorrel {

// What one analysed ELF contributes: its functions' demangled names ("defined"), an
// always-empty "undefined" set, the source files of those functions and the names marked
// generated.
struct SymbolSets {
  std::set<std::string> defined;
  std::set<std::string> undefined;
  std::set<std::string> associated_objects;
  std::set<std::string> generated;
  bool operator==(const SymbolSets&) const = default;
};
// ELF base name -> its sets, in the order the ELF files were found (a later file of the
// same base name replaces the earlier one in place).
using SymbolSetMap = support::InsertionOrderedMap<std::string, SymbolSets>;

struct ElfRelation {
  std::string release_elf;
  std::string test_elf;
  std::vector<std::string> common_symbols;
  bool operator==(const ElfRelation&) const = default;
};

class TestImpactMapper {
 public:
  static constexpr const char* OUTPUT_FILE_NAME = "symbol_impacts_test_map.json";

  // Runs the whole mapping (see above).
  explicit TestImpactMapper(std::string mtts_config_path = "", std::string architecture = "",
                            bool show_progress = false, bool dump_cfg = false, const std::string& cfg_dir = "");

  std::string mtts_config_path;
  std::string architecture;
  bool show_progress = false;
  bool operator==(const TestImpactMapper&) const = default;

  // The configuration document; nullopt for a JSON null. VorrelException BAD_INPUT_ERROR
  // for invalid JSON, a missing or unreadable file; INTERNAL_ERROR for anything else.
  static std::optional<nlohmann::json> _load_mtts_config(const std::string& mtts_config_path = "");
  // The directory ("" is the working directory); BAD_INPUT_ERROR when missing or no directory.
  static std::filesystem::path validate_directory(const std::string& dir_path = "");
  // Regular files (links followed) under the directory at any depth, in path order.
  static std::vector<std::string> find_elf_files(const std::string& dir_path = "");
  static std::vector<std::string> find_xml_files(const std::string& dir_path = "");
  // File names (last path component) of the "file" attributes of every testcase inside a
  // testsuite. A testcase without the attribute is skipped with a warning; a report whose
  // testcases all lack it, or an unreadable or malformed report: VorrelException
  // INTERNAL_ERROR "parsing junit xml failed: ...".
  static std::set<std::string> parse_junit_xml(const std::string& file_path = "");

  // Analyses every ELF under the directory, one at a time; with a non-empty
  // test_source_files only functions whose source file is listed (or unknown) count.
  SymbolSetMap get_symbols_from_elfs(const std::string& elfs_location = "",
                                     const std::optional<std::set<std::string>>& test_source_files = std::nullopt,
                                     bool dump_cfg = false, const std::string& cfg_dir = "") const;
  // Release-major, test-minor relations of pairs with common names.
  static std::vector<ElfRelation> generate_symbol_impacts_test_map(const SymbolSetMap& test_symbols,
                                                                   const SymbolSetMap& release_symbols);
  // The output document: an indented JSON array, ASCII only, no final line end.
  static std::string to_json_text(const std::vector<ElfRelation>& relations);
  // Writes the document to the file through a temporary file and a rename.
  static void write_output(const std::vector<ElfRelation>& relations,
                           const std::filesystem::path& path = OUTPUT_FILE_NAME);

 private:
  struct NoRun {};
  TestImpactMapper(NoRun, std::string mtts_config_path, std::string architecture, bool show_progress);
  friend struct TestImpactMapperAccess;
};

// Builds a mapper without running the mapping (for callers that drive the steps).
struct TestImpactMapperAccess {
  static TestImpactMapper make(std::string mtts_config_path, std::string architecture, bool show_progress) {
    return TestImpactMapper(TestImpactMapper::NoRun{}, std::move(mtts_config_path), std::move(architecture),
                            show_progress);
  }
};

}  // namespace pellam::vorrel
