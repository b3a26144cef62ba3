#pragma once
// Symbol extractor: lists the function and variable symbols of ELF files with their section,
// size and bytes, moving a function that runs from a RAM copy to its image in ROM; prints
// them as a table (optionally disassembled), writes them as CSV, or hands each to a callback.
//
//   process_file("app.elf", true, true, "", /*silent=*/true, false,
//                [](uint64_t stored_addr, const Symbol& s) { if (s.addr != stored_addr) ...; });
//   process("elf_dir", true, true, "out_csv_dir");          // every ELF directly inside
//
// A symbol's bytes are a view into the file (or zeros for a NOBITS section): valid while its
// file is being processed; copy them to keep them. Errors raise std::runtime_error; writing to
// a closed pipe raises OutputClosed, which a program turns into exit status 0.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "pellam/service/vorrel/support/standard_output.h"

namespace pellam::support {
class ArgumentParser;
class ElfReader;
}  // namespace pellam::support

namespace pellam::garvul {

using Logger = std::shared_ptr<spdlog::logger>;

enum class SymbolType {
  NOTYPE = 0,
  OBJECT = 1,
  FUNC = 2,
  SECTION = 3,
  FILE = 4,
  COMMON = 5,
  TLS = 6,
  LOOS = 10,
  HIOS = 12,
  LOPROC = 13,
  SPARC_REGISTER = 13,
  HIPROC = 15,
  UNKNOWN = 20,
};
std::string symbol_type_name(SymbolType t);  // an alias prints as the member it aliases

enum class SymbolStatus { OK = 0, NO_SECTION = 1, BAD_SECTION = 2 };
std::string symbol_status_name(SymbolStatus s);

// Bytes of a section or a cut of them: a view into the file, or `zeros` zero bytes for a
// NOBITS section, which costs no memory until someone asks for the text.
struct Bytes {
  std::string_view view;
  uint64_t zeros = 0;
  bool is_zero = false;
  uint64_t size() const { return is_zero ? zeros : view.size(); }
  std::string str() const { return is_zero ? std::string(zeros, '\0') : std::string(view); }
  // Python bytes-slice semantics over [beg, end); negative bounds count from the end.
  Bytes slice(int64_t beg, int64_t end) const;
};

struct ElfSection {
  uint64_t beg = 0;
  int64_t end = 0;  // beg + size - 1: beg - 1 for an empty section
  uint64_t size = 0;
  std::string name;
  std::string type;  // "SHT_PROGBITS", "SHT_NOBITS", ...
  bool exec = false;
  Bytes data;
};

struct Symbol {
  uint64_t addr = 0;
  uint64_t size = 0;
  std::optional<Bytes> data;  // present exactly when status is OK
  SymbolType type = SymbolType::NOTYPE;
  std::string bind;  // "STB_LOCAL", "STB_GLOBAL", ...
  std::string name, name_short, name_long;
  std::string namespace_;
  SymbolStatus status = SymbolStatus::OK;
};

using Callback = std::function<void(uint64_t original_symbol_addr, const Symbol& symbol)>;

// Raised by print_line when standard output (or error) is gone; ends a program with status 0
// (support/standard_output.h: the programs' one rule).
using OutputClosed = support::StdoutClosed;

class SymbolHandler {
 public:
  virtual ~SymbolHandler() = default;
  virtual void handle(const Symbol& symbol) = 0;
  virtual void close() = 0;
};

// The fixed-width table on standard output, with disassembly when asked.
class StdSymbolHandler : public SymbolHandler {
 public:
  StdSymbolHandler(const support::ElfReader& elf, bool disasm = false);
  ~StdSymbolHandler() override;
  void handle(const Symbol& symbol) override;
  void close() override;
  void _dump_asm(uint64_t addr, uint64_t size, const Bytes& data);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The symbol CSV: <ELF file name>.csv in the output directory, rows for OK symbols.
class CSVSymbolHandler : public SymbolHandler {
 public:
  CSVSymbolHandler(const std::string& elf_path, const std::string& out_path);
  ~CSVSymbolHandler() override;
  void handle(const Symbol& symbol) override;
  void close() override;
  static std::string _get_output_file(const std::string& elf_path, const std::string& out_path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The walk's pieces.
bool _is_flag_set(uint64_t n, uint64_t flag);
std::vector<ElfSection> get_sections(const support::ElfReader& elf);
std::vector<std::pair<int, int>> _get_align_section_indices(const std::vector<ElfSection>& sections);
struct RemapResult {
  int sec_index;
  uint64_t addr;
  std::string error;
};
RemapResult _remap_symbol(const std::vector<ElfSection>& sections,
                          const std::vector<std::pair<int, int>>& align_section_indices, uint64_t symbol_addr,
                          SymbolType symbol_type);
SymbolType _get_symbol_type(const std::string& type_str);
void _process_elf(const support::ElfReader& elf, const std::string& filename, bool include_functions,
                  bool include_variables, const std::vector<SymbolHandler*>& symbol_handlers, const Callback& callback);

// Writes one line to stdout (stderr with is_error); OutputClosed when the write fails.
void print_line(const std::string& line = "", bool is_error = false);
// Redirects print_line's standard output (tests); nullptr restores stdout.
void set_output_stream(std::ostream* out);

void process_file(const std::string& filepath, bool include_functions = true, bool include_variables = true,
                  const std::string& output_symmap_dir = "", bool silent = false, bool disasm = false,
                  const Callback& callback = nullptr);
void process(const std::string& path, bool include_functions = true, bool include_variables = true,
             const std::string& output_symmap_dir = "", bool silent = false, bool disasm = false);

Logger logger();

// The program's command line.
std::unique_ptr<support::ArgumentParser> make_parser();

// The program "ELF Symbol Extractor": 0 on success or a closed pipe, 1 on an error, 2 on a
// usage error.
int run(int argc, char** argv);
int run(const std::vector<std::string>& args);  // args without the program name

}  // namespace pellam::garvul
