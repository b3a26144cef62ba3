/*
 * Reads files from disk or S3, picks the cache directory and names cache entries, answers
 * questions about ELF files, and takes demangled symbol names apart. Cache names start from a
 * digest of the file's content, so the naming functions lead back to hash_file_xxh128 or take its
 * result as an argument. Reading and cache-writing failures surface as support::IoError, while the
 * probes that open an ELF themselves turn a failure into false. Two pieces of state last for the
 * whole process, each behind its own mutex: the installed remote reader and the table of
 * replacement cache directories.
 */
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/utility/utility.h"

#include <capstone/capstone.h>
#include <elf.h>
#include <dwarf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "pellam/service/vorrel/support/build_info.h"
#include "pellam/service/vorrel/support/cache_file.h"
#include "pellam/service/vorrel/support/dwarf_file.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/drisket/drisket.h"

namespace fs = std::filesystem;

namespace pellam::utility {

// ------------------------------------------------------------------ remote files

namespace {
// A function-local static is built on first use, so the mutex also works when called while other
// files' static objects are still being set up.
std::mutex& remote_mutex() {
  static std::mutex m;
  return m;
}
// Hold remote_mutex() while using the returned reference: set_remote_file_reader assigns through
// it. Until then it reads through drisket.
RemoteFileReader& remote_reader() {
  static RemoteFileReader reader = [](const std::string& uri) { return drisket::read_text(uri); };
  return reader;
}

std::string read_local_file(const std::string& path) {
  std::error_code ec;
  // On POSIX a directory can be opened for reading and fails only at the read, so it is reported
  // here in clear words. With the error_code form a missing path gives false and falls through to
  // the open, whose errno explains it.
  if (fs::is_directory(path, ec)) throw support::IoError("cannot read " + path + ": is a directory");
  // This comes ahead of the open because opening a FIFO for reading can already block until a
  // writer appears.
  support::refuse_special_file(path);
  const int fd = support::open_input_fd(path);
  if (fd < 0) throw support::IoError("cannot open " + path + ": " + std::strerror(errno), std::strerror(errno));
  std::string text;
  const bool read = support::read_all_input(fd, text);
  // close() may overwrite errno, so the read's value is saved first. The throw waits until the
  // descriptor is closed, so a failed read does not leak it.
  const int err = errno;
  ::close(fd);
  if (!read) throw support::IoError("cannot read " + path + ": " + std::strerror(err), std::strerror(err));
  return text;
}
}  // namespace

bool is_s3_uri(std::string_view path) { return path.starts_with("s3://"); }

// An empty function is accepted and switches S3 access off, after which read_whole_file throws for
// S3 URIs. A read already under way keeps the copy it took.
void set_remote_file_reader(RemoteFileReader reader) {
  std::lock_guard lock(remote_mutex());
  remote_reader() = std::move(reader);
}

std::string read_whole_file(const std::string& path) {
  if (!is_s3_uri(path)) return read_local_file(path);
  RemoteFileReader reader;
  {
    // The reader is copied under the lock and called after the lock is released, so a slow
    // download does not hold up other threads and replacing the reader meanwhile does not destroy
    // the one in use.
    std::lock_guard lock(remote_mutex());
    reader = remote_reader();
  }
  if (!reader) throw support::IoError("cannot read " + path + ": no S3 access available");
  try {
    return reader(path);
  } catch (const support::IoError&) {
    // An IoError passes unchanged, so its message is not wrapped a second time. Other standard
    // exceptions become IoError below, which leaves callers one type to catch.
    throw;
  } catch (const std::exception& e) {
    throw support::IoError("cannot read " + path + ": " + e.what());
  }
}

// ------------------------------------------------------------------ cache names

namespace {

// Why a directory of the shared temporary directory cannot hold our caches ("" when it can).
// Anyone may have made it first, to read our caches or plant files that we would trust, or
// put a symbolic link in its place; lstat does not follow one.
std::string unsafe_dir(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return "cannot be inspected: " + std::string(std::strerror(errno));
  // Since lstat reports a link as a link, it would also fail the directory test; asking first
  // gives the more exact reason.
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  // The owner is compared with the real user id, the same id that shared_temp_cache_root puts into
  // the directory name.
  if (st.st_uid != ::getuid()) return "belongs to user " + std::to_string(st.st_uid);
  // 077 covers all permission bits of group and others: 0700 passes, while 0750 is refused and
  // printed as "mode 750". The wider mask in the message also shows the setuid, setgid and sticky
  // bits.
  if (st.st_mode & 077) return fmt::format("is open to other users (mode {:o})", st.st_mode & 07777);
  return "";
}

// Returns "" on success, otherwise the reason. Creating first and accepting EEXIST leaves no gap
// between a check and the creation; unsafe_dir then judges whatever stands there. The umask can
// only take bits away from 0700, never add any.
std::string make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot be created: " + std::string(std::strerror(errno));
  return unsafe_dir(dir);
}

// The cache root in the shared temporary directory: <tmp>/pellam-vorrel-<uid>, private to
// this user with its sub-directories. One found unsafe is left alone, with a warning, and
// the process caches in a fresh private directory of its own instead.
fs::path shared_temp_cache_root() {
  const fs::path root = fs::temp_directory_path() / ("pellam-vorrel-" + std::to_string(::getuid()));
  std::string why = make_private_dir(root);
  fs::path bad = root;
  // The loop stops at the first directory with a fault, and `bad` then names the one that `why`
  // describes. One bad sub-directory is enough to give up the whole root.
  for (const char* sub : {"asm", "cfg", "dwarf", "validator", "vorrel"}) {
    if (!why.empty()) break;
    bad = root / sub;
    why = make_private_dir(bad);
  }
  if (why.empty()) return root;
  static std::mutex mu;
  static std::map<std::string, fs::path> replacements;  // one per unsafe root and process
  // The lock stays held through mkdtemp, so two threads meeting the same bad root share one
  // replacement, and the warning appears once per root.
  std::lock_guard lock(mu);
  auto it = replacements.find(root.string());
  if (it != replacements.end()) return it->second;
  std::string pattern =
      (fs::temp_directory_path() / ("pellam-vorrel-" + std::to_string(::getuid()) + "-XXXXXX")).string();
  // mkdtemp overwrites the trailing XXXXXX in place and creates the directory with mode 0700, so
  // from here on `pattern` holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw support::IoError("cannot create a private cache directory " + pattern + ": " + std::strerror(errno));
  PELLAM_LOG_WARNING(support::get_logger("utility"), "cache directory {} {}: not used; caching in {} for this run",
                     bad.string(), why, pattern);
  // The key is the root path because temp_directory_path() follows the environment and may give
  // another root later in the same process.
  replacements[root.string()] = pattern;
  return pattern;
}

}  // namespace

