// Function-by-function disassembly, data words in code, data ranges from mapping
// symbols and from literal loads, and the assembly listing, over the ELF fixtures.
#include "common/test_util.h"
#include <capstone/capstone.h>
#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "pellam/service/vorrel/support/interrupt.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/vorrel/disasm/disassembler.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"

using namespace pellam::vorrel;
namespace fs = std::filesystem;
using DS = ElfDisassembler::DataSequences;

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

SymbolPtr make_symbol(const std::string& name, uint64_t addr, uint64_t size) {
  return std::make_shared<ELFSymbol>(name, name, name, addr, size, "STB_GLOBAL", "STT_FUNC", "STV_DEFAULT", "", "",
                                     false, false, false);
}

// Every FUNC symbol of the file, keyed by its effective address (first name at an address).
SymbolMap functions_of(const ElfFileInfo& info, bool sized_only = false) {
  SymbolMap out;
  for (const auto& s : read_file_symbols(info)) {
    if (s.type != STT_FUNC || out.contains(s.addr) || (sized_only && s.size == 0)) continue;
    out[s.addr] = make_symbol(s.name, s.addr, s.size);
  }
  return out;
}

// Collects the module logger's lines while alive.
struct LogCapture {
  std::ostringstream out;
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l %v");
    auto lg = std::make_shared<spdlog::logger>("disasm-test", sink);
    lg->set_level(spdlog::level::debug);
    set_logger(lg);
  }
  ~LogCapture() { set_logger(nullptr); }
  std::string text() { return out.str(); }
  size_t count(const std::string& needle) {
    std::string t = text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }
};

using pellam::test::TempDir;

// Listing: function start (from its header) -> addresses of its lines that are
// instructions (not data words).
std::map<uint64_t, std::set<uint64_t>> listing_code_addresses(const std::string& text) {
  std::map<uint64_t, std::set<uint64_t>> out;
  std::istringstream in(text);
  std::string line;
  uint64_t current = 0;
  static const std::regex header(R"(^([0-9a-f]+) <(.+)>:$)");
  static const std::regex insn(R"(^\s*([0-9a-f]+):  (\S+) ?(.*)$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, header))
      current = std::stoull(m[1], nullptr, 16);
    else if (std::regex_match(line, m, insn) && m[2] != ".byte")
      out[current].insert(std::stoull(m[1], nullptr, 16));
  }
  return out;
}

// objdump -d: addresses of instruction lines (data directives such as .word left out).
std::set<uint64_t> objdump_code_addresses(const std::string& text) {
  std::set<uint64_t> out;
  std::istringstream in(text);
  std::string line;
  static const std::regex insn(R"(^\s*([0-9a-f]+):\t[0-9a-f ]+\t(\S+).*$)");
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_match(line, m, insn) && m[2].str()[0] != '.') out.insert(std::stoull(m[1], nullptr, 16));
  return out;
}

// The mnemonic of each line that `insn` matches (group 1 the address, group 2 the mnemonic), the
// width qualifier (.n, .w) aside; data lines left out.
std::map<uint64_t, std::string> mnemonics(const std::string& text, const std::regex& insn) {
  std::map<uint64_t, std::string> out;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (!std::regex_match(line, m, insn) || m[2].str()[0] == '.') continue;
    std::string name = m[2].str();
    if (name.ends_with(".n") || name.ends_with(".w")) name.resize(name.size() - 2);
    out[std::stoull(m[1], nullptr, 16)] = name;
  }
  return out;
}

bool in_ranges(uint64_t a, const std::vector<DS>& ranges) {
  for (const auto& r : ranges)
    if (r.beg <= a && a < r.end) return true;
  return false;
}

// Decodes `count` instructions from `addr` of the file with capstone directly, as one
// stream (so that IT blocks read alike).
std::vector<std::pair<std::string, std::string>> capstone_texts(const ElfFileInfo& info, uint64_t addr, size_t count) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& s : info.exec_sections) {
    if (addr < s.start || addr > s.end) continue;
    csh h;
    EXPECT_EQ(cs_open(static_cast<cs_arch>(*info.cs_arch), static_cast<cs_mode>(*info.cs_mode), &h), CS_ERR_OK);
    cs_insn* in = nullptr;
    size_t off = addr - s.start;
    size_t n =
        cs_disasm(h, reinterpret_cast<const uint8_t*>(s.data.data()) + off, s.data.size() - off, addr, count, &in);
    for (size_t i = 0; i < n; ++i) out.emplace_back(in[i].mnemonic, in[i].op_str);
    cs_free(in, n);
    cs_close(&h);
  }
  return out;
}

