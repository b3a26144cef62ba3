#include "pellam/service/vorrel/vorrel/output/rows.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <unordered_map>

#include "pellam/service/vorrel/ambrel/ambrel.h"
#include "pellam/service/vorrel/moskin/moskin.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"

namespace pellam::vorrel {

const std::vector<std::string> SEGMENTS_HEADER = {"r.from_addr", "r.to_addr",     "s1.name",       "s2.name",
                                                  "r.asm",       "r.addrs",       "s1.long_name",  "s2.long_name",
                                                  "r.src_location", "r.loop_flags"};
const std::vector<std::string> BLOCKS_HEADER = {"s1.name", "s1.long_name", "r.from_addr",   "r.to_addr",
                                                "r.asm",   "db.block_ids", "r.src_location"};

// ---------------------------------------------------------------- DWARF inputs

DwarfInputs load_dwarf_line_data(const std::string& elf_path) {
  auto entries = std::make_shared<std::vector<ambrel::LineEntry>>();
  auto functions = std::make_shared<std::vector<ambrel::FunctionInfo>>();
  auto entry_map = std::make_shared<FunctionEntryMap>();
  if (ambrel::DWARFReader::has_dwarf_info(elf_path)) {
    ambrel::DWARFReader reader(elf_path);
    *entries = reader.get_line_entries();
    *functions = reader.get_functions();
  }
  for (size_t i = 0; i < entries->size(); ++i) {
    uint64_t a = (*entries)[i].address;
    for (size_t j = 0; j < functions->size(); ++j) {
      if ((*functions)[j].beg <= a && a < (*functions)[j].end) {
        (*entry_map)[j].push_back(i);
        break;
      }
    }
  }
  PELLAM_LOG_INFO(logger(), "dwarf line entries: {}", entries->size());
  PELLAM_LOG_INFO(logger(), "dwarf functions: {}", functions->size());
  return DwarfInputs{entries, functions, entry_map, nullptr};
}

std::vector<AddressSpan> dwarf_scope_ranges(const CustomElfData& elf_data) {
  std::vector<AddressSpan> out;
  for (const auto& f : elf_data.get_functions()) {
    if (!f) continue;
    uint64_t lo = std::numeric_limits<uint64_t>::max(), hi = 0;
    bool any = false;
    for (const auto& [addr, block] : f->blocks) {
      if (!block) continue;
      for (const auto& insn : block->instructions) {
        if (!insn) continue;
        uint64_t a = utility::normalize_addr(insn->address);
        if (a == 0) continue;
        uint64_t size = insn->size > 0 ? insn->size : 1;
        lo = std::min(lo, a);
        hi = std::max(hi, a + size);
        any = true;
      }
    }
    if (any) out.emplace_back(lo, hi);
  }
  return out;
}

std::shared_ptr<moskin::DWARFResolver> make_dwarf_resolver(const std::string& elf_path, Architecture arch,
                                                           const std::vector<AddressSpan>& scope_ranges,
                                                           const std::map<size_t, uint64_t>& section_bases) {
  moskin::ResolverOptions options;
  options.prefix_local = false;
  options.skip_optimization_variants = false;
  options.scope_ranges = scope_ranges;
  for (const auto& [index, base] : section_bases) options.section_bases.by_index[index] = base;
  return std::make_shared<moskin::DWARFResolver>(elf_path, std::string(architecture_value(arch)), options);
}

// ---------------------------------------------------------------- source locations

std::vector<DWARFAddressSourceInfo> get_dwarf_source_info_for_addresses(const std::vector<uint64_t>& addresses,
                                                                        const DwarfInputs& dwarf) {
  std::vector<DWARFAddressSourceInfo> out;
  bool have_entries = dwarf.line_entries && !dwarf.line_entries->empty();
  if (addresses.empty() || (!have_entries && !dwarf.resolver)) return out;
  for (uint64_t address : addresses) {
    std::optional<moskin::SourceLocation> loc;
    if (dwarf.resolver) loc = dwarf.resolver->resolve(address);
    const ambrel::LineEntry* entry = nullptr;
    if (have_entries) entry = ambrel::find_line_entry(address, *dwarf.line_entries, dwarf.functions.get(),
                                                      dwarf.function_entry_map.get());
    if (loc) {
      out.emplace_back(address, loc->row_address, static_cast<int64_t>(loc->line),
                       static_cast<int64_t>(loc->column), loc->file);
    } else if (entry) {
      out.emplace_back(address, entry->address, static_cast<int64_t>(entry->line_number),
                       static_cast<int64_t>(entry->column_number), entry->filename);
    }
  }
  return out;
}

std::string calc_min_max_coordinates_from_source_info(const std::vector<DWARFAddressSourceInfo>& dwarf_source_info) {
  std::vector<std::string> order;
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> range;
  for (const auto& r : dwarf_source_info) {
    auto it = range.find(r.source);
    if (it == range.end()) {
      order.push_back(r.source);
      range.emplace(r.source, std::make_pair(r.line, r.line));
    } else {
      it->second.first = std::min(it->second.first, r.line);
      it->second.second = std::max(it->second.second, r.line);
    }
  }
  std::string out;
  for (const auto& s : order) {
    const auto& [lo, hi] = range.at(s);
    out += s + ":" + std::to_string(lo) + ":" + std::to_string(hi) + ";";
  }
  return out;
}

std::map<std::string, std::string> generate_dwarf_source_info(const CustomElfData& elf_data,
                                                              const DwarfInputs& dwarf) {
  PELLAM_LOG_INFO(logger(), "generating symbol to source dwarf info");
  std::map<std::string, std::string> out;
  for (const auto& f : elf_data.get_functions()) {
    if (!f || !f->symbol) continue;
    std::set<uint64_t> addrs;
    for (const auto& [addr, block] : f->blocks)
      if (block)
        for (const auto& insn : block->instructions)
          if (insn) addrs.insert(insn->address);
    std::vector<uint64_t> sorted(addrs.begin(), addrs.end());
    out[f->symbol->name_id] = calc_min_max_coordinates_from_source_info(
        get_dwarf_source_info_for_addresses(sorted, dwarf));
  }
  PELLAM_LOG_INFO(logger(), "done generating symbol to source dwarf info");
  return out;
}

DwarfInputs dwarf_inputs_of(const FunctionInfo& fi) {
  return DwarfInputs{fi.dwarf_line_entries, fi.dwarf_functions,
                     std::static_pointer_cast<const FunctionEntryMap>(fi.dwarf_function_entry_map), fi.moskin};
}

// ---------------------------------------------------------------- work items

FunctionIndex relevant_functions_of(const CustomElfData& elf_data) {
  FunctionIndex out;
  for (const auto& f : elf_data.get_functions())
    if (f && f->symbol) out.insert_or_assign(f->symbol->addr, f);
  return out;
}

BlockPtr successor_block(const CustomElfSymbolData& elf_function, uint64_t address,
                         const FunctionIndex& relevant_functions, CustomElfData& elf_data) {
  if (const BlockPtr* own = elf_function.blocks.find(address)) return *own;
  if (const SymbolDataPtr* other = relevant_functions.find(address)) {
    if (*other)
      if (const BlockPtr* b = (*other)->blocks.find(address)) return *b;
  }
  return elf_data.get_block(address);
}

void build_function_info(CustomElfData& elf_data, Architecture architecture, bool filter_functions,
                         const DwarfInputs& dwarf,
                         const std::function<void(FunctionInfo&&, Architecture)>& emit,
                         const ExternalName& external_name) {
  FunctionIndex relevant = relevant_functions_of(elf_data);
  for (const auto& [start, function] : relevant) {
    FunctionInfo fi;
    fi.elf_function = function;
    // Called-address sets are ordered, so the highest address decides when a block calls several.
    for (const auto& [block_addr, targets] : function->call_graph)
      for (uint64_t target : targets) {
        const SymbolDataPtr* callee = relevant.find(target);
        fi.call_graph_map.insert_or_assign(block_addr, callee ? *callee : nullptr);
        // The model holds a placeholder record at such a target; the name is the symbol's.
        const std::string* name = external_name ? external_name(target) : nullptr;
        if (name)
          fi.external_callees.insert_or_assign(block_addr, *name);
        else
          fi.external_callees.erase(block_addr);
      }
    for (const auto& node : function->control_flow_graph.nodes()) {
      BlockSet& set = fi.control_flow_graph_map[node];
      for (uint64_t s : function->control_flow_graph.successors(node))
        if (BlockPtr b = successor_block(*function, s, relevant, elf_data)) set.add(b);
    }
    fi.filter_functions = filter_functions;
    fi.dwarf_line_entries = dwarf.line_entries;
    fi.dwarf_functions = dwarf.functions;
    fi.dwarf_function_entry_map = dwarf.function_entry_map;
    fi.moskin = dwarf.resolver;
    emit(std::move(fi), architecture);
  }
}

// ---------------------------------------------------------------- segment rows

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// How many instructions the address entries stand for ("addr;n" stands for n + 1).
long long counted_instructions(const std::vector<std::string>& entries) {
  long long total = 0;
  for (const auto& e : entries) {
    size_t semi = e.find(';');
    if (semi == std::string::npos) {
      ++total;
      continue;
    }
    size_t next = e.find(';', semi + 1);
    std::string num = trim(std::string_view(e).substr(semi + 1, next == std::string::npos ? std::string::npos
                                                                                            : next - semi - 1));
    long long n = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (ec != std::errc() || p != num.data() + num.size())
      throw std::invalid_argument("invalid literal for int() with base 10: '" + num + "'");
    total += n + 1;
  }
  return total;
}

uint64_t parse_hex(const std::string& text) {
  std::string_view s = text;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    throw std::invalid_argument("invalid literal for int() with base 16: '" + text + "'");
  return v;
}

}  // namespace

