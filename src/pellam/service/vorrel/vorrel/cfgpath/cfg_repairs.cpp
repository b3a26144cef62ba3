// Repairs of a recovered CFG before it becomes the model: blocks over unmapped bytes or over
// data, blocks cut short before a trap instruction, blocks owned by the wrong function, and
// one-block veneers. Each collects first and then edits each function once.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/cfgpath/cfg_path.h"
#include "pellam/service/vorrel/vorrel/cfgpath/parallel.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"

namespace pellam::vorrel::cfgpath {
namespace {

using utility::normalize_addr;

// Wraps the ElfInstruction checks in one signature for block_has_valid_terminator. Two of them
// take the instruction by pointer, hence the small lambdas.
TerminatorTests terminator_tests() {
  return {[](const Insn& i, Architecture a) { return ElfInstruction::is_nop(i, a); },
          [](const Insn& i, Architecture a) { return ElfInstruction::is_return(&i, a); },
          [](const Insn& i, Architecture a) { return ElfInstruction::is_jump(&i, a); }};
}

// Addresses keep 64 bits on AArch64 and are cut to 32 elsewhere. A 32-bit branch target held
// sign-extended as 0xffffffff80001000 becomes 0x80001000 and compares equal to the block addresses
// again.
uint64_t address_mask(const cfg::Image& image) {
  return image.arch() == cfg::Arch::AArch64 ? ~uint64_t{0} : uint64_t{0xffffffff};
}

}  // namespace

// A block goes when it is empty or when the image gives no bytes for its range. The keys are
// gathered first because dropping blocks edits the map being walked. An exception in one function
// is logged and the remaining functions are still handled.
void remove_unloadable_blocks(cfg::Cfg& graph, const cfg::Image& image) {
  auto log = logger();
  size_t found = 0;
  for (auto& [addr, f] : graph.functions) {
    std::set<uint64_t> drop;
    for (const auto& [ba, b] : f.blocks())
      if (b.size == 0 || image.bytes(normalize_addr(b.addr), b.size).empty()) drop.insert(ba);
    if (drop.empty()) continue;
    found += drop.size();
    try {
      f.drop_local_blocks(drop);
    } catch (const std::exception& e) {
      PELLAM_LOG_WARNING(log, "Failed to remove unloadable blocks of {}: {}", hex_text(addr), e.what());
    }
  }
  if (found != 0) PELLAM_LOG_INFO(log, "Removed {} unloadable blocks from CFG", found);
}

void remove_data_region_blocks(cfg::Cfg& graph, const Regions& data_regions) {
  auto log = logger();
  if (data_regions.empty()) {
    PELLAM_LOG_DEBUG(log, "No data regions to clean up");
    return;
  }
  size_t removed = 0;
  for (auto& [addr, f] : graph.functions) {
    std::set<uint64_t> drop;
    for (const auto& [ba, b] : f.blocks()) {
      // Both ends are half-open, like the regions, so a block ending exactly where a region starts
      // does not overlap it.
      const uint64_t s = normalize_addr(b.addr), e = normalize_addr(b.addr) + b.size;
      // Regions are sorted: the first one ending after the block's start decides.
      auto it = std::upper_bound(data_regions.begin(), data_regions.end(), s,
                                 [](uint64_t v, const auto& r) { return v < r.second; });
      // With a region [0x100, 0x120), a block [0xF0, 0x100) stays and a block [0xF0, 0x102) is
      // dropped whole. A block starting at 0x120 is past this region, and the search has already
      // moved on to the next one.
      if (it == data_regions.end() || e <= it->first) continue;
      PELLAM_LOG_DEBUG(log, "Found block [{} - {}) overlapping data region [{} - {})", hex_text(b.addr),
                       hex_text(b.addr + b.size), hex_text(it->first), hex_text(it->second));
      drop.insert(ba);
    }
    if (drop.empty()) continue;
    try {
      f.drop_local_blocks(drop);
      // Counted after the drop, so a function whose edit throws adds nothing to the total.
      removed += drop.size();
    } catch (const std::exception& e) {
      PELLAM_LOG_WARNING(log, "Failed to remove blocks of {}: {}", hex_text(addr), e.what());
    }
  }
  PELLAM_LOG_INFO(log, "Removed {} blocks overlapping with {} data regions", removed, data_regions.size());
}

// For callers without decodes of their own. The decoder is declared before the decodes because
// BlockDecodes keeps a reference to it and must be destroyed first.
void fix_excluded_block_instruction(cfg::Cfg& graph, const cfg::Image& image, const ElfFileInfo& info) {
  const Architecture arch = info.architecture.value_or(Architecture::AARCH64);
  const CsHandle css(info.cs_arch.value_or(0), info.cs_mode.value_or(0), arch == Architecture::ARM_CORTEXM, true,
                     nullptr, info.armv81m);
  BlockDecodes decodes(image, css);
  fix_excluded_block_instruction(graph, image, info, decodes);
}

// Runs the pooled form with a single worker, which uses the decoder the decodes were built with.
void fix_excluded_block_instruction(cfg::Cfg& graph, const cfg::Image& image, const ElfFileInfo& info,
                                    BlockDecodes& decodes) {
  OrderedPool pool(1);
  fix_excluded_block_instruction(graph, image, info, decodes, pool, {&decodes.handle()});
}

// Grows a block by one instruction when the code right after it is a trap the block stopped short
// of. A block at 0x1000 of size 8 followed by a 4-byte brk at 0x1008 becomes size 12. The block's
// start never changes, only its size.
void fix_excluded_block_instruction(cfg::Cfg& graph, const cfg::Image& image, const ElfFileInfo& info,
                                    BlockDecodes& decodes, OrderedPool& pool,
                                    const std::vector<const CsHandle*>& decoders) {
  auto log = logger();
  static const std::set<std::string, std::less<>> excluded_mnemonics = {"hlt", "brk", "bkpt"};
  const Architecture arch = info.architecture.value_or(Architecture::AARCH64);
  const TerminatorTests tests = terminator_tests();
  // Found on the pool, function by function, against each function's blocks as recovered;
  // applied in function order, so the edits and their log are those of one thread.
  struct Patch {
    cfg::BlockNode block;
    std::string mnemonic;
    uint64_t at;
  };
  // The pointers give each function an index for the pool. They stay valid because no function is
  // added to or erased from the graph here. Each job writes only patches[i] of its own index, so
  // the results need no lock.
  std::vector<cfg::Function*> functions;
  functions.reserve(graph.functions.size());
  for (auto& [faddr, f] : graph.functions) functions.push_back(&f);
  std::vector<std::vector<Patch>> patches(functions.size());
  const auto failed = pool.run(0, functions.size(), [&](size_t i, size_t worker) {
    // `decoders` must hold an entry for each worker number the pool hands out, since a decoder may
    // not be used by two threads at once.
    const CsHandle& css = *decoders[worker];
    const cfg::Function& f = *functions[i];
    const auto& func_blocks = f.blocks();
    for (const auto& [ba, b] : func_blocks) {
      // The cheap tests first: most blocks run into another block of their function, and
      // the terminator test costs more than the rest together.
      const uint64_t next_addr = b.addr + b.size;
      // A block that starts right where this one ends means the code is already covered, so there
      // is nothing to extend over.
      if (func_blocks.count(next_addr)) continue;
      if (!image.is_code(normalize_addr(next_addr))) continue;
      // A literal pool word is no trap, however it decodes: a block grown over it would be
      // dropped with the data region, and the code before the pool with it.
      if (image.in_data_region(normalize_addr(next_addr))) continue;
      const std::span<const InsnPtr> insns = decodes.get(b.addr, b.size, css);
      // A block that already ends in a return, a jump or whatever else counts as a terminator is
      // complete. Only one that seems to fall through into nothing can have lost its trap.
      if (block_has_valid_terminator(insns, arch, tests)) continue;
      // Four bytes hold the longest instruction of AArch64 and Thumb. A 2-byte bkpt may decode
      // together with the instruction after it, so only the first result is looked at and its own
      // size is added.
      const std::string_view bytes = image.bytes(normalize_addr(next_addr), 4);
      if (bytes.empty()) continue;
      const std::vector<InsnPtr> next = css.disasm(bytes, normalize_addr(next_addr));
      if (next.empty() || !excluded_mnemonics.count(next.front()->mnemonic)) continue;
      // The function is only read on the workers, so the larger block is a copy that waits in the
      // patch list.
      cfg::BlockNode nb = b;
      nb.size = b.size + next.front()->size;
      patches[i].push_back({nb, std::string(next.front()->mnemonic), next.front()->address});
    }
  });
  // An error from a worker is rethrown before any patch is applied, so a failed search leaves the
  // graph unedited.
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
  // A set, because functions may share a block: it is patched in each of them but counted once.
  std::set<uint64_t> addresses;
  for (size_t i = 0; i < functions.size(); ++i)
    for (const Patch& p : patches[i]) {
      if (!functions[i]->replace_local_block(p.block)) continue;
      addresses.insert(p.block.addr);
      PELLAM_LOG_DEBUG(log, "patched block {} to include {} at {}", hex_text(p.block.addr), p.mnemonic, hex_text(p.at));
    }
  PELLAM_LOG_INFO(log, "patched blocks with excluded block instruction: {}", addresses.size());
}

// Gives blocks to the function whose address range holds them. The first pass collects each
// function's range and the blocks that lie outside it, then owners are looked up for those blocks,
// and only then is the graph edited. Blocks that no range covers are dropped.
void rewire_cfg(cfg::Cfg& graph, const SymbolMap& relevant_functions, const AddressSet& all_functions) {
  auto log = logger();
  struct Range {
    uint64_t start, end, owner;
  };
  std::vector<std::pair<cfg::BlockNode, uint64_t>> candidates;
  std::vector<Range> ranges;
  for (auto& [faddr, f] : graph.functions) {
    // PLT functions take no part: their blocks are not moved, and they offer no range that could
    // take in others.
    if (f.is_plt) continue;
    const SymbolPtr* sym = relevant_functions.find(normalize_addr(faddr));
    // Without a symbol there is no range to trust, so all blocks of the function are candidates
    // and must find an owner among the functions that have one.
    if (sym == nullptr) {
      for (const auto& [ba, b] : f.blocks()) candidates.emplace_back(b, faddr);
      continue;
    }
    const uint64_t start = normalize_addr((*sym)->addr);
    uint64_t size = (*sym)->size;
    // A symbol without a size is measured by its blocks. With a start of 0x2000 and the furthest
    // block ending at 0x2040 the size is 0x40, so only blocks below the start can then become
    // candidates.
    if (size == 0) {
      uint64_t furthest = 0;
      for (const auto& [ba, b] : f.blocks()) furthest = std::max(furthest, normalize_addr(b.addr) + b.size);
      size = furthest > start ? furthest - start : 0;
    }
    // An import can take in blocks through its range, but its own blocks are never offered for
    // moving.
    if ((*sym)->is_import) {
      if (size > 0) ranges.push_back({start, start + size, faddr});
      continue;
    }
    // Still zero when no block ends past the start. The function then has no range and keeps its
    // blocks.
    if (size == 0) continue;
    for (const auto& [ba, b] : f.blocks()) {
      const uint64_t a = normalize_addr(b.addr);
      if (a < start || a >= start + size) candidates.emplace_back(b, faddr);
    }
    ranges.push_back({start, start + size, faddr});
  }
  // Gap closing and owner_of both depend on this order. The owner as last key makes the result the
  // same on every run when ranges are equal.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return std::tie(a.start, a.end, a.owner) < std::tie(b.start, b.end, b.owner);
  });
  // Every function start the image knows: a closed gap never runs into another function.
  std::vector<uint64_t> starts;
  for (uint64_t a : all_functions) starts.push_back(normalize_addr(a));
  for (const auto& [a, f] : graph.functions) starts.push_back(normalize_addr(a));
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  // Stretches each range over the gap behind it, up to the next range or the first known function
  // start. With ranges [0x100, 0x140) and [0x200, 0x240) and a function start at 0x180, the first
  // becomes [0x100, 0x180). A start at 0x140 itself leaves the range as it is. The last range has
  // no neighbour and is not stretched.
  for (size_t i = 0; i + 1 < ranges.size(); ++i) {
    if (ranges[i + 1].start <= ranges[i].end) continue;
    uint64_t new_end = ranges[i + 1].start;
    auto it = std::lower_bound(starts.begin(), starts.end(), ranges[i].end);
    if (it != starts.end() && *it < new_end) new_end = *it;
    ranges[i].end = new_end;
  }

  // The innermost range holding an address: of the ranges starting at or below it, the
  // latest start whose range still covers it (the shortest among equal starts).
  auto owner_of = [&](uint64_t a) -> std::optional<uint64_t> {
    // Walks back from the last range that starts at or below the address. With [0x100, 0x200) and
    // [0x140, 0x160), address 0x150 goes to the inner range, while 0x180 lies past its end and
    // falls back to the outer one.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), a, [](uint64_t v, const Range& r) { return v < r.start; });
    std::optional<Range> best;
    while (it != ranges.begin()) {
      --it;
      // Once a covering range is found, an earlier start cannot be further in, so only ranges with
      // the same start are still compared.
      if (best && it->start < best->start) break;
      if (a < it->end && (!best || it->end - it->start <= best->end - best->start)) best = *it;
    }
    if (!best) return std::nullopt;
    return best->owner;
  };

  struct Move {
    cfg::BlockNode block;
    uint64_t old_owner, new_owner;
  };
  // All owners are settled before any edit. The new owner can equal the old one, when the block
  // lies in the gap its function's range was stretched over.
  std::vector<Move> moves;
  std::map<uint64_t, std::set<uint64_t>> orphans;
  for (const auto& [b, owner] : candidates) {
    if (auto n = owner_of(normalize_addr(b.addr)))
      moves.push_back({b, owner, *n});
    else
      orphans[owner].insert(b.addr);
  }
  for (const auto& [owner, addrs] : orphans)
    if (auto it = graph.functions.find(owner); it != graph.functions.end()) it->second.drop_local_blocks(addrs);

  // Removals are grouped by old owner, so that each function is edited once however many blocks it
  // loses.
  std::map<uint64_t, std::set<uint64_t>> removal;
  std::set<uint64_t> changed, reparented;
  std::vector<Move> pending;
  for (const Move& m : moves) {
    auto old_it = graph.functions.find(m.old_owner);
    if (old_it == graph.functions.end()) {
      PELLAM_LOG_WARNING(log, "Rewire: Old function {} for block {} not in CFG. Skipping move.", hex_text(m.old_owner),
                         hex_text(m.block.addr));
      continue;
    }
    if (!graph.functions.count(m.new_owner)) {
      PELLAM_LOG_WARNING(log, "Rewire: New function {} for block {} not in CFG. Skipping move.", hex_text(m.new_owner),
                         hex_text(m.block.addr));
      continue;
    }
    pending.push_back(m);
    if (old_it->second.blocks().count(m.block.addr)) {
      removal[m.old_owner].insert(m.block.addr);
      changed.insert(m.old_owner);
    }
  }
  // Call sites at the moved blocks are copied while the old owners are still whole, then handed to
  // the new owners after the blocks are registered there.
  std::map<uint64_t, std::vector<cfg::CallSite>> carried;
  for (const Move& m : pending)
    for (const auto& cs : graph.functions.at(m.old_owner).call_sites())
      if (cs.addr == m.block.addr) carried[m.new_owner].push_back(cs);
  for (const auto& [owner, addrs] : removal) graph.functions.at(owner).drop_local_blocks(addrs);
  for (const Move& m : pending) {
    cfg::Function& nf = graph.functions.at(m.new_owner);
    // Two functions can have held the same block, which gives two moves to one owner. The first
    // registers it and the second finds it present.
    if (nf.blocks().count(m.block.addr)) continue;
    nf.register_node(m.block, true);
    reparented.insert(m.block.addr);
    changed.insert(m.new_owner);
  }
  for (const auto& [owner, sites] : carried) {
    cfg::Function& nf = graph.functions.at(owner);
    for (const auto& cs : sites) {
      bool present = false;
      for (const auto& have : nf.call_sites()) present = present || have == cs;
      if (!present) nf.add_call_site(cs.addr, cs.target, cs.ret);
    }
  }
  // Functions that lost blocks are normalized as well as those that gained some. A failure is
  // logged and does not stop the others.
  for (uint64_t a : changed) {
    auto it = graph.functions.find(a);
    if (it == graph.functions.end()) continue;
    try {
      it->second.normalize();
    } catch (const std::exception& e) {
      PELLAM_LOG_WARNING(log, "Failed to normalize function at {}: {}", hex_text(a), e.what());
    }
  }
  // Listing every block of the graph serves only the overlap check, so it is done at debug level
  // alone.
  if (log->level() == spdlog::level::debug) {
    std::vector<std::pair<uint64_t, uint64_t>> all;
    for (const auto& [a, f] : graph.functions)
      for (const auto& [ba, b] : f.blocks()) all.emplace_back(b.addr, b.addr + b.size);
    check_block_overlaps(all);
  }
  PELLAM_LOG_INFO(log, "CFG rewiring: reparented blocks: {} into {} functions", reparented.size(), changed.size());
  PELLAM_LOG_INFO(log, "CFG rewiring: removed orphaned blocks: {}", candidates.size());
}

