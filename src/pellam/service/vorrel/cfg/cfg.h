#pragma once
// pellam::cfg: the native control-flow recovery engine. It finds functions, blocks and edges in
// the code of an ELF without needing symbols (stripped firmware), on capstone and our ELF reader:
// recursive descent from every known start, jump-table resolution under a deadline, no-return
// and tail-call detection, and a scan of the code that nothing reached. The core's CFG path
// turns its function manager into the analysis model.
//
//   auto image = cfg::Image::load("app.elf");          // ImageError on bad input
//   cfg::ScanOptions opts;                             // regions empty: every executable section
//   cfg::Cfg graph = cfg::recover(*image, opts);
//   for (const auto& [addr, f] : graph.functions) ... f.blocks(), f.edges(), f.call_sites()
//
// Addresses follow the ARM convention of the model: Thumb functions, blocks and edges carry bit 0
// set; instruction addresses from lift() likewise. Everything else is plain.
#include <algorithm>
#include <chrono>
#include <climits>
#include <iterator>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::support {
class ElfReader;
}

namespace pellam::cfg {

struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Arch { AArch64, Thumb, TriCore };

// Architecture names as the core spells them ("aarch64", "armcortexm", "tricore").
std::string arch_name(Arch a);
std::optional<Arch> arch_from_name(std::string_view name);

struct Region {
  uint64_t start = 0;  // inclusive
  uint64_t end = 0;    // exclusive
  bool operator==(const Region&) const = default;
};

struct ImageSymbol {
  std::string name;
  uint64_t addr = 0;  // bit 0 cleared
  uint64_t size = 0;
  bool thumb = false;
  bool func = false;  // STT_FUNC (otherwise a label without type, or an object)
};

// The loaded view of one ELF: the PT_LOAD bytes (position-independent images at base 0, as
// linked), the code regions (executable sections), function symbols of the ELF and of an
// optional debug ELF, data regions inside code from ARM mapping symbols, and unwind starts.
class Image {
 public:
  // `arch_override` empty: taken from the ELF header (EM_AARCH64, EM_ARM -> Thumb, EM_TRICORE).
  static std::shared_ptr<Image> load(const std::string& path, const std::string& debug_path = "",
                                     const std::string& arch_override = "");
  static std::shared_ptr<Image> from_reader(std::shared_ptr<support::ElfReader> elf,
                                            std::shared_ptr<support::ElfReader> debug, std::optional<Arch> arch);

  Arch arch() const { return arch_; }
  bool is_pic() const { return pic_; }
  uint64_t entry() const { return entry_; }  // bit 0 cleared
  bool entry_thumb() const { return entry_thumb_; }
  const std::vector<Region>& code_regions() const { return code_; }
  const std::vector<Region>& data_regions() const { return data_; }  // data inside code, sorted
  const std::vector<ImageSymbol>& symbols() const { return symbols_; }
  const std::vector<uint64_t>& unwind_starts() const { return unwind_; }  // FDE initial locations
  // Code the dynamic table names (DT_INIT, DT_FINI).
  const std::vector<uint64_t>& extra_starts() const { return extra_; }
  // PLT stubs: address -> imported name.
  const std::map<uint64_t, std::string>& plt_stubs() const { return plt_; }
  // The .plt section, where every function is a PLT stub (its head included).
  Region plt_region() const { return plt_region_; }
  // Addresses held by dynamic relocations (R_*_RELATIVE addends) and by aligned words of loaded
  // non-executable data: candidates for function pointers.
  const std::vector<uint64_t>& pointer_words() const { return pointers_; }

  // Loaded bytes at [addr, addr+n): empty when any of it is unmapped or beyond the file.
  std::string_view bytes(uint64_t addr, size_t n) const;
  // Longest mapped run from addr (up to `max`).
  std::string_view bytes_from(uint64_t addr, size_t max) const;
  bool is_code(uint64_t addr) const;
  bool in_data_region(uint64_t addr) const;

 private:
  struct Segment {
    uint64_t vaddr = 0, memsz = 0;
    std::string_view file;  // the part backed by the file
  };
  void load_symbols(const support::ElfReader& r, bool from_debug);
  void load_unwind(const support::ElfReader& r, bool debug_frame);
  void load_plt(const support::ElfReader& r);
  void load_pointers(const support::ElfReader& r);

