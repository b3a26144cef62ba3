/*
 * Reads the DWARF of one ELF file into two tables sorted by address, one of line entries and one
 * of functions, and searches them. initialize opens and checks the file, then lends its DWARF to a
 * callback; the getters of DWARFReader pass callbacks that run a loader and keep its result. Both
 * loaders visit the units through for_each_cu, keep the first usable record for an address and
 * sort at the end, because the searches bisect. Damage found inside a unit is logged, and loading
 * goes on with the next one.
 */
#include "pellam/service/vorrel/ambrel/ambrel.h"

#include <dwarf.h>
#include <gelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_set>

#include "pellam/service/vorrel/support/dwarf_file.h"
#include "pellam/service/vorrel/support/posixpath.h"

namespace pellam::ambrel {

namespace dio = support::dwarf;

// The level is set once, before the first fetch, so a level changed later is not put back to info
// by the next call.
support::LoggerPtr logger() {
  static std::once_flag once;
  std::call_once(once, [] { support::set_logger_level(PROGRAM_NAME, spdlog::level::info); });
  static support::LoggerPtr log = support::get_logger(PROGRAM_NAME);
  return log;
}

class DWARFReader::DwarfInfo {
 public:
  explicit DwarfInfo(const dio::DwarfFile& f) : file(f) {}
  // Borrowed from a local of initialize, so a DwarfInfo must not be kept once the callback has
  // returned.
  const dio::DwarfFile& file;
};

namespace {

// An ELF that cannot be read as such, or DWARF data that cannot be decoded.
struct ElfFormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// stat follows symbolic links, so a link to a regular file passes; a directory, or a path that
// stat fails on, does not.
bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Throws instead of replacing bad bytes, so that load_line_entries drops the row; `what` names the
// field in the message.
std::string utf8_or_throw(const std::string& s, const char* what) {
  if (!dio::valid_utf8(s)) throw std::runtime_error(std::string("'utf-8' codec can't decode ") + what);
  return s;
}

// Python-style index into a list: -1 is the last element.
template <typename T>
const T& py_index(const std::vector<T>& v, int64_t i, const char* what) {
  // The size is made signed so that negative indexes can be compared: with 3 elements, -1 becomes
  // 2, while -4 becomes -1 and throws. An empty list throws for any index.
  int64_t n = static_cast<int64_t>(v.size());
  if (i < 0) i += n;
  if (i < 0 || i >= n) throw std::out_of_range(std::string(what) + " index out of range");
  return v[static_cast<size_t>(i)];
}

// Calls f with the offset, DIE, version and address size of each unit whose DIE can be found. A
// null handle counts as having no units.
template <typename F>
void for_each_cu(Dwarf* dbg, F&& f) {
  if (!dbg) return;
  auto bad = dio::for_each_unit(dbg, [&](const dio::UnitHeader& unit) {
    Dwarf_Die cudie;
    // The unit's own DIE comes directly after its header; a unit where none can be read there is
    // passed over.
    if (dwarf_offdie(dbg, unit.offset + unit.header_size, &cudie))
      f(unit.offset, cudie, unit.version, unit.address_size);
  });
  // A bad header is reported after the walk, so what f gathered from earlier units stays.
  if (bad) PELLAM_LOG_WARNING(logger(), "corrupt DWARF unit header at {:#x}: {}", bad->offset, bad->message);
}

// load_functions acts on "address" and "constant" only; any other class just ends up in its error
// text, so the catch-all "string" need not be exact.
std::string form_class(unsigned form) {
  switch (form) {
    case DW_FORM_addr:
    case DW_FORM_addrx:
    case DW_FORM_addrx1:
    case DW_FORM_addrx2:
    case DW_FORM_addrx3:
    case DW_FORM_addrx4:
    case DW_FORM_GNU_addr_index:
      return "address";
    case DW_FORM_data1:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_data16:
    case DW_FORM_sdata:
    case DW_FORM_udata:
    case DW_FORM_implicit_const:
      return "constant";
    case DW_FORM_flag:
    case DW_FORM_flag_present:
      return "flag";
    case DW_FORM_ref1:
    case DW_FORM_ref2:
    case DW_FORM_ref4:
    case DW_FORM_ref8:
    case DW_FORM_ref_udata:
    case DW_FORM_ref_addr:
    case DW_FORM_ref_sig8:
    case DW_FORM_GNU_ref_alt:
      return "reference";
    case DW_FORM_block:
    case DW_FORM_block1:
    case DW_FORM_block2:
    case DW_FORM_block4:
      return "block";
    case DW_FORM_exprloc:
      return "exprloc";
    case DW_FORM_sec_offset:
      return "lineptr";
    default:
      return "string";
  }
}

// Looks for a linkage name on the DIE itself, then follows one reference and starts over there,
// and takes the plain name only where no reference exists. A method defined outside its class thus
// gets its name through the declaration it refers to.
std::string referenced_name(Dwarf_Die* die, std::set<std::pair<const void*, Dwarf_Off>>& seen) {
  // An offset is unique within one DWARF file only, so the handle is part of the key. Without this
  // check, two DIEs referring to each other would recurse without end.
  if (!seen.insert({dwarf_cu_getdwarf(die->cu), dwarf_dieoffset(die)}).second)
    throw std::runtime_error("reference cycle in DIE names");
  for (unsigned attr : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    // A name that is not UTF-8 ends the search with an empty result instead of trying the next
    // attribute; load_functions then skips the function.
    if (auto s = dio::attr_string(die, attr)) return dio::valid_utf8(*s) ? *s : std::string();
  }
  for (unsigned attr : {DW_AT_abstract_origin, DW_AT_specification}) {
    Dwarf_Attribute a;
    if (!dwarf_attr(die, attr, &a)) continue;
    if (dio::is_alt_ref_form(dwarf_whatform(&a))) return "";
    Dwarf_Die target;
    if (!dwarf_formref_die(&a, &target)) return "";
    // The first reference present decides: its result is returned even when empty, and
    // DW_AT_specification is not tried after DW_AT_abstract_origin.
    return referenced_name(&target, seen);
  }
  if (auto s = dio::attr_string(die, DW_AT_name)) return dio::valid_utf8(*s) ? *s : std::string();
  return "";
}

}  // namespace

bool DWARFReader::initialize(const std::string& filename, const std::function<void(const DwarfInfo&)>& callback,
                             bool silent) {
  if (!is_regular_file(filename)) {
    if (!silent) PELLAM_LOG_WARNING(logger(), "file: {}. not found", filename);
    return false;
  }
  std::ifstream in(filename, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  try {
    std::string bytes = std::move(ss).str();
    // compare clamps to the string's length, so an empty or shorter file simply differs. The
    // literal is in two pieces because E is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    if (bytes.compare(0, 4,
                      "\x7f"
                      "ELF") != 0)
      throw ElfFormatError("Magic number does not match");
    std::shared_ptr<support::ElfReader> elf;
    try {
      elf = support::ElfReader::from_memory(std::move(bytes), filename);
    } catch (const support::ElfError& e) {
      // Rethrown as ElfFormatError so that the one handler below turns every kind of unreadable
      // ELF into a warning and false.
      throw ElfFormatError(e.what());
    }
    auto f = dio::DwarfFile::open(*elf);
    if (!f->elf()) throw ElfFormatError("Magic number does not match");
    if (!f->has_dwarf_sections()) {
      if (!silent) PELLAM_LOG_WARNING(logger(), "file: {}. no dwarf info", filename);
      return false;
    }
    // elf and f outlive this call but not the function. An exception from the callback that is no
    // ElfFormatError passes on to the caller.
    callback(DwarfInfo(*f));
    return true;
  } catch (const ElfFormatError& e) {
    if (!silent) PELLAM_LOG_WARNING(logger(), "file: {}. elf error: {}", filename, e.what());
    return false;
  }
}

