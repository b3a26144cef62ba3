// The CFG path: the mode table, the model it builds from the engine (stripped ELFs with a
// debug file included), its agreement with the capstone path, the CFG cache and the region
// and gap helpers.
#include "pellam/service/vorrel/vorrel/cfgpath/cfg_path.h"

#include <capstone/capstone.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/cfgpath/parallel.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/run/cli.h"
#include "cfg/words.h"
#include "common/test_util.h"

using namespace pellam::vorrel;
using pellam::test::fixture;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<ElfAnalyser> make(const std::string& elf, std::optional<bool> use_angr, const std::string& debug = "",
                                  bool allow_stripped = false) {
  ElfAnalyser::Params p;
  p.elf_file_path = elf;
  p.elf_debug_file_path = debug;
  p.use_angr = use_angr;
  p.allow_stripped = allow_stripped;
  return ElfAnalyser::create(p);
}

const SymbolDataPtr* find_function(const CustomElfData& m, const std::string& name_id) {
  for (const auto& f : m.functions)
    if (f->symbol->name_id == name_id) return &f;
  return nullptr;
}

// An analyser of the ELF (stripped ones allowed; with its debug file, if named) on the CFG
// path whose graph is these functions (address, blocks), given through the CFG cache.
std::shared_ptr<ElfAnalyser> make_with_graph(
    const std::string& elf, const std::string& debug, const std::string& cfg_dir,
    const std::vector<std::pair<uint64_t, std::vector<pellam::cfg::BlockNode>>>& functions,
    const std::function<void(pellam::cfg::Cfg&)>& edit = {}) {
  ElfAnalyser::Params p;
  p.elf_file_path = elf;
  p.elf_debug_file_path = debug;
  p.use_angr = true;
  p.allow_stripped = true;
  p.cfg_dir = cfg_dir;
  auto a = ElfAnalyser::create(p);
  pellam::cfg::Cfg graph;
  for (const auto& [addr, blocks] : functions) {
    pellam::cfg::Function f;
    f.addr = addr;
    f.name = fmt::format("sub_{:x}", addr);
    f.set_graph(blocks, {}, {}, {});
    graph.functions.emplace(addr, std::move(f));
  }
  if (edit) edit(graph);
  if (!cfgpath::save_cfg(a->cfg_file, cfgpath::cfg_cache_key(a->model_inputs()), graph))
    ADD_FAILURE() << "cache not written";
  return a;
}

// Where two texts part: the line number and the first line that differs in each.
std::string first_difference(const std::string& one, const std::string& other) {
  std::istringstream a(one), b(other);
  std::string la, lb;
  for (size_t n = 1;; ++n) {
    const bool more_a = static_cast<bool>(std::getline(a, la)), more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) return "no line differs";
    if (more_a != more_b || la != lb)
      return "line " + std::to_string(n) + ":\n  first:  " + (more_a ? la : "(end)") +
             "\n  second: " + (more_b ? lb : "(end)");
  }
}

}  // namespace

TEST(CfgPathMode, TableOfArchitecturesAndRequests) {
  struct Case {
    std::string elf;
    std::optional<bool> use_angr;
    bool stripped_ok;
    bool angr_path;
  };
  const std::vector<Case> cases = {
      {fixture("aarch64/app.elf"), std::nullopt, false, true},  // AArch64 defaults to the CFG path
      {fixture("aarch64/app.elf"), false, false, false},
      {fixture("cortexm/app.elf"), std::nullopt, false, false},  // Cortex-M defaults to capstone
      {fixture("cortexm/app.elf"), true, false, true},
      {fixture("aarch64/main.o"), true, false, false},  // relocatable: always capstone
      {fixture("aarch64/app.stripped"), std::nullopt, true, true},
      {fixture("cfg/cortexm_app.stripped"), true, true, true},
  };
  for (const auto& c : cases) {
    auto a = make(c.elf, c.use_angr, "", c.stripped_ok);
    EXPECT_EQ(a->on_angr_path(), c.angr_path) << c.elf;
    EXPECT_EQ(a->use_gen_symbols, c.angr_path && a->elffile_info->is_stripped) << c.elf;
  }
}

