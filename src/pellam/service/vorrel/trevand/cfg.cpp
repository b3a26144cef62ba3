// Dominators, loop nest analysis, the loops block, function text and entry points.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/trevand/internal.h"

namespace pellam::trevand {
namespace detail {

static const std::string kDash = " \xe2\x80\x94 ";

// ---------------------------------------------------------------- graph routines

static const std::vector<Addr>& succs_of(const EdgeMap& edges, const std::unordered_map<Addr, size_t>& index,
                                         const Addr& a) {
  // Static, so the returned reference outlives the call. A block without an entry in the map
  // counts as one without successors.
  static const std::vector<Addr> kNone;
  auto it = index.find(a);
  return it == index.end() ? kNone : edges[it->second].second;
}

// Stores positions in `edges`, so the index holds as long as no entry is moved or removed.
static std::unordered_map<Addr, size_t> edge_index(const EdgeMap& edges) {
  std::unordered_map<Addr, size_t> idx;
  for (size_t i = 0; i < edges.size(); ++i) idx[edges[i].first] = i;
  return idx;
}

// Iterative depth-first walk from root, successors in order. enter(node, succ) says whether to
// descend into succ; leave(node) runs once all of node's successors are done.
template <typename Enter, typename Leave>
static void depth_first(const Addr& root, const EdgeMap& edges, const std::unordered_map<Addr, size_t>& index,
                        Enter enter, Leave leave) {
  // Each stack entry is a node and the position of its next successor to try. The explicit stack
  // keeps long chains of blocks from exhausting the call stack.
  std::vector<std::pair<Addr, size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    // Taken by value, since pop_back destroys the entry and the pushes below may move the stack's
    // storage.
    auto [node, i] = stack.back();
    stack.pop_back();
    const auto& succs = succs_of(edges, index, node);
    if (i < succs.size()) {
      // The node goes back with its next position before the child is pushed, so the walk resumes
      // at the following successor once the child is done. `enter` has to refuse blocks it has met
      // before, or a cycle would keep the walk going for ever.
      stack.emplace_back(node, i + 1);
      const Addr& s = succs[i];
      if (enter(node, s)) stack.emplace_back(s, 0);
    } else {
      leave(node);
    }
  }
}

// Cooper, Harvey and Kennedy's iterative algorithm over the blocks the entry reaches.
std::pair<Idom, std::set<Addr>> immediate_dominators(const Addr& entry, const EdgeMap& edges, const PredMap& preds) {
  // Numbers the reached blocks in reverse postorder, then refines each block's immediate dominator
  // from its predecessors until a pass changes nothing. Blocks the entry cannot reach get no entry
  // in the result, which dominates() relies on.
  auto index = edge_index(edges);
  std::set<Addr> visited{entry};
  std::vector<Addr> postorder;
  depth_first(
      entry, edges, index, [&](const Addr&, const Addr& s) { return visited.insert(s).second; },
      [&](const Addr& node) { postorder.push_back(node); });
  // In this order a block comes after its dominators, and the entry has number 0. Climbing to a
  // dominator therefore lowers the number, which makes intersect end.
  std::vector<Addr> rpo(postorder.rbegin(), postorder.rend());
  std::unordered_map<Addr, size_t> rpo_num;
  for (size_t i = 0; i < rpo.size(); ++i) rpo_num[rpo[i]] = i;
  // The entry is its own dominator. That stops the climb in intersect and marks the root for
  // dominates().
  Idom idom{{entry, entry}};
  // Finds the nearest common dominator by moving whichever side has the larger number up one step.
  // For A->B, A->C, B->D, C->D the numbers are A 0, C 1, B 2, D 3; from C and B, B climbs to A,
  // then C does, so D gets A.
  auto intersect = [&](Addr left, Addr right) {
    while (left != right) {
      while (rpo_num.at(left) > rpo_num.at(right)) left = idom.at(left);
      while (rpo_num.at(right) > rpo_num.at(left)) right = idom.at(right);
    }
    return left;
  };
  bool changed = true;
  while (changed) {
    changed = false;
    for (const auto& b : rpo) {
      if (b == entry) continue;
      std::optional<Addr> nw;
      if (auto p = preds.find(b); p != preds.end()) {
        for (const auto& pr : p->second) {
          // Skips predecessors that are unreachable or have no dominator yet. At least one
          // remains, because the block from which the walk first entered b stands earlier in the
          // order.
          if (!rpo_num.count(pr) || !idom.count(pr)) continue;
          nw = nw ? intersect(pr, *nw) : pr;
        }
      }
      if (nw) {
        auto cur = idom.find(b);
        if (cur == idom.end() || cur->second != *nw) {
          idom[b] = *nw;
          // A new value can alter blocks visited earlier in this pass, through back edges, so
          // another pass is needed.
          changed = true;
        }
      }
    }
  }
  return {idom, visited};
}

// Climbs the dominator tree from node. A block dominates itself, so an edge from a block to itself
// counts as a natural loop, even where the entry cannot reach it. For two different blocks the
// answer is false when node is unreachable.
bool dominates(const Idom& idom, const Addr& ancestor, Addr node) {
  if (ancestor == node) return true;
  while (true) {
    auto it = idom.find(node);
    if (it == idom.end()) return false;
    // The root has been reached without meeting ancestor.
    if (it->second == node) return false;
    if (it->second == ancestor) return true;
    node = it->second;
  }
}

// An edge is retreating when its target lies on the current depth-first path. `seen` is shared by
// the roots, so each block is walked once, and the order of the roots decides which edges of a
// multi-entry cycle are reported.
static std::set<std::pair<Addr, Addr>> retreating_edges(const std::vector<Addr>& roots, const EdgeMap& edges) {
  auto index = edge_index(edges);
  std::set<std::pair<Addr, Addr>> out;
  std::set<Addr> seen;
  for (const auto& root : roots) {
    if (seen.count(root)) continue;
    seen.insert(root);
    std::set<Addr> on_stack{root};
    depth_first(
        root, edges, index,
        [&](const Addr& node, const Addr& s) {
          if (on_stack.count(s)) {
            out.emplace(node, s);
            return false;
          }
          // The target was finished earlier, so the edge is a forward or cross edge and closes no
          // cycle on this path.
          if (!seen.insert(s).second) return false;
          on_stack.insert(s);
          return true;
        },
        [&](const Addr& node) { on_stack.erase(node); });
  }
  return out;
}

// Collects the blocks that reach the latch without passing the header, by walking predecessors
// backwards. The header is in the body from the start and is not queued, which stops the walk
// there. With edges 10->20, 20->30 and 30->20, header 20 and latch 30 give {20, 30}, and 10 stays
// out. A one-block loop yields just its header.
static AddrSet natural_loop_body(const Addr& header, const Addr& latch, const PredMap& preds) {
  AddrSet body{header};
  std::vector<Addr> work;
  if (latch != header) {
    body.insert(latch);
    work.push_back(latch);
  }
  while (!work.empty()) {
    Addr n = work.back();
    work.pop_back();
    if (auto it = preds.find(n); it != preds.end())
      for (const auto& p : it->second)
        if (body.insert(p).second) work.push_back(p);
  }
  return body;
}

// ---------------------------------------------------------------- loop nest analysis

struct Loop {
  // "L" or "R" and a number, counted separately for loops and recursions in header address order.
  std::string id;
  std::string kind;
  Addr header;
  std::vector<Addr> latches;
  AddrSet body;
  // Null for an outermost loop; otherwise points to a loop owned by the same Analysis.
  const Loop* parent = nullptr;
  int depth = 1;
  // Empty when no count was derived, in which case `reason` says why. Otherwise `provenance` and
  // `evidence` describe the count, and provenance "max" makes it an upper bound.
  std::optional<Int> trips;
  std::string provenance, reason, evidence, source;
  Addr guard;  // the exit test the count was derived from
};

using EdgeSet = std::set<std::pair<Addr, Addr>>;

// Result of the analysis. The loops are held by unique_ptr so that `parent`, `innermost_of` and
// the map built in format_function keep valid pointers when the vector grows or the whole struct
// is moved.
struct Analysis {
  std::vector<std::unique_ptr<Loop>> loops;
  std::unordered_map<Addr, const Loop*> innermost_of;
  // Run count of a block per call of the function, and whether it is just an upper bound; an empty
  // count means unknown.
  std::unordered_map<Addr, std::pair<std::optional<Int>, bool>> iters_of;
  // Irreducible and unreach are disjoint: the source of an edge is reachable from the entry in the
  // first and not in the second. Neither holds an edge of back_edges.
  EdgeSet irreducible, unreach, back_edges;
};

// A missing cell gives "", and the loop line then omits its source. "i++;" becomes "i++".
static std::string stripped_source(const Cell& c) {
  if (!c) return "";
  std::string s = strip(*c);
  while (!s.empty() && s.back() == ';') s.pop_back();
  return s;
}

// The size test rules out equal sets, so two loops with the same body do not become each other's
// parent. std::includes needs both sets in the same sort order.
static bool proper_subset(const AddrSet& a, const AddrSet& b) {
  return a.size() < b.size() && std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// The loop nest of one function, the trip count of each loop and the run count of each
// block, in phases that each read what the phases before them left.
class LoopAnalyzer {
 public:
  // Keeps references to `edges` and the call pattern, so both must outlive the analyzer. The order
  // of the calls matters: labels need the instructions and end addresses that read_rows stores,
  // and the dominators need the predecessors.
  LoopAnalyzer(const FuncRows& rows, const EdgeMap& edges, const Addr& entry, const std::string& arch,
               const BranchConds& conds, const Re* call_ops)
      : edges_(edges), entry_(entry), arch_(arch), call_ops_(call_ops), index_(edge_index(edges)) {
    read_rows(rows);
    link_predecessors();
    label_edges(conds);
    std::tie(idom_, reachable_) = immediate_dominators(entry_, edges_, preds_);
  }

  // Callable on a temporary only, because it moves the result out and leaves the analyzer spent.
  // Nesting needs the merged bodies, trip counts need the irregular cycles, and block run counts
  // need each loop's trips and guard.
  Analysis run() && {
    find_natural_loops();
    nest_loops();
    classify_other_cycles();
    for (auto& L : out_.loops) derive_trip_count(*L);
    count_block_runs();
    return std::move(out_);
  }

 private:
  void read_rows(const FuncRows& rows) {
    // If an address occurs twice, the later row replaces the earlier one in the maps, while
    // row_addrs_ keeps both.
    for (size_t i = 0; i < rows.from.size(); ++i) {
      Addr a = cell_text(rows.from[i]);
      row_addrs_.push_back(a);
      asm_by_addr_[a] = instrs(cell_text(rows.asm_[i]));
      to_addr_of_[a] = rows.to[i];
      src_of_[a] = stripped_source(rows.src[i]);
    }
  }

  void link_predecessors() {
    // Inverts the edges. A block nobody jumps to gets no entry, so readers look it up with find.
    for (const auto& [a, succs] : edges_)
      for (const auto& s : succs) preds_[s].push_back(a);
  }

  // The condition under which each edge is taken, and whether the block's labels were
  // placed by its fall-through address.
  void label_edges(const BranchConds& conds) {
    for (const auto& [a, succs] : edges_) {
      std::string text;
      for (const auto& l : asm_by_addr_[a]) text += (text.empty() ? "" : "\n") + l;
      EdgeLabels el = edge_labels(text, succs, to_addr_of_[a], conds);
      // exit_tests reads this flag before it trusts a label as the condition for staying in the
      // loop.
      labels_by_address_[a] = el.by_address;
      for (const auto& [s, label] : el.labels) cond_of_[{a, s}] = label;
    }
  }

  // An edge into a block that dominates its source closes a natural loop; the loops of one
  // header merge. A latch that ends in a call makes the cycle a recursion, not a loop.
  void find_natural_loops() {
    struct ByHeader {
      std::vector<Addr> latches;
      AddrSet body;
    };
    // Kept beside the map because an unordered map has no fixed order, while the loop numbers must
    // not change from run to run.
    std::vector<Addr> header_order;
    std::unordered_map<Addr, ByHeader> by_header;
    for (const auto& [a, succs] : edges_) {
      for (const auto& b : succs) {
        // Dominance is what separates a natural loop from other cycles; those are left to
        // classify_other_cycles.
        if (!dominates(idom_, b, a)) continue;
        out_.back_edges.emplace(a, b);
        if (!by_header.count(b)) header_order.push_back(b);
        auto& rec = by_header[b];
        rec.latches.push_back(a);
        auto nb = natural_loop_body(b, a, preds_);
        // Joins the bodies of a shared header. With header 20 and latches 40 and 60, the result is
        // one loop with two latches and the blocks of both.
        rec.body.insert(nb.begin(), nb.end());
      }
    }
    std::stable_sort(header_order.begin(), header_order.end(),
                     [](const Addr& x, const Addr& y) { return addr_key(x) < addr_key(y); });
    int loop_seq = 0, rec_seq = 0;
    for (const auto& h : header_order) {
      auto& rec = by_header[h];
      bool is_rec = false;
      // Null for an architecture without a call pattern; the cycles are then treated as loops.
      // Otherwise one latch ending in a call is enough to make the whole record a recursion.
      if (call_ops_) {
        for (const auto& l : rec.latches) {
          const auto& ls = asm_by_addr_[l];
          if (call_ops_->match(ls.empty() ? std::string() : ls.back())) is_rec = true;
        }
      }
      auto L = std::make_unique<Loop>();
      L->id = is_rec ? "R" + std::to_string(++rec_seq) : "L" + std::to_string(++loop_seq);
      L->kind = is_rec ? "recursion" : "loop";
      L->header = h;
      L->latches = rec.latches;
      std::stable_sort(L->latches.begin(), L->latches.end(),
                       [](const Addr& x, const Addr& y) { return addr_key(x) < addr_key(y); });
      L->body = rec.body;
      L->source = src_of_.count(h) ? src_of_[h] : "";
      out_.loops.push_back(std::move(L));
    }
  }

  // A loop's parent is the smallest loop whose body holds its body.
  void nest_loops() {
    // Bodies of 2, 5 and 9 blocks, each inside the next, give the 2-block loop the 5-block one as
    // parent and depth 3.
    for (auto& L : out_.loops) {
      const Loop* best = nullptr;
      for (auto& O : out_.loops) {
        if (O.get() == L.get() || !proper_subset(L->body, O->body)) continue;
        if (!best || O->body.size() < best->body.size()) best = O.get();
      }
      L->parent = best;
    }
    // A second pass, since the depth follows parent links that must all be set first.
    for (auto& L : out_.loops) {
      int d = 1;
      for (const Loop* p = L->parent; p; p = p->parent) ++d;
      L->depth = d;
    }
  }

  // Retreating edges that close no natural loop: irreducible where the entry reaches them.
  void classify_other_cycles() {
    // The entry comes first, so blocks it reaches are walked from it. The other blocks follow as
    // roots, to find cycles the entry does not reach.
    std::vector<Addr> roots{entry_};
    for (const auto& [a, s] : edges_) roots.push_back(a);
    for (const auto& e : retreating_edges(roots, edges_)) {
      // Natural loops have their own record already and must not be reported a second time as
      // irregular cycles.
      if (out_.back_edges.count(e)) continue;
      (reachable_.count(e.first) ? out_.irreducible : out_.unreach).insert(e);
    }
  }

  // Asks trips_from_guard about each exit test and keeps the smallest count. If none gives a
  // count, the loop keeps the reason of the attempt with the highest stage, the first one on a
  // tie.
  void derive_trip_count(Loop& L) {
    if (L.kind == "recursion") {
      L.reason = "recursive call, not an iteration" + kDash + "depth is not statically bounded here";
      return;
    }
    // Set by exit_tests: blocks with an edge out of the loop, including those that are no two-way
    // test.
    size_t exiting = 0;
    auto guards = exit_tests(L, exiting);
    if (guards.empty()) {
      L.reason = "no exit test inside the loop" + kDash + "exit is unconditional or indirect";
      return;
    }
    const AddrSet nested = blocks_repeating_within_lap(L);
    std::string best_reason;
    int best_stage = -1;
    std::optional<TripResult> best_ok;
    Addr best_ok_guard;
    for (const auto& [g, cont] : guards) {
      TripResult r = trips_from_guard(guard_context(L, g, cont, nested));
      if (!r.trips) {
        if (r.stage > best_stage) {
          best_stage = r.stage;
          best_reason = r.prov_or_reason;
        }
      } else if (!best_ok || *r.trips < *best_ok->trips) {
        // The loop ends at the first exit that fires, so of counts 10 and 8 the 8 is kept.
        best_ok = r;
        best_ok_guard = g;
      }
    }
    if (!best_ok) {
      L.reason = best_reason.empty() ? "trip count not derivable" : best_reason;
      return;
    }
    // A block that leaves by some other form than a two-way test has no guard but still ends the
    // loop. One guard with count 10 and one such block make two exits, so the loop is shown as
    // "trips <=10".
    const size_t exits = std::max(guards.size(), exiting);
    L.trips = best_ok->trips;
    L.guard = best_ok_guard;
    if (exits >= 2) {
      // The loop leaves at whichever exit fires first: the count only bounds it.
      L.provenance = "max";
      L.evidence =
          best_ok->evidence + "; " + std::to_string(exits) + " exit tests" + kDash + "this bounds the loop from above";
    } else {
      L.provenance = best_ok->prov_or_reason;
      L.evidence = best_ok->evidence;
    }
  }

  // Blocks that can run more than once within one lap of L: those of loops nested in it,
  // and those of a cycle inside the body that is no natural loop.
  AddrSet blocks_repeating_within_lap(const Loop& L) const {
    // Gathers the bodies of nested loops first, then adds the blocks of irregular cycles inside
    // this body. Trip derivation receives the set through LoopCtx.
    AddrSet nested;
    for (auto& O : out_.loops)
      if (O.get() != &L && proper_subset(O->body, L.body)) nested.insert(O->body.begin(), O->body.end());
    // Such a cycle repeats the blocks that b reaches and that reach a, without passing
    // the header.
    for (const auto* set : {&out_.irreducible, &out_.unreach}) {
      for (const auto& [a, b] : *set) {
        if (!L.body.count(a) || !L.body.count(b)) continue;
        // A block on a path from b back to a is reached from b and reaches a, so the intersection
        // is the cycle closed by a->b.
        AddrSet from_b = reach_within_body(L, b, true), to_a = reach_within_body(L, a, false);
        for (const auto& x : from_b)
          if (to_a.count(x)) nested.insert(x);
      }
    }
    return nested;
  }

  // The blocks of L's body that `from` reaches (or that reach it), without the header.
  AddrSet reach_within_body(const Loop& L, const Addr& from, bool forward) const {
    static const std::vector<Addr> kNone;
    // The start block is put in without a test. The header is kept out of the walk because passing
    // it begins a new lap.
    AddrSet seen{from};
    std::vector<Addr> work{from};
    while (!work.empty()) {
      Addr n = work.back();
      work.pop_back();
      const std::vector<Addr>* next = &kNone;
      if (forward) {
        next = &succs_of(edges_, index_, n);
      } else if (auto it = preds_.find(n); it != preds_.end()) {
        next = &it->second;
      }
      for (const auto& m : *next)
        if (m != L.header && L.body.count(m) && seen.insert(m).second) work.push_back(m);
    }
    return seen;
  }

  // The two-way blocks that stay in the loop one way and leave it the other, with the
  // condition on which the loop goes on where it is known; `exiting` counts every block
  // with an edge out.
  std::vector<std::pair<Addr, std::optional<std::string>>> exit_tests(const Loop& L, size_t& exiting) {
    // Blocks are visited in sorted order, so ties between equal counts or stages resolve the same
    // way on each run.
    std::vector<std::pair<Addr, std::optional<std::string>>> guards;
    for (const auto& b : sorted_addrs(L.body)) {
      const auto& succs = succs_of(edges_, index_, b);
      size_t in = 0, outn = 0;
      Addr inside;
      for (const auto& s : succs) {
        if (L.body.count(s)) {
          ++in;
          // Meaningful only when exactly one successor stays inside, which the test below checks
          // before using it.
          inside = s;
        } else {
          ++outn;
        }
      }
      if (outn > 0) ++exiting;
      if (succs.size() == 2 && in == 1 && outn == 1) {
        std::optional<std::string> cont;
        // Only a label placed by the fall-through address says which way the loop stays.
        if (labels_by_address_[b]) {
          auto it = cond_of_.find({b, inside});
          cont = cont_condition(it == cond_of_.end() ? std::nullopt : it->second);
        }
        // Added even without a known condition: the block is still an exit test and has to count
        // as one.
        guards.emplace_back(b, cont);
      }
    }
    return guards;
  }

  // The context points into the loop and this analyzer (body, predecessors, instructions,
  // dominators), so it must not be kept beyond them.
  LoopCtx guard_context(const Loop& L, const Addr& guard, const std::optional<std::string>& cont,
                        const AddrSet& nested) const {
    LoopCtx ctx;
    ctx.guard = guard;
    ctx.cont = cont;
    ctx.header = L.header;
    ctx.body = &L.body;
    ctx.latches = L.latches;
    ctx.preds = &preds_;
    ctx.asm_by_addr = &asm_by_addr_;
    ctx.arch = arch_;
    ctx.idom = &idom_;
    ctx.nested = nested;
    return ctx;
  }

  // A trip count counts the runs of the exit test. Seen from loop L, a block stands for
  // itself when L is its innermost loop, else for the header of the loop nested in L
  // that holds it. That stand-in runs once per lap when it dominates every latch, one lap
  // fewer when it comes after the exit test (the last lap leaves there), and only on some
  // laps otherwise, which leaves the count an upper bound.
  void count_block_runs() {
    // The smallest body holding a block decides its innermost loop; on equal sizes the loop listed
    // first stays. This must be finished for all loops before block_runs, whose stand_in reads it.
    for (auto& L : out_.loops)
      for (const auto& b : L->body) {
        auto it = out_.innermost_of.find(b);
        if (it == out_.innermost_of.end() || L->body.size() < it->second->body.size()) out_.innermost_of[b] = L.get();
      }
    for (const auto& a : row_addrs_) out_.iters_of[a] = block_runs(a);
  }

  // Multiplies the laps of the loops around a block. Take an outer loop of 10 trips and an inner
  // one of 4, each tested in its header. The inner header runs 4 times per outer lap and 9 outer
  // laps get past the outer test, giving 36. An inner block after the inner test gets 3 * 9 = 27.
  // A block in no loop gets 1.
  std::pair<std::optional<Int>, bool> block_runs(const Addr& a) const {
    std::optional<Int> count = 1;
    bool bound = false;
    for (auto& L : out_.loops) {
      if (!L->body.count(a)) continue;
      // One enclosing loop without a count makes the product unknown, whatever the other loops
      // give.
      if (!L->trips) return {std::nullopt, bound};
      // Stops before the multiplication could overflow Int; the product is checked against the
      // allowed range afterwards.
      if (*count >= (static_cast<Int>(1) << 96)) return {std::nullopt, bound};
      const Addr rep = stand_in(a, L.get());
      Int laps = *L->trips;
      // The test itself runs on the last lap too, so only blocks strictly after it lose a lap. A
      // test that runs once leaves them at 0 runs.
      if (!L->guard.empty() && rep != L->guard && dominates(idom_, L->guard, rep)) laps -= 1;
      // Some path to a latch avoids the block, so it may be skipped on a lap and the product is
      // just an upper bound.
      for (const auto& latch : L->latches)
        if (!dominates(idom_, rep, latch)) bound = true;
      *count *= laps;
      if (!in_bounds(*count)) return {std::nullopt, bound};
      if (L->provenance == "max") bound = true;
    }
    return {count, bound};
  }

  // Climbs from the innermost loop of `a` to the loop directly under L and returns its header. If
  // the climb never meets L, `a` stands for itself.
  Addr stand_in(const Addr& a, const Loop* L) const {
    auto it = out_.innermost_of.find(a);
    const Loop* m = it == out_.innermost_of.end() ? nullptr : it->second;
    while (m && m != L && m->parent != L) m = m->parent;
    return (!m || m == L) ? a : m->header;
  }

  const EdgeMap& edges_;
  const Addr entry_;
  const std::string arch_;
  const Re* call_ops_;
  // Position of each block in edges_, for succs_of.
  const std::unordered_map<Addr, size_t> index_;
  AsmMap asm_by_addr_;
  std::unordered_map<Addr, Cell> to_addr_of_;
  std::unordered_map<Addr, std::string> src_of_;
  std::vector<Addr> row_addrs_;
  PredMap preds_;
  // Keyed by source and target block. An edge without an entry is treated like one without a
  // label.
  std::map<std::pair<Addr, Addr>, std::optional<std::string>> cond_of_;
  std::unordered_map<Addr, bool> labels_by_address_;
  Idom idom_;
  std::set<Addr> reachable_;
  Analysis out_;
};

static Analysis analyze_loops(const FuncRows& rows, const EdgeMap& edges, const Addr& entry, const std::string& arch,
                              const BranchConds& conds, const Re* call_ops) {
  // The analyzer lives for this call only; the returned Analysis owns its loops and their texts.
  return LoopAnalyzer(rows, edges, entry, arch, conds, call_ops).run();
}

// ---------------------------------------------------------------- loops block

std::string reason_token(const std::string& reason) {
  // Searched from the top, and the first phrase contained in the reason wins, so the order matters
  // when a reason holds two. The phrases must follow the wording of the reasons: a reworded one
  // falls through to "other", as "trip count not derivable" does.
  static const std::pair<const char*, const char*> tokens[] = {
      {"recursive call", "recursion"},
      {"no exit test", "no-exit-test"},
      {"written inside the loop", "limit-varies-per-lap"},
      {"is computed, not constant", "limit-computed"},
      {"no definition of", "limit-is-parameter"},
      {"different constants", "limit-path-dependent"},
      {"more than", "limit-too-far-back"},
      {"limit is neither", "limit-not-immediate"},
      {"no register add/sub of", "step-not-in-register"},
      {"is updated", "step-path-dependent"},
      {"no single induction step", "no-induction-step"},
      {"is not constant on entry", "init-not-constant"},
      {"no constant initialiser", "init-not-visible"},
      {"no single preheader", "no-preheader"},
      {"that is a bit test, not a compare", "mask-is-a-bit-test"},
      {"the counter wraps", "counter-wraps"},
      {"not a countable range", "not-countable"},
      {"condition not recognised", "condition-unknown"},
      {"no instructions", "empty-guard"},
      {"does not run on every lap", "test-not-every-lap"},
  };
  for (const auto& [needle, token] : tokens)
    if (reason.find(needle) != std::string::npos) return token;
  return "other";
}

static std::string edge_list(const EdgeSet& edges) {
  std::vector<std::pair<Addr, Addr>> v(edges.begin(), edges.end());
  // Sorts by source address; edges with the same source keep the order of the set.
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& x, const auto& y) { return addr_key(x.first) < addr_key(y.first); });
  std::string s;
  for (size_t i = 0; i < v.size(); ++i)
    s += (i ? ", " : "") + std::string("bb_") + v[i].first + " -> bb_" + v[i].second;
  return s;
}

