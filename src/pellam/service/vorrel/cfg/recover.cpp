// Recovery: recursive descent from every known start, no-return propagation, jump tables under
// a deadline, and a scan of the code that nothing reached.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pellam/service/vorrel/cfg/arch_aarch64.h"
#include "pellam/service/vorrel/cfg/arch_thumb.h"
#include "pellam/service/vorrel/cfg/decoder.h"
#include "pellam/service/vorrel/cfg/region_index.h"
#include "pellam/service/vorrel/support/memory.h"

namespace pellam::cfg {

namespace {

const std::unordered_set<std::string_view>& noreturn_names() {
  static const std::unordered_set<std::string_view> names = {"abort",
                                                             "exit",
                                                             "_exit",
                                                             "_Exit",
                                                             "quick_exit",
                                                             "__assert_fail",
                                                             "__assert_func",
                                                             "__assert",
                                                             "__assert_perror_fail",
                                                             "__stack_chk_fail",
                                                             "__chk_fail",
                                                             "__fortify_fail",
                                                             "longjmp",
                                                             "siglongjmp",
                                                             "__longjmp_chk",
                                                             "__cxa_throw",
                                                             "__cxa_rethrow",
                                                             "__cxa_bad_cast",
                                                             "__cxa_bad_typeid",
                                                             "__cxa_pure_virtual",
                                                             "_ZSt9terminatev",
                                                             "pthread_exit",
                                                             "err",
                                                             "errx",
                                                             "verr",
                                                             "verrx",
                                                             "__libc_start_main",
                                                             "_Unwind_Resume",
                                                             "__ubsan_handle_builtin_unreachable"};
  return names;
}

uint64_t read_le(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) v |= uint64_t(uint8_t(b[i])) << (8 * i);
  return v;
}

// A set of addresses for one exploration at a time: open addressing, cleared by undoing
// only what was inserted, so that exploring many small functions costs no allocation.
class AddrSet {
 public:
  bool insert(uint64_t a) {
    if ((used_.size() + 1) * 2 > slots_.size()) grow();
    size_t i = slot(a);
    if (slots_[i] == a + 1) return false;
    slots_[i] = a + 1;
    used_.push_back(i);
    return true;
  }
  bool count(uint64_t a) const {
    if (slots_.empty()) return false;
    return slots_[slot(a)] == a + 1;
  }
  void clear() {
    for (size_t i : used_) slots_[i] = 0;
    used_.clear();
  }

