// Recovery: recursive descent from every known start, no-return propagation, jump tables under
// a deadline, and a scan of the code that nothing reached.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pellam/service/vorrel/cfg/engine.h"

namespace pellam::cfg {

namespace recovery {

void Engine::insns_of(const Explored& e, std::vector<uint64_t>& out, std::vector<DInsn>* decodes) {
  out.clear();
  out.reserve(e.n_insns);
  if (decodes) {
    decodes->clear();
    decodes->reserve(e.n_insns);
  }
  bool ordered = true;
  for (const Region& r : e.runs) {
    if (!out.empty() && r.start <= out.back()) ordered = false;  // runs that interleave
    for (uint64_t a = r.start; a < r.end;) {
      out.push_back(a);
      const DInsn d = dec_.get(a);
      if (decodes) decodes->push_back(d);
      if (d.size == 0) break;
      a += d.size;
    }
  }
  if (ordered) return;
  if (!decodes) {
    std::sort(out.begin(), out.end());
    return;
  }
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return out[x] < out[y]; });
  std::vector<uint64_t> a(out.size());
  std::vector<DInsn> d(out.size());
  for (size_t i = 0; i < order.size(); ++i) {
    a[i] = out[order[i]];
    d[i] = (*decodes)[order[i]];
  }
  out.swap(a);
  decodes->swap(d);
}

void Engine::discover() {
  while (!pending_.empty()) {
    uint64_t s = pending_.front();
    pending_.pop_front();
    absorb(s, explore(s));
  }
}

void Engine::absorb(uint64_t s, Explored e) {
  for (uint64_t c : e.calls) {
    called_.insert(c);
    add_start(c);
  }
  for (uint64_t t : e.tails) {
    if (!is_start(t)) {
      tail_targets_.insert(t);
      tail_origin_.emplace(t, s);
    }
    add_start(t);
  }
  for (auto [b, en] : e.data) {
    marked_.mark(b, en);
  }
  // Marked now; nothing reads it again. (Assigning {} would keep the capacity.)
  decltype(e.data)().swap(e.data);
  explored_[s] = std::move(e);
}

void Engine::explore_callers_of(const std::set<uint64_t>& fs) {
  for (auto& [s, e] : explored_) {
    bool affected = false;
    for (uint64_t c : e.calls) affected = affected || fs.count(c);
    for (uint64_t t : e.tails) affected = affected || fs.count(t);
    if (affected) {
      e = explore(s);
      decltype(e.data)().swap(e.data);
    }
  }
}

// A function whose explored code never returns makes every call to it a dead end.
bool Engine::noreturn_fixpoint() {
  bool changed_any = false;
  for (int round = 0; round < 64; ++round) {
    std::set<uint64_t> added;
    for (auto& [s, e] : explored_) {
      if (noreturn_.count(s)) continue;
      if (!e.returns) {
        noreturn_.insert(s);
        added.insert(s);
      }
    }
    if (added.empty()) break;
    changed_any = true;
    // Only code that calls or jumps to a function known to return can change. The first
    // round looks at every such function; after it, the code that calls the earlier ones was
    // explored knowing them, and only the functions just added can change it.
    explore_callers_of(round == 0 ? noreturn_ : added);
  }
  return changed_any;
}

// Does a run of e's instructions end at t with one that goes on to t (no jump, return or call)?
bool Engine::falls_into(const Explored& e, uint64_t t) {
  auto it = std::lower_bound(e.runs.begin(), e.runs.end(), t, [](const Region& r, uint64_t x) { return r.end < x; });
  if (it == e.runs.end() || it->end != t) return false;
  uint64_t last = it->start;
  for (uint64_t a = it->start; a < t;) {
    last = a;
    const DInsn d = dec_.get(a);
    if (d.size == 0) return false;
    a += d.size;
  }
  const Flow f = dec_.get(last).flow;
  return f == Flow::Normal || f == Flow::CondJump || e.is_cond(last);
}

// The code that a scan candidate (`insns`, explored as e, at pos) shares with code found before
// it (`covered`, or candidates accepted before it in this scan): the one place it jumps into
// that code, when nothing of its own runs on into it and nothing of that code runs on into that
// place; 0 otherwise. Code of a known function is shared so only behind the candidate, which
// that function jumps over to reach it.
uint64_t Engine::shared_tail(const Explored& e, const std::vector<uint64_t>& insns, uint64_t pos,
                             const std::vector<Region>& covered) {
  auto taken = [&](uint64_t a) { return fresh_.count(a) || in_regions(covered, a); };
  auto runs_on = [&](uint64_t a, const DInsn& d) {
    return d.flow == Flow::Normal || d.flow == Flow::CondJump || d.flow == Flow::Call || d.flow == Flow::IndirectCall ||
           d.flow == Flow::CondRet || e.is_cond(a);
  };
  uint64_t target = 0;
  for (uint64_t a : insns) {
    if (taken(a)) continue;
    const DInsn d = dec_.get(a);
    if (runs_on(a, d) && taken(a + d.size)) return 0;
    if ((d.flow == Flow::Jump || d.flow == Flow::CondJump) && taken(d.target)) {
      if (target && target != d.target) return 0;
      target = d.target;
    }
  }
  if (!target) return 0;
  if (!fresh_.count(target)) {
    uint64_t reach = 0;
    bool unread = false;
    const uint64_t holder = holder_of(target, reach, unread);
    if (!holder || holder >= pos || target <= pos || unread) return 0;
  }
  const auto before = dec_.previous(target);
  if (before && taken(*before) && runs_on(*before, dec_.get(*before))) return 0;
  return target;
}

