// The CFG engine (recursive descent, jump tables, mapping symbols, the complete scan) on code
// bytes in a small ELF made from the input, Thumb or AArch64:
//   byte 0        flags: bit 0 AArch64 (else Thumb), bits 1-6 scan options, bit 7 a profile
//                 byte follows the header
//   byte 1        symbol count n (at most 32)
//   bytes 2-9     code address and data address (u32 each, little-endian)
//   bytes 10-11   code length (u16)
//   [byte 12]     profile (bit 7 of byte 0): bits 0-2 the Thumb image's build attributes
//                 (Tag_CPU_arch: none, v6-M, v6S-M, v7E-M, v8-M.base, v8-M.main, v8.1-M.main,
//                 none), which choose its rules (Armv6-M's tables and case helpers, the
//                 Armv8.1-M decoder); bit 3 the data segment is the .got (position-independent
//                 code reads it through r9)
//   n x 4 bytes   symbols: offset into the code (u16), kind (u8: mapping symbol $t/$x, $d, $a,
//                 function, Thumb function), size (u8, in units of 4 bytes)
//   then          the code, then the bytes of a read-only data segment (tables the code reads)
// The image is made in memory; the engine raises nothing on any code: any failure is a
// finding. fuzz/cfg_seeds.py cuts the seeds from real programs.
#include <elf.h>

#include <cstring>

#include "fuzz_util.h"
#include "pellam/service/vorrel/cfg/cfg.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "cfg/bare_elf.h"

