// The CFG path's conversion of the repaired engine graphs into the analysis model:
// generated symbols, blocks, local and address graphs, jump targets (with blocks lifted on
// demand), fall-through edges, gap repair, placeholders, variables and statistics.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "pellam/service/vorrel/support/ordered_map.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/cfgpath/cfg_path.h"
#include "pellam/service/vorrel/vorrel/cfgpath/parallel.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"
#include "pellam/service/vorrel/vorrel/model/statistics.h"

namespace pellam::vorrel::cfgpath {

using utility::normalize_addr;

std::vector<Gap> detect_block_gaps(const std::vector<GapBlock>& sorted, uint64_t symbol_start, uint64_t symbol_size,
                                   Architecture arch) {
  std::vector<Gap> out;
  if (symbol_size == 0 || sorted.empty()) return out;
  const uint64_t symbol_end = symbol_start + symbol_size;
  auto ends_in_branch = [&](size_t i) {
    const auto& insns = sorted[i].instructions;
    if (insns.empty()) return false;
    const ElfInstruction::Flow flow = ElfInstruction::flow(insns.back(), arch);
    return flow.jump || flow.ret;
  };
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    if (sorted[i].end >= sorted[i + 1].start) continue;
    Gap g{sorted[i].end, sorted[i + 1].start, i, i + 1, ends_in_branch(i), true};
    out.push_back(g);
  }
  if (sorted.back().end < symbol_end) {
    const bool branch = ends_in_branch(sorted.size() - 1);
    Gap g{sorted.back().end, symbol_end, sorted.size() - 1, std::nullopt, branch, !branch};
    out.push_back(g);
  }
  return out;
}

