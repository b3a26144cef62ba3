#include "pellam/service/vorrel/vorrel/output/rows.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <set>
#include <span>
#include <unordered_map>

#include "pellam/service/vorrel/ambrel/ambrel.h"
#include "pellam/service/vorrel/moskin/moskin.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/output/segment.h"

namespace pellam::vorrel {

const std::vector<std::string> SEGMENTS_HEADER = {"r.from_addr",    "r.to_addr",   "s1.name",      "s2.name",
                                                  "r.asm",          "r.addrs",     "s1.long_name", "s2.long_name",
                                                  "r.src_location", "r.loop_flags"};
const std::vector<std::string> BLOCKS_HEADER = {"s1.name", "s1.long_name", "r.from_addr",   "r.to_addr",
                                                "r.asm",   "db.block_ids", "r.src_location"};

// ---------------------------------------------------------------- DWARF inputs

DwarfInputs load_dwarf_line_data(const std::string& elf_path) {
  auto entries = std::make_shared<std::vector<ambrel::LineEntry>>();
  auto functions = std::make_shared<std::vector<ambrel::FunctionInfo>>();
  auto entry_map = std::make_shared<FunctionEntryMap>();
  if (ambrel::DWARFReader::has_dwarf_info(elf_path)) {
    ambrel::DWARFReader reader(elf_path);
    *entries = reader.get_line_entries();
    *functions = reader.get_functions();
  }
  for (size_t i = 0; i < entries->size(); ++i) {
    uint64_t a = (*entries)[i].address;
    for (size_t j = 0; j < functions->size(); ++j) {
      if ((*functions)[j].beg <= a && a < (*functions)[j].end) {
        (*entry_map)[j].push_back(i);
        break;
      }
    }
  }
  PELLAM_LOG_INFO(logger(), "dwarf line entries: {}", entries->size());
  PELLAM_LOG_INFO(logger(), "dwarf functions: {}", functions->size());
  return DwarfInputs{entries, functions, entry_map, nullptr};
}

std::vector<AddressSpan> dwarf_scope_ranges(const CustomElfData& elf_data) {
  std::vector<AddressSpan> out;
  for (const auto& f : elf_data.get_functions()) {
    if (!f) continue;
    uint64_t lo = std::numeric_limits<uint64_t>::max(), hi = 0;
    bool any = false;
    for (const auto& [addr, block] : f->blocks) {
      if (!block) continue;
      for (const auto& insn : block->instructions) {
        if (!insn) continue;
        uint64_t a = utility::normalize_addr(insn->address);
        if (a == 0) continue;
        uint64_t size = insn->size > 0 ? insn->size : 1;
        lo = std::min(lo, a);
        hi = std::max(hi, a + size);
        any = true;
      }
    }
    if (any) out.emplace_back(lo, hi);
  }
  return out;
}

namespace {
moskin::ResolverOptions resolver_options(const std::vector<AddressSpan>& scope_ranges,
                                         const std::map<size_t, uint64_t>& section_bases) {
  moskin::ResolverOptions options;
  options.prefix_local = false;
  options.skip_optimization_variants = false;
  options.scope_ranges = scope_ranges;
  for (const auto& [index, base] : section_bases) options.section_bases.by_index[index] = base;
  return options;
}

// The resolver, once its build went to its end: one that failed would leave every source
// location of the outputs empty, a run that passes for a success.
std::shared_ptr<moskin::DWARFResolver> built(std::shared_ptr<moskin::DWARFResolver> resolver,
                                             const std::string& elf_path) {
  const std::exception_ptr failure = resolver->failure();
  if (!failure) return resolver;
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // A reason the ELF reader gives names the file already.
    std::string_view reason = e.what();
    if (reason.starts_with(elf_path + ": ")) reason.remove_prefix(elf_path.size() + 2);
    throw VorrelException(VorrelError::BAD_INPUT_ERROR,
                          "invalid debug information: " + elf_path + ": " + support::log_quote(reason), failure);
  }
}
}  // namespace

std::shared_ptr<moskin::DWARFResolver> make_dwarf_resolver(const std::string& elf_path, Architecture arch,
                                                           const std::vector<AddressSpan>& scope_ranges,
                                                           const std::map<size_t, uint64_t>& section_bases) {
  return built(std::make_shared<moskin::DWARFResolver>(elf_path, std::string(architecture_value(arch)),
                                                       resolver_options(scope_ranges, section_bases)),
               elf_path);
}

std::shared_ptr<moskin::DWARFResolver> make_dwarf_resolver(
    std::shared_ptr<const support::ElfReader> elf, Architecture arch, const std::vector<AddressSpan>& scope_ranges,
    const std::map<size_t, uint64_t>& section_bases, const std::string& elf_digest,
    std::shared_ptr<const support::ElfReader> symbols, const std::string& file_name) {
  moskin::ResolverOptions options = resolver_options(scope_ranges, section_bases);
  if (!elf_digest.empty()) options.elf_digest = elf_digest;
  if (!file_name.empty()) options.file_name = file_name;
  options.symbols = std::move(symbols);
  const std::string path = elf ? elf->path() : std::string();
  return built(std::make_shared<moskin::DWARFResolver>(std::move(elf), std::string(architecture_value(arch)),
                                                       std::move(options)),
               path);
}

// ---------------------------------------------------------------- source locations

namespace {

// The record of one address: the resolver first (its searches starting at `cursor`), then
// the line entries. `found` takes the file's name, and whether that text outlives the call
// (all but a file the resolver's unit does not name).
template <class F>
bool resolve_address(uint64_t address, const DwarfInputs& dwarf, bool have_entries,
                     moskin::DWARFResolver::Cursor& cursor, F&& found) {
  std::optional<moskin::SourceLocationRef> loc;
  if (dwarf.resolver) loc = dwarf.resolver->resolve_ref(address, cursor);
  if (loc) {
    const auto line = static_cast<int64_t>(loc->line), column = static_cast<int64_t>(loc->column);
    if (loc->file)
      found(loc->row_address, line, column, *loc->file, true);
    else
      found(loc->row_address, line, column, "<unknown:" + std::to_string(loc->file_index) + ">", false);
    return true;
  }
  const ambrel::LineEntry* entry = nullptr;
  if (have_entries)
    entry =
        ambrel::find_line_entry(address, *dwarf.line_entries, dwarf.functions.get(), dwarf.function_entry_map.get());
  if (entry) {
    found(entry->address, static_cast<int64_t>(entry->line_number), static_cast<int64_t>(entry->column_number),
          entry->filename, true);
    return true;
  }
  return false;
}

bool has_line_entries(const DwarfInputs& dwarf) { return dwarf.line_entries && !dwarf.line_entries->empty(); }

// DWARF's line 0 marks code of no source line (compilers give it to code merged from several
// lines): such a row places an address in its file but at no line, so it adds nothing to the
// lines of a source location.
bool names_a_line(int64_t line) { return line != 0; }

}  // namespace

