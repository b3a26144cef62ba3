// AArch64's table forms: adrp/add/ldr/add into the branch register, the base a loop hoisted or
// the stack kept, and the extent of a table that nothing bounds.
#include <algorithm>
#include <array>

#include "pellam/service/vorrel/cfg/engine.h"
#include "pellam/service/vorrel/cfg/table_walk.h"

namespace pellam::cfg::recovery {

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
    // A call of an outlined piece of this code sets what the piece sets, and nothing else.
    if (f == Flow::Call) {
      if (const auto body = outlined_body(dec_.get(x).target)) {
        bool writes = false;
        for (uint64_t i : *body) writes = writes || (a64_written(i) >> at & 1);
        if (!writes) return {};
        std::vector<Held>& held = hoisted_insns_;
        held.clear();
        held.reserve(body->size());
        std::vector<const cs_insn*> win;
        for (uint64_t i : *body)
          if (const cs_insn* d = dec_.detailed(i)) win.push_back(hold(held, d));
        std::unordered_map<int, A64Value> regs;
        a64_eval(win, regs, nullptr, nullptr);
        const auto it = regs.find(at);
        if (it != regs.end() && it->second.k == A64Value::Const) return {BackStep::Value, it->second.c};
        return {BackStep::Unknown};
      }
    }
    if ((f == Flow::Call || f == Flow::IndirectCall) && !a64::kept_across_calls(at)) return {BackStep::Unknown};
    const auto r = unsigned(at);
    if ((w & 0x1f) != r && ((w >> 5) & 0x1f) != r && ((w >> 10) & 0x1f) != r) return {};
    if (!(a64_written(x) >> at & 1)) return {};
    // The writer's value from the straight code that leads to it, within its block: the
    // scheduler puts a hoisted base's adrp several instructions above its add (rustc: seven).
    std::array<uint64_t, 16> seq{x};
    size_t n = 1;
    for (uint64_t a = x; n < seq.size();) {
      auto q = previous_in(a, e);
      if (!q || dec_.get(*q).flow != Flow::Normal || joined_at(a, *q, e)) break;
      seq[n++] = *q;
      a = *q;
    }
    // The value depends only on the words of that straight run, which its last address, its
    // length and the register name: the walks of a function's tables meet the same writers.
    static_assert(std::tuple_size_v<decltype(seq)> < 32);
    const uint64_t key = x << 10 | uint64_t(at) << 5 | n;
    auto known = a64_writer_values_.find(key);
    if (known == a64_writer_values_.end()) {
      std::vector<Held>& held = hoisted_insns_;
      held.clear();
      held.reserve(seq.size());  // win points into it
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
  for (uint64_t i = 0; i < *bound; ++i) {
    const std::optional<uint64_t> w = img_.word(v.c + uint64_t(i) * v.esize, v.esize);
    if (!w) return Table{.why = "the table lies outside the image", .site = v.scaled};
    uint64_t x = extend(*w, v.esize * 8, v.sign);
    x = extend(x, v.ext_bits, v.ext_sign);
    uint64_t target = v.has_add ? v.add + (x << v.shift) : x;
    if (by_extent && past_cases(target, e)) continue;
    if (!table_target_ok(target)) return Table{.why = "an entry leads outside the code", .site = v.scaled};
    t.targets.push_back(target);
  }
  t.site = true;
  if (by_extent) t.fence = e.fence;
  t.resolved = !t.targets.empty();
  if (!t.resolved) t.why = "no entry leads into the function";
  return t;
}

}  // namespace pellam::cfg::recovery