namespace {

bool is_plt_name(std::string_view name) { return name.ends_with(PLT_SUFFIX); }

// A block's node in the local graph and in the address graph.
struct NodeIds {
  static constexpr LightDiGraph<uint64_t>::NodeId kNone = ~LightDiGraph<uint64_t>::NodeId{0};
  LightDiGraph<uint64_t>::NodeId local = kNone, cfg = kNone;
};

struct WorkBlock {
  uint64_t start = 0, end = 0;
  std::vector<InsnPtr> insns;
  // Its node in both graphs once added, so that each edge looks up the block alone: the
  // node leaves the graphs only with the block.
  mutable NodeIds ids;
  // How control leaves the last instruction, kept until the instructions change: the edges
  // and the fall-through both ask, and each test reads the mnemonic tables.
  const ElfInstruction::Exit& exit(Architecture arch) const {
    if (!exit_of_last) exit_of_last = ElfInstruction::exit(insns.empty() ? nullptr : insns.back().get(), arch);
    return *exit_of_last;
  }
  mutable std::optional<ElfInstruction::Exit> exit_of_last;
};

// Whether a function the engine found without a symbol is code the linker made rather than a
// function of the program: the PLT header, which opens .plt; a PLT stub when the debug file's
// symbols are at hand, as then they alone say which stubs are functions, as in the unstripped
// ELF; the erratum-843419 veneers and the branch over them.
bool linker_made(const ModelInputs& in, const cfg::Image& image, const cfg::Function& f) {
  const uint64_t addr = normalize_addr(f.addr);
  if (f.is_plt) return in.elf_debug || addr == image.plt_region().start;
  return image.linker_veneer(addr, f.size());
}

// The symbols generated for functions that no ELF function symbol covers.
std::set<uint64_t> add_generated_symbols(const ModelInputs& in, const cfg::Cfg& graph, const cfg::Image& image,
                                         SymbolMap& relevant, bool is_rust) {
  std::vector<std::pair<uint64_t, uint64_t>> original;
  for (const auto& [addr, s] : relevant) original.emplace_back(s->addr, s->addr + s->size);
  std::sort(original.begin(), original.end());
  // Nested symbols: the backward scan stops only where no earlier range reaches further.
  std::vector<uint64_t> prefix_max_end(original.size());
  for (size_t i = 0; i < original.size(); ++i)
    prefix_max_end[i] = std::max(original[i].second, i ? prefix_max_end[i - 1] : 0);
  auto overlaps = [](uint64_t b1, uint64_t e1, uint64_t b2, uint64_t e2) { return b1 < e2 && b2 < e1; };
  auto overlaps_original = [&](uint64_t beg, uint64_t end) {
    auto idx = static_cast<size_t>(
        std::lower_bound(original.begin(), original.end(), std::make_pair(beg, uint64_t{0})) - original.begin());
    for (size_t i = idx; i < original.size() && original[i].first < end; ++i)
      if (overlaps(beg, end, original[i].first, original[i].second)) return true;
    for (size_t i = idx; i-- > 0;) {
      if (prefix_max_end[i] <= beg) break;
      if (overlaps(beg, end, original[i].first, original[i].second)) return true;
    }
    return false;
  };
  std::vector<std::pair<uint64_t, uint64_t>> gen_ranges;
  std::vector<std::shared_ptr<ELFSymbol>> gen_syms;
  for (const auto& [faddr, f] : graph.functions) {
    // Repairs may leave a function without blocks (rewiring hands them to the functions the
    // symbols name): no code, no function.
    if (f.blocks().empty() || linker_made(in, image, f)) continue;
    // As large as its blocks, not as far as they reach: a cold block placed after other
    // functions would otherwise make them part of this one.
    const uint64_t beg = normalize_addr(f.addr);
    const uint64_t end = beg + f.size();
    if (overlaps_original(beg, end)) continue;
    const std::string demangled = in.symbol_manager->get_demangled_name(f.name);
    const std::string short_name = utility::extract_symbol_simple_name(demangled, is_rust).short_name;
    auto sym = std::make_shared<ELFSymbol>(f.name, short_name, demangled, beg, end - beg, "", "", std::string(""), "",
                                           "", true, false, is_rust);
    if (in.should_skip_symbol(*sym)) continue;
    const std::string name = in.symbol_manager->get_prefixed_symbol_name(f.name);
    sym->name = sym->short_name = sym->demangled_name = sym->name_id = name;
    sym->type = "STT_FUNC";
    bool merged = false;
    for (size_t i = 0; i < gen_ranges.size(); ++i) {
      auto& [b1, e1] = gen_ranges[i];
      if (!overlaps(beg, end, b1, e1)) continue;
      const uint64_t nb = std::min(b1, beg), ne = std::max(e1, end);
      gen_ranges[i] = {nb, ne};
      auto keep = b1 <= beg ? gen_syms[i] : sym;
      keep->addr = nb;
      keep->size = ne - nb;
      gen_syms[i] = keep;
      merged = true;
      break;
    }
    if (!merged) {
      gen_ranges.emplace_back(beg, end);
      gen_syms.push_back(sym);
    }
  }
  std::set<uint64_t> out;
  for (const auto& s : gen_syms) {
    relevant.insert_or_assign(s->addr, s);
    out.insert(s->addr);
  }
  return out;
}

// One function's conversion, merged into the model in function order.
struct Converted {
  SymbolDataPtr rec;
  std::set<std::string> callees;
  std::vector<std::pair<JumpTarget, uint64_t>> placeholders;  // in the order met
  std::optional<LogRecords> log;
};

// Shared by the workers: only reads the graph, the symbols and the tables once built.
class Converter {
 public:
  Converter(const ModelInputs& in, const cfg::Cfg& graph, const cfg::Image& image, BlockDecodes& decodes,
            const AddressSet& all_functions, const SymbolMap& relevant)
      : in_(in),
        graph_(graph),
        image_(image),
        all_functions_(all_functions),
        relevant_(relevant),
        arch_(in.architecture()),
        decodes_(decodes) {
    size_t blocks = 0;
    for (const auto& [fa, f] : graph.functions) blocks += f.blocks().size();
    node_size_.reserve(blocks);
    // Of a node two functions share, the first function's size counts.
    for (const auto& [fa, f] : graph.functions) {
      by_name_[f.name] = &f;
      for (const auto& [ba, b] : f.blocks()) node_size_.insert(normalize_addr(b.addr), b.size);
    }
    for (const auto& [addr, s] : relevant) plt_ = plt_ || is_plt_name(s->name);
    for (const auto& [addr, j] : graph.indirect_jumps) {
      if (!j.resolved) continue;
      std::vector<uint64_t> targets;
      for (uint64_t t : j.targets) targets.push_back(normalize_addr(t));
      tables_.emplace(normalize_addr(addr), std::move(targets));
    }
  }