static std::vector<std::string> render_loops_block(const Analysis& an, const std::string& display_name) {
  std::vector<std::string> lines;
  // No lines at all, not even the closing blank one, for a function without loops or cycles.
  if (an.loops.empty() && an.irreducible.empty() && an.unreach.empty()) return lines;
  // The summary and the legend belong to loops. A function that has just irregular cycles gets the
  // "cycles:" lines alone.
  if (!an.loops.empty()) {
    size_t derived = 0;
    int depth = 0;
    for (const auto& L : an.loops) {
      if (L->trips) ++derived;
      depth = std::max(depth, L->depth);
    }
    lines.push_back("loops: " + std::to_string(an.loops.size()) + " (" + std::to_string(derived) +
                    " with a derived trip count; max nesting depth " + std::to_string(depth) + ")");
    lines.push_back("  iters = executions of a block per single call of " + display_name +
                    " (product of enclosing trip counts);");
    lines.push_back("  ? = not derivable from the code" + kDash +
                    "treat that block's cost as per-iteration, not per-call.");
    lines.push_back("  A block with no iters annotation is in no loop and runs once per call.");
  }
  for (const auto& L : an.loops) {
    std::string trips_text, tail;
    if (!L->trips) {
      trips_text = "trips ?";
      // Gives the short token first and the full sentence in brackets, as in "reason=no-exit-test
      // (no exit test inside the loop ...)".
      tail = L->reason.empty() ? "reason=other" : "reason=" + reason_token(L->reason) + " (" + L->reason + ")";
    } else if (L->provenance == "max") {
      trips_text = "trips <=" + int_str(*L->trips);
      tail = "(" + L->evidence + ")";
    } else {
      trips_text = "trips " + int_str(*L->trips) + " " + L->provenance;
      tail = "(" + L->evidence + ")";
    }
    // Padded to three characters so that L1 and L12 line up.
    std::string id = L->id;
    while (id.size() < 3) id += ' ';
    std::string latches;
    for (size_t i = 0; i < L->latches.size(); ++i) latches += (i ? "," : "") + std::string("bb_") + L->latches[i];
    std::string line = "  " + id + " " + (L->kind == "recursion" ? "recursion" : "loop") + "  header bb_" + L->header +
                       "  latch " + latches + "  depth " + std::to_string(L->depth);
    if (L->parent) line += "  in " + L->parent->id;
    line += "  blocks " + std::to_string(L->body.size());
    if (!L->source.empty()) line += "  source=" + L->source;
    line += "  " + trips_text + "  " + tail;
    lines.push_back(line);
  }
  if (!an.irreducible.empty())
    lines.push_back("cycles: " + std::to_string(an.irreducible.size()) +
                    " backward edge(s) that are not natural loops" + kDash + edge_list(an.irreducible) +
                    ". Multi-entry/irreducible: no trip count is derivable, and blocks on them can run more often "
                    "than iters says.");
  if (!an.unreach.empty())
    lines.push_back("cycles: " + std::to_string(an.unreach.size()) +
                    " backward edge(s) on blocks the entry cannot reach" + kDash + edge_list(an.unreach) +
                    ". The CFG is incomplete here (unresolved indirect or table dispatch), so dominance is undefined "
                    "and no loop or trip count can be claimed; those blocks may run any number of times.");
  // Separates this block from the first basic block of the function text.
  lines.push_back("");
  return lines;
}

