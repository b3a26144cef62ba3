/*
 * Relates release ELFs to test ELFs by the function names both define, and writes the relations as
 * JSON. The running constructor drives it all: it loads the configuration, collects source file
 * names from JUnit reports, gathers the symbols of the test ELFs limited to those sources, then
 * those of the release ELFs without a limit, intersects the two and writes the result. The reports
 * must be read before the test ELFs, since they supply the filter. ELFs are analysed one after
 * another, and the file walks are sorted, so the order of work is repeatable.
 */
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/vorrel/run/impact_mapper.h"

#include <unistd.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pellam/service/vorrel/support/json_text.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/core/vorrel_utils.h"

namespace pellam::vorrel {
namespace fs = std::filesystem;

namespace {

// Lead of the messages _load_mtts_config() throws, also through invalid_json(), so that
// configuration failures can be recognised by their start.
constexpr const char* CONFIG_PREFIX = "loading mtts config failed";

// Length of the valid UTF-8 prefix of the text (== size when all of it is valid).
size_t valid_utf8_prefix(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    // ASCII needs no continuation bytes and cannot be malformed, so it skips the checks below.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // The lead byte tells the length and gives the top bits of the code point. For the bytes C3
      // A9, cp starts as 3 and the loop below makes it (3 << 6) | 0x29 = 0xE9.
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte without a lead, or a lead with five or more high bits set, starts no
      // valid sequence.
      return i;
    }
    // A sequence cut off by the end of the text is invalid, and this test also keeps the loop
    // below inside the string. The result is the position of the lead byte, not of the end.
    if (i + len > n) return i;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Well-formed bits can still be invalid: a code point written with more bytes than it needs,
    // one above 0x10FFFF, or a surrogate. C0 AF decodes to 0x2F, which fits in one byte, so it is
    // refused.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return i;
    i += len;
  }
  return n;
}

// Line and column (both from 1) of a character offset.
std::pair<size_t, size_t> line_and_column(const std::string& text, size_t pos) {
  // An error at the end of the input may point just past the last character, so the offset is
  // clamped first.
  pos = std::min(pos, text.size());
  size_t line =
      1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
  size_t line_start = text.rfind('\n', pos == 0 ? std::string::npos : pos - 1);
  // On the first line there is no newline to subtract, so the column is the offset plus one.
  // Offset 0 is handled apart because the search above then ran over the whole text.
  size_t column = (line_start == std::string::npos || pos == 0) ? pos + 1 : pos - line_start;
  return {line, column};
}

[[noreturn]] void invalid_json(const std::string& text, const std::string& message, size_t byte_pos) {
  auto [line, column] = line_and_column(text, byte_pos);
  throw VorrelException(VorrelError::BAD_INPUT_ERROR, std::string(CONFIG_PREFIX) + ", invalid json: " + message +
                                                          " at line " + std::to_string(line) + ", column " +
                                                          std::to_string(column));
}

// The decoder's own words, without nlohmann's "[json.exception...] parse error at ...:" lead.
std::string decoder_message(const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  // The first colon followed by a space ends the position part, which is dropped because
  // invalid_json() adds its own line and column. Text without such a colon is kept whole.
  auto colon = what.find(": ");
  std::string msg = colon == std::string::npos ? what : what.substr(colon + 2);
  const std::string lead = "syntax error while parsing value - ";
  if (msg.rfind(lead, 0) == 0) msg = msg.substr(lead.size());
  return msg;
}

// Fetches one directory setting as a string. A missing key and a value of another type throw
// different exceptions, neither of them a VorrelException. An empty string is accepted, and
// validate_directory() later reads it as the current directory.
std::string dir_text(const nlohmann::json& config, const char* key, const char* param) {
  auto it = config.find(key);
  if (it == config.end()) throw std::out_of_range(std::string("'") + key + "'");
  if (!it->is_string()) throw TypeError(std::string("argument '") + param + "' must be str, not " + it->type_name());
  return it->get<std::string>();
}