  // `css` is the calling worker's own decoder.
  void convert(const SymbolPtr& sym, const std::set<uint64_t>& generated, const CsHandle& css, Converted& out) const;

 private:
  class FunctionPass;
  std::vector<InsnPtr> lift(uint64_t addr, std::optional<uint64_t> size, const CsHandle& css) const {
    if (size) {
      const std::span<const InsnPtr> held = decodes_.get(addr, *size, css);
      return {held.begin(), held.end()};
    }
    // Without a node, the block runs to the first branch or return.
    const std::string_view bytes = image_.bytes_from(addr, 4096);
    std::vector<InsnPtr> out;
    if (bytes.empty()) return out;
    css.disasm(bytes, addr, [&](InsnPtr i) {
      const ElfInstruction::Flow flow = ElfInstruction::flow(i, arch_);
      const bool stop = flow.jump || flow.ret;
      out.push_back(std::move(i));
      return !stop;
    });
    return out;
  }

  const ModelInputs& in_;
  const cfg::Cfg& graph_;
  const cfg::Image& image_;
  const AddressSet& all_functions_;
  const SymbolMap& relevant_;
  Architecture arch_;
  BlockDecodes& decodes_;
  std::unordered_map<std::string, const cfg::Function*> by_name_;
  support::InsertionOrderedMap<uint64_t, uint32_t> node_size_;  // by address
  JumpTables tables_;
  bool plt_ = false;  // a relevant symbol names a PLT stub
};

uint64_t insns_size(const std::vector<InsnPtr>& insns) {
  if (insns.empty()) return 0;
  return insns.back()->address + insns.back()->size - insns.front()->address;
}

// The conversion of one function, in named steps that run in the order convert() calls them.
class Converter::FunctionPass {
 public:
  FunctionPass(const Converter& conv, const SymbolPtr& sym, const CsHandle& css, Converted& out)
      : c_(conv), sym_(sym), css_(css), out_(out), log_(&out.log.emplace(logger())) {
    out_.rec = std::make_shared<CustomElfSymbolData>(sym);
  }

  // The engine's function of the symbol; a symbol without one converts as a function without
  // blocks.
  void find_function(const std::set<uint64_t>& generated) {
    if (c_.in_.options.use_gen_symbols && generated.count(sym_->addr) && !c_.graph_.function_at(sym_->addr)) {
      auto it = c_.by_name_.find(sym_->name);
      if (it != c_.by_name_.end()) f_ = it->second;
    } else {
      f_ = c_.graph_.function_at(sym_->addr);
    }
    static const cfg::Function empty_function;
    if (f_ == nullptr) f_ = &empty_function;
    if (f_ != &empty_function && f_->size() != sym_->size)
      PELLAM_LOG_DEBUG(log_, "size mismatch. function: {}. elf_size: {}. angr_size: {}", sym_->name_id, sym_->size,
                       f_->size());
  }

  // The function's blocks with their decodes; a branch into a PLT stub anywhere in a block is
  // a call of the import.
  void take_blocks() {
    blocks_.reserve(f_->blocks().size());
    local_.reserve(f_->blocks().size());
    cfgg().reserve(f_->blocks().size() + f_->call_sites().size());  // and a callee each
    for (const auto& [ba, b] : f_->blocks()) {
      const uint64_t start = normalize_addr(b.addr);
      WorkBlock& wb = blocks_[start];  // filled in place, not moved in
      wb.start = start;
      const std::span<const InsnPtr> held = c_.decodes_.get(b.addr, b.size, css_);
      wb.insns.assign(held.begin(), held.end());
      wb.exit_of_last.reset();
      wb.end = wb.start + b.size;
      // The branch test last: it costs more than the rest together, and most images have
      // no PLT at all.
      if (c_.plt_)
        for (const auto& insn : wb.insns) {
          if (insn->operands.empty()) continue;
          const auto& op = insn->operands.front();
          if (op.type != 2 /* CS_OP_IMM */ || op.imm == 0) continue;
          const SymbolPtr* plt = c_.relevant_.find(normalize_addr(static_cast<uint64_t>(op.imm)));
          if (!plt || !is_plt_name((*plt)->name) || !ElfInstruction::is_jump(insn, c_.arch_)) continue;
          callees_.push_back(&(*plt)->name_id);
        }
    }
  }

