// The result: each function's instructions cut into blocks, with their edges and call sites.
#include <algorithm>
#include <cstdio>

#include "pellam/service/vorrel/cfg/engine.h"

namespace pellam::cfg::recovery {

namespace {
// Membership in a sorted list for addresses that mostly grow from one question to the next, as
// a cut's do: a cursor that moves on, and a search only for an address behind it or far ahead.
class Ascending {
 public:
  explicit Ascending(const std::vector<uint64_t>& v) : v_(v) {}
  bool has(uint64_t x) {
    if (pos_ > 0 && v_[pos_ - 1] >= x) return std::binary_search(v_.begin(), v_.begin() + ptrdiff_t(pos_), x);
    for (int steps = 0; pos_ < v_.size() && v_[pos_] < x; ++pos_) {
      if (++steps > 8) {
        pos_ = size_t(std::lower_bound(v_.begin() + ptrdiff_t(pos_), v_.end(), x) - v_.begin());
        break;
      }
    }
    return pos_ < v_.size() && v_[pos_] == x;
  }

 private:
  const std::vector<uint64_t>& v_;
  size_t pos_ = 0;  // every entry before it lies below an address asked about
};
}  // namespace

// One function's instructions cut into blocks, with each block's edges and call sites.
class Engine::FunctionCut {
 public:
  FunctionCut(Engine& en, uint64_t a, const Explored& e, const std::vector<uint64_t>& entered, Cfg& out)
      : en_(en),
        e_(e),
        out_(out),
        a_(a),
        tb_(en.thumb_ ? 1 : 0),
        insns_(en.insns_),
        decodes_(en.insn_decodes_),
        cond_(e.cond),
        leaders_(e.leaders),
        entered_(entered) {
    en_.insns_of(e_, insns_, &decodes_);
  }

  void cut() {
    for (size_t i = 0; i < insns_.size();) {
      const uint64_t bstart = insns_[i];
      const size_t j = block_last(i);
      last_ = j;
      next_ = cur_ + d_.size;
      node_ = BlockNode{bstart | tb_, uint32_t(next_ - bstart), en_.thumb_};
      blocks_.push_back(node_);
      first_edge_ = edges_.size();
      block_edges();
      i = j + 1;
    }
  }
  void give_to(Function& f) {
    f.set_graph(std::move(blocks_), std::move(outer_), std::move(edges_), std::move(calls_));
  }

 private:
  bool has(uint64_t x) const { return std::binary_search(insns_.begin(), insns_.end(), x); }
  // has(next_): what follows the block's last instruction lies right behind it in insns_.
  bool has_next() const {
    if (next_ <= cur_) return has(next_);
    size_t k = last_ + 1;
    while (k < insns_.size() && insns_[k] < next_) ++k;
    return k < insns_.size() && insns_[k] == next_;
  }
  BlockNode node_of(uint64_t x) const { return BlockNode{x | tb_, 0, en_.thumb_}; }

  // The last instruction of the block that starts at insns_[i]; leaves it and its decode in
  // cur_ and d_.
  size_t block_last(size_t i) {
    cur_ = insns_[i];
    d_ = decodes_[i];
    size_t j = i;
    while (true) {
      bool ends = d_.flow != Flow::Normal || cond_.has(cur_);
      uint64_t next = cur_ + d_.size;
      if (ends || j + 1 >= insns_.size() || insns_[j + 1] != next || leaders_.has(next) || entered_.has(next)) break;
      ++j;
      cur_ = next;
      d_ = decodes_[j];
    }
    return j;
  }

  // Edges of one block, each (source, target, kind) once.
  void add_edge(const Edge& x) {
    for (size_t k = first_edge_; k < edges_.size(); ++k)
      if (edges_[k].dst == x.dst && edges_[k].kind == x.kind) return;
    edges_.push_back(x);
  }
  void to(uint64_t dst, EdgeKind k) { to(dst, k, has(dst)); }
  void to(uint64_t dst, EdgeKind k, bool inside) {
    bool outside = dst != a_ && (en_.is_start(dst) || !inside);
    if (outside || !inside) outer_.push_back(node_of(dst));
    add_edge({node_.addr, dst | tb_, k, outside, cur_ | tb_});
  }
  void fall() {
    const bool inside = has_next();
    if (inside || en_.is_start(next_)) to(next_, EdgeKind::Transition, inside);
  }

