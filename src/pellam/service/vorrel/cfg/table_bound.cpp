#include "pellam/service/vorrel/cfg/table_bound.h"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

namespace pellam::cfg {

Cond invert(Cond c) {
  switch (c) {
    case Cond::HI:
      return Cond::LS;
    case Cond::LS:
      return Cond::HI;
    case Cond::HS:
      return Cond::LO;
    case Cond::LO:
      return Cond::HS;
    default:
      return Cond::Other;
  }
}

void add_index_steps(const IndexInsn& in, std::vector<IndexStep>& out) {
  const int d = in.reg[0], src = in.reg[1];
  if (in.op == IndexInsn::Compare && d >= 0 && in.plain1) {
    if (in.imm[1])
      out.push_back({.kind = IndexStep::Compare, .src = d, .imm = *in.imm[1]});
    else
      out.push_back({.kind = IndexStep::Compare, .src = d, .rhs = src});
    return;
  }
  if (in.sets_flags || in.op == IndexInsn::Compare) out.push_back({.kind = IndexStep::FlagsLost});
  IndexStep s{.kind = IndexStep::Clobber, .clobbers = in.written};
  if (d < 0) {
  } else if (in.op == IndexInsn::Move) {
    if (in.imm[1])
      s = {.kind = IndexStep::Constant, .dst = d, .imm = *in.imm[1]};
    else if (src >= 0 && in.plain1)
      s = {.kind = IndexStep::Copy, .dst = d, .src = src};
  } else if (in.op == IndexInsn::Select && src >= 0 && in.reg[2] >= 0) {
    s = {.kind = IndexStep::Select, .dst = d, .src = src, .rhs = in.reg[2], .cond = in.cond};
  } else if (in.op == IndexInsn::ShiftRight && src >= 0 && in.imm[2]) {
    s = {.kind = IndexStep::Copy, .dst = d, .src = src, .shift = unsigned(*in.imm[2])};
  } else if (in.op == IndexInsn::And && in.imm[2]) {
    s = {.kind = IndexStep::Limit, .dst = d, .src = src, .imm = *in.imm[2]};
  } else if (in.op == IndexInsn::BitField && in.imm[2] && in.imm[3] && *in.imm[3] < 64) {
    s = {.kind = IndexStep::Limit,
         .dst = d,
         .src = src,
         .imm = (uint64_t{1} << *in.imm[3]) - 1,
         .shift = unsigned(*in.imm[2])};
  }
  out.push_back(s);
}

namespace {
constexpr uint64_t NONE = ~uint64_t{0};

// A register's value: an unknown `sym` shifted right by `shift`, at most `max`; or a constant.
struct Value {
  unsigned sym = 0;
  unsigned shift = 0;
  uint64_t max = NONE;
  bool constant = false;
  uint64_t c = 0;
};
}  // namespace

std::optional<uint64_t> index_bound(const std::vector<IndexStep>& steps, int index, bool* checked) {
  if (checked) *checked = false;
  if (index < 0 || index >= 32) return std::nullopt;
  std::array<Value, 32> regs;
  unsigned next_sym = 0;
  for (Value& v : regs) v.sym = next_sym++;
  std::map<unsigned, uint64_t> sym_max;  // the largest value a compare left each unknown
  std::optional<std::pair<Value, uint64_t>> flags;
  std::map<std::tuple<unsigned, unsigned, uint64_t>, unsigned> fields;  // (unknown, shift, max) -> its field
  auto at = [&](int r) -> Value* { return r >= 0 && r < 32 ? &regs[size_t(r)] : nullptr; };
  auto fresh = [&](int r) {
    if (Value* v = at(r)) *v = Value{next_sym++};
  };
  for (const IndexStep& s : steps) {
    switch (s.kind) {
      case IndexStep::Clobber:
        for (int r = 0; r < 32; ++r)
          if ((s.clobbers >> r) & 1) fresh(r);
        break;
      case IndexStep::Copy:
        if (const Value* src = at(s.src); src && at(s.dst)) {
          Value v = *src;
          if (!v.constant) {
            v.shift += s.shift;
            v.max = v.max == NONE ? NONE : v.max >> s.shift;
          } else {
            v.c >>= s.shift;
          }
          *at(s.dst) = v;
        } else {
          fresh(s.dst);
        }
        break;
      case IndexStep::Limit: {
        // The same field of the same value is the same value: clang masks the index once for
        // the compare and again for the load.
        const Value* src = at(s.src);
        if (src && !src->constant && at(s.dst)) {
          auto [it, added] = fields.try_emplace(std::make_tuple(src->sym, src->shift + s.shift, s.imm), next_sym);
          if (added) ++next_sym;
          // A field is no larger than the value it is taken from, which a compare may bound.
          if (auto b = sym_max.find(src->sym); b != sym_max.end())
            sym_max[it->second] = std::min(s.imm, b->second >> (src->shift + s.shift));
          *at(s.dst) = Value{it->second, 0, s.imm};
        } else {
          fresh(s.dst);
          if (Value* v = at(s.dst)) v->max = s.imm;
        }
        break;
      }
      case IndexStep::Constant:
        if (Value* v = at(s.dst)) *v = Value{next_sym++, 0, s.imm, true, s.imm};
        break;
      case IndexStep::Compare: {
        flags.reset();
        Value* lhs = at(s.src);
        if (!lhs) break;
        // A compare of a register that this path set to a constant is where other ways in
        // join, with other values (a state machine's loop comes back to its check): what it
        // proves holds for them all.
        if (lhs->constant) *lhs = Value{next_sym++};
        uint64_t k = s.imm;
        if (s.rhs >= 0) {
          const Value* r = at(s.rhs);
          if (!r || !r->constant) break;
          k = r->c;
        }
        flags.emplace(*lhs, k);
        break;
      }
      case IndexStep::Leave: {
        if (!flags) break;
        const auto& [v, k] = *flags;
        // The path goes on where the leaving condition fails: v <= k after "higher", v < k
        // after "higher or same". v is the unknown shifted right, so the unknown is at most
        // the largest number whose shift stays within.
        uint64_t most = NONE;
        if (s.cond == Cond::HI && k < (NONE >> (v.shift + 1)))
          most = ((k + 1) << v.shift) - 1;
        else if (s.cond == Cond::HS && k > 0 && k < (NONE >> (v.shift + 1)))
          most = (k << v.shift) - 1;
        // The nearest check counts, not the tightest: the window is one path to the branch,
        // and an earlier check on it may be one that another path to the branch passes by.
        if (most != NONE) sym_max[v.sym] = most;
        break;
      }
      case IndexStep::FlagsLost:
        flags.reset();
        break;
      case IndexStep::Select: {
        // A clamp: the compared value where the compare keeps it below k, else a constant.
        const Value* a = at(s.src);
        const Value* b = at(s.rhs);
        Cond keep = s.cond;
        if (a && b && a->constant && !b->constant) {
          std::swap(a, b);
          keep = invert(keep);
        }
        uint64_t most = NONE;
        if (a && b && flags && !a->constant && b->constant && flags->first.sym == a->sym &&
            flags->first.shift == a->shift) {
          const uint64_t k = flags->second;
          if (keep == Cond::LO && k > 0)
            most = std::max(k - 1, b->c);
          else if (keep == Cond::LS && k != NONE)
            most = std::max(k, b->c);
        }
        fresh(s.dst);
        if (Value* v = at(s.dst); v && most != NONE) sym_max[v->sym] = most;
        break;
      }
    }
  }
  const Value& v = regs[size_t(index)];
  if (v.constant) return std::nullopt;
  uint64_t most = v.max;
  if (auto it = sym_max.find(v.sym); it != sym_max.end() && (it->second >> v.shift) <= most) {
    most = it->second >> v.shift;
    if (checked) *checked = true;
  }
  if (most == NONE) return std::nullopt;
  return most + 1;
}

}  // namespace pellam::cfg
