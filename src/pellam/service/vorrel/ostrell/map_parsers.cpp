// Memory regions of GNU ld, IAR, armlink and TI linker maps.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "pellam/service/vorrel/ostrell/internal.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/regex.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/support/text_input.h"

namespace pellam::ostrell {

namespace {

// Reads a linker map and turns the memory regions it declares into names with origin, length and
// attributes. parse_map_memory_config accepts only a regular file, reads it whole, checks it as
// UTF-8, splits it into lines and offers them to the format parsers in turn. Each parser first
// looks for the marks of its format, then collects rows in a RegionTable, and returns nullopt when
// it found none so that the next one is tried. Failures come back as a warning entry instead of
// regions.
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Regions in first-seen order with an index by name, so that a map with many regions costs
// one lookup per row.
class RegionTable {
 public:
  // Sets the region unless `keep_first` and the name is already there; a replaced record keeps
  // the name's first position.
  void put(const std::string& name, Region region, bool keep_first) {
    // For a known name emplace changes nothing and `it` gives the slot it already holds. Rows A,
    // B, A without keep_first leave two regions: the second A in slot 0 and B in slot 1.
    auto [it, fresh] = index_.emplace(name, regions_.size());
    if (fresh)
      regions_.emplace_back(name, std::move(region));
    else if (!keep_first)
      regions_[it->second].second = std::move(region);
  }
  Regions take() { return std::move(regions_); }

 private:
  Regions regions_;
  std::unordered_map<std::string, size_t> index_;
};

// Takes the table by value because take() empties it. No regions becomes nullopt, which
// parse_map_memory_config treats as a format that did not match.
std::optional<Regions> nonempty(RegionTable table) {
  Regions regions = table.take();
  if (regions.empty()) return std::nullopt;
  return regions;
}

// End of the last "Max:\s*0x<hex>" of the line, or npos. A lazy ".*?Max:" tried from every
// "Execution Region" of a line without one would rescan the rest of the line each time.
size_t end_of_last_max(std::string_view line) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  constexpr size_t none = std::string_view::npos;
  // Walks back from the last mark, since a "Max:" with no hexadecimal number after it does not
  // count. At position 0 it must stop: at - 1 would wrap round and restart from the line's end.
  for (size_t at = line.rfind("Max:"); at != none; at = at == 0 ? none : line.rfind("Max:", at - 1)) {
    size_t i = at + 4;
    while (i < line.size() && support::is_space(line[i])) ++i;
    // At least one digit must follow "0x", as in the pattern of parse_map_keil. For "Max:
    // 0x00080000, ABSOLUTE" the result is the position of the comma.
    if (i + 2 < line.size() && line[i] == '0' && line[i + 1] == 'x' && hex(line[i + 2])) {
      i += 2;
      while (i < line.size() && hex(line[i])) ++i;
      return i;
    }
  }
  return std::string_view::npos;
}

// The limit keeps a mark far down in another linker's map from claiming the format; a shorter file
// is read to its end.
bool any_of_first(const std::vector<std::string>& lines, size_t n, std::initializer_list<std::string_view> marks) {
  for (size_t i = 0; i < lines.size() && i < n; ++i)
    for (auto m : marks)
      if (contains(lines[i], m)) return true;
  return false;
}

}  // namespace

// Collects the rows between the "Name ... Origin" header and the next blank line. Blank lines
// before the header are passed over, because ld prints one after the title.
std::optional<Regions> parse_map_gcc(const std::vector<std::string>& lines) {
  size_t start = 0;
  while (start < lines.size() && !contains(lines[start], "Memory Configuration")) ++start;
  if (start == lines.size()) return std::nullopt;
  RegionTable regions;
  bool data_started = false;
  for (size_t i = start + 1; i < lines.size(); ++i) {
    std::string_view stripped = support::strip(lines[i]);
    if (stripped.empty()) {
      if (data_started) break;
      continue;
    }
    if (stripped.starts_with("Name") && contains(stripped, "Origin")) {
      data_started = true;
      continue;
    }
    if (stripped.starts_with("Linker script")) break;
    if (!data_started) continue;
    auto parts = support::split_words(stripped);
    // "*default*" is ld's catch-all for the rest of the address space, not a memory of the device.
    if (parts.size() < 3 || parts[0] == "*default*") continue;
    auto origin = support::python_int_i64(parts[1], 16);
    auto length = support::python_int_i64(parts[2], 16);
    if (!origin || !length) continue;
    regions.put(std::string(parts[0]), {*origin, *length, parts.size() >= 4 ? std::string(parts[3]) : ""}, false);
  }
  return nonempty(std::move(regions));
}

