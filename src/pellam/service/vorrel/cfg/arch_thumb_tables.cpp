// Thumb's table forms: tbb/tbh and their inline tables, ldr pc through a table that an adr
// names, and the values of registers that the window before the branch reads.
#include <algorithm>
#include <span>

#include "pellam/service/vorrel/cfg/engine.h"
#include "pellam/service/vorrel/cfg/table_walk.h"

namespace pellam::cfg::recovery {

namespace {
// The address that adr (add rX, pc, #n) sets.
std::optional<uint64_t> thumb_pc_offset(const cs_insn& x) {
  const cs_arm& m = x.detail->arm;
  const bool adr = x.id == ARM_INS_ADR && m.op_count == 2 && m.operands[1].type == ARM_OP_IMM;
  const bool add_pc = (x.id == ARM_INS_ADD || x.id == ARM_INS_ADDW) && m.op_count == 3 &&
                      m.operands[1].type == ARM_OP_REG && m.operands[1].reg == ARM_REG_PC &&
                      m.operands[2].type == ARM_OP_IMM;
  if (!adr && !add_pc) return std::nullopt;
  return ((x.address + 4) & ~uint64_t{3}) + uint64_t(int64_t(m.operands[adr ? 1 : 2].imm));
}
}  // namespace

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
  // Thumb-1 jumps through mov pc only to a switch's case or a computed goto's label: each such
  // jump is a table's, read or not.
  if (br.id == ARM_INS_MOV && img_.thumb1_forms()) {
    t.site = true;
    t.why = "the table's layout is not known";
  }
  if (w && w->id == ARM_INS_ADD && br.id == ARM_INS_MOV && img_.thumb1_forms()) {
    Held add = {*w, *w->detail};  // the next decodes may overwrite w
    add.insn.detail = &add.detail;
    thumb1_branch_table(addr, add.insn, e, t);
    return;
  }
  if (!w || w->id != ARM_INS_LDR) return;
  const cs_arm& lm = w->detail->arm;
  if (lm.op_count != 2 || lm.operands[1].type != ARM_OP_MEM || lm.operands[1].mem.index == ARM_REG_INVALID ||
      lm.operands[1].mem.base == ARM_REG_PC)
    return;
  const bool scaled = lm.operands[1].shift.type == ARM_SFT_LSL && lm.operands[1].shift.value == 2;
  // What the load reads, kept: the next decode reuses w.
  const arm_reg mem_base = lm.operands[1].mem.base, mem_index = lm.operands[1].mem.index;
  const uint64_t load = w->address;
  // Thumb-1 has no scaled index: lsls rI, rX, #2 before ldr rT, [rB, rI] (either register may
  // be the base), with rX the index that a compare bounds before the shift.
  int index = -1;
  uint64_t shift_at = 0;
  std::optional<uint64_t> base;
  if (scaled) {
    t.site = true;
    t.why = "the table's base is not known";
    base = thumb_value(int(mem_base), load, e, 0);
  } else if (img_.thumb1_forms()) {
    bool field = false;  // the index is a bit field taken out times four: no compare bounds it
    for (const arm_reg r : {mem_index, mem_base}) {
      const cs_insn* s = thumb_writer(int(r), load, e, 16);
      if (!s) continue;
      const cs_arm& sm = s->detail->arm;
      if (sm.op_count < 2 || sm.operands[sm.op_count - 1].type != ARM_OP_IMM) continue;
      const int64_t by = sm.operands[sm.op_count - 1].imm;
      const int from = sm.operands[sm.op_count == 3 ? 1 : 0].reg;
      if (s->id == ARM_INS_LSR && by > 2) {
        // clang's computed goto: "lsls rI, rX, #n + 2...; lsrs rI, rI, #n" keeps a field of rX
        // times four.
        const uint64_t at = s->address;
        const cs_insn* l = thumb_writer(from, at, e, 4);
        if (!l || l->id != ARM_INS_LSL || l->detail->arm.op_count != 3 ||
            l->detail->arm.operands[2].type != ARM_OP_IMM || l->detail->arm.operands[2].imm != by + 2)
          continue;
        field = true;
      } else if (s->id != ARM_INS_LSL || by != 2) {
        continue;
      } else {
        index = thumb::reg_number(unsigned(from));
        shift_at = s->address;
      }
      t.site = true;
      t.why = "the table's base is not known";
      base = thumb_value(int(r == mem_index ? mem_base : mem_index), load, e, 0);
      break;
    }
    if (index < 0 && !field) return;
  } else {
    return;
  }
  if (!base) return;
  // A switch's compare bounds its table; a computed goto's has no bound (a byte loaded as its
  // index bounds the values, not the table).
  std::optional<uint64_t> bound;
  if (index >= 0) {
    decode_table_window();
    bool checked = false;
    bound = index_bound(thumb::index_steps(table_window_before(shift_at), shift_at), index, &checked);
    if (!checked) bound.reset();
  }
  if (!bound) {
    label_table(*base, 4, !forced, e, t);
    return;
  }
  if (!usable_bound(bound, t)) return;
  for (uint64_t i = 0; i < *bound; ++i) {
    const std::optional<uint64_t> v = img_.word(*base + i * 4, 4);
    if (!v || !table_target_ok(*v & ~uint64_t{1}) || (!forced && !(*v & 1))) {
      t.why = "an entry leads outside the code";
      t.targets.clear();
      return;
    }
    t.targets.push_back(*v & ~uint64_t{1});
  }
  t.table = *base;
  t.resolved = true;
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
    if (cond || m.writeback) return {BackStep::Unknown};
    if (std::optional<uint64_t> adr = thumb_pc_offset(*in)) return {BackStep::Value, *adr};
    if (m.op_count != 2) return {BackStep::Unknown};
    const cs_arm_op& src = m.operands[1];
    const bool plain = src.shift.type == ARM_SFT_INVALID || src.shift.value == 0;
    if (in->id == ARM_INS_ADD && src.type == ARM_OP_REG && src.reg == ARM_REG_PC) {
      // add rX, pc: position-independent code's address of its data, an offset from a literal.
      const std::optional<uint64_t> offset = thumb_value(int(what), x, e, depth + 1);
      if (!offset) return {BackStep::Unknown};
      return {BackStep::Value, uint64_t(uint32_t(*offset + x + 4))};
    }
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
        if (src.type == ARM_OP_MEM && src.mem.base == ARM_REG_R9) {
          // Position-independent code with a single PIC base: r9 holds the GOT's address, and
          // the offset of the entry is the displacement or a register set from a literal.
          const Region got = img_.got_region();
          if (got.start == got.end) return {BackStep::Unknown};
          int64_t off = src.mem.disp;
          if (src.mem.index != ARM_REG_INVALID) {
            if (src.shift.type != ARM_SFT_INVALID && src.shift.value != 0) return {BackStep::Unknown};
            const int index = int(src.mem.index);
            const std::optional<uint64_t> v = thumb_value(index, x, e, depth + 1);
            if (!v) return {BackStep::Unknown};
            off = int64_t(int32_t(uint32_t(*v)));
          }
          const uint64_t slot = got.start + uint64_t(off);
          if (off < 0 || slot + 4 > got.end) return {BackStep::Unknown};
          const std::optional<uint64_t> word = img_.word(slot, 4);
          if (!word) return {BackStep::Unknown};
          return {BackStep::Value, *word};
        }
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
  // capstone marks strd's memory operand neither read nor written.
  fx.stores_slot = slot && ((slot->access & CS_AC_WRITE) || in->id == ARM_INS_STRD);
  fx.call = in->id == ARM_INS_BL || in->id == ARM_INS_BLX;
  return fx;
}