SourceLineTable::SourceLineTable(std::vector<uint64_t> addresses, const DwarfInputs& dwarf, size_t workers)
    : addresses_(std::move(addresses)) {
  // Sorted in parts already where the table is made from a model.
  if (!std::is_sorted(addresses_.begin(), addresses_.end())) std::sort(addresses_.begin(), addresses_.end());
  addresses_.erase(std::unique(addresses_.begin(), addresses_.end()), addresses_.end());
  lines_.reset(static_cast<SourceLine*>(std::malloc(std::max<size_t>(1, addresses_.size()) * sizeof(SourceLine))));
  if (!lines_) throw std::bad_alloc();
  const bool have_entries = has_line_entries(dwarf);
  if (addresses_.empty() || (!have_entries && !dwarf.resolver)) {
    std::fill_n(lines_.get(), addresses_.size(), SourceLine{});
    return;
  }

  // Chunks resolve on their own, naming files by chunk-local numbers; the numbers become
  // the table's interned names afterwards, on one thread.
  struct Chunk {
    size_t begin = 0, end = 0;
    std::vector<std::string> files;
    std::vector<uint32_t> file_of;  // per address of the chunk; UINT32_MAX: unresolved
  };
  const size_t per_chunk = 4096;
  std::vector<Chunk> chunks;
  for (size_t b = 0; b < addresses_.size(); b += per_chunk)
    chunks.push_back(Chunk{b, std::min(addresses_.size(), b + per_chunk), {}, {}});
  auto resolve_chunk = [&](Chunk& c) {
    std::unordered_map<std::string, uint32_t> ids;
    // Neighbouring addresses mostly share a file: the last lasting name met and its number.
    const std::string* last = nullptr;
    uint32_t last_id = 0;
    moskin::DWARFResolver::Cursor cursor;
    c.file_of.assign(c.end - c.begin, UINT32_MAX);
    for (size_t i = c.begin; i < c.end; ++i) {
      lines_[i] = SourceLine{};
      resolve_address(addresses_[i], dwarf, have_entries, cursor,
                      [&](uint64_t entry_address, int64_t line, int64_t column, const std::string& file, bool lasting) {
                        if (&file != last) {
                          auto it = ids.find(file);
                          if (it == ids.end()) {
                            it = ids.emplace(file, static_cast<uint32_t>(c.files.size())).first;
                            c.files.push_back(file);
                          }
                          last = lasting ? &file : nullptr;
                          last_id = it->second;
                        }
                        lines_[i] = SourceLine{entry_address, line, column, nullptr};
                        c.file_of[i - c.begin] = last_id;
                      });
    }
  };
  try {
    if (workers <= 1 || chunks.size() == 1) {
      for (auto& c : chunks) resolve_chunk(c);
    } else {
      support::WorkerPool pool(std::min(workers, chunks.size()));
      std::vector<std::future<void>> done;
      for (auto& c : chunks) done.push_back(pool.submit([&resolve_chunk, &c] { resolve_chunk(c); }));
      std::exception_ptr failure;
      for (auto& d : done) {
        try {
          d.get();
        } catch (...) {
          if (!failure) failure = std::current_exception();
        }
      }
      if (failure) std::rethrow_exception(failure);
    }
  } catch (...) {
    // Lookups that fail are left to the writers, which report them where they meet them.
    addresses_.clear();
    return;
  }
  complete_ = true;
  for (auto& c : chunks) {
    std::vector<const std::string*> global(c.files.size());
    for (size_t k = 0; k < c.files.size(); ++k) {
      auto it = interned_.find(c.files[k]);
      if (it == interned_.end()) {
        files_.push_back(std::make_unique<std::string>(std::move(c.files[k])));
        it = interned_.emplace(*files_.back(), files_.back().get()).first;
      }
      global[k] = it->second;
    }
    for (size_t i = c.begin; i < c.end; ++i)
      if (uint32_t id = c.file_of[i - c.begin]; id != UINT32_MAX) lines_[i].file = global[id];
  }
}

const std::string* SourceLineTable::interned(std::string_view file) const {
  auto it = interned_.find(file);
  return it == interned_.end() ? nullptr : it->second;
}

const SourceLine* SourceLineTable::find(uint64_t address) const {
  auto it = std::lower_bound(addresses_.begin(), addresses_.end(), address);
  if (it == addresses_.end() || *it != address) return nullptr;
  return &lines_[static_cast<size_t>(it - addresses_.begin())];
}

const SourceLine* SourceLineTable::find(uint64_t address, size_t& cursor) const {
  const size_t n = addresses_.size();
  if (cursor < n && addresses_[cursor] == address) return &lines_[cursor];
  if (cursor + 1 < n && addresses_[cursor + 1] == address) return &lines_[++cursor];
  auto it = std::lower_bound(addresses_.begin(), addresses_.end(), address);
  if (it == addresses_.end() || *it != address) return nullptr;
  cursor = static_cast<size_t>(it - addresses_.begin());
  return &lines_[cursor];
}

std::shared_ptr<const SourceLineTable> make_source_line_table(const CustomElfData& elf_data, const DwarfInputs& dwarf) {
  // Collected on the worker pool: each run of functions into its own part of the list.
  // Variables may hold blocks as well, and the writers reach blocks by address: the table
  // covers those too, so that it answers every address they meet.
  std::vector<SymbolDataPtr> symbols;
  const bool variable_blocks = std::any_of(elf_data.get_variables().begin(), elf_data.get_variables().end(),
                                           [](const SymbolDataPtr& v) { return v && !v->blocks.empty(); });
  if (variable_blocks) symbols = elf_data.get_symbols();
  const std::vector<SymbolDataPtr>& functions = variable_blocks ? symbols : elf_data.get_functions();
  const size_t per_part = 256;
  std::vector<size_t> starts{0};  // of each part in the list
  size_t count = 0;
  for (size_t i = 0; i < functions.size(); ++i) {
    if (functions[i])
      for (const auto& [addr, block] : functions[i]->blocks)
        if (block) count += block->instructions.size();
    if ((i + 1) % per_part == 0) starts.push_back(count);
  }
  std::vector<uint64_t> addresses(count);
  std::vector<size_t> parts(starts.size());
  for (size_t p = 0; p < parts.size(); ++p) parts[p] = p;
  const size_t workers = support::default_worker_count(1);
  std::vector<size_t> filled = support::parallel_map(parts, workers, [&](size_t p) {
    size_t at = starts[p];
    for (size_t i = p * per_part; i < std::min(functions.size(), (p + 1) * per_part); ++i) {
      if (!functions[i]) continue;
      for (const auto& [addr, block] : functions[i]->blocks)
        if (block)
          for (const auto& insn : block->instructions)
            if (insn) addresses[at++] = insn->address;
    }
    std::sort(addresses.begin() + static_cast<std::ptrdiff_t>(starts[p]),
              addresses.begin() + static_cast<std::ptrdiff_t>(at));
    return at;
  });
  // Absent instructions leave gaps: close them.
  size_t end = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    if (end == starts[p]) {
      end = filled[p];
      continue;
    }
    end = static_cast<size_t>(std::move(addresses.begin() + static_cast<std::ptrdiff_t>(starts[p]),
                                        addresses.begin() + static_cast<std::ptrdiff_t>(filled[p]),
                                        addresses.begin() + static_cast<std::ptrdiff_t>(end)) -
                              addresses.begin());
  }
  addresses.resize(end);
  return std::make_shared<const SourceLineTable>(std::move(addresses), dwarf, workers);
}

std::vector<DWARFAddressSourceInfo> get_dwarf_source_info_for_addresses(const std::vector<uint64_t>& addresses,
                                                                        const DwarfInputs& dwarf) {
  std::vector<DWARFAddressSourceInfo> out;
  const bool have_entries = has_line_entries(dwarf);
  if (addresses.empty() || (!have_entries && !dwarf.resolver && !dwarf.source_lines)) return out;
  moskin::DWARFResolver::Cursor cursor;
  for (uint64_t address : addresses) {
    if (dwarf.source_lines) {
      if (const SourceLine* line = dwarf.source_lines->find(address)) {
        if (line->file) out.emplace_back(address, line->entry_address, line->line, line->column, *line->file);
        continue;
      }
    }
    resolve_address(address, dwarf, have_entries, cursor,
                    [&](uint64_t entry_address, int64_t line, int64_t column, const std::string& file, bool) {
                      out.emplace_back(address, entry_address, line, column, file);
                    });
  }
  return out;
}

std::string calc_min_max_coordinates_from_source_info(const std::vector<DWARFAddressSourceInfo>& dwarf_source_info) {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> range;
  for (const auto& r : dwarf_source_info) {
    if (!names_a_line(r.line)) continue;
    auto it = range.find(r.source);
    if (it == range.end()) {
      order.push_back(r.source);
      range.emplace(r.source, std::make_pair(r.line, r.line));
    } else {
      it->second.first = std::min(it->second.first, r.line);
      it->second.second = std::max(it->second.second, r.line);
    }
  }
  std::string out;
  for (const auto& s : order) {
    const auto& [lo, hi] = range.at(s);
    out += s + ":" + std::to_string(lo) + ":" + std::to_string(hi) + ";";
  }
  return out;
}

DwarfInputs dwarf_inputs_of(const FunctionInfo& fi) {
  return DwarfInputs{fi.dwarf_line_entries, fi.dwarf_functions, fi.dwarf_function_entry_map, fi.moskin,
                     fi.source_lines};
}

// ---------------------------------------------------------------- work items

FunctionIndex relevant_functions_of(const CustomElfData& elf_data) {
  FunctionIndex out;
  for (const auto& f : elf_data.get_functions())
    if (f && f->symbol) out.insert_or_assign(f->symbol->addr, f);
  return out;
}

BlockPtr successor_block(const CustomElfSymbolData& elf_function, uint64_t address,
                         const FunctionIndex& relevant_functions, CustomElfData& elf_data) {
  if (const BlockPtr* own = elf_function.blocks.find(address)) return *own;
  if (const SymbolDataPtr* other = relevant_functions.find(address)) {
    if (*other)
      if (const BlockPtr* b = (*other)->blocks.find(address)) return *b;
  }
  return elf_data.get_block(address);
}

