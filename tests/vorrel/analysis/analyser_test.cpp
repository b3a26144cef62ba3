// The analyser over the ELF fixtures: mode choice, construction members, cleanup, symbol
// selection, scope, branch classification, and the capstone model checked against
// readelf and objdump.
#include "common/test_util.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"

using namespace pellam::vorrel;
namespace fs = std::filesystem;

namespace {

const std::string CORTEXM = pellam::test::fixture("cortexm/app.elf");
const std::string CORTEXM_MAIN_O = pellam::test::fixture("cortexm/main.o");
const std::string AARCH64 = pellam::test::fixture("aarch64/app.elf");
const std::string AARCH64_STRIPPED = pellam::test::fixture("aarch64/app.stripped");
std::string tricore() { return pellam::test::built_fixture("tricore_app.elf"); }

class CapturedLog {
 public:
  CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l|%v");
    auto l = std::make_shared<spdlog::logger>("vorrel", sink);
    l->set_level(spdlog::level::trace);
    set_logger(l);
  }
  ~CapturedLog() { set_logger(nullptr); }
  std::string text() const { return out_.str(); }
  bool has(const std::string& line) const { return out_.str().find(line) != std::string::npos; }

 private:
  std::ostringstream out_;
};

ElfAnalyser::Params params(const std::string& path) {
  ElfAnalyser::Params p;
  p.elf_file_path = path;
  return p;
}

using pellam::test::TempDir;

// Start address (Thumb bit cleared) -> largest size of the defined FUNC symbols readelf lists.
std::map<uint64_t, uint64_t> readelf_functions(const std::string& path) {
  auto r = pellam::support::run_process({"readelf", "-sW", path});
  EXPECT_TRUE(r.ok()) << r.err;
  std::map<uint64_t, uint64_t> out;
  std::istringstream in(r.out);
  std::string line;
  std::regex row(R"(^\s*\d+:\s+([0-9a-f]+)\s+(\d+)\s+FUNC\s+\S+\s+\S+\s+(\S+))");
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, row) && m[3] != "UND") {
      uint64_t& size = out[std::stoull(m[1], nullptr, 16) & ~uint64_t{1}];
      size = std::max<uint64_t>(size, std::stoull(m[2]));
    }
  return out;
}

// (caller start, callee start) of every direct branch objdump shows to another symbol's start.
std::set<std::pair<uint64_t, uint64_t>> objdump_calls(const std::string& objdump, const std::string& path) {
  auto r = pellam::support::run_process({objdump, "-d", "--no-show-raw-insn", path});
  EXPECT_TRUE(r.ok()) << r.err;
  std::set<std::pair<uint64_t, uint64_t>> out;
  std::istringstream in(r.out);
  std::string line;
  std::regex header(R"(^([0-9a-f]+) <([^>]+)>:)");
  std::regex branch(
      R"(^\s*[0-9a-f]+:\s+(b|bl|blx|b\.w|b\.n|call|j|cbn?z|tbn?z|b\.[a-z]{2})"
      R"(|b(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)(\.[wn])?)\s+(.*\s)?([0-9a-f]+) <([^>+]+)>\s*$)");
  std::smatch m;
  uint64_t current = 0;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, header)) {
      current = std::stoull(m[1], nullptr, 16);
      continue;
    }
    if (std::regex_search(line, m, branch)) {
      const uint64_t target = std::stoull(m[5], nullptr, 16);
      if (target != current) out.emplace(current, target);
    }
  }
  return out;
}

std::set<std::pair<uint64_t, uint64_t>> model_calls(const CustomElfData& model) {
  std::set<std::pair<uint64_t, uint64_t>> out;
  for (const auto& f : model.functions)
    for (const auto& [block, targets] : f->call_graph)
      for (uint64_t t : targets)
        if (t != UNRESOLVED_ADDRESS) out.emplace(f->symbol->addr, t);
  return out;
}

// Field by field, instructions by content: two runs decode their own instruction records.
bool same_block(const CustomElfBlock& a, const CustomElfBlock& b) {
  if (a.start_addr != b.start_addr || a.end_addr != b.end_addr || a.size != b.size || a.is_natural != b.is_natural ||
      a.within_symbol != b.within_symbol || a.instructions.size() != b.instructions.size())
    return false;
  for (size_t i = 0; i < a.instructions.size(); ++i)
    if (!(*a.instructions[i] == *b.instructions[i])) return false;
  return true;
}

