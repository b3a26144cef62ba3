// Slice-to-call-graph conversion: fills the missing branch targets of a slice file from
// a symbol file, writes the updated slice file and a DOT call graph beside it.
#include <filesystem>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/output/writers.h"

namespace pellam::vorrel {

namespace fs = std::filesystem;

namespace {

// The three texts are filled together, and only when the row has both an address and a size.
// Otherwise the entry just records that the name exists, which is enough for a jump without an
// offset.
struct SymEntry {
  bool has_values = false;
  std::string addr, size, demangled;
};

[[noreturn]] void bad_input(const std::string& message) {
  throw VorrelException(VorrelError::BAD_INPUT_ERROR, message);
}

std::string line_ref(const std::string& path, size_t line) { return path + " line " + std::to_string(line); }

// Strips spaces and tabs from both ends before parsing. An empty result means the text is not a
// number, and the callers turn that into a bad input error.
std::optional<uint64_t> parse_uint(std::string_view text, int base) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return support::plain_u64(text, base);
}

// The check for special files comes before the stream is opened, as opening something like a pipe
// could block. Both kinds of failure reach the caller as a bad input error.
std::unique_ptr<std::ifstream> open_in(const std::string& path) {
  try {
    support::refuse_special_file(path);
  } catch (const support::InputOpenError& e) {
    bad_input(e.what());
  }
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) bad_input("cannot open " + path + " for reading");
  return in;
}

// The symbol file: a symbol map written by the analyser (columns found by their header
// names) or a file in the positional layout name, -, demangled, address, size.
std::unordered_map<std::string, SymEntry> get_symbols_from_map(const std::string& path) {
  auto in = open_in(path);
  support::csv::Reader reader(*in, path);
  std::vector<std::string> row;
  std::unordered_map<std::string, SymEntry> sym_map;
  try {
    if (!reader.read_row(row)) bad_input("invalid symbol file " + path + ": no header row");
    // The positions of the positional layout, kept unless the header names all three required
    // columns. In either layout the first row is consumed as a header and never becomes a symbol.
    size_t c_name = 0, c_demangled = 2, c_addr = 3, c_size = 4;
    auto col = [&](const char* name) -> std::optional<size_t> {
      for (size_t i = 0; i < row.size(); ++i)
        if (row[i] == name) return i;
      return std::nullopt;
    };
    if (auto n = col("name"), a = col("start_address"), s = col("size"); n && a && s) {
      c_name = *n;
      c_addr = *a;
      c_size = *s;
      auto l = col("long_name");
      // Without a long name column the plain name also serves as the demangled one.
      c_demangled = l ? *l : *n;
    }
    // The highest column used decides the width: the positional layout needs 4 + 1 = 5 cells.
    size_t needed = std::max({c_name, c_demangled, c_addr, c_size}) + 1;
    while (reader.read_row(row)) {
      // Tested before the width check, so blank lines and rows without a name are passed over
      // instead of failing the whole file.
      if (row.size() <= c_name || row[c_name].empty()) continue;
      if (row.size() < needed)
        bad_input("invalid symbol file " + line_ref(path, reader.line_number()) + ": expected at least " +
                  std::to_string(needed) + " cells, found " + std::to_string(row.size()));
      SymEntry e;
      if (!row[c_addr].empty() && !row[c_size].empty()) {
        e.has_values = true;
        e.addr = row[c_addr];
        e.size = row[c_size];
        e.demangled = row[c_demangled];
      }
      // A later row with the same name replaces the earlier one.
      sym_map[row[c_name]] = e;
    }
  } catch (const support::csv::Error& e) {
    bad_input(std::string("invalid symbol file: ") + e.what());
  }
  return sym_map;
}

// Returns the whole text when the character does not occur, so calls can be chained without
// testing first.
std::string after_last(const std::string& s, char c) {
  size_t p = s.rfind(c);
  return p == std::string::npos ? s : s.substr(p + 1);
}
// Without the character the find gives npos, and the whole text comes back.
std::string before_first(const std::string& s, char c) { return s.substr(0, s.find(c)); }