// Listing and objdump agree on the instruction addresses of every function outside the
// data ranges, and every decoded instruction reads as capstone reads it.
void expect_agrees_with_objdump(const std::string& elf, const std::string& objdump, size_t min_functions) {
  auto info = ElfFileInfo::open(elf);
  auto funcs = functions_of(*info, true);
  ASSERT_GE(funcs.size(), min_functions);
  TempDir dir("disasm-test");
  const std::string asm_path = dir / "out.asm";
  auto result = ElfDisassembler::disassemble(*info, funcs, asm_path);
  auto ranges = ElfDisassembler::marked_data_sequences(*info, funcs);
  const auto listed = listing_code_addresses(read_text(asm_path));
  const auto reference = objdump_code_addresses(read_text(objdump));
  size_t compared = 0;
  for (const auto& [addr, sym] : funcs) {
    std::set<uint64_t> expected;
    for (uint64_t a : reference)
      if (a >= addr && a < addr + sym->size && !in_ranges(a, ranges)) expected.insert(a);
    std::set<uint64_t> got;
    auto it = listed.find(addr);
    if (it != listed.end()) got = it->second;
    EXPECT_EQ(got, expected) << sym->name_id;
    compared += expected.size();
  }
  EXPECT_GT(compared, 50u);
  // The listing names each instruction as objdump does.
  const auto ours = mnemonics(read_text(asm_path), std::regex(R"(^\s*([0-9a-f]+):  (\S+) ?(.*)$)"));
  const auto theirs = mnemonics(read_text(objdump), std::regex(R"(^\s*([0-9a-f]+):\t[0-9a-f ]+\t(\S+).*$)"));
  size_t named = 0;
  for (const auto& [a, name] : ours) {
    const auto it = theirs.find(a);
    if (it == theirs.end()) continue;
    EXPECT_EQ(name, it->second) << std::hex << a;
    ++named;
  }
  EXPECT_GT(named, 50u);
  // Each run of instructions between data words reads as capstone reads it (the records keep
  // capstone's names: the mnemonic tables key on them).
  for (const auto& f : result.functions) {
    ASSERT_TRUE(f.code) << f.symbol->name_id;
    const auto& insns = f.code->instructions;
    for (size_t i = 0; i < insns.size();) {
      if (ElfInstruction::is_raw_bytes(*insns[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < insns.size() && !ElfInstruction::is_raw_bytes(*insns[j])) ++j;
      auto texts = capstone_texts(*info, insns[i]->address, j - i);
      ASSERT_EQ(texts.size(), j - i) << std::hex << insns[i]->address;
      for (size_t k = i; k < j; ++k) {
        EXPECT_EQ(insns[k]->mnemonic, texts[k - i].first) << std::hex << insns[k]->address;
        EXPECT_EQ(insns[k]->op_str, texts[k - i].second) << std::hex << insns[k]->address;
      }
      i = j;
    }
  }
}

TEST(ElfDisassembler, CortexMListingAgreesWithObjdump) {
  expect_agrees_with_objdump(pellam::test::fixture("cortexm/app.elf"),
                             pellam::test::fixture("disasm/cortexm_app.objdump"), 10);
}

TEST(ElfDisassembler, Aarch64ListingAgreesWithObjdump) {
  expect_agrees_with_objdump(pellam::test::fixture("aarch64/app.elf"),
                             pellam::test::fixture("disasm/aarch64_app.objdump"), 5);
}

TEST(ElfDisassembler, ListingMatchesGoldenFile) {
  auto info = ElfFileInfo::open(pellam::test::built_fixture("disasm_listing.elf"));
  SymbolMap funcs = functions_of(*info);
  ASSERT_EQ(funcs.size(), 4u);
  TempDir dir("disasm-test");
  const std::string asm_path = dir / "listing.asm";
  LogCapture log;
  auto result = ElfDisassembler::disassemble(*info, funcs, asm_path);
  EXPECT_EQ(read_text(asm_path), read_text(pellam::test::fixture("disasm/listing.asm")));
  // main, table and empty have entries; elsewhere lies in no executable section.
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result.functions[2].symbol->name_id, "empty");
  EXPECT_FALSE(result.functions[2].code.has_value());
  const auto& table = *result.functions[1].code;
  EXPECT_EQ(table.jump_tables, (std::map<uint64_t, std::vector<uint64_t>>{{0x8018, {0x8020}}}));
  EXPECT_EQ(log.count("Incorrect arguments provided; disassembly interrupted."), 1u);
  EXPECT_EQ(log.count("no executable section found for symbol elsewhere"), 1u);
  EXPECT_EQ(log.count("No alignment instruction found"), 0u);
  EXPECT_EQ(log.count("info starting disassembly: 4 symbols"), 1u);
  // 9 in main (6 instructions, 3 words) + 6 in table (capstone's undecodable entry left out).
  EXPECT_EQ(log.count("info disassembly complete: 3 symbols, 15 total instructions"), 1u);
  EXPECT_EQ(log.count("info disassemble | name: main | addr: 0x8000 | size: 24"), 1u);
}

// Functions are decoded on the worker pool and merged in order: the result, the listing and
// the log of a run on every core are those of a run on one thread. In a scoped run the merge
// adds call targets while the workers decode further; they still come in the order of a
// serial walk.
TEST(ElfDisassembler, WorkerPoolRunMatchesOneThread) {
  auto info = ElfFileInfo::open(pellam::test::fixture("trevand/thumb.elf"));
  const ExecSection* text = nullptr;
  for (const auto& s : info->exec_sections)
    if (!text || s.data.size() > text->data.size()) text = &s;
  ASSERT_NE(text, nullptr);
  // Enough pieces of the code for several windows of the pool, crossing the literal pools.
  SymbolMap funcs;
  for (uint64_t a = text->start; a + 12 <= text->start + text->data.size(); a += 2)
    funcs[a] = make_symbol(fmt::format("f{:x}", a), a, 12);
  ASSERT_GT(funcs.size(), 1200u);
  // Every other function in scope, each pulling in the one after it.
  SymbolMap scope;
  bool take = true;
  for (const auto& [addr, sym] : funcs) {
    if (take) scope.insert_or_assign(addr, sym);
    take = !take;
  }
  auto next_one = [](const ELFSymbol& sym, const ElfDisassembler::Asm&) { return std::vector<uint64_t>{sym.addr + 2}; };

  struct Run {
    std::string listing, log;
    std::vector<std::string> functions;
  };
  auto run = [&](const char* threads, const SymbolMap* in_scope) {
    pellam::test::ScopedEnv env("PELLAM_WORKER_THREADS", threads);
    TempDir dir("disasm-test");
    const std::string asm_path = dir / "listing.asm";
    Run out;
    {
      LogCapture log;
      auto result = in_scope ? ElfDisassembler::disassemble(*info, funcs, asm_path, false, in_scope, next_one)
                             : ElfDisassembler::disassemble(*info, funcs, asm_path);
      out.log = log.text();
      for (const auto& f : result.functions) {
        std::string line = f.symbol->name_id + ":";
        if (f.code)
          for (const auto& i : f.code->instructions)
            line += fmt::format(" {:x}/{}/{} {}", i->address, i->size, i->mnemonic, i->op_str);
        out.functions.push_back(line);
      }
    }
    out.listing = read_text(asm_path);
    return out;
  };
  for (const SymbolMap* in_scope : std::vector<const SymbolMap*>{nullptr, &scope}) {
    SCOPED_TRACE(in_scope ? "scoped" : "whole");
    const Run one = run("1", in_scope);
    ASSERT_EQ(one.functions.size(), in_scope ? 2 * scope.size() - (funcs.size() % 2 ? 1 : 0) : funcs.size());
    EXPECT_NE(one.listing.find(".byte"), std::string::npos);  // the pools are in the pieces
    // Two workers and every core: the window and the batch the held-back workers wait for
    // scale with the workers.
    for (const char* threads : {"2", static_cast<const char*>(nullptr)}) {
      SCOPED_TRACE(threads ? threads : "every core");
      const Run all = run(threads, in_scope);
      EXPECT_EQ(all.functions, one.functions);
      EXPECT_EQ(all.listing, one.listing);
      EXPECT_EQ(all.log, one.log);
    }
  }
}

// A listing that fails while the workers still decode ends the run with the sink's error:
// the workers stop, neither hanging on the merge nor outliving the pieces they fill.
// Overlapping functions over the largest code section of `info`, one every two bytes: more
// than enough for every worker, and megabytes of listing.
SymbolMap overlapping_functions(const ElfFileInfo& info) {
  const ExecSection* text = nullptr;
  for (const auto& s : info.exec_sections)
    if (!text || s.data.size() > text->data.size()) text = &s;
  SymbolMap funcs;
  if (!text) return funcs;
  const uint64_t end = text->start + text->data.size();
  for (uint64_t a = text->start; a + 2 <= end; a += 2)
    funcs[a] = make_symbol(fmt::format("f{:x}", a), a, std::min<uint64_t>(512, end - a));
  return funcs;
}

TEST(ElfDisassembler, ListingFailureWhileDecodingStopsTheWorkers) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  auto info = ElfFileInfo::open(pellam::test::fixture("trevand/thumb.elf"));
  // The sink's buffer goes out (and fails) long before the last function is decoded.
  SymbolMap funcs = overlapping_functions(*info);
  ASSERT_GT(funcs.size(), 1200u);
  pellam::test::ScopedEnv env("PELLAM_WORKER_THREADS", nullptr);
  EXPECT_THROW(ElfDisassembler::disassemble(*info, funcs, "/dev/full"), pellam::support::IoError);
}

