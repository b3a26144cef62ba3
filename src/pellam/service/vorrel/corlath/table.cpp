// The trace table driver: the sanity pass over every row, then the replay of every
// context through the execution validator of its ELF. Both passes stream the table.
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "pellam/service/vorrel/corlath/corlath.h"
#include "pellam/service/vorrel/corlath/text.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/text.h"

namespace fs = std::filesystem;

namespace pellam::corlath {

std::optional<TraceColumns> TraceColumns::from_header(const std::vector<std::string>& header) {
  for (auto name : TRACE_COLUMNS)
    if (std::find(header.begin(), header.end(), name) == header.end()) return std::nullopt;
  using support::trace_table::decoder_column;
  // The decoder position of each column, by Id.
  static constexpr std::array<size_t, COUNT> columns = {
      decoder_column("r.prev_name"),  decoder_column("s1.name"),      decoder_column("s2.name"),
      decoder_column("s1.container"), decoder_column("s2.container"), decoder_column("r.prev_container"),
      decoder_column("r.delta_dt"),   decoder_column("r.cyc"),        decoder_column("r.path_ids"),
      decoder_column("r.link_idx"),   decoder_column("r.from_addr"),  decoder_column("r.to_addr")};
  TraceColumns c;
  for (int id = 0; id < COUNT; ++id) {
    auto it = std::find(header.begin(), header.end(), support::trace_table::DECODER_COLUMNS[columns[id]]);
    c.index_[id] = it == header.end() ? -1 : static_cast<int>(it - header.begin());
  }
  return c;
}

namespace {

// The table's rows, one at a time, with its column index.
class TableReader {
 public:
  explicit TableReader(const std::string& path) : path_(path), in_(path, std::ios::binary), reader_(in_, path) {
    if (!in_) throw RuntimeError("Trace file " + path + " cannot be read");
    // Every row of a table ends with a line end: a last row without one was cut off, and
    // its missing cells would read as empty, which the first row of a context may be.
    in_.seekg(0, std::ios::end);
    if (in_.tellg() > 0) {
      in_.seekg(-1, std::ios::end);
      const int last = in_.get();
      if (last != '\n' && last != '\r')
        throw RuntimeError("Trace file " + path + " is cut: its last row has no line end");
    }
    in_.seekg(0);
    std::vector<std::string> header;
    if (!reader_.read_row(header)) header.clear();
    auto cols = TraceColumns::from_header(header);
    if (!cols) throw RuntimeError("Trace file " + path + " has no trace table header");
    columns_ = *cols;
    width_ = header.size();
  }
  // The next data row (blank lines are skipped), or false at the end. A row with more or
  // fewer cells than the header has names is not a row of this table.
  bool next(TraceRow& row) {
    do {
      if (!reader_.read_row(cells_)) return false;
    } while (cells_.empty());
    ++rows_;
    if (cells_.size() != width_)
      throw RuntimeError("Trace file " + path_ + " line " + std::to_string(reader_.line_number()) + " has " +
                         std::to_string(cells_.size()) + " cells; the header names " + std::to_string(width_) +
                         " columns");
    row.cells = &cells_;
    row.columns = &columns_;
    return true;
  }
  size_t rows() const { return rows_; }

