/*
 * Loads an ELF file into memory, decodes its section headers and symbols, and builds a copy with a
 * symbol table added. load fills the byte order and class first, because the bounds-checked reader
 * u and the field offsets depend on them. content and symbols then work from the stored bytes and
 * headers. with_symtab leaves the image unchanged: it appends names, strings, symbols and a new
 * header table to a copy through Out, then patches the ELF header to point at them.
 */
#include "pellam/service/vorrel/zelvic/elf_image.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "pellam/service/vorrel/support/text_input.h"

namespace pellam::zelvic::detail {
namespace {

constexpr uint32_t SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_NOBITS = 8;
constexpr uint16_t SHN_LORESERVE = 0xff00, SHN_XINDEX = 0xffff;

// Writes integers in the target's byte order. It holds a reference to the caller's string, so its
// appends and the caller's own += land in the same buffer in call order.
class Out {
 public:
  Out(std::string& buf, bool little) : buf_(buf), little_(little) {}
  void put(uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) {
      // The shift picks which byte of v goes out next: put(0x1234, 2) gives 34 12 when
      // little-endian and 12 34 when big-endian.
      size_t shift = little_ ? i : width - 1 - i;
      buf_.push_back(static_cast<char>((v >> (8 * shift)) & 0xff));
    }
  }
  // Overwrites in place instead of appending, so off + width must already lie inside the buffer.
  void set(size_t off, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) {
      size_t shift = little_ ? i : width - 1 - i;
      buf_[off + i] = static_cast<char>((v >> (8 * shift)) & 0xff);
    }
  }
  // Pads by total buffer length, which equals the file offset because the buffer starts at the
  // file's first byte. The alignment must not be zero.
  void align(size_t a) {
    while (buf_.size() % a) buf_.push_back('\0');
  }

 private:
  std::string& buf_;
  bool little_;
};

}  // namespace

uint64_t ElfImage::u(size_t off, size_t width) const {
  // Comparing width with the remaining bytes, after off is known to be in range, avoids computing
  // off + width, which could wrap for a huge offset taken from the file.
  if (off > data_.size() || width > data_.size() - off)
    throw ImageError(path_ + ": read of " + std::to_string(width) + " bytes at offset " + std::to_string(off) +
                     " is outside the file");
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    // Going through unsigned char keeps a byte such as 0xff from being sign-extended over the
    // higher bytes of the result.
    uint64_t b = static_cast<unsigned char>(data_[off + i]);
    v |= b << (8 * (little_ ? i : width - 1 - i));
  }
  return v;
}

ElfImage ElfImage::load(const std::string& path) {
  ElfImage img;
  img.path_ = path;
  {
    // A FIFO nobody writes would keep the read waiting: refused, as every input is, first.
    support::require_input(path);
    std::ifstream in(path, std::ios::binary);
    // The stream need not set errno, so a zero value falls back to ENOENT and the exception still
    // carries a real error code.
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path);
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), path);
    img.data_ = std::move(buf).str();
  }
  const std::string& d = img.data_;
  // The size test comes first so that the class and byte-order bytes at 4 and 5 can be indexed
  // directly below.
  if (d.size() < 16 || d.compare(0, 4,
                                 "\x7f"
                                 "ELF") != 0)
    throw ImageError(path + ": not an ELF file");
  if (d[4] != 1 && d[4] != 2) throw ImageError(path + ": unknown ELF class");
  if (d[5] != 1 && d[5] != 2) throw ImageError(path + ": unknown ELF byte order");
  // Both flags must be set before the first call to u or field: one selects the header offsets,
  // the other the byte order.
  img.is64_ = d[4] == 2;
  img.little_ = d[5] == 1;
  const bool w = img.is64_;
  uint64_t shoff = img.u(w ? 0x28 : 0x20, w ? 8 : 4);
  uint64_t shentsize = img.u(w ? 0x3a : 0x2e, 2);
  uint64_t shnum = img.u(w ? 0x3c : 0x30, 2);
  uint64_t shstrndx = img.u(w ? 0x3e : 0x32, 2);
  if (shoff == 0) return img;  // no section header table
  if (shentsize != (w ? 64u : 40u)) throw ImageError(path + ": unexpected section header size");
  // Reads one header field by class: b + 0x0c in 4 bytes for a 32-bit address, b + 0x10 in 8 bytes
  // for a 64-bit one.
  auto field = [&](uint64_t base, size_t off32, size_t off64, size_t w32, size_t w64) {
    return img.u(base + (w ? off64 : off32), w ? w64 : w32);
  };
  // Counts that do not fit the header live in section 0.
  if (shnum == 0) shnum = field(shoff, 0x14, 0x20, 4, 8);
  if (shstrndx == SHN_XINDEX) shstrndx = field(shoff, 0x18, 0x28, 4, 4);
  // Dividing the space left avoids overflow in shnum * shentsize, and the min stops the
  // subtraction from wrapping when shoff is past the end. With 1000 bytes, shoff 800 and 64-byte
  // entries, 200 / 64 allows 3 headers.
  if (shnum > (d.size() - std::min<uint64_t>(shoff, d.size())) / shentsize)
    throw ImageError(path + ": section header table lies outside the file");
  for (uint64_t i = 0; i < shnum; ++i) {
    uint64_t b = shoff + i * shentsize;
    Shdr s;
    s.name_off = static_cast<uint32_t>(img.u(b, 4));
    s.type = static_cast<uint32_t>(img.u(b + 4, 4));
    s.flags = field(b, 8, 8, 4, 8);
    s.addr = field(b, 0x0c, 0x10, 4, 8);
    s.offset = field(b, 0x10, 0x18, 4, 8);
    s.size = field(b, 0x14, 0x20, 4, 8);
    s.link = static_cast<uint32_t>(field(b, 0x18, 0x28, 4, 4));
    s.info = static_cast<uint32_t>(field(b, 0x1c, 0x2c, 4, 4));
    s.addralign = field(b, 0x20, 0x30, 4, 8);
    s.entsize = field(b, 0x24, 0x38, 4, 8);
    img.sections_.push_back(s);
  }
  // Names can be resolved only once all headers are read, since the name table may come anywhere
  // among them. If the index is out of range or not a string table, shstrndx_ stays 0 and names
  // stay empty.
  if (shstrndx < img.sections_.size() && img.sections_[shstrndx].type == SHT_STRTAB) {
    img.shstrndx_ = static_cast<uint32_t>(shstrndx);
    std::string_view names = img.content(img.sections_[shstrndx]);
    for (auto& s : img.sections_) {
      if (s.name_off >= names.size()) continue;
      std::string_view rest = names.substr(s.name_off);
      s.name = std::string(rest.substr(0, rest.find('\0')));
    }
  }
  return img;
}