// Once the host asks to stop, the pool drops the workers' jobs not yet started: the merge,
// on a thread other than the host's, must not wait for functions nobody decodes.
TEST(ElfDisassembler, StopAskedForBeforeTheWorkersStartEndsTheDecoding) {
  auto info = ElfFileInfo::open(pellam::test::fixture("trevand/thumb.elf"));
  auto funcs = std::make_shared<SymbolMap>(overlapping_functions(*info));
  ASSERT_GT(funcs->size(), 1200u);
  pellam::test::ScopedEnv env("PELLAM_WORKER_THREADS", nullptr);
  pellam::support::InterruptScope scope([] { return true; });
  pellam::support::request_interrupt();
  // Detached: a merge that waits for ever must not hold the test up too.
  auto outcome = std::make_shared<std::promise<std::string>>();
  std::future<std::string> told = outcome->get_future();
  std::thread([info, funcs, outcome] {
    try {
      ElfDisassembler::disassemble(*info, *funcs, "");
      outcome->set_value("decoded every function");
    } catch (const pellam::support::Interrupted&) {
      outcome->set_value("interrupted");
    } catch (const std::exception& e) {
      outcome->set_value(e.what());
    }
  }).detach();
  ASSERT_EQ(told.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the merge still waits";
  EXPECT_EQ(told.get(), "interrupted");
}

TEST(ElfDisassembler, IncludeUnknownKeepsUndecodableEntries) {
  auto info = ElfFileInfo::open(pellam::test::built_fixture("disasm_listing.elf"));
  SymbolMap funcs = functions_of(*info);
  auto kept = ElfDisassembler::disassemble(*info, funcs, "", true);
  const auto& insns = kept.functions[1].code->instructions;
  ASSERT_EQ(insns.size(), 7u);
  EXPECT_EQ(insns[5]->mnemonic, ".byte");
  EXPECT_EQ(insns[5]->address, 0x8024u);
  EXPECT_TRUE(ElfInstruction::is_invalid(insns[5]));
}

TEST(ElfDisassembler, FunctionRunningPastItsSectionDecodesWhatIsThere) {
  auto info = ElfFileInfo::open(pellam::test::built_fixture("disasm_listing.elf"));
  SymbolMap funcs;
  funcs[0x8018] = make_symbol("table", 0x8018, 0x1000);  // the section ends at 0x802c
  auto result = ElfDisassembler::disassemble(*info, funcs);
  ASSERT_EQ(result.size(), 1u);
  ASSERT_TRUE(result.functions[0].code);
  EXPECT_EQ(result.functions[0].code->instructions.back()->address, 0x802au);
}

TEST(ElfDisassembler, FunctionSizePastItsSectionIsClampedWithAWarning) {
  // The last function claims 1 MiB after an unclosed "$d": its data range once ran to that
  // end, one data word per 4 bytes that the file does not hold.
  auto info = ElfFileInfo::open(pellam::test::built_fixture("oversized_function.elf"));
  LogCapture log;
  auto result = ElfDisassembler::disassemble(*info, functions_of(*info));
  ASSERT_EQ(result.size(), 2u);
  ASSERT_TRUE(result.functions[1].code);
  const auto& insns = result.functions[1].code->instructions;
  ASSERT_EQ(insns.size(), 3u);  // nop, nop and the one data word
  EXPECT_EQ(insns[2]->address, 0x8008u);
  EXPECT_EQ(insns[2]->op_str, "0x44, 0x33, 0x22, 0x11");
  EXPECT_EQ(log.count("function last at 0x8004 with size 1048576 runs past the end of its section at 0x800c; "
                      "disassembled up to there"),
            1u);
}

TEST(ElfDisassembler, DataWordsOfTheLiteralPools) {
  auto info = ElfFileInfo::open(pellam::test::fixture("cortexm/app.elf"));
  auto funcs = functions_of(*info, true);
  auto ranges = ElfDisassembler::marked_data_sequences(*info, funcs);
  // Reset_Handler's pool of five words lies between its code and helper.
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front(), (DS{0x8000080, 0x8000094, true}));
  auto result = ElfDisassembler::disassemble(*info, funcs);
  const ElfDisassembler::Function* reset = nullptr;
  for (const auto& f : result.functions)
    if (f.symbol->name_id == "Reset_Handler") reset = &f;
  ASSERT_NE(reset, nullptr);
  std::vector<std::string> words;
  for (const auto& i : reset->code->instructions)
    if (i->address >= 0x8000080) words.push_back(i->text());
  EXPECT_EQ(words, (std::vector<std::string>{".byte 0x20", ".byte 0x04, 0x20", ".byte 0x94, 0x01, 0x08",
                                             ".byte 0x04, 0x20", ".byte 0x28, 0x20"}));
}

