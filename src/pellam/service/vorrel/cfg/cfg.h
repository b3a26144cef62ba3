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
#include <functional>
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

// Sorted by start, empty ranges dropped, touching or overlapping ones joined.
std::vector<Region> merge_regions(std::vector<Region> v);
// `v` sorted and disjoint.
bool in_regions(const std::vector<Region>& v, uint64_t a);

struct ImageSymbol {
  std::string name;
  uint64_t addr = 0;  // bit 0 cleared
  uint64_t size = 0;
  bool thumb = false;
  bool func = false;  // STT_FUNC (otherwise a label without type, or an object)
  bool operator==(const ImageSymbol&) const = default;
};

struct CodeRules;

// PLT stubs by address, each with the name of the import it calls.
using PltStubs = std::map<uint64_t, std::string>;

// The loaded bytes at [addr, addr + n), empty where any of them is not loaded: what a rule
// reads of an image, whoever holds the image.
struct CodeBytes {
  std::string_view (*at)(const void* state, uint64_t addr, size_t n);
  const void* state;
  std::string_view operator()(uint64_t addr, size_t n) const { return at(state, addr, n); }
};

// Where the jump at `addr` goes when it ends a linker's far jump (GNU ld's veneers, ld.lld's
// thunks): the address it loads from a literal or forms just before as a constant, the
// interworking bit cleared. The jump is a register jump, or on Thumb-1 a pop into pc or an add
// to pc, which read alone as a return or a table's jump. Nothing for any other jump, and on architectures without such
// forms. One reading for every caller: the engine, the model's call graph, the stack depth.
std::optional<uint64_t> linker_jump_target(Arch arch, const CodeBytes& bytes, uint64_t addr);

// The loaded view of one ELF: the PT_LOAD bytes (position-independent images at base 0, as
// linked), the code regions (executable sections), function symbols of the ELF and of an
// optional debug ELF, data regions inside code from ARM mapping symbols, and unwind starts.
class Image {
 public:
  // `arch_override` empty: taken from the ELF header (EM_AARCH64, EM_ARM -> Thumb, EM_TRICORE).
  // The engine matches no PLT stubs itself: a caller that knows them hands them in.
  static std::shared_ptr<Image> load(const std::string& path, const std::string& debug_path = "",
                                     const std::string& arch_override = "");
  static std::shared_ptr<Image> from_reader(std::shared_ptr<support::ElfReader> elf,
                                            std::shared_ptr<support::ElfReader> debug, std::optional<Arch> arch,
                                            PltStubs plt_stubs = {});

  Arch arch() const { return arch_; }
  // The architecture's rules (code_rules.h), chosen at load.
  const CodeRules& rules() const { return *rules_; }
  bool is_pic() const { return pic_; }
  uint64_t entry() const { return entry_; }  // bit 0 cleared
  bool entry_thumb() const { return entry_thumb_; }
  // Thumb of a profile without table branches and IT blocks (Armv6-M, Armv8-M Baseline: its
  // build attributes say so): compilers write Thumb-1's forms, bl also as a far jump and
  // switches through mov pc or add pc.
  bool thumb1_forms() const { return thumb1_forms_; }
  const std::vector<Region>& code_regions() const { return code_; }
  const std::vector<Region>& data_regions() const { return data_; }  // data inside code, sorted
  const std::vector<ImageSymbol>& symbols() const { return symbols_; }
  // FDE initial locations, and the functions of ARM's exception index.
  const std::vector<uint64_t>& unwind_starts() const { return unwind_; }
  // Landing pads by function start (bit 0 cleared), from the exception tables (.eh_frame with
  // the tables its entries point at, or ARM's exception index with its table entries): code
  // only the unwinder enters.
  const std::map<uint64_t, std::vector<uint64_t>>& landing_pads() const { return landing_pads_; }
  // Code the dynamic table names (DT_INIT, DT_FINI), and the entries from another security
  // state (code_rules.h's entry_gate).
  const std::vector<uint64_t>& extra_starts() const { return extra_; }
  // The PLT stubs handed in at load.
  const PltStubs& plt_stubs() const { return plt_; }
  // The .plt section, where every function is a PLT stub (its head included).
  Region plt_region() const { return plt_region_; }
  // The .got section: position-independent code reads addresses from it through the register
  // that holds its base (Thumb's r9 with a single PIC base).
  Region got_region() const { return got_region_; }
  // Addresses held by dynamic relocations (R_*_RELATIVE addends) and by aligned words of loaded
  // non-executable data: candidates for function pointers.
  const std::vector<uint64_t>& pointer_words() const { return pointers_; }
  // Thumb: runs of three or more aligned words of loaded non-executable data that hold code
  // addresses without the Thumb bit. No function pointer looks so; a computed goto's label
  // table does.
  const std::vector<uint64_t>& label_words() const { return labels_; }