// Position-independent code's switch: adr rB, T; ldr rX, [rB, rI, lsl #2]; add rB, rX; bx rB,
// each entry the offset of its case from the table. Sets t's table and load (t says why where
// the table's address is not known); false for any other jump.
bool Engine::thumb_offset_table(uint64_t addr, const cs_insn& br, const Explored& e, int& index_reg, Table& t) {
  const cs_arm& bm = br.detail->arm;
  if (bm.op_count != 1 || bm.operands[0].type != ARM_OP_REG) return false;
  const int base = bm.operands[0].reg;
  // Each decode may overwrite the one before: what is kept of it is copied first.
  const cs_insn* add = thumb_writer(base, addr, e, 4);
  if (!add || add->id != ARM_INS_ADD) return false;
  const cs_arm& am = add->detail->arm;
  int offset = ARM_REG_INVALID;
  if (am.op_count == 2 && am.operands[1].type == ARM_OP_REG) offset = am.operands[1].reg;
  if (am.op_count == 3 && am.operands[1].type == ARM_OP_REG && am.operands[1].reg == base &&
      am.operands[2].type == ARM_OP_REG)
    offset = am.operands[2].reg;
  if (offset == ARM_REG_INVALID || offset == base || am.operands[am.op_count - 1].shift.type != ARM_SFT_INVALID)
    return false;
  const cs_insn* load = thumb_writer(offset, add->address, e, 4);
  if (!load || load->id != ARM_INS_LDR || load->detail->arm.op_count != 2 || load->detail->arm.writeback) return false;
  const cs_arm_op& mem = load->detail->arm.operands[1];
  if (mem.type != ARM_OP_MEM || int(mem.mem.base) != base || mem.mem.index == ARM_REG_INVALID ||
      mem.shift.type != ARM_SFT_LSL || mem.shift.value != 2)
    return false;
  const int index = thumb::reg_number(mem.mem.index);
  const uint64_t at = load->address;
  const std::optional<uint64_t> table = thumb_value(base, at, e, 0);
  if (!table) {
    t.site = true;
    t.why = "the table's base is not known";
    return true;
  }
  index_reg = index;
  t.table = *table;
  t.offset_load = at;
  return true;
}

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
    if (copy.insn.id == ARM_INS_BX && thumb_offset_table(addr, copy.insn, e, index_reg, t))
      return t.offset_load ? 4 : 0;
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
    set = thumb_pc_offset(*x);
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

