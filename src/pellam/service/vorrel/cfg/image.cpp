// The loader: PT_LOAD bytes, code regions, symbols, mapping-symbol data regions, unwind
// starts, PLT stubs and pointer candidates of one ELF.
#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "pellam/service/vorrel/cfg/cfg.h"
#include "pellam/service/vorrel/cfg/code_rules.h"
#include "pellam/service/vorrel/support/arm_attributes.h"
#include "pellam/service/vorrel/support/byte_cursor.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/mapping_symbols.h"
#include "pellam/service/vorrel/support/ranges.h"

namespace pellam::cfg {

namespace {
using Cursor = support::ByteCursor;
// A section's bytes from `off` on, as the unwind tables store them.
Cursor cursor_at(std::string_view d, size_t off) { return Cursor(d, off, d.size(), true); }

// Reads a pointer of DWARF encoding `enc`; `field_addr` is the address of the field for pcrel.
std::optional<uint64_t> read_encoded(Cursor& c, uint8_t enc, uint64_t field_addr, size_t ptr) {
  if (enc == 0xff) return std::nullopt;
  uint64_t v = 0;
  switch (enc & 0x0f) {
    case 0x00:
      v = c.uint(ptr);
      break;
    case 0x01:
      v = c.uleb();
      break;
    case 0x02:
      v = c.uint(2);
      break;
    case 0x03:
      v = c.uint(4);
      break;
    case 0x04:
      v = c.uint(8);
      break;
    case 0x09:
      v = uint64_t(c.sleb());
      break;
    case 0x0a:
      v = uint64_t(int64_t(int16_t(c.uint(2))));
      break;
    case 0x0b:
      v = uint64_t(int64_t(int32_t(c.uint(4))));
      break;
    case 0x0c:
      v = c.uint(8);
      break;
    default:
      c.reject();
      return std::nullopt;
  }
  switch (enc & 0x70) {
    case 0x00:
      break;
    case 0x10:
      v += field_addr;
      break;
    default:
      return std::nullopt;  // datarel/textrel/funcrel are not used for FDE starts here
  }
  if (ptr == 4) v &= 0xffffffffu;
  return v;
}

}  // namespace

std::string arch_name(Arch a) {
  switch (a) {
    case Arch::AArch64:
      return "aarch64";
    case Arch::Thumb:
      return "armcortexm";
    case Arch::TriCore:
      return "tricore";
  }
  return "";
}

std::optional<Arch> arch_from_name(std::string_view n) {
  if (n == "aarch64" || n == "arm64") return Arch::AArch64;
  if (n == "armcortexm" || n == "arm" || n == "armhf" || n == "armel" || n == "thumb") return Arch::Thumb;
  if (n == "tricore") return Arch::TriCore;
  return std::nullopt;
}

std::shared_ptr<Image> Image::load(const std::string& path, const std::string& debug_path,
                                   const std::string& arch_override) {
  std::optional<Arch> arch;
  if (!arch_override.empty()) {
    arch = arch_from_name(arch_override);
    if (!arch) throw ImageError("unsupported architecture: " + arch_override);
  }
  std::shared_ptr<support::ElfReader> elf, dbg;
  try {
    elf = support::ElfReader::open(path);
    if (!debug_path.empty()) dbg = support::ElfReader::open(debug_path);
  } catch (const support::ElfError& e) {
    throw ImageError(e.what());
  }
  return from_reader(elf, dbg, arch);
}

std::shared_ptr<Image> Image::from_reader(std::shared_ptr<support::ElfReader> elf,
                                          std::shared_ptr<support::ElfReader> debug, std::optional<Arch> arch,
                                          PltStubs plt_stubs) {
  if (!elf) throw ImageError("no ELF");
  auto img = std::shared_ptr<Image>(new Image());
  img->elf_ = elf;
  img->debug_ = debug;
  img->plt_ = std::move(plt_stubs);
  if (arch) {
    img->arch_ = *arch;
  } else {
    switch (elf->machine()) {
      case EM_AARCH64:
        img->arch_ = Arch::AArch64;
        break;
      case EM_ARM:
        img->arch_ = Arch::Thumb;
        break;
      case EM_TRICORE:
        img->arch_ = Arch::TriCore;
        break;
      default:
        throw ImageError("unsupported machine " + elf->machine_name() + " in " + elf->path());
    }
  }
  img->rules_ = &code_rules(img->arch_);
  if (img->arch_ == Arch::Thumb) {
    const auto cpu = support::arm_cpu_arch(*elf);
    // Only an image whose build attributes say Armv8.1-M decodes its encodings: elsewhere
    // the same bits are no instruction (data read as code).
    if (cpu == support::ArmCpuArch::v81MMain) img->rules_ = &thumb::armv81m_code_rules;
    img->thumb1_forms_ = support::lacks_table_branch(cpu);
    img->entry_gates_ = support::may_have_security_extension(cpu);
  }
  if (!elf->is_little_endian()) throw ImageError("big-endian code is not supported: " + elf->path());
  img->pic_ = elf->type() == 3;  // ET_DYN: linked at 0, loaded at 0
  img->entry_ = elf->entry();
  if (img->rules_->interworking_bit) {
    img->entry_thumb_ = (img->entry_ & 1) != 0;
    img->entry_ &= ~uint64_t{1};
  }
  std::string_view file = elf->bytes();
  std::vector<Region> exec_segments;
  for (const auto& s : elf->segments()) {
    if (s.type != PT_LOAD || s.memsz == 0) continue;
    Segment seg;
    seg.vaddr = s.vaddr;
    seg.memsz = s.memsz;
    if (s.offset < file.size()) seg.file = file.substr(s.offset, std::min<uint64_t>(s.filesz, file.size() - s.offset));
    img->segments_.push_back(seg);
    if (s.flags & PF_X) exec_segments.push_back({s.vaddr, s.vaddr + std::min(s.filesz, s.memsz)});
  }
  std::sort(img->segments_.begin(), img->segments_.end(),
            [](const Segment& a, const Segment& b) { return a.vaddr < b.vaddr; });
  std::vector<Region> code;
  for (const auto& sec : elf->sections()) {
    if ((sec.flags & SHF_ALLOC) && (sec.flags & SHF_EXECINSTR) && sec.type != SHT_NOBITS && sec.size)
      code.push_back({sec.addr, sec.addr + sec.size});
  }
  if (code.empty()) code = exec_segments;
  // Only bytes that a segment loads can be code. A gap is skipped to the next segment's
  // file bytes in one step: a section header may claim terabytes that no segment backs.
  auto next_loaded = [&](uint64_t a) {
    uint64_t next = UINT64_MAX;
    for (const auto& seg : img->segments_)
      if (!seg.file.empty() && seg.vaddr + seg.file.size() > a) next = std::min(next, std::max(a, seg.vaddr));
    return next;
  };
  std::vector<Region> loaded;
  for (const auto& r : merge_regions(code)) {
    uint64_t a = r.start;
    while (a < r.end) {
      auto run = img->bytes_from(a, r.end - a);
      if (run.empty()) {
        uint64_t next = next_loaded(a);
        a = next > a ? next : a + 1;
        continue;
      }
      uint64_t b = a + run.size();
      loaded.push_back({a, b});
      a = b;
    }
  }
  img->code_ = merge_regions(loaded);
  img->load_symbols(*elf, false);
  if (debug) img->load_symbols(*debug, true);
  std::sort(img->symbols_.begin(), img->symbols_.end(), [](const ImageSymbol& a, const ImageSymbol& b) {
    return std::tie(a.addr, a.name) < std::tie(b.addr, b.name);
  });
  img->symbols_.erase(
      std::unique(img->symbols_.begin(), img->symbols_.end(),
                  [](const ImageSymbol& a, const ImageSymbol& b) { return a.addr == b.addr && a.name == b.name; }),
      img->symbols_.end());
  img->load_unwind(*elf, false);
  if (img->rules_->exception_index) img->load_exidx(*elf);
  if (debug)
    img->load_unwind(*debug, true);
  else
    img->load_unwind(*elf, true);
  std::sort(img->unwind_.begin(), img->unwind_.end());
  img->unwind_.erase(std::unique(img->unwind_.begin(), img->unwind_.end()), img->unwind_.end());
  try {
    for (const auto& d : elf->dynamic())
      if ((d.tag == DT_INIT || d.tag == DT_FINI) && img->is_code(d.value & ~uint64_t{1}))
        img->extra_.push_back(d.value & ~uint64_t{1});
  } catch (const support::ElfError&) {
  }
  img->load_entry_gates();
  img->load_linker_sections(*elf);
  img->load_relocations(*elf);
  img->load_pointers(*elf);
  return img;
}

void Image::load_symbols(const support::ElfReader& r, bool) {
  struct Marker {
    uint64_t addr = 0, section_end = 0;
    char kind = 0;
    bool operator<(const Marker& o) const { return std::tie(addr, kind) < std::tie(o.addr, o.kind); }
  };
  std::vector<Marker> maps;  // mapping symbols of loaded bytes
  auto add = [&](const std::vector<support::ElfSymbolEntry>& syms) {
    for (const auto& s : syms) {
      if (!s.in_section()) continue;
      if (const char k = support::mapping_symbol_kind(s.name); k && s.type == STT_NOTYPE) {
        const support::ElfSection* sec = r.section(s.shndx);
        if (support::marks_loaded_bytes(k, sec)) maps.push_back({s.value & ~uint64_t{1}, sec->addr + sec->size, k});
        continue;
      }
      if (s.type != STT_FUNC) continue;
      ImageSymbol sym;
      sym.name = s.name;
      sym.func = true;
      sym.size = s.size;
      sym.addr = s.value;
      if (rules_->interworking_bit) {
        sym.thumb = (s.value & 1) != 0;
        sym.addr &= ~uint64_t{1};
      }
      if (sym.addr == 0 && !pic_ && sym.size == 0) continue;
      symbols_.push_back(std::move(sym));
    }
  };
  try {
    add(r.symtab());
    add(r.dynsym());
  } catch (const support::ElfError&) {
    // A symbol table the reader cannot trust adds no symbols; recovery needs none.
  }
  if (maps.empty()) return;
  std::sort(maps.begin(), maps.end());
  std::vector<Region> data = data_;
  for (size_t i = 0; i < maps.size(); ++i) {
    if (maps[i].kind != 'd') continue;
    const uint64_t start = maps[i].addr;
    // A data run ends at the next mapping symbol, else at the end of its section.
    size_t j = i + 1;
    while (j < maps.size() && maps[j].addr == start) ++j;
    uint64_t end = maps[i].section_end;
    if (j < maps.size()) end = std::min(end, maps[j].addr);
    // Only data inside code matters to recovery.
    auto it =
        std::upper_bound(code_.begin(), code_.end(), start, [](uint64_t x, const Region& rg) { return x < rg.start; });
    if (it == code_.begin() || start >= std::prev(it)->end) continue;
    end = std::min(end, std::prev(it)->end);
    data.push_back({start, end});
  }
  data_ = merge_regions(data);
}

namespace {
// The landing pads of one function from its exception table (LSDA) at c: the call-site
// table's pads, each relative to the table's start address (the function's by default).
void lsda_pads(Cursor c, uint64_t func, uint64_t sec_addr, size_t ptr, std::vector<uint64_t>& out) {
  const uint8_t lp_enc = uint8_t(c.uint(1));
  uint64_t lpstart = func;
  if (lp_enc != 0xff) {
    auto v = read_encoded(c, lp_enc, sec_addr + c.pos(), ptr);
    if (!v) return;
    lpstart = *v;
  }
  if (uint8_t(c.uint(1)) != 0xff) c.uleb();  // the type table's offset
  const uint8_t cs_enc = uint8_t(c.uint(1));
  const uint64_t cs_len = c.uleb();
  if (!c.ok() || cs_len > c.left()) return;
  const size_t end = c.pos() + size_t(cs_len);
  while (c.ok() && c.pos() < end) {
    auto start = read_encoded(c, cs_enc & 0x0f, 0, ptr);
    auto len = read_encoded(c, cs_enc & 0x0f, 0, ptr);
    auto lp = read_encoded(c, cs_enc & 0x0f, 0, ptr);
    c.uleb();  // action
    if (!start || !len || !lp || !c.ok()) return;
    if (*lp) out.push_back(lpstart + *lp);
  }
}
}  // namespace

void Image::load_exidx(const support::ElfReader& r) {
  // ARM EHABI: index pairs (function, entry); a generic entry in the table that it points at
  // holds the personality routine, its unwind words, then the function's exception table. The
  // index is known by its type, never its name: vendor linker scripts collect it into an output
  // section named ".ARM". Without section headers its segment says where it lies.
  std::string_view di;
  uint64_t idx_addr = 0;
  if (const support::ElfSection* idx = r.first_section_of_type(SHT_ARM_EXIDX)) {
    try {
      di = r.section_data(*idx);
    } catch (const support::ElfError&) {
      return;
    }
    idx_addr = idx->addr;
  } else if (r.sections().empty()) {
    for (const auto& s : r.segments())
      if (s.type == PT_ARM_EXIDX) {
        di = bytes(s.vaddr, s.filesz);
        idx_addr = s.vaddr;
        break;
      }
  }
  auto prel31 = [](uint64_t place, uint64_t w) { return place + uint64_t(int64_t(int32_t(uint32_t(w) << 1) >> 1)); };
  for (size_t off = 0; off + 8 <= di.size(); off += 8) {
    Cursor c = cursor_at(di, off);
    const uint64_t w0 = c.uint(4), w1 = c.uint(4);
    const uint64_t func = prel31(idx_addr + off, w0) & ~uint64_t{1};
    // Every entry starts a function, as an FDE does (the linker's entries for code without
    // unwind tables too): in a stripped image the only names of functions nothing calls.
    if (c.ok() && in_regions(code_, func)) unwind_.push_back(func);
    if ((w1 & 0x80000000u) || w1 == 1) continue;  // compact inline entry, or cannot unwind
    // The table entry, by its address: whatever section holds it.
    const uint64_t entry = prel31(idx_addr + off + 4, w1);
    const std::string_view dt = bytes_from(entry, SIZE_MAX);
    if (dt.size() < 8) continue;
    Cursor t = cursor_at(dt, 0);
    const uint64_t pers = t.uint(4);
    if (pers & 0x80000000u) continue;  // a compact model: no exception table
    const uint64_t words = t.uint(4) >> 24;
    t.skip(size_t(words) * 4);
    if (!t.ok() || t.done()) continue;
    std::vector<uint64_t> pads;
    lsda_pads(t, func, entry, 4, pads);
    for (uint64_t& a : pads) a &= ~uint64_t{1};
    if (!pads.empty()) landing_pads_[func] = std::move(pads);
  }
}

void Image::load_unwind(const support::ElfReader& r, bool debug_frame) {
  const support::ElfSection* sec = r.section(debug_frame ? ".debug_frame" : ".eh_frame");
  if (!sec || sec->type == SHT_NOBITS || sec->size == 0) return;
  std::string_view d;
  try {
    d = r.section_data(*sec);
  } catch (const support::ElfError&) {
    return;
  }
  const size_t ptr = r.is_64() ? 8 : 4;
  struct Cie {
    uint8_t enc = 0;
    uint8_t lsda_enc = 0xff;
    bool z = false;  // augmentation data follows the FDE's range
  };
  std::map<size_t, Cie> cies;
  // Parses the CIE at offset `off`, or returns nothing.
  auto parse_cie = [&](size_t off) -> std::optional<Cie> {
    if (auto it = cies.find(off); it != cies.end()) return it->second;
    Cursor c = cursor_at(d, off);
    uint64_t len = c.uint(4);
    bool w = len == 0xffffffffu;
    if (w) len = c.uint(8);
    uint64_t id = c.uint(w ? 8 : 4);
    if (!c.ok() || (debug_frame ? (id != 0xffffffffu && id != ~uint64_t{0}) : id != 0)) return std::nullopt;
    uint8_t version = c.uint(1);
    std::string aug(c.cstr());
    if (version >= 4) {
      c.uint(1);
      c.uint(1);
    }  // address size, segment selector size
    c.uleb();
    c.sleb();
    if (version == 1)
      c.uint(1);
    else
      c.uleb();
    Cie cie;
    if (!aug.empty() && aug[0] == 'z') {
      cie.z = true;
      c.uleb();
      for (size_t i = 1; i < aug.size() && c.ok(); ++i) {
        if (aug[i] == 'R')
          cie.enc = c.uint(1);
        else if (aug[i] == 'L')
          cie.lsda_enc = uint8_t(c.uint(1));
        else if (aug[i] == 'P') {
          uint8_t penc = c.uint(1);
          read_encoded(c, penc & 0x7f, 0, ptr);
        } else if (aug[i] == 'S' || aug[i] == 'B') {
        } else
          break;
      }
    }
    if (!c.ok()) return std::nullopt;
    cies[off] = cie;
    return cie;
  };
  size_t off = 0;
  while (off + 4 <= d.size()) {
    Cursor c = cursor_at(d, off);
    uint64_t len = c.uint(4);
    if (len == 0) {
      off += 4;
      continue;
    }
    bool wide = len == 0xffffffffu;
    if (wide) len = c.uint(8);
    size_t body = c.pos();
    if (!c.ok() || len > d.size() - body) break;
    size_t next = body + len;
    size_t idpos = c.pos();
    uint64_t id = c.uint(wide ? 8 : 4);
    bool is_cie = debug_frame ? (id == (wide ? ~uint64_t{0} : 0xffffffffu)) : id == 0;
    if (!is_cie) {
      size_t cie_off = debug_frame ? size_t(id) : idpos - size_t(id);
      auto cie = parse_cie(cie_off);
      if (cie) {
        uint64_t field_addr = sec->addr + c.pos();
        auto start = read_encoded(c, debug_frame ? 0 : cie->enc, field_addr, ptr);
        auto range = read_encoded(c, debug_frame ? 0 : (cie->enc & 0x0f), 0, ptr);
        if (start && c.ok() && range && *range) {
          uint64_t a = *start;
          if (rules_->interworking_bit) a &= ~uint64_t{1};
          if (in_regions(code_, a)) unwind_.push_back(a);
          // The landing pads that the function's exception table names: code that only the
          // unwinder reaches.
          // The table is read at its address, whatever section a linker script put it in.
          if (cie->z && cie->lsda_enc != 0xff && !debug_frame) {
            c.uleb();
            auto lsda = read_encoded(c, cie->lsda_enc, sec->addr + c.pos(), ptr);
            const std::string_view de = lsda ? bytes_from(*lsda, SIZE_MAX) : std::string_view{};
            if (!de.empty()) {
              std::vector<uint64_t> pads;
              lsda_pads(cursor_at(de, 0), a, *lsda, ptr, pads);
              if (!pads.empty()) landing_pads_[a] = std::move(pads);
            }
          }
        }
      }
    }
    off = next;
  }
}

void Image::load_entry_gates() {
  const std::string_view gate = rules_->entry_gate;
  if (gate.empty() || !entry_gates_) return;
  const unsigned unit = rules_->unit;
  for (const Region& r : code_) {
    for (uint64_t a = r.start; a < r.end;) {
      const std::string_view code = bytes_run(a, r.end - a);
      if (code.empty()) break;
      for (size_t at = code.find(gate); at != std::string_view::npos; at = code.find(gate, at + 1))
        if ((a + at) % unit == 0) extra_.push_back(a + at);
      a += code.size();
    }
  }
}

void Image::load_linker_sections(const support::ElfReader& r) {
  const support::ElfSection* plt = r.section(".plt");
  if (plt && plt->size) plt_region_ = {plt->addr, plt->addr + plt->size};
  const support::ElfSection* got = r.section(".got");
  if (got && got->size && got->type != SHT_NOBITS) got_region_ = {got->addr, got->addr + got->size};
}

void Image::load_relocations(const support::ElfReader& r) {
  // A relocation without an addend (REL, RELR) keeps the value in its place: the bytes say it.
  try {
    for (const auto& sec : r.sections()) {
      if (sec.type != SHT_RELA || !(sec.flags & SHF_ALLOC)) continue;
      for (const auto& rel : r.relocations(sec))
        if (rules_->relative_relocation(rel.type)) relocated_.emplace_back(rel.offset, uint64_t(rel.addend));
    }
    if (r.sections().empty() && r.is_64()) {
      // No section headers: the dynamic table says where the relocations lie.
      uint64_t at = 0, size = 0, ent = 24;
      for (const auto& d : r.dynamic()) {
        if (d.tag == DT_RELA) at = d.value;
        if (d.tag == DT_RELASZ) size = d.value;
        if (d.tag == DT_RELAENT && d.value >= 24) ent = d.value;
      }
      const std::string_view table = bytes(at, size);
      for (size_t o = 0; o + 24 <= table.size(); o += ent) {
        uint64_t f[3];
        std::memcpy(f, table.data() + o, sizeof f);
        if (rules_->relative_relocation(uint32_t(f[1]))) relocated_.emplace_back(f[0], f[2]);
      }
    }
  } catch (const support::ElfError&) {
  }
  std::sort(relocated_.begin(), relocated_.end());
}

void Image::load_pointers(const support::ElfReader& r) {
  const size_t ptr = r.is_64() ? 8 : 4;
  const uint64_t code_bits = rules_->interworking_bit ? ~uint64_t{1} : ~uint64_t{0};
  auto want = [&](uint64_t v) { return rules_->code_pointer(v) && in_regions(code_, v & code_bits); };
  try {
    for (const auto& [place, v] : relocated_)
      if (want(v)) pointers_.push_back(v);
    for (const auto& sec : r.sections()) {
      if (sec.type != SHT_REL || !(sec.flags & SHF_ALLOC)) continue;
      for (const auto& rel : r.relocations(sec)) {
        if (!rules_->relative_relocation(rel.type)) continue;
        auto b = bytes(rel.offset, ptr);
        if (b.size() != ptr) continue;
        uint64_t v = 0;
        std::memcpy(&v, b.data(), ptr);
        if (want(v)) pointers_.push_back(v);
      }
    }
    for (const auto& sec : r.sections()) {
      if (!(sec.flags & SHF_ALLOC) || (sec.flags & SHF_EXECINSTR)) continue;
      if (sec.type != SHT_PROGBITS && sec.type != SHT_INIT_ARRAY && sec.type != SHT_FINI_ARRAY &&
          sec.type != SHT_PREINIT_ARRAY)
        continue;
      auto d = bytes(sec.addr, sec.size);
      if (d.size() != sec.size) continue;
      size_t first = (ptr - (sec.addr % ptr)) % ptr;
      // A label table is a run of such words: one alone is as likely a number.
      size_t run = 0;
      auto end_run = [&] {
        if (run < 3) labels_.resize(labels_.size() - run);
        run = 0;
      };
      for (size_t o = first; o + ptr <= d.size(); o += ptr) {
        uint64_t v = 0;
        std::memcpy(&v, d.data() + o, ptr);
        if (want(v)) pointers_.push_back(v);
        if (rules_->interworking_bit && v % 2 == 0 && in_regions(code_, v)) {
          labels_.push_back(v);
          ++run;
        } else {
          end_run();
        }
      }
      end_run();
    }
    // Addresses that the code builds from immediates point as words of data do, whichever
    // function holds them and whenever the walk comes to it; but where a compiler builds every
    // large constant so (Armv8-M Baseline has no other way), only those where a function opens
    // its frame are taken.
    if (rules_->built_addresses) {
      std::vector<uint64_t> built;
      for (const Region& c : code_) rules_->built_addresses(bytes(c.start, c.end - c.start), c.start, built);
      for (uint64_t v : built)
        if (want(v) && rules_->opens_function(bytes(v & code_bits, 4))) pointers_.push_back(v);
    }
  } catch (const support::ElfError&) {
  }
  for (auto* v : {&pointers_, &labels_}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
}

std::string_view Image::bytes_from(uint64_t addr, size_t max) const {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), addr,
                             [](uint64_t a, const Segment& s) { return a < s.vaddr; });
  while (it != segments_.begin()) {
    --it;
    if (addr >= it->vaddr && addr - it->vaddr < it->file.size()) {
      auto v = it->file.substr(addr - it->vaddr);
      return v.substr(0, std::min(v.size(), max));
    }
    if (addr >= it->vaddr + it->memsz) break;
  }
  return {};
}

