/*
 * Turns the text of a linker map into image, module and symbol rows, and wraps that reader in a
 * command-line program. process walks the lines as a small state machine: a title selects the
 * section, the header is checked where there is one, and each later line is split into tokens for
 * that section's parser. A parser answers nullopt for a misshapen row, which costs only that row,
 * but a bad number throws NumberError, which process does not catch, so it ends the whole read.
 * Messages go through one shared module logger, which process replaces before anything else.
 */
#include "pellam/service/vorrel/esgrin/esgrin.h"

#include <filesystem>
#include <iostream>
#include <unordered_set>

#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/program.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/utility/utility.h"

namespace pellam::esgrin {
namespace {

// Shared by the whole module: a process call changes it for later direct calls of the entry
// parsers too.
support::LoggerHolder g_logger("esgrin");

// Titles are compared with the whole line without trimming, so extra spaces or a different sort
// note keep a section from being recognised.
const std::string kTitleImage = "Image Summary";
const std::string kTitleModule = "Module Summary";
const std::string kTitleSymbols = "Global Symbols (sorted numerically)";
// Headers are compared as token lists, so the column spacing is free but the words, their case and
// their order are not. The symbol section has no header line.
const std::vector<std::string> kHeaderImage = {"Section", "Base", "Size(hex)", "Size(dec)", "SecOffs"};
const std::vector<std::string> kHeaderModule = {"Origin+Size", "Section", "Module"};

// Splits on runs of whitespace: "  a  b " gives {"a", "b"}, and a blank line gives an empty list.
std::vector<std::string> tokens_of(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && support::is_space(line[i])) ++i;
    size_t b = i;
    while (i < line.size() && !support::is_space(line[i])) ++i;
    // After trailing whitespace both indexes stand at the end of the line; without this test an
    // empty last token would be added and upset the parsers' counts.
    if (i > b) out.emplace_back(line, b, i - b);
  }
  return out;
}

// Origin and size of an "origin+size" token; nullopt (after the message) when it does not
// split into exactly two parts.
std::optional<std::pair<uint64_t, uint64_t>> origin_and_size(const std::string& token) {
  // "1000+20" gives origin 0x1000 and size 0x20, which is 32. "1000" has one part and "1+2+3" has
  // three, so both are refused; a part that is not hex throws instead.
  auto parts = support::split(token, '+');
  if (parts.size() != 2) {
    PELLAM_LOG_ERROR(logger(), "invalid origin+size: {}", support::log_quote(token));
    return std::nullopt;
  }
  return std::make_pair(parse_number(std::string(parts[0]), 16), parse_number(std::string(parts[1]), 16));
}

}  // namespace

uint64_t parse_number(const std::string& text, int base) {
  // The literal as the host's int() quotes it: control bytes escaped, cut after 200 characters.
  auto quoted = [&] { return ("'" + support::escape_controls(text, false) + "'").substr(0, 200); };
  auto fail = [&]() -> NumberError {
    return NumberError("invalid literal for int() with base " + std::to_string(base) + ": " + quoted());
  };
  auto n = support::python_int(text, base);
  if (!n) throw fail();
  // This has to come before the cast below, which would silently drop the bits above 64: 2^64
  // would turn into 0.
  if (n->negative || n->overflow || n->magnitude > UINT64_MAX)
    throw NumberError("number out of range (0 to 2**64-1) with base " + std::to_string(base) + ": " + quoted());
  return static_cast<uint64_t>(n->magnitude);
}

Logger logger() { return g_logger.get(); }
void set_logger(Logger log) { g_logger.set(std::move(log)); }

