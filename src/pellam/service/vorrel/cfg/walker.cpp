// The walk of one start: its paths followed instruction by instruction, then the pieces of
// its symbol that no path reached.
#include <algorithm>

#include "pellam/service/vorrel/cfg/engine.h"

namespace pellam::cfg::recovery {

namespace {
// A walk visits an address once: its instructions sort by address alone.
constexpr auto by_addr = [](const std::pair<uint64_t, uint8_t>& x, const std::pair<uint64_t, uint8_t>& y) {
  return x.first < y.first;
};

// Sorts a walk's instructions (unit-aligned, each address once) by address. Most walks keep
// near their start: their instructions are placed by unit in a table as long as a few times
// their count, and read back in order. A walk adds them a straight run at a time: for one
// spread wide the runs, ordered by their first address, are most often the whole order, and a
// run into a hole of those before it is merged in from there.
void sort_by_addr(std::vector<std::pair<uint64_t, uint8_t>>& ins, unsigned unit, std::vector<uint8_t>& sizes) {
  if (ins.size() < 2) return;
  const auto [lo, hi] = std::minmax_element(ins.begin(), ins.end(), by_addr);
  const uint64_t base = lo->first, units = (hi->first - base) / unit + 1;
  if (units <= 4 * ins.size() + 64) {
    sizes.assign(units, 0);
    for (auto [a, size] : ins) sizes[(a - base) / unit] = size;
    size_t k = 0;
    for (uint64_t i = 0; i < units; ++i)
      if (sizes[i]) ins[k++] = {base + i * unit, sizes[i]};
    return;
  }
  std::vector<std::pair<size_t, size_t>> runs;  // [begin, end) of each ascending run
  for (size_t i = 0; i < ins.size();) {
    size_t j = i + 1;
    while (j < ins.size() && ins[j - 1].first < ins[j].first) ++j;
    runs.push_back({i, j});
    i = j;
  }
  std::sort(runs.begin(), runs.end(),
            [&](const auto& x, const auto& y) { return ins[x.first].first < ins[y.first].first; });
  std::vector<std::pair<uint64_t, uint8_t>> sorted;
  sorted.reserve(ins.size());
  for (auto [b, e] : runs) {
    const auto mid = ptrdiff_t(sorted.size());
    sorted.insert(sorted.end(), ins.begin() + ptrdiff_t(b), ins.begin() + ptrdiff_t(e));
    if (mid > 0 && sorted[size_t(mid - 1)].first > sorted[size_t(mid)].first) {
      const auto at = std::upper_bound(sorted.begin(), sorted.begin() + mid, sorted[size_t(mid)], by_addr);
      std::inplace_merge(at, sorted.begin() + mid, sorted.end(), by_addr);
    }
  }
  std::copy(sorted.begin(), sorted.end(), ins.begin());
}

// The data ranges that an instruction of the walk overlaps: the literals a path ran into.
// Only they go to the second walk; what the words of those literals named as data when read
// as code (an adr among them) is no data of anything.
std::vector<std::pair<uint64_t, uint64_t>> walked_into_data(const std::vector<std::pair<uint64_t, uint8_t>>& ins,
                                                            const std::vector<std::pair<uint64_t, uint64_t>>& data) {
  std::vector<Region> merged;  // disjoint and in order, the ends too
  merged.reserve(data.size());
  for (auto [b, e] : data) merged.push_back({b, e});
  merged = merge_regions(std::move(merged));
  std::vector<std::pair<uint64_t, uint64_t>> hit;  // the instructions inside data, start and end
  for (auto [a, size] : ins) {
    // The last range that starts before the instruction ends.
    auto it = std::lower_bound(merged.begin(), merged.end(), a + size,
                               [](const Region& r, uint64_t x) { return r.start < x; });
    if (it != merged.begin() && std::prev(it)->end > a) hit.emplace_back(a, a + size);
  }
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (hit.empty()) return out;
  std::sort(hit.begin(), hit.end());
  uint64_t longest = 0;
  for (auto [a, end] : hit) longest = std::max(longest, end - a);
  for (auto [b, e] : data) {
    // The first instruction that may reach into [b, e): none starts more than longest before b.
    auto it = std::lower_bound(hit.begin(), hit.end(), std::make_pair(b > longest ? b - longest : 0, uint64_t{0}));
    for (; it != hit.end() && it->first < e; ++it)
      if (it->second > b) {
        out.emplace_back(b, e);
        break;
      }
  }
  return out;
}
}  // namespace

// One walk of explore() into growing_ and scratch_: the paths from one start, followed
// instruction by instruction, then the pieces of its symbol that no path reached.
class Engine::Walker {
 public:
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  Walker(Engine& en, uint64_t start, size_t limit, const Ranges& known, const AddrSet* doomed)
      : en_(en),
        e_(en.growing_),
        ins_(en.scratch_),
        visited_(en.visited_),
        work_(en.work_),
        own_(en.own_data_),
        cover_(en.gap_cover_),
        start_(start),
        limit_(limit),
        fence_(en.next_start(start)),
        doomed_(doomed) {
    reset(known);
    seed();
    // Code inside the function's symbol that no path reaches (behind a call that never
    // returns, alignment padding) is still the function's: each piece is walked as a further
    // entry, but what it does never makes the function return or fail.
    const auto sym_end = en_.symbol_ends_.find(start_);
    gaps_end_ = sym_end == en_.symbol_ends_.end() ? start_ : std::min(sym_end->second, fence_);
    gap_pos_ = start_;
    shift_ = en_.unit_ == 4 ? 2 : en_.unit_ == 2 ? 1 : 0;
    if (gaps_end_ > start_ && start_ % en_.unit_ == 0) {
      cover_units_ = std::min<uint64_t>((gaps_end_ - start_ + en_.unit_ - 1) >> shift_, kCoverUnits);
      cover_.assign(cover_units_ / 64 + 1, 0);
    }
  }

