/*
 * Holds the architecture tables and the matchers with which instruction texts, listing headers and
 * DOT lines are read. The matchers come in two kinds: regular expressions, compiled once and
 * shared, and hand-written readers that take over the frequent cases. The header, address-line and
 * DOT-line readers assume a single line, so a text with a line feed inside goes to the matching
 * expression instead. The may_ functions are cheap filters that run before the costlier matching
 * and may let too much through. Names, mnemonics and numbers come back as views, so the caller's
 * text must outlive them.
 */
#include <cstring>

#include "pellam/service/vorrel/quillet/patterns.h"
#include "pellam/service/vorrel/quillet/quillet.h"
#include "pellam/service/vorrel/quillet/text_util.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::quillet {

// The keys also define SUPPORTED_ARCHS, so an architecture added here counts as supported at once.
// The tables built from others must stay below them, since objects in one source file are
// initialised from top to bottom.
const std::map<std::string, std::string> TIMING_ARCH_MAP = {
    {ARCH_AARCH64, "aarch64"}, {ARCH_CORTEXM, "armv7e-m"}, {ARCH_TRICORE, "tc3xx"}};

const std::set<std::string> SUPPORTED_ARCHS = [] {
  std::set<std::string> s;
  for (const auto& kv : TIMING_ARCH_MAP) s.insert(kv.first);
  return s;
}();

const std::map<std::string, std::string> _PROCESS_ARCH_MAP = {{ARCH_CORTEXM, "armcortexm"}};

// The reverse of _PROCESS_ARCH_MAP: "armcortexm" leads back to ARCH_CORTEXM. If two architectures
// shared a process name, the later key would win.
const std::map<std::string, std::string> _ARCH_ALIASES = [] {
  std::map<std::string, std::string> m;
  for (const auto& kv : _PROCESS_ARCH_MAP) m[kv.second] = kv.first;
  return m;
}();

namespace {
const char* const CONDS[] = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs",
                             "vc", "hi", "ls", "ge", "lt", "gt", "le", "al"};
}

// Each condition goes in under both spellings, so "eq" gives "beq" and "b.eq". The entries are
// lower case and carry no width suffix: "beq.n" is not a member. The call mnemonics "bl" and "blx"
// are not members either.
const std::set<std::string> _BRANCH_MNEMONICS = [] {
  std::set<std::string> s = {"b",   "cbz", "cbnz", "tbz",  "tbnz", "j",    "jz",   "jnz",  "jeq",  "jne",
                             "jlt", "jge", "jgez", "jgtz", "jlez", "jltz", "jnei", "jeqi", "loop", "loopu"};
  for (const char* c : CONDS) s.insert(std::string("b") + c);
  for (const char* c : CONDS) s.insert(std::string("b.") + c);
  return s;
}();

// bind_analyses asks Python's logging for this same name, so the two must change together.
support::LoggerPtr logger() { return support::get_logger("stack-depth"); }