// Expects the five columns of kHeaderImage. {".text", "1000", "20", "32", "400"} is accepted,
// because hex 20 and decimal 32 agree, and gives base 0x1000, size 32 and offs 0x400.
std::optional<ImageEntry> parse_image_entry(const std::vector<std::string>& tokens) {
  if (tokens.size() != 5) {
    PELLAM_LOG_ERROR(logger(), "invalid image entry. tokens: {}", tokens.size());
    return std::nullopt;
  }
  // All four numbers are converted before the sizes are compared, so a malformed one throws even
  // in a row that would be refused anyway.
  uint64_t base = parse_number(tokens[1], 16);
  uint64_t sz_a = parse_number(tokens[2], 16);
  uint64_t sz_b = parse_number(tokens[3], 10);
  uint64_t offs = parse_number(tokens[4], 16);
  // The map prints the same size in hex and in decimal; a difference shows that the row was
  // misread or damaged.
  if (sz_a != sz_b) {
    PELLAM_LOG_ERROR(logger(), "invalid image entry (size mismatch)");
    return std::nullopt;
  }
  return ImageEntry{tokens[0], base, sz_a, offs};
}

// The first token is origin+size, the last is the module, and whatever lies between is the section
// name, which may hold spaces.
std::optional<ModuleEntry> parse_module_entry(const std::vector<std::string>& tokens) {
  if (tokens.size() < 3) {
    PELLAM_LOG_ERROR(logger(), "invalid module entry. tokens: {}", tokens.size());
    return std::nullopt;
  }
  auto os = origin_and_size(tokens[0]);
  if (!os) return std::nullopt;
  std::string section;
  // {"1000+20", ".text", "(main)", "a.o"} gives the section ".text (main)". Words are rejoined
  // with one space, whatever spacing the line had.
  for (size_t i = 1; i + 1 < tokens.size(); ++i) section += (i > 1 ? " " : "") + tokens[i];
  return ModuleEntry{os->first, os->second, section, tokens.back()};
}

std::optional<SymbolEntry> parse_symbol_entry(const std::vector<std::string>& tokens) {
  if (tokens.size() < 2 || tokens.size() > 3) {
    PELLAM_LOG_ERROR(logger(), "invalid symbol entry. tokens: {}. {}", tokens.size(),
                     support::log_quote(support::python_list_repr(tokens)));
    return std::nullopt;
  }
  // Counting from the end serves both shapes: {"1000+4", "main"} has no section and stores "",
  // while {".text", "1000+4", "main"} names one.
  auto os = origin_and_size(tokens[tokens.size() - 2]);
  if (!os) return std::nullopt;
  return SymbolEntry{tokens.size() == 3 ? tokens[0] : "", os->first, os->second, tokens.back()};
}

