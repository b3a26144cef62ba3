#include "pellam/service/vorrel/tolvary/tolvary.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "pellam/service/vorrel/support/text.h"

namespace pellam::tolvary {
namespace {

bool contains(const MnemonicList& list, std::string_view m) {
  return std::find(list.begin(), list.end(), m) != list.end();
}

using support::is_space;
using support::strip;

std::string_view rstrip(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The source operand of "mov pc, <src>": the text after the first ',' without blanks around.
std::string_view after_first_comma(std::string_view operands) {
  auto comma = operands.find(',');
  return comma == std::string_view::npos ? std::string_view{} : strip(operands.substr(comma + 1));
}

using support::lower;

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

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
  return "";
}

bool is_call(InstructionType type) {
  return type == InstructionType::CALL || type == InstructionType::CALL_REGISTER ||
         type == InstructionType::CALL_CONDITIONAL || type == InstructionType::CALL_REGISTER_CONDITIONAL;
}

// ---------------------------------------------------------------------------------------------
// Base handler

InstructionHandler::Split InstructionHandler::split(std::string_view text) {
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
  if (dot != std::string_view::npos) s.condition = head.substr(dot + 1);
  return s;
}

InstructionType InstructionHandler::classify_call_or_branch(const Split& s) const {
  bool conditional = !s.condition.empty();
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
  std::string text = _preprocess_instruction(instruction);
  Split s = split(text);
  if (_is_return_instruction(s.mnemonic, s.parts)) return InstructionType::RETURN;
  return classify_call_or_branch(s);
}

std::string InstructionHandler::_preprocess_instruction(std::string_view instruction) const {
  return std::string(instruction);
}

bool InstructionHandler::_is_return_instruction(std::string_view mnemonic, const std::vector<std::string_view>&) const {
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
  pcre2_code* code = nullptr;
  ~Pattern() { pcre2_code_free(code); }
};

CortexMInstructionHandler::CortexMInstructionHandler() : pattern_(std::make_unique<Pattern>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pattern_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(normalization_pattern.data()), normalization_pattern.size(),
                    PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (!pattern_->code) throw std::logic_error("cannot compile the Cortex-M normalisation pattern");
  return_instructions_ = {"bx", "pop", "mov", "movs", "ldr", "ldm", "ldmia", "ldmfd"};
  call_instructions_ = {"bl", "blx", "blxns"};
  branch_instructions_ = {"b", "bx", "cbz", "cbnz", "tbb", "tbh", "bkpt"};
  register_instructions_ = {"bx", "blx", "blxns", "tbb", "tbh", "bkpt"};
  conditions_ = {"EQ", "NE", "CS", "CC", "MI", "PL", "VS", "VC", "HI",
                 "LS", "GE", "LT", "GT", "LE", "AL", "NV", "HS", "LO"};
}

CortexMInstructionHandler::~CortexMInstructionHandler() = default;

bool CortexMInstructionHandler::is_known_mnemonic(std::string_view m) const {
  return contains(call_instructions_, m) || contains(branch_instructions_, m) || contains(return_instructions_, m) ||
         contains(register_instructions_, m);
}

std::string CortexMInstructionHandler::_preprocess_instruction(std::string_view instruction) const {
  std::string out;
  out.reserve(instruction.size() + 4);
  auto* md = pcre2_match_data_create_from_pattern(pattern_->code, nullptr);
  if (!md) throw std::bad_alloc();
  auto subject = reinterpret_cast<PCRE2_SPTR>(instruction.data());
  size_t pos = 0;
  while (pos <= instruction.size()) {
    int rc = pcre2_match(pattern_->code, subject, instruction.size(), pos, 0, md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    auto group = [&](int g) { return instruction.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]); };
    size_t start = ov[0], end = ov[1];
    out.append(instruction.substr(pos, start - pos));
    std::string_view stem = group(2), suffix = group(3);
    if (is_known_mnemonic(stem) && contains(conditions_, upper(suffix))) {
      out.append(group(1)).append(stem).append(".").append(lower(suffix)).append(group(4));
    } else {
      out.append(instruction.substr(start, end - start));
    }
    if (end == start) {  // cannot happen (the suffix is two characters), but never loop forever
      if (start < instruction.size()) out.push_back(instruction[start]);
      ++end;
    }
    pos = end;
  }
  if (pos < instruction.size()) out.append(instruction.substr(pos));
  pcre2_match_data_free(md);
  return out;
}

bool CortexMInstructionHandler::_is_return_instruction(std::string_view mnemonic,
                                                       const std::vector<std::string_view>& parts) const {
  if (parts.size() < 2) return false;
  std::string_view operands = parts[1];
  if (mnemonic == "bx" && operands == "lr") return true;
  if ((mnemonic == "mov" || mnemonic == "movs") && std::string_view(operands).starts_with("pc,"))
    return mnemonic == "movs" || after_first_comma(operands) == "lr";
  if (mnemonic == "ldr" && std::string_view(operands).starts_with("pc,")) return true;
  if (mnemonic == "pop" || mnemonic == "ldm" || mnemonic == "ldmia" || mnemonic == "ldmfd") {
    std::string_view trimmed = rstrip(operands);
    return trimmed.size() >= 3 && trimmed.substr(trimmed.size() - 3) == "pc}";
  }
  return false;
}

InstructionType CortexMInstructionHandler::get_instruction_type(std::string_view instruction) const {
  std::string text = _preprocess_instruction(instruction);
  Split s = split(text);
  if (_is_return_instruction(s.mnemonic, s.parts)) return InstructionType::RETURN;
  if (s.mnemonic == "mov" && s.parts.size() > 1 && std::string_view(s.parts[1]).starts_with("pc,")) {
    // A write of pc: an immediate source is a direct branch; anything else (a register, or
    // nothing at all after the comma) goes through a register.
    std::string_view src = after_first_comma(s.parts[1]);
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
  return first.size() == 2 && contains(conditions_, upper(first));
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<InstructionHandler> create_instruction_handler(const std::string& architecture) {
  if (architecture == "tricore") return std::make_unique<TricoreInstructionHandler>();
  if (architecture == "aarch64") return std::make_unique<Aarch64InstructionHandler>();
  if (architecture == "cortexm") return std::make_unique<CortexMInstructionHandler>();
  throw std::invalid_argument("Unsupported architecture: " + architecture + ". Supported: tricore, aarch64, cortexm");
}

}  // namespace pellam::tolvary
