// Result copies, symbol maps, the lite and full trace tables and the counted notices.
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/support/trace_table.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/tresk/tresk.h"
#include "pellam/service/vorrel/vorrel/symbols/symbols.h"

namespace pellam::tresk {
namespace fs = std::filesystem;
using drisket::Path;

namespace {

namespace columns = support::trace_table;
// These positions are compile-time constants, so the work per row is plain indexing. They hold
// only for rows with the decoder's full set of columns, which _generate_output_data() checks
// before it uses them.
constexpr size_t PREV_NAME = columns::decoder_column("r.prev_name");
constexpr size_t S1_NAME = columns::decoder_column("s1.name");
constexpr size_t S2_NAME = columns::decoder_column("s2.name");
constexpr size_t S1_CONT = columns::decoder_column("s1.container");
constexpr size_t S1_LONG = columns::decoder_column("s1.long_name");
constexpr size_t S2_CONT = columns::decoder_column("s2.container");
constexpr size_t S2_LONG = columns::decoder_column("s2.long_name");
constexpr size_t PREV_CONT = columns::decoder_column("r.prev_container");
constexpr size_t PREV = columns::decoder_column("r.prev");
constexpr size_t FROM = columns::decoder_column("r.from_addr");
constexpr size_t TO = columns::decoder_column("r.to_addr");
constexpr size_t CORE = columns::decoder_column("r.core_num");
// The full table keeps the decoder's order: the range follows the columns every table has.
static_assert(FROM == columns::COMMON_COLUMNS && TO == FROM + 1 && CORE == TO + 1);

// Second ":"-part of a container, blanks removed; the same rule for names and disassembly.
std::string_view elf_of(std::string_view container) {
  // "a: lib.so :x" gives "lib.so", and "a:lib.so" without a second colon gives the same. The
  // result is a view into the argument, so callers copy it before the row is read over.
  size_t first = container.find(':');
  if (first == std::string_view::npos)
    throw std::invalid_argument("invalid container: " + support::log_quote(container));
  std::string_view rest = container.substr(first + 1);
  return support::strip(rest.substr(0, rest.find(':')));
}

// Bytes gathered for a table, with room checked once per piece rather than once per byte.
class Bytes {
 public:
  // The text must not be a view of this same object, since room() may replace the buffer before
  // the copy is made.
  void put(std::string_view t) {
    room(t.size());
    std::memcpy(data_.get() + size_, t.data(), t.size());
    size_ += t.size();
  }
  void put(char c) {
    room(1);
    data_[size_++] = c;
  }
  // What support::csv's cell writer appends with.
  Bytes& operator+=(std::string_view t) {
    put(t);
    return *this;
  }
  Bytes& operator+=(char c) {
    put(c);
    return *this;
  }
  void append(std::string_view t) { put(t); }
  // One cell as support::csv writes it.
  void cell(std::string_view text) { support::csv::append_cell(*this, text); }
  // The view holds only until the next change, as growing frees the old buffer.
  std::string_view view() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  // Keeps the allocation, so the next row or piece can be written without a new one.
  void clear() { size_ = 0; }

 private:
  void room(size_t n) {
    if (size_ + n <= cap_) return;
    // At least doubles the capacity, which keeps the copying cheap over many small puts. From an
    // empty buffer, 10 bytes give 0 + 10 + 4096 = 4106; the next growth gives 8212 or more.
    size_t cap = std::max(2 * cap_, size_ + n + 4096);
    auto bigger = std::make_unique<char[]>(cap);
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = cap;
  }
  std::unique_ptr<char[]> data_;
  // A move empties data_ but leaves these two numbers in the source, so a moved-from object may
  // only be assigned to, as std::swap does.
  size_t size_ = 0, cap_ = 0;
};

// Rows of one table, handed in pieces of about a megabyte to a thread of its own that
// writes them to the sink: the copying into the file then overlaps the making of the next
// rows. One piece waits at most; a failure of the sink comes back at the next hand-over.
class TableOut {
 public:
  // The sink is held by reference and written from the other thread: it must outlive this object,
  // and the caller should leave it alone until flush() has returned.
  explicit TableOut(support::Sink& out) : out_(out), writer_([this] { write_pieces(); }) {}
  TableOut(const TableOut&) = delete;
  TableOut& operator=(const TableOut&) = delete;
  // Joins the thread. A piece already handed over is still written, but rows gathered since then
  // are dropped and a late failure goes unreported, so a normal end needs flush() first.
  ~TableOut() { stop(); }
  Bytes& row() { return bytes_; }
  // Pieces are cut only at the end of a row, so a piece may run past the limit by part of a row
  // but never splits one.
  void end_row() {
    bytes_.put("\r\n");
    if (bytes_.size() >= PIECE) hand_over();
  }
  // Every row handed to the sink and written.
  void flush() {
    hand_over();
    std::unique_lock lock(mutex_);
    // hand_over() returns as soon as the thread has the piece; this second wait is what makes the
    // data written, and it lets a failure of the last piece come out here.
    idle_.wait(lock, [&] { return !pending_; });
    rethrow_failure();
  }