// Without mapping symbols the pools come from the literal loads, and cover what the
// mapping symbols mark.
// Each entry of an address stands for the address's preferred entries; given again right
// after themselves they would change nothing, so k names at one address cost k entries.
TEST(ElfDisassembler, FileSymbolsGiveAnAddressAgainOnlyAfterAnotherEntryThere) {
  auto info = ElfFileInfo::open(pellam::test::built_fixture("symbols_shared_address.elf"));
  std::vector<std::string> names;
  for (const auto& s : read_file_symbols(*info)) names.push_back(s.name);
  // The three names at 0x2000 come again after the label lab there, the globals of 0x2010
  // and 0x2020 once each.
  const std::vector<std::string> expected = {"a.c",  "s1", "s2", "s1",    "lab", "b.c",    "s1",
                                             "s2",   "s1", "u",  "outer", "mid", "in_mid", "after_mid",
                                             "tail", "g1", "g2", "g3",    "g"};
  EXPECT_EQ(names, expected);
}

TEST(ElfDisassembler, DetectedPoolsCoverTheMarkedOnes) {
  auto info = ElfFileInfo::open(pellam::test::fixture("cortexm/app.elf"));
  auto funcs = functions_of(*info, true);
  FileSymbols unmarked;
  for (const auto& s : read_file_symbols(*info))
    if (!is_mapping_symbol_name(s.name)) unmarked.push_back(s);
  EXPECT_TRUE(ElfDisassembler::marked_data_sequences(*info, funcs, &unmarked).empty());
  auto marked = ElfDisassembler::marked_data_sequences(*info, funcs);
  auto css = ElfDisassembler::make_decoder(*info);
  LogCapture log;
  auto detected = ElfDisassembler::detect_data_sequences(*info, *css, funcs, &unmarked);
  EXPECT_EQ(log.count("attempting to detect data sequences (literal pools) through disassembly analysis"), 1u);
  ASSERT_FALSE(detected.empty());
  for (const auto& d : detected) EXPECT_FALSE(d.symbol);
  for (const auto& m : marked) {
    for (uint64_t a = m.beg; a < m.end; a += 4) EXPECT_TRUE(in_ranges(a, detected)) << std::hex << a;
  }
  // The full run falls back to detection and still emits the pool words as data.
  auto result = ElfDisassembler::disassemble(*info, funcs, "", false, nullptr, {}, &unmarked);
  size_t words = 0;
  for (const auto& f : result.functions)
    for (const auto& i : f.code->instructions) words += ElfInstruction::is_raw_bytes(*i);
  EXPECT_GE(words, 5u);
}