// A start that neither the image nor a call gives (a jump's target, a word that points at
// code, a scan candidate), right behind code of another function that runs on into it, is a
// label inside that function: the head of a loop that case bodies jump back to, or where a
// constant happens to point. It goes, and the function is explored again across it.
bool Engine::merge_inner_starts() {
  // A call made conditional by an IT block is no call of a function: compiled code never
  // makes one, hand-written code uses it to reach a label of its own (soft-float routines).
  std::unordered_set<uint64_t> called, cond_reached;
  std::unordered_map<uint64_t, uint64_t> last_cond_reacher;  // the highest start that reaches it so
  for (const auto& [s, e] : explored_) {
    for (uint64_t c : e.calls)
      if (!std::binary_search(e.cond_exits.begin(), e.cond_exits.end(), c)) called.insert(c);
    cond_reached.insert(e.cond_exits.begin(), e.cond_exits.end());
    for (uint64_t c : e.cond_exits) last_cond_reacher[c] = std::max(last_cond_reacher[c], s);
  }
  auto weak = [&](uint64_t t) { return !roots_.count(t) && !called.count(t); };
  std::map<uint64_t, uint64_t> gone;  // start -> the function that takes it
  // Unless the start opens a frame and a function before that code jumps over it to the
  // start: the code is entered as a function both ways (a soft-float routine that negates an
  // operand and runs on into the addition, which the reversed one jumps to; an entry stub's
  // jump to a shared body further in opens nothing).
  std::unordered_map<uint64_t, uint64_t> first_jumper;  // tail target -> the lowest start that jumps to it
  for (const auto& [s, e] : explored_)
    for (uint64_t t : e.tails) first_jumper.emplace(t, s);
  // Nor when the start before it is a short entry that only adjusts an argument on its way in
  // and the function before that ends with the jump, across the fill and that entry: libgcc's
  // reversed subtraction jumps to the addition that the subtraction runs into.
  auto entered_both_ways = [&](uint64_t j, uint64_t s, uint64_t t) {
    if (!straight_entry(s, t)) return false;
    const Explored& ej = explored_.at(j);
    return std::any_of(ej.runs.begin(), ej.runs.end(), [&](const Region& r) {
      const auto last = dec_.previous(r.end);
      if (!last || *last < r.start || past_fill(r.end) != s) return false;
      const DInsn d = dec_.get(*last);
      return d.flow == Flow::Jump && d.target == t && !ej.is_cond(*last);
    });
  };
  for (const auto& [s, e] : explored_) {
    for (uint64_t t : e.tails) {
      if (t <= s || !weak(t) || !explored_.count(t)) continue;
      const uint64_t j = first_jumper.at(t);
      if (j < s && (plausible_prologue(t) || entered_both_ways(j, s, t))) continue;
      if (falls_into(e, t)) gone.emplace(t, s);
    }
  }
  // Nor does compiled code branch conditionally into another function, but to one that opens
  // its own frame and returns (clang's conditional tail calls; a cold path that opens a frame
  // only to call a function that never returns is the caller's): a start reached so is a
  // label of the code before it (shared by hand-written routines, or placed before the entry).
  // Even one that opens a frame is a label when the code right before it jumps to it: no
  // compiler jumps from the end of one function to the start of the next unless that code runs
  // on (hand-written division routines end so, before an exit that the entry behind shares).
  auto jumped_into = [&](uint64_t t) {
    const auto before = dec_.previous(t);
    if (!before) return false;
    const DInsn d = dec_.get(*before);
    return d.flow == Flow::Jump && d.target == t;
  };
  // A label of the code before it is reached from that code, or from code behind it (an entry
  // placed behind the label it shares); when only functions further back branch to it, and the
  // code before it does not run on into it, it is their conditional tail call (rustc's
  // formatting of integers picks the radix's function so).
  for (const auto& [t, e] : explored_) {
    if (!weak(t) || !cond_reached.count(t) || (e.returns && plausible_prologue(t) && !jumped_into(t))) continue;
    auto prev = starts_.lower_bound(t);
    if (prev == starts_.begin()) continue;
    const uint64_t p = std::prev(prev)->first;
    auto before = explored_.find(p);
    if (before == explored_.end()) continue;
    auto firm = prev;
    while (firm != starts_.begin() && weak(std::prev(firm)->first)) --firm;
    const uint64_t holder = firm == starts_.begin() ? 0 : std::prev(firm)->first;
    if (holder && last_cond_reacher.at(t) < holder && !falls_into(before->second, t) && !jumped_into(t)) continue;
    gone.emplace(t, p);
  }
  // Likewise a start whose code jumps back into the middle of the function before it (or of
  // such starts before it, back to one the image or a call gave): a function of its own
  // leaves through another function's start, never into its body. Hand-written routines
  // put a second entry behind the routine it enters: it jumps to that routine's start, and
  // into its body only on a condition (a division's check of the divisor, for its exit), or
  // it sets up the frame that the body takes down (soft-float conversions that finish in the
  // addition's code); code of the function before would find that frame set up.
  std::vector<uint64_t> own;
  auto sets_up_own_frame = [&](const Explored& e) {
    insns_of(e, own);
    return std::any_of(own.begin(), own.end(), [&](uint64_t a) { return sets_up_frame(a); });
  };
  for (const auto& [t, e] : explored_) {
    if (!weak(t)) continue;
    auto prev = starts_.lower_bound(t);
    if (prev == starts_.begin()) continue;
    const uint64_t p = std::prev(prev)->first;
    if (!explored_.count(p)) continue;
    auto firm = std::prev(prev);
    while (firm != starts_.begin() && weak(firm->first)) --firm;
    const bool enters_p = std::binary_search(e.tails.begin(), e.tails.end(), p);
    // (Or into the body of a function further back: the compiler's dead code jumps back
    // there too, behind a routine that shares that body's exits.)
    auto in_body = [&](uint64_t x) {
      if (x > firm->first) return true;
      uint64_t reach = 0;
      bool unread = false;
      return holder_of(x, reach, unread) != 0;
    };
    for (uint64_t x : e.tails) {
      if (x < t && !is_start(x) && in_body(x) &&
          !(enters_p && std::binary_search(e.cond_exits.begin(), e.cond_exits.end(), x))) {
        if (!sets_up_own_frame(e)) gone.emplace(t, p);
        break;
      }
    }
  }
  // A start that a table of the function before it reaches is one of its cases (the scan, or
  // a word of data that looks like a pointer to it, named it before the function was known).
  for (const auto& [s, e] : explored_) {
    for (uint64_t t : e.table_starts) {
      if (t <= s || !weak(t) || !explored_.count(t)) continue;
      // Only such weak starts lie between them.
      auto between = starts_.upper_bound(s);
      while (between != starts_.end() && between->first < t && weak(between->first)) ++between;
      if (between == starts_.end() || between->first >= t) gone.emplace(t, s);
    }
  }
  // ld.lld makes a call of an undefined weak function one of the instruction behind it: a start
  // that only such a call names, and whose code returns (a function called so would run twice),
  // is code of its caller.
  for (const auto& [t, e] : explored_) {
    const auto call = dec_.previous(t);
    if (roots_.count(t) || !e.returns || !call) continue;
    const DInsn d = dec_.get(*call);
    if (d.flow != Flow::Call || d.target != t) continue;
    uint64_t caller = 0;
    for (const auto& [s, c] : explored_) {
      if (s == t || std::find(c.calls.begin(), c.calls.end(), t) == c.calls.end()) continue;
      if (!in_regions(c.runs, *call)) {
        caller = 0;
        break;
      }
      caller = s;
    }
    if (caller) gone.emplace(t, caller);
  }
  // A start that only a word of data names, inside an instruction of the code that runs on from
  // the end of the function before it, is a constant that looks like a pointer (a hash, a
  // table's entry): it goes, and the scan takes that code again.
  std::set<uint64_t> constants;
  for (const auto& [t, e] : explored_) {
    if (!weak(t) || !pointed_at(t) || tail_origin_.count(t) || is_label(t)) continue;
    auto prev = starts_.lower_bound(t);
    if (prev == starts_.begin()) continue;
    auto before = explored_.find(std::prev(prev)->first);
    if (before == explored_.end() || before->second.runs.empty()) continue;
    uint64_t p = before->second.runs.back().end;
    if (p > t || t - p > 64) continue;
    while (p < t && !data_marked(p)) {
      const DInsn d = dec_.get(p);
      if (d.size == 0 || d.flow == Flow::Invalid) break;
      p += d.size;
    }
    if (p > t) constants.insert(t);
  }
  // So is a start that only a word names, inside an instruction of code the scan would take.
  for (uint64_t t : straddled_) {
    if (!explored_.count(t) || !weak(t) || tail_origin_.count(t) || is_label(t) || !named_by_word(t)) continue;
    constants.insert(t);
  }
  straddled_.clear();
  if (img_.thumb1_forms()) far_jump_labels(gone);
  // Code that the scan found behind a table branch that could not be read: its cases.
  for (auto [t, owner] : case_bodies_)
    if (weak(t) && explored_.count(t) && explored_.count(owner)) gone.emplace(t, owner);
  // A label (a computed goto's: data names it without the Thumb bit, or it is a landing pad
  // for jumps alone) is code of the function before it.
  for (const auto& [t, e] : explored_) {
    if (!weak(t) || !is_label(t)) continue;
    auto firm = starts_.lower_bound(t);
    while (firm != starts_.begin() && weak(std::prev(firm)->first)) --firm;
    if (firm != starts_.begin() && explored_.count(std::prev(firm)->first)) gone.emplace(t, std::prev(firm)->first);
  }
  if (gone.empty() && constants.empty()) return false;
  // The code reached only from a start that goes (a case body behind an unresolved table)
  // stays in the function that takes it, as a further entry.
  std::set<uint64_t> again;
  for (auto [t, to] : gone) {
    while (gone.count(to)) to = gone.at(to);
    auto& entries = inner_[to];
    entries.push_back(t);
    if (auto it = inner_.find(t); it != inner_.end()) {
      entries.insert(entries.end(), it->second.begin(), it->second.end());
      inner_.erase(it);
    }
    again.insert(to);
  }
  // A start found as a jump target by code that goes, or by a function that now reaches
  // further, goes too; it comes back if a jump of what remains still leaves for it.
  std::set<uint64_t> orphans;
  for (const auto& [t, e] : explored_) {
    auto o = tail_origin_.find(t);
    if (o == tail_origin_.end() || !weak(t) || gone.count(t)) continue;
    if (gone.count(o->second) || merged_.count(o->second) || again.count(o->second)) orphans.insert(t);
  }
  for (uint64_t t : constants) {
    if (gone.count(t)) continue;
    orphans.insert(t);
    merged_.insert(t);
  }
  for (auto [t, to] : gone) merged_.insert(t);
  for (uint64_t t : orphans) tail_origin_.erase(t);
  auto drop = [&](uint64_t t) {
    if (!starts_.erase(t)) return;
    start_bits_.erase(t);
    explored_.erase(t);
    tail_targets_.erase(t);
    noreturn_.erase(t);
  };
  for (uint64_t t : orphans) drop(t);
  for (auto [t, to] : gone) drop(t);
  if (!orphans.empty()) {
    for (const auto& [s, e] : explored_)
      for (uint64_t x : e.tails)
        if (orphans.count(x)) again.insert(s);
  }
  std::set<uint64_t> returning;  // thought never to return while cut short
  for (uint64_t s : again) {
    auto it = explored_.find(s);
    if (it == explored_.end()) continue;
    it->second = explore(s);
    decltype(it->second.data)().swap(it->second.data);
    if (it->second.returns && noreturn_.erase(s)) returning.insert(s);
    for (uint64_t t : it->second.tails) {
      if (!is_start(t)) tail_origin_.emplace(t, s);
      add_start(t);
    }
  }
  if (!returning.empty()) explore_callers_of(returning);
  discover();
  return true;
}

