// Result copies, symbol maps, the lite and full trace tables and the counted notices.
#include <filesystem>
#include <fstream>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/tresk/tresk.h"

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
  TO = 20
};

// Second ":"-part of a container, blanks removed; the same rule for names and disassembly.
std::string elf_of(const std::string& container) {
  auto parts = support::split(container, ':');
  if (parts.size() < 2) throw std::invalid_argument("invalid container: " + container);
  return std::string(support::strip(parts[1]));
}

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
  for (const auto& [name, info] : _elf_infos.items()) {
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
  for (const auto& [name, info] : _elf_infos.items()) {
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

void TraceDataProcessor::_load_symmaps() {
  for (auto& [name, info] : _elf_infos.items()) {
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

std::string TraceDataProcessor::_get_short_name(const std::string& elf_name, const std::string& sym_name) const {
  const ELFProcInfo* info = _elf_infos.find(elf_name);
  if (!info) {
    if (elf_name == "_") return " _ ";
    throw std::runtime_error("elf not found: " + elf_name);
  }
  if (auto it = info->symbols.find(sym_name); it != info->symbols.end()) return it->second;
  if (sym_name == "->" || sym_name == "@plt") return sym_name;
  throw std::runtime_error("symbol not found: " + sym_name + ". elf: " + elf_name);
}

std::string TraceDataProcessor::_get_asm_instructions(const std::string& from_address_str,
                                                      const std::string& to_address_str, const std::string& elf_name) {
  if (from_address_str.empty() || to_address_str.empty()) return "";
  std::string key = elf_name + ":" + from_address_str + ":" + to_address_str;
  if (auto it = _asm_ins_cache.find(key); it != _asm_ins_cache.end() && !it->second.empty()) return it->second;
  const ELFProcInfo* info = _elf_infos.find(elf_name);
  if (!info) return _asm_ins_cache[key] = "";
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
  return _asm_ins_cache[key] = result;
}

size_t TraceDataProcessor::_count_rows_in_csv(const std::string& csv_file_path) {
  std::ifstream in(csv_file_path, std::ios::binary);
  if (!in) throw support::IoError("[Errno 2] No such file or directory: '" + csv_file_path + "'");
  support::csv::Reader reader(in, csv_file_path);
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
  support::csv::Reader reader(in, trace_csv);
  std::unique_ptr<support::Sink> lite_out, full_out;
  if (!lite_path.empty()) lite_out = drisket::open_output(lite_path);
  if (!full_path.empty()) full_out = drisket::open_output(full_path);
  std::optional<support::csv::Writer> lite, full;
  if (lite_out) lite.emplace(*lite_out);
  if (full_out) full.emplace(*full_out);

  std::vector<std::string> row, lite_row;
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
      std::string prev_elf = elf_of(row[PREV_CONT]), s1_elf = elf_of(row[S1_CONT]), s2_elf = elf_of(row[S2_CONT]);
      row[PREV_NAME] = _get_short_name(prev_elf, row[PREV]);
      row[S1_NAME] = _get_short_name(s1_elf, row[S1_LONG]);
      row[S2_NAME] = _get_short_name(s2_elf, row[S2_LONG]);
    }
    if (lite) {
      lite_row.assign(row.begin(), row.begin() + FROM);
      lite_row.push_back(row.back());
      lite->write_row(lite_row);
    }
    if (full) {
      if (record == 1) {
        row.push_back("r.asm");
        full->write_row(row);
      } else {
        std::string elf = elf_of(row[S1_CONT]);
        std::string from(support::strip(row[FROM])), to(support::strip(row[TO]));
        bool has_range = !from.empty() && !to.empty();
        std::string text = has_range ? _get_asm_instructions(from, to, elf) : "";
        if (text.empty())
          _log_counted_message(has_range ? "elf: " + elf + ". no asm. range: " + from + " - " + to
                                         : "elf: " + elf + ". no asm. missing range");
        if (!text.empty() || _keep_empty) {
          row.push_back(std::move(text));
          full->write_row(row);
        }
      }
    }
    if (_show_progress && record % 100000 == 0) PELLAM_LOG_INFO(log, "record: {} / {}", group(record), group(total));
  }
  if (_show_progress) PELLAM_LOG_INFO(log, "record: {} / {}", group(record), group(total));
  if (lite_out) {
    lite_out->close();
    PELLAM_LOG_INFO(log, "csv_lite: {}", lite_path);
  }
  if (full_out) {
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