std::optional<Regions> parse_map_iar(const std::vector<std::string>& lines) {
  if (!any_of_first(lines, 50, {"IAR Linker", "PLACEMENT SUMMARY"})) return std::nullopt;
  size_t start = 0;
  while (start < lines.size() && !contains(lines[start], "PLACEMENT SUMMARY")) ++start;
  if (start == lines.size()) return std::nullopt;
  static const support::Regex place_re(
      R"re("([^"]+)":\s+place\s+(?:in|at\s+\w+\s+of)\s+\[0x([0-9a-fA-F]+)-0x([0-9a-fA-F]+)\]\s*\{([^}]*)\})re");
  RegionTable regions;
  bool past_header = false;
  for (size_t i = start + 1; i < lines.size(); ++i) {
    std::string_view stripped = support::strip(lines[i]);
    if (!past_header) {
      // Stars and blank lines right after the title still belong to its frame. The first other
      // line ends that stage and is itself matched below; after it, a line starting with stars
      // ends the scan.
      if (stripped == "***" || stripped.empty()) continue;
      past_header = true;
    }
    if (stripped.starts_with("***")) break;
    auto m = place_re.find(stripped);
    if (!m) continue;
    auto first = support::python_int_i64(*(*m)[2], 16);
    auto last = support::python_int_i64(*(*m)[3], 16);
    if (!first || !last) continue;
    // Without this check the length computed below would be zero or negative.
    if (*last < *first) {
      PELLAM_LOG_WARNING(logger(), "IAR placement {} has an inverted range [0x{:x}-0x{:x}]: skipped",
                         support::log_quote(*(*m)[1]), *first, *last);
      continue;
    }
    std::string_view content = support::strip(*(*m)[4]);
    std::string attrs;
    if (contains(content, "ro")) attrs = "r";
    // Replaces "r" instead of adding to it: "ro code" ends as "rx", while content with both "ro"
    // and "rw" ends as "rw".
    if (contains(content, "rw")) attrs = "rw";
    if (contains(content, "code") || contains(content, ".text") || contains(content, ".intvec")) attrs += "x";
    // The last address belongs to the range, hence the + 1: 0x08000000-0x0807ffff has a length of
    // 0x80000. The first placement of a name wins here, while the other parsers let the last one
    // win.
    regions.put(std::string(*(*m)[1]), {*first, *last - *first + 1, attrs}, true);
  }
  return nonempty(std::move(regions));
}

std::optional<Regions> parse_map_keil(const std::vector<std::string>& lines) {
  if (!any_of_first(lines, 100, {"ARM Linker", "armlink", "Load Region"})) return std::nullopt;
  static const support::Regex exec_re(
      R"(Execution Region\s+(\S+)\s+\(Exec base:\s*0x([0-9a-fA-F]+).*?Max:\s*0x([0-9a-fA-F]+))");
  RegionTable regions;
  for (const auto& line : lines) {
    // Nothing past the last "Max:" can take part in a match; cutting there keeps every
    // failed attempt short.
    size_t end = end_of_last_max(line);
    if (end == std::string_view::npos) continue;
    auto m = exec_re.find(std::string_view(line).substr(0, end));
    if (!m) continue;
    auto origin = support::python_int_i64(*(*m)[2], 16);
    auto max_size = support::python_int_i64(*(*m)[3], 16);
    if (!origin || !max_size) continue;
    std::string name((*(*m)[1]));
    std::string upper = support::upper(name);
    std::string attrs;
    // Attributes are derived from the name alone: "ER_IROM1" gives "xr", "RW_IRAM1" gives "rw",
    // and a name with none of these words gets none. ROM and FLASH take precedence over RAM.
    if (contains(upper, "ROM") || contains(upper, "FLASH") || contains(upper, "IROM"))
      attrs = "xr";
    else if (contains(upper, "RAM") || contains(upper, "IRAM"))
      attrs = "rw";
    regions.put(name, {*origin, *max_size, attrs}, false);
  }
  return nonempty(std::move(regions));
}

std::optional<Regions> parse_map_ti(const std::vector<std::string>& lines) {
  if (!any_of_first(lines, 10, {"TI ARM Clang Linker", "TI ARM Linker"})) return std::nullopt;
  size_t start = 0;
  while (start < lines.size() && support::strip(lines[start]) != "MEMORY CONFIGURATION") ++start;
  if (start == lines.size()) return std::nullopt;
  RegionTable regions;
  bool after_header = false, seen_data = false;
  for (size_t i = start + 1; i < lines.size(); ++i) {
    std::string_view stripped = support::strip(lines[i]);
    if (stripped.empty()) {
      // A blank line ends the table only after a row was stored, so gaps around the header do not
      // cut it short.
      if (seen_data) break;
      continue;
    }
    if (!after_header) {
      if (stripped.starts_with("name") && contains(stripped, "origin")) after_header = true;
      continue;
    }
    if (contains(stripped, "-") && stripped.find_first_not_of("- ") == std::string_view::npos) continue;
    auto parts = support::split_words(stripped);
    if (parts.size() < 3) continue;
    auto origin = support::python_int_i64(parts[1], 16);
    auto length = support::python_int_i64(parts[2], 16);
    if (!origin || !length) continue;
    std::string attr_field;
    // The sixth word holds the attributes; shorter rows get none. They are rebuilt in the order x,
    // r, w and other letters are dropped, so "RWIX" becomes "xrw".
    if (parts.size() >= 6) attr_field = support::upper(parts[5]);
    std::string attrs;
    if (contains(attr_field, "X")) attrs += "x";
    if (contains(attr_field, "R")) attrs += "r";
    if (contains(attr_field, "W")) attrs += "w";
    regions.put(std::string(parts[0]), {*origin, *length, attrs}, false);
    seen_data = true;
  }
  return nonempty(std::move(regions));
}

namespace {

Json warning(const char* code, const std::string& path, const std::string& detail) {
  return Json{{"code", code}, {"path", path}, {"detail", detail}};
}

// The first byte that breaks UTF-8, with Python's reason, or nullopt for valid text.
std::optional<std::string> utf8_error(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t need = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      need = 1, min = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 2, min = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3, min = 0x10000;
    } else {
      // Reached by a stray continuation byte, by 0xc0 and 0xc1, and by anything above 0xf4.
      char buf[128];
      std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid start byte", c,
                    i);
      return std::string(buf);
    }
    // The mask keeps the value bits of the lead byte: 0x1f, 0x0f or 0x07 for one, two or three
    // following bytes. E2 82 AC builds up as 0x2, 0x82, 0x20ac.
    uint32_t cp = c & (0x3f >> need);
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= s.size()) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: unexpected end of data",
                      c, i);
        return std::string(buf);
      }
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) {
        char buf[128];
        std::snprintf(buf, sizeof buf,
                      "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid continuation byte", c, i);
        return std::string(buf);
      }
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Well-formed bytes can still encode a forbidden value: E0 80 80 is an overlong 0, ED A0 80 is
    // the surrogate 0xd800, and F4 90 80 80 is 0x110000, past the last code point.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      char buf[128];
      std::snprintf(buf, sizeof buf,
                    "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid continuation byte", c, i);
      return std::string(buf);
    }
    i += need + 1;
  }
  return std::nullopt;
}

}  // namespace

