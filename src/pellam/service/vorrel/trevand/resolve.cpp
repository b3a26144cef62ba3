// Register copies and folds, reaching constants, edge labels.
#include <algorithm>

#include "pellam/service/vorrel/trevand/internal.h"

namespace pellam::trevand::detail {

// Works out which constant a register holds at a point in the code, and names the two ways out of
// a conditional branch. The first half walks backwards from that point through predecessor blocks
// to the nearest write on each path, reads it as an immediate, a copy or a fold, and recurses on
// the source registers until only constants are left. The paths must agree on one value; otherwise
// the caller gets a refusal with its reason as text. The second half pairs a block's successors
// with condition texts from a per-architecture table and can reduce such a text to its bare
// condition.
static const std::string kW = "(?:\\.w|\\.n)?";
// Holds exactly one capturing group, which the group numbers used by fold_of for the add/sub
// immediate form depend on.
static const std::string kNum = "(-?(?:0x[0-9a-fA-F]+|\\d+))";
static const std::string kShift = "(?:\\s*,\\s*lsl\\s*#(?P<shift>\\d+))?";

// The source must start with a letter, so "mov r0, #5" does not match, and the end anchor rejects
// "mov r0, r1, lsl #2", which is not a plain copy.
const Re& re_mov_reg() {
  static const Re re("^(?:movs?|mov\\.(?:a|aa|d))" + kW + "\\s+(?P<dst>[a-z]\\w*)\\s*,\\s*(?P<src>[a-z]\\w*)\\s*$");
  return re;
}
// Groups: 1 operation, 2 destination, 3 left operand, 4 shifted operand, 5 shift kind, 6 amount.
// An add of two registers without a shift matches none of the fold patterns.
static const Re& re_fold_shifted() {
  static const Re re(
      "^(add|sub)(?:s|\\.w|s\\.w)?\\s+([a-z]\\w*)\\s*,\\s*([a-z]\\w*)\\s*,\\s*([a-z]\\w*)\\s*,\\s*(lsl|lsr|asr)\\s*#("
      "\\d+|0x[0-9a-f]+)"
      "\\s*$");
  return re;
}
static const Re& re_fold_shift() {
  static const Re re(
      "^(lsl|lsr|asr)(?:s|\\.w|s\\.w)?\\s+([a-z]\\w*)\\s*,\\s*([a-z]\\w*)\\s*,\\s*#(\\d+|0x[0-9a-f]+)\\s*$");
  return re;
}
// Group 3 stays empty in the two-operand form "add r0, #4". Group 4 is the immediate and group 5
// its optional left shift.
static const Re& re_fold_imm() {
  static const Re re("^(add|sub)(?:s|w|\\.w|s\\.w)?\\s+([a-z]\\w*)\\s*,\\s*(?:([a-z]\\w*)\\s*,\\s*)?#?" + kNum +
                     "(?:\\s*,\\s*lsl\\s*#(\\d+))?\\s*$");
  return re;
}
// Moves that replace only part of a register, such as movk or movt, are left out because the
// result also depends on the old content; reaching_immediate then refuses them as computed.
const Re& re_mov_imm() {
  static const Re re("^(?:movs?|movw|movz|mov\\.[au])" + kW +
                     "\\s+(?P<dst>[a-z]\\w*)\\s*,\\s*#?(?P<imm>-?(?:0x[0-9a-fA-F]+|\\d+))" + kShift + "\\s*$");
  return re;
}

// The source comes back as spelled in the instruction, so the caller can still tell its width.
std::optional<std::string> copy_source(const std::string& instr, const std::string& dst) {
  auto m = re_mov_reg().match(instr);
  if (!m) return std::nullopt;
  if (!same_reg(m->text("dst"), dst)) return std::nullopt;
  std::string src = m->text("src");
  if (overlaps(src, dst)) return std::nullopt;  // a copy onto itself is no copy
  return src;
}

// A shift amount, decimal or "0x" hexadecimal as the disassembler writes it.
static std::optional<int> small_int(const std::string& t) {
  auto v = num(t);
  // The range check also makes the narrowing to int lossless.
  if (!v || *v < 0 || *v > 128) return std::nullopt;
  return static_cast<int>(*v);
}

// Tries the three forms in turn. The closures capture by value, so a Fold does not depend on the
// match or the instruction text, and combine expects its values in the order of operands.
std::optional<Fold> fold_of(const std::string& instr, const std::string& dst) {
  const int width = reg_width(dst);
  // "add r0, r1, r2, lsl #2" with r1 = 3 and r2 = 5 gives 3 + 20 = 23; with sub it gives 3 - 20 =
  // -17.
  if (auto m = re_fold_shifted().match(instr); m && same_reg(m->text(2), dst)) {
    auto amount = small_int(m->text(6));
    if (!amount) return std::nullopt;
    std::string kind = lower(m->text(5));
    Int sign = lower(m->text(1)) == "add" ? 1 : -1;
    std::string left = m->text(3), right = m->text(4);
    int a = *amount;
    // One register on both sides is listed once, so it is resolved once and v[0] serves as both
    // operands: "add r0, r1, r1, lsl #1" with r1 = 5 gives 5 + 10 = 15.
    if (same_reg(left, right))
      return Fold{{left}, [=](const std::vector<Int>& v) -> std::optional<Int> {
                    auto s = shift_value(v[0], kind, a, width);
                    if (!s) return std::nullopt;
                    return v[0] + sign * *s;
                  }};
    return Fold{{left, right}, [=](const std::vector<Int>& v) -> std::optional<Int> {
                  auto s = shift_value(v[1], kind, a, width);
                  if (!s) return std::nullopt;
                  return v[0] + sign * *s;
                }};
  }
  if (auto m = re_fold_shift().match(instr); m && same_reg(m->text(2), dst)) {
    auto amount = small_int(m->text(4));
    if (!amount) return std::nullopt;
    std::string kind = lower(m->text(1));
    int a = *amount;
    return Fold{{m->text(3)}, [=](const std::vector<Int>& v) { return shift_value(v[0], kind, a, width); }};
  }
  if (auto m = re_fold_imm().match(instr); m && same_reg(m->text(2), dst)) {
    auto imm = num(m->text(4));
    if (!imm) return std::nullopt;
    int sh = 0;
    if (auto s = m->group(5)) {
      auto v = small_int(*s);
      if (!v || *v > 64) return std::nullopt;
      sh = *v;
    }
    auto shifted = shifted_left(*imm, sh);
    if (!shifted) return std::nullopt;
    // Subtraction becomes a negative delta after the shift: "sub r0, r1, #1, lsl #12" adds -4096.
    Int delta = lower(m->text(1)) != "add" ? -*shifted : *shifted;
    // In the two-operand form the destination is its own source, so the caller has to resolve its
    // value from above this instruction.
    std::string src = m->group(3) ? *m->group(3) : dst;
    return Fold{{src}, [=](const std::vector<Int>& v) -> std::optional<Int> { return v[0] + delta; }};
  }
  return std::nullopt;
}

// A value written to `dst` as seen through `reg` (same register, perhaps another width:
// a 32-bit write zero-extends into the 64-bit register, a 32-bit read takes the low half).
static std::optional<Int> through(Int v, const std::string& dst, const std::string& reg) {
  if (!in_bounds(v)) return std::nullopt;
  // -1 written to a 32-bit register reads as 4294967295 through the 64-bit one; between equal
  // widths it stays -1.
  if (reg_width(dst) != reg_width(reg)) return to_unsigned(v, 32);
  return v;
}

// `before` is an exclusive line index in `block`; without it the whole block is searched.
// `max_blocks` limits each call separately, since a recursive call starts with its own visited
// set, while `hops` counts the depth of recursion.
Resolved reaching_immediate(const std::string& reg, const Addr& block, std::optional<size_t> before,
                            const AddrSet& body, const AsmMap& asm_by_addr, const PredMap& preds, int max_blocks,
                            int hops) {
  auto refuse = [](std::string why) { return Resolved{std::nullopt, std::move(why)}; };
  std::set<Addr> seen;
  // Sets merge paths that deliver the same constant, and their sorted order keeps the evidence
  // text independent of the order of the walk.
  std::set<Int> values;
  std::set<std::string> evidence;
  struct Item {
    Addr addr;
    std::optional<size_t> cutoff;
    bool tail = false;  // the start block again: the lines at and below the cutoff
  };
  std::vector<Item> frontier{{block, before, false}};
  // Without a cutoff the first visit already covers the whole start block, so no second visit is
  // due.
  bool tail_done = !before.has_value();
  static const std::vector<std::string> kEmpty;
  while (!frontier.empty()) {
    Item it = frontier.back();
    frontier.pop_back();
    // A block with no listing counts as empty, and the walk goes on to its predecessors.
    const auto found = asm_by_addr.find(it.addr);
    const auto& lines = found == asm_by_addr.end() ? kEmpty : found->second;
    size_t lo = 0, hi = lines.size();
    if (seen.count(it.addr)) {
      // A path that comes back around to the start block runs through the part of it
      // below the starting point, which the first visit did not search.
      if (it.addr != block || tail_done) continue;
      tail_done = true;
      lo = std::min(*before, lines.size());
    } else {
      seen.insert(it.addr);
      // The start block counts too, so a limit of 1 allows no predecessor. Constants already found
      // on other paths are dropped, as an unexplored path could disagree.
      if (static_cast<int>(seen.size()) > max_blocks)
        return refuse("the definition of " + reg + " is more than " + std::to_string(max_blocks) + " blocks back");
      if (it.cutoff) hi = std::min(*it.cutoff, lines.size());
    }
    std::optional<size_t> index;
    // Scanning upwards makes the last write before the point win. `i` is one past the line
    // examined, so the unsigned counter cannot wrap when `lo` is 0.
    for (size_t i = hi; i > lo; --i) {
      if (writes(lines[i - 1], reg)) {
        index = i - 1;
        break;
      }
    }
    if (!index) {
      auto p = preds.find(it.addr);
      if (p == preds.end() || p->second.empty()) {
        if (lo > 0) continue;  // the start block's own predecessors were queued on the first visit
        return refuse("no definition of " + reg + " reaches bb_" + it.addr + " \xe2\x80\x94 a parameter or a global");
      }
      // The start block may be queued again while its lower part is unsearched. A block queued
      // twice is discarded by the visited check when popped.
      for (const auto& pred : p->second)
        if (!seen.count(pred) || (pred == block && !tail_done)) frontier.push_back({pred, std::nullopt, false});
      continue;
    }
    const std::string& write = lines[*index];
    const std::string at = write + " @bb_" + it.addr;
    // Tested before the instruction is read, so even a constant move inside the loop is refused.
    if (body.count(it.addr))
      return refuse("limit register " + reg + " is written inside the loop (" + at +
                    ") \xe2\x80\x94 the bound varies per lap");
    auto computed = [&] { return refuse("limit register " + reg + " is computed, not constant (" + at + ")"); };
    WriteInfo info = write_info(write);
    // The destination must cover exactly the units of `reg`; a partial or wider write would leave
    // the value only partly known.
    if (!info.dest || !overlaps(*info.dest, reg) || reg_units(*info.dest) != reg_units(reg)) return computed();
    const std::string dst = *info.dest;
    if (auto m = re_mov_imm().match(write); m && same_reg(m->text("dst"), dst)) {
      auto v = imm_of(*m);
      if (!v) return computed();
      auto seen_v = through(*v, dst, reg);
      if (!seen_v) return computed();
      values.insert(*seen_v);
      evidence.insert(at);
      continue;
    }
    std::optional<Fold> fold;
    if (auto src = copy_source(write, dst))
      fold = Fold{{*src}, [](const std::vector<Int>& v) -> std::optional<Int> { return v[0]; }};
    else
      fold = fold_of(write, dst);
    if (!fold) return computed();
    // Four copies or folds ending in an immediate move still resolve; a fifth is refused. This
    // also stops a register that increments itself on a cycle outside `body`, where the search
    // keeps finding the same instruction.
    if (hops >= 4) return refuse(reg + " is behind more than 4 register copies or folds");
    std::vector<Int> operands;
    std::vector<std::string> trails;
    for (const auto& op : fold->operands) {
      // Searching strictly above the write gives the operands' values before it, so "add r0, r0,
      // #1" can resolve r0. A refusal passes up unchanged and may therefore name another register
      // than the one first asked for.
      Resolved r = reaching_immediate(op, it.addr, *index, body, asm_by_addr, preds, max_blocks, hops + 1);
      if (!r.value) return r;
      // A 32-bit source read into a wider fold is its unsigned low half.
      operands.push_back(reg_width(op) < reg_width(dst) ? to_unsigned(r.value->first, 32) : r.value->first);
      trails.push_back(r.value->second);
    }
    auto v = fold->combine(operands);
    if (!v) return computed();
    auto seen_v = through(*v, dst, reg);
    if (!seen_v) return computed();
    values.insert(*seen_v);
    std::string joined;
    for (size_t i = 0; i < trails.size(); ++i) joined += (i ? "; " : "") + trails[i];
    evidence.insert(at + " <- " + joined);
  }
  // The count can also be 0, when the walk only circles through blocks that have predecessors but
  // no write of the register.
  if (values.size() != 1)
    return refuse(reg + " reaches the compare with " + std::to_string(values.size()) + " different constants");
  std::string trail;
  for (const auto& e : evidence) trail += (trail.empty() ? "" : "; ") + e;
  return Resolved{std::make_pair(*values.begin(), trail), ""};
}

// ---------------------------------------------------------------- edge labels

const BranchConds& branch_conds(const std::string& arch) {
  // The first text belongs to the fall-through edge and is the inverse of the branch's own
  // condition: for beq, "ne=fallthrough" and "eq=taken".
  auto L = [](const char* ft, const char* tk) {
    return LabelPair{std::string(ft) + "=fallthrough", std::string(tk) + "=taken"};
  };
  static const BranchConds cortexm = {{"beq", L("ne", "eq")}, {"bne", L("eq", "ne")}, {"bgt", L("le", "gt")},
                                      {"blt", L("ge", "lt")}, {"bge", L("lt", "ge")}, {"ble", L("gt", "le")},
                                      {"bhi", L("ls", "hi")}, {"bls", L("hi", "ls")}, {"bcs", L("cc", "cs")},
                                      {"bcc", L("cs", "cc")}, {"bhs", L("lo", "hs")}, {"blo", L("hs", "lo")},
                                      {"bmi", L("pl", "mi")}, {"bpl", L("mi", "pl")}, {"bvs", L("vc", "vs")},
                                      {"bvc", L("vs", "vc")}, {"cbz", L("nz", "z")},  {"cbnz", L("z", "nz")}};
  static const BranchConds aarch64 = {
      {"b.eq", L("ne", "eq")}, {"b.ne", L("eq", "ne")}, {"b.gt", L("le", "gt")},   {"b.lt", L("ge", "lt")},
      {"b.ge", L("lt", "ge")}, {"b.le", L("gt", "le")}, {"b.hi", L("ls", "hi")},   {"b.ls", L("hi", "ls")},
      {"b.cs", L("cc", "cs")}, {"b.hs", L("cc", "cs")}, {"b.cc", L("cs", "cc")},   {"b.lo", L("cs", "cc")},
      {"b.mi", L("pl", "mi")}, {"b.pl", L("mi", "pl")}, {"b.vs", L("vc", "vs")},   {"b.vc", L("vs", "vc")},
      {"cbz", L("nz", "z")},   {"cbnz", L("z", "nz")},  {"tbz", L("nz", "z-bit")}, {"tbnz", L("z", "nz-bit")}};
  static const BranchConds tricore = {
      {"jeq", L("ne", "eq")},     {"jne", L("eq", "ne")},      {"jlt", L("ge", "lt")},  {"jge", L("lt", "ge")},
      {"jlt.u", L("hs", "lo")},   {"jge.u", L("lo", "hs")},    {"jz", L("nz", "z")},    {"jnz", L("z", "nz")},
      {"jgez", L("lt", "ge")},    {"jgtz", L("le", "gt")},     {"jlez", L("gt", "le")}, {"jltz", L("ge", "lt")},
      {"jz.t", L("nz", "z-bit")}, {"jnz.t", L("z", "nz-bit")}, {"jz.a", L("nz", "z")},  {"jnz.a", L("z", "nz")},
      {"jeq.a", L("ne", "eq")},   {"jne.a", L("eq", "ne")},    {"jned", L("eq", "ne")}, {"jnei", L("eq", "ne")},
      {"loop", L("z", "nz")},     {"loopu", L("z", "nz")}};
  // An unknown architecture gets an empty table, which leaves its edges unlabelled.
  static const BranchConds none;
  if (arch == "cortexm") return cortexm;
  if (arch == "aarch64") return aarch64;
  if (arch == "tricore") return tricore;
  return none;
}

EdgeLabels edge_labels(const std::string& asm_text, const std::vector<Addr>& block_edges, const Cell& to_addr,
                       const BranchConds& conds) {
  EdgeLabels out;
  std::string opcode = last_opcode(asm_text);
  const LabelPair* pair = nullptr;
  // The exact opcode is tried first, then the one without a width suffix, so "beq.w" finds "beq".
  // Other suffixes carry meaning, as in "jlt.u", and are kept.
  if (auto it = conds.find(opcode); it != conds.end()) {
    pair = &it->second;
  } else if (opcode.size() > 2 &&
             (opcode.compare(opcode.size() - 2, 2, ".w") == 0 || opcode.compare(opcode.size() - 2, 2, ".n") == 0)) {
    if (auto it2 = conds.find(opcode.substr(0, opcode.size() - 2)); it2 != conds.end()) pair = &it2->second;
  }
  auto ft = addr_int(to_addr);
  std::vector<size_t> ft_positions;
  for (size_t i = 0; i < block_edges.size(); ++i) {
    // Addresses are compared as numbers, so differences in spelling do not matter.
    auto v = addr_int(Cell(block_edges[i]));
    if (ft && v && *v == *ft) ft_positions.push_back(i);
  }
  // With the fall-through address known, a successor at another address is a taken edge,
  // also when the fall-through block is not listed at all.
  const bool resolved = ft.has_value() && ft_positions.size() <= 1;
  // Which way a two-way branch stays is known only when the fall-through block is listed once.
  out.by_address = ft.has_value() && ft_positions.size() == 1;
  for (size_t idx = 0; idx < block_edges.size(); ++idx) {
    std::optional<std::string> label;
    if (pair) {
      size_t i = idx;
      // With edges {0x20, 0x10} and fall-through 0x10, the second edge gets the fall-through text
      // and the first the taken one. When the address is unknown or listed more than once, list
      // order decides: first fall-through, second taken, later ones unlabelled.
      if (resolved) i = (!ft_positions.empty() && idx == ft_positions[0]) ? 0 : 1;
      if (i == 0) label = pair->first;
      if (i == 1) label = pair->second;
    }
    out.labels.emplace_back(block_edges[idx], label);
  }
  return out;
}

// Drops `by_address`, so the result does not show whether labels were placed by address or by list
// order.
std::vector<std::pair<Addr, std::optional<std::string>>> edge_conditions(const std::string& asm_text,
                                                                         const std::vector<Addr>& block_edges,
                                                                         const Cell& to_addr,
                                                                         const BranchConds& conds) {
  return edge_labels(asm_text, block_edges, to_addr, conds).labels;
}

std::optional<std::string> cont_condition(const std::optional<std::string>& label) {
  if (!label || label->empty()) return std::nullopt;
  // "z-bit=taken" becomes "z". A label without '=' is used whole, because substr accepts npos as
  // its length.
  std::string t = label->substr(0, label->find('='));
  size_t p;
  while ((p = t.find("-bit")) != std::string::npos) t.erase(p, 4);
  return lower(strip(t));
}

}  // namespace pellam::trevand::detail