// An empty function map scans every symbol of the file: "$d" symbols must not become
// functions (their words would be skipped as function starts), and a zero-size "$t" at a
// function's start must not shrink it to nothing.
TEST(ElfDisassembler, EmptyFunctionMapIgnoresMappingSymbols) {
  auto info = ElfFileInfo::open(pellam::test::fixture("cortexm/app.elf"));
  auto css = ElfDisassembler::make_decoder(*info);
  auto funcs = functions_of(*info, true);
  auto with_map = ElfDisassembler::detect_data_sequences(*info, *css, funcs);
  auto symbols = read_file_symbols(*info);
  // A later zero-size "$t" at Reset_Handler's start.
  FileSymbol t{"$t", STT_NOTYPE, STB_LOCAL, 0x8000038, 0, 3, 0x8000038};
  symbols.push_back(t);
  // Nor does a later zero-size label of another kind there.
  symbols.push_back(FileSymbol{"reset_label", STT_NOTYPE, STB_LOCAL, 0x8000038, 0, 3, 0x8000038});
  auto without_map = ElfDisassembler::detect_data_sequences(*info, *css, SymbolMap{}, &symbols);
  EXPECT_TRUE(in_ranges(0x8000080, without_map));  // marked by a "$d" at that very address
  for (const auto& r : with_map)
    for (uint64_t a = r.beg; a < r.end; a += 4) EXPECT_TRUE(in_ranges(a, without_map)) << std::hex << a;
}

TEST(ElfDisassembler, OtherArchitecturesHaveNoDataRanges) {
  auto info = ElfFileInfo::open(pellam::test::fixture("aarch64/app.elf"));
  auto css = ElfDisassembler::make_decoder(*info);
  LogCapture log;
  EXPECT_TRUE(ElfDisassembler::marked_data_sequences(*info, functions_of(*info)).empty());
  EXPECT_TRUE(ElfDisassembler::detect_data_sequences(*info, *css, SymbolMap{}).empty());
  EXPECT_EQ(log.text(), "");
}

TEST(ElfDisassembler, TriCoreFunctionsClassify) {
  auto info = ElfFileInfo::open(pellam::test::built_fixture("tricore_app.elf"));
  ASSERT_EQ(info->architecture, Architecture::TRICORE);
  auto result = ElfDisassembler::disassemble(*info, functions_of(*info));
  ASSERT_EQ(result.size(), 3u);
  std::map<std::string, std::vector<std::string>> kinds;
  for (const auto& f : result.functions) {
    ASSERT_TRUE(f.code);
    for (const auto& i : f.code->instructions) {
      std::string k(i->mnemonic);
      if (ElfInstruction::is_return(i, Architecture::TRICORE)) k += ":ret";
      if (ElfInstruction::is_conditional_jump(i, Architecture::TRICORE)) k += ":cond";
      if (ElfInstruction::is_unconditional_jump(i, Architecture::TRICORE)) k += ":uncond";
      if (ElfInstruction::is_jump(i, Architecture::TRICORE)) k += ":jump";
      kinds[f.symbol->name_id].push_back(k);
    }
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(kinds["_start"], (V{"mov", "call:uncond:jump", "call:uncond:jump", "mov", "j:uncond:jump", "nop"}));
  EXPECT_EQ(kinds["compute"], (V{"mov", "add", "ret:ret:uncond"}));
  EXPECT_EQ(kinds["delay"], (V{"mov", "add", "jnz:cond:jump", "ret:ret:uncond"}));
}

TEST(ElfDisassembler, ScopeReachesOneCallDeep) {
  auto info = ElfFileInfo::open(pellam::test::built_fixture("tricore_app.elf"));
  auto all = functions_of(*info);
  SymbolMap scope;
  scope[0x80000000] = *all.find(0x80000000);  // _start
  std::vector<std::string> expanded;
  auto expand = [&](const ELFSymbol& sym, const ElfDisassembler::Asm& code) {
    expanded.push_back(sym.name_id);
    std::vector<uint64_t> out;
    for (const auto& i : code.instructions)
      if (i->mnemonic == "call") out.push_back(static_cast<uint32_t>(i->operands.at(0).imm));
    out.push_back(0x80000010);  // twice, and an address of no relevant function
    out.push_back(0x12345678);
    return out;
  };
  LogCapture log;
  auto result = ElfDisassembler::disassemble(*info, all, "", false, &scope, expand);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result.functions[1].symbol->name_id, "compute");
  EXPECT_EQ(result.functions[2].symbol->name_id, "delay");
  EXPECT_EQ(expanded, std::vector<std::string>{"_start"});
  EXPECT_EQ(log.count("starting disassembly: 1 of 3 symbols in scope"), 1u);
  EXPECT_EQ(
      log.count("disassembly complete: 3 symbols (1 in scope, 2 pulled in as call targets), 13 total instructions"),
      1u);
  SymbolMap none;
  LogCapture log2;
  EXPECT_EQ(ElfDisassembler::disassemble(*info, all, "", false, &none, expand).size(), 0u);
  EXPECT_EQ(
      log2.count("disassembly complete: 0 symbols (0 in scope, 0 pulled in as call targets), 0 total instructions"),
      1u);
}