  void run() {
    while (!work_.empty() || next_gap()) {
      if (ins_.size() > limit_) break;
      uint64_t cur = work_.back();
      work_.pop_back();
      follow(cur);
      // A scan candidate that goes bad is given up: nothing else of its walk is read.
      if (doomed_ && e_.bad && !before_gaps_) break;
    }
    if (before_gaps_) {
      e_.returns = before_gaps_->first;
      e_.bad = before_gaps_->second;
    }
  }

 private:
  void reset(const Ranges& known) {
    for (auto* v :
         {&e_.leaders, &e_.calls, &e_.tails, &e_.cond_exits, &e_.pointers, &e_.data_refs, &e_.cond, &e_.table_starts})
      v->clear();
    e_.runs.clear();
    e_.reached_from.clear();
    e_.exploration = ++en_.explorations_;
    e_.data = known;
    own_.clear();
    for (auto [lo, hi] : known) add_own(lo, hi);
    e_.n_insns = 0;
    e_.last_insn = 0;
    e_.bad = e_.returns = false;
    visited_.clear();
    e_.live = &visited_;
    work_.clear();
    e_.leaders.push_back(start_);
    e_.gen = en_.start_log_.size();
    e_.fence = fence_;
    ins_.clear();
    for (auto [lo, hi] : known) {
      lit_lo_ = std::min(lit_lo_, lo);
      lit_hi_ = std::max(lit_hi_, hi);
    }
  }

  void seed() {
    // Landing pads are code of the function that only the unwinder enters.
    if (auto lp = en_.img_.landing_pads().find(start_); lp != en_.img_.landing_pads().end()) {
      for (uint64_t pad : lp->second)
        if (pad != start_ && en_.in_scope(pad) && !en_.is_start(pad)) push(pad);
    }
    if (auto in = en_.inner_.find(start_); in != en_.inner_.end()) {
      for (uint64_t x : in->second)
        if (!en_.is_start(x)) push(x);
    }
    // The body first: it names its literals before a pad that runs on past a call that never
    // returns (not yet known as such) reaches them and reads them as code.
    work_.push_back(start_);
  }

