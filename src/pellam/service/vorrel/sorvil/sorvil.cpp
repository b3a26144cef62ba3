/*
 * Turns text dumps of a target's tasks, pmap regions and page mappings into a tasks file and one
 * map file per process, and reads such map files back. process() runs the whole chain: it builds a
 * ProcessTable from read_tasks_file(), lets parse_pmap() and parse_mappings() attach rows by pid,
 * then writes the files. The table has to be filled first, as a row of an unknown pid ends the
 * run. Columns stay text in the entries until ranges or map rows are computed. The current logger
 * and the registry of missing ELF names are shared by the whole module.
 */
#include "pellam/service/vorrel/sorvil/sorvil.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/program.h"
#include "pellam/service/vorrel/support/ranges.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/support/text_input.h"

namespace pellam::sorvil {
namespace {

std::mutex logger_mutex;
Logger module_logger_ptr;

std::string trim(std::string_view s) { return std::string(support::strip(s)); }

// Python's str.split(sep, maxsplit), owned: the readers trim the fields in place.
std::vector<std::string> split(std::string_view s, char sep, int maxsplit = -1) {
  const auto pieces = support::split(s, sep, maxsplit);
  return {pieces.begin(), pieces.end()};
}

// Logs before throwing, so a handler such as the one in run() need not report the error again. As
// it does not return, a caller may use a pointer right after testing it, as parse_map_dump() does
// with proc.
[[noreturn]] void fail(const std::string& message, const std::string& file, size_t line) {
  PELLAM_LOG_ERROR(logger(), "{}", message);
  throw DumpError(message, file, line);
}

// Conversion errors name where the text came from.
template <class F>
auto converted(F f, const std::string& file, size_t line) {
  try {
    return f();
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(file + ":" + std::to_string(line) + ": " + e.what());
  }
}

// Python's int(text, base) for base 10 or 16, without digit separators.
Int parse_int(const std::string& text, int base) {
  // Python's int() takes "1_000"; such text is turned away before the conversion and reported as
  // an invalid literal.
  auto n = text.find('_') == std::string::npos ? support::python_int(text, base) : std::nullopt;
  if (!n)
    throw std::invalid_argument("invalid literal for int() with base " + std::to_string(base) + ": '" + text + "'");
  // With magnitudes below 2^126, the sum of two parsed numbers stays below 2^127, so begin + size
  // fits a signed 128-bit integer without overflow.
  if (n->overflow || n->magnitude >= (static_cast<unsigned __int128>(1) << 126))
    throw std::invalid_argument("number too large: '" + text + "'");
  const Int r = static_cast<Int>(n->magnitude);
  return n->negative ? -r : r;
}

// Python's format(v, "0<width>X") / format(v, "<width>"): the sign counts in the width.
std::string format_int(Int v, int base, size_t width, char fill, bool upper = true) {
  std::string digits = int_to_string(v < 0 ? -v : v, base, upper);
  std::string sign = v < 0 ? "-" : "";
  size_t len = digits.size() + sign.size();
  if (len >= width) return sign + digits;
  // Zeros go between sign and digits, other fill goes in front of the sign: -31 in base 16 at
  // width 4 gives "-01F" with '0' and " -1F" with a space.
  if (fill == '0') return sign + std::string(width - len, '0') + digits;
  return std::string(width - len, fill) + sign + digits;
}

std::string last_after(const std::string& s, const char* seps) {
  size_t i = s.find_last_of(seps);
  return i == std::string::npos ? s : s.substr(i + 1);
}

// A missing local dump is reported as such, before any line is read.
void require_local_file(const std::string& path) {
  auto f = drisket::to_file(path);
  if (!f) return;
  if (const auto* local = std::get_if<drisket::LocalFile>(&*f)) {
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as missing too and
    // raises DumpFileMissing, not a filesystem_error.
    if (!std::filesystem::exists(local->path, ec)) throw DumpFileMissing(path);
  }
}

template <class Entry>
void parse_map_dump(ProcessTable& data, const std::string& filename, size_t nfields, const char* header,
                    bool trim_fields, bool pmap) {
  // Rows belong to the last "PID:" line above them. Until one is seen the pid is -1, and a row
  // then fails as an unknown pid unless the table holds -1.
  int64_t pid = -1;
  size_t lineno = 0;
  require_local_file(filename);
  drisket::for_each_line(filename, [&](std::string_view raw) {
    ++lineno;
    std::string line = trim(raw);
    if (line.empty()) return true;
    if (line.rfind("PID:", 0) == 0) {
      pid = static_cast<int64_t>(converted([&] { return parse_dec(trim(line.substr(4))); }, filename, lineno));
      return true;
    }
    std::vector<std::string> fields = split(line, ',');
    bool is_header = !fields.empty() && fields[0] == header;
    // A data row may split into more than nfields pieces, because its last column can hold commas;
    // the header must match exactly. With 13 columns, a row of 12 pieces fails and one of 14
    // passes.
    if (fields.size() < nfields || (is_header && fields.size() != nfields))
      fail("invalid tokens. pid: " + std::to_string(pid) + ". tokens: " + line, filename, lineno);
    if (is_header) return true;
    // The last field takes the rest, commas and all: a path may hold commas.
    fields = split(line, ',', static_cast<int>(nfields) - 1);
    if (trim_fields)
      for (auto& f : fields) f = trim(f);
    ProcData* proc = data.find(pid);
    if (!proc) fail("unknown pid: " + std::to_string(pid), filename, lineno);
    if (pmap) {
      // "|" separates the map file's fields: an entry holding one cannot be written.
      for (const auto& f : fields) {
        if (f.find('|') != std::string::npos) {
          PELLAM_LOG_WARNING(logger(), "refusing pmap entry of pid {} ({}:{}): a field contains '|': {}", pid, filename,
                             lineno, line);
          return true;
        }
      }
    }
    Entry e;
    if constexpr (std::is_same_v<Entry, PMapEntry>) {
      e = PMapEntry{fields[0], fields[1], fields[2], fields[3],  fields[4],  fields[5], fields[6],
                    fields[7], fields[8], fields[9], fields[10], fields[11], fields[12]};
      proc->pmap_entries.push_back(std::move(e));
    } else {
      e = MappingEntry{fields[0], fields[1], fields[2],  fields[3],  fields[4],  fields[5],  fields[6], fields[7],
                       fields[8], fields[9], fields[10], fields[11], fields[12], fields[13], fields[14]};
      proc->mappings.push_back(std::move(e));
    }
    return true;
  });
}

}  // namespace

DumpFileMissing::DumpFileMissing(std::string p)
    : std::runtime_error(support::os_error_text(ENOENT, p)), path(std::move(p)) {}

DumpError::DumpError(std::string msg, std::string f, size_t l)
    : std::runtime_error((l ? f + ":" + std::to_string(l) + ": " : (f.empty() ? "" : f + ": ")) + msg),
      message(std::move(msg)),
      file(std::move(f)),
      line(l) {}

Int parse_hex(const std::string& text) { return parse_int(text, 16); }
Int parse_dec(const std::string& text) { return parse_int(text, 10); }

std::string int_to_string(Int v, int base, bool upper) {
  if (v == 0) return "0";
  bool neg = v < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (u) {
    out.push_back(digits[static_cast<int>(u % static_cast<unsigned>(base))]);
    u /= static_cast<unsigned>(base);
  }
  // Digits are collected lowest first, so the sign goes last and the reversal brings it to the
  // front: -26 in base 16 builds "A1-" and becomes "-1A".
  if (neg) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

void set_logger(Logger log) {
  std::lock_guard lock(logger_mutex);
  module_logger_ptr = std::move(log);
}

Logger logger() {
  std::lock_guard lock(logger_mutex);
  if (!module_logger_ptr) module_logger_ptr = support::get_logger("sorvil");
  return module_logger_ptr;
}

// ---- process table ----

ProcData* ProcessTable::find(int64_t pid) const {
  // index_ holds the position of each pid in items_, which keeps insertion order. The returned
  // pointer is borrowed from the table's entry.
  auto it = index_.find(pid);
  return it == index_.end() ? nullptr : items_[it->second].second.get();
}

bool ProcessTable::add(int64_t pid, std::shared_ptr<ProcData> proc) {
  if (index_.count(pid)) return false;
  index_[pid] = items_.size();
  items_.emplace_back(pid, std::move(proc));
  return true;
}

void ProcessTable::remove(int64_t pid) {
  auto it = index_.find(pid);
  if (it == index_.end()) return;
  items_.erase(items_.begin() + static_cast<long>(it->second));
  // Erasing shifts the later entries down by one, so the stored positions are rebuilt: with three
  // entries, removing the middle one moves the last from 2 to 1.
  index_.clear();
  for (size_t i = 0; i < items_.size(); ++i) index_[items_[i].first] = i;
}

// ---- readers ----

std::vector<TaskEntry> read_tasks_file(const std::string& filename) {
  std::vector<TaskEntry> tasks;
  size_t lineno = 0;
  require_local_file(filename);
  drisket::for_each_line(filename, [&](std::string_view line) {
    ++lineno;
    std::vector<std::string> f = split(line, '|');
    // A line that does not split into five fields is rejected, and the header is checked too,
    // before it is skipped.
    if (f.size() != 5) fail("invalid tasks line: " + std::string(line), filename, lineno);
    if (lineno == 1) return true;
    converted(
        [&] {
          TaskEntry t;
          // Trailing marks are cut after the blanks: magic "1A2B*" becomes "1A2B" and pid "4101."
          // becomes 4101. space_id is read as hexadecimal, pid and thr as decimal.
          t.magic = std::string(support::rstrip(trim(f[0]), "*"));
          t.pid = static_cast<int64_t>(parse_dec(std::string(support::rstrip(trim(f[1]), "."))));
          t.space_id = static_cast<int64_t>(parse_hex(trim(f[2])));
          t.thr = static_cast<int64_t>(parse_dec(std::string(support::rstrip(trim(f[3]), "."))));
          t.name = trim(f[4]);
          tasks.push_back(std::move(t));
          return 0;
        },
        filename, lineno);
    return true;
  });
  return tasks;
}

void parse_pmap(ProcessTable& data, const std::string& filename) {
  // Thirteen columns, trimmed, and rows holding '|' are refused since these entries become map
  // file rows.
  parse_map_dump<PMapEntry>(data, filename, 13, "vaddr", true, true);
}

void parse_mappings(ProcessTable& data, const std::string& filename) {
  // Fifteen columns, kept as they stand. A '|' is allowed here because no mappings column is
  // written to the map files.
  parse_map_dump<MappingEntry>(data, filename, 15, "mi_vaddr", false, false);
}

// ---- address ranges ----

std::vector<AddressRange> get_pid_address_ranges(int64_t pid, const ProcessTable& data) {
  const ProcData* proc = data.find(pid);
  if (!proc) {
    PELLAM_LOG_WARNING(logger(), "pid not in data: {}", pid);
    return {};
  }
  std::vector<AddressRange> out;
  for (const auto& e : proc->pmap_entries) {
    // A suffix test: path "/usr/bin/app" matches filename "app". The size comparison comes first,
    // or the subtraction would wrap around for a path shorter than the filename.
    if (e.path.size() < proc->filename.size() ||
        e.path.compare(e.path.size() - proc->filename.size(), proc->filename.size(), proc->filename) != 0)
      continue;
    Int begin = parse_hex(e.vaddr);
    // Ranges are half-open: vaddr 1000 and size 200, both hexadecimal, give 0x1000 up to but not
    // including 0x1200.
    out.emplace_back(begin, begin + parse_hex(e.size));
  }
  return out;
}

std::vector<AddressRange> get_mapped_address_ranges(const std::vector<MappingEntry>& mappings) {
  std::vector<AddressRange> out;
  for (const auto& m : mappings) {
    Int begin = parse_hex(m.mi_paddr);
    out.emplace_back(begin, begin + parse_hex(m.mi_pgsize));
  }
  return out;
}

std::vector<AddressRange> sort_address_ranges(const std::vector<AddressRange>& ranges) {
  std::vector<AddressRange> out = ranges;
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::vector<AddressRange> merge_address_ranges(const std::vector<AddressRange>& ranges) {
  std::vector<AddressRange> out = sort_address_ranges(ranges);
  support::join_sorted_ranges(out);
  return out;
}

// Works from the pmap entries whose path ends in the process's filename, whereas process() derives
// the ranges from the mappings. Earlier ranges are replaced, not extended.
void parse_address_ranges(ProcessTable& data) {
  for (const auto& [pid, proc] : data.items())
    proc->address_ranges = merge_address_ranges(get_pid_address_ranges(pid, data));
}

bool is_address_in_address_ranges(Int address, const std::vector<AddressRange>& ranges) {
  for (const auto& [begin, end] : ranges) {
    // This early exit needs ranges sorted by start. With [16,32) and [64,80), address 40 misses
    // the first and stops at the second; 32 is outside as well, because ends are exclusive.
    if (begin > address) return false;
    if (address < end) return true;
  }
  return false;
}

// ---- tasks file and map files ----

bool is_valid_tasks_map_path_entry(const std::string& pathname) {
  if (pathname.empty()) return false;
  if (pathname[0] == '*' || pathname[0] == '{') return false;
  if (pathname.rfind("/dev/", 0) == 0) return false;
  return true;
}

bool is_valid_magic(const std::string& magic) {
  // all_of is true for empty text, so emptiness is tested apart. isxdigit takes the character as
  // unsigned char, because a negative value would be undefined behaviour.
  return !magic.empty() && std::all_of(magic.begin(), magic.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string get_prot_str(const std::string& prot_val) {
  Int n = parse_hex(prot_val);
  std::string s;
  s += (n & 1) ? 'r' : '-';
  s += (n & 2) ? 'w' : '-';
  s += (n & 4) ? 'x' : '-';
  // With the trailing space the text has five characters, the width of the perms column: "5" gives
  // "r-xp ".
  s += "p ";
  return s;
}

namespace {
// The file appears under its name only once complete (close_out).
std::unique_ptr<support::FileStream> open_out(const std::string& filename) {
  try {
    return std::make_unique<support::FileStream>(filename);
  } catch (const support::IoError&) {
    // errno is read at once, before another call can overwrite it; EACCES stands in when it is 0.
    // The filesystem_error carries the path, from which the Python binding builds an OSError.
    int err = errno;
    throw std::filesystem::filesystem_error("cannot write file", filename,
                                            std::error_code(err ? err : EACCES, std::generic_category()));
  }
}
void close_out(support::FileStream& out) { out.close(); }
}  // namespace

void dump_tasks_file(const ProcessTable& data, const std::string& filename) {
  auto file = open_out(filename);
  auto& out = *file;
  out << "magic|command|state|uid|pid|spaceid|tty|flags|cpu\n";
  for (const auto& [pid, p] : data.items()) {
    out << p->magic << '|' << p->filename << "|state|uid|" << p->pid << "|0x" << format_int(p->space_id, 16, 4, '0')
        << "|tty|flags|cpu\n";
  }
  close_out(out);
}

std::optional<std::string> format_map_row(const std::string& magic, const PMapEntry& e) {
  // Numbers are parsed before a row can be skipped, so malformed text throws even in an entry that
  // would be left out.
  Int begin = parse_hex(e.vaddr);
  Int size = parse_hex(e.size);
  Int offset = parse_hex(e.offset);
  Int dev = parse_hex(e.dev);
  Int ino = parse_hex(e.ino);
  std::string perms = get_prot_str(e.prot);
  // An empty range has no last byte, and no field is ever written negative.
  if (size == 0) {
    PELLAM_LOG_WARNING(logger(), "skipping map entry of {} ({}): empty range at 0x{}", magic, e.path,
                       int_to_string(begin, 16));
    return std::nullopt;
  }
  if (begin < 0 || size < 0 || offset < 0 || dev < 0 || ino < 0) {
    PELLAM_LOG_WARNING(logger(), "skipping map entry of {} ({}): negative number", magic, e.path);
    return std::nullopt;
  }
  // The map file holds the last address itself, not the one after it: begin 0x1000 and size 0x1000
  // end at 0x1FFF. The inode is read as hexadecimal but written in decimal, so "ff" becomes 255,
  // padded with spaces to 12 characters.
  Int end = begin + size - 1;
  return magic + "|" + format_int(begin, 16, 16, '0') + "--" + format_int(end, 16, 16, '0') + "|" +
         format_int(offset, 16, 16, '0') + "|" + perms + "|" + format_int(dev, 16, 4, '0') + "|" +
         format_int(ino, 10, 12, ' ') + "|" + e.path;
}

void dump_mmap_files(const ProcessTable& data, const std::string& prefix, const std::string& suffix,
                     ElfRegistry& registry) {
  std::map<std::string, int64_t> written;  // magic -> pid whose map file it is
  for (const auto& [pid, p] : data.items()) {
    // The magic becomes part of a file name: only hexadecimal digits may.
    if (!is_valid_magic(p->magic)) {
      PELLAM_LOG_WARNING(logger(), "refusing process {} ({}): magic '{}' is not hexadecimal; no map file written", pid,
                         p->filename, p->magic);
      for (const auto& e : p->pmap_entries) registry.check_elf_exists(e.path);
      continue;
    }
    // emplace() leaves an existing entry alone, so it->second is the first pid with this magic. No
    // file is opened for the later process, as it would replace the first one's.
    auto [it, fresh] = written.emplace(p->magic, pid);
    if (!fresh) {
      PELLAM_LOG_WARNING(logger(), "duplicate magic {}: pid {} ({}) shares it with pid {}; its map file is not written",
                         p->magic, pid, p->filename, it->second);
      for (const auto& e : p->pmap_entries) registry.check_elf_exists(e.path);
      continue;
    }
    std::string filename = prefix + p->magic + suffix;
    auto file = open_out(filename);
    auto& out = *file;
    out << "magic___________|address_range_____________________|offset__________|perms|dev_|inode_______|"
           "pathname___\n";
    for (const auto& e : p->pmap_entries) {
      std::optional<std::string> row;
      try {
        row = format_map_row(p->magic, e);
      } catch (const std::invalid_argument& err) {
        // Leaving by this exception skips close_out(), so this map file does not appear under its
        // name; those of earlier processes stay.
        throw std::invalid_argument("pmap entry of pid " + std::to_string(pid) + " (" + e.path + "): " + err.what());
      }
      if (row) out << *row << '\n';
      registry.check_elf_exists(e.path);
    }
    close_out(out);
  }
}

const std::set<std::string>& ElfRegistry::present() {
  if (!present_) {
    present_.emplace();
    for (const auto& dir : elf_dirs_) {
      for (const auto& entry : drisket::Path::list_files(dir, false, true)) {
        const std::string& n = entry.name;
        // Files ending in .symmap do not count as present, so libx.so.symmap alone leaves libx.so
        // missing and is not suggested for it either.
        if (n.size() >= 7 && n.compare(n.size() - 7, 7, ".symmap") == 0) continue;
        present_->insert(n);
      }
    }
  }
  return *present_;
}

ElfRegistry& missing_elfs() {
  static ElfRegistry registry;
  return registry;
}

void ElfRegistry::clear() {
  present_.reset();
  missing_.clear();
  missing_names_.clear();
}

void ElfRegistry::use_dirs(std::vector<std::string> elf_dirs) {
  elf_dirs_ = std::move(elf_dirs);
  present_.reset();
}

void ElfRegistry::check_elf_exists(const std::string& elf_path, const std::vector<std::string>& elf_dirs) {
  use_dirs(elf_dirs);
  check_elf_exists(elf_path);
}

void ElfRegistry::check_elf_exists(const std::string& elf_path) {
  std::string name = last_after(elf_path, "/");
  // Each missing name is recorded once, and it stays missing even if directories given later hold
  // it, until clear() or a new registry.
  if (missing_names_.count(name)) return;
  const auto& names = present();
  if (names.count(name)) return;
  std::optional<std::string> suggestion;
  for (const auto& n : names) {  // sorted: the same suggestion every run
    // Either name may be a prefix of the other: a missing "libc.so.6" gets the present "libc.so"
    // as its suggestion.
    if (n.rfind(name, 0) == 0 || name.rfind(n, 0) == 0) {
      suggestion = n;
      break;
    }
  }
  missing_names_.insert(name);
  missing_.emplace_back(name, suggestion);
}

ProcessResult parse_mmaps(const std::string& directory, Logger log) {
  // The logger stays installed after the return, which is why the Python bindings wrap the call in
  // a ModuleLoggerScope.
  set_logger(log ? log : support::get_logger("sorvil"));
  ProcessResult result;
  static const std::string head = "task_maps_0x";
  for (const auto& entry : drisket::Path::list_files(directory, false, true)) {
    const std::string& name = entry.name;
    if (name.rfind(head, 0) != 0) continue;
    // Walks over the hexadecimal digits after the prefix: "task_maps_0x1A2B.txt" yields the magic
    // "1A2B", and a name without digits is passed over.
    size_t i = head.size();
    while (i < name.size() && std::isxdigit(static_cast<unsigned char>(name[i]))) ++i;
    if (i == head.size() || name.compare(i, 4, ".txt") != 0) continue;
    std::string magic = name.substr(head.size(), i - head.size());
    size_t counter = 0;
    drisket::for_each_line(entry.uri, [&](std::string_view line) {
      std::vector<std::string> tokens = split(line, '|');
      ++counter;
      if (tokens.size() != 7) fail("invalid task_maps line: " + std::string(line), entry.uri, counter);
      if (counter == 1) return true;
      std::string pathname = trim(tokens[6]);
      if (!is_valid_tasks_map_path_entry(pathname)) return true;
      result.referenced_binaries.insert(pathname);
      // Cuts at the last slash, then at the last backslash, so both path styles reduce to the bare
      // file name. referenced_binaries keeps the full path.
      std::string binary = last_after(last_after(pathname, "/"), "\\");
      result.file_magic_map[binary].insert(magic);
      return true;
    });
  }
  return result;
}

// ---- driver ----

std::set<std::string> get_referenced_binaries(const ProcessTable& data) {
  std::set<std::string> out;
  for (const auto& [pid, p] : data.items())
    for (const auto& e : p->pmap_entries)
      if (is_valid_tasks_map_path_entry(e.path)) out.insert(e.path);
  return out;
}

ProcessResult process(const std::string& target_tasks_file, const std::string& target_pmap_file,
                      const std::string& target_mappings_file, const std::vector<std::string>& elf_dirs,
                      const std::string& out_dir, Logger log) {
  set_logger(log ? log : support::get_logger("sorvil"));
  Logger lg = logger();
  std::string tasks_path = out_dir + "/tasks.txt";
  std::string map_prefix = out_dir + "/task_maps_0x";
  std::string map_suffix = ".txt";

  std::vector<TaskEntry> tasks = read_tasks_file(target_tasks_file);
  ProcessTable data;
  std::vector<int64_t> refused;
  std::map<std::string, int64_t> first_with_magic;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const TaskEntry& t = tasks[i];
    std::string filename = support::posixpath::basename(t.name);
    auto proc = std::make_shared<ProcData>(t.pid, t.space_id, t.magic, t.name, filename);
    if (!data.add(proc)) fail("Duplicate PID: " + std::to_string(t.pid), target_tasks_file, i + 2);
    if (!is_valid_magic(t.magic)) {
      lg->warn("refusing process {} ({}): magic '{}' is not hexadecimal", t.pid, t.name, t.magic);
      refused.push_back(t.pid);
    } else if (auto [it, fresh] = first_with_magic.emplace(t.magic, t.pid); !fresh) {
      // Both would share one map file, and the decoder could not tell them apart: the
      // first keeps the magic, the second is left out of every output.
      lg->warn(
          "duplicate magic {}: pid {} ({}) shares it with pid {}; it is left out of tasks.txt, its map file "
          "and the result",
          t.magic, t.pid, t.name, it->second);
      refused.push_back(t.pid);
    }
  }
  parse_pmap(data, target_pmap_file);
  parse_mappings(data, target_mappings_file);
  // Refused processes were kept until now so that their dump rows are accepted.
  for (int64_t pid : refused) data.remove(pid);

  for (const auto& [pid, p] : data.items())
    p->address_ranges = merge_address_ranges(get_mapped_address_ranges(p->mappings));
  for (const auto& [pid, p] : data.items()) {
    lg->debug("pid: {}. magic: {}. file: {}. pmap_entries: {}", p->pid, p->magic, p->filename, p->pmap_entries.size());
    for (const auto& [b, e] : p->address_ranges) lg->debug("  0x{} - 0x{}", int_to_string(b, 16), int_to_string(e, 16));
  }

  dump_tasks_file(data, tasks_path);
  ElfRegistry& registry = missing_elfs();
  // Assigning replaces the contents of the shared registry, so names from an earlier run vanish
  // while missing_elfs() still returns the same object.
  registry = ElfRegistry(elf_dirs);
  dump_mmap_files(data, map_prefix, map_suffix, registry);
  for (const auto& [name, suggestion] : registry.missing())
    if (suggestion && !suggestion->empty()) lg->warn("elf not found: {}. did you mean: {}", name, *suggestion);

  ProcessResult result;
  // Keyed by the process's own file name, so two processes running the same program share one
  // entry with both magics. parse_mmaps() keys by each mapped file instead.
  for (const auto& [pid, p] : data.items()) result.file_magic_map[p->filename].insert(p->magic);
  result.referenced_binaries = get_referenced_binaries(data);
  return result;
}

int run(const std::vector<std::string>& argv) {
  // The program takes no arguments; the parser gives it --help and the usual usage errors.
  support::ArgumentParser parser(
      "sorvil",
      "Turns the target's task list, process-map dump and mappings dump of the current directory into "
      "out/tasks.txt and one map file per process, checking the mapped ELF files against ./elfs.");
  return support::run_program(
      argv, [&](const auto& a) { return parser.parse_args(a); },
      [](const support::Namespace&) {
        support::configure_logging(support::LOG_FORMAT_BASIC, support::LOG_DATE_FORMAT, "DEBUG");
        const std::string data_dir = ".";
        const std::string elf_dir = "./elfs";
        try {
          process(data_dir + "/target_qnx_tasks.txt", data_dir + "/target_processes.pmap.txt",
                  data_dir + "/target_processes.mappings.txt", {elf_dir}, data_dir + "/out",
                  support::get_logger("sorvil"));
        } catch (const DumpError& e) {
          // fail() has logged the error already, so only the status is passed on.
          return e.exit_status;
        }
        return 0;
      },
      [] { return support::get_logger("sorvil"); }, PELLAM_HERE);
}

}  // namespace pellam::sorvil