 private:
  void hand_over() {
    std::unique_lock lock(mutex_);
    // Waiting for the previous piece bounds the memory to two buffers and guarantees that the
    // thread is not reading piece_ while it is swapped.
    idle_.wait(lock, [&] { return !pending_; });
    rethrow_failure();
    if (!bytes_.size()) return;
    // The buffer already written comes back empty but with its capacity, so the two allocations
    // take turns.
    std::swap(bytes_, piece_);
    bytes_.clear();
    pending_ = true;
    ready_.notify_one();
  }
  void rethrow_failure() {
    // The failure is handed on once and then forgotten. The writer thread ends after a failure, so
    // once this has thrown the object is fit only for destruction.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }
  void write_pieces() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return pending_ || stopping_; });
      // Tests pending_ rather than stopping_, so a piece handed over just before the stop still
      // reaches the sink.
      if (!pending_) return;
      // The write runs without the lock. piece_ needs none here, because the other side does not
      // touch it while pending_ is set.
      lock.unlock();
      std::exception_ptr failure;
      try {
        out_.write(piece_.view());
      } catch (...) {
        // An exception that left the thread function would end the process through std::terminate,
        // so it is kept for the thread that makes the rows.
        failure = std::current_exception();
      }
      lock.lock();
      pending_ = false;
      if (failure) {
        failure_ = failure;
        stopping_ = true;  // nothing more reaches a failed sink
      }
      idle_.notify_one();
    }
  }
  void stop() {
    {
      // Set under the mutex, so the change cannot fall between the writer's test and its wait,
      // where the notification would be lost and join() would hang.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    writer_.join();
  }

  static constexpr size_t PIECE = size_t{1} << 20;
  support::Sink& out_;
  Bytes bytes_, piece_;
  std::mutex mutex_;
  std::condition_variable ready_, idle_;
  bool pending_ = false, stopping_ = false;
  std::exception_ptr failure_;
  std::thread writer_;  // last: starts once the rest is ready
};

std::string group(size_t n) {
  std::string s = std::to_string(n), out;
  // A comma goes in where the number of digits left is a multiple of three: 1234567 has six left
  // at index 1 and three at index 4, which gives "1,234,567".
  for (size_t i = 0; i < s.size(); ++i) {
    if (i && (s.size() - i) % 3 == 0) out += ',';
    out += s[i];
  }
  return out;
}

// int(text, 16) of an address cell; Python's ValueError text when it is not one.
uint64_t parse_hex(std::string_view s) {
  if (auto v = support::python_int16_u64(s)) return *v;
  throw std::invalid_argument("invalid literal for int() with base 16: '" + support::log_quote(s) + "'");
}

}  // namespace

void TraceDataProcessor::_copy_elfs_symmaps() {
  std::string dir = fs::path(_get_elfs_temp_dir()).lexically_normal().string();
  for (const auto& [name, info] : _elf_infos) {
    std::string dst = (fs::path(dir) / support::posixpath::basename(info.sym_path)).string();
    std::error_code ec;
    // A file already in place is kept, so a map has to be complete before its first copy. With the
    // error code, a failed check counts as "not there" instead of throwing.
    if (!fs::is_regular_file(dst, ec)) drisket::copy_file(info.sym_path, dst);
  }
}

