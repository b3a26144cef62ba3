#pragma once
// Small helpers shared by every module of the package: the cache root and cache file
// names, stored caches, ELF facts, file digests, symbol names and file lines.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/elf_reader.h"

namespace pellam::utility {

// ---------------------------------------------------------------------------
// Cache root and cache file names.
//
// Root: $PELLAM_VORREL_CACHE_DIR when set, else $XDG_CACHE_HOME/pellam-vorrel, else
// $HOME/.cache/pellam-vorrel, else <temp dir>/pellam-vorrel-<uid>. Created when missing.
// Every name below is derived from the file's content (its XXH128 digest) and the
// options that change the cached result, never from a path, so the same file copied
// anywhere finds the same cache entries. The forms are fixed:
//   gen_vorrel_file     "<digest>-f<0|1>"                      (+ ".sym", ".dot", ...)
//   gen_cfg_file_slim   "<digest>-g<0|1>-f<0|1>[-s<scope digest>].cfg"
//   gen_cfg_file        gen_cfg_file_slim(digest, false, false, "")
//   gen_dwarf_map_file  "<digest>-<key digest>.dwarf"
// where a scope or key digest is the XXH128 digest of that text.
// ---------------------------------------------------------------------------

// The cache root; with an ELF path, the directory for that ELF's caches (the root too:
// names are content-addressed, so one directory serves every ELF). Throws support::IoError
// when the directory cannot be created.
std::string get_cache_dir(const std::string& elf_path = "");

// Base name of an ELF's core-analysis cache files. The architecture name does not enter
// it: a given name only confirms the architecture read from the ELF, so it never
// changes the result. Throws support::IoError when the file cannot be read.
std::string gen_vorrel_file(const std::string& elf_path, const std::string& architecture = "",
                            bool filter_functions = false);
// File name of the CFG cache of an analysis of the ELF with this digest and options.
std::string gen_cfg_file_slim(const std::string& elf_hash, bool use_gen_symbols, bool filter_functions,
                              const std::string& scope_names);
// File name of the CFG cache of a whole-binary run without the symbol filter.
std::string gen_cfg_file(const std::string& elf_path);
// File name of a DWARF map cache; differs whenever the digest or the key differs.
std::string gen_dwarf_map_file(const std::string& file_hash, const std::string& key);

// XXH3-128 of the file's bytes, 32 lower-case hex digits (as `xxhsum -H2` prints it).
// Throws support::IoError for an unreadable file.
std::string hash_file_xxh128(const std::string& path);

// ---------------------------------------------------------------------------
// Stored caches, in our versioned data-only format (support/cache_file.h). The payload
// is bytes the caller encodes (support::BinWriter); nothing is ever executed on load.
// ---------------------------------------------------------------------------
struct CacheFormat {
  std::string kind;      // what the payload holds, e.g. "dwarf-map"
  uint32_t version = 1;  // bump when the payload encoding changes
};
// Writes atomically (temporary file, then rename), creating or replacing path.
// Throws support::IoError when the file cannot be written.
void pickle_and_dump(const std::string& path, std::string_view payload, const CacheFormat& format,
                     const std::string& key = "");
// The stored payload, or nullopt when the file is missing, unreadable, corrupt, or of
// another kind, format version or key: such a file counts as absent (logged at debug
// level when a logger is given), never as an error.
std::optional<std::string> load_from_pickle(const std::string& path, const CacheFormat& format,
                                            const std::string& key = "",
                                            const std::shared_ptr<spdlog::logger>& logger = nullptr);

// ---------------------------------------------------------------------------
// ELF facts. An "ELF" is a file the support ELF reader accepts; anything else (empty,
// truncated, not ELF, unreadable, a directory) gives false, never an error.
// ---------------------------------------------------------------------------
// (is ELF, is stripped). Stripped: no symbol table holding any symbol beyond the null entry.
// Accepts a local path, or an S3 URI when a remote reader is installed.
std::pair<bool, bool> get_elf_info(const std::string& path);
bool is_elf_file(const std::string& path);
bool is_elf_data(std::string_view bytes);
bool is_stripped(const support::ElfReader& elf);
// Position-independent: a shared object or PIE (ET_DYN).
bool is_pic(const support::ElfReader& elf);
// Built from Rust: a rustc note in .comment, Rust runtime or hashed Rust symbol names, or a
// DWARF compile unit in Rust. Worked out once per reader, whichever thread asks first. Never
// throws.
bool is_rust_elf(const support::ElfReader& elf);
// The same for a program given with its separate debug file (may be null): a stripped file
// has no marker of its own (rustc writes no .comment), its debug file has the symbols and
// the DWARF.
bool is_rust_elf(const support::ElfReader& elf, const support::ElfReader* debug);

// Capstone set-up for an ELF. An empty error means a disassembler can be made with
// cs_arch/cs_mode; otherwise both are empty and error says why. `architecture`
// (any letter case, may be empty) only confirms the ELF's own architecture.
struct ArchAndMode {
  std::optional<int> cs_arch;
  std::optional<int> cs_mode;
  bool skip_data = false;  // capstone's SKIPDATA option: data words inside code
  std::string error;
};
ArchAndMode get_arch_and_mode(const support::ElfReader& elf, const std::string& architecture = "");

// The TriCore capstone mode for a header's e_flags (the whole value must equal a known
// one); nullopt for PCP, PCP2 and unknown values.
std::optional<int> tricore_mode_for_flags(uint32_t e_flags);

// Dynamic-symbol value -> names with their version suffix, in table order: "name@@ver"
// for a symbol defined at its default version, "name@ver" for a hidden version or an
// undefined reference. Value 0 holds the undefined symbols. Unversioned symbols are left out.
std::map<uint64_t, std::vector<std::string>> get_dynsym_with_versions(const support::ElfReader& elf);

// The address with bit 0 (the Thumb bit) cleared.
constexpr uint64_t normalize_addr(uint64_t addr) { return addr & ~uint64_t{1}; }

// (name without parameter list, namespace, short name) of a demangled name:
// "ns::Cls::fn(int) const" -> ("ns::Cls::fn", "ns::Cls", "fn"). Separators inside
// template arguments or parentheses do not split; a Rust name loses its "::h<hash>".
struct SimpleName {
  std::string name;
  std::string ns;
  std::string short_name;
};
SimpleName extract_symbol_simple_name(const std::string& demangled, bool is_rust = false);

bool is_absolute(const std::string& path);

// Whether the CFG-recovery engine's generated function symbols are used. No such
// engine exists in this build, so the answer is always false.
bool use_gen_symbols(bool is_stripped, bool has_cfg_project);

// The commit id this build was configured from, or "" when unknown. Fixed at build
// time; the path is accepted for callers that name their source tree and is not read.
std::string git_commit_id(const std::string& repository_path = "");

// The file's text lines in order, without line ends ("\n" or "\r\n"). A local path,
// or an S3 URI when a remote reader is installed. Throws support::IoError.
std::vector<std::string> get_file_lines(const std::string& path);

// ---------------------------------------------------------------------------
// Remote files. S3 objects are read through the path layer (drisket) when the build has
// it; another reader may be installed instead (tests, other stores). With none, an S3
// URI is an IoError ("no S3 access available").
// ---------------------------------------------------------------------------
bool is_s3_uri(std::string_view path);
using RemoteFileReader = std::function<std::string(const std::string& uri)>;  // whole object; throws
void set_remote_file_reader(RemoteFileReader reader);
// The whole content of a local file or S3 object. Throws support::IoError.
std::string read_whole_file(const std::string& path);

}  // namespace pellam::utility
