// Frame size of one function from its instruction texts. Only what the text proves is
// counted: adjustments inside backward-branch loops and register-form adjustments whose
// register value cannot be proven contribute nothing, so every frame is a lower bound.
#include <algorithm>
#include <cctype>
#include <array>
#include <bitset>
#include <limits>
#include <unordered_set>

#include "pellam/service/vorrel/quillet/patterns.h"
#include "pellam/service/vorrel/quillet/quillet.h"
#include "pellam/service/vorrel/quillet/text_util.h"
#include "pellam/service/vorrel/support/ranges.h"

namespace pellam::quillet {

using detail::lower_ascii;
using detail::Match;
using detail::patterns;
using detail::strip;

namespace {

constexpr int64_t INT_MAX64 = std::numeric_limits<int64_t>::max();

// The signed value of a match built on the immediate fragments; held at the int64 limit
// rather than wrapping on absurd digit strings.
int64_t imm_value(const Match& m) {
  auto hex = m.group("hex");
  auto digits = hex ? support::plain_u64(*hex, 16) : support::plain_u64(m.str("dec"), 10);
  uint64_t u = digits.value_or(static_cast<uint64_t>(INT_MAX64));
  int64_t v = u > static_cast<uint64_t>(INT_MAX64) ? INT_MAX64 : static_cast<int64_t>(u);
  if (auto shift = m.group("shift"); shift && !shift->empty()) {
    auto s = support::plain_u64(*shift, 10).value_or(64);
    v = (s >= 63 || (v != 0 && v > (INT_MAX64 >> s))) ? (v ? INT_MAX64 : 0) : (v << s);
  }
  if (auto neg = m.group("neg"); neg && !neg->empty()) v = -v;
  return v;
}

int64_t magnitude(int64_t v) { return v < 0 ? -v : v; }

// The pieces of a register list, split at "," and trimmed (empty pieces kept).
std::vector<std::string_view> list_pieces(std::string_view list) {
  auto pieces = support::split(list, ',');
  for (auto& p : pieces) p = strip(p);
  return pieces;
}

template <typename NumberOf>
int64_t count_ranged(std::string_view list, NumberOf number_of) {
  int64_t count = 0;
  for (auto piece : list_pieces(list)) {
    if (piece.find('-') == std::string_view::npos) {
      count += 1;
      continue;
    }
    auto parts = support::split(piece, '-');
    auto lo = number_of(strip(parts[0])), hi = number_of(strip(parts[1]));
    if (!lo || !hi)
      count += 1;
    else
      count += std::max<int64_t>(1, *hi - *lo + 1);
  }
  return count;
}

std::string escape_for_pattern(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int64_t _count_regs(std::string_view reg_list) { return count_ranged(reg_list, _reg_number); }
int64_t _count_double_regs(std::string_view reg_list) { return count_ranged(reg_list, _dreg_number); }

std::optional<int64_t> _reg_number(std::string_view name) {
  static const std::map<std::string, int64_t> aliases = {{"sb", 9},   {"sl", 10},  {"fp", 11}, {"ip", 12},
                                                         {"sp", 13},  {"lr", 14},  {"pc", 15}, {"r9", 9},
                                                         {"r10", 10}, {"r11", 11}, {"r12", 12}};
  std::string n(strip(support::lower(name)));
  if (auto it = aliases.find(n); it != aliases.end()) return it->second;
  if (auto m = patterns().CORE_REG.find_at_start(n)) {
    auto v = support::plain_u64(m->str(1), 10);
    if (v && *v < static_cast<uint64_t>(INT_MAX64)) return static_cast<int64_t>(*v);
  }
  return std::nullopt;
}

std::optional<int64_t> _dreg_number(std::string_view name) {
  if (auto m = patterns().D_REG.find_at_start(strip(name))) {
    auto v = support::plain_u64(m->str(1), 10);
    if (v && *v < static_cast<uint64_t>(INT_MAX64)) return static_cast<int64_t>(*v);
  }
  return std::nullopt;
}

int64_t _count_vfp_bytes(std::string_view reg_list) {
  const auto& P = patterns();
  auto sreg = [&](std::string_view s) -> std::optional<int64_t> {
    if (auto m = P.SREG.find_at_start(s)) {
      auto v = support::plain_u64(m->str(1), 10);
      if (v && *v < static_cast<uint64_t>(INT_MAX64)) return static_cast<int64_t>(*v);
    }
    return std::nullopt;
  };
  int64_t total = 0;
  for (auto piece : list_pieces(reg_list)) {
    auto dash = piece.find('-');
    if (dash == std::string_view::npos) {
      total += sreg(piece) ? 4 : 8;
      continue;
    }
    auto lo = strip(piece.substr(0, dash)), hi = strip(piece.substr(dash + 1));
    auto slo = sreg(lo), shi = sreg(hi);
    if (slo && shi) {
      total += 4 * std::max<int64_t>(1, *shi - *slo + 1);
      continue;
    }
    auto dlo = _dreg_number(lo), dhi = _dreg_number(hi);
    if (!dlo || !dhi)
      total += 8;
    else
      total += 8 * std::max<int64_t>(1, *dhi - *dlo + 1);
  }
  return total;
}

std::vector<Span> _merge_ranges(std::vector<Span> ranges) { return support::merge_ranges(std::move(ranges)); }

namespace {

// Whether a mnemonic can be a branch one at all, by its first letter and its length in
// lower case without a ".n" or ".w" width: most instructions are not, and are passed over
// without making their lower-case form and looking it up.
const std::array<uint32_t, 256>& branch_lengths_by_first() {
  static const std::array<uint32_t, 256> lengths_by_first = [] {
    std::array<uint32_t, 256> t{};
    for (const auto& m : _BRANCH_MNEMONICS)
      if (!m.empty() && m.size() < 32) t[static_cast<unsigned char>(m[0])] |= 1u << m.size();
    return t;
  }();
  return lengths_by_first;
}

bool may_be_branch(std::string_view word) {
  size_t n = word.size();
  if (n >= 2 && word[n - 2] == '.' && (lower_ascii(word[n - 1]) == 'n' || lower_ascii(word[n - 1]) == 'w')) n -= 2;
  return n > 0 && n < 32 && (branch_lengths_by_first()[static_cast<unsigned char>(lower_ascii(word[0]))] >> n & 1u);
}

// By the first two letters in lower case (the second 0 past the end): whether a branch
// mnemonic can begin so. A one-letter mnemonic admits every second byte.
using BranchStarts = std::bitset<65536>;
const BranchStarts& branch_starts() {
  static const BranchStarts starts = [] {
    BranchStarts t;
    for (const auto& m : _BRANCH_MNEMONICS) {
      if (m.empty()) continue;
      const unsigned first = static_cast<unsigned char>(m[0]) << 8;
      if (m.size() == 1) {
        for (unsigned second = 0; second < 256; ++second) t.set(first | second);
      } else {
        t.set(first | static_cast<unsigned char>(m[1]));
      }
    }
    return t;
  }();
  return starts;
}

// Whether a text can begin with a branch mnemonic at all, by its first two letters alone:
// most instructions are turned away before their mnemonic is read.
bool may_begin_branch(std::string_view text, const BranchStarts& starts) {
  if (text.empty()) return false;
  const unsigned first = static_cast<unsigned char>(lower_ascii(text[0])) << 8;
  return starts[first | (text.size() > 1 ? static_cast<unsigned char>(lower_ascii(text[1])) : 0u)];
}

// Whether a mnemonic is a branch one, in any case, with or without a ".n" or ".w" width;
// asked of every instruction that may_be_branch lets through, so without making a string.
bool is_branch_mnemonic(std::string_view word) {
  static const std::unordered_set<std::string_view> branches(_BRANCH_MNEMONICS.begin(), _BRANCH_MNEMONICS.end());
  char buf[32];
  size_t n = word.size();
  if (n > sizeof buf) return false;  // longer than any branch mnemonic with its width
  for (size_t k = 0; k < n; ++k) buf[k] = lower_ascii(word[k]);
  if (n >= 2 && buf[n - 2] == '.' && (buf[n - 1] == 'n' || buf[n - 1] == 'w')) n -= 2;
  return branches.count(std::string_view(buf, n)) != 0;
}

}  // namespace

namespace {

std::vector<Span> loop_ranges(detail::Texts instructions, const std::vector<uint64_t>* addrs) {
  if (!addrs || addrs->empty()) return {};
  uint64_t lo = addrs->front();
  std::vector<Span> spans;
  const BranchStarts& starts = branch_starts();
  for (size_t i = 0; i < instructions.size() && i < addrs->size(); ++i) {
    const std::string_view text = instructions[i];
    if (!may_begin_branch(text, starts)) continue;
    std::string_view word = detail::mnemonic_of(text);
    if (!may_be_branch(word) || !is_branch_mnemonic(word)) continue;
    auto last = detail::last_number(text);
    if (!last) continue;
    bool hex = last->size() > 1 && (*last)[0] == '0' && ((*last)[1] == 'x' || (*last)[1] == 'X');
    auto target = hex ? support::plain_u64(last->substr(2), 16) : support::plain_u64(*last, 10);
    if (!target) continue;
    uint64_t at = (*addrs)[i];
    if (lo <= *target && *target < at) spans.emplace_back(*target, at);
  }
  return _merge_ranges(std::move(spans));
}

}  // namespace

bool _in_loop(uint64_t addr, const std::vector<Span>& ranges, const std::vector<uint64_t>& starts) {
  auto k = std::upper_bound(starts.begin(), starts.end(), addr) - starts.begin() - 1;
  if (k < 0) return false;
  return addr <= ranges[static_cast<size_t>(k)].second;
}

namespace {

std::optional<int64_t> resolve_sp_register(std::string_view reg, size_t idx, detail::Texts instructions,
                                           const std::vector<uint64_t>* addrs, const ByteSource* memory) {
  if (!addrs || addrs->empty() || !memory || idx >= addrs->size()) return std::nullopt;
  const auto& P = patterns();
  detail::Pattern mention("\\b" + escape_for_pattern(reg) + "\\b", {.ignore_case = true, .jit = true});
  for (size_t j = idx; j-- > 0;) {
    const std::string_view text = instructions[j];
    if (P.CM_CALL.find_at_start(text)) return std::nullopt;  // a call may change any argument register
    if (!mention.find(text)) continue;
    auto m = P.CM_LDR_LITERAL.find_at_start(text);
    if (!m || support::lower(m->str("reg")) != reg) return std::nullopt;
    uint64_t literal = (((*addrs)[j] + 4) & ~uint64_t{3}) + static_cast<uint64_t>(imm_value(*m));
    auto word = _read_word_le(*memory, literal);
    if (!word || magnitude(*word) > _MAX_PLAUSIBLE_SP_ADJUST) return std::nullopt;
    return word;
  }
  return std::nullopt;
}

std::optional<int64_t> resolve_a64_sp_register(std::string_view reg, size_t idx, detail::Texts instructions) {
  if (reg.empty()) return std::nullopt;
  const auto& P = patterns();
  std::string number = escape_for_pattern(reg.substr(1));
  detail::Pattern exact("\\b" + escape_for_pattern(reg) + "\\b", {.ignore_case = true, .jit = true});
  detail::Pattern either("\\b[wx]" + number + "\\b", {.ignore_case = true, .jit = true});
  for (size_t j = std::min(idx, instructions.size()); j-- > 0;) {
    const std::string_view text = instructions[j];
    if (P.A64_CALL.find_at_start(text)) return std::nullopt;
    if (!exact.find(text) && !either.find(text)) continue;
    auto m = P.A64_MOV_IMM.find_at_start(text);
    if (!m) return std::nullopt;
    std::string moved = support::lower(m->str("reg"));
    if (moved.substr(1) != support::lower(reg.substr(1))) return std::nullopt;
    int64_t v = imm_value(*m);
    // movn writes the bitwise NOT of its immediate; a w register is zero-extended into x.
    if (support::lower(m->str("op")) == "movn") {
      v = ~v;
      if (moved[0] == 'w') v = static_cast<int64_t>(static_cast<uint32_t>(v));
    }
    if (magnitude(v) > _MAX_PLAUSIBLE_SP_ADJUST) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// What one instruction does to sp: it lowers sp by `lower` bytes, then gives `give` back.
// The frame is the highest offset the function's paths reach from their running offsets:
// summing every decrement would count a frame twice in a function with two exits that each
// rebuild it.
struct Offset {
  int64_t lower_by = 0, give = 0;
  void lower(int64_t bytes) {
    if (bytes > 0) lower_by = detail::sat_add(lower_by, bytes);
  }
  void give_back(int64_t bytes) {
    if (bytes > 0) give = detail::sat_add(give, bytes);
  }
  // Lowers sp by `bytes`, or gives -bytes back when it is negative.
  void move(int64_t bytes) {
    if (bytes >= 0)
      lower(bytes);
    else
      give_back(-bytes);
  }
};

void aarch64_step(detail::Texts instructions, size_t i, Offset& off) {
  const auto& P = patterns();
  const std::string_view t = instructions[i];
  if (auto m = P.A64_SUB_SP.find_at_start(t)) {
    off.move(imm_value(*m));  // "sub sp, sp, #-16" raises sp
  } else if (auto m2 = P.A64_STP_PRE.find_at_start(t)) {
    off.lower(imm_value(*m2));
  } else if (auto m3 = P.A64_STR_PRE.find_at_start(t)) {
    off.lower(imm_value(*m3));
  } else if (auto m4 = P.A64_SUB_SP_REG.find_at_start(t)) {
    auto v = resolve_a64_sp_register(support::lower(m4->str(1)), i, instructions);
    if (v && *v > 0) off.lower(*v);
  } else if (auto a = P.A64_ADD_SP.find_at_start(t)) {
    off.move(-imm_value(*a));
  } else if (auto l = P.A64_LDP_POST.find_at_start(t)) {
    off.give_back(imm_value(*l));
  } else if (auto l2 = P.A64_LDR_POST.find_at_start(t)) {
    off.give_back(imm_value(*l2));
  }
}

void cortexm_step(detail::Texts instructions, size_t i, const std::vector<uint64_t>* addrs, const ByteSource* memory,
                  Offset& off) {
  const auto& P = patterns();
  const std::string_view t = instructions[i];
  if (!detail::may_adjust_sp_cortexm(t)) return;
  // Every form is anchored at its mnemonic: only those that begin with the text's first
  // letter are tried, in the order of precedence they keep among all of them.
  switch (t[0] | 0x20) {  // lower case: the text starts with a letter
    case 'p':
      if (auto m = P.CM_PUSH.find_at_start(t))
        off.lower(4 * _count_regs(m->str(1)));
      else if (auto p = P.CM_POP.find_at_start(t))
        off.give_back(4 * _count_regs(p->str(1)));
      return;
    case 'v':
      if (auto m = P.CM_VPUSH.find_at_start(t))
        off.lower(_count_vfp_bytes(m->str(1)));
      else if (auto vp = P.CM_VPOP.find_at_start(t))
        off.give_back(_count_vfp_bytes(vp->str(1)));
      return;
    case 'l':
      if (auto ld = P.CM_LDMIA_SP.find_at_start(t))
        off.give_back(4 * _count_regs(ld->str(1)));
      else if (auto lp = P.CM_LDR_POST.find_at_start(t))
        off.give_back(imm_value(*lp));
      return;
    case 's':
      if (auto m = P.CM_SUB_SP.find_at_start(t)) {
        off.move(imm_value(*m));
        return;
      }
      if (auto m = P.CM_STMDB.find_at_start(t)) {
        off.lower(4 * _count_regs(m->str(1)));
        return;
      }
      if (auto m = P.CM_STR_PRE.find_at_start(t)) {
        off.lower(imm_value(*m));
        return;
      }
      break;
    case 'a':
      break;
    case 'b':
      // A call into the non-secure state stacks its return address and the caller's state,
      // two words, on the secure stack while the callee runs on its own.
      off.lower(8);
      off.give_back(8);
      return;
    default:
      return;
  }
  // "add" and "sub": the register form comes before the immediate one of "add".
  if (auto m = detail::may_adjust_sp_by_register(t) ? P.CM_ADD_SUB_SP_REG.find_at_start(t) : std::nullopt) {
    auto v = resolve_sp_register(support::lower(m->str("reg")), i, instructions, addrs, memory);
    if (!v) return;
    off.move(support::lower(m->str("op")).starts_with("sub") ? *v : -*v);
    return;
  }
  if ((t[0] | 0x20) != 'a') return;
  if (auto a = P.CM_ADD_SP.find_at_start(t)) {
    off.move(-imm_value(*a));
  }
}

void tricore_step(std::string_view t, bool& saw_absolute_sp_init, Offset& off) {
  const auto& P = patterns();
  if (auto m = P.TC_SUB_A_SP.find_at_start(t)) {
    off.move(imm_value(*m));
  } else if (P.TC_SVLCX.find_at_start(t) || P.TC_STUCX.find_at_start(t)) {
    // Context saves go to the context save area, which the depth search counts like stack.
    off.lower(64);
  } else if (P.TC_MOVH_A_SP.find_at_start(t)) {
    saw_absolute_sp_init = true;
  } else if (auto l = P.TC_LEA_SP.find_at_start(t)) {
    int64_t d = imm_value(*l);
    if (saw_absolute_sp_init) return;  // completes an absolute stack-pointer value
    off.move(-d);
  } else if (auto a = P.TC_ADD_A_SP.find_at_start(t)) {
    int64_t d = imm_value(*a);
    off.move(-d);
  }
}

}  // namespace

namespace {

// How control leaves one instruction, as the frame's paths need it.
enum class Flow : uint8_t {
  next,      // on to the next instruction
  branch,    // to the target or on to the next
  jump,      // to the target only
  stop,      // returns, or leaves the function
  computed,  // to places the text does not name (a table branch, a jump through a register)
};

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (lower_ascii(a[k]) != lower_ascii(b[k])) return false;
  return true;
}

// The operands after the mnemonic, without the blanks before them.
std::string_view operands_of(std::string_view text, std::string_view word) {
  return strip(text.substr(std::min(word.size(), text.size())));
}

// Whether a register list in braces names pc.
bool list_has_pc(std::string_view ops) {
  const auto open = ops.find('{'), close = ops.find('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  for (auto piece : list_pieces(ops.substr(open + 1, close - open - 1)))
    if (equals_nocase(piece, "pc") || equals_nocase(piece, "r15")) return true;
  return false;
}

// The flow of a mnemonic that is not a branch one; `word` without its width. A conditional
// form ("popeq" in an IT block) may not be taken, so it goes on to the next instruction.
Flow other_flow(std::string_view arch, std::string_view word, std::string_view ops) {
  const auto first_is = [&](std::string_view reg) {
    const auto comma = ops.find(',');
    return equals_nocase(strip(ops.substr(0, comma)), reg);
  };
  if (arch == ARCH_CORTEXM) {
    // Most instructions begin with none of the letters of these forms.
    switch (word.empty() ? '\0' : lower_ascii(word[0])) {
      case 'a':
      case 'b':
      case 'l':
      case 'm':
      case 'p':
      case 't':
        break;
      default:
        return Flow::next;
    }
    if (equals_nocase(word, "bx")) return equals_nocase(ops, "lr") ? Flow::stop : Flow::computed;
    if (equals_nocase(word, "bxns")) return Flow::stop;
    if (equals_nocase(word, "tbb") || equals_nocase(word, "tbh")) return Flow::computed;
    if (equals_nocase(word, "pop") || equals_nocase(word, "ldm") || equals_nocase(word, "ldmia") ||
        equals_nocase(word, "ldmfd"))
      return list_has_pc(ops) ? Flow::stop : Flow::next;
    if (equals_nocase(word, "ldr") && first_is("pc"))
      return ops.find("[sp") != std::string_view::npos ? Flow::stop : Flow::computed;
    if ((equals_nocase(word, "mov") || equals_nocase(word, "add")) && first_is("pc")) return Flow::computed;
    return Flow::next;
  }
  if (arch == ARCH_AARCH64) {
    if (equals_nocase(word, "ret") || equals_nocase(word, "retaa") || equals_nocase(word, "retab") ||
        equals_nocase(word, "eret"))
      return Flow::stop;
    if (equals_nocase(word, "br") || equals_nocase(word, "braa") || equals_nocase(word, "brab") ||
        equals_nocase(word, "braaz") || equals_nocase(word, "brabz"))
      return Flow::computed;
    return Flow::next;
  }
  if (equals_nocase(word, "ret") || equals_nocase(word, "rfe") || equals_nocase(word, "fret")) return Flow::stop;
  if (equals_nocase(word, "ji")) return first_is("a11") ? Flow::stop : Flow::computed;
  return Flow::next;
}

bool contains_nocase(std::string_view t, std::string_view lower_part) {
  for (size_t i = 0; i + lower_part.size() <= t.size(); ++i)
    if (equals_nocase(t.substr(i, lower_part.size()), lower_part)) return true;
  return false;
}

// Whether a Cortex-M text may lower sp: the forms that do name sp first ("sub", "add" of a
// register), write it back (the "!" of "stmdb" and of a pre-indexed "str"), or are "push",
// "vpush" and "blxns". Spills, reloads and pops are not.
bool may_lower_sp_cortexm(std::string_view t) {
  if (t.empty()) return false;
  const std::string_view word = detail::mnemonic_of(t);
  const auto starts = [&](std::string_view lower_prefix) {
    return word.size() >= lower_prefix.size() && equals_nocase(word.substr(0, lower_prefix.size()), lower_prefix);
  };
  const auto sp_first = [&] {
    const std::string_view ops = operands_of(t, word);
    return ops.size() >= 2 && equals_nocase(ops.substr(0, 2), "sp") &&
           (ops.size() == 2 || !(std::isalnum(static_cast<unsigned char>(ops[2])) || ops[2] == '_'));
  };
  switch (lower_ascii(t[0])) {
    case 'p':
      return starts("push");
    case 'v':
      return starts("vpush");
    case 'b':
      return starts("blxns");
    case 's':
      if (starts("str")) return t.find('!') != std::string_view::npos && contains_nocase(t, "[sp");
      if (starts("stmdb")) return contains_nocase(t, "sp!");
      return starts("sub") && sp_first();
    case 'a':
      // Only the register form can lower sp: "add sp, #n" gives back.
      return starts("add") && sp_first() && t.find('#') == std::string_view::npos;
    default:
      return false;
  }
}

struct Step {
  Offset effect;
  Flow flow = Flow::next;
  int target = -1;  // the instruction a branch or jump reaches in the function, -1 none
};

// The flow of instruction i, its target found among the function's sorted addresses.
void read_flow(std::string_view arch, std::string_view text, const std::vector<uint64_t>& addrs,
               const BranchStarts& starts, Step& step) {
  const std::string_view word = detail::mnemonic_of(text);
  if (word.empty()) return;
  std::string_view bare = word;
  if (bare.size() >= 2 && bare[bare.size() - 2] == '.' &&
      (lower_ascii(bare.back()) == 'n' || lower_ascii(bare.back()) == 'w'))
    bare.remove_suffix(2);
  if (!may_begin_branch(text, starts) || !may_be_branch(word) || !is_branch_mnemonic(word)) {
    step.flow = other_flow(arch, bare, operands_of(text, word));
    return;
  }
  const bool always = equals_nocase(bare, "b") || equals_nocase(bare, "bal") || equals_nocase(bare, "b.al") ||
                      equals_nocase(bare, "j") || equals_nocase(bare, "loopu");
  std::optional<uint64_t> target;
  if (auto last = detail::last_number(text)) {
    const bool hex = last->size() > 1 && (*last)[0] == '0' && ((*last)[1] == 'x' || (*last)[1] == 'X');
    target = hex ? support::plain_u64(last->substr(2), 16) : support::plain_u64(*last, 10);
  }
  if (target) {
    auto at = std::lower_bound(addrs.begin(), addrs.end(), *target);
    if (at != addrs.end() && *at == *target) step.target = static_cast<int>(at - addrs.begin());
  }
  if (!always) {
    step.flow = Flow::branch;  // a target outside the function is a conditional tail call
  } else if (step.target >= 0) {
    step.flow = Flow::jump;
  } else {
    step.flow = target ? Flow::stop : Flow::computed;  // a tail call, or a target not read
  }
}

// The frame along the function's paths: the highest sp offset any path from the entry
// reaches, each instruction taken at the highest offset a path brings it. A loop whose back
// edge brings its head a higher offset than the head had (a stack probe, a variable-length
// array) lowers sp by an amount the text does not give: its adjustments are declined, as
// in the linear count. Code no path reaches from the entry (the cases of a table branch) is
// taken at the highest offset a computed jump leaves, or at 0 where there is none.
class PathFrame {
 public:
  PathFrame(std::vector<Step>& steps, const std::vector<uint64_t>& addrs) : steps_(steps), addrs_(addrs) {}

  int64_t run() {
    const size_t n = steps_.size();
    std::vector<Span> declined;
    for (int round = 0; round < 8; ++round) {
      declined_ = _merge_ranges(declined);
      declined_starts_.clear();
      for (const auto& s : declined_) declined_starts_.push_back(s.first);
      in_.assign(n, -1);
      in_[0] = 0;
      growth_.clear();
      computed_out_ = -1;
      settle(true);
      bool fresh = false;
      for (const auto& g : growth_)
        if (declined_.empty() || !_in_loop(g.first, declined_, declined_starts_) ||
            !_in_loop(g.second, declined_, declined_starts_)) {
          declined.push_back(g);
          fresh = true;
        }
      if (!fresh) break;
    }
    // What no path from the entry reaches.
    const int64_t seed = std::max<int64_t>(0, computed_out_);
    bool unreached = false;
    for (size_t i = 0; i < n; ++i)
      if (in_[i] < 0) {
        in_[i] = seed;
        unreached = true;
      }
    if (unreached) settle(false);
    int64_t peak = 0;
    for (size_t i = 0; i < n; ++i) peak = std::max(peak, detail::sat_add(in_[i], effect(i).lower_by));
    return peak;
  }

 private:
  Offset effect(size_t i) const {
    if (!declined_.empty() && _in_loop(addrs_[i], declined_, declined_starts_)) return {};
    return steps_[i].effect;
  }

  // Sweeps in address order until no back edge reaches an instruction not reached before:
  // a forward edge raises its target within the sweep, a back edge only reaches a new one.
  void settle(bool watch_growth) {
    const size_t n = steps_.size();
    bool changed = true;
    for (int sweep = 0; changed && sweep < 64; ++sweep) {
      changed = false;
      for (size_t i = 0; i < n; ++i) {
        if (in_[i] < 0) continue;
        const Offset e = effect(i);
        const int64_t out = std::max<int64_t>(0, detail::sat_add(in_[i], e.lower_by) - e.give);
        auto reach = [&](int s) {
          if (s < 0 || static_cast<size_t>(s) >= n) return;
          int64_t& at = in_[static_cast<size_t>(s)];
          if (static_cast<size_t>(s) > i) {
            at = std::max(at, out);
          } else if (at < 0) {
            at = out;
            changed = true;
          } else if (out > at && watch_growth) {
            growth_.emplace_back(addrs_[static_cast<size_t>(s)], addrs_[i]);
          }
        };
        switch (steps_[i].flow) {
          case Flow::next:
            reach(static_cast<int>(i + 1));
            break;
          case Flow::branch:
            reach(static_cast<int>(i + 1));
            reach(steps_[i].target);
            break;
          case Flow::jump:
            reach(steps_[i].target);
            break;
          case Flow::stop:
            break;
          case Flow::computed:
            computed_out_ = std::max(computed_out_, out);
            break;
        }
      }
    }
  }

  std::vector<Step>& steps_;
  const std::vector<uint64_t>& addrs_;
  std::vector<Span> declined_, growth_;
  std::vector<uint64_t> declined_starts_;
  std::vector<int64_t> in_;
  int64_t computed_out_ = -1;
};

}  // namespace

int64_t detail::frame_size(Texts instructions, std::string_view arch, const std::vector<uint64_t>* addrs,
                           const ByteSource* memory) {
  enum { A64, CM, TC } kind;
  if (arch == ARCH_AARCH64)
    kind = A64;
  else if (arch == ARCH_CORTEXM)
    kind = CM;
  else if (arch == ARCH_TRICORE)
    kind = TC;
  else
    return 0;
  const size_t n = instructions.size();
  auto spans = loop_ranges(instructions, addrs);
  std::vector<uint64_t> starts;
  for (const auto& s : spans) starts.push_back(s.first);
  auto in_span = [&](size_t i) { return !spans.empty() && i < addrs->size() && _in_loop((*addrs)[i], spans, starts); };
  std::vector<Step> steps(n);
  bool saw_absolute_sp_init = false;
  // Whether the paths may reach more than the count in listing order: sp lowered inside a
  // span, or after some of it was given back.
  bool paths_may_differ = false, given = false;
  int64_t now = 0, linear = 0;
  for (size_t i = 0; i < n; ++i) {
    const bool span = in_span(i);
    // Inside a span only the paths read what an instruction does: on Cortex-M that is made
    // only when they are followed.
    if (span && kind == CM) {
      paths_may_differ = paths_may_differ || may_lower_sp_cortexm(instructions[i]);
      continue;
    }
    switch (kind) {
      case A64:
        aarch64_step(instructions, i, steps[i].effect);
        break;
      case CM:
        cortexm_step(instructions, i, addrs, memory, steps[i].effect);
        break;
      case TC: {
        // An absolute sp set up inside a backward branch's span does not mark what follows.
        bool saw = saw_absolute_sp_init;
        tricore_step(instructions[i], saw, steps[i].effect);
        if (!span) saw_absolute_sp_init = saw;
        break;
      }
    }
    // The linear count: the instructions in listing order, those inside a backward branch's
    // span left out.
    const Offset& e = steps[i].effect;
    if (e.lower_by > 0 && (given || span)) paths_may_differ = true;
    given = given || e.give > 0;
    if (span) continue;
    now = detail::sat_add(now, e.lower_by);
    linear = std::max(linear, now);
    now = std::max<int64_t>(0, now - e.give);
  }
  // A backward branch need not close a loop, and a loop need not move sp: code laid out
  // after its first checks (a shrink-wrapped push) can sit inside such a span. The paths
  // through the function say what it pushes there.
  // So do the exits in its middle: what follows an early return still holds the frame.
  if (!paths_may_differ || !addrs || addrs->size() != n || !std::is_sorted(addrs->begin(), addrs->end())) return linear;
  if (kind == CM)
    for (size_t i = 0; i < n; ++i)
      if (in_span(i)) cortexm_step(instructions, i, addrs, memory, steps[i].effect);
  const BranchStarts& bstarts = branch_starts();
  for (size_t i = 0; i < n; ++i) read_flow(arch, instructions[i], *addrs, bstarts, steps[i]);
  return std::max(linear, PathFrame(steps, *addrs).run());
}

int64_t compute_frame_size(const std::vector<std::string>& instructions, std::string_view arch,
                           const std::vector<uint64_t>* addrs, const ByteSource* memory) {
  return detail::frame_size(detail::views(instructions), arch, addrs, memory);
}

std::vector<Span> _loop_ranges(const std::vector<std::string>& instructions, const std::vector<uint64_t>* addrs) {
  return loop_ranges(detail::views(instructions), addrs);
}

std::optional<int64_t> _resolve_sp_register(std::string_view reg, size_t idx,
                                            const std::vector<std::string>& instructions,
                                            const std::vector<uint64_t>* addrs, const ByteSource* memory) {
  return resolve_sp_register(reg, idx, detail::views(instructions), addrs, memory);
}

std::optional<int64_t> _resolve_a64_sp_register(std::string_view reg, size_t idx,
                                                const std::vector<std::string>& instructions) {
  return resolve_a64_sp_register(reg, idx, detail::views(instructions));
}

}  // namespace pellam::quillet
