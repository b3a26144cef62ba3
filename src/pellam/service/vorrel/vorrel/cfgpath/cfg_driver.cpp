// The CFG path's driver: project, regions, scope, the CFG cache, recovery, repairs and the
// assembly listing of this path.
#include <capstone/capstone.h>
#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <map>
#include <set>
#include <tuple>
#include <unordered_set>

#include "pellam/service/vorrel/cfg/arch_aarch64.h"
#include "pellam/service/vorrel/cfg/code_rules.h"
#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/rudvin/plt.h"
#include "pellam/service/vorrel/support/cache_file.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/mapping_symbols.h"
#include "pellam/service/vorrel/support/ranges.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/cfgpath/cfg_path.h"
#include "pellam/service/vorrel/vorrel/cfgpath/dataflow.h"
#include "pellam/service/vorrel/vorrel/cfgpath/parallel.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"
#include "pellam/service/vorrel/vorrel/disasm/listing_names.h"

namespace pellam::vorrel::cfgpath {

using utility::normalize_addr;

namespace {
// The engine's PLT stubs. The symbol manager matches the same stubs and logs what it finds
// wrong with them; their messages here would only repeat, so they go nowhere. What the reader
// cannot read fails the project as any other unreadable part of the ELF does.
cfg::PltStubs plt_stubs(const support::ElfReader& elf) {
  static const auto unheard = std::make_shared<spdlog::logger>("rudvin", spdlog::sinks_init_list{});
  return rudvin::plt_stub_names(elf, unheard);
}
}  // namespace

std::shared_ptr<Project> set_up_project(const std::shared_ptr<support::ElfReader>& elf,
                                        const std::shared_ptr<support::ElfReader>& elf_debug,
                                        Architecture architecture) {
  auto log = logger();
  PELLAM_LOG_INFO(log, "initializing new angr project");
  auto project = std::make_shared<Project>();
  try {
    project->image = cfg::Image::from_reader(elf, elf_debug, cfg::arch_from_name(architecture_value(architecture)),
                                             elf ? plt_stubs(*elf) : cfg::PltStubs{});
  } catch (const support::ElfError& e) {
    // A part of the ELF the reader refuses (a damaged .rela.plt): bad input, as on the other path.
    throw VorrelException(VorrelError::BAD_INPUT_ERROR, std::string("error creating angr project: ") + e.what(),
                          std::current_exception());
  } catch (const std::exception& e) {
    throw VorrelException(VorrelError::INTERNAL_ERROR, std::string("error creating angr project: ") + e.what(),
                          std::current_exception());
  }
  PELLAM_LOG_INFO(log, "new angr project created for architecture: {}", cfg::arch_name(project->image->arch()));
  return project;
}

std::vector<InsnPtr> decode(const cfg::Image& image, const CsHandle& css, uint64_t addr, uint64_t size) {
  const uint64_t a = normalize_addr(addr);
  const std::string_view bytes = image.bytes(a, size);
  if (bytes.empty()) return {};
  return css.disasm(bytes, a);
}

std::span<const InsnPtr> BlockDecodes::get(uint64_t addr, uint64_t size, const CsHandle& css) {
  const Key key(normalize_addr(addr), size);
  if (frozen_)
    if (const Slot* slot = find_frozen(key)) return {slot->insns, slot->count};
  Shard& s = shard(key);
  if (frozen_)
    if (auto it = s.held.find(key); it != s.held.end()) return it->second.insns;
  {
    std::shared_lock lock(s.mutex);
    const Map& map = s.growing(frozen_);
    if (auto it = map.find(key); it != map.end()) return it->second.insns;
  }
  // Decoded outside the lock; a range two threads decode at once is kept as the first left it.
  std::vector<InsnPtr> insns = decode(image_, css, key.first, size);
  std::unique_lock lock(s.mutex);
  return keep(s.growing(frozen_), key, std::move(insns));
}

void BlockDecodes::freeze() {
  size_t held = 0;
  for (size_t i = 0; i < (size_t{1} << kShardBits); ++i) held += shards_[i].held.size();
  // At most two thirds full, so that a probe mostly ends at its first slot.
  unsigned bits = 4;
  while ((size_t{1} << bits) < held + held / 2) ++bits;
  slots_.assign(size_t{1} << bits, Slot{});
  slot_shift_ = 64 - bits;
  const size_t mask = slots_.size() - 1;
  for (size_t i = 0; i < (size_t{1} << kShardBits); ++i) {
    // A range with a slot needs its map node no more, and the nodes would stay beside the
    // model while it is built: they go, a decode of its own moved aside in one piece.
    Map unslotted;
    for (auto& [key, h] : shards_[i].held) {
      // The rare range no slot can hold stays with the map.
      if (key.second == 0 || key.second > UINT32_MAX || h.insns.size() > UINT32_MAX) {
        unslotted.emplace(key, std::move(h));
        continue;
      }
      size_t at = slot_of(key);
      while (slots_[at].size != 0) at = (at + 1) & mask;
      slots_[at] = {key.first, h.insns.data(), static_cast<uint32_t>(key.second),
                    static_cast<uint32_t>(h.insns.size())};
      if (!h.own.empty()) own_.push_back(std::move(h.own));
    }
    shards_[i].held = std::move(unslotted);
  }
  frozen_ = true;
}

const BlockDecodes::Slot* BlockDecodes::find_frozen(const Key& key) const {
  const size_t mask = slots_.size() - 1;
  for (size_t at = slot_of(key);; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.size == 0) return nullptr;
    if (slot.addr == key.first && slot.size == key.second) return &slot;
  }
}

std::span<const InsnPtr> BlockDecodes::keep(Map& map, const Key& key, std::vector<InsnPtr> insns) {
  auto [it, fresh] = map.try_emplace(key);
  if (fresh) {
    it->second.own = std::move(insns);
    it->second.insns = it->second.own;
  }
  return it->second.insns;
}

void BlockDecodes::keep(const Key& key, std::vector<InsnPtr> insns) {
  Shard& s = shard(key);
  std::unique_lock lock(s.mutex);
  keep(s.growing(frozen_), key, std::move(insns));
}

namespace {

// Whether an IT instruction's conditions are pending before each instruction of a walk
// (Thumb); data words count as none of the instructions they reach.
std::vector<bool> pending_conditions(const std::vector<InsnPtr>& walk, int cs_arch) {
  std::vector<bool> pending(walk.size(), false);
  if (cs_arch != CS_ARCH_ARM) return pending;
  for (size_t k = 0, left = 0; k < walk.size(); ++k) {
    pending[k] = left > 0;
    const std::string_view m = walk[k]->mnemonic;
    if (m.size() >= 2 && m.size() <= 5 && m.starts_with("it") && m.find_first_not_of("te", 2) == std::string_view::npos)
      left = m.size() - 1;
    else if (left > 0 && walk[k]->id != 0)
      --left;
  }
  return pending;
}

// What a walk of [addr, addr + size) alone gives, cut from a longer walk (`at`: its first
// instruction at or after addr): the instructions that tile the range exactly, when no IT
// conditions reach the first one and none is a data word; nullopt otherwise.
std::optional<std::span<const InsnPtr>> cut(const std::vector<InsnPtr>& walk, const std::vector<bool>& pending,
                                            size_t at, uint64_t addr, uint64_t size) {
  if (at >= walk.size() || walk[at]->address != addr || pending[at]) return std::nullopt;
  size_t stop = at;
  uint64_t next = addr;
  while (stop < walk.size() && walk[stop]->address == next && next < addr + size) {
    if (walk[stop]->id == 0) return std::nullopt;
    next += walk[stop++]->size;
  }
  if (next != addr + size) return std::nullopt;
  return std::span<const InsnPtr>(walk).subspan(at, stop - at);
}

}  // namespace