TEST(CfgPathMode, RefusalsKeepTheirCodes) {
  struct Case {
    std::string elf;
    std::optional<bool> use_angr;
    bool allow_stripped;
    VorrelError code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {fixture("aarch64/app.stripped"), true, false, VorrelError::ELF_STRIPPED, "stripped elf"},
      {fixture("cfg/cortexm_app.stripped"), std::nullopt, true, VorrelError::INTERNAL_ERROR,
       "stripped ELF not supported without angr mode"},
      {pellam::test::built_fixture("tricore_app.elf"), true, false, VorrelError::INTERNAL_ERROR,
       "tricore architecture not supported in angr mode"},
  };
  for (const auto& c : cases) {
    try {
      make(c.elf, c.use_angr, "", c.allow_stripped);
      ADD_FAILURE() << c.elf;
    } catch (const VorrelException& e) {
      EXPECT_EQ(e.error_code(), c.code) << c.elf;
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// PLT stubs the reader cannot match to their imports (a .rela.plt that lies outside the file)
// fail the run with the reader's message, as bad input, on either path: the CFG path once
// called it an internal error.
TEST(CfgPathProject, UnreadablePltStubsAreBadInputOnEitherPath) {
  const std::string elf = pellam::test::built_fixture("plt_rela_outside.elf");
  try {
    cfgpath::set_up_project(pellam::support::ElfReader::open(elf), nullptr, Architecture::AARCH64);
    ADD_FAILURE();
  } catch (const VorrelException& e) {
    EXPECT_EQ(e.error_code(), VorrelError::BAD_INPUT_ERROR);
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("error creating angr project: ", 0), 0u) << what;
    EXPECT_NE(what.find(elf), std::string::npos) << what;
  }
  // The same fault in a whole program, which either path can analyse.
  pellam::test::TempDir tmp("cfgpath-relaplt");
  const std::string damaged = tmp / "app.elf";
  pellam::test::write_file(damaged, pellam::test::section_moved_outside(fixture("aarch64/app.elf"), ".rela.plt"));
  const auto whole = pellam::support::ElfReader::open(fixture("aarch64/app.elf"));
  ASSERT_NE(whole->section(".rela.plt"), nullptr);
  const size_t index = whole->section(".rela.plt")->index;
  for (bool use_angr : {true, false}) {
    try {
      make(damaged, use_angr)->get_elf_data();
      ADD_FAILURE() << use_angr;
    } catch (const VorrelException& e) {
      EXPECT_EQ(e.error_code(), VorrelError::BAD_INPUT_ERROR) << use_angr << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(damaged + ": section " + std::to_string(index) +
                                           " (.rela.plt) lies outside the file"),
                std::string::npos)
          << e.what();
    }
  }
}

// A .got that lies outside the file is bad input on either path: the CFG path, whose engine
// reads the GOT through the segments, once ended with 0 and said nothing.
TEST(CfgPathProject, AGotOutsideTheFileIsBadInputOnEitherPath) {
  pellam::test::TempDir tmp("cfgpath-got");
  struct Case {
    std::string fixture, bytes;
  };
  auto moved32 = [](const std::string& path) {
    return pellam::test::with_section_header<Elf32_Ehdr, Elf32_Shdr>(
        path, ".got", [](Elf32_Shdr& sh, const std::string& bytes) { sh.sh_offset = bytes.size() + 0x10000; });
  };
  const std::vector<Case> cases = {
      {"cfg/pic_cm.elf", moved32(fixture("cfg/pic_cm.elf"))},
      {"aarch64/app.elf", pellam::test::section_moved_outside(fixture("aarch64/app.elf"), ".got")},
  };
  for (const auto& c : cases) {
    const std::string damaged = tmp / "got.elf";
    pellam::test::write_file(damaged, c.bytes);
    const size_t index = pellam::support::ElfReader::open(fixture(c.fixture))->section(".got")->index;
    for (bool use_angr : {true, false}) {
      SCOPED_TRACE(c.fixture + (use_angr ? " CFG path" : " capstone path"));
      try {
        make(damaged, use_angr)->get_elf_data();
        ADD_FAILURE();
      } catch (const VorrelException& e) {
        EXPECT_EQ(e.error_code(), VorrelError::BAD_INPUT_ERROR) << e.what();
        EXPECT_NE(std::string(e.what()).find(damaged + ": section " + std::to_string(index) +
                                             " (.got) lies outside the file"),
                  std::string::npos)
            << e.what();
      }
    }
  }
}

// Wherever both paths describe the same function, every instruction the CFG path puts in a
// block inside the symbol is the capstone path's instruction at that address.
class CfgPathAgreement : public ::testing::TestWithParam<std::string> {};

TEST_P(CfgPathAgreement, SameInstructionsInsideSymbols) {
  auto cfgp = make(fixture(GetParam()), true);
  auto cap = make(fixture(GetParam()), false);
  auto cm = cfgp->get_elf_data();
  auto pm = cap->get_elf_data();
  std::map<std::string, std::map<uint64_t, std::string>> capstone;
  for (const auto& f : pm->functions)
    for (const auto& [a, b] : f->blocks)
      for (const auto& i : b->instructions) capstone[f->symbol->name_id][i->address] = i->text();
  size_t compared = 0, functions = 0;
  for (const auto& f : cm->functions) {
    if (ElfAnalyser::is_stub_symbol(f->symbol->name)) continue;
    auto it = capstone.find(f->symbol->name_id);
    if (it == capstone.end()) continue;
    ++functions;
    const uint64_t lo = f->symbol->addr, hi = f->symbol->addr + f->symbol->size;
    for (const auto& [a, b] : f->blocks) {
      EXPECT_EQ(b->within_symbol, f->symbol->name_id);
      for (const auto& i : b->instructions) {
        EXPECT_GE(i->address, b->start_addr) << f->symbol->name_id;
        if (i->address < lo || i->address >= hi) continue;
        auto ci = it->second.find(i->address);
        if (ci == it->second.end()) continue;  // capstone keeps data words there
        EXPECT_EQ(i->text(), ci->second) << f->symbol->name_id << " " << hex_text(i->address);
        ++compared;
      }
    }
  }
  EXPECT_GT(functions, 3u);
  EXPECT_GT(compared, 50u);
  // Every function the capstone path finds with code is in the CFG model as well.
  for (const auto& f : pm->functions) {
    if (!f->blocks.empty() && !ElfAnalyser::is_stub_symbol(f->symbol->name)) {
      EXPECT_NE(find_function(*cm, f->symbol->name_id), nullptr) << f->symbol->name_id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CfgPathAgreement, ::testing::Values("aarch64/app.elf", "cortexm/app.elf"));

// A stripped ELF with its debug file: every output is written, the functions named by the
// debug file keep their names and source lines, and the code no symbol covers gets
// generated names.
class StrippedWithDebug : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(StrippedWithDebug, EveryOutputOfTheCommandLine) {
  pellam::test::TempDir dir("cfgpath");
  const auto& [elf, debug] = GetParam();
  const std::string out = dir.path;
  std::vector<std::string> args = {"-e",           fixture(elf),   "--use-angr",   "--dump-sym-map", out + "/m.csv",
                                   "--slice",      out + "/s.csv", "--blocks",     out + "/b.csv",   "--dump-vars",
                                   out + "/v.csv", "--dump-asm",   out + "/a.asm", "--plot",         out + "/c.dot",
                                   "--elfinfo",    out + "/i.csv"};
  args.insert(args.begin() + 2, {"-d", fixture(debug)});
  ASSERT_EQ(run(args), 0);
  for (const char* f : {"/m.csv", "/s.csv", "/b.csv", "/v.csv", "/a.asm", "/c.dot", "/i.csv"})
    EXPECT_TRUE(fs::exists(out + f)) << f;
  const auto rows = pellam::support::csv::read_file(out + "/m.csv");
  ASSERT_GT(rows.size(), 1u);
  std::set<std::string> names;
  for (size_t i = 1; i < rows.size(); ++i) names.insert(rows[i][0]);
  // Source lines come from the debug file: main's blocks name its source file.
  bool main_has_lines = false;
  const auto blocks = pellam::support::csv::read_file(out + "/b.csv");
  for (size_t i = 1; i < blocks.size(); ++i)
    if (blocks[i][1] == "main" && blocks[i].back().find(".c:") != std::string::npos) main_has_lines = true;
  EXPECT_TRUE(names.count("main"));
  EXPECT_TRUE(main_has_lines);
  EXPECT_GT(pellam::support::csv::read_file(out + "/b.csv").size(), 10u);
  EXPECT_GT(pellam::support::csv::read_file(out + "/s.csv").size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, StrippedWithDebug,
                         ::testing::Values(std::make_pair("aarch64/app.stripped", "aarch64/app.debug"),
                                           std::make_pair("cfg/aarch64_app.stripped", "aarch64/app.debug"),
                                           std::make_pair("cfg/cortexm_app.stripped", "cortexm/app.elf")));

// The stripped ELF with its debug file, under the unstripped ELF's name (outputs name the
// file), writes what the unstripped ELF writes: the debug file's C++ names are demangled as
// the ELF's own, the PLT header stays out, as no symbol makes it a function, and the stub of
// the untyped weak import __gmon_start__ is one on both.
TEST(CfgPathStripped, WithDebugFileOutputsAreTheUnstrippedOnes) {
  pellam::test::TempDir dir("cfgpathsame");
  fs::create_directories(dir.path + "/s");
  fs::copy_file(fixture("aarch64/app.stripped"), dir.path + "/s/app.elf");
  const std::vector<std::string> outputs = {"m.csv", "s.csv", "b.csv", "a.asm", "c.dot"};
  auto write = [&](const std::string& elf, const std::string& debug, const std::string& out) {
    fs::create_directories(out);
    std::vector<std::string> args = {"-e",           elf,          "--use-angr",   "--dump-sym-map",
                                     out + "/m.csv", "--slice",    out + "/s.csv", "--blocks",
                                     out + "/b.csv", "--dump-asm", out + "/a.asm", "--plot",
                                     out + "/c.dot"};
    if (!debug.empty()) args.insert(args.begin() + 2, {"-d", debug});
    EXPECT_EQ(run(args), 0) << elf;
    std::map<std::string, std::string> written;
    for (const auto& f : outputs) written[f] = pellam::test::read_file(out + "/" + f);
    return written;
  };
  const auto unstripped = write(fixture("aarch64/app.elf"), "", dir.path + "/u");
  const auto with_debug = write(dir.path + "/s/app.elf", fixture("aarch64/app.debug"), dir.path + "/d");
  for (const auto& f : outputs) {
    EXPECT_GT(unstripped.at(f).size(), 100u) << f;
    EXPECT_TRUE(unstripped.at(f) == with_debug.at(f)) << f << " differs\n"
                                                      << first_difference(unstripped.at(f), with_debug.at(f));
  }
  std::map<std::string, std::vector<std::string>> rows;  // name_id -> symbol map row
  const auto symmap = pellam::support::csv::read_file(dir.path + "/d/m.csv");
  for (size_t i = 1; i < symmap.size(); ++i) rows[symmap[i][1]] = symmap[i];
  ASSERT_TRUE(rows.count("_ZN8geometry4areaEii"));
  EXPECT_EQ(rows["_ZN8geometry4areaEii"][0], "area");
  EXPECT_EQ(rows["_ZN8geometry4areaEii"][4], "geometry");
  for (const auto& [name_id, row] : rows) EXPECT_NE(row[2], "1744") << name_id;  // the PLT header
  EXPECT_TRUE(rows.count("__gmon_start__@plt"));
}

// Code the linker made is no function of the stripped ELF: the PLT header, and the veneers of
// Cortex-A53 erratum 843419 (one in use, one the linker left when it mended the sequence in
// place) with the branch over them. The PLT stubs and the program's functions stay.
TEST(CfgPathStripped, LinkerStubsAreNoGeneratedFunctions) {
  struct Case {
    std::string elf;
    std::vector<uint64_t> functions, not_functions;
  };
  const std::vector<Case> cases = {
      {"aarch64/app.stripped", {0x6f0, 0x730, 0x780}, {0x6d0}},  // strlen@plt, __gmon_start__'s stub, main
      {"cfgpath/veneer_a64.stripped", {0x400000, 0x402018, 0x403020}, {0x402020, 0x402028, 0x402030}},
  };
  for (const auto& c : cases) {
    const auto m = make(fixture(c.elf), true, "", true)->get_elf_data();
    std::set<uint64_t> starts;
    for (const auto& f : m->functions)
      if (!ElfAnalyser::is_stub_symbol(f->symbol->name)) starts.insert(f->symbol->addr);
    for (uint64_t a : c.functions) EXPECT_TRUE(starts.count(a)) << c.elf << " " << hex_text(a);
    for (uint64_t a : c.not_functions) EXPECT_FALSE(starts.count(a)) << c.elf << " " << hex_text(a);
  }
}

TEST(CfgPathStripped, WithoutDebugFileFunctionsGetGeneratedNames) {
  for (const char* elf : {"aarch64/app.stripped", "cfg/cortexm_app.stripped"}) {
    auto a = make(fixture(elf), true, "", true);
    auto m = a->get_elf_data();
    size_t generated = 0;
    for (const auto& f : m->functions) {
      if (ElfAnalyser::is_stub_symbol(f->symbol->name)) continue;
      EXPECT_TRUE(f->symbol->generated) << f->symbol->name;
      generated += f->symbol->name.find("sub_") != std::string::npos && !f->blocks.empty();
    }
    EXPECT_GT(generated, 3u) << elf;
    EXPECT_EQ(m->statistics->total_functions, m->statistics->total_relevant_functions);
  }
}

// A stripped shared object whose local function keeps a cold block behind two other local
// functions (the graph comes from the CFG cache, as recovered from a real C library): the
// generated function is as large as its blocks, not as far as they reach, so the functions
// between stay functions of their own and every instruction keeps its block.
TEST(CfgPathStripped, GeneratedFunctionsDoNotSwallowTheFunctionsTheirBlocksReachPast) {
  auto blocked = [](const CustomElfData& m) {
    std::set<uint64_t> out;
    for (const auto& f : m.functions)
      for (const auto& [a, b] : f->blocks)
        for (const auto& i : b->instructions) out.insert(i->address);
    return out;
  };
  const auto unstripped = make(fixture("cfgpath/so_a64.so"), true)->get_elf_data();
  pellam::test::TempDir dir("cfgpathso");
  auto a = make_with_graph(fixture("cfgpath/so_a64.stripped.so"), "", dir.path,
                           {{0x200, {{0x200, 8}, {0x208, 8}}},  // api
                                                                // inner, with its cold block
                            {0x210, {{0x210, 4}, {0x214, 16}, {0x224, 8}, {0x22c, 4}, {0x230, 4}, {0x260, 8}}},
                            {0x240, {{0x240, 12}}},    // helper_a
                            {0x250, {{0x250, 12}}}});  // helper_b
  const auto stripped = a->get_elf_data();
  const std::set<uint64_t> want = blocked(*unstripped), have = blocked(*stripped);
  EXPECT_EQ(want.size(), 19u);
  for (uint64_t addr : want) EXPECT_TRUE(have.count(addr)) << hex_text(addr);
  const SymbolDataPtr* inner = find_function(*stripped, "sub_210");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ((*inner)->symbol->size, 44u);
}

// A function the graph splits in two (the second piece a function of its own without a
// symbol): with the debug file's symbols the piece joins its function in the stripped ELF as
// in the unstripped one, and no instruction of the function is left outside its blocks. A
// function the graph holds without blocks becomes no generated function.
TEST(CfgPathStripped, WithDebugFilePiecesJoinTheirFunctionAsUnstripped) {
  struct Case {
    std::string elf, debug;
  };
  std::vector<std::string> mains;
  for (const Case& c : {Case{"aarch64/app.elf", ""}, Case{"aarch64/app.stripped", "aarch64/app.debug"}}) {
    SCOPED_TRACE(c.elf);
    pellam::test::TempDir dir("cfgpathsplit");
    auto a = make_with_graph(fixture(c.elf), c.debug.empty() ? "" : fixture(c.debug), dir.path,
                             {{0x780, {{0x780, 0x18}, {0x798, 0x8}}},  // main 0x780..0x838
                              {0x7a0, {{0x7a0, 0x10}, {0x7b0, 0x88}}},
                              {0x6d0, {}}});  // left without blocks, outside every symbol
    const auto m = a->get_elf_data();
    const SymbolDataPtr* main_fn = find_function(*m, "main");
    ASSERT_NE(main_fn, nullptr);
    for (const auto& f : m->functions) EXPECT_FALSE(f->symbol->generated && f->blocks.empty()) << f->symbol->name;
    std::string text;
    std::set<uint64_t> held;
    for (const auto& [addr, b] : (*main_fn)->blocks) {
      text += hex_text(b->start_addr) + "-" + hex_text(b->end_addr) + " ";
      for (const auto& i : b->instructions) held.insert(i->address);
    }
    for (uint64_t addr = 0x780; addr < 0x838; addr += 4) EXPECT_TRUE(held.count(addr)) << hex_text(addr);
    mains.push_back(text);
  }
  EXPECT_EQ(mains[0], mains[1]);
}

TEST(CfgPathCache, WrittenReadAndRebuiltWhenItCannotBeRead) {
  pellam::test::TempDir dir("cfgpath");
  const std::string elf = dir.path + "/app.elf";
  fs::copy_file(fixture("aarch64/app.elf"), elf);
  ElfAnalyser::Params p;
  p.elf_file_path = elf;
  p.use_angr = true;
  p.dump_cfg = true;
  auto first = ElfAnalyser::create(p);
  const size_t n = first->get_elf_data()->functions.size();
  ASSERT_TRUE(fs::exists(first->cfg_file));
  const std::string key = cfgpath::cfg_cache_key(first->model_inputs());
  ASSERT_TRUE(cfgpath::load_cfg(first->cfg_file, key).has_value());
  // Another time-out or resolver setting never reads this file.
  EXPECT_FALSE(cfgpath::load_cfg(first->cfg_file, key + "x").has_value());

  p.dump_cfg = false;
  {
    pellam::test::LogCapture logs("vorrel", "INFO");
    auto second = ElfAnalyser::create(p);
    EXPECT_EQ(second->get_elf_data()->functions.size(), n);
    EXPECT_NE(logs.text().find("using pregenerated cfg"), std::string::npos);
    EXPECT_EQ(logs.text().find("failed loading"), std::string::npos);
  }
  pellam::test::write_file(first->cfg_file, "not a cache");
  {
    pellam::test::LogCapture logs("vorrel", "INFO");
    auto third = ElfAnalyser::create(p);
    EXPECT_EQ(third->get_elf_data()->functions.size(), n);
    EXPECT_NE(logs.text().find("failed loading pregenerated control-flow graph"), std::string::npos);
    EXPECT_NE(logs.text().find("dumped cfg"), std::string::npos);
  }
  EXPECT_TRUE(cfgpath::load_cfg(first->cfg_file, key).has_value());
}

// Every table the recovery left unresolved is logged with its reason, those the time-out
// skipped among them, and the run counts both kinds; a run from the CFG cache reports what the
// recovery that wrote it found.
TEST(CfgPathTables, UnresolvedAndSkippedTablesAreLoggedAndCounted) {
  pellam::test::TempDir dir("cfgpathtables");
  auto cached =
      make_with_graph(fixture("aarch64/app.elf"), "", dir.path, {{0x780, {{0x780, 0x18}}}}, [](pellam::cfg::Cfg& g) {
        g.stats.tables_resolved = 3;
        g.stats.tables_unresolved = 1;
        g.stats.deadline_declined = 2;
        g.unresolved_tables = {{0x790, 0x780, "no bound on the index"},
                               {0x7a8, 0x780, "the time for tables ran out"},
                               {0x7c0, 0x780, "the time for tables ran out"}};
      });
  struct Case {
    std::shared_ptr<ElfAnalyser> analyser;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {cached,
       {" | D | unresolved jump table at 0x790 in function 0x780: no bound on the index",
        " | D | unresolved jump table at 0x7a8 in function 0x780: the time for tables ran out",
        " | D | unresolved jump table at 0x7c0 in function 0x780: the time for tables ran out",
        " | I | jump tables: 3 resolved, 1 unresolved, 2 skipped by the time-out"}},
      // A recovery of its own, whose tables all resolve.
      {make(fixture("cfg/gen_cm.elf"), true), {", 0 unresolved, 0 skipped by the time-out"}}};
  for (const auto& c : cases) {
    pellam::test::LogCapture logs("vorrel", "DEBUG");
    c.analyser->get_elf_data();
    const std::string text = logs.text();
    for (const auto& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("unresolved jump table") != std::string::npos, c.analyser == cached);
  }
}

TEST(CfgPathRegions, ScopeNarrowing) {
  auto sym = [](const std::string& name, uint64_t addr, uint64_t size) {
    return std::make_shared<ELFSymbol>(name, name, name, addr, size, "STB_GLOBAL", "STT_FUNC", std::string(""), "", "",
                                       false, false, false);
  };
  const cfgpath::Regions code = {{0x1000, 0x2000}};
  struct Case {
    std::vector<SymbolPtr> symbols;
    std::vector<std::string> scope;
    cfgpath::Regions expected;
  };
  const std::vector<Case> cases = {
      {{sym("f", 0x1000, 0x20), sym("g", 0x1040, 4), sym("h", 0x1080, 4)}, {"f"}, {{0x1000, 0x1080}}},
      {{sym("f", 0x1000, 0x20), sym("g", 0x1040, 4)}, {"f"}, {{0x1000, 0x1040}}},
      {{sym("f", 0x1000, 0x20)}, {"f"}, {{0x1000, 0x1020}}},
      {{sym("f", 0x1000, 0x20)}, {"nope"}, {}},
      {{sym("f", 0x3000, 0x20)}, {"f"}, {}},
      {{sym("f", 0x1fe0, 0x20), sym("g", 0x2100, 4)}, {"f"}, {{0x1fe0, 0x2000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cfgpath::narrow_code_regions_to_scope(code, c.scope, c.symbols), c.expected);
  EXPECT_EQ(cfgpath::narrow_code_regions_to_scope(code, {}, {}), code);
}

TEST(CfgPathRegions, CortexMDataMarkersCutTheExecutableSections) {
  auto a = make(fixture("cortexm/app.elf"), true);
  auto project = a->elf_angr_project;
  auto [code, data] = cfgpath::get_code_regions(*project->image, *a->elffile_info);
  ASSERT_FALSE(code.empty());
  for (const auto& [lo, hi] : code) {
    EXPECT_LT(lo, hi);
    EXPECT_TRUE(project->image->is_code(lo));
    EXPECT_TRUE(project->image->is_code(hi - 1));
    for (const auto& [dlo, dhi] : data) EXPECT_TRUE(hi <= dlo || lo >= dhi);
  }
}

// A well-formed program's mapping symbols: the "$d" of the vector table and of the data
// sections lie outside the code and open no region; tables placed after the last code end with
// it. No warning, and every data region lies in the code.
TEST(CfgPathRegions, WellFormedProgramsMarkersGiveNoWarning) {
  auto a = make(fixture("cfg/gen_cm.elf"), true);
  auto project = a->elf_angr_project;
  pellam::test::LogCapture logs("vorrel", "WARNING");
  auto [code, data] = cfgpath::get_code_regions(*project->image, *a->elffile_info);
  EXPECT_EQ(logs.text().find("Unclosed data region"), std::string::npos) << logs.text();
  EXPECT_GT(data.size(), 100u);
  for (const auto& [lo, hi] : data) {
    EXPECT_LT(lo, hi);
    EXPECT_TRUE(project->image->is_code(lo)) << hex_text(lo);
  }
}

// A stripped ELF has no mapping symbols of its own; those of its debug file mark the same data
// as in the unstripped ELF, so no literal pool is scanned as code.
TEST(CfgPathRegions, DebugFileMarkersCutTheStrippedCodeAsTheUnstripped) {
  auto full = make(fixture("cortexm/app.elf"), true);
  auto with_debug = make(fixture("cfg/cortexm_app.stripped"), true, fixture("cortexm/app.elf"), true);
  const auto want = cfgpath::get_code_regions(*full->elf_angr_project->image, *full->elffile_info);
  const auto have = cfgpath::get_code_regions(*with_debug->elf_angr_project->image, *with_debug->elffile_info,
                                              with_debug->model_inputs().elf_debug.get());
  EXPECT_FALSE(want.second.empty());
  EXPECT_EQ(have.first, want.first);
  EXPECT_EQ(have.second, want.second);
}

TEST(CfgPathGaps, NeighboursAndTrailingGap) {
  auto block = [](uint64_t s, uint64_t e) { return cfgpath::GapBlock{s, e, {}}; };
  auto gaps =
      cfgpath::detect_block_gaps({block(0x1000, 0x1010), block(0x1014, 0x1018)}, 0x1000, 0x20, Architecture::AARCH64);
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0].gap_start, 0x1010u);
  EXPECT_EQ(gaps[0].gap_end, 0x1014u);
  EXPECT_FALSE(gaps[0].owned_by_following);
  EXPECT_EQ(gaps[1].gap_start, 0x1018u);
  EXPECT_EQ(gaps[1].gap_end, 0x1020u);
  EXPECT_FALSE(gaps[1].following.has_value());
  EXPECT_TRUE(cfgpath::detect_block_gaps({block(0x1000, 0x1020)}, 0x1000, 0x20, Architecture::AARCH64).empty());
  EXPECT_TRUE(cfgpath::detect_block_gaps({block(0x1000, 0x1010)}, 0x1000, 0, Architecture::AARCH64).empty());
}

TEST(CfgPathRepairs, RewireMovesBlocksIntoTheInnermostSymbol) {
  pellam::cfg::Cfg g;
  auto add = [&](uint64_t addr, std::vector<std::pair<uint64_t, uint32_t>> blocks) {
    pellam::cfg::Function f;
    f.addr = addr;
    f.name = "f" + std::to_string(addr);
    for (auto [a, s] : blocks) f.register_node({a, s, false}, true);
    g.functions.emplace(addr, std::move(f));
  };
  add(0x100, {{0x100, 0x10}});
  add(0x200, {{0x200, 0x8}});
  add(0x208, {{0x208, 0x8}, {0x300, 0x4}});  // a fragment without symbol, and a stray block
  add(0x400, {{0x400, 0x4}});
  SymbolMap relevant;
  auto sym = [](uint64_t addr, uint64_t size) {
    return std::make_shared<ELFSymbol>("s", "s", "s", addr, size, "STB_GLOBAL", "STT_FUNC", std::string(""), "", "",
                                       false, false, false);
  };
  relevant.insert_or_assign(0x100, sym(0x100, 0x400));  // an outer range
  relevant.insert_or_assign(0x200, sym(0x200, 0x20));   // nested inside it
  relevant.insert_or_assign(0x400, sym(0x400, 0x4));
  cfgpath::rewire_cfg(g, relevant, {0x100, 0x200, 0x280, 0x400});  // 0x280: a function without selection
  EXPECT_TRUE(g.functions.at(0x200).blocks().count(0x208));        // innermost range
  EXPECT_TRUE(g.functions.at(0x100).blocks().count(0x300));        // only the outer range holds it
  EXPECT_TRUE(g.functions.at(0x208).blocks().empty());
}

// An AArch64 table dispatch (`br`) is always taken: the block laid out after it gets no
// fall-through edge, while the conditional branch before it keeps its own.
TEST(CfgPathConvert, RegisterBranchHasNoFallThrough) {
  pellam::test::TempDir dir("cfgpathbr");
  // arith of the table fixture; the graph names no edges, so every edge is a fall-through.
  auto a = make_with_graph(
      fixture("cfg/tables_a64.elf"), "", dir.path,
      {{0x400000,
        {{0x400000, 4}, {0x400004, 8}, {0x40000c, 8}, {0x400014, 0x18}, {0x40002c, 8}, {0x400034, 8}, {0x40003c, 8}}}});
  const auto m = a->get_elf_data();
  const SymbolDataPtr* f = find_function(*m, "arith");
  ASSERT_NE(f, nullptr);
  const auto& cfg = (*f)->control_flow_graph;
  EXPECT_TRUE(cfg.has_edge(0x40000c, 0x400014));   // b.hi falls through
  EXPECT_FALSE(cfg.has_edge(0x400014, 0x40002c));  // br does not
  EXPECT_FALSE(cfg.has_edge(0x400000, 0x400004));  // nor does b
}

// Code named only by a symbol without a type, which a bl or the entry reaches (libgcc's
// __gnu_cmse_nonsecure_call, an assembly routine, a start routine in top-level assembly), is a
// function on both paths: its blocks hold its instructions and the call graph its callers' edges.
TEST(CfgPathConvert, CalledCodeOfUntypedSymbolsIsAFunctionOnBothPaths) {
  struct Case {
    const char* elf;
    std::vector<std::pair<std::string, std::string>> calls;
  };
  const Case cases[] = {
      {"cfg/cmse_cm.elf", {{"__acle_se_sec_fire", "__gnu_cmse_nonsecure_call"}, {"_start", "secure_main"}}},
      {"cfg/untyped_a64.elf", {{"run", "untyped_add"}, {"_start", "run"}}},
  };
  for (const auto& c : cases) {
    for (const bool cfg_path : {true, false}) {
      const auto m = make(fixture(c.elf), cfg_path)->get_elf_data();
      for (const auto& [caller, callee] : c.calls) {
        for (const std::string& name : {caller, callee}) {
          const SymbolDataPtr* f = find_function(*m, name);
          ASSERT_NE(f, nullptr) << c.elf << " " << name << " cfg path " << cfg_path;
          EXPECT_EQ((*f)->symbol->type, "STT_FUNC") << name;
          EXPECT_FALSE((*f)->blocks.empty()) << c.elf << " " << name << " cfg path " << cfg_path;
        }
        const auto* edges = m->call_graph.find(caller);
        ASSERT_NE(edges, nullptr) << caller;
        EXPECT_TRUE(edges->count(callee)) << c.elf << " " << caller << " cfg path " << cfg_path;
      }
      if (std::string(c.elf) != "cfg/cmse_cm.elf") continue;
      // The trampoline's whole body, from its push to its return.
      const SymbolDataPtr* t = find_function(*m, "__gnu_cmse_nonsecure_call");
      ASSERT_NE(t, nullptr);
      std::set<uint64_t> addrs;
      for (const auto& [a, b] : (*t)->blocks)
        for (const auto& i : b->instructions) addrs.insert(i->address);
      const uint64_t start = (*t)->symbol->addr;
      EXPECT_TRUE(addrs.count(start + 0x1e)) << "blxns, cfg path " << cfg_path;
      EXPECT_TRUE(addrs.count(start + 0x34)) << "pop, cfg path " << cfg_path;
    }
  }
}

// glibc's call_weak_fn ends in a tail jump to the PLT stub of __gmon_start__, an undefined weak
// symbol without a type: the stub is a function as any import's is, and the jump reaches it on
// both paths, unstripped and with the debug file.
TEST(CfgPathConvert, TailJumpToTheStubOfAnUntypedImportReachesItOnBothPaths) {
  const uint64_t stub = 0x730;  // as objdump lists app.elf
  for (const bool cfg_path : {true, false}) {
    for (const char* elf : {"aarch64/app.elf", "aarch64/app.stripped"}) {
      if (!cfg_path && std::string(elf) == "aarch64/app.stripped") continue;
      const std::string debug = std::string(elf) == "aarch64/app.stripped" ? fixture("aarch64/app.debug") : "";
      const auto m = make(fixture(elf), cfg_path, debug, !debug.empty())->get_elf_data();
      const SymbolDataPtr* s = find_function(*m, "__gmon_start__@plt");
      ASSERT_NE(s, nullptr) << elf << " cfg path " << cfg_path;
      EXPECT_EQ((*s)->symbol->addr, stub);
      EXPECT_EQ((*s)->symbol->type, "STT_FUNC");
      EXPECT_FALSE((*s)->blocks.empty()) << elf << " cfg path " << cfg_path;
      const SymbolDataPtr* f = nullptr;  // a local symbol: its name_id carries its file's name
      for (const auto& g : m->functions)
        if (g->symbol->name == "call_weak_fn") f = &g;
      ASSERT_NE(f, nullptr) << elf;
      bool reached = false;
      for (const auto& [block, targets] : (*f)->call_graph) reached = reached || targets.count(stub);
      EXPECT_TRUE(reached) << elf << " cfg path " << cfg_path;
      const auto* edges = m->call_graph.find((*f)->symbol->name_id);
      ASSERT_NE(edges, nullptr) << elf;
      EXPECT_TRUE(edges->count("__gmon_start__@plt")) << elf << " cfg path " << cfg_path;
    }
  }
}

// A call through a linker's far jump (GNU ld's veneer, ld.lld's thunk) reaches its callee in the
// call graph on both paths, and the function at address 0 (code in ITCM) is one with its calls.
TEST(CfgPathConvert, CallsThroughLinkersFarJumpsReachTheirCalleesOnBothPaths) {
  struct Case {
    const char* elf;
    std::vector<std::pair<std::string, std::string>> calls;
  };
  const Case cases[] = {
      {"cfg/itcm_cm7.elf",
       {{"main", "itcm.c___itcm_first_veneer"},
        {"itcm.c___itcm_first_veneer", "itcm_first"},
        {"itcm_second", "itcm_first"},
        {"itcm_first", "itcm.c___flash_helper_veneer"},
        {"itcm.c___flash_helper_veneer", "flash_helper"},
        {"itcm.c___ram_fn_veneer", "ram_fn"}}},
      {"cfg/itcm_lld_cm7.elf",
       {{"itcm.c___Thumbv7ABSLongThunk_itcm_first", "itcm_first"},
        {"itcm.c___Thumbv7ABSLongThunk_flash_helper", "flash_helper"}}},
      {"cfg/itcm_lldpi_cm7.elf", {{"itcm.c___ThumbV7PILongThunk_ram_fn", "ram_fn"}}},
      {"cfg/far_gnu_a64.elf",
       {{"far_a64.c___far_fn_veneer", "far_fn"}, {"far_a64.c___near_helper_veneer", "near_helper"}}},
      {"cfg/far_lld_a64.elf", {{"far_a64.c___AArch64AbsLongThunk_far_fn", "far_fn"}}},
      {"cfg/far_lldpie_a64.elf", {{"far_a64.c___AArch64ADRPThunk_near_helper", "near_helper"}}},
      {"cfg/ramfar_cm0.elf",
       {{"main", "ramfar.c___ram_fn_veneer"},
        {"ramfar.c___ram_fn_veneer", "ram_fn"},
        {"ramfar.c___ram_only_veneer", "ram_only"},
        {"ramfar.c___flash_helper_veneer", "flash_helper"}}},
      {"cfg/ramfar_pic_cm23.elf",
       {{"ramfar.c___ram_fn_veneer", "ram_fn"}, {"ramfar.c___flash_helper_veneer", "flash_helper"}}},
      {"cfg/ramfar_lld_cm0.elf",
       {{"main", "ramfar.c___Thumbv6MABSLongThunk_ram_fn"},
        {"ramfar.c___Thumbv6MABSLongThunk_ram_fn", "ram_fn"},
        {"ramfar.c___Thumbv6MABSLongThunk_flash_helper", "flash_helper"}}},
      {"cfg/ramfar_lldpie_cm0.elf",
       {{"ramfar.c___Thumbv6MPILongThunk_ram_fn", "ram_fn"},
        {"ramfar.c___Thumbv6MPILongThunk_flash_helper", "flash_helper"}}},
      {"cfg/ramfar_lldxo_cm0.elf",
       {{"main", "ramfar.c___Thumbv6MABSXOLongThunk_ram_fn"},
        {"ramfar.c___Thumbv6MABSXOLongThunk_ram_fn", "ram_fn"},
        {"ramfar.c___Thumbv6MABSXOLongThunk_ram_only", "ram_only"}}},
  };
  for (const auto& c : cases) {
    for (const bool cfg_path : {true, false}) {
      const auto m = make(fixture(c.elf), cfg_path)->get_elf_data();
      for (const auto& [caller, callee] : c.calls) {
        for (const std::string& name : {caller, callee}) {
          const SymbolDataPtr* f = find_function(*m, name);
          ASSERT_NE(f, nullptr) << c.elf << " " << name << " cfg path " << cfg_path;
          EXPECT_FALSE((*f)->blocks.empty()) << c.elf << " " << name << " cfg path " << cfg_path;
        }
        const auto* edges = m->call_graph.find(caller);
        ASSERT_NE(edges, nullptr) << caller;
        EXPECT_TRUE(edges->count(callee)) << c.elf << " " << caller << " -> " << callee << " cfg path " << cfg_path;
      }
    }
  }
  // The function at 0 keeps its first block, at 0.
  for (const bool cfg_path : {true, false}) {
    const auto m = make(fixture("cfg/itcm_cm7.elf"), cfg_path)->get_elf_data();
    const SymbolDataPtr* f = find_function(*m, "itcm_first");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ((*f)->symbol->addr, 0u);
    EXPECT_TRUE((*f)->blocks.contains(0)) << "cfg path " << cfg_path;
  }
}

// Armv6-M's 64-bit division from libgcc: the code behind the word that an adr names (a branch
// goes there) is listed once on each path, in blocks that do not overlap, and the word not at all.
TEST(CfgPathConvert, CodeBehindAWordThatAnAdrNamesIsListedOnce) {
  const struct {
    const char* name;
    uint64_t word, behind;  // offsets in the routine, as objdump lists it
  } cases[] = {{"__aeabi_ldivmod", 0x2c, 0x30}, {"__aeabi_uldivmod", 0x24, 0x28}};
  for (const bool cfg_path : {true, false}) {
    const auto m = make(fixture("cfg/armv6m_ldiv.elf"), cfg_path)->get_elf_data();
    for (const auto& c : cases) {
      const SymbolDataPtr* f = find_function(*m, c.name);
      ASSERT_NE(f, nullptr) << c.name;
      const uint64_t start = (*f)->symbol->addr & ~uint64_t{1};
      std::map<uint64_t, int> listed;
      for (const auto& [a, b] : (*f)->blocks)
        for (const auto& i : b->instructions) ++listed[i->address];
      for (const auto& [a, n] : listed) EXPECT_EQ(n, 1) << c.name << " " << hex_text(a) << " cfg path " << cfg_path;
      EXPECT_TRUE(listed.count(start + c.behind)) << c.name << " cfg path " << cfg_path;
      EXPECT_FALSE(listed.count(start + c.word)) << c.name << " cfg path " << cfg_path;
    }
  }
}

// clang -Oz's tbb whose table lies past an aligning nop goes through its table, never on to
// the nop: the dispatch's block has the cases as its only successors.
TEST(CfgPathConvert, ThumbTableBranchHasNoFallThrough) {
  const auto m = make(fixture("cfg/oztbb_cm.elf"), true)->get_elf_data();
  const SymbolDataPtr* f = find_function(*m, "classify");
  ASSERT_NE(f, nullptr);
  const auto& cfg = (*f)->control_flow_graph;
  EXPECT_FALSE(cfg.has_edge(0x800000e, 0x8000016));  // addw; tbb [r1, r0] to the nop
  for (uint64_t c = 0x8000020; c <= 0x8000038; c += 4) EXPECT_TRUE(cfg.has_edge(0x800000e, c)) << hex_text(c);
}

// Every table branch and computed goto that the CFG path resolves has the same successors on the
// capstone path (Cortex-M's default), without a way on to the bytes behind it, and the capstone
// path counts the tables as the CFG path does: GCC's and clang's tbb and tbh, clang -Oz's tbb
// through a register, Armv6-M's and Armv8-M Baseline's loads and adds into pc, GCC's and clang's
// computed gotos.
TEST(CfgPathConvert, TableBranchesHaveTheSameSuccessorsOnBothPaths) {
  const char* fixtures[] = {
      "cfg/tables_cm.elf",       "cfg/cltables_cm.elf", "cfg/oztbb_cm.elf",      "cfg/labels_cm.elf",
      "cfg/gen_cm.elf",          "cfg/armv6m_o2.elf",   "cfg/armv6m_lld_o2.elf", "cfg/armv8mbase_lld_o2.elf",
      "cfg/fieldgoto_lld_m0.elf"};
  const std::regex counted("jump tables: [0-9]+ resolved, [0-9]+ unresolved");
  for (const char* elf : fixtures) {
    SCOPED_TRACE(elf);
    std::string logged[2];
    std::shared_ptr<CustomElfData> models[2];
    for (const bool cfg_path : {true, false}) {
      pellam::test::LogCapture logs("vorrel", "INFO");
      models[cfg_path] = make(fixture(elf), cfg_path)->get_elf_data();
      std::smatch m;
      const std::string text = logs.text();
      if (std::regex_search(text, m, counted)) logged[cfg_path] = m.str();
    }
    EXPECT_FALSE(logged[true].empty());
    EXPECT_EQ(logged[false], logged[true]);
    // The capstone path's block that ends at each instruction address, and its function.
    std::map<uint64_t, std::pair<const CustomElfSymbolData*, uint64_t>> ending;
    for (const auto& f : models[false]->functions)
      for (const auto& [a, b] : f->blocks)
        if (!b->instructions.empty()) ending[b->instructions.back()->address] = {f.get(), a};
    size_t compared = 0;
    for (const auto& f : models[true]->functions) {
      for (const auto& [a, b] : f->blocks) {
        if (b->instructions.empty()) continue;
        const Insn& last = *b->instructions.back();
        const bool indirect = std::none_of(last.operands.begin(), last.operands.end(),
                                           [](const InsnOperand& op) { return op.type == CS_OP_IMM; });
        if (!indirect || !ElfInstruction::is_jump(&last, Architecture::ARM_CORTEXM) || last.in_group(CS_GRP_CALL))
          continue;
        std::vector<uint64_t> want = f->control_flow_graph.successors(a);
        if (want.size() < 2) continue;  // a register jump no table feeds
        auto it = ending.find(last.address);
        ASSERT_NE(it, ending.end()) << hex_text(last.address);
        std::vector<uint64_t> got = it->second.first->control_flow_graph.successors(it->second.second);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << last.text() << " at " << hex_text(last.address);
        ++compared;
      }
    }
    EXPECT_GT(compared, 0u);
  }
}

// The per-function work runs on the worker pool and merges in a fixed order: one thread and
// every core write the same bytes to every output and log the same lines in the same order.
TEST(CfgPathParallel, OneThreadAndAllCoresWriteTheSame) {
  struct Case {
    std::string elf, debug;
  };
  const std::vector<Case> cases = {
      {"cfg/gen_a64.elf", ""}, {"cfg/gen_cm.elf", ""}, {"cfg/cortexm_app.stripped", "cortexm/app.elf"}};
  const std::vector<std::string> outputs = {"m.csv", "s.csv", "b.csv", "v.csv", "a.asm", "c.dot", "i.csv"};
  // The log without its clock: what follows the time stamp, and no durations. The writers run
  // side by side, so the debug lines before the first writer keep their order and the other
  // lines only their set.
  auto untimed = [](const std::string& text) {
    std::string ordered;
    std::vector<std::string> unordered;
    bool writing = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find("vorrel done in") != std::string::npos || line.find(" written in ") != std::string::npos ||
          line.find("built beside the model in") != std::string::npos)
        continue;
      const size_t bar = line.find(" | ");
      std::string kept = bar == std::string::npos ? line : line.substr(bar);
      writing = writing || kept.find(" | generate_") != std::string::npos;
      if (!writing && kept.rfind(" | D | ", 0) == 0)
        ordered += kept + "\n";
      else
        unordered.push_back(std::move(kept));
    }
    std::sort(unordered.begin(), unordered.end());
    for (const auto& u : unordered) ordered += u + "\n";
    return ordered;
  };
  // The runs compared start from the same state of every cache they read, the test's own:
  // empty (the graph is recovered and written to the CFG cache; the DWARF resolver reads the
  // DWARF, logging as it goes, while the model is built) or filled by a first run (both from
  // the caches). In the user's cache a DWARF map one run writes, the next would read, and
  // another test's run may write one meanwhile; beside the ELF, where the CFG cache goes by
  // default, a file that does not load is rewritten by the first run and read by the next.
  // Either changes what is logged.
  auto run_with = [&](const Case& c, const char* threads, const std::string& cache_dir, bool fill) {
    pellam::test::ScopedEnv cache_env("PELLAM_VORREL_CACHE_DIR", cache_dir.c_str());
    pellam::test::ScopedEnv env("PELLAM_WORKER_THREADS", threads);
    pellam::test::TempDir dir("cfgpar");
    const std::string out = dir.path;
    std::vector<std::string> args = {"-e",           fixture(c.elf), "--use-angr",   "--dump-sym-map", out + "/m.csv",
                                     "--slice",      out + "/s.csv", "--blocks",     out + "/b.csv",   "--dump-vars",
                                     out + "/v.csv", "--dump-asm",   out + "/a.asm", "--plot",         out + "/c.dot",
                                     "--elfinfo",    out + "/i.csv", "--cfg-dir",    cache_dir,        "-l",
                                     "DEBUG"};
    if (!c.debug.empty()) args.insert(args.begin() + 2, {"-d", fixture(c.debug)});
    if (fill) args.push_back("--dump-cfg");
    std::map<std::string, std::string> written;
    {
      pellam::test::LogCapture log;
      const int status = run(args);
      const std::string text = log.text();
      // The reason of a failed run is in its log.
      EXPECT_EQ(status, 0) << c.elf << (threads ? ", one thread" : ", all cores") << "\n" << text;
      written["log"] = untimed(text);
      // The resolver's lines join the log in one piece, after the model's.
      const size_t model = text.find("done building custom elf data");
      const size_t resolver = text.find("dwarf resolver built beside the model");
      if (model == std::string::npos || resolver == std::string::npos || resolver < model)
        written["resolver lines after the model's"] = "no";
    }
    for (const auto& f : outputs) written[f] = pellam::test::read_file(out + "/" + f);
    return written;
  };
  auto expect_same = [](const std::map<std::string, std::string>& one, const std::map<std::string, std::string>& all,
                        const std::string& what) {
    EXPECT_GT(one.at("b.csv").size(), 1000u) << what;
    EXPECT_NE(one.at("log").find("building angr elf data"), std::string::npos) << what;
    EXPECT_FALSE(one.count("resolver lines after the model's") || all.count("resolver lines after the model's"))
        << what;
    for (const auto& [name, text] : one)
      EXPECT_TRUE(all.count(name) && text == all.at(name))
          << what << ": " << name << " differs\n"
          << first_difference(text, all.count(name) ? all.at(name) : "");
  };
  for (const auto& c : cases) {
    // One place for both (the log names the cache's files), emptied before each run.
    pellam::test::TempDir cache("cfgparcache");
    auto emptied = [&] {
      for (const auto& entry : fs::directory_iterator(cache.path)) fs::remove_all(entry.path());
      return cache.path;
    };
    const auto one = run_with(c, "1", emptied(), true);
    expect_same(one, run_with(c, nullptr, emptied(), true), c.elf + ", empty cache");
    const auto filled = run_with(c, "1", cache.path, false);
    EXPECT_NE(filled.at("log").find("using pregenerated cfg"), std::string::npos) << c.elf;
    expect_same(filled, run_with(c, nullptr, cache.path, false), c.elf + ", filled cache");
  }
}

// Taken costliest first, every item still runs once and what it throws is reported at its
// own index (the window does not start at 0), with one worker as with several.
TEST(CfgPathParallel, CostliestFirstRunsEachItemOnceAndKeepsItsIndex) {
  for (size_t workers : {size_t{1}, size_t{4}}) {
    cfgpath::OrderedPool pool(workers);
    constexpr size_t begin = 5, end = 25;
    std::vector<std::atomic<int>> runs(end);
    const auto failed = pool.run_costliest_first(
        begin, end, [](size_t i) { return (i * 7) % 11; },
        [&](size_t i, size_t worker) {
          ASSERT_LT(worker, pool.workers());
          ++runs[i];
          if (i % 6 == 0) throw std::runtime_error(std::to_string(i));
        });
    ASSERT_EQ(failed.size(), end - begin);
    for (size_t i = begin; i < end; ++i) {
      EXPECT_EQ(runs[i], 1) << i;
      if (i % 6 != 0) {
        EXPECT_FALSE(failed[i - begin]) << i;
        continue;
      }
      ASSERT_TRUE(failed[i - begin]) << i;
      try {
        std::rethrow_exception(failed[i - begin]);
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::to_string(i)) << workers;
      }
    }
  }
}

// Work started beside the caller runs every item once, and wait() takes over what the pool
// has not begun; a worker number (each names a decoder of its own) is never in use on two
// threads at once, and what an item throws is reported at its own index.
TEST(CfgPathParallel, StartedWorkRunsEachItemOnceOnWorkersOfItsOwn) {
  for (size_t workers : {size_t{1}, size_t{2}, size_t{4}}) {
    cfgpath::OrderedPool pool(workers);
    constexpr size_t begin = 3, end = 40;
    std::vector<std::atomic<int>> runs(end);
    std::vector<std::atomic<bool>> busy(workers);
    std::atomic<int> shared{0};
    auto started = pool.start(begin, end, std::function<void(size_t, size_t)>([&](size_t i, size_t worker) {
                                ASSERT_LT(worker, pool.workers());
                                if (busy[worker].exchange(true)) ++shared;
                                std::this_thread::sleep_for(std::chrono::microseconds(300));
                                busy[worker] = false;
                                ++runs[i];
                                if (i % 7 == 0) throw std::runtime_error(std::to_string(i));
                              }));
    const auto failed = started.wait();
    EXPECT_EQ(shared, 0) << workers;
    ASSERT_EQ(failed.size(), end - begin);
    for (size_t i = begin; i < end; ++i) {
      EXPECT_EQ(runs[i], 1) << i << ", " << workers << " workers";
      EXPECT_EQ(static_cast<bool>(failed[i - begin]), i % 7 == 0) << i << ", " << workers << " workers";
    }
  }
}

// The code starts decoding when the analyser is made, before its symbols load. The model is
// the one decoding from scratch gives (as a run whose scope must wait for the symbols does);
// an analyser dropped before its model is built (a stub library's run) ends that work first.
TEST(CfgPathDecodes, DecodingStartedWithTheAnalyserGivesTheSameModel) {
  auto text = [](const CustomElfData& m) {
    std::string out;
    for (const auto& f : m.functions) {
      out += f->symbol->name_id + "\n";
      for (const auto& [addr, b] : f->blocks) {
        out += " " + std::to_string(addr) + "+" + std::to_string(b->size) + ":";
        for (const auto& insn : b->instructions)
          out += " " + std::to_string(insn->address) + std::string(insn->mnemonic);
        out += "\n";
      }
    }
    return out;
  };
  pellam::test::ScopedEnv env("PELLAM_WORKER_THREADS", "4");  // on one core, nothing starts early
  for (const char* elf : {"cfg/gen_a64.elf", "cortexm/app.elf"}) {
    SCOPED_TRACE(elf);
    make(fixture(elf), true).reset();
    auto early = make(fixture(elf), true);
    auto late = make(fixture(elf), true);
    ASSERT_NE(early->elf_angr_project->early, nullptr);
    late->elf_angr_project->early.reset();
    const std::string from_early = text(*early->get_elf_data());
    EXPECT_EQ(early->elf_angr_project->early, nullptr);
    EXPECT_GT(early->get_elf_data()->functions.size(), 3u);
    EXPECT_TRUE(from_early == text(*late->get_elf_data()));
  }
}

// Blocks that follow one another are decoded in one walk and cut into blocks, or cut from
// walks over the code made before the blocks were known; every block still gets what its own
// walk gives: odd sizes that cut an instruction, blocks starting
// under an IT instruction's conditions (cortexm/app.elf: "ite ls" at 0x8000158), blocks that
// overlap, and a block running past the code.
TEST(CfgPathDecodes, JoinedWalksGiveEachBlockItsOwnDecode) {
  struct Case {
    std::string elf;
    int cs_arch, cs_mode;
    bool skip_data;
    uint64_t lo, hi;
    std::vector<uint64_t> cuts;
  };
  const std::vector<Case> cases = {
      {"cortexm/app.elf",
       CS_ARCH_ARM,
       CS_MODE_THUMB | CS_MODE_MCLASS,
       true,
       0x8000034,
       0x8000194,
       {0x8000158, 0x800015a, 0x800015c}},
      {"aarch64/app.elf", CS_ARCH_ARM64, CS_MODE_ARM, false, 0x780, 0x9e8, {0x800, 0x802}},
  };
  auto describe = [](std::span<const InsnPtr> insns) {
    std::string out;
    for (const auto& i : insns) out += hex_text(i->address) + "/" + std::to_string(i->size) + " " + i->text() + "\n";
    return out;
  };
  for (const auto& c : cases) {
    auto image = pellam::cfg::Image::load(fixture(c.elf));
    std::set<uint64_t> bounds(c.cuts.begin(), c.cuts.end());
    const uint64_t sizes[] = {6, 10, 2, 16, 3, 8, 24, 4};
    for (uint64_t a = c.lo, k = 0; a < c.hi; a += sizes[k++ % 8]) bounds.insert(a);
    bounds.insert(c.hi);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (auto it = bounds.begin(); std::next(it) != bounds.end(); ++it) ranges.emplace_back(*it, *std::next(it) - *it);
    ranges.emplace_back(c.lo, 0x40);
    ranges.emplace_back(c.lo + 2, 0x20);
    ranges.emplace_back(c.hi - 4, 0x40);
    const CsHandle css(c.cs_arch, c.cs_mode, c.skip_data);
    cfgpath::BlockDecodes joined(*image, css);
    cfgpath::OrderedPool pool(4);
    std::vector<std::unique_ptr<CsHandle>> more;
    std::vector<const CsHandle*> decoders{&css};
    while (decoders.size() < pool.workers()) decoders.push_back(more.emplace_back(joined.make_handle()).get());
    joined.prefetch(ranges, pool, decoders);
    // The same cut from walks made beforehand over the code, in pieces that do not start
    // where the ranges do.
    cfgpath::BlockDecodes walked(*image, css);
    std::vector<cfgpath::BlockDecodes::Walk> walks = cfgpath::BlockDecodes::pieces({{c.lo + 2, c.hi}});
    for (auto& w : walks) walked.walk(w, css);
    walked.prefetch(ranges, pool, decoders, std::move(walks));
    const CsHandle alone(c.cs_arch, c.cs_mode, c.skip_data);
    size_t instructions = 0;
    for (const auto& [addr, size] : ranges) {
      const std::vector<InsnPtr> own = cfgpath::decode(*image, alone, addr, size);
      instructions += own.size();
      EXPECT_EQ(describe(joined.get(addr, size)), describe(own)) << c.elf << " " << hex_text(addr) << "+" << size;
      EXPECT_EQ(describe(walked.get(addr, size)), describe(own)) << c.elf << " " << hex_text(addr) << "+" << size;
    }
    EXPECT_GT(instructions, 50u) << c.elf;
  }
}

namespace {
// Walks the code of `image` on four workers and expects each walk to hold, field by field, what
// decodes from scratch give (from each address on, one word past bytes that do not decode);
// returns those decodes, walk by walk.
std::vector<std::vector<InsnPtr>> expect_walks_decode_alike(const pellam::cfg::Image& image, const std::string& what) {
  const CsHandle css(CS_ARCH_ARM64, CS_MODE_ARM, false), alone(CS_ARCH_ARM64, CS_MODE_ARM, false);
  cfgpath::BlockDecodes decodes(image, css);
  cfgpath::OrderedPool pool(4);
  std::vector<std::unique_ptr<CsHandle>> more;
  std::vector<const CsHandle*> decoders{&css};
  while (decoders.size() < pool.workers()) decoders.push_back(more.emplace_back(decodes.make_handle()).get());
  cfgpath::Regions code;
  for (const auto& r : image.code_regions()) code.emplace_back(r.start, r.end);
  std::vector<cfgpath::BlockDecodes::Walk> walks = cfgpath::BlockDecodes::pieces(code);
  for (const auto& e :
       pool.run(0, walks.size(), [&](size_t i, size_t worker) { decodes.walk(walks[i], *decoders[worker]); }))
    EXPECT_FALSE(e) << what;
  std::vector<std::vector<InsnPtr>> out;
  for (const auto& w : walks) {
    std::vector<InsnPtr>& own = out.emplace_back();
    for (uint64_t at = w.start; at < w.end;) {
      const std::vector<InsnPtr> part = cfgpath::decode(image, alone, at, w.end - at);
      own.insert(own.end(), part.begin(), part.end());
      const uint64_t reached = part.empty() ? at : part.back()->address + part.back()->size;
      at = reached + (reached < w.end ? 4 : 0);
    }
    EXPECT_EQ(w.insns.size(), own.size()) << what << " " << hex_text(w.start);
    for (size_t i = 0; i < std::min(own.size(), w.insns.size()); ++i)
      EXPECT_TRUE(*w.insns[i] == *own[i])
          << what << " " << hex_text(own[i]->address) << ": " << w.insns[i]->text() << " / " << own[i]->text();
  }
  return out;
}
}  // namespace

// The walks over AArch64 code copy the record of a word one of them has decoded before
// rather than decoding it again, on several workers at once: every record still equals,
// field by field, what a decode from scratch gives, also for repeated words that name an
// address relative to their own (bl, b.cond, adrp, literal loads), which decode differently
// at each address.
TEST(CfgPathDecodes, WalksCopyRepeatedWordsAsTheyDecode) {
  size_t repeated = 0, relative = 0;
  for (const char* elf : {"aarch64/app.elf", "cfg/tables_a64.elf", "cfg/gen_a64.stripped"}) {
    auto image = pellam::cfg::Image::load(fixture(elf));
    for (const auto& own : expect_walks_decode_alike(*image, elf)) {
      std::set<std::string_view> words;
      for (const auto& insn : own) {
        if (!words.insert(insn->bytes).second) {
          ++repeated;
          const bool branch = ElfInstruction::is_jump(insn, Architecture::AARCH64);
          if (branch || insn->mnemonic == "adrp" || insn->mnemonic == "adr") ++relative;
        }
      }
    }
  }
  EXPECT_GT(repeated, 1000u);
  EXPECT_GT(relative, 100u);
}

// A word that names an address relative to its own is walked as a copy of another word of
// its kind (the same but for the offset), the address moved: every kind of such word, with
// offsets forward and back, adrp across pages, and targets that capstone prints in decimal
// or below zero, reads as capstone decodes it in place.
TEST(CfgPathDecodes, WalksMoveTheAddressesThatWordsName) {
  struct Kind {
    uint32_t word;      // offset bits clear
    unsigned lo, bits;  // the offset field (adr, adrp: immhi, with immlo in bits 30-29)
    int scale;          // bytes per unit of the offset; 0: pages
  };
  const Kind kinds[] = {
      {0x94000000, 0, 26, 4},  // bl
      {0x14000000, 0, 26, 4},  // b
      {0x54000001, 5, 19, 4},  // b.ne
      {0xb4000003, 5, 19, 4},  // cbz x3
      {0x37280001, 5, 14, 4},  // tbnz w1, #5
      {0x90000000, 5, 19, 0},  // adrp x0
      {0x10000002, 5, 19, 1},  // adr x2
      {0x58000001, 5, 19, 4},  // ldr x1, literal
      {0x98000004, 5, 19, 4},  // ldrsw x4, literal
      {0xd8000000, 5, 19, 4},  // prfm, literal
      {0x9c000000, 5, 19, 4},  // ldr q0, literal
  };
  constexpr uint64_t base = 0x400000;
  auto place = [](const Kind& k, int64_t units) {
    const uint32_t u = static_cast<uint32_t>(units);
    if (k.scale <= 1) return k.word | (u & 3) << 29 | ((u >> 2) & 0x7ffff) << 5;  // adr, adrp
    return k.word | (u & ((1u << k.bits) - 1)) << k.lo;
  };
  std::mt19937 rng(11);
  std::vector<uint32_t> words;
  for (int round = 0; round < 300; ++round)
    for (const Kind& k : kinds) {
      const uint64_t at = base + 4 * words.size();
      const int64_t to_zero = k.scale == 0 ? -int64_t(at >> 12) : -int64_t(at) / k.scale;
      int64_t units = int64_t(rng() % 4001) - 2000;
      if (round % 50 == 1) units = to_zero + 1;  // the address 4 (adrp: 0x1000), printed as it is
      if (round % 50 == 2) units = to_zero - 3;  // below zero
      words.push_back(place(k, units));
    }
  auto image = pellam::cfg::wordtest::units_image(pellam::cfg::Arch::AArch64, words);
  size_t decoded = 0;
  for (const auto& own : expect_walks_decode_alike(*image, "words")) decoded += own.size();
  EXPECT_EQ(decoded, words.size());  // every word compared
}

// Duplicates are the addresses printed twice: shared by overlapping blocks of one function or
// of two, including the same block in two functions; blocks that only touch share none.
TEST(CfgPathListing, DuplicatesAreTheAddressesOfOverlappingBlocks) {
  auto image = pellam::cfg::Image::load(fixture("aarch64/app.elf"));
  const CsHandle css(CS_ARCH_ARM64, CS_MODE_ARM, false);
  cfgpath::BlockDecodes decodes(*image, css);
  auto function = [](uint64_t addr, std::vector<std::pair<uint64_t, uint32_t>> blocks) {
    pellam::cfg::Function f;
    f.addr = addr;
    f.name = hex_text(addr);
    std::vector<pellam::cfg::BlockNode> nodes;
    for (const auto& [a, size] : blocks) nodes.push_back({a, size, false});
    f.set_graph(std::move(nodes), {}, {}, {});
    return f;
  };
  pellam::cfg::Cfg graph;
  graph.functions.emplace(0x780, function(0x780, {{0x780, 16}, {0x790, 8}, {0x7a0, 16}}));
  graph.functions.emplace(0x7a8, function(0x7a8, {{0x7a8, 12}, {0x7c0, 8}}));
  graph.functions.emplace(0x7c0, function(0x7c0, {{0x7c0, 8}, {0x7c8, 4}}));
  graph.functions.emplace(0x800, function(0x800, {{0x800, 16}, {0x808, 4}}));
  // Checked against a count of every printed address, as the listing prints them.
  std::map<uint64_t, int> printed;
  for (const auto& [fa, f] : graph.functions)
    for (const auto& [ba, b] : f.blocks())
      for (const auto& insn : decodes.get(b.addr, b.size)) ++printed[insn->address];
  std::set<uint64_t> twice;
  for (const auto& [addr, n] : printed)
    if (n > 1) twice.insert(addr);
  EXPECT_EQ(twice, (std::set<uint64_t>{0x7a8, 0x7ac, 0x7c0, 0x7c4, 0x808}));
  EXPECT_EQ(cfgpath::listing_duplicates(graph, decodes, css), twice);
}

// newlib's crt0 calls exit behind its call of main; main never returns, so no path reaches
// that call. It is code all the same, listed as objdump lists it, behind the call of main;
// the literal pool behind it is not.
TEST(CfgPathListing, ListsTheCodeBehindACallThatNeverReturns) {
  pellam::test::TempDir dir("cfgdeadcall");
  const std::string elf = fixture("cfg/endless_cm.elf");
  auto image = pellam::cfg::Image::load(elf);
  uint64_t main_addr = 0, exit_addr = 0;
  for (const auto& s : image->symbols()) {
    if (s.name == "main") main_addr = s.addr;
    if (s.name == "exit") exit_addr = s.addr;
  }
  ASSERT_TRUE(main_addr && exit_addr);
  ElfAnalyser::Params p;
  p.elf_file_path = elf;
  p.use_angr = true;
  p.out_asm_file = dir.path + "/a.asm";
  ASSERT_FALSE(ElfAnalyser::create(p)->get_elf_data()->functions.empty());
  std::ifstream in(p.out_asm_file);
  std::vector<std::pair<uint64_t, std::string>> lines;  // address, "mnemonic operands"
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(":  ");
    if (line.empty() || line[0] != ' ' || colon == std::string::npos) continue;
    lines.emplace_back(std::stoull(line.substr(0, colon), nullptr, 16), line.substr(colon + 3));
  }
  const auto call_of_main =
      std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.second == "bl #" + hex_text(main_addr); });
  ASSERT_NE(call_of_main, lines.end());
  ASSERT_NE(call_of_main + 1, lines.end());
  EXPECT_EQ(call_of_main[1].first, call_of_main->first + 4);
  EXPECT_EQ(call_of_main[1].second, "bl #" + hex_text(exit_addr));
  if (call_of_main + 2 != lines.end()) {
    EXPECT_NE(call_of_main[2].first, call_of_main->first + 8);
  }
}

