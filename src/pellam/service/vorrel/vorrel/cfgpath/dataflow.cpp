#include "pellam/service/vorrel/vorrel/cfgpath/dataflow.h"

#include <capstone/capstone.h>
#include <elf.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/vorrel/cfgpath/parallel.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"

namespace pellam::vorrel::cfgpath {

namespace {

// Lists of block indexes, one per block, in one array: a function's graph is built once per
// request and most of its lists hold one or two entries.
struct Lists {
  std::vector<uint32_t> first;  // n + 1 offsets into `items`
  std::vector<uint32_t> items;
  std::span<const uint32_t> operator[](size_t i) const {
    return std::span<const uint32_t>(items).subspan(first[i], first[i + 1] - first[i]);
  }
};

struct Graph {
  std::vector<const CustomElfBlock*> blocks;  // the function's blocks, in its order
  Lists preds;                                // by index into `blocks`
  Lists succs;
  std::vector<uint32_t> order;  // reverse post-order from the roots
  std::vector<uint8_t> root;
  std::optional<uint32_t> entry;
  // Room the building takes.
  std::vector<std::pair<uint64_t, uint32_t>> index;  // (start, block) by start
  std::vector<uint32_t> place;
  std::vector<uint8_t> seen;
  std::vector<std::pair<uint32_t, uint32_t>> stack;
};

// Fills `g` anew for the function, keeping the room `g` already has: a worker builds one
// graph per function, most of them small.
void graph_of(const CustomElfSymbolData& function, Architecture architecture, Graph& g) {
  // Of blocks that share a start the first counts.
  auto& index = g.index;
  g.blocks.clear();
  index.clear();
  for (const auto& [start, block] : function.blocks) {
    if (!block) continue;
    index.emplace_back(block->start_addr, static_cast<uint32_t>(g.blocks.size()));
    g.blocks.push_back(block.get());
  }
  auto by_start = [](const auto& x, const auto& y) { return x.first < y.first; };
  if (!std::is_sorted(index.begin(), index.end(), by_start)) std::stable_sort(index.begin(), index.end(), by_start);
  const size_t n = g.blocks.size();
  auto& place = g.place;  // each block's entry in `index`
  place.resize(n);
  for (uint32_t k = 0; k < n; ++k) place[index[k].second] = k;
  auto find = [&](uint64_t addr) -> std::optional<uint32_t> {
    auto it = std::lower_bound(index.begin(), index.end(), addr, [](const auto& e, uint64_t v) { return e.first < v; });
    if (it == index.end() || it->first != addr) return std::nullopt;
    return it->second;
  };
  g.root.assign(n, 0);
  // Successors straight into their lists, block by block; predecessors from them.
  g.succs.first.clear();
  g.succs.items.clear();
  g.succs.first.push_back(0);
  uint32_t from = 0;
  for (const auto& [start, block] : function.blocks) {
    if (!block) continue;
    function.local_transition_graph.for_each_successor(block, [&](const BlockPtr& s) {
      if (!s) return;
      // Most successors start right after their block: that entry is tried first.
      const uint64_t addr = s->start_addr;
      const uint32_t k = place[from];
      std::optional<uint32_t> to;
      if (k + 1 < n && index[k + 1].first == addr && index[k].first < addr)
        to = index[k + 1].second;
      else
        to = find(addr);
      if (to) g.succs.items.push_back(*to);
    });
    g.succs.first.push_back(static_cast<uint32_t>(g.succs.items.size()));
    ++from;
  }
  // Each block's predecessors in the order of the blocks they leave.
  g.preds.first.assign(n + 1, 0);
  for (uint32_t to : g.succs.items) ++g.preds.first[to + 1];
  for (size_t i = 0; i < n; ++i) g.preds.first[i + 1] += g.preds.first[i];
  g.preds.items.resize(g.succs.items.size());
  place.assign(g.preds.first.begin(), g.preds.first.end() - 1);  // each list's next free entry
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t to : g.succs[i]) g.preds.items[place[to]++] = i;
  g.entry.reset();
  if (function.symbol) {
    uint64_t at = function.symbol->addr;
    if (architecture == Architecture::ARM_CORTEXM) at &= ~uint64_t{1};
    g.entry = find(at);
  }
  // Roots: the entry, then every block without predecessors, then (for cycles nothing
  // reaches) the first block not yet visited.
  g.seen.assign(n, 0);
  g.order.clear();
  g.stack.clear();
  auto visit = [&](uint32_t r) {
    g.root[r] = 1;
    g.seen[r] = 1;
    g.stack.emplace_back(r, g.succs.first[r]);
    while (!g.stack.empty()) {
      auto& [node, next] = g.stack.back();
      if (next < g.succs.first[node + 1]) {
        const uint32_t s = g.succs.items[next++];
        if (!g.seen[s]) {
          g.seen[s] = 1;
          g.stack.emplace_back(s, g.succs.first[s]);
        }
        continue;
      }
      g.order.push_back(node);
      g.stack.pop_back();
    }
  };
  if (g.entry) visit(*g.entry);
  for (uint32_t i = 0; i < n; ++i)
    if (!g.seen[i] && g.preds[i].empty()) visit(i);
  for (uint32_t i = 0; i < n; ++i)
    if (!g.seen[i]) visit(i);
  std::reverse(g.order.begin(), g.order.end());
}

// Loads of GOT slots: the slot's word reaches the tracker as the moves that would set it.
class GotLoads {
 public:
  explicit GotLoads(const GotSlots* slots) : slots_(slots && !slots->empty() ? slots : nullptr) {}
  bool active() const { return slots_ != nullptr; }