  // The little-endian word of n bytes at addr as the loader leaves it: where a relative
  // relocation with an addend applies, the addend (ld.lld leaves such places zero in the
  // file); else the loaded bytes. Nothing when any of it is unmapped.
  std::optional<uint64_t> word(uint64_t addr, size_t n) const;
  // Loaded bytes at [addr, addr+n): empty when any of it is unmapped or beyond the file.
  std::string_view bytes(uint64_t addr, size_t n) const;
  // Longest mapped run from addr (up to `max`).
  std::string_view bytes_from(uint64_t addr, size_t max) const;
  // The bytes from addr (up to `max`) of which each one starts what bytes_from() gives for its
  // own address, so that a slice of them stands for bytes_from() there: one segment's, up to
  // where the next segment starts.
  std::string_view bytes_run(uint64_t addr, size_t max) const;
  bool is_code(uint64_t addr) const;
  // Whether the code [addr, addr + size) is a stub the linker put at the end of the code, not a
  // function: AArch64's erratum-843419 veneers and the branch over them.
  bool linker_veneer(uint64_t addr, uint64_t size) const;
  // linker_jump_target() on this image's bytes.
  std::optional<uint64_t> linker_jump(uint64_t addr) const;
  bool in_data_region(uint64_t addr) const;

 private:
  struct Segment {
    uint64_t vaddr = 0, memsz = 0;
    std::string_view file;  // the part backed by the file
  };
  void load_symbols(const support::ElfReader& r, bool from_debug);
  void load_unwind(const support::ElfReader& r, bool debug_frame);
  void load_exidx(const support::ElfReader& r);
  void load_entry_gates();
  void load_linker_sections(const support::ElfReader& r);
  void load_relocations(const support::ElfReader& r);
  void load_pointers(const support::ElfReader& r);

  std::shared_ptr<support::ElfReader> elf_, debug_;
  Arch arch_ = Arch::AArch64;
  const CodeRules* rules_ = nullptr;
  bool pic_ = false;
  uint64_t entry_ = 0;
  bool entry_thumb_ = false;
  bool thumb1_forms_ = false;
  bool entry_gates_ = true;  // the profile may have secure gateways
  std::vector<Segment> segments_;
  std::vector<Region> code_, data_;
  std::vector<ImageSymbol> symbols_;
  std::vector<uint64_t> unwind_, pointers_, extra_, labels_;
  PltStubs plt_;
  std::vector<std::pair<uint64_t, uint64_t>> relocated_;  // relative relocations' places and addends, sorted
  std::map<uint64_t, std::vector<uint64_t>> landing_pads_;
  Region plt_region_, got_region_;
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

struct CallSite {
  uint64_t addr = 0;                 // the calling block
  uint64_t target = UNKNOWN_TARGET;  // callee, UNKNOWN_TARGET for a call through a register
  std::optional<uint64_t> ret;       // the block the call returns to, none for no-return callees
  bool operator==(const CallSite&) const = default;
};

// Little-endian 16- and 32-bit units of code bytes.
inline uint32_t le16(const char* p) { return uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8; }
inline uint32_t le32(const char* p) { return le16(p) | le16(p + 2) << 16; }

namespace detail {
// A big image has tens of millions of nodes and edges: they are held with 32-bit addresses
// (every address of a 32-bit target, and of most 64-bit images), a few bytes each. Items that
// do not fit turn the whole list into whole items, so any address still works.
template <class T, class Codec>
class PackedVec {
  using P = typename Codec::Packed;