  std::shared_ptr<support::ElfReader> elf_, debug_;
  Arch arch_ = Arch::AArch64;
  bool pic_ = false;
  uint64_t entry_ = 0;
  bool entry_thumb_ = false;
  std::vector<Segment> segments_;
  std::vector<Region> code_, data_;
  std::vector<ImageSymbol> symbols_;
  std::vector<uint64_t> unwind_, pointers_, extra_;
  std::map<uint64_t, std::string> plt_;
  Region plt_region_;
};

enum class EdgeKind : uint8_t { Transition, Call, Return, FakeReturn };
std::string_view edge_kind_name(EdgeKind k);

struct Edge {
  uint64_t src = 0, dst = 0;  // node addresses
  EdgeKind kind = EdgeKind::Transition;
  bool outside = false;   // the target lies in another function (tail call, fall into it)
  uint64_t ins_addr = 0;  // the instruction that makes the edge (0: none)
  bool operator==(const Edge&) const = default;
};

inline constexpr uint64_t UNKNOWN_TARGET = ~uint64_t{0};

struct BlockNode {
  uint64_t addr = 0;  // bit 0 set for Thumb
  uint32_t size = 0;
  bool thumb = false;
  bool operator==(const BlockNode&) const = default;
};

// Nodes keyed by their address, held as one sorted vector of the nodes themselves: a big image
// has tens of millions of blocks, and a tree node per block costs several times the block.
// Reads as a std::map from address to node does (iteration gives (address, node) pairs).
template <class V>
class AddrMap {
  using Vec = std::vector<V>;

 public:
  using value_type = std::pair<uint64_t, V>;
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = AddrMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type v;
      const value_type* operator->() const { return &v; }
    };
    const_iterator() = default;
    explicit const_iterator(typename Vec::const_iterator it) : it_(it) {}
    value_type operator*() const { return {it_->addr, *it_}; }
    pointer operator->() const { return pointer{**this}; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(it_++); }
    const_iterator& operator--() {
      --it_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(it_--); }
    bool operator==(const const_iterator&) const = default;
    typename Vec::const_iterator base() const { return it_; }

   private:
    typename Vec::const_iterator it_;
  };

  const_iterator begin() const { return const_iterator(v_.begin()); }
  const_iterator end() const { return const_iterator(v_.end()); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  const_iterator lower_bound(uint64_t k) const {
    return const_iterator(std::lower_bound(v_.begin(), v_.end(), k, [](const V& x, uint64_t y) { return x.addr < y; }));
  }
  const_iterator upper_bound(uint64_t k) const {
    return const_iterator(std::upper_bound(v_.begin(), v_.end(), k, [](uint64_t y, const V& x) { return y < x.addr; }));
  }
  const_iterator find(uint64_t k) const {
    auto it = lower_bound(k);
    return it != end() && it.base()->addr == k ? it : end();
  }
  size_t count(uint64_t k) const { return find(k) != end() ? 1 : 0; }
  bool contains(uint64_t k) const { return find(k) != end(); }
  const V& at(uint64_t k) const {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("no entry at that address");
    return *it.base();
  }
  bool operator==(const AddrMap&) const = default;
  const Vec& values() const { return v_; }

  V* get(uint64_t k) {
    auto it = find(k);
    return it == end() ? nullptr : &v_[size_t(it.base() - v_.cbegin())];
  }
  // Inserts or overwrites the node at v.addr; appending in address order costs no search.
  V& put(const V& v) {
    if (v_.empty() || v_.back().addr < v.addr) return v_.emplace_back(v);
    auto it = v_.begin() + (lower_bound(v.addr).base() - v_.cbegin());
    if (it != v_.end() && it->addr == v.addr)
      *it = v;
    else
      it = v_.insert(it, v);
    return *it;
  }
  // Inserts when absent; true when inserted.
  bool add(const V& v) {
    if (!v_.empty() && v_.back().addr >= v.addr && contains(v.addr)) return false;
    put(v);
    return true;
  }
  bool erase(uint64_t k) {
    auto it = find(k);
    if (it == end()) return false;
    v_.erase(v_.begin() + (it.base() - v_.cbegin()));
    return true;
  }
  // Takes nodes sorted by address, addresses unique.
  void assign_sorted(Vec v) {
    v_ = std::move(v);
    v_.shrink_to_fit();
  }

 private:
  Vec v_;
};