// Frozen, the decodes answer from one table: every range held before gives the very
// instructions it gave then (ranges of one start and several sizes share a slot and must not
// answer for one another), and a range first asked afterwards decodes as decode() does.
TEST(CfgPathBlockDecodes, FrozenGivesWhatWasHeldAndDecodesTheRest) {
  auto image = pellam::cfg::Image::load(fixture("aarch64/app.elf"));
  const CsHandle css(CS_ARCH_ARM64, CS_MODE_ARM, false);
  cfgpath::BlockDecodes decodes(*image, css);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint64_t addr = 0x780; addr < 0x880; addr += 4)
    for (uint64_t size : {4, 8, 12}) ranges.emplace_back(addr, size);
  std::vector<std::span<const InsnPtr>> before;
  for (const auto& [addr, size] : ranges) before.push_back(decodes.get(addr, size));
  decodes.freeze();
  for (size_t i = 0; i < ranges.size(); ++i) {
    const std::span<const InsnPtr> after = decodes.get(ranges[i].first, ranges[i].second);
    ASSERT_EQ(after.data(), before[i].data()) << hex_text(ranges[i].first) << " size " << ranges[i].second;
    ASSERT_EQ(after.size(), before[i].size()) << hex_text(ranges[i].first) << " size " << ranges[i].second;
  }
  const std::vector<InsnPtr> fresh = cfgpath::decode(*image, css, 0x900, 16);
  const std::span<const InsnPtr> late = decodes.get(0x900, 16);
  ASSERT_EQ(late.size(), fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(late[i]->address, fresh[i]->address);
  EXPECT_EQ(decodes.get(0x900, 16).data(), late.data());
}

