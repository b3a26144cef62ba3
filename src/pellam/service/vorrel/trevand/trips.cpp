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

TripResult trips_from_guard(const LoopCtx& c) {
  const AsmMap& asm_by_addr = *c.asm_by_addr;
  const AddrSet& body = *c.body;
  static const std::vector<std::string> kEmpty;
  auto git = asm_by_addr.find(c.guard);
  const auto& lines = git == asm_by_addr.end() ? kEmpty : git->second;
  auto refuse = [](std::string why, int stage) { return TripResult{std::nullopt, std::move(why), "", stage}; };
  if (lines.empty()) return refuse("no instructions in the guard block", 0);
  const std::string& last = lines.back();
  const size_t last_pos = lines.size() - 1;

  // Other writes of the counter in the body than its steps: each makes the per-lap
  // change depend on more than one add.
  auto other_writes = [&](const std::string& iv, const std::vector<Step>& steps, bool allow_narrowing,
                          const std::string& skip_line, const Addr& skip_addr, size_t skip_pos) {
    std::vector<std::pair<std::string, Addr>> out;
    for (const auto& a : sorted_addrs(body)) {
      auto it = asm_by_addr.find(a);
      if (it == asm_by_addr.end()) continue;
      for (size_t i = 0; i < it->second.size(); ++i) {
        const auto& ins = it->second[i];
        if (a == skip_addr && i == skip_pos && ins == skip_line) continue;
        if (!writes(ins, iv)) continue;
        bool is_step =
            std::any_of(steps.begin(), steps.end(), [&](const Step& s) { return s.addr == a && s.pos == i; });
        if (is_step) continue;
        if (allow_narrowing) {
          auto m = re_truncate().match(ins);
          if (m && same_reg(m->text(2), iv) && same_reg(m->text(3), iv)) continue;
        }
        out.emplace_back(ins, a);
      }
    }
    return out;
  };

  // Hardware loop: `loop aN` tests its register before decrementing it.
  if (c.arch == "tricore") {
    if (auto m = re_tc_loop().match(last)) {
      const std::string counter = m->text("reg");
      if (!every_lap(c, c.guard))
        return refuse("the exit test in bb_" + c.guard + " does not run on every lap \xe2\x80\x94 no count follows", 3);
      // The count register is read by the `loop` instruction itself: resolve it there, so
      // a write anywhere in the body or a parameter count is refused with its own reason.
      // The decrement of `loop` itself is the one write of the counter a lap may hold; the
      // search sees the guard without it, so that a walk around the loop back into the
      // guard finds only the other writes.
      AsmMap without_loop = asm_by_addr;
      without_loop[c.guard].pop_back();
      Resolved r = reaching_immediate(counter, c.guard, last_pos, body, without_loop, *c.preds);
      if (!r.value) return refuse(r.why, 4);
      Int start = r.value->first, trips = start + 1;
      if (trips < 1 || trips > kTripsSanityCap)
        return refuse(counter + " enters the hardware loop holding " + int_str(start) + ", which is not a trip count",
                      5);
      return {trips, "exact",
              "hardware loop: " + counter + "=" + int_str(start) + " @entry (" + r.value->second + "); `" + last +
                  "` tests " + counter + " before decrementing it, so the body runs " + int_str(start) + "+1 times",
              6};
    }
  }

  std::optional<std::string> induction;
  Int limit = 0;
  std::string limit_instr;
  std::optional<Int> mask_limit;
  TestKind kind = TestKind::Cmp;
  size_t test_pos = last_pos;
  std::optional<std::string> self_step_line;  // the flag-setting step that is the test itself

  auto register_limit = [&](const std::string& other, size_t pos, const std::string& line,
                            bool negate) -> std::optional<TripResult> {
    Resolved r = reaching_immediate(other, c.guard, pos, body, asm_by_addr, *c.preds);
    if (!r.value) return refuse(r.why, 1);
    limit = negate ? -r.value->first : r.value->first;
    limit_instr = line + " (" + other + " = " + int_str(limit) + " via " + r.value->second + ")";
    return std::nullopt;
  };

  if (c.arch == "tricore") {
    if (auto m = re_tc_jcmp().match(last)) {
      auto v = num(m->text(2));
      if (v) {
        induction = m->text(1);
        limit = *v;
        limit_instr = last;
        kind = TestKind::TcCompare;
      }
    } else if (auto m2 = re_tc_jz().match(last)) {
      induction = m2->text("reg");
      limit = 0;
      limit_instr = last;
      kind = TestKind::Zero;
    } else if (auto m3 = re_tc_jcmp_reg().match(last)) {
      if (auto fail = register_limit(m3->text("other"), last_pos, last, false)) return *fail;
      induction = m3->text("reg");
      kind = TestKind::TcCompare;
    }
  }
  if (!induction) {
    if (auto m = re_cbz().match(last)) {
      induction = m->text(1);
      limit = 0;
      limit_instr = last;
      kind = TestKind::Zero;
    } else if (re_flag_branch().match(last + " ")) {
      // The branch reads the flags of the last instruction above it that sets them.
      std::optional<size_t> setter;
      for (size_t i = last_pos; i > 0; --i)
        if (sets_flags(lines[i - 1])) {
          setter = i - 1;
          break;
        }
      if (setter) {
        const std::string& line = lines[*setter];
        test_pos = *setter;
        if (auto m = re_cmp_imm().match(line)) {
          auto v = imm_of(*m);
          if (v) {
            bool cmn = lower(m->text("op")) == "cmn";
            induction = m->text("reg");
            limit = cmn ? -*v : *v;
            limit_instr = line;
            kind = cmn ? TestKind::Cmn : TestKind::Cmp;
          }
        } else if (auto s = re_step().match(line);
                   s && !s->text("flags").empty() && (!s->named("src") || same_reg(*s->named("src"), s->text("dst")))) {
          induction = s->text("dst");
          limit = 0;
          limit_instr = line;
          kind = TestKind::FlagStep;
          self_step_line = line;
        } else if (auto r = re_cmp_reg().match(line)) {
          bool cmn = lower(r->text("op")) == "cmn";
          if (auto fail = register_limit(r->text("other"), *setter, line, cmn)) return *fail;
          induction = r->text("reg");
          kind = cmn ? TestKind::Cmn : TestKind::Cmp;
        } else if (auto k = re_and_mask().match(line)) {
          auto mask = num(k->text("mask"));
          if (mask && *mask > 0 && (*mask & (*mask + 1)) == 0) {
            auto src = k->named("src");
            induction = (src && !src->empty()) ? *src : k->text("reg");
            limit = 0;
            limit_instr = line;
            mask_limit = *mask;
            kind = TestKind::Mask;
          }
        }
      }
    }
  }
  if (!induction) return refuse("limit is neither an immediate nor a register compare", 1);
  if (!c.cont) return refuse("loop-continue condition not recognised", 2);
  const std::string iv = *induction;
  const std::string cont = *c.cont;

  if (!every_lap(c, c.guard))
    return refuse("the exit test in bb_" + c.guard +
                      " does not run on every lap (it is skipped on some paths or sits in an inner loop) \xe2\x80\x94 "
                      "no count follows",
                  3);

  auto steps = find_steps(body, asm_by_addr, iv);
  if (steps.empty())
    return refuse("no register add/sub of " + iv +
                      " in the loop body \xe2\x80\x94 the counter is not in a register, or the loop is not counted",
                  3);
  auto others = other_writes(iv, steps, true, "", "", 0);
  if (steps.size() > 1 || !others.empty()) {
    std::vector<std::pair<std::string, Addr>> all;
    for (const auto& s : steps) all.emplace_back(s.instr, s.addr);
    for (const auto& o : others) all.push_back(o);
    return refuse(iv + " is updated " + std::to_string(all.size()) + " times in the loop body (" + first_three(all) +
                      ") \xe2\x80\x94 the per-lap delta depends on the path taken",
                  3);
  }
  const Step step = steps[0];
  if (!every_lap(c, step.addr))
    return refuse(iv + " is updated only on some laps (" + step.instr + " @bb_" + step.addr +
                      ") \xe2\x80\x94 the per-lap delta depends on the path taken",
                  3);

  Init init = find_init(c.header, body, *c.preds, asm_by_addr, iv);
  if (!init.value) return refuse(init.prov_or_reason, 4);
  const Int init_v = *init.value;

  // Does the step run before the test within a lap?
  bool step_first;
  if (self_step_line && step.addr == c.guard && step.pos == test_pos)
    step_first = true;
  else if (step.addr == c.guard)
    step_first = step.pos < test_pos;
  else
    step_first = dominates(*c.idom, step.addr, c.guard);
  const Int v1 = init_v + (step_first ? step.delta : 0);

  for (const auto& nw : narrowings(body, asm_by_addr, iv)) {
    Int lo_v = std::min(init_v, limit), hi_v = std::max(init_v, limit);
    if (lo_v < nw.low || hi_v > nw.high)
      return refuse(iv + " is narrowed by `" + nw.instr + "` each lap, and the range " + int_str(lo_v) + ".." +
                        int_str(hi_v) + " does not fit " + int_str(nw.low) + ".." + int_str(nw.high) +
                        " \xe2\x80\x94 the counter wraps",
                    5);
  }
  if (mask_limit) {
    Int lo_v = std::min(init_v, limit), hi_v = std::max(init_v, limit);
    if (lo_v < 0 || hi_v > *mask_limit)
      return refuse("`" + limit_instr + "` masks " + iv + " to 0.." + int_str(*mask_limit) + ", but the range is " +
                        int_str(lo_v) + ".." + int_str(hi_v) +
                        " \xe2\x80\x94 that is a bit test, not a compare against zero",
                    5);
  }
  auto n = count_runs(v1, step.delta, limit, cont, kind, reg_width(iv), mask_limit);
  // A narrowing passed over above must also hold every value the counter takes.
  if (n) {
    Int vn = v1 + (*n - 1) * step.delta;
    for (const auto& nw : narrowings(body, asm_by_addr, iv))
      if (std::min({init_v, v1, vn}) < nw.low || std::max({init_v, v1, vn}) > nw.high) n.reset();
  }
  if (!n)
    return refuse(iv + ": init " + int_str(init_v) + ", step " + signed_str(step.delta) + ", limit " + int_str(limit) +
                      ", continue on " + cont + " \xe2\x80\x94 not a countable range",
                  5);

  std::string evidence;
  if (self_step_line && step.addr == c.guard && step.instr == limit_instr) {
    evidence = "init " + iv + "=" + int_str(init_v) + " @bb_" + init.at + "; step " + signed_str(step.delta) +
               "; limit " + int_str(limit) + " (implicit, " + limit_instr + " @bb_" + c.guard + "); continue on " +
               cont;
  } else {
    evidence = "init " + iv + "=" + int_str(init_v) + " @bb_" + init.at + "; step " + signed_str(step.delta) + " (" +
               step.instr + " @bb_" + step.addr + "); limit " + int_str(limit) + " (" + limit_instr + " @bb_" +
               c.guard + "); continue on " + cont;
  }
  return {*n, init.prov_or_reason, evidence, 6};
}

}  // namespace pellam::trevand::detail
