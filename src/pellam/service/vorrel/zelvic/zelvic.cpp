/*
 * Adds a symbol table to a stripped ELF, taking the symbols from a debug ELF, a map file or a CSV
 * file. Each generate function parses the stripped file, gathers symbols from its source, checks
 * that the output is allowed, and only then builds and writes the new bytes. Map and CSV symbols
 * share one path that creates global symbols from entries, while debug symbols are copied with
 * their section numbers translated. Messages go through a shared logger that the generate
 * functions set first. The command line at the end picks one source and turns a false result into
 * exit status 1.
 */
#include "pellam/service/vorrel/zelvic/zelvic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/program.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/zelvic/elf_image.h"

namespace pellam::zelvic {

using detail::ElfImage;
using detail::ImageError;
using detail::Shdr;
using detail::Sym;

// The order here fixes the order of letters in parse_section_flags, and other code tests the
// resulting string for 'X'.
const std::vector<std::pair<uint64_t, char>> SectionFlags = {
    {1, 'W'}, {2, 'A'}, {4, 'X'}, {16, 'M'}, {32, 'S'}, {64, 'I'}, {128, 'L'}, {256, 'O'}, {512, 'G'}, {1024, 'T'},
};

namespace {

// Shared by all functions here through logger() and replaced by set_logger, so a logger given to
// one generate call stays in use for later calls.
support::LoggerHolder g_logger("zelvic");

constexpr uint8_t STB_LOCAL = 0, STB_GLOBAL = 1;
constexpr uint8_t STT_OBJECT = 1, STT_FUNC = 2;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint16_t SHN_UNDEF = 0, SHN_LORESERVE = 0xff00, SHN_ABS = 0xfff1;

// The image, or the reason it cannot be read ("PATH: not an ELF file", "PATH: section header
// table lies outside the file", ...), which names the file.
ElfImage parse_or_raise(const std::string& elf_file) {
  try {
    return ElfImage::load(elf_file);
  } catch (const ImageError& e) {
    // Rethrown as a plain runtime_error: the message stays, but handlers for ImageError no longer
    // match it.
    throw std::runtime_error(e.what());
  } catch (const std::system_error& e) {
    throw std::runtime_error("failed to parse: " + elf_file + ": " + e.code().message());
  }
}

// Parses the stripped ELF; the first step of every entry point.
ElfImage prepare_gen(const std::string& elf_file, Logger log) {
  // The logger goes in before parsing so that everything after this step logs to the caller's
  // choice.
  set_logger(std::move(log));
  ElfImage img = parse_or_raise(elf_file);
  // load accepts a file with no section header table, but symbols could not be tied to sections
  // there, so it is refused here.
  if (img.sections().empty()) throw std::runtime_error("no sections: " + elf_file);
  return img;
}

// Sections are keyed by name, so when two share one, nameless ones included, the later replaces
// the earlier.
SectionMap section_map(const ElfImage& img) {
  SectionMap map;
  for (const Shdr& s : img.sections())
    map.put(SectionData{s.name, s.type, s.addr, s.offset, s.size, parse_section_flags(s.flags)});
  return map;
}

// Compares the files themselves rather than the spelling of the paths, so a link to an input
// counts as that input. An output that does not exist yet, or a failed lookup, gives false.
bool same_file(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec) && std::filesystem::equivalent(a, b, ec);
}

// Refusals that keep the input safe and the output meaningful; false after a warning.
bool output_allowed(const ElfImage& img, const std::vector<std::string>& inputs, const std::string& out_file) {
  for (const auto& in : inputs) {
    if (same_file(in, out_file)) {
      PELLAM_LOG_WARNING(logger(), "output would replace an input file: {}", out_file);
      return false;
    }
  }
  // This looks at section types, not names, so a symbol table under another name is found too.
  for (const Shdr& s : img.sections()) {
    if (s.type == SHT_SYMTAB) {
      // An ELF may hold one static symbol table; a second would make the output invalid.
      PELLAM_LOG_WARNING(logger(), "input already has a symbol table: {}", img.path());
      return false;
    }
  }
  return true;
}

// Through the one sink of outputs: a failed write leaves no half file, a device or a link is
// written, not replaced. The output is an ELF the caller may run: a new file is executable.
void write_elf(const std::string& out_file, const std::string& bytes) { support::write_file(out_file, bytes, 0755); }

// A 32-bit ELF has 32-bit symbol values and sizes: a larger value from a map or a CSV would be
// written cut, naming a wrong address, so it is left out with a warning.
bool fits_class(const ElfImage& img, const std::string& name, uint64_t value, uint64_t size) {
  // On a 32-bit file, value 0xffffffff passes and 0x100000000 is skipped; a 64-bit file takes any
  // value.
  if (img.is_64() || (value <= UINT32_MAX && size <= UINT32_MAX)) return true;
  PELLAM_LOG_WARNING(logger(), "symbol {} at 0x{:x} (size {}) does not fit a 32-bit ELF: skipped",
                     support::log_quote(name), value, size);
  return false;
}

// Turns name, address and size entries into global symbols. The section map supplies the flags
// that decide the symbol type, while the section number comes from the image itself.
bool update_elf_with_symbols(const std::vector<SymbolEntry>& symbols, const SectionMap& sections, const ElfImage& img,
                             const std::string& updated_elf) {
  std::vector<Sym> syms;
  syms.reserve(symbols.size() + 1);
  syms.push_back(Sym{});  // the null symbol every symbol table starts with
  // index_of scans the whole section list, so the answer is kept per section name, including -1
  // for one that is missing.
  std::unordered_map<std::string, int> index_cache;
  for (const SymbolEntry& e : symbols) {
    if (!fits_class(img, e.name, e.origin, e.size)) continue;
    Sym s;
    s.name = e.name;
    s.value = e.origin;
    s.size = e.size;
    uint8_t type = 0;
    // A symbol whose section is unknown still has a meaningful address: absolute, not
    // undefined, so that tools list it at its value.
    s.shndx = SHN_ABS;
    if (const SectionData* sec = sections.find(e.section)) {
      auto [it, fresh] = index_cache.emplace(e.section, -1);
      if (fresh) it->second = img.index_of(e.section);
      // Index 0 means undefined and values from SHN_LORESERVE up have special meanings, so neither
      // may be stored as a section number; such symbols stay absolute.
      if (it->second > 0 && it->second < SHN_LORESERVE) s.shndx = static_cast<uint16_t>(it->second);
      // Flags "AX" give a function and "WA" an object. A section that is not in the map leaves the
      // type at 0.
      type = sec->flags.find('X') != std::string::npos ? STT_FUNC : STT_OBJECT;
    }
    // Binding sits in the high four bits and type in the low four: a global function is 0x12, a
    // global object 0x11.
    s.info = static_cast<uint8_t>((STB_GLOBAL << 4) | type);
    syms.push_back(std::move(s));
  }
  // Only the null symbol at index 0 is local, so the first global is at 1.
  write_elf(updated_elf, img.with_symtab(syms, 1));
  PELLAM_LOG_DEBUG(logger(), "Created elf with .symtab: {}. Symbols: {}", updated_elf, symbols.size());
  return true;
}

bool update_elf_with_debug_elf(const ElfImage& img, const ElfImage& debug, const std::string& updated_elf) {
  // Only the presence of .strtab matters here; symbols() finds the names through the symbol
  // table's own link.
  int strtab = debug.index_of(".strtab");
  if (strtab < 0) {
    PELLAM_LOG_ERROR(logger(), "missing strtab section");
    return false;
  }
  int symtab = debug.index_of(".symtab");
  if (symtab < 0) {
    PELLAM_LOG_ERROR(logger(), "missing symtab section");
    return false;
  }
  const Shdr& table = debug.sections()[symtab];
  std::vector<Sym> syms = debug.symbols(table);
  // Section numbers differ where strip dropped sections: follow each symbol's section by
  // name into the stripped file; one that is gone there makes the symbol absolute.
  std::vector<uint16_t> renumber(debug.sections().size(), SHN_ABS);
  for (size_t i = 1; i < debug.sections().size(); ++i) {
    // If .text is section 14 in the debug file and 12 in the stripped one, renumber[14] becomes
    // 12.
    int j = img.index_of(debug.sections()[i].name);
    if (j > 0 && j < SHN_LORESERVE) renumber[i] = static_cast<uint16_t>(j);
  }
  for (Sym& s : syms) {
    // Undefined symbols and reserved values such as SHN_ABS mean the same in both files and are
    // kept. 0xffff stands for an index stored elsewhere, so it goes on to the lookup and becomes
    // absolute unless the table reaches that far.
    if (s.shndx == SHN_UNDEF || (s.shndx >= SHN_LORESERVE && s.shndx != 0xffff)) continue;
    s.shndx = s.shndx < renumber.size() ? renumber[s.shndx] : SHN_ABS;
  }
  // sh_info comes from the file and may exceed the symbol count; a value of 9 with 5 symbols is
  // cut to 5.
  uint32_t first_global = static_cast<uint32_t>(std::min<uint64_t>(table.info, syms.size()));
  // Locals must come first; a table that breaks that rule gets sh_info after its last local.
  for (size_t i = first_global; i < syms.size(); ++i)
    if ((syms[i].info >> 4) == STB_LOCAL) first_global = static_cast<uint32_t>(i + 1);
  write_elf(updated_elf, img.with_symtab(syms, first_global));
  PELLAM_LOG_DEBUG(logger(), "Created elf with .symtab: {}. Symbols: {}", updated_elf, syms.size());
  return true;
}

// Python's int() of a CSV field: decimal only.
uint64_t decimal(const std::string& field) { return esgrin::parse_number(field, 10); }

}  // namespace