// ---------------------------------------------------------------- function text

static const Re* call_ops(const std::string& arch) {
  // The space demanded after the mnemonic keeps the conditional branches blt, ble and bls from
  // passing as calls. A "blx lr" is excluded as well.
  static const Re cortexm("^(?:bl(?:eq|ne|cs|cc|hs|mi|pl|vs|vc|hi|ge|gt|al)?(?:\\.w)?\\s|blx\\s+(?!lr\\b))");
  static const Re aarch64("^(?:bl\\b|blr(?:aa|ab|aaz|abz)?\\b)");
  static const Re tricore("^(?:f?call[ai]?|jl[ai]?)\\b");
  if (arch == "cortexm") return &cortexm;
  if (arch == "aarch64") return &aarch64;
  if (arch == "tricore") return &tricore;
  // Without a pattern the caller finds no recursion, no unresolved call and no fall-through after
  // a call.
  return nullptr;
}

static std::string iters_annotation(const Addr& a, const Analysis& an) {
  // A block the analysis has no entry for counts as running exactly once.
  std::pair<std::optional<Int>, bool> v{static_cast<Int>(1), false};
  if (auto it = an.iters_of.find(a); it != an.iters_of.end()) v = it->second;
  if (!v.first) return "iters=?";
  return (v.second ? "iters<=" : "iters=") + int_str(*v.first);
}

