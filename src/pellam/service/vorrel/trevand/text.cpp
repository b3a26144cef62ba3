// Cells, instruction-text primitives and register facts read from instruction text.
#include "pellam/service/vorrel/trevand/internal.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "pellam/service/vorrel/support/numbers.h"

namespace pellam::trevand {

std::string cell_text(const Cell& c) { return c ? *c : std::string("nan"); }

namespace detail {

// ---------------------------------------------------------------- patterns

Re::Re(const std::string& pattern) : re_(pattern, {.ignore_case = true}) {}

// The groups are copied into owned strings, so a match stays valid after the text behind `s` is
// gone. A group that took no part stays nullopt, distinct from one that matched empty text.
std::optional<Match> Re::match(std::string_view s) const {
  auto found = re_.find_at_start(s);
  if (!found) return std::nullopt;
  Match m;
  // named() looks group names up through this pointer, so the Re must outlive its matches. The
  // function-local static patterns do.
  m.re_ = this;
  m.groups_.reserve(found->size());
  for (size_t i = 0; i < found->size(); ++i) {
    auto g = found->group(static_cast<int>(i));
    m.groups_.push_back(g ? std::optional<std::string>(*g) : std::nullopt);
  }
  return m;
}

int Re::group_number(const char* name) const { return re_.group_number(name); }

// An index outside the pattern reads like a group that took no part, so callers need no range
// check.
std::optional<std::string> Match::group(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= groups_.size()) return std::nullopt;
  return groups_[i];
}

std::optional<std::string> Match::named(const char* name) const { return group(re_->group_number(name)); }

// Folds an absent group into empty text. Where the difference matters, as for the optional shift
// in imm_of, named() is used instead.
std::string Match::text(int i) const { return group(i).value_or(""); }
std::string Match::text(const char* name) const { return named(name).value_or(""); }

// ---------------------------------------------------------------- text helpers

std::string int_str(Int v) {
  // The digit loop below produces nothing for zero.
  if (v == 0) return "0";
  bool neg = v < 0;
  // Adding 1 before negating keeps the smallest Int from overflowing: for -5 this is -(-4) + 1 =
  // 5.
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string s;
  while (u) {
    s += static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (neg) s += '-';
  // Digits were appended lowest first and the sign last, so one reversal puts both in order.
  std::reverse(s.begin(), s.end());
  return s;
}

std::string signed_str(Int v) { return (v >= 0 ? "+" : "") + int_str(v); }

// Values beyond this magnitude are treated as unknown rather than risk overflow.
static const Int kLimit = static_cast<Int>(1) << 120;
// Both ends are exclusive and symmetric, so negating an accepted value gives an accepted value.
bool in_bounds(Int v) { return v < kLimit && v > -kLimit; }

std::optional<Int> shifted_left(Int v, int amount) {
  if (amount < 0 || amount > 64) return std::nullopt;
  // The limit is divided by the shift before anything is multiplied, so the product cannot
  // overflow. For amount 4, |v| must stay below 2^116, and v = 3 gives 48.
  const Int room = static_cast<Int>(1) << (120 - amount);
  if (v >= room || v <= -room) return std::nullopt;
  // A multiplication, because v may be negative: -1 shifted by 12 gives -4096.
  return v * (static_cast<Int>(1) << amount);
}

// Python's int(text, base) for base 10 or 16, without digit separators, within the exact range.
static std::optional<Int> parse_int(std::string_view raw, int base) {
  if (raw.find('_') != std::string_view::npos) return std::nullopt;
  auto n = support::python_int(strip(raw), base);
  // The magnitude is still unsigned here, so this bound has to come before the cast to the signed
  // Int.
  if (!n || n->overflow || n->magnitude >= static_cast<unsigned __int128>(kLimit)) return std::nullopt;
  const Int v = static_cast<Int>(n->magnitude);
  return n->negative ? -v : v;
}

// A missing cell turns into "nan", which is not a hexadecimal number, so it gives no value rather
// than address 0.
std::optional<Int> addr_int(const Cell& addr) { return parse_int(cell_text(addr), 16); }

std::optional<Int> hex_int(const std::string& text) { return parse_int(text, 16); }

std::vector<std::pair<std::string, std::string>> parse_successors(const Cell& raw) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!raw || raw->empty()) return out;
  std::string text = strip(*raw);
  size_t start = 0;
  // The `<=` lets an empty text through once. It yields a single empty field, which the two-field
  // test below drops.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string piece =
        strip(std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    std::vector<std::string> fields;
    size_t fs = 0;
    while (true) {
      size_t tab = piece.find('\t', fs);
      fields.push_back(piece.substr(fs, tab == std::string::npos ? std::string::npos : tab - fs));
      if (tab == std::string::npos) break;
      fs = tab + 1;
    }
    // A line without exactly two tab-separated fields is skipped silently, and the others keep
    // their order.
    if (fields.size() == 2) out.emplace_back(strip(fields[0]), strip(fields[1]));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> instrs(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : support::universal_lines(strip(text), false)) {
    std::string s = strip(line);
    // Blank lines are dropped, so positions in the result count instructions, not text lines.
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

std::string last_instr(const std::string& text) {
  // Searches from the end and gives the same text as the last element of instrs(), or "" when
  // there is none.
  auto lines = support::universal_lines(strip(text), false);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string s = strip(*it);
    if (!s.empty()) return s;
  }
  return "";
}

std::string last_opcode(const std::string& text) {
  std::string line = last_instr(text);
  size_t e = 0;
  while (e < line.size() && !support::is_str_space(line[e])) ++e;
  // A width suffix stays on: "BNE.W label" gives "bne.w". Text without instructions gives "".
  return lower(line.substr(0, e));
}

std::optional<Int> num(const std::string& text) {
  std::string l = lower(text);
  size_t i = 0;
  while (i < l.size() && l[i] == '-') ++i;
  // The prefix is looked for behind any minus signs: "-0x10" is read in base 16 as -16, "10" in
  // base 10. Leading space would hide the prefix.
  int base = l.compare(i, 2, "0x") == 0 ? 16 : 10;
  return parse_int(text, base);
}

// The pattern behind `m` must define the groups "imm" and "shift". With imm "1" and shift "12" the
// result is 4096; an unreadable or oversized shift makes the whole immediate unknown.
std::optional<Int> imm_of(const Match& m) {
  auto v = num(m.text("imm"));
  if (!v) return std::nullopt;
  auto sh = m.named("shift");
  if (sh) {
    auto amount = parse_int(*sh, 10);
    // Checked while still an Int, so the narrowing to int below cannot change the amount.
    if (!amount || *amount > 64) return std::nullopt;
    return shifted_left(*v, static_cast<int>(*amount));
  }
  return v;
}

static Int pow2(int n) { return static_cast<Int>(1) << n; }

Int to_unsigned(Int v, int width) {
  Int m = pow2(width);
  Int r = v % m;
  // The C++ remainder takes the sign of the dividend. With width 32, -1 leaves r = -1, which
  // becomes 4294967295.
  return r < 0 ? r + m : r;
}

static Int to_signed(Int v, int width) {
  Int u = to_unsigned(v, width);
  // The upper half of the unsigned range stands for negative values: with width 32, 0xFFFFFFFF
  // becomes -1.
  return u >= pow2(width - 1) ? u - pow2(width) : u;
}

std::optional<Int> shift_value(Int value, const std::string& kind, int amount, int width) {
  if (amount < 0) return std::nullopt;
  if (kind == "lsl") {
    // Full-width shifts are answered here, so the shift below stays under `width`. For registers
    // up to 64 bits its result is then below 2^127 and fits Int.
    if (amount >= width) return static_cast<Int>(0);
    Int r = to_unsigned(value, width) << amount;
    return to_unsigned(r, width);
  }
  if (kind == "lsr") {
    if (amount >= width) return static_cast<Int>(0);
    return to_unsigned(value, width) >> amount;
  }
  // Any kind other than lsl and lsr is handled as an arithmetic right shift. With width 32,
  // 0x80000000 by 4 gives -2^27.
  Int s = to_signed(value, width);
  if (amount >= width) return s < 0 ? static_cast<Int>(-1) : static_cast<Int>(0);
  // >> on a negative __int128 is arithmetic with GCC: it rounds toward minus infinity.
  return s >> amount;
}

// ---------------------------------------------------------------- registers

std::vector<std::string> reg_units(const std::string& reg) {
  std::string r = lower(strip(reg));
  // Gives -1 unless the rest of the name is a plain number up to 1000, so names such as "xpsr"
  // keep their own text.
  auto numeric = [&](size_t from) -> int {
    auto v = from < r.size() ? support::plain_u64(std::string_view(r).substr(from), 10) : std::nullopt;
    return v && *v <= 1000 ? static_cast<int>(*v) : -1;
  };
  // The zero register has no storage: with no units, it overlaps nothing, itself included.
  if (r == "xzr" || r == "wzr") return {};
  // Aliases come before the numbered names because "r13" would otherwise become its own unit,
  // apart from "sp".
  if (r == "wsp" || r == "sp" || r == "r13") return {"sp"};
  if (r == "ip") return {"r12"};
  if (r == "fp") return {"r11"};
  if (r == "sl") return {"r10"};
  if (r == "sb") return {"r9"};
  if (r == "lr") return {"r14"};
  if (r == "pc") return {"r15"};
  if (!r.empty()) {
    int n = numeric(1);
    if (n >= 0) {
      switch (r[0]) {
        case 'x':
        case 'w':
          // Both views of a register share one unit, so w5 and x5 give "x5".
          return {"x" + std::to_string(n)};
        case 'r':
          return {"r" + std::to_string(n)};
        case 'e':  // TriCore register pair
          // A pair stands for two units: e2 gives d2 and d3, so a write of d3 also touches e2.
          return {"d" + std::to_string(n), "d" + std::to_string(n + 1)};
        case 'p':
          return {"a" + std::to_string(n), "a" + std::to_string(n + 1)};
        default:
          break;
      }
    }
  }
  return {r};
}

int reg_width(const std::string& reg) {
  std::string r = lower(strip(reg));
  // The size test rejects a bare "x", for which all_of holds over no characters. Names of any
  // other form count as 32 bits wide.
  if (!r.empty() && r[0] == 'x' && (r == "xzr" || std::all_of(r.begin() + 1, r.end(), ::isdigit)) && r.size() > 1)
    return 64;
  return 32;
}

// True when one shared unit is enough: w3 with x3, or e2 with d3. Use it to ask whether a write
// disturbs a register.
bool overlaps(const std::string& a, const std::string& b) {
  auto ua = reg_units(a), ub = reg_units(b);
  for (const auto& x : ua)
    for (const auto& y : ub)
      if (x == y) return true;
  return false;
}

bool same_reg(const std::string& a, const std::string& b) {
  if (lower(a) == lower(b)) return true;
  // Stricter than overlaps(): the units and the width must both agree, so "fp" equals "r11" but w3
  // differs from x3. The emptiness test stops two registers without units from matching.
  return reg_units(a) == reg_units(b) && !reg_units(a).empty() && reg_width(a) == reg_width(b);
}

static const Re& re_branchish() {
  // Matches the whole mnemonic, so "bic" and "bfi" stay out although they begin with b. Besides
  // branches it holds barriers and hints, which write no general register.
  static const Re re(
      "^(?:b|bl|blx|bx|blr|br|brk|cbn?z|tbn?z|b\\.\\w+|b(?:eq|ne|gt|lt|ge|le|hi|ls|cs|cc|hs|lo|mi|pl|vs|vc)(?:\\.w)?|"
      "j\\w*|f?call[ai]?|jl[ai]?|ret\\w*|loopu?|rfe|rfm|fret|svc|nop|dsb|dmb|isb|wfi|wfe)$");
  return re;
}

static const Re& re_call() {
  // What follows "bl" must be a complete condition, so "bleq" is a call while "ble", "blt" and
  // "bls" remain plain branches.
  static const Re re(
      "^(?:blx?(?:eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(?:\\.w)?|blr(?:aa|ab|aaz|abz)?|f?call[ai]?|"
      "jl[ai]?|svc|swi)$");
  return re;
}

// Registers a call may change: the caller-saved registers of the three ABIs.
static const std::vector<std::string>& call_clobbers() {
  static const std::vector<std::string> regs = [] {
    // Both "lr" and "x30" are listed because reg_units() keeps them as separate units. The w names
    // need no entry, since they share units with the x names.
    std::vector<std::string> v = {"r0", "r1", "r2", "r3", "r12", "lr", "x30", "a11"};
    for (int i = 0; i <= 18; ++i) v.push_back("x" + std::to_string(i));
    for (int i = 0; i <= 7; ++i) v.push_back("d" + std::to_string(i));
    for (int i = 2; i <= 7; ++i) v.push_back("a" + std::to_string(i));
    return v;
  }();
  return regs;
}

static bool looks_like_reg(const std::string& s) {
  // Tests the shape of a name, not whether such a register exists: a label passes, while "#4",
  // "[r1]" and "r3!" do not.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// Operands split at top-level commas (not inside [] or {}).
std::vector<std::string> split_operands(const std::string& ops) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (char c : ops) {
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    // `<= 0` keeps splitting after a stray closing bracket. "r0, [r1, #4]" gives two operands.
    if (c == ',' && depth <= 0) {
      out.push_back(strip(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Empty text gives no operands, but a trailing comma keeps an empty last one.
  if (!strip(cur).empty() || !out.empty()) out.push_back(strip(cur));
  return out;
}

static void register_list(const std::string& list, std::vector<std::string>& out) {
  size_t b = list.find('{'), e = list.find('}');
  if (b == std::string::npos || e == std::string::npos || e < b) return;
  for (auto item : split_operands(list.substr(b + 1, e - b - 1))) {
    item = lower(strip(item));
    size_t dash = item.find('-');
    if (dash != std::string::npos) {
      std::string lo = strip(item.substr(0, dash)), hi = strip(item.substr(dash + 1));
      // A range is expanded when both ends start with the same letter: "r4-r7" adds r4, r5, r6 and
      // r7. The loop below stops after 64 registers, however large the numbers are.
      if (lo.size() > 1 && hi.size() > 1 && lo[0] == hi[0]) {
        auto a = support::python_int_i64(lo.substr(1), 10), z = support::python_int_i64(hi.substr(1), 10);
        if (a && z)
          for (int64_t i = *a; i <= *z && i - *a < 64; ++i) out.push_back(lo.substr(0, 1) + std::to_string(i));
      }
      continue;
    }
    if (looks_like_reg(item)) out.push_back(item);
  }
}

// Base registers that an addressing mode writes back: [rn, #i]!, [rn], #i, rn! and the
// TriCore [an+] / [+an] forms.
static void writeback_bases(const std::string& ops, std::vector<std::string>& out) {
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i] != '[') continue;
    size_t close = ops.find(']', i);
    if (close == std::string::npos) break;
    std::string inner = strip(ops.substr(i + 1, close - i - 1));
    std::string base;
    size_t p = 0;
    if (p < inner.size() && inner[p] == '+') ++p;
    while (p < inner.size() && (std::isalnum(static_cast<unsigned char>(inner[p])) || inner[p] == '_'))
      base += inner[p++];
    size_t after = close + 1;
    while (after < ops.size() && support::is_str_space(ops[after])) ++after;
    bool wb = false;
    if (after < ops.size() && ops[after] == '!') wb = true;
    if (!inner.empty() && (inner.front() == '+' || inner.back() == '+')) wb = true;
    // A comma after the bracket means post-indexing if the bracket holds the base alone: "[r0],
    // #4" changes r0.
    if (after < ops.size() && ops[after] == ',' && inner.find(',') == std::string::npos) wb = true;
    if (wb && looks_like_reg(base)) out.push_back(lower(base));
    i = close;
  }
  auto parts = split_operands(ops);
  // Covers load and store multiple, where the base stands outside brackets, as in "r0!, {r1, r2}".
  if (!parts.empty() && parts[0].size() > 1 && parts[0].back() == '!') {
    std::string b = strip(parts[0].substr(0, parts[0].size() - 1));
    if (looks_like_reg(b)) out.push_back(lower(b));
  }
}

static std::string strip_width(const std::string& m) {
  // Expects lower case. Only these two suffixes go; others such as ".u" or ".a" stay because later
  // patterns depend on them.
  if (m.size() > 2 && (m.compare(m.size() - 2, 2, ".w") == 0 || m.compare(m.size() - 2, 2, ".n") == 0))
    return m.substr(0, m.size() - 2);
  return m;
}

WriteInfo write_info(const std::string& instr) {
  WriteInfo w;
  std::string s = strip(instr);
  if (s.empty()) return w;
  size_t e = 0;
  while (e < s.size() && !support::is_str_space(s[e])) ++e;
  std::string mnem = lower(s.substr(0, e));
  std::string ops = strip(s.substr(e));
  std::string base = strip_width(mnem);
  auto parts = split_operands(ops);

  // Calls must be tested before re_branchish(), which also matches "bl" and would report no
  // written registers.
  if (re_call().match(base)) {
    w.regs = call_clobbers();
    return w;
  }
  // Also ahead of re_branchish(), whose "loopu?" and "j\w*" would hide the register write.
  if (base == "loop" || base == "jned" || base == "jnei") {  // TriCore: these change their register
    if (!parts.empty() && looks_like_reg(lower(parts[0]))) w.regs.push_back(lower(parts[0]));
    return w;
  }
  if (re_branchish().match(mnem)) return w;
  // TriCore jumps with a suffix (jlt.u, jz.a, jnz.t) test their operands, they do not write them.
  static const Re re_tricore_jump("^j[a-z]*\\.[a-z]+$");
  if (re_tricore_jump.match(mnem)) return w;
  if (ops.empty()) return w;

  static const char* no_write[] = {"push", "vpush", "cmp",  "cmn",   "tst", "teq",
                                   "ccmp", "ccmn",  "fcmp", "fccmp", "vcmp"};
  // The first operand of a store is a source, so it is not a destination: "str r0, [r1], #4"
  // writes r1 alone, while "stxr w2, x0, [x1]" writes w2.
  if (base.rfind("st", 0) == 0) {
    // Exclusive stores write their status register.
    static const Re re_status("^(?:strex\\w*|stlex\\w*|stl?xr\\w*|stl?xp)$");
    if (re_status.match(base) && !parts.empty() && looks_like_reg(lower(parts[0]))) w.regs.push_back(lower(parts[0]));
    writeback_bases(ops, w.regs);
    return w;
  }
  for (const char* p : no_write) {
    // A prefix test, so conditional forms such as "cmpeq" are covered too.
    if (base.rfind(p, 0) == 0) {
      // The stack pointer changes although the operands do not mention it.
      if (base == "push" || base == "vpush") w.regs.push_back("sp");
      return w;
    }
  }
  if (base == "pop" || base == "vpop" || base.rfind("ldm", 0) == 0 || base.rfind("vldm", 0) == 0) {
    // "pop {r4, pc}" reports r4, pc and sp; "ldmia r0!, {r1-r3}" reports r1, r2, r3 and the base
    // r0.
    register_list(ops, w.regs);
    if (base == "pop" || base == "vpop") w.regs.push_back("sp");
    writeback_bases(ops, w.regs);
    return w;
  }
  static const Re re_pair(
      "^(?:ldp|ldpsw|ldnp|ldxp|ldaxp|ldiapp|ldrd|ldrexd|ldaexd|umull|smull|umlal|smlal|smlald|smlsld|umaal|smlalbb|"
      "smlalbt|smlaltb|smlaltt)$");
  bool two = re_pair.match(base).has_value();
  // "vmov r0, r1, d0" fills two core registers, whereas "vmov d0, r0, r1" writes just d0 and takes
  // the general path below.
  if (base == "vmov" && parts.size() >= 3 && looks_like_reg(lower(parts[0])) && lower(parts[0])[0] == 'r' &&
      lower(parts[1])[0] == 'r')
    two = true;
  // `dest` stays unset here, since two results leave no single destination.
  if (two) {
    for (size_t i = 0; i < 2 && i < parts.size(); ++i)
      if (looks_like_reg(lower(parts[i]))) w.regs.push_back(lower(parts[i]));
    writeback_bases(ops, w.regs);
    return w;
  }
  std::string first = parts.empty() ? "" : strip(parts[0]);
  // The fallback: a mnemonic not handled above counts as writing its first operand. "ldr r0, [r1,
  // #4]!" gives dest r0 and regs r0, r1. `dest` keeps the spelling of the text, `regs` is lower
  // case.
  if (looks_like_reg(first)) {
    w.dest = first;
    w.regs.push_back(lower(first));
  }
  writeback_bases(ops, w.regs);
  return w;
}

std::vector<std::string> written_regs(const std::string& instr) { return write_info(instr).regs; }

// Compares by overlap, so writing w3 counts as writing x3, and a call counts as writing each
// register it may clobber.
bool writes(const std::string& instr, const std::string& reg) {
  for (const auto& r : write_info(instr).regs)
    if (overlaps(r, reg)) return true;
  return false;
}

// A mnemonic that sets the condition flags, or may: compares and tests, and the
// flag-setting ("s") forms of data processing.
bool sets_flags(const std::string& instr) {
  std::string s = strip(instr);
  size_t e = 0;
  while (e < s.size() && !support::is_str_space(s[e])) ++e;
  std::string base = strip_width(lower(s.substr(0, e)));
  // There is no end anchor, so conditional forms such as "cmpne" match as well.
  static const Re re_cmp(
      "^(?:cmp|cmn|tst|teq|ccmp|ccmn|fcmp|fcmpe|fccmp|fccmpe|vcmp|vcmpe|vmrs|msr|rmif|setf8|setf16|cmpb|cmpp)");
  if (re_cmp.match(base)) return true;
  // Here the "s" stands before the condition, as in "addseq", where the last-letter test below
  // would miss it.
  static const Re re_cond_s(
      "^(?:add|adc|sub|sbc|rsb|rsc|and|orr|orn|eor|bic|mvn|mov|lsl|lsr|asr|ror|rrx|mul|neg|mla)s"
      "(?:eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)$");
  if (re_cond_s.match(base)) return true;
  // Must precede the last-letter test, because "bls", "bcs" and "bvs" end in s but read the flags.
  if (re_branchish().match(base) || re_call().match(base)) return false;
  // Deliberately broad. The trip counter stops at the nearest setter above the branch and gives no
  // count if it cannot read that line, so an extra match loses a count rather than pairing the
  // branch with an older compare.
  return !base.empty() && base.back() == 's';
}

}  // namespace detail
}  // namespace pellam::trevand