// Goes through the whole opening with a callback that does nothing, so true means that DWARF
// sections exist, not that their units decode.
bool DWARFReader::has_dwarf_info(const std::string& filename) {
  return initialize(
      filename, [](const DwarfInfo&) {}, true);
}

const std::vector<LineEntry>& DWARFReader::get_line_entries() {
  if (!line_entries_) {
    // Set to an empty table first, so a file that cannot be read gives an empty result and is not
    // tried again. The table is not replaced after this call, which keeps the returned reference
    // usable while the reader lives.
    line_entries_.emplace();
    initialize(filename_, [this](const DwarfInfo& d) { line_entries_ = load_line_entries(d, filename_); });
  }
  return *line_entries_;
}

const std::vector<FunctionInfo>& DWARFReader::get_functions() {
  if (!functions_) {
    functions_.emplace();
    initialize(filename_, [this](const DwarfInfo& d) { functions_ = load_functions(d); });
  }
  return *functions_;
}

std::vector<LineEntry> DWARFReader::load_line_entries(const DwarfInfo& info, const std::string& elf_path) {
  PELLAM_LOG_DEBUG(logger(), "loading line entries...");
  auto t0 = std::chrono::steady_clock::now();
  const dio::DwarfFile& file = info.file;
  std::unordered_set<uint64_t> added;
  std::vector<LineEntry> out;
  auto debug_line = file.section(".debug_line");
  // Both string sections are optional; a missing one is passed on as an empty view.
  auto line_str = file.section(".debug_line_str").value_or(std::string_view{});
  auto str = file.section(".debug_str").value_or(std::string_view{});
  GElf_Ehdr ehdr;
  // An ELF header that cannot be read counts as little-endian.
  bool le = gelf_getehdr(file.elf(), &ehdr) ? ehdr.e_ident[EI_DATA] != ELFDATA2MSB : true;
  for_each_cu(file.dwarf(), [&](uint64_t cu_offset, Dwarf_Die& cudie, unsigned cu_version, unsigned address_size) {
    auto stmt_list = dio::attr_udata(&cudie, DW_AT_stmt_list);
    if (!stmt_list || !debug_line) return;
    dio::LineProgram lp;
    try {
      lp = dio::decode_line_program(*debug_line, *stmt_list, line_str, str, address_size, le, &file);
    } catch (const std::exception& e) {
      // A corrupt line program costs its own unit only.
      PELLAM_LOG_WARNING(logger(), "CU at {:#x}: corrupt line program, no line entries from it: {}", cu_offset,
                         e.what());
      return;
    }
    // The table's own version decides its numbering: a producer may pair a version-5 unit with
    // an older line table, which still numbers its files from 1.
    const unsigned version = lp.version ? lp.version : cu_version;
    for (const auto& row : lp.rows) {
      uint64_t address = row.address;
      // The set spans all units, so the first usable row for an address wins across the whole
      // file.
      if (address == 0 || added.count(address)) continue;
      try {
        const dio::FileEntry* fe;
        int64_t dir_index;
        // Before version 5 both numberings start at 1, so file 1 is element 0 and directory 1 is
        // element 0. From version 5 on, the numbers are the indexes themselves.
        if (version < 5) {
          fe = &py_index(lp.files, static_cast<int64_t>(row.file) - 1, "list");
          dir_index = static_cast<int64_t>(fe->dir_index) - 1;
        } else {
          fe = &py_index(lp.files, static_cast<int64_t>(row.file), "list");
          dir_index = static_cast<int64_t>(fe->dir_index);
        }
        std::string filename = utf8_or_throw(fe->name, "file name");
        // Marked only after the file entry and its name were read, so a row that fails there
        // leaves the address open to a later one.
        added.insert(address);
        // Directory 0 is not joined, so such a file keeps the name the table gives it.
        if (!lp.include_dirs.empty() && fe->has_dir_index && fe->dir_index != 0) {
          std::string directory = utf8_or_throw(py_index(lp.include_dirs, dir_index, "list"), "directory");
          // A relative directory is taken from where the ELF lies: for /opt/x/a.so, the directory
          // src becomes /opt/x/src.
          if (directory.empty() || directory[0] != '/')
            directory = support::posixpath::abspath(
                support::posixpath::join(support::posixpath::dirname(elf_path), {directory}));
          filename = support::posixpath::join(directory, {filename});
        }
        std::replace(filename.begin(), filename.end(), '\\', '/');
        out.push_back({address, std::move(filename), row.line, row.column});
      } catch (const std::exception& e) {
        // Only this row is lost; the loop goes on with the next.
        PELLAM_LOG_WARNING(logger(), "retreiving dwarf info failed: {}", e.what());
      }
    }
  });
  // Units need not come in address order, and find_line_entry bisects the result. No two entries
  // share an address here.
  std::stable_sort(out.begin(), out.end(),
                   [](const LineEntry& a, const LineEntry& b) { return a.address < b.address; });
  PELLAM_LOG_INFO(logger(), "line entries: {}. time: {:.2f} sec", out.size(), seconds_since(t0));
  return out;
}