  // The callee of each call site; an unknown or unselected one is non-user code.
  void take_call_sites() {
    // Call sites and jumping blocks: room for the most there can be, rather than growing.
    out_.rec->call_graph.reserve(f_->call_sites().size() + blocks_.size());
    for (const auto& cs : f_->call_sites()) {
      const uint64_t site = normalize_addr(cs.addr);
      if (!cs.ret) no_return_sites_.push_back(site);
      const std::string* callee_name = &non_user_code();
      const cfg::Function* callee = nullptr;
      if (cs.target != cfg::UNKNOWN_TARGET) {
        callee = c_.graph_.function_at(cs.target);
        if (callee && callee->is_plt && std::string_view(callee->name).ends_with(PLT_SUFFIX)) {
          auto it = c_.by_name_.find(callee->name.substr(0, callee->name.size() - PLT_SUFFIX.size()));
          if (it != c_.by_name_.end()) callee = it->second;
        }
      }
      if (callee) {
        const uint64_t callee_addr = normalize_addr(callee->addr);
        out_.rec->call_graph[site].insert(callee_addr);
        cfgg().add_edge(site, callee_addr);
        if (const SymbolPtr* s = c_.relevant_.find(callee_addr)) callee_name = &(*s)->name_id;
      }
      callees_.push_back(callee_name);
    }
    std::sort(no_return_sites_.begin(), no_return_sites_.end());
  }

  // The engine's edges between the function's own blocks, then the targets of each block's
  // final jump.
  void take_edges_and_jumps() {
    // Local successors: transitions and return sites, (from, to) by from and in the engine's
    // order for each from; one sorted array rather than a tree of lists.
    std::vector<Edge> succ;
    succ.reserve(f_->edges().size());
    for (const auto& e : f_->edges())
      if (e.kind == cfg::EdgeKind::Transition || e.kind == cfg::EdgeKind::FakeReturn)
        succ.emplace_back(normalize_addr(e.src), normalize_addr(e.dst));
    const auto by_from = [](const Edge& x, const Edge& y) { return x.first < y.first; };
    if (!std::is_sorted(succ.begin(), succ.end(), by_from)) std::stable_sort(succ.begin(), succ.end(), by_from);
    // The nodes come in address order: the edges of each start where the last node's ended.
    size_t first = 0;
    f_->for_each_node_addr([&](uint64_t na) {
      const uint64_t from = normalize_addr(na);
      while (first < succ.size() && succ[first].first < from) ++first;
      take_node(from, std::span(succ).subspan(first));
    });
  }

  // Fall-through: only into the block that starts where this one ends, and never past a
  // branch, a return or a call that does not return.
  // An AArch64 branch to a register carries no condition code, so the classifier does not
  // call it unconditional, yet it is always taken: a table dispatch never runs into the case
  // laid out after it.
  bool is_register_branch(const Insn& insn) const {
    static const std::set<std::string, std::less<>> kinds = {"br", "braa", "brab", "braaz", "brabz"};
    if (c_.arch_ == Architecture::ARM_CORTEXM) return is_table_branch(insn);
    return c_.arch_ == Architecture::AARCH64 && kinds.count(insn.mnemonic);
  }
  // Thumb's table branches count as conditional, yet always go through their table: one whose
  // table lies past an aligning nop (clang -Oz) never runs into that nop.
  static bool is_table_branch(const Insn& insn) { return insn.mnemonic == "tbb" || insn.mnemonic == "tbh"; }

