// Trip count of a loop from one of its exit tests.
//
// The count is the number of times the exit-test block runs per entry into the loop.
// The value the test compares on its j-th run (j from 1) is v_j = v_1 + (j-1)*step, where
// v_1 is the initial value plus one step when the step runs before the test within a lap.
// The count is the first j whose v_j fails the staying condition. It is claimed only when
// the test and the step both run exactly once on every lap, nothing else writes the
// counter, and every compared value is read by the condition as the exact integer used
// here (no wrap of the register, signed or unsigned as the condition reads it).
#include <algorithm>
#include <variant>

#include "pellam/service/vorrel/trevand/internal.h"

namespace pellam::trevand::detail {

const Int kTripsSanityCap = 16777216;

const Re& re_mov_imm();

static const std::string kShift = "(?:\\s*,\\s*lsl\\s*#(?P<shift>\\d+))?";

static const Re& re_step() {
  static const Re re(
      "^(?P<op>add|sub)(?P<flags>s?)(?:w|\\.w|\\.n)?\\s+(?P<dst>[a-z]\\w*)\\s*,\\s*(?:(?P<src>[a-z]\\w*)\\s*,\\s*)?#?"
      "(?P<imm>-?(?:0x[0-9a-fA-F]+|\\d+))" +
      kShift + "\\s*$");
  return re;
}
static const Re& re_tc_loop() {
  static const Re re("^loop\\s+(?P<reg>[a-z]\\w*)\\s*,");
  return re;
}
static const Re& re_tc_jcmp() {
  static const Re re("^(?:jeq|jne|jlt|jge|jlt\\.u|jge\\.u)\\s+([a-z]\\w*)\\s*,\\s*#?(-?(?:0x[0-9a-fA-F]+|\\d+))\\s*,");
  return re;
}
static const Re& re_tc_jz() {
  static const Re re("^(?:jz|jnz)(?:\\.a)?\\s+(?P<reg>[a-z]\\w*)\\s*,");
  return re;
}
static const Re& re_tc_jcmp_reg() {
  static const Re re("^(?:jeq|jne|jlt|jge)(?:\\.u)?\\s+(?P<reg>[a-z]\\w*)\\s*,\\s*(?P<other>[a-z]\\w*)\\s*,");
  return re;
}
static const Re& re_cbz() {
  static const Re re("^(?:cbz|cbnz)\\s+([a-z]\\w*)\\s*,");
  return re;
}
static const Re& re_cmp_imm() {
  static const Re re(
      "^(?P<op>cmp|cmn|cmpb)(?:\\.w|\\.n)?\\s+(?P<reg>[a-z]\\w*)\\s*,\\s*#?(?P<imm>-?(?:0x[0-9a-fA-F]+|\\d+))" +
      kShift + "\\s*$");
  return re;
}
static const Re& re_cmp_reg() {
  static const Re re("^(?P<op>cmp|cmn|cmpb)(?:\\.w|\\.n)?\\s+(?P<reg>[a-z]\\w*)\\s*,\\s*(?P<other>[a-z]\\w*)\\s*$");
  return re;
}
static const Re& re_and_mask() {
  static const Re re(
      "^(?:ands|tst)(?:\\.w|\\.n)?\\s+(?P<reg>[a-z]\\w*)\\s*,\\s*(?:(?P<src>[a-z]\\w*)\\s*,\\s*)?#(?P<mask>0x[0-9a-fA-"
      "F]+|"
      "\\d+)\\s*$");
  return re;
}
static const Re& re_truncate() {
  static const Re re("^(uxtb|uxth|sxtb|sxth)(?:\\.w)?\\s+([a-z]\\w*)\\s*,\\s*([a-z]\\w*)\\s*$");
  return re;
}
// A conditional branch that reads the condition flags.
static const Re& re_flag_branch() {
  static const Re re("^b\\.?(?:eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)(?:\\.w|\\.n)?\\s");
  return re;
}

Int addr_key(const Addr& a) {
  auto v = addr_int(Cell(a));
  return v ? *v : 0;
}

std::vector<Addr> sorted_addrs(const AddrSet& s) {
  std::vector<Addr> v(s.begin(), s.end());
  std::stable_sort(v.begin(), v.end(), [](const Addr& a, const Addr& b) { return addr_key(a) < addr_key(b); });
  return v;
}

struct Step {
  Int delta;
  Addr addr;
  size_t pos;
  std::string instr;
};

// Every in-place add or subtract of an immediate to `iv` in the body, in address order.
static std::vector<Step> find_steps(const AddrSet& body, const AsmMap& asm_by_addr, const std::string& iv) {
  std::vector<Step> found;
  for (const auto& a : sorted_addrs(body)) {
    auto it = asm_by_addr.find(a);
    if (it == asm_by_addr.end()) continue;
    for (size_t i = 0; i < it->second.size(); ++i) {
      const auto& ins = it->second[i];
      auto m = re_step().match(ins);
      if (!m || !same_reg(m->text("dst"), iv)) continue;
      if (auto src = m->named("src"); src && !same_reg(*src, iv)) continue;
      auto d = imm_of(*m);
      if (!d) continue;
      Int delta = lower(m->text("op")).rfind("sub", 0) == 0 ? -*d : *d;
      found.push_back({delta, a, i, ins});
    }
  }
  return found;
}

// An extension of `iv` from its low byte or half-word, with the range of values it keeps.
struct Narrowing {
  std::string instr;
  Int low, high;
};

// Every narrowing of `iv` in the body, in address order.
static std::vector<Narrowing> narrowings(const AddrSet& body, const AsmMap& asm_by_addr, const std::string& iv) {
  static const std::map<std::string, std::pair<Int, Int>> ranges = {
      {"uxtb", {0, 255}}, {"uxth", {0, 65535}}, {"sxtb", {-128, 127}}, {"sxth", {-32768, 32767}}};
  std::vector<Narrowing> found;
  for (const auto& a : sorted_addrs(body)) {
    auto it = asm_by_addr.find(a);
    if (it == asm_by_addr.end()) continue;
    for (const auto& ins : it->second) {
      auto m = re_truncate().match(ins);
      if (!m || !same_reg(m->text(2), iv)) continue;
      auto [low, high] = ranges.at(lower(m->text(1)));
      found.push_back({ins, low, high});
    }
  }
  return found;
}

struct Init {
  std::optional<Int> value;
  Addr at;
  std::string prov_or_reason;
  std::string trail;
};

static void replace_all(std::string& s, const std::string& from, const std::string& to) {
  size_t p = 0;
  while ((p = s.find(from, p)) != std::string::npos) {
    s.replace(p, from.size(), to);
    p += to.size();
  }
}

static Init find_init(const Addr& header, const AddrSet& body, const PredMap& preds, const AsmMap& asm_by_addr,
                      const std::string& iv) {
  std::vector<Addr> outside;
  if (auto it = preds.find(header); it != preds.end())
    for (const auto& p : it->second)
      if (!body.count(p)) outside.push_back(p);
  if (outside.size() != 1) return {std::nullopt, "", "no single preheader", ""};
  const Addr at = outside[0];
  Resolved r = reaching_immediate(iv, at, std::nullopt, body, asm_by_addr, preds);
  if (!r.value) {
    std::string why = r.why;
    replace_all(why, "limit register " + iv, iv);
    if (why.rfind("no definition of", 0) == 0)
      why = "no constant initialiser for " + iv + " reaching bb_" + at;
    else if (why.find("is computed, not constant") != std::string::npos)
      replace_all(why, "is computed, not constant", "is not constant on entry");
    return {std::nullopt, "", why, ""};
  }
  std::string prov = r.value->second.find("@bb_" + at) != std::string::npos ? "exact" : "likely";
  return {r.value->first, at, prov, r.value->second};
}

// Does block `b` run exactly once on every lap of the loop?
static bool every_lap(const LoopCtx& c, const Addr& b) {
  if (c.nested.count(b)) return false;
  for (const auto& l : c.latches)
    if (!dominates(*c.idom, b, l)) return false;
  return true;
}

enum class TestKind { Cmp, Cmn, Zero, FlagStep, Mask, TcCompare };

static bool is_unsigned_cond(const std::string& c) { return c == "lo" || c == "ls" || c == "hi" || c == "hs"; }
static bool is_signed_cond(const std::string& c) { return c == "lt" || c == "le" || c == "gt" || c == "ge"; }

// The number of runs of the test: the first j whose compared value fails `cont`.
static std::optional<Int> count_runs(Int v1, Int delta, Int limit, const std::string& cont, TestKind kind, int width,
                                     std::optional<Int> mask) {
  static const std::set<std::string> up = {"ne", "nz", "lt", "lo", "mi", "le", "ls"};
  static const std::set<std::string> down = {"ne", "nz", "gt", "hi", "pl", "ge", "hs"};
  if (delta == 0) return std::nullopt;
  if (!(delta > 0 ? up : down).count(cont)) return std::nullopt;
  // No register is this wide; the bound keeps the arithmetic below exact.
  const Int wide = static_cast<Int>(1) << 96;
  for (Int v : {v1, delta, limit})
    if (v >= wide || v <= -wide) return std::nullopt;
  if (is_unsigned_cond(cont) && (kind == TestKind::Cmn || kind == TestKind::FlagStep)) return std::nullopt;
  if (kind == TestKind::Mask && cont != "ne" && cont != "nz") return std::nullopt;
  const Int step = delta > 0 ? delta : -delta;
  Int n;
  if (cont == "ne" || cont == "nz") {
    Int diff = limit - v1;
    if (diff % delta != 0 || diff / delta < 0) return std::nullopt;  // the counter steps over the limit
    n = diff / delta + 1;
  } else if (delta > 0) {
    Int thr = (cont == "le" || cont == "ls") ? limit + 1 : limit;  // the first failing value is >= thr
    n = v1 >= thr ? 1 : (thr - v1 + step - 1) / step + 1;
  } else {
    Int thr = (cont == "ge" || cont == "hs" || cont == "pl") ? limit - 1 : limit;  // fails at <= thr
    n = v1 <= thr ? 1 : (v1 - thr + step - 1) / step + 1;
  }
  if (n < 1 || n > kTripsSanityCap) return std::nullopt;
  const Int vn = v1 + (n - 1) * delta;
  const Int lo_v = std::min(v1, vn), hi_v = std::max(v1, vn);
  const Int half = static_cast<Int>(1) << (width - 1), full = static_cast<Int>(1) << width;
  auto in_signed = [&](Int v) { return v >= -half && v < half; };
  auto in_unsigned = [&](Int v) { return v >= 0 && v < full; };
  if (is_signed_cond(cont) && !(in_signed(lo_v) && in_signed(hi_v) && in_signed(limit))) return std::nullopt;
  if (is_unsigned_cond(cont) && !(in_unsigned(lo_v) && in_unsigned(hi_v) && in_unsigned(limit))) return std::nullopt;
  if ((cont == "mi" || cont == "pl") && !(in_signed(lo_v - limit) && in_signed(hi_v - limit))) return std::nullopt;
  if ((cont == "ne" || cont == "nz") && (limit - v1 >= full || v1 - limit >= full)) return std::nullopt;
  if (mask && (lo_v < 0 || hi_v > *mask)) return std::nullopt;
  return n;
}

static std::string first_three(const std::vector<std::pair<std::string, Addr>>& items) {
  std::string s;
  for (size_t i = 0; i < items.size() && i < 3; ++i) s += (i ? ", " : "") + items[i].first + " @bb_" + items[i].second;
  return s;
}

static TripResult refuse(std::string why, int stage) { return TripResult{std::nullopt, std::move(why), "", stage}; }

// The instructions of the exit-test block, which end with its branch.
static const std::vector<std::string>& guard_lines(const LoopCtx& c) {
  static const std::vector<std::string> kEmpty;
  auto it = c.asm_by_addr->find(c.guard);
  return it == c.asm_by_addr->end() ? kEmpty : it->second;
}

// Other writes of the counter in the body than its steps (a narrowing of the counter into
// itself aside): each makes the per-lap change depend on more than one add.
static std::vector<std::pair<std::string, Addr>> other_writes(const LoopCtx& c, const std::string& iv,
                                                              const std::vector<Step>& steps) {
  std::vector<std::pair<std::string, Addr>> out;
  for (const auto& a : sorted_addrs(*c.body)) {
    auto it = c.asm_by_addr->find(a);
    if (it == c.asm_by_addr->end()) continue;
    for (size_t i = 0; i < it->second.size(); ++i) {
      const auto& ins = it->second[i];
      if (!writes(ins, iv)) continue;
      if (std::any_of(steps.begin(), steps.end(), [&](const Step& s) { return s.addr == a && s.pos == i; })) continue;
      auto m = re_truncate().match(ins);
      if (m && same_reg(m->text(2), iv) && same_reg(m->text(3), iv)) continue;
      out.emplace_back(ins, a);
    }
  }
  return out;
}

// Hardware loop: `loop aN` tests its register before decrementing it. No value when the
// guard is no `loop` instruction.
static std::optional<TripResult> hardware_loop_trips(const LoopCtx& c) {
  const auto& lines = guard_lines(c);
  const std::string& last = lines.back();
  auto m = re_tc_loop().match(last);
  if (!m) return std::nullopt;
  const std::string counter = m->text("reg");
  if (!every_lap(c, c.guard))
    return refuse("the exit test in bb_" + c.guard + " does not run on every lap \xe2\x80\x94 no count follows", 3);
  // The count register is read by the `loop` instruction itself: resolve it there, so
  // a write anywhere in the body or a parameter count is refused with its own reason.
  // The decrement of `loop` itself is the one write of the counter a lap may hold; the
  // search sees the guard without it, so that a walk around the loop back into the
  // guard finds only the other writes.
  AsmMap without_loop = *c.asm_by_addr;
  without_loop[c.guard].pop_back();
  Resolved r = reaching_immediate(counter, c.guard, lines.size() - 1, *c.body, without_loop, *c.preds);
  if (!r.value) return refuse(r.why, 4);
  Int start = r.value->first, trips = start + 1;
  if (trips < 1 || trips > kTripsSanityCap)
    return refuse(counter + " enters the hardware loop holding " + int_str(start) + ", which is not a trip count", 5);
  return TripResult{trips, "exact",
                    "hardware loop: " + counter + "=" + int_str(start) + " @entry (" + r.value->second + "); `" + last +
                        "` tests " + counter + " before decrementing it, so the body runs " + int_str(start) +
                        "+1 times",
                    6};
}

// What the exit test compares: the counter, its limit and the form of the test.
struct ExitTest {
  std::optional<std::string> induction;
  Int limit = 0;
  std::string limit_instr;
  std::optional<Int> mask_limit;
  TestKind kind = TestKind::Cmp;
  size_t test_pos = 0;
  std::optional<std::string> self_step_line;  // the flag-setting step that is the test itself
};

// Reads the exit test at the end of the guard block. A limit held in a register is
// resolved to the constant reaching the test; a refusal comes back when it cannot be.
class ExitTestReader {
 public:
  explicit ExitTestReader(const LoopCtx& c)
      : c_(c), lines_(guard_lines(c)), last_(lines_.back()), last_pos_(lines_.size() - 1) {
    test_.test_pos = last_pos_;
  }

