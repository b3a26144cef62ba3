#pragma once
// ElfFileInfo: the facts of one opened ELF that the analysis needs before any
// disassembly: architecture and capstone set-up, stripped/relocatable/PIC/fat-binary
// flags, base and entry address, load segments, executable sections, the section bases
// of a relocatable object, symbol counts and needed libraries. Computed once, at
// construction; afterwards read-only except for a confirming set_elf_architecture.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"

namespace pellam::vorrel {

// One executable section: [start, end] inclusive, and its bytes (a view into the ELF
// reader's copy of the file, valid while the reader lives).
struct ExecSection {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string_view data;
};

class ElfFileInfo {
 public:
  // `elf` null: BAD_INPUT_ERROR "invalid elf file". Other failures as set_elf_architecture;
  // a malformed file that the reader rejects while the facts are read: BAD_INPUT_ERROR
  // "invalid elf file". `provided_architecture` empty: none provided.
  ElfFileInfo(std::shared_ptr<support::ElfReader> elf, std::string elf_path, const std::string& provided_architecture);
  // Opens the file (a reader failure is BAD_INPUT_ERROR "invalid elf file") and builds the facts.
  static std::shared_ptr<ElfFileInfo> open(const std::string& elf_path, const std::string& provided_architecture = "");

  std::shared_ptr<support::ElfReader> elf;
  std::string path;
  std::string machine;  // "EM_AARCH64", "EM_ARM", ...
  std::optional<Architecture> architecture;
  bool is_stripped = false;
  uint64_t base_address = 0;
  uint64_t entry_address = 0;
  bool is_pic = false;
  bool is_fatbin = false;
  bool is_relocatable = false;
  bool is_64bit = false;
  int64_t program_header_count = 0;
  int64_t section_count = 0;
  int64_t function_count = 0;  // STT_FUNC in every symbol table (a symbol in two tables counts twice)
  int64_t variable_count = 0;  // STT_OBJECT likewise
  std::string dependencies;    // "lib1;lib2;" in dynamic-table order
  std::optional<int> cs_arch;
  std::optional<int> cs_mode;
  bool armv81m = false;       // Cortex-M code whose build attributes say Armv8.1-M (support/armv81m.h)
  bool thumb1_forms = false;  // Cortex-M code of a profile without table branches (support::lacks_table_branch)
  std::map<size_t, uint64_t> section_bases;                  // relocatable objects only: section index -> address
  std::vector<std::pair<uint64_t, uint64_t>> load_segments;  // PT_LOAD [vaddr, vaddr + memsz)
  std::vector<ExecSection> exec_sections;

  static bool is_valid_elf(const support::ElfReader* elf);
  // Derives architecture, cs_arch and cs_mode from `machine`; a provided name (any case)
  // only confirms it. A call that fails leaves the record unchanged.
  void set_elf_architecture(const std::string& provided_architecture = "");
  uint64_t get_elf_base_address() const;
  std::vector<std::pair<uint64_t, uint64_t>> get_load_segments() const;
  static int _get_tricore_mode(const support::ElfReader& elf);

  std::vector<ExecSection> get_exec_sections() const;
  // Initialised, loaded, non-executable data (read-only data only when is_readonly).
  static bool is_data_section(const support::ElfSection* sec, bool is_readonly = false);
  // Runs of at least min_length printable bytes of the data sections, by address.
  std::map<uint64_t, std::string> extract_strings(size_t min_length = 4) const;

  // Where a section's bytes are taken to lie: its base in a relocatable object, else sh_addr.
  uint64_t section_address(const support::ElfSection& sec) const;

 private:
  void layout_relocatable_sections();
  void warn_functions_without_bytes() const;
  void count_symbols_and_dependencies();
};

// Whether the ELF at `path` is a CUDA host binary with fat binaries, and its needed
// libraries. Looks for a ".nv_fatbin" section first (none: no fat binary and no tool is
// started); only then runs the CUDA object-dump tool ($CUDA_TOOL_OBJDUMP at the time of
// the call, else
// "cuobjdump" on the search path) with "-all" and the absolute local path. A missing or
// failing tool means no fat binary (logged at debug level). Never throws.
std::pair<bool, std::vector<std::string>> is_cuda_fatbin(const std::string& path);
// The same, for an ELF already open.
std::pair<bool, std::vector<std::string>> is_cuda_fatbin(const support::ElfReader& elf, const std::string& path);

}  // namespace pellam::vorrel