void build_elf_segments_per_function(const FunctionInfo& function_info, Architecture architecture,
                                     const RowSink& emit) {
  try {
    if (!function_info.elf_function || !function_info.elf_function->symbol)
      throw std::invalid_argument("work item without a function symbol");
    const CustomElfSymbolData& function = *function_info.elf_function;
    const ELFSymbol& symbol = *function.symbol;
    DwarfInputs dwarf = dwarf_inputs_of(function_info);
    find_all_elf_function_paths(
        function_info.call_graph_map, function.local_transition_graph, architecture,
        [&](const Segment& segment, const SymbolDataPtr& callee) {
          std::string asm_text = join(segment.instructions, ASM_LINE_SEPARATOR);
          std::string addrs_text = join(segment.instructions_addrs, ASM_LINE_SEPARATOR);
          long long counted = counted_instructions(segment.instructions_addrs);
          if (counted != static_cast<long long>(segment.instructions.size()))
            throw VorrelException(VorrelError::INTERNAL_ERROR,
                                  "Segment instructions length (" + std::to_string(segment.instructions.size()) +
                                      ") differentiates from calculated instructions addresses in asm block (" +
                                      std::to_string(counted) + "). ASM addresses: \"" + addrs_text + "\"");
          uint64_t last_block = parse_hex(segment.blocks.back());
          std::string s2_name, s2_long_name;
          if (const std::string* ext = function_info.external_callees.find(last_block)) {
            // Named as the call graph names it: the undefined symbol the relocation gives.
            s2_name = s2_long_name = *ext;
          } else if (callee && callee->symbol) {
            s2_name = callee->symbol->short_name;
            s2_long_name = callee->symbol->name_id;
          } else if (function_info.call_graph_map.contains(last_block)) {
            s2_name = s2_long_name = std::string(NON_USER_CODE_IDENTIFIER);
          }
          std::string src = calc_min_max_coordinates_from_source_info(
              get_dwarf_source_info_for_addresses(segment.addresses, dwarf));
          emit(Row{segment.start_address, segment.end_address, symbol.short_name, std::move(s2_name),
                   std::move(asm_text), std::move(addrs_text), symbol.name_id, std::move(s2_long_name),
                   std::move(src), std::to_string(segment.loop_flags)});
        });
  } catch (...) {
    rethrow_wrapped("building segments per function failed: ");
  }
}