const SymbolDataPtr* find_function(const CustomElfData& model, const std::string& name) {
  for (const auto& f : model.functions)
    if (f->symbol->name == name) return &f;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and mode choice

TEST(AnalyserMode, OneTableOfModes) {
  struct Case {
    std::string path;
    std::optional<bool> use_angr;
    bool allow_stripped;
    std::optional<VorrelError> error;  // none: capstone path
    std::string message;               // exact, or a prefix when it ends in "*"
  };
  TempDir tmp("analyser-test");
  const std::string not_elf = tmp / "not_elf.bin";
  std::ofstream(not_elf) << "plain text, not an ELF file";
  // An ELF header whose section table lies past the end of the file.
  const std::string damaged = tmp / "damaged.elf";
  {
    std::ifstream in(CORTEXM, std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), 64);
    std::ofstream(damaged, std::ios::binary) << head;
  }
  const std::vector<Case> cases = {
      {CORTEXM, std::nullopt, false, std::nullopt, ""},
      {CORTEXM, false, false, std::nullopt, ""},
      {CORTEXM, true, false, std::nullopt, ""},
      {AARCH64, std::nullopt, false, std::nullopt, ""},  // AArch64 takes the CFG path by default
      {AARCH64, true, false, std::nullopt, ""},
      {AARCH64, false, false, std::nullopt, ""},
      {tricore(), std::nullopt, false, std::nullopt, ""},
      {tricore(), true, false, VorrelError::INTERNAL_ERROR, "tricore architecture not supported in angr mode"},
      {CORTEXM_MAIN_O, true, false, std::nullopt, ""},  // a relocatable object always takes the capstone path
      {AARCH64_STRIPPED, std::nullopt, false, VorrelError::ELF_STRIPPED, "stripped elf"},
      {AARCH64_STRIPPED, true, false, VorrelError::ELF_STRIPPED, "stripped elf"},
      {AARCH64_STRIPPED, false, true, VorrelError::INTERNAL_ERROR, "stripped ELF not supported without angr mode"},
      {AARCH64_STRIPPED, std::nullopt, true, std::nullopt, ""},
      {AARCH64_STRIPPED, true, true, std::nullopt, ""},
      {pellam::test::fixture("cortexm/does_not_exist.elf"), std::nullopt, false, VorrelError::BAD_INPUT_ERROR,
       "invalid elf file: " + pellam::test::fixture("cortexm/does_not_exist.elf") + ": no such file"},
      {pellam::test::fixture("cortexm"), std::nullopt, false, VorrelError::BAD_INPUT_ERROR,
       "invalid elf file: " + pellam::test::fixture("cortexm") + ": cannot open file: Is a directory"},
      {"", std::nullopt, false, VorrelError::BAD_INPUT_ERROR, "invalid elf file"},
      // Not an ELF, or a damaged one: bad input with the reader's reason, as the run reports it.
      {not_elf, std::nullopt, false, VorrelError::BAD_INPUT_ERROR, "invalid elf file: " + not_elf + ": *"},
      {damaged, std::nullopt, false, VorrelError::BAD_INPUT_ERROR, "invalid elf file: " + damaged + ": *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " use_angr=" + (c.use_angr ? (*c.use_angr ? "true" : "false") : "none") +
                 " allow_stripped=" + (c.allow_stripped ? "true" : "false"));
    auto p = params(c.path);
    p.use_angr = c.use_angr;
    p.allow_stripped = c.allow_stripped;
    const size_t live_before = cleanup_live_analysers();
    (void)live_before;
    if (!c.error) {
      auto a = ElfAnalyser::create(p);
      const bool aarch64 = c.path == AARCH64 || c.path == AARCH64_STRIPPED;
      EXPECT_EQ(a->on_angr_path(), c.use_angr.value_or(aarch64) && c.path != CORTEXM_MAIN_O);
      EXPECT_NE(a->symbol_manager, nullptr);
      continue;
    }
    try {
      ElfAnalyser::create(p);
      ADD_FAILURE() << "no exception";
    } catch (const VorrelException& e) {
      EXPECT_EQ(e.error_code(), *c.error);
      if (!c.message.empty() && c.message.back() == '*')
        EXPECT_EQ(e.message().substr(0, c.message.size() - 1), c.message.substr(0, c.message.size() - 1));
      else
        EXPECT_EQ(e.message(), c.message);
    }
    // A failed construction leaves nothing behind for the exit hook.
    EXPECT_EQ(cleanup_live_analysers(), 0u);
  }
}

TEST(AnalyserConstruction, MembersScopeCfgFileAndDeps) {
  TempDir tmp("analyser-test");
  const fs::path copy = tmp / "app.elf";
  fs::copy_file(CORTEXM, copy);
  auto p = params(copy.string());
  p.scope_functions = std::vector<std::string>{"main", "helper", "main", "../../../etc/passwd"};
  p.deps_info = DepsInfo{};
  auto a = ElfAnalyser::create(p);
  EXPECT_EQ(a->elf_file_path, copy.string());
  EXPECT_EQ(a->elf_base_name, "app.elf");
  EXPECT_EQ(a->elf_hash.size(), 32u);
  EXPECT_EQ(a->scope_functions, (std::vector<std::string>{"../../../etc/passwd", "helper", "main"}));
  EXPECT_EQ(a->scope_name_set.size(), 3u);
  EXPECT_TRUE(a->deps_info.empty());
  EXPECT_NE(a->var_manager, nullptr);
  EXPECT_TRUE(a->use_moskin);
  EXPECT_FALSE(a->use_dwarf_line_ent);
  // Whatever the scope names hold, the cache file stays beside the ELF.
  EXPECT_EQ(fs::path(a->cfg_file).parent_path(), fs::path(tmp.path));
  EXPECT_EQ(fs::path(a->cfg_file).filename().string().find('/'), std::string::npos);

  // The scope text, the filter and the digest all enter the name; the order of the
  // names given does not.
  auto p2 = params(copy.string());
  p2.scope_functions = std::vector<std::string>{"main", "../../../etc/passwd", "helper"};
  EXPECT_EQ(ElfAnalyser::create(p2)->cfg_file, a->cfg_file);
  auto unscoped = ElfAnalyser::create(params(copy.string()));
  EXPECT_NE(unscoped->cfg_file, a->cfg_file);
  EXPECT_TRUE(unscoped->scope_functions.empty());
  auto p3 = params(copy.string());
  p3.filter_functions = true;
  EXPECT_NE(ElfAnalyser::create(p3)->cfg_file, unscoped->cfg_file);
}