  void push(uint64_t t) {
    e_.reached_from.emplace_back(t, from_);
    e_.leaders.push_back(t);
    if (!visited_.count(t)) work_.push_back(t);
  }
  // A direct jump leaves the function when it goes to another start, or (tail-call detection)
  // before this function's start or past the next known start.
  bool leaves(uint64_t t) const {
    if (t == start_) return false;
    if (en_.is_start(t)) return true;
    if (!en_.opt_.detect_tail_calls) return false;
    return t < start_ || t >= fence_;
  }
  // A jump to the next code, over nothing but fill and this code's literals: a compiler
  // places the callee of a tail call there, and never jumps so inside a function, unless on a
  // path whose frame still stands (a landing pad that only jumps on to its cleanup).
  bool tail_to_next(uint64_t next, uint64_t t) const {
    if (t < next || t - next > 64 || !(frameless_ || (prev_ && en_.restores_frame(prev_)))) return false;
    for (unsigned size = 0; next < t;) {
      if (in_own_data(next)) {
        for (const auto& [b, e] : e_.data)
          if (next >= b && next < e) next = e;
      } else if (en_.is_padding(next, size)) {
        next += size;
      } else {
        return false;
      }
    }
    return next == t;
  }
  // A jump forward once the frame is down leaves as a return would: a tail call however far
  // (to a function behind a big caller that nothing else names), unless to a return of this
  // code or to code that a function symbol holds.
  bool past_epilogue(uint64_t next, uint64_t t) const {
    return en_.opt_.detect_tail_calls && t >= next && prev_ && en_.restores_frame(prev_) &&
           en_.dec_.get(t).flow != Flow::Ret && !in_regions(en_.symbol_spans_, t);
  }
  // The trap that a compiler puts behind a call that never returns is code of the caller that
  // no path reaches: a block of its own, as a piece of a symbol that no path reached is. The
  // linker's fill there (AArch64's zero word decodes as udf #0) is no code of the caller.
  void trap_behind(uint64_t next) {
    if (visited_.count(next) || !en_.in_scope(next) || en_.is_start(next) || en_.data_marked(next) ||
        en_.is_linker_fill(next))
      return;
    if (en_.dec_.get(next).flow != Flow::Trap) return;
    e_.leaders.push_back(next);
    work_.push_back(next);
  }
  // Thumb-1's b reaches 2 KB: for Armv6-M and Armv8-M Baseline GCC jumps further with bl,
  // inside a function whose prologue saved lr, to a label of that function (inside its symbol, or one
  // that takes down the frame it never set up).
  bool far_jump(uint64_t t) const { return saved_lr_ && (en_.far_labels_.count(t) || (t > start_ && t < gaps_end_)); }
  // a lies in the literals and inline tables this walk found.
  bool in_own_data(uint64_t a) const {
    auto it = std::upper_bound(own_.begin(), own_.end(), a, [](uint64_t x, const Region& r) { return x < r.start; });
    return it != own_.begin() && a < std::prev(it)->end;
  }
  // e_.data's ranges, joined and in order, kept as the walk adds to it: a big function loads
  // hundreds of literals, and every instruction among its pools asks about them.
  void add_own(uint64_t b, uint64_t e) {
    if (e <= b) return;
    auto first = std::upper_bound(own_.begin(), own_.end(), b, [](uint64_t x, const Region& r) { return x < r.start; });
    if (first != own_.begin() && std::prev(first)->end >= b) --first;
    auto last = first;
    for (; last != own_.end() && last->start <= e; ++last) {
      b = std::min(b, last->start);
      e = std::max(e, last->end);
    }
    own_.insert(own_.erase(first, last), Region{b, e});
  }

