#include "pellam/service/vorrel/rudvin/plt.h"

#include "pellam/service/vorrel/support/capstone.h"

#include <map>
#include <stdexcept>

#include "pellam/service/vorrel/utility/utility.h"

namespace pellam::rudvin {

namespace {

bool is_jmp(const std::string& mnemonic) {
  return mnemonic == "jmp" || mnemonic == "bnd jmp" || mnemonic == "notrack jmp";
}

// The stub's instructions as the matcher reads them: address, size, mnemonic, memory operands.
std::vector<StubInstruction> decode_stub(const support::Capstone& cs, std::string_view bytes, uint64_t address) {
  const int arch = cs.arch();
  std::vector<StubInstruction> out;
  cs.decode(bytes, address, [&](const cs_insn& in) {
    StubInstruction s;
    s.address = in.address;
    s.size = in.size;
    s.mnemonic = in.mnemonic;
    const cs_detail* d = in.detail;
    if (d && in.id != 0) {
      if (arch == CS_ARCH_X86) {
        for (uint8_t k = 0; k < d->x86.op_count; ++k) {
          const cs_x86_op& op = d->x86.operands[k];
          StubOperand o;
          o.is_mem = op.type == X86_OP_MEM;
          if (o.is_mem) {
            o.disp = op.mem.disp;
            o.pc_relative = op.mem.base == X86_REG_RIP || op.mem.base == X86_REG_EIP;
            o.absolute = op.mem.base == X86_REG_INVALID && op.mem.index == X86_REG_INVALID;
          }
          s.operands.push_back(o);
        }
      } else if (arch == CS_ARCH_ARM64) {
        for (uint8_t k = 0; k < d->arm64.op_count; ++k) {
          const cs_arm64_op& op = d->arm64.operands[k];
          StubOperand o;
          o.is_mem = op.type == ARM64_OP_MEM;
          if (o.is_mem) o.disp = op.mem.disp;
          s.operands.push_back(o);
        }
      }
    }
    out.push_back(std::move(s));
    return true;
  });
  return out;
}

// One stub of .plt: where it begins and its instructions.
struct StubSlot {
  uint64_t addr = 0;
  std::vector<StubInstruction> insns;
};

// AArch64 stubs are found by their form, not cut at fixed offsets: each is an `adrp x16` of its
// GOT page followed by the slot's load, with a `bti c` landing pad in front of some. A linker
// that marks the PLT for BTI or PAC writes 24-byte entries behind a 32-byte header, and not every
// entry has the pad, so 16-byte slots from the start of .plt cut most of them in two.
// The stride (the entry size when the header gives none) is the usual distance between the
// branches of successive stubs.
std::vector<StubSlot> aarch64_stubs(const std::vector<StubInstruction>& all, uint64_t* stride) {
  std::vector<StubSlot> out;
  std::map<uint64_t, size_t> gaps;
  uint64_t last_br = 0;
  for (size_t k = 0; k + 1 < all.size(); ++k) {
    if (all[k].mnemonic != "adrp" || all[k + 1].mnemonic != "ldr") continue;
    const size_t first = k > 0 && all[k - 1].mnemonic == "bti" ? k - 1 : k;
    size_t end = k + 1;
    while (end < all.size() && all[end].mnemonic != "br") ++end;
    if (end == all.size()) break;
    StubSlot slot{all[first].address, {all.begin() + first, all.begin() + end + 1}};
    if (!out.empty()) ++gaps[all[end].address - last_br];
    last_br = all[end].address;
    out.push_back(std::move(slot));
  }
  // The header's branch is as far from the first stub's as a stub is long only where the
  // header and the entries have one size, so it takes part in the count but seldom wins.
  size_t best = 0;
  for (const auto& [gap, n] : gaps)
    if (n > best) best = n, *stride = gap;
  return out;
}

}  // namespace

bool match_plt_stub(const std::vector<StubInstruction>& insns, uint64_t r_offset, uint64_t plt_base, int arch,
                    const support::LoggerPtr& logger, size_t* unsupported_pairs) {
  // The slot at the start of .plt is the PLT header, never a function's stub.
  if (!insns.empty() && insns.front().address == plt_base) return false;
  if (arch == CS_ARCH_ARM64) {
    // adrp x16, page; ldr x17, [x16, #lo12]: the ldr offset is the GOT slot's offset in its page.
    for (const auto& in : insns)
      if (in.mnemonic == "ldr" && in.operands.size() > 1 && in.operands[1].is_mem &&
          uint64_t(in.operands[1].disp) == (r_offset & 4095))
        return true;
    return false;
  }
  if (arch == CS_ARCH_X86) {
    // jmp through the GOT slot: absolute on i386, RIP-relative on x86-64 (slot = next insn + disp).
    for (const auto& in : insns) {
      if (!is_jmp(in.mnemonic) || in.operands.empty() || !in.operands[0].is_mem) continue;
      const StubOperand& op = in.operands[0];
      const uint64_t slot = op.pc_relative ? in.address + in.size + uint64_t(op.disp) : uint64_t(op.disp);
      if ((op.pc_relative || op.absolute) && slot == r_offset) return true;
    }
    return false;
  }
  if (unsupported_pairs) {
    ++*unsupported_pairs;
  } else if (logger) {
    logger->warn("PLT stub matching not implemented for arch: {}", arch);
  }
  return false;
}

std::vector<PLTStubEntry> get_dyn_elf_symbols(const support::ElfReader& elf, std::optional<int> /*cs_arch*/,
                                              std::optional<int> /*cs_mode*/, support::LoggerPtr logger) {
  if (!logger) logger = support::get_logger("rudvin");
  std::vector<PLTStubEntry> out;
  const utility::ArchAndMode am = utility::get_arch_and_mode(elf);
  if (!am.error.empty() || !am.cs_arch || !am.cs_mode) {
    logger->warn("{}", am.error);
    return out;
  }
  const support::ElfSection* plt = elf.section(".plt");
  const support::ElfSection* dynsym = elf.section(".dynsym");
  const support::ElfSection* rel = elf.section(".rela.plt");
  if (!rel) rel = elf.section(".rel.plt");
  if (!plt || !dynsym || !rel) return out;

  const auto symbols = elf.symbols(*dynsym);
  // GOT slot -> symbol, in relocation order; a repeated slot keeps its position and takes the
  // later symbol. Relocations without a symbol (IRELATIVE, TLSDESC) name no function.
  std::vector<std::pair<uint64_t, const support::ElfSymbolEntry*>> pending;
  std::map<uint64_t, size_t> position;
  size_t without_symbol = 0, bad_symbol = 0;
  for (const auto& r : elf.relocations(*rel)) {
    if (r.sym == 0) {
      ++without_symbol;
      continue;
    }
    if (r.sym >= symbols.size()) {
      ++bad_symbol;
      continue;
    }
    auto [it, fresh] = position.try_emplace(r.offset, pending.size());
    if (fresh)
      pending.emplace_back(r.offset, &symbols[r.sym]);
    else
      pending[it->second].second = &symbols[r.sym];
  }
  if (without_symbol) logger->debug("plt relocations without symbol: {}", without_symbol);
  if (bad_symbol)
    logger->warn("{}: {}: skipped {} relocations whose symbol index lies outside {}", elf.path(), rel->name, bad_symbol,
                 dynsym->name);
  if (pending.empty()) return out;
  const size_t count = pending.size();

  const std::string_view plt_code = elf.section_data(*plt);
  const uint64_t plt_base = plt->addr;
  const int arch = *am.cs_arch;
  support::Capstone dis(arch, *am.cs_mode, {.detail = true, .skip_data = am.skip_data});
  uint64_t plt_entsize = plt->entsize;
  std::vector<StubSlot> slots;
  if (arch == CS_ARCH_ARM64) {
    uint64_t stride = 16;
    slots = aarch64_stubs(decode_stub(dis, plt_code, plt_base), &stride);
    if (plt_entsize == 0) {
      plt_entsize = stride;
      logger->info("setting plt_entsize: {}", plt_entsize);
    }
  } else {
    if (plt_entsize == 0) {
      plt_entsize = 16;
      logger->info("setting plt_entsize: {}", plt_entsize);
    }
    for (uint64_t i = 0; i < plt_code.size(); i += plt_entsize)
      slots.push_back({plt_base + i, decode_stub(dis, plt_code.substr(i, plt_entsize), plt_base + i)});
  }

  size_t unsupported_pairs = 0;
  for (const StubSlot& slot : slots) {
    if (pending.empty()) break;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (match_plt_stub(slot.insns, it->first, plt_base, arch, logger, &unsupported_pairs)) {
        out.push_back(PLTStubEntry{slot.addr, plt_entsize, *it->second});
        pending.erase(it);
        break;
      }
    }
  }
  if (unsupported_pairs)
    logger->warn("PLT stub matching not implemented for arch: {}. stub and relocation pairs tried: {}", arch,
                 unsupported_pairs);
  if (pending.empty()) {
    logger->info("dynamic symbols: {}", count);
  } else {
    logger->warn("dynamic symbols: {}. unresolved: {}", count, pending.size());
    for (const auto& [got, sym] : pending) logger->warn("unresolved symbol: {}. got_offset: {}", sym->name, got);
  }
  return out;
}

std::map<uint64_t, std::string> plt_stub_names(const support::ElfReader& elf, support::LoggerPtr logger) {
  std::map<uint64_t, std::string> names;
  for (auto& stub : get_dyn_elf_symbols(elf, std::nullopt, std::nullopt, std::move(logger)))
    names[stub.addr] = std::move(stub.symbol.name);
  return names;
}

}  // namespace pellam::rudvin
