#pragma once
// What the architecture-neutral engine asks of one architecture: fill between functions and
// the frame patterns that tell a function's start and its way out (each reads the bytes at an
// address: the code unit there and the one after, fewer at the end of the code), and what the
// loader asks of its code addresses, pointers, relocations and linker stubs. Each
// architecture's file (arch_thumb, arch_aarch64, arch_tricore) gives its own, so that a new
// compiler's or linker's forms land in that file alone; the image picks them once, at load.
//
//   const CodeRules& r = img.rules();
//   if (r.padding(bytes, size)) ...
#include <optional>
#include <string_view>
#include <vector>

#include "pellam/service/vorrel/cfg/cfg.h"
#include "pellam/service/vorrel/cfg/flow.h"

struct cs_insn;

namespace pellam::cfg {

// The detailed decode at an address, for a classifier that reads an instruction's operands
// (nullptr where the bytes decode to nothing).
struct DetailedDecode {
  const cs_insn* (*at)(const void* state, uint64_t addr);
  const void* state;
  const cs_insn* operator()(uint64_t addr) const { return at(state, addr); }
};

struct CodeRules {
  // Fill between functions; size gets its bytes.
  bool (*padding)(std::string_view raw, unsigned& size);
  // Of that, what only a linker writes (no compiler or assembler aligns code with it): it is
  // never an instruction of a function, even inside a function's symbol.
  bool (*linker_fill)(std::string_view raw);
  // A function's first instruction, as compilers open one.
  bool (*opens_function)(std::string_view raw);
  // A stack frame set up.
  bool (*sets_up_frame)(std::string_view raw);
  // The return address taken back from the stack or a leaf's frame freed: what comes next
  // leaves as a return would.
  bool (*restores_frame)(std::string_view raw);
  // That, or a return that takes the frame down.
  bool (*pops_frame)(std::string_view raw);
  // A landing pad for jumps alone: a label that a register jump reaches (a computed goto's),
  // never a function.
  bool (*jump_pad)(std::string_view raw);
  // The width of a code pointer in data.
  unsigned pointer_size;

  // Code addresses carry the instruction set in bit 0 (ARM's interworking bit): symbols, the
  // entry and unwind entries name code with it set, a function pointer holds it, and a word
  // of data that names code without it is a label (a computed goto's), not a function.
  bool interworking_bit;
  // The form of a code pointer's value (its alignment, or its interworking bit); the loader
  // also asks that it names code.
  bool (*code_pointer)(uint64_t v);
  // The addresses that the code [addr, addr + code.size()) forms in a register as values, as
  // a pointer in data holds them (AArch64's adrp and add), appended to out; those of code are
  // candidates for function pointers. Null: the architecture loads such addresses from
  // literals, which the walk reads.
  void (*formed_addresses)(std::string_view code, uint64_t addr, std::vector<uint64_t>& out) = nullptr;
  // A relocation that adds the load address to its value: a pointer into the image.
  bool (*relative_relocation)(uint32_t type);
  // ARM's exception index lists function starts and their unwind tables.
  bool exception_index;
  // Whether the code [addr, addr + size) is a stub the linker put at the end of the code, not
  // a function.
  bool (*linker_veneer)(const Image& image, uint64_t addr, uint64_t size);
  // The target of a linker's far jump whose jump lies at addr (cfg.h's
  // linker_jump_target). Null: the architecture has none.
  std::optional<uint64_t> (*linker_jump)(const CodeBytes& bytes, uint64_t addr) = nullptr;
  // Code pointers that the code builds from immediates, as any run of its bytes holds them
  // (Thumb's movw; movt), appended to out: read from all the code at load, beside the words
  // of data. Null: the architecture builds none so.
  void (*built_addresses)(std::string_view code, uint64_t addr, std::vector<uint64_t>& out) = nullptr;
  // The bytes of an instruction that only a call from another security state may run first
  // (Armv8-M's secure gateway): each place that holds them, on a unit, starts a function that
  // nothing in the image calls. Empty: the architecture has none.
  std::string_view entry_gate;

  // capstone's architecture and mode for the code (its cs_arch and cs_mode).
  int cs_arch;
  int cs_mode;
  // The code unit: every instruction starts at a multiple of it.
  unsigned unit;
  // The classification of the unit whose bytes start raw, as capstone's decode gives it (size 0
  // and Flow::Invalid for no instruction), into d when its bits alone settle it; false leaves
  // it to capstone. A branch's target only `with_target`. Null: capstone decides every unit.
  bool (*from_bits)(std::string_view raw, uint64_t addr, DInsn& d, bool with_target);
  // 16-bit units below this value are whole instructions, whose class their halfword alone
  // settles: decoding ahead looks each value up once (0: none).
  uint32_t narrow_units;
  // How many instructions after `in` it makes conditional (Thumb's IT). While any may follow,
  // capstone's state decides how they decode; with none open, decoding ahead leaves a longer
  // unit that the bits do not settle to its first read. Null: the architecture has no such
  // instruction.
  unsigned (*conditions)(const cs_insn& in);
  // Decoding ahead without capstone's state: the number of units that the unit at raw makes
  // conditional, when capstone decodes it as such a block's opening from its bits alone (d
  // filled in as capstone's decode gives it); 0 otherwise. Null: no such instruction.
  unsigned (*opens_block)(std::string_view raw, DInsn& d) = nullptr;
  // The classification of a unit inside such a block, into d, when its bits give it there as
  // capstone's decode does and as they do outside (a plain load, store or arithmetic), and it
  // takes one of the block's conditions in capstone's state; false otherwise.
  bool (*same_in_block)(std::string_view raw, uint64_t addr, DInsn& d) = nullptr;
  // An instruction as capstone decoded it, classified: d comes with its size and id, and the
  // flow Normal.
  DInsn (*classify)(const cs_insn& in, uint64_t addr, DInsn d, const DetailedDecode& detailed);
  // What the decoder's cache keeps of an instruction (size, flow, whether it opens a block of
  // conditions or loads a literal), completed from its bytes: its target, literal or block
  // length. False: decode it again.
  bool (*unpack)(uint64_t addr, std::string_view raw, bool opens_block, bool literal, DInsn& d);
  // Thumb of an Armv8.1-M image: capstone's handles take the encodings it lacks from
  // support/armv81m.h.
  bool armv81m = false;
};

// The target of a direct branch in a detailed decode: its last operand, which must be an
// immediate, as a 32-bit address.
template <class Detail, class OpType>
std::optional<uint64_t> immediate_target(const Detail& m, OpType imm) {
  if (m.op_count == 0 || m.operands[m.op_count - 1].type != imm) return std::nullopt;
  return uint64_t(uint32_t(m.operands[m.op_count - 1].imm));
}

namespace a64 {
extern const CodeRules code_rules;
}
namespace thumb {
extern const CodeRules code_rules;
extern const CodeRules armv81m_code_rules;  // the same, with Armv8.1-M's encodings
}  // namespace thumb
namespace tricore {
extern const CodeRules code_rules;
}

inline const CodeRules& code_rules(Arch arch) {
  switch (arch) {
    case Arch::AArch64:
      return a64::code_rules;
    case Arch::Thumb:
      return thumb::code_rules;
    case Arch::TriCore:
      break;
  }
  return tricore::code_rules;
}

}  // namespace pellam::cfg