// Copies the slice file row by row, filling cell 6, the target, where it is empty and the text in
// cell 4 ends in a symbol reference that the map can settle. Cell 5 holds the caller. An
// unresolved target is logged and stays empty, while an unreadable offset, address or size stops
// the conversion.
void post_process_slice_data(const std::string& slice_path, const std::string& updated_path,
                             const std::unordered_map<std::string, SymEntry>& sym_map) {
  auto log = logger();
  auto in = open_in(slice_path);
  support::csv::Reader reader(*in, slice_path);
  std::unique_ptr<support::Sink> out = open_writer_output(updated_path, false);
  support::csv::Writer writer(*out);
  std::vector<std::string> row;
  size_t count = 0;
  try {
    if (!reader.read_row(row)) bad_input("invalid slice data in " + slice_path + ": no header row");
    writer.write_row(row);
    while (reader.read_row(row)) {
      if (row.size() < 7)
        bad_input("invalid slice data in " + line_ref(slice_path, reader.line_number()) +
                  ": expected at least 7 cells, found " + std::to_string(row.size()));
      if (row[6].empty()) {
        // Takes the last word of the last line: "call 1000 <foo>" gives "<foo>". Text that does
        // not end in ">" has no symbol to look up, and the row passes through unchanged.
        std::string last = after_last(after_last(row[4], '\n'), ' ');
        if (!last.empty() && last.back() == '>') {
          if (last.find('+') == std::string::npos) {
            std::string name = before_first(after_last(last, '<'), '>');
            // The name alone is enough here; the entry needs no address or size.
            if (sym_map.count(name)) {
              PELLAM_LOG_DEBUG(log, "stcfg: include missing jump to {}", name);
              row[6] = name;
              ++count;
            } else {
              PELLAM_LOG_ERROR(log, "stcfg: jum to symbol {} without offset missing from map", name);
            }
          } else {
            // "<foo+0x10>" is split at the first plus into "<foo" and "0x10>", which leaves the
            // base "foo" and the offset text "0x10".
            size_t plus = last.find('+');
            std::string first = last.substr(0, plus);
            std::string rest = last.substr(plus + 1);
            std::string second = before_first(rest, '+');
            std::string base = before_first(after_last(first, '<'), '>');
            std::string offset_text = before_first(after_last(second, '<'), '>');
            auto offset = parse_uint(offset_text, 16);
            if (!offset)
              bad_input("invalid slice data in " + line_ref(slice_path, reader.line_number()) +
                        ": offset is not hexadecimal: " + offset_text);
            auto it = sym_map.find(base);
            if (it == sym_map.end()) {
              PELLAM_LOG_ERROR(log, "stcfg: jum to symbol {} with offset {} missing from map", base, *offset);
            } else if (!it->second.has_values) {
              // Without an address and size the target cannot be placed.
              PELLAM_LOG_ERROR(log, "stcfg: jum to symbol {} with offset {} missing from map", base, *offset);
            } else {
              // Addresses and sizes in the map are decimal, unlike the offset, which is read as
              // hexadecimal.
              auto base_addr = parse_uint(it->second.addr, 10);
              auto size = parse_uint(it->second.size, 10);
              if (!base_addr || !size)
                bad_input("invalid symbol file entry for " + base + ": address or size is not a number");
              // A base at 4096 with an offset of 16 gives 4112, and a symbol starting exactly
              // there becomes the target.
              uint64_t target = *base_addr + *offset;
              std::vector<std::string> candidates;
              // Scans the whole map for each jump with an offset. Entries whose address does not
              // parse are passed over, so only the base symbol's own numbers can raise an error.
              for (const auto& [name, e] : sym_map)
                if (e.has_values)
                  if (auto a = parse_uint(e.addr, 10); a && *a == target) candidates.push_back(name);
              // Only a single match is written. With several names at one address the choice would
              // be arbitrary, so the cell stays empty.
              if (candidates.size() == 1) {
                PELLAM_LOG_DEBUG(log, "stcfg: include missing jump with offset {} to {}", *offset, base);
                row[6] = candidates[0];
                ++count;
              } else if (candidates.size() > 1) {
                PELLAM_LOG_ERROR(log, "stcfg: multiple symbols with same address {}", target);
              } else if (*offset <= *size) {
                if (it->second.demangled.find(row[5]) != std::string::npos)
                  PELLAM_LOG_DEBUG(log, "stcfg: jumping within same {}", base);
                else
                  PELLAM_LOG_DEBUG(log, "stcfg: jumping outside symbol {} to {}", row[5], base);
              } else {
                PELLAM_LOG_DEBUG(log, "stcfg: strange jump with offset {} from {} to {} with size {}", *offset, row[5],
                                 base, *size);
              }
            }
          }
        }
      }
      // Reached by changed and unchanged rows alike, so the updated file keeps the rows and their
      // order.
      writer.write_row(row);
    }
  } catch (const support::csv::Error& e) {
    out->close();
    bad_input(std::string("invalid slice data: ") + e.what());
  } catch (...) {
    // Also covers the bad input errors raised inside the loop, so the output is closed before they
    // travel on.
    out->close();
    throw;
  }
  // The updated file is read back right after this function returns, so it has to be closed by
  // then.
  out->close();
  PELLAM_LOG_INFO(log, "stcfg: added missing {} target symbols from slice data", count);
}