std::vector<BlockDecodes::Walk> BlockDecodes::pieces(const Regions& regions) {
  constexpr uint64_t piece_bytes = 16 * 1024;
  std::vector<Walk> out;
  for (const auto& [lo, hi] : regions)
    for (uint64_t at = lo; at < hi; at += std::min(piece_bytes, hi - at)) {
      Walk w;
      w.start = at;
      w.end = at + std::min(piece_bytes, hi - at);
      out.push_back(std::move(w));
    }
  std::sort(out.begin(), out.end(), [](const Walk& x, const Walk& y) { return x.start < y.start; });
  return out;
}

// A program repeats most of its words (register moves, frame set-ups, returns), and a copy of
// a record costs far less than capstone's decode and printing: the walks of a run share the
// first record of each word, so that capstone decodes a word about once. Open-addressed (a
// word whose slot is taken goes to the next ones, a few at most), read without a lock while
// another walk fills it; a slot keeps the first record put there.
// `ignored`: bits of the words that the records may differ in (an offset).
class BlockDecodes::SeenWords {
 public:
  explicit SeenWords(uint64_t code_words) : bits_(bits_for(code_words)) {}
  const Insn* find(uint32_t w, uint32_t ignored = 0) const {
    return probe(w, ignored, std::memory_order_acquire).second;
  }
  void add(uint32_t w, const InsnPtr& insn, uint32_t ignored = 0) {
    if (find(w, ignored)) return;
    std::lock_guard lock(mutex_);
    const auto [slot, held] = probe(w, ignored, std::memory_order_relaxed);
    if (!slot || held) return;
    kept_.push_back(insn);
    slot->store(insn.get(), std::memory_order_release);
  }

 private:
  // The first of w's slots that holds its record or none, with what it holds (read once:
  // another walk may fill it meanwhile); no slot when all hold other words' records.
  std::pair<std::atomic<const Insn*>*, const Insn*> probe(uint32_t w, uint32_t ignored, std::memory_order order) const {
    for (size_t at = slot_of(w & ~ignored), n = 0; n < kProbes; ++n, at = (at + 1) & mask()) {
      const Insn* held = slots_[at].load(order);
      if (!held || ((cfg::le32(held->bytes.data()) ^ w) & ~ignored) == 0) return {&slots_[at], held};
    }
    return {nullptr, nullptr};
  }
  // Slots a word may try: with one (direct mapped), the walks of lua's AArch64 code (15,000
  // distinct words in 2^15 slots) had capstone decode 820 words again for want of a slot.
  static constexpr size_t kProbes = 8;
  // A third of a program's words are distinct (lua's and sqlite's AArch64 code), and a table
  // at most two thirds full keeps the probes short: a slot per two words of code, from 2^15
  // (256 KiB) to 2^18. sqlite's code (213,000 words, 66,000 distinct) in 2^15 slots was
  // decoded 81,000 times.
  static constexpr unsigned kMinBits = 15, kMaxBits = 18;
  static unsigned bits_for(uint64_t code_words) {
    unsigned bits = kMinBits;
    while (bits < kMaxBits && (uint64_t{1} << bits) < code_words / 2) ++bits;
    return bits;
  }
  size_t mask() const { return (size_t{1} << bits_) - 1; }
  size_t slot_of(uint32_t w) const { return (w * 0x9E3779B1u) >> (32 - bits_); }
  const unsigned bits_;
  std::unique_ptr<std::atomic<const Insn*>[]> slots_ { new std::atomic<const Insn*>[ size_t{1} << bits_ ]() };
  std::mutex mutex_;
  std::vector<InsnPtr> kept_;  // what the slots point at
};

namespace {
// An address operand as capstone prints one of 10 or more: "#0x" and lower-case hex digits
// (as fmt's "#{:#x}" gives, with no format to parse: a walk prints one per relative word).
struct HexOperand {
  explicit HexOperand(uint64_t value) {
    size = static_cast<size_t>(std::to_chars(text + 3, text + sizeof text, value, 16).ptr - text);
  }
  std::string_view view() const { return {text, size}; }
  char text[3 + 16] = {'#', '0', 'x'};
  size_t size = 0;
};

// `first` (a word equal to `bytes` but for its offset) placed at `at`, naming `target`: what
// capstone decodes there when the address named is its last operand, printed in hex both
// times; null otherwise.
InsnPtr moved_copy(const CsHandle& css, const Insn& first, std::string_view bytes, uint64_t at, uint64_t target) {
  if (first.operands.empty() || first.operands.back().type != CS_OP_IMM) return nullptr;
  const int64_t from = first.operands.back().imm, to = static_cast<int64_t>(target);
  if (static_cast<uint64_t>(from) != cfg::a64::relative_target(cfg::le32(first.bytes.data()), first.address))
    return nullptr;
  // Capstone prints a value below 10 in decimal; a negative one is left to it as well.
  if (from < 10 || to < 10) return nullptr;
  const HexOperand named(static_cast<uint64_t>(from)), moved(static_cast<uint64_t>(to));
  if (!first.op_str.ends_with(named.view())) return nullptr;
  std::string op_str;
  op_str.reserve(first.op_str.size() - named.size + moved.size);
  op_str.append(first.op_str.substr(0, first.op_str.size() - named.size)).append(moved.view());
  std::vector<InsnOperand> operands(first.operands.begin(), first.operands.end());
  operands.back().imm = to;
  Insn draft = first;
  draft.bytes = bytes;
  draft.op_str = op_str;
  draft.operands = InsnList<InsnOperand>(operands.data(), operands.size());
  return css.copy_at(draft, at);
}
}  // namespace

// Only little-endian AArch64 words are read as the engine's classes read them.
BlockDecodes::BlockDecodes(const cfg::Image& image, const CsHandle& css, std::shared_ptr<InsnBlocks> blocks)
    : image_(image), css_(css), blocks_(std::move(blocks)) {
  if (css.arch() == CS_ARCH_ARM64 && (css.mode() & CS_MODE_BIG_ENDIAN) == 0) {
    uint64_t code_words = 0;
    for (const cfg::Region& r : image.code_regions()) code_words += (r.end - r.start) / 4;
    seen_ = std::make_unique<SeenWords>(code_words);
    moved_ = std::make_unique<SeenWords>(code_words);
  }
}
BlockDecodes::~BlockDecodes() = default;