template <typename Accept>
std::vector<std::string> walk_files(const std::string& dir_path, Accept accept) {
  // Checked up front, so a wrong directory throws with a clear message instead of looking like an
  // empty one.
  fs::path dir = TestImpactMapper::validate_directory(dir_path);
  std::vector<std::string> out;
  std::error_code ec;
  auto options = fs::directory_options::skip_permission_denied;
  // Directories that may not be read are skipped, and links to directories are not entered, as
  // that option is not set. With the error code passed in, construction and increment report
  // through ec instead of throwing.
  for (auto it = fs::recursive_directory_iterator(dir, options, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Kept apart from ec: a dangling link only drops that one entry, while an error in ec would
    // end the whole walk.
    std::error_code fec;
    if (!fs::is_regular_file(it->path(), fec)) continue;  // follows links
    if (accept(it->path())) out.push_back(it->path().string());
  }
  // The walk's own order depends on the file system; sorted output makes runs repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The NoRun tag selects this constructor, which stores the settings and does nothing else, so the
// methods can be used without a configuration.
TestImpactMapper::TestImpactMapper(NoRun, std::string config_path, std::string arch, bool progress)
    : mtts_config_path(std::move(config_path)), architecture(std::move(arch)), show_progress(progress) {}

TestImpactMapper::TestImpactMapper(std::string config_path, std::string arch, bool progress, bool dump_cfg,
                                   const std::string& cfg_dir)
    : mtts_config_path(std::move(config_path)), architecture(std::move(arch)), show_progress(progress) {
  std::optional<nlohmann::json> config = _load_mtts_config(mtts_config_path);
  // A file that holds null or an empty object is logged and ends the work quietly, with no output
  // written. Unreadable or malformed files have already thrown.
  if (!config || config->empty()) {
    PELLAM_LOG_ERROR(logger(), "invalid mtts config");
    return;
  }
  // All three locations are read before any work starts, so a missing key is reported before the
  // first ELF is analysed.
  std::string reports = dir_text(*config, "test_execution_reports_location", "dir_path");
  std::string test_elfs = dir_text(*config, "test_elfs_location", "elfs_location");
  std::string release_elfs = dir_text(*config, "release_elfs_location", "elfs_location");

  std::set<std::string> test_source_files;
  // The names of all reports end up in one set, so a source file named by several reports counts
  // once.
  for (const auto& xml_file : find_xml_files(reports)) test_source_files.merge(parse_junit_xml(xml_file));

  SymbolSetMap all_test_symbols = get_symbols_from_elfs(test_elfs, test_source_files, dump_cfg, cfg_dir);
  // No source filter here: the reports name test sources, which say nothing about the release
  // code.
  SymbolSetMap all_release_symbols = get_symbols_from_elfs(release_elfs, std::nullopt, dump_cfg, cfg_dir);
  write_output(generate_symbol_impacts_test_map(all_test_symbols, all_release_symbols));
}

// Reads and checks the configuration in steps: open, read, UTF-8, JSON, top-level type. A missing,
// forbidden or special file and bad JSON count as bad input; other system errors, bad UTF-8 and a
// top level that is neither object nor null count as internal errors.
std::optional<nlohmann::json> TestImpactMapper::_load_mtts_config(const std::string& path) {
  std::string text;
  {
    try {
      support::refuse_special_file(path);
    } catch (const support::InputOpenError& e) {
      throw VorrelException(VorrelError::BAD_INPUT_ERROR, std::string(CONFIG_PREFIX) + ", " + e.what());
    }
    // An empty path is never opened and is reported as a file that was not found.
    const int fd = path.empty() ? -1 : support::open_input_fd(path);
    if (fd < 0) {
      const int err = path.empty() ? ENOENT : errno;
      if (err == ENOENT)
        throw VorrelException(VorrelError::BAD_INPUT_ERROR,
                              std::string(CONFIG_PREFIX) + ", file " + path + " not found");
      if (err == EACCES || err == EPERM)
        throw VorrelException(VorrelError::BAD_INPUT_ERROR,
                              std::string(CONFIG_PREFIX) + ", permission denied to read " + path);
      throw VorrelException(VorrelError::INTERNAL_ERROR,
                            std::string(CONFIG_PREFIX) + ": " + support::os_error_text(err, path));
    }
    // A directory opens and fails its first read (EISDIR); any read error says its own cause.
    const bool read = support::read_all_input(fd, text);
    // Saved at once, because close() may overwrite errno before the message is built.
    const int err = errno;
    ::close(fd);
    if (!read)
      throw VorrelException(VorrelError::INTERNAL_ERROR,
                            std::string(CONFIG_PREFIX) + ": " + support::os_error_text(err, path));
  }
  // Checked before parsing, so that bad bytes are reported with their position and do not turn
  // into a JSON syntax error.
  size_t valid = valid_utf8_prefix(text);
  if (valid != text.size())
    throw VorrelException(VorrelError::INTERNAL_ERROR, std::string(CONFIG_PREFIX) +
                                                           ": 'utf-8' codec can't decode byte at position " +
                                                           std::to_string(valid) + ": invalid utf-8");
  // The decoder does not skip a byte-order mark: such a file is refused like other bad JSON.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) invalid_json(text, "Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The library counts bytes from 1 while line_and_column() counts from 0. For "[1," the error
    // lies at byte 4, just past the end, which becomes offset 3 and is shown as column 4.
    invalid_json(text, decoder_message(e), e.byte == 0 ? 0 : e.byte - 1);
  }
  // JSON null is a valid document without settings; the constructor treats it like an empty
  // object.
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object())
    throw VorrelException(VorrelError::INTERNAL_ERROR,
                          std::string(CONFIG_PREFIX) + ": expected a JSON object or null, got " + doc.type_name());
  return doc;
}