 private:
  size_t slot(uint64_t a) const {
    size_t mask = slots_.size() - 1;
    size_t i = size_t((a * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    while (slots_[i] != 0 && slots_[i] != a + 1) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    std::vector<uint64_t> keys;
    for (size_t i : used_) keys.push_back(slots_[i] - 1);
    slots_.assign(std::max<size_t>(1024, slots_.size() * 2), 0);
    used_.clear();
    for (uint64_t k : keys) insert(k);
  }
  std::vector<uint64_t> slots_;  // address + 1, 0 empty
  std::vector<size_t> used_;
};

// A set of addresses in the scanned regions at one bit per code unit: the complete scan marks
// every instruction it accepts, which on a big image is most of the code.
class UnitBits {
 public:
  void reset(const std::vector<Region>& regions, unsigned unit) {
    shift_ = unit == 4 ? 2 : unit == 2 ? 1 : 0;
    parts_.resize(regions.size());
    reach_.resize(regions.size());
    for (size_t i = 0; i < regions.size(); ++i) {
      parts_[i].r = regions[i];
      parts_[i].bits.assign(((regions[i].end - regions[i].start) >> shift_) / 64 + 1, 0);
      reach_[i] = std::max(i ? reach_[i - 1] : 0, regions[i].end);
    }
    index_ = RegionIndex(regions);
    other_.clear();
  }
  // Gives the memory back; reset() makes the set again.
  void release() {
    decltype(parts_)().swap(parts_);
    decltype(reach_)().swap(reach_);
    index_ = RegionIndex();
    other_.clear();
  }
  void insert(uint64_t a) {
    if (Part* p = part(a)) {
      uint64_t i = (a - p->r.start) >> shift_;
      p->bits[i / 64] |= uint64_t{1} << (i % 64);
    } else {
      other_.insert(a);
    }
  }
  // Only an address of the regions can go.
  void erase(uint64_t a) {
    if (Part* p = part(a)) {
      uint64_t i = (a - p->r.start) >> shift_;
      p->bits[i / 64] &= ~(uint64_t{1} << (i % 64));
    }
  }
  bool count(uint64_t a) const {
    if (const Part* p = part(a)) {
      uint64_t i = (a - p->r.start) >> shift_;
      return (p->bits[i / 64] >> (i % 64)) & 1;
    }
    return other_.count(a);
  }
  // Every unit that [b, e) touches inside the regions (a filter's "maybe").
  void insert_range(uint64_t b, uint64_t e) {
    if (e <= b) return;
    // Only the parts from the first that reaches past b to the last that starts below e: an
    // image cut up by its literal pools has thousands, and every literal word is a range.
    const size_t upto = index_.last_at_or_below(e - 1);
    if (upto == RegionIndex::npos) return;
    const auto from = std::upper_bound(reach_.begin(), reach_.end(), b) - reach_.begin();
    for (size_t k = size_t(from); k <= upto; ++k) {
      Part& p = parts_[k];
      const uint64_t lo = std::max(b, p.r.start), hi = std::min(e, p.r.end);
      if (lo >= hi) continue;
      for (uint64_t i = (lo - p.r.start) >> shift_, last = (hi - 1 - p.r.start) >> shift_; i <= last; ++i)
        p.bits[i / 64] |= uint64_t{1} << (i % 64);
    }
  }
  // False only for a unit of the regions that no range touched.
  bool maybe(uint64_t a) const {
    const Part* p = part(a);
    if (!p) return true;
    uint64_t i = (a - p->r.start) >> shift_;
    return (p->bits[i / 64] >> (i % 64)) & 1;
  }

 private:
  struct Part {
    Region r;
    std::vector<uint64_t> bits;
  };
  Part* part(uint64_t a) { return const_cast<Part*>(std::as_const(*this).part(a)); }
  const Part* part(uint64_t a) const {
    const size_t i = index_.last_at_or_below(a);
    if (i == RegionIndex::npos) return nullptr;
    const Part& p = parts_[i];
    return a < p.r.end && ((a - p.r.start) & ((uint64_t{1} << shift_) - 1)) == 0 ? &p : nullptr;
  }
  unsigned shift_ = 2;
  std::vector<Part> parts_;
  std::vector<uint64_t> reach_;  // the greatest end of the parts up to each one
  RegionIndex index_;            // of the parts' regions
  AddrSet other_;
};

// Building the graphs keeps the decode cache this far behind the function it builds.
constexpr uint64_t kCacheMargin = 1 << 20;

// Start -> end of data inside code (literal words, inline tables), as a std::map would hold
// it, but mostly in one sorted vector: a big image has millions of literal words, and a tree
// node costs four times the pair. New starts wait in a small tree that is merged into the
// vector once it holds an eighth as many.
class Marks {
 public:
  void mark(uint64_t b, uint64_t e) {
    if (filtered_) filter_.insert_range(b, e);
    auto it = std::lower_bound(v_.begin(), v_.end(), b, [](const Region& r, uint64_t x) { return r.start < x; });
    if (it != v_.end() && it->start == b) {
      it->end = std::max(it->end, e);
      return;
    }
    auto [n, added] = recent_.emplace(b, e);
    if (!added) n->second = std::max(n->second, e);
    if (recent_.size() > std::max<size_t>(4096, v_.size() / 8)) merge();
  }
  // Keeps a bit per code unit of the regions that some entry touches: most addresses asked
  // about are code, and the bit answers for them without a search.
  void filter_on(const std::vector<Region>& regions, unsigned unit) {
    filter_.reset(regions, unit);
    filtered_ = true;
  }
  // The entry with the greatest start at or below a reaches past a.
  bool covers(uint64_t a) const {
    if (filtered_ && !filter_.maybe(a)) return false;
    auto it = std::upper_bound(v_.begin(), v_.end(), a, [](uint64_t x, const Region& r) { return x < r.start; });
    auto rt = recent_.upper_bound(a);
    const Region* in_v = it != v_.begin() ? &*std::prev(it) : nullptr;
    const bool in_recent = rt != recent_.begin();
    if (in_recent && (!in_v || std::prev(rt)->first > in_v->start)) return a < std::prev(rt)->second;
    return in_v && a < in_v->end;
  }
  template <class F>
  void each(F f) const {
    for (const Region& r : v_) f(r.start, r.end);
    for (const auto& [b, e] : recent_) f(b, e);
  }
  void clear() {
    v_ = {};
    recent_.clear();
    filter_.release();
    filtered_ = false;
  }

 private:
  void merge() {
    std::vector<Region> out;
    out.reserve(v_.size() + recent_.size());
    auto it = recent_.begin();
    for (const Region& r : v_) {
      for (; it != recent_.end() && it->first < r.start; ++it) out.push_back({it->first, it->second});
      out.push_back(r);
    }
    for (; it != recent_.end(); ++it) out.push_back({it->first, it->second});
    v_ = std::move(out);
    recent_.clear();
  }
  std::vector<Region> v_;
  std::map<uint64_t, uint64_t> recent_;
  UnitBits filter_;
  bool filtered_ = false;
};

// Candidates are validated on at most this many instructions.
constexpr size_t kValidationLimit = 100000;

struct Explored {
  // The instructions as runs where each one ends where the next begins: a function is mostly
  // a few runs, so this costs bytes per function instead of eight bytes per instruction.
  std::vector<Region> runs;
  size_t n_insns = 0;
  uint64_t last_insn = 0;         // the highest instruction address
  std::vector<uint64_t> leaders;  // sorted when done
  std::vector<std::pair<uint64_t, uint64_t>>
      reached_from;               // leader -> the branch that first reached it (while exploring)
  std::vector<uint64_t> cond;     // control flow made conditional by an IT block, sorted
  const AddrSet* live = nullptr;  // the visited set while exploring
  size_t gen = 0;                 // starts known when explored (index into the start log)
  uint64_t fence = 0;             // the next start after this one then
  bool has(uint64_t a) const { return live && live->count(a); }  // while exploring
  bool is_leader(uint64_t a) const { return std::binary_search(leaders.begin(), leaders.end(), a); }
  bool is_cond(uint64_t a) const { return std::binary_search(cond.begin(), cond.end(), a); }
  std::vector<uint64_t> calls;                      // direct call targets in code
  std::vector<uint64_t> tails;                      // tail-call targets, sorted when done
  std::vector<uint64_t> cond_exits;                 // calls and tails made conditional, sorted
  std::vector<uint64_t> pointers;                   // code addresses read from literals
  std::vector<std::pair<uint64_t, uint64_t>> data;  // literal words and inline tables: [start, end)
  bool bad = false;
  bool returns = false;
};

// A detailed decode that outlives the decoder's next one.
struct Held {
  cs_insn insn;
  cs_detail detail;
};
const cs_insn* hold(std::vector<Held>& v, const cs_insn* in) {
  v.push_back({*in, *in->detail});
  v.back().insn.detail = &v.back().detail;
  return &v.back().insn;
}

constexpr auto a64_reg = a64::reg_number;

// Does x write the general register `reg` (an operand written, or a base written back)?
bool a64_writes(const cs_insn* x, int reg) {
  const cs_arm64& m = x->detail->arm64;
  for (int i = 0; i < m.op_count; ++i) {
    const cs_arm64_op& op = m.operands[i];
    if (op.type == ARM64_OP_REG && (op.access & CS_AC_WRITE) && a64_reg(op.reg) == reg) return true;
    if (op.type == ARM64_OP_MEM && m.writeback && a64_reg(op.mem.base) == reg) return true;
  }
  return false;
}

// What a register holds on the way to a table branch: a constant address, or an entry of a
// table at `c` (loaded, then maybe extended and added to a base).
struct A64Value {
  enum K { Const, Entry } k = Const;
  uint64_t c = 0;
  unsigned esize = 0;
  bool sign = false;  // the load sign-extends
  bool has_add = false;
  uint64_t add = 0;
  unsigned shift = 0;
  unsigned ext_bits = 0;  // the add's extend: the entry's low bits, then extended
  bool ext_sign = false;
  int index = -1;   // Entry: the register that indexes the table
  uint64_t at = 0;  // Entry: the load
};

void a64_extend(const cs_arm64_op& op, A64Value& v) {
  switch (op.ext) {
    case ARM64_EXT_UXTB:
      v.ext_bits = 8;
      break;
    case ARM64_EXT_UXTH:
      v.ext_bits = 16;
      break;
    case ARM64_EXT_UXTW:
      v.ext_bits = 32;
      break;
    case ARM64_EXT_SXTB:
      v.ext_bits = 8, v.ext_sign = true;
      break;
    case ARM64_EXT_SXTH:
      v.ext_bits = 16, v.ext_sign = true;
      break;
    case ARM64_EXT_SXTW:
      v.ext_bits = 32, v.ext_sign = true;
      break;
    default:
      break;
  }
}

uint64_t extend(uint64_t v, unsigned bits, bool sign) {
  if (bits == 0 || bits >= 64) return v;
  v &= (uint64_t{1} << bits) - 1;
  if (sign && (v >> (bits - 1)) & 1) v |= ~uint64_t{0} << bits;
  return v;
}

struct Table {
  const char* why = nullptr;  // unresolved: the reason
  bool site = false;          // a table feeds the branch (resolved or not)
  bool resolved = false;
  bool declined = false;  // the deadline had passed
  uint64_t table = 0;
  std::vector<uint64_t> targets;
  uint64_t data_end = 0;  // end of an inline table (Thumb), 0 for a table elsewhere
  IndirectKind kind = IndirectKind::JumpTable;
};

class Engine {
 public:
  Engine(const Image& img, const ScanOptions& opt, Decoder& dec) : img_(img), opt_(opt), dec_(dec) {
    regions_ = opt.regions.empty() ? img.code_regions() : opt.regions;
    std::sort(regions_.begin(), regions_.end(), [](const Region& a, const Region& b) { return a.start < b.start; });
    if (opt.deadline)
      deadline_ = opt.deadline;
    else if (opt.indirect_jumps_timeout > 0)
      deadline_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(opt.indirect_jumps_timeout));
    regions_index_ = RegionIndex(regions_);
    data_index_ = RegionIndex(img.data_regions());
    unit_ = dec.unit();
    thumb_ = img.arch() == Arch::Thumb;
    start_bits_.reset(regions_, unit_);
    marked_.filter_on(regions_, unit_);
  }

  Cfg run(Cfg out);

 private:
  bool in_scan_regions(uint64_t a) const { return regions_index_.contains(a); }
  bool in_data(uint64_t a) const { return data_index_.contains(a); }  // the image's data regions
  bool in_scope(uint64_t a) const { return in_scan_regions(a) && !in_data(a); }
  bool is_start(uint64_t a) const { return start_bits_.count(a); }
  bool new_start(uint64_t a) {
    if (merged_.count(a) || !starts_.emplace(a, start_log_.size()).second) return false;
    start_bits_.insert(a);
    start_log_.push_back(a);
    return true;
  }
  uint64_t next_start(uint64_t a) const {
    auto it = starts_.upper_bound(a);
    return it == starts_.end() ? ~uint64_t{0} : it->first;
  }
  bool returns(uint64_t f) const { return !noreturn_.count(f); }
  bool data_marked(uint64_t a) const { return marked_.covers(a); }
  void add_start(uint64_t a) {
    // A sized function symbol says where its function ends: a place inside it that no symbol
    // names (a label that another function jumps or calls into) is that function's code.
    if (in_regions(symbol_spans_, a)) return;
    add_any_start(a);
  }
  void add_any_start(uint64_t a) {
    if (!in_scope(a) || (a % unit_)) return;
    if (new_start(a)) pending_.push_back(a);
  }
  // A start the image names (symbol, PLT stub, entry, unwind table): never merged away.
  void add_root(uint64_t a) {
    add_any_start(a);
    roots_.insert(a);
  }
  // The instructions of an exploration in address order.
  // `decodes`, when given, gets each instruction's decode, in the same order.
  void insns_of(const Explored& e, std::vector<uint64_t>& out, std::vector<DInsn>* decodes = nullptr);
  Explored explore(uint64_t start, size_t limit = ~size_t{0});
  // `known`: data of this code known before the walk (see Walker).
  void walk(uint64_t start, size_t limit, const std::vector<std::pair<uint64_t, uint64_t>>& known);
  class Walker;
  Table& table_at(uint64_t addr, const Explored& e);
  Table resolve_table(uint64_t addr, const DInsn& d, const Explored& e);
  // The steps of resolve_table: the window of instructions before the branch, its detailed
  // decodes, and the table each architecture's branch forms read.
  void collect_table_window(uint64_t addr, const Explored& e);
  void decode_table_window();
  bool usable_bound(std::optional<uint64_t> bound, Table& t) const;
  bool table_target_ok(uint64_t x) const;
  unsigned thumb_table_form(uint64_t addr, const Explored& e, int& base_reg, int& index_reg, Table& t);
  std::optional<uint64_t> thumb_adr_base(int reg) const;
  unsigned inline_table_extent(uint64_t addr, uint64_t base, unsigned esize, const Explored& e);
  Table resolve_thumb_table(uint64_t addr, const Explored& e);
  Table resolve_a64_table(uint64_t addr, const Explored& e);
  std::optional<uint64_t> previous_in(uint64_t a, const Explored& e);
  std::optional<uint64_t> step_back(uint64_t a, const Explored& e);
  // `most`: a bound the index is known to keep.
  bool label_table(uint64_t base, unsigned esize, bool need_thumb_bit, const Explored& e, Table& t,
                   std::optional<uint64_t> most = std::nullopt);
  const cs_insn* thumb_writer(int reg, uint64_t from, const Explored& e, int steps);
  std::optional<uint64_t> thumb_value(int reg, uint64_t from, const Explored& e, int depth);
  void thumb_label_table(uint64_t addr, const cs_insn& br, const Explored& e, Table& t);
  std::optional<uint64_t> a64_hoisted(int reg, uint64_t from, const Explored& e);
  std::optional<uint64_t> a64_spilled(int64_t disp, uint64_t from, const Explored& e);
  // Walks back from `from` along every way in found so far (the fall-through and each branch
  // that reached a block start, never twice through one address), handing each instruction's
  // address to `look`: a value ends that way with that answer (none: not known), nothing lets
  // it go on. The answer: the one value every way gives; none where they differ, one is not
  // known, or a way starts at the function's entry or outside.
  // `what` names the register or slot whose value the walk is after; look(x, what) says what
  // the instruction at x does to it, and a Follow goes on after another one (a copy, a spill).
  struct BackStep {
    enum Kind : uint8_t { Pass, Value, Unknown, Follow } kind = Pass;
    uint64_t value = 0;
    int64_t what = 0;
    // A look that answers at once: a value (none: not known), or nothing to go on.
    static BackStep answer(const std::optional<std::optional<uint64_t>>& a) {
      if (!a) return {};
      if (!*a) return {Unknown};
      return {Value, **a};
    }
  };
  template <class Look>
  std::optional<uint64_t> walk_back(uint64_t from, int64_t what, const Explored& e, Look&& look);
  // `indexed`: the registers that an indexed load, or an add of one, set last.
  void a64_eval(const std::vector<const cs_insn*>& win, std::unordered_map<int, A64Value>& regs,
                const std::function<std::optional<uint64_t>(int)>* unknown, std::unordered_set<int>* indexed,
                const std::function<std::optional<uint64_t>(int64_t, uint64_t)>* spill = nullptr);
  void discover();
  void absorb(uint64_t start, Explored e);
  bool noreturn_fixpoint();
  // Explores again every function that calls or jumps to one of fs.
  void explore_callers_of(const std::set<uint64_t>& fs);
  bool falls_into(const Explored& e, uint64_t t);
  bool merge_inner_starts();
  bool complete_scan();
  std::vector<Region> coverage(bool with_data);
  bool plausible_prologue(uint64_t a);
  bool sets_up_frame(uint64_t a);
  std::string_view unit_bytes(uint64_t a) const;
  template <class A64, class T32>
  bool frame_pattern(uint64_t a, A64&& a64, T32&& t32) const;
  bool function_behind_call(uint64_t next);
  bool pointed_at(uint64_t a) const;  // a word of data holds a as a function pointer
  bool is_label(uint64_t a) const;
  bool pops_foreign_frame(const std::vector<uint64_t>& insns);
  uint64_t dead_code_end(uint64_t a);
  uint64_t holder_of(uint64_t a, uint64_t& reach, bool& unread) const;
  uint64_t jump_reach(const Explored& e) const;
  bool restores_frame(uint64_t a);
  bool pops_frame(uint64_t a);
  bool is_padding(uint64_t a, unsigned& size);
  void build(Cfg& out);
  class FunctionCut;
  Function function_header(uint64_t a, const std::map<uint64_t, std::string>& names,
                           const std::map<uint64_t, ImageSymbol>& syms) const;
  std::vector<uint64_t> entered_bodies() const;

  const Image& img_;
  const ScanOptions& opt_;
  Decoder& dec_;
  std::vector<Region> regions_;
  RegionIndex regions_index_, data_index_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  unsigned unit_ = 4;
  bool thumb_ = false;
  std::map<uint64_t, size_t> starts_;  // start -> its place in the start log
  UnitBits start_bits_;                // the same starts, for the look-up at every instruction
  std::deque<uint64_t> pending_;
  std::set<uint64_t> noreturn_;
  std::map<uint64_t, Explored> explored_;
  std::map<uint64_t, Table> tables_;
  Marks marked_;  // data inside code: start -> end
  std::set<uint64_t> tail_targets_;
  std::unordered_set<uint64_t> roots_;                  // see add_root
  std::unordered_set<uint64_t> called_;                 // every direct call's target
  std::map<uint64_t, uint64_t> case_bodies_;            // scan start -> the function whose case it is
  std::unordered_set<uint64_t> merged_;                 // starts merge_inner_starts() took back
  std::map<uint64_t, std::vector<uint64_t>> inner_;     // function -> the merged starts it holds
  std::unordered_map<uint64_t, uint64_t> tail_origin_;  // tail start -> the start whose code found it
  std::unordered_map<uint64_t, uint64_t> symbol_ends_;  // function symbol -> the end of its bytes
  std::vector<Region> symbol_spans_;                    // the sized function symbols' bytes, merged
  AddrSet visited_;
  UnitBits fresh_;
  std::vector<uint64_t> start_log_;                    // every start in the order it was found
  std::vector<std::pair<uint64_t, uint8_t>> scratch_;  // the exploration's instructions and sizes
  std::vector<uint64_t> insns_;                        // one function's instructions while building
  std::vector<DInsn> insn_decodes_;                    // and their decodes
  // A jump table's window, kept between tables for its memory.
  std::vector<uint64_t> window_addrs_;
  std::vector<Held> window_insns_;
  std::vector<Held> hoisted_insns_;
  std::vector<const cs_insn*> window_;
  Explored growing_;            // the exploration under way
  std::vector<uint64_t> work_;  // its branch targets still to follow
  Stats stats_;
};

namespace {
// A walk visits an address once: its instructions sort by address alone.
constexpr auto by_addr = [](const std::pair<uint64_t, uint8_t>& x, const std::pair<uint64_t, uint8_t>& y) {
  return x.first < y.first;
};

// Does an instruction of the walk overlap one of the data ranges?
bool walked_into_data(const std::vector<std::pair<uint64_t, uint8_t>>& ins,
                      const std::vector<std::pair<uint64_t, uint64_t>>& data) {
  std::vector<Region> merged;  // disjoint and in order, the ends too
  merged.reserve(data.size());
  for (auto [b, e] : data) merged.push_back({b, e});
  merged = merge_regions(std::move(merged));
  for (auto [a, size] : ins) {
    // The last range that starts before the instruction ends.
    auto it = std::lower_bound(merged.begin(), merged.end(), a + size,
                               [](const Region& r, uint64_t x) { return r.start < x; });
    if (it != merged.begin() && std::prev(it)->end > a) return true;
  }
  return false;
}
}  // namespace

// One walk of explore() into growing_ and scratch_: the paths from one start, followed
// instruction by instruction, then the pieces of its symbol that no path reached.
class Engine::Walker {
 public:
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  Walker(Engine& en, uint64_t start, size_t limit, const Ranges& known)
      : en_(en),
        e_(en.growing_),
        ins_(en.scratch_),
        visited_(en.visited_),
        work_(en.work_),
        start_(start),
        limit_(limit),
        fence_(en.next_start(start)) {
    reset(known);
    seed();
    // Code inside the function's symbol that no path reaches (behind a call that never
    // returns, alignment padding) is still the function's: each piece is walked as a further
    // entry, but what it does never makes the function return or fail.
    const auto sym_end = en_.symbol_ends_.find(start_);
    gaps_end_ = sym_end == en_.symbol_ends_.end() ? start_ : std::min(sym_end->second, fence_);
    gap_pos_ = start_;
  }