void BlockDecodes::walk(Walk& piece, const CsHandle& css) const {
  // A walk ends at bytes that do not decode: the next one starts past them (an instruction
  // after them decodes as it would in a walk from there).
  const uint64_t step = css.arch() == CS_ARCH_ARM64 ? 4 : 2;
  // AArch64 decodes each word alone: a word seen before is copied from its first record,
  // the others are decoded one at a time.
  const uint64_t length = piece.end - piece.start;
  const std::string_view code = seen_ ? image_.bytes(piece.start, length) : std::string_view();
  const bool reuse = code.size() == length && css.arch() == css_.arch() && css.mode() == css_.mode();
  if (reuse) piece.insns.reserve(piece.insns.size() + length / 4);  // a record a word, added one at a time
  for (uint64_t at = piece.start; at < piece.end;) {
    uint64_t stop = piece.end;
    const bool one = reuse && at + 4 <= piece.end;
    uint32_t w = 0, relative = 0;  // relative: the offset bits of a word that names an address
    if (one) {
      w = cfg::le32(code.data() + (at - piece.start));
      InsnPtr copy;
      if (const Insn* first = seen_->find(w)) {
        copy = css.copy_at(*first, at);
      } else if (cfg::a64::names_relative(w)) {
        relative = cfg::a64::offset_bits(w);
        if (const Insn* like = moved_->find(w, relative))
          copy = moved_copy(css, *like, code.substr(at - piece.start, 4), at, cfg::a64::relative_target(w, at));
      }
      if (copy) {
        piece.insns.push_back(std::move(copy));
        at += 4;
        continue;
      }
      stop = at + 4;
    }
    std::vector<InsnPtr> part = decode(image_, css, at, stop - at);
    const uint64_t reached = part.empty() ? at : part.back()->address + part.back()->size;
    if (one && reached == stop) {
      if (relative)
        moved_->add(w, part.front(), relative);
      else if (cfg::a64::same_anywhere(w))
        seen_->add(w, part.front());
    }
    piece.insns.insert(piece.insns.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    at = reached + (reached < stop ? step : 0);
  }
  piece.pending = pending_conditions(piece.insns, css.arch());
}

void BlockDecodes::prefetch(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, OrderedPool& pool,
                            const std::vector<const CsHandle*>& decoders, std::vector<Walk> walks) {
  std::vector<std::pair<uint64_t, uint64_t>> sorted;
  sorted.reserve(ranges.size());
  for (const auto& [addr, size] : ranges)
    if (size != 0) sorted.emplace_back(normalize_addr(addr), size);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (size_t i = 0; i < (size_t{1} << kShardBits); ++i) {
    std::unique_lock lock(shards_[i].mutex);
    Map& map = shards_[i].growing(frozen_);
    map.reserve(map.size() + (sorted.size() >> kShardBits) + (sorted.size() >> (kShardBits + 2)));
  }
  auto rethrow = [](const std::vector<std::exception_ptr>& failed) {
    for (const auto& e : failed)
      if (e) std::rethrow_exception(e);
  };

  // First what the walks made beforehand give, a slice of ranges per job.
  if (!walks.empty()) {
    // Kept whole (each walk's instructions are shared by its slices); one set of walks at a
    // time, so that the slices already handed out stay valid.
    if (!walks_.empty()) throw std::logic_error("block decodes: walks given twice");
    walks_ = std::move(walks);
    seen_.reset();  // the walks are made: what they shared goes before the model is built
    moved_.reset();
    constexpr size_t slice = 512;
    constexpr size_t shards = size_t{1} << kShardBits;
    const size_t jobs = (sorted.size() + slice - 1) / slice;
    // Found per job and shard, then each shard filled by one worker: no two meet on a lock.
    std::vector<std::vector<std::pair<Key, std::span<const InsnPtr>>>> found(jobs * shards);
    std::vector<uint8_t> done(sorted.size(), 0);
    rethrow(pool.run(0, jobs, [&](size_t j, size_t) {
      for (size_t i = j * slice; i < std::min(sorted.size(), (j + 1) * slice); ++i) {
        const auto [addr, size] = sorted[i];
        auto w =
            std::upper_bound(walks_.begin(), walks_.end(), addr, [](uint64_t v, const Walk& x) { return v < x.start; });
        if (w == walks_.begin()) continue;
        --w;
        if (addr + size > w->end) continue;
        const size_t at =
            static_cast<size_t>(std::lower_bound(w->insns.begin(), w->insns.end(), addr,
                                                 [](const InsnPtr& insn, uint64_t v) { return insn->address < v; }) -
                                w->insns.begin());
        if (auto insns = cut(w->insns, w->pending, at, addr, size)) {
          const Key key(addr, size);
          found[j * shards + shard_of(key)].emplace_back(key, *insns);
          done[i] = 1;
        }
      }
    }));
    rethrow(pool.run(0, shards, [&](size_t sh, size_t) {
      std::unique_lock lock(shards_[sh].mutex);
      Map& map = shards_[sh].growing(frozen_);
      for (size_t j = 0; j < jobs; ++j)
        for (const auto& [key, insns] : found[j * shards + sh])
          if (auto [it, fresh] = map.try_emplace(key); fresh) it->second.insns = insns;
    }));
    for (Walk& w : walks_) w.pending = {};
    size_t kept = 0;
    for (size_t i = 0; i < sorted.size(); ++i)
      if (!done[i]) sorted[kept++] = sorted[i];
    sorted.resize(kept);
  }

  // The rest: a run of blocks that follow one another decodes in one walk and is cut the same
  // way (AArch64 decodes each word alone; Thumb carries an IT instruction's conditions into
  // the next instructions); a block no walk gives as its own is decoded alone. A walk costs
  // more than its first instructions, and the blocks of a function mostly follow one another.
  struct Run {
    size_t first = 0, last = 0;  // sorted[first, last)
  };
  std::vector<Run> runs;
  const bool joined = css_.arch() == CS_ARCH_ARM64 || css_.arch() == CS_ARCH_ARM;
  constexpr uint64_t max_run_bytes = 4096;  // many runs to share out, and small walks
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (joined && !runs.empty()) {
      const auto& prev = sorted[i - 1];
      const uint64_t run_start = sorted[runs.back().first].first;
      if (runs.back().last == i && prev.first + prev.second == sorted[i].first &&
          sorted[i].first + sorted[i].second - run_start <= max_run_bytes) {
        runs.back().last = i + 1;
        continue;
      }
    }
    runs.push_back({i, i + 1});
  }
  rethrow(pool.run(0, runs.size(), [&](size_t r, size_t worker) {
    const CsHandle& css = *decoders[worker];
    const Run& run = runs[r];
    if (run.last - run.first == 1) {
      get(sorted[run.first].first, sorted[run.first].second, css);
      return;
    }
    const uint64_t start = sorted[run.first].first;
    const uint64_t end = sorted[run.last - 1].first + sorted[run.last - 1].second;
    const std::vector<InsnPtr> walk = decode(image_, css, start, end - start);
    const std::vector<bool> pending = pending_conditions(walk, css.arch());
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::span<const InsnPtr>>> tiled;
    std::vector<size_t> alone;
    size_t at = 0;
    for (size_t i = run.first; i < run.last; ++i) {
      const auto [addr, size] = sorted[i];
      while (at < walk.size() && walk[at]->address < addr) ++at;
      if (auto insns = cut(walk, pending, at, addr, size))
        tiled.push_back({{addr, size}, *insns});
      else
        alone.push_back(i);
    }
    // This walk is not kept: each range gets its own copy.
    for (auto& [key, insns] : tiled) keep(key, std::vector<InsnPtr>(insns.begin(), insns.end()));
    for (size_t i : alone) get(sorted[i].first, sorted[i].second, css);
  }));
}

std::unique_ptr<CsHandle> BlockDecodes::make_handle() const {
  return std::make_unique<CsHandle>(css_.arch(), css_.mode(), css_.skip_data(), true, blocks_, css_.armv81m());
}

// ---------------------------------------------------------------------------------------
// Regions