  void block_edges() {
    Flow fl = d_.flow;
    // A linker's far jump, whatever its last instruction: an edge to the address it loads.
    if (fl == Flow::IndirectJump || fl == Flow::Ret || fl == Flow::TableJump)
      if (const auto t = en_.img_.linker_jump(cur_)) {
        if (en_.img_.is_code(*t)) to(*t, EdgeKind::Transition);
        if (cond_.has(cur_)) fall();
        return;
      }
    if (cond_.has(cur_)) {
      if (fl == Flow::Ret)
        fl = Flow::CondRet;
      else if (fl == Flow::Jump)
        fl = Flow::CondJump;
    }
    switch (fl) {
      case Flow::Normal:
        fall();
        break;
      case Flow::Jump:
        if (en_.img_.is_code(d_.target)) to(d_.target, EdgeKind::Transition);
        break;
      case Flow::CondJump:
        if (en_.img_.is_code(d_.target)) to(d_.target, EdgeKind::Transition);
        fall();
        break;
      case Flow::Call:
        if (en_.far_jumps_.count(cur_)) {
          to(d_.target, EdgeKind::Transition);
        } else if (en_.case_call(d_)) {
          call_edges(false);
          table_edges(Flow::TableJump);
        } else {
          call_edges();
        }
        break;
      case Flow::IndirectCall:
        indirect_call_edges();
        break;
      case Flow::CondRet:
        fall();
        break;
      case Flow::IndirectJump:
      case Flow::TableJump:
        if (cond_.has(cur_)) fall();
        table_edges(fl);
        break;
      default:
        break;
    }
  }

  // `returns`: whether the callee may come back behind the call.
  void call_edges(bool returns = true) {
    bool ret = returns && (!en_.img_.is_code(d_.target) || en_.returns(d_.target));
    outer_.push_back(node_of(d_.target));
    add_edge({node_.addr, d_.target | tb_, EdgeKind::Call, false, cur_ | tb_});
    std::optional<uint64_t> r;
    if (ret && has_next()) {
      r = next_ | tb_;
      add_edge({node_.addr, next_ | tb_, EdgeKind::FakeReturn, false, cur_ | tb_});
    }
    calls_.push_back({node_.addr, d_.target | tb_, r});
  }

  void indirect_call_edges() {
    std::optional<uint64_t> r;
    if (has_next()) {
      r = next_ | tb_;
      add_edge({node_.addr, next_ | tb_, EdgeKind::FakeReturn, false, cur_ | tb_});
    }
    calls_.push_back({node_.addr, UNKNOWN_TARGET, r});
    IndirectJump ij{cur_, a_ | tb_, IndirectKind::Call, false, 0, {}};
    out_.indirect_jumps.insert_or_assign(cur_, ij);
  }

  // A table's targets move into the result the first time its branch is built; a branch
  // shared by two functions finds them there the second time.
  Table take_table() {
    Table t;
    if (auto ti = en_.tables_.find(cur_); ti != en_.tables_.end()) {
      t = std::move(ti->second);
      en_.tables_.erase(ti);
      en_.stats_.tables_resolved += t.site && t.resolved;
      en_.stats_.tables_unresolved += t.site && !t.resolved;
      en_.stats_.deadline_declined += t.declined;
      if (!t.resolved && (t.site || t.declined)) out_.unresolved_tables.push_back({cur_, a_ | tb_, t.why ? t.why : ""});
    } else if (auto ji = out_.indirect_jumps.find(cur_); ji != out_.indirect_jumps.end()) {
      const IndirectJump old = ji->second;
      t.resolved = old.resolved;
      t.table = old.table;
      for (uint64_t x : old.targets) t.targets.push_back(x & ~tb_);
    }
    return t;
  }

  void table_edges(Flow fl) {
    const Table t = take_table();
    IndirectKind k = (t.resolved || fl == Flow::TableJump) ? IndirectKind::JumpTable : IndirectKind::Jump;
    IndirectJump ij{cur_, a_ | tb_, k, t.resolved, t.table, {}};
    ij.targets.reserve(t.targets.size());
    std::set<uint64_t> seen;
    for (uint64_t x : t.targets) {
      ij.targets.push_back(x | tb_);
      if (x != a_ && en_.is_start(x) && !en_.opt_.jumptable_resolver_resolves_calls) continue;
      if (seen.insert(x).second) to(x, EdgeKind::Transition);
    }
    out_.indirect_jumps.insert_or_assign(cur_, ij);
  }