void SectionMap::put(SectionData data) {
  // index_ maps a name to its position in items_. A repeated name overwrites the item in place, so
  // its position and the other indexes stay right. The name must be read here, before data is
  // moved from.
  auto [it, fresh] = index_.emplace(data.name, items_.size());
  if (fresh)
    items_.push_back(std::move(data));
  else
    items_[it->second] = std::move(data);
}

// The pointer refers to an element of items_, so do not keep it across a later put.
const SectionData* SectionMap::find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &items_[it->second];
}

Logger logger() { return g_logger.get(); }
void set_logger(Logger log) { g_logger.set(std::move(log)); }

// Flags of 6 give "AX" and 0 gives "None". Bits not listed in SectionFlags are ignored, so a value
// made only of those also gives "None".
std::string parse_section_flags(uint64_t f) {
  std::string letters;
  for (const auto& [bit, letter] : SectionFlags)
    if (f & bit) letters += letter;
  return letters.empty() ? "None" : letters;
}

SectionMap read_elf_sections(const std::string& elf_file) { return section_map(parse_or_raise(elf_file)); }

int get_section_index(const std::string& elf_file, const std::string& section_name) {
  return parse_or_raise(elf_file).index_of(section_name);
}

// Reads the symbol rows and assigns each address to an executable section of the ELF. Files that
// cannot be opened or read are logged and give an empty list, which generate_with_sym_csv treats
// as failure; a wrong header or a short row throws.
std::vector<SymbolEntry> create_symbol_entries_from_sym_file_csv(const std::string& elf_file,
                                                                 const std::string& sym_file) {
  static const std::vector<std::string> kHeader = {"name", "long_name", "start_address",
                                                   "size", "namespace", "container"};
  struct Range {
    uint64_t beg, end;
    std::string name;
  };
  std::vector<SymbolEntry> symbols;
  // Filled at the first data row and then reused, so a CSV holding only its header never opens the
  // ELF.
  std::optional<std::vector<Range>> sections;
  try {
    support::require_input(sym_file);
  } catch (const support::InputOpenError& e) {
    PELLAM_LOG_ERROR(logger(), "file: {}. exception: {}", sym_file, e.what());
    return {};
  }
  std::ifstream in(sym_file, std::ios::binary);
  if (!in) {
    PELLAM_LOG_ERROR(logger(), "file: {}. exception: {}", sym_file, support::os_error_text(errno, sym_file));
    return {};
  }
  support::csv::Reader reader(in, sym_file);
  std::vector<std::string> row;
  size_t line_number = 0;
  while (reader.read_row(row)) {
    ++line_number;
    if (line_number == 1) {
      // The header must match in names, order and count, since the columns below are taken by
      // position.
      if (row != kHeader)
        throw std::runtime_error("invalid header. file: " + sym_file + ". header: " + support::python_list_repr(row));
      continue;
    }
    // Only the first four columns are used, so a row may lack the last two.
    if (row.size() < 4) throw std::out_of_range("list index out of range");
    // The symbol gets the long_name column; the short name in column 0 is not used.
    const std::string& name = row[1];
    uint64_t address = decimal(row[2]);
    uint64_t size = decimal(row[3]);
    if (!sections) {
      std::optional<ElfImage> img;
      // Only failures to open or read are handled here. A malformed ELF raises ImageError, which
      // passes on to the caller.
      try {
        img = ElfImage::load(elf_file);
      } catch (const support::InputOpenError& e) {
        PELLAM_LOG_ERROR(logger(), "file: {}. exception: {}", sym_file, e.what());
        return {};
      } catch (const std::system_error& e) {
        PELLAM_LOG_ERROR(logger(), "file: {}. exception: {}", sym_file,
                         support::os_error_text(e.code().value(), elf_file));
        return {};
      }
      sections.emplace();
      // Bit 4 is the 'X' flag, so only executable sections are kept and an address in a data
      // section will match nothing.
      for (const Shdr& s : img->sections())
        if (s.flags & 4) sections->push_back(Range{s.addr, s.addr + s.size, s.name});
    }
    for (const Range& r : *sections) {
      // The end is exclusive: a section at 0x1000 of size 0x100 takes 0x10ff but not 0x1100. The
      // first match wins, and an address outside every range is dropped without a message.
      if (r.beg <= address && address < r.end) {
        symbols.push_back(SymbolEntry{r.name, address, size, name});
        break;
      }
    }
  }
  // A read error also ends the loop, so without this check a partly read file would pass as
  // complete.
  if (in.bad()) {
    PELLAM_LOG_ERROR(logger(), "file: {}. exception: {}", sym_file, support::os_error_text(EIO, sym_file));
    return {};
  }
  return symbols;
}