FunctionInfo function_info_of(const SymbolDataPtr& function, const FunctionIndex& relevant, CustomElfData& elf_data,
                              bool filter_functions, const DwarfInputs& dwarf, const ExternalName& external_name) {
  FunctionInfo fi;
  fi.elf_function = function;
  // Called-address sets are ordered, so the highest address decides when a block calls several.
  for (const auto& [block_addr, targets] : function->call_graph)
    for (uint64_t target : targets) {
      const SymbolDataPtr* callee = relevant.find(target);
      fi.call_graph_map.insert_or_assign(block_addr, callee ? *callee : nullptr);
      // The model holds a placeholder record at such a target; the name is the symbol's.
      const std::string* name = external_name ? external_name(target) : nullptr;
      if (name)
        fi.external_callees.insert_or_assign(block_addr, *name);
      else
        fi.external_callees.erase(block_addr);
    }
  for (const auto& node : function->control_flow_graph.nodes()) {
    BlockSet& set = fi.control_flow_graph_map[node];
    for (uint64_t s : function->control_flow_graph.successors(node))
      if (BlockPtr b = successor_block(*function, s, relevant, elf_data)) set.add(b);
  }
  fi.filter_functions = filter_functions;
  fi.dwarf_line_entries = dwarf.line_entries;
  fi.dwarf_functions = dwarf.functions;
  fi.dwarf_function_entry_map = dwarf.function_entry_map;
  fi.moskin = dwarf.resolver;
  fi.source_lines = dwarf.source_lines;
  return fi;
}

void build_function_info(CustomElfData& elf_data, Architecture architecture, bool filter_functions,
                         const DwarfInputs& dwarf, const std::function<void(FunctionInfo&&, Architecture)>& emit,
                         const ExternalName& external_name) {
  FunctionIndex relevant = relevant_functions_of(elf_data);
  for (const auto& [start, function] : relevant)
    emit(function_info_of(function, relevant, elf_data, filter_functions, dwarf, external_name), architecture);
}

// ---------------------------------------------------------------- segment rows

namespace {

using support::join;

std::string trim(std::string_view s) { return std::string(support::strip(s)); }

// How many instructions the address entries stand for ("addr;n" stands for n + 1).
long long counted_instructions(const std::vector<std::string>& entries) {
  long long total = 0;
  for (const auto& e : entries) {
    size_t semi = e.find(';');
    if (semi == std::string::npos) {
      ++total;
      continue;
    }
    size_t next = e.find(';', semi + 1);
    std::string num =
        trim(std::string_view(e).substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1));
    const auto n = support::python_int_i64(num, 10);
    if (!n) throw std::invalid_argument("invalid literal for int() with base 10: '" + num + "'");
    total += *n + 1;
  }
  return total;
}

uint64_t parse_hex(const std::string& text) {
  if (auto v = support::plain_u64(text, 16)) return *v;
  throw std::invalid_argument("invalid literal for int() with base 16: '" + text + "'");
}

}  // namespace