namespace {
uint64_t region_bytes(const Regions& regions) {
  uint64_t bytes = 0;
  for (const auto& [lo, hi] : regions) bytes += hi - lo;
  return bytes;
}

// `log`: the run's logger, or records of its lines kept for their place in the run's log.
template <class Log>
std::pair<Regions, Regions> get_code_regions(const cfg::Image& image, const ElfFileInfo& info,
                                             const support::ElfReader* debug, Log log) {
  Regions exec;
  for (const auto& r : image.code_regions()) exec.emplace_back(r.start, r.end);
  std::sort(exec.begin(), exec.end());
  if (info.architecture != Architecture::ARM_CORTEXM) return {exec, {}};

  PELLAM_LOG_INFO(log, "Identifying data regions from ARM mapping symbols ($d/$t markers)");
  // Only markers in code cut it: the "$d" that starts .rodata marks data outside every
  // executable section and would otherwise open a region that nothing closes.
  auto in_code = [&](uint64_t addr) {
    return std::any_of(exec.begin(), exec.end(), [&](const auto& r) { return r.first <= addr && addr < r.second; });
  };
  struct Marker {
    bool data = false;
    uint64_t section_end = 0;  // a data run ends there at the latest
  };
  std::map<uint64_t, Marker> markers;
  // A marker of bytes that are never loaded (clang's "$d.N" in .debug_info) says nothing of
  // the code its value happens to fall in.
  // `sec_addr`: where the section lies in the image.
  auto mark = [&](const std::string& name, uint64_t addr, const support::ElfSection* sec, uint64_t sec_addr) {
    const char kind = support::mapping_symbol_kind(name);
    if ((kind != 'd' && kind != 't') || !in_code(addr) || !support::marks_loaded_bytes(kind, sec)) return;
    markers[addr] = {kind == 'd', sec_addr + sec->size};
    PELLAM_LOG_DEBUG(log, "Found {} marker: {} at {}", kind == 'd' ? "data" : "code", name, hex_text(addr));
  };
  if (info.elf)
    for (const auto& s : read_file_symbols(info)) {
      const support::ElfSection* sec = s.in_section ? info.elf->section(s.shndx) : nullptr;
      mark(s.name, s.addr, sec, sec ? info.section_address(*sec) : 0);
    }
  // A stripped ELF keeps its mapping symbols in the debug file, which the loader attaches:
  // without them its literal pools would be scanned as code.
  if (debug) {
    try {
      for (const auto& s : debug->symtab())
        if (s.type == STT_NOTYPE && s.in_section())
          if (const support::ElfSection* sec = debug->section(s.shndx)) mark(s.name, s.value, sec, sec->addr);
    } catch (const support::ElfError&) {
      // A symbol table the reader cannot trust marks nothing.
    }
  }
  if (markers.empty()) {
    PELLAM_LOG_INFO(log, "No ARM markers found, treating entire binary as code");
    return {exec, {}};
  }
  Regions data;
  std::optional<std::pair<uint64_t, uint64_t>> open;  // a data run's start and its section's end
  auto close = [&](uint64_t at) {
    data.emplace_back(open->first, at);
    PELLAM_LOG_DEBUG(log, "Data region: [{} - {})", hex_text(open->first), hex_text(at));
    open.reset();
  };
  for (const auto& [addr, m] : markers) {
    // A data run stops where its section does.
    if (open && addr >= open->second) close(open->second);
    if (m.data) {
      if (open)
        PELLAM_LOG_DEBUG(log, "Overlapping data marker at {}, merging", hex_text(addr));
      else
        open.emplace(addr, m.section_end);
    } else if (open) {
      close(addr);
    }
  }
  // Data after the last code of its section (tables placed behind it) ends with the section;
  // a well-formed program has it, so it is no warning.
  if (open) close(open->second);
  PELLAM_LOG_INFO(log, "Calculating code regions from {} data regions", data.size());
  // Code is what the executable sections hold outside the data regions.
  Regions code;
  for (auto [lo, hi] : exec) {
    uint64_t pos = lo;
    for (const auto& [ds, de] : data) {
      if (de <= pos || ds >= hi) continue;
      if (ds > pos) {
        code.emplace_back(pos, ds);
        PELLAM_LOG_DEBUG(log, "Code region: [{} - {})", hex_text(pos), hex_text(ds));
      }
      pos = std::max(pos, de);
    }
    if (pos < hi) {
      code.emplace_back(pos, hi);
      PELLAM_LOG_DEBUG(log, "Code region: [{} - {})", hex_text(pos), hex_text(hi));
    }
  }
  PELLAM_LOG_INFO(log, "Identified {} code regions for CFG analysis", code.size());
  return {code, data};
}
}  // namespace

std::pair<Regions, Regions> get_code_regions(const cfg::Image& image, const ElfFileInfo& info,
                                             const support::ElfReader* debug) {
  return get_code_regions(image, info, debug, logger());
}

Regions narrow_code_regions_to_scope(const Regions& code_regions, const std::vector<std::string>& scope_functions,
                                     const std::vector<SymbolPtr>& symbols) {
  if (code_regions.empty() || scope_functions.empty()) return code_regions;
  auto log = logger();
  const std::set<std::string> wanted(scope_functions.begin(), scope_functions.end());
  std::vector<uint64_t> starts;
  for (const auto& s : symbols)
    if (s->addr != 0) starts.push_back(s->addr);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  Regions spans;
  for (const auto& s : symbols) {
    bool match = false;
    for (const auto& n : Scope::names_of(*s)) match = match || wanted.count(n);
    if (!match) continue;
    uint64_t end = s->addr + std::max<uint64_t>(s->size, 1);
    auto it = std::upper_bound(starts.begin(), starts.end(), s->addr);
    if (it != starts.end()) end = std::max(end, *it);
    if (it != starts.end() && it + 1 != starts.end()) end = std::max(end, *(it + 1));
    spans.emplace_back(s->addr, end);
  }
  std::string joined;
  for (size_t i = 0; i < scope_functions.size(); ++i) joined += (i ? "," : "") + scope_functions[i];
  if (spans.empty()) {
    PELLAM_LOG_WARNING(log, "scope {} matched no symbol; analysing nothing", joined);
    return {};
  }
  Regions sorted_spans = spans;
  std::sort(sorted_spans.begin(), sorted_spans.end());
  Regions narrowed;
  for (const auto& [lo, hi] : sorted_spans)
    for (const auto& [clo, chi] : code_regions) {
      const uint64_t start = std::max(lo, clo), stop = std::min(hi, chi);
      if (start < stop) narrowed.emplace_back(start, stop);
    }
  if (narrowed.empty()) {
    PELLAM_LOG_WARNING(log, "scope {} lies outside every code region; analysing nothing", joined);
    return {};
  }
  const Regions merged = support::merge_ranges(std::move(narrowed));
  PELLAM_LOG_INFO(log, "scoped CFG to {} region(s) covering {} bytes for {} function(s)", merged.size(),
                  region_bytes(merged), spans.size());
  return merged;
}

// ---------------------------------------------------------------------------------------
// CFG cache

namespace {
constexpr const char* CACHE_KIND = "vorrel-cfg";

void put_node(support::BinWriter& w, const cfg::BlockNode& n) {
  w.u64(n.addr);
  w.u32(n.size);
  w.u8(n.thumb);
}
cfg::BlockNode get_node(support::BinReader& r) {
  cfg::BlockNode n;
  n.addr = r.u64();
  n.size = r.u32();
  n.thumb = r.u8() != 0;
  return n;
}
}  // namespace