// The rows in address order.
static FuncRows rows_in_address_order(const FuncRows& in) {
  // Sorts positions instead of rows, because the parallel vectors have to be rearranged in step.
  // The numeric address is compared, not its text: 9f0 comes before 1000, though as text it would
  // come after. Rows with equal addresses keep their input order.
  std::vector<size_t> order(in.from.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return in.from_int[a] < in.from_int[b]; });
  FuncRows rows;
  for (size_t i : order) {
    rows.from.push_back(in.from[i]);
    rows.to.push_back(in.to[i]);
    rows.asm_.push_back(in.asm_[i]);
    rows.succ.push_back(in.succ[i]);
    rows.src.push_back(in.src[i]);
    rows.from_int.push_back(in.from_int[i]);
  }
  return rows;
}

// The function's own control flow: the edges between its blocks, with a call into the
// block itself (an unresolved relocation) set apart and a call falling through to the
// next block.
struct FunctionGraph {
  std::vector<Addr> blocks;  // in address order
  Addr entry;
  EdgeMap edges;
  // Position of a block's entry in `edges`.
  std::unordered_map<Addr, size_t> edge_pos;
  // Blocks whose call target was their own start; block_annotations marks them as external calls.
  std::set<Addr> unresolved_calls;

  // Expects an address from `blocks`; the lookup adds an entry for an unknown one, which is also
  // why the method is not const.
  const std::vector<Addr>& succs(const Addr& a) { return edges[edge_pos[a]].second; }
};