// A stripped file that cannot be parsed throws, while trouble with the debug file is logged as a
// warning and returns false.
bool generate_with_debug_elf(const std::string& elf_file, const std::string& debug_elf_file,
                             const std::string& out_file, Logger log) {
  ElfImage img = prepare_gen(elf_file, std::move(log));
  // The reader's reason for a file that is no ELF or one it refuses.
  try {
    (void)support::ElfReader::open(debug_elf_file);
  } catch (const support::ElfError& e) {
    PELLAM_LOG_WARNING(logger(), "{}", e.what());
    return false;
  }
  std::optional<ElfImage> debug;
  try {
    // The open above only serves to report problems; the symbols are copied from this separate
    // image.
    debug = ElfImage::load(debug_elf_file);
  } catch (const std::exception& e) {
    PELLAM_LOG_WARNING(logger(), "failed to parse debug elf: {}", e.what());
    return false;
  }
  if (!output_allowed(img, {elf_file, debug_elf_file}, out_file)) return false;
  try {
    // load checks where the header table lies but not the contents of each section, so a symbol or
    // string table outside the debug file shows up only here.
    return update_elf_with_debug_elf(img, *debug, out_file);
  } catch (const ImageError&) {
    PELLAM_LOG_WARNING(logger(), "failed to parse debug elf: {}", debug_elf_file);
    return false;
  }
}