namespace {

constexpr size_t SEGMENT_CELLS = 10;
// Places in SEGMENTS_HEADER.
constexpr size_t SEGMENT_FROM = 0, SEGMENT_TO = 1, SEGMENT_ASM = 4, SEGMENT_ADDRS = 5, SEGMENT_SOURCE = 8,
                 SEGMENT_LOOP_FLAGS = 9;
constexpr size_t BLOCK_CELLS = 7;
// Places in BLOCKS_HEADER.
constexpr size_t BLOCK_FROM = 2, BLOCK_TO = 3, BLOCK_ASM = 4, BLOCK_SOURCE = 6;
using SegmentCells = std::array<std::string_view, SEGMENT_CELLS>;
using BlockCells = std::array<std::string_view, BLOCK_CELLS>;

// The longest hex_text: "0x" and 16 digits; the longest decimal text of a count.
constexpr size_t HEX_TEXT_MAX = 18, COUNT_TEXT_MAX = 20;

// hex_text(value) written at `at`: "0x" and lowercase digits. Returns the end.
char* put_hex(char* at, uint64_t value) {
  *at++ = '0';
  *at++ = 'x';
  const int digits = value ? (67 - std::countl_zero(value)) / 4 : 1;  // the bit width, a digit per 4
  char* const end = at + digits;
  for (char* d = end; d != at; value >>= 4) *--d = "0123456789abcdef"[value & 15];
  return end;
}

// hex_text(value) appended (to a std::string or a support::TextBuffer, as below).
template <class Text>
void append_hex(Text& out, uint64_t value) {
  char text[HEX_TEXT_MAX];
  out.append(text, put_hex(text, value));
}

using support::csv::append_cell;
using support::csv::needs_quotes;

// Appends the decimal digits of a value.
template <class Text>
void append_decimal(Text& out, int64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Names are bytes and the rows UTF-8: a name that is not UTF-8 goes out escaped as file names
// are (\xNN), its text kept in `kept` (references into a deque stay valid as it grows).
const std::string& utf8_name(const std::string& name, std::deque<std::string>& kept) {
  return support::is_utf8(name) ? name : kept.emplace_back(support::utf8_backslashreplace(name));
}

template <size_t N>
void append_csv_row(support::TextBuffer& out, const std::array<std::string_view, N>& cells) {
  for (size_t i = 0; i < N; ++i) {
    if (i) out += ',';
    append_cell(out, cells[i]);
  }
  out += "\r\n";
}

template <size_t N>
Row to_row(const std::array<std::string_view, N>& cells) {
  return Row(cells.begin(), cells.end());
}

// The lines of one source file among a run of addresses: the smallest and largest line.
struct SourceSpan {
  const std::string* file;
  int64_t lo, hi;
  bool special;  // the file's name holds a character that makes a CSV cell quoted
};

// Source spans of addresses in the order their files are first met, the way
// calc_min_max_coordinates_from_source_info groups records: by the text of the file name.
class SpanBuilder {
 public:
  explicit SpanBuilder(const DwarfInputs& dwarf) : dwarf_(dwarf), have_entries_(has_line_entries(dwarf)) {}

  bool active() const { return have_entries_ || dwarf_.resolver || dwarf_.source_lines; }

  // Merges the address's record into the spans from place `from` on.
  void add(std::vector<SourceSpan>& spans, uint64_t address, size_t from = 0) {
    if (dwarf_.source_lines) {
      if (const SourceLine* line = dwarf_.source_lines->find(address, cursor_)) {
        if (line->file && names_a_line(line->line)) merge(spans, span(line->file, line->line), from);
        return;
      }
    }
    resolve_address(address, dwarf_, have_entries_, resolver_cursor_,
                    [&](uint64_t, int64_t line, int64_t, const std::string& file, bool) {
                      if (names_a_line(line)) merge(spans, span(own(file), line), from);
                    });
  }

  // Files are met as one pointer per name (see own()), so a pointer stands for its name.
  // Merges `s` into the spans from place `from` on; `changing` is told the place of a span
  // about to change first (the end of the spans for one to be added).
  template <class Changing>
  static void merge(std::vector<SourceSpan>& spans, const SourceSpan& s, size_t from, const Changing& changing) {
    // Each file is there once: searched from the end, where the files of the last
    // instructions met are, it is mostly found in a step or two.
    for (size_t i = spans.size(); i-- > from;) {
      SourceSpan& have = spans[i];
      if (have.file == s.file) {
        if (s.lo < have.lo || s.hi > have.hi) {
          changing(i);
          have.lo = std::min(have.lo, s.lo);
          have.hi = std::max(have.hi, s.hi);
        }
        return;
      }
    }
    changing(spans.size());
    spans.push_back(s);
  }
  static void merge(std::vector<SourceSpan>& spans, const SourceSpan& s, size_t from = 0) {
    merge(spans, s, from, [](size_t) {});
  }

  // "file:lo:hi;" per span; `ends`, when given, takes where each span's text ends. Written
  // in place, in room taken once for the most the spans can need: appending it a piece at a
  // time to a std::string was a fifth of the segments writer's work on C++ programs, whose
  // rows name many files.
  static void append_text(support::TextBuffer& out, std::span<const SourceSpan> spans,
                          std::vector<size_t>* ends = nullptr) {
    size_t room = 0;
    for (const auto& s : spans) room += text_room(s);
    const size_t begin = out.size();
    char* const start = out.extend(room);
    char* at = start;
    for (const auto& s : spans) {
      at = put_text(at, s);
      if (ends) ends->push_back(begin + static_cast<size_t>(at - start));
    }
    out.truncate(begin + static_cast<size_t>(at - start));
  }

  // The text of `spans` in `out`, which holds that of `before`, with `ends` where each of
  // its spans' text ends: only the spans after those the two share are written again.
  static void replace_text(support::TextBuffer& out, std::vector<size_t>& ends, std::span<const SourceSpan> spans,
                           std::vector<SourceSpan>& before) {
    const size_t shared = static_cast<size_t>(
        std::mismatch(spans.begin(), spans.end(), before.begin(), before.end(), same_span).first - spans.begin());
    if (shared == spans.size() && shared == before.size()) return;
    out.truncate(shared ? ends[shared - 1] : 0);
    ends.resize(shared);
    append_text(out, spans.subspan(shared), &ends);
    before.assign(spans.begin(), spans.end());
  }

  // Whether the text of the spans needs quotes in a CSV cell: only a file name can.
  static bool special(std::span<const SourceSpan> spans) {
    return std::any_of(spans.begin(), spans.end(), [](const SourceSpan& s) { return s.special; });
  }

 private:
  static bool same_span(const SourceSpan& x, const SourceSpan& y) {
    return x.file == y.file && x.lo == y.lo && x.hi == y.hi;
  }

  static constexpr size_t DIGITS = 20;  // of any int64_t, with its sign
  // The most a span's text takes.
  static size_t text_room(const SourceSpan& s) { return s.file->size() + 2 * DIGITS + 3; }
  // The span's text written at `at`; returns its end.
  static char* put_text(char* at, const SourceSpan& s) {
    const std::string& file = *s.file;
    if (!file.empty()) std::memcpy(at, file.data(), file.size());
    at += file.size();
    *at++ = ':';
    at = put_line(at, s.lo);
    *at++ = ':';
    at = put_line(at, s.hi);
    *at++ = ';';
    return at;
  }
  // The decimal digits of a line number. Most are under 10,000: those take no search for
  // their length and no division loop.
  static char* put_line(char* at, int64_t line) {
    if (line < 0 || line >= 10000) return std::to_chars(at, at + DIGITS, line).ptr;
    const auto v = static_cast<unsigned>(line);
    const int digits = v < 10 ? 1 : v < 100 ? 2 : v < 1000 ? 3 : 4;
    switch (digits) {
      case 4:
        *at++ = static_cast<char>('0' + v / 1000);
        [[fallthrough]];
      case 3:
        *at++ = static_cast<char>('0' + v / 100 % 10);
        [[fallthrough]];
      case 2:
        *at++ = static_cast<char>('0' + v / 10 % 10);
        [[fallthrough]];
      default:
        *at++ = static_cast<char>('0' + v % 10);
    }
    return at;
  }

  SourceSpan span(const std::string* file, int64_t line) {
    if (file != last_file_) {
      last_file_ = file;
      last_special_ = needs_quotes(*file);
    }
    return SourceSpan{file, line, line, last_special_};
  }

  // The one pointer for a name resolved outside the table: the table's own where it holds
  // the name, else one kept here.
  const std::string* own(const std::string& file) {
    if (dwarf_.source_lines)
      if (const std::string* interned = dwarf_.source_lines->interned(file)) return interned;
    auto it = owned_index_.find(file);
    if (it != owned_index_.end()) return it->second;
    const std::string* kept = &owned_.emplace_back(file);
    owned_index_.emplace(*kept, kept);
    return kept;
  }

  const DwarfInputs& dwarf_;
  bool have_entries_;
  size_t cursor_ = 0;                              // where the table found the last address
  moskin::DWARFResolver::Cursor resolver_cursor_;  // where the resolver found it
  std::deque<std::string> owned_;                  // names resolved outside the table, kept for their pointers
  std::unordered_map<std::string_view, const std::string*> owned_index_;
  const std::string* last_file_ = nullptr;
  bool last_special_ = false;
};

}  // namespace

std::map<std::string, std::string> generate_dwarf_source_info(const CustomElfData& elf_data, const DwarfInputs& dwarf) {
  PELLAM_LOG_INFO(logger(), "generating symbol to source dwarf info");
  const std::vector<SymbolDataPtr>& functions = elf_data.get_functions();
  // Without source lines every text is empty: no address need be collected.
  const bool active = SpanBuilder(dwarf).active();
  // Each function's text on its own, on the worker pool; the names are taken in model
  // order afterwards, so a later function of the same name still wins.
  std::vector<size_t> indexes(active ? functions.size() : 0);
  for (size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;
  std::vector<std::string> texts =
      support::parallel_map(indexes, support::default_worker_count(1), [&](size_t i) -> std::string {
        const SymbolDataPtr& f = functions[i];
        if (!f || !f->symbol) return {};
        std::vector<uint64_t> addrs;
        for (const auto& [addr, block] : f->blocks)
          if (block)
            for (const auto& insn : block->instructions)
              if (insn) addrs.push_back(insn->address);
        // Each address once, in ascending order.
        std::sort(addrs.begin(), addrs.end());
        addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
        SpanBuilder builder(dwarf);
        std::vector<SourceSpan> spans;
        for (uint64_t a : addrs) builder.add(spans, a);
        support::TextBuffer text;
        SpanBuilder::append_text(text, spans);
        return std::string(text.view());
      });
  texts.resize(functions.size());
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < functions.size(); ++i)
    if (functions[i] && functions[i]->symbol) out[functions[i]->symbol->name_id] = std::move(texts[i]);
  PELLAM_LOG_INFO(logger(), "done generating symbol to source dwarf info");
  return out;
}

namespace {

// Whether the path cells can be composed from per-block texts: every node and instruction
// present (the segment construction gives absent ones their own meaning).
bool all_present(const std::vector<BlockPtr>& nodes) {
  for (const auto& b : nodes) {
    if (!b) return false;
    for (const auto& insn : b->instructions)
      if (!insn) return false;
  }
  return true;
}

// The separator between blocks goes into the CSV text as it is: it never holds a quote.
static_assert(ASM_LINE_SEPARATOR.find('"') == std::string_view::npos);
constexpr bool SEPARATOR_SPECIAL = needs_quotes(ASM_LINE_SEPARATOR);

// A block's text for one path cell, also as it reads inside a quoted CSV cell, so that the
// paths through the block copy it into the CSV text without scanning or escaping it again.
struct BlockPiece {
  std::string_view raw;
  std::string_view in_quotes;  // raw with every quote doubled: raw itself when it holds none
  bool special = false;        // raw holds a character that makes the cell quoted
};

// One block's share of every segment through it, formatted once. Its texts and spans are
// views into its function's BlockTexts.
struct BlockText {
  uint64_t start = 0;   // the block's start address
  uint32_t symbol = 0;  // its function, numbered per graph
  size_t valid = 0;     // instructions kept in segments
  BlockPiece asm_text;  // their "mnemonic op_str", one per line
  BlockPiece addrs;     // Cortex-M: their addresses, one per line; else "start[;n]"
  std::string_view start_hex, end_hex;
  std::span<const SourceSpan> spans;
  int compare_flags = 0;  // operand kinds of the last compare ("cmp"/"test")
};

// The texts of a function's blocks. Their characters share one buffer and their spans one
// list, so that a block costs no allocation of its own; the views are taken once every
// block is written, when neither moves any more.
class BlockTexts {
 public:
  // Renders every node, in node order.
  void render(const std::vector<BlockPtr>& nodes, Architecture architecture, SpanBuilder& span_builder);
  const std::vector<BlockText>& texts() const { return texts_; }

 private:
  // Places in chars_ (or spans_) while the blocks are written.
  struct Range {
    size_t at = 0, size = 0;
  };
  struct Marks {
    Range start_hex, end_hex, asm_raw, asm_quoted, addrs_raw, addrs_quoted, spans;
  };
  // The most a block's texts take, but for quoted copies: its asm text's, and in all.
  static std::pair<size_t, size_t> block_room(const CustomElfBlock& block, bool cortex_m);
  size_t render_block(BlockText& t, Marks& m, const CustomElfBlock& block, bool cortex_m, SpanBuilder& span_builder,
                      size_t at);
  // The raw text's range again, unless it holds a quote: then a copy with each doubled,
  // written at `at`, which moves past it.
  Range quoted(Range raw, size_t& at);
  // Room for `size` characters, keeping the first `used`. Left uninitialised: every
  // character read is written first.
  void make_room(size_t size, size_t used);

