// One bounds-checked reader over elfutils libelf. Every offset and size taken from the file is
// checked against the file before it is used; malformed input raises ElfError naming the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct Elf;  // libelf handle (from <libelf.h>)

namespace pellam::support {

struct ElfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One section header. The null section (index 0) always shows size, link and info 0.
struct ElfSection {
  size_t index = 0;
  std::string name;
  uint32_t type = 0;
  uint64_t flags = 0, addr = 0, offset = 0, size = 0, link = 0, info = 0, addralign = 0, entsize = 0;
};

struct ElfSegment {
  uint32_t type = 0, flags = 0;
  uint64_t offset = 0, vaddr = 0, paddr = 0, filesz = 0, memsz = 0, align = 0;
};

struct ElfSymbolEntry {
  size_t index = 0;
  std::string name;
  uint64_t value = 0, size = 0;
  uint8_t type = 0, bind = 0, visibility = 0;
  // Raw st_shndx (SHN_UNDEF, SHN_ABS, SHN_COMMON, ...), except that SHN_XINDEX is replaced by
  // the real section index from SHT_SYMTAB_SHNDX; 32 bits wide so that index always fits.
  // Such an index may be any number, SHN_ABS's among them: ask what it means below, never
  // by comparing it with SHN_LORESERVE or a reserved value.
  uint32_t shndx = 0;
  bool shndx_extended = false;  // shndx came from SHT_SYMTAB_SHNDX
  // Defined in a section of the file, shndx being its index: neither SHN_UNDEF nor a
  // reserved index (SHN_LORESERVE and above, unless extended).
  bool in_section() const;
  bool is_absolute() const;     // SHN_ABS
  bool is_common() const;       // SHN_COMMON
  std::string version;          // for .dynsym: the GNU symbol version name, else ""
  bool version_hidden = false;  // the version is hidden (name@VER rather than name@@VER)
};

struct ElfRelocation {
  uint64_t offset = 0;
  uint32_t type = 0;
  uint32_t sym = 0;
  int64_t addend = 0;  // 0 for REL
  bool rela = false;
};

// Facts about a whole file that callers work out once per reader.
enum class ElfFact : uint8_t { built_from_rust, count };

struct ElfDynamicEntry {
  int64_t tag = 0;
  uint64_t value = 0;
};

// Whether the regular file at `path` begins with the ELF magic: an ELF, perhaps a damaged one,
// which open() reads or refuses with the fault's reason. False for anything else, and for a
// file that cannot be read.
bool starts_as_elf(const std::string& path);

// open() reads the whole file into memory (a regular file, a pipe, anything readable): the
// reader works on that copy, so a file truncated, overwritten or replaced while a run reads
// it changes nothing of the run. A file that gives fewer bytes than its size while open()
// reads it fails with "PATH: the file was truncated while it was being read".
class ElfReader : public std::enable_shared_from_this<ElfReader> {
 public:
  static std::shared_ptr<ElfReader> open(const std::string& path);                     // throws ElfError
  static std::shared_ptr<ElfReader> from_memory(std::string bytes, std::string name);  // throws ElfError
  ~ElfReader();
  ElfReader(const ElfReader&) = delete;
  ElfReader& operator=(const ElfReader&) = delete;

  const std::string& path() const;
  bool is_64() const;
  bool is_little_endian() const;
  uint16_t machine() const;
  uint16_t type() const;  // ET_*
  uint64_t entry() const;
  uint32_t flags() const;
  uint8_t osabi() const;

  const std::vector<ElfSection>& sections() const;
  const ElfSection* section(const std::string& name) const;      // first with that name, or nullptr
  const ElfSection* section(size_t index) const;                 // nullptr when out of range
  const ElfSection* first_section_of_type(uint32_t type) const;  // SHT_*; nullptr when none
  const std::vector<ElfSegment>& segments() const;

  std::string_view section_data(const ElfSection&) const;               // NOBITS -> empty; out of file -> ElfError
  std::vector<ElfSymbolEntry> symbols(const ElfSection& symtab) const;  // versions for .dynsym
  std::vector<ElfSymbolEntry> symtab() const;                           // .symtab or empty
  std::vector<ElfSymbolEntry> dynsym() const;                           // .dynsym or empty
  // symbols(symtab), read once per reader: several steps of one run walk the same tables.
  // Shared, so a caller keeps its entries after the reader lets go of them; a table that
  // cannot be read fails each time it is asked for, as symbols() does.
  std::shared_ptr<const std::vector<ElfSymbolEntry>> symbol_table(const ElfSection& symtab) const;
  void forget_symbol_tables() const;  // the next ask reads a table again
  // The table symbol_table() keeps, when it keeps one; otherwise one read for this caller
  // alone and not kept, so that a step reading late in a run (after the others let the
  // tables go) does not hold them for the rest of it.
  std::shared_ptr<const std::vector<ElfSymbolEntry>> kept_or_read_symbol_table(const ElfSection& symtab) const;
  std::vector<ElfRelocation> relocations(const ElfSection& rel_or_rela) const;
  std::vector<ElfDynamicEntry> dynamic() const;  // up to, not including, DT_NULL
  std::vector<std::string> needed() const;       // DT_NEEDED names in order
  std::string soname() const;
  std::string_view bytes() const;  // whole file
  // The file's bytes from a loaded address to the end of its PT_LOAD segment's file part;
  // empty where no segment holds the address in the file.
  std::string_view loaded_bytes(uint64_t addr) const;
  std::optional<std::string> string_at(size_t strtab_index, uint64_t offset) const;
  std::string build_id() const;      // hex of NT_GNU_BUILD_ID or ""
  std::string machine_name() const;  // "EM_ARM", "EM_AARCH64", ...; unknown -> decimal number

  // The reader's answer for `fact`: the first caller runs `compute` (which must not ask for the
  // same fact); callers arriving meanwhile wait for it, and every caller gets its answer. If
  // `compute` throws, the next caller tries again.
  template <class Compute>
  bool remembered(ElfFact fact, Compute&& compute) const {
    auto& slot = facts_[static_cast<size_t>(fact)];
    std::call_once(slot.once, [&] { slot.value = compute(); });
    return slot.value;
  }

 private:
  ElfReader() = default;
  void load();
  [[noreturn]] void fail(const std::string& what) const;

  std::string path_;
  std::string owned_;           // the file's bytes
  const char* data_ = nullptr;  // owned_.data()
  size_t size_ = 0;
  Elf* elf_ = nullptr;
  bool is64_ = false, little_ = true;
  uint16_t machine_ = 0, type_ = 0;
  uint64_t entry_ = 0;
  uint32_t flags_ = 0;
  uint8_t osabi_ = 0;
  std::vector<ElfSection> sections_;
  std::vector<ElfSegment> segments_;
  mutable std::mutex mu_;  // libelf handles are not safe to use from several threads at once
  mutable std::mutex tables_mu_;
  mutable std::vector<std::shared_ptr<const std::vector<ElfSymbolEntry>>> tables_;  // by section index
  struct FactSlot {
    std::once_flag once;
    bool value = false;
  };
  mutable std::array<FactSlot, static_cast<size_t>(ElfFact::count)> facts_;
};

}  // namespace pellam::support
