/*
 * Translates the enumerations of constants.h to text and back, and answers lookups against its
 * fixed tables. The enum-to-text functions are switches that give "" for a value outside the
 * enumerators. The text-to-enum functions walk the matching ALL_ array and compare with the
 * enum-to-text result, so a new enumerator must join both the switch and the array to be found.
 * Lookups that find nothing give nullopt.
 */
#include "pellam/service/vorrel/vorrel/core/constants.h"

#include <algorithm>

#include "pellam/service/vorrel/support/regex.h"

namespace pellam::vorrel {

using support::Regex;

std::string_view architecture_value(Architecture a) {
  switch (a) {
    case Architecture::ARM:
      return "arm";
    case Architecture::AARCH64:
      return "aarch64";
    case Architecture::ARM_CORTEXM:
      return "armcortexm";
    case Architecture::TRICORE:
      return "tricore";
    case Architecture::X86:
      return "x86";
  }
  return "";
}

std::string_view architecture_name(Architecture a) {
  switch (a) {
    case Architecture::ARM:
      return "ARM";
    case Architecture::AARCH64:
      return "AARCH64";
    case Architecture::ARM_CORTEXM:
      return "ARM_CORTEXM";
    case Architecture::TRICORE:
      return "TRICORE";
    case Architecture::X86:
      return "X86";
  }
  return "";
}

// The comparison is case-sensitive and covers the whole text: "arm" gives ARM, while "ARM" and ""
// give nullopt.
std::optional<Architecture> architecture_from_value(std::string_view value) {
  for (Architecture a : ALL_ARCHITECTURES)
    if (architecture_value(a) == value) return a;
  return std::nullopt;
}

std::optional<Architecture> supported_architecture(std::string_view machine_name) {
  for (const auto& [name, arch] : SUPPORTED_ARCHITECTURE_MAP)
    if (name == machine_name) return arch;
  return std::nullopt;
}

// nullopt means the table has no row, which differs from a row of two false values: X86 gives
// nullopt, TRICORE gives {false, false}.
std::optional<AngrSupport> angr_support(Architecture a) {
  for (const auto& [arch, support] : ARCHITECTURE_ANGR_SUPPORT)
    if (arch == a) return support;
  return std::nullopt;
}

// A line feed, then six lines indented by four blanks with the comments in a column.
const std::string_view SYNTHETIC_FUNC_PATTERN_TEXT =
    "\n"
    "    ^\n"
    "    [0-9a-f]{6,12}            # leading hex hash\n"
    "    @                         # separator\n"
    "    (?:[0-9a-f]{1,8}_)+       # one or more hex chunks followed by _\n"
    "    [0-9a-f]{1,8}             # final chunk (hex or decimal)\n"
    "    $\n";

bool matches_synthetic_func_pattern(std::string_view name) {
  // Verbose mode drops the blanks, line feeds and # comments of the pattern text; without it they
  // would count as part of the pattern. The static is built on the first call and then reused.
  // "deadbeef@10_2a" matches as 8 hex digits, "@", the chunk "10_" and the final "2a";
  // "deadbeef@10" fails because at least one chunk must end in "_".
  static const Regex pattern(SYNTHETIC_FUNC_PATTERN_TEXT, Regex::Options{.verbose = true});
  // "$" also matches before a final line feed, as Python's does.
  return pattern.match(name);
}

// An empty name matches nothing, since no listed prefix is empty.
bool starts_with_skip_prefix(std::string_view demangled_name) {
  return std::any_of(SYMBOL_PREFIXES_TO_SKIP.begin(), SYMBOL_PREFIXES_TO_SKIP.end(),
                     [&](std::string_view p) { return demangled_name.starts_with(p); });
}

std::string_view arm_marker_value(ArmMarkers m) {
  switch (m) {
    case ArmMarkers::ARM_32_CODE:
      return "$a";
    case ArmMarkers::ARM_THUMB_CODE:
      return "$t";
    case ArmMarkers::ARM_THUMB_EE_CODE:
      return "$t.x";
    case ArmMarkers::DATA:
      return "$d";
    case ArmMarkers::ARM_A64_CODE:
      return "$x";
  }
  return "";
}

std::string_view arm_marker_name(ArmMarkers m) {
  switch (m) {
    case ArmMarkers::ARM_32_CODE:
      return "ARM_32_CODE";
    case ArmMarkers::ARM_THUMB_CODE:
      return "ARM_THUMB_CODE";
    case ArmMarkers::ARM_THUMB_EE_CODE:
      return "ARM_THUMB_EE_CODE";
    case ArmMarkers::DATA:
      return "DATA";
    case ArmMarkers::ARM_A64_CODE:
      return "ARM_A64_CODE";
  }
  return "";
}

// Whole texts are compared, so "$t.x" is not taken for "$t", and a suffixed name such as "$d.1"
// gives nullopt.
std::optional<ArmMarkers> arm_marker_from_value(std::string_view value) {
  for (ArmMarkers m : ALL_ARM_MARKERS)
    if (arm_marker_value(m) == value) return m;
  return std::nullopt;
}

std::string_view jump_target_name(JumpTarget t) {
  switch (t) {
    case JumpTarget::INTRA:
      return "INTRA";
    case JumpTarget::INTER:
      return "INTER";
    case JumpTarget::INTER_NON_USER:
      return "INTER_NON_USER";
    case JumpTarget::INTER_UNMAPPED:
      return "INTER_UNMAPPED";
    case JumpTarget::EXTERNAL:
      return "EXTERNAL";
    case JumpTarget::UNRESOLVED:
      return "UNRESOLVED";
    case JumpTarget::UNDEFINED:
      return "UNDEFINED";
  }
  return "";
}

std::string_view insn_type_name(InsnType t) {
  switch (t) {
    case InsnType::NONE:
      return "NONE";
    case InsnType::CALL:
      return "CALL";
    case InsnType::LOAD:
      return "LOAD";
    case InsnType::STORE:
      return "STORE";
    case InsnType::ADDRESS:
      return "ADDRESS";
  }
  // Reached for 0, for example, which no enumerator uses.
  return "";
}

// Only the exact lower-case spelling counts: "lea" is found, "LEA" and "leaq" are not.
bool is_address_arithmetic_mnemonic(std::string_view mnemonic) {
  return std::find(ADDRESS_ARITHMETIC_MNEMONICS.begin(), ADDRESS_ARITHMETIC_MNEMONICS.end(), mnemonic) !=
         ADDRESS_ARITHMETIC_MNEMONICS.end();
}

}  // namespace pellam::vorrel