// ---------------------------------------------------------------- block rows

void build_elf_blocks_per_function(const FunctionInfo& function_info, const RowSink& emit) {
  std::vector<std::pair<uint64_t, uint64_t>> intervals;
  try {
    if (!function_info.elf_function || !function_info.elf_function->symbol)
      throw std::invalid_argument("work item without a function symbol");
    const CustomElfSymbolData& function = *function_info.elf_function;
    const ELFSymbol& symbol = *function.symbol;
    DwarfInputs dwarf = dwarf_inputs_of(function_info);
    for (const auto& [key, block] : function.blocks) {
      if (!block) continue;
      const BlockSet* successors = function_info.control_flow_graph_map.find(block->start_addr);
      if (!successors)
        throw VorrelException(VorrelError::INTERNAL_ERROR, "in symbol " + symbol.name + " block with address " +
                                                               hex_text(block->start_addr) +
                                                               " not in control flow graph");
      std::vector<std::string> ids;
      for (const auto& s : *successors)
        if (s) ids.push_back(s->within_symbol + "\t" + hex_text(utility::normalize_addr(s->start_addr)));
      std::sort(ids.begin(), ids.end());

      std::vector<uint64_t> addresses;
      std::string asm_text;
      for (const auto& insn : block->instructions) {
        if (insn_is_invalid(insn) && !(insn && insn->mnemonic == ".byte")) continue;
        addresses.push_back(insn->address);
        asm_text += insn->mnemonic + " " + insn->op_str;
        asm_text += ASM_LINE_SEPARATOR;
      }
      if (addresses.empty()) {
        PELLAM_LOG_DEBUG(logger(), "skipping block from address {} to address {} because it does not have instructions",
                        hex_text(block->start_addr), hex_text(block->end_addr));
        continue;
      }
      std::string src =
          calc_min_max_coordinates_from_source_info(get_dwarf_source_info_for_addresses(addresses, dwarf));
      intervals.emplace_back(block->start_addr, block->end_addr);
      emit(Row{symbol.name_id, symbol.demangled_name, hex_text(utility::normalize_addr(block->start_addr)),
               hex_text(utility::normalize_addr(block->end_addr)), std::move(asm_text), join(ids, "\n"),
               std::move(src)});
    }
  } catch (...) {
    rethrow_wrapped("building blocks for symbol failed: ");
  }
  check_block_overlaps(intervals);
}

}  // namespace pellam::vorrel