  // The next piece of the symbol that no path reached, as a further entry.
  bool next_gap() {
    if (gap_pos_ >= gaps_end_ || ins_.size() > limit_) return false;
    for (; covered_ < ins_.size(); ++covered_) {
      const auto [a, size] = ins_[covered_];
      for (uint64_t u = a; u < a + size; u += en_.unit_) {
        const uint64_t k = (u - start_) >> shift_;
        if (u >= start_ && k < cover_units_) cover_[k / 64] |= uint64_t{1} << (k % 64);
      }
    }
    while ((gap_pos_ = uncovered_from(gap_pos_)) < gaps_end_) {
      const uint64_t g = gap_pos_;
      gap_pos_ += en_.unit_;
      // A symbol's size is what the file says: a damaged one reaches far past the code, which
      // is crossed in one step rather than a unit at a time.
      if (!en_.in_scan_regions(g)) {
        gap_pos_ = std::max(gap_pos_, en_.regions_index_.next_start_above(g));
        continue;
      }
      // The linker's fill is no code, even where a symbol's size takes it in (newlib's strcmp
      // counts the code in front of its entry, and so ends in the fill behind it).
      if (!en_.in_scope(g) || en_.data_marked(g) || en_.is_start(g) || in_own_data(g) || en_.is_linker_fill(g))
        continue;
      if (!before_gaps_) before_gaps_.emplace(e_.returns, e_.bad);
      e_.leaders.push_back(g);
      work_.push_back(g);
      return true;
    }
    return false;
  }
  // The first place from a on, up to gaps_end_, that no instruction of the walk covers: a unit
  // on, or past the covering instruction. Read from the bits, or past them (a damaged symbol's
  // size) from the instruction at the unit that holds a and the one 2 bytes before.
  uint64_t uncovered_from(uint64_t a) const {
    for (; a < gaps_end_; a += en_.unit_) {
      const uint64_t k = (a - start_) >> shift_;
      if (k < cover_units_ && (a - start_) % en_.unit_ == 0) {
        const uint64_t free = ~cover_[k / 64] >> (k % 64);  // the bits from k's on, 1 uncovered
        const uint64_t at = free ? k + uint64_t(__builtin_ctzll(free)) : (k / 64 + 1) * 64;
        if (free && at < cover_units_) return start_ + (at << shift_);
        a = start_ + (std::min(at, cover_units_) << shift_) - en_.unit_;
        continue;
      }
      const uint64_t x = a - a % en_.unit_;
      uint64_t end = 0;
      if (visited_.count(x))
        end = x + en_.dec_.get(x).size;
      else if (en_.unit_ == 2 && x >= 2 && visited_.count(x - 2))
        end = x - 2 + en_.dec_.get(x - 2).size;
      if (end <= a) return a;
      a = end - en_.unit_;
    }
    return a;
  }

  // Follows one path from cur until it ends.
  void follow(uint64_t cur) {
    unsigned it_left = 0;
    prev_ = 0;
    frameless_ = cur == start_;
    while (true) {
      if (ends_at(cur)) return;
      if (doomed_ && (cur >= start_ || !en_.opt_.detect_tail_calls) && doomed_->count(cur)) {
        e_.bad = true;
        return;
      }
      DInsn d = en_.dec_.get(cur);
      if (d.flow == Flow::Invalid) {
        e_.bad = true;
        return;
      }
      visited_.insert(cur);
      ins_.emplace_back(cur, d.size);
      if (ins_.size() > limit_) return;
      bool cond = it_left > 0;
      if (it_left) --it_left;
      if (d.it_count) it_left = d.it_count;
      if (d.literal_size) note_literal(cur, d);
      if (en_.img_.thumb1_forms() && !saved_lr_) saved_lr_ = thumb::saves_lr(en_.unit_bytes(cur));
      from_ = cur;
      if (!step(cur, d, cond)) return;
      prev_ = from_;
      if (frameless_ && en_.sets_up_frame(from_)) frameless_ = false;
    }
  }

  // The path stops before the instruction at cur. Asked once per instruction: the common
  // case is inline, the rest out of line.
  [[gnu::always_inline]] bool ends_at(uint64_t cur) {
    if (scope_.has(cur)) {  // the questions of ends_outside, by part of the scope
      if (cur != start_ && en_.is_start_in(scope_, cur)) return runs_into(cur);
      if (visited_.count(cur)) return true;
      if (cur >= lit_lo_ && cur < lit_hi_ && in_own_data(cur)) return true;
      if (!en_.data_marked_in(scope_, cur) && cur % en_.unit_ == 0) return false;
    }
    return ends_outside(cur);
  }
  [[gnu::noinline]] bool ends_outside(uint64_t cur) {
    if (!scope_.has(cur)) {
      scope_ = en_.scope_at(cur);
      if (scope_.has(cur)) return ends_at(cur);
    }
    if (cur != start_ && en_.is_start(cur)) return runs_into(cur);
    if (visited_.count(cur)) return true;
    // A path that reaches a literal of this very code went past a call that never returns,
    // not yet known as such: what follows is data.
    if (cur >= lit_lo_ && cur < lit_hi_ && in_own_data(cur)) return true;
    switch (en_.walk_meets(cur)) {
      case Meets::Code:
        return false;
      case Meets::Leaves:
        e_.returns = true;
        return true;
      case Meets::Bad:
        e_.bad = true;
        return true;
    }
    return true;
  }
  // The path runs into another function's start.
  bool runs_into(uint64_t cur) {
    if (en_.returns(cur)) e_.returns = true;
    e_.tails.push_back(cur);
    return true;
  }