 public:
  PackedVec() = default;
  PackedVec(const PackedVec& o) : p_(o.p_), w_(o.w_ ? std::make_unique<std::vector<T>>(*o.w_) : nullptr) {}
  PackedVec(PackedVec&&) noexcept = default;
  PackedVec& operator=(const PackedVec& o) {
    if (this != &o) *this = PackedVec(o);
    return *this;
  }
  PackedVec& operator=(PackedVec&&) noexcept = default;

  size_t size() const { return w_ ? w_->size() : p_.size(); }
  T operator[](size_t i) const { return w_ ? (*w_)[i] : Codec::decode(p_[i]); }
  void set(size_t i, const T& x) {
    P p;
    if (!w_ && Codec::encode(x, p)) {
      p_[i] = p;
      return;
    }
    widen();
    (*w_)[i] = x;
  }
  void insert(size_t i, const T& x) {
    P p;
    if (!w_ && Codec::encode(x, p)) {
      p_.insert(p_.begin() + std::ptrdiff_t(i), p);
      return;
    }
    widen();
    w_->insert(w_->begin() + std::ptrdiff_t(i), x);
  }
  void push_back(const T& x) { insert(size(), x); }
  void erase(size_t i) {
    if (w_)
      w_->erase(w_->begin() + std::ptrdiff_t(i));
    else
      p_.erase(p_.begin() + std::ptrdiff_t(i));
  }
  void assign(const std::vector<T>& v) {
    p_.clear();
    w_.reset();
    p_.reserve(v.size());
    for (const T& x : v) push_back(x);
    p_.shrink_to_fit();
    if (w_) w_->shrink_to_fit();
  }
  bool operator==(const PackedVec& o) const {
    if (size() != o.size()) return false;
    for (size_t i = 0; i < size(); ++i)
      if (!((*this)[i] == o[i])) return false;
    return true;
  }

