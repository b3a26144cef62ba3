// The build of a resolver: the passes over the line programs, the subprograms and the
// symbols, the supplementary file and the subprogram-map cache.
#include "pellam/service/vorrel/moskin/moskin.h"

#include <dwarf.h>
#include <elf.h>
#include <gelf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <tuple>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <elfutils/known-dwarf.h>

#include "pellam/service/vorrel/support/cache_file.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/ranges.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/utility/utility.h"

namespace pellam::moskin {

namespace fs = std::filesystem;
using support::dwarf::DwarfError;

namespace {

// Tags whose subtrees hold no subprogram: the walk does not descend into them.
const std::unordered_set<int>& no_subprogram_inside() {
  // Lexical blocks, namespaces, structure and class types and subprograms themselves are not
  // listed, so the walk goes into them and finds member functions and nested subprograms.
  static const std::unordered_set<int> tags = {DW_TAG_array_type,
                                               DW_TAG_atomic_type,
                                               DW_TAG_base_type,
                                               DW_TAG_const_type,
                                               DW_TAG_enumeration_type,
                                               DW_TAG_file_type,
                                               DW_TAG_packed_type,
                                               DW_TAG_pointer_type,
                                               DW_TAG_ptr_to_member_type,
                                               DW_TAG_reference_type,
                                               DW_TAG_restrict_type,
                                               DW_TAG_rvalue_reference_type,
                                               DW_TAG_set_type,
                                               DW_TAG_string_type,
                                               DW_TAG_subrange_type,
                                               DW_TAG_subroutine_type,
                                               DW_TAG_typedef,
                                               DW_TAG_unspecified_type,
                                               DW_TAG_volatile_type,
                                               DW_TAG_constant,
                                               DW_TAG_enumerator,
                                               DW_TAG_inheritance,
                                               DW_TAG_label,
                                               DW_TAG_member,
                                               DW_TAG_variable,
                                               DW_TAG_formal_parameter,
                                               DW_TAG_unspecified_parameters,
                                               DW_TAG_template_type_parameter,
                                               DW_TAG_template_value_parameter,
                                               DW_TAG_GNU_formal_parameter_pack,
                                               DW_TAG_GNU_template_parameter_pack,
                                               DW_TAG_GNU_call_site,
                                               DW_TAG_GNU_call_site_parameter,
                                               DW_TAG_thrown_type};
  return tags;
}

std::string form_name(unsigned form) {
  switch (form) {
// The elfutils list macro calls DWARF_ONE_KNOWN_DW_FORM once for each form it knows, which expands
// here to one case per form. A form outside the list keeps its number, so 9999 gives
// "DW_FORM_9999".
#define DWARF_ONE_KNOWN_DW_FORM(NAME, CODE) \
  case CODE:                                \
    return "DW_FORM_" #NAME;
    DWARF_ALL_KNOWN_DW_FORM
#undef DWARF_ONE_KNOWN_DW_FORM
    default:
      return "DW_FORM_" + std::to_string(form);
  }
}

bool is_string_form(unsigned form) {
  // Forms whose string sits in the supplementary file are not listed: referenced_name tests for
  // those first, because they need alt_ to be open.
  switch (form) {
    case DW_FORM_string:
    case DW_FORM_strp:
    case DW_FORM_line_strp:
    case DW_FORM_strx:
    case DW_FORM_strx1:
    case DW_FORM_strx2:
    case DW_FORM_strx3:
    case DW_FORM_strx4:
    case DW_FORM_GNU_str_index:
      return true;
    default:
      return false;
  }
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Spans are half-open, so touching ones do not overlap: [0x10, 0x20) and [0x20, 0x30) give false
// since 0x20 < 0x20 fails.
bool spans_overlap(const Span& a, const Span& b) { return a.first < b.second && b.first < a.second; }

std::string hex_of(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned so that bytes from 0x80 up index the table correctly: 0xab gives
  // hex[10] and hex[11], "ab".
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file gives an empty string, not nullopt: inserting nothing sets the failure bit of
  // ss, while the test below looks at the bad bit of in.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

const utility::CacheFormat kMapFormat{"moskin-subprogram-map", SUBPROGRAM_MAP_FORMAT};

}  // namespace

// One build of a resolver. The passes read the ELF and its DWARF once and fill the
// resolver's tables; the handles and bookkeeping they share go with the builder when the
// build ends.
class DWARFResolver::Builder {
 public:
  Builder(DWARFResolver& resolver, std::shared_ptr<const support::ElfReader> elf)
      : r_(resolver), elf_(std::move(elf)) {}
  void build();

 private:
  void build_verified();
  void build_pass(const std::optional<std::set<uint64_t>>& only_cus, bool finalize);
  void load_executable_spans();
  bool is_live_code(uint64_t address) const;
  std::optional<std::vector<Span>> cu_spans(Dwarf_Die* cudie) const;
  bool cu_in_scope(uint64_t cu_offset, Dwarf_Die* cudie);
  void read_line_program(uint64_t cu_offset, Dwarf_Die* cudie, unsigned cu_version, unsigned address_size);
  void add_line_rows(const std::vector<support::dwarf::LineRow>& rows, size_t begin, size_t end,
                     std::optional<uint64_t> cut, uint64_t cu_offset, const std::vector<Span>* declared);
  Line line_of(const support::dwarf::LineRow& r, uint64_t cu_offset);
  void walk_subprograms(Dwarf_Die* cudie);
  void enter_subprogram(Dwarf_Die* die);
  std::optional<std::string> resolve_die_name(Dwarf_Die* die) const;
  std::optional<std::string> referenced_name(Dwarf_Die* die) const;
  std::optional<Dwarf_Die> referenced_die(Dwarf_Die* die) const;
  std::string func_prefix(Dwarf_Die* die) const;
  std::optional<std::string> decl_file_name(Dwarf_Die* die) const;
  bool one_based_files(Dwarf_Die* cudie, unsigned version, const std::vector<std::string>& dirs) const;
  void open_supplementary();
  std::string debugaltlink_key() const;
  std::string cache_key() const;
  std::string compute_map_file() const;
  bool load_subprogram_map();
  void save_subprogram_map();
  void symbol_pass();
  void finish_indexes();

  // The resolver being built; its members go by the same names here as there.
  DWARFResolver& r_;
  // These references are bound through r_, so r_ has to be declared before them. Writing through
  // them fills the resolver directly, which means that a build that throws leaves whatever it had
  // filled so far.
  std::string& elf_path_ = r_.elf_path_;
  std::string& arch_ = r_.arch_;
  ResolverOptions& opts_ = r_.opts_;
  std::vector<Span>& scope_ranges_ = r_.scope_ranges_;
  std::vector<Row>& rows_ = r_.rows_;
  std::map<uint64_t, std::map<uint64_t, std::string>>& cu_file_tables_ = r_.cu_file_tables_;
  std::vector<Span>& addr_ranges_ = r_.addr_ranges_;
  std::vector<ElfDwarfRange>& elf_to_dwarf_ranges_ = r_.elf_to_dwarf_ranges_;
  std::unordered_map<std::string, Span>& dwarf_addresses_ = r_.dwarf_addresses_;
  std::set<std::string>& discarded_names_ = r_.discarded_names_;
  std::set<uint64_t>& skipped_cu_offsets_ = r_.skipped_cu_offsets_;
  size_t& cus_seen_ = r_.cus_seen_;
  size_t& cus_parsed_ = r_.cus_parsed_;
  bool& subprogram_map_cached_ = r_.subprogram_map_cached_;
  bool& finalized_ = r_.finalized_;
  std::string& map_file_ = r_.map_file_;
  bool& supplementary_loaded_ = r_.supplementary_loaded_;
  std::vector<uint64_t>& row_addr_ = r_.row_addr_;
  std::vector<Line>& row_line_ = r_.row_line_;
  std::vector<Source>& sources_ = r_.sources_;
  std::vector<const std::string*>& source_file_ = r_.source_file_;
  size_t& line_entry_count_ = r_.line_entry_count_;
  std::vector<Span>& gate_ = r_.gate_;
  std::vector<uint64_t>& map_bounds_ = r_.map_bounds_;
  std::vector<int64_t>& map_entry_ = r_.map_entry_;

  // Build-time state.
  std::shared_ptr<const support::ElfReader> elf_;
  std::unique_ptr<support::dwarf::DwarfFile> dwarf_;
  // libdw keeps a pointer to this file after dwarf_setalt and does not own it, so it has to stay
  // open as long as names are being read from dwarf_.
  std::unique_ptr<support::dwarf::DwarfFile> alt_;
  bool alt_checked_ = false;
  std::vector<Span> exec_spans_;
  // Ranges declared by units that were parsed because those ranges meet the scope, keyed by unit
  // offset. add_line_rows checks the rows of such a unit against them.
  std::map<uint64_t, std::vector<Span>> cu_declared_spans_;
  std::optional<uint64_t> declared_ranges_violated_;
  std::set<uint64_t> subprograms_walked_;
  std::vector<Span> sequence_spans_;                                  // [first row, end) of each line sequence
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> shared_sources_;  // (unit, file) -> index in sources_
  // Points into a node of shared_sources_. Map nodes do not move when others are added, so it
  // stays good until finish_indexes clears the map.
  const std::pair<const std::pair<uint64_t, uint64_t>, uint32_t>* last_source_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Construction

DWARFResolver::DWARFResolver(const std::string& elf_path, std::string arch, ResolverOptions options)
    : elf_path_(elf_path), arch_(std::move(arch)), opts_(std::move(options)) {
  // The caller's ranges are copied to scope_ranges_ and sorted. The build may empty that copy,
  // while opts_.scope_ranges keeps what was asked for.
  if (opts_.scope_ranges) {
    scope_ranges_ = *opts_.scope_ranges;
    std::sort(scope_ranges_.begin(), scope_ranges_.end());
  }
  // An exception from the build does not leave the constructor: failed logs it and keeps it in
  // failure_. A missing path or a file that does not start as an ELF is logged without a stored
  // failure, and the resolver stays without a build.
  try {
    if (!is_regular_file(elf_path)) {
      PELLAM_LOG_ERROR(logger(), "File not found: {}", elf_path);
      return;
    }
    // A damaged ELF is no failure to recognise one: the reader says what is wrong with it.
    if (!support::starts_as_elf(elf_path)) {
      PELLAM_LOG_ERROR(logger(), "File is not ELF: {}", elf_path);
      return;
    }
    Builder(*this, support::ElfReader::open(elf_path)).build();
  } catch (const std::exception&) {
    failed(elf_path);
  }
}

DWARFResolver::DWARFResolver(std::shared_ptr<const support::ElfReader> elf, std::string arch, ResolverOptions options)
    : arch_(std::move(arch)), opts_(std::move(options)) {
  if (opts_.scope_ranges) {
    scope_ranges_ = *opts_.scope_ranges;
    std::sort(scope_ranges_.begin(), scope_ranges_.end());
  }
  if (!elf) return;
  try {
    // When the reader's path is no regular file, such as the label of an in-memory image,
    // elf_path_ stays empty. compute_map_file then returns "", so such a build uses no cache file.
    if (is_regular_file(elf->path())) elf_path_ = elf->path();
    Builder(*this, elf).build();
  } catch (const std::exception&) {
    failed(elf->path());
  }
}

// Keeps the exception being handled, which ended the build over `path`, and logs it.
void DWARFResolver::failed(const std::string& path) {
  std::string what;
  try {
    // Rethrows the exception the caller is handling so that it can be sorted by type. Outside a
    // catch block this would end the program through std::terminate.
    throw;
  } catch (const support::OutOfMemory& e) {
    failure_ = std::current_exception();
    what = e.what();
  } catch (const std::bad_alloc&) {
    // A plain bad_alloc says nothing about what was being read, so it is replaced by an
    // OutOfMemory made from the path. The text is copied before named is moved away.
    support::OutOfMemory named(path);
    what = named.what();
    failure_ = std::make_exception_ptr(std::move(named));
  } catch (const std::exception& e) {
    failure_ = std::current_exception();
    what = e.what();
  }
  PELLAM_LOG_ERROR(logger(), "Failed to initialize address resolver\n{}", what);
}

// ---------------------------------------------------------------------------------------
// Build passes

void DWARFResolver::Builder::build() {
  // Section bases apply to relocatable objects alone; for a linked ELF they are dropped, since its
  // addresses are final.
  dwarf_ = support::dwarf::DwarfFile::open(
      *elf_, elf_->type() == ET_REL ? opts_.section_bases : support::dwarf::SectionBases{});
  if (!dwarf_->elf()) throw std::runtime_error("cannot read the ELF image " + elf_->path());
  // libdw would pass over the section as absent, and the build would answer none everywhere.
  if (const auto& why = dwarf_->unreadable_section()) throw DwarfError(*why);
  build_verified();
}

// With a scope, the first pass reads line programs of the units whose declared ranges meet it,
// then checks whether those declarations can be relied on. If so, a second pass over no units
// finishes the tables; if not, the skipped units are read as well and the scope is lifted.
void DWARFResolver::Builder::build_verified() {
  if (!scope_ranges_.empty() && elf_->type() == ET_REL) {
    PELLAM_LOG_DEBUG(logger(), "relocatable object: ignoring the DWARF scope");
    scope_ranges_.clear();
  }
  if (scope_ranges_.empty()) {
    build_pass(std::nullopt, true);
    return;
  }
  // Held back from finishing: finish_indexes empties rows_ and shared_sources_, which a rebuild
  // still adds to.
  build_pass(std::nullopt, false);
  std::string reason;
  if (declared_ranges_violated_) {
    reason = fmt::format(
        "CU at {:#x} emitted line entries outside the ranges it declares, so a skipped CU cannot be "
        "trusted to hold none of the scope",
        *declared_ranges_violated_);
  } else if (cus_seen_ != 0 && cus_parsed_ == 0) {
    // No unit was parsed, so the scope would be left without a single row even though the file has
    // units. With no units at all there is nothing to reread, and the branch below is taken.
    reason = fmt::format("no CU of {} declared any of the scope's code", cus_seen_);
  } else {
    // An empty set, unlike nullopt, lets no unit through: each one is counted and passed over, and
    // the pass goes straight on to the symbols and indexes.
    build_pass(std::set<uint64_t>{}, true);
    return;
  }
  // The copy is needed because skipped_cu_offsets_ is cleared before the pass that reads these
  // units. An empty scope_ranges_ then puts every unit in scope, and symbol_pass no longer leaves
  // functions out by address.
  std::set<uint64_t> skipped = skipped_cu_offsets_;
  PELLAM_LOG_INFO(logger(), "{}; rebuilding the DWARF cache over every CU", reason);
  PELLAM_LOG_INFO(logger(), "reusing the {} CUs already parsed; reading the {} it skipped", cus_parsed_,
                  skipped.size());
  scope_ranges_.clear();
  skipped_cu_offsets_.clear();
  declared_ranges_violated_.reset();
  build_pass(skipped, true);
}

void DWARFResolver::Builder::load_executable_spans() {
  exec_spans_.clear();
  for (const auto& s : elf_->sections()) {
    // Sections at address 0 are left out: they have no place in memory that a row could be
    // compared with.
    if ((s.flags & SHF_EXECINSTR) && s.addr != 0) exec_spans_.emplace_back(s.addr, s.addr + s.size);
  }
  std::sort(exec_spans_.begin(), exec_spans_.end());
}

bool DWARFResolver::Builder::is_live_code(uint64_t address) const {
  if (exec_spans_.empty()) return true;
  for (const auto& [lo, hi] : exec_spans_)
    if (lo <= address && address < hi) return true;
  return false;
}

// Gives the unit's code ranges, translated by dwarf_, or nullopt when they are not known: indexed
// range lists, no range attributes, or nothing but empty ranges. cu_in_scope reads nullopt as a
// unit that may hold anything. A damaged range list throws.
std::optional<std::vector<Span>> DWARFResolver::Builder::cu_spans(Dwarf_Die* cudie) const {
  std::vector<Span> spans;
  if (support::dwarf::has_attr(cudie, DW_AT_ranges)) {
    if (support::dwarf::attr_form(cudie, DW_AT_ranges) == DW_FORM_rnglistx) return std::nullopt;
    Dwarf_Addr base = 0, start = 0, end = 0;
    ptrdiff_t off = 0;
    // dwarf_ranges returns the offset to go on from, 0 at the end of the list and a negative value
    // on error, so the error is told apart after the loop.
    while ((off = dwarf_ranges(cudie, off, &base, &start, &end)) > 0) {
      auto [lo, hi] = dwarf_->translate_span(start, end);
      if (lo < hi) spans.emplace_back(lo, hi);
    }
    if (off < 0) throw DwarfError(dwarf_errmsg(-1));
  } else if (support::dwarf::has_attr(cudie, DW_AT_low_pc) && support::dwarf::has_attr(cudie, DW_AT_high_pc)) {
    Dwarf_Addr lo = 0, hi = 0;
    if (dwarf_lowpc(cudie, &lo) != 0 || dwarf_highpc(cudie, &hi) != 0) return std::nullopt;
    auto t = dwarf_->translate_span(lo, hi);
    if (t.first < t.second) spans.push_back(t);
  }
  if (spans.empty()) return std::nullopt;
  return spans;
}

// A unit is skipped only when its ranges are known and all of them miss the scope. Unreadable or
// unknown ranges count as in scope, because parsing a unit too many costs time while skipping one
// loses its lines.
bool DWARFResolver::Builder::cu_in_scope(uint64_t cu_offset, Dwarf_Die* cudie) {
  std::optional<std::vector<Span>> spans;
  try {
    spans = cu_spans(cudie);
  } catch (const std::exception& e) {
    PELLAM_LOG_DEBUG(logger(), "CU at {:#x}: could not read its address ranges; parsing it\n{}", cu_offset, e.what());
    return true;
  }
  if (!spans) return true;
  bool meets = false;
  for (const auto& d : *spans) {
    for (const auto& s : scope_ranges_)
      if (spans_overlap(d, s)) {
        meets = true;
        break;
      }
    if (meets) break;
  }
  if (!meets) return false;
  cu_declared_spans_[cu_offset] = std::move(*spans);
  return true;
}

// ---------------------------------------------------------------------------------------
// Supplementary debug file

void DWARFResolver::Builder::open_supplementary() {
  // Each pass over a file with DWARF calls this; the flag is set before the work, so a failed
  // attempt is not repeated and its warning is logged once.
  if (alt_checked_) return;
  alt_checked_ = true;
  auto sec = dwarf_->raw_section(".gnu_debugaltlink");
  if (!sec) return;
  // The section holds a path, a NUL and the raw build ID: "/x.debug", NUL, 0xab 0xcd gives that
  // path and the ID "abcd".
  size_t nul = sec->find('\0');
  if (nul == std::string_view::npos) {
    PELLAM_LOG_WARNING(logger(), "Invalid {} format", ".gnu_debugaltlink");
    return;
  }
  if (nul == 0) return;
  std::string path(sec->substr(0, nul));
  std::string want_id = hex_of(sec->substr(nul + 1));
  if (!support::dwarf::valid_utf8(path)) {
    PELLAM_LOG_WARNING(logger(), "Invalid {} format", ".gnu_debugaltlink");
    return;
  }
  std::error_code ec;
  if (!fs::exists(fs::path(path), ec)) {
    PELLAM_LOG_WARNING(logger(), "Supplementary file not found: {}", path);
    return;
  }
  // Only the very file that was recorded: a regular file whose build ID is the recorded one.
  if (!is_regular_file(path)) {
    PELLAM_LOG_WARNING(logger(), "Supplementary file is not a regular file, ignored: {}", path);
    return;
  }
  auto bytes = read_whole_file(path);
  if (!bytes) {
    PELLAM_LOG_WARNING(logger(), "Supplementary file unreadable, ignored: {}", path);
    return;
  }
  std::unique_ptr<support::dwarf::DwarfFile> alt;
  try {
    alt = support::dwarf::DwarfFile::open(*support::ElfReader::from_memory(std::move(*bytes), path));
  } catch (const support::ElfError&) {
    // reported below as any other file that is no valid ELF
  }
  if (!alt || !alt->elf()) {
    PELLAM_LOG_WARNING(logger(), "Supplementary file is not a valid ELF, ignored: {}", path);
    return;
  }
  if (alt->build_id() != want_id) {
    PELLAM_LOG_WARNING(logger(), "Supplementary file build ID does not match, ignored: {}", path);
    return;
  }
  if (!alt->dwarf()) {
    PELLAM_LOG_WARNING(logger(), "No DWARF info in supplementary file: {}", path);
    return;
  }
  // From here on libdw follows supplementary string and reference forms into this file. Whether
  // alt_ is set is what referenced_name, referenced_die and debugaltlink_key go by.
  if (dwarf_->dwarf()) dwarf_setalt(dwarf_->dwarf(), alt->dwarf());
  alt_ = std::move(alt);
  supplementary_loaded_ = true;
}

std::string DWARFResolver::Builder::debugaltlink_key() const {
  auto sec = dwarf_ ? dwarf_->raw_section(".gnu_debugaltlink") : std::nullopt;
  if (!sec) return "-";
  // "1" only when the supplement is in use: a run without it resolves fewer names and must
  // not share its map with one that has it.
  return hex_of(*sec) + ":" + (alt_ ? "1" : "0");
}

// ---------------------------------------------------------------------------------------
// Subprogram-map cache

std::string DWARFResolver::Builder::cache_key() const {
  // Holds what changes the names or addresses in the map besides the ELF's own bytes. Without
  // prefixes and without a supplementary link the key is "0:-"; a relocatable object with section
  // 3 at 0x8000 adds ":bases;#3=0x8000".
  std::string key = std::string(opts_.prefix_local ? "1" : "0") + ":" + debugaltlink_key();
  // The addresses of a relocatable object's map depend on where its sections were placed.
  if (elf_ && elf_->type() == ET_REL && !opts_.section_bases.empty()) {
    key += ":bases";
    for (const auto& [index, base] : opts_.section_bases.by_index) key += fmt::format(";#{}={:#x}", index, base);
    for (const auto& [name, base] : opts_.section_bases.by_name) key += fmt::format(";{}={:#x}", name, base);
  }
  return key;
}

std::string DWARFResolver::Builder::compute_map_file() const {
  // An empty result turns the cache off for both loading and saving.
  if (!opts_.use_cache || elf_path_.empty() || !is_regular_file(elf_path_)) return "";
  try {
    // The digest takes the least work available: one given by the caller, then a hash of the bytes
    // already in memory, and reading the file again as the last choice.
    std::string digest = opts_.elf_digest ? *opts_.elf_digest
                         : elf_           ? support::xxh128_hex(elf_->bytes())
                                          : utility::hash_file_xxh128(elf_path_);
    std::string key = cache_key();
    std::string name = utility::gen_dwarf_map_file(digest, key);
    std::string root = opts_.cache_dir ? *opts_.cache_dir : utility::get_cache_dir(elf_path_);
    return (fs::path(root) / "dwarf" / name).string();
  } catch (const std::exception& e) {
    PELLAM_LOG_DEBUG(logger(), "no cache key for {}\n{}", elf_path_, e.what());
    return "";
  }
}

// All or nothing: a wrong format number, a name that is not UTF-8, an empty span, a span starting
// at 0, short data or bytes left over give nullopt, and the caller walks the DIEs instead. Spans
// are held to the same rule as in enter_subprogram.
std::optional<SubprogramMap> decode_subprogram_map(std::string_view payload) {
  SubprogramMap map;
  try {
    support::BinReader r(payload);
    if (r.u32() != SUBPROGRAM_MAP_FORMAT) return std::nullopt;
    const uint64_t n = r.u64();
    for (uint64_t i = 0; i < n; ++i) {
      std::string name = r.str();
      uint64_t lo = r.u64(), hi = r.u64();
      if (!support::dwarf::valid_utf8(name) || !(0 < lo && lo < hi)) return std::nullopt;
      map.names.emplace_back(std::move(name), Span{lo, hi});
    }
    const uint64_t m = r.u64();
    for (uint64_t i = 0; i < m; ++i) {
      std::string name = r.str();
      if (!support::dwarf::valid_utf8(name)) return std::nullopt;
      map.discarded.push_back(std::move(name));
    }
    if (!r.at_end()) return std::nullopt;
  } catch (const support::BinReadError&) {
    return std::nullopt;
  }
  return map;
}

bool DWARFResolver::Builder::load_subprogram_map() {
  std::string path = compute_map_file();
  map_file_ = path;
  if (path.empty() || !is_regular_file(path)) return false;
  std::string key = cache_key();
  auto payload = utility::load_from_pickle(path, kMapFormat, key, logger());
  std::optional<SubprogramMap> map = payload ? decode_subprogram_map(*payload) : std::nullopt;
  if (!map) {
    PELLAM_LOG_INFO(logger(), "cached subprogram map unusable, walking the DIEs: {}", path);
    return false;
  }
  // The tables are touched after the whole payload has been decoded, so a cache file that is
  // refused halfway adds nothing to them before the walk.
  for (auto& [name, span] : map->names) dwarf_addresses_[name] = span;
  for (auto& name : map->discarded) discarded_names_.insert(name);
  PELLAM_LOG_INFO(logger(), "subprogram map: {} names from cache, {} ambiguous, DIE walk skipped", map->names.size(),
                  map->discarded.size());
  return true;
}

void DWARFResolver::Builder::save_subprogram_map() {
  std::string path = compute_map_file();
  map_file_ = path;
  if (path.empty()) return;
  // dwarf_addresses_ has no fixed order; sorting makes equal maps give equal bytes. The order of
  // writing below has to match the reads in decode_subprogram_map: format, count, each name with
  // low and high, then the count and the ambiguous names.
  std::vector<std::pair<std::string, Span>> names(dwarf_addresses_.begin(), dwarf_addresses_.end());
  std::sort(names.begin(), names.end());
  support::BinWriter w;
  w.u32(SUBPROGRAM_MAP_FORMAT);
  w.u64(names.size());
  for (const auto& [name, span] : names) {
    w.str(name);
    w.u64(span.first);
    w.u64(span.second);
  }
  w.u64(discarded_names_.size());
  for (const auto& name : discarded_names_) w.str(name);
  try {
    fs::create_directories(fs::path(path).parent_path());
    std::string key = cache_key();
    utility::pickle_and_dump(path, w.data(), kMapFormat, key);
    PELLAM_LOG_INFO(logger(), "cached {} subprogram names: {}", names.size(), path);
  } catch (const std::exception& e) {
    PELLAM_LOG_DEBUG(logger(), "could not cache the subprogram map\n{}", e.what());
  }
}

// ---------------------------------------------------------------------------------------
// The build pass

void DWARFResolver::Builder::build_pass(const std::optional<std::set<uint64_t>>& only_cus, bool finalize) {
  if (!dwarf_->has_dwarf_sections()) {
    PELLAM_LOG_WARNING(logger(), "no dwarf info: {}", opts_.file_name.value_or(dwarf_->name()));
    return;
  }
  load_executable_spans();
  // Comes before the map is loaded or saved, because cache_key records whether the supplementary
  // file is in use.
  open_supplementary();
  // A pass over chosen units follows a full one, which has already loaded or built the map.
  if (!only_cus && !subprogram_map_cached_) subprogram_map_cached_ = load_subprogram_map();

  size_t cu_count = 0;
  if (Dwarf* dbg = dwarf_->dwarf()) {
    support::RepeatedWarning unreadable, corrupt_lines, corrupt_dies;
    auto bad = support::dwarf::for_each_unit(dbg, [&](const support::dwarf::UnitHeader& unit) {
      const uint64_t cu_offset = unit.offset;
      ++cu_count;
      if (only_cus && !only_cus->count(cu_offset)) return;
      Dwarf_Die cudie;
      // The top DIE sits right behind the unit header: a unit at 0x40 with an 11-byte header has
      // it at 0x4b.
      if (!dwarf_offdie(dbg, cu_offset + unit.header_size, &cudie)) {
        if (unreadable.first(cu_offset))
          PELLAM_LOG_WARNING(logger(), "CU at {:#x}: unreadable top DIE; no source information from it", cu_offset);
        return;
      }
      bool in_scope = scope_ranges_.empty() || cu_in_scope(cu_offset, &cudie);
      if (in_scope) {
        ++cus_parsed_;
        try {
          read_line_program(cu_offset, &cudie, unit.version, unit.address_size);
        } catch (const std::bad_alloc&) {
          throw;  // no fault of the unit's
        } catch (const std::exception& e) {
          if (corrupt_lines.first(cu_offset))
            PELLAM_LOG_WARNING(logger(), "CU at {:#x}: corrupt line program, no source lines from it: {}", cu_offset,
                               e.what());
        }
      } else {
        skipped_cu_offsets_.insert(cu_offset);
      }
      // The walk covers units outside the scope too, so the saved map does not depend on the scope
      // and can serve a run with another one. Units walked in an earlier pass are not walked
      // again.
      if (subprogram_map_cached_ || subprograms_walked_.count(cu_offset)) return;
      subprograms_walked_.insert(cu_offset);
      try {
        walk_subprograms(&cudie);
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        if (corrupt_dies.first(cu_offset))
          PELLAM_LOG_WARNING(logger(), "CU at {:#x}: corrupt DIEs, subprogram walk stopped: {}", cu_offset, e.what());
      }
    });
    for (const auto& [repeated, what] :
         {std::pair{&unreadable, "an unreadable top DIE"}, std::pair{&corrupt_lines, "a corrupt line program"},
          std::pair{&corrupt_dies, "corrupt DIEs"}})
      if (repeated->more())
        PELLAM_LOG_WARNING(logger(), "{} more CUs up to {:#x} with {}, as the one above", repeated->more(),
                           repeated->last(), what);
    if (bad)
      PELLAM_LOG_WARNING(logger(),
                         "corrupt DWARF unit header at {:#x}: {}; the units from there on give no "
                         "source information",
                         bad->offset, bad->message);
  }

  if (!only_cus && !subprogram_map_cached_) save_subprogram_map();
  cus_seen_ = std::max(cus_seen_, cu_count);
  if (!finalize) return;
  // The order matters: symbol_pass reads rows_ and fills addr_ranges_ and elf_to_dwarf_ranges_,
  // and finish_indexes builds its indexes from those two and empties rows_.
  symbol_pass();
  finish_indexes();
  size_t skipped = skipped_cu_offsets_.size();
  if (skipped > 0)
    PELLAM_LOG_INFO(logger(), "DWARF cache built: {} of {} CUs in scope, {} line entries total", cus_seen_ - skipped,
                    cus_seen_, line_entry_count_);
  else
    PELLAM_LOG_INFO(logger(), "DWARF cache built: {} CUs, {} line entries total", cus_seen_, line_entry_count_);
}

// Tells whether file numbers start at 1. They do before DWARF 5 and start at 0 from it on, except
// for GNU producers on tricore whose first directory differs from the compilation directory.
// read_line_program decides the same for its table, so a change here has to be made there too.
bool DWARFResolver::Builder::one_based_files(Dwarf_Die* cudie, unsigned version,
                                             const std::vector<std::string>& dirs) const {
  if (version < 5) return true;
  if (dirs.empty()) return false;
  auto comp_dir = support::dwarf::attr_string(cudie, DW_AT_comp_dir);
  if (!comp_dir || !support::dwarf::valid_utf8(*comp_dir) || !support::dwarf::valid_utf8(dirs[0])) return false;
  if (*comp_dir == dirs[0]) return false;
  auto producer = support::dwarf::attr_string(cudie, DW_AT_producer).value_or("");
  return producer.find("GNU") != std::string::npos && arch_ == "tricore";
}

// Decodes the unit's line program, builds its file table under cu_offset and adds its rows. A unit
// without DW_AT_stmt_list, or a file without .debug_line, simply has no lines; damage that makes
// the decoder throw is logged by build_pass.
void DWARFResolver::Builder::read_line_program(uint64_t cu_offset, Dwarf_Die* cudie, unsigned cu_version,
                                               unsigned address_size) {
  auto stmt_list = support::dwarf::attr_udata(cudie, DW_AT_stmt_list);
  if (!stmt_list) return;
  auto debug_line = dwarf_->section(".debug_line");
  if (!debug_line) return;
  auto line_str = dwarf_->section(".debug_line_str").value_or(std::string_view{});
  auto str = dwarf_->section(".debug_str").value_or(std::string_view{});
  GElf_Ehdr ehdr;
  // Little-endian is taken unless the header can be read and says big-endian.
  bool le = gelf_getehdr(dwarf_->elf(), &ehdr) ? ehdr.e_ident[EI_DATA] != ELFDATA2MSB : true;
  support::dwarf::LineProgram lp =
      support::dwarf::decode_line_program(*debug_line, *stmt_list, line_str, str, address_size, le, dwarf_.get());

  // File table.
  const std::vector<std::string>& dirs = lp.include_dirs;
  unsigned v = lp.version ? lp.version : cu_version;
  bool one_based = v < 5;
  if (v >= 5 && !dirs.empty()) {
    auto comp_dir = support::dwarf::attr_string(cudie, DW_AT_comp_dir);
    if (comp_dir && support::dwarf::valid_utf8(*comp_dir) && support::dwarf::valid_utf8(dirs[0]) &&
        *comp_dir != dirs[0]) {
      auto producer = support::dwarf::attr_string(cudie, DW_AT_producer).value_or("");
      if (producer.find("GNU") != std::string::npos && arch_ == "tricore") {
        one_based = true;
      } else {
        PELLAM_LOG_WARNING(
            logger(),
            "First directory ('{}') does not match compilation directory ('{}'). This is unusual for DWARF 5 "
            "and could indicate a non-compliant toolchain.",
            dirs[0], *comp_dir);
      }
    }
  }
  std::map<uint64_t, std::string> table;
  for (size_t i = 0; i < lp.files.size(); ++i) {
    const auto& fe = lp.files[i];
    // Directory numbers shift with the file numbers. In DWARF 4, directory 1 becomes dirs[0] and
    // directory 0, the compilation directory, becomes -1, which leaves the name without a
    // directory. In DWARF 5, directory 0 is normally dirs[0] itself.
    int64_t k = fe.has_dir_index ? static_cast<int64_t>(fe.dir_index) : 0;
    if (one_based) k -= 1;
    std::string path = fe.name;
    // A name that is not valid UTF-8 costs that file entry only.
    if (!support::dwarf::valid_utf8(path)) continue;
    if (k >= 0 && static_cast<uint64_t>(k) < dirs.size() && support::dwarf::valid_utf8(dirs[k]))
      path = support::posixpath::join(dirs[k], {path});
    // Backslashes are turned before normpath, which splits at forward slashes: "src\..\a.c"
    // becomes "src/../a.c" and then "a.c".
    std::replace(path.begin(), path.end(), '\\', '/');
    // Keys are the numbers the rows use, so a name dropped above leaves a gap and does not shift
    // the files after it.
    table[one_based ? i + 1 : i] = support::posixpath::normpath(path);
  }
  cu_file_tables_[cu_offset] = std::move(table);

  // Rows, sequence by sequence.
  const std::vector<Span>* declared = nullptr;
  if (!scope_ranges_.empty()) {
    auto it = cu_declared_spans_.find(cu_offset);
    if (it != cu_declared_spans_.end()) declared = &it->second;
  }
  size_t begin = 0;
  for (size_t i = 0; i < lp.rows.size(); ++i) {
    if (!lp.rows[i].end_sequence) continue;
    // The end row itself serves as the cut and is not stored. Rows at 0x100 and 0x108 with the end
    // at 0x110 give two rows and the sequence span [0x100, 0x110).
    add_line_rows(lp.rows, begin, i, lp.rows[i].address, cu_offset, declared);
    if (begin < i && lp.rows[begin].address < lp.rows[i].address)
      sequence_spans_.emplace_back(lp.rows[begin].address, lp.rows[i].address);
    begin = i + 1;
  }
  // Any rows behind the last end marker belong to a sequence that was not closed: they are stored
  // without a cut and give no sequence span.
  add_line_rows(lp.rows, begin, lp.rows.size(), std::nullopt, cu_offset, declared);
  size_t n = rows_.size();
  if (n > 0 && n % 30000 == 0) PELLAM_LOG_INFO(logger(), "DWARF line entries: {} total", n);
}

void DWARFResolver::Builder::add_line_rows(const std::vector<support::dwarf::LineRow>& rows, size_t begin, size_t end,
                                           std::optional<uint64_t> cut, uint64_t cu_offset,
                                           const std::vector<Span>* declared) {
  for (size_t i = begin; i < end; ++i) {
    const auto& r = rows[i];
    // A row at the sequence's end address describes no byte of this unit's code.
    if (cut && r.address >= *cut) continue;
    // A row followed by another at the same address covers no bytes (GCC's location views
    // put a non-statement row first); the last row there is the instruction's line.
    if (i + 1 < end && rows[i + 1].address == r.address) continue;
    // Looks for a row in executable code outside the ranges the unit declares, since one such row
    // means skipped units may have rows in the scope too. The upper bound is included, so a row
    // right at the end of a range passes. The first offending unit is enough.
    if (declared && !declared->empty() && !declared_ranges_violated_ && is_live_code(r.address)) {
      bool inside = false;
      for (const auto& [lo, hi] : *declared)
        if (lo <= r.address && r.address <= hi) {
          inside = true;
          break;
        }
      if (!inside) declared_ranges_violated_ = cu_offset;
    }
    rows_.push_back({r.address, line_of(r, cu_offset)});
  }
}

// Packs a row's line, column and source index. Rows of one file share an entry of sources_; a row
// with a line or column of WIDE or more gets an entry of its own that holds both numbers, and the
// packed fields are set to WIDE as the sign to look there.
DWARFResolver::Line DWARFResolver::Builder::line_of(const support::dwarf::LineRow& r, uint64_t cu_offset) {
  if (r.line < WIDE && r.column < WIDE) {
    // Rows come in runs of one file: the last answer is usually the one.
    if (!last_source_ || last_source_->first != std::pair{cu_offset, r.file}) {
      auto [it, added] = shared_sources_.try_emplace({cu_offset, r.file}, static_cast<uint32_t>(sources_.size()));
      if (added) {
        if (sources_.size() >= WIDE) throw std::length_error("too many files in the line tables");
        sources_.push_back({cu_offset, r.file, 0, 0});
      }
      last_source_ = &*it;
    }
    return {static_cast<uint32_t>(r.line), static_cast<uint32_t>(r.column), last_source_->second};
  }
  if (sources_.size() >= WIDE) throw std::length_error("too many line table rows with wide lines or columns");
  sources_.push_back({cu_offset, r.file, r.line, r.column});
  return {WIDE, WIDE, static_cast<uint32_t>(sources_.size() - 1)};
}

// ---------------------------------------------------------------------------------------
// Subprograms and their names

void DWARFResolver::Builder::walk_subprograms(Dwarf_Die* cudie) {
  const auto& prune = no_subprogram_inside();
  size_t guard = 0;
  // The result of the callback decides whether the children of a DIE are visited. The counter
  // bounds the walk of one unit; past the limit the DwarfError stops it and build_pass goes on
  // with the next unit.
  support::dwarf::walk_dies(cudie, [&](Dwarf_Die& die, size_t) {
    if (++guard > 50'000'000) throw DwarfError("DIE tree too large");
    int tag = dwarf_tag(&die);
    if (tag == DW_TAG_subprogram) enter_subprogram(&die);
    return !prune.count(tag);
  });
}

// Enters one name with its code span. Declarations have no addresses and are left out, as are
// spans that start at 0. An out-of-line copy of an inlined function has addresses but often no
// name of its own, which resolve_die_name then finds through its references.
void DWARFResolver::Builder::enter_subprogram(Dwarf_Die* die) {
  if (!support::dwarf::has_attr(die, DW_AT_low_pc) || !support::dwarf::has_attr(die, DW_AT_high_pc)) return;
  Dwarf_Addr lo = 0, hi = 0;
  if (dwarf_lowpc(die, &lo) != 0 || dwarf_highpc(die, &hi) != 0) return;
  auto [low, high] = dwarf_->translate_span(lo, hi);
  if (!(0 < low && low < high)) return;
  auto name = resolve_die_name(die);
  if (!name || name->empty() || discarded_names_.count(*name)) return;
  auto it = dwarf_addresses_.find(*name);
  if (it != dwarf_addresses_.end()) {
    // A name seen again with the same span changes nothing. With another span it is dropped for
    // good: "init" at [0x100, 0x120) and later at [0x200, 0x240) is removed and put in
    // discarded_names_, so a third "init" is refused above.
    if (it->second != Span{low, high}) {
      dwarf_addresses_.erase(it);
      discarded_names_.insert(*name);
    }
    return;
  }
  dwarf_addresses_.emplace(*name, Span{low, high});
}

// Follows DW_AT_abstract_origin and DW_AT_specification until a DIE gives a name that can be used.
// The prefix comes from the DIE that holds the name, not from the one the search began at.
std::optional<std::string> DWARFResolver::Builder::resolve_die_name(Dwarf_Die* start) const {
  // A DIE is known by its file and offset: equal offsets in the main and the supplementary
  // file are different DIEs.
  std::set<std::pair<const void*, Dwarf_Off>> visited;
  std::optional<Dwarf_Die> cur = *start;
  while (cur) {
    Dwarf_Die die = *cur;
    std::pair<const void*, Dwarf_Off> key{dwarf_cu_getdwarf(die.cu), dwarf_dieoffset(&die)};
    if (!visited.insert(key).second) {
      PELLAM_LOG_DEBUG(logger(), "Cycle detected, aborting.");
      return std::nullopt;
    }
    auto name = referenced_name(&die);
    if (name && !name->empty()) {
      std::string full = func_prefix(&die) + *name;
      PELLAM_LOG_DEBUG(logger(), "Resolved: {}", full);
      return full;
    }
    cur = referenced_die(&die);
  }
  return std::nullopt;
}

// Looks for a linkage name first, so that C++ functions are known by the mangled name their symbol
// has, then for DW_AT_name. nullopt means no usable attribute; an empty string can mean one that
// could not be read, which ends the search in this DIE. resolve_die_name goes on to the references
// in both cases.
std::optional<std::string> DWARFResolver::Builder::referenced_name(Dwarf_Die* die) const {
  for (unsigned attr : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name, DW_AT_name}) {
    Dwarf_Attribute a;
    if (!dwarf_attr(die, attr, &a)) continue;
    unsigned form = dwarf_whatform(&a);
    const char* s = nullptr;
    if (support::dwarf::is_alt_string_form(form)) {
      if (!alt_) {
        PELLAM_LOG_DEBUG(logger(), "No .debug_str section. alt: {}", "True");
        return std::string();
      }
      s = dwarf_formstring(&a);
      if (!s) {
        PELLAM_LOG_DEBUG(logger(), "No .debug_str section. alt: {}", "True");
        return std::string();
      }
    } else if (is_string_form(form)) {
      s = dwarf_formstring(&a);
      if (!s) {
        PELLAM_LOG_DEBUG(logger(), "No .debug_str section. alt: {}", "False");
        return std::string();
      }
    } else {
      PELLAM_LOG_WARNING(logger(), "Unhandled attribute form: {}", form_name(form));
      continue;
    }
    std::string name(s);
    if (!support::dwarf::valid_utf8(name)) {
      // Costs this name only; the DIE may still be named through its references.
      PELLAM_LOG_WARNING(logger(), "DIE at {:#x}: name is not valid UTF-8, ignored", dwarf_dieoffset(die));
      return std::string();
    }
    return name;
  }
  return std::nullopt;
}

std::optional<Dwarf_Die> DWARFResolver::Builder::referenced_die(Dwarf_Die* die) const {
  for (unsigned attr : {DW_AT_abstract_origin, DW_AT_specification}) {
    Dwarf_Attribute a;
    if (!dwarf_attr(die, attr, &a)) continue;
    if (support::dwarf::is_alt_ref_form(dwarf_whatform(&a)) && !alt_) continue;
    Dwarf_Die target;
    if (dwarf_formref_die(&a, &target)) return target;
  }
  return std::nullopt;
}

// With prefix_local, gives "main.c_" for a function that is not external and is declared in
// main.c, so that "init" is entered as "main.c_init". symbol_pass builds its key from the STT_FILE
// symbol and the name of a local symbol; the two have to agree for the look-up to work.
std::string DWARFResolver::Builder::func_prefix(Dwarf_Die* die) const {
  if (!opts_.prefix_local) return "";
  Dwarf_Attribute a;
  bool flag = false;
  if (dwarf_attr(die, DW_AT_external, &a) && dwarf_formflag(&a, &flag) == 0 && flag) return "";
  auto file = decl_file_name(die);
  if (!file || file->empty()) return "";
  std::string base = support::file_name_of(*file);
  // Takes off a drive letter left in the name: "C:main.c" becomes "main.c".
  if (base.size() >= 2 && base[1] == ':' && std::isalpha(static_cast<unsigned char>(base[0]))) base = base.substr(2);
  if (base.empty()) return "";
  return base + "_";
}

std::optional<std::string> DWARFResolver::Builder::decl_file_name(Dwarf_Die* die) const {
  auto decl = support::dwarf::attr_udata(die, DW_AT_decl_file);
  if (!decl) return std::nullopt;
  Dwarf_Die cudie;
  Dwarf_Half version = 0;
  if (dwarf_cu_info(die->cu, &version, nullptr, &cudie, nullptr, nullptr, nullptr, nullptr) != 0) return std::nullopt;
  Dwarf_Files* files = nullptr;
  size_t nfiles = 0;
  if (dwarf_getsrcfiles(&cudie, &files, &nfiles) != 0) return std::nullopt;
  const char* const* dirs_raw = nullptr;
  size_t ndirs = 0;
  std::vector<std::string> dirs;
  if (version >= 5 && dwarf_getsrcdirs(files, &dirs_raw, &ndirs) == 0)
    for (size_t i = 0; i < ndirs; ++i) dirs.emplace_back(dirs_raw[i] ? dirs_raw[i] : "");
  bool one_based = one_based_files(&cudie, version, dirs);
  // libdw numbers a pre-version-5 table from 1 (its entry 0 is a placeholder).
  size_t table_size = version < 5 ? (nfiles > 0 ? nfiles - 1 : 0) : nfiles;
  // Two numberings meet here: pos counts from 0 in the table, idx is libdw's. In DWARF 4,
  // decl_file 1 gives pos 0 and idx 1; decl_file 0 gives pos -1 and no name. In DWARF 5 counted
  // from 0, decl_file 1 gives pos 1 and idx 1.
  int64_t pos = static_cast<int64_t>(*decl) - (one_based ? 1 : 0);
  if (pos < 0 || static_cast<uint64_t>(pos) >= table_size) return std::nullopt;
  size_t idx = version < 5 ? static_cast<size_t>(pos) + 1 : static_cast<size_t>(pos);
  const char* name = dwarf_filesrc(files, idx, nullptr, nullptr);
  if (!name || !support::dwarf::valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

// ---------------------------------------------------------------------------------------
// Symbol pass and look-up indexes

void DWARFResolver::Builder::symbol_pass() {
  addr_ranges_.clear();
  const support::ElfReader& named = opts_.symbols ? *opts_.symbols : *elf_;
  const bool rel = named.type() == ET_REL;
  auto placed = [&](const support::ElfSymbolEntry& sym) {
    uint64_t address = utility::normalize_addr(sym.value);
    // In a relocatable object a symbol's value is an offset in its section, so the section's load
    // address is added: 0x10 in a section at 0x8000 gives 0x8010.
    if (rel && sym.in_section()) {
      const auto* s = named.section(static_cast<size_t>(sym.shndx));
      address += opts_.section_bases.base_of(sym.shndx, s ? s->name : "");
    }
    return address;
  };
  // Each symbol table once, for both passes below. The model's build may have let the
  // reader's kept tables go already: one read here is not kept for the rest of the run.
  struct Table {
    const support::ElfSection* section = nullptr;
    std::shared_ptr<const std::vector<support::ElfSymbolEntry>> symbols;
  };
  std::vector<Table> tables;
  for (const auto& sec : named.sections()) {
    if (sec.type != SHT_SYMTAB && sec.type != SHT_DYNSYM) continue;
    // The rows are admitted by the functions' spans: a table the reader refuses would leave
    // every address without source information, a build that passes for a success.
    tables.push_back(Table{&sec, named.kept_or_read_symbol_table(sec)});
  }
  // Where each defined symbol starts, by section: a function without a size ends at the
  // next one (assembly routines often carry no size).
  std::set<std::pair<uint64_t, uint64_t>> starts;
  for (const Table& t : tables) {
    for (const auto& sym : *t.symbols)
      // ARM mapping symbols ($t, $d, $x...) mark code and data inside functions, not ends.
      if (sym.type != STT_FILE && sym.type != STT_SECTION && sym.in_section() &&
          !(sym.type == STT_NOTYPE && sym.name.starts_with("$")))
        starts.emplace(sym.shndx, placed(sym));
  }
  std::sort(sequence_spans_.begin(), sequence_spans_.end());
  // The addresses that hold a stored row, sorted.
  std::vector<uint64_t> row_starts;
  row_starts.reserve(rows_.size());
  for (const Row& r : rows_) row_starts.push_back(r.address);
  if (!std::is_sorted(row_starts.begin(), row_starts.end())) std::sort(row_starts.begin(), row_starts.end());
  row_starts.erase(std::unique(row_starts.begin(), row_starts.end()), row_starts.end());
  auto has_row = [&](uint64_t address) { return std::binary_search(row_starts.begin(), row_starts.end(), address); };
  auto span_of = [&](const support::ElfSymbolEntry& sym, uint64_t address) -> Span {
    // A size in the symbol settles it. Otherwise, with the line sequence [0x100, 0x200), a
    // function at 0x140 and the next symbol at 0x180, the end is first 0x200 and then cut to
    // 0x180.
    if (sym.size != 0) return {address, address + sym.size};
    uint64_t end = 0;
    // The end of the line sequence holding the start...
    // (sequences do not overlap: the one starting last at or before the address holds it)
    auto seq = std::upper_bound(sequence_spans_.begin(), sequence_spans_.end(), Span{address, UINT64_MAX});
    if (seq != sequence_spans_.begin() && address < std::prev(seq)->second) end = std::prev(seq)->second;
    // No sequence holds the start: the span is empty and the caller drops it.
    if (end == 0) return {address, address};
    // ...or the next symbol of the section, whichever comes first.
    auto next = starts.upper_bound({sym.shndx, address});
    if (next != starts.end() && next->first == sym.shndx && next->second < end) end = next->second;
    return {address, end};
  };
  for (const Table& t : tables) {
    // STT_FILE symbols come ahead of the local symbols of their file, so file holds the one in
    // force. It starts out empty for each table.
    std::string file;
    for (const auto& sym : *t.symbols) {
      if (sym.type == STT_FILE) {
        file = sym.name;
        continue;
      }
      if (sym.type != STT_FUNC) continue;
      if (r_.should_skip_symbol_name(sym.name)) continue;
      uint64_t address = placed(sym);
      const uint64_t size = sym.size;
      std::string key =
          (opts_.prefix_local && sym.bind == STB_LOCAL && !file.empty()) ? file + "_" + sym.name : sym.name;
      // A local function is known by its file-prefixed key: its bare name being ambiguous
      // elsewhere does not make the key ambiguous. An ambiguous name maps to no subprogram,
      // yet the symbol's own rows still answer for it.
      const bool ambiguous = discarded_names_.count(key) != 0;
      auto dw = ambiguous ? dwarf_addresses_.end() : dwarf_addresses_.find(key);
      // Records where the function's DWARF range lies, also when it is the same as the symbol's.
      // Without a size there is no range to map from.
      if (address != 0 && size != 0 && dw != dwarf_addresses_.end() && dw->second.first != 0 &&
          dw->second.second != 0 && dw->second.second > dw->second.first)
        elf_to_dwarf_ranges_.push_back({address, address + size, dw->second.first, dw->second.second});
      bool admit = scope_ranges_.empty();
      if (!admit && address != 0) {
        // A function without a size counts as one byte, so one at 0x1ff meets the scope [0x100,
        // 0x200). With a scope, a function at address 0 is not admitted.
        uint64_t end = address + std::max<uint64_t>(size, 1);
        for (const auto& [lo, hi] : scope_ranges_)
          if (address < hi && lo < end) {
            admit = true;
            break;
          }
      }
      if (!admit) continue;
      if (has_row(address)) {
        Span own = span_of(sym, address);
        if (own.first < own.second) addr_ranges_.push_back(own);
      } else if (size != 0) {
        // No row at the start (a prologue the compiler left without one): the function's
        // code from its first row on still has lines.
        auto first = std::lower_bound(row_starts.begin(), row_starts.end(), address);
        // For a function [0x100, 0x140) whose first row is at 0x108, this admits [0x108, 0x140).
        if (first != row_starts.end() && *first < address + size) addr_ranges_.emplace_back(*first, address + size);
      }
      // The subprogram's own addresses are admitted too when it starts elsewhere, because the gate
      // would otherwise not cover an address that has been mapped there.
      if (dw != dwarf_addresses_.end() && dw->second.first != address && has_row(dw->second.first))
        addr_ranges_.push_back(dw->second);
    }
  }
}

// Turns the tables of the passes into sorted arrays for look-up. It belongs at the end of the last
// pass, because it gives up the rows and the shared sources that earlier passes add to.
void DWARFResolver::Builder::finish_indexes() {
  std::sort(addr_ranges_.begin(), addr_ranges_.end());
  std::sort(elf_to_dwarf_ranges_.begin(), elf_to_dwarf_ranges_.end());
  // Tables laid out in address order come sorted: the merge sort would still take a
  // buffer of half the rows and copy them all.
  auto by_address = [](const Row& a, const Row& b) { return a.address < b.address; };
  // The sort has to be stable: of rows from different sequences at one address, the one read first
  // is kept below.
  if (!std::is_sorted(rows_.begin(), rows_.end(), by_address)) std::stable_sort(rows_.begin(), rows_.end(), by_address);
  finalized_ = true;

  // Look-ups read the first row at an address only: the index keeps those, sized to fit,
  // and the rows go.
  size_t distinct = 0;
  // Rows A and B at 0x10 and C at 0x14 count as two addresses; row_line_ keeps A and C, and
  // line_entry_count_ still says 3.
  for (size_t i = 0; i < rows_.size(); ++i)
    if (i == 0 || rows_[i - 1].address != rows_[i].address) ++distinct;
  row_addr_.clear();
  row_line_.clear();
  row_addr_.reserve(distinct);
  row_line_.reserve(distinct);
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (i == 0 || rows_[i - 1].address != rows_[i].address) {
      row_addr_.push_back(rows_[i].address);
      row_line_.push_back(rows_[i].at);
    }
  }
  line_entry_count_ = rows_.size();
  std::vector<Row>().swap(rows_);
  sources_.shrink_to_fit();
  shared_sources_.clear();
  // One pointer per entry of sources_, null when the unit's table has no such file. They point
  // into cu_file_tables_, whose strings must stay in place afterwards.
  source_file_.assign(sources_.size(), nullptr);
  for (size_t i = 0; i < sources_.size(); ++i) {
    auto t = cu_file_tables_.find(sources_[i].cu_offset);
    if (t == cu_file_tables_.end()) continue;
    auto f = t->second.find(sources_[i].file);
    if (f != t->second.end()) source_file_[i] = &f->second;
  }
  last_source_ = nullptr;

  // Gate: any admitted span holding the address admits it.
  gate_.clear();
  for (const auto& s : addr_ranges_)
    if (s.first < s.second) gate_.push_back(s);
  support::join_sorted_ranges(gate_);

  // Symbol spans may nest or overlap; cut the address line into segments, each owned by the
  // innermost span over it (greatest start, then smallest end, then table order).
  map_bounds_.clear();
  map_entry_.clear();
  // Take A [0x100, 0x200) as entry 0 and B [0x140, 0x180) as entry 1. The bounds are 0x100, 0x140,
  // 0x180 and 0x200, and the entries become 0, 1, 0 and -1: each is valid from its bound up to the
  // next, and -1 means no span.
  std::vector<uint64_t> bounds;
  for (const auto& e : elf_to_dwarf_ranges_) {
    if (e.elf_start >= e.elf_end) continue;
    bounds.push_back(e.elf_start);
    bounds.push_back(e.elf_end);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  // The set sorts upwards, so the start is inverted to bring the greatest one to the front.
  std::set<std::tuple<uint64_t, uint64_t, size_t>> active;  // (~start, end, index): best first
  size_t next = 0;                                          // entries are sorted by start already
  std::multimap<uint64_t, std::tuple<uint64_t, uint64_t, size_t>> ending;
  for (uint64_t b : bounds) {
    // Spans that end at b are taken out before those that start there go in, since the end is not
    // part of a span.
    for (auto it = ending.lower_bound(b); it != ending.end() && it->first == b; it = ending.erase(it))
      active.erase(it->second);
    // Each start of a span that is not empty is a bound itself, so the span joins at its own
    // start. Empty spans are stepped over.
    while (next < elf_to_dwarf_ranges_.size() && elf_to_dwarf_ranges_[next].elf_start <= b) {
      const auto& e = elf_to_dwarf_ranges_[next];
      if (e.elf_start < e.elf_end && e.elf_end > b) {
        auto k = std::make_tuple(~e.elf_start, e.elf_end, next);
        active.insert(k);
        ending.emplace(e.elf_end, k);
      }
      ++next;
    }
    map_bounds_.push_back(b);
    map_entry_.push_back(active.empty() ? -1 : static_cast<int64_t>(std::get<2>(*active.begin())));
  }
}

}  // namespace pellam::moskin