bool generate_with_map_file(const std::string& elf_file, const std::string& map_file, const std::string& out_file,
                            Logger log) {
  ElfImage img = prepare_gen(elf_file, std::move(log));
  SectionMap sections = section_map(img);
  // prepare_gen has moved log away by now, so the parser is given logger(), which returns the one
  // just installed.
  std::optional<esgrin::MapContent> content = esgrin::process(map_file, logger());
  if (!content || content->sym_items.empty()) {
    PELLAM_LOG_WARNING(logger(), "failed to parse or empty map content: {}", map_file);
    return false;
  }
  if (!output_allowed(img, {elf_file, map_file}, out_file)) return false;
  return update_elf_with_symbols(content->sym_items, sections, img, out_file);
}

bool generate_with_sym_csv(const std::string& elf_file, const std::string& csv_file, const std::string& out_file,
                           Logger log) {
  ElfImage img = prepare_gen(elf_file, std::move(log));
  SectionMap sections = section_map(img);
  // The ELF path is passed again because the CSV reader loads its own image to find the executable
  // ranges.
  std::vector<SymbolEntry> symbols = create_symbol_entries_from_sym_file_csv(elf_file, csv_file);
  if (symbols.empty()) {
    PELLAM_LOG_WARNING(logger(), "failed to parse or empty symbol csv file: {}", csv_file);
    return false;
  }
  if (!output_allowed(img, {elf_file, csv_file}, out_file)) return false;
  return update_elf_with_symbols(symbols, sections, img, out_file);
}