std::string cfg_cache_key(const ModelInputs& in) {
  std::string debug_digest;
  if (!in.elf_debug_file_path.empty()) {
    try {
      debug_digest = support::xxh128_file_hex(in.elf_debug_file_path);
    } catch (const support::IoError&) {
      debug_digest = "unreadable";
    }
  }
  // The resolver is the engine's own jump-table resolver; name it so a different one never
  // reads this file.
  return fmt::format("elf={};timeout={};resolver=cfg-jumptable;resolve_indirect_jumps={};debug={};format={}",
                     in.elf_hash, in.options.indirect_jumps_timeout, in.options.resolve_indirect_jumps ? 1 : 0,
                     debug_digest, CFG_CACHE_VERSION);
}

bool save_cfg(const std::string& path, const std::string& key, const cfg::Cfg& graph) {
  support::BinWriter w;
  w.u64(graph.functions.size());
  for (const auto& [addr, f] : graph.functions) {
    w.u64(f.addr);
    w.str(f.name);
    w.u8(static_cast<uint8_t>(f.is_plt | f.is_symbol << 1 | f.returning << 2 | f.is_tail_target << 3 |
                              f.symbol.has_value() << 4));
    if (f.symbol) {
      w.str(f.symbol->name);
      w.u64(f.symbol->addr);
      w.u64(f.symbol->size);
      w.u8(static_cast<uint8_t>(f.symbol->thumb | f.symbol->func << 1));
    }
    const auto nodes = f.nodes();
    w.u64(nodes.size());
    for (const auto& [na, n] : nodes) {
      put_node(w, n);
      w.u8(f.blocks().count(na) ? 1 : 0);
    }
    w.u64(f.edges().size());
    for (const auto& e : f.edges()) {
      w.u64(e.src);
      w.u64(e.dst);
      w.u8(static_cast<uint8_t>(e.kind));
      w.u8(e.outside);
      w.u64(e.ins_addr);
    }
    w.u64(f.call_sites().size());
    for (const auto& cs : f.call_sites()) {
      w.u64(cs.addr);
      w.u64(cs.target);
      w.u8(cs.ret.has_value());
      w.u64(cs.ret.value_or(0));
    }
  }
  w.u64(graph.indirect_jumps.size());
  for (const auto& [a, j] : graph.indirect_jumps) {
    w.u64(j.addr);
    w.u64(j.func_addr);
    w.u8(static_cast<uint8_t>(j.kind));
    w.u8(j.resolved);
    w.u64(j.table);
    w.u64(j.targets.size());
    for (uint64_t t : j.targets) w.u64(t);
  }
  w.u64(graph.regions.size());
  for (const auto& r : graph.regions) {
    w.u64(r.start);
    w.u64(r.end);
  }
  // A run from the cache reports the tables as the recovery left them.
  w.u64(graph.stats.tables_resolved);
  w.u64(graph.stats.tables_unresolved);
  w.u64(graph.stats.deadline_declined);
  w.u64(graph.unresolved_tables.size());
  for (const auto& u : graph.unresolved_tables) {
    w.u64(u.addr);
    w.u64(u.func_addr);
    w.str(u.reason);
  }
  return support::write_cache_file(path, CACHE_KIND, CFG_CACHE_VERSION, key, w.data());
}

std::optional<cfg::Cfg> load_cfg(const std::string& path, const std::string& key) {
  const std::optional<std::string> payload = support::read_cache_file(path, CACHE_KIND, CFG_CACHE_VERSION, key);
  if (!payload) return std::nullopt;
  return decode_cfg(*payload);
}