// Thumb-1: GCC jumps past a b's reach with bl, inside a function whose prologue saved lr, so
// that the stripped code falls apart at each far label (and at the scan's starts and branch
// targets within). A start is such a label of the function before it when its code sets up no
// frame and never returns through lr (it takes down the frame it never set up, traps on a path
// that the compiler proved wrong, or goes on by jumps and far jumps), it jumps to no other
// function, and nothing but that function and other such labels reaches it: the labels go,
// each to the nearest start before it that stays.
void Engine::far_jump_labels(std::map<uint64_t, uint64_t>& gone) {
  std::map<uint64_t, std::set<uint64_t>> from;  // start -> the starts whose code reaches it
  for (const auto& [s, e] : explored_) {
    for (uint64_t c : e.calls) from[c].insert(s);
    for (uint64_t t : e.tails) from[t].insert(s);
  }
  std::map<uint64_t, std::vector<uint64_t>> labels;  // label -> the starts it goes on to, which must be labels
  // A start that a label runs into behind its last bl, by the far jump's target: a far jump
  // does not come back, so only when that target stays a call does the label go on there.
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> behind_call;
  std::vector<uint64_t> insns;
  for (const auto& [t, e] : explored_) {
    if (roots_.count(t) || pointed_at(t)) continue;
    insns_of(e, insns);
    bool ends = false, ok = !insns.empty();  // ends: takes the frame down, or traps
    for (uint64_t a : insns) {
      const Flow f = dec_.get(a).flow;
      if (sets_up_frame(a) || ((f == Flow::Ret || f == Flow::CondRet) && !pops_frame(a))) ok = false;
      ends = ends || pops_frame(a) || f == Flow::Trap;
    }
    std::vector<uint64_t> on;
    // Where it jumps: into the holder's code, or to other labels; what it calls may be
    // anything (a far jump's bl is one of those calls until its target is known as a label).
    if (ok) {
      for (uint64_t x : e.tails) {
        if (!is_start(x)) continue;
        on.push_back(x);
        for (uint64_t a : insns)
          if (const DInsn d = dec_.get(a); d.flow == Flow::Call && a + d.size == x) behind_call[{t, x}] = d.target;
      }
      ok = ends || !e.tails.empty() || !e.calls.empty();
    }
    if (ok) labels.emplace(t, std::move(on));
  }
  auto saves_lr = [&](uint64_t s) {
    for (int k = 0; k < 6; ++k) {
      if (thumb::saves_lr(unit_bytes(s))) return true;
      const DInsn d = dec_.get(s);
      if (d.flow != Flow::Normal) return false;
      s += d.size;
    }
    return false;
  };
  // The nearest start before t that is no label.
  auto holder = [&](uint64_t t) -> uint64_t {
    for (auto it = starts_.lower_bound(t); it != starts_.begin();) {
      --it;
      if (!labels.count(it->first)) return it->first;
    }
    return 0;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (auto it = labels.begin(); it != labels.end();) {
      const uint64_t h = holder(it->first);
      bool keep = h && explored_.count(h) && saves_lr(h);
      for (uint64_t s : from[it->first]) keep = keep && (s == h || labels.count(s));
      for (uint64_t x : it->second) {
        auto far = behind_call.find({it->first, x});
        keep = keep && (labels.count(x) || x == h || (far != behind_call.end() && labels.count(far->second)));
      }
      if (keep) {
        ++it;
      } else {
        it = labels.erase(it);
        changed = true;
      }
    }
  }
  for (const auto& [t, on] : labels) {
    gone.emplace(t, holder(t));
    far_labels_.insert(t);
  }
}