// Works on paths with a caller-supplied section map and keeps the current logger. Symbol types
// follow that map, but section numbers follow the binary, so the map should describe the same
// file.
bool update_elf_with_symbols(const std::vector<SymbolEntry>& symbols, const SectionMap& sections,
                             const std::string& binary, const std::string& updated_elf) {
  ElfImage img = parse_or_raise(binary);
  if (!output_allowed(img, {binary}, updated_elf)) return false;
  return update_elf_with_symbols(symbols, sections, img, updated_elf);
}

bool update_elf_with_debug_elf(const std::string& binary, const std::string& binary_debug,
                               const std::string& updated_elf) {
  // Unlike generate_with_debug_elf, either file failing to parse throws here.
  ElfImage img = parse_or_raise(binary);
  ElfImage debug = parse_or_raise(binary_debug);
  if (!output_allowed(img, {binary, binary_debug}, updated_elf)) return false;
  return update_elf_with_debug_elf(img, debug, updated_elf);
}

// The parser itself enforces only --elf; the rule of exactly one symbol source is applied in
// parse_args.
std::unique_ptr<support::ArgumentParser> make_parser() {
  auto parser =
      std::make_unique<support::ArgumentParser>("zelvic", support::ParserOptions{.description = "ELF Generator"});
  parser->add_argument({"-e", "--elf"}).dest("elf").required().help("Stripped ELF");
  parser->add_argument({"-d", "--debug_elf"}).dest("debug_elf").help("ELF with symbols");
  parser->add_argument({"-m", "--map_file"}).dest("map_file").help("Map file");
  parser->add_argument({"-c", "--sym_csv"}).dest("sym_csv").help("CSV symbol file");
  parser->add_argument({"-o", "--out"}).dest("out").help("Output ELF");
  support::add_log_level_argument(*parser, "DEBUG");
  return parser;
}

namespace {

support::Namespace parse_args(const std::vector<std::string>& args) {
  auto parser = make_parser();
  support::Namespace ns = parser->parse_args(args);
  // An option given as an empty string counts as not given, which matches how main later chooses
  // the source.
  auto given = [&](const char* dest) { return ns.get_str_or(dest, "").empty() ? 0 : 1; };
  // A missing or doubled symbol source is a usage error like any other.
  if (given("debug_elf") + given("map_file") + given("sym_csv") != 1)
    parser->error("You must specify exactly one of the following options: --debug_elf, --map_file, or --sym_csv.");
  return ns;
}

int main(const support::Namespace& ns) {
  support::configure_logging(support::LOG_FORMAT_BASIC, support::LOG_DATE_FORMAT);
  auto log = support::get_logger("zelvic");
  // The logger must exist under this name with its level set before the generate call, which
  // receives the same log object.
  support::set_logger_level("zelvic", ns.get_str("log"));
  const std::string elf = ns.get_str("elf");
  const std::string debug_elf = ns.get_str_or("debug_elf", ""), map_file = ns.get_str_or("map_file", ""),
                    sym_csv = ns.get_str_or("sym_csv", "");
  std::string out = ns.get_str_or("out", "");
  // Without --out, an input of app.elf is written to app.elf.full beside it.
  if (out.empty()) out = elf + ".full";
  // The library entries refuse this with a warning and a false result; the program reports
  // it as the failure it is, before any input is read.
  for (const std::string& in : {elf, debug_elf, map_file, sym_csv}) {
    if (!in.empty() && same_file(in, out)) {
      PELLAM_LOG_ERROR(log, "output would replace an input file: {}", out);
      return 1;
    }
  }
  bool written = false;
  if (!debug_elf.empty())
    written = generate_with_debug_elf(elf, debug_elf, out, log);
  else if (!map_file.empty())
    written = generate_with_map_file(elf, map_file, out, log);
  else
    written = generate_with_sym_csv(elf, sym_csv, out, log);
  // The entries have logged why nothing was written; the run failed all the same.
  if (!written) {
    PELLAM_LOG_ERROR(log, "no ELF written: {}", out);
    return 1;
  }
  return 0;
}

}  // namespace

// The main passed here is the one in this namespace, which takes parsed options; run_program is
// given both stages and a way to fetch the logger.
int run(const std::vector<std::string>& args) {
  return support::run_program(
      args, parse_args, main, [] { return support::get_logger("zelvic"); }, PELLAM_HERE);
}

int run(int argc, char** argv) {
  const std::vector<std::string> args = support::arguments_of(argc, argv);
  return run(args);
}

}  // namespace pellam::zelvic