  // For "ldr x<n>, ..." (64 bits, no write-back) whose access the tracker just reported, among
  // `reported`, at a known slot: "mov x<n>, #word" as movz/movk, which the tracker follows.
  std::vector<InsnPtr> moves(const Insn& insn, const ConstAccess* reported, size_t count) {
    if (!slots_ || insn.mnemonic != "ldr" || insn.writeback || insn.operands.empty()) return {};
    const InsnOperand& dst = insn.operands.front();
    if (dst.type != CS_OP_REG || dst.reg < ARM64_REG_X0 || dst.reg > ARM64_REG_X28) return {};
    for (size_t k = 0; k < count; ++k) {
      if (reported[k].insn_addr != insn.address || !reported[k].is_read) continue;
      auto it = slots_->find(reported[k].addr);
      if (it == slots_->end()) return {};
      const uint32_t rd = dst.reg - ARM64_REG_X0;
      std::string words;
      auto put = [&](uint32_t w) {
        for (int b = 0; b < 4; ++b) words.push_back(static_cast<char>(w >> (8 * b)));
      };
      put(0xD2800000u | static_cast<uint32_t>(it->second & 0xffff) << 5 | rd);  // movz x<n>, #lo
      for (uint32_t hw = 1; hw < 4; ++hw)
        if (const uint32_t part = (it->second >> (16 * hw)) & 0xffff)
          put(0xF2800000u | hw << 21 | part << 5 | rd);  // movk x<n>, #part, lsl #16*hw
      if (!decoder_) decoder_ = std::make_unique<CsHandle>(CS_ARCH_ARM64, CS_MODE_ARM, false);
      return decoder_->disasm(words, insn.address);
    }
    return {};
  }

 private:
  const GotSlots* slots_;
  std::unique_ptr<CsHandle> decoder_;
};

// Runs `tracker` through the block from `state`, which then holds the state at its end;
// `ignored` and `scratch` are the caller's room for accesses that are not kept.
void run_block(const CustomElfBlock& block, ConstantTracker& tracker, GotLoads* got, TrackerState& state,
               std::vector<ConstAccess>* out, std::vector<ConstAccess>& ignored, std::vector<ConstAccess>& scratch) {
  tracker.restart(std::move(state));
  std::vector<ConstAccess>& sink = out ? *out : ignored;
  for (const auto& insn : block.instructions) {
    if (!insn || insn_is_invalid(insn)) continue;
    const size_t before = sink.size();
    tracker.step(*insn, sink);
    if (got)
      for (const auto& move : got->moves(*insn, sink.data() + before, sink.size() - before)) {
        tracker.step(*move, scratch);
        scratch.clear();
      }
    if (!out) ignored.clear();
  }
  state = tracker.take_state();
}

// The direct target of a branch or call, if it has one.
std::optional<uint64_t> direct_target(const Insn& insn) {
  // The last immediate: "tbz x0, #3, <target>" tests a bit number first.
  std::optional<uint64_t> target;
  for (const auto& op : insn.operands)
    if (op.type == CS_OP_IMM) target = static_cast<uint64_t>(op.imm);
  return target;
}

bool is_return(const Insn& insn, Architecture architecture) {
  const std::string_view m(insn.mnemonic);
  if (architecture == Architecture::AARCH64) return m.starts_with("ret");
  if (m == "bx" && insn.operands.size() == 1 && insn.operands[0].reg == ARM_REG_LR) return true;
  if (!insn.writes_reg(ARM_REG_PC)) return false;
  // pop {..., pc}, ldmia sp!, {..., pc} and ldr pc, [sp], #4
  if (m.starts_with("pop")) return true;
  for (const auto& op : insn.operands)
    if ((op.type == CS_OP_MEM && op.mem.base == ARM_REG_SP) || (op.type == CS_OP_REG && op.reg == ARM_REG_SP))
      return m.starts_with("ldr") || m.starts_with("ldm");
  return false;
}

// What discover_function_accesses keeps from one function to the next on a thread.
struct Room {
  Graph graph;
  std::vector<std::optional<TrackerState>> out_state;
  std::vector<uint32_t> readers, at, count;
  std::vector<ConstAccess> found, ignored, scratch;
};

}  // namespace