// Folds a one-block function into the only function that reaches it, when its jump leads back into
// that function. If the function at 0x1000 reaches up to 0x1100 and branches to a block at 0x8000
// that jumps to 0x1040, that block becomes part of the function at 0x1000.
void merge_veneer_functions(cfg::Cfg& graph, const cfg::Image& image, const ElfFileInfo& info, BlockDecodes* decodes) {
  auto log = logger();
  const Architecture arch = info.architecture.value_or(Architecture::AARCH64);
  const CsHandle css(info.cs_arch.value_or(0), info.cs_mode.value_or(0), false);
  // The run's block decodes serve when their decoder reads code as this one does. One that
  // turns undecodable bytes into data words gives what this one gives wherever it made none.
  if (decodes && (decodes->handle().arch() != css.arch() || decodes->handle().mode() != css.mode())) decodes = nullptr;
  // An id of 0 marks a record that is not a decoded instruction. A block with such a record is
  // decoded again with the local decoder.
  auto decoded_as_code = [](std::span<const InsnPtr> insns) {
    return std::none_of(insns.begin(), insns.end(), [](const InsnPtr& i) { return i->id == 0; });
  };
  const uint64_t mask = address_mask(image);

  // One-block functions that end in a direct jump: the veneer candidates, and their targets.
  struct Helper {
    uint64_t addr;
    cfg::BlockNode block;
    uint64_t target;
  };
  std::vector<Helper> helpers;
  for (const auto& [fa, f] : graph.functions) {
    // A function that a symbol names is one, whatever its shape (an outlined piece that ends
    // in a tail call back to its only caller): its block stays its own.
    if (f.is_plt || f.is_symbol || f.blocks().size() != 1) continue;
    const cfg::BlockNode block = f.blocks().begin()->second;
    std::vector<InsnPtr> decoded;
    std::span<const InsnPtr> insns;
    if (decodes) insns = decodes->get(block.addr, block.size);
    // `decoded` owns the fresh instructions that the span points into, so it has to live until the
    // end of this iteration.
    if (!decodes || !decoded_as_code(insns)) insns = decoded = decode(image, css, block.addr, block.size);
    if (insns.empty()) continue;
    const InsnPtr& last = insns.back();
    if (!ElfInstruction::is_unconditional_jump(last, arch) || ElfInstruction::is_return(last, arch)) continue;
    std::optional<uint64_t> target;
    for (const auto& op : last->operands)
      if (op.type == 2 /* CS_OP_IMM */)
        target = static_cast<uint64_t>(op.imm) & mask;  // never sign-extend past the width
    // A jump through a register has no immediate operand and so no known target.
    if (!target) continue;
    helpers.push_back({fa, block, *target});
  }
  if (helpers.empty()) return;

  // Who reaches each candidate: (caller block, caller function), from every function's edges,
  // kept only for the nodes asked about.
  std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> callers;
  // Entries are made up front so that the edge scan below records callers for these addresses
  // only. The function's address and its block's address are both keys, since an edge may name
  // either.
  for (const Helper& h : helpers) {
    callers.try_emplace(h.addr);
    callers.try_emplace(h.block.addr);
  }
  // A call's target is a function, never a piece of its caller: such a candidate stays.
  std::unordered_set<uint64_t> called;
  for (const auto& [fa, f] : graph.functions)
    for (const auto& e : f.edges())
      if (e.kind != cfg::EdgeKind::Return && e.kind != cfg::EdgeKind::FakeReturn)
        if (auto it = callers.find(e.dst); it != callers.end() && f.blocks().count(e.src)) {
          it->second.emplace_back(e.src, fa);
          if (e.kind == cfg::EdgeKind::Call) called.insert(e.dst);
        }

  struct Candidate {
    uint64_t helper, caller;
    cfg::BlockNode block;
    uint64_t target;
  };
  std::vector<Candidate> todo;
  for (const Helper& h : helpers) {
    const uint64_t fa = h.addr;
    const cfg::BlockNode& block = h.block;
    if (called.count(fa) || called.count(block.addr)) continue;
    const std::optional<uint64_t> target = h.target;
    // A set of functions, not blocks: several branches from one caller still count as one. The
    // candidate's edges to itself are left out.
    std::set<uint64_t> caller_funcs;
    for (uint64_t key : {fa, block.addr})
      if (auto it = callers.find(key); it != callers.end())
        for (const auto& [cb, cf] : it->second)
          if (cf != fa) caller_funcs.insert(cf);
    // With two or more callers the block belongs to none of them alone, and with none there is
    // nowhere to merge it.
    if (caller_funcs.size() != 1 || *caller_funcs.begin() == 0) continue;
    const uint64_t caller = *caller_funcs.begin();
    const cfg::Function* cf = graph.function_at(caller);
    if (cf == nullptr || cf->blocks().empty()) continue;
    // The caller's extent runs from its entry to its furthest block end, which is exclusive: with
    // an extent of [0x1000, 0x1100), a jump to 0x1100 leaves the caller and the candidate stays a
    // function.
    uint64_t lo = normalize_addr(cf->addr), hi = 0;
    for (const auto& [ba, b] : cf->blocks()) hi = std::max(hi, normalize_addr(b.addr) + b.size);
    if (normalize_addr(*target) < lo || normalize_addr(*target) >= hi) continue;
    todo.push_back({fa, caller, block, *target});
  }
  if (todo.empty()) return;
  PELLAM_LOG_DEBUG(log, "Veneer function candidates: {}", todo.size());
  size_t merged = 0;
  for (const Candidate& c : todo) {
    // Looked up again for each candidate, because a caller may itself have been a veneer that an
    // earlier round merged and erased.
    auto hit = graph.functions.find(c.helper);
    auto cit = graph.functions.find(c.caller);
    if (hit == graph.functions.end() || cit == graph.functions.end()) {
      PELLAM_LOG_WARNING(log, "Helper {} or calling func {} no longer in CFG", hex_text(c.helper), hex_text(c.caller));
      continue;
    }
    try {
      cfg::Function& calling = cit->second;
      // The block is registered before the edges that start or end at it are added.
      if (!calling.blocks().count(c.block.addr)) calling.register_node(c.block, true);
      // The helper's successors in its own graph, rebased into the calling function.
      for (uint64_t succ : hit->second.successors(c.block.addr))
        if (calling.blocks().count(succ)) calling.add_edge({c.block.addr, succ, cfg::EdgeKind::Transition, false, 0});
      // Links the calling blocks to the merged block by plain transitions, as control now stays
      // inside one function.
      for (const auto& [cb, cf] : callers[c.helper])
        if (cf == c.caller) calling.add_edge({cb, c.block.addr, cfg::EdgeKind::Transition, false, 0});
      // The names are copied for the log because the erase destroys the helper that holds one of
      // them.
      const std::string helper_name = hit->second.name, calling_name = calling.name;
      graph.functions.erase(hit);
      ++merged;
      PELLAM_LOG_DEBUG(log, "Merged veneer {} ({}) into {} ({})", hex_text(c.helper), helper_name, hex_text(c.caller),
                       calling_name);
    } catch (const std::exception& e) {
      PELLAM_LOG_WARNING(log, "Failed to merge veneer {} into {}: {}", hex_text(c.helper), hex_text(c.caller),
                         e.what());
    }
  }
  // The totals differ when a candidate was skipped or its merge threw, and the message then gives
  // both.
  if (merged == todo.size())
    PELLAM_LOG_INFO(log, "Merged {} veneer functions", merged);
  else
    PELLAM_LOG_INFO(log, "Merged {} of {} veneer functions", merged, todo.size());
}

}  // namespace pellam::vorrel::cfgpath