  // The vector constant an adr (or adr.w) at cur names: a vector load through its register a few
  // instructions on, on the same straight path, reads that many bytes from it; 0 without one.
  uint64_t vector_constant(uint64_t cur, std::string_view adr, unsigned adr_size) {
    const unsigned rd = thumb::adr_register(adr);
    uint64_t a = cur + adr_size;
    for (int i = 0; i < 4; ++i) {
      const DInsn n = en_.dec_.get(a);
      if (n.size == 0 || n.flow != Flow::Normal || n.it_count) return 0;
      if (unsigned end = thumb::vector_load_end(en_.unit_bytes(a), rd)) return end;
      a += n.size;
    }
    return 0;
  }

  void note_literal(uint64_t cur, const DInsn& d) {
    uint64_t size = std::max<uint64_t>(d.literal_size, 4);
    // An adr names data of a size it does not say, two words unless this code loads the
    // first as a word of its own: then it names that word (libgcc's Thumb-1 division adds the
    // word to its address, and its code goes on right behind it).
    const std::string_view raw = en_.unit_bytes(cur);
    const bool wide = thumb::is_adr_w(raw);
    if (en_.thumb_ && size > 4 && (wide || thumb::is_adr(raw))) {
      for (const auto& [b, e] : e_.data)
        if (b == d.target) return;
      // Right behind a mov pc (past the nop that aligns it) it names LLVM's table of branches
      // for Armv8-M Baseline: code.
      if (en_.img_.thumb1_forms()) {
        auto is_mov_pc = [&](uint64_t a) {
          auto h = en_.img_.bytes(a, 2);
          return h.size() == 2 && (read_le(h) & 0xff87) == 0x4687;
        };
        auto h = en_.img_.bytes(d.target - 2, 2);
        const bool nop = h.size() == 2 && (read_le(h) == 0xbf00 || read_le(h) == 0x46c0);
        if (d.target >= 4 && (is_mov_pc(d.target - 2) || (nop && is_mov_pc(d.target - 4)))) return;
      }
      // adr.w names data only for a vector load (Armv8.1-M alone reads it as a literal).
      const uint64_t vector = en_.img_.rules().armv81m ? vector_constant(cur, raw, wide ? 4 : 2) : 0;
      if (wide && !vector) return;
      size = std::max(size, vector);
    }
    e_.data.emplace_back(d.target, d.target + size);
    add_own(e_.data.back().first, e_.data.back().second);
    lit_lo_ = std::min(lit_lo_, d.target);
    lit_hi_ = std::max(lit_hi_, e_.data.back().second);
    if (en_.thumb_ && d.literal_size == 4) {
      auto w = en_.img_.bytes(d.target, 4);
      if (!w.empty()) {
        uint64_t v = read_le(w);
        if ((v & 1) && en_.img_.is_code(v & ~uint64_t{1})) e_.pointers.push_back(v & ~uint64_t{1});
        // Without the Thumb bit: the address of data that lies among the code (picolibc puts
        // the constants inside the code section, behind the code).
        if (!(v & 1) && en_.img_.is_code(v)) e_.data_refs.push_back(v);
      }
    }
  }