// A one-block function that one other function jumps to and whose jump lands inside that
// function is merged into it; one reached from two functions, jumping outside its caller, or
// called, stays. The decodes of the run (with or without data words for bytes that do not
// decode) and a fresh decode give the same result.
TEST(CfgPathRepairs, VeneersMergeIntoTheirOnlyCaller) {
  using pellam::cfg::Edge;
  using pellam::cfg::EdgeKind;
  auto a = make(fixture("aarch64/app.elf"), true);
  const auto& image = *a->elf_angr_project->image;
  auto function = [](uint64_t addr, std::vector<std::pair<uint64_t, uint32_t>> blocks, std::vector<Edge> edges) {
    pellam::cfg::Function f;
    f.addr = addr;
    f.name = hex_text(addr);
    std::vector<pellam::cfg::BlockNode> nodes, outer;
    for (const auto& [b, size] : blocks) nodes.push_back({b, size, false});
    for (const auto& e : edges)
      if (std::none_of(blocks.begin(), blocks.end(), [&](const auto& b) { return b.first == e.dst; }))
        outer.push_back({e.dst, 4, false});
    f.set_graph(std::move(nodes), std::move(outer), std::move(edges), {});
    return f;
  };
  auto graph_of = [&] {
    pellam::cfg::Cfg g;
    // main: 0x780..0x7c0; 0x830 "b 0x79c" (into main), 0x880 "b 0x730" (outside), 0x950 "b 0x8c0".
    g.functions.emplace(0x780, function(0x780, {{0x780, 0x1c}, {0x79c, 0x14}, {0x7b0, 0x10}},
                                        {{0x780, 0x79c, EdgeKind::Transition, false, 0},
                                         {0x7b0, 0x830, EdgeKind::Transition, true, 0x7bc},
                                         {0x7b0, 0x880, EdgeKind::Transition, true, 0x7bc},
                                         {0x79c, 0x950, EdgeKind::Call, true, 0x7ac}}));
    g.functions.emplace(0x830, function(0x830, {{0x830, 4}}, {{0x830, 0x79c, EdgeKind::Transition, true, 0x830}}));
    g.functions.emplace(0x880, function(0x880, {{0x880, 4}}, {{0x880, 0x730, EdgeKind::Transition, true, 0x880}}));
    g.functions.emplace(0x950, function(0x950, {{0x950, 4}}, {{0x950, 0x8c0, EdgeKind::Transition, true, 0x950}}));
    g.functions.emplace(0x8c0, function(0x8c0, {{0x8c0, 0x10}}, {{0x8c0, 0x950, EdgeKind::Call, true, 0x8cc}}));
    return g;
  };
  const CsHandle css(CS_ARCH_ARM64, CS_MODE_ARM, false), skipping(CS_ARCH_ARM64, CS_MODE_ARM, true);
  cfgpath::BlockDecodes decodes(image, css), with_data(image, skipping);
  for (cfgpath::BlockDecodes* d : {static_cast<cfgpath::BlockDecodes*>(nullptr), &decodes, &with_data}) {
    auto g = graph_of();
    cfgpath::merge_veneer_functions(g, image, *a->elffile_info, d);
    std::vector<uint64_t> left;
    for (const auto& [fa, f] : g.functions) left.push_back(fa);
    EXPECT_EQ(left, (std::vector<uint64_t>{0x780, 0x880, 0x8c0, 0x950}));
    const auto& main_fn = g.functions.at(0x780);
    EXPECT_TRUE(main_fn.blocks().count(0x830));
    EXPECT_EQ(main_fn.successors(0x830), std::vector<uint64_t>{0x79c});
    const auto into = main_fn.successors(0x7b0);
    EXPECT_NE(std::find(into.begin(), into.end(), 0x830), into.end());
  }
}

