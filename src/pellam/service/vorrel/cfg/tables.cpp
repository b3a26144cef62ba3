// Jump tables and computed gotos: the window before a table branch, the table's base and
// bound, its entries.
#include <algorithm>
#include <array>

#include "pellam/service/vorrel/cfg/engine.h"

namespace pellam::cfg::recovery {

Table& Engine::table_at(uint64_t addr, const Explored& e) {
  auto it = tables_.find(addr);
  if (it != tables_.end()) return it->second;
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

// A register that the window reads but never sets: its value where the paths that reached the
// window last set it (a base hoisted out of a loop or into a dominating block).
// A value the function keeps in a stack slot ([sp, #disp], loaded at `from`): the register
// stored there last on the paths that reached it, with sp unchanged since.
template <class Look>
std::optional<uint64_t> Engine::walk_back(uint64_t from, int64_t what, const Explored& e, Look&& look) {
  // Every branch found so far that reached a block start, by the start.
  const auto sorted = reached_from_sorted(e);
  const std::vector<std::pair<uint64_t, uint64_t>>& from_of = *sorted;
  const uint64_t start = e.leaders.empty() ? 0 : e.leaders.front();
  // (instruction, what holds the value before it)
  StateSet seen;
  seen.insert({from, what});
  // A few registers' worth of the function's instructions: an interpreter's base reaches its
  // dispatch around the whole loop (lua's, through every path back to the loop's head).
  const size_t limit = std::max<size_t>(4096, 4 * (e.live ? e.live->size() : e.n_insns));
  std::vector<std::pair<uint64_t, int64_t>> todo{{from, what}};
  std::optional<uint64_t> value;
  auto reach = [&](uint64_t p, int64_t w) {
    const BackStep s = look(p, w);
    if (s.kind == BackStep::Unknown || (s.kind == BackStep::Value && value && *value != s.value)) return false;
    if (s.kind == BackStep::Value) {
      value = s.value;
      return true;
    }
    if (s.kind == BackStep::Follow) w = s.what;
    // A loop back adds no value of its own.
    if (seen.insert({p, w})) todo.emplace_back(p, w);
    return seen.size() <= limit;
  };
  while (!todo.empty()) {
    const auto [x, w] = todo.back();
    todo.pop_back();
    if (x == start) return std::nullopt;  // the value comes from the caller
    bool any = false;
    if (std::optional<uint64_t> p = previous_in(x, e)) {
      const Flow f = dec_.get(*p).flow;
      if (f == Flow::Normal || f == Flow::CondJump) {
        any = true;
        if (!reach(*p, w)) return std::nullopt;
      }
    }
    for (auto it = std::lower_bound(from_of.begin(), from_of.end(), std::make_pair(x, uint64_t{0}));
         it != from_of.end() && it->first == x; ++it) {
      if (it->second == 0) return std::nullopt;  // entered from outside (a landing pad)
      any = true;
      if (!reach(it->second, w)) return std::nullopt;
    }
    if (!any) return std::nullopt;  // no way in is known
  }
  return value;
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

template <class Look>
std::optional<uint64_t> Engine::a64_walk_back(uint64_t from, const Explored& e, Look&& look) {
  return walk_back(from, 0, e, [&](uint64_t x, int64_t) {
    auto b = dec_.bytes(x, 4);
    if (b.size() != 4) return BackStep{BackStep::Unknown};
    return BackStep::answer(look(x, le32(b.data())));
  });
}

std::optional<uint64_t> Engine::a64_spilled(int64_t disp, uint64_t from, const Explored& e) {
  using Answer = std::optional<std::optional<uint64_t>>;
  return a64_walk_back(from, e, [&](uint64_t x, uint32_t w) -> Answer {
    if (((w >> 5) & 0x1f) != 31 && (w & 0x1f) != 31) return {};  // neither sp as base nor written
    const cs_insn* in = dec_.detailed(x);
    if (!in) return {};
    const cs_arm64& m = in->detail->arm64;
    for (int i = 0; i < m.op_count; ++i) {
      const cs_arm64_op& op = m.operands[i];
      if (op.type == ARM64_OP_REG && op.reg == ARM64_REG_SP && (op.access & CS_AC_WRITE)) return Answer{std::nullopt};
      if (op.type == ARM64_OP_MEM && op.mem.base == ARM64_REG_SP && m.writeback) return Answer{std::nullopt};
    }
    // str rS, [sp, #d], or stp rA, rB, [sp, #d] that stores rB a register's width above.
    const bool pair = in->id == ARM64_INS_STP;
    const int mem = pair ? 2 : 1;
    if ((in->id != ARM64_INS_STR && !pair) || m.op_count != mem + 1 || m.operands[mem].type != ARM64_OP_MEM ||
        m.operands[mem].mem.base != ARM64_REG_SP || m.operands[mem].mem.index != ARM64_REG_INVALID)
      return {};
    const unsigned r0 = m.operands[0].reg;
    const int64_t width = (r0 >= ARM64_REG_W0 && r0 <= ARM64_REG_W30) ? 4 : 8;
    int src = -1;
    if (m.operands[mem].mem.disp == disp)
      src = a64_reg(m.operands[0].reg);
    else if (pair && m.operands[mem].mem.disp + width == disp)
      src = a64_reg(m.operands[1].reg);
    else
      return {};
    if (src < 0) return Answer{std::nullopt};
    return Answer{a64_hoisted(src, x, e)};
  });
}

uint32_t Engine::a64_written(uint64_t x) {
  auto [it, fresh] = a64_written_.try_emplace(x, 0);
  if (fresh) {
    if (const cs_insn* in = dec_.detailed(x))
      for (int r = 0; r <= 30; ++r)
        if (a64_writes(in, r)) it->second |= uint32_t{1} << r;
  }
  return it->second;
}

std::optional<uint64_t> Engine::a64_hoisted(int reg, uint64_t from, const Explored& e) {
  // what: the register that holds the value before the instruction the walk reached.
  return walk_back(from, reg, e, [&](uint64_t x, int64_t what) -> BackStep {
    auto b = dec_.bytes(x, 4);
    if (b.size() != 4) return {BackStep::Unknown};
    const uint32_t w = le32(b.data());
    const int at = int(what);
    const Flow f = dec_.get(x).flow;
    if ((f == Flow::Call || f == Flow::IndirectCall) && !a64::kept_across_calls(at)) return {BackStep::Unknown};
    const auto r = unsigned(at);
    if ((w & 0x1f) != r && ((w >> 5) & 0x1f) != r && ((w >> 10) & 0x1f) != r) return {};
    if (!(a64_written(x) >> at & 1)) return {};
    // The writer's value from the straight code that leads to it.
    std::array<uint64_t, 6> seq{x};
    size_t n = 1;
    for (uint64_t a = x; n < seq.size();) {
      auto q = previous_in(a, e);
      if (!q || dec_.get(*q).flow != Flow::Normal) break;
      seq[n++] = *q;
      a = *q;
    }
    // The value depends only on the words of that straight run, which its last address, its
    // length and the register name: the walks of a function's tables meet the same writers.
    const uint64_t key = x << 8 | uint64_t(at) << 3 | n;
    auto known = a64_writer_values_.find(key);
    if (known == a64_writer_values_.end()) {
      std::vector<Held>& held = hoisted_insns_;
      held.clear();
      held.reserve(8);
      std::vector<const cs_insn*> win;
      for (size_t i = n; i-- > 0;)
        if (const cs_insn* d = dec_.detailed(seq[i])) win.push_back(hold(held, d));
      std::unordered_map<int, A64Value> regs;
      a64_eval(win, regs, nullptr, nullptr);
      auto it = regs.find(at);
      std::optional<uint64_t> value;
      if (it != regs.end() && it->second.k == A64Value::Const) value = it->second.c;
      known = a64_writer_values_.emplace(key, value).first;
    }
    if (known->second) return {BackStep::Value, *known->second};
    // A copy of another register (mov xD, xS) holds what that one held: clang moves the
    // dispatch's base to another register and back around the code between.
    const uint32_t src = (w >> 16) & 0x1f;
    if ((w & 0xffe0ffe0) == 0xaa0003e0 && src != 31) return {BackStep::Follow, 0, int64_t(src)};
    return {BackStep::Unknown};
  });
}

// Follows adrp/adr/add/mov/ldr through the window. `unknown` gives the value of a register
// that the window reads before setting it (none: unknown).
void Engine::a64_eval(const std::vector<const cs_insn*>& win, std::unordered_map<int, A64Value>& regs,
                      const std::function<std::optional<uint64_t>(int)>* unknown, std::unordered_set<int>* indexed,
                      const std::function<std::optional<uint64_t>(int64_t, uint64_t)>* spill) {
  std::unordered_set<int> set;  // registers the window wrote
  auto get = [&](int r) -> const A64Value* {
    if (r < 0) return nullptr;
    if (auto it = regs.find(r); it != regs.end()) return &it->second;
    if (!unknown || set.count(r)) return nullptr;
    set.insert(r);
    if (auto c = (*unknown)(r)) return &(regs[r] = A64Value{A64Value::Const, *c});
    return nullptr;
  };
  for (const cs_insn* x : win) {
    const cs_arm64& m = x->detail->arm64;
    if (const std::optional<Flow> f = a64::flow_from_bits(le32(reinterpret_cast<const char*>(x->bytes)));
        f == Flow::Call || f == Flow::IndirectCall) {
      // What the callee may change is unknown after it, also before the window.
      for (int r = 0; r <= 30; ++r) {
        if (a64::kept_across_calls(r)) continue;
        regs.erase(r);
        set.insert(r);
      }
      continue;
    }
    if (m.op_count == 0 || m.operands[0].type != ARM64_OP_REG) continue;
    int rd = a64_reg(m.operands[0].reg);
    if (rd < 0) continue;
    std::optional<A64Value> out;
    switch (x->id) {
      case ARM64_INS_ADRP:
      case ARM64_INS_ADR:
        if (m.op_count == 2 && m.operands[1].type == ARM64_OP_IMM)
          out = A64Value{A64Value::Const, uint64_t(m.operands[1].imm)};
        break;
      case ARM64_INS_MOV:
        if (m.op_count == 2 && m.operands[1].type == ARM64_OP_REG) {
          if (const A64Value* v = get(a64_reg(m.operands[1].reg))) out = *v;
        }
        break;
      case ARM64_INS_ADD:
        if (m.op_count == 3 && m.operands[1].type == ARM64_OP_REG) {
          const A64Value* rn = get(a64_reg(m.operands[1].reg));
          if (!rn) break;
          if (m.operands[2].type == ARM64_OP_IMM) {
            if (rn->k == A64Value::Const)
              out = A64Value{A64Value::Const, rn->c + uint64_t(m.operands[2].imm << m.operands[2].shift.value)};
          } else if (m.operands[2].type == ARM64_OP_REG) {
            const A64Value* rm = get(a64_reg(m.operands[2].reg));
            if (!rm) break;
            A64Value base = *rn, idx = *rm;
            if (base.k == A64Value::Entry && idx.k == A64Value::Const) std::swap(base, idx);
            if (base.k == A64Value::Const && idx.k == A64Value::Entry && !idx.has_add) {
              idx.has_add = true;
              idx.add = base.c;
              idx.shift = m.operands[2].shift.value;
              a64_extend(m.operands[2], idx);
              out = idx;
            }
          }
        }
        break;
      case ARM64_INS_LDR:
      case ARM64_INS_LDRB:
      case ARM64_INS_LDRH:
      case ARM64_INS_LDRSB:
      case ARM64_INS_LDRSH:
      case ARM64_INS_LDRSW:
        if (x->id == ARM64_INS_LDR && spill && m.op_count == 2 && m.operands[1].type == ARM64_OP_MEM &&
            m.operands[1].mem.base == ARM64_REG_SP && m.operands[1].mem.index == ARM64_REG_INVALID && !m.writeback) {
          if (auto c = (*spill)(m.operands[1].mem.disp, x->address)) out = A64Value{A64Value::Const, *c};
        } else if (m.op_count == 2 && m.operands[1].type == ARM64_OP_MEM &&
                   m.operands[1].mem.index != ARM64_REG_INVALID) {
          const A64Value* rb = get(a64_reg(m.operands[1].mem.base));
          if (!rb || rb->k != A64Value::Const) break;
          A64Value v{A64Value::Entry, rb->c};
          v.index = a64_reg(m.operands[1].mem.index);
          v.at = x->address;
          v.scaled = a64::scaled_index(*x);
          const unsigned r0 = m.operands[0].reg;
          const bool wide = !(r0 >= ARM64_REG_W0 && r0 <= ARM64_REG_W30);
          switch (x->id) {
            case ARM64_INS_LDRB:
              v.esize = 1;
              break;
            case ARM64_INS_LDRH:
              v.esize = 2;
              break;
            case ARM64_INS_LDRSB:
              v.esize = 1, v.sign = true;
              break;
            case ARM64_INS_LDRSH:
              v.esize = 2, v.sign = true;
              break;
            case ARM64_INS_LDRSW:
              v.esize = 4, v.sign = true;
              break;
            default:
              v.esize = wide ? 8 : 4;
          }
          out = v;
        }
        break;
      default:
        break;
    }
    for (int i = 0; i < m.op_count; ++i) {
      const cs_arm64_op& op = m.operands[i];
      if (op.type == ARM64_OP_REG && (op.access & CS_AC_WRITE)) set.insert(a64_reg(op.reg));
    }
    set.insert(rd);
    if (indexed) {
      const bool idx_load = m.op_count == 2 && m.operands[1].type == ARM64_OP_MEM &&
                            m.operands[1].mem.index != ARM64_REG_INVALID &&
                            (x->id == ARM64_INS_LDR || x->id == ARM64_INS_LDRB || x->id == ARM64_INS_LDRH ||
                             x->id == ARM64_INS_LDRSB || x->id == ARM64_INS_LDRSH || x->id == ARM64_INS_LDRSW) &&
                            a64::scaled_index(*x);
      const bool idx_add = x->id == ARM64_INS_ADD && m.op_count == 3 && m.operands[2].type == ARM64_OP_REG &&
                           (indexed->count(a64_reg(m.operands[1].reg)) || indexed->count(a64_reg(m.operands[2].reg)));
      if (idx_load || idx_add)
        indexed->insert(rd);
      else
        indexed->erase(rd);
    }
    if (out)
      regs[rd] = *out;
    else if (a64_writes(x, rd))
      regs.erase(rd);
  }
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

// The instruction that last set `reg` on the path that reached `from` (Thumb), within `steps`.
const cs_insn* Engine::thumb_writer(int reg, uint64_t from, const Explored& e, int steps) {
  std::unordered_set<uint64_t> seen;
  for (uint64_t x = from; steps-- > 0;) {
    auto p = step_back(x, e);
    if (!p || !seen.insert(*p).second) return nullptr;
    x = *p;
    const cs_insn* in = dec_.detailed(x);
    if (!in) return nullptr;
    const cs_arm& m = in->detail->arm;
    for (int i = 0; i < m.op_count; ++i)
      if (m.operands[i].type == ARM_OP_REG && int(m.operands[i].reg) == reg && (m.operands[i].access & CS_AC_WRITE))
        return in;
  }
  return nullptr;
}

// bx rX or mov pc, rX after ldr rX, [rT, rI, lsl #2] (and maybe orr rX, rX, #1) with rT loaded
// from a literal or set by movw/movt.
void Engine::thumb_label_table(uint64_t addr, const cs_insn& br, const Explored& e, Table& t) {
  const int jump_reg = thumb::jump_register(br);
  if (jump_reg < 0) return;
  int reg = int(ARM_REG_R0) + jump_reg;
  if (jump_reg == 13) reg = ARM_REG_SP;
  if (jump_reg == 14) reg = ARM_REG_LR;
  uint64_t at = addr;
  bool forced = false;  // orr rX, rX, #1 makes the entries Thumb addresses
  const cs_insn* w = thumb_writer(reg, at, e, 16);
  if (w && w->id == ARM_INS_ORR && w->detail->arm.op_count == 3 && w->detail->arm.operands[2].type == ARM_OP_IMM &&
      w->detail->arm.operands[2].imm == 1 && int(w->detail->arm.operands[1].reg) == reg) {
    forced = true;
    at = w->address;
    w = thumb_writer(reg, at, e, 16);
  }
  // bx interworks: the entries carry the Thumb bit unless the orr sets it; mov pc takes them
  // as they are (clang's labels have none).
  if (br.id != ARM_INS_BX) forced = true;
  if (!w || w->id != ARM_INS_LDR) return;
  const cs_arm& lm = w->detail->arm;
  if (lm.op_count != 2 || lm.operands[1].type != ARM_OP_MEM || lm.operands[1].mem.index == ARM_REG_INVALID ||
      lm.operands[1].shift.type != ARM_SFT_LSL || lm.operands[1].shift.value != 2 ||
      lm.operands[1].mem.base == ARM_REG_PC)
    return;
  t.site = true;
  t.why = "the table's base is not known";
  if (std::optional<uint64_t> base = thumb_value(int(lm.operands[1].mem.base), w->address, e, 0))
    label_table(*base, 4, !forced, e, t);
}

// The value that register `reg` holds before the instruction at `from` on every way that
// reaches it: set by movw (and movt) or a literal, through copies to other registers and stack
// slots. The base of an interpreter's dispatch that clang sets once before the loop and keeps
// across every label, in a register, a copy of it or a spill.
std::optional<uint64_t> Engine::thumb_value(int reg, uint64_t from, const Explored& e, int depth) {
  if (depth > 4) return std::nullopt;
  // what: a register (capstone's number), or -1 - disp for the word at [sp, #disp].
  return walk_back(from, reg, e, [&](uint64_t x, int64_t what) -> BackStep {
    // Most instructions leave the value alone: told without decoding them again.
    const ThumbEffect& fx = thumb_effect(x);
    if (!fx.decoded) return {BackStep::Unknown};
    if (what < 0) {
      if (fx.moves_sp) return {BackStep::Unknown};
      if (!fx.stores_slot) return {};
    } else {
      // A call leaves the argument registers, ip and lr as the callee left them.
      if (fx.call && ((what >= ARM_REG_R0 && what <= ARM_REG_R3) || what == ARM_REG_R12 || what == ARM_REG_LR))
        return {BackStep::Unknown};
      if (what >= ARM_REG_ENDING || !fx.written[size_t(what)]) return {};
    }
    // Only a store into the frame or a writer of the register is left: what it sets.
    const cs_insn* in = dec_.detailed(x);
    if (!in) return {BackStep::Unknown};
    const cs_arm& m = in->detail->arm;
    // A write that an IT block makes conditional leaves the old value on the other side.
    const bool cond = m.cc != ARM_CC_AL && m.cc != ARM_CC_INVALID;
    if (what < 0) {
      const int64_t disp = -1 - what;
      const cs_arm_op* slot = nullptr;
      for (int i = 0; i < m.op_count; ++i)
        if (m.operands[i].type == ARM_OP_MEM && m.operands[i].mem.base == ARM_REG_SP) slot = &m.operands[i];
      int64_t size = 0;
      if (in->id == ARM_INS_STR) size = 4;
      if (in->id == ARM_INS_STRD) size = 8;
      if (in->id == ARM_INS_STRH) size = 2;
      if (in->id == ARM_INS_STRB) size = 1;
      // A store of unknown extent into the frame, or one that may not happen.
      if (!size || slot->mem.index != ARM_REG_INVALID || cond) return {BackStep::Unknown};
      const int64_t d = slot->mem.disp;
      if (d + size <= disp || disp + 4 <= d) return {};
      if (in->id == ARM_INS_STR && d == disp) return {BackStep::Follow, 0, int64_t(m.operands[0].reg)};
      if (in->id == ARM_INS_STRD && (d == disp || d + 4 == disp))
        return {BackStep::Follow, 0, int64_t(m.operands[d == disp ? 0 : 1].reg)};
      return {BackStep::Unknown};
    }
    if (cond || m.op_count != 2 || m.writeback) return {BackStep::Unknown};
    const cs_arm_op& src = m.operands[1];
    const bool plain = src.shift.type == ARM_SFT_INVALID || src.shift.value == 0;
    switch (in->id) {
      case ARM_INS_MOVW:  // capstone names movw "mov"
      case ARM_INS_MOV:
        if (src.type == ARM_OP_IMM) return {BackStep::Value, uint64_t(uint32_t(src.imm))};
        if (src.type == ARM_OP_REG && plain && src.reg != ARM_REG_PC && src.reg != ARM_REG_SP)
          return {BackStep::Follow, 0, int64_t(src.reg)};
        return {BackStep::Unknown};
      case ARM_INS_MOVT: {
        if (src.type != ARM_OP_IMM) return {BackStep::Unknown};
        const uint64_t hi = uint64_t(src.imm) & 0xffff;  // before the next decode overwrites it
        const std::optional<uint64_t> lo = thumb_value(int(what), x, e, depth + 1);
        if (!lo) return {BackStep::Unknown};
        return {BackStep::Value, hi << 16 | (*lo & 0xffff)};
      }
      case ARM_INS_LDR: {
        if (src.type != ARM_OP_MEM || src.mem.index != ARM_REG_INVALID) return {BackStep::Unknown};
        if (src.mem.base == ARM_REG_SP && src.mem.disp >= 0) return {BackStep::Follow, 0, -1 - int64_t(src.mem.disp)};
        const DInsn d = dec_.get(x);
        auto lit = d.literal_size == 4 ? img_.bytes(d.target, 4) : std::string_view{};
        if (lit.empty()) return {BackStep::Unknown};
        return {BackStep::Value, read_le(lit)};
      }
      default:
        return {BackStep::Unknown};
    }
  });
}

const Engine::ThumbEffect& Engine::thumb_effect(uint64_t x) {
  auto [it, fresh] = thumb_effects_.try_emplace(x);
  ThumbEffect& fx = it->second;
  if (!fresh) return fx;
  const cs_insn* in = dec_.detailed(x);
  if (!in) return fx;
  fx.decoded = true;
  const cs_arm& m = in->detail->arm;
  const cs_arm_op* slot = nullptr;
  for (int i = 0; i < m.op_count; ++i) {
    const cs_arm_op& op = m.operands[i];
    if (op.type == ARM_OP_REG && (op.access & CS_AC_WRITE) && op.reg < ARM_REG_ENDING) fx.written.set(op.reg);
    if (op.type == ARM_OP_MEM && m.writeback && op.mem.base < ARM_REG_ENDING) fx.written.set(op.mem.base);
    if (op.type == ARM_OP_REG && op.reg == ARM_REG_SP && (op.access & CS_AC_WRITE)) fx.moves_sp = true;
    if (op.type == ARM_OP_MEM && op.mem.base == ARM_REG_SP) slot = &op;
  }
  // push, pop, vpush and vpop move sp without naming it.
  fx.moves_sp |= slot && m.writeback;
  for (uint8_t i = 0; i < in->detail->regs_write_count; ++i) fx.moves_sp |= in->detail->regs_write[i] == ARM_REG_SP;
  fx.moves_sp |= in->id == ARM_INS_PUSH || in->id == ARM_INS_POP || in->id == ARM_INS_VPUSH || in->id == ARM_INS_VPOP;
  fx.stores_slot = slot && (slot->access & CS_AC_WRITE);
  fx.call = in->id == ARM_INS_BL || in->id == ARM_INS_BLX;
  return fx;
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
    std::optional<uint64_t> p = step_back(a, e);
    if (!p) break;
    if (in_window(*p)) break;
    back.push_back(*p);
    a = *p;
  }
}

// The window as far back as the code runs straight into the branch: every instruction only
// falls into the next (no other way in is known), so every path to the branch passes it all
// and a check found there holds, however far back (a long run of loads between the check and
// the table's load). Whether it reaches further than the usual window.
bool Engine::straight_table_window(uint64_t addr, const Explored& e) {
  const auto sorted = reached_from_sorted(e);
  const std::vector<std::pair<uint64_t, uint64_t>>& from_of = *sorted;
  std::vector<uint64_t> back;
  for (uint64_t a = addr; back.size() < 1024;) {
    const std::optional<uint64_t> p = previous_in(a, e);
    if (!p) break;
    const Flow f = dec_.get(*p).flow;
    if (f != Flow::Normal && f != Flow::CondJump) break;
    auto it = std::lower_bound(from_of.begin(), from_of.end(), std::make_pair(a, uint64_t{0}));
    for (; it != from_of.end() && it->first == a && it->second == *p; ++it) {
    }
    if (it != from_of.end() && it->first == a) break;  // a branch comes in here too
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

// The Thumb branch: tbb/tbh read a table right behind them; ldr pc reads one at pc or at an
// address that an adr in the window set. Gives the entry size (0: no table of known layout,
// t then holds the answer) and the register holding the table address (-1: pc).
unsigned Engine::thumb_table_form(uint64_t addr, const Explored& e, int& base_reg, int& index_reg, Table& t) {
  const cs_insn* br = dec_.detailed(addr);
  if (!br) return 0;
  const cs_arm& m = br->detail->arm;
  if (m.op_count >= 1 && m.operands[m.op_count - 1].type == ARM_OP_MEM)
    index_reg = thumb::reg_number(m.operands[m.op_count - 1].mem.index);
  // clang -Oz may set the table's address in a register (add rB, pc, #n) past a nop that
  // aligns it, instead of reading it at the pc.
  if ((br->id == ARM_INS_TBB || br->id == ARM_INS_TBH) && m.op_count >= 1 &&
      m.operands[m.op_count - 1].type == ARM_OP_MEM && m.operands[m.op_count - 1].mem.base != ARM_REG_PC)
    base_reg = int(m.operands[m.op_count - 1].mem.base);
  if (br->id == ARM_INS_TBB) return 1;
  if (br->id == ARM_INS_TBH) return 2;
  if (br->id == ARM_INS_LDR && m.op_count == 2 && m.operands[1].type == ARM_OP_MEM &&
      m.operands[1].mem.index != ARM_REG_INVALID && m.operands[1].shift.type == ARM_SFT_LSL &&
      m.operands[1].shift.value == 2) {
    if (m.operands[1].mem.base != ARM_REG_PC) base_reg = int(m.operands[1].mem.base);
    return 4;
  }
  if (thumb::jump_register(*br) >= 0) {
    const Held b = {*br, *br->detail};
    Held copy = b;
    copy.insn.detail = &copy.detail;
    thumb_label_table(addr, copy.insn, e, t);
    return 0;
  }
  t.site = br->id == ARM_INS_ADD;  // add pc, rX: a table of branches, its layout unknown
  t.why = "the table's layout is not known";
  return 0;
}

// The table address that the last write to `reg` in the window gives; it must be adr
// (add rB, pc, #n).
std::optional<uint64_t> Engine::thumb_adr_base(int reg) const {
  std::optional<uint64_t> set;
  for (const cs_insn* x : window_) {
    const cs_arm& m = x->detail->arm;
    if (m.op_count < 1 || m.operands[0].type != ARM_OP_REG || int(m.operands[0].reg) != reg ||
        !(m.operands[0].access & CS_AC_WRITE))
      continue;
    set.reset();
    const bool adr = x->id == ARM_INS_ADR && m.op_count == 2 && m.operands[1].type == ARM_OP_IMM;
    const bool add_pc = (x->id == ARM_INS_ADD || x->id == ARM_INS_ADDW) && m.op_count == 3 &&
                        m.operands[1].type == ARM_OP_REG && m.operands[1].reg == ARM_REG_PC &&
                        m.operands[2].type == ARM_OP_IMM;
    if (adr || add_pc) set = ((x->address + 4) & ~uint64_t{3}) + uint64_t(int64_t(m.operands[adr ? 1 : 2].imm));
  }
  return set;
}

// Entries of an inline table whose index nothing bounds (clang leaves the check out where the
// default cannot be reached): the table's own extent, the data run its mapping symbols mark,
// else up to the lowest target (the code after it), and never past the next function.
unsigned Engine::inline_table_extent(uint64_t addr, uint64_t base, unsigned esize, const Explored& e) {
  uint64_t limit = e.fence;
  const auto run = std::find_if(img_.data_regions().begin(), img_.data_regions().end(),
                                [&](const Region& r) { return r.start <= base && base < r.end; });
  const bool marked = run != img_.data_regions().end();
  if (marked) limit = std::min(limit, run->end);
  unsigned n = 0;
  for (uint64_t at = base; at + esize <= limit && n < opt_.max_table_entries; at += esize, ++n) {
    auto b = img_.bytes(at, esize);
    if (b.empty()) break;
    const uint64_t v = read_le(b);
    const uint64_t target = esize == 4 ? (v & ~uint64_t{1}) : addr + 4 + (v << 1);
    if (target < at + esize) break;  // the fill that aligns the code behind the table
    if (!marked && target < e.fence) limit = std::min(limit, target);
  }
  return n;
}

// Entries of a table away from the code whose index nothing bounds (clang leaves the check
// out where the default cannot be reached): up to the next address that the code names, the
// next table or constant, which begins where the table ends (0: none known).
unsigned Engine::a64_table_extent(uint64_t base, unsigned esize) {
  if (!a64_data_refs_) {
    std::vector<uint64_t> refs;
    for (const Region& r : img_.code_regions())
      a64::data_references(img_.bytes(r.start, r.end - r.start), r.start, refs);
    std::sort(refs.begin(), refs.end());
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
    a64_data_refs_ = std::move(refs);
  }
  // Only a table the code names itself: its neighbours are named alike. One reached by an
  // offset from another name (glibc's printf steps through tables off one base) has
  // neighbours that nothing names, and no end here.
  const auto next = std::upper_bound(a64_data_refs_->begin(), a64_data_refs_->end(), base);
  if (next == a64_data_refs_->begin() || *std::prev(next) != base || next == a64_data_refs_->end()) return 0;
  const uint64_t n = (*next - base) / esize;
  // Data up to there, in one mapped run: never across code or into another segment.
  const bool over_code = std::any_of(img_.code_regions().begin(), img_.code_regions().end(),
                                     [&](const Region& r) { return r.start < *next && base < r.end; });
  if (n > opt_.max_table_entries || over_code || img_.bytes_run(base, *next - base).size() != *next - base) return 0;
  return unsigned(n);
}

Table Engine::resolve_thumb_table(uint64_t addr, const Explored& e) {
  Table t;
  int thumb_base = -1, index = -1;
  const unsigned esize = thumb_table_form(addr, e, thumb_base, index, t);
  if (esize == 0) return t;
  t.site = true;
  decode_table_window();
  std::optional<uint64_t> bound = index_bound(thumb::index_steps(window_, addr), index);
  uint64_t base = esize == 4 ? (addr + 4) & ~uint64_t{3} : addr + 4;
  if (thumb_base >= 0) {
    const std::optional<uint64_t> set = thumb_adr_base(thumb_base);
    if (!set) {
      t.why = "no table base";
      return t;
    }
    base = *set;
  }
  // A table right behind the branch (tbb and tbh: past at most the nop that aligns it).
  const bool inline_table = base <= addr + 8 || (esize < 4 && base < addr + 4 + 8);
  // Without a bound an inline table still has its own extent; entries of the values that
  // cannot occur lead just past the function.
  const bool by_extent = !bound && inline_table;
  if (by_extent) {
    if (const unsigned n = inline_table_extent(addr, base, esize, e)) bound = n;
  }
  if (!usable_bound(bound, t)) return t;
  t.table = base;
  const uint64_t start = e.leaders.empty() ? 0 : e.leaders.front();
  for (uint64_t i = 0; i < *bound; ++i) {
    auto b = img_.bytes(base + i * esize, esize);
    if (b.empty()) return Table{.why = "the table lies outside the image", .site = true};
    uint64_t v = read_le(b);
    uint64_t target = esize == 4 ? (v & ~uint64_t{1}) : addr + 4 + (v << 1);
    if (by_extent && (target < start || target >= e.fence)) continue;
    if (!table_target_ok(target) || (esize == 4 && !(v & 1)))
      return Table{.why = "an entry leads outside the code", .site = true};
    t.targets.push_back(target);
  }
  const uint64_t end = base + *bound * esize;
  // An inline table: from the branch (with its alignment) to the table's end is data.
  if (inline_table) t.data_end = (end + 1) & ~uint64_t{1};
  t.resolved = !t.targets.empty();
  if (!t.resolved) t.why = "no entry leads into the function";
  return t;
}

// AArch64: follow adrp/add/ldr/add into the branch register.
Table Engine::resolve_a64_table(uint64_t addr, const Explored& e) {
  Table t;
  std::unordered_map<int, A64Value> regs;
  std::unordered_set<int> indexed;
  // Only an indexed load makes a table entry or an indexed register: a window without one
  // (most register branches) is no table site, told without the window's detailed decodes.
  const bool may_index = std::any_of(window_addrs_.begin(), window_addrs_.end(), [&](uint64_t x) {
    const std::string_view w = img_.bytes(x, 4);
    return w.size() != 4 || a64::indexed_load(le32(w.data()));
  });
  if (may_index) {
    decode_table_window();
    const uint64_t oldest = window_addrs_.empty() ? addr : window_addrs_.back();
    std::function<std::optional<uint64_t>(int)> hoisted = [&](int r) { return a64_hoisted(r, oldest, e); };
    std::function<std::optional<uint64_t>(int64_t, uint64_t)> spilled = [&](int64_t d, uint64_t at) {
      return a64_spilled(d, at, e);
    };
    a64_eval(window_, regs, &hoisted, &indexed, &spilled);
  }
  const cs_insn* br = dec_.detailed(addr);
  if (!br || br->detail->arm64.op_count < 1) return t;
  int rt = a64_reg(br->detail->arm64.operands[0].reg);
  if (rt < 0 || !regs.count(rt) || regs[rt].k != A64Value::Entry) {
    t.site = rt >= 0 && indexed.count(rt);
    t.why = t.site ? "the table's base is not known" : "no table load reaches the branch";
    return t;
  }
  A64Value v = regs[rt];
  // A table's load scales the index by the entry's size: one that does not adds a byte offset,
  // a structure's member (a tail call through it), and is no table unless it reads as one.
  t.site = v.scaled;
  // The bound holds where the load reads the table: the index may be used again after it.
  bool checked = false;
  auto bound_at_load = [&]() -> std::optional<uint64_t> {
    const auto load =
        std::find_if(window_.begin(), window_.end(), [&](const cs_insn* x) { return x->address == v.at; });
    if (load == window_.end()) return std::nullopt;
    return index_bound(a64::index_steps(std::span(window_.begin(), load), v.at), v.index, &checked);
  };
  std::optional<uint64_t> bound = bound_at_load();
  if (!bound && straight_table_window(addr, e)) {
    decode_table_window();
    bound = bound_at_load();
  }
  // Addresses of labels: a computed goto, read while its entries are labels of the function.
  // A mask on the index (lua's "and w10, w26, #0x7f") bounds it, not the table, which the
  // program fills only for the values it uses.
  if (v.esize == 8 && !v.has_add) {
    t.site = label_table(v.c, 8, false, e, t, bound) || v.scaled;
    return t;
  }
  // Without a check the table still ends where the next thing the code names begins; the
  // entries of the values that cannot occur lead just past the function, as on Thumb. A mask
  // wider than the cases (clang: "and w8, w1, #0x3f" before a table of 32) bounds no further.
  // Only the byte and halfword offsets a compiler writes for a switch: glibc's printf jumps
  // through words of label offsets whose tables the scan of names does not tell apart.
  const bool by_extent = !bound && v.scaled && v.has_add && v.esize <= 2;
  if (by_extent || (bound && !checked && v.scaled)) {
    if (const unsigned n = a64_table_extent(v.c, v.esize); n && (!bound || n < *bound)) bound = n;
  }
  if (!usable_bound(bound, t)) return t;
  t.table = v.c;
  const uint64_t start = e.leaders.empty() ? 0 : e.leaders.front();
  for (uint64_t i = 0; i < *bound; ++i) {
    const std::optional<uint64_t> w = img_.word(v.c + uint64_t(i) * v.esize, v.esize);
    if (!w) return Table{.why = "the table lies outside the image", .site = v.scaled};
    uint64_t x = extend(*w, v.esize * 8, v.sign);
    x = extend(x, v.ext_bits, v.ext_sign);
    uint64_t target = v.has_add ? v.add + (x << v.shift) : x;
    if (by_extent && (target < start || target >= e.fence || is_start(target))) continue;
    if (!table_target_ok(target)) return Table{.why = "an entry leads outside the code", .site = v.scaled};
    t.targets.push_back(target);
  }
  t.site = true;
  t.resolved = !t.targets.empty();
  if (!t.resolved) t.why = "no entry leads into the function";
  return t;
}

}  // namespace pellam::cfg::recovery