namespace detail {
namespace {
// One immediate, split into named groups: "#-0x10" sets neg and hex = 10, "#16" sets just dec =
// 16. The digits alone do not tell the base; the group that matched does.
const std::string IMM = R"(#(?P<neg>-)?(?:0[xX](?P<hex>[0-9a-fA-F]+)|(?P<dec>\d+)))";
// Requires the minus sign, so a pre-indexed store matches only when it moves sp down. There is no
// neg group here: the sign follows from the pattern that matched.
const std::string IMM_NEG = R"(#-(?:0[xX](?P<hex>[0-9a-fA-F]+)|(?P<dec>\d+)))";
// An optional shift up to the end of the text. In "sub sp, sp, #1, lsl #12" the immediate is 1 and
// the shift 12, so 4096 bytes. The end anchor keeps the expression from matching while leaving a
// shift unread.
const std::string SHIFT = R"((?:\s*,\s*lsl\s*#(?P<shift>\d+))?\s*$)";
// Every line of a listing meets these patterns: compile them to machine code.
constexpr Pattern::Options J{.jit = true};
constexpr Pattern::Options I{.ignore_case = true, .jit = true};
}  // namespace

// The pieces above are joined in here, so they must be constructed before the first call of
// patterns(); a static initialiser in another source file must not make that call. The Cortex-M sp
// patterns take the two-operand and the three-operand form, as in "sub sp, #16" and "sub sp, sp,
// #16".
Patterns::Patterns()
    : FUNC_HEADER(R"(^([0-9a-fA-F]+)\s+<(.+)>:\s*$)", J),
      INSN(R"(^\s*[0-9a-fA-F]+:\s+(.+)$)", J),
      ADDR_INSN(R"(^\s*([0-9a-fA-F]+):\s+(.+)$)", J),
      DATA_BYTE(R"(^\.byte\s+(.+)$)", I),
      BYTE_FIELD(R"(^(?:0[xX][0-9a-fA-F]{1,2}|\d{1,3})$)", J),
      A64_SUB_SP(R"(^subs?\s+sp\s*,\s*sp\s*,\s*)" + IMM + SHIFT, I),
      A64_STP_PRE(R"(^stp\s+\w+\s*,\s*\w+\s*,\s*\[sp\s*,\s*)" + IMM_NEG + R"(\]\s*!)", I),
      A64_STR_PRE(R"(^str\s+\w+\s*,\s*\[sp\s*,\s*)" + IMM_NEG + R"(\]\s*!)", I),
      A64_SUB_SP_REG(R"(^subs?\s+sp\s*,\s*sp\s*,\s*([wx]\d+)\s*$)", I),
      A64_MOV_IMM(R"(^(?P<op>mov[zn]?)\s+(?P<reg>[wx]\d+)\s*,\s*)" + IMM + R"(\s*$)", I),
      A64_CALL(R"(^blr?\b)", I),
      CM_PUSH(R"(^push(?:\.w)?\s+\{([^}]+)\})", I),
      CM_SUB_SP(R"(^(?:subs?(?:\.w)?|subw)\s+sp\s*,?\s*(?:sp\s*,\s*)?)" + IMM, I),
      CM_VPUSH(R"(^vpush(?:\.w)?\s+\{([^}]+)\})", I),
      CM_STMDB(R"(^stmdb(?:\.w)?\s+sp\s*!\s*,\s*\{([^}]+)\})", I),
      CM_STR_PRE(R"(^strd?(?:\.w)?\s+\w+\s*,\s*(?:\w+\s*,\s*)?\[sp\s*,\s*)" + IMM_NEG + R"(\]\s*!)", I),
      CM_ADD_SUB_SP_REG(R"(^(?P<op>adds?|subs?)(?:\.w)?\s+sp\s*,\s*(?:sp\s*,\s*)?(?P<reg>r\d+)\s*$)", I),
      CM_LDR_LITERAL(R"(^ldr(?:\.w)?\s+(?P<reg>r\d+)\s*,\s*\[pc\s*,\s*)" + IMM + R"(\])", I),
      CM_CALL(R"(^blx?(?:\.w)?\s)", I),
      TC_SUB_A_SP(R"(^sub\.a\s+sp\s*,\s*)" + IMM, I),
      TC_SVLCX(R"(^svlcx\b)", I),
      TC_STUCX(R"(^stucx\b)", I),
      TC_LEA_SP(R"(^lea\s+sp\s*,\s*\[sp\]\s*)" + IMM, I),
      TC_ADD_A_SP(R"(^add\.a\s+sp\s*,\s*)" + IMM, I),
      TC_MOVH_A_SP(R"(^movh\.a\s+sp\s*,)", I),
      SREG(R"(^s(\d+)$)", I),
      A64_ADD_SP(R"(^adds?\s+sp\s*,\s*sp\s*,\s*)" + IMM + SHIFT, I),
      A64_LDP_POST(R"(^ldp\s+\w+\s*,\s*\w+\s*,\s*\[sp\]\s*,\s*)" + IMM, I),
      A64_LDR_POST(R"(^ldr\s+\w+\s*,\s*\[sp\]\s*,\s*)" + IMM, I),
      CM_POP(R"(^pop(?:\.w)?\s+\{([^}]+)\})", I),
      CM_ADD_SP(R"(^(?:adds?(?:\.w)?|addw)\s+sp\s*,?\s*(?:sp\s*,\s*)?)" + IMM, I),
      CM_VPOP(R"(^vpop(?:\.w)?\s+\{([^}]+)\})", I),
      CM_LDMIA_SP(R"(^ldm(?:ia)?(?:\.w)?\s+sp\s*!\s*,\s*\{([^}]+)\})", I),
      CM_LDR_POST(R"(^ldrd?(?:\.w)?\s+\w+\s*,\s*(?:\w+\s*,\s*)?\[sp\]\s*,\s*)" + IMM, I),
      MNEMONIC(R"(^([a-z][\w.]*))", I),
      HEX_TARGET(R"(#?(0x[0-9a-fA-F]+|\d+))", J),
      WIDTH_SUFFIX(R"(\.(?:n|w)$)", I),
      A64_BL(R"(^bl\s+(?:0x[0-9a-fA-F]+\s+)?<?([^>\s]+)>?)", J),
      A64_BLR(R"(^blr\s+(x\d+))", J),
      CM_BL(R"(^bl(?:\.w)?\s+(?:0x[0-9a-fA-F]+\s+)?<?([^>\s]+)>?)", I),
      CM_BLX_SYM(R"(^blx\s+(?:0x[0-9a-fA-F]+\s+)?<?([a-zA-Z_]\w*)>?)", I),
      // The listing writes r9-r15 by their other names (sb, sl, fp, ip, sp, lr, pc).
      CM_BLX_REG(R"(^blx\s+(r\d+|(?:sb|sl|fp|ip|sp|lr|pc)\b))", I),
      TC_CALL(R"(^(?:f?call|f?calla)\s+(?:0x[0-9a-fA-F]+\s+)?<?([^>\s]+)>?)", I),
      TC_CALLI(R"(^(?:f?calli)\s+(a\d+))", I),
      DOT_EDGE(R"re(^"(.+?)"\s*->\s*"(.+?)"\s*;)re", J),
      DOT_NODE(R"re(^"(.+?)"\s*;)re", J),
      FUNC_HEADER_LINE(R"(^([0-9a-fA-F]+)([ \t]+)<(.+)>:[ \t]*$)", {.multiline = true, .jit = true}),
      CORE_REG(R"(^r(\d+)$)", J),
      D_REG(R"(^[dD](\d+)$)", J) {}

// Built on the first call. The language makes that initialisation thread-safe, which matters
// because the DOT lines are read on several workers.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

}  // namespace detail
}  // namespace pellam::quillet