// clang -Oz's outliner: a function that walk calls and that ends in a tail call of walk is a
// function of its own, named by its symbol or found by the call in the stripped ELF: it keeps
// its block, whose edge goes back to walk's entry.
TEST(CfgPathRepairs, ACalledFunctionEndingInATailCallOfItsCallerStays) {
  struct Case {
    const char* elf;
    bool stripped;
  };
  const auto names = pellam::cfg::Image::load(fixture("cfg/outline_cm.elf"));
  uint64_t walk = 0, outlined = 0;
  for (const auto& s : names->symbols()) {
    if (s.name == "walk") walk = s.addr;
    if (s.name == "OUTLINED_FUNCTION_0") outlined = s.addr;
  }
  ASSERT_TRUE(walk && outlined);
  for (const Case& c : {Case{"cfg/outline_cm.elf", false}, Case{"cfg/outline_cm.stripped", true}}) {
    SCOPED_TRACE(c.elf);
    auto a = make(fixture(c.elf), true, "", c.stripped);
    const auto m = a->get_elf_data();
    const SymbolDataPtr* own = nullptr;
    for (const auto& f : m->functions) {
      for (const auto& [addr, b] : f->blocks)
        if ((b->start_addr & ~uint64_t{1}) == outlined) {
          own = &f;
          EXPECT_EQ(f->symbol->addr & ~uint64_t{1}, outlined) << f->symbol->name;
        }
    }
    ASSERT_NE(own, nullptr);
    if (!c.stripped) {
      EXPECT_EQ((*own)->symbol->name, "OUTLINED_FUNCTION_0");
    }
  }
}