// GCC's switch for Thumb-1: bl to a libgcc helper with the index in r0 and the table right
// behind the call; the compare that guards the call bounds it.
Table Engine::thumb1_case_table(uint64_t addr, const DInsn& d) {
  Table t;
  t.site = true;
  const thumb::CaseHelper h = case_helper_at(d.target);
  decode_table_window();
  const std::optional<uint64_t> bound = index_bound(thumb::index_steps(window_, addr), 0);
  if (!usable_bound(bound, t)) return t;
  const uint64_t next = addr + d.size;
  const uint64_t base = thumb::case_table(h, next);
  for (uint64_t i = 0; i < *bound; ++i) {
    auto b = img_.bytes(base + i * h.esize, h.esize);
    if (b.empty()) return Table{.why = "the table lies outside the image", .site = true};
    const uint64_t target = thumb::case_target(h, base, read_le(b));
    if (!table_target_ok(target)) return Table{.why = "an entry leads outside the code", .site = true};
    t.targets.push_back(target);
  }
  t.table = base;
  t.data_end = (base + *bound * h.esize + 1) & ~uint64_t{1};
  t.resolved = true;
  return t;
}

// LLVM's Thumb-1 switch: the entry of a table of bytes or halfwords, loaded into rX, doubled
// and added to pc, each the distance of its case from the branch's pc in halfwords (tbb's and
// tbh's entries). The table lies inline behind the branch: "add rX, pc; ldrb rX, [rX, #4]"
// with the index (doubled first for halfwords) in rX, or "adr rB, T; ldrb rX, [rB, rI]".
// False for any other add pc.
bool Engine::thumb1_add_pc_table(uint64_t addr, const cs_insn& br, const Explored& e, Table& t) {
  const cs_arm& bm = br.detail->arm;
  if (br.id != ARM_INS_ADD || bm.op_count != 2 || bm.operands[0].type != ARM_OP_REG ||
      bm.operands[0].reg != ARM_REG_PC || bm.operands[1].type != ARM_OP_REG)
    return false;
  const int reg = int(bm.operands[1].reg);
  // Each decode may overwrite the one before: what is kept of it is copied first.
  const cs_insn* w = thumb_writer(reg, addr, e, 4);
  auto doubles = [](const cs_insn* x, int to) {  // lsls to, from, #1: the source, -1 for none
    if (!x || x->id != ARM_INS_LSL) return -1;
    const cs_arm& m = x->detail->arm;
    if (m.op_count != 3 || int(m.operands[0].reg) != to || m.operands[2].type != ARM_OP_IMM || m.operands[2].imm != 1 ||
        m.operands[1].type != ARM_OP_REG)
      return -1;
    return int(m.operands[1].reg);
  };
  if (doubles(w, reg) != reg) return false;
  w = thumb_writer(reg, w->address, e, 4);
  if (!w || (w->id != ARM_INS_LDRB && w->id != ARM_INS_LDRH) || w->detail->arm.op_count != 2 ||
      w->detail->arm.writeback || w->detail->arm.operands[1].type != ARM_OP_MEM)
    return false;
  t.site = true;
  t.why = "the table's base is not known";
  const unsigned esize = w->id == ARM_INS_LDRB ? 1 : 2;
  const arm_op_mem mem = w->detail->arm.operands[1].mem;
  const uint64_t load = w->address;
  std::optional<uint64_t> base;
  int offset = -1;  // the register that holds the entry's offset into the table
  uint64_t offset_at = load;
  if (mem.index == ARM_REG_INVALID && int(mem.base) == reg && mem.disp == 4) {
    const cs_insn* add = thumb_writer(reg, load, e, 4);
    const cs_arm* am = add ? &add->detail->arm : nullptr;
    if (!add || add->id != ARM_INS_ADD || am->op_count != 2 || int(am->operands[0].reg) != reg ||
        am->operands[1].type != ARM_OP_REG || am->operands[1].reg != ARM_REG_PC)
      return true;
    base = ((add->address + 4) & ~uint64_t{3}) + 4;
    offset = reg;
    offset_at = add->address;
  } else if (mem.index != ARM_REG_INVALID && mem.disp == 0 && mem.index != mem.base) {
    base = thumb_value(int(mem.base), load, e, 0);
    offset = int(mem.index);
  }
  if (!base || offset < 0) return true;
  // Halfword entries: the offset is the index doubled.
  int index = offset;
  uint64_t index_at = offset_at;
  if (esize == 2) {
    const cs_insn* d = thumb_writer(offset, offset_at, e, 4);
    index = doubles(d, offset);
    if (index < 0) {
      t.why = "the table's index is not known";
      return true;
    }
    index_at = d->address;
  }
  decode_table_window();
  std::optional<uint64_t> bound =
      index_bound(thumb::index_steps(table_window_before(index_at), index_at), thumb::reg_number(unsigned(index)));
  const bool by_extent = !bound;
  if (by_extent) {
    if (const unsigned n = inline_table_extent(addr, *base, esize, e)) bound = n;
  }
  if (!usable_bound(bound, t)) return true;
  for (uint64_t i = 0; i < *bound; ++i) {
    auto b = img_.bytes(*base + i * esize, esize);
    if (b.empty()) {
      t = Table{.why = "the table lies outside the image", .site = true};
      return true;
    }
    const uint64_t target = addr + 4 + (read_le(b) << 1);
    if (by_extent && past_cases(target, e)) continue;
    if (!table_target_ok(target)) {
      t = Table{.why = "an entry leads outside the code", .site = true};
      return true;
    }
    t.targets.push_back(target);
  }
  t.table = *base;
  // From the branch to the table's end is data, the table's alignment included.
  t.data_end = (*base + *bound * esize + 1) & ~uint64_t{1};
  if (by_extent) t.fence = e.fence;
  t.resolved = !t.targets.empty();
  t.why = t.resolved ? nullptr : "no entry leads into the function";
  return true;
}