std::optional<cfg::Cfg> decode_cfg(std::string_view payload) {
  try {
    support::BinReader r(payload);
    cfg::Cfg g;
    const uint64_t nf = r.u64();
    for (uint64_t i = 0; i < nf; ++i) {
      cfg::Function f;
      f.addr = r.u64();
      f.name = r.str();
      const uint8_t flags = r.u8();
      f.is_plt = flags & 1;
      f.is_symbol = flags & 2;
      f.returning = flags & 4;
      f.is_tail_target = flags & 8;
      if (flags & 16) {
        cfg::ImageSymbol s;
        s.name = r.str();
        s.addr = r.u64();
        s.size = r.u64();
        const uint8_t sf = r.u8();
        s.thumb = sf & 1;
        s.func = sf & 2;
        f.symbol = s;
      }
      std::vector<cfg::BlockNode> local, outer;
      std::vector<cfg::Edge> edges;
      std::vector<cfg::CallSite> calls;
      const uint64_t nn = r.u64();
      for (uint64_t k = 0; k < nn; ++k) {
        const cfg::BlockNode n = get_node(r);
        (r.u8() != 0 ? local : outer).push_back(n);
      }
      const uint64_t ne = r.u64();
      for (uint64_t k = 0; k < ne; ++k) {
        cfg::Edge e;
        e.src = r.u64();
        e.dst = r.u64();
        const uint8_t kind = r.u8();
        if (kind > static_cast<uint8_t>(cfg::EdgeKind::FakeReturn)) return std::nullopt;
        e.kind = static_cast<cfg::EdgeKind>(kind);
        e.outside = r.u8() != 0;
        e.ins_addr = r.u64();
        edges.push_back(e);
      }
      const uint64_t nc = r.u64();
      for (uint64_t k = 0; k < nc; ++k) {
        const uint64_t a = r.u64(), t = r.u64();
        const bool has_ret = r.u8() != 0;
        const uint64_t ret = r.u64();
        calls.push_back({a, t, has_ret ? std::optional<uint64_t>(ret) : std::nullopt});
      }
      f.set_graph(std::move(local), std::move(outer), std::move(edges), std::move(calls));
      const uint64_t key_addr = f.addr;
      g.functions.emplace(key_addr, std::move(f));
    }
    const uint64_t nj = r.u64();
    for (uint64_t i = 0; i < nj; ++i) {
      cfg::IndirectJump j;
      j.addr = r.u64();
      j.func_addr = r.u64();
      const uint8_t kind = r.u8();
      if (kind > static_cast<uint8_t>(cfg::IndirectKind::Call)) return std::nullopt;
      j.kind = static_cast<cfg::IndirectKind>(kind);
      j.resolved = r.u8() != 0;
      j.table = r.u64();
      const uint64_t nt = r.u64();
      if (nt > payload.size()) return std::nullopt;
      for (uint64_t k = 0; k < nt; ++k) j.targets.push_back(r.u64());
      g.indirect_jumps.emplace(j.addr, std::move(j));
    }
    const uint64_t nr = r.u64();
    for (uint64_t i = 0; i < nr; ++i) {
      cfg::Region reg;
      reg.start = r.u64();
      reg.end = r.u64();
      g.regions.push_back(reg);
    }
    g.stats.tables_resolved = r.u64();
    g.stats.tables_unresolved = r.u64();
    g.stats.deadline_declined = r.u64();
    const uint64_t nu = r.u64();
    if (nu > payload.size()) return std::nullopt;
    for (uint64_t i = 0; i < nu; ++i) {
      cfg::UnresolvedTable u;
      u.addr = r.u64();
      u.func_addr = r.u64();
      u.reason = r.str();
      g.unresolved_tables.push_back(std::move(u));
    }
    if (!r.at_end()) return std::nullopt;
    return g;
  } catch (const support::BinReadError&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------
// Listing

// Two instructions share an address only when their blocks' byte ranges overlap, so only
// clusters of overlapping blocks are decoded and compared, instead of every instruction going
// through one set.
std::set<uint64_t> listing_duplicates(const cfg::Cfg& graph, BlockDecodes& decodes, const CsHandle& css) {
  struct Range {
    uint64_t start, end, addr;
    uint32_t size;
  };
  std::vector<Range> ranges;
  for (const auto& [faddr, f] : graph.functions)
    for (const auto& [ba, b] : f.blocks()) {
      const uint64_t s = normalize_addr(b.addr);
      ranges.push_back({s, s + b.size, b.addr, b.size});
    }
  std::sort(ranges.begin(), ranges.end(), [](const Range& x, const Range& y) { return x.start < y.start; });
  std::set<uint64_t> duplicates;
  std::vector<uint64_t> addrs;
  for (size_t i = 0; i < ranges.size();) {
    size_t j = i + 1;
    for (uint64_t end = ranges[i].end; j < ranges.size() && ranges[j].start < end; ++j)
      end = std::max(end, ranges[j].end);
    if (j - i > 1) {
      addrs.clear();
      for (size_t k = i; k < j; ++k)
        for (const auto& insn : decodes.get(ranges[k].addr, ranges[k].size, css)) addrs.push_back(insn->address);
      std::sort(addrs.begin(), addrs.end());
      for (size_t k = 1; k < addrs.size(); ++k)
        if (addrs[k] == addrs[k - 1]) duplicates.insert(addrs[k]);
    }
    i = j;
  }
  return duplicates;
}

namespace {
// Formats the listing a function at a time and writes it, in order, on a thread of its own,
// so that the whole listing overlaps the conversion that follows it: formatting is mostly
// lookups of decodes already made, and a worker pool would hold the conversion back.
class ListingWriter {
 public:
  using Format = std::function<void(size_t, std::string&)>;
  ListingWriter(std::unique_ptr<support::Sink> sink, size_t count, Format format)
      : sink_(std::move(sink)), count_(count), format_(std::move(format)), thread_([this] { loop(); }) {}
  // Unfinished (the run failed): the file is given up, not completed.
  ~ListingWriter() {
    if (thread_.joinable()) {
      abandon_ = true;
      thread_.join();
    }
  }
  // Waits for the file to be written and closed; rethrows a failure.
  void finish() {
    thread_.join();
    if (failed_) std::rethrow_exception(failed_);
  }

 private:
  void loop() {
    try {
      std::string text;
      for (size_t i = 0; i < count_; ++i) {
        if (abandon_) {
          sink_->abandon();
          return;
        }
        text.clear();
        format_(i, text);
        sink_->write(text);  // the sink buffers
      }
      sink_->close();
    } catch (...) {
      failed_ = std::current_exception();
    }
  }

  std::unique_ptr<support::Sink> sink_;
  size_t count_;
  Format format_;
  std::atomic<bool> abandon_{false};
  std::exception_ptr failed_;  // read once the thread is joined
  std::thread thread_;         // last: starts once the above are made
};

// One line of the listing, as "{:>8x}:  {} {}\n" formats it: the listing has a line per
// instruction of the image, and fmt parses its format string again at each.
void append_instruction_line(std::string& out, uint64_t address, std::string_view mnemonic, std::string_view op_str) {
  char digits[16];
  const size_t n = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, address, 16).ptr - digits);
  if (n < 8) out.append(8 - n, ' ');
  out.append(digits, n);
  out += ":  ";
  out += mnemonic;
  out += ' ';
  out += op_str;
  out += '\n';
}

// The code right behind a call that never returns, which no block holds: the compiler's or the
// start-up's own instructions all the same (crt0's call of exit behind that of main, a jump
// behind the call of a Rust entry), listed as objdump lists them, under the calling block. Up
// to the first instruction that leaves (its target is where a path goes again), and never
// into fill, data that a mapping symbol or a literal load of the function names, another
// function or a block.
using DeadCode = std::map<uint64_t, std::vector<InsnPtr>>;  // calling block -> the code behind it
std::vector<DeadCode> code_behind_calls(const ModelInputs& in, const cfg::Image& image,
                                        const std::vector<const cfg::Function*>& functions, BlockDecodes& decodes,
                                        const CsHandle& css) {
  std::vector<DeadCode> out(functions.size());
  std::vector<std::pair<uint64_t, uint64_t>> covered;  // blocks and function starts, [start, end)
  for (const cfg::Function* f : functions) {
    covered.emplace_back(normalize_addr(f->addr), normalize_addr(f->addr) + 1);
    for (const auto& [ba, b] : f->blocks())
      covered.emplace_back(normalize_addr(b.addr), normalize_addr(b.addr) + b.size);
  }
  std::sort(covered.begin(), covered.end());
  // The first covered address at or after a (~0: none).
  auto next_covered = [&](uint64_t a) {
    auto it = std::upper_bound(covered.begin(), covered.end(), std::make_pair(a, ~uint64_t{0}));
    if (it != covered.begin() && std::prev(it)->second > a) return a;
    return it == covered.end() ? ~uint64_t{0} : it->first;
  };
  if (!in.elffile_info->architecture) return out;
  const Architecture arch = *in.elffile_info->architecture;
  const bool thumb = arch == Architecture::ARM_CORTEXM;
  constexpr size_t kMost = 8;  // instructions listed behind one call, at most
  std::set<uint64_t> taken;
  std::vector<uint64_t> literals;
  for (size_t i = 0; i < functions.size(); ++i) {
    const cfg::Function& f = *functions[i];
    literals.clear();
    bool any = false;
    for (const cfg::CallSite& c : f.call_sites()) any = any || !c.ret;
    if (!any) continue;
    // The words the function loads relative to pc: its literal pools.
    if (thumb)
      for (const auto& [ba, b] : f.blocks())
        for (const auto& insn : decodes.get(b.addr, b.size, css))
          for (const InsnOperand& op : insn->operands)
            if (op.type == CS_OP_MEM && op.mem.base == ARM_REG_PC)
              literals.push_back(((insn->address + 4) & ~uint64_t{3}) + uint64_t(op.mem.disp));
    std::sort(literals.begin(), literals.end());
    auto holds_literal = [&](uint64_t a, uint64_t size) {
      auto it = std::upper_bound(literals.begin(), literals.end(), a + size - 1);
      return it != literals.begin() && *std::prev(it) + 4 > a;
    };
    for (const cfg::CallSite& c : f.call_sites()) {
      if (c.ret) continue;
      auto b = f.blocks().find(c.addr);
      if (b == f.blocks().end()) continue;
      const auto block = decodes.get(b->second.addr, b->second.size, css);
      if (block.empty() || !block.back()->in_group(CS_GRP_CALL)) continue;
      const uint64_t from = normalize_addr(b->second.addr) + b->second.size;
      const uint64_t end = std::min(next_covered(from), from + 4 * kMost);
      if (end <= from || !taken.insert(from).second) continue;
      std::vector<InsnPtr> dead;
      for (const auto& insn : decode(image, css, from, end - from)) {
        const uint64_t a = insn->address;
        const std::string_view raw = image.bytes(a, 4).empty() ? image.bytes(a, 2) : image.bytes(a, 4);
        if (insn_is_invalid(insn) || dead.size() == kMost || image.rules().linker_fill(raw) ||
            image.in_data_region(a) || holds_literal(a, insn->size))
          break;
        dead.push_back(insn);
        const ElfInstruction::Flow flow = ElfInstruction::flow(insn, arch);
        if (flow.jump || flow.ret || insn->in_group(CS_GRP_CALL) || insn->in_group(CS_GRP_INT)) break;
      }
      if (!dead.empty()) out[i].emplace(b->first, std::move(dead));
    }
  }
  return out;
}

// The writer formats and writes the functions in order while the caller goes on (finish()
// waits for it).
std::unique_ptr<ListingWriter> write_listing(const ModelInputs& in, const cfg::Image& image, const cfg::Cfg& graph,
                                             const SymbolMap& relevant, BlockDecodes& decodes) {
  auto log = logger();
  // The duplicates are found beside the writing, each with a decoder of its own.
  const std::unique_ptr<CsHandle> own = decodes.make_handle();
  auto finding = std::async(std::launch::async, [&] { return listing_duplicates(graph, decodes, *own); });
  std::vector<const cfg::Function*> functions;
  functions.reserve(graph.functions.size());
  for (const auto& [faddr, f] : graph.functions) functions.push_back(&f);
  auto css = std::shared_ptr<const CsHandle>(decodes.make_handle());
  std::vector<DeadCode> dead = code_behind_calls(in, image, functions, decodes, *css);
  auto format = [&relevant, &decodes, functions = std::move(functions), dead = std::move(dead), css](
                    size_t i, std::string& text) {
    const cfg::Function& f = *functions[i];
    const uint64_t func_addr = normalize_addr(f.addr);
    const SymbolPtr* s = relevant.find(func_addr);
    // The unique name, as the call graph names the function: the stack depth joins the two.
    const std::string& name = s ? (*s)->name_id : f.name;
    fmt::format_to(std::back_inserter(text), "\n{:08x} <{}>:\n", func_addr, support::utf8_backslashreplace(name));
    std::string scratch;
    auto line = [&](const auto& insn) {
      const ListingText named = listing_text(*insn, scratch);
      append_instruction_line(text, normalize_addr(insn->address), named.mnemonic, named.op_str);
    };
    for (const auto& [ba, b] : f.blocks()) {
      for (const auto& insn : decodes.get(b.addr, b.size, *css)) line(insn);
      if (auto d = dead[i].find(ba); d != dead[i].end())
        for (const auto& insn : d->second) line(insn);
    }
  };
  auto writer = std::make_unique<ListingWriter>(drisket::open_output(in.options.out_asm_file), graph.functions.size(),
                                                std::move(format));
  const std::set<uint64_t> duplicates = finding.get();
  for (uint64_t d : duplicates) PELLAM_LOG_WARNING(log, "duplicate: {:x}", d);
  if (!duplicates.empty()) PELLAM_LOG_WARNING(log, "asm duplicate addresses: {}", duplicates.size());
  return writer;
}
}  // namespace

