#pragma once
// Constants, enumerations and small records shared by every section of the core.
// All values are fixed when the library loads and never change afterwards.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pellam::vorrel {

// ---- loop flags of an execution-path segment (bitwise or) ----
inline constexpr int LOOP_NONE = 0;
inline constexpr int LOOP_INSIDE = 1;
inline constexpr int LOOP_OP_REG = 2;
inline constexpr int LOOP_OP_IMM = 4;
inline constexpr int LOOP_OP_MEM = 8;
inline constexpr int LOOP_OP_FP = 16;

// ---- single values ----
inline constexpr std::string_view PLT_SUFFIX = "@plt";
inline constexpr bool ADD_EXTRA_JUMPS_TO_PLT_IN_BLOCKS = true;
inline constexpr bool BYPASS_PLT_TARGETS = false;
inline constexpr int DATA_SEQ_INSN_SIZE = 4;
inline constexpr std::string_view ASM_LINE_SEPARATOR = "\n";
inline constexpr std::string_view SYMBOL_KEY_SEPARATOR = "_";
inline constexpr std::string_view NON_USER_CODE_IDENTIFIER = "non-user-code";

// ---- Architecture: a string enumeration (Python members compare equal to their text) ----
enum class Architecture { ARM, AARCH64, ARM_CORTEXM, TRICORE, X86 };

// Members in declaration order (the order in which the enumeration is walked).
inline constexpr std::array<Architecture, 5> ALL_ARCHITECTURES = {
    Architecture::ARM, Architecture::AARCH64, Architecture::ARM_CORTEXM, Architecture::TRICORE, Architecture::X86};

std::string_view architecture_value(Architecture a);                          // "arm", "aarch64", ...
std::string_view architecture_name(Architecture a);                           // "ARM", "AARCH64", ...
std::optional<Architecture> architecture_from_value(std::string_view value);  // exact text

// ELF machine name (as the ELF reader names e_machine) -> Architecture, in this order.
// Every 32-bit ARM ELF is taken as Cortex-M; nothing maps to ARM or X86.
inline constexpr std::array<std::pair<std::string_view, Architecture>, 3> SUPPORTED_ARCHITECTURE_MAP = {{
    {"EM_AARCH64", Architecture::AARCH64},
    {"EM_ARM", Architecture::ARM_CORTEXM},
    {"EM_TRICORE", Architecture::TRICORE},
}};
std::optional<Architecture> supported_architecture(std::string_view machine_name);

// Architecture -> (angr path supported, angr path used by default). ARM and X86 have no entry.
struct AngrSupport {
  bool supported;
  bool used_by_default;
};
inline constexpr std::array<std::pair<Architecture, AngrSupport>, 3> ARCHITECTURE_ANGR_SUPPORT = {{
    {Architecture::AARCH64, {true, true}},
    {Architecture::ARM_CORTEXM, {true, false}},
    {Architecture::TRICORE, {false, false}},
}};
std::optional<AngrSupport> angr_support(Architecture a);

// Names of synthetic functions ("deadbeef@10_2a"), compiled once, verbose syntax.
extern const std::string_view SYNTHETIC_FUNC_PATTERN_TEXT;
bool matches_synthetic_func_pattern(std::string_view name);

// Demangled-name prefixes of symbols that analyses skip (matched by prefix only).
inline constexpr std::array<std::string_view, 16> SYMBOL_PREFIXES_TO_SKIP = {
    "std::",
    "__gnu_cxx::",
    "::testing",
    "testing::",
    "gtest",
    "_GLOBAL__",
    "_IO_stdin_used",
    "__static_initialization_and_destruction_0",
    "guard variable for",
    "vtable for",
    "non-virtual thunk to",
    "typeinfo for",
    "typeinfo name",
    "_trap",
    "_ldm",
    "_c_init"};
bool starts_with_skip_prefix(std::string_view demangled_name);

// ---- ArmMarkers: mapping-symbol names of the ARM ELF ABI (string enumeration) ----
enum class ArmMarkers { ARM_32_CODE, ARM_THUMB_CODE, ARM_THUMB_EE_CODE, DATA, ARM_A64_CODE };
inline constexpr std::array<ArmMarkers, 5> ALL_ARM_MARKERS = {ArmMarkers::ARM_32_CODE, ArmMarkers::ARM_THUMB_CODE,
                                                              ArmMarkers::ARM_THUMB_EE_CODE, ArmMarkers::DATA,
                                                              ArmMarkers::ARM_A64_CODE};
std::string_view arm_marker_value(ArmMarkers m);  // "$a", "$t", "$t.x", "$d", "$x"
std::string_view arm_marker_name(ArmMarkers m);   // "ARM_32_CODE", ...
std::optional<ArmMarkers> arm_marker_from_value(std::string_view value);

// ---- JumpTarget: kinds of a branch or call target ----
enum class JumpTarget : int {
  INTRA = 0,
  INTER = 1,
  INTER_NON_USER = 2,
  INTER_UNMAPPED = 3,
  EXTERNAL = 4,
  UNRESOLVED = 5,
  UNDEFINED = 6,
};
std::string_view jump_target_name(JumpTarget t);

// ---- type names (plain text aliases) ----
using UniqueMangled = std::string;
using Mangled = std::string;
using DemangledFull = std::string;
using DemangledNoArgs = std::string;

// ---- Rust name patterns, stored as text; the symbol table's normaliser applies them ----
// Codegen-unit suffixes (not anchored).
inline constexpr std::array<std::string_view, 2> RUST_CGU_RX = {R"(\.b[0-9a-f]+-cgu\.\d+)", R"(\.[0-9a-f]+-cgu\.\d+)"};
// Legacy hash at the end of a mangled name. Only a real hash suffix matches: the
// length prefix 17, "h", exactly 16 lower-case hex digits and the closing "E".
// Looser forms ("<digits>h<hex>E") would also eat ordinary name components.
inline constexpr std::array<std::string_view, 2> RUST_HASH_RX = {R"(\$17h[0-9a-f]{16}E$)", R"(17h[0-9a-f]{16}E$)"};

// ---- InsnType: what an instruction does with an address it refers to (no member 0) ----
enum class InsnType : int { NONE = -1, CALL = 1, LOAD = 2, STORE = 3, ADDRESS = 4 };
std::string_view insn_type_name(InsnType t);

inline constexpr std::array<std::string_view, 2> ADDRESS_ARITHMETIC_MNEMONICS = {"lea", "lha"};
bool is_address_arithmetic_mnemonic(std::string_view mnemonic);

// One memory access of an instruction; `type` is assigned after construction.
struct InsnInfo {
  InsnType type = InsnType::NONE;
  std::string reg;
  std::string base;
  std::string index;
  int64_t disp = -1;

  InsnInfo() = default;
  InsnInfo(std::string reg_, std::string base_ = "", std::string index_ = "", int64_t disp_ = -1)
      : reg(std::move(reg_)), base(std::move(base_)), index(std::move(index_)), disp(disp_) {}
  bool operator==(const InsnInfo&) const = default;
};

// The source position found for one address; every field is required.
struct DWARFAddressSourceInfo {
  uint64_t address;
  uint64_t entry_address;
  int64_t line;
  int64_t column;
  std::string source;

  DWARFAddressSourceInfo(uint64_t address_, uint64_t entry_address_, int64_t line_, int64_t column_,
                         std::string source_)
      : address(address_), entry_address(entry_address_), line(line_), column(column_), source(std::move(source_)) {}
  bool operator==(const DWARFAddressSourceInfo&) const = default;
};

}  // namespace pellam::vorrel