// Caller -> callees, callers in the order first met, callees in the order first met.
std::vector<std::pair<std::string, std::vector<std::string>>> create_call_mappings(const std::string& updated_path) {
  auto in = open_in(updated_path);
  support::csv::Reader reader(*in, updated_path);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::unordered_map<std::string, size_t> index;
  std::unordered_set<std::string> pairs;
  std::vector<std::string> row;
  // Drops the header row, which would otherwise turn up as a caller.
  reader.read_row(row);
  while (reader.read_row(row)) {
    if (row.size() < 7) bad_input("invalid slice data in " + line_ref(updated_path, reader.line_number()));
    if (row[5].empty()) continue;
    // The index maps a caller to its place in the result. For a known caller the emplace changes
    // nothing and yields the old place, which keeps the order of first appearance.
    auto [it, added] = index.emplace(row[5], out.size());
    if (added) out.emplace_back(row[5], std::vector<std::string>{});
    // The zero byte keeps pairs apart that would otherwise join to the same text, such as "a" with
    // "bc" and "ab" with "c". A caller without targets stays in the result with an empty list.
    if (!row[6].empty() && pairs.insert(row[5] + '\0' + row[6]).second) out[it->second].second.push_back(row[6]);
  }
  return out;
}

// Writes a node statement when a name is first met and one edge per distinct pair. A caller
// without callees therefore still shows up in the graph.
void map_to_dot(const std::vector<std::pair<std::string, std::vector<std::string>>>& mappings,
                const std::string& dot_path) {
  // Statements are collected up to about 1 MiB before each write, so a large graph is neither held
  // whole nor written in tiny pieces.
  constexpr size_t FLUSH_THRESHOLD = 0x100000;
  std::unique_ptr<support::Sink> out = open_writer_output(dot_path, false);
  out->write("digraph {\n");
  std::string buffer;
  size_t current_size = 0;
  auto emit = [&](const std::string& statement) {
    if (statement.empty()) return;
    buffer += statement;
    buffer += ";\n";
    current_size += statement.size();
    if (current_size >= FLUSH_THRESHOLD) {
      out->write(buffer);
      buffer.clear();
      current_size = 0;
    }
  };
  // Names and edges are remembered apart, so that a name can never hide an edge.
  std::unordered_set<std::string> nodes;
  std::unordered_set<std::string> edges;
  for (const auto& [caller, callees] : mappings) {
    if (nodes.insert(caller).second) emit(dot_quote(caller));
    for (const auto& callee : callees) {
      if (nodes.insert(callee).second) emit(dot_quote(callee));
      if (edges.insert(caller + '\0' + callee).second) emit(dot_quote(caller) + " -> " + dot_quote(callee));
    }
  }
  // Whatever stayed below the threshold must go out before the closing brace.
  out->write(buffer);
  out->write("}");
  out->close();
}

}  // namespace

// Runs the steps in a fixed order: find or generate the symbol map, write the updated slice file,
// then build the graph from that file, so that the filled-in targets count as edges. For
// "dir/a.csv" the results are "dir/a.csv.updated" and "dir/a.dot".
void slice_to_callgraph(WriterContext& ctx, const std::string& slice_data_path, const std::string& sym_map_path_in) {
  std::error_code ec;
  fs::path slice = fs::absolute(slice_data_path.empty() ? fs::path() : fs::path(slice_data_path), ec);
  if (slice_data_path.empty() || ec || !fs::is_regular_file(slice, ec))
    throw VorrelException(VorrelError::BAD_INPUT_ERROR, "invalid slice data filepath");
  std::string slice_path = slice.string();
  std::string directory = slice.parent_path().string();
  std::string stem = slice.stem().string();
  std::string basepath = (slice.parent_path() / stem).string();
  std::string sym_map_path = sym_map_path_in;
  // Without a given map one is generated beside the slice file, "dir/a.sym" for "dir/a.csv".
  if (sym_map_path.empty()) {
    sym_map_path = directory + "/" + stem + ".sym";
    // The conversion reads this map back at once, so it stays uncompressed.
    WriterContext plain = ctx;
    // Set on the copy, so the caller's context keeps its own compression setting.
    plain.compress_out_csv = false;
    generate_symmap_file(plain, sym_map_path);
  }
  auto sym_map = get_symbols_from_map(sym_map_path);
  std::string updated = slice_path + ".updated";
  post_process_slice_data(slice_path, updated, sym_map);
  map_to_dot(create_call_mappings(updated), basepath + ".dot");
}

}  // namespace pellam::vorrel