// Takes rows already in address order. The lowest address becomes the entry, or an empty one if
// there are no rows. The first pass keeps the edges inside the function, the second adds the
// fall-through after calls.
static FunctionGraph function_graph(const FuncRows& rows, const std::string& func_key, const Re* ops) {
  const size_t n = rows.from.size();
  FunctionGraph g;
  std::set<Addr> block_addrs;
  for (size_t i = 0; i < n; ++i) {
    g.blocks.push_back(cell_text(rows.from[i]));
    block_addrs.insert(g.blocks.back());
  }
  g.entry = n ? g.blocks[0] : Addr();
  // A repeated address replaces the edges set before, so `edges` holds each block once.
  auto set_edges = [&](const Addr& a, std::vector<Addr> v) {
    auto it = g.edge_pos.find(a);
    if (it == g.edge_pos.end()) {
      g.edge_pos[a] = g.edges.size();
      g.edges.emplace_back(a, std::move(v));
    } else {
      g.edges[it->second].second = std::move(v);
    }
  };
  for (size_t i = 0; i < n; ++i) {
    const Addr& from = g.blocks[i];
    std::string last = strip(last_instr(cell_text(rows.asm_[i])));
    bool is_call = ops && ops->match(last).has_value();
    std::vector<Addr> intra;
    for (const auto& [func, addr] : parse_successors(rows.succ[i])) {
      // Targets in other functions, or addresses with no row here, are dropped. A block that just
      // jumps elsewhere ends up without successors and is shown as an exit.
      if (func != func_key || !block_addrs.count(addr)) continue;
      auto to_int = hex_int(addr);
      if (!to_int) continue;
      // Kept as an edge, this would look like a block that repeats itself and be reported as a
      // recursion. A call to another block of the function, such as its entry, does stay an edge
      // and shows real recursion.
      if (is_call && *to_int == rows.from_int[i]) {
        g.unresolved_calls.insert(from);
        continue;
      }
      intra.push_back(addr);
    }
    set_edges(from, std::move(intra));
  }
  // Runs when the first pass is complete, since only a call left without any edge gets one to the
  // next block. Without it the code after a call would seem unreachable. The last block has no
  // next one and stays without edges.
  if (ops) {
    for (size_t i = 0; i < n; ++i) {
      auto& e = g.edges[g.edge_pos[g.blocks[i]]].second;
      std::string last = strip(last_instr(cell_text(rows.asm_[i])));
      if (e.empty() && ops->match(last) && i + 1 < n) e = {g.blocks[i + 1]};
    }
  }
  return g;
}