 private:
  void widen() {
    if (w_) return;
    auto w = std::make_unique<std::vector<T>>();
    w->reserve(p_.size() + 1);
    for (const P& p : p_) w->push_back(Codec::decode(p));
    p_ = {};
    w_ = std::move(w);
  }
  std::vector<P> p_;
  std::unique_ptr<std::vector<T>> w_;
};

inline bool fits32(uint64_t a) { return a <= 0xffffffffu; }
inline uint32_t get32(const uint16_t* w) { return uint32_t(w[0]) | uint32_t(w[1]) << 16; }
inline void put32(uint16_t* w, uint32_t v) {
  w[0] = uint16_t(v);
  w[1] = uint16_t(v >> 16);
}

// 8 bytes a node: address and size, the Thumb flag in the size's top bit.
struct NodeCodec {
  struct Packed {
    uint32_t addr, size;
  };
  static bool encode(const BlockNode& n, Packed& p) {
    if (!fits32(n.addr) || n.size >= 0x80000000u) return false;
    p = {uint32_t(n.addr), n.size | (n.thumb ? 0x80000000u : 0)};
    return true;
  }
  static BlockNode decode(const Packed& p) { return {p.addr, p.size & 0x7fffffffu, (p.size >> 31) != 0}; }
};

// 10 bytes an edge: source, target, and a word of kind, outside flag and the instruction as
// half-words from the source (all ones: no instruction).
struct EdgeCodec {
  struct Packed {
    uint16_t w[5];
  };
  static constexpr uint32_t kNoInsn = 0x1fff;
  static bool encode(const Edge& e, Packed& p) {
    if (!fits32(e.src) || !fits32(e.dst)) return false;
    uint32_t ins = kNoInsn;
    if (e.ins_addr != 0) {
      if (e.ins_addr < e.src || (e.ins_addr - e.src) % 2 || (e.ins_addr - e.src) / 2 >= kNoInsn) return false;
      ins = uint32_t((e.ins_addr - e.src) / 2);
    }
    put32(p.w, uint32_t(e.src));
    put32(p.w + 2, uint32_t(e.dst));
    p.w[4] = uint16_t(uint32_t(e.kind) | (e.outside ? 4u : 0u) | ins << 3);
    return true;
  }
  static Edge decode(const Packed& p) {
    const uint64_t src = get32(p.w);
    const uint32_t ins = p.w[4] >> 3;
    return {src, get32(p.w + 2), EdgeKind(p.w[4] & 3), (p.w[4] & 4) != 0, ins == kNoInsn ? 0 : src + 2 * ins};
  }
};

// 12 bytes a call site; all ones stands for an unknown target and for no return block.
struct CallCodec {
  struct Packed {
    uint32_t addr, target, ret;
  };
  static constexpr uint32_t kNone = 0xffffffffu;
  static bool encode(const CallSite& c, Packed& p) {
    const bool unknown = c.target == UNKNOWN_TARGET;
    if (!fits32(c.addr) || (!unknown && c.target >= kNone) || (c.ret && *c.ret >= kNone)) return false;
    p = {uint32_t(c.addr), unknown ? kNone : uint32_t(c.target), c.ret ? uint32_t(*c.ret) : kNone};
    return true;
  }
  static CallSite decode(const Packed& p) {
    CallSite c{p.addr, p.target == kNone ? UNKNOWN_TARGET : p.target, std::nullopt};
    if (p.ret != kNone) c.ret = p.ret;
    return c;
  }
};

// Iteration by index over a list that reads items by value.
template <class List, class V>
class IndexIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = V;
  using difference_type = std::ptrdiff_t;
  using reference = V;
  using pointer = const V*;
  IndexIterator() = default;
  IndexIterator(const List* l, size_t i) : l_(l), i_(i) {}
  V operator*() const { return l_->item(i_); }
  // The item lives in the iterator, so that it->member stays valid as long as the iterator.
  pointer operator->() const {
    here_ = l_->item(i_);
    return &*here_;
  }
  IndexIterator& operator++() {
    ++i_;
    return *this;
  }
  IndexIterator operator++(int) { return IndexIterator(l_, i_++); }
  IndexIterator& operator--() {
    --i_;
    return *this;
  }
  IndexIterator operator--(int) { return IndexIterator(l_, i_--); }
  IndexIterator& operator+=(difference_type n) {
    i_ = size_t(difference_type(i_) + n);
    return *this;
  }
  IndexIterator operator+(difference_type n) const { return IndexIterator(l_, size_t(difference_type(i_) + n)); }
  difference_type operator-(const IndexIterator& o) const { return difference_type(i_) - difference_type(o.i_); }
  bool operator==(const IndexIterator& o) const { return i_ == o.i_; }
  auto operator<=>(const IndexIterator& o) const { return i_ <=> o.i_; }
  size_t index() const { return i_; }

 private:
  const List* l_ = nullptr;
  size_t i_ = 0;
  mutable std::optional<V> here_;
};
}  // namespace detail

// Nodes keyed by their address, in address order, packed (see detail::PackedVec). Reads as a
// std::map from address to node does: iteration gives (address, node) pairs, by value.
class NodeMap {
 public:
  using value_type = std::pair<uint64_t, BlockNode>;
  using const_iterator = detail::IndexIterator<NodeMap, value_type>;

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  size_t size() const { return v_.size(); }
  bool empty() const { return size() == 0; }
  const_iterator lower_bound(uint64_t k) const { return const_iterator(this, lower(k)); }
  const_iterator upper_bound(uint64_t k) const {
    size_t i = lower(k);
    return const_iterator(this, i < size() && addr(i) == k ? i + 1 : i);
  }
  const_iterator find(uint64_t k) const {
    size_t i = lower(k);
    return const_iterator(this, i < size() && addr(i) == k ? i : size());
  }
  size_t count(uint64_t k) const { return find(k) != end() ? 1 : 0; }
  bool contains(uint64_t k) const { return find(k) != end(); }
  BlockNode at(uint64_t k) const {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("no entry at that address");
    return v_[it.index()];
  }
  bool operator==(const NodeMap&) const = default;

