#pragma once
// Disassembly cache: every executable section of an ELF disassembled once, stored on disk
// under a key made of the file's content digest, the capstone architecture and mode and the
// skip-data decision, and asked for the instruction texts of an address range.
//
//   Ploven cache(logger);                        // cache files in <cache root>/asm
//   std::string text = cache.get_asm_instructions("fw.elf", CS_ARCH_ARM, CS_MODE_THUMB | CS_MODE_MCLASS,
//                                                 0x8000100, 0x8000110, "armcortexm");
//   // "push {r7, lr}\nsub sp, #8\n..." ; "" when no section holds the whole range
//
// Records live in one text arena per ELF, so a long run that touches many ELFs grows by
// their instruction text only. Cache files use the package's versioned data-only format and
// are written through a temporary file and a rename; a file that fails to load is rebuilt.
// A relocatable object is laid out at the core's section bases, so its sections no longer
// all start at 0. Data inside code is told from the ELF's mapping symbols ("$d" up to the next
// "$a"/"$t"/"$x"), or, in a Cortex-M file without them, from the words pc-relative loads read;
// decoding restarts at every function start and code marker, so the instruction addresses
// are those a disassembler following the file's own markers shows. Skip-data is on for
// Cortex-M code: the architecture the caller names, or else the ELF's machine.
// One object serves one thread at a time.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace pellam::ploven {

using Logger = std::shared_ptr<spdlog::logger>;

// Version of the records (their encoding, and how the code was read: a fix to that must not
// leave old readings in use); part of every key, so a new version never reads old files.
inline constexpr int CACHE_FORMAT_VERSION = 3;

// One executable section: [beg, end) and its instructions in ascending address order.
// Texts are views into the owning ElfPloven's arena.
class ElfAsmSection {
 public:
  struct Ins {
    uint64_t addr;
    uint32_t offset;  // into the arena
    uint32_t length;
  };
  ElfAsmSection(uint64_t beg, uint64_t end, std::vector<Ins> ins) : beg_(beg), end_(end), ins_(std::move(ins)) {}
  uint64_t beg() const { return beg_; }
  uint64_t end() const { return end_; }
  const std::vector<Ins>& ins() const { return ins_; }

 private:
  uint64_t beg_;
  uint64_t end_;
  std::vector<Ins> ins_;
};

// The sections of one ELF in section-header order, with their shared text arena.
class ElfPloven {
 public:
  ElfPloven() = default;
  ElfPloven(std::vector<ElfAsmSection> sections, std::string arena)
      : sections_(std::move(sections)), arena_(std::move(arena)) {}
  const std::vector<ElfAsmSection>& sections() const { return sections_; }
  std::string_view text(const ElfAsmSection::Ins& i) const {
    return std::string_view(arena_).substr(i.offset, i.length);
  }
  // (address, text) pairs of one section, for inspection and tests.
  std::vector<std::pair<uint64_t, std::string>> pairs(size_t section) const;

  std::string encode() const;
  // Throws support::BinReadError on a payload that does not decode.
  static ElfPloven decode(std::string_view payload);

 private:
  std::vector<ElfAsmSection> sections_;
  std::string arena_;
};

class Ploven {
 public:
  // Cache files in <utility::get_cache_dir()>/asm (created when missing).
  explicit Ploven(Logger log);
  // Same, with an explicit cache directory (tests, tools).
  Ploven(Logger log, std::string cache_dir);

  void set_logger(Logger log) { logger_ = std::move(log); }
  const std::string& cache_dir() const { return cache_dir_; }

  // Texts of the instructions whose addresses lie in [start_addr, end_addr] of the first
  // section holding the whole range, joined by "\n"; "" when none. Errors of hashing,
  // parsing or disassembling the ELF reach the caller.
  std::string get_asm_instructions(const std::string& elf_path, int arch, int mode, uint64_t start_addr,
                                   uint64_t end_addr, const std::string& provided_architecture = "");

  // The record of an ELF: from memory, from its cache file, or generated and stored.
  const ElfPloven& _get_elf_cache(const std::string& elf_path, int arch, int mode,
                                  const std::string& provided_architecture);
  static ElfPloven _generate_elf_cache(const std::string& elf_path, int arch, int mode,
                                       const std::string& provided_architecture = "");
  const std::string& _hash_file(const std::string& file_path);

  // Key text and key of one record; skip-data is on exactly for "armcortexm".
  static bool skip_data_for(const std::string& provided_architecture);
  // The skip-data decision of a query: by the name given, else by the ELF's machine.
  bool _skip_data(const std::string& elf_path, const std::string& provided_architecture);
  static std::string key_text(const std::string& file_digest, int arch, int mode, bool skip_data);
  static std::string cache_key(const std::string& file_digest, int arch, int mode, bool skip_data);

 private:
  Logger logger_;
  std::string cache_dir_;
  std::map<std::string, std::unique_ptr<ElfPloven>> elf_cache_;
  std::map<std::string, std::string> file_hash_;
  std::map<std::string, bool> elf_is_arm_;
};

}  // namespace pellam::ploven