  // What the instruction at cur does to the walk; true (cur moved on) when the path goes on
  // to the next instruction.
  bool step(uint64_t& cur, const DInsn& d, bool cond) {
    // A linker's far jump goes where a branch to the address it loads would, whether it ends in
    // a register jump, a pop into pc or an add to pc.
    if (d.flow == Flow::IndirectJump || d.flow == Flow::Ret || d.flow == Flow::TableJump)
      if (const auto t = en_.img_.linker_jump(cur)) {
        DInsn j = d;
        j.flow = Flow::Jump;
        j.target = *t;
        return step(cur, j, cond);
      }
    const uint64_t next = cur + d.size;
    Flow f = d.flow;
    if (cond) {
      if (f == Flow::Ret)
        f = Flow::CondRet;
      else if (f == Flow::Jump)
        f = Flow::CondJump;
      if (f != Flow::Normal) e_.cond.push_back(cur);
    }
    // It goes to this function's own code, however far past the next start it lies.
    if (f == Flow::Call && en_.img_.thumb1_forms() && far_jump(d.target)) {
      en_.far_jumps_.insert(cur);
      push(d.target);
      return false;
    }
    // The helper of a Thumb-1 switch is called, and returns to the case, never behind the call.
    if (f == Flow::Call && en_.case_call(d)) {
      e_.calls.push_back(d.target);
      table_jump(cur, d, cond);
      return false;
    }
    switch (f) {
      case Flow::Normal:
        cur = next;
        return true;
      case Flow::Jump:
      case Flow::CondJump:
        if (!en_.img_.is_code(d.target)) {
          if (limit_ != ~size_t{0}) e_.bad = true;
        } else if (leaves(d.target) ||
                   (f == Flow::Jump && (tail_to_next(next, d.target) || past_epilogue(next, d.target)))) {
          e_.tails.push_back(d.target);
          if (f == Flow::CondJump) e_.cond_exits.push_back(d.target);
          if (en_.returns(d.target)) e_.returns = true;
        } else {
          push(d.target);
        }
        if (f == Flow::CondJump) push(next);
        break;
      case Flow::Call:
        if (en_.img_.is_code(d.target)) {
          e_.calls.push_back(d.target);
          if (cond) e_.cond_exits.push_back(d.target);
        } else if (limit_ != ~size_t{0} && !en_.img_.bytes(d.target, 1).size())
          e_.bad = true;
        // Armv6-M: a far jump not yet known as one, or a call that never returns, with the
        // literal pool behind it.
        if ((!en_.img_.is_code(d.target) || en_.returns(d.target)) && !en_.function_behind_call(next) &&
            !(en_.img_.thumb1_forms() && thumb::pads_pool(en_.unit_bytes(next), next)))
          push(next);
        else
          trap_behind(next);
        break;
      case Flow::IndirectCall:
        if (en_.opt_.indirect_calls_always_return) push(next);
        break;
      case Flow::Ret:
        e_.returns = true;
        break;
      case Flow::CondRet:
        e_.returns = true;
        push(next);
        break;
      case Flow::Trap:
        break;
      case Flow::IndirectJump:
        table_jump(cur, d, cond);
        break;
      case Flow::TableJump:
        table_jump(cur, d, cond);
        break;
      case Flow::Invalid:
        e_.bad = true;
        break;
    }
    return false;
  }

  void table_jump(uint64_t cur, const DInsn& d, bool cond) {
    const uint64_t next = cur + d.size;
    Table& t = en_.table_at(cur, e_);
    if (cond) push(next);
    // Unresolved: a register tail call or a computed return, nothing is known.
    if (!t.resolved) {
      e_.returns = true;
      return;
    }
    // The table, not the padding that aligns it behind the branch.
    if (t.data_end) {
      e_.data.emplace_back(std::max(cur + d.size, t.table), t.data_end);
      add_own(e_.data.back().first, e_.data.back().second);
    }
    for (uint64_t x : t.targets) {
      if (leaves(x) && en_.is_start(x)) {
        e_.table_starts.push_back(x);
        // A table entry that is a function start is a call only when tables may call.
        if (!en_.opt_.jumptable_resolver_resolves_calls) continue;
        e_.tails.push_back(x);
        if (en_.returns(x)) e_.returns = true;
      } else {
        push(x);
      }
      // A table of branches: the case each one goes to is the table's too.
      if (t.branches)
        if (const DInsn b = en_.dec_.get(x); b.flow == Flow::Jump && en_.is_start(b.target))
          e_.table_starts.push_back(b.target);
    }
  }

