#pragma once
// Linker-map reader: the image summary, module summary and global-symbol list of a map file
// become three lists of records.
//
//   std::optional<MapContent> map = process("app.map", logger);   // nullopt: map refused
//   for (const SymbolEntry& s : map->sym_items) ...
//
// A refused map is reported through the logger and gives nullopt. A number that is not a
// number of its base, or does not fit in 64 bits unsigned, raises NumberError.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace pellam::support {
class ArgumentParser;
}

namespace pellam::esgrin {

using Logger = std::shared_ptr<spdlog::logger>;

enum class MapSection { IMAGE_SUMMARY = 1, MODULE_SUMMARY = 2, GLOBAL_SYMBOLS = 3 };

struct ImageEntry {
  std::string section;
  uint64_t base = 0;
  uint64_t size = 0;
  uint64_t offs = 0;
  bool operator==(const ImageEntry&) const = default;
};

struct ModuleEntry {
  uint64_t origin = 0;
  uint64_t size = 0;
  std::string section;
  std::string module;
  bool operator==(const ModuleEntry&) const = default;
};

// One global symbol; also the record the symbol-table generator writes into an ELF.
struct SymbolEntry {
  std::string section;  // "" when the map line names none
  uint64_t origin = 0;
  uint64_t size = 0;
  std::string name;
  bool operator==(const SymbolEntry&) const = default;
};

struct MapContent {
  std::vector<ImageEntry> img_items;
  std::vector<ModuleEntry> mod_items;
  std::vector<SymbolEntry> sym_items;
};

// A number token that is not a number of its base or lies outside 0 .. 2^64-1. The text
// follows the host's conversion error ("invalid literal for int() with base 16: 'zz'").
struct NumberError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Python int(text, base) for base 10 or 16 (sign, "0x" prefix for 16, single underscores
// between digits), limited to what an address can hold.
uint64_t parse_number(const std::string& text, int base);

// Reads the map. `log` becomes the module logger (nullptr: the logger "esgrin").
std::optional<MapContent> process(const std::string& map_file_path, Logger log = nullptr);

// Entry parsers over one line's tokens; nullopt after an error message.
std::optional<ImageEntry> parse_image_entry(const std::vector<std::string>& tokens);
std::optional<ModuleEntry> parse_module_entry(const std::vector<std::string>& tokens);
std::optional<SymbolEntry> parse_symbol_entry(const std::vector<std::string>& tokens);

// The module logger (the last one given to process).
Logger logger();
void set_logger(Logger log);

// The program's command line.
std::unique_ptr<support::ArgumentParser> make_parser();

// The program: esgrin [-l LEVEL] filename. Exit status 0, 1 when the map gave nothing or
// reading failed, 2 on a usage error.
int run(int argc, char** argv);
int run(const std::vector<std::string>& args);  // args without the program name

}  // namespace pellam::esgrin