// The bytes of the code unit at a and the one after (fewer at the end of the code): the
// patterns of arch_thumb.h and arch_aarch64.h read them.
std::string_view Engine::unit_bytes(uint64_t a) const {
  auto b = img_.bytes(a, 4);
  return b.empty() ? img_.bytes(a, 2) : b;
}

bool Engine::is_padding(uint64_t a, unsigned& size) { return rules_.padding(unit_bytes(a), size); }

// The first place from a that is no fill, looking at most 64 bytes on (a + 64 or past when
// all of them are).
uint64_t Engine::past_fill(uint64_t a) {
  unsigned size = 0;
  for (const uint64_t from = a; a - from < 64 && is_padding(a, size);) a += size;
  return a;
}

bool Engine::plausible_prologue(uint64_t a) { return rules_.opens_function(unit_bytes(a)); }

bool Engine::sets_up_frame(uint64_t a) { return rules_.sets_up_frame(unit_bytes(a)); }

// Also the last instruction of a restoring pair that starts the unit before (Thumb-1's pop into
// a low register and move into lr).
bool Engine::restores_frame(uint64_t a) {
  if (rules_.restores_frame(unit_bytes(a))) return true;
  if (a < unit_ || dec_.get(a).size != unit_) return false;
  const DInsn d = dec_.get(a - unit_);
  return d.size == unit_ && d.flow == Flow::Normal && rules_.restores_frame(unit_bytes(a - unit_)) &&
         !rules_.restores_frame(unit_bytes(a - unit_).substr(0, unit_));
}

bool Engine::pops_frame(uint64_t a) { return rules_.pops_frame(unit_bytes(a)); }

// A call to a function that never returns, not known as such, ends its caller: what follows
// is another function when fill lies between (compiled code never runs through it), or when
// it opens a frame and something else enters it (a call, the unwind tables, a pointer).
bool Engine::function_behind_call(uint64_t next) {
  const uint64_t p = past_fill(next);
  if (p - next >= 64 || !plausible_prologue(p)) return false;
  if (p != next) return true;
  return roots_.count(p) || called_.count(p) || pointed_at(p);
}

bool Engine::is_label(uint64_t a) const {
  const auto& labels = img_.label_words();
  return std::binary_search(labels.begin(), labels.end(), a) || rules_.jump_pad(unit_bytes(a));
}

bool Engine::named_by_word(uint64_t a) const {
  if (pointed_at(a)) return true;
  return std::any_of(explored_.begin(), explored_.end(), [a](const auto& se) {
    return std::find(se.second.pointers.begin(), se.second.pointers.end(), a) != se.second.pointers.end();
  });
}

bool Engine::pointed_at(uint64_t a) const {
  const auto& ptrs = img_.pointer_words();
  return std::binary_search(ptrs.begin(), ptrs.end(), thumb_ ? a | 1 : a);
}

// The furthest address that e's code jumps to, inside it or to a start that nothing but jumps
// names (another piece of a function cut apart).
uint64_t Engine::jump_reach(const Explored& e) const {
  uint64_t r = e.leaders.empty() ? 0 : e.leaders.back();
  for (auto t = e.tails.rbegin(); t != e.tails.rend() && *t > r; ++t)
    if (!roots_.count(*t) && !called_.count(*t)) r = *t;
  return r;
}

// The function whose code holds the instruction at `a`, a piece taken as a case of another
// being that other one (0: none); `reach` gets the furthest address that the holding
// code jumps to. `unread` says whether a table branch of it before `a` has a table that could
// not be read, or the piece is one of such a table's cases: what follows may be more cases.
uint64_t Engine::holder_of(uint64_t a, uint64_t& reach, bool& unread) const {
  unread = false;
  auto it = explored_.upper_bound(a);
  // A few functions back, not counting the cases that lie among the code.
  for (int k = 0; k < 8 && it != explored_.begin();) {
    --it;
    const auto& runs = it->second.runs;
    auto r = std::upper_bound(runs.begin(), runs.end(), a, [](uint64_t x, const Region& g) { return x < g.start; });
    if (r == runs.begin() || a >= std::prev(r)->end) {
      k += !case_bodies_.count(it->first);
      continue;
    }
    reach = jump_reach(it->second);
    if (auto c = case_bodies_.find(it->first); c != case_bodies_.end()) {
      unread = true;
      return c->second;
    }
    for (auto t = tables_.lower_bound(it->first); t != tables_.end() && t->first <= a && !unread; ++t)
      unread = t->second.site && !t->second.resolved;
    return it->first;
  }
  return 0;
}

// A few instructions from a that run straight on to t: an entry that adjusts an argument and
// goes on into another's code.
bool Engine::straight_entry(uint64_t a, uint64_t t) {
  if (t <= a || t - a > 16) return false;
  while (a < t) {
    const DInsn d = dec_.get(a);
    if (d.flow != Flow::Normal || d.size == 0 || d.literal_size || d.it_count) return false;
    a += d.size;
  }
  return a == t;
}

// The end of the straight code from a that a jump, a return or a trap closes (0 when something else
// ends it within a few instructions).
uint64_t Engine::dead_code_end(uint64_t a) {
  for (int k = 0; k < 8; ++k) {
    const DInsn d = dec_.get(a);
    if (d.flow == Flow::Jump || d.flow == Flow::Ret || d.flow == Flow::Trap) return a + d.size;
    if (d.flow != Flow::Normal || d.it_count) return 0;
    a += d.size;
  }
  return 0;
}

// Do these instructions take down a stack frame without setting one up?
bool Engine::pops_foreign_frame(const std::vector<uint64_t>& insns) {
  bool pops = false;
  for (uint64_t a : insns) {
    if (sets_up_frame(a)) return false;
    pops = pops || pops_frame(a);
  }
  return pops;
}

std::vector<Region> Engine::coverage(bool with_data, const std::unordered_set<uint64_t>* leave_out) {
  size_t n = with_data ? img_.data_regions().size() : 0;
  for (const auto& [s, e] : explored_) n += e.runs.size();
  std::vector<Region> v;
  v.reserve(n);
  for (const auto& [s, e] : explored_)
    if (!leave_out || !leave_out->count(s)) v.insert(v.end(), e.runs.begin(), e.runs.end());
  if (with_data) {
    marked_.each([&](uint64_t b, uint64_t e) { v.push_back({b, e}); });
    for (auto r : img_.data_regions()) v.push_back(r);
  }
  v = merge_regions(std::move(v));
  v.shrink_to_fit();
  return v;
}

