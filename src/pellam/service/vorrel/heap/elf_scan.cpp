// Linked-ELF scan: every function symbol's code is decoded and each call to an immediate
// address is named through a map from code addresses to symbol names (PLT stubs included on
// AArch64).
#include <elf.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "pellam/service/vorrel/heap/internal.h"
#include "pellam/service/vorrel/rudvin/plt.h"
#include "pellam/service/vorrel/utility/utility.h"

namespace pellam::heap {

namespace {

using detail::DecodeMode;
using detail::Decoder;

// Every name of each code address, in the order stored: .symtab, then .dynsym, then PLT stubs.
using AddrNames = std::unordered_map<uint64_t, std::vector<std::string>>;

void add_name(AddrNames& map, uint64_t addr, const std::string& name) {
  auto& names = map[addr];
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

AddrNames build_addr_to_symbol_map(const support::ElfReader& elf, bool cortexm) {
  AddrNames map;
  for (const char* table : {".symtab", ".dynsym"}) {
    const support::ElfSection* sec = elf.section(table);
    if (!sec) continue;
    for (const auto& sym : elf.symbols(*sec)) {
      if (sym.name.empty() || (sym.type != STT_FUNC && sym.type != STT_GNU_IFUNC) || sym.value == 0) continue;
      add_name(map, cortexm ? utility::normalize_addr(sym.value) : sym.value, sym.name);
    }
  }
  if (!cortexm) {
    try {
      for (const auto& stub : rudvin::get_dyn_elf_symbols(elf, std::nullopt, std::nullopt, logger()))
        if (!stub.symbol.name.empty()) add_name(map, stub.addr, stub.symbol.name);
    } catch (const std::exception&) {
      // Without PLT names the calls into stubs stay unnamed; the symbol tables still serve.
    }
  }
  return map;
}

// The first of the destination's names that is an allocator ("@plt" removed), or "".
std::string allocator_at(const AddrNames& map, uint64_t target, const NameSet& allocators) {
  auto it = map.find(target);
  if (it == map.end()) return "";
  for (std::string name : it->second) {
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, "@plt") == 0) name.resize(name.size() - 4);
    if (!name.empty() && allocators.count(name)) return name;
  }
  return "";
}

struct FunctionSegment {
  std::string name;
  uint64_t base_addr = 0;
  std::string_view code;
  bool arm_state = false;  // a 32-bit Arm function without the Thumb bit
};

std::vector<FunctionSegment> func_text_segments(const support::ElfReader& elf, bool cortexm) {
  std::vector<FunctionSegment> out;
  const support::ElfSection* table = elf.section(".symtab");
  if (!table) table = elf.section(".dynsym");
  if (!table) return out;
  for (const auto& sym : elf.symbols(*table)) {
    if (sym.type != STT_FUNC || sym.name.empty() || sym.size == 0) continue;
    if (!sym.in_section()) continue;
    const support::ElfSection* sec = elf.section(sym.shndx);
    if (!sec || !(sec->flags & SHF_EXECINSTR)) continue;
    uint64_t base = cortexm ? utility::normalize_addr(sym.value) : sym.value;
    std::string_view data = elf.section_data(*sec);
    if (base < sec->addr) continue;
    uint64_t offset = base - sec->addr;
    if (offset > data.size() || sym.size > data.size() - offset) continue;
    out.push_back({sym.name, base, data.substr(offset, sym.size), cortexm && (sym.value & 1) == 0});
  }
  return out;
}

}  // namespace

HeapReport scan_heap_elf(const std::string& elf_path, const std::optional<std::string>& arch_in,
                         const NameSet& allocators) {
  std::string arch = detail::effective_arch(arch_in, elf_path);
  if (!detail::scanned_arch(arch)) return build_report({});
  auto elf = detail::open_elf(elf_path);
  bool cortexm = arch == detail::arch_cortexm();
  Decoder primary(cortexm ? DecodeMode::Thumb : DecodeMode::A64);
  std::unique_ptr<Decoder> arm_state;  // made when the first Arm-state function turns up
  AddrNames addr_to_sym = build_addr_to_symbol_map(*elf, cortexm);
  if (addr_to_sym.empty()) return build_report({});

  PerFunction per_function;
  // Symbols that share code (aliases, C++ constructor variants) decode the same calls: each
  // call is a site once, under the first symbol that covers it.
  std::unordered_set<uint64_t> calls_seen;
  for (const auto& seg : func_text_segments(*elf, cortexm)) {
    if (seg.arm_state && !arm_state) arm_state = std::make_unique<Decoder>(DecodeMode::A32);
    const Decoder& md = seg.arm_state ? *arm_state : primary;
    auto insns = md.decode(seg.code, seg.base_addr);
    std::vector<AllocSite>* sites = nullptr;
    for (size_t idx = 0; idx < insns.size(); ++idx) {
      auto target = md.call_target(insns[idx]);
      if (!target) continue;
      std::string callee = allocator_at(addr_to_sym, cortexm ? utility::normalize_addr(*target) : *target, allocators);
      if (callee.empty() || !calls_seen.insert(insns[idx].address).second) continue;
      std::optional<int64_t> size;
      if (size_in_first_arg().count(callee)) size = md.size_lookback(insns, idx, arch);
      // Same-named functions (statics of different files) all keep their sites.
      if (!sites) sites = &per_function.sites_of(seg.name);
      sites->push_back({seg.name, callee, size, static_cast<int64_t>(idx)});
    }
  }
  return build_report(std::move(per_function));
}

}  // namespace pellam::heap