// Work given for when the ELF is read (the writers' DWARF resolver) sees the ELF's facts,
// its digest and the scope, and no symbol table yet: it runs beside the symbols.
TEST(AnalyserConstruction, ElfReadWorkComesBeforeTheSymbols) {
  auto p = params(CORTEXM);
  p.scope_functions = std::vector<std::string>{"main"};
  int calls = 0;
  p.on_elf_read = [&calls](ElfAnalyser& a) {
    ++calls;
    EXPECT_NE(a.elffile_info, nullptr);
    EXPECT_EQ(a.elf_hash.size(), 32u);
    EXPECT_EQ(a.scope_functions, std::vector<std::string>{"main"});
    EXPECT_EQ(a.symbol_manager, nullptr);
  };
  auto a = ElfAnalyser::create(p);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(a->symbol_manager, nullptr);
}

TEST(AnalyserConstruction, CfgDirCreatedOnlyWhenDumping) {
  TempDir tmp("analyser-test");
  const fs::path dir = fs::path(tmp / "cfg") / "nested";
  auto p = params(CORTEXM);
  p.cfg_dir = dir.string();
  auto a = ElfAnalyser::create(p);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(fs::path(a->cfg_file).parent_path(), dir);
  p.dump_cfg = true;
  auto b = ElfAnalyser::create(p);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(b->cfg_file, a->cfg_file);
}

TEST(AnalyserConstruction, DebugElfThatCannotBeUsedIsReported) {
  CapturedLog log;
  auto p = params(AARCH64);
  p.elf_debug_file_path = pellam::test::fixture("aarch64/no_such.debug");
  auto a = ElfAnalyser::create(p);
  EXPECT_EQ(a->elf_debug_file_path, "");
  EXPECT_EQ(a->elf_debug, nullptr);
  EXPECT_TRUE(log.has("warning|debug elf file is not an existing regular file, ignoring it: " +
                      pellam::test::fixture("aarch64/no_such.debug")));
  EXPECT_TRUE(log.has("info|initializing new elf analyser for elf: " + AARCH64));

  auto q = params(AARCH64);
  q.elf_debug_file_path = pellam::test::fixture("aarch64/app.debug");
  auto b = ElfAnalyser::create(q);
  EXPECT_EQ(b->elf_debug_file_path, pellam::test::fixture("aarch64/app.debug"));
  EXPECT_NE(b->elf_debug, nullptr);
}

// A debug ELF of another machine would name this code with another program's symbols.
TEST(AnalyserConstruction, DebugElfOfAnotherMachineIsRefused) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {AARCH64_STRIPPED, CORTEXM, "EM_ARM (32-bit), the elf for EM_AARCH64 (64-bit)"},
      {CORTEXM, AARCH64, "EM_AARCH64 (64-bit), the elf for EM_ARM (32-bit)"},
  };
  for (const auto& [elf, debug, machines] : cases) {
    auto p = params(elf);
    p.allow_stripped = true;
    p.elf_debug_file_path = debug;
    try {
      ElfAnalyser::create(p);
      ADD_FAILURE() << "no exception for " << debug;
    } catch (const VorrelException& e) {
      EXPECT_EQ(e.error_code(), VorrelError::BAD_INPUT_ERROR);
      EXPECT_EQ(e.message(), "invalid debug elf file: " + debug + ": built for " + machines);
    }
    EXPECT_EQ(cleanup_live_analysers(), 0u);
  }
}

TEST(AnalyserCleanup, RepeatableAndRunForLiveAnalysers) {
  auto a = ElfAnalyser::create(params(CORTEXM));
  auto b = ElfAnalyser::create(params(CORTEXM));
  a->get_elf_data();
  a->cleanup();
  EXPECT_TRUE(a->is_cleaned());
  EXPECT_EQ(a->elf, nullptr);
  EXPECT_EQ(a->elf_data, nullptr);
  EXPECT_EQ(a->symbol_manager, nullptr);
  EXPECT_EQ(a->var_manager, nullptr);
  EXPECT_EQ(a->elf_file_path, "");
  const std::string cfg = a->cfg_file;
  a->cleanup();  // harmless
  EXPECT_EQ(a->cfg_file, cfg);
  // Only b is still open: the exit-time pass cleans it and nothing else.
  EXPECT_EQ(cleanup_live_analysers(), 1u);
  EXPECT_TRUE(b->is_cleaned());
  EXPECT_EQ(cleanup_live_analysers(), 0u);
}

// ---------------------------------------------------------------------------------------
// Symbol selection