// Thumb: the data that code names among the code (the constants that picolibc's linker script
// puts in the code section, behind the code), each run from an address that a literal of code
// holds without the Thumb bit up to the next covered bytes, and the data that such runs name
// with words of the same kind (strings that a table of messages points at). No flow reaches
// them and no code pointer names them: the scan takes nothing in them as a function.
std::vector<Region> Engine::named_data_runs(const std::vector<Region>* known) {
  std::vector<uint64_t> refs;
  for (const auto& [s, e] : explored_) refs.insert(refs.end(), e.data_refs.begin(), e.data_refs.end());
  if (refs.empty()) return {};
  // A start that no call, jump or name of the image reaches, where the code names data or where
  // such data runs into it: a word of the data that looks like a pointer made it, and its code
  // is the data's own. The runs are found again without it.
  auto weak = [&](uint64_t a) {
    return explored_.count(a) && !roots_.count(a) && !called_.count(a) && !tail_targets_.count(a);
  };
  std::unordered_set<uint64_t> as_data;
  for (uint64_t d : refs)
    if (weak(d)) as_data.insert(d);
  for (;;) {
    const bool own_cover = !known || !as_data.empty();
    const std::vector<Region> own = own_cover ? coverage(true, &as_data) : std::vector<Region>{};
    const std::vector<Region>& covered = own_cover ? own : *known;
    std::vector<uint64_t> todo = refs;
    // Each run by its end: the lowest start found for it so far. Every word is read once.
    std::map<uint64_t, uint64_t> runs;
    while (!todo.empty()) {
      const uint64_t d = todo.back();
      todo.pop_back();
      if (in_regions(covered, d)) continue;
      auto next =
          std::upper_bound(covered.begin(), covered.end(), d, [](uint64_t x, const Region& r) { return x < r.start; });
      const auto code = std::find_if(img_.code_regions().begin(), img_.code_regions().end(),
                                     [&](const Region& r) { return r.start <= d && d < r.end; });
      if (code == img_.code_regions().end()) continue;
      const uint64_t end = next == covered.end() ? code->end : std::min(code->end, next->start);
      auto [run, fresh] = runs.try_emplace(end, end);
      if (d >= run->second) continue;
      const uint64_t read_to = run->second;
      run->second = d;
      for (uint64_t w = (d + 3) & ~uint64_t{3}; w + 4 <= read_to; w += 4) {
        const std::optional<uint64_t> v = img_.word(w, 4);
        if (v && !(*v & 1) && img_.is_code(*v)) todo.push_back(*v);
      }
    }
    bool more = false;
    for (const auto& [end, start] : runs)
      if (weak(end) && as_data.insert(end).second) more = true;
    if (more) continue;
    std::vector<Region> found;
    for (const auto& [end, start] : runs) found.push_back({start, end});
    return merge_regions(std::move(found));
  }
}

namespace {
// The region of v (sorted, disjoint) that holds a.
const Region* region_at(const std::vector<Region>& v, uint64_t a) {
  auto it = std::upper_bound(v.begin(), v.end(), a, [](uint64_t x, const Region& r) { return x < r.start; });
  if (it == v.begin() || a >= std::prev(it)->end) return nullptr;
  return &*std::prev(it);
}
}  // namespace

// What one complete scan holds while it runs.
struct Engine::ScanPass {
  std::vector<Region> runs;        // the code and data covered when it began
  std::vector<Region> named_data;  // see named_data_runs()
  // Data of the candidates it accepted (their instructions are in fresh_): start -> end.
  std::map<uint64_t, uint64_t> fresh_data;
  UnitBits fresh_data_units;    // what fresh_data touches
  std::vector<uint64_t> words;  // words among the code that point at code
  std::vector<uint64_t> cand;   // the instructions of the candidate at hand
  // Places from which every candidate's walk goes bad (see note_doomed), while the starts are
  // those of doomed_starts.
  AddrSet doomed;
  size_t doomed_starts = 0;
  bool added = false;
  // What the code before the unit at hand says of it; each scanned region starts afresh.
  bool after_end = true;         // the first code after covered code is taken as a function start
  bool behind_noreturn = false;  // the first code behind a call that never returns
  bool behind_jump = false;      // the first code right behind a jump (no fill between)
  uint64_t jumped_to = 0;        // where the covered code before jumps to, past what follows
  uint64_t cases_of = 0;         // the function whose table, not read, the code before ends in
  uint64_t cases_reach = 0;      // how far the code of that function and its cases jumps
  bool first_case = false;       // right behind the table branch
  void enter_region() {
    after_end = true;
    behind_noreturn = behind_jump = first_case = false;
    jumped_to = cases_of = cases_reach = 0;
  }
};

bool Engine::complete_scan() {
  ScanPass s;
  s.runs = coverage(true);
  fresh_.reset(regions_, unit_);
  s.fresh_data_units.reset(regions_, unit_);
  s.named_data = named_data_runs(&s.runs);
  for (const Region& reg : regions_) scan_region(s, reg);
  take_pointed_code(s);
  fresh_.release();
  return s.added;
}

// Every unit of a scanned region that neither covered code, the scan's own finds, fill nor
// a pointer word holds is a candidate start.
void Engine::scan_region(ScanPass& s, const Region& reg) {
  auto align = [&](uint64_t a) { return (a + unit_ - 1) / unit_ * unit_; };
  s.enter_region();
  uint64_t pos = align(reg.start);
  while (pos < reg.end) {
    if (const Region* r = region_at(s.runs, pos)) {
      pos = align(r->end);
      pass_covered(s, r->end);
    } else if (uint64_t end = fresh_end(s, pos)) {
      // What the scan took says of the code behind it what covered code does.
      const DInsn d = fresh_.count(pos) ? dec_.get(pos) : DInsn{};
      s.jumped_to = d.flow == Flow::Jump && d.target > pos ? d.target : 0;
      s.behind_jump = d.flow == Flow::Jump;
      pos = align(end);
      s.after_end = true;
    } else if (uint64_t filled = filler_end(s, pos)) {
      pos = filled;
    } else {
      pos = scan_candidate(s, pos);
    }
  }
}

// The end of the instruction or data of a candidate this scan accepted that holds a (0: none).
uint64_t Engine::fresh_end(const ScanPass& s, uint64_t a) const {
  if (fresh_.count(a)) return a + dec_.get(a).size;
  if (!s.fresh_data_units.maybe(a)) return 0;
  auto it = s.fresh_data.upper_bound(a);
  if (it != s.fresh_data.begin() && a < std::prev(it)->second) return std::prev(it)->second;
  return 0;
}