std::vector<FunctionInfo> DWARFReader::load_functions(const DwarfInfo& info) {
  PELLAM_LOG_INFO(logger(), "loading functions...");
  auto t0 = std::chrono::steady_clock::now();
  const dio::DwarfFile& file = info.file;
  std::unordered_set<uint64_t> added;
  std::vector<FunctionInfo> out;
  for_each_cu(file.dwarf(), [&](uint64_t cu_offset, Dwarf_Die& cudie, unsigned, unsigned) {
    try {
      // Depth first, every parent before its children, in file order; the subprograms found
      // before a damaged DIE still count.
      std::vector<Dwarf_Die> subprograms;
      std::exception_ptr walk_error;
      try {
        dio::walk_dies(&cudie, [&](Dwarf_Die& die, size_t) {
          if (dwarf_tag(&die) == DW_TAG_subprogram) subprograms.push_back(die);
          return true;
        });
      } catch (const dio::DwarfError&) {
        walk_error = std::current_exception();
      }
      for (Dwarf_Die& die : subprograms) {
        // A function with only one of the two attributes, such as one described by DW_AT_ranges,
        // gets no entry.
        if (!dio::has_attr(&die, DW_AT_low_pc) || !dio::has_attr(&die, DW_AT_high_pc)) continue;
        Dwarf_Attribute decl;
        bool is_decl = false;
        if (dwarf_attr(&die, DW_AT_declaration, &decl) && dwarf_formflag(&decl, &is_decl) == 0 && is_decl) continue;
        Dwarf_Addr raw_low = 0;
        if (dwarf_lowpc(&die, &raw_low) != 0) continue;
        uint64_t low = file.translate(raw_low);
        if (low == 0) continue;
        Dwarf_Attribute hi_attr;
        dwarf_attr(&die, DW_AT_high_pc, &hi_attr);
        std::string cls = form_class(dwarf_whatform(&hi_attr));
        uint64_t high = 0;
        if (cls == "address") {
          Dwarf_Addr h = 0;
          if (dwarf_formaddr(&hi_attr, &h) != 0) continue;
          // h belongs to the untranslated addresses, so only its distance from raw_low carries
          // over: raw_low 0x1000, h 0x1040 and low 0x5000 give 0x5040.
          high = low + (h - raw_low);
        } else if (cls == "constant") {
          Dwarf_Word w = 0;
          if (dwarf_formudata(&hi_attr, &w) != 0) continue;
          // A constant is a length, not an address: low 0x5000 and w 0x40 give 0x5040.
          high = low + w;
        } else {
          std::printf("Error: invalid DW_AT_high_pc class: %s\n", cls.c_str());
          continue;
        }
        // Drops empty and reversed ranges, which no address could fall into.
        if (low >= high) {
          std::printf("Error: low: %llu. high: %llu\n", static_cast<unsigned long long>(low),
                      static_cast<unsigned long long>(high));
          continue;
        }
        // Fresh for each function: two functions may share one abstract origin, and a common set
        // would take the second visit for a cycle.
        std::set<std::pair<const void*, Dwarf_Off>> seen;
        std::string name = referenced_name(&die, seen);
        if (name.empty()) {
          std::printf("Error: low: %llu. high: %llu. no name\n", static_cast<unsigned long long>(low),
                      static_cast<unsigned long long>(high));
          continue;
        }
        // Claimed only after all other checks, so a nameless or empty function does not block a
        // later one at the same address.
        if (!added.insert(low).second) continue;
        out.push_back({std::move(name), low, high});
      }
      // Raised again only now, when the functions collected before the damage are in the table, so
      // that the handler below logs the unit.
      if (walk_error) std::rethrow_exception(walk_error);
    } catch (const std::exception& e) {
      PELLAM_LOG_WARNING(logger(), "CU at {:#x}: corrupt DIEs, no further functions from it: {}", cu_offset, e.what());
    }
  });
  std::fflush(stdout);
  std::stable_sort(out.begin(), out.end(), [](const FunctionInfo& a, const FunctionInfo& b) { return a.beg < b.beg; });
  PELLAM_LOG_INFO(logger(), "functions: {}. time: {:.2f} sec", out.size(), seconds_since(t0));
  return out;
}