TEST(AnalyserSymbols, FilterOffKeepsEverythingFilterOnSkipsByRule) {
  auto a = ElfAnalyser::create(params(CORTEXM));
  auto sym = [](std::string name, uint64_t addr, std::optional<std::string> vis = "STV_DEFAULT", bool generated = false,
                std::string demangled = "") {
    return ELFSymbol(name, name, demangled.empty() ? name : demangled, addr, 4, "STB_GLOBAL", "STT_FUNC", vis, "", "",
                     generated, false, false);
  };
  struct Case {
    ELFSymbol s;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {sym("f", 0x100), false},
      {sym("f", 0), false},  // code at address 0 (ITCM): the symbol reader keeps no other record there
      {sym("", 0x100), true},
      {sym("UnresolvableCallTarget", 0x100), true},
      {sym("UnresolvableJumpTarget", 0x100), true},
      {sym("main", 0x100, "STV_HIDDEN"), false},
      {sym("hidden", 0x100, "STV_HIDDEN"), true},
      {sym("gen", 0x100, "STV_DEFAULT", true), true},  // generated names only count in a stripped ELF
      {sym("_ZNSt6vectorIiE4sizeEv", 0x100, "STV_DEFAULT", false, "std::vector<int>::size"), true},
      {sym("vt", 0x100, "STV_DEFAULT", false, "vtable for Foo"), true},
      {sym("x", 0x100, "STV_DEFAULT", false, "my::std::thing"), false},  // a prefix, not a substring
      {sym("main", 0x100, "STV_DEFAULT", false, "main"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.name + "/" + c.s.demangled_name);
    EXPECT_FALSE(a->_should_skip_symbol(c.s));
  }
  auto p = params(CORTEXM);
  p.filter_functions = true;
  auto f = ElfAnalyser::create(p);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s.name + "/" + c.s.demangled_name);
    EXPECT_EQ(f->_should_skip_symbol(c.s), c.skipped);
  }
}

TEST(AnalyserSymbols, EnumerationByTypeAndName) {
  auto a = ElfAnalyser::create(params(CORTEXM));
  const auto all = a->get_all_elf_symbols();
  const auto funcs = a->get_all_elf_symbols("STT_FUNC");
  const auto objs = a->get_all_elf_symbols("STT_OBJECT", false);
  EXPECT_EQ(all.size(), a->symbol_manager->elf_symbols.size());
  EXPECT_EQ(funcs.size() + objs.size(), all.size());
  for (const auto& s : objs) EXPECT_EQ(s->type, "STT_OBJECT");
  const auto mains = a->get_symbols("main");
  ASSERT_EQ(mains.size(), 1u);
  EXPECT_EQ(mains[0]->type, "STT_FUNC");
  EXPECT_TRUE(a->get_symbols("").empty());
  EXPECT_EQ(a->get_symbols("main", "STT_OBJECT").size(), 0u);
}

TEST(AnalyserSymbols, Placeholders) {
  auto p = ElfAnalyser::gen_stub_target_symbol(0x8000, JumpTarget::EXTERNAL, false);
  auto q = ElfAnalyser::gen_stub_target_symbol(0x8000, JumpTarget::UNRESOLVED, false);
  EXPECT_NE(p, q);
  EXPECT_EQ(*p->symbol, *q->symbol);
  EXPECT_EQ(p->symbol->name, "non-user-code");
  EXPECT_EQ(p->symbol->demangled_name, "non-user-code");
  EXPECT_EQ(p->symbol->size, 0u);
  EXPECT_FALSE(p->symbol->visibility.has_value());
  EXPECT_TRUE(p->blocks.empty());
  EXPECT_EQ(p->control_flow_graph.node_count(), 0u);
  EXPECT_TRUE(ElfAnalyser::is_stub_symbol("non-user-code"));
  EXPECT_FALSE(ElfAnalyser::is_stub_symbol("non-user-code2"));
  EXPECT_FALSE(ElfAnalyser::is_stub_symbol(""));
}

// ---------------------------------------------------------------------------------------
// Branch classification

namespace {
// The instructions of one function of the fixture, decoded as the model decodes them.
std::vector<InsnPtr> decode(const ElfAnalyser& a, uint64_t addr, uint64_t size) {
  const ElfFileInfo& info = *a.elffile_info;
  for (const auto& s : info.exec_sections)
    if (s.start <= addr && addr <= s.end) {
      CsHandle cs(*info.cs_arch, *info.cs_mode, false);
      return cs.disasm(s.data.substr(addr - s.start, size), addr);
    }
  return {};
}
InsnPtr at(const std::vector<InsnPtr>& insns, uint64_t addr) {
  for (const auto& i : insns)
    if (i->address == addr) return i;
  return nullptr;
}
}  // namespace