CalleeClobbers::CalleeClobbers(std::weak_ptr<const CustomElfData> model, Architecture architecture)
    : model_(std::move(model)), architecture_(architecture) {
  if (auto m = model_.lock())
    for (const auto& f : m->functions) {
      if (!f || !f->symbol || f->blocks.empty()) continue;
      uint64_t at = f->symbol->addr;
      if (architecture_ == Architecture::ARM_CORTEXM) at &= ~uint64_t{1};
      functions_.emplace(at, f.get());
    }
}

const std::vector<uint16_t>* CalleeClobbers::operator()(const Insn& call) {
  std::optional<uint64_t> target = direct_target(call);
  if (!target) return nullptr;
  if (architecture_ == Architecture::ARM_CORTEXM) *target &= ~uint64_t{1};
  if (complete_.load(std::memory_order_acquire)) {
    // Nothing changes any more: a target without an answer is outside the model.
    auto it = done_.find(*target);
    return it != done_.end() && it->second ? &*it->second : nullptr;
  }
  {
    std::shared_lock lock(mutex_);
    if (auto it = done_.find(*target); it != done_.end()) return it->second ? &*it->second : nullptr;
  }
  // Answers stay where they are once made (node-based map), so the pointer outlives the lock.
  std::unique_lock lock(mutex_);
  return of_function(*target);
}

void CalleeClobbers::prepare_all() {
  std::unique_lock lock(mutex_);
  for (const auto& [addr, function] : functions_) of_function(addr);
  complete_.store(true, std::memory_order_release);
}

const std::vector<uint16_t>* CalleeClobbers::of_function(uint64_t addr) {
  if (auto it = done_.find(addr); it != done_.end()) return it->second ? &*it->second : nullptr;
  auto model = model_.lock();
  auto fit = functions_.find(addr);
  if (!model || fit == functions_.end() || in_progress_.count(addr)) return nullptr;
  in_progress_.insert(addr);
  const CustomElfSymbolData& f = *fit->second;
  // A bit per register id: most instructions write registers already written, and a list
  // sorted at the end would grow by each of them.
  std::vector<uint64_t> written;
  auto write = [&](uint16_t reg) {
    if (size_t{reg} >> 6 >= written.size()) written.resize((size_t{reg} >> 6) + 1, 0);
    written[reg >> 6] |= uint64_t{1} << (reg & 63u);
  };
  bool known = true;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // the blocks' [start, end), by start
  ranges.reserve(f.blocks.size());
  for (const auto& [start, block] : f.blocks)
    if (block) ranges.emplace_back(block->start_addr, block->end_addr);
  if (!std::is_sorted(ranges.begin(), ranges.end())) std::sort(ranges.begin(), ranges.end());
  auto inside = [&](uint64_t target) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(target, ~uint64_t{0}));
    return it != ranges.begin() && target < std::prev(it)->second;
  };
  const bool cortex_m = architecture_ == Architecture::ARM_CORTEXM;
  for (const auto& [start, block] : f.blocks) {
    if (!block || !known) continue;
    for (const auto& insn : block->instructions) {
      if (!insn || insn_is_invalid(insn)) continue;
      bool writes_pc = false;
      for (uint16_t reg : insn->regs_write) {
        write(reg);
        writes_pc |= reg == ARM_REG_PC;
      }
      for (const auto& op : insn->operands)
        if (op.type == CS_OP_REG && (op.access & CS_AC_WRITE)) write(op.reg);
      bool call = false, jump = false;
      for (uint8_t group : insn->groups) {
        call |= group == CS_GRP_CALL;
        jump |= group == CS_GRP_JUMP;
      }
      if (!call && !jump && !(cortex_m && writes_pc)) continue;
      if (!call && is_return(*insn, architecture_)) continue;
      std::optional<uint64_t> target = direct_target(*insn);
      if (target && cortex_m) *target &= ~uint64_t{1};
      if (!call && target && inside(*target)) continue;  // a branch within the function
      if (!target && !call && (insn->mnemonic == "tbb" || insn->mnemonic == "tbh")) continue;
      // A call, a tail call, or a branch through a register: its target's changes count too.
      const std::vector<uint16_t>* more = target ? of_function(*target) : nullptr;
      if (!more) {
        known = false;
        break;
      }
      for (uint16_t reg : *more) write(reg);
    }
  }
  in_progress_.erase(addr);
  auto& slot = done_[addr];
  if (known) {
    std::vector<uint16_t> regs;
    for (size_t w = 0; w < written.size(); ++w)
      for (uint64_t bits = written[w]; bits != 0; bits &= bits - 1)
        regs.push_back(static_cast<uint16_t>(w * 64 + static_cast<unsigned>(std::countr_zero(bits))));
    slot = std::move(regs);
  }
  return slot ? &*slot : nullptr;
}

