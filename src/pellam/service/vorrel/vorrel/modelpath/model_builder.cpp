// The capstone path: the model of an ELF from its symbols and a linear disassembly of its
// functions, cut into blocks at every branch, return, branch target and data word.
#include <capstone/capstone.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/cfg/cfg.h"
#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/support/progress.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/modelpath/model_inputs.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/model/statistics.h"

namespace pellam::vorrel::capstone {

bool is_block_alignment(const std::vector<InsnPtr>& instructions, Architecture architecture) {
  for (const auto& insn : instructions) {
    if (ElfInstruction::is_invalid(insn)) continue;
    if (!ElfInstruction::is_nop(*insn, architecture)) return false;
  }
  return true;
}

uint64_t get_block_size(const std::vector<InsnPtr>& block_instructions) {
  if (block_instructions.empty()) return 0;
  const Insn& last = *block_instructions.back();
  return last.address + last.size - block_instructions.front()->address;
}

namespace {

// Where each address stands in a list; an address held twice answers with its last place.
// Sorted pairs rather than a hash table: a node per entry, made and freed on every worker
// at once, cost more than the searches.
class PositionByAddress {
 public:
  template <class AddressOf>
  PositionByAddress(size_t size, AddressOf address_of) : places_(size) {
    for (size_t i = 0; i < size; ++i) places_[i] = {address_of(i), i};
    if (!std::is_sorted(places_.begin(), places_.end())) std::sort(places_.begin(), places_.end());
  }
  std::optional<size_t> find(uint64_t addr) const {
    auto it = std::upper_bound(places_.begin(), places_.end(), std::pair{addr, SIZE_MAX});
    if (it == places_.begin() || std::prev(it)->first != addr) return std::nullopt;
    return std::prev(it)->second;
  }

 private:
  std::vector<std::pair<uint64_t, size_t>> places_;
};

// Addresses gathered, then sealed (sorted, each once) and searched; one added later needs
// a further seal before a search.
class AddressList {
 public:
  void insert(uint64_t addr) { addrs_.push_back(addr); }
  void seal() {
    std::sort(addrs_.begin(), addrs_.end());
    addrs_.erase(std::unique(addrs_.begin(), addrs_.end()), addrs_.end());
  }
  // Only once sealed.
  size_t count(uint64_t addr) const { return std::binary_search(addrs_.begin(), addrs_.end(), addr) ? 1 : 0; }
  void erase(uint64_t addr) {
    auto it = std::lower_bound(addrs_.begin(), addrs_.end(), addr);
    if (it != addrs_.end() && *it == addr) addrs_.erase(it);
  }