// Returns the path to walk, or throws. Existence is tested first so that a missing path and a path
// to a file get different messages, both quoting the text as it was given.
fs::path TestImpactMapper::validate_directory(const std::string& dir_path) {
  fs::path dir = dir_path.empty() ? fs::current_path() : fs::path(dir_path);
  std::error_code ec;
  if (!fs::exists(dir, ec))
    throw VorrelException(VorrelError::BAD_INPUT_ERROR, "directory " + dir_path + " does not exist.");
  if (!fs::is_directory(dir, ec))
    throw VorrelException(VorrelError::BAD_INPUT_ERROR, "path " + dir_path + " is not a directory.");
  return dir;
}

std::vector<std::string> TestImpactMapper::find_xml_files(const std::string& dir_path) {
  return walk_files(dir_path, [](const fs::path& p) {
    // Only the last path component is looked at, and the suffix must be lower case. The length
    // test keeps the start position from wrapping on short names.
    std::string name = p.filename().string();
    return name.size() >= 4 && name.compare(name.size() - 4, 4, ".xml") == 0;
  });
}

// Unlike the XML search this one does not go by the name: each regular file is offered to
// starts_as_elf().
std::vector<std::string> TestImpactMapper::find_elf_files(const std::string& dir_path) {
  // A damaged ELF is still an ELF: its analysis says what is wrong with it.
  return walk_files(dir_path, [](const fs::path& p) { return support::starts_as_elf(p.string()); });
}

std::set<std::string> TestImpactMapper::parse_junit_xml(const std::string& file_path) {
  pugi::xml_document doc;
  // Default parsing: no DTD is read and no entity other than the five predefined ones and
  // character references is expanded.
  pugi::xml_parse_result result = doc.load_file(file_path.c_str(), pugi::parse_default);
  // A missing file gets the wording of the system error; other failures show the parser's
  // description and the offset in the file.
  if (!result) {
    std::string detail = result.status == pugi::status_file_not_found
                             ? support::os_error_text(ENOENT, file_path)
                             : std::string(result.description()) + ": line offset " + std::to_string(result.offset);
    throw VorrelException(VorrelError::INTERNAL_ERROR, "parsing junit xml failed: " + detail);
  }
  std::set<std::string> names;
  size_t cases = 0, without_file = 0;
  pugi::xml_node root = doc.document_element();
  // Every testcase with a testsuite among its ancestors (the root included) counts once.
  std::vector<std::pair<pugi::xml_node, bool>> stack{{root, false}};
  while (!stack.empty()) {
    // Copied out before pop_back(), which destroys the stack element.
    auto [node, in_suite] = stack.back();
    stack.pop_back();
    bool suite = in_suite || std::strcmp(node.name(), "testsuite") == 0;
    // Tests in_suite and not suite, so only a testsuite above this node counts, never the node
    // itself. The wider value is what the children inherit.
    if (in_suite && std::strcmp(node.name(), "testcase") == 0) {
      ++cases;
      pugi::xml_attribute file = node.attribute("file");
      if (!file) {
        ++without_file;
        PELLAM_LOG_WARNING(logger(), "testcase {} in {} has no file attribute, skipped", node.attribute("name").value(),
                           file_path);
      } else {
        // Only the file name is kept: "tests/unit/test_a.c" becomes "test_a.c", the form that is
        // later compared with a symbol's associated_object.
        names.insert(support::posixpath::basename(file.value()));
      }
    }
    std::vector<pugi::xml_node> children;
    for (pugi::xml_node child : node.children())
      if (child.type() == pugi::node_element) children.push_back(child);
    // Pushed in reverse, so that the stack hands the children out in document order and the
    // warnings follow the report.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.emplace_back(*it, suite);
  }
  // A report that names no file for any of its tests would leave the source filter empty,
  // and an empty filter lets every function of every test ELF through: refuse it instead.
  if (cases > 0 && without_file == cases)
    throw VorrelException(VorrelError::INTERNAL_ERROR,
                          "parsing junit xml failed: no testcase in " + file_path + " has a 'file' attribute");
  return names;
}