  std::unique_ptr<char[]> chars_;
  size_t room_ = 0;
  std::vector<SourceSpan> spans_;
  std::vector<Marks> marks_;
  std::vector<BlockText> texts_;
};

void BlockTexts::render(const std::vector<BlockPtr>& nodes, Architecture architecture, SpanBuilder& span_builder) {
  const bool cortex_m = architecture == Architecture::ARM_CORTEXM;
  // Room for every text but the rare quoted copies, which make their own.
  size_t room = 0;
  for (const auto& b : nodes) room += block_room(*b, cortex_m).second;
  make_room(room, 0);
  spans_.clear();
  marks_.resize(nodes.size());
  texts_.resize(nodes.size());
  // Blocks of one function get one number, so that paths compare numbers, not names.
  std::unordered_map<std::string_view, uint32_t> symbols;
  size_t at = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const CustomElfBlock& b = *nodes[i];
    BlockText& t = texts_[i];
    at = render_block(t, marks_[i], b, cortex_m, span_builder, at);
    t.start = b.start_addr;
    t.symbol = symbols.try_emplace(b.within_symbol, static_cast<uint32_t>(symbols.size())).first->second;
  }
  auto view = [this](Range r) { return std::string_view(chars_.get() + r.at, r.size); };
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Marks& m = marks_[i];
    BlockText& t = texts_[i];
    t.start_hex = view(m.start_hex);
    t.end_hex = view(m.end_hex);
    t.asm_text.raw = view(m.asm_raw);
    t.asm_text.in_quotes = view(m.asm_quoted);
    t.addrs.raw = view(m.addrs_raw);
    t.addrs.in_quotes = view(m.addrs_quoted);
    t.spans = std::span<const SourceSpan>(spans_.data() + m.spans.at, m.spans.size);
  }
}

std::pair<size_t, size_t> BlockTexts::block_room(const CustomElfBlock& block, bool cortex_m) {
  constexpr size_t SEPARATOR = ASM_LINE_SEPARATOR.size();
  size_t asm_room = 0;
  for (const auto& insn : block.instructions)
    if (insn) asm_room += insn->mnemonic.size() + 1 + insn->op_str.size() + SEPARATOR;
  const size_t addrs_room =
      cortex_m ? block.instructions.size() * (HEX_TEXT_MAX + SEPARATOR) : HEX_TEXT_MAX + 1 + COUNT_TEXT_MAX;
  return {asm_room, 2 * HEX_TEXT_MAX + asm_room + addrs_room};
}

// Writes the block's texts from `at` on; returns where they end.
size_t BlockTexts::render_block(BlockText& t, Marks& m, const CustomElfBlock& block, bool cortex_m,
                                SpanBuilder& span_builder, size_t at) {
  const auto [asm_room, room] = block_room(block, cortex_m);
  if (room_ < at + room) make_room(2 * (at + room), at);  // after quoted copies only
  char* const base = chars_.get();
  char* w = base + at;
  m.start_hex.at = at;
  w = put_hex(w, block.start_addr);
  m.start_hex.size = static_cast<size_t>(w - base) - at;
  if (block.instructions.empty()) {
    m.end_hex = m.start_hex;
  } else {
    m.end_hex.at = static_cast<size_t>(w - base);
    w = put_hex(w, block.end_addr - block.instructions.back()->size);
    m.end_hex.size = static_cast<size_t>(w - base) - m.end_hex.at;
  }
  t.compare_flags = 0;
  for (auto it = block.instructions.rbegin(); it != block.instructions.rend(); ++it) {
    const Insn& insn = **it;
    if (insn.mnemonic != "cmp" && insn.mnemonic != "test") continue;
    for (const auto& op : insn.operands) t.compare_flags |= operand_flag(op.type);
    break;
  }
  // The asm text first, the addresses after the room the asm text may take.
  char* const asm_begin = w;
  char* const addrs_begin = w + asm_room;
  char* a = addrs_begin;
  auto put = [](char* to, std::string_view text) {
    // An empty operand text may have no characters at all to point at.
    if (text.empty()) return to;
    std::memcpy(to, text.data(), text.size());
    return to + text.size();
  };
  const bool active = span_builder.active();
  const size_t spans_begin = spans_.size();
  t.valid = 0;
  for (const auto& insn : block.instructions) {
    if (insn_is_invalid(insn)) continue;
    if (t.valid++) {
      w = put(w, ASM_LINE_SEPARATOR);
      if (cortex_m) a = put(a, ASM_LINE_SEPARATOR);
    }
    w = put(w, insn->mnemonic);
    *w++ = ' ';
    w = put(w, insn->op_str);
    if (cortex_m) a = put_hex(a, insn->address);
    if (active) span_builder.add(spans_, insn->address, spans_begin);
  }
  m.spans = Range{spans_begin, spans_.size() - spans_begin};
  m.asm_raw = Range{static_cast<size_t>(asm_begin - base), static_cast<size_t>(w - asm_begin)};
  if (!cortex_m) {
    a = put(a, std::string_view(base + m.start_hex.at, m.start_hex.size));
    if (t.valid != 1) {
      *a++ = ';';
      a = std::to_chars(a, a + COUNT_TEXT_MAX, static_cast<long>(t.valid) - 1).ptr;
    }
  }
  m.addrs_raw = Range{static_cast<size_t>(addrs_begin - base), static_cast<size_t>(a - addrs_begin)};
  at = static_cast<size_t>(a - base);
  m.asm_quoted = quoted(m.asm_raw, at);
  m.addrs_quoted = quoted(m.addrs_raw, at);
  const std::string_view asm_raw(chars_.get() + m.asm_raw.at, m.asm_raw.size);
  const std::string_view addrs_raw(chars_.get() + m.addrs_raw.at, m.addrs_raw.size);
  t.asm_text.special = needs_quotes(asm_raw);
  t.addrs.special = needs_quotes(addrs_raw);
  return at;
}

BlockTexts::Range BlockTexts::quoted(Range raw, size_t& at) {
  const std::string_view text(chars_.get() + raw.at, raw.size);
  if (text.find('"') == std::string_view::npos) return raw;
  std::string doubled;
  support::csv::append_in_quotes(doubled, text);
  const Range copy{at, doubled.size()};
  if (room_ < copy.at + copy.size) make_room(2 * (copy.at + copy.size), at);
  std::memcpy(chars_.get() + copy.at, doubled.data(), doubled.size());
  at = copy.at + copy.size;
  return copy;
}

void BlockTexts::make_room(size_t size, size_t used) {
  if (size <= room_) return;
  auto grown = std::make_unique_for_overwrite<char[]>(size);
  if (used) std::memcpy(grown.get(), chars_.get(), used);
  chars_ = std::move(grown);
  room_ = size;
}

enum class PathCell { ASM, ADDRS };

// Outside Cortex-M a block without kept instructions still names its start.
bool has_piece(PathCell cell, const BlockText& t, bool cortex_m) {
  return cell == PathCell::ASM ? t.valid != 0 : (t.valid != 0 || !cortex_m);
}

// A path cell's text as support::csv writes it: its size, and whether it is quoted.
struct CsvShape {
  size_t size = 0;
  bool quoted = false;
};

// The sizes of a cell's pieces, summed.
struct ShapeSum {
  size_t pieces = 0, raw = 0, in_quotes = 0;
  bool special = false;
  void add(const BlockPiece& p) {
    special |= p.special;
    ++pieces;
    raw += p.raw.size();
    in_quotes += p.in_quotes.size();
  }
  CsvShape shape() const {
    const size_t separators = pieces > 1 ? (pieces - 1) * ASM_LINE_SEPARATOR.size() : 0;
    if (!special && !(SEPARATOR_SPECIAL && pieces > 1)) return {raw + separators, false};
    return {in_quotes + separators + 2, true};
  }
  // The bytes of the pieces summed so far inside a cell of that quoting, with their
  // separators (and without the opening quote).
  size_t bytes(bool quoted) const {
    return (quoted ? in_quotes : raw) + (pieces > 1 ? (pieces - 1) * ASM_LINE_SEPARATOR.size() : 0);
  }
};

// The shared first steps of a path and the path before it: those steps' shares of the two
// cells read the same in both rows. (A share with a quote, which reads otherwise inside
// quotes, makes the cell quoted in both.)
struct SharedSteps {
  size_t steps = 0;
  ShapeSum asm_sum, addrs_sum;  // of those steps
};

