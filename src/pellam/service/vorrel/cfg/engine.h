#pragma once
// The recovery engine's shared state and its parts, one file each: the walk of one start
// (walker.cpp), the jump tables (tables.cpp, each architecture's forms in arch_*_tables.cpp),
// discovery and the scan (recover.cpp), and the cut of each function into blocks
// (function_cut.cpp). Only the engine's files include it.
#include <capstone/capstone.h>

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/cfg/arch_aarch64.h"
#include "pellam/service/vorrel/cfg/arch_thumb.h"
#include "pellam/service/vorrel/cfg/cfg.h"
#include "pellam/service/vorrel/cfg/code_rules.h"
#include "pellam/service/vorrel/cfg/decoder.h"
#include "pellam/service/vorrel/cfg/region_index.h"
#include "pellam/service/vorrel/support/flat_index.h"
#include "pellam/service/vorrel/support/memory.h"

namespace pellam::cfg::recovery {

inline const std::unordered_set<std::string_view>& noreturn_names() {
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

inline uint64_t read_le(std::string_view b) {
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
  size_t size() const { return used_.size(); }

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

// The (instruction, what holds the value) states one walk back has met, indexed without a
// node per state: a walk meets up to thousands, and every dispatch of an interpreter walks its
// whole loop.
class StateSet {
 public:
  using State = std::pair<uint64_t, int64_t>;
  // Whether s is new; it is kept then.
  bool insert(const State& s) {
    const auto fresh = static_cast<Index::Slot>(states_.size());
    if (index_.find_or_add(s, fresh, states_.size(), [this](Index::Slot i) { return &states_[i]; }) != fresh)
      return false;
    states_.push_back(s);
    return true;
  }
  size_t size() const { return states_.size(); }

 private:
  struct Hash {
    size_t operator()(const State& s) const { return s.first ^ uint64_t(s.second) * 0xC2B2AE3D27D4EB4Full; }
  };
  using Index = support::FlatSlotIndex<Hash, std::equal_to<State>>;
  std::vector<State> states_;
  Index index_;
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
    if (const Part* p = part(a)) return bit(*p, a);
    return other_.count(a);
  }
  // count() and maybe() for an address of the regions that is known to fall in part k
  // (the regions' k-th, and below its end).
  bool count_in(size_t k, uint64_t a) const {
    const Part& p = parts_[k];
    return on_unit(p, a) ? bit(p, a) : other_.count(a);
  }
  bool maybe_in(size_t k, uint64_t a) const {
    const Part& p = parts_[k];
    return !on_unit(p, a) || bit(p, a);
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
    return !p || bit(*p, a);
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
    return a < p.r.end && on_unit(p, a) ? &p : nullptr;
  }
  bool on_unit(const Part& p, uint64_t a) const { return ((a - p.r.start) & ((uint64_t{1} << shift_) - 1)) == 0; }
  // The bit of a, a unit of p.
  bool bit(const Part& p, uint64_t a) const {
    const uint64_t i = (a - p.r.start) >> shift_;
    return (p.bits[i / 64] >> (i % 64)) & 1;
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
    return searched_covers(a);
  }
  // covers() for an address that falls in the k-th of the filter's regions.
  bool covers_in(size_t k, uint64_t a) const {
    if (filtered_ && !filter_.maybe_in(k, a)) return false;
    return searched_covers(a);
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
  bool searched_covers(uint64_t a) const {
    auto it = std::upper_bound(v_.begin(), v_.end(), a, [](uint64_t x, const Region& r) { return x < r.start; });
    auto rt = recent_.upper_bound(a);
    const Region* in_v = it != v_.begin() ? &*std::prev(it) : nullptr;
    const bool in_recent = rt != recent_.begin();
    if (in_recent && (!in_v || std::prev(rt)->first > in_v->start)) return a < std::prev(rt)->second;
    return in_v && a < in_v->end;
  }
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
  size_t exploration = 0;         // which exploration filled reached_from (the engine's count)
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
  std::vector<uint64_t> data_refs;                  // Thumb: addresses in code that literals hold as data
  std::vector<uint64_t> table_starts;               // entries of its tables that are starts
  std::vector<std::pair<uint64_t, uint64_t>> data;  // literal words and inline tables: [start, end)
  bool bad = false;
  bool returns = false;
};

// A detailed decode that outlives the decoder's next one.
struct Held {
  cs_insn insn;
  cs_detail detail;
};
inline const cs_insn* hold(std::vector<Held>& v, const cs_insn* in) {
  v.push_back({*in, *in->detail});
  v.back().insn.detail = &v.back().detail;
  return &v.back().insn;
}

constexpr auto a64_reg = a64::reg_number;

// Does x write the general register `reg` (an operand written, or a base written back)?
inline bool a64_writes(const cs_insn* x, int reg) {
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
  int index = -1;      // Entry: the register that indexes the table
  uint64_t at = 0;     // Entry: the load
  bool scaled = true;  // Entry: the load scales the index by the entry's size
};

inline void a64_extend(const cs_arm64_op& op, A64Value& v) {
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

inline uint64_t extend(uint64_t v, unsigned bits, bool sign) {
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
  // A table of offsets from its own address (position-independent code): the load that reads
  // the entry, and with it the index; 0 for a table of addresses or branches.
  uint64_t offset_load = 0;
  // The entries are branches, each to its case (LLVM's table of b.w for Armv8-M Baseline).
  bool branches = false;
  // Read by its own extent: the next start then (the function's end) told its cases from the
  // entries past them, so a function explored again with another one reads it again.
  uint64_t fence = 0;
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
  // A stretch of the scan regions, clear of the image's data regions, that lies in one scan
  // region's part of the start and mark bits: inside it in_scope() holds, and is_start() and
  // data_marked() need no search for the part. The walks ask them at every instruction.
  struct Scope {
    uint64_t lo = 0, hi = 0;  // empty: outside the scan regions or in data
    size_t part = 0;
    bool has(uint64_t a) const { return a - lo < hi - lo; }
  };
  Scope scope_at(uint64_t a) const {
    const size_t i = regions_index_.last_at_or_below(a);
    if (i == RegionIndex::npos || a >= regions_index_.end(i)) return {};
    uint64_t lo = regions_index_.start(i);
    uint64_t hi = std::min(regions_index_.end(i), regions_index_.next_start_above(a));
    const size_t j = data_index_.last_at_or_below(a);
    if (j != RegionIndex::npos) {
      if (a < data_index_.end(j)) return {};
      lo = std::max({lo, data_index_.start(j), data_index_.end(j)});
    }
    hi = std::min(hi, data_index_.next_start_above(a));
    return {lo, hi, i};
  }
  bool is_start_in(const Scope& s, uint64_t a) const { return start_bits_.count_in(s.part, a); }
  bool data_marked_in(const Scope& s, uint64_t a) const { return marked_.covers_in(s.part, a); }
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
  // What a walk that reaches a finds there, short of decoding it: code it may take, the way out
  // of the scanned regions into other code (nothing is known of what follows), or a failure.
  enum class Meets { Code, Leaves, Bad };
  Meets walk_meets(uint64_t a) const {
    if (in_scope(a) && !data_marked(a) && a % unit_ == 0) return Meets::Code;
    return img_.is_code(a) && !in_data(a) && !data_marked(a) && !in_scan_regions(a) ? Meets::Leaves : Meets::Bad;
  }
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
  // `doomed` (a scan candidate's walk): places known to lead to code that makes a walk bad; the
  // walk ends as bad at the first of them it reaches, or as soon as it goes bad itself.
  Explored explore(uint64_t start, size_t limit = ~size_t{0}, const AddrSet* doomed = nullptr);
  // `known`: data of this code known before the walk (see Walker).
  void walk(uint64_t start, size_t limit, const std::vector<std::pair<uint64_t, uint64_t>>& known,
            const AddrSet* doomed);
  class Walker;
  Table& table_at(uint64_t addr, const Explored& e);
  Table resolve_table(uint64_t addr, const DInsn& d, const Explored& e);
  // The steps of resolve_table: the window of instructions before the branch, its detailed
  // decodes, and the table each architecture's branch forms read.
  void collect_table_window(uint64_t addr, const Explored& e);
  bool straight_table_window(uint64_t addr, const Explored& e);
  void decode_table_window();
  // The decoded window up to (not including) the instruction at `at`.
  std::span<const cs_insn* const> table_window_before(uint64_t at) const {
    return std::span<const cs_insn* const>(window_).first(
        size_t(std::find_if(window_.begin(), window_.end(), [at](const cs_insn* x) { return x->address == at; }) -
               window_.begin()));
  }
  bool usable_bound(std::optional<uint64_t> bound, Table& t) const;
  bool table_target_ok(uint64_t x) const;
  unsigned thumb_table_form(uint64_t addr, const Explored& e, int& base_reg, int& index_reg, Table& t);
  std::optional<uint64_t> thumb_adr_base(int reg) const;
  bool thumb_offset_table(uint64_t addr, const cs_insn& br, const Explored& e, int& index_reg, Table& t);
  unsigned inline_table_extent(uint64_t addr, uint64_t base, unsigned esize, const Explored& e);
  bool past_cases(uint64_t target, const Explored& e);
  unsigned a64_table_extent(uint64_t base, unsigned esize);
  Table resolve_thumb_table(uint64_t addr, const Explored& e);
  Table thumb1_case_table(uint64_t addr, const DInsn& d);
  bool thumb1_add_pc_table(uint64_t addr, const cs_insn& br, const Explored& e, Table& t);
  void thumb1_branch_table(uint64_t addr, const cs_insn& add, const Explored& e, Table& t);
  // A call of one of libgcc's Thumb-1 switch helpers: a table branch (thumb::case_helper).
  bool case_call(const DInsn& d) const { return thumb_ && d.flow == Flow::Call && case_helper_at(d.target).esize; }
  // The helper's words as far as the code runs: it may be the last code of the image.
  thumb::CaseHelper case_helper_at(uint64_t a) const {
    return thumb::case_helper(img_.bytes_run(a, thumb::kCaseHelperBytes));
  }
  Table resolve_a64_table(uint64_t addr, const Explored& e);
  std::optional<uint64_t> previous_in(uint64_t a, const Explored& e);
  std::optional<uint64_t> step_back(uint64_t a, const Explored& e);
  // The code a call runs when its callee is a piece the machine outliner cut out of the
  // caller: a short straight run that sets up and takes down no frame, ending in a return.
  // Its instructions in order, or nothing for any other callee.
  std::optional<std::vector<uint64_t>> outlined_body(uint64_t callee);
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
  // e.reached_from sorted, kept while the exploration adds nothing: a table's walks back ask
  // for it again and again.
  std::shared_ptr<const std::vector<std::pair<uint64_t, uint64_t>>> reached_from_sorted(const Explored& e);
  // Whether a branch reaches `a` besides the fall-through from `prev`, the instruction before it.
  bool joined_at(uint64_t a, uint64_t prev, const Explored& e);
  // The registers x0-x30 the AArch64 instruction at x writes, as bits: the walks back from
  // every table of a function meet the same instructions again.
  uint32_t a64_written(uint64_t x);
  // What the Thumb instruction at x does to registers and to the frame, as far as a walk back
  // for a value needs to know to pass it by: clang's dispatch walks meet the same code from
  // every label, and a detailed decode is the walk's whole cost.
  struct ThumbEffect {
    std::bitset<ARM_REG_ENDING> written;  // the registers it writes, a written-back base too
    bool decoded = false;
    bool call = false;
    bool moves_sp = false;     // writes sp, or moves it without naming it (push, pop, writeback)
    bool stores_slot = false;  // may write [sp, ...]
  };
  const ThumbEffect& thumb_effect(uint64_t x);
  // walk_back for AArch64's looks, which read the instruction word at x and answer at once.
  template <class Look>
  std::optional<uint64_t> a64_walk_back(uint64_t from, const Explored& e, Look&& look);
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
  void far_jump_labels(std::map<uint64_t, uint64_t>& gone);
  // `known`: the coverage with data, when the caller has it.
  std::vector<Region> named_data_runs(const std::vector<Region>* known);
  // The scan of the code that recursion left, in address order; true when it found a start.
  bool complete_scan();
  uint64_t shared_tail(const Explored& e, const std::vector<uint64_t>& insns, uint64_t pos,
                       const std::vector<Region>& covered);
  struct ScanPass;
  void scan_region(ScanPass& s, const Region& reg);
  uint64_t fresh_end(const ScanPass& s, uint64_t a) const;
  void pass_covered(ScanPass& s, uint64_t end);
  uint64_t filler_end(ScanPass& s, uint64_t pos);
  uint64_t scan_candidate(ScanPass& s, uint64_t pos);
  bool take_candidate(ScanPass& s, uint64_t pos, bool stub_only);
  void note_doomed(ScanPass& s, const Explored& e);
  void note_straddled(const ScanPass& s, const std::vector<uint64_t>& cand);
  void take_pointed_code(ScanPass& s);
  // Whether a word that points at a names no code but the data that the code names (`named`,
  // named_data_runs()); `as_data` keeps what the code names as data once it was asked for.
  bool points_into_data(uint64_t a, const std::vector<Region>& named, std::optional<std::vector<uint64_t>>& as_data);
  // `leave_out`: starts whose code it does not count.
  std::vector<Region> coverage(bool with_data, const std::unordered_set<uint64_t>* leave_out = nullptr);
  bool plausible_prologue(uint64_t a);
  bool sets_up_frame(uint64_t a);
  std::string_view unit_bytes(uint64_t a) const;
  bool function_behind_call(uint64_t next);
  bool straight_entry(uint64_t a, uint64_t t);
  bool pointed_at(uint64_t a) const;     // a word of data holds a as a function pointer
  bool named_by_word(uint64_t a) const;  // that, or a literal of code does
  bool is_label(uint64_t a) const;
  bool pops_foreign_frame(const std::vector<uint64_t>& insns);
  uint64_t dead_code_end(uint64_t a);
  uint64_t holder_of(uint64_t a, uint64_t& reach, bool& unread) const;
  uint64_t jump_reach(const Explored& e) const;
  bool restores_frame(uint64_t a);
  bool pops_frame(uint64_t a);
  bool is_padding(uint64_t a, unsigned& size);
  uint64_t past_fill(uint64_t a);
  bool is_linker_fill(uint64_t a) { return rules_.linker_fill(unit_bytes(a)); }
  void build(Cfg& out);
  class FunctionCut;
  Function function_header(uint64_t a, const std::map<uint64_t, std::string>& names,
                           const std::map<uint64_t, ImageSymbol>& syms) const;
  std::vector<uint64_t> entered_bodies() const;

  const Image& img_;
  const ScanOptions& opt_;
  Decoder& dec_;
  const CodeRules& rules_ = img_.rules();  // the profile's fill and frame patterns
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
  std::unordered_set<uint64_t> far_labels_;             // of those, Armv6-M's far jump targets
  std::unordered_set<uint64_t> far_jumps_;              // the bl that jump to them, or inside their symbol
  std::map<uint64_t, std::vector<uint64_t>> inner_;     // function -> the merged starts it holds
  std::set<uint64_t> straddled_;                        // see note_straddled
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
  size_t explorations_ = 0;
  std::unordered_map<uint64_t, uint32_t> a64_written_;
  std::optional<std::vector<uint64_t>> a64_data_refs_;  // what the code names as data, sorted
  std::unordered_map<uint64_t, ThumbEffect> thumb_effects_;
  std::unordered_map<uint64_t, std::optional<uint64_t>> a64_writer_values_;  // a64_hoisted's, by run
  std::shared_ptr<const std::vector<std::pair<uint64_t, uint64_t>>> reached_sorted_;
  size_t reached_sorted_of_ = 0, reached_sorted_n_ = 0;  // its exploration and size
  std::vector<const cs_insn*> window_;
  Explored growing_;                 // the exploration under way
  std::vector<uint64_t> work_;       // its branch targets still to follow
  std::vector<Region> own_data_;     // its literals and inline tables, joined (see Walker)
  std::vector<uint64_t> gap_cover_;  // the units of its symbol that its instructions cover (see Walker)
  std::vector<uint8_t> sort_sizes_;  // sort_by_addr's, by unit
  Stats stats_;
};

}  // namespace pellam::cfg::recovery
