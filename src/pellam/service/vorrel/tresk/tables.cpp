// Result copies, symbol maps, the lite and full trace tables and the counted notices.
#include <filesystem>
#include <fstream>

#include <array>
#include <cstring>
#include <unordered_set>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/tresk/tresk.h"
#include "pellam/service/vorrel/vorrel/symbols/symbols.h"

namespace pellam::tresk {
namespace fs = std::filesystem;
using drisket::Path;

namespace {

const std::vector<std::string> DECODER_HEADER = {
    "r.prev_name",     "s1.name",     "s2.name",      "s1.container", "s1.long_name",     "s2.container",
    "s2.long_name",    "r.dt",        "r.delta_dt",   "r.cyc",        "r.prev_container", "r.prev",
    "r.prev_delta_dt", "r.prev_cyc",  "r.ctx_switch", "r.is_lbl",     "r.type",           "r.path_ids",
    "r.link_idx",      "r.from_addr", "r.to_addr",    "r.core_num"};
enum Col {
  PREV_NAME = 0,
  S1_NAME,
  S2_NAME,
  S1_CONT,
  S1_LONG,
  S2_CONT,
  S2_LONG,
  PREV_CONT = 10,
  PREV = 11,
  FROM = 19,
  TO = 20,
  CORE = 21
};

// Second ":"-part of a container, blanks removed; the same rule for names and disassembly.
std::string_view elf_of(std::string_view container) {
  size_t first = container.find(':');
  if (first == std::string_view::npos) throw std::invalid_argument("invalid container: " + std::string(container));
  std::string_view rest = container.substr(first + 1);
  return support::strip(rest.substr(0, rest.find(':')));
}

// The decoder CSV in large blocks, with the rules of support::csv::Reader: records end with
// "\r\n", "\n" or "\r"; a blank line is a record without fields; a quoted cell may hold
// separators, quotes (doubled) and line ends; text after a closing quote joins the cell;
// the end of input ends the cell and the record it is in. Runs of plain text are copied
// at once, and the row's strings are reused from record to record.
class BlockCsvReader {
 public:
  explicit BlockCsvReader(std::istream& in) : in_(in) {}

  bool read_row(std::vector<std::string>& row) {
    size_t n = 0;
    if (!more()) {
      row.clear();
      return false;
    }
    if (*p_ == '\r' || *p_ == '\n') {
      eat_line_end();
      row.clear();
      return true;
    }
    for (;;) {
      if (n == row.size()) row.emplace_back();
      std::string& f = row[n++];
      f.clear();
      if (!more()) break;
      if (*p_ == '"') {
        ++p_;
        bool quoted = true;
        for (;;) {
          if (!more()) goto done;
          if (quoted) {
            const char* q = static_cast<const char*>(std::memchr(p_, '"', static_cast<size_t>(end_ - p_)));
            if (q == nullptr) {
              f.append(p_, end_);
              p_ = end_;
              continue;
            }
            f.append(p_, q);
            p_ = q + 1;
            quoted = false;
          } else if (*p_ == '"') {
            f += '"';
            ++p_;
            quoted = true;
          } else if (*p_ == ',') {
            ++p_;
            goto next_field;
          } else if (*p_ == '\r' || *p_ == '\n') {
            eat_line_end();
            goto done;
          } else {
            break;  // text after the closing quote: on as a plain cell
          }
        }
      }
      for (;;) {
        if (!more()) goto done;
        const char* e = p_;
        while (e < end_ && *e != ',' && *e != '\r' && *e != '\n') ++e;
        f.append(p_, e);
        p_ = e;
        if (e == end_) continue;
        ++p_;
        if (*e == ',') goto next_field;
        if (*e == '\r' && more() && *p_ == '\n') ++p_;
        goto done;
      }
    next_field:;
    }
  done:
    row.resize(n);
    return true;
  }

 private:
  bool more() {
    if (p_ < end_) return true;
    in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    p_ = buf_.data();
    end_ = p_ + in_.gcount();
    return p_ < end_;
  }
  void eat_line_end() {
    if (*p_++ == '\r' && more() && *p_ == '\n') ++p_;
  }

  std::istream& in_;
  std::vector<char> buf_ = std::vector<char>(size_t{1} << 20);
  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

// Bytes gathered for a table, with room checked once per piece rather than once per byte.
class Bytes {
 public:
  void put(std::string_view t) {
    room(t.size());
    std::memcpy(data_.get() + size_, t.data(), t.size());
    size_ += t.size();
  }
  void put(char c) {
    room(1);
    data_[size_++] = c;
  }
  // One cell in the dialect of support::csv::Writer: quoted only when it holds ',', '"',
  // CR or LF, inner quotes doubled.
  void cell(std::string_view text) {
    bool plain = true;
    for (char c : text)
      if (SPECIAL[static_cast<unsigned char>(c)]) {
        plain = false;
        break;
      }
    if (plain) return put(text);
    put('"');
    for (size_t at = 0;;) {
      size_t q = text.find('"', at);
      put(text.substr(at, q == std::string_view::npos ? std::string_view::npos : q + 1 - at));
      if (q == std::string_view::npos) break;
      put('"');
      at = q + 1;
    }
    put('"');
  }
  std::string_view view() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }

 private:
  static constexpr std::array<bool, 256> SPECIAL = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {',', '"', '\r', '\n'}) t[c] = true;
    return t;
  }();
  void room(size_t n) {
    if (size_ + n <= cap_) return;
    size_t cap = std::max(2 * cap_, size_ + n + 4096);
    auto bigger = std::make_unique<char[]>(cap);
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = cap;
  }
  std::unique_ptr<char[]> data_;
  size_t size_ = 0, cap_ = 0;
};

// Rows of one table, handed to its sink in pieces of about a megabyte.
class TableOut {
 public:
  explicit TableOut(support::Sink& out) : out_(out) {}
  Bytes& row() { return bytes_; }
  void end_row() {
    bytes_.put("\r\n");
    if (bytes_.size() >= PIECE) flush();
  }
  void flush() {
    if (bytes_.size()) out_.write(bytes_.view());
    bytes_.clear();
  }

 private:
  static constexpr size_t PIECE = size_t{1} << 20;
  support::Sink& out_;
  Bytes bytes_;
};

std::string group(size_t n) {
  std::string s = std::to_string(n), out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i && (s.size() - i) % 3 == 0) out += ',';
    out += s[i];
  }
  return out;
}

std::string base_name(const std::string& p) {
  return p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
}

uint64_t parse_hex(std::string_view s) {
  s = support::strip(s);
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty() || s.size() > 16)
    throw std::invalid_argument("invalid literal for int() with base 16: '" + std::string(s) + "'");
  uint64_t v = 0;
  for (char c : s) {
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
            : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                        : -1;
    if (d < 0) throw std::invalid_argument("invalid literal for int() with base 16: '" + std::string(s) + "'");
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace

void TraceDataProcessor::_copy_elfs_symmaps() {
  std::string dir = fs::path(_get_elfs_temp_dir()).lexically_normal().string();
  for (const auto& [name, info] : _elf_infos) {
    std::string dst = (fs::path(dir) / base_name(info.sym_path)).string();
    std::error_code ec;
    if (!fs::is_regular_file(dst, ec)) drisket::copy_file(info.sym_path, dst);
  }
}

void TraceDataProcessor::_copy_files_in_target_dirs() {
  std::string lite = _out_lite.empty() ? "" : *Path::join(_out_lite, {"symbols"});
  std::string full = _out_full.empty() ? "" : *Path::join(_out_full, {"symbols"});
  if (!lite.empty()) Path::makedirs(lite);
  if (!full.empty()) Path::makedirs(full);
  auto copy_to = [](const std::string& src, std::string dst_dir) {
    if (src.empty() || dst_dir.empty()) return;
    dst_dir = Path::abspath(dst_dir);
    std::string dst = *Path::join(dst_dir, {base_name(src)});
    if (!Path::exists(dst)) drisket::copy_file(src, dst);
  };
  for (const auto& [name, info] : _elf_infos) {
    if (_out_elfs) {
      copy_to(info.elf_path, lite);
      copy_to(info.elf_path, full);
    }
    if (_analyse) {
      copy_to(info.sym_path, lite);
      copy_to(info.sym_path, full);
    }
    copy_to(info.dot_path, lite);
    copy_to(info.dot_path, full);
    copy_to(info.var_path, full);
    copy_to(info.seg_path, full);
    copy_to(info.blc_path, full);
  }
}

void TraceDataProcessor::_complete_symmaps() {
  for (auto& [name, info] : _elf_infos) {
    if (info.sym_path.empty() || !Path::exists(info.sym_path)) continue;
    std::unordered_set<uint64_t> listed;
    {
      std::ifstream in(info.sym_path, std::ios::binary);
      support::csv::Reader reader(in, info.sym_path);
      std::vector<std::string> row;
      for (bool header = true; reader.read_row(row); header = false)
        if (!header && row.size() > 2) listed.insert(std::strtoull(row[2].c_str(), nullptr, 10));
    }
    vorrel::SymbolManager symbols(support::ElfReader::open(info.elf_path), nullptr, "", nullptr);
    const std::string container = base_name(info.elf_path);
    std::string rows;
    for (const auto& [addr, primary] : symbols.elf_symbols) {
      if (!primary || primary->type != "STT_FUNC" || primary->generated || addr == 0 || listed.count(addr)) continue;
      std::vector<vorrel::SymbolPtr> at{primary};
      at.insert(at.end(), primary->aliases.begin(), primary->aliases.end());
      for (const auto& s : at)
        if (s && !s->name.empty())
          rows += support::csv::format_row({s->short_name, s->name_id, std::to_string(s->addr), std::to_string(s->size),
                                            s->namespace_, container});
    }
    if (rows.empty()) continue;
    PELLAM_LOG_DEBUG(logger(), "symbol map completed with the functions the analysis leaves out: {}", info.sym_path);
    std::ofstream out(info.sym_path, std::ios::binary | std::ios::app);
    out << rows;
    if (!out.flush()) throw support::IoError("cannot write " + info.sym_path);
  }
}

void TraceDataProcessor::_load_symmaps() {
  for (auto& [name, info] : _elf_infos) {
    if (!info.symbols.empty()) continue;
    if (info.sym_path.empty() || !Path::exists(info.sym_path)) continue;
    auto in = drisket::open_input(info.sym_path);  // bytes: the map is UTF-8 text
    support::csv::Reader reader(*in, info.sym_path);
    std::vector<std::string> row;
    bool header = true;
    while (reader.read_row(row)) {
      if (row.size() < 2) throw std::runtime_error("list index out of range: " + info.sym_path);
      if (header) {
        if (row[0] != "name" || row[1] != "long_name") throw std::runtime_error("invalid header: " + info.sym_path);
        header = false;
        continue;
      }
      info.symbols[row[1]] = row[0];
    }
  }
}

const std::string& TraceDataProcessor::short_name(const std::string& elf_name, const std::string& sym_name) const {
  static const std::string outside = " _ ";
  const ELFProcInfo* info = _elf_infos.find(elf_name);
  if (!info) {
    if (elf_name == "_") return outside;
    throw std::runtime_error("elf not found: " + elf_name);
  }
  if (auto it = info->symbols.find(sym_name); it != info->symbols.end()) return it->second;
  if (sym_name == "->" || sym_name == "@plt") return sym_name;
  throw std::runtime_error("symbol not found: " + sym_name + ". elf: " + elf_name);
}

std::string TraceDataProcessor::_get_short_name(const std::string& elf_name, const std::string& sym_name) const {
  return short_name(elf_name, sym_name);
}

const std::string& TraceDataProcessor::asm_text(std::string& key, std::string_view from_address_str,
                                                std::string_view to_address_str, const std::string& elf_name) {
  static const std::string none;
  if (from_address_str.empty() || to_address_str.empty()) return none;
  key.assign(elf_name).append(":").append(from_address_str).append(":").append(to_address_str);
  auto [it, added] = _asm_ins_cache.try_emplace(key);
  if (!it->second.empty()) return it->second;
  const ELFProcInfo* info = _elf_infos.find(elf_name);
  if (!info) return it->second;
  auto froms = support::split(from_address_str, '|');
  auto tos = support::split(to_address_str, '|');
  std::string result;
  for (size_t i = 0; i < std::min(froms.size(), tos.size()); ++i) {
    std::string text = _asm_cache->get_asm_instructions(info->elf_path, info->elf_arch, info->elf_mode,
                                                        parse_hex(froms[i]), parse_hex(tos[i]), _config.architecture);
    if (text.empty()) continue;
    if (!result.empty()) result += '\n';
    result += text;
  }
  return it->second = std::move(result);
}

std::string TraceDataProcessor::_get_asm_instructions(const std::string& from_address_str,
                                                      const std::string& to_address_str, const std::string& elf_name) {
  std::string key;
  return asm_text(key, from_address_str, to_address_str, elf_name);
}

size_t TraceDataProcessor::_count_rows_in_csv(const std::string& csv_file_path) {
  std::ifstream in(csv_file_path, std::ios::binary);
  if (!in) throw support::IoError("[Errno 2] No such file or directory: '" + csv_file_path + "'");
  BlockCsvReader reader(in);
  std::vector<std::string> row;
  size_t n = 0;
  while (reader.read_row(row)) ++n;
  return n;
}

void TraceDataProcessor::_generate_output_data(const std::string& trace_name, const std::string& trace_csv) {
  auto log = logger();
  std::string lite_path = _out_lite.empty() ? "" : *Path::join(_out_lite, {"trace32_lite_" + trace_name + ".csv"});
  std::string full_path = _out_full.empty() ? "" : *Path::join(_out_full, {"trace32_full_" + trace_name + ".csv"});
  PELLAM_LOG_INFO(log, "Generate output data. Temp: {}", trace_csv);
  size_t total = 0;
  if (_show_progress) {
    PELLAM_LOG_INFO(log, "counting number of rows");
    total = _count_rows_in_csv(trace_csv);
    PELLAM_LOG_INFO(log, "number of rows: {}", total);
  }
  std::ifstream in(trace_csv, std::ios::binary);
  if (!in) throw support::IoError("[Errno 2] No such file or directory: '" + trace_csv + "'");
  BlockCsvReader reader(in);
  std::unique_ptr<support::Sink> lite_out, full_out;
  if (!lite_path.empty()) lite_out = drisket::open_output(lite_path);
  if (!full_path.empty()) full_out = drisket::open_output(full_path);
  std::optional<TableOut> lite, full;
  if (lite_out) lite.emplace(*lite_out);
  if (full_out) full.emplace(*full_out);

  std::vector<std::string> row;
  // Reused from row to row: the three ELF names, the disassembly key, and the first 19
  // cells, which both tables write alike.
  std::string prev_elf, s1_elf, s2_elf, key;
  Bytes head;
  size_t record = 0;
  while (reader.read_row(row)) {
    ++record;
    if (record == 1) {
      if (row != DECODER_HEADER) {
        std::string fields;
        for (size_t i = 0; i < row.size(); ++i) fields += (i ? ", " : "") + row[i];
        PELLAM_LOG_ERROR(log, "invalid csv header: {}", fields);
        // No tables from a CSV the decoder did not write as agreed: the run fails.
        throw std::invalid_argument("invalid csv header: " + trace_csv);
      }
    } else {
      if (row.size() != DECODER_HEADER.size()) {
        std::string shown = "[";
        for (size_t i = 0; i < row.size(); ++i) shown += (i ? ", '" : "'") + row[i] + "'";
        shown += "]";
        PELLAM_LOG_ERROR(log, "Length of csv row is: {}. Should be 22. Row: {}. Terminating.", row.size(), shown);
        throw std::invalid_argument("Invalid csv");
      }
      prev_elf.assign(elf_of(row[PREV_CONT]));
      s1_elf.assign(elf_of(row[S1_CONT]));
      s2_elf.assign(elf_of(row[S2_CONT]));
      row[PREV_NAME] = short_name(prev_elf, row[PREV]);
      row[S1_NAME] = short_name(s1_elf, row[S1_LONG]);
      row[S2_NAME] = short_name(s2_elf, row[S2_LONG]);
    }
    // Every record here has 22 fields (the header is the expected one).
    head.clear();
    for (size_t i = 0; i < FROM; ++i) {
      if (i) head.put(',');
      head.cell(row[i]);
    }
    if (lite) {
      Bytes& out = lite->row();
      out.put(head.view());
      out.put(',');
      out.cell(row[CORE]);
      lite->end_row();
    }
    auto full_row = [&](std::string_view text) {
      Bytes& out = full->row();
      out.put(head.view());
      for (size_t i : {size_t{FROM}, size_t{TO}, size_t{CORE}}) {
        out.put(',');
        out.cell(row[i]);
      }
      out.put(',');
      out.cell(text);
      full->end_row();
    };
    if (full) {
      if (record == 1) {
        full_row("r.asm");
      } else {
        const std::string_view from = support::strip(row[FROM]), to = support::strip(row[TO]);
        const bool has_range = !from.empty() && !to.empty();
        static const std::string no_text;
        const std::string& text = has_range ? asm_text(key, from, to, s1_elf) : no_text;
        if (text.empty())
          _log_counted_message(has_range ? "elf: " + s1_elf + ". no asm. range: " + std::string(from) + " - " +
                                               std::string(to)
                                         : "elf: " + s1_elf + ". no asm. missing range");
        if (!text.empty() || _keep_empty) full_row(text);
      }
    }
    if (_show_progress && record % 100000 == 0) PELLAM_LOG_INFO(log, "record: {} / {}", group(record), group(total));
  }
  if (_show_progress) PELLAM_LOG_INFO(log, "record: {} / {}", group(record), group(total));
  // Empty tables are the right answer to an empty CSV, but the decoder wrote nothing at all.
  if (record == 0) PELLAM_LOG_WARNING(log, "decoder csv is empty: {}", trace_csv);
  if (lite_out) {
    lite->flush();
    lite_out->close();
    PELLAM_LOG_INFO(log, "csv_lite: {}", lite_path);
  }
  if (full_out) {
    full->flush();
    full_out->close();
    PELLAM_LOG_INFO(log, "csv_full: {}", full_path);
  }
}

void TraceDataProcessor::_log_counted_message(const std::string& message) {
  auto [it, fresh] = counted_index_.emplace(message, _counted_messages.size());
  if (fresh)
    _counted_messages.emplace_back(message, 1);
  else
    ++_counted_messages[it->second].second;
}

void TraceDataProcessor::_flush_counted_messages() {
  std::vector<std::pair<std::string, size_t>> sorted = _counted_messages;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  auto log = logger();
  for (const auto& [message, count] : sorted) PELLAM_LOG_WARNING(log, "{:>6}: {}", count, message);
  _counted_messages.clear();
  counted_index_.clear();
}

}  // namespace pellam::tresk