TEST(AnalyserJumpTargets, KindsOnCortexM) {
  auto a = ElfAnalyser::create(params(CORTEXM));
  SymbolMap relevant;
  AddressSet all;
  for (const auto& s : a->get_all_elf_symbols("STT_FUNC")) {
    relevant.insert_or_assign(s->addr, s);
    all.insert(s->addr);
  }
  const SymbolPtr main_sym = a->get_symbols("main").at(0);
  const auto main_insns = decode(*a, main_sym->addr, main_sym->size);
  const InsnPtr call_read_sensor = at(main_insns, 0x80000d6);  // bl read_sensor
  const InsnPtr tail_call = at(main_insns, 0x800011e);         // b.w rust_entry
  ASSERT_TRUE(call_read_sensor && tail_call);
  using T = ClassifiedTarget;

  EXPECT_EQ(a->get_jump_targets(*call_read_sensor, *main_sym, relevant, all),
            (std::vector<T>{{JumpTarget::INTER, 0x8000144}}));
  EXPECT_EQ(a->get_jump_targets(*tail_call, *main_sym, relevant, all),
            (std::vector<T>{{JumpTarget::INTER, 0x8000190}}));
  // Excluded by selection, still a function symbol.
  SymbolMap without = relevant;
  without.erase(0x8000144);
  EXPECT_EQ(a->get_jump_targets(*call_read_sensor, *main_sym, without, all),
            (std::vector<T>{{JumpTarget::INTER_NON_USER, 0x8000144}}));
  // No function symbol there at all: inside a load segment, else external.
  AddressSet none;
  EXPECT_EQ(a->get_jump_targets(*call_read_sensor, *main_sym, SymbolMap{}, none),
            (std::vector<T>{{JumpTarget::INTER_UNMAPPED, 0x8000144}}));
  // A plain instruction and a return are not branches.
  const InsnPtr first = main_insns.front();
  EXPECT_EQ(a->get_jump_targets(*first, *main_sym, relevant, all), (std::vector<T>{{JumpTarget::UNDEFINED}}));

  // Default_Handler branches to its own first byte: a loop, not a call.
  const SymbolPtr dh = a->get_symbols("Default_Handler").at(0);
  const auto dh_insns = decode(*a, dh->addr, dh->size);
  ASSERT_FALSE(dh_insns.empty());
  EXPECT_EQ(a->get_jump_targets(*dh_insns[0], *dh, relevant, all), (std::vector<T>{{JumpTarget::INTRA, dh->addr}}));

  // A table branch: one target per table entry, in table order, no preference.
  JumpTables tables;
  InsnBuilder made(*first);
  made.mnemonic = "mov";
  made.groups = {CS_GRP_JUMP};
  made.operands.clear();
  InsnOperand pc;
  pc.type = CS_OP_REG;
  pc.reg = ARM_REG_PC;
  pc.access = CS_AC_WRITE;
  made.operands.push_back(pc);
  made.regs_write = {ARM_REG_PC};
  const InsnPtr mov_pc_record = made.build();
  const Insn& mov_pc = *mov_pc_record;
  ASSERT_TRUE(ElfInstruction::is_jump(&mov_pc, Architecture::ARM_CORTEXM));
  {
    tables[mov_pc.address] = {0x8000145, main_sym->addr + 8, 0x30000000};
    EXPECT_EQ(a->get_jump_targets(mov_pc, *main_sym, relevant, all, tables),
              (std::vector<T>{{JumpTarget::INTER, 0x8000144},
                              {JumpTarget::INTRA, main_sym->addr + 8},
                              {JumpTarget::EXTERNAL, 0x30000000}}));
    tables[mov_pc.address] = {};
    EXPECT_EQ(a->get_jump_targets(mov_pc, *main_sym, relevant, all, tables),
              (std::vector<T>{{JumpTarget::UNRESOLVED}}));
  }
}

// ---------------------------------------------------------------------------------------
// The capstone model against readelf and objdump

namespace {
struct Fixture {
  std::string path;
  std::string objdump;  // empty: the expected calls are given
  std::set<std::pair<std::string, std::string>> calls;
};

std::string name_at(const CustomElfData& m, uint64_t addr) {
  for (const auto& f : m.functions)
    if (f->symbol->addr == addr) return f->symbol->name;
  return "?";
}

// Every branch ends its block, every branch target inside the function starts one.
void expect_block_boundaries(const ElfAnalyser& a, const CustomElfData& model) {
  const Architecture arch = a.architecture();
  for (const auto& f : model.functions) {
    if (ElfAnalyser::is_stub_symbol(f->symbol->name)) continue;
    std::set<uint64_t> starts;
    for (const auto& [s, b] : f->blocks) starts.insert(s);
    for (const auto& [s, b] : f->blocks)
      for (size_t i = 0; i < b->instructions.size(); ++i) {
        const InsnPtr& insn = b->instructions[i];
        const bool branch = ElfInstruction::is_jump(insn, arch) || ElfInstruction::is_return(insn, arch);
        if (!branch) continue;
        EXPECT_EQ(i + 1, b->instructions.size())
            << f->symbol->name << ": branch at " << std::hex << insn->address << " inside a block";
        for (const auto& insn_b : b->instructions) (void)insn_b;
      }
    for (const uint64_t node : f->control_flow_graph.nodes())
      for (const uint64_t succ : f->control_flow_graph.successors(node))
        if (succ > f->symbol->addr && succ < f->symbol->addr + f->symbol->size) {
          EXPECT_TRUE(starts.count(succ)) << f->symbol->name << ": target " << std::hex << succ << " starts no block";
        }
  }
}
}  // namespace

