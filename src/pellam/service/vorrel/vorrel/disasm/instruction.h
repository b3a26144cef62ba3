#pragma once
// ElfInstruction: what one decoded instruction does to control flow (jump, conditional
// jump, unconditional jump, return, no-op, invalid), which registers it reads and writes,
// and what memory a load or store reaches. All operations are pure functions of the
// instruction record and the constant mnemonic tables, so any thread may call them.
//
// CsHandle: one capstone decoder. A handle is used by one thread at a time; every
// disassembly call makes its own. Decoded instructions leave it as the model's compact
// records (Insn), never as capstone structures, kept in the handle's arena.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellam/service/vorrel/orbeck/orbeck.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"
#include "pellam/service/vorrel/support/capstone.h"
#include "pellam/service/vorrel/vorrel/disasm/insn.h"

namespace pellam::vorrel {

// The mnemonic tables' key for an architecture.
orbeck::Arch table_arch(Architecture a);
// Whether the mnemonic is listed in the table of that category for the architecture.
bool listed_mnemonic(orbeck::Category c, Architecture a, std::string_view mnemonic);

class ElfInstruction {
 public:
  // No real instruction: absent, capstone id 0, a ".byte" data word, or capstone's invalid group.
  static bool is_invalid(const Insn* insn) { return insn_is_invalid(insn); }
  static bool is_invalid(const InsnPtr& insn) { return is_invalid(insn.get()); }
  // "nop"; on the ARM family also "nop.w" and the pre-UAL "mov r8, r8".
  static bool is_nop(const Insn& insn, Architecture architecture);
  // Control may leave other than by falling through; returns excepted.
  static bool is_jump(const Insn* insn, Architecture architecture);
  static bool is_jump(const InsnPtr& insn, Architecture a) { return is_jump(insn.get(), a); }
  static bool is_conditional_jump(const Insn* insn, Architecture architecture);
  static bool is_conditional_jump(const InsnPtr& insn, Architecture a) { return is_conditional_jump(insn.get(), a); }
  static bool is_unconditional_jump(const Insn* insn, Architecture architecture);
  static bool is_unconditional_jump(const InsnPtr& insn, Architecture a) {
    return is_unconditional_jump(insn.get(), a);
  }
  static bool is_return(const Insn* insn, Architecture architecture);
  static bool is_return(const InsnPtr& insn, Architecture a) { return is_return(insn.get(), a); }
  // is_jump and is_return together, from one look at the instruction.
  struct Flow {
    bool jump = false;
    bool ret = false;
  };
  static Flow flow(const Insn* insn, Architecture architecture);
  static Flow flow(const InsnPtr& insn, Architecture a) { return flow(insn.get(), a); }
  // flow() and is_unconditional_jump together, for a caller that asks all three of a block's end.
  struct Exit : Flow {
    bool unconditional = false;
  };
  static Exit exit(const Insn* insn, Architecture architecture);
  // The mnemonic up to its first "."; nullopt for an absent instruction.
  static std::optional<std::string> get_mnemonic_stem(const Insn* insn);

  // The load or store the instruction makes, or nullopt when it is none of the requested
  // kind. match_ldr_str: only the plain "ldr"/"str" count; otherwise every mnemonic that
  // begins with them. A field that holds no register is the empty text.
  static std::optional<InsnInfo> parse_memory_access(const Insn& insn,
                                                     std::optional<InsnType> for_access = std::nullopt,
                                                     bool match_ldr_str = true);
  // Names of the register operands read (written), in operand order; empty for no instruction.
  static std::vector<std::string> src_regs(const Insn* insn);
  static std::vector<std::string> dst_regs(const Insn* insn);
  static std::vector<std::string> src_regs(const InsnPtr& insn) { return src_regs(insn.get()); }
  static std::vector<std::string> dst_regs(const InsnPtr& insn) { return dst_regs(insn.get()); }
  // Whether one of those register operands is named `name` (no list made).
  static bool reads_register(const Insn* insn, std::string_view name);
  static bool writes_register(const Insn* insn, std::string_view name);
  // A data word (".byte"), from the chunk disassembler or capstone's skip-data mode.
  static bool is_raw_bytes(const Insn& insn);
};

// One capstone decoder with operand detail on; skip_data makes undecodable bytes come out
// as ".byte" entries instead of ending the decode.
class CsHandle {
 public:
  // Throws std::runtime_error when capstone refuses the architecture or mode. `blocks`:
  // memory shared with the other decoders of one run (none: the records get blocks of
  // this decoder's own).
  // `armv81m`: Thumb of an Armv8.1-M image (support::Capstone::Options).
  CsHandle(int cs_arch, int cs_mode, bool skip_data, bool detail = true, std::shared_ptr<InsnBlocks> blocks = nullptr,
           bool armv81m = false)
      : cs_(cs_arch, cs_mode, {.detail = detail, .skip_data = skip_data, .armv81m = armv81m}),
        arena_(std::move(blocks)) {}

  int arch() const { return cs_.arch(); }
  int mode() const { return cs_.mode(); }
  bool skip_data() const { return cs_.skip_data(); }
  bool armv81m() const { return cs_.armv81m(); }

  // Decodes `code` placed at `address` in order, handing each instruction to `visit`;
  // stops at the first undecodable bytes (unless skip_data) or when `visit` returns false.
  void disasm(std::string_view code, uint64_t address, const std::function<bool(InsnPtr)>& visit) const;
  // All instructions of `code`.
  std::vector<InsnPtr> disasm(std::string_view code, uint64_t address) const;
  // `insn` placed at `address`, kept where this decoder keeps its records: what a decode there
  // gives when the encoding decodes alike at every address.
  InsnPtr copy_at(const Insn& insn, uint64_t address) const;
  // A data pseudo-instruction (see make_data_word), kept where this decoder keeps its records.
  InsnPtr data_word(uint64_t address, uint16_t size, std::string_view op_str) const;

 private:
  support::Capstone cs_;
  // The records this decoder makes, a block shared by many: decoding allocates per block,
  // not per instruction.
  mutable InsnArena arena_;
  // Thumb: the last walk may have left IT conditions pending (a new handle has none).
  mutable bool it_may_be_pending_ = false;
};

// A data pseudo-instruction: capstone id 0, mnemonic ".byte", no bytes and no operand detail.
InsnPtr make_data_word(int cs_arch, uint64_t address, uint16_t size, std::string op_str);

}  // namespace pellam::vorrel