// What the covered code that ends at `end` says of the code behind it.
void Engine::pass_covered(ScanPass& s, uint64_t end) {
  // Right behind a call that never returns lies dead code more often than a function
  // that nothing calls: such a candidate needs a prologue.
  auto last = dec_.previous(end);
  DInsn ld = last ? dec_.get(*last) : DInsn{};
  s.after_end = !(last && ld.flow == Flow::Call && noreturn_.count(ld.target));
  s.behind_noreturn = !s.after_end;
  s.behind_jump = last && ld.flow == Flow::Jump;
  s.jumped_to = last && ld.flow == Flow::Jump && ld.target > *last ? ld.target : 0;
  uint64_t reach = 0;
  bool unread = false;
  const uint64_t holder = last ? holder_of(*last, reach, unread) : 0;
  const uint64_t owner = unread ? holder : 0;
  s.cases_reach = owner && owner == s.cases_of ? std::max(s.cases_reach, reach) : reach;
  s.cases_of = owner;
  s.first_case = owner && tables_.count(*last) && !tables_.at(*last).resolved;
}

// Where fill at pos ends, or a word that points at code (a pointer table entry, not code);
// 0 for neither.
uint64_t Engine::filler_end(ScanPass& s, uint64_t pos) {
  unsigned psize = unit_;
  if (is_padding(pos, psize)) {
    s.behind_jump = false;
    return pos + psize;
  }
  const unsigned ptr_size = rules_.pointer_size;
  if (pos % ptr_size) return 0;
  const std::optional<uint64_t> w = img_.word(pos, ptr_size);
  if (!w) return 0;
  const uint64_t v = *w;
  const bool ptr =
      thumb_ ? ((v & 1) && img_.is_code(v & ~uint64_t{1})) : (v > 0xffff && img_.is_code(v) && v % unit_ == 0);
  if (!ptr) return 0;
  s.words.push_back(v & ~uint64_t{thumb_ ? 1u : 0u});
  s.after_end = true;
  return pos + ptr_size;
}

// The candidate at pos: pos again when it was taken (its code is the scan's now), else where
// the scan goes on.
uint64_t Engine::scan_candidate(ScanPass& s, uint64_t pos) {
  // A trap (the compiler's behind a call that never returns, or where it knows no way on)
  // starts nothing: what follows it may start a function, as what follows a jump may.
  if (const DInsn t = dec_.get(pos); t.flow == Flow::Trap) {
    s.after_end = true;
    s.behind_noreturn = false;
    s.jumped_to = 0;
    return pos + t.size;
  }
  // A lone return between a jump and code, with no fill on either side, is the jump's
  // routine's own dead end (hand-written routines keep the return their macros close with); a
  // function that is nothing but a return, which nothing calls or names, would be aligned as
  // functions are (a shared return that jumps reach has fill behind it).
  const bool behind_jump = s.behind_jump;
  s.behind_jump = false;
  unsigned fill = unit_;
  if (const DInsn r = dec_.get(pos); behind_jump && r.flow == Flow::Ret && !pointed_at(pos) &&
                                     img_.is_code(pos + r.size) && !is_padding(pos + r.size, fill)) {
    s.after_end = true;
    s.jumped_to = 0;
    return pos + r.size;
  }
  ++stats_.scan_candidates;
  const bool prologue = plausible_prologue(pos);
  if (prologue) s.cases_of = 0;
  // A word of data that names it (a vector table's) makes it a function even behind such a
  // call: the walk that first ran through it, before the call was known never to return,
  // hid it from the pointers.
  bool want = !opt_.function_prologues || s.after_end || prologue || pointed_at(pos);
  // Thumb's soft-float routines place entry stubs (set a register, jump into the shared
  // body of the next routine) behind an abort call: dead code leaves backwards or for its
  // own function, a stub only forwards, past the next start.
  const bool stub_only = !want && s.behind_noreturn && thumb_;
  const bool dead = s.behind_noreturn;
  s.behind_noreturn = false;
  if ((want || stub_only) && !in_regions(s.named_data, pos) && take_candidate(s, pos, stub_only)) return pos;
  // The caller's own code left behind such a call (its epilogue, a jump back) ends where
  // the next function may begin. (On AArch64 the linker's erratum veneers follow such
  // code: they begin no function.)
  if (uint64_t end = dead && thumb_ ? dead_code_end(pos) : 0) {
    s.after_end = true;
    return end;
  }
  s.after_end = false;
  s.jumped_to = 0;
  s.cases_of = 0;
  return pos + unit_;
}

// Validates the candidate at pos and takes it as a start (or as a case of the function before
// it) when its code is its own.
bool Engine::take_candidate(ScanPass& s, uint64_t pos, bool stub_only) {
  std::vector<uint64_t>& cand = s.cand;
  const std::vector<Region>& runs = s.runs;
  // A start ends the paths that run into it: what was learnt without it no longer holds.
  if (s.doomed_starts != start_log_.size()) {
    s.doomed.clear();
    s.doomed_starts = start_log_.size();
  }
  Explored e;
  if (s.doomed.count(pos))
    e.bad = true;
  else
    e = explore(pos, kValidationLimit, &s.doomed);
  if (e.bad) note_doomed(s, e);
  bool ok = !e.bad && e.n_insns != 0;
  if (stub_only) ok = ok && !e.tails.empty() && e.calls.empty() && e.tails.front() >= next_start(pos);
  // Code that runs into covered instructions is not a function of its own, unless it is
  // a second entry of the code before it: that code jumps over it to where it runs into
  // (soft-float routines for signed and unsigned operands share their body so).
  size_t own = ~size_t{0};  // the candidate's instructions before it joins that code
  uint64_t shared = 0;      // code found before it that this one tail-jumps to
  if (ok) {
    insns_of(e, cand);
    own = cand.size();
    const bool second = s.after_end && s.jumped_to > pos &&
                        (region_at(runs, s.jumped_to) || fresh_.count(s.jumped_to)) &&
                        std::binary_search(cand.begin(), cand.end(), s.jumped_to);
    bool taken = false;
    for (size_t i = 0; i < cand.size(); ++i) {
      if (second && cand[i] >= s.jumped_to) {
        own = std::min(own, i);
      } else if (region_at(runs, cand[i]) || fresh_end(s, cand[i])) {
        taken = true;
      }
    }
    if (taken) {
      shared = second ? 0 : shared_tail(e, cand, pos, runs);
      ok = shared != 0;
      if (!ok && !second) note_straddled(s, cand);
    }
  }
  // Cases lie before the furthest jump of the code around them, but for the first one,
  // or take down a frame that they never set up.
  if (ok && s.cases_of && !pointed_at(pos) && (s.first_case || pos < s.cases_reach || pops_foreign_frame(cand))) {
    case_bodies_.emplace(pos, s.cases_of);
    s.cases_reach = std::max(s.cases_reach, jump_reach(e));
  }
  s.first_case = false;
  // Several functions that end in the same code (clang's outliner puts it in a function
  // of its own that they tail-call): that code starts a function, each of them another.
  if (ok && shared) {
    ++stats_.scan_accepted;
    s.added = true;
    for (uint64_t a : cand)
      if (!fresh_end(s, a) && !region_at(runs, a)) fresh_.insert(a);
    add_start(shared);
    add_start(pos);
    return true;
  }
  if (ok && own < cand.size()) {
    ++stats_.scan_accepted;
    s.added = true;
    for (size_t i = 0; i < own; ++i) fresh_.insert(cand[i]);
    add_start(pos);  // explored on its own once the code it joins is cut there
    // Where both enter, one by a jump from before, is a function of its own when it opens a
    // frame (the reversed subtraction jumps to the addition, which the subtraction runs into),
    // or when this one only adjusts an argument on its way in (libgcc's single precision).
    if (plausible_prologue(s.jumped_to) || straight_entry(pos, s.jumped_to)) add_start(s.jumped_to);
    return true;
  }
  if (ok) {
    ++stats_.scan_accepted;
    s.added = true;
    for (uint64_t a : cand) fresh_.insert(a);
    for (auto [b, en] : e.data) {
      auto it = s.fresh_data.find(b);
      if (it == s.fresh_data.end() || it->second < en) s.fresh_data[b] = en;
      s.fresh_data_units.insert_range(b, en);
    }
    if (e.n_insns <= kValidationLimit && !in_regions(symbol_spans_, pos) && new_start(pos)) {
      absorb(pos, std::move(e));  // the validation already explored it
    } else {
      add_start(pos);
    }
    return true;
  }
  return false;
}