// LLVM's table of branches for Armv8-M Baseline: "lsls rI, rX, #2; adr rB, T; adds rB, rB, rI;
// mov pc, rB" with T a run of b.w right behind, one per case: each entry is code, the branch
// that goes on to its case.
void Engine::thumb1_branch_table(uint64_t addr, const cs_insn& add, const Explored& e, Table& t) {
  const cs_arm& am = add.detail->arm;
  if (am.op_count < 2 || am.op_count > 3 || am.operands[am.op_count - 1].type != ARM_OP_REG ||
      am.operands[am.op_count - 2].type != ARM_OP_REG)
    return;
  const int regs[2] = {int(am.operands[am.op_count - 2].reg), int(am.operands[am.op_count - 1].reg)};
  const uint64_t at = add.address;
  for (int k = 0; k < 2; ++k) {
    const cs_insn* s = thumb_writer(regs[k], at, e, 4);
    if (!s || s->id != ARM_INS_LSL) continue;
    const cs_arm& sm = s->detail->arm;
    if (sm.op_count != 3 || sm.operands[2].type != ARM_OP_IMM || sm.operands[2].imm != 2) continue;
    const int index = thumb::reg_number(sm.operands[1].reg);
    const uint64_t shift_at = s->address;
    const std::optional<uint64_t> base = thumb_value(regs[1 - k], at, e, 0);
    t.site = true;
    t.why = "the table's base is not known";
    if (!base) return;
    decode_table_window();
    bool checked = false;
    std::optional<uint64_t> bound =
        index_bound(thumb::index_steps(table_window_before(shift_at), shift_at), index, &checked);
    if (!checked) bound.reset();
    // Where the compiler left the check out (the values cannot leave the table), the run of
    // b.w right behind the branch is the table.
    if (!bound && *base >= addr && *base <= addr + 4) {
      uint64_t n = 0;
      while (n < opt_.max_table_entries && dec_.get(*base + 4 * n).flow == Flow::Jump &&
             dec_.get(*base + 4 * n).size == 4)
        ++n;
      if (n) bound = n;
    }
    if (!usable_bound(bound, t)) return;
    for (uint64_t i = 0; i < *bound; ++i) {
      const uint64_t entry = *base + 4 * i;
      if (dec_.get(entry).flow != Flow::Jump || !table_target_ok(entry)) {
        t = Table{.why = "an entry is no branch", .site = true};
        return;
      }
      t.targets.push_back(entry);
    }
    t.table = *base;
    t.branches = true;
    t.resolved = !t.targets.empty();
    t.why = t.resolved ? nullptr : "no entry leads into the function";
    return;
  }
}