  void run() {
    while (!work_.empty() || next_gap()) {
      if (ins_.size() > limit_) break;
      uint64_t cur = work_.back();
      work_.pop_back();
      follow(cur);
    }
    if (before_gaps_) {
      e_.returns = before_gaps_->first;
      e_.bad = before_gaps_->second;
    }
  }

 private:
  void reset(const Ranges& known) {
    for (auto* v : {&e_.leaders, &e_.calls, &e_.tails, &e_.cond_exits, &e_.pointers, &e_.cond}) v->clear();
    e_.runs.clear();
    e_.reached_from.clear();
    e_.data = known;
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
  // a lies in the literals and inline tables this walk found.
  bool in_own_data(uint64_t a) const {
    return std::any_of(e_.data.begin(), e_.data.end(), [&](const auto& x) { return a >= x.first && a < x.second; });
  }

  // The next piece of the symbol that no path reached, as a further entry.
  bool next_gap() {
    if (gap_pos_ >= gaps_end_ || ins_.size() > limit_) return false;
    // The walk's instructions in address order up to sorted_: each call sorts only those the
    // last piece added and merges them in.
    std::sort(ins_.begin() + sorted_, ins_.end(), by_addr);
    std::inplace_merge(ins_.begin(), ins_.begin() + sorted_, ins_.end(), by_addr);
    sorted_ = ins_.size();
    // None before this one reaches gap_pos_: an instruction is at most 4 bytes long.
    size_t k =
        static_cast<size_t>(std::lower_bound(ins_.begin(), ins_.end(),
                                             std::make_pair(gap_pos_ - std::min<uint64_t>(gap_pos_, 4), uint8_t{0})) -
                            ins_.begin());
    while (gap_pos_ < gaps_end_) {
      while (k < ins_.size() && ins_[k].first + ins_[k].second <= gap_pos_) ++k;
      if (k < ins_.size() && ins_[k].first <= gap_pos_) {
        gap_pos_ = ins_[k].first + ins_[k].second;
        continue;
      }
      const uint64_t g = gap_pos_;
      gap_pos_ += en_.unit_;
      // A symbol's size is what the file says: a damaged one reaches far past the code, which
      // is crossed in one step rather than a unit at a time.
      if (!en_.in_scan_regions(g)) {
        gap_pos_ = std::max(gap_pos_, en_.regions_index_.next_start_above(g));
        continue;
      }
      if (!en_.in_scope(g) || en_.data_marked(g) || en_.is_start(g) || visited_.count(g) || in_own_data(g)) continue;
      if (!before_gaps_) before_gaps_.emplace(e_.returns, e_.bad);
      e_.leaders.push_back(g);
      work_.push_back(g);
      return true;
    }
    return false;
  }

  // Follows one path from cur until it ends.
  void follow(uint64_t cur) {
    unsigned it_left = 0;
    prev_ = 0;
    frameless_ = cur == start_;
    while (true) {
      if (ends_at(cur)) return;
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
      if (d.literal_size) note_literal(d);
      from_ = cur;
      if (!step(cur, d, cond)) return;
      prev_ = from_;
      if (frameless_ && en_.sets_up_frame(from_)) frameless_ = false;
    }
  }

  // The path stops before the instruction at cur.
  bool ends_at(uint64_t cur) {
    if (cur != start_ && en_.is_start(cur)) {  // runs into another function
      if (en_.returns(cur)) e_.returns = true;
      e_.tails.push_back(cur);
      return true;
    }
    if (visited_.count(cur)) return true;
    // A path that reaches a literal of this very code went past a call that never returns,
    // not yet known as such: what follows is data.
    if (cur >= lit_lo_ && cur < lit_hi_ && in_own_data(cur)) return true;
    if (!en_.in_scope(cur) || en_.data_marked(cur) || cur % en_.unit_) {
      if (en_.img_.is_code(cur) && !en_.in_data(cur) && !en_.data_marked(cur) && !en_.in_scan_regions(cur)) {
        e_.returns = true;  // leaves the scanned regions: nothing is known of what follows
      } else {
        e_.bad = true;
      }
      return true;
    }
    return false;
  }

  void note_literal(const DInsn& d) {
    e_.data.emplace_back(d.target, d.target + std::max<uint64_t>(d.literal_size, 4));
    lit_lo_ = std::min(lit_lo_, d.target);
    lit_hi_ = std::max(lit_hi_, e_.data.back().second);
    if (en_.thumb_ && d.literal_size == 4) {
      auto w = en_.img_.bytes(d.target, 4);
      if (!w.empty()) {
        uint64_t v = read_le(w);
        if ((v & 1) && en_.img_.is_code(v & ~uint64_t{1})) e_.pointers.push_back(v & ~uint64_t{1});
      }
    }
  }

  // What the instruction at cur does to the walk; true (cur moved on) when the path goes on
  // to the next instruction.
  bool step(uint64_t& cur, const DInsn& d, bool cond) {
    const uint64_t next = cur + d.size;
    Flow f = d.flow;
    if (cond) {
      if (f == Flow::Ret)
        f = Flow::CondRet;
      else if (f == Flow::Jump)
        f = Flow::CondJump;
      if (f != Flow::Normal) e_.cond.push_back(cur);
    }
    switch (f) {
      case Flow::Normal:
        cur = next;
        return true;
      case Flow::Jump:
      case Flow::CondJump:
        if (!en_.img_.is_code(d.target)) {
          if (limit_ != ~size_t{0}) e_.bad = true;
        } else if (leaves(d.target) || (f == Flow::Jump && tail_to_next(next, d.target))) {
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
        if ((!en_.img_.is_code(d.target) || en_.returns(d.target)) && !en_.function_behind_call(next)) push(next);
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
    if (t.data_end) e_.data.emplace_back(std::max(cur + d.size, t.table), t.data_end);
    for (uint64_t x : t.targets) {
      if (leaves(x) && en_.is_start(x)) {
        // A table entry that is a function start is a call only when tables may call.
        if (!en_.opt_.jumptable_resolver_resolves_calls) continue;
        e_.tails.push_back(x);
        if (en_.returns(x)) e_.returns = true;
      } else {
        push(x);
      }
    }
  }

  Engine& en_;
  Explored& e_;
  std::vector<std::pair<uint64_t, uint8_t>>& ins_;  // the walk's instructions and sizes
  AddrSet& visited_;
  std::vector<uint64_t>& work_;  // branch targets still to follow
  const uint64_t start_;
  const size_t limit_;
  const uint64_t fence_;                         // the next start after this one
  uint64_t from_ = 0;                            // the branch that reaches what push() is given
  uint64_t prev_ = 0;                            // the instruction before on this path's straight run, 0 at its start
  bool frameless_ = false;                       // on the straight run from the entry, no frame set up yet
  uint64_t lit_lo_ = ~uint64_t{0}, lit_hi_ = 0;  // what the literals of this code span
  uint64_t gaps_end_ = 0, gap_pos_ = 0;
  std::optional<std::pair<bool, bool>> before_gaps_;  // returns and bad of the reached code
  size_t sorted_ = 0;
};

void Engine::walk(uint64_t start, size_t limit, const std::vector<std::pair<uint64_t, uint64_t>>& known) {
  Walker(*this, start, limit, known).run();
}

Explored Engine::explore(uint64_t start, size_t limit) {
  // The exploration grows in vectors kept from one exploration to the next; the result gets
  // copies of just their size.
  Explored& e = growing_;
  auto& ins = scratch_;
  walk(start, limit, {});
  // A path that runs past a call that never returns (not yet known as such) may reach the
  // literals of this very code before the load that names them: a second walk knows them
  // from the start and stops there, so that no word of them becomes a branch.
  if (thumb_ && !e.data.empty() && walked_into_data(ins, e.data)) walk(start, limit, std::vector(e.data));
  std::sort(ins.begin(), ins.end(), by_addr);
  e.n_insns = ins.size();
  if (!ins.empty()) e.last_insn = ins.back().first;
  for (auto [a, size] : ins) {
    if (!e.runs.empty() && e.runs.back().end == a)
      e.runs.back().end = a + size;
    else
      e.runs.push_back({a, a + size});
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
  copy(e.data, out.data);
  out.n_insns = e.n_insns;
  out.last_insn = e.last_insn;
  out.gen = e.gen;
  out.fence = e.fence;
  out.bad = e.bad;
  out.returns = e.returns;
  return out;
}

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
  std::vector<std::pair<uint64_t, uint64_t>> from_of(e.reached_from.begin(), e.reached_from.end());
  std::sort(from_of.begin(), from_of.end());
  const uint64_t start = e.leaders.empty() ? 0 : e.leaders.front();
  // (instruction, what holds the value before it)
  std::set<std::pair<uint64_t, int64_t>> seen{{from, what}};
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
    if (seen.insert({p, w}).second) todo.emplace_back(p, w);
    return seen.size() <= 4096;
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

std::optional<uint64_t> Engine::a64_spilled(int64_t disp, uint64_t from, const Explored& e) {
  using Answer = std::optional<std::optional<uint64_t>>;
  auto step = [&](uint64_t x) -> Answer {
    auto b = img_.bytes(x, 4);
    if (b.size() != 4) return Answer{std::nullopt};
    const uint32_t w = le32(b.data());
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
  };
  return walk_back(from, 0, e, [&](uint64_t x, int64_t) { return BackStep::answer(step(x)); });
}

std::optional<uint64_t> Engine::a64_hoisted(int reg, uint64_t from, const Explored& e) {
  using Answer = std::optional<std::optional<uint64_t>>;
  auto step = [&](uint64_t x) -> Answer {
    auto b = img_.bytes(x, 4);
    if (b.size() != 4) return Answer{std::nullopt};
    const uint32_t w = le32(b.data());
    const auto r = unsigned(reg);
    if ((w & 0x1f) != r && ((w >> 5) & 0x1f) != r && ((w >> 10) & 0x1f) != r) return {};
    const cs_insn* in = dec_.detailed(x);
    if (!in || !a64_writes(in, reg)) return {};
    // The writer's value from the straight code that leads to it.
    std::vector<Held>& held = hoisted_insns_;
    held.clear();
    held.reserve(8);
    std::vector<uint64_t> seq{x};
    for (uint64_t a = x; seq.size() < 6;) {
      auto q = previous_in(a, e);
      if (!q || dec_.get(*q).flow != Flow::Normal) break;
      seq.push_back(*q);
      a = *q;
    }
    std::vector<const cs_insn*> win;
    for (size_t i = seq.size(); i-- > 0;)
      if (const cs_insn* d = dec_.detailed(seq[i])) win.push_back(hold(held, d));
    std::unordered_map<int, A64Value> regs;
    a64_eval(win, regs, nullptr, nullptr);
    auto it = regs.find(reg);
    if (it == regs.end() || it->second.k != A64Value::Const) return Answer{std::nullopt};
    return Answer{it->second.c};
  };
  return walk_back(from, 0, e, [&](uint64_t x, int64_t) { return BackStep::answer(step(x)); });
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
                             x->id == ARM64_INS_LDRSB || x->id == ARM64_INS_LDRSH || x->id == ARM64_INS_LDRSW);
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
  for (unsigned i = 0; i < std::min<uint64_t>(opt_.max_table_entries, most.value_or(~uint64_t{0})); ++i) {
    auto b = img_.bytes(base + uint64_t(i) * esize, esize);
    if (b.empty()) break;
    const uint64_t v = read_le(b);
    const uint64_t target = thumb_ ? v & ~uint64_t{1} : v;
    if ((need_thumb_bit && !(v & 1)) || target <= start || target >= e.fence || !img_.is_code(target) ||
        !in_scope(target) || is_start(target) || plausible_prologue(target))
      break;
    t.targets.push_back(target);
  }
  if (t.targets.size() < 2) {
    t.targets.clear();
    t.why = "no bound on the index";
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
    const cs_insn* in = dec_.detailed(x);
    if (!in) return {BackStep::Unknown};
    const cs_arm& m = in->detail->arm;
    // A write that an IT block makes conditional leaves the old value on the other side.
    const bool cond = m.cc != ARM_CC_AL && m.cc != ARM_CC_INVALID;
    if (what < 0) {
      const int64_t disp = -1 - what;
      const cs_arm_op* slot = nullptr;
      for (int i = 0; i < m.op_count; ++i) {
        const cs_arm_op& op = m.operands[i];
        if (op.type == ARM_OP_REG && op.reg == ARM_REG_SP && (op.access & CS_AC_WRITE)) return {BackStep::Unknown};
        if (op.type == ARM_OP_MEM && op.mem.base == ARM_REG_SP) slot = &op;
      }
      // push and pop move sp without naming it.
      if (in->id == ARM_INS_PUSH || in->id == ARM_INS_POP || (slot && m.writeback)) return {BackStep::Unknown};
      if (!slot || !(slot->access & CS_AC_WRITE)) return {};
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
    bool writes = false;
    for (int i = 0; i < m.op_count; ++i) {
      const cs_arm_op& op = m.operands[i];
      writes |= op.type == ARM_OP_REG && op.reg == what && (op.access & CS_AC_WRITE);
      writes |= op.type == ARM_OP_MEM && op.mem.base == what && m.writeback;
    }
    if (!writes) return {};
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
    const bool add_pc = x->id == ARM_INS_ADD && m.op_count == 3 && m.operands[1].type == ARM_OP_REG &&
                        m.operands[1].reg == ARM_REG_PC && m.operands[2].type == ARM_OP_IMM;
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
  // Without a bound an inline table still has its own extent; entries of the values that
  // cannot occur lead just past the function.
  const bool by_extent = !bound && base <= addr + 8;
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
  if (base <= addr + 8) t.data_end = (end + 1) & ~uint64_t{1};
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
  t.site = true;
  A64Value v = regs[rt];
  // The bound holds where the load reads the table: the index may be used again after it.
  const auto load = std::find_if(window_.begin(), window_.end(), [&](const cs_insn* x) { return x->address == v.at; });
  const std::optional<uint64_t> bound = index_bound(a64::index_steps(std::span(window_.begin(), load), v.at), v.index);
  // Addresses of labels: a computed goto, read while its entries are labels of the function.
  // A mask on the index (lua's "and w10, w26, #0x7f") bounds it, not the table, which the
  // program fills only for the values it uses.
  if (v.esize == 8 && !v.has_add) {
    label_table(v.c, 8, false, e, t, bound);
    return t;
  }
  if (!usable_bound(bound, t)) return t;
  t.table = v.c;
  for (uint64_t i = 0; i < *bound; ++i) {
    auto b = img_.bytes(v.c + uint64_t(i) * v.esize, v.esize);
    if (b.empty()) return Table{.why = "the table lies outside the image", .site = true};
    uint64_t x = extend(read_le(b), v.esize * 8, v.sign);
    x = extend(x, v.ext_bits, v.ext_sign);
    uint64_t target = v.has_add ? v.add + (x << v.shift) : x;
    if (!table_target_ok(target)) return Table{.why = "an entry leads outside the code", .site = true};
    t.targets.push_back(target);
  }
  t.resolved = true;
  return t;
}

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

// A start that neither the image nor a call gives (a jump's target, a word that points at
// code, a scan candidate), right behind code of another function that runs on into it, is a
// label inside that function: the head of a loop that case bodies jump back to, or where a
// constant happens to point. It goes, and the function is explored again across it.
bool Engine::merge_inner_starts() {
  // A call made conditional by an IT block is no call of a function: compiled code never
  // makes one, hand-written code uses it to reach a label of its own (soft-float routines).
  std::unordered_set<uint64_t> called, cond_reached;
  for (const auto& [s, e] : explored_) {
    for (uint64_t c : e.calls)
      if (!std::binary_search(e.cond_exits.begin(), e.cond_exits.end(), c)) called.insert(c);
    cond_reached.insert(e.cond_exits.begin(), e.cond_exits.end());
  }
  auto weak = [&](uint64_t t) { return !roots_.count(t) && !called.count(t); };
  std::map<uint64_t, uint64_t> gone;  // start -> the function that takes it
  for (const auto& [s, e] : explored_) {
    for (uint64_t t : e.tails) {
      if (t <= s || !weak(t) || !explored_.count(t)) continue;
      if (falls_into(e, t)) gone.emplace(t, s);
    }
  }
  // Nor does compiled code branch conditionally into another function, but to one that opens
  // its own frame and returns (clang's conditional tail calls; a cold path that opens a frame
  // only to call a function that never returns is the caller's): a start reached so is a
  // label of the code before it (shared by hand-written routines, or placed before the entry).
  for (const auto& [t, e] : explored_) {
    if (!weak(t) || !cond_reached.count(t) || (e.returns && plausible_prologue(t))) continue;
    auto prev = starts_.lower_bound(t);
    if (prev == starts_.begin()) continue;
    const uint64_t p = std::prev(prev)->first;
    if (explored_.count(p)) gone.emplace(t, p);
  }
  // Likewise a start whose code jumps back into the middle of the function before it (or of
  // such starts before it, back to one the image or a call gave): a function of its own
  // leaves through another function's start, never into its body.
  for (const auto& [t, e] : explored_) {
    if (!weak(t)) continue;
    auto prev = starts_.lower_bound(t);
    if (prev == starts_.begin()) continue;
    const uint64_t p = std::prev(prev)->first;
    if (!explored_.count(p)) continue;
    auto firm = std::prev(prev);
    while (firm != starts_.begin() && weak(firm->first)) --firm;
    for (uint64_t x : e.tails) {
      if (x > firm->first && x < t && !is_start(x)) {
        gone.emplace(t, p);
        break;
      }
    }
  }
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
  if (gone.empty()) return false;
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

// The bytes of the code unit at a and the one after (fewer at the end of the code): the
// patterns of arch_thumb.h and arch_aarch64.h read them.
std::string_view Engine::unit_bytes(uint64_t a) const {
  auto b = img_.bytes(a, 4);
  return b.empty() ? img_.bytes(a, 2) : b;
}

bool Engine::is_padding(uint64_t a, unsigned& size) {
  auto arch = img_.arch();
  if (arch == Arch::AArch64) {
    auto b = img_.bytes(a, 4);
    size = 4;
    return !b.empty() && a64::padding(uint32_t(read_le(b)));
  }
  if (arch == Arch::Thumb) return thumb::padding(unit_bytes(a), size);
  auto b = img_.bytes(a, 2);
  if (b.empty()) return false;
  uint16_t h = uint16_t(read_le(b));
  size = 2;
  if (h == 0) return true;
  auto w = img_.bytes(a, 4);
  if (!w.empty() && uint32_t(read_le(w)) == 0x0000000d) {
    size = 4;
    return true;
  }
  return false;
}

// The frame patterns, by architecture: `a64` and `t32` read the unit at a.
template <class A64, class T32>
bool Engine::frame_pattern(uint64_t a, A64&& a64, T32&& t32) const {
  if (img_.arch() == Arch::AArch64) {
    auto b = img_.bytes(a, 4);
    return !b.empty() && a64(uint32_t(read_le(b)));
  }
  return img_.arch() == Arch::Thumb && t32(unit_bytes(a));
}

bool Engine::plausible_prologue(uint64_t a) { return frame_pattern(a, a64::opens_function, thumb::sets_up_frame); }

bool Engine::sets_up_frame(uint64_t a) { return frame_pattern(a, a64::sets_up_frame, thumb::sets_up_frame); }

bool Engine::restores_frame(uint64_t a) { return frame_pattern(a, a64::restores_frame, thumb::restores_frame); }

bool Engine::pops_frame(uint64_t a) { return frame_pattern(a, a64::restores_frame, thumb::pops_frame); }

// A call to a function that never returns, not known as such, ends its caller: what follows
// is another function when fill lies between (compiled code never runs through it), or when
// it opens a frame and something else enters it (a call, the unwind tables, a pointer).
bool Engine::function_behind_call(uint64_t next) {
  uint64_t p = next;
  for (unsigned size = 0; p - next < 64 && is_padding(p, size);) p += size;
  if (p - next >= 64 || !plausible_prologue(p)) return false;
  if (p != next) return true;
  return roots_.count(p) || called_.count(p) || pointed_at(p);
}

bool Engine::is_label(uint64_t a) const {
  const auto& labels = img_.label_words();
  return std::binary_search(labels.begin(), labels.end(), a) ||
         frame_pattern(a, a64::jump_pad, [](std::string_view) { return false; });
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

// The end of the straight code from a that a jump or a return closes (0 when something else
// ends it within a few instructions).
uint64_t Engine::dead_code_end(uint64_t a) {
  for (int k = 0; k < 8; ++k) {
    const DInsn d = dec_.get(a);
    if (d.flow == Flow::Jump || d.flow == Flow::Ret) return a + d.size;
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

std::vector<Region> Engine::coverage(bool with_data) {
  size_t n = with_data ? img_.data_regions().size() : 0;
  for (const auto& [s, e] : explored_) n += e.runs.size();
  std::vector<Region> v;
  v.reserve(n);
  for (const auto& [s, e] : explored_) v.insert(v.end(), e.runs.begin(), e.runs.end());
  if (with_data) {
    marked_.each([&](uint64_t b, uint64_t e) { v.push_back({b, e}); });
    for (auto r : img_.data_regions()) v.push_back(r);
  }
  v = merge_regions(std::move(v));
  v.shrink_to_fit();
  return v;
}

bool Engine::complete_scan() {
  std::vector<Region> runs = coverage(true);
  auto cover = [&](std::map<uint64_t, uint64_t>& m, uint64_t b, uint64_t e) {
    auto it = m.find(b);
    if (it == m.end() || it->second < e) m[b] = e;
  };
  auto inside = [](const std::vector<Region>& v, uint64_t a) -> const Region* {
    auto it = std::upper_bound(v.begin(), v.end(), a, [](uint64_t x, const Region& r) { return x < r.start; });
    if (it == v.begin() || a >= std::prev(it)->end) return nullptr;
    return &*std::prev(it);
  };
  // Instructions and data of the candidates accepted in this scan.
  UnitBits& fresh = fresh_;
  fresh.reset(regions_, unit_);
  std::map<uint64_t, uint64_t> fresh_data;
  UnitBits fresh_data_units;  // what fresh_data touches
  fresh_data_units.reset(regions_, unit_);
  auto in_fresh = [&](uint64_t a) -> uint64_t {
    if (fresh.count(a)) return a + dec_.get(a).size;
    if (!fresh_data_units.maybe(a)) return 0;
    auto it = fresh_data.upper_bound(a);
    if (it != fresh_data.begin() && a < std::prev(it)->second) return std::prev(it)->second;
    return 0;
  };
  const unsigned ptr_size = img_.arch() == Arch::AArch64 ? 8 : 4;
  std::vector<uint64_t> words, cand;
  bool added = false;
  for (const Region& reg : regions_) {
    uint64_t pos = (reg.start + unit_ - 1) / unit_ * unit_;
    bool after_end = true;         // the first code after covered code is taken as a function start
    bool behind_noreturn = false;  // the first code behind a call that never returns
    uint64_t jumped_to = 0;        // where the covered code before jumps to, past what follows
    uint64_t cases_of = 0;         // the function whose table, not read, the code before ends in
    uint64_t cases_reach = 0;      // how far the code of that function and its cases jumps
    bool first_case = false;       // right behind the table branch
    while (pos < reg.end) {
      if (const Region* r = inside(runs, pos)) {
        pos = (r->end + unit_ - 1) / unit_ * unit_;
        // Right behind a call that never returns lies dead code more often than a function
        // that nothing calls: such a candidate needs a prologue.
        auto last = dec_.previous(r->end);
        DInsn ld = last ? dec_.get(*last) : DInsn{};
        after_end = !(last && ld.flow == Flow::Call && noreturn_.count(ld.target));
        behind_noreturn = !after_end;
        jumped_to = last && ld.flow == Flow::Jump && ld.target > *last ? ld.target : 0;
        uint64_t reach = 0;
        bool unread = false;
        const uint64_t holder = last ? holder_of(*last, reach, unread) : 0;
        const uint64_t owner = unread ? holder : 0;
        cases_reach = owner && owner == cases_of ? std::max(cases_reach, reach) : reach;
        cases_of = owner;
        first_case = owner && tables_.count(*last) && !tables_.at(*last).resolved;
        continue;
      }
      if (uint64_t end = in_fresh(pos)) {
        pos = (end + unit_ - 1) / unit_ * unit_;
        after_end = true;
        jumped_to = 0;
        continue;
      }
      unsigned psize = unit_;
      if (is_padding(pos, psize)) {
        pos += psize;
        continue;
      }
      // A word that points at code is a pointer table entry, not code.
      if (pos % ptr_size == 0) {
        auto w = img_.bytes(pos, ptr_size);
        if (!w.empty()) {
          uint64_t v = read_le(w);
          bool ptr =
              thumb_ ? ((v & 1) && img_.is_code(v & ~uint64_t{1})) : (v > 0xffff && img_.is_code(v) && v % unit_ == 0);
          if (ptr) {
            words.push_back(v & ~uint64_t{thumb_ ? 1u : 0u});
            pos += ptr_size;
            after_end = true;
            continue;
          }
        }
      }
      ++stats_.scan_candidates;
      const bool prologue = plausible_prologue(pos);
      if (prologue) cases_of = 0;
      bool want = !opt_.function_prologues || after_end || prologue;
      // Thumb's soft-float routines place entry stubs (set a register, jump into the shared
      // body of the next routine) behind an abort call: dead code leaves backwards or for its
      // own function, a stub only forwards, past the next start.
      const bool stub_only = !want && behind_noreturn && thumb_;
      const bool dead = behind_noreturn;
      behind_noreturn = false;
      if (want || stub_only) {
        Explored e = explore(pos, kValidationLimit);
        bool ok = !e.bad && e.n_insns != 0;
        if (stub_only) ok = ok && !e.tails.empty() && e.calls.empty() && e.tails.front() >= next_start(pos);
        // Code that runs into covered instructions is not a function of its own, unless it is
        // a second entry of the code before it: that code jumps over it to where it runs into
        // (soft-float routines for signed and unsigned operands share their body so).
        size_t own = ~size_t{0};  // the candidate's instructions before it joins that code
        if (ok) {
          insns_of(e, cand);
          own = cand.size();
          const bool second = after_end && jumped_to > pos && inside(runs, jumped_to) &&
                              std::binary_search(cand.begin(), cand.end(), jumped_to);
          for (size_t i = 0; i < cand.size() && ok; ++i) {
            if (second && cand[i] >= jumped_to) {
              own = std::min(own, i);
            } else if (inside(runs, cand[i]) || in_fresh(cand[i])) {
              ok = false;
            }
          }
        }
        // Cases lie before the furthest jump of the code around them, but for the first one,
        // or take down a frame that they never set up.
        if (ok && cases_of && !pointed_at(pos) && (first_case || pos < cases_reach || pops_foreign_frame(cand))) {
          case_bodies_.emplace(pos, cases_of);
          cases_reach = std::max(cases_reach, jump_reach(e));
        }
        first_case = false;
        if (ok && own < cand.size()) {
          ++stats_.scan_accepted;
          added = true;
          for (size_t i = 0; i < own; ++i) fresh.insert(cand[i]);
          add_start(pos);  // explored on its own once the code it joins is cut there
          continue;
        }
        if (ok) {
          ++stats_.scan_accepted;
          added = true;
          for (uint64_t a : cand) fresh.insert(a);
          for (auto [b, en] : e.data) {
            cover(fresh_data, b, en);
            fresh_data_units.insert_range(b, en);
          }
          if (e.n_insns <= kValidationLimit && !in_regions(symbol_spans_, pos) && new_start(pos)) {
            absorb(pos, std::move(e));  // the validation already explored it
          } else {
            add_start(pos);
          }
          continue;
        }
      }
      // The caller's own code left behind such a call (its epilogue, a jump back) ends where
      // the next function may begin. (On AArch64 the linker's erratum veneers follow such
      // code: they begin no function.)
      if (uint64_t end = dead && thumb_ ? dead_code_end(pos) : 0) {
        pos = end;
        after_end = true;
        continue;
      }
      after_end = false;
      jumped_to = 0;
      cases_of = 0;
      pos += unit_;
    }
  }
  // A word that points into code already explored is a constant that looks like a pointer
  // (or a label inside its function): it starts nothing.
  for (uint64_t w : words) {
    if (in_scope(w) && !is_start(w) && !inside(runs, w) && !in_fresh(w)) {
      Explored e = explore(w, kValidationLimit);
      if (!e.bad && e.n_insns != 0) {
        add_start(w);
        added = true;
      }
    }
  }
  fresh.release();
  return added;
}

// One function's instructions cut into blocks, with each block's edges and call sites.
class Engine::FunctionCut {
 public:
  FunctionCut(Engine& en, uint64_t a, const Explored& e, const std::vector<uint64_t>& entered, Cfg& out)
      : en_(en),
        e_(e),
        entered_(entered),
        out_(out),
        a_(a),
        tb_(en.thumb_ ? 1 : 0),
        insns_(en.insns_),
        decodes_(en.insn_decodes_) {
    en_.insns_of(e_, insns_, &decodes_);
  }

  void cut() {
    for (size_t i = 0; i < insns_.size();) {
      const uint64_t bstart = insns_[i];
      const size_t j = block_last(i);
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
  BlockNode node_of(uint64_t x) const { return BlockNode{x | tb_, 0, en_.thumb_}; }

  // The last instruction of the block that starts at insns_[i]; leaves it and its decode in
  // cur_ and d_.
  size_t block_last(size_t i) {
    cur_ = insns_[i];
    d_ = decodes_[i];
    size_t j = i;
    while (true) {
      bool ends = d_.flow != Flow::Normal || e_.is_cond(cur_);
      uint64_t next = cur_ + d_.size;
      if (ends || j + 1 >= insns_.size() || insns_[j + 1] != next || e_.is_leader(next) ||
          std::binary_search(entered_.begin(), entered_.end(), next))
        break;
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
    const bool inside = has(next_);
    if (inside || en_.is_start(next_)) to(next_, EdgeKind::Transition, inside);
  }

  void block_edges() {
    Flow fl = d_.flow;
    if (e_.is_cond(cur_)) {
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
        call_edges();
        break;
      case Flow::IndirectCall:
        indirect_call_edges();
        break;
      case Flow::CondRet:
        fall();
        break;
      case Flow::IndirectJump:
      case Flow::TableJump:
        if (e_.is_cond(cur_)) fall();
        table_edges(fl);
        break;
      default:
        break;
    }
  }

  void call_edges() {
    bool ret = !en_.img_.is_code(d_.target) || en_.returns(d_.target);
    outer_.push_back(node_of(d_.target));
    add_edge({node_.addr, d_.target | tb_, EdgeKind::Call, false, cur_ | tb_});
    std::optional<uint64_t> r;
    if (ret && has(next_)) {
      r = next_ | tb_;
      add_edge({node_.addr, next_ | tb_, EdgeKind::FakeReturn, false, cur_ | tb_});
    }
    calls_.push_back({node_.addr, d_.target | tb_, r});
  }

  void indirect_call_edges() {
    std::optional<uint64_t> r;
    if (has(next_)) {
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
  const std::vector<uint64_t>& entered_;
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
  DInsn d_;
  size_t first_edge_ = 0;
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
  for (uint64_t a : img_.unwind_starts())
    if (!in_regions(symbol_spans_, a)) add_root(a);
  discover();
  // Function pointers: words of data and literals that point at plausible code.
  auto try_pointers = [&](const std::vector<uint64_t>& ptrs) {
    bool any = false;
    std::vector<Region> reached;
    bool filled = false;
    for (uint64_t p : ptrs) {
      uint64_t a = thumb_ ? (p & ~uint64_t{1}) : p;
      if (is_start(a) || !in_scope(a) || data_marked(a)) continue;
      if (!filled) {
        reached = coverage(false);
        filled = true;
      }
      if (in_regions(reached, a)) continue;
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

}  // namespace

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
  Engine engine(*image, options, *out.decoder_);
  return engine.run(std::move(out));
}

Cfg recover(const Image& image, const ScanOptions& options) {
  return recover(std::shared_ptr<const Image>(&image, [](const Image*) {}), options);
}

}  // namespace pellam::cfg