// A start inside an instruction of a candidate whose code is its own up to there and then runs
// into that start's code alone (the two decodes meet behind it): one of them is no code. When
// only a word names the start (a constant that happens to point into code),
// merge_inner_starts() takes it back, and the scan tries the candidate again.
void Engine::note_straddled(const ScanPass& s, const std::vector<uint64_t>& cand) {
  uint64_t inside = 0;
  for (uint64_t a : cand) {
    const unsigned size = dec_.get(a).size;
    for (uint64_t u = a + unit_; u < a + size; u += unit_) {
      if (!is_start(u)) continue;
      if (inside && inside != u) return;
      inside = u;
    }
  }
  const auto it = inside ? explored_.find(inside) : explored_.end();
  if (it == explored_.end()) return;
  for (uint64_t a : cand)
    if ((region_at(s.runs, a) || fresh_end(s, a)) && !in_regions(it->second.runs, a)) return;
  straddled_.insert(inside);
}

// The places of a bad candidate's walk from which its paths lead to where it failed: a later
// candidate, which lies behind this one, that reaches one goes bad there too. Every path found
// here is one that any walk follows: no branch back when branches back are tail calls (a later
// start cuts them), no jump over fill (a tail call on some paths), no fall-through into a literal.
// Without this every unit of a large stretch of code that goes bad (cut off, or data) would
// walk all of it again.
void Engine::note_doomed(ScanPass& s, const Explored& e) {
  insns_of(e, s.cand);
  const std::vector<uint64_t>& walked = s.cand;
  const bool forward_only = opt_.detect_tail_calls;
  auto index_of = [&](uint64_t a) {
    auto it = std::lower_bound(walked.begin(), walked.end(), a);
    return it != walked.end() && *it == a ? size_t(it - walked.begin()) : walked.size();
  };
  auto own_data = [&](uint64_t a) {
    return std::any_of(e.data.begin(), e.data.end(), [&](const auto& d) { return a >= d.first && a < d.second; });
  };
  // A jump just over fill may be a tail call, depending on the path.
  auto over_fill = [&](uint64_t next, uint64_t to) { return to >= next && to - next <= 64 && past_fill(next) >= to; };
  std::vector<char> doomed(walked.size(), 0);
  std::vector<std::pair<size_t, size_t>> back;  // (walked instruction, one that goes on to it)
  std::vector<size_t> queue;
  for (size_t i = 0; i < walked.size(); ++i) {
    const uint64_t a = walked[i];
    const DInsn d = dec_.get(a);
    const uint64_t next = a + d.size;
    bool bad = false;
    auto edge = [&](uint64_t to) {
      if ((forward_only && to <= a) || to >= e.fence || is_start(to)) return;
      if (const size_t j = index_of(to); j < walked.size()) {
        back.emplace_back(j, i);
      } else if (s.doomed.count(to)) {
        bad = true;
      } else if (!own_data(to)) {
        const Meets m = walk_meets(to);
        bad = bad || m == Meets::Bad || (m == Meets::Code && dec_.get(to).flow == Flow::Invalid);
      }
    };
    switch (d.flow) {
      case Flow::Normal:
        if (!d.literal_size) edge(next);
        break;
      case Flow::CondJump:
        bad = !img_.is_code(d.target);
        edge(next);
        edge(d.target);
        break;
      case Flow::Jump:
        bad = !img_.is_code(d.target);
        if (!over_fill(next, d.target)) edge(d.target);
        break;
      case Flow::Call:
        bad = !img_.is_code(d.target) && img_.bytes(d.target, 1).empty();
        if ((!img_.is_code(d.target) || returns(d.target)) && !function_behind_call(next)) edge(next);
        break;
      case Flow::IndirectCall:
        if (opt_.indirect_calls_always_return) edge(next);
        break;
      default:
        break;
    }
    if (bad) {
      doomed[i] = 1;
      queue.push_back(i);
    }
  }
  std::sort(back.begin(), back.end());
  while (!queue.empty()) {
    const size_t j = queue.back();
    queue.pop_back();
    s.doomed.insert(walked[j]);
    for (auto it = std::lower_bound(back.begin(), back.end(), std::pair<size_t, size_t>(j, 0));
         it != back.end() && it->first == j; ++it) {
      if (!doomed[it->second]) {
        doomed[it->second] = 1;
        queue.push_back(it->second);
      }
    }
  }
}

// A byte array at an odd address looks like a Thumb code pointer, and so does a constant equal
// to the address of data that the code names as such, whatever its bytes read as.
bool Engine::points_into_data(uint64_t a, const std::vector<Region>& named,
                              std::optional<std::vector<uint64_t>>& as_data) {
  if (!in_regions(named, a)) return false;
  if (!plausible_prologue(a)) return true;
  if (!as_data) {
    as_data.emplace();
    for (const auto& [s, e] : explored_) as_data->insert(as_data->end(), e.data_refs.begin(), e.data_refs.end());
    std::sort(as_data->begin(), as_data->end());
  }
  return std::binary_search(as_data->begin(), as_data->end(), a);
}

// A word that points into code already explored is a constant that looks like a pointer
// (or a label inside its function): it starts nothing.
void Engine::take_pointed_code(ScanPass& s) {
  std::optional<std::vector<uint64_t>> as_data;
  for (uint64_t w : s.words) {
    if (points_into_data(w, s.named_data, as_data)) continue;
    if (in_scope(w) && !is_start(w) && !region_at(s.runs, w) && !fresh_end(s, w)) {
      Explored e = explore(w, kValidationLimit);
      if (!e.bad && e.n_insns != 0) {
        add_start(w);
        s.added = true;
      }
    }
  }
}