int ElfImage::index_of(const std::string& name) const {
  for (size_t i = 0; i < sections_.size(); ++i)
    if (!sections_[i].name.empty() && sections_[i].name == name) return static_cast<int>(i);
  return -1;
}

// The view points into data_, so it must not outlive the image.
std::string_view ElfImage::content(const Shdr& s) const {
  if (s.type == SHT_NOBITS) return {};
  if (s.offset > data_.size() || s.size > data_.size() - s.offset)
    throw ImageError(path_ + ": contents of section " + s.name + " lie outside the file");
  return std::string_view(data_).substr(s.offset, s.size);
}

std::vector<Sym> ElfImage::symbols(const Shdr& symtab) const {
  // The record size follows from the class, not from the section's own entsize. A trailing partial
  // record is ignored: 50 bytes in a 64-bit file yield two symbols.
  const size_t entsize = is64_ ? 24 : 16;
  std::string_view raw = content(symtab);
  std::string_view names;
  // A link past the last section leaves the string table empty, so symbols get empty names instead
  // of an error.
  if (symtab.link < sections_.size()) names = content(sections_[symtab.link]);
  std::vector<Sym> out;
  out.reserve(raw.size() / entsize);
  for (size_t off = symtab.offset; off + entsize <= symtab.offset + raw.size(); off += entsize) {
    Sym s;
    uint32_t name_off = static_cast<uint32_t>(u(off, 4));
    // The two classes order the fields differently, not just by width: 64-bit records put info,
    // other and shndx before value and size.
    if (is64_) {
      s.info = static_cast<uint8_t>(u(off + 4, 1));
      s.other = static_cast<uint8_t>(u(off + 5, 1));
      s.shndx = static_cast<uint16_t>(u(off + 6, 2));
      s.value = u(off + 8, 8);
      s.size = u(off + 16, 8);
    } else {
      s.value = u(off + 4, 4);
      s.size = u(off + 8, 4);
      s.info = static_cast<uint8_t>(u(off + 12, 1));
      s.other = static_cast<uint8_t>(u(off + 13, 1));
      s.shndx = static_cast<uint16_t>(u(off + 14, 2));
    }
    if (name_off < names.size()) {
      std::string_view rest = names.substr(name_off);
      s.name = std::string(rest.substr(0, rest.find('\0')));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// The result is the input's bytes, then section names, symbol strings, symbol records and the new
// section header table. The old header table stays in place but is no longer referenced.
std::string ElfImage::with_symtab(const std::vector<Sym>& syms, uint32_t first_global) const {
  const bool w = is64_;
  const size_t word = w ? 8 : 4;
  std::string out = data_;
  Out o(out, little_);
  std::vector<Shdr> shdrs = sections_;
  if (shdrs.empty()) shdrs.push_back(Shdr{});  // the null section every table starts with

  // Section names: the input's table copied after its bytes with the new names added, so
  // that no input byte moves. Without a usable table a new one is made.
  std::string names;
  uint32_t shstrndx = shstrndx_;
  if (shstrndx != 0) {
    names = std::string(content(shdrs[shstrndx]));
    // Without a closing zero byte, the first added name would run on from the last existing one.
    if (names.empty() || names.back() != '\0') names.push_back('\0');
  } else {
    names.push_back('\0');
    Shdr s;
    s.type = SHT_STRTAB;
    s.addralign = 1;
    s.name = ".shstrtab";
    shstrndx = static_cast<uint32_t>(shdrs.size());
    shdrs.push_back(s);
  }
  // The offset is taken before the name is appended. Every add_name call must happen before names
  // is copied into the output, or the header would point past the written table.
  auto add_name = [&](Shdr& s) {
    s.name_off = static_cast<uint32_t>(names.size());
    names += s.name;
    names.push_back('\0');
  };
  if (shstrndx_ == 0) add_name(shdrs[shstrndx]);

  // The string table: one zero byte, then every name; equal names share one entry.
  std::string strtab(1, '\0');
  std::vector<uint32_t> name_offs;
  name_offs.reserve(syms.size());
  {
    // The keys are views of the names in syms, which stay untouched while this map lives.
    std::unordered_map<std::string_view, uint32_t> seen;
    seen.reserve(syms.size());
    for (const Sym& s : syms) {
      if (s.name.empty()) {
        name_offs.push_back(0);
        continue;
      }
      // For names a, b, a the table becomes zero, a, zero, b, zero and the offsets are 1, 3, 1.
      auto [it, fresh] = seen.emplace(s.name, static_cast<uint32_t>(strtab.size()));
      if (fresh) {
        strtab += s.name;
        strtab.push_back('\0');
      }
      name_offs.push_back(it->second);
    }
  }

  Shdr str;
  str.name = ".strtab";
  str.type = SHT_STRTAB;
  str.addralign = 1;
  add_name(str);
  Shdr sym;
  sym.name = ".symtab";
  sym.type = SHT_SYMTAB;
  sym.addralign = word;
  sym.entsize = w ? 24 : 16;
  sym.info = first_global;
  add_name(sym);

  o.align(8);
  // Only this header's offset and size change; the section keeps its index, so other references to
  // it still hold.
  shdrs[shstrndx].offset = out.size();
  shdrs[shstrndx].size = names.size();
  out += names;
  str.offset = out.size();
  str.size = strtab.size();
  out += strtab;
  o.align(word);
  sym.offset = out.size();
  for (size_t i = 0; i < syms.size(); ++i) {
    const Sym& s = syms[i];
    o.put(name_offs[i], 4);
    if (w) {
      o.put(s.info, 1);
      o.put(s.other, 1);
      o.put(s.shndx, 2);
      o.put(s.value, 8);
      o.put(s.size, 8);
    } else {
      o.put(s.value & 0xffffffffu, 4);
      o.put(s.size & 0xffffffffu, 4);
      o.put(s.info, 1);
      o.put(s.other, 1);
      o.put(s.shndx, 2);
    }
  }
  sym.size = out.size() - sym.offset;
  // With 10 sections so far, .strtab becomes 10 and .symtab 11, and the link is 10. Swapping the
  // two pushes below would break it.
  sym.link = static_cast<uint32_t>(shdrs.size());  // the new string table, added next
  shdrs.push_back(str);
  shdrs.push_back(sym);

  o.align(word);
  const uint64_t shoff = out.size();
  const uint64_t shnum = shdrs.size();
  // Counts past the header's range go to section 0, as the ELF standard says.
  if (shnum >= SHN_LORESERVE) shdrs[0].size = shnum;
  if (shstrndx >= SHN_LORESERVE) shdrs[0].link = shstrndx;
  for (const Shdr& s : shdrs) {
    o.put(s.name_off, 4);
    o.put(s.type, 4);
    o.put(s.flags, word);
    o.put(s.addr, word);
    o.put(s.offset, word);
    o.put(s.size, word);
    o.put(s.link, 4);
    o.put(s.info, 4);
    o.put(s.addralign, word);
    o.put(s.entsize, word);
  }
  // The header is patched last because the table's offset and count are known only now. A count of
  // 0 or an index of SHN_XINDEX tells readers, load included, to look in section 0.
  o.set(w ? 0x28 : 0x20, shoff, word);
  o.set(w ? 0x3a : 0x2e, w ? 64 : 40, 2);
  o.set(w ? 0x3c : 0x30, shnum >= SHN_LORESERVE ? 0 : shnum, 2);
  o.set(w ? 0x3e : 0x32, shstrndx >= SHN_LORESERVE ? SHN_XINDEX : shstrndx, 2);
  return out;
}

}  // namespace pellam::zelvic::detail