// The parenthesised notes after a block's address range, or "".
static std::string block_annotations(const Addr& from, FunctionGraph& g, const Analysis& an,
                                     const std::unordered_map<Addr, const Loop*>& loop_by_header) {
  // Builds notes such as "  (entry, loop-header L1, trips=10, iters=10)", with the two leading
  // spaces included.
  std::vector<std::string> ann;
  if (from == g.entry) ann.push_back("entry");
  if (auto it = loop_by_header.find(from); it != loop_by_header.end()) {
    const Loop* own = it->second;
    if (own->kind == "recursion")
      ann.push_back("loop-header " + own->id + ", recursion");
    else if (!own->trips)
      ann.push_back("loop-header " + own->id + ", trips=?");
    else if (own->provenance == "max")
      ann.push_back("loop-header " + own->id + ", trips<=" + int_str(*own->trips));
    else
      ann.push_back("loop-header " + own->id + ", trips=" + int_str(*own->trips));
    if (own->parent) ann.push_back("in " + own->parent->id);
  } else if (auto in = an.innermost_of.find(from); in != an.innermost_of.end()) {
    ann.push_back("in " + in->second->id);
  }
  // Blocks outside loops get no iters note, as the legend of the loops block promises.
  if (an.innermost_of.count(from)) ann.push_back(iters_annotation(from, an));
  if (g.unresolved_calls.count(from)) ann.push_back("external-call (unresolved reloc)");
  if (g.succs(from).empty()) ann.push_back("exit");
  if (ann.empty()) return "";
  std::string ann_str = "  (";
  for (size_t k = 0; k < ann.size(); ++k) ann_str += (k ? ", " : "") + ann[k];
  return ann_str + ")";
}