Cfg Engine::run(Cfg out) {
  // The complete scan tries nearly every code unit that recursion leaves: decode them all up
  // front, in parallel.
  if (opt_.force_complete_scan) dec_.predecode(regions_, opt_.threads);
  if (opt_.predecoded) opt_.predecoded();
  for (const auto& [a, name] : img_.plt_stubs()) {
    add_root(a);
    if (noreturn_names().count(name)) noreturn_.insert(a);
  }
  for (const auto& s : img_.symbols()) {
    if (!s.func) continue;
    if (s.size) symbol_ends_[s.addr] = std::max(symbol_ends_[s.addr], s.addr + s.size);
    add_root(s.addr);
    std::string_view n(s.name);
    if (noreturn_names().count(n)) noreturn_.insert(s.addr);
  }
  for (const auto& [a, end] : symbol_ends_) symbol_spans_.push_back({a, end});
  symbol_spans_ = merge_regions(std::move(symbol_spans_));
  add_root(img_.entry());
  for (uint64_t a : img_.extra_starts()) add_root(a);
  // An unwind entry may describe only the part of a function after its fast path: inside a
  // sized symbol it starts nothing.
  for (uint64_t a : img_.unwind_starts()) {
    // The linker's index entry for code without unwind tables begins where the code before
    // ends, at the fill in front of the next function (clang's objects beside GCC's).
    if (thumb_) a = past_fill(a);
    if (!in_regions(symbol_spans_, a) && img_.is_code(a)) add_root(a);
  }
  discover();
  // Function pointers: words of data and literals that point at plausible code.
  auto try_pointers = [&](const std::vector<uint64_t>& ptrs) {
    bool any = false;
    std::vector<Region> reached, named;
    std::optional<std::vector<uint64_t>> as_data;
    bool filled = false;
    for (uint64_t p : ptrs) {
      uint64_t a = thumb_ ? (p & ~uint64_t{1}) : p;
      if (is_start(a) || !in_scope(a) || data_marked(a)) continue;
      if (!filled) {
        reached = coverage(false);
        named = named_data_runs(nullptr);
        filled = true;
      }
      if (in_regions(reached, a) || points_into_data(a, named, as_data)) continue;
      Explored e = explore(a, kValidationLimit);
      if (e.bad || e.n_insns == 0) continue;
      add_start(a);
      any = true;
    }
    return any;
  };
  try_pointers(img_.pointer_words());
  discover();
  // Starts found after a function was explored cut it when they lie in its code or before
  // the start that bounded it: explore those functions again.
  auto refresh = [&]() {
    for (auto& [s, e] : explored_) {
      if (e.gen == start_log_.size()) continue;
      bool cut = false;
      if (e.n_insns != 0) {
        // Jump targets that a later start changes lie in the function's own span.
        for (auto it = starts_.upper_bound(s); it != starts_.end() && it->first <= e.last_insn && !cut; ++it)
          cut = it->second >= e.gen;
      }
      if (cut) {
        e = explore(s);
        decltype(e.data)().swap(e.data);
      } else
        e.gen = start_log_.size();
    }
    discover();
  };
  for (int round = 0; round < 32; ++round) {
    size_t before = starts_.size();
    std::vector<uint64_t> lits;
    for (const auto& [s, e] : explored_) lits.insert(lits.end(), e.pointers.begin(), e.pointers.end());
    std::sort(lits.begin(), lits.end());
    lits.erase(std::unique(lits.begin(), lits.end()), lits.end());
    try_pointers(lits);
    discover();
    refresh();
    bool nr = noreturn_fixpoint();
    discover();
    refresh();
    if (opt_.force_complete_scan) {
      complete_scan();
      discover();
    }
    if (starts_.size() == before && !nr) break;
  }
  for (int round = 0; round < 16 && merge_inner_starts(); ++round) {
    refresh();
    // Code that only a start that went reached is scanned again.
    if (opt_.force_complete_scan && complete_scan()) {
      discover();
      refresh();
    }
  }
  refresh();
  build(out);
  stats_.decoded = dec_.decoded();
  out.stats = stats_;
  out.regions = regions_;
  return out;
}

}  // namespace recovery

Cfg::Cfg() = default;
Cfg::~Cfg() = default;
Cfg::Cfg(Cfg&&) noexcept = default;
Cfg& Cfg::operator=(Cfg&&) noexcept = default;

const Function* Cfg::function_at(uint64_t addr) const {
  auto it = functions.find(addr);
  if (it != functions.end()) return &it->second;
  it = functions.find(addr ^ 1);
  return it != functions.end() ? &it->second : nullptr;
}

const Function* Cfg::function_containing(uint64_t addr) const {
  uint64_t a = addr & ~uint64_t{1};
  for (const auto& [fa, f] : functions) {
    for (const auto& [ba, b] : f.blocks()) {
      uint64_t s = ba & ~uint64_t{1};
      if (a >= s && a < s + b.size) return &f;
    }
  }
  return nullptr;
}

std::vector<Instruction> Cfg::lift(uint64_t addr, uint32_t size) const {
  if (!decoder_) return {};
  bool thumb = image_->arch() == Arch::Thumb;
  return decoder_->lift(addr & ~uint64_t{thumb ? 1u : 0u}, size, thumb);
}

namespace {
std::vector<Region> sorted_regions(const Image& image, std::vector<Region> regions) {
  if (regions.empty()) regions = image.code_regions();
  std::sort(regions.begin(), regions.end(), [](const Region& a, const Region& b) { return a.start < b.start; });
  return regions;
}
}  // namespace

Predecoded::Predecoded(std::shared_ptr<const Image> image, std::vector<Region> regions, size_t threads)
    : image_(std::move(image)), regions_(sorted_regions(*image_, std::move(regions))) {
  decoder_ = std::make_unique<Decoder>(image_);
  decoder_->predecode(regions_, threads);
}
Predecoded::Predecoded() = default;
Predecoded::~Predecoded() = default;
Predecoded::Predecoded(Predecoded&&) noexcept = default;
Predecoded& Predecoded::operator=(Predecoded&&) noexcept = default;

Cfg recover(std::shared_ptr<const Image> image, const ScanOptions& options) {
  return recover(std::move(image), options, Predecoded());
}

Cfg recover(std::shared_ptr<const Image> image, const ScanOptions& options, Predecoded ahead) {
  Cfg out;
  out.image_ = image;
  // A cache of other regions is not taken: the scan reads which units were decoded, so one
  // that holds more than the scan's own regions could change what it finds.
  const bool fits = ahead.decoder_ && ahead.image_ == image && options.force_complete_scan &&
                    ahead.regions_ == sorted_regions(*image, options.regions);
  out.decoder_ = fits ? std::move(ahead.decoder_) : std::make_unique<Decoder>(image);
  recovery::Engine engine(*image, options, *out.decoder_);
  return engine.run(std::move(out));
}

Cfg recover(const Image& image, const ScanOptions& options) {
  return recover(std::shared_ptr<const Image>(&image, [](const Image*) {}), options);
}

}  // namespace pellam::cfg
