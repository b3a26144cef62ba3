// PLT stub matching: cuts .plt into its stubs (entry-sized slots; on AArch64 each stub where its
// code begins), disassembles each, and ties it to the PLT relocation whose GOT slot its load
// (AArch64) or jump (x86) addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/logging.h"

namespace pellam::rudvin {

// One matched stub: its address in .plt, the slot size, and the .dynsym symbol it calls.
struct PLTStubEntry {
  uint64_t addr = 0;
  uint64_t size = 0;
  support::ElfSymbolEntry symbol;
};

// What the matcher needs of a decoded instruction.
struct StubOperand {
  bool is_mem = false;
  int64_t disp = 0;          // memory displacement as encoded
  bool pc_relative = false;  // x86-64: based on RIP
  bool absolute = false;     // x86: no base and no index register (jmp *addr)
};
struct StubInstruction {
  uint64_t address = 0;
  uint16_t size = 0;
  std::string mnemonic;
  std::vector<StubOperand> operands;
};

// Every stub of .plt matched to its dynamic symbol, in slot order. The disassembler's
// architecture and mode come from the ELF itself (utility::get_arch_and_mode); cs_arch and
// cs_mode are accepted for the callers' convenience and do not change the result. Messages go to
// `logger` (the "rudvin" logger when null). Reader errors propagate as support::ElfError;
// a disassembler that cannot be opened raises std::runtime_error.
std::vector<PLTStubEntry> get_dyn_elf_symbols(const support::ElfReader& elf, std::optional<int> cs_arch,
                                              std::optional<int> cs_mode, support::LoggerPtr logger = nullptr);

// The imported name of each stub by its address (a later stub at one address wins), from
// get_dyn_elf_symbols and with its errors.
std::map<uint64_t, std::string> plt_stub_names(const support::ElfReader& elf, support::LoggerPtr logger = nullptr);

// Whether the slot's instructions are the stub of the relocation with GOT slot r_offset.
// For an architecture without stub rules: false; counted in *unsupported_pairs when given,
// else a warning is logged.
bool match_plt_stub(const std::vector<StubInstruction>& insns, uint64_t r_offset, uint64_t plt_base, int arch,
                    const support::LoggerPtr& logger, size_t* unsupported_pairs = nullptr);

}  // namespace pellam::rudvin