// "  -> bb_<succ> (<condition>, <edge kind>), ..." for a block with successors.
static std::string successors_line(const Addr& from, const std::string& asm_text, const Cell& to,
                                   const std::vector<Addr>& block_edges, const BranchConds& conds, const Analysis& an,
                                   const std::unordered_map<Addr, const Loop*>& loop_by_header) {
  // Each successor carries its branch condition, if known, and then the edge kind, for example "
  // -> bb_20 (back-edge, loop L1), bb_40". Back edges among unreachable blocks that are no natural
  // loops get no kind here and appear in the "cycles:" line.
  std::string parts;
  for (const auto& [succ, label] : edge_conditions(asm_text, block_edges, to, conds)) {
    std::vector<std::string> q;
    if (label && !label->empty()) q.push_back(*label);
    if (an.back_edges.count({from, succ})) {
      auto t = loop_by_header.find(succ);
      q.push_back(t != loop_by_header.end() ? "back-edge, loop " + t->second->id : "back-edge, loop");
    } else if (an.irreducible.count({from, succ})) {
      q.push_back("backward-edge, irreducible");
    }
    std::string item = "bb_" + succ;
    if (!q.empty()) {
      item += " (";
      for (size_t k = 0; k < q.size(); ++k) item += (k ? ", " : "") + q[k];
      item += ")";
    }
    parts += (parts.empty() ? "" : ", ") + item;
  }
  return "  -> " + parts;
}

