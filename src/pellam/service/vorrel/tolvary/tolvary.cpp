/*
 * Sorts the text of one instruction into a kind of control transfer by looking its mnemonic up in
 * lists that each architecture's constructor fills. A text is first preprocessed, then split into
 * mnemonic, condition and operands, then tested for a return, and last looked up among calls and
 * branches. TriCore and AArch64 supply just their lists; Cortex-M also rewrites condition suffixes
 * into a dotted form and reads operands, because there an ordinary move, load or pop can write pc.
 * The split holds views into the preprocessed text, which has to outlive it.
 */
#include "pellam/service/vorrel/tolvary/tolvary.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "pellam/service/vorrel/support/regex.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::tolvary {
namespace {

// An exact comparison in which case counts: "CALL" does not match the list entry "call".
bool contains(const MnemonicList& list, std::string_view m) {
  return std::find(list.begin(), list.end(), m) != list.end();
}

using support::rstrip;
using support::strip;

// The source operand of "mov pc, <src>": the text after the first ',' without blanks around.
std::string_view after_first_comma(std::string_view operands) {
  auto comma = operands.find(',');
  // "pc, lr" gives "lr"; "pc," and a text without a comma both give an empty view.
  return comma == std::string_view::npos ? std::string_view{} : strip(operands.substr(comma + 1));
}

using support::lower;
using support::upper;

}  // namespace