  Engine& en_;
  Explored& e_;
  std::vector<std::pair<uint64_t, uint8_t>>& ins_;  // the walk's instructions and sizes
  AddrSet& visited_;
  std::vector<uint64_t>& work_;   // branch targets still to follow
  std::vector<Region>& own_;      // see add_own()
  std::vector<uint64_t>& cover_;  // see uncovered_from()
  const uint64_t start_;
  const size_t limit_;
  const uint64_t fence_;                         // the next start after this one
  const AddrSet* doomed_;                        // see Engine::explore
  uint64_t from_ = 0;                            // the branch that reaches what push() is given
  uint64_t prev_ = 0;                            // the instruction before on this path's straight run, 0 at its start
  bool frameless_ = false;                       // on the straight run from the entry, no frame set up yet
  bool saved_lr_ = false;                        // Armv6-M: the walk met a push of lr
  uint64_t lit_lo_ = ~uint64_t{0}, lit_hi_ = 0;  // what the literals of this code span
  uint64_t gaps_end_ = 0, gap_pos_ = 0;
  std::optional<std::pair<bool, bool>> before_gaps_;  // returns and bad of the reached code
  // The units of [start_, gaps_end_) that the walk's instructions up to covered_ cover, one bit
  // each, up to a bound.
  static constexpr uint64_t kCoverUnits = uint64_t{1} << 20;
  uint64_t cover_units_ = 0;
  size_t covered_ = 0;
  unsigned shift_ = 0;   // log2 of the unit
  Engine::Scope scope_;  // around the last instruction asked about
};

void Engine::walk(uint64_t start, size_t limit, const std::vector<std::pair<uint64_t, uint64_t>>& known,
                  const AddrSet* doomed) {
  Walker(*this, start, limit, known, doomed).run();
}

Explored Engine::explore(uint64_t start, size_t limit, const AddrSet* doomed) {
  // The exploration grows in vectors kept from one exploration to the next; the result gets
  // copies of just their size.
  Explored& e = growing_;
  auto& ins = scratch_;
  walk(start, limit, {}, doomed);
  // A path that runs past a call that never returns (not yet known as such) may reach the
  // literals of this very code before the load that names them: a second walk knows them
  // from the start and stops there, so that no word of them becomes a branch.
  if (thumb_ && !e.data.empty())
    if (auto known = walked_into_data(ins, e.data); !known.empty()) walk(start, limit, known, doomed);
  sort_by_addr(ins, unit_, sort_sizes_);
  e.n_insns = ins.size();
  if (!ins.empty()) e.last_insn = ins.back().first;
  for (auto [a, size] : ins) {
    if (!e.runs.empty() && e.runs.back().end == a)
      e.runs.back().end = a + size;
    else
      e.runs.push_back({a, a + size});
  }
  // A function's address that the code forms in a register names it as a pointer word would.
  // Read for a start's own exploration only: the walks that validate a candidate (bounded)
  // hand on no pointers.
  if (rules_.formed_addresses && limit == ~size_t{0}) {
    const size_t from = e.pointers.size();
    for (const Region& r : e.runs) rules_.formed_addresses(img_.bytes(r.start, r.end - r.start), r.start, e.pointers);
    e.pointers.erase(std::remove_if(e.pointers.begin() + ptrdiff_t(from), e.pointers.end(),
                                    [&](uint64_t v) { return !rules_.code_pointer(v) || !img_.is_code(v); }),
                     e.pointers.end());
  }
  std::sort(e.tails.begin(), e.tails.end());
  e.tails.erase(std::unique(e.tails.begin(), e.tails.end()), e.tails.end());
  std::sort(e.cond_exits.begin(), e.cond_exits.end());
  e.cond_exits.erase(std::unique(e.cond_exits.begin(), e.cond_exits.end()), e.cond_exits.end());
  std::sort(e.leaders.begin(), e.leaders.end());
  e.leaders.erase(std::unique(e.leaders.begin(), e.leaders.end()), e.leaders.end());
  std::sort(e.cond.begin(), e.cond.end());
  e.live = nullptr;
  Explored out;
  auto copy = [](const auto& from, auto& to) { to.assign(from.begin(), from.end()); };
  copy(e.runs, out.runs);
  copy(e.leaders, out.leaders);
  copy(e.cond, out.cond);
  copy(e.calls, out.calls);
  copy(e.tails, out.tails);
  copy(e.cond_exits, out.cond_exits);
  copy(e.pointers, out.pointers);
  copy(e.data_refs, out.data_refs);
  copy(e.table_starts, out.table_starts);
  copy(e.data, out.data);
  out.n_insns = e.n_insns;
  out.last_insn = e.last_insn;
  out.gen = e.gen;
  out.fence = e.fence;
  out.bad = e.bad;
  out.returns = e.returns;
  return out;
}

}  // namespace pellam::cfg::recovery