void TraceDataProcessor::_copy_files_in_target_dirs() {
  std::string lite = _out_lite.empty() ? "" : *Path::join(_out_lite, {"symbols"});
  std::string full = _out_full.empty() ? "" : *Path::join(_out_full, {"symbols"});
  if (!lite.empty()) Path::makedirs(lite);
  if (!full.empty()) Path::makedirs(full);
  // An empty source or target means that there is nothing to copy, which spares the calls below
  // their own tests. An existing file is not overwritten: of two sources with the same base name,
  // the first one stays.
  auto copy_to = [](const std::string& src, std::string dst_dir) {
    if (src.empty() || dst_dir.empty()) return;
    dst_dir = Path::abspath(dst_dir);
    std::string dst = *Path::join(dst_dir, {support::posixpath::basename(src)});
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
    // The dot file goes to both targets, while the var, seg and blc files go only with the full
    // table.
    copy_to(info.dot_path, lite);
    copy_to(info.dot_path, full);
    copy_to(info.var_path, full);
    copy_to(info.seg_path, full);
    copy_to(info.blc_path, full);
  }
}

// Adds to each existing symbol map the ELF's functions whose addresses it lacks, so that
// short_name() can later resolve them. It has to run before _load_symmaps().
void TraceDataProcessor::_complete_symmaps() {
  for (auto& [name, info] : _elf_infos) {
    if (info.sym_path.empty() || !Path::exists(info.sym_path)) continue;
    // The addresses the map already has, read as decimal from the third column. The block closes
    // the file again before it is opened for appending.
    std::unordered_set<uint64_t> listed;
    {
      support::refuse_special_file(info.sym_path);
      std::ifstream in(info.sym_path, std::ios::binary);
      support::csv::Reader reader(in, info.sym_path);
      std::vector<std::string> row;
      for (bool header = true; reader.read_row(row); header = false)
        if (!header && row.size() > 2)
          if (auto addr = support::plain_u64(row[2], 10)) listed.insert(*addr);
    }
    vorrel::SymbolManager symbols(support::ElfReader::open(info.elf_path), nullptr, "", nullptr);
    const std::string container = support::utf8_backslashreplace(support::posixpath::basename(info.elf_path));
    std::string rows;
    for (const auto& [addr, primary] : symbols.elf_symbols) {
      // The test goes by address: if one name of a function is in the map, none of its aliases is
      // added. Address 0 and generated symbols are left out.
      if (!primary || primary->type != "STT_FUNC" || primary->generated || addr == 0 || listed.count(addr)) continue;
      // Aliases share the address of the primary symbol, and a trace may use either name, so each
      // non-empty name gets its own row.
      std::vector<vorrel::SymbolPtr> at{primary};
      at.insert(at.end(), primary->aliases.begin(), primary->aliases.end());
      for (const auto& s : at)
        if (s && !s->name.empty())
          rows += support::csv::format_row(
              {s->short_name, s->name_id, std::to_string(s->addr), std::to_string(s->size), s->namespace_, container});
    }
    // With nothing to add, the file is not opened for writing. A second pass over a completed map
    // ends here, since the added addresses are then listed.
    if (rows.empty()) continue;
    PELLAM_LOG_DEBUG(logger(), "symbol map completed with the functions the analysis leaves out: {}", info.sym_path);
    std::ofstream out(info.sym_path, std::ios::binary | std::ios::app);
    out << rows;
    // An ofstream does not throw by default, so the flush is tested to turn a failed write into an
    // error.
    if (!out.flush()) throw support::IoError("cannot write " + info.sym_path);
  }
}

void TraceDataProcessor::_load_symmaps() {
  for (auto& [name, info] : _elf_infos) {
    // An ELF that already has symbols is skipped, so rows appended to its map after loading would
    // not be seen.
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
      // Keyed by the long name with the short one as the value; if a long name occurs twice, the
      // last row wins.
      info.symbols[row[1]] = row[0];
    }
  }
}