  value_type item(size_t i) const {
    BlockNode n = v_[i];
    return {n.addr, n};
  }
  BlockNode node(size_t i) const { return v_[i]; }
  // Inserts or overwrites the node at n.addr; appending in address order costs no search.
  void put(const BlockNode& n) {
    size_t i = lower(n.addr);
    if (i < size() && addr(i) == n.addr)
      v_.set(i, n);
    else
      v_.insert(i, n);
  }
  // Inserts when absent; true when inserted.
  bool add(const BlockNode& n) {
    size_t i = lower(n.addr);
    if (i < size() && addr(i) == n.addr) return false;
    v_.insert(i, n);
    return true;
  }
  bool erase(uint64_t k) {
    auto it = find(k);
    if (it == end()) return false;
    v_.erase(it.index());
    return true;
  }
  // Takes nodes sorted by address, addresses unique.
  void assign_sorted(const std::vector<BlockNode>& v) { v_.assign(v); }

 private:
  uint64_t addr(size_t i) const { return v_[i].addr; }
  size_t lower(uint64_t k) const {
    if (!empty() && addr(size() - 1) < k) return size();
    size_t lo = 0, hi = size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (addr(mid) < k)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }
  detail::PackedVec<BlockNode, detail::NodeCodec> v_;
};

// A list read by value: a function's edges or call sites, packed (see detail::PackedVec).
template <class T, class Codec>
class PackedList {
 public:
  using value_type = T;
  using const_iterator = detail::IndexIterator<PackedList, T>;
  size_t size() const { return v_.size(); }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  T operator[](size_t i) const { return v_[i]; }
  T item(size_t i) const { return v_[i]; }
  bool operator==(const PackedList&) const = default;
  void push_back(const T& x) { v_.push_back(x); }
  void set(size_t i, const T& x) { v_.set(i, x); }
  void assign(const std::vector<T>& v) { v_.assign(v); }

 private:
  detail::PackedVec<T, Codec> v_;
};
using EdgeList = PackedList<Edge, detail::EdgeCodec>;
using CallList = PackedList<CallSite, detail::CallCodec>;

enum class IndirectKind : uint8_t { JumpTable, Jump, Call };

struct IndirectJump {
  uint64_t addr = 0;       // the branch instruction
  uint64_t func_addr = 0;  // its function
  IndirectKind kind = IndirectKind::Jump;
  bool resolved = false;
  uint64_t table = 0;             // table address, 0 when there is none
  std::vector<uint64_t> targets;  // in table order (duplicates kept)
};

