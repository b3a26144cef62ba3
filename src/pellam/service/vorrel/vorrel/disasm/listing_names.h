#pragma once
// The assembly listing names each instruction as objdump does, with the operands in the form
// objdump gives that name: capstone's alias of an encoding ("pop.w", "adr", "rsbs", "lsl.w",
// "ushll #0", the condition "hs") is often not the one people compare listings with. Only the
// listing's text changes: the records keep capstone's mnemonic, which the mnemonic tables,
// the classifiers, the diff and the other outputs key on.
#include <string>
#include <string_view>

#include "pellam/service/vorrel/vorrel/disasm/insn.h"

namespace pellam::vorrel {

struct ListingText {
  std::string_view mnemonic, op_str;
};

// The instruction's mnemonic and operand text as the listing writes them. The views point
// into the record or, where the text is objdump's own, into `scratch`, which must outlive
// their use and not change meanwhile.
ListingText listing_text(const Insn& insn, std::string& scratch);

}  // namespace pellam::vorrel