// A padding nop before a literal pool whose word decodes as a bkpt keeps its own block: the
// word is data, and a block grown over it would go with the data (and the nop with it). A
// real bkpt after a block still joins it.
TEST(CfgPathRepairs, LiteralPoolWordIsNoTrapInstruction) {
  auto a = make(fixture("cfgpath/trap_cm.elf"), true);
  const auto& image = *a->elf_angr_project->image;
  pellam::cfg::Cfg g;
  pellam::cfg::Function reset;
  reset.addr = 0x8000001;
  reset.name = "reset";
  reset.set_graph({{0x8000001, 6, true}, {0x8000007, 2, true}}, {}, {}, {});
  g.functions.emplace(reset.addr, std::move(reset));
  pellam::cfg::Function after;
  after.addr = 0x800000d;
  after.name = "after";
  after.set_graph({{0x800000d, 2, true}}, {}, {}, {});
  g.functions.emplace(after.addr, std::move(after));
  const CsHandle css(CS_ARCH_ARM, CS_MODE_THUMB + CS_MODE_MCLASS, true);
  cfgpath::BlockDecodes decodes(image, css);
  cfgpath::fix_excluded_block_instruction(g, image, *a->elffile_info, decodes);
  std::map<uint64_t, uint32_t> sizes;
  for (const auto& [fa, f] : g.functions)
    for (const auto& [ba, b] : f.blocks()) sizes[ba] = b.size;
  const std::map<uint64_t, uint32_t> expected = {{0x8000001, 6}, {0x8000007, 2}, {0x800000d, 4}};
  EXPECT_EQ(sizes, expected);
}