  void add_fall_through() {
    const auto sorted = sorted_blocks();
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
      const WorkBlock& from = *sorted[i];
      if (from.insns.empty() || sorted[i + 1]->start != from.end) continue;
      const InsnPtr& last = from.insns.back();
      const ElfInstruction::Exit& exit = from.exit(c_.arch_);
      if (exit.unconditional || exit.ret) continue;
      if (std::binary_search(no_return_sites_.begin(), no_return_sites_.end(), from.start) || is_register_branch(*last))
        continue;
      const NodeIds at = node_ids(from);  // before the next block's: a new node's place is its order
      add_edge(at, node_ids(*sorted[i + 1]));
    }
  }

  // Code between the blocks joins the block that owns it (with unknown code included).
  void repair_gaps() {
    if (!c_.in_.options.include_unknown) return;
    std::vector<GapBlock> gb;
    // Only a block's last instruction decides a gap's owner: the rest need not be copied.
    for (const WorkBlock* b : sorted_blocks()) {
      gb.push_back({b->start, b->end, {}});
      if (!b->insns.empty()) gb.back().instructions.push_back(b->insns.back());
    }
    for (const Gap& g : detect_block_gaps(gb, sym_->addr, sym_->size, c_.arch_)) {
      std::vector<InsnPtr> gap_insns;
      try {
        gap_insns = decode(c_.image_, css_, g.gap_start, g.gap_end - g.gap_start);
      } catch (const std::runtime_error& e) {
        // The decoder's own failure leaves the gap as it is; anything else is not the gap's.
        PELLAM_LOG_WARNING(log_, "gap {}-{} of {} left out of its blocks: {}", hex_text(g.gap_start),
                           hex_text(g.gap_end), sym_->name_id, e.what());
        continue;
      }
      bool all_nops = true;
      for (const auto& i : gap_insns) all_nops = all_nops && ElfInstruction::is_nop(*i, c_.arch_);
      if (gap_insns.empty() || all_nops || !g.has_owner) continue;
      if (g.owned_by_following) {
        // The bytes lead into the next block: they become a block of their own that falls
        // through into it, so no instruction ever sits before its block's start.
        const uint64_t next = gb[*g.following].start;
        if (!blocks_.contains(next) || blocks_.contains(g.gap_start)) continue;
        blocks_.insert_or_assign(g.gap_start, WorkBlock{g.gap_start, g.gap_end, std::move(gap_insns)});
        local_.add_edge(g.gap_start, next);
        cfgg().add_edge(g.gap_start, next);
        continue;
      }
      const uint64_t owner = gb[*g.preceding].start;
      if (!blocks_.contains(owner)) continue;
      WorkBlock& ob = blocks_[owner];
      const std::optional<uint64_t> following =
          g.following ? std::optional<uint64_t>(gb[*g.following].start) : std::nullopt;
      if (following && blocks_.contains(*following) && cfgg().has_node(*following) &&
          cfgg().in_degree(*following) == 1) {
        for (uint64_t s : local_.successors(*following)) {
          local_.add_edge(owner, s);
          cfgg().add_edge(owner, s);
        }
        const WorkBlock fb = blocks_[*following];
        local_.remove_node(*following);
        cfgg().remove_node(*following);
        blocks_.erase(*following);
        ob.insns.insert(ob.insns.end(), gap_insns.begin(), gap_insns.end());
        ob.insns.insert(ob.insns.end(), fb.insns.begin(), fb.insns.end());
        ob.end = fb.end;
      } else {
        ob.insns.insert(ob.insns.end(), gap_insns.begin(), gap_insns.end());
        ob.end = g.gap_end;
      }
      ob.exit_of_last.reset();  // its last instruction changed
    }
  }