 private:
  std::string path_;
  std::ifstream in_;
  support::csv::Reader reader_;
  TraceColumns columns_;
  size_t width_ = 0, rows_ = 0;
  std::vector<std::string> cells_;
};

std::string_view container_elf(std::string_view container) {
  auto pieces = support::split(container, ':');
  return pieces.size() > 1 ? pieces[1] : std::string_view();
}

}  // namespace

TraceDataValidator::TraceDataValidator(std::string file, Elfs elfs, bool run_execution_validator, std::string arch)
    : elfs_(std::move(elfs)),
      file_(std::move(file)),
      arch_(std::move(arch)),
      run_execution_validator_(run_execution_validator) {}

bool TraceDataValidator::is_trace_file(const std::string& trace) {
  std::error_code ec;
  if (trace.empty() || !fs::is_regular_file(trace, ec) || !trace.ends_with(".csv")) return false;
  try {
    std::ifstream in(trace, std::ios::binary);
    if (!in) return false;
    support::csv::Reader reader(in, trace);
    std::vector<std::string> header;
    if (!reader.read_row(header)) return false;
    return TraceColumns::from_header(header).has_value();
  } catch (const support::csv::Error&) {
    return false;  // a header that is not CSV makes no trace table
  }
}

std::optional<std::vector<uint64_t>> TraceDataValidator::get_addrs_in_range(std::string_view from_addrs,
                                                                            std::string_view to_addrs) const {
  std::vector<uint64_t> out;
  if (from_addrs.empty() && to_addrs.empty()) return out;
  auto froms = support::split(from_addrs, '|'), tos = support::split(to_addrs, '|');
  if (froms.size() != tos.size()) return out;
  const uint64_t s = SUPPORTED_ARCHITECTURES_INSN_SIZE.at(arch_);
  for (size_t i = 0; i < froms.size(); ++i) {
    auto lo = detail::parse_hex(froms[i]), hi = detail::parse_hex(tos[i]);
    if (!lo || !hi) return std::nullopt;
    uint64_t n = detail::range_count(*lo, *hi, s);
    if (n > MAX_RANGE_INSTRUCTIONS) return std::nullopt;
    for (uint64_t k = 0; k < n; ++k) out.push_back(*lo + k * s);
  }
  return out;
}

const std::string& TraceDataValidator::match_elf(const TraceRow& row) const {
  std::string_view base = container_elf(row.get(TraceColumns::S1_CONTAINER));
  if (elf_names_.size() != elfs_.size()) {
    elf_names_.clear();
    for (const auto& [path, pic] : elfs_) elf_names_.push_back(fs::path(path).filename().string());
  }
  for (size_t i = 0; i < elfs_.size(); ++i)
    if (!base.empty() && elf_names_[i] == base) return elfs_[i].first;
  throw RuntimeError("Cannot match elf path in bundle from trace data elf basename " + std::string(base) + ".");
}

bool TraceDataValidator::validate() {
  std::error_code ec;
  if (file_.empty() || !fs::is_regular_file(file_, ec)) {
    PELLAM_LOG_ERROR(logger(), "Trace file {} does not exist", file_);
    return false;
  }
  std::vector<std::string> elf_order;
  if (!sanity_pass(elf_order)) return false;
  if (!run_execution_validator_ || elf_order.empty()) return true;
  PELLAM_LOG_INFO(logger(), "Preparing Execution Validators");
  for (const auto& elf : elf_order) {
    if (execution_validators_.count(elf)) continue;
    bool pic = false;
    for (const auto& [path, p] : elfs_)
      if (path == elf) {
        pic = p;
        break;
      }
    execution_validators_.emplace(elf, std::make_unique<ExecutionValidator>(elf, pic, arch_));
  }
  return execution_pass();
}

bool TraceDataValidator::sanity_pass(std::vector<std::string>& elf_order) {
  // Data rows are counted first so that the display knows its total; that costs one quick
  // scan of the file, which the operating system has cached for the real pass anyway.
  size_t total = 0;
  if (support::stderr_is_terminal()) {
    TableReader counter(file_);
    TraceRow r;
    while (counter.next(r)) ++total;
  }
  auto progress = initialize_progress_bar("Sanity Validation", total);
  TableReader table(file_);
  TraceRow row;
  // Validators are made in the order the contexts (by first row) and their records name the
  // ELFs; the distinct ELFs of each context are enough to reproduce that order.
  std::vector<std::string> context_order;
  std::unordered_map<std::string, std::vector<std::string>> context_elfs;
  while (table.next(row)) {
    if (!sanity_validator_.validate(row, progress.get())) {
      progress->finish();
      return false;
    }
    if (run_execution_validator_) {
      const std::string& elf = match_elf(row);
      std::string key(row.get(TraceColumns::PATH_IDS));
      auto [it, added] = context_elfs.try_emplace(key);
      if (added) context_order.push_back(key);
      if (std::find(it->second.begin(), it->second.end(), elf) == it->second.end()) it->second.push_back(elf);
    }
    if (progress->active()) progress->advance();
  }
  progress->finish();
  if (table.rows() == 0) PELLAM_LOG_WARNING(logger(), "Trace file {} has no data rows", file_);
  PELLAM_LOG_INFO(logger(), "Sanity Validation Completed Successfully");
  for (const auto& key : context_order)
    for (const auto& elf : context_elfs[key])
      if (std::find(elf_order.begin(), elf_order.end(), elf) == elf_order.end()) elf_order.push_back(elf);
  return true;
}

bool TraceDataValidator::execution_pass() {
  PELLAM_LOG_INFO(logger(), "Running Execution Validation");
  // One open record per context: the ELF its rows run in and the replay fed so far.
  struct Open {
    std::string elf;
    ExecutionValidator::Replay replay;
    bool opened = false;  // the context's first row has been seen
  };
  std::unordered_map<std::string, Open> open;
  std::vector<std::string> order;  // keys in order of their first row, for the final flush
  auto progress = initialize_progress_bar("Execution Validation", 0);
  support::ProgressBar* shown = progress->active() ? progress.get() : nullptr;
  auto failed = [&](const std::string& key, const std::string& elf) {
    progress->finish();
    PELLAM_LOG_ERROR(logger(), "Execution validation failed for path: {}. elf: {}", key, elf);
    return false;
  };

  TableReader table(file_);
  TraceRow row;
  while (table.next(row)) {
    std::string key(row.get(TraceColumns::PATH_IDS));
    const std::string& elf = match_elf(row);
    auto it = open.find(key);
    if (it == open.end()) {
      it = open.emplace(key, Open{elf, ExecutionValidator::Replay(*execution_validators_.at(elf), key, shown)}).first;
      order.push_back(key);
    } else if (it->second.elf != elf) {
      if (!it->second.replay.finish()) return failed(key, it->second.elf);
      it->second.elf = elf;
      it->second.replay = ExecutionValidator::Replay(*execution_validators_.at(elf), key, shown);
    }
    Open& ctx = it->second;
    const bool first_row = !ctx.opened;
    ctx.opened = true;
    const std::string_view from = row.get(TraceColumns::FROM_ADDR), to = row.get(TraceColumns::TO_ADDR);
    if (!from.empty() || !to.empty()) {
      auto froms = support::split(from, '|'), tos = support::split(to, '|');
      if (froms.size() == tos.size()) {
        const uint64_t s = SUPPORTED_ARCHITECTURES_INSN_SIZE.at(arch_);
        for (size_t i = 0; i < froms.size(); ++i) {
          auto lo = detail::parse_hex(froms[i]), hi = detail::parse_hex(tos[i]);
          uint64_t n = lo && hi ? detail::range_count(*lo, *hi, s) : 0;
          // Only a context's first row reaches here unchecked by the sanity rules.
          if (!lo || !hi || *hi < *lo || n > MAX_RANGE_INSTRUCTIONS)
            throw RuntimeError("Invalid address range in trace data: {" + std::string(from) + "}, {" + std::string(to) +
                               "}.");
          for (uint64_t k = 0; k < n; ++k)
            if (!ctx.replay.feed(*lo + k * s)) return failed(key, ctx.elf);
        }
      }
    }
    // A finished context gets no further rows (the sanity pass made sure), so its replay
    // ends here and its state is released.
    if (!first_row && SanityValidator::check_context_end(row.get(TraceColumns::S2_NAME))) {
      if (!ctx.replay.finish()) return failed(key, ctx.elf);
      open.erase(it);
    }
  }
  for (const auto& key : order) {
    auto it = open.find(key);
    if (it == open.end()) continue;
    if (!it->second.replay.finish()) return failed(key, it->second.elf);
  }
  progress->finish();
  PELLAM_LOG_INFO(logger(), "Execution Validation Completed Successfully");
  return true;
}

}  // namespace pellam::corlath