namespace {

struct Symbol {
  std::string name;
  uint64_t value = 0, size = 0;
  bool func = false;
};

template <class T>
void put(std::string& out, size_t at, const T& v) {
  if (out.size() < at + sizeof v) out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

// The .ARM.attributes of an image built for `cpu_arch` (Tag_CPU_arch): the "aeabi" part with
// one file subsection; empty for 0.
std::string build_attributes(uint8_t cpu_arch) {
  if (cpu_arch == 0) return {};
  const std::string tags{char(6), char(cpu_arch)};  // Tag_CPU_arch
  std::string file{char(1)};                        // Tag_File, then its length
  put(file, 1, uint32_t(5 + tags.size()));
  file += tags;
  std::string part(4, '\0');
  part += std::string("aeabi\0", 6) + file;
  put(part, 0, uint32_t(part.size()));
  return "A" + part;
}

// The tests' bare executable (.text at `code_addr`) with a read-only segment and .rodata at
// `data_addr` (when there is data; `got`: a writable .got), a symbol table, the build
// attributes when there are any, and section headers added.
template <bool Wide>
std::string make_elf(uint16_t machine, uint64_t code_addr, std::string_view code, uint64_t data_addr,
                     std::string_view rodata, const std::vector<Symbol>& symbols, std::string_view attributes = {},
                     bool got = false) {
  using Ehdr = std::conditional_t<Wide, Elf64_Ehdr, Elf32_Ehdr>;
  using Phdr = std::conditional_t<Wide, Elf64_Phdr, Elf32_Phdr>;
  using Shdr = std::conditional_t<Wide, Elf64_Shdr, Elf32_Shdr>;
  using Sym = std::conditional_t<Wide, Elf64_Sym, Elf32_Sym>;
  const bool thumb = machine == EM_ARM;
  std::string out = pellam::cfg::test_elf::bare_code_elf<Wide>(machine, thumb ? EF_ARM_EABI_VER5 : 0, code_addr,
                                                               thumb ? code_addr | 1 : code_addr, std::string(code), 4);
  const size_t code_off = out.size() - code.size();
  std::string strtab(1, '\0'), symtab(sizeof(Sym), '\0');
  for (const auto& s : symbols) {
    Sym sym{};
    sym.st_name = static_cast<uint32_t>(strtab.size());
    strtab += s.name;
    strtab += '\0';
    sym.st_value = s.value;
    sym.st_size = s.size;
    const unsigned type = s.func ? STT_FUNC : STT_NOTYPE, bind = s.func ? STB_GLOBAL : STB_LOCAL;
    sym.st_info = static_cast<unsigned char>((bind << 4) | type);
    sym.st_shndx = 1;
    symtab.append(reinterpret_cast<const char*>(&sym), sizeof sym);
  }
  const std::string shstrtab =
      std::string("\0.text\0.rodata\0.symtab\0.strtab\0.shstrtab\0.got\0.ARM.attributes\0", 62);
  auto place = [&](std::string_view bytes) {
    out.resize((out.size() + 15) & ~size_t{15});
    const size_t off = out.size();
    out.append(bytes);
    return off;
  };
  const size_t data_off = place(rodata), sym_off = place(symtab), str_off = place(strtab), shstr_off = place(shstrtab),
               attr_off = place(attributes);
  out.resize((out.size() + 15) & ~size_t{15});
  const size_t shoff = out.size();
  auto section = [&](uint32_t name, uint32_t type, uint64_t flags, uint64_t addr, size_t off, size_t size,
                     uint32_t link, uint32_t info, uint64_t entsize) {
    Shdr sh{};
    sh.sh_name = name;
    sh.sh_type = type;
    sh.sh_flags = flags;
    sh.sh_addr = addr;
    sh.sh_offset = off;
    sh.sh_size = size;
    sh.sh_link = link;
    sh.sh_info = info;
    sh.sh_addralign = 4;
    sh.sh_entsize = entsize;
    put(out, out.size(), sh);
  };
  section(0, SHT_NULL, 0, 0, 0, 0, 0, 0, 0);
  section(1, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, code_addr, code_off, code.size(), 0, 0, 0);
  if (got)
    section(41, SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, data_addr, data_off, rodata.size(), 0, 0, 0);
  else
    section(7, SHT_PROGBITS, SHF_ALLOC, data_addr, data_off, rodata.size(), 0, 0, 0);
  section(15, SHT_SYMTAB, 0, 0, sym_off, symtab.size(), 4, 1, sizeof(Sym));
  section(23, SHT_STRTAB, 0, 0, str_off, strtab.size(), 0, 0, 0);
  section(31, SHT_STRTAB, 0, 0, shstr_off, shstrtab.size(), 0, 0, 0);
  if (!attributes.empty()) section(46, SHT_ARM_ATTRIBUTES, 0, 0, attr_off, attributes.size(), 0, 0, 0);
  Ehdr eh;
  std::memcpy(&eh, out.data(), sizeof eh);
  if (!rodata.empty()) {
    // The header's room before the code holds a second program header.
    Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = data_off;
    ph.p_vaddr = ph.p_paddr = data_addr;
    ph.p_filesz = ph.p_memsz = rodata.size();
    ph.p_flags = PF_R;
    ph.p_align = 4;
    put(out, sizeof(Ehdr) + sizeof(Phdr), ph);
    eh.e_phnum = 2;
  }
  eh.e_shoff = shoff;
  eh.e_shnum = attributes.empty() ? 6 : 7;
  eh.e_shstrndx = 5;
  put(out, 0, eh);
  return out;
}

uint32_t le(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cfg = pellam::cfg;
  if (size < 12) return 0;
  const uint8_t flags = data[0];
  const bool a64 = flags & 1;
  // The profile byte: Tag_CPU_arch by its bits 0-2, and whether the data is the .got.
  const size_t HEAD = flags & 0x80 ? 13 : 12;
  if (size < HEAD) return 0;
  const uint8_t profile = flags & 0x80 ? data[12] : 0;
  static constexpr uint8_t kCpuArch[8] = {0, 11, 12, 13, 16, 17, 21, 0};
  const std::string attributes = a64 ? std::string() : build_attributes(kCpuArch[profile & 7]);
  const bool got = profile & 8;
  const size_t nsym = std::min<size_t>(data[1], 32);
  // Code on its instructions' alignment: half-words for Thumb, words for AArch64.
  const uint64_t code_addr = le(data + 2, 4) & ~uint64_t{a64 ? 3u : 1u}, data_addr = le(data + 6, 4);
  size_t at = HEAD + 4 * nsym;
  if (size < at) return 0;
  const size_t code_len = std::min<size_t>(le(data + 10, 2), size - at);
  const std::string_view code = pellam::fuzz::view(data + at, code_len);
  const std::string_view rodata = pellam::fuzz::view(data + at + code_len, size - at - code_len);
  if (code.empty()) return 0;
  std::vector<Symbol> symbols;
  for (size_t i = 0; i < nsym; ++i) {
    const uint8_t* s = data + HEAD + 4 * i;
    const uint64_t addr = code_addr + le(s, 2) % code.size();
    switch (s[2] % 5) {
      case 0:
        symbols.push_back({a64 ? "$x" : "$t", addr, 0, false});
        break;
      case 1:
        symbols.push_back({"$d", addr, 0, false});
        break;
      case 2:
        symbols.push_back({"$a", addr, 0, false});
        break;
      default:
        symbols.push_back({"f" + std::to_string(i), addr | (!a64 && s[2] % 5 == 4 ? 1 : 0), uint64_t{s[3]} * 4, true});
        break;
    }
  }
  const std::string elf = a64 ? make_elf<true>(EM_AARCH64, code_addr, code, data_addr, rodata, symbols, {}, got)
                              : make_elf<false>(EM_ARM, code_addr, code, data_addr, rodata, symbols, attributes, got);
  auto reader = pellam::support::ElfReader::from_memory(elf, "input.elf");
  auto image = cfg::Image::from_reader(reader, nullptr, std::nullopt);
  cfg::ScanOptions opts;
  opts.threads = 1;  // no thread starts: the result is the same for any number
  opts.force_complete_scan = flags & 2;
  opts.function_prologues = flags & 4;
  opts.detect_tail_calls = flags & 8;
  opts.resolve_indirect_jumps = !(flags & 16);
  opts.jumptable_resolver_resolves_calls = flags & 32;
  opts.normalize = !(flags & 64);
  cfg::Cfg graph = cfg::recover(image, opts);
  // What the core reads of the graph: blocks, their instructions, edges and the tables.
  for (const auto& [addr, f] : graph.functions) {
    for (const auto& [block, node] : f.blocks()) (void)graph.lift(block, node.size);
    (void)f.successors(addr);
    (void)graph.function_containing(addr);
  }
  for (const auto& [addr, jump] : graph.indirect_jumps) (void)jump.targets.size();
  return 0;
}
