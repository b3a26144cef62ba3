#pragma once
// The one way in to DWARF, on top of the ELF reader: an ELF image opened for libdw
// (relocations applied for relocatable objects), the debug sections as libdw sees them, and
// our own line-program decoder, which keeps the rows in the order the program emits them
// (libdw's own line tables are sorted).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <libelf.h>

#include "pellam/service/vorrel/support/elf_reader.h"

namespace pellam::support::dwarf {

// Malformed DWARF data; the message says what and where.
struct DwarfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Load addresses of the sections of a relocatable object (section index or name -> base).
// The DWARF of such an object is relocated against these bases; a section not listed sits
// at 0, so its addresses are offsets inside the section.
struct SectionBases {
  std::map<uint64_t, uint64_t> by_index;
  std::map<std::string, uint64_t> by_name;
  bool empty() const { return by_index.empty() && by_name.empty(); }
  uint64_t base_of(uint64_t index, const std::string& name) const;
};

// One ELF image opened for libdw, over the reader's own bytes (kept alive with it), which it
// only reads. Copies are made where libelf or libdwfl write into the image: compressed
// debug sections are decompressed in place (a copy of the image), and a relocatable object's
// debug sections are relocated in libdwfl's own copy. libdw never sees the reader's libelf
// handle, which only the reader uses, under its lock.
class DwarfFile {
 public:
  // Never throws for odd DWARF content: an image libelf cannot take gives elf() == nullptr,
  // a debug section it cannot give libdw is named by unreadable_section().
  static std::unique_ptr<DwarfFile> open(const ElfReader& elf, const SectionBases& bases = {});
  ~DwarfFile();
  DwarfFile(const DwarfFile&) = delete;
  DwarfFile& operator=(const DwarfFile&) = delete;

  const std::string& name() const { return name_; }
  Elf* elf() const { return elf_; }
  // nullptr when the file holds no readable .debug_info.
  Dwarf* dwarf() const { return dwarf_; }
  bool is_relocatable() const { return is_rel_; }
  // True when the file has .debug_info, .zdebug_info or .eh_frame (the classic test of
  // "carries DWARF information").
  bool has_dwarf_sections() const { return has_dwarf_sections_; }
  // Why a debug section the file names cannot be read (its header claims bytes the file
  // does not hold, its compressed data does not decompress), for the first such section;
  // nullopt when every one can. libdw passes over such a section as if it were absent.
  const std::optional<std::string>& unreadable_section() const { return unreadable_; }
  // Contents of the named section as libdw sees them (decompressed, relocated); nullopt
  // when the section is absent. Bounds are those of the section.
  std::optional<std::string_view> section(const std::string& name) const;
  // Raw contents of a section of the original image (for non-debug sections).
  std::optional<std::string_view> raw_section(const std::string& name) const;
  std::string build_id() const;  // hex of NT_GNU_BUILD_ID, "" when absent
  // Whether a unit declares the source language (DW_LANG_*).
  bool has_unit_language(unsigned language) const;

  // Relocatable objects: libdwfl lays the allocated sections out at addresses of its own
  // choosing; these move an address read from the DWARF to the caller's section bases.
  // Identity for any other file.
  uint64_t translate(uint64_t address) const;
  // A half-open span keeps its length: the end of one section may be the start of the next.
  std::pair<uint64_t, uint64_t> translate_span(uint64_t lo, uint64_t hi) const;

 private:
  struct Placed {
    uint64_t layout = 0, size = 0, base = 0;
  };
  std::vector<Placed> placed_;  // by layout address
  DwarfFile() = default;
  void begin(const SectionBases& bases);
  std::string name_;
  std::shared_ptr<const ElfReader> source_;  // owner of image_ when it is the reader's bytes
  std::string bytes_;                        // owner of image_ when it is a copy
  std::string_view image_;
  std::string dwfl_bytes_;  // relocatable objects: libdwfl's image, outlives dwfl_
  Elf* elf_ = nullptr;      // our own handle on image_
  Dwfl* dwfl_ = nullptr;    // relocatable objects: owns the relocated ELF and Dwarf
  Dwarf* dwarf_ = nullptr;
  bool own_dwarf_ = false;
  bool is_rel_ = false;
  bool has_dwarf_sections_ = false;
  std::optional<std::string> unreadable_;
};

struct FileEntry {
  std::string name;  // bytes as stored
  uint64_t dir_index = 0;
  bool has_dir_index = false;
};

struct LineRow {
  uint64_t address = 0;
  uint64_t file = 1;
  uint64_t line = 1;
  uint64_t column = 0;
  bool end_sequence = false;
};

struct LineProgram {
  unsigned version = 0;
  std::vector<std::string> include_dirs;  // bytes as stored
  std::vector<FileEntry> files;
  std::vector<LineRow> rows;  // program order, end-of-sequence rows included
};

// Decodes the line program at `offset` of .debug_line. DWARF 2 to 5, 32- and 64-bit.
// `line_str` and `str` are .debug_line_str and .debug_str for version-5 string forms.
// `file`, when given, translates the addresses the program sets (relocatable objects).
// Every read is bounds-checked; malformed input throws DwarfError.
LineProgram decode_line_program(std::string_view debug_line, uint64_t offset, std::string_view line_str,
                                std::string_view str, unsigned address_size, bool little_endian = true,
                                const DwarfFile* file = nullptr);

// One unit header of .debug_info.
struct UnitHeader {
  uint64_t offset = 0;  // of the header; the unit DIE follows it at offset + header_size
  size_t header_size = 0;
  unsigned version = 0;
  unsigned address_size = 0;
};
// Where the walk over the unit headers met one it could not read, and libdw's word for it.
struct UnitHeaderError {
  uint64_t offset = 0;
  std::string message;
};
// Calls visit(header) for every unit of .debug_info in file order. A corrupt header ends the
// walk, since the units after it cannot be found; it is returned so the caller can say so.
std::optional<UnitHeaderError> for_each_unit(Dwarf* dwarf, const std::function<void(const UnitHeader&)>& visit);

// Calls visit(die, depth) for every DIE below the unit DIE `cudie`, in file order, each
// parent before its children (depth 0: the unit's own children); a visit that returns false
// skips the DIE's subtree. Linear in the number of DIEs: libdw's dwarf_siblingof walks a
// DIE's subtree again for every ancestor, which is quadratic on deep nesting. Stops at the
// end of the unit; throws DwarfError for a DIE it cannot decode.
void walk_dies(Dwarf_Die* cudie, const std::function<bool(Dwarf_Die& die, size_t depth)>& visit);

// Strict UTF-8 check (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// Attribute helpers over libdw. Each returns nullopt when the attribute is absent or unusable.
std::optional<uint64_t> attr_udata(Dwarf_Die* die, unsigned attr);
bool has_attr(Dwarf_Die* die, unsigned attr);
unsigned attr_form(Dwarf_Die* die, unsigned attr);  // 0 when absent
// The string of a string-class attribute, except the supplementary-file forms.
std::optional<std::string> attr_string(Dwarf_Die* die, unsigned attr);
bool is_alt_string_form(unsigned form);
bool is_alt_ref_form(unsigned form);

}  // namespace pellam::support::dwarf