// The indirect jumps by branch address, in address order, their targets in one shared list:
// a big image has a million of them. Reads as a std::map from address to IndirectJump does;
// iteration and find give (address, jump) pairs by value.
class JumpMap {
 public:
  using value_type = std::pair<uint64_t, IndirectJump>;
  using const_iterator = detail::IndexIterator<JumpMap, value_type>;

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }
  size_t size() const { return e_.size(); }
  bool empty() const { return e_.empty(); }
  const_iterator find(uint64_t k) const {
    size_t i = lower(k);
    return const_iterator(this, i < size() && e_[i].key == k ? i : size());
  }
  size_t count(uint64_t k) const { return find(k) != end() ? 1 : 0; }
  bool contains(uint64_t k) const { return find(k) != end(); }
  IndirectJump at(uint64_t k) const {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("no indirect jump at that address");
    return jump(it.index());
  }
  value_type item(size_t i) const { return {e_[i].key, jump(i)}; }
  // As std::map::emplace: inserts when the key is absent; true when inserted.
  bool emplace(uint64_t k, const IndirectJump& j) {
    size_t i = lower(k);
    if (i < size() && e_[i].key == k) return false;
    e_.insert(e_.begin() + std::ptrdiff_t(i), entry(k, j));
    return true;
  }
  void insert_or_assign(uint64_t k, const IndirectJump& j) {
    size_t i = lower(k);
    if (i < size() && e_[i].key == k)
      e_[i] = entry(k, j);  // the old targets stay unused in the list
    else
      e_.insert(e_.begin() + std::ptrdiff_t(i), entry(k, j));
  }
  bool operator==(const JumpMap& o) const {
    if (size() != o.size()) return false;
    for (size_t i = 0; i < size(); ++i) {
      const IndirectJump a = jump(i), b = o.jump(i);
      if (e_[i].key != o.e_[i].key || a.addr != b.addr || a.func_addr != b.func_addr || a.kind != b.kind ||
          a.resolved != b.resolved || a.table != b.table || a.targets != b.targets)
        return false;
    }
    return true;
  }
  void shrink_to_fit() {
    e_.shrink_to_fit();
    t32_.shrink_to_fit();
    t64_.shrink_to_fit();
  }

 private:
  struct Entry {
    uint64_t key, addr, func, table;
    uint32_t first, n;  // targets in the list
    IndirectKind kind;
    bool resolved;
  };
  size_t lower(uint64_t k) const {
    if (!e_.empty() && e_.back().key < k) return size();
    return size_t(std::lower_bound(e_.begin(), e_.end(), k, [](const Entry& x, uint64_t y) { return x.key < y; }) -
                  e_.begin());
  }
  Entry entry(uint64_t k, const IndirectJump& j) {
    // Targets are 32-bit until one is not; then the whole list turns 64-bit.
    if (!wide_) {
      for (uint64_t t : j.targets) {
        if (t <= 0xffffffffu) continue;
        t64_.assign(t32_.begin(), t32_.end());
        t32_ = {};
        wide_ = true;
        break;
      }
    }
    const size_t first = wide_ ? t64_.size() : t32_.size();
    if (first + j.targets.size() > 0xffffffffu) throw std::length_error("too many indirect-jump targets");
    for (uint64_t t : j.targets) wide_ ? t64_.push_back(t) : t32_.push_back(uint32_t(t));
    return Entry{k, j.addr, j.func_addr, j.table, uint32_t(first), uint32_t(j.targets.size()), j.kind, j.resolved};
  }
  IndirectJump jump(size_t i) const {
    const Entry& x = e_[i];
    IndirectJump j{x.addr, x.func, x.kind, x.resolved, x.table, {}};
    j.targets.reserve(x.n);
    for (uint32_t k = 0; k < x.n; ++k) j.targets.push_back(wide_ ? t64_[x.first + k] : t32_[x.first + k]);
    return j;
  }
  std::vector<Entry> e_;
  std::vector<uint32_t> t32_;
  std::vector<uint64_t> t64_;
  bool wide_ = false;
};

// A function's symbol, read as a std::optional<ImageSymbol> is, held behind a pointer: most
// functions of a stripped image have none, and a big image has a million functions.
class SymbolSlot {
 public:
  SymbolSlot() = default;
  SymbolSlot(std::nullopt_t) {}
  SymbolSlot(const ImageSymbol& s) : p_(std::make_unique<ImageSymbol>(s)) {}
  SymbolSlot(const SymbolSlot& o) : p_(o.p_ ? std::make_unique<ImageSymbol>(*o.p_) : nullptr) {}
  SymbolSlot(SymbolSlot&&) noexcept = default;
  SymbolSlot& operator=(const SymbolSlot& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<ImageSymbol>(*o.p_) : nullptr;
    return *this;
  }
  SymbolSlot& operator=(SymbolSlot&&) noexcept = default;
  SymbolSlot& operator=(const ImageSymbol& s) {
    p_ = std::make_unique<ImageSymbol>(s);
    return *this;
  }
  SymbolSlot& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const ImageSymbol& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  const ImageSymbol& operator*() const { return *p_; }
  ImageSymbol& operator*() { return *p_; }
  const ImageSymbol* operator->() const { return p_.get(); }
  ImageSymbol* operator->() { return p_.get(); }
  void reset() { p_.reset(); }
  bool operator==(const SymbolSlot& o) const { return p_ && o.p_ ? *p_ == *o.p_ : p_ == o.p_; }

 private:
  std::unique_ptr<ImageSymbol> p_;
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
  SymbolSlot symbol;