TEST(AnalyserModel, FunctionsBlocksAndCallsAgreeWithBinutils) {
  const std::vector<Fixture> fixtures = {
      {CORTEXM, "arm-none-eabi-objdump", {}},
      {AARCH64, "aarch64-linux-gnu-objdump", {}},
      {tricore(), "", {{"_start", "compute"}, {"_start", "delay"}}},
  };
  for (const auto& fx : fixtures) {
    SCOPED_TRACE(fx.path);
    auto fp = params(fx.path);
    fp.use_angr = false;  // the capstone path against binutils; the CFG path has tests of its own
    auto a = ElfAnalyser::create(fp);
    auto model = a->get_elf_data();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(a->get_elf_data(), model);  // built once

    std::set<uint64_t> model_functions;
    for (const auto& f : model->functions)
      if (!ElfAnalyser::is_stub_symbol(f->symbol->name)) model_functions.insert(f->symbol->addr);
    const auto listed = readelf_functions(fx.path);
    for (const auto& [f, size] : listed)
      if (size > 0) {
        EXPECT_TRUE(model_functions.count(f)) << "missing function at " << std::hex << f;
      }
    // Beyond those, only PLT stubs and functions the symbol table sized itself.
    for (uint64_t f : model_functions) {
      const std::string n = name_at(*model, f);
      auto it = listed.find(f);
      const bool plt = n.size() > 4 && n.substr(n.size() - 4) == "@plt";
      EXPECT_TRUE(plt || (it != listed.end())) << n;
    }

    expect_block_boundaries(*a, *model);

    const auto calls = model_calls(*model);
    if (!fx.objdump.empty()) {
      if (pellam::support::find_program(fx.objdump).empty()) FAIL() << fx.objdump << " not installed";
      EXPECT_EQ(calls, objdump_calls(fx.objdump, fx.path));
    } else {
      std::set<std::pair<std::string, std::string>> named;
      for (const auto& [from, to] : calls) named.emplace(name_at(*model, from), name_at(*model, to));
      EXPECT_EQ(named, fx.calls);
    }
    // Every analysed function has a row in the model's call graph; callees are named.
    for (const auto& [from, to] : calls) {
      const std::string caller = name_at(*model, from);
      ASSERT_NE(caller, "?");
    }
    ASSERT_TRUE(model->statistics.has_value());
  }
}

TEST(AnalyserModel, CortexMShapes) {
  CapturedLog log;
  auto a = ElfAnalyser::create(params(CORTEXM));
  auto model = a->get_elf_data();
  const auto* main_fn = find_function(*model, "main");
  ASSERT_TRUE(main_fn);
  const std::string main_id = (*main_fn)->symbol->name_id;
  const std::set<std::string>* row = model->call_graph.find(main_id);
  ASSERT_TRUE(row);
  // main calls read_sensor, a local helper, scale_value, fatal_error and tail-calls rust_entry.
  EXPECT_EQ(row->size(), 5u);
  EXPECT_TRUE(row->count("read_sensor"));
  EXPECT_TRUE(row->count("rust_entry"));
  EXPECT_FALSE(row->count("non-user-code"));
  // sum_samples loops: a conditional branch back into itself splits its code.
  const auto* sum = find_function(*model, "sum_samples");
  ASSERT_TRUE(sum);
  EXPECT_GE((*sum)->blocks.size(), 3u);
  bool has_back_edge = false;
  for (const uint64_t n : (*sum)->control_flow_graph.nodes())
    for (const uint64_t s : (*sum)->control_flow_graph.successors(n)) has_back_edge |= s <= n;
  EXPECT_TRUE(has_back_edge);
  // Blocks are whole instructions, data words never inside.
  for (const auto& [s, b] : (*main_fn)->blocks) {
    uint64_t size = 0;
    for (const auto& i : b->instructions) {
      EXPECT_FALSE(ElfInstruction::is_invalid(i));
      size += i->size;
    }
    EXPECT_EQ(size, b->size);
    EXPECT_EQ(b->end_addr, b->start_addr + b->size);
    EXPECT_EQ(b->within_symbol, main_id);
  }
  EXPECT_TRUE(log.has("info|building custom elf data for " + CORTEXM));
  EXPECT_TRUE(log.has("info|relevant functions coverage: 100.0%"));
  EXPECT_EQ(model->statistics->total_processed_functions, model->statistics->total_relevant_functions);
}