std::string_view to_string(InstructionType type) {
  switch (type) {
    case InstructionType::OTHER:
      return "OTHER";
    case InstructionType::RETURN:
      return "RETURN";
    case InstructionType::CALL:
      return "CALL";
    case InstructionType::CALL_REGISTER:
      return "CALL_REGISTER";
    case InstructionType::BRANCH:
      return "BRANCH";
    case InstructionType::BRANCH_REGISTER:
      return "BRANCH_REGISTER";
    case InstructionType::CALL_CONDITIONAL:
      return "CALL_CONDITIONAL";
    case InstructionType::CALL_REGISTER_CONDITIONAL:
      return "CALL_REGISTER_CONDITIONAL";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return "";
}

bool is_call(InstructionType type) {
  return type == InstructionType::CALL || type == InstructionType::CALL_REGISTER ||
         type == InstructionType::CALL_CONDITIONAL || type == InstructionType::CALL_REGISTER_CONDITIONAL;
}

// ---------------------------------------------------------------------------------------------
// Base handler

InstructionHandler::Split InstructionHandler::split(std::string_view text) {
  // Cuts at the first blank only, so the operands stay together: "bl.ne foo, bar" gives the parts
  // "bl.ne" and "foo, bar", the mnemonic "bl" and the condition "ne". Without a blank there is one
  // part, so callers check the size before they read parts[1].
  Split s;
  auto blank = text.find(' ');
  if (blank == std::string_view::npos) {
    s.parts.push_back(text);
  } else {
    s.parts.push_back(text.substr(0, blank));
    s.parts.push_back(text.substr(blank + 1));
  }
  std::string_view head = s.parts.front();
  auto dot = head.find('.');
  s.mnemonic = head.substr(0, dot);
  // Everything after the first dot is kept, further dots included: "pop.ne.w" leaves "ne.w".
  if (dot != std::string_view::npos) s.condition = head.substr(dot + 1);
  return s;
}

InstructionType InstructionHandler::classify_call_or_branch(const Split& s) const {
  bool conditional = !s.condition.empty();
  // The register list only refines a match in the call or branch list and yields no kind by
  // itself. For TriCore, "calli" is in the call and register lists and becomes CALL_REGISTER,
  // while "ji" becomes BRANCH_REGISTER.
  if (contains(call_instructions_, s.mnemonic)) {
    if (contains(register_instructions_, s.mnemonic))
      return conditional ? InstructionType::CALL_REGISTER_CONDITIONAL : InstructionType::CALL_REGISTER;
    return conditional ? InstructionType::CALL_CONDITIONAL : InstructionType::CALL;
  }
  // A condition does not change the kind of a branch.
  if (contains(branch_instructions_, s.mnemonic))
    return contains(register_instructions_, s.mnemonic) ? InstructionType::BRANCH_REGISTER : InstructionType::BRANCH;
  return InstructionType::OTHER;
}

InstructionType InstructionHandler::get_instruction_type(std::string_view instruction) const {
  // Kept in a local because the views in `s` point into it.
  std::string text = _preprocess_instruction(instruction);
  Split s = split(text);
  if (_is_return_instruction(s.mnemonic, s.parts)) return InstructionType::RETURN;
  return classify_call_or_branch(s);
}

std::string InstructionHandler::_preprocess_instruction(std::string_view instruction) const {
  return std::string(instruction);
}

bool InstructionHandler::_is_return_instruction(std::string_view mnemonic, const std::vector<std::string_view>&) const {
  // Decides by the mnemonic alone; the operands matter only to the Cortex-M version.
  return contains(return_instructions_, mnemonic);
}

bool InstructionHandler::has_condition(std::string_view) const { return false; }

// ---------------------------------------------------------------------------------------------
// TriCore and AArch64

TricoreInstructionHandler::TricoreInstructionHandler() {
  return_instructions_ = {"ret", "rfe", "fret", "rfm"};
  call_instructions_ = {"call", "calla", "calli", "fcall", "fcalla", "fcalli", "jl", "jla", "jli"};
  branch_instructions_ = {"j",    "ja",  "ji",   "loop", "loopu", "jeq",  "jge", "jgez", "jgtz",
                          "jlez", "jlt", "jltz", "jne",  "jned",  "jnei", "jnz", "jz"};
  // Each entry here is also in one of the two lists above; a register mnemonic left out of both
  // would come out as OTHER.
  register_instructions_ = {"calli", "fcalli", "jli", "ji"};
}

Aarch64InstructionHandler::Aarch64InstructionHandler() {
  // The pointer-authenticating returns "retaa"/"retab" return like "ret".
  return_instructions_ = {"ret", "eret", "eretaa", "eretab", "retaa", "retab"};
  call_instructions_ = {"bl", "blr", "blraa", "blraaz", "blrab", "blrabz"};
  branch_instructions_ = {"b", "br", "bc", "cbnz", "cbz", "tbnz", "tbz", "brk"};
  register_instructions_ = {"br", "blr", "blraa", "blraaz", "blrab", "blrabz"};
}

// ---------------------------------------------------------------------------------------------
// Cortex-M

struct CortexMInstructionHandler::Pattern {
  // Compiled once for each handler and then used for every text it is given.
  support::Regex re{normalization_pattern, {.ignore_case = true, .utf = true, .invalid_utf = true}};
};

CortexMInstructionHandler::CortexMInstructionHandler() : pattern_(std::make_unique<Pattern>()) {
  // These are candidates only: _is_return_instruction settles the matter from the operands. They
  // must be listed all the same, since is_known_mnemonic needs them to let a condition be split
  // off, as in "popne".
  return_instructions_ = {"bx", "pop", "mov", "movs", "ldr", "ldm", "ldmia", "ldmfd"};
  call_instructions_ = {"bl", "blx", "blxns"};
  branch_instructions_ = {"b", "bx", "cbz", "cbnz", "tbb", "tbh", "bkpt", "le", "letp", "wls", "wlstp"};
  register_instructions_ = {"bx", "blx", "blxns", "tbb", "tbh", "bkpt"};
  // Held in upper case, so a suffix goes through upper() before it is looked up.
  conditions_ = {"EQ", "NE", "CS", "CC", "MI", "PL", "VS", "VC", "HI",
                 "LS", "GE", "LT", "GT", "LE", "AL", "NV", "HS", "LO"};
}

// Defined here, where Pattern is complete, as the unique_ptr needs in order to delete it.
CortexMInstructionHandler::~CortexMInstructionHandler() = default;

bool CortexMInstructionHandler::is_known_mnemonic(std::string_view m) const {
  return contains(call_instructions_, m) || contains(branch_instructions_, m) || contains(return_instructions_, m) ||
         contains(register_instructions_, m);
}

std::string CortexMInstructionHandler::_preprocess_instruction(std::string_view instruction) const {
  return pattern_->re.sub(instruction, [&](const support::RegexMatch& m) {
    std::string_view stem = m.str(2), suffix = m.str(3);
    // Both halves have to be known, or the match is put back unchanged. "popne", taken as "pop"
    // and "ne", becomes "pop.ne", the form split() understands. "movs" ends in the letters of the
    // condition VS, but "mo" is no mnemonic, so it would stay whole.
    if (!is_known_mnemonic(stem) || !contains(conditions_, upper(suffix))) return std::string(m.str(0));
    return std::string(m.str(1)).append(stem).append(".").append(lower(suffix)).append(m.str(4));
  });
}

bool CortexMInstructionHandler::_is_return_instruction(std::string_view mnemonic,
                                                       const std::vector<std::string_view>& parts) const {
  if (parts.size() < 2) return false;
  std::string_view operands = parts[1];
  // Any other register, as in "bx r3", is left to the branch list, which makes it BRANCH_REGISTER.
  if (mnemonic == "bx" && operands == "lr") return true;
  // "movs pc, ..." is a return whatever its source, while "mov pc, ..." is one only from lr: "mov
  // pc, r3" goes on to be classified as a branch.
  if ((mnemonic == "mov" || mnemonic == "movs") && std::string_view(operands).starts_with("pc,"))
    return mnemonic == "movs" || after_first_comma(operands) == "lr";
  if (mnemonic == "ldr" && std::string_view(operands).starts_with("pc,")) return true;
  if (mnemonic == "pop" || mnemonic == "ldm" || mnemonic == "ldmia" || mnemonic == "ldmfd") {
    std::string_view trimmed = rstrip(operands);
    // A register list returns when pc is its last entry: "{r4, pc}" does, "{r4, r5}" does not. The
    // size test comes first because size() - 3 would wrap round on a shorter text and make substr
    // throw.
    return trimmed.size() >= 3 && trimmed.substr(trimmed.size() - 3) == "pc}";
  }
  return false;
}

InstructionType CortexMInstructionHandler::get_instruction_type(std::string_view instruction) const {
  std::string text = _preprocess_instruction(instruction);
  Split s = split(text);
  // Must precede the branch lookup, since "bx" is in the branch list too and "bx lr" would come
  // out as BRANCH_REGISTER. A conditional return such as "pop.ne {pc}" is a plain RETURN, as the
  // condition is not part of the mnemonic.
  if (_is_return_instruction(s.mnemonic, s.parts)) return InstructionType::RETURN;
  // "mov" is in neither the call nor the branch list, so without this step a jump made by writing
  // pc would be OTHER.
  if (s.mnemonic == "mov" && s.parts.size() > 1 && std::string_view(s.parts[1]).starts_with("pc,")) {
    // A write of pc: an immediate source is a direct branch; anything else (a register, or
    // nothing at all after the comma) goes through a register.
    std::string_view src = after_first_comma(s.parts[1]);
    // "#8", "0x8000" and "8000" count as immediate, "r3" does not. The cast is needed because
    // isdigit is undefined for negative char values.
    bool immediate = !src.empty() && (src.front() == '#' || std::string_view(src).starts_with("0x") ||
                                      std::isdigit(static_cast<unsigned char>(src.front())));
    return immediate ? InstructionType::BRANCH : InstructionType::BRANCH_REGISTER;
  }
  return classify_call_or_branch(s);
}

bool CortexMInstructionHandler::has_condition(std::string_view instruction) const {
  std::string text = _preprocess_instruction(instruction);
  Split s = split(text);
  // "pop.w" carries a width suffix, "pop.ne.w" a condition and a width.
  std::string_view first = s.condition.substr(0, s.condition.find('.'));
  // Only the piece up to the next dot is compared: "ne.w" gives "ne", which is a condition, while
  // "w" and an empty suffix fail the length test.
  return first.size() == 2 && contains(conditions_, upper(first));
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<InstructionHandler> create_instruction_handler(const std::string& architecture) {
  // Names are matched exactly, in lower case; any other spelling ends in the exception below, so
  // the result is never null.
  if (architecture == "tricore") return std::make_unique<TricoreInstructionHandler>();
  if (architecture == "aarch64") return std::make_unique<Aarch64InstructionHandler>();
  if (architecture == "cortexm") return std::make_unique<CortexMInstructionHandler>();
  throw std::invalid_argument("Unsupported architecture: " + architecture + ". Supported: tricore, aarch64, cortexm");
}

}  // namespace pellam::tolvary
