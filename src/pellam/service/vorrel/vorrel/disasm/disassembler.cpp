#include "pellam/service/vorrel/vorrel/disasm/disassembler.h"

#include <capstone/capstone.h>
#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "pellam/service/vorrel/cfg/arch_thumb.h"
#include "pellam/service/vorrel/cfg/code_rules.h"
#include "pellam/service/vorrel/support/interrupt.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/mapping_symbols.h"
#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/support/progress.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/disasm/listing_names.h"
#include "pellam/service/vorrel/vorrel/disasm/thumb1_tables.h"
#include "pellam/service/vorrel/drisket/drisket.h"

namespace pellam::vorrel {
namespace {

std::string hex(uint64_t v) { return fmt::format("{:#x}", v); }

uint64_t little_endian_value(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = bytes.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

// The bytes [from, from + count) of data, cut at its end.
std::string_view slice(std::string_view data, uint64_t from, uint64_t count) {
  if (from >= data.size()) return {};
  return data.substr(static_cast<size_t>(from), static_cast<size_t>(std::min<uint64_t>(count, data.size() - from)));
}

std::unique_ptr<support::Sink> open_listing(const std::string& path) { return drisket::open_output(path); }

uint64_t effective_addr(const support::ElfSymbolEntry& s, const ElfFileInfo& info) {
  uint64_t addr = s.value;
  if (info.machine == "EM_ARM" && s.type == STT_FUNC) addr = utility::normalize_addr(addr);
  if (info.is_relocatable && s.in_section()) {
    auto it = info.section_bases.find(s.shndx);
    if (it != info.section_bases.end()) addr += it->second;
  }
  return addr;
}

FileSymbol to_file_symbol(const support::ElfSymbolEntry& s, const ElfFileInfo& info) {
  return FileSymbol{s.name, s.type, s.bind, s.value, s.size, s.shndx, effective_addr(s, info), s.in_section()};
}

using ChunkLog = support::LogRecords;

// Control goes on to the next instruction: no return, and no jump but a call.
bool falls_through(const Insn& insn, Architecture architecture) {
  const ElfInstruction::Exit exit = ElfInstruction::exit(&insn, architecture);
  return !exit.ret && !(exit.unconditional && !insn.in_group(CS_GRP_CALL));
}

// The linker's fill as the CFG path reads it; none for an architecture it does not know.
const cfg::CodeRules* fill_rules_of(Architecture architecture) {
  const std::optional<cfg::Arch> arch = cfg::arch_from_name(architecture_value(architecture));
  return arch ? &cfg::code_rules(*arch) : nullptr;
}

std::optional<ElfDisassembler::Asm> disassemble_chunk(
    uint64_t dis_beg, uint64_t dis_end, uint64_t sec_beg, std::string_view sec_data, const CsHandle* css,
    Architecture architecture, const std::map<uint64_t, std::string>* strings,
    const std::vector<ElfDisassembler::DataSequences>* data_seqs, support::Sink* asm_file, bool include_unknown,
    ChunkLog* log, const cfg::CodeRules* fill_rules = nullptr, const LoadedWord* thumb1 = nullptr);

// The loaded bytes of the file's allocated sections: the tables that Thumb-1's branches read
// lie in .rodata as well as in the code.
LoadedWord loaded_words(const ElfFileInfo& info) {
  return [&info](uint64_t addr, unsigned n) -> std::optional<uint64_t> {
    for (const auto& sec : info.elf->sections()) {
      if (!(sec.flags & SHF_ALLOC) || sec.type == SHT_NOBITS) continue;
      const uint64_t at = info.section_address(sec);
      if (addr < at || addr - at >= sec.size || sec.size - (addr - at) < n) continue;
      std::string_view data;
      try {
        data = info.elf->section_data(sec);
      } catch (const support::ElfError&) {
        return std::nullopt;
      }
      if (addr - at + n > data.size()) return std::nullopt;
      uint64_t v = 0;
      for (unsigned i = 0; i < n; ++i) v |= uint64_t(static_cast<uint8_t>(data[addr - at + i])) << (8 * i);
      return v;
    }
    return std::nullopt;
  };
}

}  // namespace

bool is_mapping_symbol_name(std::string_view name) { return support::mapping_symbol_kind(name) != 0; }

std::optional<std::pair<uint64_t, uint64_t>> mapping_symbol_section(const FileSymbol& sym, const ElfFileInfo& info) {
  if (!info.elf || sym.type != STT_NOTYPE) return std::nullopt;
  const support::ElfSection* sec = sym.in_section ? info.elf->section(sym.shndx) : nullptr;
  if (!support::marks_loaded_bytes(support::mapping_symbol_kind(sym.name), sec)) return std::nullopt;
  const uint64_t beg = info.section_address(*sec);
  return std::make_pair(beg, beg + sec->size);
}

FileSymbols read_file_symbols(const ElfFileInfo& info) {
  FileSymbols out;
  if (!info.elf) return out;
  const support::ElfReader& elf = *info.elf;
  std::vector<std::shared_ptr<const std::vector<support::ElfSymbolEntry>>> tables;
  for (const auto& sec : elf.sections())
    if ((sec.type == SHT_SYMTAB || sec.type == SHT_DYNSYM) && sec.name != ".dynsym")
      tables.push_back(elf.symbol_table(sec));
  auto named = [](const support::ElfSymbolEntry& s) { return !s.name.empty() || s.type == STT_FILE; };
  if (info.is_relocatable) {
    for (const auto& table : tables)
      for (const auto& s : *table)
        if (named(s) && s.type != STT_SECTION) out.push_back(to_file_symbol(s, info));
    return out;
  }
  // Linked file: at an address with global entries only those come out, once per entry there.
  // Every reader keeps the first or the last entry of an address, so the entries of a value
  // given again right after themselves (nothing else at their addresses in between) change
  // nothing and are left out: k names at one address cost k entries, not k * k.
  struct Group {
    std::vector<const support::ElfSymbolEntry*> global, other;
    size_t entries = 0;
    std::vector<uint64_t> addrs;  // of the chosen entries
  };
  std::unordered_map<uint64_t, Group> groups;
  auto grouped = [](const support::ElfSymbolEntry& s) { return s.value != 0 && s.type != STT_NOTYPE; };
  for (const auto& table : tables)
    for (const auto& s : *table)
      if (named(s) && grouped(s)) {
        Group& g = groups[s.value];
        (s.bind == STB_GLOBAL ? g.global : g.other).push_back(&s);
        ++g.entries;
      }
  std::unordered_map<uint64_t, const Group*> last_at;  // address -> group given there last (null: another entry)
  for (auto& [value, g] : groups) {
    if (g.entries < 2) continue;
    for (const auto* chosen : g.global.empty() ? g.other : g.global) {
      const uint64_t a = effective_addr(*chosen, info);
      if (std::find(g.addrs.begin(), g.addrs.end(), a) == g.addrs.end()) g.addrs.push_back(a);
      last_at.emplace(a, nullptr);
    }
  }
  auto stamp = [&](uint64_t addr, const Group* g) {
    if (auto it = last_at.find(addr); it != last_at.end()) it->second = g;
  };
  for (const auto& table : tables)
    for (const auto& s : *table) {
      if (!named(s)) continue;
      if (!grouped(s)) {
        out.push_back(to_file_symbol(s, info));
        stamp(out.back().addr, nullptr);
        continue;
      }
      const Group& g = groups[s.value];
      const bool repeat = !g.addrs.empty() &&
                          std::all_of(g.addrs.begin(), g.addrs.end(), [&](uint64_t a) { return last_at.at(a) == &g; });
      if (repeat) continue;
      for (const auto* chosen : g.global.empty() ? g.other : g.global) {
        out.push_back(to_file_symbol(*chosen, info));
        stamp(out.back().addr, &g);
      }
    }
  return out;
}

// ---- Disassembly result ----

const ElfDisassembler::Function* ElfDisassembler::Disassembly::find(const ELFSymbol& symbol) const {
  auto [lo, hi] = by_hash_.equal_range(symbol.hash());
  for (auto it = lo; it != hi; ++it)
    if (*functions[it->second].symbol == symbol) return &functions[it->second];
  return nullptr;
}

void ElfDisassembler::Disassembly::put(SymbolPtr symbol, std::optional<Asm> code) {
  const size_t h = symbol->hash();
  auto [lo, hi] = by_hash_.equal_range(h);
  for (auto it = lo; it != hi; ++it)
    if (*functions[it->second].symbol == *symbol) {
      functions[it->second].code = std::move(code);
      return;
    }
  by_hash_.emplace(h, functions.size());
  functions.push_back(Function{std::move(symbol), std::move(code)});
}

// ---- Listing lines ----

// The listing is UTF-8 text: a name that is not valid UTF-8 is written as every output writes
// it (\xNN), the call graph too, so both name the function alike.
std::string ElfDisassembler::header_line(uint64_t address, const std::string& name_id) {
  return fmt::format("\n{:08x} <{}>:\n", address, support::utf8_backslashreplace(name_id));
}

namespace {
// One listing line, into a buffer the caller reuses: a line per instruction costs no allocation.
// As "{:>8x}:  {} {}\n" formats it, without parsing a format per instruction.
void format_instruction_line(fmt::memory_buffer& out, uint64_t address, std::string_view mnemonic,
                             std::string_view op_str) {
  char digits[16];
  const char* end = std::to_chars(digits, digits + sizeof digits, address, 16).ptr;
  static constexpr std::string_view pad = "        ";
  const size_t width = static_cast<size_t>(end - digits);
  if (width < pad.size()) out.append(pad.substr(width));
  out.append(digits, end);
  out.append(std::string_view(":  "));
  out.append(mnemonic);
  out.push_back(' ');
  out.append(op_str);
  out.push_back('\n');
}
}  // namespace

std::string ElfDisassembler::instruction_line(uint64_t address, std::string_view mnemonic, std::string_view op_str) {
  fmt::memory_buffer line;
  format_instruction_line(line, address, mnemonic, op_str);
  return fmt::to_string(line);
}

std::string ElfDisassembler::data_word_line(uint64_t address, std::string_view op_str, std::string_view comment) {
  return fmt::format("{:>8x}:  .byte {} # {} \n", address, op_str, comment);
}

std::string ElfDisassembler::data_word_text(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (b == 0) continue;
    if (!out.empty()) out += ", ";
    out += fmt::format("0x{:02x}", b);
  }
  return out;
}

// ---- Decoder ----

std::unique_ptr<CsHandle> ElfDisassembler::make_decoder(const ElfFileInfo& info, std::shared_ptr<InsnBlocks> blocks) {
  if (!info.cs_arch || !info.cs_mode) throw std::runtime_error("no capstone architecture for this file");
  const bool cortexm = info.architecture && *info.architecture == Architecture::ARM_CORTEXM;
  return std::make_unique<CsHandle>(*info.cs_arch, *info.cs_mode, cortexm, true, std::move(blocks), info.armv81m);
}

// ---- Chunks ----

std::optional<ElfDisassembler::Asm> ElfDisassembler::disassemble_chunk(uint64_t dis_beg, uint64_t dis_end,
                                                                       uint64_t sec_beg, std::string_view sec_data,
                                                                       const CsHandle* css, Architecture architecture,
                                                                       const std::map<uint64_t, std::string>* strings,
                                                                       const std::vector<DataSequences>* data_seqs,
                                                                       support::Sink* asm_file, bool include_unknown) {
  ChunkLog log(logger(), false);
  return vorrel::disassemble_chunk(dis_beg, dis_end, sec_beg, sec_data, css, architecture, strings, data_seqs, asm_file,
                                   include_unknown, &log);
}

namespace {

std::optional<ElfDisassembler::Asm> disassemble_chunk(uint64_t dis_beg, uint64_t dis_end, uint64_t sec_beg,
                                                      std::string_view sec_data, const CsHandle* css,
                                                      Architecture architecture,
                                                      const std::map<uint64_t, std::string>* strings,
                                                      const std::vector<ElfDisassembler::DataSequences>* data_seqs,
                                                      support::Sink* asm_file, bool include_unknown, ChunkLog* log,
                                                      const cfg::CodeRules* fill_rules, const LoadedWord* thumb1) {
  using DataSequences = ElfDisassembler::DataSequences;
  using Asm = ElfDisassembler::Asm;
  static const std::map<uint64_t, std::string> no_strings;
  static const std::vector<DataSequences> no_seqs;
  if (strings == nullptr) strings = &no_strings;
  if (data_seqs == nullptr) data_seqs = &no_seqs;
  if (dis_beg >= dis_end || sec_data.empty() || dis_beg < sec_beg || css == nullptr) {
    PELLAM_LOG_WARNING(log, "Incorrect arguments provided; disassembly interrupted.");
    return std::nullopt;
  }

  std::vector<DataSequences> seqs;
  for (const auto& ds : *data_seqs)
    if (ds.beg >= dis_beg && ds.beg < dis_end) seqs.push_back(ds);
  std::stable_sort(seqs.begin(), seqs.end(), [](const auto& a, const auto& b) { return a.beg < b.beg; });
  for (const auto& ds : seqs) PELLAM_LOG_INFO(log, "   data seq | beg: {} end: {}", hex(ds.beg), hex(ds.end));

  Asm result;
  fmt::memory_buffer line;
  std::string listing_scratch;  // objdump's text of an instruction, where capstone's differs
  // A run that ends in a call of a Thumb-1 switch helper: the data behind it is the table.
  struct CaseCall {
    uint64_t at, next;
    cfg::thumb::CaseHelper helper;
  };
  std::optional<CaseCall> case_call;
  auto thumb1_case_call = [&](const Insn& bl) -> std::optional<CaseCall> {
    if (bl.operands.size() != 1 || bl.operands[0].type != CS_OP_IMM) return std::nullopt;
    const uint64_t target = uint64_t(bl.operands[0].imm) & 0xfffffffe;
    if (target < sec_beg || target >= sec_beg + sec_data.size()) return std::nullopt;
    const cfg::thumb::CaseHelper h =
        cfg::thumb::case_helper(sec_data.substr(target - sec_beg, cfg::thumb::kCaseHelperBytes));
    if (!h.esize) return std::nullopt;
    return CaseCall{bl.address, bl.address + bl.size, h};
  };
  // Its targets, from the table's words in [base, end): each counted from the table's start,
  // in halfwords, or in bytes for word entries.
  auto case_targets = [&](const CaseCall& c, uint64_t end) {
    const unsigned esize = c.helper.esize;
    const uint64_t base = cfg::thumb::case_table(c.helper, c.next);
    std::vector<uint64_t> out;
    for (uint64_t at = base; at + esize <= end && at + esize <= sec_beg + sec_data.size(); at += esize) {
      const uint64_t target =
          cfg::thumb::case_target(c.helper, base, little_endian_value(slice(sec_data, at - sec_beg, esize)));
      // The byte that pads a table of bytes to a halfword leads into the table: no case.
      if (target < c.next || target >= end) out.push_back(target);
    }
    return out;
  };
  // Decodes [beg, end), data following when `before_data`; returns the address of the last
  // table branch ("mov pc, ...").
  auto disasm = [&](uint64_t beg, uint64_t end, bool before_data) -> std::optional<uint64_t> {
    std::optional<uint64_t> owner;
    bool check_alignment = false;
    // The one instruction that stands between a table branch and the data behind the run,
    // where its inline table would be: a branch followed by more code reads its table
    // elsewhere (Armv6-M's switches, a computed goto), and draws no warning.
    struct Misplaced {
      uint64_t owner, address;
      std::string mnemonic, op_str;
    };
    std::optional<Misplaced> misplaced;
    case_call.reset();
    // The instruction kept last in this run; control comes to the run's first one.
    const Insn* before = nullptr;
    std::string_view code = beg < end ? slice(sec_data, beg - sec_beg, end - beg) : std::string_view();
    css->disasm(code, beg, [&](InsnPtr insn) {
      // The linker's fill that no instruction falls into is no code of the function, as on the
      // CFG path: newlib's strcmp counts the code in front of its entry in its symbol's size,
      // which so takes in the fill behind it. A nop stays, as assemblers write it too (TriCore's
      // zero halfword is one).
      if (fill_rules && before && fill_rules->linker_fill(insn->bytes) && !falls_through(*before, architecture) &&
          !ElfInstruction::is_nop(*insn, architecture))
        return true;
      if (asm_file) {
        line.clear();
        const ListingText text = listing_text(*insn, listing_scratch);
        format_instruction_line(line, insn->address, text.mnemonic, text.op_str);
        asm_file->write(std::string_view(line.data(), line.size()));
      }
      // Only no-ops (alignment) stand between a table branch and its inline table: code after
      // it says the branch reads no table here (clang's computed goto, "mov pc, rX" after each
      // label), so it owns none.
      if (misplaced && !ElfInstruction::is_nop(*insn, architecture)) misplaced.reset();
      if (check_alignment && !ElfInstruction::is_nop(*insn, architecture)) {
        misplaced = Misplaced{*owner, insn->address, std::string(insn->mnemonic), std::string(insn->op_str)};
        owner.reset();
        check_alignment = false;
      }
      case_call.reset();
      if (ElfInstruction::is_invalid(insn) && !include_unknown) return true;
      if (architecture == Architecture::ARM_CORTEXM && insn->mnemonic == "bl") case_call = thumb1_case_call(*insn);
      // Thumb-1's switches and computed gotos: the table lies in .rodata, or inline behind an
      // add pc, and the code before the branch says where and how long.
      bool thumb1_table = false;
      if (thumb1 && (insn->mnemonic == "mov" || insn->mnemonic == "add") &&
          ElfInstruction::writes_register(insn.get(), "pc")) {
        std::vector<uint64_t> targets = thumb1_table_targets(result.instructions, *insn, dis_beg, dis_end, *thumb1);
        thumb1_table = !targets.empty();
        if (thumb1_table) result.jump_tables[insn->address] = std::move(targets);
      }
      if (architecture == Architecture::ARM_CORTEXM && insn->mnemonic == "mov" && !thumb1_table) {
        if (ElfInstruction::writes_register(insn.get(), "pc")) {
          if (owner)
            PELLAM_LOG_WARNING(log, "Address has already been associated as jump table callee: {}. Overwriting.",
                               hex(*owner));
          owner = insn->address;
          check_alignment = true;
        }
      }
      before = insn.get();
      result.instructions.push_back(std::move(insn));
      return true;
    });
    if (misplaced && before_data)
      PELLAM_LOG_WARNING(
          log, "No alignment instruction found after jump table callee at address: {}. Found instruction: {}: {} {}",
          hex(misplaced->owner), hex(misplaced->address), misplaced->mnemonic, misplaced->op_str);
    return owner;
  };

  if (seqs.empty()) {
    PELLAM_LOG_DEBUG(log, "asm: {} - {}", hex(dis_beg), hex(dis_end));
    disasm(dis_beg, dis_end, false);
    return result;
  }

  uint64_t pos = dis_beg;
  for (const auto& ds : seqs) {
    std::optional<uint64_t> owner;
    if (pos < ds.beg) {
      PELLAM_LOG_DEBUG(log, "asm: {} - {}", hex(pos), hex(ds.beg));
      owner = disasm(pos, ds.beg, true);
    }
    PELLAM_LOG_DEBUG(log, "dsq: {} - {}", hex(ds.beg), hex(ds.end));
    if (case_call && pos < ds.beg && case_call->next == ds.beg)
      result.jump_tables[case_call->at] = case_targets(*case_call, ds.end);
    case_call.reset();
    // Words stop where the section's bytes do: a range taken from a symbol size may claim
    // gigabytes that the file does not hold.
    const uint64_t words_end = std::min<uint64_t>(ds.end, std::max<uint64_t>(ds.beg, sec_beg + sec_data.size()));
    for (uint64_t word = ds.beg; word < words_end; word += DATA_SEQ_INSN_SIZE) {
      const uint64_t want = std::min<uint64_t>(DATA_SEQ_INSN_SIZE, ds.end - word);
      std::string_view bytes = slice(sec_data, word - sec_beg, want);
      const uint64_t value = little_endian_value(bytes);
      // An owner at address 0 is no owner, as a table branch cannot sit there.
      if (owner && *owner != 0) result.jump_tables[*owner].push_back(utility::normalize_addr(value));
      auto insn = css->data_word(word, static_cast<uint16_t>(want), ElfDisassembler::data_word_text(bytes));
      if (asm_file) {
        auto it = strings->find(value);
        asm_file->write(ElfDisassembler::data_word_line(word, insn->op_str,
                                                        it == strings->end() ? std::string_view() : it->second));
      }
      result.instructions.push_back(std::move(insn));
    }
    pos = ds.end;
  }
  if (pos != dis_end) {
    PELLAM_LOG_DEBUG(log, "asm: {} - {}", hex(pos), hex(dis_end));
    disasm(pos, dis_end, false);
  }
  return result;
}

}  // namespace

// ---- Data ranges from mapping symbols ----

std::vector<ElfDisassembler::DataSequences> ElfDisassembler::marked_data_sequences(const ElfFileInfo& info,
                                                                                   const SymbolMap& relevant,
                                                                                   const FileSymbols* file_symbols) {
  std::vector<DataSequences> out;
  if (!info.architecture || *info.architecture != Architecture::ARM_CORTEXM) return out;
  PELLAM_LOG_INFO(logger(), "searching for data sequence markers (e.g. $d/$t symbols)");
  FileSymbols read;
  if (file_symbols == nullptr) {
    read = read_file_symbols(info);
    file_symbols = &read;
  }
  const std::string_view data_marker = arm_marker_value(ArmMarkers::DATA);
  const std::string_view code_marker = arm_marker_value(ArmMarkers::ARM_THUMB_CODE);
  std::map<uint64_t, bool> markers;  // address -> data marker
  for (const auto& s : *file_symbols) {
    if (s.type != STT_NOTYPE || !mapping_symbol_section(s, info)) continue;
    if (std::string_view(s.name).starts_with(data_marker))
      markers[s.addr] = true;
    else if (std::string_view(s.name).starts_with(code_marker))
      markers[s.addr] = false;
  }
  if (markers.empty() || relevant.empty()) return out;

  std::vector<std::pair<uint64_t, uint64_t>> funcs;  // (start, size), sorted by start
  for (const auto& [addr, sym] : relevant) funcs.emplace_back(addr, sym->size);
  std::stable_sort(funcs.begin(), funcs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto find_sym = [&](uint64_t addr) -> std::optional<std::pair<uint64_t, uint64_t>> {
    auto it = std::upper_bound(funcs.begin(), funcs.end(), addr, [](uint64_t a, const auto& f) { return a < f.first; });
    if (it == funcs.begin()) return std::nullopt;
    --it;
    if (it->first <= addr && addr < it->first + it->second) return *it;
    return std::nullopt;
  };

  DataSequenceBegin open;  // valid while is_open
  bool is_open = false;
  for (const auto& [addr, is_data] : markers) {
    auto parent = find_sym(addr);
    if (!parent) continue;
    if (is_data) {
      if (!is_open) {
        open = DataSequenceBegin{addr, parent->first, parent->second};
        is_open = true;
      } else if (open.parent_addr != parent->first) {
        out.push_back({open.addr, open.parent_addr + open.parent_size, true});
        open = DataSequenceBegin{addr, parent->first, parent->second};
      }
    } else if (is_open) {
      const uint64_t fend = open.parent_addr + open.parent_size;
      const uint64_t end = (open.parent_addr <= addr && addr < fend) ? addr : fend;
      out.push_back({open.addr, end, true});
      is_open = false;
    }
  }
  if (is_open) out.push_back({open.addr, open.parent_addr + open.parent_size, true});
  return out;
}

// ---- Literal pools ----

std::vector<ElfDisassembler::DataSequences> ElfDisassembler::detect_data_sequences(const ElfFileInfo& info,
                                                                                   const CsHandle& css,
                                                                                   const SymbolMap& relevant,
                                                                                   const FileSymbols* file_symbols) {
  constexpr uint64_t WORD = 4;
  std::vector<DataSequences> out;
  if (!info.architecture || *info.architecture != Architecture::ARM_CORTEXM) return out;
  PELLAM_LOG_INFO(logger(), "attempting to detect data sequences (literal pools) through disassembly analysis");

  support::InsertionOrderedMap<uint64_t, uint64_t> functions;  // start -> size
  if (!relevant.empty()) {
    for (const auto& [addr, sym] : relevant) functions[addr] = sym->size;
  } else {
    FileSymbols read;
    if (file_symbols == nullptr) {
      read = read_file_symbols(info);
      file_symbols = &read;
    }
    for (const auto& s : *file_symbols) {
      // Mapping symbols mark places inside functions, not functions: a "$d" would hide
      // the pool word it marks, a zero-size "$t" would empty the function it starts.
      if (is_mapping_symbol_name(s.name)) continue;
      uint64_t* size = functions.find(s.addr);
      if (size == nullptr)
        functions[s.addr] = s.size;
      else if (s.size != 0)
        *size = s.size;
    }
  }

  std::unordered_map<uint64_t, uint64_t> literal_refs;  // load address -> literal address
  for (const auto& [start, size] : functions) {
    const ExecSection* sec = nullptr;
    for (const auto& s : info.exec_sections)
      if (s.start <= start && start <= s.end) {
        sec = &s;
        break;
      }
    if (sec == nullptr) continue;
    std::string_view code = slice(sec->data, start - sec->start, size);
    css.disasm(code, start, [&](InsnPtr insn) {
      if (ElfInstruction::is_invalid(insn)) return true;
      auto access = ElfInstruction::parse_memory_access(*insn, InsnType::LOAD, false);
      if (!access || access->base != "pc") return true;
      const uint64_t literal = (insn->address & ~uint64_t{3}) + WORD + static_cast<uint64_t>(access->disp);
      if (functions.contains(literal)) return true;
      literal_refs.emplace(insn->address, literal);
      return true;
    });
  }

  // A pool word that decoded as a pc-relative load is data, not a load.
  std::vector<uint64_t> decoded_pool_words;
  for (const auto& [load, literal] : literal_refs)
    if (literal_refs.count(literal)) decoded_pool_words.push_back(literal);
  for (uint64_t a : decoded_pool_words) literal_refs.erase(a);

  std::vector<uint64_t> literals;
  literals.reserve(literal_refs.size());
  for (const auto& [load, literal] : literal_refs) literals.push_back(literal);
  if (literals.empty()) return out;
  std::sort(literals.begin(), literals.end());
  uint64_t beg = literals.front(), end = beg + WORD;
  for (size_t i = 1; i < literals.size(); ++i) {
    const uint64_t x = literals[i];
    if (x <= end) {
      end = std::max(end, x + WORD);
    } else {
      out.push_back({beg, end, false});
      beg = x;
      end = x + WORD;
    }
  }
  out.push_back({beg, end, false});
  return out;
}

// ---- Comparison ----

void ElfDisassembler::compare_data_sequences(const std::vector<DataSequences>& marked,
                                             const std::vector<DataSequences>& detected) {
  auto to_str = [](const DataSequences& ds) { return fmt::format("[{:#x} - {:#x}]", ds.beg, ds.end); };
  auto overlap = [](const DataSequences& a, const DataSequences& b) { return !(a.end <= b.beg || b.end <= a.beg); };
  auto match = [](const DataSequences& a, const DataSequences& b) { return a.beg == b.beg && a.end == b.end; };
  std::vector<DataSequences> matching, overlapping, only_marked, only_detected;
  for (const auto& m : marked) {
    if (std::none_of(detected.begin(), detected.end(), [&](const auto& d) { return overlap(m, d); }))
      only_marked.push_back(m);
    else if (std::any_of(detected.begin(), detected.end(), [&](const auto& d) { return match(m, d); }))
      matching.push_back(m);
    else
      overlapping.push_back(m);
  }
  for (const auto& d : detected)
    if (std::none_of(marked.begin(), marked.end(), [&](const auto& m) { return overlap(m, d); }))
      only_detected.push_back(d);
  auto log = logger();
  auto group = [&](const char* title, const std::vector<DataSequences>& list) {
    if (list.empty()) return;
    PELLAM_LOG_DEBUG(log, title);
    for (const auto& ds : list) PELLAM_LOG_DEBUG(log, "- {}", to_str(ds));
  };
  group("Matching data sequences:", matching);
  group("Overlapping data sequences:", overlapping);
  group("Only in marked data sequences:", only_marked);
  group("Only in detected data sequences:", only_detected);
}

// ---- Functions ----

namespace {

// One function's disassembly as a worker leaves it: its listing text and its log records
// wait for the merge, which takes them in worklist order.
struct Piece {
  Piece(uint64_t a, SymbolPtr s, const std::shared_ptr<spdlog::logger>& log)
      : log(log, true), addr(a), symbol(std::move(s)) {}
  std::optional<ElfDisassembler::Asm> code;
  support::StringSink listing;
  ChunkLog log;
  bool placed = true;  // false: in no executable section, so not in the result
  bool done = false;   // decoded (or failed); guarded by the pass's mutex
  std::exception_ptr failure;
  uint64_t addr = 0;
  SymbolPtr symbol;
};

// The steps of ElfDisassembler::disassemble. Functions are decoded on the worker pool and
// merged in worklist order as soon as each and all before it are decoded; the workers stay
// at most a window of functions ahead of the merge, which bounds the listing text and log
// records held at once. A merge may add call targets to the worklist, which the workers
// then take up in the order a serial walk would. The calling thread only merges, so every
// core decodes, and no worker waits for a slow function of another.
class DisassemblyPass {
 public:
  using Asm = ElfDisassembler::Asm;
  using DataSequences = ElfDisassembler::DataSequences;

  DisassemblyPass(const ElfFileInfo& info, const SymbolMap& relevant, bool include_unknown,
                  const ElfDisassembler::ExpandScope& expand_scope)
      : info_(info),
        relevant_(relevant),
        include_unknown_(include_unknown),
        expand_scope_(expand_scope),
        architecture_(info.architecture.value_or(Architecture::X86)) {
    decoders_.push_back(ElfDisassembler::make_decoder(info_, blocks_));
  }

  void open_listing(const std::string& out_asm_file) {
    if (out_asm_file.empty()) return;
    listing_ = vorrel::open_listing(out_asm_file);
    strings_ = info_.extract_strings();
  }

  // Sorted once, so that each function takes its ranges by a binary search instead of a
  // pass over all of them (the stable order keeps equal starts as the chunk would).
  void find_data_ranges(const FileSymbols* file_symbols) {
    FileSymbols read;
    if (file_symbols == nullptr && architecture_ == Architecture::ARM_CORTEXM) {
      read = read_file_symbols(info_);
      file_symbols = &read;
    }
    data_seqs_ = ElfDisassembler::marked_data_sequences(info_, relevant_, file_symbols);
    if (data_seqs_.empty())
      data_seqs_ = ElfDisassembler::detect_data_sequences(info_, *decoders_[0], relevant_, file_symbols);
    std::stable_sort(data_seqs_.begin(), data_seqs_.end(), [](const auto& a, const auto& b) { return a.beg < b.beg; });
    // The decoded code needs the room more than the kept tables; a later reader reads again.
    if (info_.elf) info_.elf->forget_symbol_tables();
  }

  void plan_worklist(const SymbolMap& walk) {
    for (const auto& [addr, sym] : walk) {
      pieces_.emplace_back(addr, sym, log_);
      in_scope_.insert(addr);
    }
    if (expand_scope_) expandable_ = in_scope_;
  }

  void decode_worklist(bool show_progress) {
    const size_t workers = pieces_.size() < 64 ? 1 : support::default_worker_count(0);
    support::ProgressBar bar("disassembly", pieces_.size(), show_progress);
    if (workers == 1) {
      for (size_t i = 0; i < pieces_.size(); ++i) {
        decode(*decoders_[0], pieces_[i]);
        merge(pieces_[i]);
        finish_merge(pieces_[i], bar);
      }
      bar.finish();
      return;
    }
    while (decoders_.size() < workers) decoders_.push_back(ElfDisassembler::make_decoder(info_, blocks_));
    window_ = workers * 64;
    claim_batch_ = workers * 16;
    support::WorkerPool pool(workers);
    std::vector<std::future<void>> running;
    try {
      for (const auto& decoder : decoders_)
        running.push_back(pool.submit([this, d = decoder.get()] { decode_claimed(*d); }));
      for (size_t i = 0;; ++i) {
        Piece* piece = next_decoded(i);
        if (piece == nullptr) break;
        if (piece->failure) std::rethrow_exception(piece->failure);
        merge(*piece);
        finish_merge(*piece, bar);
      }
    } catch (...) {
      // The workers use the pieces: they end before an exception leaves.
      stop_workers();
      for (auto& r : running) r.wait();
      throw;
    }
    stop_workers();
    for (auto& r : running) r.get();
    bar.finish();
  }

  size_t instruction_count() const {
    size_t total = 0;
    for (const auto& f : result_.functions)
      if (f.code) total += f.code->instructions.size();
    return total;
  }
  const ElfDisassembler::Disassembly& result() const { return result_; }
  size_t functions_in_scope() const { return in_scope_.size(); }

  ElfDisassembler::Disassembly finish() {
    if (listing_) listing_->close();
    return std::move(result_);
  }

 private:
  // On a worker: decodes the next piece it may take, until the pass stops.
  void decode_claimed(const CsHandle& decoder) {
    for (;;) {
      Piece* piece = nullptr;
      {
        std::unique_lock lock(mu_);
        claimable_.wait(lock, [&] { return stopping_ || (claimed_ < pieces_.size() && claimed_ < merged_ + window_); });
        if (stopping_) return;
        piece = &pieces_[claimed_++];
      }
      try {
        decode(decoder, *piece);
      } catch (...) {
        piece->failure = std::current_exception();
      }
      std::lock_guard lock(mu_);
      piece->done = true;
      if (piece == &pieces_[merged_]) decoded_.notify_one();
    }
  }

  // On the calling thread: piece i once it is decoded; null once every piece is merged.
  // Once a stop is asked for, the pool drops the workers' jobs that have not started and
  // nobody may decode piece i: the wait polls for the stop, which throws.
  Piece* next_decoded(size_t i) {
    std::unique_lock lock(mu_);
    if (i >= pieces_.size()) return nullptr;  // the merges added nothing further
    while (!decoded_.wait_for(lock, std::chrono::milliseconds(20), [&] { return pieces_[i].done; })) {
      lock.unlock();
      support::check_interrupt();
      lock.lock();
    }
    return &pieces_[i];
  }

  // After a piece's merge: its memory goes, the workers may move one function further, and
  // the bar counts it among the worklist as it now stands.
  void finish_merge(Piece& piece, support::ProgressBar& bar) {
    piece.listing.data = std::string();
    size_t total = 0;
    {
      std::lock_guard lock(mu_);
      ++merged_;
      total = pieces_.size();
      // Only workers held back by the window can go on, and they are woken once a batch of
      // pieces may be taken: woken for each merge, each took one piece and waited again (a
      // wake-up per function where the merge is slower than the decoding).
      if (claimed_ < total && claimed_ + claim_batch_ == merged_ + window_) claimable_.notify_all();
    }
    bar.set_total(total);
    bar.advance();
  }

  void stop_workers() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    claimable_.notify_all();
  }

  // On a worker: the piece's function into it.
  void decode(const CsHandle& decoder, Piece& piece) const {
    // The records name the function a serial walk logged them from.
    auto here = [](int line) { return spdlog::source_loc{__FILE__, line, "disassemble"}; };
    const uint64_t addr = piece.addr;
    const ELFSymbol& sym = *piece.symbol;
    ChunkLog* plog = &piece.log;
    if (listing_) piece.listing.write(ElfDisassembler::header_line(addr, sym.name_id));
    const ExecSection* sec = nullptr;
    for (const auto& s : info_.exec_sections)
      if (s.start <= addr && addr < s.end) {
        sec = &s;
        break;
      }
    if (sec == nullptr) {
      plog->log(here(__LINE__), spdlog::level::info, "no executable section found for symbol {}",
                support::log_quote(sym.name_id));
      piece.placed = false;
      return;
    }
    uint64_t end = addr + sym.size;
    // A symbol size from a damaged or crafted file must not reach past the bytes there are.
    const uint64_t sec_end = sec->start + sec->data.size();
    if (end > sec_end || end < addr) {
      plog->log(here(__LINE__), spdlog::level::warn,
                "function {} at {} with size {} runs past the end of its section at {}; disassembled up to there",
                support::log_quote(sym.name_id), hex(addr), sym.size, hex(sec_end));
      end = std::max(sec_end, addr);
    }
    plog->log(here(__LINE__), spdlog::level::info, "disassemble | name: {} | addr: {} | size: {}",
              support::log_quote(sym.name_id), hex(addr), sym.size);
    auto first = std::lower_bound(data_seqs_.begin(), data_seqs_.end(), addr,
                                  [](const DataSequences& ds, uint64_t a) { return ds.beg < a; });
    auto last =
        std::lower_bound(first, data_seqs_.end(), end, [](const DataSequences& ds, uint64_t a) { return ds.beg < a; });
    const std::vector<DataSequences> function_seqs(first, last);
    piece.code = vorrel::disassemble_chunk(addr, end, sec->start, sec->data, &decoder, architecture_, &strings_,
                                           &function_seqs, listing_ ? &piece.listing : nullptr, include_unknown_, plog,
                                           fill_rules_, info_.thumb1_forms ? &loaded_ : nullptr);
  }

  // In worklist order: listing text and log records out, the result in, call targets of
  // a function in scope onto the worklist.
  void merge(Piece& piece) {
    if (listing_) listing_->write(piece.listing.data);
    piece.log.replay();
    if (!piece.placed) return;
    const SymbolPtr& sym = piece.symbol;
    std::vector<uint64_t> more;
    if (piece.code && expandable_.count(piece.addr)) more = expand_scope_(*sym, *piece.code);
    result_.put(sym, std::move(piece.code));
    for (uint64_t target : more) {
      if (in_scope_.count(target)) continue;
      const SymbolPtr* found = relevant_.find(target);
      if (found == nullptr) continue;
      in_scope_.insert(target);
      std::lock_guard lock(mu_);
      pieces_.emplace_back(target, *found, log_);
      claimable_.notify_one();
    }
  }

  const ElfFileInfo& info_;
  const SymbolMap& relevant_;
  const bool include_unknown_;
  const ElfDisassembler::ExpandScope& expand_scope_;
  const Architecture architecture_;
  const cfg::CodeRules* const fill_rules_ = fill_rules_of(architecture_);
  const LoadedWord loaded_ = loaded_words(info_);
  const std::shared_ptr<spdlog::logger> log_ = logger();
  // The decoders on the workers fill the same blocks: the records take what they need and
  // not a partly filled block per worker.
  const std::shared_ptr<InsnBlocks> blocks_ = std::make_shared<InsnBlocks>();
  std::vector<std::unique_ptr<CsHandle>> decoders_;
  std::unique_ptr<support::Sink> listing_;
  std::map<uint64_t, std::string> strings_;
  std::vector<DataSequences> data_seqs_;
  // The worklist: a deque, so that a piece stays where it is while merges add more.
  std::deque<Piece> pieces_;
  std::mutex mu_;                      // guards the deque's growth, the counts and each piece's `done`
  std::condition_variable claimable_;  // a piece may be taken, or the pass stops
  std::condition_variable decoded_;    // the piece next to merge is decoded
  size_t claimed_ = 0;
  size_t merged_ = 0;
  size_t window_ = 0;
  size_t claim_batch_ = 1;  // room in the window that wakes the workers it holds back
  bool stopping_ = false;
  std::unordered_set<uint64_t> in_scope_;
  std::unordered_set<uint64_t> expandable_;  // functions whose call targets join the worklist
  ElfDisassembler::Disassembly result_;
};

}  // namespace

ElfDisassembler::Disassembly ElfDisassembler::disassemble(const ElfFileInfo& info, const SymbolMap& relevant,
                                                          const std::string& out_asm_file, bool include_unknown,
                                                          const SymbolMap* scope_symbols,
                                                          const ExpandScope& expand_scope,
                                                          const FileSymbols* file_symbols, bool show_progress) {
  DisassemblyPass pass(info, relevant, include_unknown, expand_scope);
  pass.open_listing(out_asm_file);
  pass.find_data_ranges(file_symbols);
  pass.plan_worklist(scope_symbols ? *scope_symbols : relevant);
  auto log = logger();
  if (scope_symbols == nullptr)
    PELLAM_LOG_INFO(log, "starting disassembly: {} symbols", relevant.size());
  else
    PELLAM_LOG_INFO(log, "starting disassembly: {} of {} symbols in scope", scope_symbols->size(), relevant.size());
  pass.decode_worklist(show_progress);
  const size_t total = pass.instruction_count();
  if (scope_symbols == nullptr)
    PELLAM_LOG_INFO(log, "disassembly complete: {} symbols, {} total instructions", pass.result().size(), total);
  else
    PELLAM_LOG_INFO(
        log, "disassembly complete: {} symbols ({} in scope, {} pulled in as call targets), {} total instructions",
        pass.result().size(), scope_symbols->size(), pass.functions_in_scope() - scope_symbols->size(), total);
  return pass.finish();
}

}  // namespace pellam::vorrel