  // Immutable blocks, then the block graph in the address graph's node order.
  void materialise() {
    CustomElfSymbolData& rec = *out_.rec;
    BlockGraph& graph = rec.local_transition_graph;
    graph.reserve(blocks_.size());
    rec.blocks.reserve(blocks_.size());
    // The function's blocks in one allocation, not one each: they live as long as the record.
    const std::shared_ptr<CustomElfBlock[]> made = std::make_shared<CustomElfBlock[]>(blocks_.size());
    size_t i = 0;
    for (auto& [s, b] : blocks_) {
      CustomElfBlock& block = made[i++];
      block.start_addr = b.start;
      block.end_addr = b.end;
      block.size = b.end - b.start;
      block.is_natural = true;
      block.instructions = std::move(b.insns);
      block.within_symbol = sym_->name_id;
      rec.blocks.insert_or_assign(s, BlockPtr(made, &block));
    }
    graph.add_mapped(local_, [&](uint64_t n) { return rec.blocks.find(n); });
    if (graph.nodes().size() < rec.blocks.size()) {
      // The blocks no edge names follow in the order they always have: a hash map's.
      std::unordered_map<uint64_t, BlockPtr> made;
      for (const auto& [s, p] : rec.blocks) made.emplace(s, p);
      for (const auto& [s, p] : made)
        if (!graph.has_node(p)) graph.add_node(p);
    }
    // A function names few callees many times: each is copied into the set once. Repeats of
    // one symbol's name go by address, so that only distinct names are compared as text.
    std::sort(callees_.begin(), callees_.end());
    callees_.erase(std::unique(callees_.begin(), callees_.end()), callees_.end());
    std::sort(callees_.begin(), callees_.end(), [](const std::string* x, const std::string* y) { return *x < *y; });
    for (const std::string* name : callees_)
      if (out_.callees.empty() || *std::prev(out_.callees.end()) != *name)
        out_.callees.emplace_hint(out_.callees.end(), *name);
    // The record is read, not grown, from here on: give back the vectors' spare room.
    rec.blocks.shrink_to_fit();
    rec.call_graph.shrink_to_fit();
    rec.local_transition_graph.shrink_to_fit();
    rec.control_flow_graph.shrink_to_fit();
  }

 private:
  AddressGraph& cfgg() { return out_.rec->control_flow_graph; }
  static const std::string& non_user_code() {
    static const std::string name(NON_USER_CODE_IDENTIFIER);
    return name;
  }

  // The block's nodes, added to both graphs when absent.
  NodeIds node_ids(const WorkBlock& b) {
    if (b.ids.local == NodeIds::kNone) b.ids = {local_.add_node_id(b.start), cfgg().add_node_id(b.start)};
    return b.ids;
  }
  void add_edge(const NodeIds& from, const NodeIds& to) {
    local_.add_edge_by_id(from.local, to.local);
    cfgg().add_edge_by_id(from.cfg, to.cfg);
  }

  using Edge = std::pair<uint64_t, uint64_t>;

  // A node's edges to blocks and its block's jump targets; `succ` holds its edges first.
  void take_node(uint64_t from, std::span<const Edge> succ) {
    // Valid until take_target below adds a block.
    const WorkBlock* from_block = blocks_.find(from);
    if (!from_block) return;
    NodeIds at = node_ids(*from_block);
    for (auto e = succ.begin(); e != succ.end() && e->first == from; ++e)
      if (const WorkBlock* to = blocks_.find(e->second)) add_edge(at, node_ids(*to));
    // Jumps exclude returns (but a linker's far jump that pops pc) and invalid instructions.
    const ElfInstruction::Exit& exit = from_block->exit(c_.arch_);
    if (!exit.jump && !exit.ret) return;
    const InsnPtr last = from_block->insns.back();
    if (!exit.jump && !c_.in_.jump_targets->ends_linker_jump(*last)) return;
    std::set<uint64_t>& calls = out_.rec->call_graph[from];
    for (const auto& t :
         c_.in_.jump_targets->get_known_jump_targets(*last, *sym_, c_.relevant_, c_.all_functions_, c_.tables_))
      take_target(from, at, *last, t, calls);
  }