std::pair<const FunctionInfo*, std::optional<size_t>> find_function_for_address(
    uint64_t address, const std::vector<FunctionInfo>& functions) {
  // Signed bounds let right become -1, for an empty table or an address below the first function.
  // The ranges must not overlap: with [10,90), [20,30) and [40,50), address 60 probes the second
  // and third only and finds nothing.
  int64_t left = 0, right = static_cast<int64_t>(functions.size()) - 1;
  while (left <= right) {
    int64_t mid = (left + right) / 2;
    const FunctionInfo& f = functions[static_cast<size_t>(mid)];
    if (f.beg <= address && address < f.end) return {&f, static_cast<size_t>(mid)};
    if (address < f.beg)
      right = mid - 1;
    else
      left = mid + 1;
  }
  return {nullptr, std::nullopt};
}

const LineEntry* find_line_entry(uint64_t address, const std::vector<LineEntry>& entries,
                                 const std::vector<FunctionInfo>* functions,
                                 const FunctionEntryMap* function_entry_map) {
  if (entries.empty()) return nullptr;
  if (functions && !functions->empty()) {
    auto [func, idx] = find_function_for_address(address, *functions);
    // An address outside every function has no line, even if an entry lies below it.
    if (!func) return nullptr;
    if (!function_entry_map)
      throw std::invalid_argument("find_line_entry: function_entry_map is required with functions");
    auto it = function_entry_map->find(*idx);
    if (it == function_entry_map->end() || it->second.empty()) return nullptr;
    const auto& positions = it->second;
    // Checked before the search because its comparison indexes entries with these positions
    // unchecked.
    for (size_t p : positions)
      if (p >= entries.size()) throw std::out_of_range("find_line_entry: entry position out of range");
    // Finds the first entry above the address; the one before it is in force. With entries at
    // 0x10, 0x14 and 0x20, address 0x16 gives the one at 0x14.
    auto ub = std::upper_bound(positions.begin(), positions.end(), address,
                               [&](uint64_t a, size_t p) { return a < entries[p].address; });
    if (ub == positions.begin()) return nullptr;
    return &entries[*std::prev(ub)];
  }
  // Without functions there is no upper limit: an address far beyond the last entry still gets
  // that entry.
  auto ub = std::upper_bound(entries.begin(), entries.end(), address,
                             [](uint64_t a, const LineEntry& e) { return a < e.address; });
  if (ub == entries.begin()) return nullptr;
  return &*std::prev(ub);
}

}  // namespace pellam::ambrel