// newlib's strcmp counts the code in front of its entry in its symbol's size, which so takes in
// the zeros that GNU ld puts behind it: they are no instruction of strcmp, in the result or in
// the listing, while the code behind shorter fill (strlen's first instruction) still is.
TEST(ElfDisassembler, LinkerFillInsideASymbolIsNoInstruction) {
  struct Case {
    const char* elf;
    uint64_t ret;       // strcmp's last instruction, bx lr
    uint64_t fill_end;  // the zeros run from behind it to here
    uint64_t symbol_end;
  };
  for (const Case& c : {Case{"cfg/fillsize_cm.elf", 0x800031a, 0x8000324, 0x8000324},
                        Case{"cfg/fillsize_next_cm.elf", 0x80003fa, 0x8000400, 0x8000404}}) {
    SCOPED_TRACE(c.elf);
    auto info = ElfFileInfo::open(pellam::test::fixture(c.elf));
    TempDir dir("disasm-fill");
    const std::string asm_path = dir / "listing.asm";
    const auto result = ElfDisassembler::disassemble(*info, functions_of(*info), asm_path);
    const ElfDisassembler::Function* strcmp_fn = nullptr;
    for (const auto& f : result.functions)
      if (f.symbol->name == "strcmp") strcmp_fn = &f;
    ASSERT_TRUE(strcmp_fn && strcmp_fn->code);
    ASSERT_EQ(strcmp_fn->symbol->addr + strcmp_fn->symbol->size, c.symbol_end);
    std::set<uint64_t> listed;
    for (const auto& insn : strcmp_fn->code->instructions) listed.insert(insn->address);
    const std::string listing = read_text(asm_path);
    EXPECT_TRUE(listed.count(c.ret));
    for (uint64_t a = c.ret + 2; a < c.fill_end; a += 2) {
      EXPECT_FALSE(listed.count(a)) << std::hex << a;
      EXPECT_EQ(listing.find(fmt::format("{:>8x}:  ", a)), std::string::npos) << std::hex << a;
    }
    EXPECT_EQ(listed.count(c.fill_end), c.fill_end < c.symbol_end ? 1u : 0u);
  }
}

TEST(ElfDisassembler, NonCortexMStopsAtUndecodableBytes) {
  CsHandle css(CS_ARCH_ARM64, CS_MODE_ARM, false);
  // nop; a word AArch64 cannot decode; nop
  std::string sec("\x1f\x20\x03\xd5\xff\xff\xff\xff\x1f\x20\x03\xd5", 12);
  pellam::support::StringSink sink;
  auto code = ElfDisassembler::disassemble_chunk(0x100, 0x10c, 0x100, sec, &css, Architecture::AARCH64, nullptr,
                                                 nullptr, &sink);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->instructions.size(), 1u);
  EXPECT_EQ(sink.data, "     100:  nop \n");
}

// ---- chunks ----

struct Chunk {
  std::string bytes;
  std::vector<DS> seqs;
};

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

constexpr int THUMB = CS_MODE_THUMB | CS_MODE_MCLASS;