// Analyses each ELF below the location and records its function names under the ELF's base name.
// Each analyser is cleaned up before the next is created, since several loaded at once would add
// up in memory.
SymbolSetMap TestImpactMapper::get_symbols_from_elfs(const std::string& elfs_location,
                                                     const std::optional<std::set<std::string>>& test_source_files,
                                                     bool dump_cfg, const std::string& cfg_dir) const {
  SymbolSetMap all_symbols;
  // A missing set and an empty one both switch the filter off.
  const bool filter_by_source = test_source_files && !test_source_files->empty();
  for (const auto& elf_path : find_elf_files(elfs_location)) {
    ElfAnalyser::Params p;
    p.elf_file_path = elf_path;
    p.filter_functions = true;
    p.symbol_prefix = VorrelUtils::get_elf_prefix(elf_path);
    p.provided_architecture = architecture;
    p.show_progress = show_progress;
    p.dump_cfg = dump_cfg;
    p.cfg_dir = cfg_dir;
    // Created outside the try block, so a failure here passes on as it is; failures after this
    // point are wrapped at the end of the loop body.
    std::shared_ptr<ElfAnalyser> analyser = ElfAnalyser::create(p);
    std::exception_ptr failure;
    try {
      SymbolSets sets;
      auto data = analyser->get_elf_data();
      for (const auto& function : data->get_functions()) {
        const ELFSymbol& symbol = *function->symbol;
        // A function with no associated_object cannot be checked against the reports and is kept.
        if (filter_by_source && !symbol.associated_object.empty() &&
            !test_source_files->count(symbol.associated_object))
          continue;
        // Programs commonly have a main, so keeping it would relate nearly every test to every
        // release.
        if (symbol.demangled_name == "main") continue;
        if (!symbol.associated_object.empty()) sets.associated_objects.insert(symbol.associated_object);
        sets.defined.insert(symbol.demangled_name);
        if (symbol.generated) sets.generated.insert(symbol.demangled_name);
      }
      all_symbols[analyser->elf_base_name] = std::move(sets);
    } catch (...) {
      // Only stored here, so that the clean-up below is written once for both outcomes. The data
      // pointer is local to the try block and is already released by then.
      failure = std::current_exception();
    }
    // At most one analysis is alive at a time, on success and on failure.
    analyser->cleanup();
    analyser.reset();
    if (failure) throw VorrelException(VorrelError::INTERNAL_ERROR, "loading symbols from elf failed", failure);
  }
  return all_symbols;
}

// Compares every release ELF with every test ELF. If a test defines a, b and c, a release defines
// b, c and d, and c is generated, the shared set is b and c and the relation lists b alone.
std::vector<ElfRelation> TestImpactMapper::generate_symbol_impacts_test_map(const SymbolSetMap& test_symbols,
                                                                            const SymbolSetMap& release_symbols) {
  std::vector<ElfRelation> out;
  auto relation = [](const std::string& release, const std::string& test, const std::set<std::string>& names,
                     const std::set<std::string>& generated) {
    ElfRelation r{release, test, {}};
    for (const auto& name : names)
      if (!starts_with_skip_prefix(name) && !generated.count(name)) r.common_symbols.push_back(name);
    return r;
  };
  for (const auto& [release_name, release] : release_symbols) {
    for (const auto& [test_name, test] : test_symbols) {
      std::set<std::string> shared;
      // Both inputs have to be sorted alike, which std::set ensures, and the names come out in
      // sorted order.
      std::set_intersection(test.defined.begin(), test.defined.end(), release.defined.begin(), release.defined.end(),
                            std::inserter(shared, shared.end()));
      // A name generated in either ELF is left out for the pair, so the two sets are joined before
      // filtering.
      std::set<std::string> generated = test.generated;
      generated.insert(release.generated.begin(), release.generated.end());
      // The test looks at the names before the filter, so a pair that shares only generated names
      // still gets a relation, with an empty list.
      if (!shared.empty()) out.push_back(relation(release_name, test_name, shared, generated));
      std::set<std::string> undefined;
      std::set_intersection(test.undefined.begin(), test.undefined.end(), release.defined.begin(),
                            release.defined.end(), std::inserter(undefined, undefined.end()));
      // Names from the test's undefined set form a relation of their own, so one pair can appear
      // twice in the result.
      if (!undefined.empty()) out.push_back(relation(release_name, test_name, undefined, generated));
    }
  }
  return out;
}

std::string TestImpactMapper::to_json_text(const std::vector<ElfRelation>& relations) {
  // The ordered type keeps the keys in the order they are added, where plain json would sort them.
  // Starting from an array makes an empty result print as an array and not as null.
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  for (const auto& r : relations) {
    nlohmann::ordered_json item;
    item["release_elf"] = r.release_elf;
    item["test_elf"] = r.test_elf;
    item["common_symbols"] = r.common_symbols;
    doc.push_back(std::move(item));
  }
  return support::json_dumps(doc, 2, true);
}

void TestImpactMapper::write_output(const std::vector<ElfRelation>& relations, const fs::path& path) {
  // Through the one sink of outputs: a failed write never leaves a truncated map behind.
  support::write_file(path.string(), to_json_text(relations));
}

}  // namespace pellam::vorrel