// Returns a reference into the symbol table, to a static string or to sym_name itself, so the
// argument must outlive the use of the result. An unknown ELF or symbol throws, which ends the
// table being made.
const std::string& TraceDataProcessor::short_name(const std::string& elf_name, const std::string& sym_name) const {
  static const std::string outside = " _ ";
  const ELFProcInfo* info = _elf_infos.find(elf_name);
  if (!info) {
    // The name "_" stands for code outside the known ELFs and yields a fixed text whatever the
    // symbol is.
    if (elf_name == "_") return outside;
    throw std::runtime_error("elf not found: " + support::log_quote(elf_name));
  }
  if (auto it = info->symbols.find(sym_name); it != info->symbols.end()) return it->second;
  // These two pass through unchanged, but only after the lookup, so an entry in the map takes
  // precedence.
  if (sym_name == "->" || sym_name == "@plt") return sym_name;
  throw std::runtime_error("symbol not found: " + support::log_quote(sym_name) +
                           ". elf: " + support::log_quote(elf_name));
}

std::string TraceDataProcessor::_get_short_name(const std::string& elf_name, const std::string& sym_name) const {
  return short_name(elf_name, sym_name);
}

// Returns the disassembly of one or more ranges, from the cache where possible. The key is the
// caller's buffer, reused to avoid an allocation per row. An empty result means that an address is
// missing, the ELF is unknown or there is no text.
const std::string& TraceDataProcessor::asm_text(std::string& key, std::string_view from_address_str,
                                                std::string_view to_address_str, const std::string& elf_name) {
  static const std::string none;
  if (from_address_str.empty() || to_address_str.empty()) return none;
  key.assign(elf_name).append(":").append(from_address_str).append(":").append(to_address_str);
  // A miss leaves an empty entry that is filled at the end. Empty text does not count as a hit, so
  // a range without text is tried again each time.
  auto [it, added] = _asm_ins_cache.try_emplace(key);
  if (!it->second.empty()) return it->second;
  const ELFProcInfo* info = _elf_infos.find(elf_name);
  if (!info) return it->second;
  auto froms = support::split(from_address_str, '|');
  auto tos = support::split(to_address_str, '|');
  std::string result;
  // Ranges are paired by position: "10|30" with "20|40" asks for 0x10 to 0x20 and then 0x30 to
  // 0x40. Surplus parts on one side are ignored.
  for (size_t i = 0; i < std::min(froms.size(), tos.size()); ++i) {
    std::string text = _asm_cache->get_asm_instructions(info->elf_path, info->elf_arch, info->elf_mode,
                                                        parse_hex(froms[i]), parse_hex(tos[i]), _config.architecture);
    // Skipped before the separator is added, so a range without text leaves no blank line.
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

// Counts the header as well, which matches the record counter that the progress messages set
// against it.
size_t TraceDataProcessor::_count_rows_in_csv(const std::string& csv_file_path) {
  std::ifstream in(csv_file_path, std::ios::binary);
  if (!in) throw support::IoError(support::os_error_text(errno, csv_file_path));
  support::csv::BlockReader reader(in);
  std::vector<std::string> row;
  size_t n = 0;
  while (reader.read_row(row)) ++n;
  return n;
}

// Turns one decoder CSV into the wanted tables in a single pass. For each row the three names
// become short names and the shared cells are built once; the lite table then adds the core, the
// full table the range, the core and the disassembly. A malformed row throws and ends the run.
void TraceDataProcessor::_generate_output_data(const std::string& trace_name, const std::string& trace_csv) {
  auto log = logger();
  std::string lite_path = _out_lite.empty() ? "" : *Path::join(_out_lite, {"trace32_lite_" + trace_name + ".csv"});
  std::string full_path = _out_full.empty() ? "" : *Path::join(_out_full, {"trace32_full_" + trace_name + ".csv"});
  PELLAM_LOG_INFO(log, "Generate output data. Temp: {}", trace_csv);
  size_t total = 0;
  if (_show_progress) {
    PELLAM_LOG_INFO(log, "counting number of rows");
    // Costs an extra pass over the whole file, so it is done only when progress is shown.
    total = _count_rows_in_csv(trace_csv);
    PELLAM_LOG_INFO(log, "number of rows: {}", total);
  }
  std::ifstream in(trace_csv, std::ios::binary);
  if (!in) throw support::IoError(support::os_error_text(errno, trace_csv));
  // Blocks of a megabyte, or one block the file's size: CoreSight runs read many small CSVs.
  std::error_code size_error;
  // One byte more than the file, up to a megabyte: a CSV of 300 bytes gets a block of 301. If the
  // size cannot be read, the full megabyte is used.
  const uintmax_t csv_size = fs::file_size(trace_csv, size_error);
  support::csv::BlockReader reader(
      in, size_error ? size_t{1} << 20 : static_cast<size_t>(std::min<uintmax_t>(csv_size + 1, 1u << 20)));
  // Declared before the TableOut objects, which are therefore destroyed first: their threads are
  // joined while the sinks still exist, also when an exception leaves the function.
  std::unique_ptr<support::Sink> lite_out, full_out;
  if (!lite_path.empty()) lite_out = drisket::open_output(lite_path);
  if (!full_path.empty()) full_out = drisket::open_output(full_path);
  std::optional<TableOut> lite, full;
  if (lite_out) lite.emplace(*lite_out);
  if (full_out) full.emplace(*full_out);

  std::vector<std::string> row;
  // Reused from row to row: the three ELF names, the disassembly key, the cells every table
  // has (written once for both tables) and the range and core cells of the full table.
  std::string prev_elf, s1_elf, s2_elf, key;
  Bytes head, tail;
  // The r.asm cell of every non-empty text of the disassembly cache, quoted once: a text
  // found there is never replaced, so its place names it.
  std::unordered_map<const std::string*, std::string> asm_cells;
  size_t record = 0;
  while (reader.read_row(row)) {
    ++record;
    // Taken only once the row is known to hold every column: a short row has no such cells.
    const std::string* names[3] = {};
    if (record == 1) {
      // The four-iterator form of std::equal compares the lengths too, so a header with a missing
      // or an extra column is refused.
      if (!std::equal(row.begin(), row.end(), columns::DECODER_COLUMNS.begin(), columns::DECODER_COLUMNS.end())) {
        std::string fields;
        for (size_t i = 0; i < row.size(); ++i) fields += (i ? ", " : "") + row[i];
        PELLAM_LOG_ERROR(log, "invalid csv header: {}", support::log_quote(fields));
        // No tables from a CSV the decoder did not write as agreed: the run fails.
        throw std::invalid_argument("invalid csv header: " + trace_csv);
      }
      names[0] = &row[PREV_NAME];
      names[1] = &row[S1_NAME];
      names[2] = &row[S2_NAME];
    } else {
      if (row.size() != columns::DECODER_COLUMNS.size()) {
        std::string shown = "[";
        for (size_t i = 0; i < row.size(); ++i) shown += (i ? ", '" : "'") + row[i] + "'";
        shown += "]";
        PELLAM_LOG_ERROR(log, "Length of csv row is: {}. Should be 22. Row: {}. Terminating.", row.size(),
                         support::log_quote(shown));
        throw std::invalid_argument("Invalid csv");
      }
      prev_elf.assign(elf_of(row[PREV_CONT]));
      s1_elf.assign(elf_of(row[S1_CONT]));
      s2_elf.assign(elf_of(row[S2_CONT]));
      // The pointers refer to the symbol tables, to a static string or to cells of this row, so
      // they hold until the next read_row().
      names[0] = &short_name(prev_elf, row[PREV]);
      names[1] = &short_name(s1_elf, row[S1_LONG]);
      names[2] = &short_name(s2_elf, row[S2_LONG]);
    }
    // Every record here has 22 fields (the header is the expected one).
    head.clear();
    tail.clear();
    for (size_t i = 0; i < 3; ++i) {
      if (i) head.put(',');
      head.cell(*names[i]);
    }
    if (const auto bytes = reader.plain_row()) {
      // No cell of the row needs quotes: the decoder's bytes after the names are the tables'.
      size_t fourth = 0;  // the offsets of the fourth cell and of the range
      // Each cell counts its length plus one comma. For "a,bb,ccc,d" the sum is 2 + 3 + 4 = 9, the
      // offset of "d", and the byte before it is the comma.
      for (size_t i = 0; i < 3; ++i) fourth += row[i].size() + 1;
      size_t range = fourth;
      for (size_t i = 3; i < FROM; ++i) range += row[i].size() + 1;
      // Starting one byte early takes in the leading comma and stops short of the one before the
      // range. The tail also begins with its own comma, so the parts can be joined without
      // separators.
      head.put(bytes->substr(fourth - 1, range - fourth));
      tail.put(bytes->substr(range - 1));
    } else {
      // Some cell needs quotes, so the row is rebuilt cell by cell in the same layout as above.
      for (size_t i = 3; i < columns::COMMON_COLUMNS; ++i) {
        head.put(',');
        head.cell(row[i]);
      }
      for (size_t i : {FROM, TO, CORE}) {
        tail.put(',');
        tail.cell(row[i]);
      }
    }
    if (lite) {
      Bytes& out = lite->row();
      out.put(head.view());
      out.put(',');
      out.cell(row[CORE]);
      lite->end_row();
    }
    // To be called only when the full table exists, since it dereferences the optional without a
    // test.
    auto full_row = [&](std::string_view asm_cell) {
      Bytes& out = full->row();
      out.put(head.view());
      out.put(tail.view());
      out.put(',');
      out.put(asm_cell);
      full->end_row();
    };
    if (full) {
      if (record == 1) {
        full_row(columns::ASM_COLUMN);  // a name without quotes
      } else {
        // Blank cells count as a missing range, and stripping first keeps blanks from making
        // separate cache keys. The range is looked up in the ELF of the s1 columns.
        const std::string_view from = support::strip(row[FROM]), to = support::strip(row[TO]);
        const bool has_range = !from.empty() && !to.empty();
        static const std::string no_text;
        const std::string& text = has_range ? asm_text(key, from, to, s1_elf) : no_text;
        if (text.empty()) {
          // The cells are the decoder's text: quoted short, they can neither flood the notice
          // nor make every row a notice of its own.
          _log_counted_message(has_range ? "elf: " + support::log_quote(s1_elf) + ". no asm. range: " +
                                               support::log_quote(from) + " - " + support::log_quote(to)
                                         : "elf: " + support::log_quote(s1_elf) + ". no asm. missing range");
          // Without _keep_empty, a row without disassembly is left out of the full table although
          // the lite table has it, so the two can differ in length.
          if (_keep_empty) full_row("");
        } else {
          auto [cell, fresh] = asm_cells.try_emplace(&text);
          if (fresh) {
            Bytes quoted;
            quoted.cell(text);
            cell->second = quoted.view();
          }
          full_row(cell->second);
        }
      }
    }
    if (_show_progress && record % 100000 == 0) PELLAM_LOG_INFO(log, "record: {} / {}", group(record), group(total));
  }
  if (_show_progress) PELLAM_LOG_INFO(log, "record: {} / {}", group(record), group(total));
  // Empty tables are the right answer to an empty CSV, but the decoder wrote nothing at all.
  if (record == 0) PELLAM_LOG_WARNING(log, "decoder csv is empty: {}", trace_csv);
  // The flush comes before the close: it writes the rows that did not fill a piece and reports a
  // failure of the writer, so the success message is not reached after a failed write.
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
  // The index gives each message its position in the list, which is the list's size before the
  // message is appended. A repeat finds the old position and only raises the count there.
  auto [it, fresh] = counted_index_.emplace(message, _counted_messages.size());
  if (fresh)
    _counted_messages.emplace_back(message, 1);
  else
    ++_counted_messages[it->second].second;
}

void TraceDataProcessor::_flush_counted_messages() {
  std::vector<std::pair<std::string, size_t>> sorted = _counted_messages;
  // The most frequent notices come first; the stable sort leaves equal counts in the order in
  // which they first appeared.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  auto log = logger();
  for (const auto& [message, count] : sorted) PELLAM_LOG_WARNING(log, "{:>6}: {}", count, message);
  // The list and its index are cleared together, since positions kept from before would point past
  // the end of the emptied list.
  _counted_messages.clear();
  counted_index_.clear();
}

}  // namespace pellam::tresk
