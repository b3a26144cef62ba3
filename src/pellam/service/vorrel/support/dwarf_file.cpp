#include "pellam/service/vorrel/support/dwarf_file.h"

#include <dwarf.h>
#include <gelf.h>

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "pellam/service/vorrel/support/byte_cursor.h"

namespace pellam::support::dwarf {

uint64_t SectionBases::base_of(uint64_t index, const std::string& name) const {
  if (auto it = by_index.find(index); it != by_index.end()) return it->second;
  if (auto it = by_name.find(name); it != by_name.end()) return it->second;
  return 0;
}

namespace {

int no_debuginfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word, char**) {
  return -1;  // the debug information is in the object itself; never search for it
}

// Sections libdwfl has not placed stay where the file puts them (0 in an object file); the
// placement is undone by DwarfFile::translate.
int keep_section_address(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, GElf_Word, const GElf_Shdr* shdr,
                         Dwarf_Addr* addr) {
  *addr = shdr->sh_addr;
  return 0;
}

const Dwfl_Callbacks kOfflineCallbacks = {nullptr, no_debuginfo, keep_section_address, nullptr};

struct SectionView {
  size_t index;
  std::string name;
  GElf_Shdr shdr;
  Elf_Scn* scn;
};

std::vector<SectionView> list_sections(Elf* elf) {
  std::vector<SectionView> out;
  if (!elf) return out;
  size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf, &shstrndx) != 0) return out;
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr shdr;
    if (!gelf_getshdr(scn, &shdr)) continue;
    const char* n = elf_strptr(elf, shstrndx, shdr.sh_name);
    out.push_back({elf_ndxscn(scn), n ? n : "", shdr, scn});
  }
  return out;
}