std::string_view Image::bytes_run(uint64_t addr, size_t max) const {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), addr,
                             [](uint64_t a, const Segment& s) { return a < s.vaddr; });
  if (it == segments_.begin()) return {};
  const uint64_t limit = it == segments_.end() ? max : std::min<uint64_t>(max, it->vaddr - addr);
  const Segment& s = *std::prev(it);
  // Only the last segment at or below addr: bytes_from() may look further back from a
  // segment's unbacked part, and what it finds there changes along the way.
  if (addr - s.vaddr >= s.file.size()) return {};
  return s.file.substr(addr - s.vaddr, limit);
}

std::optional<uint64_t> Image::word(uint64_t addr, size_t n) const {
  const std::string_view b = bytes(addr, n);
  if (b.empty() || n > 8) return std::nullopt;
  if (n == rules_->pointer_size) {
    auto it = std::lower_bound(relocated_.begin(), relocated_.end(), std::make_pair(addr, uint64_t{0}));
    if (it != relocated_.end() && it->first == addr) return it->second;
  }
  uint64_t v = 0;
  std::memcpy(&v, b.data(), n);
  return v;
}

std::string_view Image::bytes(uint64_t addr, size_t n) const {
  auto v = bytes_from(addr, n);
  return v.size() == n ? v : std::string_view{};
}