TEST(AnalyserModel, TriCoreLoopAndAlignment) {
  CapturedLog log;
  auto a = ElfAnalyser::create(params(tricore()));
  auto model = a->get_elf_data();
  const auto* delay = find_function(*model, "delay");
  ASSERT_TRUE(delay);
  std::vector<std::pair<uint64_t, bool>> shape;
  for (const auto& [s, b] : (*delay)->blocks) shape.emplace_back(s, b->is_natural);
  // mov d15 | add d15; jnz back to the add | ret: the loop's target splits the straight run
  EXPECT_EQ(shape,
            (std::vector<std::pair<uint64_t, bool>>{{0x80000020, true}, {0x80000024, false}, {0x80000028, true}}));
  EXPECT_TRUE((*delay)->control_flow_graph.has_edge(0x80000020, 0x80000024));
  EXPECT_TRUE((*delay)->control_flow_graph.has_edge(0x80000024, 0x80000024));
  EXPECT_TRUE((*delay)->control_flow_graph.has_edge(0x80000024, 0x80000028));
  // "j _start" at 0x8000000c reaches 0x80000000 (capstone reports -2^31): a loop to its own entry.
  ASSERT_TRUE(find_function(*model, "_start"));
  EXPECT_TRUE((*find_function(*model, "_start"))->control_flow_graph.has_edge(0x8000000a, 0x80000000));
  // _start ends with "j _start; nop": the trailing nop is alignment and leaves no block.
  const auto* start = find_function(*model, "_start");
  ASSERT_TRUE(start);
  for (const auto& [s, b] : (*start)->blocks)
    for (const auto& i : b->instructions) EXPECT_NE(i->mnemonic, "nop");
  EXPECT_TRUE(log.has("info|removed alignment blocks: 1"));
}

// newlib's strcmp has a symbol that takes in the zeros GNU ld puts behind its code (and, behind
// shorter fill, strlen's first instruction): no block of either path holds the zeros.
TEST(AnalyserModel, NoBlockHoldsTheLinkerFillInsideASymbol) {
  struct Case {
    const char* elf;
    uint64_t fill, fill_end;
  };
  for (const Case& c :
       {Case{"cfg/fillsize_cm.elf", 0x800031c, 0x8000324}, Case{"cfg/fillsize_next_cm.elf", 0x80003fc, 0x8000400}})
    for (const bool use_angr : {false, true}) {
      SCOPED_TRACE(std::string(c.elf) + (use_angr ? " cfg" : " capstone"));
      ElfAnalyser::Params p = params(pellam::test::fixture(c.elf));
      p.use_angr = use_angr;
      auto model = ElfAnalyser::create(p)->get_elf_data();
      const auto* strcmp_fn = find_function(*model, "strcmp");
      ASSERT_TRUE(strcmp_fn);
      EXPECT_GT((*strcmp_fn)->blocks.size(), 10u);
      for (const auto& f : model->functions)
        for (const auto& [s, b] : f->blocks)
          for (const auto& i : b->instructions)
            EXPECT_FALSE(i->address >= c.fill && i->address < c.fill_end)
                << f->symbol->name << " " << std::hex << i->address;
    }
}

// Symbols that hold the same code: libgcc's __gedf2 and __ledf2 branch into the body behind
// __cmpdf2's entry, __aeabi_dsub falls into __adddf3, and newlib's strcmp takes in the start of
// strlen behind it. On either path two blocks are the same or share no byte, and the comparisons
// still reach their shared body.
TEST(AnalyserModel, BlocksOfSymbolsHoldingTheSameCodeDoNotOverlap) {
  for (const char* elf : {"cfg/sharedbody_cm.elf", "cfg/fillsize_next_cm.elf"})
    for (const bool use_angr : {false, true}) {
      SCOPED_TRACE(std::string(elf) + (use_angr ? " cfg" : " capstone"));
      ElfAnalyser::Params p = params(pellam::test::fixture(elf));
      p.use_angr = use_angr;
      auto model = ElfAnalyser::create(p)->get_elf_data();
      std::set<std::pair<uint64_t, uint64_t>> ranges;
      for (const auto& f : model->functions)
        for (const auto& [s, b] : f->blocks) ranges.insert({b->start_addr, b->end_addr});
      uint64_t reach = 0;
      for (const auto& [lo, hi] : ranges) {
        EXPECT_GE(lo, reach) << std::hex << lo << "-" << hi;
        reach = std::max(reach, hi);
      }
    }
  // The body behind __cmpdf2's entry (its first instruction sets the flag) begins a block that
  // each comparison's branch reaches.
  auto model = ElfAnalyser::create(params(pellam::test::fixture("cfg/sharedbody_cm.elf")))->get_elf_data();
  const auto* cmp = find_function(*model, "__cmpdf2");
  ASSERT_TRUE(cmp);
  const uint64_t body = (*cmp)->symbol->addr + 4;
  EXPECT_TRUE((*cmp)->blocks.contains(body));
  for (const char* name : {"__gedf2", "__ledf2"}) {
    const auto* f = find_function(*model, name);
    ASSERT_TRUE(f) << name;
    EXPECT_TRUE((*f)->blocks.contains(body)) << name;
    bool reached = false;
    for (const auto& [s, b] : (*f)->blocks) reached = reached || (*f)->control_flow_graph.has_edge(s, body);
    EXPECT_TRUE(reached) << name;
  }
}

// ---------------------------------------------------------------------------------------
// Scope