TEST(DisassembleChunk, RejectsBadRanges) {
  CsHandle css(CS_ARCH_ARM, THUMB, true);
  const std::string data = unhex("00bf00bf");
  LogCapture log;
  EXPECT_FALSE(ElfDisassembler::disassemble_chunk(0x1000, 0x1000, 0x1000, data, &css, Architecture::ARM_CORTEXM));
  EXPECT_FALSE(ElfDisassembler::disassemble_chunk(0x1000, 0x1004, 0x1000, "", &css, Architecture::ARM_CORTEXM));
  EXPECT_FALSE(ElfDisassembler::disassemble_chunk(0xffc, 0x1004, 0x1000, data, &css, Architecture::ARM_CORTEXM));
  EXPECT_FALSE(ElfDisassembler::disassemble_chunk(0x1000, 0x1004, 0x1000, data, nullptr, Architecture::ARM_CORTEXM));
  EXPECT_EQ(log.count("warning Incorrect arguments provided; disassembly interrupted."), 4u);
}

TEST(DisassembleChunk, JumpTablesAndAlignment) {
  CsHandle css(CS_ARCH_ARM, THUMB, true);
  // mov pc, r3; nop; table of three words (one all zero); bx lr
  const std::string good = unhex(
      "9f4600bf"
      "11100000"
      "00000000"
      "2d100000"
      "7047");
  std::vector<DS> seqs{{0x1004, 0x1010, true}};
  LogCapture log;
  auto code =
      ElfDisassembler::disassemble_chunk(0x1000, 0x1012, 0x1000, good, &css, Architecture::ARM_CORTEXM, nullptr, &seqs);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->jump_tables, (std::map<uint64_t, std::vector<uint64_t>>{{0x1000, {0x1010, 0, 0x102c}}}));
  ASSERT_EQ(code->instructions.size(), 6u);
  EXPECT_EQ(code->instructions[3]->op_str, "");
  EXPECT_EQ(code->instructions[3]->size, 4u);
  EXPECT_EQ(log.count("No alignment"), 0u);
  // No table on another architecture's rules, nor when the data directly starts the chunk.
  auto a64 = ElfDisassembler::disassemble_chunk(0x1000, 0x1012, 0x1000, good, &css, Architecture::ARM, nullptr, &seqs);
  EXPECT_TRUE(a64->jump_tables.empty());
  std::vector<DS> at_start{{0x1000, 0x1004, true}};
  EXPECT_TRUE(ElfDisassembler::disassemble_chunk(0x1000, 0x1012, 0x1000, good, &css, Architecture::ARM_CORTEXM, nullptr,
                                                 &at_start)
                  ->jump_tables.empty());
  // Two table branches, each followed by code: neither reads an inline table (Armv6-M's
  // switches and computed gotos read theirs in .rodata), so neither owns the data behind the
  // run, and neither draws a warning.
  const std::string bad = unhex(
      "9f469f46084608460846"
      "11100000");
  std::vector<DS> seq2{{0x100a, 0x100e, true}};
  auto twice =
      ElfDisassembler::disassemble_chunk(0x1000, 0x100e, 0x1000, bad, &css, Architecture::ARM_CORTEXM, nullptr, &seq2);
  EXPECT_TRUE(twice->jump_tables.empty());
  EXPECT_EQ(log.count("Overwriting."), 0u);
  EXPECT_EQ(log.count("No alignment instruction found"), 0u);
  // One instruction where the table would begin, the data right behind it: one warning naming it.
  const std::string odd = unhex(
      "9f460846"
      "11100000");
  std::vector<DS> seq3{{0x1004, 0x1008, true}};
  auto once =
      ElfDisassembler::disassemble_chunk(0x1000, 0x1008, 0x1000, odd, &css, Architecture::ARM_CORTEXM, nullptr, &seq3);
  EXPECT_TRUE(once->jump_tables.empty());
  EXPECT_EQ(log.count("No alignment instruction found after jump table callee at address: 0x1000. Found "
                      "instruction: 0x1002: mov r0, r1"),
            1u);
  EXPECT_EQ(log.count("No alignment instruction found"), 1u);
}

TEST(DisassembleChunk, ShortAndOverrunningDataRanges) {
  CsHandle css(CS_ARCH_ARM, THUMB, true);
  const std::string data = unhex(
      "00bf"
      "112233"
      "44");  // nop; 3-byte range; then 1 byte
  std::vector<DS> seqs{{0x1002, 0x1005, true}, {0x1005, 0x100d, true}};
  pellam::support::StringSink sink;
  auto code = ElfDisassembler::disassemble_chunk(0x1000, 0x1006, 0x1000, data, &css, Architecture::ARM_CORTEXM, nullptr,
                                                 &seqs, &sink);
  ASSERT_TRUE(code);
  // The second range runs past the chunk and the section: its words stop with the section's
  // bytes, the last one short.
  ASSERT_EQ(code->instructions.size(), 3u);
  EXPECT_EQ(code->instructions[1]->size, 3u);
  EXPECT_EQ(code->instructions[1]->op_str, "0x11, 0x22, 0x33");
  EXPECT_EQ(code->instructions[2]->op_str, "0x44");
  EXPECT_EQ(sink.data,
            "    1000:  nop \n"
            "    1002:  .byte 0x11, 0x22, 0x33 #  \n"
            "    1005:  .byte 0x44 #  \n");
}