// A function's edges as offsets from one base address, 16 bytes an edge instead of 32; when an
// edge reaches too far from the base, the list keeps every edge whole. Reads as a vector of Edge.
class EdgeList {
  struct Packed {
    int32_t src = 0, dst = 0, ins = 0;  // from base_; ins kNone: no instruction
    EdgeKind kind = EdgeKind::Transition;
    bool outside = false;
  };
  static constexpr int32_t kNone = INT32_MIN;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Edge;
    using difference_type = std::ptrdiff_t;
    using reference = Edge;
    using pointer = void;
    const_iterator() = default;
    const_iterator(const EdgeList* l, size_t i) : l_(l), i_(i) {}
    Edge operator*() const { return (*l_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(l_, i_++); }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const EdgeList* l_ = nullptr;
    size_t i_ = 0;
  };

  size_t size() const { return wide_ ? all_.size() : packed_.size(); }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  Edge operator[](size_t i) const {
    if (wide_) return all_[i];
    const Packed& p = packed_[i];
    return Edge{base_ + uint64_t(int64_t(p.src)), base_ + uint64_t(int64_t(p.dst)), p.kind, p.outside,
                p.ins == kNone ? 0 : base_ + uint64_t(int64_t(p.ins))};
  }
  bool operator==(const EdgeList& o) const {
    if (size() != o.size()) return false;
    for (size_t i = 0; i < size(); ++i)
      if (!((*this)[i] == o[i])) return false;
    return true;
  }

  void push_back(const Edge& e) {
    if (!wide_ && packed_.empty() && !based_) {
      base_ = e.src;
      based_ = true;
    }
    if (!wide_ && !pack(e)) widen();
    if (wide_) all_.push_back(e);
  }
  void set(size_t i, const Edge& e) {
    if (!wide_) {
      Packed p;
      if (encode(e, p)) {
        packed_[i] = p;
        return;
      }
      widen();
    }
    all_[i] = e;
  }
  void assign(const std::vector<Edge>& v) {
    packed_.clear();
    all_.clear();
    wide_ = based_ = false;
    packed_.reserve(v.size());
    for (const Edge& e : v) push_back(e);
    packed_.shrink_to_fit();
    all_.shrink_to_fit();
  }

 private:
  bool encode(const Edge& e, Packed& p) const {
    auto off = [&](uint64_t a, int32_t& out) {
      int64_t d = int64_t(a - base_);
      if (d <= INT32_MIN || d > INT32_MAX) return false;
      out = int32_t(d);
      return true;
    };
    p.kind = e.kind;
    p.outside = e.outside;
    if (!off(e.src, p.src) || !off(e.dst, p.dst)) return false;
    if (e.ins_addr == 0) {
      p.ins = kNone;
      return true;
    }
    return off(e.ins_addr, p.ins);
  }
  bool pack(const Edge& e) {
    Packed p;
    if (!encode(e, p)) return false;
    packed_.push_back(p);
    return true;
  }
  void widen() {
    all_.clear();
    for (size_t i = 0; i < packed_.size(); ++i) all_.push_back((*this)[i]);
    packed_.clear();
    packed_.shrink_to_fit();
    wide_ = true;
  }

  uint64_t base_ = 0;
  bool based_ = false, wide_ = false;
  std::vector<Packed> packed_;
  std::vector<Edge> all_;
};

struct CallSite {
  uint64_t addr = 0;                 // the calling block
  uint64_t target = UNKNOWN_TARGET;  // callee, UNKNOWN_TARGET for a call through a register
  std::optional<uint64_t> ret;       // the block the call returns to, none for no-return callees
  bool operator==(const CallSite&) const = default;
};

enum class IndirectKind : uint8_t { JumpTable, Jump, Call };

struct IndirectJump {
  uint64_t addr = 0;       // the branch instruction
  uint64_t func_addr = 0;  // its function
  IndirectKind kind = IndirectKind::Jump;
  bool resolved = false;
  uint64_t table = 0;             // table address, 0 when there is none
  std::vector<uint64_t> targets;  // in table order (duplicates kept)
};

// One function and its graph. The local blocks are the function's own blocks; the transition
// graph also holds nodes of other functions (tail-call and call targets, return sites).
class Function {
 public:
  uint64_t addr = 0;
  std::string name;
  bool is_plt = false;
  bool is_symbol = false;       // named by an ELF symbol
  bool returning = true;        // some path returns to the caller
  bool is_tail_target = false;  // found as the target of a tail call
  std::optional<ImageSymbol> symbol;