std::vector<ConstAccess> discover_function_accesses(const CustomElfSymbolData& function, Architecture architecture,
                                                    const ImageReader& image, const InsnRelocations& relocations,
                                                    const CallClobbers* clobbers, const GotSlots* got) {
  // A worker's room from one function to the next.
  thread_local Room room;
  Graph& g = room.graph;
  graph_of(function, architecture, g);
  GotLoads got_loads(architecture == Architecture::AARCH64 ? got : nullptr);
  const size_t n = g.blocks.size();
  ConstantTracker tracker(architecture, image, relocations, {}, clobbers);
  auto& ignored = room.ignored;
  auto& scratch = room.scratch;
  ignored.clear();
  scratch.clear();
  auto& out_state = room.out_state;
  out_state.assign(n, std::nullopt);
  // The successors of each block still to read its state: the last one takes it.
  auto& readers = room.readers;
  readers.resize(n);
  for (uint32_t i = 0; i < n; ++i) readers[i] = g.succs.first[i + 1] - g.succs.first[i];
  // Found in the order the blocks are run, then put in the order of `blocks`: block i's
  // are found[at[i]] up to found[at[i] + count[i]].
  auto& found = room.found;
  found.clear();
  auto& at = room.at;
  auto& count = room.count;
  at.assign(n, 0);
  count.assign(n, 0);
  // One pass in reverse post-order: a block starts from what its predecessors already done
  // agree on. Those are all its predecessors but the ends of loops closing on it, so what is
  // known there holds whenever the block is first reached, and every access found happens
  // at least then (a pointer stepped through an array names the array on the first round).
  for (uint32_t i : g.order) {
    // Block i has not run: its own slot takes the state it starts from.
    std::optional<TrackerState>& in = out_state[i];
    if (g.root[i]) in = g.entry && *g.entry == i ? function_entry_state(architecture) : TrackerState{};
    for (uint32_t p : g.preds[i]) {
      const bool last = --readers[p] == 0;
      if (p == i || !out_state[p]) continue;
      if (in)
        meet_into(*in, *out_state[p]);
      else if (last)
        in = std::move(*out_state[p]);
      else
        in = *out_state[p];
      if (last) out_state[p].reset();
    }
    if (!in) in.emplace();
    const CustomElfBlock& block = *g.blocks[i];
    const bool lists = block.size != 0 && !block.instructions.empty();
    at[i] = static_cast<uint32_t>(found.size());
    run_block(block, tracker, got_loads.active() ? &got_loads : nullptr, *in, lists ? &found : nullptr, ignored,
              scratch);
    count[i] = static_cast<uint32_t>(found.size()) - at[i];
  }
  out_state.clear();
  // Run in the order of `blocks` (most functions), the accesses are in that order already.
  if (std::is_sorted(g.order.begin(), g.order.end())) return found;
  std::vector<ConstAccess> accesses;
  accesses.reserve(found.size());
  for (size_t i = 0; i < n; ++i)
    accesses.insert(accesses.end(), found.begin() + at[i], found.begin() + at[i] + count[i]);
  return accesses;
}

}  // namespace pellam::vorrel::cfgpath

