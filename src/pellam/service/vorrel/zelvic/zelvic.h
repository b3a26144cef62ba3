#pragma once
// Symbol-table injection: writes a copy of a stripped ELF that carries a static symbol table
// again, taken from the debug ELF of the same link, a linker map or a symbol-map CSV.
//
//   bool ok = generate_with_debug_elf("app.elf", "app.debug.elf", "app.elf.full", logger);
//   bool ok = generate_with_map_file("app.elf", "app.map", "app.elf.full", logger);
//   bool ok = generate_with_sym_csv("app.elf", "app.symmap.csv", "app.elf.full", logger);
//
// The input is only read; every byte of it is kept in the output, which gains a section
// name table, ".strtab" and ".symtab" after the input's bytes and a new section header
// table. True exactly when this call wrote `out_file`. A stripped ELF that cannot be parsed,
// or has no sections, raises std::runtime_error; a failed write raises too.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <spdlog/spdlog.h>

#include "pellam/service/vorrel/esgrin/esgrin.h"

namespace pellam::support {
class ArgumentParser;
}

namespace pellam::zelvic {

using Logger = std::shared_ptr<spdlog::logger>;
using esgrin::SymbolEntry;

struct SectionData {
  std::string name;
  uint32_t type = 0;  // sh_type
  uint64_t addr = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string flags;  // letters from SectionFlags, "None" when there are none
  bool operator==(const SectionData&) const = default;
};

// Section-flag bit -> letter, in writing order.
extern const std::vector<std::pair<uint64_t, char>> SectionFlags;

// Section name -> data, in section-header order; a later section of the same name replaces
// the earlier one in its place. The null section is under "".
class SectionMap {
 public:
  void put(SectionData data);
  const SectionData* find(const std::string& name) const;
  const std::vector<SectionData>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }

 private:
  std::vector<SectionData> items_;
  std::unordered_map<std::string, size_t> index_;
};

// Entry points. `log` becomes the module logger (nullptr: the logger "zelvic").
bool generate_with_debug_elf(const std::string& elf_file, const std::string& debug_elf_file,
                             const std::string& out_file, Logger log = nullptr);
bool generate_with_map_file(const std::string& elf_file, const std::string& map_file, const std::string& out_file,
                            Logger log = nullptr);
bool generate_with_sym_csv(const std::string& elf_file, const std::string& csv_file, const std::string& out_file,
                           Logger log = nullptr);

// The symbols of a symbol-map CSV placed in the ELF's executable sections; empty (after an
// error line) when either file cannot be read. A wrong header raises std::runtime_error,
// a short record std::out_of_range, a bad number esgrin::NumberError.
std::vector<SymbolEntry> create_symbol_entries_from_sym_file_csv(const std::string& elf_file,
                                                                 const std::string& sym_file);

// The write steps of the entry points over a stripped ELF at `binary`: a symbol table made
// from `symbols` (sections: read_elf_sections of it), or the debug ELF's table. False, after a
// warning, when the output would replace an input or the input has a symbol table already.
bool update_elf_with_symbols(const std::vector<SymbolEntry>& symbols, const SectionMap& sections,
                             const std::string& binary, const std::string& updated_elf);
bool update_elf_with_debug_elf(const std::string& binary, const std::string& binary_debug,
                               const std::string& updated_elf);

// Helpers, exposed for tests and the Python module.
std::string parse_section_flags(uint64_t f);
SectionMap read_elf_sections(const std::string& elf_file);  // throws like the entry points
int get_section_index(const std::string& elf_file, const std::string& section_name);

Logger logger();
void set_logger(Logger log);

// The program's command line.
std::unique_ptr<support::ArgumentParser> make_parser();

// The program "ELF Generator": exit 0 after a generation call, 1 on a wrong choice of
// symbol source or an error, 2 on a usage error.
int run(int argc, char** argv);
int run(const std::vector<std::string>& args);  // args without the program name

}  // namespace pellam::zelvic