  // Sum of the local blocks' sizes.
  uint64_t size() const;
  const NodeMap& blocks() const { return blocks_; }
  std::set<uint64_t> block_addrs_set() const;
  // Every node of the transition graph: the local blocks and the nodes outside them.
  NodeMap nodes() const;
  // Calls visit with the address of each node of nodes(), in its order, making no map.
  template <typename Visit>
  void for_each_node_addr(Visit&& visit) const {
    size_t i = 0, j = 0;
    while (i < outer_.size() || j < blocks_.size()) {
      const uint64_t block = j < blocks_.size() ? blocks_.node(j).addr : 0;
      if (j == blocks_.size() || (i < outer_.size() && outer_.node(i).addr <= block)) {
        const uint64_t outer = outer_.node(i++).addr;
        if (j < blocks_.size() && block == outer) ++j;
        visit(outer);
      } else {
        ++j;
        visit(block);
      }
    }
  }
  const EdgeList& edges() const { return edges_; }
  const CallList& call_sites() const { return call_sites_; }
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
  NodeMap blocks_;
  NodeMap outer_;  // graph nodes that are not (or no longer) local blocks
  EdgeList edges_;
  CallList call_sites_;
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
  // Threads that decode the regions before a complete scan (0: every core). The result is
  // the same for any number.
  size_t threads = 0;
  // Called once the up-front decoding is done (at once when there is none): work meant to
  // share the cores with the serial part of the recovery, not with that decoding, starts here.
  std::function<void()> predecoded;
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
  // Table branches (an indexed load or a tbb/tbh reaches them) resolved and not; a register
  // jump that no table feeds counts in neither.
  size_t tables_resolved = 0, tables_unresolved = 0;
  size_t deadline_declined = 0;  // indirect jumps left unresolved because the deadline passed
};

// A table branch left unresolved, or an indirect jump the deadline left alone, and why.
struct UnresolvedTable {
  uint64_t addr = 0;       // the branch
  uint64_t func_addr = 0;  // its function
  std::string reason;
  bool operator==(const UnresolvedTable&) const = default;
};

// The result of one recovery: the function manager, the indirect jumps and the decode cache
// that lift() shares.
class Cfg;
class Predecoded;
Cfg recover(std::shared_ptr<const Image> image, const ScanOptions& options);
Cfg recover(std::shared_ptr<const Image> image, const ScanOptions& options, Predecoded ahead);

// The complete scan's up-front decoding, done before recover() by a caller with other work to
// overlap it with; recover() given it starts from its cache instead of decoding again.
class Predecoded {
 public:
  // Decodes every code unit of the regions (empty: the image's code regions) now, on up to
  // `threads` threads (0: every core).
  Predecoded(std::shared_ptr<const Image> image, std::vector<Region> regions, size_t threads = 0);
  ~Predecoded();
  Predecoded(Predecoded&&) noexcept;
  Predecoded& operator=(Predecoded&&) noexcept;

 private:
  Predecoded();  // none
  friend Cfg recover(std::shared_ptr<const Image>, const ScanOptions&);
  friend Cfg recover(std::shared_ptr<const Image>, const ScanOptions&, Predecoded);
  std::shared_ptr<const Image> image_;
  std::vector<Region> regions_;  // sorted
  std::unique_ptr<Decoder> decoder_;
};

class Cfg {
 public:
  Cfg();
  ~Cfg();
  Cfg(Cfg&&) noexcept;
  Cfg& operator=(Cfg&&) noexcept;

  std::map<uint64_t, Function> functions;          // key: Function::addr
  JumpMap indirect_jumps;                          // key: branch address (bit 0 cleared)
  std::vector<Region> regions;                     // the regions that were scanned
  std::vector<UnresolvedTable> unresolved_tables;  // in branch order
  Stats stats;

  const Function* function_at(uint64_t addr) const;  // by start, bit 0 ignored
  // The function whose local blocks hold addr, or nullptr.
  const Function* function_containing(uint64_t addr) const;
  // Decodes [addr, addr+size) (bit 0 selects Thumb on ARM); stops at an undecodable byte.
  std::vector<Instruction> lift(uint64_t addr, uint32_t size) const;

 private:
  friend Cfg recover(std::shared_ptr<const Image>, const ScanOptions&, Predecoded);
  std::shared_ptr<const Image> image_;
  std::unique_ptr<Decoder> decoder_;
};

// Recovers functions and blocks in the option's regions. Deterministic: the same image and
// options always give the same result.
Cfg recover(const Image& image, const ScanOptions& options = {});
Cfg recover(std::shared_ptr<const Image> image, const ScanOptions& options = {});

}  // namespace pellam::cfg