MapResult parse_map_memory_config(const std::string& map_path) {
  struct stat st {};
  if (::stat(map_path.c_str(), &st) != 0) {
    // Saved at once, because the calls that build the warning may change errno.
    int err = errno;
    const char* code = err == ENOENT ? "MAP_FILE_NOT_FOUND" : "MAP_FILE_UNREADABLE";
    return {std::nullopt, warning(code, map_path, support::os_error_text(err, map_path))};
  }
  // A FIFO or a device could block or never end: only regular files are read.
  if (S_ISDIR(st.st_mode))
    return {std::nullopt, warning("MAP_FILE_UNREADABLE", map_path, support::os_error_text(EISDIR, map_path))};
  if (!S_ISREG(st.st_mode))
    return {std::nullopt,
            warning("MAP_FILE_UNREADABLE", map_path, "Not a regular file: " + support::python_str_repr(map_path))};
  std::ifstream in(map_path, std::ios::binary);
  if (!in) {
    int err = errno ? errno : EACCES;
    return {std::nullopt, warning("MAP_FILE_UNREADABLE", map_path, support::os_error_text(err, map_path))};
  }
  std::ostringstream buf;
  // An empty file sets the fail bit on buf, not on `in`, so it passes the check below and ends as
  // an unrecognized format with an empty first line.
  buf << in.rdbuf();
  if (in.bad()) return {std::nullopt, warning("MAP_FILE_UNREADABLE", map_path, support::os_error_text(EIO, map_path))};
  std::string text = std::move(buf).str();
  // One bad byte must not end the whole report: the map is reported unreadable instead.
  if (auto bad = utf8_error(text)) return {std::nullopt, warning("MAP_FILE_UNREADABLE", map_path, *bad)};
  auto lines = support::universal_lines(text, true);

  // The first parser that finds regions decides, so the order matters for a map that more than one
  // would accept.
  for (auto parser : {&parse_map_gcc, &parse_map_iar, &parse_map_keil, &parse_map_ti}) {
    if (auto regions = parser(lines)) return {std::move(regions), std::nullopt};
  }
  std::string first_line;
  for (const auto& line : lines) {
    std::string_view s = support::strip(line);
    // A line made of one repeated character, such as "=====", is a ruler and tells the reader
    // nothing about the format.
    if (s.empty() || s.find_first_not_of(s.front()) == std::string_view::npos) continue;
    first_line = std::string(s);
    break;
  }
  return {std::nullopt,
          warning("MAP_FORMAT_UNRECOGNIZED", map_path,
                  "Header matched no known format (tried: gcc-ld, iar, armlink, ti-tiarmlnk). First line: " +
                      support::python_str_repr(first_line))};
}

}  // namespace pellam::ostrell
