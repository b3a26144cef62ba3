#pragma once
// What the architecture-neutral engine asks of one architecture's compiled code: fill between
// functions, and the frame patterns that tell a function's start and its way out. Each rule
// reads the bytes at an address (the code unit there and the one after, fewer at the end of
// the code); each architecture's file (arch_thumb, arch_aarch64, arch_tricore) gives its own,
// so that a new compiler's forms land in that file alone.
//
//   const CodeRules& r = code_rules(img.arch());
//   if (r.padding(bytes, size)) ...
#include <string_view>

#include "pellam/service/vorrel/cfg/cfg.h"

namespace pellam::cfg {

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
};

namespace a64 {
extern const CodeRules code_rules;
}
namespace thumb {
extern const CodeRules code_rules;
}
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