// Renders one function: heading, loops block, then each basic block with its notes, source,
// instructions and successors. The order of work is fixed: rows are sorted before the graph is
// built, and the graph is complete before the loops are analysed.
std::string format_function(const FuncRows& in, const std::string& func_key, const std::string& display_name,
                            const std::string& arch) {
  const Re* ops = call_ops(arch);
  const FuncRows rows = rows_in_address_order(in);
  FunctionGraph g = function_graph(rows, func_key, ops);
  const auto& conds = branch_conds(arch);
  Analysis an = analyze_loops(rows, g.edges, g.entry, arch, conds, ops);
  std::unordered_map<Addr, const Loop*> loop_by_header;
  // Points into `an`, which therefore has to live until the text is finished.
  for (const auto& L : an.loops) loop_by_header[L->header] = L.get();

  std::vector<std::string> lines{"function: " + display_name + " (entry: bb_" + g.entry + ")", ""};
  for (auto& l : render_loops_block(an, display_name)) lines.push_back(std::move(l));
  for (size_t i = 0; i < rows.from.size(); ++i) {
    // Works because g.blocks was filled from the sorted rows, so position i means the same block
    // in both.
    const Addr& from = g.blocks[i];
    const std::string asm_text = cell_text(rows.asm_[i]);
    lines.push_back("[" + display_name + "_" + from + "] " + from + "-" + cell_text(rows.to[i]) +
                    block_annotations(from, g, an, loop_by_header));
    std::string source = rows.src[i] ? *rows.src[i] : "";
    // Stripping serves the emptiness test alone; the line shows the cell's text as it is.
    if (!strip(source).empty()) lines.push_back("source: " + source);
    for (const auto& l : support::universal_lines(strip(asm_text), false)) {
      std::string s = strip(l);
      if (!s.empty()) lines.push_back("  " + s);
    }
    const auto& block_edges = g.succs(from);
    if (!block_edges.empty())
      lines.push_back(successors_line(from, asm_text, rows.to[i], block_edges, conds, an, loop_by_header));
    // The last such line is empty too, so the joined text ends in one newline.
    lines.push_back("");
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------- entry points

using namespace detail;

// The reference points into the table and is good until that column is replaced.
const std::vector<Cell>& BlocksTable::column(const std::string& name) const {
  auto it = columns.find(name);
  if (it == columns.end()) throw KeyError(name);
  return it->second;
}

// Replacing a column keeps its place in `order`. `rows` follows the column added last, so the
// columns of one table must have equal length.
void BlocksTable::add_column(const std::string& name, std::vector<Cell> cells) {
  if (!columns.count(name)) order.push_back(name);
  rows = cells.size();
  columns[name] = std::move(cells);
}

// An empty vector still gives the List kind, which df_to_cfg_text refuses; for every function use
// none().
FunctionsArg FunctionsArg::list(const std::vector<std::string>& names) {
  FunctionsArg f;
  f.kind = Kind::List;
  for (const auto& n : names) f.names.push_back({n, true, ""});
  return f;
}

const std::vector<std::string>& arch_names() {
  static const std::vector<std::string> names{"cortexm", "aarch64", "tricore"};
  return names;
}

// Checks the architecture, parses the addresses, picks the wanted rows, groups them by `s1.name`
// and joins the rendered functions. `work` is changed: it receives from_int.
std::string df_to_cfg_text(BlocksTable& work, const FunctionsArg& functions, const std::string& arch,
                           const std::string& arch_literal) {
  const auto& names = arch_names();
  if (!arch_literal.empty() || std::find(names.begin(), names.end(), arch) == names.end()) {
    std::string choices = "[";
    for (size_t i = 0; i < names.size(); ++i) choices += (i ? ", " : "") + quoted(names[i]);
    choices += "]";
    throw ValueError("Unknown arch " + (arch_literal.empty() ? quoted(arch) : arch_literal) +
                     ". Choose from: " + choices);
  }
  const auto& from_col = work.column("r.from_addr");
  std::vector<Int> from_int;
  from_int.reserve(from_col.size());
  // Parses the addresses of the whole table before any filtering, so one unreadable address fails
  // the call even if its function was not asked for.
  for (const auto& c : from_col) {
    auto v = hex_int(cell_text(c));
    if (!v) throw ValueError("invalid literal for int() with base 16: " + quoted(cell_text(c)));
    from_int.push_back(*v);
  }
  // Set before the function argument is checked, so a caller finds the addresses in the table even
  // when a later step throws.
  work.from_int = from_int;

  std::vector<std::string> out;
  if (functions.kind == FunctionsArg::Kind::Text)
    throw TypeError("functions must be a list of names, or None for every function");
  const size_t n = work.rows;
  std::vector<bool> keep(n, true);
  if (functions.kind == FunctionsArg::Kind::List) {
    std::vector<FunctionName> wanted;
    for (const auto& f : functions.names) {
      // Text names and other literals are compared apart, so the text "5" and the number 5 are two
      // requests. Dropping repeats avoids printing the same "not found" message twice.
      bool dup = std::any_of(wanted.begin(), wanted.end(), [&](const FunctionName& w) {
        return w.is_text == f.is_text && (f.is_text ? w.text == f.text : w.literal == f.literal);
      });
      if (!dup) wanted.push_back(f);
    }
    if (wanted.empty()) throw ValueError("functions=[] names no function; pass None to render every function");
    const auto& names_col = work.column("s1.name");
    const auto& long_col = work.column("s1.long_name");
    // Either the short or the long name of a function may be requested.
    std::set<std::string> known;
    for (size_t i = 0; i < n; ++i) {
      if (names_col[i]) known.insert(*names_col[i]);
      if (long_col[i]) known.insert(*long_col[i]);
    }
    std::set<std::string> wanted_text;
    for (const auto& w : wanted) {
      if (w.is_text) wanted_text.insert(w.text);
      if (!w.is_text || !known.count(w.text))
        out.push_back("Function " + (w.is_text ? quoted(w.text) : w.literal) +
                      " not found in binary, the function is either inlined or wrong symbol name was provided.");
    }
    for (size_t i = 0; i < n; ++i)
      keep[i] = (names_col[i] && wanted_text.count(*names_col[i])) || (long_col[i] && wanted_text.count(*long_col[i]));
  }
  // With no rows the remaining columns are not looked up, so their absence raises nothing here.
  if (n > 0) {
    const auto& names_col = work.column("s1.name");
    std::vector<std::string> group_order;
    std::unordered_map<std::string, std::vector<size_t>> groups;
    for (size_t i = 0; i < n; ++i) {
      // A row without a short name belongs to no group and is not rendered, even when its long
      // name was requested.
      if (!keep[i] || !names_col[i]) continue;
      auto [it, fresh] = groups.try_emplace(*names_col[i]);
      // Remembers the first appearance, since the map has no order; functions come out in table
      // order.
      if (fresh) group_order.push_back(*names_col[i]);
      it->second.push_back(i);
    }
    // The other columns are needed only if something is rendered, so a filter that matches nothing
    // does not fail on their absence.
    if (!group_order.empty()) {
      const auto& long_col = work.column("s1.long_name");
      const auto& to_col = work.column("r.to_addr");
      const auto& asm_col = work.column("r.asm");
      const auto& succ_col = work.column("db.block_ids");
      const auto& src_col = work.column("r.src_location");
      for (const auto& key : group_order) {
        const auto& idx = groups[key];
        FuncRows rows;
        for (size_t i : idx) {
          rows.from.push_back(from_col[i]);
          rows.to.push_back(to_col[i]);
          rows.asm_.push_back(asm_col[i]);
          rows.succ.push_back(succ_col[i]);
          rows.src.push_back(src_col[i]);
          rows.from_int.push_back(from_int[i]);
        }
        // The key is escaped for the comparison with function names in the successor cells. The
        // heading shows the long name of the group's first row.
        out.push_back(format_function(rows, support::escape_cell_name(key), cell_text(long_col[idx[0]]), arch));
      }
    }
  }
  const std::string rule = "\n" + std::string(60, '-') + "\n\n";
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) text += (i ? rule : "") + out[i];
  return text;
}

BlocksTable read_blocks_csv(const std::string& path) {
  try {
    // Checks the file up front so that a path that does not exist becomes a FileNotFoundError,
    // while other causes pass through unchanged.
    support::require_input(path);
  } catch (const support::InputOpenError& e) {
    if (e.err == ENOENT) throw FileNotFoundError(e.what());
    throw;  // a directory, no read permission, ...: its own cause
  }
  // The core writes the blocks file gzip-compressed on request; read either form.
  support::InputFile in(path);
  support::csv::Reader reader(in, path);
  std::vector<std::vector<std::string>> rows;
  for (std::vector<std::string> row; reader.read_row(row);) rows.push_back(row);
  BlocksTable t;
  // A file without a header gives a table without columns; rendering it then fails with a KeyError
  // for the address column.
  if (rows.empty()) return t;
  const auto& header = rows[0];
  std::vector<std::vector<Cell>> cols(header.size());
  for (size_t r = 1; r < rows.size(); ++r) {
    if (rows[r].empty()) continue;  // a blank line is no row
    // The header sets the width. A short row is filled up with missing cells, surplus cells are
    // ignored, and an empty field counts as missing.
    for (size_t c = 0; c < header.size(); ++c) {
      if (c < rows[r].size() && !rows[r][c].empty())
        cols[c].push_back(rows[r][c]);
      else
        cols[c].push_back(std::nullopt);
    }
  }
  // If the header repeats a name, the later column replaces the earlier one.
  for (size_t c = 0; c < header.size(); ++c) t.add_column(header[c], std::move(cols[c]));
  return t;
}

// No value, an empty string, or one with nothing but commas and blanks renders every function. "a,
// b" asks for a and b. The architecture is checked after the file has been read.
std::string function_blocks_to_cfg(const std::string& blocks_path, const std::optional<std::string>& functions,
                                   const std::string& architecture) {
  BlocksTable work = read_blocks_csv(blocks_path);
  std::vector<std::string> pieces;
  if (functions && !functions->empty()) {
    size_t start = 0;
    while (true) {
      size_t comma = functions->find(',', start);
      std::string piece =
          strip(functions->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) pieces.push_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return df_to_cfg_text(work, pieces.empty() ? FunctionsArg::none() : FunctionsArg::list(pieces), architecture);
}

}  // namespace pellam::trevand
