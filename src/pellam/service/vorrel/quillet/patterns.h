#pragma once
// The text patterns of the analysis, each compiled on its first use.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/regex.h"

namespace pellam::quillet::detail {

using Pattern = support::Regex;
using Match = support::RegexMatch;

// A pattern compiled on its first use (on any thread): a run uses the few of its own
// architecture, and compiling one to machine code costs as much as reading thousands of lines.
class LazyPattern {
 public:
  LazyPattern(std::string source, Pattern::Options options) : source_(std::move(source)), options_(options) {}
  const Pattern& get() const {
    std::call_once(made_, [this] { pattern_.emplace(source_, options_); });
    return *pattern_;
  }
  std::optional<Match> find_at_start(std::string_view text) const { return get().find_at_start(text); }
  void for_each(std::string_view text, const std::function<void(const Match&)>& f) const { get().for_each(text, f); }
  std::string sub(std::string_view text, const std::function<std::string(const Match&)>& f) const {
    return get().sub(text, f);
  }

 private:
  std::string source_;
  Pattern::Options options_;
  mutable std::once_flag made_;
  mutable std::optional<Pattern> pattern_;
};

struct Patterns {
  // listing
  LazyPattern FUNC_HEADER, INSN, ADDR_INSN, DATA_BYTE, BYTE_FIELD;
  // prologues
  LazyPattern A64_SUB_SP, A64_STP_PRE, A64_STR_PRE, A64_SUB_SP_REG, A64_MOV_IMM, A64_CALL;
  LazyPattern CM_PUSH, CM_SUB_SP, CM_VPUSH, CM_STMDB, CM_STR_PRE, CM_ADD_SUB_SP_REG, CM_LDR_LITERAL, CM_CALL;
  LazyPattern TC_SUB_A_SP, TC_SVLCX, TC_STUCX, TC_LEA_SP, TC_ADD_A_SP, TC_MOVH_A_SP;
  LazyPattern SREG;
  // epilogue forms that give stack back (for the peak of the net offset)
  LazyPattern A64_ADD_SP, A64_LDP_POST, A64_LDR_POST, CM_POP, CM_ADD_SP, CM_VPOP, CM_LDMIA_SP, CM_LDR_POST;
  // loops
  LazyPattern MNEMONIC, HEX_TARGET, WIDTH_SUFFIX;
  // calls
  LazyPattern A64_BL, A64_BLR, CM_BL, CM_BLX_SYM, CM_BLX_REG, TC_CALL, TC_CALLI;
  // call-graph file
  LazyPattern DOT_EDGE, DOT_NODE;
  LazyPattern FUNC_HEADER_LINE;
  // register names
  LazyPattern CORE_REG, D_REG;

  Patterns();
};

const Patterns& patterns();

// Plain readers of the hottest texts, each giving exactly what its pattern gives on every
// text (they fall back to the pattern on the rare line that still holds a line feed).
struct HeaderLine {
  std::string_view addr, name;  // FUNC_HEADER's groups 1 and 2
};
std::optional<HeaderLine> read_header_line(std::string_view line);
// The same of a line that holds no line feed (as the line splitter gives them).
std::optional<HeaderLine> read_one_header_line(std::string_view line);
// FUNC_HEADER_LINE's groups 1 and 3 of each of its matches in a whole text, in order.
std::vector<HeaderLine> header_lines(std::string_view text);
struct AddrLine {
  std::string_view addr, text;    // ADDR_INSN's group 1 and its group 2 stripped
  std::optional<uint64_t> value;  // support::plain_u64(addr, 16)
};
std::optional<AddrLine> read_addr_line(std::string_view line);

// By byte: HEX_DIGIT a hex digit, BLANK a blank of the patterns' \s. Every byte of a
// listing is asked one or the other.
enum : uint8_t { HEX_DIGIT = 1, BLANK = 2 };
inline constexpr std::array<uint8_t, 256> CHAR_CLASS = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned char c : std::string_view("0123456789abcdefABCDEF")) t[c] = HEX_DIGIT;
  for (unsigned char c : std::string_view(" \t\n\r\f\v")) t[c] = BLANK;
  return t;
}();
inline uint8_t char_class(char c) { return CHAR_CLASS[static_cast<unsigned char>(c)]; }

// read_addr_line of a line that holds no line feed; inline, as every line of a listing is
// read by it.
[[gnu::always_inline]] inline std::optional<AddrLine> read_one_addr_line(std::string_view line) {
  const size_t n = line.size();
  size_t i = 0;
  while (i < n && (char_class(line[i]) & BLANK)) ++i;
  const size_t a = i;
  while (i < n && (char_class(line[i]) & HEX_DIGIT)) ++i;
  if (i == a || i >= n || line[i] != ':') return std::nullopt;
  size_t j = ++i;
  while (j < n && (char_class(line[j]) & BLANK)) ++j;
  // Blanks alone after the colon still match when there are two of them: one for the
  // separator, one for the text, which strips to nothing.
  if (j == i || (j == n && j - i < 2)) return std::nullopt;
  size_t e = n;
  while (e > j && (char_class(line[e - 1]) & BLANK)) --e;
  const std::string_view addr(line.data() + a, i - 1 - a);
  // Past 16 digits the value may not fit: the general reader decides.
  return AddrLine{addr, std::string_view(line.data() + j, e - j),
                  addr.size() <= 16 ? support::hex_digits_u64(addr) : support::plain_u64(addr, 16)};
}
// MNEMONIC's group 1, empty where it does not match.
std::string_view mnemonic_of(std::string_view text);
// HEX_TARGET's group 1 of the last of its matches, left to right.
std::optional<std::string_view> last_number(std::string_view text);
// False only where none of the Cortex-M stack-adjusting forms can match.
bool may_adjust_sp_cortexm(std::string_view text);
// False only where none of the call forms of any architecture can match.
bool may_call(std::string_view text);
// False only where none of the Cortex-M call forms can match: "bl" then ".", a blank or "x"
// (the conditional branches that begin with "bl" are spared the patterns).
bool may_call_cortexm(std::string_view text);
// CM_BL's group 1, or none where it does not match.
std::optional<std::string_view> read_cm_bl(std::string_view text);
// DOT_EDGE's groups 1 and 2, else DOT_NODE's group 1 with an empty callee, else none.
struct DotLine {
  std::string_view caller, callee;
};
std::optional<DotLine> read_dot_line(std::string_view line);

}  // namespace pellam::quillet::detail