// Implemented with the conversion.
std::shared_ptr<CustomElfData> convert(const ModelInputs& in, const cfg::Cfg& graph, const cfg::Image& image,
                                       BlockDecodes& decodes, OrderedPool& pool,
                                       const std::vector<const CsHandle*>& decoders, const AddressSet& all_functions,
                                       SymbolMap relevant_functions, const std::vector<SymbolPtr>& relevant_variables,
                                       bool is_rust);

namespace {
// The core's decoding in one run: a decoder per worker, the block decodes that the repairs,
// the listing and the conversion share, and linear walks of the code that most blocks are
// later cut from.
struct CodeDecoding {
  CodeDecoding(const ElfFileInfo& info, const cfg::Image& image, size_t workers)
      : css(info.cs_arch.value_or(0), info.cs_mode.value_or(0), info.architecture == Architecture::ARM_CORTEXM, true,
            blocks, info.armv81m),
        decodes(image, css, blocks),
        pool(workers) {
    decoders.push_back(&css);
    while (decoders.size() < pool.workers())
      decoders.push_back(more_decoders.emplace_back(decodes.make_handle()).get());
  }
  // On all workers but one, beside what the caller does next; once.
  void start_walks(const Regions& code) {
    if (walking) return;
    walks = BlockDecodes::pieces(code);
    walking.emplace(pool.start(0, walks.size(), Walker([this](size_t i, size_t worker) {
                                 if (!stopped) decodes.walk(walks[i], *decoders[worker]);
                               })));
  }
  void finish_walks() {
    for (const auto& e : walking->wait())
      if (e) std::rethrow_exception(e);
  }

  using Walker = std::function<void(size_t, size_t)>;
  // The decoders' records share blocks: with a block source each, every decoder would keep a
  // partly filled block of its own.
  const std::shared_ptr<InsnBlocks> blocks = std::make_shared<InsnBlocks>();
  const CsHandle css;
  BlockDecodes decodes;
  OrderedPool pool;
  std::vector<std::unique_ptr<CsHandle>> more_decoders;
  std::vector<const CsHandle*> decoders;
  std::vector<BlockDecodes::Walk> walks;
  std::atomic<bool> stopped{false};                     // the walks not yet made are not wanted
  std::optional<OrderedPool::Started<Walker>> walking;  // last: ends before what it uses goes
};

// Code bytes that keep one more worker of the model busy. With less, the wake-ups, the
// handing out and merging back and the allocator's locks cost more than the worker saves:
// lua's AArch64 model (177 KB of code, two workers) is built as quickly as on four, and
// the run takes a sixth less processor time.
constexpr uint64_t CODE_BYTES_PER_WORKER = uint64_t{64} << 10;

size_t model_workers(const Regions& code) { return cfg_path_workers(region_bytes(code), CODE_BYTES_PER_WORKER); }

std::vector<cfg::Region> scan_regions(const Regions& code) {
  std::vector<cfg::Region> out;
  for (const auto& [lo, hi] : code) out.push_back({lo, hi});
  // An empty region list would mean "everything" to the engine; a scan of nothing is asked.
  if (out.empty()) out.push_back({0, 0});
  return out;
}

// The scope narrows the code regions (from the symbols) unless every function is generated.
bool scope_narrows(const ModelInputs& in) { return !in.scope.functions.empty() && !in.options.use_gen_symbols; }
// The graph is to come from the CFG cache rather than from a recovery.
bool graph_from_cache(const ModelInputs& in) {
  return !in.options.dump_cfg && drisket::Path::is_file(in.options.cfg_file);
}
}  // namespace

// The decoding start_decoding() begins, for build() to take over.
struct EarlyDecoding {
  // Dropped untaken (a run that needs no model): what has not started is skipped.
  ~EarlyDecoding() {
    abandoned = true;
    if (ready.valid()) ready.wait();
    if (decoding) decoding->stopped = true;
  }
  Regions code, data;
  std::optional<LogRecords> log;  // the regions' lines, for their place in the run's log
  std::optional<cfg::Predecoded> predecoded;
  std::unique_ptr<CodeDecoding> decoding;
  std::atomic<bool> abandoned{false};
  std::future<void> ready;  // last: the thread is done with the above before they go
};

void start_decoding(const ModelInputs& in, Project& project) {
  if (!project.image || project.early) return;
  if (scope_narrows(in)) return;
  if (support::default_worker_count(0) < 2) return;  // nothing to overlap on one core
  // A graph from the cache needs the walks, not the engine's decoding.
  const bool cached = graph_from_cache(in);
  auto early = std::make_shared<EarlyDecoding>();
  early->log.emplace(logger());
  EarlyDecoding* e = early.get();
  e->ready =
      std::async(std::launch::async, [e, image = project.image, info = in.elffile_info, debug = in.elf_debug, cached] {
        std::tie(e->code, e->data) = get_code_regions(*image, *info, debug.get(), &*e->log);
        e->decoding = std::make_unique<CodeDecoding>(*info, *image, model_workers(e->code));
        // The recovery waits for the engine's decoding, not for the walks: it goes first, and
        // leaves a core to the loading of the symbols.
        if (!cached && !e->abandoned)
          e->predecoded.emplace(image, scan_regions(e->code), std::max<size_t>(1, e->decoding->pool.workers() - 1));
        if (!e->abandoned) e->decoding->start_walks(e->code);
      });
  project.early = std::move(early);
}