namespace pellam::quillet::detail {

namespace {

bool is_hex(char c) { return char_class(c) & HEX_DIGIT; }
bool is_blank(char c) { return char_class(c) & BLANK; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only t is folded to lower case, so the prefix must be given in lower case.
bool starts_nocase(std::string_view t, std::string_view lower_prefix) {
  if (t.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i)
    if (lower_ascii(t[i]) != lower_prefix[i]) return false;
  return true;
}

// A call into the non-secure state (Armv8-M's blxns).
bool calls_nonsecure(std::string_view t) {
  // The word must end there: "blxns r3" matches, a longer word that begins the same does not.
  return starts_nocase(t, "blxns") && (t.size() == 5 || t[5] == ' ' || t[5] == '\t');
}

}  // namespace

std::optional<HeaderLine> read_header_line(std::string_view line) {
  // Both forms begin with a hex digit: most lines of a listing are turned away by it alone.
  if (line.empty() || !is_hex(line[0])) return std::nullopt;
  if (line.find('\n') != std::string_view::npos) {
    auto m = patterns().FUNC_HEADER.find_at_start(line);
    if (!m) return std::nullopt;
    return HeaderLine{m->str(1), m->str(2)};
  }
  return read_one_header_line(line);
}

// For "08000100 <main>:" the address ends at i = 8, "<" stands at j = 9, and the name is the 4
// bytes from 10. The line must hold no line feed.
std::optional<HeaderLine> read_one_header_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && is_hex(line[i])) ++i;
  if (i == 0) return std::nullopt;
  size_t j = i;
  while (j < line.size() && is_blank(line[j])) ++j;
  if (j == i || j >= line.size() || line[j] != '<') return std::nullopt;
  // The name runs to the last ">:" that only blanks follow, and holds one byte at least.
  std::string_view r = support::rstrip(line);
  // Four bytes are the least from "<" on: the bracket, one byte of name and ">:". An empty name,
  // "<>:", is refused.
  if (r.size() < j + 4 || !r.ends_with(">:")) return std::nullopt;
  return HeaderLine{line.substr(0, i), r.substr(j + 1, r.size() - 2 - (j + 1))};
}