// The asm or address cell of one path: its blocks' pieces joined by the line separator.
class PathText {
 public:
  PathText(const std::vector<BlockText>& texts, const std::vector<uint32_t>& path, Architecture architecture,
           std::pair<CsvShape, CsvShape> shapes, size_t serial, const SharedSteps& shared)
      : texts_(texts),
        path_(path),
        cortex_m_(architecture == Architecture::ARM_CORTEXM),
        shapes_(shapes),
        serial_(serial),
        shared_(shared) {}

  void append_raw(std::string& out, PathCell cell) const {
    each_piece(
        cell, [&](const BlockPiece& p) { out += p.raw; }, [&] { out += ASM_LINE_SEPARATOR; });
  }

  // Both cells' shapes, summed while the path was walked.
  const std::pair<CsvShape, CsvShape>& csv_shapes() const { return shapes_; }
  // The path's number among the function's paths: the path before it has the one before.
  size_t serial() const { return serial_; }
  // The path's last block, as a position in the graph's nodes.
  uint32_t last_block() const { return path_.back(); }

  // Copies the joined text in that shape to `at`, which has room for it.
  void copy_csv(char* at, PathCell cell, bool quoted) const {
    Copy copy{at, quoted};
    each_piece(
        cell, [&](const BlockPiece& p) { copy.piece(p); }, [&] { copy.text(ASM_LINE_SEPARATOR); });
    copy.end();
  }
  // Both cells at once, in one walk over the path. Where `earlier` holds the two cells'
  // texts of the path before this one (after any opening quote), the shared steps' text is
  // copied from there whole.
  struct EarlierCells {
    const char* asm_text = nullptr;
    const char* addrs_text = nullptr;
  };
  void copy_csv(char* asm_at, const CsvShape& asm_shape, char* addrs_at, const CsvShape& addrs_shape,
                const EarlierCells* earlier = nullptr) const {
    Copy asm_copy{asm_at, asm_shape.quoted}, addrs_copy{addrs_at, addrs_shape.quoted};
    size_t from = 0;
    if (earlier && shared_.steps > 0) {
      asm_copy.shared(earlier->asm_text, shared_.asm_sum);
      addrs_copy.shared(earlier->addrs_text, shared_.addrs_sum);
      from = shared_.steps;
    }
    for (auto it = path_.begin() + static_cast<std::ptrdiff_t>(from); it != path_.end(); ++it) {
      const uint32_t i = *it;
      const BlockText& t = texts_[i];
      if (has(PathCell::ASM, t)) asm_copy.separated(t.asm_text);
      if (has(PathCell::ADDRS, t)) addrs_copy.separated(t.addrs);
    }
    asm_copy.end();
    addrs_copy.end();
  }

  // As support::csv quotes the joined text.
  void append_csv(support::TextBuffer& out, PathCell cell) const {
    const CsvShape shape = cell == PathCell::ASM ? shapes_.first : shapes_.second;
    copy_csv(out.extend(shape.size), cell, shape.quoted);
  }

 private:
  // A cell's text copied piece by piece to where it goes.
  struct Copy {
    char* at;
    bool quoted;
    bool first = true;
    Copy(char* to, bool quotes) : at(to), quoted(quotes) {
      if (quoted) *at++ = '"';
    }
    void text(std::string_view t) {
      std::memcpy(at, t.data(), t.size());
      at += t.size();
    }
    void piece(const BlockPiece& p) { text(quoted ? p.in_quotes : p.raw); }
    void separated(const BlockPiece& p) {
      if (!first) text(ASM_LINE_SEPARATOR);
      first = false;
      piece(p);
    }
    // The first pieces, as `from` holds them already.
    void shared(const char* from, const ShapeSum& sum) {
      text(std::string_view(from, sum.bytes(quoted)));
      first = sum.pieces == 0;
    }
    void end() {
      if (quoted) *at++ = '"';
    }
  };

  bool has(PathCell cell, const BlockText& t) const { return has_piece(cell, t, cortex_m_); }

  template <class Piece, class Separator>
  void each_piece(PathCell cell, const Piece& piece, const Separator& separator) const {
    bool first = true;
    for (uint32_t i : path_) {
      const BlockText& t = texts_[i];
      if (!has(cell, t)) continue;
      if (!first) separator();
      piece(cell == PathCell::ASM ? t.asm_text : t.addrs);
      first = false;
    }
  }

  const std::vector<BlockText>& texts_;
  const std::vector<uint32_t>& path_;
  bool cortex_m_;
  std::pair<CsvShape, CsvShape> shapes_;
  size_t serial_;
  const SharedSteps& shared_;
};

// A function with more paths than a segments file can hold keeps its first ones, and says so.
void warn_paths_cut(const ELFSymbol& symbol) {
  PELLAM_LOG_WARNING(logger(), "{}: more than {} execution paths; its segments hold the first {}", symbol.name_id,
                     MAX_FUNCTION_PATHS, MAX_FUNCTION_PATHS);
}

// The segments of a function whose graph holds absent blocks or instructions, through the
// segment construction itself.
template <class Emit>
void segments_one_by_one(const FunctionInfo& function_info, Architecture architecture, const Emit& emit) {
  const CustomElfSymbolData& function = *function_info.elf_function;
  const ELFSymbol& symbol = *function.symbol;
  std::deque<std::string> kept;
  const std::string &s1_name = utf8_name(symbol.short_name, kept), &s1_long_name = utf8_name(symbol.name_id, kept);
  DwarfInputs dwarf = dwarf_inputs_of(function_info);
  const bool complete = find_all_elf_function_paths(
      function_info.call_graph_map, function.local_transition_graph, architecture,
      [&](const Segment& segment, const SymbolDataPtr& callee) {
        std::string asm_text = join(segment.instructions, ASM_LINE_SEPARATOR);
        std::string addrs_text = join(segment.instructions_addrs, ASM_LINE_SEPARATOR);
        long long counted = counted_instructions(segment.instructions_addrs);
        if (counted != static_cast<long long>(segment.instructions.size()))
          throw VorrelException(VorrelError::INTERNAL_ERROR,
                                "Segment instructions length (" + std::to_string(segment.instructions.size()) +
                                    ") differentiates from calculated instructions addresses in asm block (" +
                                    std::to_string(counted) + "). ASM addresses: \"" + addrs_text + "\"");
        uint64_t last_block = parse_hex(segment.blocks.back());
        std::string s2_name, s2_long_name;
        if (const std::string* ext = function_info.external_callees.find(last_block)) {
          // Named as the call graph names it: the undefined symbol the relocation gives.
          s2_name = s2_long_name = *ext;
        } else if (callee && callee->symbol) {
          s2_name = callee->symbol->short_name;
          s2_long_name = callee->symbol->name_id;
        } else if (function_info.call_graph_map.contains(last_block)) {
          s2_name = s2_long_name = std::string(NON_USER_CODE_IDENTIFIER);
        }
        if (!support::is_utf8(s2_name)) s2_name = support::utf8_backslashreplace(s2_name);
        if (!support::is_utf8(s2_long_name)) s2_long_name = support::utf8_backslashreplace(s2_long_name);
        std::string src =
            calc_min_max_coordinates_from_source_info(get_dwarf_source_info_for_addresses(segment.addresses, dwarf));
        std::string flags = std::to_string(segment.loop_flags);
        emit(SegmentCells{segment.start_address, segment.end_address, s1_name, s2_name, asm_text, addrs_text,
                          s1_long_name, s2_long_name, src, flags},
             nullptr, false);
      });
  if (!complete) warn_paths_cut(symbol);
}