  Engine& en_;
  const Explored& e_;
  Cfg& out_;
  const uint64_t a_, tb_;
  std::vector<uint64_t>& insns_;  // the function's instructions, in address order
  std::vector<DInsn>& decodes_;   // and their decodes
  std::vector<BlockNode> blocks_, outer_;
  std::vector<Edge> edges_;
  std::vector<CallSite> calls_;
  // The block being cut: its node, its last instruction and that one's decode, what follows.
  BlockNode node_;
  uint64_t cur_ = 0, next_ = 0;
  size_t last_ = 0;  // cur_'s index in insns_
  DInsn d_;
  size_t first_edge_ = 0;
  // The instructions made conditional and the leaders of the exploration, and the places where
  // other functions jump into the body, asked in address order as the cut goes.
  Ascending cond_, leaders_, entered_;
};

// A function's name and what the image says of its start.
Function Engine::function_header(uint64_t a, const std::map<uint64_t, std::string>& names,
                                 const std::map<uint64_t, ImageSymbol>& syms) const {
  Function f;
  f.addr = a | (thumb_ ? 1 : 0);
  auto pit = img_.plt_stubs().find(a);
  if (pit != img_.plt_stubs().end()) f.name = pit->second;
  f.is_plt = a >= img_.plt_region().start && a < img_.plt_region().end;
  if (auto n = names.find(a); n != names.end()) {
    f.name = n->second;
    f.is_symbol = true;
    f.symbol = syms.at(a);
  }
  if (f.name.empty()) {
    char buf[32];
    snprintf(buf, sizeof buf, "sub_%llx", static_cast<unsigned long long>(a));
    f.name = buf;
  }
  f.returning = !noreturn_.count(a);
  f.is_tail_target = tail_targets_.count(a) != 0;
  return f;
}

// A jump of one function into the body of another (hand-written code that shares a tail)
// ends a block of the other there, as a branch of its own would.
std::vector<uint64_t> Engine::entered_bodies() const {
  std::vector<uint64_t> entered;
  for (const auto& [s, e] : explored_)
    for (uint64_t t : e.tails)
      if (!is_start(t)) entered.push_back(t);
  std::sort(entered.begin(), entered.end());
  entered.erase(std::unique(entered.begin(), entered.end()), entered.end());
  return entered;
}

void Engine::build(Cfg& out) {
  // The tables are counted as the functions take them: one that only a rejected candidate
  // reached is not in the result.
  stats_.tables_resolved = stats_.tables_unresolved = stats_.deadline_declined = 0;
  // What only the exploration needed goes before the graphs are made.
  marked_.clear();
  pending_.clear();
  pending_.shrink_to_fit();
  std::map<uint64_t, std::string> names;
  std::map<uint64_t, ImageSymbol> syms;
  for (const auto& s : img_.symbols()) {
    if (!s.func) continue;
    if (!names.count(s.addr) || (names[s.addr].empty() && !s.name.empty())) names[s.addr] = s.name;
    syms.emplace(s.addr, s);
  }
  const std::vector<uint64_t> entered = entered_bodies();
  // Each exploration is released once its function is built, so that the graphs and the
  // explorations never both exist whole.
  const size_t trim_every = std::max<size_t>(explored_.size() / 16, 4096);
  size_t built = 0;
  for (auto eit = explored_.begin(); eit != explored_.end(); eit = explored_.erase(eit)) {
    const uint64_t a = eit->first;
    // The explorations leave free memory among the graphs; give its whole pages back as the
    // walk goes, or the process keeps both at their largest.
    if (++built % trim_every == 0) support::give_back_free_memory();
    // The decode cache behind the walk goes: what remains of a function's code lies near it.
    if (a > kCacheMargin) dec_.release_below(a - kCacheMargin);
    Function f = function_header(a, names, syms);
    FunctionCut cut(*this, a, eit->second, entered, out);
    cut.cut();
    cut.give_to(f);
    if (opt_.normalize) f.normalize();
    out.functions.emplace_hint(out.functions.end(), f.addr, std::move(f));
  }
  dec_.release_below(~uint64_t{0});
  out.indirect_jumps.shrink_to_fit();
  tables_.clear();
}

}  // namespace pellam::cfg::recovery