  std::optional<TripResult> read() {
    if (c_.arch == "tricore")
      if (auto fail = read_tricore_compare()) return fail;
    if (test_.induction) return std::nullopt;
    if (auto m = re_cbz().match(last_)) {
      set_immediate(m->text(1), 0, last_, TestKind::Zero);
      return std::nullopt;
    }
    if (re_flag_branch().match(last_ + " ")) return read_flag_setter();
    return std::nullopt;
  }

  const ExitTest& test() const { return test_; }

 private:
  // TriCore compares and branches in one instruction.
  std::optional<TripResult> read_tricore_compare() {
    if (auto m = re_tc_jcmp().match(last_)) {
      if (auto v = num(m->text(2))) set_immediate(m->text(1), *v, last_, TestKind::TcCompare);
    } else if (auto m2 = re_tc_jz().match(last_)) {
      set_immediate(m2->text("reg"), 0, last_, TestKind::Zero);
    } else if (auto m3 = re_tc_jcmp_reg().match(last_)) {
      if (auto fail = register_limit(m3->text("other"), last_pos_, last_, false)) return fail;
      test_.induction = m3->text("reg");
      test_.kind = TestKind::TcCompare;
    }
    return std::nullopt;
  }

  // The branch reads the flags of the last instruction above it that sets them.
  std::optional<TripResult> read_flag_setter() {
    std::optional<size_t> setter;
    for (size_t i = last_pos_; i > 0; --i)
      if (sets_flags(lines_[i - 1])) {
        setter = i - 1;
        break;
      }
    if (!setter) return std::nullopt;
    const std::string& line = lines_[*setter];
    test_.test_pos = *setter;
    if (auto m = re_cmp_imm().match(line)) {
      if (auto v = imm_of(*m)) {
        const bool cmn = lower(m->text("op")) == "cmn";
        set_immediate(m->text("reg"), cmn ? -*v : *v, line, cmn ? TestKind::Cmn : TestKind::Cmp);
      }
    } else if (auto s = re_step().match(line);
               s && !s->text("flags").empty() && (!s->named("src") || same_reg(*s->named("src"), s->text("dst")))) {
      set_immediate(s->text("dst"), 0, line, TestKind::FlagStep);
      test_.self_step_line = line;
    } else if (auto r = re_cmp_reg().match(line)) {
      const bool cmn = lower(r->text("op")) == "cmn";
      if (auto fail = register_limit(r->text("other"), *setter, line, cmn)) return fail;
      test_.induction = r->text("reg");
      test_.kind = cmn ? TestKind::Cmn : TestKind::Cmp;
    } else if (auto k = re_and_mask().match(line)) {
      auto mask = num(k->text("mask"));
      // Only a mask of low bits compares the counter against zero.
      if (mask && *mask > 0 && (*mask & (*mask + 1)) == 0) {
        auto src = k->named("src");
        set_immediate((src && !src->empty()) ? *src : k->text("reg"), 0, line, TestKind::Mask);
        test_.mask_limit = *mask;
      }
    }
    return std::nullopt;
  }