std::string get_cache_dir(const std::string& /*elf_path*/) {
  fs::path root;
  // An empty variable counts as unset, here and for the two below. This one is used as it stands,
  // without a "pellam-vorrel" level added; a relative XDG_CACHE_HOME is passed over in favour of
  // HOME.
  if (const char* env = std::getenv("PELLAM_VORREL_CACHE_DIR"); env && *env) {
    root = env;
  } else if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    root = fs::path(xdg) / "pellam-vorrel";
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    root = fs::path(home) / ".cache" / "pellam-vorrel";
  } else {
    // Returns at once, because this root was already created and checked with its sub-directories.
    return shared_temp_cache_root().string();
  }
  std::error_code ec;
  // `ec` is not read: what counts is whether a directory stands there afterwards, so one that
  // existed before passes as well.
  fs::create_directories(root, ec);
  if (!fs::is_directory(root)) throw support::IoError("cannot create cache directory " + root.string());
  return root.string();
}

std::string gen_vorrel_file(const std::string& elf_path, const std::string& /*architecture*/, bool filter_functions) {
  return hash_file_xxh128(elf_path) + (filter_functions ? "-f1" : "-f0");
}

std::string gen_cfg_file_slim(const std::string& elf_hash, bool use_gen_symbols_flag, bool filter_functions,
                              const std::string& scope_names) {
  std::string name = elf_hash;
  name += use_gen_symbols_flag ? "-g1" : "-g0";
  name += filter_functions ? "-f1" : "-f0";
  // Hashing keeps the name short however many functions are in scope. An empty scope adds nothing,
  // which is why gen_cfg_file arrives at the same name as an unscoped run with both flags off.
  if (!scope_names.empty()) name += "-s" + support::xxh128_hex(scope_names);
  return name + ".cfg";
}

