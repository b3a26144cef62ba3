#pragma once
// ElfDisassembler: function-by-function disassembly of one ELF with data words inside
// code (literal pools, jump tables) emitted as 4-byte ".byte" pseudo-instructions, the
// data ranges taken from mapping symbols or found from pc-relative loads, and the
// assembly listing. Stateless: every call makes its own capstone decoder, so calls on
// different threads share nothing.
//
// How the analyser disassembles:
//   auto result = ElfDisassembler::disassemble(info, relevant, out_asm_file, include_unknown);
//   for (auto& f : result.functions) { f.symbol; f.code /* optional<Asm> */; }
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"
#include "pellam/service/vorrel/vorrel/elf/elf_file_info.h"
#include "pellam/service/vorrel/vorrel/symbols/elf_symbol.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"
#include "pellam/service/vorrel/vorrel/disasm/insn.h"
#include "pellam/service/vorrel/support/ordered_map.h"

namespace pellam::vorrel {

// Start address -> symbol of every function to analyse, in the caller's order.
using SymbolMap = support::InsertionOrderedMap<uint64_t, SymbolPtr>;

// One entry of the file's symbol tables as the data-range analyses read it: the raw
// symbol-table facts and the effective address (Thumb bit cleared on ARM functions,
// section base added in a relocatable object).
struct FileSymbol {
  std::string name;
  uint8_t type = 0;  // STT_*
  uint8_t bind = 0;  // STB_*
  uint64_t value = 0;
  uint64_t size = 0;
  uint32_t shndx = 0;
  uint64_t addr = 0;
  bool in_section = true;  // shndx names a section of the file (ElfSymbolEntry::in_section)
};
using FileSymbols = std::vector<FileSymbol>;

// The symbols of the file's symbol tables (.dynsym excluded) as the symbol table reads
// them: unnamed entries dropped (file entries kept), section entries dropped in
// relocatable objects, and at a linked address that holds a global entry only the
// global ones. Throws support::ElfError for a malformed table.
FileSymbols read_file_symbols(const ElfFileInfo& elffile_info);

// Whether a symbol name is an ARM mapping symbol ("$a", "$d", "$t", "$x", optionally
// followed by "." and more).
bool is_mapping_symbol_name(std::string_view name);

// The section a mapping symbol marks, [begin, end) as the file is laid out (relocatable
// objects at their section bases), when it marks loaded bytes: data markers in allocated
// sections, code markers in executable ones. None for any other symbol: a "$d.N" that clang
// puts in .debug_info holds an offset, not an address.
std::optional<std::pair<uint64_t, uint64_t>> mapping_symbol_section(const FileSymbol& sym,
                                                                    const ElfFileInfo& elffile_info);

class ElfDisassembler {
 public:
  // One data range inside code, [beg, end); symbol: from mapping symbols.
  struct DataSequences {
    uint64_t beg = 0;
    uint64_t end = 0;
    bool symbol = false;
    bool operator==(const DataSequences&) const = default;
  };
  struct DataSequenceBegin {
    uint64_t addr = 0;
    uint64_t parent_addr = 0;
    uint64_t parent_size = 0;
  };
  // The disassembly of one range: instructions and data words in the order walked, and
  // the Cortex-M jump tables (table-branch address -> targets, Thumb bit cleared).
  struct Asm {
    std::vector<InsnPtr> instructions;
    std::map<uint64_t, std::vector<uint64_t>> jump_tables;
  };
  // One disassembled function: `code` is empty where the range was rejected (size 0).
  struct Function {
    SymbolPtr symbol;
    std::optional<Asm> code;
  };
  // Functions in the order disassembled; one entry per distinct symbol (ELFSymbol equality).
  struct Disassembly {
    std::vector<Function> functions;
    size_t size() const { return functions.size(); }
    const Function* find(const ELFSymbol& symbol) const;
    // Stores under `symbol`, replacing the entry of an equal symbol.
    void put(SymbolPtr symbol, std::optional<Asm> code);

   private:
    std::unordered_multimap<size_t, size_t> by_hash_;
  };
  // Addresses of the functions to pull into a scoped run, given a disassembled function.
  using ExpandScope = std::function<std::vector<uint64_t>(const ELFSymbol&, const Asm&)>;

  // Disassembles every function of `relevant_symbols` (or of `scope_symbols`, plus one
  // call deep what `expand_scope` names) and writes the listing to `out_asm_file`
  // (a local path or S3 URI; empty: none). `file_symbols`: the file's symbols for the
  // data-range analyses; null reads them from the ELF. Functions are decoded on the worker
  // pool; results, listing and log are those of a walk in order. show_progress: a progress
  // bar on a terminal.
  static Disassembly disassemble(const ElfFileInfo& elffile_info, const SymbolMap& relevant_symbols,
                                 const std::string& out_asm_file = "", bool include_unknown = false,
                                 const SymbolMap* scope_symbols = nullptr, const ExpandScope& expand_scope = {},
                                 const FileSymbols* file_symbols = nullptr, bool show_progress = false);

  // Disassembles [dis_beg, dis_end) of a section whose bytes start at sec_beg; bytes in
  // data ranges become data words. nullopt (after a warning) for rejected arguments.
  static std::optional<Asm> disassemble_chunk(uint64_t dis_beg, uint64_t dis_end, uint64_t sec_beg,
                                              std::string_view sec_data, const CsHandle* css, Architecture architecture,
                                              const std::map<uint64_t, std::string>* strings = nullptr,
                                              const std::vector<DataSequences>* data_seqs = nullptr,
                                              support::Sink* asm_file = nullptr, bool include_unknown = false);

  // Data ranges from the "$d"/"$t" mapping symbols (Cortex-M only).
  static std::vector<DataSequences> marked_data_sequences(const ElfFileInfo& elffile_info,
                                                          const SymbolMap& relevant_symbols,
                                                          const FileSymbols* file_symbols = nullptr);
  // Data ranges from the words that pc-relative loads read (Cortex-M only). An empty
  // `relevant_symbols` scans every symbol of the file except mapping symbols.
  static std::vector<DataSequences> detect_data_sequences(const ElfFileInfo& elffile_info, const CsHandle& css,
                                                          const SymbolMap& relevant_symbols,
                                                          const FileSymbols* file_symbols = nullptr);
  // Logs at debug level which ranges of the two lists agree, overlap or are found by one alone.
  static void compare_data_sequences(const std::vector<DataSequences>& marked,
                                     const std::vector<DataSequences>& detected);

  // The decoder that disassemble() uses for a file: detail on, skip-data on Cortex-M only;
  // `blocks`: memory its records share with other decoders (none: blocks of its own).
  static std::unique_ptr<CsHandle> make_decoder(const ElfFileInfo& elffile_info,
                                                std::shared_ptr<InsnBlocks> blocks = nullptr);

  // Listing line shapes.
  static std::string header_line(uint64_t address, const std::string& name_id);
  static std::string instruction_line(uint64_t address, std::string_view mnemonic, std::string_view op_str);
  static std::string data_word_line(uint64_t address, std::string_view op_str, std::string_view comment);
  // The non-zero bytes of a data word as "0x.." joined by ", ".
  static std::string data_word_text(std::string_view bytes);
};

}  // namespace pellam::vorrel