// The segments of a function: each block's cells are formatted once and every path
// through it copies them. `emit` takes the cells and, for a path composed from block
// texts, the path whose text makes the asm and address cells (left empty in the cells)
// and whether its source cell needs quotes in CSV.
template <class Emit>
void segments_of(const FunctionInfo& function_info, Architecture architecture, const Emit& emit) {
  if (!function_info.elf_function || !function_info.elf_function->symbol)
    throw std::invalid_argument("work item without a function symbol");
  const CustomElfSymbolData& function = *function_info.elf_function;
  const ELFSymbol& symbol = *function.symbol;
  std::deque<std::string> kept;
  const std::string &s1_name = utf8_name(symbol.short_name, kept), &s1_long_name = utf8_name(symbol.name_id, kept);
  DwarfInputs dwarf = dwarf_inputs_of(function_info);
  SpanBuilder span_builder(dwarf);

  BlockTexts blocks;
  const std::vector<BlockText>& texts = blocks.texts();
  bool present = true;
  const bool cortex_m = architecture == Architecture::ARM_CORTEXM;
  // What the first steps of the last path give. Paths come depth first, so the next one
  // shares a prefix with it: it resumes after the shared steps instead of walking them again.
  struct Step {
    size_t valid = 0;
    int loop_flags = LOOP_NONE;
    ShapeSum asm_sum, addrs_sum;
    size_t undo_begin = 0;  // the step's changes to `spans` in `undo`: up to the next step's begin
  };
  std::vector<Step> steps;  // of the path before
  // The spans of the path's blocks so far. Each step logs what it changed, so that a path
  // resuming after a shared prefix takes back the later steps' changes rather than copying
  // every step's spans.
  std::vector<SourceSpan> spans;
  struct SpanChange {
    size_t at;       // in `spans`
    int64_t lo, hi;  // its lines before
    bool appended;   // the step added it
  };
  std::vector<SpanChange> undo;
  size_t serial = 0;
  SharedSteps shared;
  support::TextBuffer src;
  std::string flags;
  int flags_value = LOOP_NONE;        // what `flags` reads, once made
  std::vector<SourceSpan> src_spans;  // the spans `src` was made from
  std::vector<size_t> src_ends;       // where the text of each of them ends in `src`
  // A path ending at a block always names the same callee (the one the block calls): its
  // names are looked up the first time the block ends a path.
  struct CalleeNames {
    const std::string* name = nullptr;  // null: not looked up yet
    const std::string* long_name = nullptr;
  };
  std::vector<CalleeNames> callee_names;
  const std::string non_user(NON_USER_CODE_IDENTIFIER);
  const std::string empty;
  const bool complete = for_each_function_path(
      function_info.call_graph_map, function.local_transition_graph,
      [&](const std::vector<BlockPtr>& graph_nodes) {
        present = all_present(graph_nodes);
        if (present) blocks.render(graph_nodes, architecture, span_builder);
        callee_names.assign(graph_nodes.size(), CalleeNames{});
      },
      [&](const std::vector<uint32_t>& path, size_t k, const SymbolDataPtr& callee) {
        if (!present || path.empty()) return;
        ++serial;
        shared.steps = k;
        if (k) {
          shared.asm_sum = steps[k - 1].asm_sum;
          shared.addrs_sum = steps[k - 1].addrs_sum;
        }
        const size_t undo_to = k < steps.size() ? steps[k].undo_begin : undo.size();
        while (undo.size() > undo_to) {
          const SpanChange& c = undo.back();
          if (c.appended) {
            spans.pop_back();
          } else {
            spans[c.at].lo = c.lo;
            spans[c.at].hi = c.hi;
          }
          undo.pop_back();
        }
        steps.resize(path.size());
        for (; k < path.size(); ++k) {
          const BlockText& t = texts[path[k]];
          Step& step = steps[k];
          step = k ? steps[k - 1] : Step{};
          step.undo_begin = undo.size();
          for (const SourceSpan& s : t.spans)
            SpanBuilder::merge(spans, s, 0, [&](size_t at) {
              undo.push_back(at < spans.size() ? SpanChange{at, spans[at].lo, spans[at].hi, false}
                                               : SpanChange{at, 0, 0, true});
            });
          step.valid += t.valid;
          if (has_piece(PathCell::ASM, t, cortex_m)) step.asm_sum.add(t.asm_text);
          if (has_piece(PathCell::ADDRS, t, cortex_m)) step.addrs_sum.add(t.addrs);
          // A step back to a lower address inside the same function is a loop: the nearest
          // compare before it tells which kinds of operands the loop condition uses.
          if (k > 0) {
            const BlockText& prev = texts[path[k - 1]];
            if (prev.start > t.start && prev.symbol == t.symbol) {
              step.loop_flags = LOOP_INSIDE;
              for (size_t j = k; j-- > 0;) {
                if (step.loop_flags != LOOP_INSIDE) break;
                const BlockText& earlier = texts[path[j]];
                if (earlier.symbol != t.symbol) break;
                step.loop_flags |= earlier.compare_flags;
              }
            }
          }
        }
        const Step& last = steps.back();
        if (last.valid == 0) return;
        // Paths that differ only in a few blocks often cover the same lines: the text is
        // made again only from the first span that differs from the last row's.
        SpanBuilder::replace_text(src, src_ends, spans, src_spans);
        if (flags.empty() || last.loop_flags != flags_value) {
          flags_value = last.loop_flags;
          flags.clear();
          append_decimal(flags, flags_value);
        }
        CalleeNames& names = callee_names[path.back()];
        if (!names.name) {
          names = {&empty, &empty};
          const uint64_t last_block = texts[path.back()].start;
          if (const std::string* ext = function_info.external_callees.find(last_block)) {
            // Named as the call graph names it: the undefined symbol the relocation gives.
            const std::string& text = utf8_name(*ext, kept);
            names = {&text, &text};
          } else if (callee && callee->symbol) {
            names = {&utf8_name(callee->symbol->short_name, kept), &utf8_name(callee->symbol->name_id, kept)};
          } else if (function_info.call_graph_map.contains(last_block)) {
            names = {&non_user, &non_user};
          }
        }
        const PathText path_text(texts, path, architecture, {last.asm_sum.shape(), last.addrs_sum.shape()}, serial,
                                 shared);
        emit(SegmentCells{texts[path.front()].start_hex,
                          texts[path.back()].end_hex,
                          s1_name,
                          *names.name,
                          {},
                          {},
                          s1_long_name,
                          *names.long_name,
                          src.view(),
                          flags},
             &path_text, SpanBuilder::special(spans));
      });
  if (!present)
    segments_one_by_one(function_info, architecture, emit);
  else if (!complete)
    warn_paths_cut(symbol);
}

}  // namespace

void build_elf_segments_per_function(const FunctionInfo& function_info, Architecture architecture,
                                     const RowSink& emit) {
  try {
    std::string asm_text, addrs;
    segments_of(function_info, architecture, [&](SegmentCells cells, const PathText* path, bool) {
      if (path) {
        asm_text.clear();
        addrs.clear();
        path->append_raw(asm_text, PathCell::ASM);
        path->append_raw(addrs, PathCell::ADDRS);
        cells[SEGMENT_ASM] = asm_text;
        cells[SEGMENT_ADDRS] = addrs;
      }
      emit(to_row(cells));
    });
  } catch (...) {
    rethrow_wrapped("building segments per function failed: ");
  }
}