  // `at`: the nodes of `from`, found anew when lifting a block removes them.
  void take_target(uint64_t from, NodeIds& at, const Insn& last, const ClassifiedTarget& t, std::set<uint64_t>& calls) {
    switch (t.kind) {
      case JumpTarget::UNDEFINED:
        throw VorrelException(VorrelError::INTERNAL_ERROR,
                              "jump instruction: " + last.text() + " has undefined target");
      case JumpTarget::INTRA: {
        const WorkBlock* to = blocks_.find(t.addr);
        if (!to) {
          if (!lift_block(t.addr)) break;
          at = {local_.add_node_id(from), cfgg().add_node_id(from)};
          to = blocks_.find(t.addr);
        }
        add_edge(at, node_ids(*to));
        break;
      }
      case JumpTarget::INTER:
      case JumpTarget::INTER_NON_USER:
      case JumpTarget::INTER_UNMAPPED:
      case JumpTarget::EXTERNAL: {
        const std::string* target_name = &non_user_code();
        if (t.kind == JumpTarget::INTER) {
          const SymbolPtr* callee = c_.relevant_.find(t.addr);
          if (callee == nullptr)
            throw VorrelException(VorrelError::INTERNAL_ERROR,
                                  "External target address " + hex_text(t.addr) + " missing from function dataset");
          target_name = &(*callee)->name_id;
        }
        cfgg().add_edge_by_id(at.cfg, cfgg().add_node_id(t.addr));
        calls.insert(t.addr);
        callees_.push_back(target_name);
        if (t.kind != JumpTarget::INTER) out_.placeholders.emplace_back(t.kind, t.addr);
        break;
      }
      case JumpTarget::UNRESOLVED:
        calls.insert(UNRESOLVED_ADDRESS);
        callees_.push_back(&non_user_code());
        cfgg().add_edge_by_id(at.cfg, cfgg().add_node_id(UNRESOLVED_ADDRESS));
        out_.placeholders.emplace_back(JumpTarget::UNRESOLVED, UNRESOLVED_ADDRESS);
        break;
    }
  }

  // A block at a jump target inside the function that the function's blocks lack; false when
  // none can be made there.
  bool lift_block(uint64_t addr) {
    std::optional<uint64_t> node_size;
    if (const uint32_t* size = c_.node_size_.find(addr)) node_size = *size;
    std::vector<InsnPtr> lifted = c_.lift(addr, node_size, css_);
    const uint64_t size = insns_size(lifted);
    PELLAM_LOG_INFO(log_, "Create block for {} at {} with size {} (CFG node size: {})", sym_->name_id, hex_text(addr),
                    size, node_size ? std::to_string(*node_size) : std::string("None"));
    if (size == 0) {
      PELLAM_LOG_DEBUG(log_, "Zero-sized block at {} \xe2\x80\x94 likely garbage or undefined.", hex_text(addr));
      return false;
    }
    const uint64_t new_beg = addr, new_end = addr + size;
    uint64_t adj_end = new_end;
    std::vector<uint64_t> inner;
    for (const auto& [bs, b] : blocks_) {
      if (b.start > new_beg && b.end < new_end) inner.push_back(bs);
      if (new_beg < b.start && b.start < new_end) adj_end = std::min(adj_end, b.end);
    }
    if (adj_end != new_end) {
      const std::span<const InsnPtr> held = c_.decodes_.get(addr, adj_end - addr, css_);
      lifted.assign(held.begin(), held.end());
      if (lifted.empty()) {
        PELLAM_LOG_WARNING(log_, "Failed to lift adjusted block at {}-{}: nothing decoded", hex_text(addr),
                           hex_text(adj_end));
        return false;
      }
    }
    // Blocks the new one swallows leave both graphs, not only the block list.
    for (uint64_t bs : inner) {
      blocks_.erase(bs);
      local_.remove_node(bs);
      cfgg().remove_node(bs);
    }
    WorkBlock wb{addr, addr + insns_size(lifted), std::move(lifted)};
    blocks_.insert_or_assign(addr, std::move(wb));
    return true;
  }

  std::vector<const WorkBlock*> sorted_blocks() const {
    std::vector<const WorkBlock*> v;
    for (const auto& [s, b] : blocks_) v.push_back(&b);
    // Taken in address order, the blocks are most often still in it.
    const auto by_start = [](const WorkBlock* x, const WorkBlock* y) { return x->start < y->start; };
    if (!std::is_sorted(v.begin(), v.end(), by_start)) std::stable_sort(v.begin(), v.end(), by_start);
    return v;
  }