// Collects the headers of a whole listing in one pass, in text order. Blanks here are just space
// and tab, as in FUNC_HEADER_LINE, so a line that ends in a carriage return gives no header.
std::vector<HeaderLine> header_lines(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<HeaderLine> out;
  for (size_t p = 0; p < text.size();) {
    const char* lf = static_cast<const char*>(std::memchr(text.data() + p, '\n', text.size() - p));
    // A last line without a line feed ends with the text; p then lands past the end and the loop
    // stops.
    const size_t e = lf ? static_cast<size_t>(lf - text.data()) : text.size();
    // A header begins with a hex digit: the instruction lines are passed at once.
    if (!is_hex(text[p])) {
      p = e + 1;
      continue;
    }
    const std::string_view line(text.data() + p, e - p);
    p = e + 1;
    size_t i = 0;
    while (i < line.size() && is_hex(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && blank(line[j])) ++j;
    // Past this test line[j] is "<", which also stops the backward walk below: r cannot fall under
    // j + 1.
    if (i == 0 || j == i || j >= line.size() || line[j] != '<') continue;
    // The name runs to the last ">:" that only blanks follow, and holds one byte at least.
    size_t r = line.size();
    while (blank(line[r - 1])) --r;
    if (r >= j + 4 && line[r - 2] == '>' && line[r - 1] == ':')
      out.push_back({line.substr(0, i), line.substr(j + 1, r - 2 - (j + 1))});
  }
  return out;
}

std::optional<AddrLine> read_addr_line(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) {
    auto m = patterns().ADDR_INSN.find_at_start(line);
    if (!m) return std::nullopt;
    return AddrLine{m->str(1), support::strip(m->str(2)), support::plain_u64(m->str(1), 16)};
  }
  return read_one_addr_line(line);
}

// Case and width suffix are kept: "stmdb.w sp!, {r4}" gives "stmdb.w". A text that does not begin
// with a letter gives an empty view.
std::string_view mnemonic_of(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return {};
  size_t n = 1;
  while (n < text.size() && (is_alpha(text[n]) || is_digit(text[n]) || text[n] == '_' || text[n] == '.')) ++n;
  return text.substr(0, n);
}

// Digits inside names count too, and the last run wins: in "cbz r0, 0x8004" the 0 of r0 is found
// first and then replaced by "0x8004". A leading "#" is left out of the result, "0x" is kept.
std::optional<std::string_view> last_number(std::string_view t) {
  std::optional<std::string_view> last;
  size_t p = 0;
  while (p < t.size()) {
    size_t q = t[p] == '#' ? p + 1 : p;
    // Needs a hex digit after "0x"; without one the branch below reads the "0" alone.
    if (q + 2 < t.size() && t[q] == '0' && t[q + 1] == 'x' && is_hex(t[q + 2])) {
      size_t e = q + 2;
      while (e < t.size() && is_hex(t[e])) ++e;
      last = t.substr(q, e - q);
      p = e;
    } else if (q < t.size() && is_digit(t[q])) {
      size_t e = q;
      while (e < t.size() && is_digit(t[e])) ++e;
      last = t.substr(q, e - q);
      p = e;
    } else {
      ++p;
    }
  }
  return last;
}

// A filter for texts that move sp. It may pass some that do not, such as "ldr r0, [sp, #4]", but
// turning away one that does would lose its bytes. A literal load like "ldr r3, [pc, #8]" names no
// sp and gives false, even if a later instruction subtracts r3 from sp.
bool may_adjust_sp_cortexm(std::string_view t) {
  // The forms by their first letter: most texts are turned away by it alone.
  bool mnemonic = false;
  switch (t.empty() ? '\0' : lower_ascii(t[0])) {
    case 'b':
      // Plain calls keep the return address in lr, but blxns pushes state on the stack itself.
      return calls_nonsecure(t);
    case 'p':
      // These imply sp without naming it, so they must return before the search for "sp".
      return starts_nocase(t, "push") || starts_nocase(t, "pop");
    case 'v':
      return starts_nocase(t, "vpush") || starts_nocase(t, "vpop");
    case 's':
      mnemonic = starts_nocase(t, "sub") || starts_nocase(t, "stmdb") || starts_nocase(t, "str");
      break;
    case 'a':
      mnemonic = starts_nocase(t, "add");
      break;
    case 'l':
      mnemonic = starts_nocase(t, "ldm") || starts_nocase(t, "ldr");
      break;
    default:
      return false;
  }
  if (!mnemonic) return false;
  // Every other form names sp after its mnemonic.
  for (size_t i = 0; i + 1 < t.size(); ++i)
    if (lower_ascii(t[i]) == 's' && lower_ascii(t[i + 1]) == 'p') return true;
  return false;
}

