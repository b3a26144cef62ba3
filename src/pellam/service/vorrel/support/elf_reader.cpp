/*
 * Reads an ELF image into memory, validates its header tables once, and then decodes symbols,
 * relocations, dynamic entries and notes from it on request. Loading copies sections and segments
 * into plain vectors that later calls only read, so lookups over them need no lock. Calls that go
 * through the shared libelf handle take mu_, and the kept symbol tables have their own mutex,
 * tables_mu_, which is taken before mu_ when both are needed. Section contents are checked against
 * the file size when used, not at load, so one bad section does not stop the rest from being read.
 */
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/elf_names.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/text_input.h"

#include <gelf.h>
#include <libelf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>

namespace pellam::support {

namespace {

// libelf wants its version set once per process before any handle is made.
void init_libelf() {
  // A function-local static is initialised exactly once even when several threads arrive together,
  // so each load can call this without a lock.
  static const bool ok = elf_version(EV_CURRENT) != EV_NONE;
  (void)ok;
}

// The argument -1 asks for the most recent error, so this must run before another libelf call can
// replace it.
std::string libelf_message() {
  const char* m = elf_errmsg(-1);
  return m ? std::string(m) : std::string("unknown libelf error");
}

// True when [offset, offset + size) lies inside a buffer of `total` bytes.
bool in_bounds(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }

// Everything left in the descriptor, the first `expected` bytes (a regular file's size) read
// straight into place; false on a read error. A directory reads as nothing, as a stream over
// it does.
bool read_fd(int fd, size_t expected, std::string& out) {
  // Allocates the whole size up front. A std::bad_alloc from here passes through to open, which
  // reports it with the path.
  out.resize(expected);
  size_t got = 0;
  while (got < expected) {
    const ssize_t n = read_input(fd, out.data() + got, expected - got);
    if (n < 0) return errno == EISDIR;
    // End of input before the expected size is not an error at this level; the shorter length is
    // left for open to notice.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the zero bytes that resize put in and no read has filled.
  out.resize(got);
  // With fewer bytes than expected the end has already been reached. Otherwise there may be more:
  // a pipe arrives here with expected 0 and nothing read yet, and a regular file may have grown
  // since its size was taken.
  return got < expected || read_all_input(fd, out) || errno == EISDIR;
}

// Closes the descriptor on every way out of the scope, exceptions included. It must not be copied,
// since each copy would close the same descriptor again.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

// Reads the file whole, checks that nothing went short, and only then parses it. The reader is
// complete when returned; any failure on the way throws and leaves neither descriptor nor handle
// behind.
std::shared_ptr<ElfReader> ElfReader::open(const std::string& path) {
  const int fd = open_input_fd(path);
  if (fd < 0) {
    // Saved at once, because building the message may call functions that change errno.
    const int err = errno;
    throw ElfError(path +
                   (err == ENOENT ? ": no such file" : ": cannot open file: " + std::string(std::strerror(err))));
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ElfError(path + ": cannot read file");
  std::shared_ptr<ElfReader> r(new ElfReader());
  r->path_ = path;
  // The bytes are copied, never mapped: a mapped file truncated by someone else faults at the
  // next read of a lost page, in whichever thread or library touches it, and no fault there
  // can be turned back into an error. A copy is the file as it was, whatever happens to it
  // later. The one moment it can change under us is this read, and a file that gives fewer
  // bytes than its size is said so.
  const bool regular = S_ISREG(st.st_mode);
  // Only a regular file's size is a promise about its contents. Anything else gets 0, which makes
  // read_fd read to the end and turns off the truncation check below.
  const size_t expected = regular && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  bool read = false;
  try {
    read = read_fd(fd, expected, r->owned_);
  } catch (const std::bad_alloc&) {
    throw OutOfMemory(path);
  }
  if (!read) throw ElfError(path + ": cannot read file");
  if (r->owned_.size() < expected) throw ElfError(path + ": the file was truncated while it was being read");
  // From here on data_, the libelf handle and every view handed out point into owned_, so that
  // string must not be modified or moved while the reader lives.
  r->data_ = r->owned_.data();
  r->size_ = r->owned_.size();
  r->load();
  return r;
}

// Any failure, from a missing file to a read error, answers false rather than throwing. The file
// type is checked before opening because opening a pipe can block, and reading from it would use
// up bytes a later reader needs.
bool starts_as_elf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = open_input_fd(path);
  if (fd < 0) return false;
  FdCloser closer{fd};
  char magic[SELFMAG];
  size_t got = 0;
  // A read may return fewer bytes than asked for, hence the loop. A three-byte file reaches its
  // end with got at 3 and answers false.
  while (got < SELFMAG) {
    const ssize_t n = read_input(fd, magic + got, SELFMAG - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

// The name only stands in for a path in error messages. The bytes must be moved into owned_ before
// data() is taken, since a short string keeps its characters inside the object and a move gives
// them a new address.
std::shared_ptr<ElfReader> ElfReader::from_memory(std::string bytes, std::string name) {
  std::shared_ptr<ElfReader> r(new ElfReader());
  r->path_ = std::move(name);
  r->owned_ = std::move(bytes);
  r->data_ = r->owned_.data();
  r->size_ = r->owned_.size();
  r->load();
  return r;
}

// The handle is null if load failed before creating it. The destructor body runs before the
// members are destroyed, so libelf lets go of the image while owned_ still holds it.
ElfReader::~ElfReader() {
  if (elf_) elf_end(elf_);
}

// The fault may quote names from the file (section names): they reach messages short and escaped.
void ElfReader::fail(const std::string& what) const { throw ElfError(path_ + ": " + log_quote(what)); }

// Goes from the identification bytes to the header, the section table, the section names and the
// program headers, each step relying on the checks before it. It must run once, after data_ and
// size_ are set and before any other method.
void ElfReader::load() {
  init_libelf();
  const uint64_t total = size_;
  // The length test guards the comparison and the two identification bytes read next.
  if (total < EI_NIDENT || std::memcmp(data_, ELFMAG, SELFMAG) != 0) fail("not an ELF file");
  const unsigned char cls = static_cast<unsigned char>(data_[EI_CLASS]);
  const unsigned char enc = static_cast<unsigned char>(data_[EI_DATA]);
  if (cls != ELFCLASS32 && cls != ELFCLASS64) fail("unknown ELF class " + std::to_string(cls));
  if (enc != ELFDATA2LSB && enc != ELFDATA2MSB) fail("unknown ELF data encoding " + std::to_string(enc));
  const uint64_t ehsize = cls == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  // The header takes 64 bytes in a 64-bit file and 52 in a 32-bit one, so a 60-byte file passes
  // here only as 32-bit.
  if (total < ehsize) fail("truncated ELF header");

  elf_ = elf_memory(const_cast<char*>(data_), size_);  // libelf only reads it
  if (!elf_) fail("not a readable ELF file: " + libelf_message());
  if (elf_kind(elf_) != ELF_K_ELF) fail("not an ELF file");

  GElf_Ehdr eh;
  // The gelf calls return values in host byte order and in the 64-bit layout for both classes, so
  // the code below seldom has to ask which class it has.
  if (!gelf_getehdr(elf_, &eh)) fail("bad ELF header: " + libelf_message());
  is64_ = cls == ELFCLASS64;
  little_ = enc == ELFDATA2LSB;
  machine_ = eh.e_machine;
  type_ = eh.e_type;
  entry_ = eh.e_entry;
  flags_ = eh.e_flags;
  osabi_ = eh.e_ident[EI_OSABI];

  // Section headers: the table itself must lie inside the file.
  // libelf quietly shows no sections when the table lies outside the file; we refuse such files.
  const uint64_t shentsize_native = is64_ ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  // Asks only for room for one entry, because the real count may be stored in section 0 itself and
  // is not known yet. The full table is checked once it is.
  if (eh.e_shnum != 0 || eh.e_shoff != 0) {
    if (eh.e_shoff == 0 || !in_bounds(eh.e_shoff, shentsize_native, total))
      fail("section header table lies outside the file");
  }
  const uint64_t phentsize_native = is64_ ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
  // PN_XNUM means that the real count does not fit e_phnum and is kept in section 0, so this early
  // check leaves that case to the one after elf_getphdrnum.
  if (eh.e_phnum != 0 && eh.e_phnum != PN_XNUM &&
      (eh.e_phoff == 0 || !in_bounds(eh.e_phoff, uint64_t(eh.e_phnum) * phentsize_native, total)))
    fail("program header table lies outside the file");
  size_t shnum = 0;
  if (elf_getshdrnum(elf_, &shnum) != 0) fail("bad section header count: " + libelf_message());
  // The header claims sections but libelf found none, which is how it treats a table it cannot
  // reach.
  if (shnum == 0 && eh.e_shnum != 0) fail("section header table lies outside the file");
  if (eh.e_shnum == 0 && eh.e_shoff != 0) {
    // Too many sections for e_shnum: the count is section 0's size. libelf shows none when
    // that count does not fit the file, which would read as a stripped file.
    uint64_t count = 0;
    // Position of section 0's sh_size, 32 bytes into the entry for 64-bit and 20 for 32-bit. The
    // check of the first entry above guarantees that these bytes are in the file.
    const size_t at = eh.e_shoff + (is64_ ? offsetof(Elf64_Shdr, sh_size) : offsetof(Elf32_Shdr, sh_size));
    const size_t width = is64_ ? 8 : 4;
    for (size_t i = 0; i < width; ++i) {
      // Takes the most significant byte first in either encoding. The little-endian bytes 00 00 01
      // 00 are read from the back as 00 01 00 00 and give 65536.
      const auto byte = static_cast<unsigned char>(data_[at + (little_ ? width - 1 - i : i)]);
      count = count << 8 | byte;
    }
    // The division comes first so that the product after it cannot overflow. A 6400-byte file has
    // room for at most 100 64-byte entries, so a count of 101 is refused without multiplying.
    if (count > total / shentsize_native || !in_bounds(eh.e_shoff, count * shentsize_native, total))
      fail("section header table lies outside the file");
  }
  if (shnum > 0) {
    const uint64_t entsize = is64_ ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    if (eh.e_shentsize != entsize) fail("bad section header entry size " + std::to_string(eh.e_shentsize));
    if (shnum > total / entsize || !in_bounds(eh.e_shoff, shnum * entsize, total))
      fail("section header table lies outside the file");
  }
  // elf_getshdrstrndx also resolves an index too large for e_shstrndx, which is then kept in
  // section 0's link.
  size_t shstrndx = 0;
  bool have_shstr = shnum > 0 && elf_getshdrstrndx(elf_, &shstrndx) == 0 && shstrndx < shnum;
  // Without its name table every section would go unnamed, and a file with debug sections
  // would read as one without.
  if (shnum > 0 && eh.e_shstrndx != SHN_UNDEF && !have_shstr)
    fail("section name table index " + std::to_string(eh.e_shstrndx) + " is outside the section header table");
  // The count has been checked against the file size by now, so a forged one cannot ask for an
  // arbitrary amount of memory.
  sections_.reserve(shnum);
  // Name offsets are set aside because the name table's own entry may come after sections that
  // need it; names are filled in once all entries are read.
  std::vector<uint64_t> name_offsets;
  name_offsets.reserve(shnum);
  for (size_t i = 0; i < shnum; ++i) {
    Elf_Scn* scn = elf_getscn(elf_, i);
    GElf_Shdr sh;
    if (!scn || !gelf_getshdr(scn, &sh)) fail("bad section header " + std::to_string(i) + ": " + libelf_message());
    ElfSection s;
    // A section's index equals its position in sections_. The name loop below and the symbol table
    // cache both depend on this.
    s.index = i;
    s.type = sh.sh_type;
    s.flags = sh.sh_flags;
    s.addr = sh.sh_addr;
    s.offset = sh.sh_offset;
    s.size = sh.sh_size;
    s.link = sh.sh_link;
    s.info = sh.sh_info;
    s.addralign = sh.sh_addralign;
    s.entsize = sh.sh_entsize;
    // The null section holds nothing: a file with too many sections (or program headers) for
    // the ELF header's fields keeps the real counts in its size, link and info instead.
    if (i == 0) s.size = s.link = s.info = 0;
    name_offsets.push_back(sh.sh_name);
    sections_.push_back(std::move(s));
  }
  // Names come from the section name table, read with our own bounds checks.
  const ElfSection* shstr = have_shstr ? &sections_[shstrndx] : nullptr;
  bool shstr_ok = shstr && shstr->type != SHT_NOBITS && in_bounds(shstr->offset, shstr->size, total);
  // Index 0 means that the file names no such table. Section 0's size was set to zero above, so no
  // name is read and the sections stay unnamed without an error.
  if (shstr && shstrndx != 0 && !shstr_ok)
    fail("section name table " + std::to_string(shstrndx) + " lies outside the file");
  for (auto& s : sections_) {
    const uint64_t off = name_offsets[s.index];
    // A name offset past the table leaves just this section unnamed instead of rejecting the file.
    if (shstr_ok && off < shstr->size) {
      const char* p = data_ + shstr->offset + off;
      size_t max = shstr->size - off;
      // Bounded by the end of the table, in case the last name has no terminator. An offset may
      // point inside a longer name: 5 bytes into ".rela.text" it reads ".text".
      s.name.assign(p, strnlen(p, max));
    }
  }

  size_t phnum = 0;
  if (elf_getphdrnum(elf_, &phnum) != 0) fail("bad program header count: " + libelf_message());
  if (phnum > 0) {
    const uint64_t entsize = is64_ ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    if (eh.e_phentsize != entsize) fail("bad program header entry size " + std::to_string(eh.e_phentsize));
    // Repeats the early check with the resolved count, which is the first real test for a file
    // that used PN_XNUM.
    if (phnum > total / entsize || !in_bounds(eh.e_phoff, phnum * entsize, total))
      fail("program header table lies outside the file");
  }
  segments_.reserve(phnum);
  for (size_t i = 0; i < phnum; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(elf_, static_cast<int>(i), &ph))
      fail("bad program header " + std::to_string(i) + ": " + libelf_message());
    ElfSegment g;
    g.type = ph.p_type;
    g.flags = ph.p_flags;
    g.offset = ph.p_offset;
    g.vaddr = ph.p_vaddr;
    g.paddr = ph.p_paddr;
    g.filesz = ph.p_filesz;
    g.memsz = ph.p_memsz;
    g.align = ph.p_align;
    segments_.push_back(g);
  }
}

const std::string& ElfReader::path() const { return path_; }
bool ElfReader::is_64() const { return is64_; }
bool ElfReader::is_little_endian() const { return little_; }
uint16_t ElfReader::machine() const { return machine_; }
uint16_t ElfReader::type() const { return type_; }
uint64_t ElfReader::entry() const { return entry_; }
uint32_t ElfReader::flags() const { return flags_; }
uint8_t ElfReader::osabi() const { return osabi_; }
const std::vector<ElfSection>& ElfReader::sections() const { return sections_; }
const std::vector<ElfSegment>& ElfReader::segments() const { return segments_; }
std::string_view ElfReader::bytes() const { return std::string_view(data_, size_); }

// Returns the file bytes from addr to the end of its segment. With vaddr 0x400000, offset 0x1000
// and filesz 0x500, address 0x400120 gives offset 0x1120 and up to 0x3e0 bytes. An empty view
// means that no file bytes back the address.
std::string_view ElfReader::loaded_bytes(uint64_t addr) const {
  for (const auto& g : segments()) {
    // Compares the distance from vaddr rather than an end address, which could overflow. Using
    // filesz leaves out the zero-filled tail up to memsz, which has no bytes in the file.
    if (g.type != PT_LOAD || addr < g.vaddr || addr - g.vaddr >= g.filesz) continue;
    const uint64_t at = addr - g.vaddr, off = g.offset + at;
    // Segment contents are not checked at load, so a segment may start or run past the end of the
    // file; the result is cut to what is there.
    if (off >= size_) return {};
    return bytes().substr(off, std::min<uint64_t>(size_ - off, g.filesz - at));
  }
  return {};
}

// Names need not be unique, and the first match wins. The pointer refers into sections_ and is
// valid as long as the reader.
const ElfSection* ElfReader::section(const std::string& name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

const ElfSection* ElfReader::section(size_t index) const {
  return index < sections_.size() ? &sections_[index] : nullptr;
}

// A SHT_NOBITS section has a size but no bytes in the file, so it gives an empty view before its
// offset is looked at. The view returned for other types lives as long as the reader.
std::string_view ElfReader::section_data(const ElfSection& s) const {
  if (s.type == SHT_NOBITS || s.type == SHT_NULL) return {};
  if (!in_bounds(s.offset, s.size, size_))
    fail("section " + std::to_string(s.index) + " (" + s.name + ") lies outside the file");
  return bytes().substr(s.offset, s.size);
}

// Takes no lock and makes no libelf call, which lets symbols use it while holding mu_. A bad table
// or offset gives nullopt, distinct from the empty string found at a terminator.
std::optional<std::string> ElfReader::string_at(size_t strtab_index, uint64_t offset) const {
  const ElfSection* s = section(strtab_index);
  if (!s || s->type == SHT_NOBITS || !in_bounds(s->offset, s->size, size_) || offset >= s->size) return std::nullopt;
  const char* p = data_ + s->offset + offset;
  return std::string(p, strnlen(p, s->size - offset));
}

namespace {

// libelf data of one section, after our own check that the section lies inside the file.
Elf_Data* section_elf_data(Elf* elf, const ElfSection& s, const std::string& path) {
  // The caller must hold mu_, since the handle is shared and libelf loads section data into it on
  // demand.
  Elf_Scn* scn = elf_getscn(elf, s.index);
  if (!scn) throw ElfError(path + ": no section " + std::to_string(s.index));
  Elf_Data* d = elf_getdata(scn, nullptr);
  // Null data is normal for an empty section and is passed back, so callers treat null as no
  // entries.
  if (!d && s.size != 0)
    throw ElfError(path + ": cannot read section " + std::to_string(s.index) + " (" + s.name +
                   "): " + libelf_message());
  return d;
}

}  // namespace

// Decodes the whole table afresh on each call. The string table is validated before anything is
// decoded, then the optional index and version sections are gathered, and one pass over the
// symbols joins them.
std::vector<ElfSymbolEntry> ElfReader::symbols(const ElfSection& symtab) const {
  std::vector<ElfSymbolEntry> out;
  if (symtab.type != SHT_SYMTAB && symtab.type != SHT_DYNSYM)
    fail("section " + std::to_string(symtab.index) + " (" + symtab.name + ") is not a symbol table");
  section_data(symtab);  // bounds check
  if (symtab.link >= sections_.size())
    fail("symbol table " + symtab.name + " links to missing string table " + std::to_string(symtab.link));
  // Without its string table every name would read empty and the symbols would vanish
  // without a word.
  const ElfSection& strtab = sections_[symtab.link];
  if (strtab.type != SHT_STRTAB)
    fail("symbol table " + symtab.name + " links to section " + std::to_string(symtab.link) + " (" + strtab.name +
         "), which is not a string table");
  if (!in_bounds(strtab.offset, strtab.size, size_))
    fail("string table " + std::to_string(strtab.index) + " (" + strtab.name + ") of symbol table " + symtab.name +
         " lies outside the file");

  // Held to the end of the decoding. Nothing called below may take mu_ again, as a std::mutex
  // cannot be locked twice by one thread.
  std::lock_guard<std::mutex> lock(mu_);
  Elf_Data* d = section_elf_data(elf_, symtab, path_);
  if (!d) return out;
  const size_t entsize = gelf_fsize(elf_, ELF_T_SYM, 1, EV_CURRENT);
  // Rounds down, so 100 bytes of 24-byte entries give 4 symbols and the rest is ignored. The cap
  // is there because the gelf calls take the index as an int.
  const size_t count = entsize ? std::min<size_t>(d->d_size / entsize, INT_MAX) : 0;

  // Extended section indices, for symbols whose st_shndx is SHN_XINDEX.
  Elf_Data* xdata = nullptr;
  for (const auto& s : sections_) {
    if (s.type == SHT_SYMTAB_SHNDX && s.link == symtab.index && in_bounds(s.offset, s.size, size_)) {
      if (Elf_Scn* xs = elf_getscn(elf_, s.index)) xdata = elf_getdata(xs, nullptr);
      break;
    }
  }

  // GNU symbol versions (dynamic symbols only).
  Elf_Data* versym = nullptr;
  // Definitions and requirements number their versions in one shared space, so a single map serves
  // both; emplace keeps the first name seen for an index.
  std::map<uint16_t, std::string> version_names;
  if (symtab.type == SHT_DYNSYM) {
    for (const auto& s : sections_) {
      if (!in_bounds(s.offset, s.size, size_) || s.type == SHT_NOBITS) continue;
      Elf_Scn* scn = elf_getscn(elf_, s.index);
      if (!scn) continue;
      if (s.type == SHT_GNU_versym && s.link == symtab.index && !versym) {
        versym = elf_getdata(scn, nullptr);
      } else if (s.type == SHT_GNU_verdef) {
        Elf_Data* vd = elf_getdata(scn, nullptr);
        // Offsets are passed to gelf as int. Limiting the data size here keeps the casts below in
        // range.
        if (!vd || vd->d_size > INT_MAX) continue;
        size_t off = 0;
        // Each step moves forward by a non-zero amount inside the data, so this ends.
        for (size_t n = 0; n <= vd->d_size; ++n) {
          GElf_Verdef def;
          if (!gelf_getverdef(vd, static_cast<int>(off), &def)) break;
          GElf_Verdaux aux;
          // vd_aux counts from the start of this definition, not of the section. Only the first
          // auxiliary entry is read, since that one names the version itself and later ones name
          // its parents.
          const uint64_t aoff = static_cast<uint64_t>(off) + def.vd_aux;
          if (aoff < vd->d_size && gelf_getverdaux(vd, static_cast<int>(aoff), &aux)) {
            if (auto name = string_at(s.link, aux.vda_name))
              version_names.emplace(static_cast<uint16_t>(def.vd_ndx & 0x7fff), *name);
          }
          if (def.vd_next == 0 || static_cast<uint64_t>(off) + def.vd_next >= vd->d_size) break;
          off += def.vd_next;
        }
      } else if (s.type == SHT_GNU_verneed) {
        Elf_Data* vn = elf_getdata(scn, nullptr);
        if (!vn || vn->d_size > INT_MAX) continue;
        size_t off = 0;
        // Two nested chains: one entry per needed library, and under it one auxiliary entry per
        // version required from that library. Both advance by non-zero relative offsets and stop
        // at the end of the data.
        for (size_t n = 0; n <= vn->d_size; ++n) {
          GElf_Verneed need;
          if (!gelf_getverneed(vn, static_cast<int>(off), &need)) break;
          uint64_t aoff = static_cast<uint64_t>(off) + need.vn_aux;
          for (size_t k = 0; k <= vn->d_size && aoff < vn->d_size; ++k) {
            GElf_Vernaux aux;
            if (!gelf_getvernaux(vn, static_cast<int>(aoff), &aux)) break;
            // vna_other is the number by which the version table refers to this requirement. If it
            // is 2, symbols whose version entry is 2 get this name.
            if (auto name = string_at(s.link, aux.vna_name))
              version_names.emplace(static_cast<uint16_t>(aux.vna_other & 0x7fff), *name);
            if (aux.vna_next == 0) break;
            aoff += aux.vna_next;
          }
          if (need.vn_next == 0 || static_cast<uint64_t>(off) + need.vn_next >= vn->d_size) break;
          off += need.vn_next;
        }
      }
    }
  }

  // The table lies inside the file, so its count is what the file holds; a table too large for
  // memory is said so, naming the file, before any of it is decoded.
  try {
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      Elf32_Word xndx = 0;
      // This also fails when the extended index table is shorter than the symbol table. The symbol
      // is then read without it, and only a failure of that second read is an error.
      if (!gelf_getsymshndx(d, xdata, static_cast<int>(i), &sym, &xndx)) {
        if (!gelf_getsym(d, static_cast<int>(i), &sym)) fail("bad symbol " + std::to_string(i) + " in " + symtab.name);
        xndx = 0;
      }
      ElfSymbolEntry e;
      e.index = i;
      e.name = string_at(symtab.link, sym.st_name).value_or("");
      e.value = sym.st_value;
      e.size = sym.st_size;
      e.type = GELF_ST_TYPE(sym.st_info);
      e.bind = GELF_ST_BIND(sym.st_info);
      e.visibility = GELF_ST_VISIBILITY(sym.st_other);
      e.shndx = sym.st_shndx;
      // The flag is needed because a real extended index may equal a reserved value: section
      // 0xfff1 has the same number as SHN_ABS, and only shndx_extended tells them apart.
      if (sym.st_shndx == SHN_XINDEX && xdata) {
        e.shndx = xndx;
        e.shndx_extended = true;
      }
      if (versym) {
        GElf_Versym vs;
        if (gelf_getversym(versym, static_cast<int>(i), &vs)) {
          // The top bit marks a hidden version and the low fifteen hold its index: 0x8003 is
          // version 3, hidden.
          uint16_t ndx = vs & 0x7fff;
          e.version_hidden = (vs & 0x8000) != 0;
          // Indexes 0 and 1 stand for local and unversioned global symbols and have no name to
          // look up.
          if (ndx > 1) {
            auto it = version_names.find(ndx);
            if (it != version_names.end()) e.version = it->second;
          }
        }
      }
      out.push_back(std::move(e));
    }
  } catch (const std::bad_alloc&) {
    throw OutOfMemory(path_);
  }
  return out;
}

// Reserved numbers from SHN_LORESERVE up are not sections, unless the index came from the extended
// table, where the same numbers are real ones.
bool ElfSymbolEntry::in_section() const { return shndx != SHN_UNDEF && (shndx_extended || shndx < SHN_LORESERVE); }
bool ElfSymbolEntry::is_absolute() const { return !shndx_extended && shndx == SHN_ABS; }
bool ElfSymbolEntry::is_common() const { return !shndx_extended && shndx == SHN_COMMON; }

// Decodes a table on first request and shares that copy afterwards. A section object that is not
// the reader's own, even a copy of one, is decoded each time, because its index says nothing
// reliable about its contents.
std::shared_ptr<const std::vector<ElfSymbolEntry>> ElfReader::symbol_table(const ElfSection& symtab) const {
  // Only the reader's own sections are kept by their index.
  if (symtab.index >= sections_.size() || &sections_[symtab.index] != &symtab)
    return std::make_shared<const std::vector<ElfSymbolEntry>>(symbols(symtab));
  // Held while reading, so two threads asking at once read the table once.
  std::lock_guard<std::mutex> lock(tables_mu_);
  // Must precede taking the slot reference, which a resize would invalidate. Only the reader's own
  // sections get here, so tables_ never grows longer than sections_.
  if (tables_.size() <= symtab.index) tables_.resize(symtab.index + 1);
  auto& slot = tables_[symtab.index];
  // If decoding throws, the slot stays empty and the next call tries again. symbols locks mu_
  // while tables_mu_ is held here, so code holding mu_ must not call this method.
  if (!slot) slot = std::make_shared<const std::vector<ElfSymbolEntry>>(symbols(symtab));
  return slot;
}

// Uses a kept table when there is one but does not keep what it reads itself, so a single look at
// a large table does not hold its memory for the reader's lifetime.
std::shared_ptr<const std::vector<ElfSymbolEntry>> ElfReader::kept_or_read_symbol_table(
    const ElfSection& symtab) const {
  {
    // The lock covers only the lookup and is released before decoding. Two threads may therefore
    // decode the same table at once, each getting its own copy.
    std::lock_guard<std::mutex> lock(tables_mu_);
    if (symtab.index < tables_.size() && &sections_[symtab.index] == &symtab && tables_[symtab.index])
      return tables_[symtab.index];
  }
  return std::make_shared<const std::vector<ElfSymbolEntry>>(symbols(symtab));
}

// Drops only the reader's references. Callers that still hold a table keep it intact, and the next
// symbol_table call decodes it again.
void ElfReader::forget_symbol_tables() const {
  std::lock_guard<std::mutex> lock(tables_mu_);
  tables_.clear();
}

const ElfSection* ElfReader::first_section_of_type(uint32_t type) const {
  for (const auto& s : sections_)
    if (s.type == type) return &s;
  return nullptr;
}

// Returns a fresh copy and bypasses the kept tables. A stripped file gives an empty vector, not an
// error.
std::vector<ElfSymbolEntry> ElfReader::symtab() const {
  const ElfSection* s = first_section_of_type(SHT_SYMTAB);
  return s ? symbols(*s) : std::vector<ElfSymbolEntry>{};
}

std::vector<ElfSymbolEntry> ElfReader::dynsym() const {
  const ElfSection* s = first_section_of_type(SHT_DYNSYM);
  return s ? symbols(*s) : std::vector<ElfSymbolEntry>{};
}

// Handles both relocation layouts. SHT_REL entries carry no addend, as it sits in the bytes to be
// relocated, so for them r.addend is not set here and r.rela tells the caller which case it is.
std::vector<ElfRelocation> ElfReader::relocations(const ElfSection& rel) const {
  std::vector<ElfRelocation> out;
  if (rel.type != SHT_REL && rel.type != SHT_RELA)
    fail("section " + std::to_string(rel.index) + " (" + rel.name + ") is not a relocation section");
  section_data(rel);  // bounds check
  std::lock_guard<std::mutex> lock(mu_);
  Elf_Data* d = section_elf_data(elf_, rel, path_);
  if (!d) return out;
  const bool rela = rel.type == SHT_RELA;
  const size_t entsize = gelf_fsize(elf_, rela ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
  const size_t count = entsize ? std::min<size_t>(d->d_size / entsize, INT_MAX) : 0;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    ElfRelocation r;
    r.rela = rela;
    if (rela) {
      GElf_Rela ra;
      if (!gelf_getrela(d, static_cast<int>(i), &ra)) fail("bad relocation " + std::to_string(i) + " in " + rel.name);
      r.offset = ra.r_offset;
      // gelf widens a 32-bit r_info to the 64-bit layout, so these macros fit both classes. A
      // 32-bit 0x501 becomes symbol 5 in the upper half and type 1 in the lower.
      r.type = static_cast<uint32_t>(GELF_R_TYPE(ra.r_info));
      r.sym = static_cast<uint32_t>(GELF_R_SYM(ra.r_info));
      r.addend = ra.r_addend;
    } else {
      GElf_Rel rl;
      if (!gelf_getrel(d, static_cast<int>(i), &rl)) fail("bad relocation " + std::to_string(i) + " in " + rel.name);
      r.offset = rl.r_offset;
      r.type = static_cast<uint32_t>(GELF_R_TYPE(rl.r_info));
      r.sym = static_cast<uint32_t>(GELF_R_SYM(rl.r_info));
    }
    out.push_back(r);
  }
  return out;
}

// Prefers the first dynamic section and falls back to the PT_DYNAMIC segment when that yields no
// data. A file with neither, such as a static executable, gives an empty list.
std::vector<ElfDynamicEntry> ElfReader::dynamic() const {
  std::vector<ElfDynamicEntry> out;
  std::lock_guard<std::mutex> lock(mu_);
  Elf_Data* d = nullptr;
  for (const auto& s : sections_) {
    if (s.type != SHT_DYNAMIC) continue;
    if (!in_bounds(s.offset, s.size, size_))
      fail("section " + std::to_string(s.index) + " (" + s.name + ") lies outside the file");
    d = section_elf_data(elf_, s, path_);
    break;
  }
  if (!d) {
    // No section headers: take the dynamic segment.
    for (const auto& g : segments_) {
      if (g.type != PT_DYNAMIC) continue;
      if (!in_bounds(g.offset, g.filesz, size_)) fail("dynamic segment lies outside the file");
      d = elf_getdata_rawchunk(elf_, static_cast<int64_t>(g.offset), g.filesz, ELF_T_DYN);
      break;
    }
  }
  if (!d) return out;
  const size_t entsize = gelf_fsize(elf_, ELF_T_DYN, 1, EV_CURRENT);
  const size_t count = entsize ? std::min<size_t>(d->d_size / entsize, INT_MAX) : 0;
  for (size_t i = 0; i < count; ++i) {
    GElf_Dyn dyn;
    if (!gelf_getdyn(d, static_cast<int>(i), &dyn)) break;
    // DT_NULL ends the list; linkers often leave spare entries after it, and these are not
    // returned.
    if (dyn.d_tag == DT_NULL) break;
    // d_val and d_ptr share storage in the union, so this one field carries both plain numbers and
    // addresses.
    out.push_back({dyn.d_tag, dyn.d_un.d_val});
  }
  return out;
}

// The dynamic string table: the .dynamic section's link, or DT_STRTAB mapped through PT_LOAD.
static std::string_view dynamic_strings(const ElfReader& r, const std::vector<ElfDynamicEntry>& dyn) {
  for (const auto& s : r.sections()) {
    if (s.type != SHT_DYNAMIC) continue;
    const ElfSection* str = r.section(static_cast<size_t>(s.link));
    if (str && str->type == SHT_STRTAB) return r.section_data(*str);
    break;
  }
  // Reached when no dynamic section links to a string table. DT_STRTAB holds a virtual address,
  // not a file offset, so it has to be mapped through the segments.
  uint64_t addr = 0, size = 0;
  bool have = false;
  for (const auto& e : dyn) {
    if (e.tag == DT_STRTAB) addr = e.value, have = true;
    if (e.tag == DT_STRSZ) size = e.value;
  }
  if (!have) return {};
  const std::string_view loaded = r.loaded_bytes(addr);
  // Without a DT_STRSZ the view runs to the end of the segment's bytes; a size larger than that is
  // cut down by substr.
  return size ? loaded.substr(0, size) : loaded;
}

static std::string string_in(std::string_view table, uint64_t off) {
  // An offset past the table gives an empty string, so one bad entry does not fail the whole
  // query. A name without a terminator runs to the end of the table.
  if (off >= table.size()) return {};
  auto rest = table.substr(off);
  return std::string(rest.substr(0, rest.find('\0')));
}

// Keeps the order of the dynamic entries, which is the order in which the loader searches the
// libraries. dynamic releases mu_ before returning, so no lock is held while the strings are
// looked up.
std::vector<std::string> ElfReader::needed() const {
  auto dyn = dynamic();
  auto table = dynamic_strings(*this, dyn);
  std::vector<std::string> out;
  for (const auto& e : dyn)
    if (e.tag == DT_NEEDED) out.push_back(string_in(table, e.value));
  return out;
}

std::string ElfReader::soname() const {
  auto dyn = dynamic();
  auto table = dynamic_strings(*this, dyn);
  for (const auto& e : dyn)
    if (e.tag == DT_SONAME) return string_in(table, e.value);
  return {};
}

// Gives the first GNU build ID as lowercase hex, two digits per byte, so a 20-byte ID becomes 40
// characters. No ID gives an empty string.
std::string ElfReader::build_id() const {
  std::lock_guard<std::mutex> lock(mu_);
  auto scan = [&](Elf_Data* d) -> std::string {
    if (!d) return {};
    size_t off = 0;
    // gelf_getnote returns the next offset (always larger) or 0 at the end or on bad data.
    while (off < d->d_size) {
      GElf_Nhdr nh;
      size_t name_off = 0, desc_off = 0;
      size_t next = gelf_getnote(d, off, &nh, &name_off, &desc_off);
      if (next == 0 || next <= off) break;
      const char* base = static_cast<const char*>(d->d_buf);
      // The name size of 4 counts the terminator, and the comparison covers it too. The type alone
      // is not enough, because other owners may use the same number.
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(base + name_off, "GNU", 4) == 0) {
        static const char* hex = "0123456789abcdef";
        std::string out;
        for (size_t i = 0; i < nh.n_descsz; ++i) {
          // Must be unsigned: with a signed char, a byte such as 0xa7 would be negative and index
          // before the digit table.
          unsigned char c = static_cast<unsigned char>(base[desc_off + i]);
          out += hex[c >> 4];
          out += hex[c & 15];
        }
        return out;
      }
      off = next;
    }
    return {};
  };
  bool any_note_section = false;
  for (const auto& s : sections_) {
    if (s.type != SHT_NOTE || !in_bounds(s.offset, s.size, size_)) continue;
    any_note_section = true;
    Elf_Scn* scn = elf_getscn(elf_, s.index);
    if (!scn) continue;
    auto id = scan(elf_getdata(scn, nullptr));
    if (!id.empty()) return id;
  }
  // Segments are tried only when no note section lies inside the file, for example when the
  // section headers were stripped.
  if (any_note_section) return {};
  for (const auto& g : segments_) {
    if (g.type != PT_NOTE || !in_bounds(g.offset, g.filesz, size_)) continue;
    // Notes in a segment aligned to 8 are padded to 8 bytes instead of 4. The type tells
    // gelf_getnote which padding to use when it steps to the next note.
    Elf_Type t = g.align == 8 ? ELF_T_NHDR8 : ELF_T_NHDR;
    auto id = scan(elf_getdata_rawchunk(elf_, static_cast<int64_t>(g.offset), g.filesz, t));
    if (!id.empty()) return id;
  }
  return {};
}

// The qualifier is required: inside the class the bare name finds this member, which takes no
// argument, and hides the free function.
std::string ElfReader::machine_name() const { return support::machine_name(machine_); }

}  // namespace pellam::support