 private:
  std::vector<uint64_t> addrs_;
};

// A jump that names no target of its own: a table branch, a computed goto or a register jump.
bool names_no_target(const Insn& insn) {
  return std::none_of(insn.operands.begin(), insn.operands.end(),
                      [](const InsnOperand& op) { return op.type == CS_OP_IMM; });
}

// The tables of the functions' table branches and computed gotos as the CFG path's engine reads
// them, so that both paths give such a branch the same successors and count the same ones
// unresolved. The engine walks only the functions that hold such a branch. A table the engine
// finds no bound for loses what the disassembly read for it: the branch is unresolved on both.
void read_tables(const ModelInputs& in, ElfDisassembler::Disassembly& disassembly) {
  const Architecture arch = in.architecture();
  if (arch != Architecture::ARM_CORTEXM || !in.elf || !in.elffile_info || in.elffile_info->is_relocatable) return;
  // The engine knows a function's end by the start of the one behind it, and reads a table
  // without a bound up to there: each function is walked with the one behind it in its section.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const auto& f : disassembly.functions) spans.emplace_back(f.symbol->addr, f.symbol->addr + f.symbol->size);
  std::sort(spans.begin(), spans.end());
  auto walked = [&](uint64_t start, uint64_t end) {
    auto next = std::upper_bound(spans.begin(), spans.end(), std::pair{end - 1, UINT64_MAX});
    if (next == spans.end()) return cfg::Region{start, end};
    for (const auto& sec : in.elffile_info->exec_sections)
      if (sec.start <= start && next->second <= sec.end) return cfg::Region{start, std::max(end, next->second)};
    return cfg::Region{start, end};
  };
  std::vector<cfg::Region> regions;
  std::vector<std::pair<ElfDisassembler::Asm*, std::vector<uint64_t>>> sites;
  for (auto& f : disassembly.functions) {
    if (!f.code || f.symbol->size == 0) continue;
    std::vector<uint64_t> here;
    for (const auto& insn : f.code->instructions) {
      if (ElfInstruction::is_invalid(insn)) continue;
      const bool read = f.code->jump_tables.count(insn->address) != 0;
      if (read || (!insn->in_group(CS_GRP_CALL) && names_no_target(*insn) && ElfInstruction::flow(insn, arch).jump))
        here.push_back(insn->address);
    }
    if (here.empty()) continue;
    regions.push_back(walked(f.symbol->addr, f.symbol->addr + f.symbol->size));
    sites.emplace_back(&*f.code, std::move(here));
  }
  if (sites.empty()) return;
  auto log = logger();
  std::shared_ptr<cfg::Image> image;
  try {
    image = cfg::Image::from_reader(in.elf, in.elf_debug, cfg::Arch::Thumb);
  } catch (const std::exception& e) {
    PELLAM_LOG_WARNING(log, "jump tables not read: {}", e.what());
    return;
  }
  cfg::ScanOptions opts;
  opts.regions = cfg::merge_regions(std::move(regions));
  opts.resolve_indirect_jumps = in.options.resolve_indirect_jumps;
  opts.indirect_jumps_timeout = static_cast<double>(in.options.indirect_jumps_timeout);
  const cfg::Cfg graph = cfg::recover(image, opts);
  for (const auto& u : graph.unresolved_tables)
    PELLAM_LOG_DEBUG(log, "unresolved jump table at {} in function {}: {}", hex_text(u.addr), hex_text(u.func_addr),
                     u.reason);
  PELLAM_LOG_INFO(log, "jump tables: {} resolved, {} unresolved, {} skipped by the time-out",
                  graph.stats.tables_resolved, graph.stats.tables_unresolved, graph.stats.deadline_declined);
  for (auto& [code, addrs] : sites) {
    for (uint64_t a : addrs) {
      auto it = graph.indirect_jumps.find(a);
      if (it == graph.indirect_jumps.end()) continue;
      const cfg::IndirectJump jump = it->second;
      if (jump.kind != cfg::IndirectKind::JumpTable) continue;
      if (!jump.resolved || jump.targets.empty()) {
        code->jump_tables.erase(a);
        continue;
      }
      std::vector<uint64_t> targets;
      for (uint64_t t : jump.targets) {
        t = utility::normalize_addr(t);
        if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
      }
      code->jump_tables[a] = std::move(targets);
    }
  }
}

}  // namespace

BlockCut cut_blocks(const ModelInputs& in, std::vector<InsnPtr> instructions, const JumpTables& jump_tables,
                    const ELFSymbol& symbol, const SymbolMap& relevant_functions, const AddressSet& all_functions,
                    const AddressSet* shared_targets) {
  const Architecture arch = in.architecture();
  // Another function's start inside this one's symbol: where that function reaches past this
  // one's end (newlib's strcmp counts the start of the function behind it), the code from there
  // on is that function's; else (an entry that falls into a shared body, as libgcc's) it begins
  // a block, which both functions then hold alike.
  const uint64_t sym_end = symbol.addr + symbol.size;
  auto other_start = [&](uint64_t a) { return a != symbol.addr && all_functions.count(a) != 0; };
  for (size_t i = 0; i < instructions.size(); ++i) {
    const uint64_t a = instructions[i]->address;
    if (a <= symbol.addr || !other_start(a)) continue;
    const SymbolPtr* other = relevant_functions.find(a);
    if (other != nullptr && a + (*other)->size > sym_end) {
      instructions.resize(i);
      break;
    }
  }
  const PositionByAddress position(instructions.size(), [&](size_t i) { return instructions[i]->address; });

  AddressList ends, starts;
  // The first pass's run of valid instructions, told by its ends and whether it is all
  // filler (is_block_alignment) rather than held: a handle copied in and out per
  // instruction would count each record's piece up and down, on every worker at once.
  struct OpenRun {
    bool empty = true;
    bool alignment = true;
    uint64_t first = 0, last = 0;
  } open;
  struct Closure {
    bool is_alignment = false;
    uint64_t first = 0;
    bool has_tail = false;
    uint64_t tail = 0;
  };
  std::optional<Closure> last_closure;
  auto close_run = [&] {
    last_closure = Closure{open.alignment, open.first, false, 0};
    starts.insert(open.first);
    open = OpenRun{};
  };

  // First pass: where blocks begin and end.
  for (const auto& insn : instructions) {
    if (ElfInstruction::is_raw_bytes(*insn)) {
      if (!open.empty) close_run();
      continue;
    }
    if (ElfInstruction::is_invalid(insn)) continue;
    if (!open.empty && (other_start(insn->address) || (shared_targets && shared_targets->count(insn->address)))) {
      ends.insert(open.last);
      close_run();
    }
    if (open.empty) open.first = insn->address;
    open.empty = false;
    open.last = insn->address;
    open.alignment = open.alignment && ElfInstruction::is_nop(*insn, arch);
    const ElfInstruction::Flow flow = ElfInstruction::flow(insn, arch);
    if (flow.jump || flow.ret) {
      ends.insert(insn->address);
      if (flow.jump)  // a return has no target here
        for (const auto& t :
             in.jump_targets->get_known_jump_targets(*insn, symbol, relevant_functions, all_functions, jump_tables)) {
          if (t.kind != JumpTarget::INTRA) continue;
          std::optional<size_t> p = position.find(t.addr);
          if (p && *p > 0) ends.insert(instructions[*p - 1]->address);
        }
      close_run();
    }
  }
  ends.seal();
  if (!open.empty && !ends.count(open.last)) {
    last_closure = Closure{open.alignment, open.first, true, open.last};
    ends.insert(open.last);
    ends.seal();
    starts.insert(open.first);
  }
  starts.seal();

  BlockCut cut;
  // Filler after the last real block is alignment, not code of the function.
  if (last_closure && last_closure->is_alignment) {
    cut.removed_alignment_blocks = 1;
    starts.erase(last_closure->first);
    if (last_closure->has_tail) ends.erase(last_closure->tail);
  }

  // Second pass: the blocks. The handles move into them: a copy would count each record's
  // piece up and down once more, from every worker at once.
  std::vector<InsnPtr> run;
  for (auto& insn : instructions) {
    const bool invalid = ElfInstruction::is_invalid(insn);
    const bool block_ends = invalid || ends.count(insn->address) != 0;
    if (!invalid) run.push_back(std::move(insn));
    if (block_ends && !run.empty()) {
      const uint64_t size = get_block_size(run);
      const uint64_t start = utility::normalize_addr(run.front()->address);
      // The block keeps an exactly sized copy; the run's room is reused for the next block.
      std::vector<InsnPtr> insns(std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
      cut.blocks.push_back(
          make_block(start, start + size, size, starts.count(start) != 0, std::move(insns), symbol.name_id));
      run.clear();
    }
  }
  std::stable_sort(cut.blocks.begin(), cut.blocks.end(),
                   [](const BlockPtr& a, const BlockPtr& b) { return a->start_addr < b->start_addr; });
  return cut;
}

AddressSet shared_targets(const ModelInputs& in, const ElfDisassembler::Disassembly& disassembly,
                          const SymbolMap& relevant_functions, const AddressSet& all_functions) {
  const Architecture arch = in.architecture();
  AddressSet out;
  for (const auto& f : disassembly.functions) {
    if (!f.code) continue;
    const ELFSymbol& symbol = *f.symbol;
    // Only a function that holds another's start shares code; the branches of any other
    // function land in its own code alone.
    const auto& insns = f.code->instructions;
    const bool holds_other = std::any_of(insns.begin(), insns.end(), [&](const InsnPtr& insn) {
      return insn->address != symbol.addr && all_functions.count(insn->address) != 0;
    });
    if (!holds_other) continue;
    for (const auto& insn : insns) {
      if (ElfInstruction::is_invalid(insn) || !ElfInstruction::flow(insn, arch).jump) continue;
      for (const auto& t : in.jump_targets->get_known_jump_targets(*insn, symbol, relevant_functions, all_functions,
                                                                   f.code->jump_tables))
        if (t.kind == JumpTarget::INTRA) out.insert(t.addr);
    }
  }
  return out;
}

FunctionGraphs build_function_graphs(const ModelInputs& in, const SymbolPtr& symbol,
                                     const std::vector<BlockPtr>& blocks, const JumpTables& jump_tables,
                                     const SymbolMap& relevant_functions, const AddressSet& all_functions) {
  const Architecture arch = in.architecture();
  FunctionGraphs out;
  out.record = std::make_shared<CustomElfSymbolData>(symbol);
  CustomElfSymbolData& rec = *out.record;
  const PositionByAddress by_start(blocks.size(), [&](size_t i) { return blocks[i]->start_addr; });
  for (const auto& b : blocks) {
    rec.blocks.insert_or_assign(b->start_addr, b);
    rec.local_transition_graph.add_node(b);
    rec.control_flow_graph.add_node(b->start_addr);
  }
  std::unordered_set<std::string> callee_seen;
  auto add_callee = [&](const std::string& name) {
    if (callee_seen.insert(name).second) out.callee_names.push_back(name);
  };

  const size_t n = blocks.size();
  for (size_t i = 0; i < n; ++i) {
    const BlockPtr& block = blocks[i];
    if (block->instructions.empty()) continue;
    const InsnPtr& last = block->instructions.back();
    const ElfInstruction::Flow flow = ElfInstruction::flow(last, arch);
    // tbb and tbh count as conditional, so that an unread table keeps the way on; a read one
    // names every way there is.
    const bool table = flow.jump && last->mnemonic != "bl" && jump_tables.count(last->address) != 0;
    if (i + 1 < n && ((!flow.jump && !flow.ret) || (!table && ElfInstruction::is_conditional_jump(last, arch)))) {
      rec.local_transition_graph.add_edge(block, blocks[i + 1]);
      rec.control_flow_graph.add_edge(block->start_addr, blocks[i + 1]->start_addr);
    }
    // never for an invalid instruction
    if (!flow.jump && !(flow.ret && in.jump_targets->ends_linker_jump(*last))) continue;
    std::set<uint64_t>& calls = rec.call_graph[block->start_addr];
    for (const auto& t :
         in.jump_targets->get_known_jump_targets(*last, *symbol, relevant_functions, all_functions, jump_tables)) {
      switch (t.kind) {
        case JumpTarget::UNDEFINED:
          throw VorrelException(VorrelError::INTERNAL_ERROR,
                                "jump instruction: " + last->text() + " has undefined target");
        case JumpTarget::INTRA: {
          std::optional<size_t> target = by_start.find(t.addr);
          if (!target) {
            PELLAM_LOG_WARNING(logger(), "symbol {} jumping from block {} to undefined block {}", symbol->name,
                               hex_text(block->start_addr), hex_text(t.addr));
            break;
          }
          rec.control_flow_graph.add_edge(block->start_addr, t.addr);
          rec.local_transition_graph.add_edge(block, blocks[*target]);
          break;
        }
        case JumpTarget::INTER:
        case JumpTarget::INTER_NON_USER:
        case JumpTarget::INTER_UNMAPPED:
        case JumpTarget::EXTERNAL: {
          const SymbolPtr* callee = nullptr;
          if (t.kind == JumpTarget::INTER) {
            callee = relevant_functions.find(t.addr);
            if (callee == nullptr)
              throw VorrelException(VorrelError::INTERNAL_ERROR,
                                    "External target address " + hex_text(t.addr) + " missing from function dataset");
          }
          std::string callee_name(NON_USER_CODE_IDENTIFIER);
          if (callee) {
            callee_name = (*callee)->name_id;
          } else if (t.kind == JumpTarget::EXTERNAL) {
            // A relocatable object's call of an undefined symbol is named by that symbol.
            if (const std::string* ext = in.jump_targets->external_symbol_name(t.addr)) callee_name = *ext;
          }
          calls.insert(t.addr);
          add_callee(callee_name);
          rec.control_flow_graph.add_edge(block->start_addr, t.addr);
          if (t.kind != JumpTarget::INTER) out.placeholder_targets.emplace_back(t.kind, t.addr);
          break;
        }
        case JumpTarget::UNRESOLVED:
          calls.insert(UNRESOLVED_ADDRESS);
          add_callee(std::string(NON_USER_CODE_IDENTIFIER));
          rec.control_flow_graph.add_edge(block->start_addr, UNRESOLVED_ADDRESS);
          out.placeholder_targets.emplace_back(JumpTarget::UNRESOLVED, UNRESOLVED_ADDRESS);
          break;
      }
    }
  }
  // The record is read, not grown, from here on: give back the vectors' spare room.
  rec.blocks.shrink_to_fit();
  rec.call_graph.shrink_to_fit();
  rec.local_transition_graph.shrink_to_fit();
  rec.control_flow_graph.shrink_to_fit();
  return out;
}

std::shared_ptr<CustomElfData> build(const ModelInputs& in) {
  auto log = logger();
  PELLAM_LOG_INFO(log, "building custom elf data for {}", in.elf_file_path);

  AddressSet all_functions;
  for (const auto& s : in.all_elf_symbols("STT_FUNC", false)) all_functions.insert(s->addr);
  SymbolMap relevant_functions;
  for (const auto& s : in.all_elf_symbols("STT_FUNC")) relevant_functions.insert_or_assign(s->addr, s);
  SymbolMap variables;
  for (const auto& s : in.all_elf_symbols("STT_OBJECT")) variables.insert_or_assign(s->addr, s);

  // Relocations are read before the workers start classifying branches.
  in.jump_targets->read_relocations();

  ElfDisassembler::Disassembly disassembly = in.disassemble_in_scope(relevant_functions, all_functions);
  read_tables(in, disassembly);
  const AddressSet shared = shared_targets(in, disassembly, relevant_functions, all_functions);
  std::unordered_set<uint64_t> analysed_addrs;
  for (const auto& f : disassembly.functions) analysed_addrs.insert(f.symbol->addr);
  const size_t total = disassembly.functions.size();

  auto model = std::make_shared<CustomElfData>();
  std::vector<JumpTarget> placeholder_kinds;  // in the order first recorded
  std::map<JumpTarget, std::set<uint64_t>> placeholder_targets;
  PELLAM_LOG_INFO(log, "using block splitting");

  // Functions are independent until they are merged into the model, so they are cut and
  // drawn on the worker pool; merging in disassembly order keeps the model the same.
  std::vector<size_t> indices(total);
  for (size_t i = 0; i < total; ++i) indices[i] = i;
  struct Done {
    FunctionGraphs graphs;
    int removed = 0;
  };
  support::ProgressBar bar("block splitting", total, in.options.show_progress);
  auto work = [&](const size_t& i) -> Done {
    bar.advance();
    ElfDisassembler::Function& f = disassembly.functions[i];
    static const JumpTables no_tables;
    std::vector<InsnPtr> insns = f.code ? std::move(f.code->instructions) : std::vector<InsnPtr>{};
    const JumpTables& tables = f.code ? f.code->jump_tables : no_tables;
    BlockCut cut = cut_blocks(in, std::move(insns), tables, *f.symbol, relevant_functions, all_functions, &shared);
    Done d{build_function_graphs(in, f.symbol, cut.blocks, tables, relevant_functions, all_functions),
           cut.removed_alignment_blocks};
    f.code.reset();  // the disassembly is the build's biggest structure; drop it as we go
    return d;
  };
  const size_t workers = total < 64 ? 1 : support::default_worker_count();
  std::vector<Done> done = support::parallel_map(indices, workers, work);
  bar.finish();

  int removed_alignment = 0;
  for (size_t i = 0; i < total; ++i) {
    if (i > 0 && i % 500 == 0) PELLAM_LOG_INFO(log, "pass: {}/{} symbols", i, total);
    Done& d = done[i];
    removed_alignment += d.removed;
    std::set<std::string>& row = model->call_graph[d.graphs.record->symbol->name_id];
    for (auto& name : d.graphs.callee_names) row.insert(std::move(name));
    for (const auto& [kind, addr] : d.graphs.placeholder_targets) {
      if (!placeholder_targets.count(kind)) placeholder_kinds.push_back(kind);
      placeholder_targets[kind].insert(addr);
    }
    if (!d.graphs.record->blocks.empty()) model->functions.push_back(std::move(d.graphs.record));
  }
  if (removed_alignment != 0) PELLAM_LOG_INFO(log, "removed alignment blocks: {}", removed_alignment);
  done.clear();
  disassembly = {};

  PELLAM_LOG_INFO(log, "adding placeholder symbols for jump targets where no corresponding elf symbol is found");
  const bool is_rust = utility::is_rust_elf(*in.elf, in.elf_debug.get());
  for (JumpTarget kind : placeholder_kinds)
    for (uint64_t addr : placeholder_targets[kind]) model->functions.push_back(placeholder_function(addr, is_rust));

  PELLAM_LOG_INFO(log, "adding variables");
  for (const auto& [addr, sym] : variables) model->variables.push_back(std::make_shared<CustomElfSymbolData>(sym));

  PELLAM_LOG_INFO(log, "adding statistics");
  int64_t relevant_count = 0;
  for (const auto& [addr, sym] : relevant_functions)
    if (!is_placeholder_name(sym->name) && (in.scope.empty() || analysed_addrs.count(addr))) ++relevant_count;
  int64_t processed = 0;
  for (const auto& f : model->functions)
    if (!is_placeholder_name(f->symbol->name)) ++processed;
  model->statistics = CustomElfDataStatistics(in.elffile_info->function_count, in.elffile_info->variable_count,
                                              relevant_count, static_cast<int64_t>(variables.size()), processed,
                                              static_cast<int64_t>(model->variables.size()));
  PELLAM_LOG_INFO(log, "done building custom elf data for {}", in.elf_file_path);
  return model;
}

}  // namespace pellam::vorrel::capstone
