// Jump tables and computed gotos: the window before a table branch, where the paths that
// reached it come from, the table of labels; each architecture's branch forms are read in its
// own file (arch_thumb_tables.cpp, arch_aarch64_tables.cpp).
#include <algorithm>

#include "pellam/service/vorrel/cfg/engine.h"

namespace pellam::cfg::recovery {

// An entry of a table that no compare bounds, for a value the switch never takes: clang (Thumb and
// AArch64) sends those just past the function's code, into the fill or the function behind it or the
// function's own literal words behind its code.
bool Engine::past_cases(uint64_t target, const Explored& e) {
  const uint64_t start = e.leaders.empty() ? 0 : e.leaders.front();
  if (target < start || target >= e.fence || is_start(target) || img_.in_data_region(target)) return true;
  // The fill that aligns the next function: what the code ends with.
  unsigned size = 0;
  if (is_padding(target, size) && past_fill(target) >= e.fence) return true;
  return std::any_of(e.data.begin(), e.data.end(),
                     [&](const auto& d) { return d.first <= target && target < d.second; });
}

Table& Engine::table_at(uint64_t addr, const Explored& e) {
  auto it = tables_.find(addr);
  if (it != tables_.end() && (!it->second.fence || it->second.fence == e.fence)) return it->second;
  if (it != tables_.end()) tables_.erase(it);
  Table t;
  if (!opt_.resolve_indirect_jumps) {
  } else if (deadline_ && std::chrono::steady_clock::now() > *deadline_) {
    t.declined = true;
    t.why = "the time for tables ran out";
  } else {
    t = resolve_table(addr, dec_.get(addr), e);
  }
  return tables_.emplace(addr, std::move(t)).first->second;
}

std::optional<uint64_t> Engine::previous_in(uint64_t a, const Explored& e) {
  // Thumb: the unit two bytes back may be the second half of a 32-bit instruction.
  for (unsigned back : {4u, 2u}) {
    if (back % unit_ || a < back) continue;
    const uint64_t x = a - back;
    if (e.has(x) && dec_.get(x).size == back) return x;
  }
  return std::nullopt;
}

// The instruction before `a` on the path that first reached it: straight back through a
// fall-through, else from a block start to the branch that first reached it.
std::optional<uint64_t> Engine::step_back(uint64_t a, const Explored& e) {
  std::optional<uint64_t> p = previous_in(a, e);
  if (p) {
    DInsn pd = dec_.get(*p);
    if (pd.flow != Flow::Normal && pd.flow != Flow::CondJump) p.reset();
  }
  if (!p) {
    auto it = std::find_if(e.reached_from.begin(), e.reached_from.end(),
                           [&](const std::pair<uint64_t, uint64_t>& x) { return x.first == a; });
    if (it == e.reached_from.end() || it->second == 0) return std::nullopt;
    p = it->second;
  }
  return p;
}

std::shared_ptr<const std::vector<std::pair<uint64_t, uint64_t>>> Engine::reached_from_sorted(const Explored& e) {
  if (!reached_sorted_ || reached_sorted_of_ != e.exploration || reached_sorted_n_ != e.reached_from.size()) {
    // The exploration only appends: the branches found since are sorted and merged in.
    const bool grown =
        reached_sorted_ && reached_sorted_of_ == e.exploration && reached_sorted_n_ < e.reached_from.size();
    const size_t from = grown ? reached_sorted_n_ : 0;
    auto v = std::make_shared<std::vector<std::pair<uint64_t, uint64_t>>>();
    v->reserve(e.reached_from.size());
    if (grown) v->assign(reached_sorted_->begin(), reached_sorted_->end());
    v->insert(v->end(), e.reached_from.begin() + long(from), e.reached_from.end());
    std::sort(v->begin() + long(from), v->end());
    std::inplace_merge(v->begin(), v->begin() + long(from), v->end());
    reached_sorted_ = std::move(v);
    reached_sorted_of_ = e.exploration;
    reached_sorted_n_ = e.reached_from.size();
  }
  return reached_sorted_;
}

// A table of label addresses with no bound on its index (an interpreter's computed goto): its
// entries, read while they are code of this function that nothing else starts at.
bool Engine::label_table(uint64_t base, unsigned esize, bool need_thumb_bit, const Explored& e, Table& t,
                         std::optional<uint64_t> most) {
  const uint64_t start = e.leaders.empty() ? 0 : e.leaders.front();
  // Why the first entry is no label, when it is none: the words as the loader leaves them
  // (a PIE's relocations fill them) are not there, or lead elsewhere.
  const char* first_why = "no bound on the index";
  for (unsigned i = 0; i < std::min<uint64_t>(opt_.max_table_entries, most.value_or(~uint64_t{0})); ++i) {
    const std::optional<uint64_t> v = img_.word(base + uint64_t(i) * esize, esize);
    if (!v) {
      if (i == 0) first_why = "the table lies outside the image";
      break;
    }
    const uint64_t target = thumb_ ? *v & ~uint64_t{1} : *v;
    if ((need_thumb_bit && !(*v & 1)) || target <= start || target >= e.fence || !img_.is_code(target) ||
        !in_scope(target) || is_start(target) || plausible_prologue(target)) {
      if (i == 0 && !img_.is_code(target)) first_why = "an entry leads outside the code";
      break;
    }
    t.targets.push_back(target);
  }
  if (t.targets.size() < 2) {
    t.why = t.targets.empty() ? first_why : "no bound on the index";
    t.targets.clear();
    return false;
  }
  t.table = base;
  t.resolved = true;
  return true;
}

Table Engine::resolve_table(uint64_t addr, const DInsn&, const Explored& e) {
  collect_table_window(addr, e);
  if (thumb_) return resolve_thumb_table(addr, e);
  if (img_.arch() != Arch::AArch64) return Table{};
  return resolve_a64_table(addr, e);
}

// Window: the instructions before the branch on the path that reached it: straight back
// through fall-throughs, and from a block start to the branch that first reached it.
void Engine::collect_table_window(uint64_t addr, const Explored& e) {
  std::vector<uint64_t>& back = window_addrs_;
  back.clear();
  auto in_window = [&](uint64_t x) { return x == addr || std::find(back.begin(), back.end(), x) != back.end(); };
  uint64_t a = addr;
  for (int i = 0; i < 24; ++i) {
    // Behind a call of an outlined piece, that piece's instructions run last: the machine
    // outliner moves a table's base and load out of the function that branches.
    if (const std::optional<uint64_t> c = previous_in(a, e); c && dec_.get(*c).flow == Flow::Call) {
      if (const auto body = outlined_body(dec_.get(*c).target); body && !in_window(*c)) {
        back.insert(back.end(), body->rbegin(), body->rend());
        back.push_back(*c);
        a = *c;
        continue;
      }
    }
    std::optional<uint64_t> p = step_back(a, e);
    if (!p) break;
    if (in_window(*p)) break;
    back.push_back(*p);
    a = *p;
  }
}

std::optional<std::vector<uint64_t>> Engine::outlined_body(uint64_t callee) {
  constexpr int kLongest = 16;  // the outliner's pieces are a few instructions
  std::vector<uint64_t> body;
  uint64_t a = callee;
  for (int i = 0; i < kLongest && img_.is_code(a); ++i) {
    const DInsn d = dec_.get(a);
    if (d.flow == Flow::Ret) {
      if (body.empty() || restores_frame(a)) return std::nullopt;
      return body;
    }
    if (d.flow != Flow::Normal || d.size == 0 || sets_up_frame(a) || restores_frame(a)) return std::nullopt;
    body.push_back(a);
    a += d.size;
  }
  return std::nullopt;
}

bool Engine::joined_at(uint64_t a, uint64_t prev, const Explored& e) {
  const auto sorted = reached_from_sorted(e);
  const std::vector<std::pair<uint64_t, uint64_t>>& from_of = *sorted;
  auto it = std::lower_bound(from_of.begin(), from_of.end(), std::make_pair(a, uint64_t{0}));
  for (; it != from_of.end() && it->first == a && it->second == prev; ++it) {
  }
  return it != from_of.end() && it->first == a;
}

// The window as far back as the code runs straight into the branch: every instruction only
// falls into the next (no other way in is known), so every path to the branch passes it all
// and a check found there holds, however far back (a long run of loads between the check and
// the table's load). Whether it reaches further than the usual window.
bool Engine::straight_table_window(uint64_t addr, const Explored& e) {
  std::vector<uint64_t> back;
  for (uint64_t a = addr; back.size() < 1024;) {
    const std::optional<uint64_t> p = previous_in(a, e);
    if (!p) break;
    const Flow f = dec_.get(*p).flow;
    if (f != Flow::Normal && f != Flow::CondJump) break;
    if (joined_at(a, *p, e)) break;
    back.push_back(*p);
    a = *p;
  }
  if (back.size() <= window_addrs_.size()) return false;
  window_addrs_ = std::move(back);
  return true;
}

// Detailed decodes of the window into window_, oldest first. The whole window: a bound proven
// on a copy of the index needs the copy.
void Engine::decode_table_window() {
  std::vector<Held>& held = window_insns_;
  held.clear();
  held.reserve(window_addrs_.size() + 1);
  for (uint64_t x : window_addrs_) {
    const cs_insn* in = dec_.detailed(x);
    if (!in) continue;
    hold(held, in);
  }
  window_.clear();
  for (size_t i = held.size(); i-- > 0;) window_.push_back(&held[i].insn);
}

// Whether a bound was found and fits the table limit; if not, t says why.
bool Engine::usable_bound(std::optional<uint64_t> bound, Table& t) const {
  if (!bound || *bound == 0)
    t.why = "no bound on the index";
  else if (*bound > opt_.max_table_entries)
    t.why = "the bound exceeds the table limit";
  else
    return true;
  return false;
}

bool Engine::table_target_ok(uint64_t x) const { return img_.is_code(x) && in_scope(x); }

}  // namespace pellam::cfg::recovery