  void set_immediate(const std::string& reg, Int limit, const std::string& line, TestKind kind) {
    test_.induction = reg;
    test_.limit = limit;
    test_.limit_instr = line;
    test_.kind = kind;
  }

  std::optional<TripResult> register_limit(const std::string& other, size_t pos, const std::string& line, bool negate) {
    Resolved r = reaching_immediate(other, c_.guard, pos, *c_.body, *c_.asm_by_addr, *c_.preds);
    if (!r.value) return refuse(r.why, 1);
    test_.limit = negate ? -r.value->first : r.value->first;
    test_.limit_instr = line + " (" + other + " = " + int_str(test_.limit) + " via " + r.value->second + ")";
    return std::nullopt;
  }

  const LoopCtx& c_;
  const std::vector<std::string>& lines_;
  const std::string& last_;
  const size_t last_pos_;
  ExitTest test_;
};

// The one step of the counter, which must run once on every lap with no other write of
// the counter beside it.
static std::variant<Step, TripResult> single_step(const LoopCtx& c, const std::string& iv) {
  auto steps = find_steps(*c.body, *c.asm_by_addr, iv);
  if (steps.empty())
    return refuse("no register add/sub of " + iv +
                      " in the loop body \xe2\x80\x94 the counter is not in a register, or the loop is not counted",
                  3);
  auto others = other_writes(c, iv, steps);
  if (steps.size() > 1 || !others.empty()) {
    std::vector<std::pair<std::string, Addr>> all;
    for (const auto& s : steps) all.emplace_back(s.instr, s.addr);
    for (const auto& o : others) all.push_back(o);
    return refuse(iv + " is updated " + std::to_string(all.size()) + " times in the loop body (" + first_three(all) +
                      ") \xe2\x80\x94 the per-lap delta depends on the path taken",
                  3);
  }
  if (!every_lap(c, steps[0].addr))
    return refuse(iv + " is updated only on some laps (" + steps[0].instr + " @bb_" + steps[0].addr +
                      ") \xe2\x80\x94 the per-lap delta depends on the path taken",
                  3);
  return steps[0];
}

// Does the step run before the test within a lap?
static bool step_runs_first(const LoopCtx& c, const ExitTest& t, const Step& step) {
  if (t.self_step_line && step.addr == c.guard && step.pos == t.test_pos) return true;
  if (step.addr == c.guard) return step.pos < t.test_pos;
  return dominates(*c.idom, step.addr, c.guard);
}

// A narrowing of the counter or a mask in the test must hold the range from the initial
// value to the limit, else the counter wraps or the test is a bit test.
static std::optional<TripResult> check_value_range(const LoopCtx& c, const ExitTest& t, const std::string& iv,
                                                   Int init_v) {
  const Int lo_v = std::min(init_v, t.limit), hi_v = std::max(init_v, t.limit);
  for (const auto& nw : narrowings(*c.body, *c.asm_by_addr, iv))
    if (lo_v < nw.low || hi_v > nw.high)
      return refuse(iv + " is narrowed by `" + nw.instr + "` each lap, and the range " + int_str(lo_v) + ".." +
                        int_str(hi_v) + " does not fit " + int_str(nw.low) + ".." + int_str(nw.high) +
                        " \xe2\x80\x94 the counter wraps",
                    5);
  if (t.mask_limit && (lo_v < 0 || hi_v > *t.mask_limit))
    return refuse("`" + t.limit_instr + "` masks " + iv + " to 0.." + int_str(*t.mask_limit) + ", but the range is " +
                      int_str(lo_v) + ".." + int_str(hi_v) +
                      " \xe2\x80\x94 that is a bit test, not a compare against zero",
                  5);
  return std::nullopt;
}

// The count of runs, kept only when every narrowing also holds every value the counter takes.
static std::optional<Int> runs_within_narrowings(const LoopCtx& c, const ExitTest& t, const std::string& iv,
                                                 const std::string& cont, const Step& step, Int init_v, Int v1) {
  auto n = count_runs(v1, step.delta, t.limit, cont, t.kind, reg_width(iv), t.mask_limit);
  if (!n) return n;
  const Int vn = v1 + (*n - 1) * step.delta;
  for (const auto& nw : narrowings(*c.body, *c.asm_by_addr, iv))
    if (std::min({init_v, v1, vn}) < nw.low || std::max({init_v, v1, vn}) > nw.high) return std::nullopt;
  return n;
}

static std::string count_evidence(const LoopCtx& c, const ExitTest& t, const std::string& iv, const std::string& cont,
                                  const Step& step, const Init& init) {
  const std::string head =
      "init " + iv + "=" + int_str(*init.value) + " @bb_" + init.at + "; step " + signed_str(step.delta);
  if (t.self_step_line && step.addr == c.guard && step.instr == t.limit_instr)
    return head + "; limit " + int_str(t.limit) + " (implicit, " + t.limit_instr + " @bb_" + c.guard +
           "); continue on " + cont;
  return head + " (" + step.instr + " @bb_" + step.addr + "); limit " + int_str(t.limit) + " (" + t.limit_instr +
         " @bb_" + c.guard + "); continue on " + cont;
}

TripResult trips_from_guard(const LoopCtx& c) {
  if (guard_lines(c).empty()) return refuse("no instructions in the guard block", 0);
  if (c.arch == "tricore")
    if (auto hw = hardware_loop_trips(c)) return *hw;

  ExitTestReader reader(c);
  if (auto fail = reader.read()) return *fail;
  const ExitTest& t = reader.test();
  if (!t.induction) return refuse("limit is neither an immediate nor a register compare", 1);
  if (!c.cont) return refuse("loop-continue condition not recognised", 2);
  const std::string iv = *t.induction;
  const std::string cont = *c.cont;
  if (!every_lap(c, c.guard))
    return refuse("the exit test in bb_" + c.guard +
                      " does not run on every lap (it is skipped on some paths or sits in an inner loop) \xe2\x80\x94 "
                      "no count follows",
                  3);

  auto stepped = single_step(c, iv);
  if (auto* fail = std::get_if<TripResult>(&stepped)) return *fail;
  const Step step = std::get<Step>(stepped);

  Init init = find_init(c.header, *c.body, *c.preds, *c.asm_by_addr, iv);
  if (!init.value) return refuse(init.prov_or_reason, 4);
  const Int init_v = *init.value;
  const Int v1 = init_v + (step_runs_first(c, t, step) ? step.delta : 0);

  if (auto fail = check_value_range(c, t, iv, init_v)) return *fail;
  auto n = runs_within_narrowings(c, t, iv, cont, step, init_v, v1);
  if (!n)
    return refuse(iv + ": init " + int_str(init_v) + ", step " + signed_str(step.delta) + ", limit " +
                      int_str(t.limit) + ", continue on " + cont + " \xe2\x80\x94 not a countable range",
                  5);
  return {*n, init.prov_or_reason, count_evidence(c, t, iv, cont, step, init), 6};
}

}  // namespace pellam::trevand::detail