namespace pellam::vorrel::cfgpath {

namespace {
// Instructions that keep one more worker of the accesses busy.
constexpr size_t INSTRUCTIONS_PER_WORKER = 16384;
}  // namespace

ModelAccesses::ModelAccesses(std::weak_ptr<const CustomElfData> model, Architecture architecture, GotSlots got)
    : model_(model), clobbers_(model, architecture), got_(std::move(got)) {}

namespace {

GotSlots read_got_slots(const support::ElfReader& elf) {
  GotSlots slots;
  const support::ElfSection* got = elf.section(".got");
  if (got == nullptr || got->type != SHT_PROGBITS || got->size < 8) return slots;
  const std::string_view data = elf.section_data(*got);
  for (uint64_t off = 0; off + 8 <= data.size(); off += 8) {
    uint64_t word = 0;
    for (int b = 0; b < 8; ++b) word |= uint64_t{static_cast<unsigned char>(data[off + b])} << (8 * b);
    if (word != 0) slots.emplace(got->addr + off, word);
  }
  auto inside = [&](uint64_t a) { return a >= got->addr && a - got->addr < got->size; };
  for (const auto& sec : elf.sections()) {
    if (sec.type != SHT_RELA && sec.type != SHT_REL) continue;
    std::vector<support::ElfSymbolEntry> symbols;
    bool symbols_read = false;
    for (const auto& r : elf.relocations(sec)) {
      if (!inside(r.offset)) continue;
      slots.erase(r.offset);  // only what the ELF itself fixes is known
      if (r.type == R_AARCH64_RELATIVE) {
        slots[r.offset] = static_cast<uint64_t>(r.addend);
      } else if (r.type == R_AARCH64_GLOB_DAT || r.type == R_AARCH64_ABS64) {
        if (!symbols_read) {
          if (const support::ElfSection* symtab = elf.section(sec.link)) symbols = elf.symbols(*symtab);
          symbols_read = true;
        }
        if (r.sym == 0 || r.sym >= symbols.size()) continue;
        const support::ElfSymbolEntry& s = symbols[r.sym];
        if (s.shndx == SHN_UNDEF) continue;  // bound in another module
        slots[r.offset] = s.value + static_cast<uint64_t>(r.addend);
      }
    }
  }
  return slots;
}

}  // namespace

GotSlots got_slots(const support::ElfReader& elf) {
  if (elf.machine() != EM_AARCH64 || !elf.is_64() || !elf.is_little_endian()) return {};
  // A GOT or relocation table the reader cannot trust may hide what fixes any slot.
  try {
    return read_got_slots(elf);
  } catch (const support::ElfError&) {
    return {};
  }
}

std::vector<ConstAccess> ModelAccesses::operator()(const CustomElfSymbolData& function, Architecture architecture,
                                                   const ImageReader& image, const InsnRelocations& relocations) {
  const CallClobbers call = std::ref(clobbers_);
  std::call_once(once_, [&] {
    auto model = model_.lock();
    if (!model) return;
    std::vector<const CustomElfSymbolData*> functions;
    size_t instructions = 0;
    for (const auto& f : model->functions) {
      if (!f || f->blocks.empty()) continue;
      functions.push_back(f.get());
      for (const auto& [addr, block] : f->blocks)
        if (block) instructions += block->instructions.size();
    }
    // Every function's clobbers first, on this thread: asked for from the workers, the first
    // answers are made under the exclusive lock and the workers queue behind it.
    clobbers_.prepare_all();
    std::vector<std::vector<ConstAccess>> found(functions.size());
    // The other files are written meanwhile: on a small model more workers would only take
    // turns with their writers (lua's AArch64 model, 45,000 instructions: a quarter fewer
    // switches on two workers than on four, and as soon done).
    OrderedPool pool(cfg_path_workers(instructions, INSTRUCTIONS_PER_WORKER));
    const auto failed = pool.run(0, functions.size(), [&](size_t i, size_t) {
      found[i] = discover_function_accesses(*functions[i], architecture, image, relocations, &call, &got_);
    });
    for (size_t i = 0; i < functions.size(); ++i)
      if (!failed[i]) ready_.emplace(functions[i], std::move(found[i]));
  });
  {
    std::lock_guard lock(mutex_);
    if (auto it = ready_.find(&function); it != ready_.end()) {
      std::vector<ConstAccess> out = std::move(it->second);
      ready_.erase(it);
      return out;
    }
  }
  return discover_function_accesses(function, architecture, image, relocations, &call, &got_);
}

}  // namespace pellam::vorrel::cfgpath