std::optional<std::string_view> section_data(Elf* elf, const std::string& name) {
  for (const auto& s : list_sections(elf)) {
    if (s.name != name) continue;
    if (s.shdr.sh_type == SHT_NOBITS) return std::string_view{};
    Elf_Data* d = elf_getdata(s.scn, nullptr);
    if (!d || !d->d_buf) return std::string_view{};
    return std::string_view(static_cast<const char*>(d->d_buf), d->d_size);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// libelf rewrites a section's header in place when it decompresses the section for libdw.
// A relocatable object's debug sections are read through libdwfl's own copy instead.
bool decompresses_in_place(const ElfReader& elf) {
  if (elf.type() == ET_REL) return false;
  for (const auto& s : elf.sections())
    if ((s.flags & SHF_COMPRESSED) || s.name.rfind(".zdebug", 0) == 0) return true;
  return false;
}

}  // namespace

namespace {

bool is_debug_section(const ElfSection& s) { return s.name.starts_with(".debug_") || s.name.starts_with(".zdebug_"); }

// ELFCOMPRESS_ZSTD: the elf.h of Debian 12 predates it, and so does its libelf, which leaves
// such a section compressed, where libdw passes over it.
constexpr uint64_t kCompressZstd = 2;

std::string section_words(const ElfSection& s) { return "section " + std::to_string(s.index) + " (" + s.name + ")"; }

// The contents of a zstd-compressed section (`data`, its Elf_Chdr first) holding `size`
// bytes. The output grows with what the frames give, never to a size the header merely
// claims; throws DwarfError for data that does not decompress to exactly `size` bytes.
std::string zstd_contents(std::string_view data, uint64_t size) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) throw std::bad_alloc();
  std::string out;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t last = 1;
  while (out.size() <= size) {
    const size_t chunk = ZSTD_DStreamOutSize();
    const size_t had = out.size();
    out.resize(had + chunk);
    ZSTD_outBuffer o{out.data() + had, chunk, 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    out.resize(had + o.pos);
    if (ZSTD_isError(last)) throw DwarfError(std::string("zstd data does not decompress: ") + ZSTD_getErrorName(last));
    if (in.pos == in.size && o.pos < chunk) break;  // all read, nothing left to flush
  }
  if (last != 0) throw DwarfError("zstd data ends inside a frame");
  if (out.size() != size)
    throw DwarfError("zstd data decompresses to " + std::to_string(out.size()) + " bytes, not the " +
                     std::to_string(size) + " its header gives");
  return out;
}

// The image with each zstd-compressed debug section's contents decompressed, appended to
// the file and its section header pointed at them, as an uncompressed section; nullopt when
// the file has none. A section that cannot be decompressed stays as it is, and the first
// one's reason goes to `unreadable`.
std::optional<std::string> zstd_expanded(const ElfReader& elf, std::optional<std::string>& unreadable) {
  const bool w = elf.is_64(), le = elf.is_little_endian();
  const std::string_view file = elf.bytes();
  // Where the section headers lie (e_shoff, e_shentsize), which the reader has checked.
  ByteCursor h(file, le);
  h.skip(w ? 0x28 : 0x20);
  const uint64_t shoff = h.uint(w ? 8 : 4);
  h.skip(w ? 0x3a - 0x30 : 0x2e - 0x24);
  const uint64_t entsize = h.uint(2);
  std::optional<std::string> image;
  for (const auto& s : elf.sections()) {
    if (!(s.flags & SHF_COMPRESSED) || s.type == SHT_NOBITS || !is_debug_section(s)) continue;
    std::string_view data;
    try {
      data = elf.section_data(s);
    } catch (const ElfError&) {
      continue;  // named by the bounds check
    }
    ByteCursor c(data, le);
    const uint64_t type = c.uint(4);
    if (w) c.uint(4);  // ch_reserved
    const uint64_t size = c.uint(w ? 8 : 4), align = c.uint(w ? 8 : 4);
    if (!c.ok() || type != kCompressZstd) continue;
    std::string contents;
    try {
      contents = zstd_contents(data.substr(c.pos()), size);
    } catch (const DwarfError& e) {
      if (!unreadable) unreadable = elf.path() + ": " + section_words(s) + ": " + e.what();
      continue;
    }
    if (!image) image = std::string(file);
    const uint64_t step = align > 1 && align <= 4096 ? align : 1;
    image->resize((image->size() + step - 1) / step * step, '\0');
    const uint64_t offset = image->size();
    if (!w && offset + contents.size() > UINT32_MAX) {
      if (!unreadable) unreadable = elf.path() + ": " + section_words(s) + ": decompressed, it lies past 4 GiB";
      continue;
    }
    image->append(contents);
    // The section's header: flags, offset and size, and the alignment its data asks for.
    const uint64_t at = shoff + s.index * entsize;
    auto put = [&](uint64_t pos, size_t n, uint64_t v) {
      for (size_t i = 0; i < n; ++i)
        (*image)[at + pos + (le ? i : n - 1 - i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put(8, w ? 8 : 4, s.flags & ~uint64_t{SHF_COMPRESSED});
    put(w ? 24 : 16, w ? 8 : 4, offset);
    put(w ? 32 : 20, w ? 8 : 4, contents.size());
    put(w ? 48 : 32, w ? 8 : 4, step);
  }
  return image;
}

}  // namespace

std::unique_ptr<DwarfFile> DwarfFile::open(const ElfReader& elf, const SectionBases& bases) {
  static const bool init = (elf_version(EV_CURRENT), true);
  (void)init;
  std::unique_ptr<DwarfFile> f(new DwarfFile);
  f->name_ = elf.path();
  for (const auto& s : elf.sections()) {
    if (!is_debug_section(s)) continue;
    try {
      (void)elf.section_data(s);
    } catch (const ElfError& e) {
      f->unreadable_ = e.what();
      break;
    }
  }
  if (auto expanded = zstd_expanded(elf, f->unreadable_)) {
    f->bytes_ = std::move(*expanded);
    f->image_ = f->bytes_;
  } else if (decompresses_in_place(elf)) {
    f->bytes_ = std::string(elf.bytes());
    f->image_ = f->bytes_;
  } else {
    // The reader's own bytes, kept alive here.
    f->source_ = elf.shared_from_this();
    f->image_ = f->source_->bytes();
  }
  f->begin(bases);
  return f;
}

void DwarfFile::begin(const SectionBases& bases) {
  DwarfFile* f = this;
  // libelf takes a mutable pointer; it writes only where decompresses_in_place says.
  f->elf_ = elf_memory(const_cast<char*>(f->image_.data()), f->image_.size());
  if (!f->elf_) return;
  if (elf_kind(f->elf_) != ELF_K_ELF) {
    elf_end(f->elf_);
    f->elf_ = nullptr;
    return;
  }
  GElf_Ehdr ehdr;
  if (!gelf_getehdr(f->elf_, &ehdr)) {
    elf_end(f->elf_);
    f->elf_ = nullptr;
    return;
  }
  f->is_rel_ = ehdr.e_type == ET_REL;
  bool has_info = false;
  for (const auto& s : list_sections(f->elf_)) {
    if (s.name == ".debug_info" || s.name == ".zdebug_info") has_info = true;
    if (s.name == ".eh_frame") f->has_dwarf_sections_ = true;
  }
  f->has_dwarf_sections_ = f->has_dwarf_sections_ || has_info;
  if (!has_info) return;

  if (f->is_rel_) {
    // libdwfl applies the relocations of the debug sections; it works on its own copy.
    f->dwfl_ = dwfl_begin(&kOfflineCallbacks);
    if (!f->dwfl_) return;
    // libdwfl relocates this copy in place and reads it until dwfl_end, but never frees it.
    f->dwfl_bytes_ = std::string(f->image_);
    Dwfl_Module* mod = dwfl_report_offline_memory(f->dwfl_, f->name_.c_str(), f->name_.c_str(), f->dwfl_bytes_.data(),
                                                  f->dwfl_bytes_.size());
    if (!mod) return;
    dwfl_report_end(f->dwfl_, nullptr, nullptr);
    Dwarf_Addr bias = 0;
    f->dwarf_ = dwfl_module_getdwarf(mod, &bias);
    GElf_Addr ebias = 0;
    Elf* laid = dwfl_module_getelf(mod, &ebias);
    for (const auto& s : list_sections(laid)) {
      if (!(s.shdr.sh_flags & SHF_ALLOC)) continue;
      f->placed_.push_back({s.shdr.sh_addr + bias, s.shdr.sh_size, bases.base_of(s.index, s.name)});
    }
    std::stable_sort(f->placed_.begin(), f->placed_.end(),
                     [](const Placed& a, const Placed& b) { return a.layout < b.layout; });
  } else {
    f->dwarf_ = dwarf_begin_elf(f->elf_, DWARF_C_READ, nullptr);
    f->own_dwarf_ = f->dwarf_ != nullptr;
  }
  return;
}

DwarfFile::~DwarfFile() {
  if (own_dwarf_ && dwarf_) dwarf_end(dwarf_);
  if (dwfl_) dwfl_end(dwfl_);
  if (elf_) elf_end(elf_);
}

std::optional<std::string_view> DwarfFile::section(const std::string& name) const {
  Elf* e = dwarf_ ? dwarf_getelf(dwarf_) : elf_;
  return section_data(e ? e : elf_, name);
}

std::optional<std::string_view> DwarfFile::raw_section(const std::string& name) const {
  return section_data(elf_, name);
}

std::string DwarfFile::build_id() const {
  if (!elf_) return "";
  const void* bits = nullptr;
  ssize_t n = dwelf_elf_gnu_build_id(elf_, &bits);
  if (n <= 0 || !bits) return "";
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<const unsigned char*>(bits)[i];
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool DwarfFile::has_unit_language(unsigned language) const {
  if (!dwarf_) return false;
  bool found = false;
  for_each_unit(dwarf_, [&](const UnitHeader& unit) {
    Dwarf_Die die;
    Dwarf_Attribute attr;
    Dwarf_Word lang = 0;
    if (!found && dwarf_offdie(dwarf_, unit.offset + unit.header_size, &die) &&
        dwarf_attr(&die, DW_AT_language, &attr) && dwarf_formudata(&attr, &lang) == 0 && lang == language)
      found = true;
  });
  return found;
}

uint64_t DwarfFile::translate(uint64_t address) const {
  if (placed_.empty()) return address;
  const Placed* hit = nullptr;
  for (const auto& p : placed_) {  // few sections; prefer one that holds bytes at the address
    if (p.layout <= address && address < p.layout + p.size) {
      hit = &p;
      break;
    }
  }
  if (!hit) {
    for (const auto& p : placed_)
      if (p.layout == address) {
        hit = &p;
        break;
      }
  }
  if (!hit) return address;
  return address - hit->layout + hit->base;
}

std::pair<uint64_t, uint64_t> DwarfFile::translate_span(uint64_t lo, uint64_t hi) const {
  uint64_t t = translate(lo);
  return {t, t + (hi - lo)};
}

// ---------------------------------------------------------------------------------------
// Line programs

namespace {

// The line program's reader: the kit's cursor, stopping at the first fault with the line
// program's own words for it.
class Cursor {
 public:
  Cursor(std::string_view data, size_t pos, size_t end, bool le) : c_(data, pos, end, le) {}
  size_t pos() const { return c_.pos(); }
  bool done() const { return c_.done(); }
  size_t left() const { return c_.left(); }
  void need(size_t n) const {
    if (n > c_.left()) throw DwarfError("line program runs past its end at offset " + std::to_string(c_.pos()));
  }
  uint64_t uint(size_t n) {
    if (n > 8)
      throw DwarfError("value of " + std::to_string(n) + " bytes in line program at offset " +
                       std::to_string(c_.pos()));
    return checked(c_.uint(n));
  }
  uint8_t u8() { return static_cast<uint8_t>(uint(1)); }
  int8_t s8() { return static_cast<int8_t>(uint(1)); }
  uint64_t uleb() { return checked(c_.uleb()); }
  int64_t sleb() { return checked(c_.sleb()); }
  std::string cstr() { return std::string(checked(c_.cstr())); }
  void skip(uint64_t n) {
    c_.skip(n);
    check();
  }
  void seek(size_t p) {
    if (p > c_.end()) throw DwarfError("line program header runs past its unit");
    c_.seek(p);
  }

 private:
  template <typename T>
  T checked(T v) const {
    check();
    return v;
  }
  void check() const {
    if (c_.ok()) return;
    if (c_.error() == support::ByteCursor::Error::Unterminated) throw DwarfError("unterminated string in line program");
    throw DwarfError("line program runs past its end at offset " + std::to_string(c_.error_offset()));
  }
  support::ByteCursor c_;
};

std::string string_at(std::string_view section, uint64_t offset, const char* what) {
  if (offset >= section.size()) throw DwarfError(std::string("string offset outside ") + what);
  size_t z = section.find('\0', offset);
  if (z == std::string_view::npos) throw DwarfError(std::string("unterminated string in ") + what);
  return std::string(section.substr(offset, z - offset));
}

// Reads one value of a version-5 entry format; strings come back in *s, numbers in *n.
void read_form(Cursor& c, uint64_t form, unsigned offset_size, unsigned address_size, std::string_view line_str,
               std::string_view str, std::string* s, uint64_t* n, bool* is_string) {
  *is_string = false;
  switch (form) {
    case DW_FORM_string:
      *s = c.cstr();
      *is_string = true;
      return;
    case DW_FORM_line_strp:
      *s = string_at(line_str, c.uint(offset_size), ".debug_line_str");
      *is_string = true;
      return;
    case DW_FORM_strp:
      *s = string_at(str, c.uint(offset_size), ".debug_str");
      *is_string = true;
      return;
    case DW_FORM_udata:
      *n = c.uleb();
      return;
    case DW_FORM_sdata:
      *n = static_cast<uint64_t>(c.sleb());
      return;
    case DW_FORM_data1:
      *n = c.uint(1);
      return;
    case DW_FORM_data2:
      *n = c.uint(2);
      return;
    case DW_FORM_data4:
      *n = c.uint(4);
      return;
    case DW_FORM_data8:
      *n = c.uint(8);
      return;
    case DW_FORM_data16:
      c.skip(16);
      *n = 0;
      return;
    case DW_FORM_block:
      c.skip(c.uleb());
      *n = 0;
      return;
    case DW_FORM_block1:
      c.skip(c.uint(1));
      *n = 0;
      return;
    case DW_FORM_block2:
      c.skip(c.uint(2));
      *n = 0;
      return;
    case DW_FORM_block4:
      c.skip(c.uint(4));
      *n = 0;
      return;
    case DW_FORM_flag:
      *n = c.uint(1);
      return;
    case DW_FORM_sec_offset:
      *n = c.uint(offset_size);
      return;
    case DW_FORM_addr:
      *n = c.uint(address_size);
      return;
    default:
      throw DwarfError("unsupported form " + std::to_string(form) + " in line table header");
  }
}

// What a line program's header fixes for the program that follows it.
struct LineProgramShape {
  size_t unit_end = 0;       // end of the unit in .debug_line
  size_t program_start = 0;  // where the opcodes start
  unsigned offset_size = 4;
  unsigned address_size = 0;
  unsigned min_inst = 1;  // minimum instruction length
  unsigned max_ops = 1;   // operations per instruction (VLIW)
  int line_base = 0;
  unsigned line_range = 1;
  unsigned opcode_base = 0;
  std::vector<uint8_t> std_lengths;  // operand counts of standard opcodes 1 .. opcode_base - 1
};

// The unit length, 32- or 64-bit; returns a cursor over the rest of the unit.
Cursor open_line_unit(std::string_view sec, uint64_t offset, bool le, LineProgramShape& shape) {
  if (offset >= sec.size()) throw DwarfError("line program offset outside .debug_line");
  Cursor c(sec, offset, sec.size(), le);
  uint64_t unit_length = c.uint(4);
  if (unit_length == 0xffffffffu) {
    unit_length = c.uint(8);
    shape.offset_size = 8;
  } else if (unit_length >= 0xfffffff0u) {
    throw DwarfError("reserved unit length in line program");
  }
  c.need(unit_length);
  shape.unit_end = c.pos() + unit_length;
  return Cursor(sec, c.pos(), shape.unit_end, le);
}

// The header's fixed fields, up to the directory and file tables.
void read_line_header_fields(Cursor& h, unsigned address_size, LineProgram& lp, LineProgramShape& shape) {
  lp.version = static_cast<unsigned>(h.uint(2));
  if (lp.version < 2 || lp.version > 5)
    throw DwarfError("unsupported line table version " + std::to_string(lp.version));
  if (lp.version >= 5) {
    address_size = h.u8();
    h.u8();  // segment selector size
  }
  if (address_size != 1 && address_size != 2 && address_size != 4 && address_size != 8)
    throw DwarfError("unsupported address size " + std::to_string(address_size) + " in line program");
  shape.address_size = address_size;
  uint64_t header_length = h.uint(shape.offset_size);
  h.need(header_length);
  shape.program_start = h.pos() + header_length;
  shape.min_inst = h.u8();
  if (lp.version >= 4) shape.max_ops = h.u8();
  if (shape.max_ops == 0) throw DwarfError("line table with zero operations per instruction");
  h.u8();  // default_is_stmt: no row reports it
  shape.line_base = h.s8();
  shape.line_range = h.u8();
  shape.opcode_base = h.u8();
  if (shape.line_range == 0) throw DwarfError("line table with zero line range");
  shape.std_lengths.resize(shape.opcode_base ? shape.opcode_base - 1 : 0);
  for (auto& l : shape.std_lengths) l = h.u8();
}

// Versions 2-4: include directories, then files, each list ended by an empty name.
void read_v4_file_tables(Cursor& h, LineProgram& lp) {
  while (true) {
    std::string d = h.cstr();
    if (d.empty()) break;
    lp.include_dirs.push_back(std::move(d));
  }
  while (true) {
    std::string n = h.cstr();
    if (n.empty()) break;
    FileEntry fe;
    fe.name = std::move(n);
    fe.dir_index = h.uleb();
    fe.has_dir_index = true;
    h.uleb();  // modification time
    h.uleb();  // length
    lp.files.push_back(std::move(fe));
  }
}

// Version 5: the directory or the file table, each entry in the table's own format.
void read_v5_entries(Cursor& h, const LineProgramShape& shape, std::string_view line_str, std::string_view str,
                     bool dirs, LineProgram& lp) {
  unsigned nfmt = h.u8();
  std::vector<std::pair<uint64_t, uint64_t>> fmt(nfmt);
  for (auto& f : fmt) {
    f.first = h.uleb();
    f.second = h.uleb();
  }
  uint64_t count = h.uleb();
  // Every entry takes at least a byte, so a larger count is a damaged header (and an
  // empty format must not spin through billions of entries that read nothing).
  if (count > h.left())
    throw DwarfError("line table header lists " + std::to_string(count) + (dirs ? " directories" : " files") + " in " +
                     std::to_string(h.left()) + " bytes");
  for (uint64_t i = 0; i < count; ++i) {
    FileEntry fe;
    for (const auto& [type, form] : fmt) {
      std::string s;
      uint64_t n = 0;
      bool is_string = false;
      read_form(h, form, shape.offset_size, shape.address_size, line_str, str, &s, &n, &is_string);
      if (type == DW_LNCT_path && is_string) fe.name = std::move(s);
      if (type == DW_LNCT_directory_index && !is_string) {
        fe.dir_index = n;
        fe.has_dir_index = true;
      }
    }
    if (dirs)
      lp.include_dirs.push_back(std::move(fe.name));
    else
      lp.files.push_back(std::move(fe));
  }
}

// The line-number state machine: its registers and the opcodes that move them. Rows go to
// `rows` in program order.
class LineStateMachine {
 public:
  LineStateMachine(const LineProgramShape& shape, const DwarfFile* file, std::vector<LineRow>& rows)
      : shape_(shape), file_(file), rows_(rows) {}

  void run(Cursor& p) {
    while (!p.done()) {
      uint8_t op = p.u8();
      if (op >= shape_.opcode_base)
        special(op);
      else if (op == 0)
        extended(p);
      else
        standard(op, p);
    }
  }

 private:
  void reset() {
    row_ = LineRow{};
    op_index_ = 0;
  }
  void advance(uint64_t adv) {
    if (shape_.max_ops == 1) {
      row_.address += static_cast<uint64_t>(shape_.min_inst) * adv;
    } else {
      row_.address += static_cast<uint64_t>(shape_.min_inst) * ((op_index_ + adv) / shape_.max_ops);
      op_index_ = (op_index_ + adv) % shape_.max_ops;
    }
  }

  // One opcode advances the address and the line and adds a row.
  void special(uint8_t op) {
    unsigned adj = op - shape_.opcode_base;
    advance(adj / shape_.line_range);
    row_.line += static_cast<int64_t>(shape_.line_base + static_cast<int>(adj % shape_.line_range));
    rows_.push_back(row_);
  }

  // A length-prefixed opcode; those not named here are skipped whole.
  void extended(Cursor& p) {
    uint64_t len = p.uleb();
    if (len == 0) return;
    p.need(len);
    size_t next = p.pos() + len;
    uint8_t sub = p.u8();
    if (sub == DW_LNE_end_sequence) {
      row_.end_sequence = true;
      rows_.push_back(row_);
      reset();
    } else if (sub == DW_LNE_set_address) {
      size_t n = len - 1;
      if (n == 0 || n > 8) throw DwarfError("bad operand size of DW_LNE_set_address");
      uint64_t a = p.uint(n);
      row_.address = file_ ? file_->translate(a) : a;
      op_index_ = 0;
    }
    p.seek(next);
  }

  void standard(uint8_t op, Cursor& p) {
    switch (op) {
      case DW_LNS_copy:
        rows_.push_back(row_);
        break;
      case DW_LNS_advance_pc:
        advance(p.uleb());
        break;
      case DW_LNS_advance_line:
        row_.line += p.sleb();
        break;
      case DW_LNS_set_file:
        row_.file = p.uleb();
        break;
      case DW_LNS_set_column:
        row_.column = p.uleb();
        break;
      case DW_LNS_negate_stmt:
      case DW_LNS_set_basic_block:
      case DW_LNS_set_prologue_end:
      case DW_LNS_set_epilogue_begin:
        break;  // flags no row reports
      case DW_LNS_const_add_pc:
        advance((255u - shape_.opcode_base) / shape_.line_range);
        break;
      case DW_LNS_fixed_advance_pc:
        row_.address += p.uint(2);
        op_index_ = 0;
        break;
      case DW_LNS_set_isa:
        p.uleb();
        break;
      default:
        // An opcode this decoder does not know: its header says how many operands to skip.
        for (unsigned i = 0; i < shape_.std_lengths[op - 1]; ++i) p.uleb();
        break;
    }
  }

  const LineProgramShape& shape_;
  const DwarfFile* file_;
  std::vector<LineRow>& rows_;
  LineRow row_;
  uint64_t op_index_ = 0;
};

}  // namespace

LineProgram decode_line_program(std::string_view sec, uint64_t offset, std::string_view line_str, std::string_view str,
                                unsigned address_size, bool le, const DwarfFile* file) {
  LineProgram lp;
  LineProgramShape shape;
  Cursor h = open_line_unit(sec, offset, le, shape);
  read_line_header_fields(h, address_size, lp, shape);
  if (lp.version < 5) {
    read_v4_file_tables(h, lp);
  } else {
    read_v5_entries(h, shape, line_str, str, true, lp);
    read_v5_entries(h, shape, line_str, str, false, lp);
  }
  // The rows grow as they are decoded: room made ahead from the unit's length would follow
  // what the header claims, not what it holds.
  Cursor p(sec, 0, shape.unit_end, le);
  p.seek(shape.program_start);
  LineStateMachine(shape, file, lp.rows).run(p);
  return lp;
}

// ---------------------------------------------------------------------------------------
// DIE walk

namespace {

struct UnitShape {
  const unsigned char* end = nullptr;  // end of the unit in .debug_info
  unsigned version = 0, address_size = 0, offset_size = 0;
};

// The end of the LEB128 number at p, or nullptr when it runs past end; its value in *value.
const unsigned char* leb_end(const unsigned char* p, const unsigned char* end, uint64_t* value = nullptr) {
  if (p >= end) return nullptr;
  support::ByteCursor c(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)));
  const uint64_t v = c.uleb();
  if (!c.ok()) return nullptr;
  if (value) *value = v;
  return p + c.pos();
}

// Where the value of `form` at p ends; nullptr when it runs past the unit or the form is unknown.
const unsigned char* form_end(unsigned form, const unsigned char* p, const UnitShape& u) {
  auto fixed = [&](uint64_t n) -> const unsigned char* {
    return n <= static_cast<uint64_t>(u.end - p) ? p + n : nullptr;
  };
  switch (form) {
    case DW_FORM_flag_present:
    case DW_FORM_implicit_const:
      return p;
    case DW_FORM_data1:
    case DW_FORM_ref1:
    case DW_FORM_flag:
    case DW_FORM_strx1:
    case DW_FORM_addrx1:
      return fixed(1);
    case DW_FORM_data2:
    case DW_FORM_ref2:
    case DW_FORM_strx2:
    case DW_FORM_addrx2:
      return fixed(2);
    case DW_FORM_strx3:
    case DW_FORM_addrx3:
      return fixed(3);
    case DW_FORM_data4:
    case DW_FORM_ref4:
    case DW_FORM_strx4:
    case DW_FORM_addrx4:
    case DW_FORM_ref_sup4:
      return fixed(4);
    case DW_FORM_data8:
    case DW_FORM_ref8:
    case DW_FORM_ref_sig8:
    case DW_FORM_ref_sup8:
      return fixed(8);
    case DW_FORM_data16:
      return fixed(16);
    case DW_FORM_addr:
      return fixed(u.address_size);
    case DW_FORM_ref_addr:
      return fixed(u.version == 2 ? u.address_size : u.offset_size);
    case DW_FORM_strp:
    case DW_FORM_sec_offset:
    case DW_FORM_line_strp:
    case DW_FORM_strp_sup:
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_GNU_strp_alt:
      return fixed(u.offset_size);
    case DW_FORM_sdata:
    case DW_FORM_udata:
    case DW_FORM_ref_udata:
    case DW_FORM_strx:
    case DW_FORM_addrx:
    case DW_FORM_loclistx:
    case DW_FORM_rnglistx:
    case DW_FORM_GNU_addr_index:
    case DW_FORM_GNU_str_index:
      return leb_end(p, u.end);
    case DW_FORM_string: {
      const void* z = memchr(p, 0, static_cast<size_t>(u.end - p));
      return z ? static_cast<const unsigned char*>(z) + 1 : nullptr;
    }
    case DW_FORM_block:
    case DW_FORM_exprloc: {  // the other blocks: see attributes_end
      uint64_t len = 0;
      p = leb_end(p, u.end, &len);
      return p ? fixed(len) : nullptr;
    }
    case DW_FORM_indirect: {
      uint64_t real = 0;
      p = leb_end(p, u.end, &real);
      if (!p || real == DW_FORM_indirect || real == DW_FORM_implicit_const) return nullptr;
      return form_end(static_cast<unsigned>(real), p, u);
    }
    default:
      return nullptr;
  }
}

struct LastValue {
  Dwarf_Attribute attr;
  bool set = false;
};

int remember_last(Dwarf_Attribute* a, void* arg) {
  auto* last = static_cast<LastValue*>(arg);
  if (a->form != DW_FORM_implicit_const) {
    last->attr = *a;
    last->set = true;
  }
  return DWARF_CB_OK;
}

// The first byte after the DIE's own attributes.
const unsigned char* attributes_end(Dwarf_Die& die, const UnitShape& u) {
  const auto* start = static_cast<const unsigned char*>(die.addr);
  LastValue last;
  if (dwarf_getattrs(&die, remember_last, &last, 0) != 1)
    throw DwarfError("DIE at " + std::to_string(dwarf_dieoffset(&die)) + ": unreadable attributes");
  const unsigned char* end = nullptr;
  if (last.set) {
    const unsigned form = last.attr.form;
    if (form == DW_FORM_block1 || form == DW_FORM_block2 || form == DW_FORM_block4) {
      // libdw reads the length in the file's byte order.
      Dwarf_Block block;
      if (dwarf_formblock(&last.attr, &block) == 0) end = block.data + block.length;
    } else {
      end = form_end(form, static_cast<const unsigned char*>(last.attr.valp), u);
    }
  } else {
    end = leb_end(start, u.end);  // the abbreviation code alone
  }
  if (!end || end <= start || end > u.end)
    throw DwarfError("DIE at " + std::to_string(dwarf_dieoffset(&die)) + " runs past its unit");
  return end;
}

}  // namespace

std::optional<UnitHeaderError> for_each_unit(Dwarf* dwarf, const std::function<void(const UnitHeader&)>& visit) {
  Dwarf_Off off = 0, next = 0;
  while (true) {
    UnitHeader unit;
    Dwarf_Half version = 0;
    uint8_t address_size = 0, offset_size = 0;
    int rc = dwarf_next_unit(dwarf, off, &next, &unit.header_size, &version, nullptr, &address_size, &offset_size,
                             nullptr, nullptr);
    if (rc > 0) return std::nullopt;  // past the last unit
    if (rc < 0) return UnitHeaderError{off, dwarf_errmsg(-1)};
    unit.offset = off;
    unit.version = version;
    unit.address_size = address_size;
    visit(unit);
    off = next;
  }
}

void walk_dies(Dwarf_Die* cudie, const std::function<bool(Dwarf_Die&, size_t)>& visit) {
  UnitShape u;
  Dwarf_Half version = 0;
  uint8_t unit_type = 0, address_size = 0, offset_size = 0;
  if (dwarf_cu_info(cudie->cu, &version, &unit_type, nullptr, nullptr, nullptr, &address_size, &offset_size) != 0)
    throw DwarfError(dwarf_errmsg(-1));
  u.version = version;
  u.address_size = address_size;
  u.offset_size = offset_size;
  // The unit's end: where the next unit starts, in the same section data as the DIE.
  const Dwarf_Off die_offset = dwarf_dieoffset(cudie);
  const Dwarf_Off unit_offset = die_offset - dwarf_cuoffset(cudie);
  Dwarf_Off next = 0;
  if (dwarf_next_unit(dwarf_cu_getdwarf(cudie->cu), unit_offset, &next, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr) != 0)
    throw DwarfError(dwarf_errmsg(-1));
  u.end = static_cast<const unsigned char*>(cudie->addr) + (next - die_offset);

  if (dwarf_haschildren(cudie) <= 0) return;
  const unsigned char* p = attributes_end(*cudie, u);
  size_t depth = 0;
  constexpr size_t kAll = ~size_t{0};
  size_t prune_below = kAll;  // DIEs deeper than this are not visited
  while (true) {
    // Null entries close the current level; the one that closes depth 0 ends the unit.
    while (p < u.end && *p == 0) {
      if (depth == 0) return;
      --depth;
      ++p;
      if (depth <= prune_below) prune_below = kAll;
    }
    if (p >= u.end) return;  // a unit may end without its closing null entries
    Dwarf_Die die;
    std::memset(&die, 0, sizeof die);
    die.addr = const_cast<unsigned char*>(p);
    die.cu = cudie->cu;
    const int has_children = dwarf_haschildren(&die);
    if (has_children < 0) throw DwarfError("DIE at " + std::to_string(dwarf_dieoffset(&die)) + ": " + dwarf_errmsg(-1));
    const bool descend = (prune_below != kAll && depth > prune_below) ? false : visit(die, depth);
    const unsigned char* end = attributes_end(die, u);
    if (has_children > 0) {
      if (!descend && prune_below == kAll) prune_below = depth;
      ++depth;
    }
    p = end;
  }
}

// ---------------------------------------------------------------------------------------

bool valid_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += len;
  }
  return true;
}

