// Relocatable-object scan: calls to other objects are not resolved yet, so each call or jump
// relocation against an allocator in a code section is one site.
#include <elf.h>

#include <map>

#include "pellam/service/vorrel/heap/internal.h"

namespace pellam::heap {

namespace {

using detail::DecodeMode;
using detail::Decoder;

// Relocations of branch instructions: a call, or a jump that is a tail call. Address forms
// (ADRP/ADD pairs, MOVW/MOVT, literal-pool words) take a function's address without calling it.
bool is_branch_relocation(uint32_t type, bool cortexm) {
  if (!cortexm) return type == R_AARCH64_CALL26 || type == R_AARCH64_JUMP26;
  switch (type) {
    case R_ARM_PC24:
    case R_ARM_THM_PC22:  // THM_CALL
    case R_ARM_PLT32:
    case R_ARM_CALL:
    case R_ARM_JUMP24:
    case R_ARM_THM_JUMP24:
    case R_ARM_THM_JUMP19:
    case R_ARM_THM_PC11:  // THM_JUMP11
    case R_ARM_THM_PC9:
      return true;  // THM_JUMP8
    default:
      return false;
  }
}

struct FunctionRange {
  uint64_t start = 0;  // Thumb bit cleared
  uint64_t size = 0;
  std::string name;
  bool arm_state = false;
};

}  // namespace

HeapReport scan_heap_object(const std::string& obj_path, const std::optional<std::string>& arch_in,
                            const NameSet& allocators) {
  std::string arch = detail::effective_arch(arch_in, obj_path);
  if (!detail::scanned_arch(arch)) return build_report({});
  auto elf = detail::open_elf(obj_path);
  const support::ElfSection* symtab_sec = elf->section(".symtab");
  if (!symtab_sec) return build_report({});
  bool cortexm = arch == detail::arch_cortexm();
  auto symbols = elf->symbols(*symtab_sec);

  std::map<size_t, std::vector<FunctionRange>> functions;  // by section index, in table order
  for (const auto& sym : symbols) {
    if (sym.type != STT_FUNC || !sym.in_section()) continue;
    bool thumb = cortexm && (sym.value & 1);
    functions[sym.shndx].push_back(
        {thumb ? sym.value & ~uint64_t{1} : sym.value, sym.size, sym.name, cortexm && !thumb});
  }

  Decoder primary(cortexm ? DecodeMode::Thumb : DecodeMode::A64);
  std::unique_ptr<Decoder> arm_state;
  PerFunction per_function;
  for (const auto& sec : elf->sections()) {
    if (!std::string_view(sec.name).starts_with(".text")) continue;
    const support::ElfSection* rel = elf->section(".rela" + sec.name);
    if (!rel) rel = elf->section(".rel" + sec.name);
    if (!rel) continue;
    std::string_view text_data = elf->section_data(sec);
    const auto& ranges = functions[sec.index];
    // Each function (or, outside any function, the section) is decoded once, from its own
    // start, so that the look-back sees the instructions as the processor does.
    std::map<std::pair<uint64_t, bool>, Decoder::Insns> decoded;
    for (const auto& r : elf->relocations(*rel)) {
      if (!is_branch_relocation(r.type, cortexm)) continue;
      if (r.sym >= symbols.size())
        throw support::ElfError(obj_path + ": relocation symbol index " + std::to_string(r.sym) + " out of range");
      const std::string& callee = symbols[r.sym].name;
      if (callee.empty() || !allocators.count(callee)) continue;
      uint64_t off = r.offset;
      const FunctionRange* caller = nullptr;
      for (const auto& f : ranges) {
        if (f.start <= off && off < f.start + std::max<uint64_t>(f.size, 1)) {
          caller = &f;
          break;
        }
      }
      std::optional<int64_t> size;
      if (size_in_first_arg().count(callee) && off <= text_data.size()) {
        bool arm = caller ? caller->arm_state : false;
        if (arm && !arm_state) arm_state = std::make_unique<Decoder>(DecodeMode::A32);
        const Decoder& md = arm ? *arm_state : primary;
        uint64_t from = caller ? std::min<uint64_t>(caller->start, text_data.size()) : 0;
        uint64_t to = caller ? std::min<uint64_t>(caller->start + caller->size, text_data.size()) : text_data.size();
        auto key = std::make_pair(from, arm);
        auto it = decoded.find(key);
        if (it == decoded.end())
          it = decoded.emplace(key, md.decode(text_data.substr(from, std::max(to, off) - from), from)).first;
        const auto& insns = it->second;
        size_t call_idx = 0;
        while (call_idx < insns.size() && insns[call_idx].address < off) ++call_idx;
        size = md.size_lookback(insns, call_idx, arch);
      }
      std::string name = caller ? caller->name : sec.name;
      per_function.sites_of(name).push_back({name, callee, size, -1});
    }
  }
  return build_report(std::move(per_function));
}

}  // namespace pellam::heap