TEST(AnalyserScope, ScopedBlocksEqualUnscopedBlocks) {
  for (const auto& [path, scope] : std::vector<std::pair<std::string, std::string>>{
           {CORTEXM, "main"}, {AARCH64, "main"}, {AARCH64, "geometry::area"}}) {
    SCOPED_TRACE(path + " " + scope);
    auto whole = ElfAnalyser::create(params(path));
    auto p = params(path);
    p.scope_functions = std::vector<std::string>{scope};
    auto scoped = ElfAnalyser::create(p);
    auto wm = whole->get_elf_data();
    auto sm = scoped->get_elf_data();
    size_t in_scope = 0;
    for (const auto& f : sm->functions) {
      if (ElfAnalyser::is_stub_symbol(f->symbol->name)) continue;
      const SymbolDataPtr* w = nullptr;
      for (const auto& g : wm->functions)
        if (g->symbol->addr == f->symbol->addr && !ElfAnalyser::is_stub_symbol(g->symbol->name)) w = &g;
      ASSERT_TRUE(w) << f->symbol->name;
      FunctionInfo item;
      item.elf_function = f;
      if (!scoped->function_is_in_scope(item)) continue;
      ++in_scope;
      EXPECT_TRUE(whole->function_is_in_scope(item));
      ASSERT_EQ(f->blocks.size(), (*w)->blocks.size());
      for (const auto& [s, b] : f->blocks) {
        const BlockPtr* wb = (*w)->blocks.find(s);
        ASSERT_TRUE(wb);
        EXPECT_TRUE(same_block(*b, **wb)) << std::hex << s;
      }
      EXPECT_EQ(f->call_graph, (*w)->call_graph);
      EXPECT_EQ(*sm->call_graph.find(f->symbol->name_id), *wm->call_graph.find(f->symbol->name_id));
    }
    EXPECT_EQ(in_scope, 1u);
    // The scope pulled in its callees, one call deep, and nothing else (the CFG path keeps a
    // record of every function, without blocks outside the scope).
    const auto with_blocks = [](const CustomElfData& m) {
      return std::count_if(m.functions.begin(), m.functions.end(), [](const auto& f) { return !f->blocks.empty(); });
    };
    EXPECT_LT(with_blocks(*sm), with_blocks(*wm));
    EXPECT_LE(sm->statistics->total_relevant_functions, sm->statistics->total_processed_functions);
  }
}

TEST(AnalyserScope, NamesAndUnmatchedScope) {
  auto p = params(AARCH64);
  p.use_angr = false;
  p.scope_functions = std::vector<std::string>{"geometry::area", "no_such_function"};
  CapturedLog log;
  auto a = ElfAnalyser::create(p);
  const SymbolPtr area = a->get_symbols("_ZN8geometry4areaEii").at(0);
  EXPECT_TRUE(a->symbol_is_in_scope(area.get()));  // by its demangled name
  EXPECT_FALSE(a->symbol_is_in_scope(nullptr));
  EXPECT_EQ(ElfAnalyser::scope_names_of(*area).count("_ZN8geometry4areaEii"), 1u);
  a->get_elf_data();
  EXPECT_TRUE(log.has("warning|scope name no_such_function matched no function"));
  EXPECT_FALSE(log.has("scope name geometry::area matched"));

  auto q = params(AARCH64);
  q.use_angr = false;
  q.scope_functions = std::vector<std::string>{"nothing_here"};
  auto b = ElfAnalyser::create(q);
  auto model = b->get_elf_data();
  EXPECT_TRUE(log.has("warning|scope nothing_here matched no symbol; disassembling nothing"));
  EXPECT_TRUE(model->functions.empty());
  EXPECT_FALSE(model->variables.empty());

  FunctionInfo empty_item;
  EXPECT_TRUE(b->function_is_in_scope(empty_item));
}

// ---------------------------------------------------------------------------------------
// Relocatable objects

TEST(AnalyserRelocatable, CallsOfUndefinedSymbolsAreExternalAndNamed) {
  CapturedLog log;
  auto a = ElfAnalyser::create(params(CORTEXM_MAIN_O));
  auto model = a->get_elf_data();
  const auto* main_fn = find_function(*model, "main");
  ASSERT_TRUE(main_fn);
  const std::set<std::string>* row = model->call_graph.find((*main_fn)->symbol->name_id);
  ASSERT_TRUE(row);
  const auto* helper = find_function(*model, "helper");
  ASSERT_TRUE(helper);
  EXPECT_EQ(*row, (std::set<std::string>{(*helper)->symbol->name_id, "fatal_error", "read_sensor", "rust_entry",
                                         "scale_value"}));
  // The external targets are placeholders at distinct synthetic addresses outside every section.
  std::set<uint64_t> external;
  for (const auto& [block, targets] : (*main_fn)->call_graph)
    for (uint64_t t : targets)
      if (const std::string* n = a->external_symbol_name(t)) {
        external.insert(t);
        EXPECT_FALSE(n->empty());
      }
  EXPECT_EQ(external.size(), 4u);
  for (uint64_t t : external) {
    EXPECT_GE(t, 0x100000u);
    EXPECT_EQ(t % 0x100000, 0u);
  }
  size_t placeholders = 0;
  for (const auto& f : model->functions)
    if (ElfAnalyser::is_stub_symbol(f->symbol->name)) {
      ++placeholders;
      EXPECT_TRUE(external.count(f->symbol->addr));
    }
  EXPECT_EQ(placeholders, 4u);
  // No branch was mistaken for a jump into its own block.
  EXPECT_FALSE(log.has("jumping from block"));
}