Table Engine::resolve_thumb_table(uint64_t addr, const Explored& e) {
  Table t;
  if (const DInsn d = dec_.get(addr); d.flow == Flow::Call) return thumb1_case_table(addr, d);
  if (img_.thumb1_forms()) {
    if (const cs_insn* br = dec_.detailed(addr)) {
      const Held b = {*br, *br->detail};
      Held copy = b;
      copy.insn.detail = &copy.detail;
      if (thumb1_add_pc_table(addr, copy.insn, e, t)) return t;
    }
  }
  int thumb_base = -1, index = -1;
  const unsigned esize = thumb_table_form(addr, e, thumb_base, index, t);
  if (esize == 0) return t;
  t.site = true;
  decode_table_window();
  // A table of offsets is read, and its index with it, before the add that makes the target.
  const std::span<const cs_insn* const> steps =
      t.offset_load ? table_window_before(t.offset_load) : std::span<const cs_insn* const>(window_);
  std::optional<uint64_t> bound = index_bound(thumb::index_steps(steps, t.offset_load ? t.offset_load : addr), index);
  uint64_t base = esize == 4 ? (addr + 4) & ~uint64_t{3} : addr + 4;
  if (t.offset_load) {
    base = t.table;
  } else if (thumb_base >= 0) {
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
  const bool by_extent = !bound && inline_table && !t.offset_load;
  if (by_extent) {
    if (const unsigned n = inline_table_extent(addr, base, esize, e)) bound = n;
  }
  if (!usable_bound(bound, t)) return t;
  t.table = base;
  for (uint64_t i = 0; i < *bound; ++i) {
    auto b = img_.bytes(base + i * esize, esize);
    if (b.empty()) return Table{.why = "the table lies outside the image", .site = true};
    uint64_t v = read_le(b);
    if (t.offset_load) v = uint32_t(base + v);
    uint64_t target = esize == 4 ? (v & ~uint64_t{1}) : addr + 4 + (v << 1);
    if (by_extent && past_cases(target, e)) continue;
    if (!table_target_ok(target) || (esize == 4 && !(v & 1)))
      return Table{.why = "an entry leads outside the code", .site = true};
    t.targets.push_back(target);
  }
  const uint64_t end = base + *bound * esize;
  // An inline table: from the branch (with its alignment) to the table's end is data.
  if (inline_table) t.data_end = (end + 1) & ~uint64_t{1};
  if (by_extent) t.fence = e.fence;
  t.resolved = !t.targets.empty();
  if (!t.resolved) t.why = "no entry leads into the function";
  return t;
}

}  // namespace pellam::cfg::recovery