// Blocks that stop right before a trap instruction take it in; a block followed by one of
// its own function's blocks, or by an ordinary instruction, stays. On one thread and on four.
TEST(CfgPathRepairs, TrapInstructionJoinsTheBlockBeforeIt) {
  auto a = make(fixture("cfgpath/trap_a64.elf"), true);
  const auto& image = *a->elf_angr_project->image;
  auto graph_of = [] {
    pellam::cfg::Cfg g;
    pellam::cfg::Function f;
    f.addr = 0x400000;
    f.name = "_start";
    // 0x400008 "mov; brk" cut before the brk, 0x400010 "mov; hlt" before the hlt.
    f.set_graph({{0x400000, 8, false}, {0x400008, 4, false}, {0x400010, 4, false}}, {}, {}, {});
    g.functions.emplace(f.addr, std::move(f));
    pellam::cfg::Function after;
    after.addr = 0x400018;
    after.name = "after";
    after.set_graph({{0x400018, 4, false}}, {}, {}, {});  // "mov" before a "ret": no trap
    g.functions.emplace(after.addr, std::move(after));
    return g;
  };
  auto sizes = [](const pellam::cfg::Cfg& g) {
    std::map<uint64_t, uint32_t> out;
    for (const auto& [fa, f] : g.functions)
      for (const auto& [ba, b] : f.blocks()) out[ba] = b.size;
    return out;
  };
  const std::map<uint64_t, uint32_t> expected = {{0x400000, 8}, {0x400008, 8}, {0x400010, 8}, {0x400018, 4}};
  const CsHandle css(CS_ARCH_ARM64, CS_MODE_ARM, false);
  {
    auto g = graph_of();
    cfgpath::BlockDecodes decodes(image, css);
    pellam::test::LogCapture log("vorrel", "INFO");
    cfgpath::fix_excluded_block_instruction(g, image, *a->elffile_info, decodes);
    EXPECT_EQ(sizes(g), expected);
    EXPECT_NE(log.text().find("patched blocks with excluded block instruction: 2"), std::string::npos);
  }
  {
    auto g = graph_of();
    cfgpath::BlockDecodes decodes(image, css);
    cfgpath::OrderedPool pool(4);
    std::vector<std::unique_ptr<CsHandle>> more;
    std::vector<const CsHandle*> decoders{&css};
    while (decoders.size() < pool.workers()) decoders.push_back(more.emplace_back(decodes.make_handle()).get());
    cfgpath::fix_excluded_block_instruction(g, image, *a->elffile_info, decodes, pool, decoders);
    EXPECT_EQ(sizes(g), expected);
  }
}