TEST(DisassembleChunk, TruncatedSectionDoesNotCrash) {
  CsHandle css(CS_ARCH_ARM, THUMB, true);
  const std::string data = unhex("00bfdf");  // nop and one stray byte; the range claims more
  std::vector<DS> seqs{{0x1004, 0x1010, true}};
  auto code =
      ElfDisassembler::disassemble_chunk(0x1000, 0x1020, 0x1000, data, &css, Architecture::ARM_CORTEXM, nullptr, &seqs);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->instructions.front()->mnemonic, "nop");
  CsHandle a64(CS_ARCH_ARM64, CS_MODE_ARM, false);
  auto code64 =
      ElfDisassembler::disassemble_chunk(0x1000, 0x1010, 0x1000, unhex("1f2003d51f20"), &a64, Architecture::AARCH64);
  ASSERT_TRUE(code64);
  EXPECT_EQ(code64->instructions.size(), 1u);
}

// ---- mapping symbols ----

FileSymbols markers(std::initializer_list<std::pair<const char*, uint64_t>> list) {
  FileSymbols out;
  for (auto [name, addr] : list) out.push_back(FileSymbol{name, STT_NOTYPE, STB_LOCAL, addr, 0, 1, addr});
  return out;
}

TEST(MarkedDataSequences, RangesFromMarkers) {
  auto info = ElfFileInfo::open(pellam::test::built_fixture("disasm_listing.elf"));  // a Cortex-M file
  SymbolMap funcs;
  funcs[0x1000] = make_symbol("a", 0x1000, 0x100);
  funcs[0x1200] = make_symbol("b", 0x1200, 0x40);
  struct Case {
    const char* what;
    FileSymbols symbols;
    std::vector<DS> expected;
  };
  const Case cases[] = {
      {"d t d in one function",
       markers({{"$d", 0x1010}, {"$t", 0x1020}, {"$d", 0x1080}}),
       {{0x1010, 0x1020, true}, {0x1080, 0x1100, true}}},
      {"two d without t", markers({{"$d", 0x1010}, {"$d", 0x1020}, {"$t", 0x1030}}), {{0x1010, 0x1030, true}}},
      {"open range closed by d in another function",
       markers({{"$d", 0x1010}, {"$d", 0x1210}}),
       {{0x1010, 0x1100, true}, {0x1210, 0x1240, true}}},
      {"t in another function closes at the function's end",
       markers({{"$d", 0x1010}, {"$t", 0x1204}}),
       {{0x1010, 0x1100, true}}},
      {"t with nothing open, markers outside functions", markers({{"$t", 0x1004}, {"$d", 0x1100}, {"$d", 0x0ff0}}), {}},
      {"marker at a function's start belongs to it", markers({{"$d", 0x1200}}), {{0x1200, 0x1240, true}}},
      {"prefix forms",
       markers({{"$d.x", 0x1010}, {"$t.x", 0x1014}, {"$a", 0x1018}, {"$x", 0x101c}}),
       {{0x1010, 0x1014, true}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ElfDisassembler::marked_data_sequences(*info, funcs, &c.symbols), c.expected) << c.what;
  FileSymbols typed = markers({{"$d", 0x1010}});
  typed[0].type = STT_OBJECT;
  EXPECT_TRUE(ElfDisassembler::marked_data_sequences(*info, funcs, &typed).empty());
  FileSymbols some = markers({{"$d", 0x1010}});
  LogCapture log;
  EXPECT_TRUE(ElfDisassembler::marked_data_sequences(*info, SymbolMap{}, &some).empty());
  EXPECT_EQ(log.count("searching for data sequence markers (e.g. $d/$t symbols)"), 1u);
}

// ---- literal pools, on hand-made code in the golden fixture's section layout ----

TEST(DetectDataSequences, MergesWordsIntoRanges) {
  auto info = ElfFileInfo::open(pellam::test::built_fixture("disasm_listing.elf"));
  auto css = ElfDisassembler::make_decoder(*info);
  // main's single load reads 0x800c; its function start is not a literal.
  SymbolMap funcs = functions_of(*info);
  EXPECT_EQ(ElfDisassembler::detect_data_sequences(*info, *css, funcs), (std::vector<DS>{{0x800c, 0x8010, false}}));
}

TEST(CompareDataSequences, LogsGroups) {
  LogCapture log;
  ElfDisassembler::compare_data_sequences({}, {});
  EXPECT_EQ(log.text(), "");
  ElfDisassembler::compare_data_sequences({{0x1000, 0x1010, true}, {0x2000, 0x2010, true}, {0x3000, 0x3010, true}},
                                          {{0x1000, 0x1010, false}, {0x2008, 0x2010, false}, {0x3010, 0x3014, false}});
  EXPECT_EQ(log.text(),
            "debug Matching data sequences:\n"
            "debug - [0x1000 - 0x1010]\n"
            "debug Overlapping data sequences:\n"
            "debug - [0x2000 - 0x2010]\n"
            "debug Only in marked data sequences:\n"
            "debug - [0x3000 - 0x3010]\n"
            "debug Only in detected data sequences:\n"
            "debug - [0x3010 - 0x3014]\n");
}

}  // namespace