  const Converter& c_;
  const SymbolPtr& sym_;
  const CsHandle& css_;
  Converted& out_;
  LogRecords* log_;
  const cfg::Function* f_ = nullptr;
  support::InsertionOrderedMap<uint64_t, WorkBlock> blocks_;
  LightDiGraph<uint64_t> local_;
  std::vector<uint64_t> no_return_sites_;    // sorted once the call sites are taken
  std::vector<const std::string*> callees_;  // names in the symbols, kept until materialise
};

void Converter::convert(const SymbolPtr& sym, const std::set<uint64_t>& generated, const CsHandle& css,
                        Converted& out) const {
  FunctionPass pass(*this, sym, css, out);
  pass.find_function(generated);
  pass.take_blocks();
  pass.take_call_sites();
  pass.take_edges_and_jumps();
  pass.add_fall_through();
  pass.repair_gaps();
  pass.materialise();
}

}  // namespace

std::shared_ptr<CustomElfData> convert(const ModelInputs& in, const cfg::Cfg& graph, const cfg::Image& image,
                                       BlockDecodes& decodes, OrderedPool& pool,
                                       const std::vector<const CsHandle*>& decoders, const AddressSet& all_functions,
                                       SymbolMap relevant_functions, const std::vector<SymbolPtr>& relevant_variables,
                                       bool is_rust) {
  auto log = logger();
  auto model = std::make_shared<CustomElfData>();
  std::set<uint64_t> generated;
  if (in.options.use_gen_symbols) generated = add_generated_symbols(in, graph, image, relevant_functions, is_rust);

  // Functions convert on the pool a window at a time and merge in symbol order.
  const Converter conv(in, graph, image, decodes, all_functions, relevant_functions);
  std::vector<SymbolPtr> work;
  for (const auto& [addr, sym] : relevant_functions)
    if (sym->type == "STT_FUNC" || in.options.use_gen_symbols) work.push_back(sym);
  std::vector<JumpTarget> kinds;
  std::map<JumpTarget, std::set<uint64_t>> targets;
  const size_t window = std::max<size_t>(64, pool.workers() * 64);
  std::vector<Converted> done;
  for (size_t begin = 0; begin < work.size(); begin += window) {
    const size_t stop = std::min(work.size(), begin + window);
    done.assign(stop - begin, Converted{});
    const auto failed = pool.run_costliest_first(
        begin, stop, [&](size_t i) { return work[i]->size; },
        [&](size_t i, size_t worker) { conv.convert(work[i], generated, *decoders[worker], done[i - begin]); });
    for (size_t i = begin; i < stop; ++i) {
      Converted& c = done[i - begin];
      if (c.log) c.log->replay();
      if (failed[i - begin]) std::rethrow_exception(failed[i - begin]);
      model->call_graph[work[i]->name_id].merge(c.callees);  // moves the names, copies none
      model->functions.push_back(std::move(c.rec));
      for (const auto& [kind, addr] : c.placeholders) {
        if (!targets.count(kind)) kinds.push_back(kind);
        targets[kind].insert(addr);
      }
    }
  }
  for (JumpTarget kind : kinds)
    for (uint64_t addr : targets[kind]) model->functions.push_back(placeholder_function(addr, is_rust));
  for (const auto& v : relevant_variables) model->variables.push_back(std::make_shared<CustomElfSymbolData>(v));

  int64_t relevant_count = 0;
  for (const auto& [addr, sym] : relevant_functions)
    if (!is_placeholder_name(sym->name)) ++relevant_count;
  int64_t processed = 0;
  for (const auto& f : model->functions)
    if (!is_placeholder_name(f->symbol->name)) ++processed;
  model->statistics = CustomElfDataStatistics(
      in.options.use_gen_symbols ? relevant_count : in.elffile_info->function_count,
      in.options.use_gen_symbols ? static_cast<int64_t>(relevant_variables.size()) : in.elffile_info->variable_count,
      relevant_count, static_cast<int64_t>(relevant_variables.size()), processed,
      static_cast<int64_t>(model->variables.size()));
  PELLAM_LOG_INFO(log, "done building custom elf data for {}", in.elf_file_path);
  return model;
}

}  // namespace pellam::vorrel::cfgpath