// Setting bit 0x20 folds ASCII letters to lower case. The third byte separates calls from branches
// such as "blt" and "bls". callees_in reads t[2] on the strength of the length test here.
bool may_call_cortexm(std::string_view t) {
  if (t.size() < 3 || (t[0] | 0x20) != 'b' || (t[1] | 0x20) != 'l') return false;
  const char c = t[2];
  return c == '.' || c == 'x' || c == 'X' || c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads what CM_BL matches, without the regular expression. A "blx" is refused, as its third byte
// is no blank.
std::optional<std::string_view> read_cm_bl(std::string_view t) {
  const size_t n = t.size();
  if (n < 3 || (t[0] | 0x20) != 'b' || (t[1] | 0x20) != 'l') return std::nullopt;
  size_t i = 2;
  // The suffix is skipped only when a blank follows it. Otherwise i stays at the dot, and the next
  // test refuses the text.
  if (n > 4 && t[2] == '.' && (t[3] | 0x20) == 'w' && is_blank(t[4])) i = 4;
  if (i >= n || !is_blank(t[i])) return std::nullopt;
  auto blanks_end = [&](size_t p) {
    while (p < n && is_blank(t[p])) ++p;
    return p;
  };
  // The callee: a run of bytes that are neither ">" nor blank, after a "<" if one stands
  // there and the run after it is not empty (else the "<" itself).
  auto callee_at = [&](size_t q) -> std::optional<std::string_view> {
    auto run_end = [&](size_t p) {
      while (p < n && t[p] != '>' && !is_blank(t[p])) ++p;
      return p;
    };
    if (q < n && t[q] == '<') {
      const size_t e = run_end(q + 1);
      return e > q + 1 ? t.substr(q + 1, e - q - 1) : t.substr(q, 1);
    }
    const size_t e = run_end(q);
    if (e == q) return std::nullopt;
    return t.substr(q, e - q);
  };
  const size_t p = blanks_end(i);
  // An address first, "0x" and its digits and blanks, when a callee follows it.
  if (p + 2 < n && t[p] == '0' && (t[p + 1] | 0x20) == 'x' && is_hex(t[p + 2])) {
    // In "bl 0x8000 <main>" the digits end at h = 9 and the callee is "main". In "bl 0x8000"
    // nothing follows, so the address itself is returned below as the callee.
    size_t h = p + 2;
    while (h < n && is_hex(t[h])) ++h;
    if (h < n && is_blank(t[h]))
      if (auto callee = callee_at(blanks_end(h))) return callee;
  }
  return callee_at(p);
}

namespace {

size_t skip_blanks(std::string_view t, size_t p) {
  while (p < t.size() && support::is_space(t[p])) ++p;
  return p;
}

// The end of `"name"` followed by blanks and ";" from p on, the name the shortest there is:
// the place of its closing quote, or npos.
size_t quoted_then_semicolon(std::string_view t, size_t p) {
  if (p >= t.size() || t[p] != '"') return std::string_view::npos;
  // Starting at p + 2 leaves room for one byte of name. A quote that no semicolon follows belongs
  // to the name: the text "a"b"; has the name a"b.
  for (size_t q = t.find('"', p + 2); q != std::string_view::npos; q = t.find('"', q + 1)) {
    const size_t e = skip_blanks(t, q + 1);
    if (e < t.size() && t[e] == ';') return q;
  }
  return std::string_view::npos;
}

}  // namespace

// An edge fills both names; a node leaves the callee empty, which parse_callgraph_dot_text takes
// as a caller without a new edge.
std::optional<DotLine> read_dot_line(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) {
    const auto& P = patterns();
    if (auto e = P.DOT_EDGE.find_at_start(line)) return DotLine{e->str(1), e->str(2)};
    if (auto n = P.DOT_NODE.find_at_start(line)) return DotLine{n->str(1), {}};
    return std::nullopt;
  }
  if (line.empty() || line[0] != '"') return std::nullopt;
  // The caller's name is the shortest that lets the rest match: each closing quote in turn.
  for (size_t q = line.find('"', 2); q != std::string_view::npos; q = line.find('"', q + 1)) {
    size_t p = skip_blanks(line, q + 1);
    // skip_blanks returns at most the length of the line, where substr gives an empty view instead
    // of throwing.
    if (line.substr(p, 2) != "->") continue;
    p = skip_blanks(line, p + 2);
    if (const size_t end = quoted_then_semicolon(line, p); end != std::string_view::npos)
      return DotLine{line.substr(1, q - 1), line.substr(p + 1, end - p - 1)};
  }
  // The node form must come after the edge form: it would also accept "a" -> "b"; and take
  // everything between the outer quotes as one name.
  if (const size_t end = quoted_then_semicolon(line, 0); end != std::string_view::npos)
    return DotLine{line.substr(1, end - 1), {}};
  return std::nullopt;
}

// Serves AArch64 and TriCore in callees_in. It tests just the beginning, so "blt" passes too and
// is left to the patterns to refuse.
bool may_call(std::string_view t) {
  return starts_nocase(t, "bl") || starts_nocase(t, "call") || starts_nocase(t, "fcall");
}

}  // namespace pellam::quillet::detail