std::string gen_cfg_file(const std::string& elf_path) {
  return gen_cfg_file_slim(hash_file_xxh128(elf_path), false, false, "");
}

// The key is hashed, so it may hold slashes or be of any length without affecting the file name's
// form.
std::string gen_dwarf_map_file(const std::string& file_hash, const std::string& key) {
  return file_hash + "-" + support::xxh128_hex(key) + ".dwarf";
}

std::string hash_file_xxh128(const std::string& path) { return support::xxh128_file_hex(path); }

// ------------------------------------------------------------------ stored caches

void pickle_and_dump(const std::string& path, std::string_view payload, const CacheFormat& format,
                     const std::string& key) {
  // The kind, version and key stored here must be given again to load_from_pickle, or the entry
  // counts as absent.
  if (!support::write_cache_file(path, format.kind, format.version, key, payload))
    throw support::IoError("cannot write cache file " + path);
}

std::optional<std::string> load_from_pickle(const std::string& path, const CacheFormat& format, const std::string& key,
                                            const std::shared_ptr<spdlog::logger>& logger) {
  auto payload = support::read_cache_file(path, format.kind, format.version, key);
  if (!payload && logger) logger->debug("no usable cache file: {}", path);
  return payload;
}

// ------------------------------------------------------------------ ELF facts