std::optional<uint64_t> attr_udata(Dwarf_Die* die, unsigned attr) {
  Dwarf_Attribute a;
  if (!dwarf_attr(die, attr, &a)) return std::nullopt;
  Dwarf_Word v;
  if (dwarf_formudata(&a, &v) != 0) return std::nullopt;
  return v;
}

bool has_attr(Dwarf_Die* die, unsigned attr) { return dwarf_hasattr(die, attr) != 0; }

unsigned attr_form(Dwarf_Die* die, unsigned attr) {
  Dwarf_Attribute a;
  if (!dwarf_attr(die, attr, &a)) return 0;
  return dwarf_whatform(&a);
}

bool is_alt_string_form(unsigned form) { return form == DW_FORM_GNU_strp_alt || form == DW_FORM_strp_sup; }

bool is_alt_ref_form(unsigned form) {
  return form == DW_FORM_GNU_ref_alt || form == DW_FORM_ref_sup4 || form == DW_FORM_ref_sup8;
}

std::optional<std::string> attr_string(Dwarf_Die* die, unsigned attr) {
  Dwarf_Attribute a;
  if (!dwarf_attr(die, attr, &a)) return std::nullopt;
  if (is_alt_string_form(dwarf_whatform(&a))) return std::nullopt;
  const char* s = dwarf_formstring(&a);
  if (!s) return std::nullopt;
  return std::string(s);
}

}  // namespace pellam::support::dwarf