  // Sum of the local blocks' sizes.
  uint64_t size() const;
  const AddrMap<BlockNode>& blocks() const { return blocks_; }
  std::set<uint64_t> block_addrs_set() const;
  // Every node of the transition graph: the local blocks and the nodes outside them.
  AddrMap<BlockNode> nodes() const;
  const EdgeList& edges() const { return edges_; }
  const std::vector<CallSite>& call_sites() const { return call_sites_; }
  std::vector<uint64_t> successors(uint64_t node) const;
  std::vector<uint64_t> predecessors(uint64_t node) const;

  // A node in the transition graph; `local` also makes it a block of this function.
  void register_node(const BlockNode& node, bool local = true);
  void add_edge(const Edge& e);
  void add_call_site(uint64_t addr, uint64_t target, std::optional<uint64_t> ret);
  // The whole graph at once, as register_node, add_edge and add_call_site called in this order
  // would make it (blocks in address order), without their per-call searches.
  void set_graph(std::vector<BlockNode> blocks, std::vector<BlockNode> outer, std::vector<Edge> edges,
                 std::vector<CallSite> call_sites);

  // Takes the blocks at these addresses out of the function; their nodes and edges stay in the
  // transition graph. Returns the number of blocks dropped.
  size_t drop_local_blocks(const std::set<uint64_t>& addrs);
  // Puts `block` in the place of the local block at its address; the transition graph keeps
  // the old node and its edges. False when there is no local block at that address.
  bool replace_local_block(const BlockNode& block);
  // Splits overlapping local blocks at the later start, so that no two blocks share bytes.
  void normalize();

 private:
  AddrMap<BlockNode> blocks_;
  AddrMap<BlockNode> outer_;  // graph nodes that are not (or no longer) local blocks
  EdgeList edges_;
  std::vector<CallSite> call_sites_;
};

struct ScanOptions {
  std::vector<Region> regions;  // empty: every code region of the image
  bool force_complete_scan = true;
  bool function_prologues = true;  // scan candidates need a prologue unless they follow a function end
  bool detect_tail_calls = true;
  bool indirect_calls_always_return = true;
  bool resolve_indirect_jumps = true;
  bool jumptable_resolver_resolves_calls = true;
  bool skip_unmapped_addrs = true;
  bool normalize = true;
  double indirect_jumps_timeout = -1;  // seconds; <= 0: no limit
  // An absolute deadline on the monotonic clock; overrides indirect_jumps_timeout when set.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  size_t max_table_entries = 4096;  // bound for a table whose compare was not found
};

struct Instruction {
  uint64_t addr = 0;  // bit 0 set for Thumb
  uint32_t size = 0;
  unsigned id = 0;  // capstone instruction id
  std::string mnemonic, op_str;
  std::string bytes;
};

class Decoder;

struct Stats {
  size_t decoded = 0;          // instructions decoded (each address once)
  size_t scan_candidates = 0;  // complete-scan start candidates tried
  size_t scan_accepted = 0;
  size_t tables_resolved = 0, tables_unresolved = 0;
  size_t deadline_declined = 0;  // indirect jumps left unresolved because the deadline passed
};

// The result of one recovery: the function manager, the indirect jumps and the decode cache
// that lift() shares.
class Cfg;
Cfg recover(std::shared_ptr<const Image> image, const ScanOptions& options);

class Cfg {
 public:
  Cfg();
  ~Cfg();
  Cfg(Cfg&&) noexcept;
  Cfg& operator=(Cfg&&) noexcept;

  std::map<uint64_t, Function> functions;           // key: Function::addr
  std::map<uint64_t, IndirectJump> indirect_jumps;  // key: branch address (bit 0 cleared)
  std::vector<Region> regions;                      // the regions that were scanned
  Stats stats;

  const Function* function_at(uint64_t addr) const;  // by start, bit 0 ignored
  // The function whose local blocks hold addr, or nullptr.
  const Function* function_containing(uint64_t addr) const;
  // Decodes [addr, addr+size) (bit 0 selects Thumb on ARM); stops at an undecodable byte.
  std::vector<Instruction> lift(uint64_t addr, uint32_t size) const;

 private:
  friend Cfg recover(std::shared_ptr<const Image>, const ScanOptions&);
  std::shared_ptr<const Image> image_;
  std::unique_ptr<Decoder> decoder_;
};

// Recovers functions and blocks in the option's regions. Deterministic: the same image and
// options always give the same result.
Cfg recover(const Image& image, const ScanOptions& options = {});
Cfg recover(std::shared_ptr<const Image> image, const ScanOptions& options = {});

}  // namespace pellam::cfg