namespace {
// Turns each way of failing into null, so an S3 object that cannot be fetched looks the same as a
// file that is not an ELF. An S3 object is loaded whole into memory.
std::shared_ptr<support::ElfReader> try_open(const std::string& path) {
  try {
    if (is_s3_uri(path)) return support::ElfReader::from_memory(read_whole_file(path), path);
    std::error_code ec;
    // Follows symbolic links, so a link to a regular file passes; directories, FIFOs and devices
    // are turned away before anything opens them.
    if (!fs::is_regular_file(path, ec)) return nullptr;
    return support::ElfReader::open(path);
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool has_symbols(const support::ElfReader& elf, uint32_t section_type) {
  for (const auto& sec : elf.sections()) {
    if (sec.type != section_type) continue;
    // A section header may give an entry size of 0; the fallback to the class's own symbol size
    // avoids dividing by zero. In a 64-bit file a 24-byte table holds one entry, the null one, and
    // counts as empty, while 48 bytes hold two.
    uint64_t entsize = sec.entsize ? sec.entsize : (elf.is_64() ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym));
    if (sec.size / entsize > 1) return true;  // more than the null entry
  }
  return false;
}

using support::lower;
}  // namespace

// Dynamic symbols do not count: a shared library with just a .dynsym is stripped by this test.
bool is_stripped(const support::ElfReader& elf) { return !has_symbols(elf, SHT_SYMTAB); }

std::pair<bool, bool> get_elf_info(const std::string& path) {
  auto elf = try_open(path);
  // The second value says something about the file only when the first is true.
  if (!elf) return {false, false};
  return {true, is_stripped(*elf)};
}

bool is_elf_file(const std::string& path) { return try_open(path) != nullptr; }

bool is_elf_data(std::string_view bytes) {
  // Comparing the magic first spares other data the copy made below. The literal is split because
  // "\x7fE" would be read as one longer hex escape.
  if (bytes.size() < 4 || bytes.substr(0, 4) !=
                              "\x7f"
                              "ELF")
    return false;
  try {
    // The reader is built just to see whether it throws, and is dropped at once.
    support::ElfReader::from_memory(std::string(bytes), "<memory>");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool is_pic(const support::ElfReader& elf) { return elf.type() == ET_DYN; }

namespace {
bool is_rust_hash_suffix(std::string_view name) {
  // "...17h" + 16 lower-case hex digits + "E": the legacy Rust hash component.
  if (name.size() < 20 || name.back() != 'E') return false;
  // Takes the last 20 characters without the final "E". The 17 is the mangled length of the
  // component: "h" plus 16 digits.
  std::string_view tail = name.substr(name.size() - 20, 19);
  if (tail.substr(0, 3) != "17h") return false;
  return std::all_of(tail.begin() + 3, tail.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool dwarf_has_rust_unit(const support::ElfReader& elf) {
  return support::dwarf::DwarfFile::open(elf)->has_unit_language(DW_LANG_Rust);
}

// Goes from cheap to costly: the .comment text, then symbol names, and the DWARF units when both
// are silent. An exception at any step ends the search with false, so a damaged table also hides
// markers that a later step might have found.
bool rust_markers_present(const support::ElfReader& elf) {
  try {
    if (const auto* comment = elf.section(".comment")) {
      std::string_view text = elf.section_data(*comment);
      if (text.find("rustc version") != std::string_view::npos) return true;
    }
    // The first table of each kind, as symtab() and dynsym() take it.
    auto check = [&elf](uint32_t type) {
      const support::ElfSection* table = elf.first_section_of_type(type);
      if (table == nullptr) return false;
      for (const auto& s : *elf.symbol_table(*table)) {
        if (s.name == "rust_begin_unwind" || s.name.starts_with("__rust_") ||
            (s.name.starts_with("_ZN") && is_rust_hash_suffix(s.name)))
          return true;
      }
      return false;
    };
    if (check(SHT_SYMTAB) || check(SHT_DYNSYM)) return true;
    return dwarf_has_rust_unit(elf);
  } catch (const std::exception&) {
    return false;
  }
}
}  // namespace

bool is_rust_elf(const support::ElfReader& elf) {
  // Several steps of one run ask about the same reader; the DWARF scan is worth doing once.
  return elf.remembered(support::ElfFact::built_from_rust, [&elf] { return rust_markers_present(elf); });
}

bool is_rust_elf(const support::ElfReader& elf, const support::ElfReader* debug) {
  // The debug file is asked when the main one shows no marker; each reader remembers its own
  // answer.
  return is_rust_elf(elf) || (debug && is_rust_elf(*debug));
}

// Values are compared whole, not bit by bit: 0x80800000, two known values combined, gives nullopt.
std::optional<int> tricore_mode_for_flags(uint32_t e_flags) {
  switch (e_flags) {
    case 0x80000000u:
      return CS_MODE_TRICORE_110;
    case 0x40000000u:
      return CS_MODE_TRICORE_120;
    case 0x20000000u:
      return CS_MODE_TRICORE_130;
    case 0x00800000u:
      return CS_MODE_TRICORE_131;
    case 0x00400000u:
      return CS_MODE_TRICORE_160;
    case 0x00200000u:
      return CS_MODE_TRICORE_161;
    case 0x00100000u:
      return CS_MODE_TRICORE_162;
    default:
      return std::nullopt;
  }
}

ArchAndMode get_arch_and_mode(const support::ElfReader& elf, const std::string& architecture) {
  // cs_arch and cs_mode of `out` stay empty until each check has passed; the results are gathered
  // in locals, so an early return carries nothing but the error.
  ArchAndMode out;
  std::string machine = elf.machine_name();
  std::string elf_arch;
  int cs_arch = 0, cs_mode = 0;
  bool skip_data = true;
  switch (elf.machine()) {
    case EM_AARCH64:
      elf_arch = "aarch64";
      cs_arch = CS_ARCH_ARM64;
      cs_mode = CS_MODE_ARM;
      break;
    case EM_ARM:
      elf_arch = "armcortexm";
      cs_arch = CS_ARCH_ARM;
      // CS_MODE_LITTLE_ENDIAN is zero in capstone, so the effective mode is Thumb with the M-class
      // extensions.
      cs_mode = CS_MODE_LITTLE_ENDIAN | CS_MODE_THUMB | CS_MODE_MCLASS;
      break;
    case EM_TRICORE: {
      elf_arch = "tricore";
      cs_arch = CS_ARCH_TRICORE;
      uint32_t flags = elf.flags();
      auto mode = tricore_mode_for_flags(flags);
      if (!mode) {
        // Two values get a message of their own; any other is printed in decimal, so flags of 0
        // give "unknown tricore flags: 0".
        if (flags == 0x01000000u)
          out.error = "unsupported tricore mode: PCP";
        else if (flags == 0x02000000u)
          out.error = "unsupported tricore mode: PCP2";
        else
          out.error = "unknown tricore flags: " + std::to_string(flags);
        return out;
      }
      cs_mode = *mode;
      break;
    }
    case EM_X86_64:
      elf_arch = "x86";
      cs_arch = CS_ARCH_X86;
      cs_mode = CS_MODE_64;
      // Without SKIPDATA capstone stops at the first bytes it cannot decode instead of stepping
      // over them.
      skip_data = false;
      break;
    case EM_386:
      elf_arch = "x86";
      cs_arch = CS_ARCH_X86;
      cs_mode = CS_MODE_32;
      skip_data = false;
      break;
    default:
      out.error = "unsupported elf architecture " + machine;
      return out;
  }
  if (!elf.is_little_endian() && (elf.machine() == EM_ARM || elf.machine() == EM_AARCH64)) {
    out.error = "unsupported big-endian elf";
    return out;
  }
  if (!architecture.empty()) {
    std::string provided = lower(architecture);
    // A name unknown here and a known name that does not fit the ELF give different errors. "X86"
    // passes for both 32-bit and 64-bit x86 files. An architecture added to the switch above must
    // be added to this list too.
    if (provided != "aarch64" && provided != "armcortexm" && provided != "tricore" && provided != "x86") {
      out.error = "unsupported provided elf architecture " + provided;
      return out;
    }
    if (provided != elf_arch) {
      out.error = "architecture mismatch. elf architecture: " + elf_arch + ". provided architecture: " + provided + ".";
      return out;
    }
  }
  out.cs_arch = cs_arch;
  out.cs_mode = cs_mode;
  out.skip_data = skip_data;
  return out;
}

std::map<uint64_t, std::vector<std::string>> get_dynsym_with_versions(const support::ElfReader& elf) {
  std::map<uint64_t, std::vector<std::string>> table;
  for (const auto& sym : elf.dynsym()) {
    if (sym.name.empty() || sym.version.empty()) continue;
    bool reference = sym.shndx == SHN_UNDEF;
    std::string sep = (reference || sym.version_hidden) ? "@" : "@@";
    // Several names at one address are kept together, so aliases are not lost.
    table[sym.value].push_back(sym.name + sep + sym.version);
  }
  return table;
}

// ------------------------------------------------------------------ names and paths

namespace {
// Index just past the matching open bracket of the close bracket at `close`, scanning
// backwards; npos when unbalanced.
size_t matching_open(const std::string& s, size_t close) {
  // `close` must index a closing bracket: it is the first character looked at and raises the depth
  // to 1. All bracket kinds share one counter. For "f(int)" and close 5 the result is 1.
  int depth = 0;
  // Testing before decrementing lets the unsigned index reach 0 without wrapping round.
  for (size_t i = close + 1; i-- > 0;) {
    char c = s[i];
    if (c == ')' || c == '>' || c == ']')
      ++depth;
    else if (c == '(' || c == '<' || c == '[') {
      if (--depth == 0) return i;
    }
  }
  return std::string::npos;
}

// `end` is the index just past the keyword. For "A::operator()" and end 11 the answer is true; the
// check of the character before keeps a name like "cooperator" from matching.
bool ends_with_operator_keyword(const std::string& s, size_t end) {
  static constexpr std::string_view kw = "operator";
  if (end < kw.size() || s.compare(end - kw.size(), kw.size(), kw) != 0) return false;
  size_t before = end - kw.size();
  return before == 0 || !(std::isalnum(static_cast<unsigned char>(s[before - 1])) || s[before - 1] == '_');
}

std::string strip_parameters(std::string name) {
  // Trailing qualifiers of a member function.
  for (bool changed = true; changed;) {
    // Qualifiers may follow one another in any order, so passes repeat until one removes nothing:
    // "f() const &" first loses " &", and " const" on the next pass.
    changed = false;
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (name.size() > q.size() && name.ends_with(q)) {
        name.resize(name.size() - q.size());
        changed = true;
      }
    }
  }
  if (name.empty() || name.back() != ')') return name;
  size_t open = matching_open(name, name.size() - 1);
  // An opening bracket at 0 means the whole name is bracketed; cutting there would leave nothing.
  if (open == std::string::npos || open == 0) return name;
  // "operator()" on its own is the name, not a parameter list.
  if (open + 2 == name.size() && ends_with_operator_keyword(name, open)) return name;
  // Cuts at the last list alone: "ns::f(int)" becomes "ns::f", and "operator()(int)" becomes
  // "operator()".
  name.resize(open);
  return name;
}

// Start of the last top-level "::" separated component.
size_t last_component_start(const std::string& s) {
  // Separators count at depth 0 alone: "a::B<c::d>::e" gives 12, the index of "e". Without a
  // separator the result is 0. The depth is held at 0 or above, so a stray ">" cannot hide later
  // separators.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An operator name runs to the end: its characters are not brackets.
    if (depth == 0 && i == start && s.compare(i, 8, "operator") == 0 &&
        (i + 8 == s.size() || !(std::isalnum(static_cast<unsigned char>(s[i + 8])) || s[i + 8] == '_')))
      return start;
    if (c == '(' || c == '<' || c == '[' || c == '{')
      ++depth;
    else if (c == ')' || c == '>' || c == ']' || c == '}')
      depth = std::max(0, depth - 1);
    else if (depth == 0 && c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  return start;
}

bool is_rust_hash_component(std::string_view c) {
  if (c.size() != 17 || c[0] != 'h') return false;
  return std::all_of(c.begin() + 1, c.end(), [](char x) { return std::isxdigit(static_cast<unsigned char>(x)); });
}
}  // namespace

SimpleName extract_symbol_simple_name(const std::string& demangled, bool is_rust) {
  std::string name = strip_parameters(demangled);
  if (is_rust) {
    size_t start = last_component_start(name);
    // `start` is either 0 or just past a "::", so subtracting 2 drops the separator too:
    // "core::fmt::h0123456789abcdef" becomes "core::fmt".
    if (start >= 2 && is_rust_hash_component(std::string_view(name).substr(start))) name.resize(start - 2);
  }
  // Searched again because the name may have been shortened; the example above now splits into
  // namespace "core" and short name "fmt".
  size_t start = last_component_start(name);
  SimpleName out;
  out.name = name;
  out.short_name = name.substr(start);
  out.ns = start >= 2 ? name.substr(0, start - 2) : "";
  return out;
}

bool is_absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// Generated names stand in for symbols only where the CFG path recovers the functions.
bool use_gen_symbols(bool is_stripped, bool has_cfg_project) { return is_stripped && has_cfg_project; }

std::string git_commit_id(const std::string& /*repository_path*/) {
  const std::string& id = support::build_commit_id();
  return id == "unknown" ? "" : id;
}

std::vector<std::string> get_file_lines(const std::string& path) {
  std::string text = read_whole_file(path);
  std::vector<std::string> lines;
  size_t pos = 0;
  // Ending when `pos` reaches the size means a final newline adds no empty line: "a\n\nb\n" gives
  // "a", "" and "b", and an empty file gives no lines.
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    size_t len = end - pos;
    // Drops one "\r" at the line's end, also on a last line without a newline; a "\r" elsewhere
    // stays in the text.
    if (len > 0 && text[pos + len - 1] == '\r') --len;
    lines.emplace_back(text, pos, len);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

}  // namespace pellam::utility