void write_elf_segments_per_function(const FunctionInfo& function_info, Architecture architecture, RowsText& csv) {
  try {
    // The name cells point at the model's names, the same few in every row: each is
    // looked at for quotes once.
    struct Seen {
      const char* data = nullptr;
      size_t size = 0;
      bool special = false;
    };
    std::array<Seen, SEGMENT_CELLS> seen;
    auto name_special = [&](size_t i, std::string_view cell) {
      Seen& s = seen[i];
      if (s.data != cell.data() || s.size != cell.size()) s = Seen{cell.data(), cell.size(), needs_quotes(cell)};
      return s.special;
    };
    // The cells a path's last block decides (its end, the callee's names) with the
    // function's names, as CSV, made the first time the block ends a path: "to,s1,s2,"
    // before the path cells and ",s1_long,s2_long," after them. They share one text, not
    // two strings (two allocations) per block.
    support::TextBuffer end_texts;
    struct LastBlockCells {
      size_t at = 0, before = 0, after = 0;  // in end_texts: the text before, then the text after
    };
    std::vector<LastBlockCells> ends;
    std::vector<uint32_t> end_of;  // per block: 1 + its place in `ends`; 0: not yet a last block
    auto cells_of_end = [&](uint32_t block, const SegmentCells& cells) {
      if (block >= end_of.size()) end_of.resize(block + 1);
      if (!end_of[block]) {
        LastBlockCells& end = ends.emplace_back();
        end_of[block] = static_cast<uint32_t>(ends.size());
        // ",a,b," of two name cells.
        auto names = [&](size_t a, size_t b) {
          for (size_t i : {a, b}) {
            end_texts += ',';
            append_cell(end_texts, cells[i], name_special(i, cells[i]));
          }
          end_texts += ',';
        };
        end.at = end_texts.size();
        end_texts += cells[SEGMENT_TO];
        names(2, 3);
        end.before = end_texts.size() - end.at;
        names(6, 7);
        end.after = end_texts.size() - end.at - end.before;
      }
      const LastBlockCells& end = ends[end_of[block] - 1];
      const char* const text = end_texts.data() + end.at;
      return std::pair{std::string_view(text, end.before), std::string_view(text + end.before, end.after)};
    };
    // Where the last row made in place holds its path cells' texts, while the text holds it.
    struct Made {
      size_t serial = 0;  // its path's; 0: none
      size_t asm_at = 0, addrs_at = 0;
    } made;
    segments_of(function_info, architecture, [&](const SegmentCells& cells, const PathText* path, bool src_special) {
      support::TextBuffer& out = csv.text;
      if (!path) {
        append_csv_row(out, cells);
        csv.row_ended();
        return;
      }
      if (!src_special) {
        // Every cell's size is known: the row is made in place, in one piece.
        static_assert(SEGMENT_ADDRS == SEGMENT_ASM + 1);
        const auto [before_path, after_path] = cells_of_end(path->last_block(), cells);
        const std::string_view from = cells[SEGMENT_FROM], src = cells[SEGMENT_SOURCE],
                               flags = cells[SEGMENT_LOOP_FLAGS];
        const auto [asm_shape, addrs_shape] = path->csv_shapes();
        const size_t size = from.size() + 1 + before_path.size() + asm_shape.size + 1 + addrs_shape.size +
                            after_path.size() + src.size() + 1 + flags.size() + 2;
        char* at = out.extend(size);
        auto copy = [&at](std::string_view cell) {
          // An empty cell (no source lines) may point nowhere, which memcpy must not be given.
          if (cell.empty()) return;
          std::memcpy(at, cell.data(), cell.size());
          at += cell.size();
        };
        copy(from);
        *at++ = ',';
        copy(before_path);
        char* addrs_at = at + asm_shape.size + 1;
        const Made row{path->serial(), static_cast<size_t>(at - out.data()) + asm_shape.quoted,
                       static_cast<size_t>(addrs_at - out.data()) + addrs_shape.quoted};
        if (made.serial != 0 && made.serial + 1 == path->serial()) {
          const PathText::EarlierCells earlier{out.data() + made.asm_at, out.data() + made.addrs_at};
          path->copy_csv(at, asm_shape, addrs_at, addrs_shape, &earlier);
        } else {
          path->copy_csv(at, asm_shape, addrs_at, addrs_shape);
        }
        at[asm_shape.size] = ',';
        at = addrs_at + addrs_shape.size;
        copy(after_path);
        copy(src);
        *at++ = ',';
        copy(flags);
        *at++ = '\r';
        *at++ = '\n';
        csv.row_ended();
        made = out.empty() ? Made{} : row;
        return;
      }
      for (size_t i = 0; i < SEGMENT_CELLS; ++i) {
        if (i) out += ',';
        switch (i) {
          case SEGMENT_ASM:
            path->append_csv(out, PathCell::ASM);
            break;
          case SEGMENT_ADDRS:
            path->append_csv(out, PathCell::ADDRS);
            break;
          case SEGMENT_SOURCE:
            append_cell(out, cells[i], src_special);
            break;
          case SEGMENT_FROM:
          case SEGMENT_TO:
          case SEGMENT_LOOP_FLAGS:
            out += cells[i];  // hex and decimal digits
            break;
          default:
            append_cell(out, cells[i], name_special(i, cells[i]));
        }
      }
      out += "\r\n";
      csv.row_ended();
    });
  } catch (...) {
    rethrow_wrapped("building segments per function failed: ");
  }
}

// ---------------------------------------------------------------- block rows

namespace {

// The rows of the function's blocks: `emit` takes each row's cells and whether its source
// cell needs quotes in CSV.
template <class Emit>
void blocks_of(const FunctionInfo& function_info, const Emit& emit) {
  std::vector<std::pair<uint64_t, uint64_t>> intervals;
  try {
    if (!function_info.elf_function || !function_info.elf_function->symbol)
      throw std::invalid_argument("work item without a function symbol");
    const CustomElfSymbolData& function = *function_info.elf_function;
    const ELFSymbol& symbol = *function.symbol;
    std::deque<std::string> kept;
    const std::string &name_id = utf8_name(symbol.name_id, kept),
                      &demangled_name = utf8_name(symbol.demangled_name, kept);
    DwarfInputs dwarf = dwarf_inputs_of(function_info);
    SpanBuilder span_builder(dwarf);
    // The successor ids of a block, in the first `id_count` strings, whose buffers the
    // next block reuses.
    std::vector<std::string> ids;
    size_t id_count = 0;
    // Successors mostly lie in the function itself: the last name met and its escaped form.
    std::string_view last_name;
    std::string last_escaped;
    bool named = false;
    std::vector<SourceSpan> spans;
    std::string asm_text, ids_text, from, to;
    support::TextBuffer src;
    for (const auto& [key, block] : function.blocks) {
      if (!block) continue;
      const BlockSet* successors = function_info.control_flow_graph_map.find(block->start_addr);
      if (!successors)
        throw VorrelException(VorrelError::INTERNAL_ERROR, "in symbol " + symbol.name + " block with address " +
                                                               hex_text(block->start_addr) +
                                                               " not in control flow graph");
      id_count = 0;
      for (const auto& s : *successors)
        if (s) {
          if (!named || s->within_symbol != last_name) {
            last_name = s->within_symbol;
            last_escaped = support::is_utf8(last_name)
                               ? support::escape_cell_name(last_name)
                               : support::escape_cell_name(support::utf8_backslashreplace(last_name));
            named = true;
          }
          if (id_count == ids.size()) ids.emplace_back();
          std::string& id = ids[id_count++];
          id.assign(last_escaped);
          id += '\t';
          append_hex(id, utility::normalize_addr(s->start_addr));
        }
      std::sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(id_count));

      asm_text.clear();
      spans.clear();
      size_t kept = 0;
      for (const auto& insn : block->instructions) {
        if (insn_is_invalid(insn) && !(insn && insn->mnemonic == ".byte")) continue;
        ++kept;
        asm_text += insn->mnemonic;
        asm_text += ' ';
        asm_text += insn->op_str;
        asm_text += ASM_LINE_SEPARATOR;
        if (span_builder.active()) span_builder.add(spans, insn->address);
      }
      if (kept == 0) {
        PELLAM_LOG_DEBUG(logger(), "skipping block from address {} to address {} because it does not have instructions",
                         hex_text(block->start_addr), hex_text(block->end_addr));
        continue;
      }
      src.clear();
      SpanBuilder::append_text(src, spans);
      ids_text.clear();
      for (size_t i = 0; i < id_count; ++i) {
        if (i) ids_text += '\n';
        ids_text += ids[i];
      }
      intervals.emplace_back(block->start_addr, block->end_addr);
      from.clear();
      append_hex(from, utility::normalize_addr(block->start_addr));
      to.clear();
      append_hex(to, utility::normalize_addr(block->end_addr));
      emit(BlockCells{name_id, demangled_name, from, to, asm_text, ids_text, src.view()}, SpanBuilder::special(spans));
    }
  } catch (...) {
    rethrow_wrapped("building blocks for symbol failed: ");
  }
  check_block_overlaps(intervals);
}

}  // namespace

void build_elf_blocks_per_function(const FunctionInfo& function_info, const RowSink& emit) {
  blocks_of(function_info, [&](const BlockCells& cells, bool) { emit(to_row(cells)); });
}

void write_elf_blocks_per_function(const FunctionInfo& function_info, RowsText& csv) {
  static_assert(SEPARATOR_SPECIAL);
  // The two name cells are the function's in every row: each is looked at for quotes once.
  bool names_seen = false;
  std::array<bool, 2> name_special{};
  blocks_of(function_info, [&](const BlockCells& cells, bool src_special) {
    if (!names_seen) {
      name_special = {needs_quotes(cells[0]), needs_quotes(cells[1])};
      names_seen = true;
    }
    support::TextBuffer& out = csv.text;
    append_cell(out, cells[0], name_special[0]);
    out += ',';
    append_cell(out, cells[1], name_special[1]);
    static_assert(BLOCK_FROM == 2);
    for (size_t i = BLOCK_FROM; i < BLOCK_CELLS; ++i) {
      out += ',';
      if (i == BLOCK_FROM || i == BLOCK_TO)
        out += cells[i];  // hex digits
      else if (i == BLOCK_ASM)
        append_cell(out, cells[i], true);  // each instruction ends in the separator, which needs quotes
      else if (i == BLOCK_SOURCE)
        append_cell(out, cells[i], src_special);
      else
        append_cell(out, cells[i]);
    }
    out += "\r\n";
    csv.row_ended();
  });
}

}  // namespace pellam::vorrel