namespace {
// The tables the recovery left unresolved, each with its reason, and the run's counts.
void log_jump_tables(const cfg::Cfg& graph) {
  auto log = logger();
  for (const auto& u : graph.unresolved_tables)
    PELLAM_LOG_DEBUG(log, "unresolved jump table at {} in function {}: {}", hex_text(u.addr), hex_text(u.func_addr),
                     u.reason);
  PELLAM_LOG_INFO(log, "jump tables: {} resolved, {} unresolved, {} skipped by the time-out",
                  graph.stats.tables_resolved, graph.stats.tables_unresolved, graph.stats.deadline_declined);
}
}  // namespace

std::shared_ptr<CustomElfData> build(const ModelInputs& in, Project& project) {
  auto log = logger();
  PELLAM_LOG_INFO(log, "building angr elf data for {}", in.elf_file_path);
  auto model = std::make_shared<CustomElfData>();
  if (!project.image) return model;
  const cfg::Image& image = *project.image;
  std::shared_ptr<EarlyDecoding> early = std::move(project.early);

  AddressSet all_functions;
  std::vector<SymbolPtr> every_function = in.all_elf_symbols("STT_FUNC", false);
  for (const auto& s : every_function) all_functions.insert(s->addr);
  SymbolMap relevant_functions;
  for (const auto& s : in.all_elf_symbols("STT_FUNC")) relevant_functions.insert_or_assign(s->addr, s);
  const std::vector<SymbolPtr> relevant_variables = in.all_elf_symbols("STT_OBJECT");

  if (relevant_functions.empty() && !in.options.use_gen_symbols) {
    PELLAM_LOG_INFO(log, "no relevant functions found \xe2\x80\x94 skipping angr CFG analysis");
    return model;
  }
  Regions code_regions, data_regions;
  if (early) {
    early->ready.get();
    early->log->replay();
    code_regions = std::move(early->code);
    data_regions = std::move(early->data);
  } else {
    std::tie(code_regions, data_regions) = get_code_regions(image, *in.elffile_info, in.elf_debug.get());
    if (scope_narrows(in)) {
      const std::vector<std::string> grown = in.scope_with_call_targets(relevant_functions, all_functions);
      code_regions = narrow_code_regions_to_scope(code_regions, grown, every_function);
      if (code_regions.empty()) return model;
    }
  }

  // A pass over every symbol, made while the graphs are recovered (not while the regions are
  // found: they read the symbols too, through the same reader).
  std::future<bool> rust = std::async(
      std::launch::async, [elf = in.elf, debug = in.elf_debug] { return utility::is_rust_elf(*elf, debug.get()); });
  const std::string key = cfg_cache_key(in);
  std::optional<cfg::Cfg> graph;
  bool cache_failed = false;
  if (graph_from_cache(in)) {
    PELLAM_LOG_INFO(log, "using pregenerated cfg \"{}\" for elf {}.", in.options.cfg_file, in.elf_base_name);
    graph = load_cfg(in.options.cfg_file, key);
    if (!graph) {
      PELLAM_LOG_WARNING(log, "failed loading pregenerated control-flow graph");
      cache_failed = true;
    }
  }
  // While the engine recovers the blocks, the other workers walk the code it scans.
  std::unique_ptr<CodeDecoding> own;
  CodeDecoding& dec =
      early ? *early->decoding
            : *(own = std::make_unique<CodeDecoding>(*in.elffile_info, image, model_workers(code_regions)));
  BlockDecodes& decodes = dec.decodes;
  OrderedPool& pool = dec.pool;
  const std::vector<const CsHandle*>& decoders = dec.decoders;
  if (!graph) {
    cfg::ScanOptions opts;
    opts.regions = scan_regions(code_regions);
    opts.resolve_indirect_jumps = in.options.resolve_indirect_jumps;
    opts.indirect_jumps_timeout = static_cast<double>(in.options.indirect_jumps_timeout);
    // The engine decodes the regions on every core first; the walks then take the cores its
    // serial exploration leaves.
    opts.predecoded = [&] { dec.start_walks(code_regions); };
    if (early && early->predecoded)
      graph = cfg::recover(project.image, opts, std::move(*early->predecoded));
    else
      graph = cfg::recover(project.image, opts);
    if (in.options.dump_cfg || cache_failed) {
      if (save_cfg(in.options.cfg_file, key, *graph))
        PELLAM_LOG_INFO(log, "dumped cfg \"{}\"", in.options.cfg_file);
      else
        PELLAM_LOG_WARNING(log, "could not write cfg cache \"{}\"", in.options.cfg_file);
    }
  }
  log_jump_tables(*graph);
  dec.start_walks(code_regions);
  dec.finish_walks();

  remove_unloadable_blocks(*graph, image);
  {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    size_t blocks = 0;
    for (const auto& [faddr, f] : graph->functions) blocks += f.blocks().size();
    ranges.reserve(blocks);
    for (const auto& [faddr, f] : graph->functions)
      for (const auto& [ba, b] : f.blocks()) ranges.emplace_back(normalize_addr(b.addr), b.size);
    decodes.prefetch(ranges, pool, decoders, std::move(dec.walks));
    decodes.freeze();
  }
  fix_excluded_block_instruction(*graph, image, *in.elffile_info, decodes, pool, decoders);
  // A debug file gives a stripped ELF its symbols back: the pieces of its functions join them
  // as they do in the unstripped ELF. Without symbols nothing says where a function ends.
  if (!in.elffile_info->is_stripped || in.elf_debug) rewire_cfg(*graph, relevant_functions, all_functions);
  merge_veneer_functions(*graph, image, *in.elffile_info, &decodes);
  remove_data_region_blocks(*graph, data_regions);

  const bool is_rust = rust.get();
  std::unique_ptr<ListingWriter> listing;
  if (!in.options.out_asm_file.empty()) listing = write_listing(in, image, *graph, relevant_functions, decodes);
  std::shared_ptr<CustomElfData> converted = convert(in, *graph, image, decodes, pool, decoders, all_functions,
                                                     relevant_functions, relevant_variables, is_rust);
  if (listing) listing->finish();
  // The variables of this path come from the data flow over each function's graph.
  if (in.var_manager) {
    auto accesses = std::make_shared<ModelAccesses>(converted, in.architecture(), got_slots(*in.elf));
    in.var_manager->function_accesses = [accesses](const CustomElfSymbolData& function, Architecture architecture,
                                                   const ImageReader& words, const InsnRelocations& relocations) {
      return (*accesses)(function, architecture, words, relocations);
    };
  }
  // Freeing the decodes and the graph takes as long as a writer's first rows.
  project.releasing = std::async(std::launch::async,
                                 [early = std::move(early), own = std::move(own), graph = std::move(graph)]() mutable {
                                   graph.reset();
                                   own.reset();
                                   early.reset();
                                 });
  return converted;
}

}  // namespace pellam::vorrel::cfgpath