std::optional<MapContent> process(const std::string& map_file_path, Logger log) {
  // Must come first, since even the "not found" message below goes through this logger.
  set_logger(std::move(log));
  std::error_code ec;
  // With the error_code overload a failed lookup, for example for lack of permission, returns
  // false instead of throwing, so it is reported as not found as well.
  if (!std::filesystem::exists(map_file_path, ec)) {
    PELLAM_LOG_ERROR(logger(), "map file not found: {}", map_file_path);
    return std::nullopt;
  }
  MapContent content;
  // This initial value means nothing until in_section is set by the first title.
  MapSection current = MapSection::IMAGE_SUMMARY;
  bool in_section = false;  // a plain flag: GCC misreads an optional enum as uninitialised
  size_t section_line = 0;
  // Filled from accepted image rows only, so symbols can be checked against it only once the image
  // summary has been read.
  std::unordered_set<std::string> section_names;
  auto known_section = [&](const std::string& name) { return section_names.count(name) != 0; };

  for (const std::string& line : utility::get_file_lines(map_file_path)) {
    if (line == kTitleImage || line == kTitleModule || line == kTitleSymbols) {
      MapSection s = line == kTitleImage    ? MapSection::IMAGE_SUMMARY
                     : line == kTitleModule ? MapSection::MODULE_SUMMARY
                                            : MapSection::GLOBAL_SYMBOLS;
      // A repeated title is refused only if its section already has rows; a section that yielded
      // none may start again.
      bool filled = s == MapSection::IMAGE_SUMMARY    ? !content.img_items.empty()
                    : s == MapSection::MODULE_SUMMARY ? !content.mod_items.empty()
                                                      : !content.sym_items.empty();
      if (filled) {
        PELLAM_LOG_ERROR(logger(), "{}",
                         s == MapSection::IMAGE_SUMMARY    ? "image summary already processed"
                         : s == MapSection::MODULE_SUMMARY ? "module summary already processed"
                                                           : "global symbols already processed");
        return std::nullopt;
      }
      current = s;
      in_section = true;
      // Restarts the count so that the line right after the title is the one checked as the
      // header.
      section_line = 0;
      continue;
    }
    if (!in_section) continue;
    ++section_line;
    std::vector<std::string> tokens = tokens_of(line);
    if (section_line == 1 && current == MapSection::IMAGE_SUMMARY) {
      if (tokens != kHeaderImage) {
        PELLAM_LOG_ERROR(logger(), "invalid image summary header: {}", support::log_quote(line));
        return std::nullopt;
      }
      continue;
    }
    if (section_line == 1 && current == MapSection::MODULE_SUMMARY) {
      if (tokens != kHeaderModule) {
        PELLAM_LOG_ERROR(logger(), "invalid module summary header: {}", support::log_quote(line));
        return std::nullopt;
      }
      continue;
    }
    // Tests for a prefix: searching backwards from position 0 can match only there. Lines after it
    // are ignored until the next title.
    if (line.rfind("Load Map ", 0) == 0) {
      in_section = false;
      continue;
    }
    // A line its parser refused has been reported there and is skipped, so that one bad
    // line costs only itself.
    switch (current) {
      case MapSection::IMAGE_SUMMARY:
        if (auto e = parse_image_entry(tokens)) {
          section_names.insert(e->section);
          content.img_items.push_back(std::move(*e));
        }
        break;
      case MapSection::MODULE_SUMMARY:
        if (auto e = parse_module_entry(tokens)) content.mod_items.push_back(std::move(*e));
        break;
      case MapSection::GLOBAL_SYMBOLS:
        if (auto e = parse_symbol_entry(tokens)) {
          // An unknown section only earns a warning; the symbol is kept.
          if (!e->section.empty() && !known_section(e->section))
            PELLAM_LOG_WARNING(logger(), "missing section: {}", support::log_quote(e->section));
          content.sym_items.push_back(std::move(*e));
        }
        break;
    }
  }
  // All three lists need at least one row, so a map whose rows were all refused in one section is
  // refused as a whole.
  if (content.img_items.empty() || content.mod_items.empty() || content.sym_items.empty()) {
    PELLAM_LOG_ERROR(logger(), "invalid map file: {}", map_file_path);
    return std::nullopt;
  }
  return content;
}

std::unique_ptr<support::ArgumentParser> make_parser() {
  auto parser = std::make_unique<support::ArgumentParser>(
      "esgrin",
      "Reads a linker map (image summary, module summary, global symbols) and logs how many "
      "entries of each kind it found.");
  parser->add_argument({"filename"}).help("map file path");
  support::add_log_level_argument(*parser, "DEBUG");
  return parser;
}

// The logger configured here is handed to process, so the reader's messages obey the level chosen
// on the command line.
int run(const std::vector<std::string>& args) {
  return support::run_program(
      args, make_parser,
      [](const support::Namespace& ns) {
        support::configure_logging(support::LOG_FORMAT_BASIC, support::LOG_DATE_FORMAT);
        auto log = support::get_logger("vorrel");
        support::set_logger_level("vorrel", ns.get_str("log"));
        const std::string filename = ns.get_str("filename");
        const std::optional<MapContent> content = process(filename, log);
        // The reason a map was refused is logged already: no counts of a map that was not read.
        if (!content) return 1;
        PELLAM_LOG_INFO(log, "map: {}", filename);
        PELLAM_LOG_INFO(log, "img: {}", content->img_items.size());
        PELLAM_LOG_INFO(log, "mod: {}", content->mod_items.size());
        PELLAM_LOG_INFO(log, "sym: {}", content->sym_items.size());
        return 0;
      },
      [] { return support::get_logger("vorrel"); }, PELLAM_HERE);
}

int run(int argc, char** argv) {
  const std::vector<std::string> args = support::arguments_of(argc, argv);
  return run(args);
}

}  // namespace pellam::esgrin