bool Image::linker_veneer(uint64_t addr, uint64_t size) const { return rules_->linker_veneer(*this, addr, size); }

std::optional<uint64_t> Image::linker_jump(uint64_t addr) const {
  if (!rules_->linker_jump) return std::nullopt;
  const CodeBytes b{[](const void* img, uint64_t a, size_t n) { return static_cast<const Image*>(img)->bytes(a, n); },
                    this};
  return rules_->linker_jump(b, addr);
}

std::optional<uint64_t> linker_jump_target(Arch arch, const CodeBytes& bytes, uint64_t addr) {
  const CodeRules& r = code_rules(arch);
  return r.linker_jump ? r.linker_jump(bytes, addr) : std::nullopt;
}

bool Image::is_code(uint64_t addr) const { return in_regions(code_, addr); }
bool Image::in_data_region(uint64_t addr) const { return in_regions(data_, addr); }

std::vector<Region> merge_regions(std::vector<Region> v) {
  std::sort(v.begin(), v.end(), [](const Region& a, const Region& b) { return a.start < b.start; });
  v.erase(std::remove_if(v.begin(), v.end(), [](const Region& r) { return r.end <= r.start; }), v.end());
  // Joined in place: the engine's coverage of a big image is tens of megabytes.
  support::join_sorted_ranges(v, &Region::start, &Region::end);
  return v;
}

bool in_regions(const std::vector<Region>& v, uint64_t a) {
  auto it = std::upper_bound(v.begin(), v.end(), a, [](uint64_t x, const Region& r) { return x < r.start; });
  return it != v.begin() && a < std::prev(it)->end;
}

}  // namespace pellam::cfg
