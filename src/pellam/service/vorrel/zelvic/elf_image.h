#pragma once
// The injector's view of an ELF file: its bytes and section headers, read with every offset
// checked against the file, and the writer that appends new sections after the input's
// bytes. Internal to zelvic.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::zelvic::detail {

struct Shdr {
  std::string name;
  uint32_t name_off = 0, type = 0;
  uint64_t flags = 0, addr = 0, offset = 0, size = 0;
  uint32_t link = 0, info = 0;
  uint64_t addralign = 0, entsize = 0;
};

struct Sym {
  std::string name;
  uint64_t value = 0, size = 0;
  uint8_t info = 0, other = 0;
  uint16_t shndx = 0;
};

// Malformed ELF input; the message names the file.
struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ElfImage {
 public:
  // Throws ImageError for a file that is not a well-formed ELF file; std::system_error when
  // it cannot be read.
  static ElfImage load(const std::string& path);

  bool is_64() const { return is64_; }
  bool little() const { return little_; }
  const std::vector<Shdr>& sections() const { return sections_; }
  const std::string& bytes() const { return data_; }
  const std::string& path() const { return path_; }

  // First section of that name, skipping nameless ones; -1 when there is none.
  int index_of(const std::string& name) const;
  // The section's bytes; ImageError when they lie outside the file. NOBITS: empty.
  std::string_view content(const Shdr& s) const;
  // The symbols of a symbol-table section, names from its linked string table (a name
  // outside that table reads as "").
  std::vector<Sym> symbols(const Shdr& symtab) const;

  // A copy of the file with ".strtab" and ".symtab" (exactly the given symbols, in order)
  // added, as bytes. `first_global` becomes the table's sh_info.
  std::string with_symtab(const std::vector<Sym>& syms, uint32_t first_global) const;

 private:
  uint64_t u(size_t off, size_t width) const;  // bounds-checked, in the file's byte order
  std::string path_;
  std::string data_;
  bool is64_ = false, little_ = true;
  uint32_t shstrndx_ = 0;  // 0: no usable section name table
  std::vector<Shdr> sections_;
};

}  // namespace pellam::zelvic::detail
