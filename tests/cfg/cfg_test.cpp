// The CFG-recovery engine on stripped programs: function starts against the unstripped
// symbols, jump tables against objdump's reading, blocks against the capstone path, and the
// engine's options and graph edits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include <capstone/capstone.h>
#include <elf.h>

#include "eval_util.h"
#include "pellam/service/vorrel/cfg/arch_aarch64.h"
#include "pellam/service/vorrel/cfg/arch_thumb.h"
#include "pellam/service/vorrel/cfg/code_rules.h"
#include "pellam/service/vorrel/cfg/decoder.h"
#include "pellam/service/vorrel/cfg/region_index.h"
#include "pellam/service/vorrel/cfg/table_bound.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"
#include "pellam/service/vorrel/vorrel/elf/elf_file_info.h"
#include "common/test_util.h"
#include "bare_elf.h"
#include "words.h"

namespace pellam::cfg {
namespace {

std::string fixture(const std::string& rel) { return std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/" + rel; }
std::string built(const std::string& rel) { return std::string(PELLAM_BUILD_DIR) + "/fixtures/" + rel; }

uint64_t symbol_addr(const Image& img, const std::string& name) {
  for (const auto& s : img.symbols())
    if (s.name == name) return s.addr;
  ADD_FAILURE() << "no symbol " << name;
  return 0;
}

// The bytes of the named function symbol of the unstripped AArch64 program.
std::optional<Region> gen_a64_function(const std::string& name) {
  const auto img = Image::load(fixture("cfg/gen_a64.elf"));
  for (const auto& s : img->symbols())
    if (s.name == name) return Region{s.addr, s.addr + s.size};
  return std::nullopt;
}

// One recovery per stripped fixture, shared by the tests that only read it.
const Cfg& recovered(const std::string& rel) {
  static std::map<std::string, std::pair<std::shared_ptr<Image>, Cfg>> cache;
  auto it = cache.find(rel);
  if (it == cache.end()) {
    auto img = eval::load_with_plt(fixture(rel));
    Cfg g = recover(img);
    it = cache.emplace(rel, std::make_pair(img, std::move(g))).first;
  }
  return it->second.second;
}

struct StartCase {
  const char* stripped;
  const char* unstripped;
};

class FunctionStarts : public ::testing::TestWithParam<StartCase> {};

TEST_P(FunctionStarts, RecallAndPrecisionAgainstSymbols) {
  const auto& c = GetParam();
  const Cfg& g = recovered(c.stripped);
  auto s = eval::score(g, eval::symbol_starts(fixture(c.unstripped)));
  std::ostringstream why;
  for (uint64_t a : s.missed) why << " missed " << std::hex << a;
  for (uint64_t a : s.extra) why << " extra " << std::hex << a;
  RecordProperty("recall", std::to_string(s.recall()));
  RecordProperty("precision", std::to_string(s.precision()));
  EXPECT_GE(s.recall(), 0.99) << why.str();
  EXPECT_GE(s.precision(), 0.99) << why.str();
}

std::string case_name(const ::testing::TestParamInfo<StartCase>& info) {
  std::string n = info.param.stripped;
  n = n.substr(n.rfind('/') + 1);
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Stripped, FunctionStarts,
                         ::testing::Values(StartCase{"cfg/gen_a64.stripped", "cfg/gen_a64.elf"},
                                           StartCase{"cfg/gen_cm.stripped", "cfg/gen_cm.elf"},
                                           StartCase{"cfg/aarch64_app.stripped", "aarch64/app.elf"},
                                           StartCase{"cfg/cortexm_app.stripped", "cortexm/app.elf"},
                                           StartCase{"cfg/starts_cm.stripped", "cfg/starts_cm.elf"},
                                           StartCase{"cfg/stubs_cm.stripped", "cfg/stubs_cm.elf"},
                                           StartCase{"cfg/softfloat_cm.stripped", "cfg/softfloat_cm.elf"},
                                           StartCase{"cfg/exidx_cm.stripped", "cfg/exidx_cm.elf"},
                                           StartCase{"cfg/tailnext_cm.stripped", "cfg/tailnext_cm.elf"},
                                           StartCase{"cfg/tailnext_a64.stripped", "cfg/tailnext_a64.elf"},
                                           StartCase{"cfg/noret_cm.stripped", "cfg/noret_cm.elf"},
                                           StartCase{"cfg/pacret_cm.stripped", "cfg/pacret_cm.elf"},
                                           StartCase{"cfg/endless_cm.stripped", "cfg/endless_cm.elf"},
                                           StartCase{"cfg/floatconv_cm.stripped", "cfg/floatconv_cm.elf"},
                                           StartCase{"cfg/condtail_cm.stripped", "cfg/condtail_cm.elf"},
                                           StartCase{"cfg/tailcall_m23.stripped", "cfg/tailcall_m23.elf"},
                                           StartCase{"cfg/labels_cm.stripped", "cfg/labels_cm.elf"},
                                           StartCase{"cfg/labels_bti_a64.stripped", "cfg/labels_bti_a64.elf"},
                                           StartCase{"cfg/cases_cm.stripped", "cfg/cases_cm.elf"},
                                           StartCase{"cfg/cases_a64.stripped", "cfg/cases_a64.elf"},
                                           StartCase{"cfg/tablecase_cm.stripped", "cfg/tablecase_cm.elf"},
                                           StartCase{"cfg/eh_vendor_cm.stripped", "cfg/eh_vendor_cm.elf"},
                                           StartCase{"cfg/eh_vendor_clang_cm.stripped", "cfg/eh_vendor_clang_cm.elf"},
                                           StartCase{"cfg/consts_pico_cm.stripped", "cfg/consts_pico_cm.elf"},
                                           StartCase{"cfg/lldfill_cm.stripped", "cfg/lldfill_cm.elf"},
                                           StartCase{"cfg/outline_cm.stripped", "cfg/outline_cm.elf"},
                                           StartCase{"cfg/tailshare_cm.stripped", "cfg/tailshare_cm.elf"},
                                           StartCase{"cfg/tailshare_called_cm.stripped", "cfg/tailshare_called_cm.elf"},
                                           StartCase{"cfg/weakcall_cm.stripped", "cfg/weakcall_cm.elf"},
                                           StartCase{"cfg/midword_cm.stripped", "cfg/midword_cm.elf"},
                                           StartCase{"cfg/traps_cm.stripped", "cfg/traps_cm.elf"},
                                           StartCase{"cfg/traps_a64.stripped", "cfg/traps_a64.elf"},
                                           StartCase{"cfg/vecs_cm.stripped", "cfg/vecs_cm.elf"},
                                           StartCase{"cfg/semi_cm.stripped", "cfg/semi_cm.elf"},
                                           StartCase{"cfg/selftest_cm.stripped", "cfg/selftest_cm.elf"},
                                           StartCase{"cfg/tailfar_cm.stripped", "cfg/tailfar_cm.elf"},
                                           StartCase{"cfg/litmid_cm.stripped", "cfg/litmid_cm.elf"},
                                           StartCase{"cfg/helium_clang_cm.stripped", "cfg/helium_clang_cm.elf"},
                                           StartCase{"cfg/helium_gcc_cm.stripped", "cfg/helium_gcc_cm.elf"},
                                           StartCase{"cfg/armv6m_o2.stripped", "cfg/armv6m_o2.elf"},
                                           StartCase{"cfg/armv6m_os.stripped", "cfg/armv6m_os.elf"},
                                           StartCase{"cfg/armv6m_trap.stripped", "cfg/armv6m_trap.elf"},
                                           StartCase{"cfg/armv6m_pool.stripped", "cfg/armv6m_pool.elf"},
                                           StartCase{"cfg/armv6m_ldiv.stripped", "cfg/armv6m_ldiv.elf"},
                                           StartCase{"cfg/armv6m_div.stripped", "cfg/armv6m_div.elf"},
                                           StartCase{"cfg/armv8mbase_o2.stripped", "cfg/armv8mbase_o2.elf"},
                                           StartCase{"cfg/armv8mbase_os.stripped", "cfg/armv8mbase_os.elf"},
                                           StartCase{"cfg/armv6m_lld_o2.stripped", "cfg/armv6m_lld_o2.elf"},
                                           StartCase{"cfg/sgword_cm.stripped", "cfg/sgword_cm.elf"},
                                           StartCase{"cfg/armv8mbase_lld_o2.stripped", "cfg/armv8mbase_lld_o2.elf"},
                                           StartCase{"cfg/lldswitch_m0.stripped", "cfg/lldswitch_m0.elf"},
                                           StartCase{"cfg/vmbase_a64.stripped", "cfg/vmbase_a64.elf"},
                                           StartCase{"cfg/formed_a64.stripped", "cfg/formed_a64.elf"},
                                           StartCase{"cfg/itcm_cm7.stripped", "cfg/itcm_cm7.elf"},
                                           StartCase{"cfg/far_gnu_a64.stripped", "cfg/far_gnu_a64.elf"},
                                           StartCase{"cfg/outline_plt_a64.stripped", "cfg/outline_plt_a64.elf"}),
                         case_name);

// The name of the function a linker's far jump goes to, from the name the linker gave it.
std::string far_jump_callee(const std::string& name) {
  if (name.size() > 9 && name.starts_with("__") && name.ends_with("_veneer")) return name.substr(2, name.size() - 9);
  if (auto at = name.find("Thunk_"); name.starts_with("__") && at != std::string::npos) return name.substr(at + 6);
  return "";
}

// The machine outliner (clang -moutline) moves a computed goto's table base and its load out of
// the interpreter into two pieces reached by bl, as in lua's luaV_execute: the base set once at
// the start, the masked index's load right before the register branch. The pieces' code runs
// where they are called, so the labels resolve.
TEST(TableForms, AComputedGotoWhoseBaseAndLoadTheOutlinerMovedOut) {
  const std::vector<uint32_t> words = {
      0x9400000c,                                                                // 400000: bl 400030 (the base's piece)
      0xb840441c,                                                                // 400004: ldr w28, [x0], #4
      0x9400000c,                                                                // 400008: bl 400038 (the load's piece)
      0xd61f0100,                                                                // 40000c: br x8
      0x17fffffd, 0x17fffffc, 0x17fffffb, 0x17fffffa,                            // 400010..40001c: the labels, b 400004
      0xd503201f, 0xd503201f, 0xd503201f, 0xd503201f,                            // nop
      0x100000da,                                                                // 400030: adr x26, 400048
      0xd65f03c0,                                                                // ret
      0x1200078a,                                                                // 400038: and w10, w28, #0x3
      0xf86a5b48,                                                                // ldr x8, [x26, w10, uxtw #3]
      0xd65f03c0,                                                                // ret
      0xd503201f,                                                                // nop
      0x400010,   0,          0x400014,   0,          0x400018, 0, 0x40001c, 0,  // 400048: the labels' addresses
  };
  const Cfg g = recover(wordtest::units_image(Arch::AArch64, words));
  auto it = g.indirect_jumps.find(0x40000c);
  ASSERT_NE(it, g.indirect_jumps.end());
  EXPECT_TRUE(it->second.resolved);
  EXPECT_EQ(it->second.table, 0x400048u);
  EXPECT_EQ(it->second.targets, (std::vector<uint64_t>{0x400010, 0x400014, 0x400018, 0x40001c}));
}

// Each linker's far jumps (GNU ld's veneers, ld.lld's thunks; Thumb, Thumb-1 and AArch64): the
// jump is a tail call, an edge out of the function to the one address it loads or forms, and
// that address is a function; stripped alone too, where no symbol names it. The Thumb-1 ones
// end in a register jump, a pop into pc or an add to pc.
TEST(LinkerJumps, EachFarJumpGoesToItsTarget) {
  for (const char* elf :
       {"cfg/itcm_cm7.elf", "cfg/itcm_lld_cm7.elf", "cfg/itcm_lldpi_cm7.elf", "cfg/far_gnu_a64.elf",
        "cfg/far_lld_a64.elf", "cfg/far_lldpie_a64.elf", "cfg/ramfar_cm0.elf", "cfg/ramfar_pic_cm23.elf",
        "cfg/ramfar_lld_cm0.elf", "cfg/ramfar_lldpie_cm0.elf", "cfg/ramfar_lldxo_cm0.elf"}) {
    const auto img = Image::load(fixture(elf));
    const Cfg g = recover(img);
    const uint64_t tb = img->arch() == Arch::Thumb ? 1 : 0;
    size_t seen = 0;
    for (const auto& s : img->symbols()) {
      const std::string callee = far_jump_callee(s.name);
      if (callee.empty()) continue;
      ++seen;
      const uint64_t target = symbol_addr(*img, callee) | tb;
      const Function* f = g.function_at(s.addr | tb);
      ASSERT_NE(f, nullptr) << elf << " " << s.name;
      size_t out = 0;
      for (const auto& e : f->edges()) {
        if (e.kind != EdgeKind::Transition) continue;
        ++out;
        EXPECT_EQ(e.dst, target) << elf << " " << s.name;
        EXPECT_TRUE(e.outside) << elf << " " << s.name;
      }
      EXPECT_EQ(out, 1u) << elf << " " << s.name;
      EXPECT_NE(g.function_at(target), nullptr) << elf << " " << callee;
    }
    EXPECT_GE(seen, 2u) << elf;
  }
}

// Calls and tail calls through ld.lld's PLT marked for BTI (24-byte entries, clang's outliner
// around them) reach the stub of the function they call, and nothing else in .plt; unstripped
// and stripped alone.
TEST(LinkerJumps, CallsIntoABtiMarkedPltReachTheirStubs) {
  const std::map<uint64_t, std::string> stubs = {{0x2017a0, "sink"}, {0x2017b8, "pick"}, {0x2017d0, "note"}};
  const uint64_t plt_lo = 0x201780, plt_hi = 0x2017e8;
  for (const char* elf : {"cfg/outline_plt_a64.elf", "cfg/outline_plt_a64.stripped"}) {
    const Cfg g = recover(eval::load_with_plt(fixture(elf)));
    std::map<uint64_t, size_t> reached;
    for (const auto& [a, f] : g.functions) {
      if (f.is_plt) continue;
      for (const auto& e : f.edges())
        if (e.dst >= plt_lo && e.dst < plt_hi && (e.kind == EdgeKind::Call || e.outside)) ++reached[e.dst];
    }
    for (const auto& [a, n] : reached) EXPECT_TRUE(stubs.count(a)) << elf << std::hex << " edge into .plt at " << a;
    for (const auto& [a, name] : stubs) {
      const Function* f = g.function_at(a);
      ASSERT_NE(f, nullptr) << elf << " " << name;
      EXPECT_TRUE(f->is_plt) << elf << " " << name;
      EXPECT_NE(f->name.find(name), std::string::npos) << elf << " " << f->name;
      EXPECT_GT(reached[a], 0u) << elf << " " << name;
    }
  }
}

// The secure gateway veneers are the only ways in from the non-secure side, and nothing in the
// image calls them: stripped alone each is a function, and so is the entry function it jumps to,
// whether or not the scan of the code that nothing reaches runs.
TEST(FunctionStarts, SecureGatewayVeneersAreFunctions) {
  const auto names = Image::load(fixture("cfg/cmse_cm.elf"));
  const auto stripped = Image::load(fixture("cfg/cmse_cm.stripped"));
  for (const bool scan : {true, false}) {
    ScanOptions opt;
    opt.force_complete_scan = scan;
    const Cfg g = recover(stripped, opt);
    for (const std::string name : {"sec_add", "sec_count", "sec_set_callback", "sec_fire", "sec_history"}) {
      for (const std::string& n : {name, "__acle_se_" + name}) {
        const Function* f = g.function_containing(symbol_addr(*names, n));
        ASSERT_NE(f, nullptr) << n << " scan " << scan;
        EXPECT_EQ(f->addr & ~uint64_t{1}, symbol_addr(*names, n)) << n << " scan " << scan;
      }
    }
  }
}

// Constants behind picolibc's code where a word that looks like a pointer names a push inside
// them: that place may be a function, as any place a pointer names, but nothing behind it in
// the data that only the scan would make one.
TEST(FunctionStarts, NoScanStartInDataThatTheCodeNames) {
  uint64_t answers = 0;
  for (const auto& sym : support::ElfReader::open(fixture("cfg/selftest_inner_cm.elf"))->symtab())
    if (sym.name == "answers") answers = sym.value;
  ASSERT_NE(answers, 0u);
  const Cfg& g = recovered("cfg/selftest_inner_cm.stripped");
  for (const auto& [a, f] : g.functions) {
    const uint64_t at = a & ~uint64_t{1};
    if (at >= answers && at < answers + 128) {
      EXPECT_EQ(at, answers + 96) << std::hex << at;
    }
  }
}

// The trap behind a call that never returns, and a __builtin_trap, end a block of their
// function that nothing follows.
TEST(Traps, EachTrapEndsABlockWithNoSuccessor) {
  struct TrapCase {
    const char* stripped;
    unsigned unit;
    uint32_t trap;  // LLVM's trap behind a call that never returns
  };
  for (const TrapCase& c :
       {TrapCase{"cfg/traps_cm.stripped", 2, 0xdefe}, TrapCase{"cfg/traps_a64.stripped", 4, 0xd4200020}}) {
    SCOPED_TRACE(c.stripped);
    const Cfg& g = recovered(c.stripped);
    const auto img = Image::load(fixture(c.stripped));
    size_t seen = 0;
    for (const Region& r : img->code_regions()) {
      for (uint64_t a = r.start; a + c.unit <= r.end; a += c.unit) {
        uint32_t w = 0;
        std::memcpy(&w, img->bytes(a, c.unit).data(), c.unit);
        if (w != c.trap) continue;
        ++seen;
        const Function* f = g.function_containing(a);
        ASSERT_NE(f, nullptr) << std::hex << a;
        for (const auto& [ba, b] : f->blocks()) {
          if (a < (ba & ~uint64_t{1}) || a >= (ba & ~uint64_t{1}) + b.size) continue;
          EXPECT_EQ((ba & ~uint64_t{1}) + b.size, a + c.unit) << std::hex << a;
          for (const Edge& e : f->edges()) EXPECT_NE(e.src, ba) << std::hex << a;
        }
      }
    }
    EXPECT_GE(seen, 5u);
  }
}

// The linker's zero fill behind a call that never returns is no trap of the caller: no block
// holds it, stripped or not.
TEST(Traps, LinkerFillBehindANoReturnCallIsNoBlock) {
  for (const char* elf : {"cfg/fill_a64.elf", "cfg/fill_a64.stripped"}) {
    SCOPED_TRACE(elf);
    const Cfg& g = recovered(elf);
    const auto img = Image::load(fixture(elf));
    size_t zeros = 0;
    for (const Region& r : img->code_regions())
      for (uint64_t a = r.start; a + 4 <= r.end; a += 4) {
        if (img->bytes(a, 4) != std::string_view("\0\0\0\0", 4)) continue;
        ++zeros;
        EXPECT_EQ(g.function_containing(a), nullptr) << std::hex << a;
      }
    EXPECT_GE(zeros, 3u);
  }
}

// A breakpoint goes on behind it: a semihosting call is one function that returns.
TEST(FunctionStarts, ABreakpointIsNoWayOut) {
  const auto names = Image::load(fixture("cfg/semi_cm.elf"));
  const Cfg& g = recovered("cfg/semi_cm.stripped");
  const Function* f = g.function_at(symbol_addr(*names, "sys_semihost"));
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->returning);
  EXPECT_EQ(f->size(), 4u);  // bkpt 0xab; bx lr
}

// A breakpoint goes on behind it on both model paths (picolibc's semihosting call, bkpt 0xab
// then bx lr): the callee is one block that returns, as its callers take it.
TEST(FunctionStarts, ABreakpointFallsThroughOnBothPaths) {
  for (bool cfg_path : {false, true}) {
    SCOPED_TRACE(cfg_path ? "cfg path" : "capstone path");
    vorrel::ElfAnalyser::Params p;
    p.elf_file_path = fixture("cfg/semi_cm.elf");
    p.use_angr = cfg_path;
    auto analyser = vorrel::ElfAnalyser::create(p);
    auto model = analyser->get_elf_data();
    auto fn = std::find_if(model->functions.begin(), model->functions.end(),
                           [&](const auto& f) { return f->symbol->name == "sys_semihost"; });
    ASSERT_NE(fn, model->functions.end());
    // One block, bkpt 0xab then the return, with no successor of its own.
    ASSERT_EQ((*fn)->blocks.size(), 1u);
    const auto& [start, block] = *(*fn)->blocks.begin();
    EXPECT_EQ(start, (*fn)->symbol->addr);
    EXPECT_EQ(block->end_addr, start + 4);
    EXPECT_TRUE((*fn)->control_flow_graph.successors(start).empty());
    analyser->cleanup();
  }
}

// Labels that a conditional call or branch reaches stay blocks of the routine they lie in.
TEST(FunctionStarts, ConditionallyReachedLabelsStayInTheirRoutine) {
  const auto names = Image::load(fixture("cfg/softfloat_cm.elf"));
  const Cfg& g = recovered("cfg/softfloat_cm.stripped");
  const uint64_t mul = symbol_addr(*names, "mul"), div = symbol_addr(*names, "div");
  const std::pair<uint64_t, uint64_t> labels[] = {
      {mul + 0x36, mul},  // reached by bleq from mul, pops mul's frame
      {mul + 0x26, mul},  // reached by bne from that label and by bne.w from div
      {mul + 0x5e, mul},  // reached by beq.w from div
      {div + 0x16, div},  // reached by bleq from div
  };
  for (auto [label, owner] : labels) {
    const Function* f = g.function_containing(label);
    ASSERT_NE(f, nullptr) << std::hex << label;
    EXPECT_EQ(f->addr & ~uint64_t{1}, owner) << std::hex << label;
  }
}

// libgcc's soft-float addition, which nothing calls, and a literal of other code that points into
// the middle of one of its instructions: the scan takes its entries, and the literal is no start.
TEST(FunctionStarts, ALiteralInsideAnInstructionIsNoStart) {
  const auto names = Image::load(fixture("cfg/litmid_cm.elf"));
  const Cfg& g = recovered("cfg/litmid_cm.stripped");
  const uint64_t inside = symbol_addr(*names, "__adddf3") + 0x82;  // the second halfword of an sbc.w
  for (const auto& [fa, f] : g.functions) {
    EXPECT_NE(fa & ~uint64_t{1}, inside);
    for (const auto& [ba, b] : f.blocks()) EXPECT_NE(ba & ~uint64_t{1}, inside);
  }
  EXPECT_NE(g.function_containing(inside - 2), nullptr);
  // __aeabi_drsub jumps over __aeabi_dsub, which runs on into the shared body: both are entries.
  for (const char* entry : {"__aeabi_drsub", "__aeabi_dsub"})
    EXPECT_NE(g.function_at(symbol_addr(*names, entry)), nullptr) << entry;
}

// clang's vector constants behind their functions, read by adr (or adr.w, past adr's reach)
// and vldrw.u32: their 16 bytes are data that decode as code running on into the next function;
// no start or block lies in them, and the next function keeps its start.
TEST(FunctionStarts, VectorConstantsInCodeAreData) {
  const auto names = Image::load(fixture("cfg/helium_clang_cm.elf"));
  const Cfg& g = recovered("cfg/helium_clang_cm.stripped");
  struct Case {
    const char* next;   // the function behind the constant
    const char* first;  // the constant's first bytes
  } cases[] = {{"ramp_far", "\x39\x30\x00\x00"}, {"lanes", "\x06\x60\x00\x00"}};
  for (const auto& c : cases) {
    const uint64_t next = symbol_addr(*names, c.next), constant = next - 16;
    ASSERT_EQ(names->bytes(constant, 4), std::string_view(c.first, 4)) << c.next;
    for (const auto& [fa, f] : g.functions) {
      EXPECT_FALSE((fa & ~uint64_t{1}) >= constant && (fa & ~uint64_t{1}) < next) << c.next << std::hex << " " << fa;
      for (const auto& [ba, b] : f.blocks())
        EXPECT_FALSE((ba & ~uint64_t{1}) >= constant && (ba & ~uint64_t{1}) < next) << c.next << std::hex << " " << ba;
    }
    EXPECT_NE(g.function_at(next), nullptr) << c.next;
  }
}

TEST(FunctionStarts, TriCoreRecursiveDescentWithoutSymbols) {
  auto img = Image::load(built("cfg_tricore.stripped"));
  ASSERT_TRUE(img->symbols().empty());
  Cfg g = recover(img);
  std::set<uint64_t> starts;
  for (const auto& [a, f] : g.functions) starts.insert(a);
  EXPECT_EQ(starts, (std::set<uint64_t>{0x80000000, 0x80000010, 0x80000020}));
  const Function* delay = g.function_at(0x80000020);
  ASSERT_NE(delay, nullptr);
  // mov/add, the loop body (jnz back to it), then ret.
  EXPECT_EQ(delay->block_addrs_set(), (std::set<uint64_t>{0x80000020, 0x80000024, 0x80000028}));
  EXPECT_TRUE(delay->returning);
  const Function* start = g.function_at(0x80000000);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->call_sites().size(), 2u);
}

// Case bodies behind a dispatch that cannot be resolved jump back to the loop head: neither
// they nor the head start a function, and all of them stay blocks of the dispatching one.
TEST(FunctionStarts, CaseBodiesOfAnUnresolvedDispatchStayInTheirFunction) {
  const auto full = Image::load(fixture("cfg/starts_cm.elf"));
  Region interp{};
  for (const auto& s : full->symbols())
    if (s.name == "interp") interp = {s.addr, s.addr + s.size};
  ASSERT_NE(interp.end, 0u);
  const Cfg& g = recovered("cfg/starts_cm.stripped");
  const Function* f = g.function_at(interp.start);
  ASSERT_NE(f, nullptr);
  uint64_t in_blocks = 0;
  for (const auto& [a, b] : f->blocks()) in_blocks += b.size;
  EXPECT_EQ(in_blocks, interp.end - interp.start);
  for (const auto& [a, other] : g.functions)
    EXPECT_FALSE((a & ~uint64_t{1}) > interp.start && (a & ~uint64_t{1}) < interp.end) << std::hex << a;
}

// Every table branch that objdump shows in the generated functions is resolved, and every
// target lies inside the function that holds the branch.
class JumpTables : public ::testing::TestWithParam<StartCase> {};

TEST_P(JumpTables, EveryTableResolvedInsideItsFunction) {
  const auto& c = GetParam();
  const Cfg& g = recovered(c.stripped);
  auto names = Image::load(fixture(c.unstripped));
  std::map<std::string, ImageSymbol> by_name;
  for (const auto& s : names->symbols()) by_name[s.name] = s;
  std::ifstream in(fixture(std::string(c.stripped).substr(0, std::string(c.stripped).rfind('.')) + ".tables"));
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string addr_hex, fn;
    ls >> addr_hex >> fn;
    uint64_t addr = std::stoull(addr_hex, nullptr, 16);
    ++n;
    auto it = g.indirect_jumps.find(addr);
    ASSERT_NE(it, g.indirect_jumps.end()) << line;
    EXPECT_EQ(it->second.kind, IndirectKind::JumpTable) << line;
    ASSERT_TRUE(it->second.resolved) << line;
    ASSERT_FALSE(it->second.targets.empty()) << line;
    const ImageSymbol& f = by_name.at(fn);
    for (uint64_t t : it->second.targets) {
      uint64_t a = t & ~uint64_t{1};
      EXPECT_TRUE(a >= f.addr && a < f.addr + f.size) << line << " target " << std::hex << t;
    }
    // The targets are blocks of the function.
    const Function* owner = g.function_at(f.addr);
    ASSERT_NE(owner, nullptr) << line;
    for (uint64_t t : it->second.targets) EXPECT_TRUE(owner->blocks().count(t)) << line << std::hex << " " << t;
  }
  EXPECT_GT(n, 100u);
}

INSTANTIATE_TEST_SUITE_P(Generated, JumpTables,
                         ::testing::Values(StartCase{"cfg/gen_a64.stripped", "cfg/gen_a64.elf"},
                                           StartCase{"cfg/gen_cm.stripped", "cfg/gen_cm.elf"}),
                         case_name);

// Table forms of real compilers, one table branch in each function: every target, in table
// order, as an offset into the function.
struct TableForm {
  const char* elf;
  const char* function;
  std::vector<uint64_t> targets;
  uint64_t at = 0;  // the branch's offset into the function; 0: its first table branch
};

void PrintTo(const TableForm& c, std::ostream* os) { *os << c.elf << " " << c.function; }

class TableForms : public ::testing::TestWithParam<TableForm> {};

TEST_P(TableForms, ResolvedWithEveryTargetInOrder) {
  const auto& c = GetParam();
  auto img = Image::load(fixture(c.elf));
  const Cfg g = recover(img);
  const uint64_t f = symbol_addr(*img, c.function);
  auto it = std::find_if(g.indirect_jumps.begin(), g.indirect_jumps.end(), [&](const auto& j) {
    return (j.second.func_addr & ~uint64_t{1}) == f && (!c.at || j.first == f + c.at);
  });
  ASSERT_NE(it, g.indirect_jumps.end());
  EXPECT_EQ(it->second.kind, IndirectKind::JumpTable);
  ASSERT_TRUE(it->second.resolved);
  std::vector<uint64_t> got;
  for (uint64_t t : it->second.targets) got.push_back((t & ~uint64_t{1}) - f);
  EXPECT_EQ(got, c.targets);
  const Function* owner = g.function_at(f);
  ASSERT_NE(owner, nullptr);
  for (uint64_t t : it->second.targets) EXPECT_TRUE(owner->blocks().count(t)) << std::hex << t;
  for (const auto& u : g.unresolved_tables) EXPECT_NE(u.func_addr & ~uint64_t{1}, f) << u.reason;
}

INSTANTIATE_TEST_SUITE_P(Compiled, TableForms,
                         ::testing::Values(
                             // Signed entries: the case before the dispatch is a negative one.
                             TableForm{"cfg/tables_a64.elf", "arith", {0x4, 0x2c, 0x34, 0x3c}},
                             TableForm{"cfg/tables_a64.elf", "gc", {0x4, 0x34, 0x2c}},
                             // The base register was set in the prologue, far before the loop's dispatch.
                             TableForm{"cfg/tables_a64.elf", "lex", {0xb4, 0x9c, 0xa4, 0xac}},
                             // Computed gotos: no bound, the table's base hoisted, spilled to the stack, or loaded
                             // from a literal; the table read while its entries are labels of the function.
                             TableForm{"cfg/tables_a64.elf", "vm", {0x24, 0x2c, 0x34, 0x24}},
                             TableForm{"cfg/tables_a64.elf", "vms", {0x28, 0x30}},
                             // A bounded switch whose base went to the stack in a pair store.
                             TableForm{"cfg/tables_a64.elf", "exec", {0x34, 0x3c, 0x44}},
                             TableForm{"cfg/tables_cm.elf", "vm", {0x1a, 0x1e, 0x22, 0x1a}},
                             // High index registers, whose compare is a 32-bit instruction.
                             TableForm{"cfg/tables_cm.elf", "namecall", {0x14, 0x18, 0x1c, 0x18}},
                             TableForm{"cfg/tables_cm.elf", "option", {0x12, 0x16, 0x12}},
                             TableForm{"cfg/tables_cm.elf", "pack", {0x1c, 0x22, 0x28}},
                             // The bound compared in a register that a move set.
                             TableForm{"cfg/tables_cm.elf", "reduce", {0x18, 0x1c, 0x18}},
                             // adr, then ldr.w pc through the register.
                             TableForm{"cfg/tables_cm.elf", "discharge", {0x26, 0x2a, 0x2e, 0x26}},
                             // clang -Oz: tbb [rB, rI] with the table past an aligning nop, rB set by addw.
                             TableForm{"cfg/oztbb_cm.elf", "classify", {0x1a, 0x1e, 0x22, 0x26, 0x2a, 0x2e, 0x32}},
                             // clang: the bound in an IT-conditional return (bxhi lr, pophi {..., pc}).
                             TableForm{"cfg/cltables_cm.elf", "itret", {0x14, 0x18, 0x1c, 0x20, 0x24, 0x28, 0x2c}},
                             TableForm{"cfg/cltables_cm.elf", "itpop", {0x1a, 0x22, 0x2a, 0x32, 0x3a, 0x42, 0x4a}},
                             // No check: the extent its mapping symbols give; the entry of the value that cannot
                             // occur leads past the function and is no target.
                             TableForm{"cfg/cltables_cm.elf", "nobound", {0xc, 0x14, 0x10, 0x18, 0x1c, 0x20}},
                             // The index a mask (and a compare of it), and a bit field (main's inlined switch).
                             TableForm{"cfg/cltables_cm.elf", "mask", {0x18, 0x1c, 0x20, 0x24, 0x28, 0x2c, 0x30}},
                             TableForm{"cfg/cltables_cm.elf", "main", {0x26, 0x2c, 0x32, 0x38}},
                             TableForm{"cfg/cltables_a64.elf", "main", {0x4c, 0x58, 0x64, 0x70}},
                             TableForm{"cfg/cltables_a64.elf", "itret", {0x28, 0x38, 0x40, 0x48, 0x50, 0x58, 0x60}},
                             // No check on AArch64: the table ends where the next table the code names
                             // begins (the bytes behind it read as entries into the middle of blocks); the
                             // entries of the values that cannot occur lead past the function (no target),
                             // or to its last "bti j".
                             TableForm{"cfg/cltables_a64.elf", "nobound", {0x20, 0x30, 0x28, 0x38, 0x50, 0x40, 0x48}},
                             TableForm{"cfg/unreach_a64.elf", "gray_of", {0x20, 0x44, 0x28, 0x3c, 0x4c}},
                             TableForm{"cfg/unreach_a64.elf", "traverse", {0x20, 0x58, 0x44, 0x70, 0x34, 0x78}},
                             // The check 33 instructions before the dispatch, a run of loads between.
                             TableForm{"cfg/longrun_a64.elf",
                                       "resume",
                                       {0xa4, 0xb8, 0xcc, 0xe0, 0xf4, 0x108, 0x11c, 0x130, 0x144, 0x158, 0x16c, 0x180}},
                             // Computed gotos: mov pc, rX with the base from movw/movt; br to labels that begin
                             // with "bti j".
                             TableForm{"cfg/cltables_cm.elf", "vm", {0x26, 0x36, 0x46, 0x56}},
                             TableForm{"cfg/cltables_a64.elf", "vm", {0x34, 0x4c, 0x64, 0x7c}},
                             // ld.lld's PIE: the label table's words are the addends of its relative
                             // relocations, which the file leaves zero, or packed ones kept in place.
                             TableForm{"cfg/labels_lld_a64.elf", "run", {0x18, 0x30, 0x44, 0x58, 0x70}},
                             TableForm{"cfg/labels_relr_a64.elf", "run", {0x18, 0x30, 0x44, 0x58, 0x70}},
                             // clang's lua dispatch: behind a label the base is known only from the dispatches
                             // that reach it, kept in a register, copied, moved around a call, spilled.
                             TableForm{"cfg/dispatch_cm.elf", "vmloop", {0x24, 0x34, 0x4e, 0x64}},
                             // Position-independent code: the label table's address read from its GOT
                             // entry through r9, or an offset added to pc; a switch of offsets from its
                             // table, cases on both sides.
                             TableForm{"cfg/pic_cm.elf", "run", {0x18, 0x40, 0x36, 0x2c, 0x28}},
                             TableForm{"cfg/pic_text_cm.elf", "run", {0x2a, 0x50, 0x46, 0x3c, 0x3a}},
                             TableForm{"cfg/pic_cm.elf", "discharge", {0xd6, 0xc6, 0xb6, 0x16, 0x1c, 0xa2, 0x90}, 0x40},
                             // A switch in a loop: the base set before the loop, not on the way around it.
                             // The base moved to another register and back around a call, whose way back
                             // joins the loop's head far before the dispatch.
                             TableForm{"cfg/swapbase_a64.elf", "interp", {0x84, 0x98, 0xb0, 0xc4}},
                             // GCC for Armv6-M: bl to libgcc's Thumb-1 helper with the table of byte or halfword
                             // offsets behind the call (-Os); lsls, ldr and mov pc with the table in .rodata (-O2),
                             // the compare of a switch that a far jump's bl leaves by; a computed goto.
                             TableForm{"cfg/armv6m_os.elf", "small_cases", {0x18, 0x20, 0x2a, 0x32, 0x3c, 0x12}},
                             TableForm{"cfg/armv6m_os.elf", "wide_cases", {0x1c, 0x1de, 0x3a0, 0x55e, 0x71c}},
                             TableForm{"cfg/armv6m_o2.elf", "small_cases", {0x10, 0x18, 0x22, 0x2a, 0x34, 0xc}},
                             TableForm{"cfg/armv6m_o2.elf", "wide_cases", {0x40a, 0x5f8, 0x7e6, 0x12, 0x210}},
                             TableForm{"cfg/armv6m_o2.elf", "run", {0x34, 0x24, 0x16, 0x14}},
                             TableForm{"cfg/clloop_a64.elf",
                                       "unescape",
                                       {0x64, 0x7c, 0x18, 0x18, 0x18, 0x84, 0x18, 0x18, 0x18, 0x18, 0x18,
                                        0x18, 0x18, 0x8c, 0x18, 0x18, 0x18, 0x94, 0x18, 0x9c, 0x18, 0x14}}),
                         [](const ::testing::TestParamInfo<TableForm>& i) {
                           const std::string elf = i.param.elf;
                           const bool lld = elf.find("_lld_") != std::string::npos;
                           const bool relr = elf.find("_relr_") != std::string::npos;
                           if (lld || relr) return std::string(relr ? "relr_" : "lld_") + i.param.function + "_a64";
                           if (elf.find("pic") != std::string::npos)
                             return elf.substr(4, elf.size() - 11) + "_" + i.param.function + "_cm";
                           if (elf.find("armv6m") != std::string::npos)
                             return std::string(i.param.function) +
                                    (elf.find("_os") != std::string::npos ? "_m0_os" : "_m0_o2");
                           const bool clang = elf.find("cltables") != std::string::npos ||
                                              elf.find("clloop") != std::string::npos ||
                                              elf.find("dispatch") != std::string::npos;
                           return (clang ? "clang_" : "") + std::string(i.param.function) +
                                  (elf.find("a64") != std::string::npos ? "_a64" : "_cm");
                         });

// LLVM 14 at -Os (rustc 1.63's opt-level s): a byte-code machine's table base whose adrp lies
// eight instructions above its add, before the loop, far before the dispatch, which a branch
// joins.
// LLVM's clamp of the index to the last case, the only bound the table has.
INSTANTIATE_TEST_SUITE_P(Clamped, TableForms,
                         ::testing::Values(TableForm{
                             "cfg/clamp_a64.elf", "mode", {0x2c, 0x38, 0x48, 0x5c, 0x70, 0x84, 0x98, 0xac}}));

INSTANTIATE_TEST_SUITE_P(Llvm14, TableForms,
                         ::testing::Values(TableForm{
                             "cfg/vmbase_a64.elf", "run", {0x3c0, 0xe4,  0x100, 0x134, 0x15c, 0x184, 0x1ac,
                                                           0x1e0, 0x208, 0x230, 0x258, 0x280, 0x2ac, 0x2f4,
                                                           0x314, 0x31c, 0x344, 0x11c, 0x35c, 0x37c}}));

// GCC 12 for Armv6-M at -Os: the switch's value compared in the register that keeps it across
// a call, copied into r0 (movs, Thumb-1's own copy) for libgcc's helper; the helper with code
// behind it, and as the image's last code.
INSTANTIATE_TEST_SUITE_P(
    Gcc12, TableForms,
    ::testing::Values(TableForm{"cfg/armv6m_copy_os.elf", "infix", {0x20, 0x26, 0x2c, 0x30, 0x36, 0x3c}},
                      TableForm{"cfg/armv6m_last_os.elf", "infix", {0x20, 0x26, 0x2c, 0x30, 0x36, 0x3c}}));

// GCC 12 for Armv8-M Baseline (Cortex-M23), which has no table branch either: the same
// switches through ldr and mov pc (-O2) or libgcc's helpers (-Os), and the computed goto.
INSTANTIATE_TEST_SUITE_P(
    Armv8mBaseline, TableForms,
    ::testing::Values(TableForm{"cfg/armv8mbase_o2.elf", "small_cases", {0x10, 0x1e, 0x2e, 0x3c, 0x4c, 0xc}},
                      TableForm{"cfg/armv8mbase_o2.elf", "wide_cases", {0x414, 0x604, 0x7f8, 0x12, 0x214}},
                      TableForm{"cfg/armv8mbase_o2.elf", "run", {0x40, 0x30, 0x22, 0x20}},
                      TableForm{"cfg/armv8mbase_os.elf", "small_cases", {0x18, 0x20, 0x2a, 0x32, 0x3c, 0x12}},
                      TableForm{"cfg/armv8mbase_os.elf", "wide_cases", {0x1c, 0x1de, 0x3a0, 0x55e, 0x71c}}),
    [](const ::testing::TestParamInfo<TableForm>& i) {
      const std::string elf = i.param.elf;
      return std::string(i.param.function) + (elf.find("_os") != std::string::npos ? "_os" : "_o2");
    });

// clang-19 for Armv6-M: "add rX, pc; ldrb|ldrh rX, [rX, #4]; lsls rX, rX, #1; add pc, rX" with
// the table of bytes or halfwords inline behind the branch (the index copied first, or doubled
// for halfwords), and the computed goto through mov pc.
INSTANTIATE_TEST_SUITE_P(
    Clang19Thumb1, TableForms,
    ::testing::Values(TableForm{"cfg/armv6m_lld_o2.elf", "small_cases", {0x16, 0x28, 0x32, 0x1e, 0x3a, 0x46}},
                      TableForm{"cfg/armv6m_lld_o2.elf", "wide_cases", {0x22, 0x702, 0x390, 0x54c, 0x1d8}},
                      TableForm{"cfg/armv6m_lld_o2.elf", "run", {0x10, 0x20, 0x32, 0x42}},
                      // For Armv8-M Baseline: a table of b.w, each entry the branch to its case.
                      TableForm{"cfg/armv8mbase_lld_o2.elf", "small_cases", {0x10, 0x14, 0x18, 0x1c, 0x20, 0x24}},
                      TableForm{"cfg/armv8mbase_lld_o2.elf", "wide_cases", {0x14, 0x18, 0x1c, 0x20, 0x24}},
                      // A computed goto whose index is a field of a word, times four through lsls; lsrs.
                      TableForm{"cfg/fieldgoto_lld_m0.elf", "run", {0x14, 0x26, 0x38, 0x4a}},
                      // Every value of a masked index a case: no compare, the table's own extent.
                      TableForm{"cfg/masked_lld_m23.elf", "masked", {0x10, 0x14, 0x18, 0x1c, 0x20, 0x24, 0x28, 0x2c}},
                      TableForm{"cfg/masked_lld_m0.elf", "masked", {0x18, 0x38, 0x24, 0x28, 0x1c, 0x3e, 0x42, 0x30}},
                      // Some values of a masked index never taken, no compare: their entries lead to the
                      // next function's start or to the function's literal pool, no case of it.
                      TableForm{"cfg/lldswitch_m0.elf", "partial", {0x1a, 0x32, 0x2e, 0x1e, 0x40, 0x38, 0x3c, 0x26}},
                      TableForm{"cfg/lldswitch_m0.elf", "pooled", {0x1e, 0x36, 0x32, 0x22, 0x44, 0x3c, 0x40, 0x2a}},
                      // ... or to the fill that aligns the next function.
                      TableForm{"cfg/lldswitch_m0.elf", "padded", {0x1a, 0x30, 0x2c, 0x1e, 0x3e, 0x36, 0x3a, 0x26}},
                      TableForm{"cfg/lldswitch_m0.elf", "early", {0x1a, 0x32, 0x2e, 0x1e, 0x40, 0x38, 0x3c, 0x26}},
                      // A literal pool between the branch and its table: "adr rB, T; ldrb rX, [rB, rI]".
                      TableForm{"cfg/lldswitch_m0.elf",
                                "escape",
                                {0x408, 0x3d8, 0x404, 0x404, 0x404, 0x3de, 0x404, 0x404, 0x404, 0x404, 0x404, 0x404,
                                 0x404, 0x3f2, 0x404, 0x404, 0x404, 0x3f8, 0x404, 0x3e2, 0x3e8, 0x3ee, 0x404, 0x3fc},
                                0x3b0}),
    [](const ::testing::TestParamInfo<TableForm>& i) {
      const std::string elf = i.param.elf;
      return std::string(i.param.function) +
             (elf.find("armv8mbase") != std::string::npos || elf.find("_m23") != std::string::npos ? "_m23" : "") +
             (elf.find("fieldgoto") != std::string::npos ? "_field" : "");
    });

// The stripped copy alone reads clang's Armv6-M inline tables as the symbols do: each branch
// goes to its cases only (none of them a function start), the end of the function's code that
// the values never taken lead to starts no block of it, and no block covers the table or the
// literal pool between the branch and its table.
TEST(TableForms, ThumbOneInlineTablesStrippedAlone) {
  struct Case {
    uint64_t f, branch;        // the function and its branch's offset into it
    uint64_t data, data_end;   // offsets of the bytes behind the branch that are no code
    std::set<uint64_t> cases;  // offsets
    uint64_t past = 0;         // where the values never taken lead
  };
  const std::vector<Case> cases = {
      {0x08000000, 0xa, 0xc, 0x1a, {0x1a, 0x1e, 0x26, 0x2e, 0x32, 0x38, 0x3c, 0x40}, 0x48},
      {0x08000048, 0xe, 0x10, 0x1e, {0x1e, 0x22, 0x2a, 0x32, 0x36, 0x3c, 0x40, 0x44}, 0x4c},
      {0x08000098, 0x3b0, 0x3b4, 0x3d8, {0x3d8, 0x3de, 0x3e2, 0x3e8, 0x3ee, 0x3f2, 0x3f8, 0x3fc, 0x404, 0x408}},
      {0x080004c0, 0xa, 0xc, 0x1a, {0x1a, 0x1e, 0x26, 0x2c, 0x30, 0x36, 0x3a, 0x3e}, 0x46},
      {0x08000508, 0xa, 0xc, 0x1a, {0x1a, 0x1e, 0x26, 0x2e, 0x32, 0x38, 0x3c, 0x40}, 0x48}};
  const Cfg& g = recovered("cfg/lldswitch_m0.stripped");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.f);
    auto it = g.indirect_jumps.find(c.f + c.branch);
    ASSERT_NE(it, g.indirect_jumps.end());
    ASSERT_TRUE(it->second.resolved);
    std::set<uint64_t> got;
    for (uint64_t t : it->second.targets) got.insert((t & ~uint64_t{1}) - c.f);
    EXPECT_EQ(got, c.cases);
    const Function* fn = g.function_at(c.f);
    ASSERT_NE(fn, nullptr);
    for (uint64_t x : c.cases) {
      EXPECT_TRUE(fn->blocks().count((c.f + x) | 1)) << std::hex << x;  // Thumb: the block's key holds the bit
      EXPECT_EQ(g.function_at((c.f + x) | 1), nullptr) << std::hex << x;
    }
    if (c.past) {
      EXPECT_FALSE(fn->blocks().count((c.f + c.past) | 1));
    }
    for (const auto& [fa, each] : g.functions)
      for (const auto& [a, b] : each.blocks()) {
        const uint64_t lo = a & ~uint64_t{1};
        EXPECT_TRUE(lo + b.size <= c.f + c.data || lo >= c.f + c.data_end) << std::hex << lo;
      }
  }
}

// A path past a call not yet known never to return reads the literal word behind it as
// code, an adr naming code of the next function: nothing that word names as code is data.
// Stripped alone, the table's first case behind it stays a block of its function.
TEST(TableForms, WordsReadAsCodeBeforeTheirLoadNameNoData) {
  const uint64_t dispatch = 0x08000060, tbb = 0x08000064, first_case = 0x0800007a;
  for (const char* elf : {"cfg/litadr_cm.elf", "cfg/litadr_cm.stripped"}) {
    SCOPED_TRACE(elf);
    const Cfg g = recover(eval::load_with_plt(fixture(elf)));
    auto it = g.indirect_jumps.find(tbb | 1);
    if (it == g.indirect_jumps.end()) it = g.indirect_jumps.find(tbb);
    ASSERT_NE(it, g.indirect_jumps.end());
    ASSERT_TRUE(it->second.resolved);
    const Function* f = g.function_at(dispatch | 1);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->blocks().count(first_case | 1));
    EXPECT_EQ(g.function_at((first_case + 6) | 1), nullptr);  // no function in the case behind it
    for (const Edge& e : f->edges())
      if (e.src == (tbb | 1) || e.ins_addr == (tbb | 1)) {
        EXPECT_FALSE(e.outside) << std::hex << e.dst;
      }
  }
}

// clang's AArch64 table that nothing bounds reads its cases alone, unstripped and stripped
// alone: the values never taken lead to the start of the next function, which the stripped
// copy learns of only from code found after the table was first read.
TEST(TableForms, AArch64UnboundTableLeavesOutTheNextFunction) {
  const uint64_t early = 0x400000, behind = 0x4000ac;
  const std::set<uint64_t> cases = {0x1c, 0x24, 0x30, 0x3c, 0x44, 0x4c, 0x54, 0x5c,
                                    0x64, 0x6c, 0x74, 0x7c, 0x84, 0x90, 0x9c, 0xa4};
  for (const char* elf : {"cfg/unbound_a64.elf", "cfg/unbound_a64.stripped"}) {
    SCOPED_TRACE(elf);
    const Cfg g = recover(eval::load_with_plt(fixture(elf)));
    auto it = g.indirect_jumps.find(early + 0x18);
    ASSERT_NE(it, g.indirect_jumps.end());
    ASSERT_TRUE(it->second.resolved);
    std::set<uint64_t> got;
    for (uint64_t t : it->second.targets) got.insert(t - early);
    EXPECT_EQ(got, cases);
    const Function* f = g.function_at(early);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->blocks().count(behind));
    EXPECT_NE(g.function_at(behind), nullptr);
  }
}

// Thumb-1's bl to a label of its own function (past a b's reach) is a jump: its block goes
// there and nowhere else, and the label starts no function and no second block over the code
// that holds it; stripped too. Armv6-M's and Armv8-M Baseline's alike.
TEST(TableForms, ThumbOneFarJumpsStayInTheirFunction) {
  struct Case {
    const char* elf;
    // The bl's offset into the function at f and its target's.
    std::vector<std::pair<uint64_t, uint64_t>> far;
    uint64_t f = 0x08000000;  // far_loop
  };
  // bl at +0x12, +0x34 (forward, each behind a conditional branch over it), +0x99c (back).
  const std::vector<std::pair<uint64_t, uint64_t>> m0 = {{0x12, 0x9ac}, {0x34, 0x994}, {0x99c, 0x2e}};
  const std::vector<std::pair<uint64_t, uint64_t>> m23 = {{0x12, 0x904}, {0x3a, 0x8ec}, {0x8f4, 0x34}};
  for (const Case& c : {Case{"cfg/armv6m_o2.elf", m0}, Case{"cfg/armv6m_o2.stripped", m0},
                        Case{"cfg/armv8mbase_o2.elf", m23}, Case{"cfg/armv8mbase_o2.stripped", m23},
                        // clang's: wide_cases' default case, past the cases.
                        Case{"cfg/armv6m_lld_o2.elf", {{0x8, 0x8d0}}, 0x08000834},
                        Case{"cfg/armv6m_lld_o2.stripped", {{0x8, 0x8d0}}, 0x08000834}}) {
    const char* elf = c.elf;
    SCOPED_TRACE(elf);
    auto img = eval::load_with_plt(fixture(elf));
    const Cfg g = recover(img);
    const uint64_t f = c.f;
    const auto& far = c.far;
    const Function* fn = g.function_at(f);
    ASSERT_NE(fn, nullptr);
    for (auto [bl, to] : far) {
      EXPECT_EQ(g.function_at(f + to), nullptr) << std::hex << to;
      std::optional<Edge> jump;  // edges() gives a copy: keep the edge, not its address
      for (const Edge& x : fn->edges()) {
        if ((x.ins_addr & ~uint64_t{1}) != f + bl) continue;
        EXPECT_EQ(x.kind, EdgeKind::Transition) << std::hex << bl;
        if ((x.dst & ~uint64_t{1}) == f + to) jump = x;
      }
      ASSERT_TRUE(jump.has_value()) << std::hex << bl;
      EXPECT_FALSE(jump->outside);
    }
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const auto& [fa, each] : g.functions)
      for (const auto& [a, b] : each.blocks()) spans.push_back({a & ~uint64_t{1}, (a & ~uint64_t{1}) + b.size});
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
      EXPECT_LE(spans[i - 1].second, spans[i].first) << std::hex << spans[i].first;
  }
}

// libgcc's Thumb-1 64-bit division takes the address of its own code through an adr to the
// word before it: the code behind that word is the function's, reached by its branches, on
// both the unstripped and the stripped ELF.
TEST(TableForms, ArmV6mCodeBehindAnAdrWordIsCode) {
  const auto names = Image::load(fixture("cfg/armv6m_ldiv.elf"));
  for (const char* elf : {"cfg/armv6m_ldiv.elf", "cfg/armv6m_ldiv.stripped"}) {
    SCOPED_TRACE(elf);
    const Cfg g = recover(eval::load_with_plt(fixture(elf)));
    for (const std::string name : {"__aeabi_ldivmod", "__aeabi_uldivmod"}) {
      const uint64_t at = symbol_addr(*names, name);
      const Function* fn = g.function_at(at);
      ASSERT_NE(fn, nullptr) << name;
      for (const Edge& e : fn->edges())
        EXPECT_FALSE(e.kind == EdgeKind::Transition && e.outside) << name << std::hex << " " << e.ins_addr;
      // The next function starts where the next symbol does.
      auto next = g.functions.upper_bound(fn->addr);
      ASSERT_NE(next, g.functions.end()) << name;
      uint64_t after = ~uint64_t{0};
      for (const auto& s : names->symbols())
        if (s.func && s.addr > at) after = std::min(after, s.addr);
      EXPECT_EQ(next->first & ~uint64_t{1}, after) << name;
    }
  }
}

// GCC's Thumb-1 switch (bl to libgcc's helper, the table behind the call) on both model paths:
// the block of the call calls the helper and goes on to every case, never to the table.
TEST(TableForms, ThumbOneCaseTargetsAreSuccessorsOnBothPaths) {
  struct Case {
    const char* function;
    uint64_t call;  // the bl, as an offset into the function
    std::set<uint64_t> cases;
  };
  const std::vector<Case> cases = {{"small_cases", 0x8, {0x12, 0x18, 0x20, 0x2a, 0x32, 0x3c}},
                                   {"wide_cases", 0xe, {0x1c, 0x1de, 0x3a0, 0x55e, 0x71c}}};
  for (bool cfg_path : {false, true}) {
    SCOPED_TRACE(cfg_path ? "cfg path" : "capstone path");
    vorrel::ElfAnalyser::Params p;
    p.elf_file_path = fixture("cfg/armv6m_os.elf");
    p.use_angr = cfg_path;
    auto analyser = vorrel::ElfAnalyser::create(p);
    auto model = analyser->get_elf_data();
    for (const auto& c : cases) {
      auto fn = std::find_if(model->functions.begin(), model->functions.end(),
                             [&](const auto& f) { return f->symbol->name == c.function; });
      ASSERT_NE(fn, model->functions.end()) << c.function;
      const uint64_t f = (*fn)->symbol->addr;
      uint64_t block = 0;
      for (const auto& [start, b] : (*fn)->blocks)
        if (start <= f + c.call && f + c.call < b->end_addr) block = start;
      ASSERT_NE(block, 0u) << c.function;
      std::set<uint64_t> next;
      for (uint64_t s : (*fn)->control_flow_graph.successors(block)) next.insert(s);
      std::set<uint64_t> want;
      for (uint64_t x : c.cases) want.insert(f + x);
      const auto helper = *(*fn)->call_graph.at(block).begin();
      next.erase(helper);
      EXPECT_EQ(next, want) << c.function;
    }
    analyser->cleanup();
  }
}

// An image whose .ARM.attributes cannot be read whole (a subsection that claims more than the
// section holds; a section header that claims more than the file holds) is still taken for
// what its bytes say, Armv6-M here, so its tables are read; the run warns with the section
// and the reason.
TEST(TableForms, CutBuildAttributesStillNameTheProfile) {
  const std::string path = fixture("cfg/armv6m_o2.elf");
  std::ifstream in(path, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), {});
  const auto whole = support::ElfReader::open(path);
  const support::ElfSection* attrs = whole->section(".ARM.attributes");
  ASSERT_NE(attrs, nullptr);
  auto put32 = [](std::string& b, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto get32 = [&](uint64_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<uint8_t>(image[at + i])) << (8 * i);
    return v;
  };
  // 'A', the part's length, "aeabi", Tag_File and the subsection's length.
  const uint64_t sub_len = attrs->offset + 1 + 4 + 6 + 1;
  ASSERT_EQ(image.substr(attrs->offset + 5, 6), std::string("aeabi\0", 6));
  std::string cut_sub = image;
  put32(cut_sub, sub_len, get32(sub_len) + 200);
  std::string cut_header = image;
  const uint64_t shdr = get32(0x20) + uint64_t(attrs->index) * 40;  // ELF32 section headers
  put32(cut_header, shdr + 20, uint32_t(image.size() * 2));         // sh_size
  size_t tables = 0;
  for (const auto& t : recover(Image::load(path)).indirect_jumps) tables += t.second.resolved;
  ASSERT_EQ(tables, 6u);
  for (const auto& [what, bytes] : {std::pair{"subsection", cut_sub}, std::pair{"header", cut_header}}) {
    SCOPED_TRACE(what);
    auto reader = support::ElfReader::from_memory(bytes, "cut.elf");
    size_t resolved = 0;
    for (const auto& t : recover(Image::from_reader(reader, nullptr, std::nullopt)).indirect_jumps)
      resolved += t.second.resolved;
    EXPECT_EQ(resolved, tables);
    test::LogCapture log;
    const vorrel::ElfFileInfo info(reader, "cut.elf", "");
    const std::string text = log.text();
    EXPECT_NE(text.find(".ARM.attributes"), std::string::npos) << text;
    EXPECT_NE(text.find("claims"), std::string::npos) << text;
    EXPECT_NE(text.find("armv6-m"), std::string::npos) << text;
  }
}

// Thumb-1's table branches on both model paths: GCC's "ldr rT, [rB, rI]; mov pc, rT" with the
// table in .rodata (Armv6-M and Armv8-M Baseline), a computed goto's, and LLVM's "add pc, rX"
// with the table inline: the block of the branch goes on to every case.
TEST(TableForms, ThumbOneTableBranchesGoToTheirCasesOnBothPaths) {
  struct Case {
    const char* elf;
    const char* function;
    uint64_t branch;  // offset into the function
    std::set<uint64_t> cases;
  };
  const std::vector<Case> cases = {
      {"cfg/armv6m_o2.elf", "small_cases", 0xa, {0xc, 0x10, 0x18, 0x22, 0x2a, 0x34}},
      {"cfg/armv8mbase_o2.elf", "small_cases", 0xa, {0xc, 0x10, 0x1e, 0x2e, 0x3c, 0x4c}},
      {"cfg/armv8mbase_o2.elf", "wide_cases", 0x10, {0x12, 0x214, 0x414, 0x604, 0x7f8}},
      {"cfg/armv6m_lld_o2.elf", "small_cases", 0xe, {0x16, 0x1e, 0x28, 0x32, 0x3a, 0x46}},
      {"cfg/armv6m_lld_o2.elf", "wide_cases", 0x16, {0x22, 0x1d8, 0x390, 0x54c, 0x702}},
      // A computed goto's labels.
      {"cfg/armv6m_o2.elf", "run", 0x12, {0x14, 0x16, 0x24, 0x34}},
      {"cfg/armv6m_lld_o2.elf", "run", 0xe, {0x10, 0x20, 0x32, 0x42}},
      // LLVM's table of b.w for Armv8-M Baseline: the entries are the cases.
      {"cfg/armv8mbase_lld_o2.elf", "small_cases", 0xe, {0x10, 0x14, 0x18, 0x1c, 0x20, 0x24}},
      {"cfg/armv8mbase_lld_o2.elf", "wide_cases", 0x12, {0x14, 0x18, 0x1c, 0x20, 0x24}},
      // A computed goto whose index is a field of a word, times four through lsls; lsrs.
      {"cfg/fieldgoto_lld_m0.elf", "run", 0x12, {0x14, 0x26, 0x38, 0x4a}},
      // Every value of a masked index a case: no compare.
      {"cfg/masked_lld_m23.elf", "masked", 0xe, {0x10, 0x14, 0x18, 0x1c, 0x20, 0x24, 0x28, 0x2c}},
      {"cfg/masked_lld_m0.elf", "masked", 0xe, {0x18, 0x1c, 0x24, 0x28, 0x30, 0x38, 0x3e, 0x42}}};
  for (bool cfg_path : {false, true}) {
    SCOPED_TRACE(cfg_path ? "cfg path" : "capstone path");
    for (const char* elf :
         {"cfg/armv6m_o2.elf", "cfg/armv8mbase_o2.elf", "cfg/armv6m_lld_o2.elf", "cfg/armv8mbase_lld_o2.elf",
          "cfg/fieldgoto_lld_m0.elf", "cfg/masked_lld_m23.elf", "cfg/masked_lld_m0.elf"}) {
      vorrel::ElfAnalyser::Params p;
      p.elf_file_path = fixture(elf);
      p.use_angr = cfg_path;
      auto analyser = vorrel::ElfAnalyser::create(p);
      auto model = analyser->get_elf_data();
      for (const auto& c : cases) {
        if (std::string(c.elf) != elf) continue;
        SCOPED_TRACE(std::string(elf) + " " + c.function);
        auto fn = std::find_if(model->functions.begin(), model->functions.end(),
                               [&](const auto& f) { return f->symbol->name == c.function; });
        ASSERT_NE(fn, model->functions.end());
        const uint64_t f = (*fn)->symbol->addr;
        uint64_t block = 0;
        for (const auto& [start, b] : (*fn)->blocks)
          if (start <= f + c.branch && f + c.branch < b->end_addr) block = start;
        ASSERT_NE(block, 0u);
        std::set<uint64_t> next;
        for (uint64_t x : (*fn)->control_flow_graph.successors(block)) next.insert(x - f);
        EXPECT_EQ(next, c.cases);
        // Each case starts a block of the function.
        for (uint64_t x : c.cases) EXPECT_TRUE((*fn)->blocks.contains(f + x)) << std::hex << x;
      }
      analyser->cleanup();
    }
  }
}

// clang's "lsrs r0, r0, #1; cmp r0, #170; itt hi; ...; tbh [pc, r1, lsl #1]" with r1 the index:
// the compare bounds the index through the shift, so all 342 entries are read, not 171.
TEST(TableForms, ACompareOfAShiftedCopyBoundsTheIndex) {
  for (const char* elf : {"cfg/cltables_cm.elf", "cfg/cltables_a64.elf"}) {
    auto img = Image::load(fixture(elf));
    const Cfg g = recover(img);
    const uint64_t f = symbol_addr(*img, "shifted");
    const Function* owner = g.function_at(f);
    ASSERT_NE(owner, nullptr) << elf;
    size_t tables = 0;
    for (const auto& [a, j] : g.indirect_jumps) {
      if ((j.func_addr & ~uint64_t{1}) != f) continue;
      ++tables;
      ASSERT_TRUE(j.resolved) << elf;
      EXPECT_EQ(j.targets.size(), 342u) << elf;
      EXPECT_EQ(std::set<uint64_t>(j.targets.begin(), j.targets.end()).size(), 53u) << elf;  // 52 cases, the default
      for (uint64_t t : j.targets) EXPECT_TRUE(owner->blocks().count(t)) << elf << std::hex << " " << t;
    }
    EXPECT_EQ(tables, 1u) << elf;
  }
}

// A case that a word of data seems to point at, named a start before the scan found the
// function nothing calls: it is a case of the table, which keeps every entry.
TEST(TableForms, ACaseNamedAsAStartStaysInItsTable) {
  const auto names = Image::load(fixture("cfg/tablecase_cm.elf"));
  const Cfg& g = recovered("cfg/tablecase_cm.stripped");
  const uint64_t f = symbol_addr(*names, "disp");
  auto it = std::find_if(g.indirect_jumps.begin(), g.indirect_jumps.end(),
                         [&](const auto& j) { return (j.second.func_addr & ~uint64_t{1}) == f; });
  ASSERT_NE(it, g.indirect_jumps.end());
  ASSERT_TRUE(it->second.resolved);
  std::vector<uint64_t> got;
  for (uint64_t t : it->second.targets) got.push_back((t & ~uint64_t{1}) - f);
  EXPECT_EQ(got, (std::vector<uint64_t>{0x20, 0x28, 0x32, 0x40, 0x40}));
  const Function* owner = g.function_at(f);
  ASSERT_NE(owner, nullptr);
  for (uint64_t t : it->second.targets) EXPECT_TRUE(owner->blocks().count(t)) << std::hex << t;
  EXPECT_EQ(g.function_at(f + 0x28), nullptr);
}

// GCC's switch of a state machine (zlib's inflate): the index, biased, is compared and the
// register then holds the anchor; the way in along the window sets the index to a constant,
// and the loop's end jumps to the compare. Every one of the 31 cases is read.
TEST(TableForms, AConstantOnOneWayInStillMeetsTheCheck) {
  auto img = Image::load(fixture("cfg/modes_a64.elf"));
  const Cfg g = recover(img);
  const uint64_t f = symbol_addr(*img, "step");
  const Function* owner = g.function_at(f);
  ASSERT_NE(owner, nullptr);
  size_t tables = 0;
  for (const auto& [a, j] : g.indirect_jumps) {
    if (j.func_addr != f) continue;
    ++tables;
    ASSERT_TRUE(j.resolved);
    EXPECT_EQ(j.targets.size(), 31u);
    for (uint64_t t : j.targets) EXPECT_TRUE(owner->blocks().count(t)) << std::hex << t;
  }
  EXPECT_EQ(tables, 1u);
  EXPECT_TRUE(g.unresolved_tables.empty());
}

// An index that nothing bounds, in a table away from the code that nothing the code names
// follows: never read to a guessed length, but listed with its reason.
TEST(TableForms, AnUnboundedIndexIsListedWithItsReason) {
  auto img = Image::load(fixture("cfg/unreach_a64.elf"));
  const Cfg g = recover(img);
  const uint64_t f = symbol_addr(*img, "last");
  EXPECT_EQ(g.unresolved_tables, (std::vector<UnresolvedTable>{{f + 0x1c, f, "no bound on the index"}}));
  EXPECT_EQ(g.stats.tables_unresolved, 1u);
}

// AArch64 tables that a mask bounds, in the stripped program as in the unstripped one: every
// value of the mask has its case (no compare), a compare of the cases' range after a wider
// mask, and a mask wider than the cases with nothing else (clang's table holds only the cases:
// what lies behind it is the next function's table, whose bytes lead into the middle of
// blocks). Each reads its 32 entries, every one a block of its function. Without a check the
// tables of lua's collector read to the next table, stripped as well.
TEST(TableForms, MaskedAndUncheckedTablesEndWithTheirCases) {
  struct Case {
    const char* elf;
    const char* function;
    size_t entries;
  };
  for (const char* copy : {".elf", ".stripped"}) {
    for (const Case& c :
         {Case{"cfg/masks_a64", "round5", 32}, Case{"cfg/masks_a64", "opcode", 32}, Case{"cfg/masks_a64", "step", 32},
          Case{"cfg/unreach_a64", "gray_of", 5}, Case{"cfg/unreach_a64", "traverse", 6}}) {
      const auto names = Image::load(fixture(std::string(c.elf) + ".elf"));
      const Cfg& g = recovered(std::string(c.elf) + copy);
      const uint64_t f = symbol_addr(*names, c.function);
      const std::string what = std::string(c.function) + copy;
      auto it = std::find_if(g.indirect_jumps.begin(), g.indirect_jumps.end(),
                             [&](const auto& j) { return j.second.func_addr == f; });
      ASSERT_NE(it, g.indirect_jumps.end()) << what;
      ASSERT_TRUE(it->second.resolved) << what;
      EXPECT_EQ(it->second.targets.size(), c.entries) << what;
      const Function* owner = g.function_at(f);
      ASSERT_NE(owner, nullptr) << what;
      for (uint64_t t : it->second.targets) EXPECT_TRUE(owner->blocks().count(t)) << what << std::hex << " " << t;
    }
  }
}

// The bound of an index from the steps of the path that reached its table.
TEST(IndexBound, OnlyChecksOfTheIndexItselfBoundIt) {
  using S = IndexStep;
  auto cmp = [](int r, uint64_t k) { return S{.kind = S::Compare, .src = r, .imm = k}; };
  auto leave = [](Cond c) { return S{.kind = S::Leave, .cond = c}; };
  auto copy = [](int d, int s, unsigned shift = 0) { return S{.kind = S::Copy, .dst = d, .src = s, .shift = shift}; };
  const S lost{.kind = S::FlagsLost};
  const S clobber1{.kind = S::Clobber, .clobbers = 1u << 1};
  struct Case {
    const char* what;
    std::vector<S> steps;
    int index;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"cmp; bhi", {cmp(1, 6), leave(Cond::HI)}, 1, 7},
      {"cmp; bhs", {cmp(1, 6), leave(Cond::HS)}, 1, 6},
      {"the check taken towards the table (bls)", {cmp(1, 6), leave(Cond::LS)}, 1, std::nullopt},
      {"a compare of another register", {cmp(2, 6), leave(Cond::HI)}, 1, std::nullopt},
      {"the index written after its check", {cmp(1, 6), leave(Cond::HI), clobber1}, 1, std::nullopt},
      {"flags set again before the branch", {cmp(1, 6), lost, leave(Cond::HI)}, 1, std::nullopt},
      {"a copy made before the check", {copy(5, 1), cmp(1, 6), leave(Cond::HI)}, 5, 7},
      {"a shifted copy compared", {copy(5, 1), copy(0, 1, 1), cmp(0, 170), leave(Cond::HI)}, 5, 342},
      {"a register bound set by a move",
       {S{.kind = S::Constant, .dst = 3, .imm = 9}, S{.kind = S::Compare, .src = 1, .rhs = 3}, leave(Cond::HI)},
       1,
       10},
      {"a mask", {S{.kind = S::Limit, .dst = 1, .src = 1, .imm = 15}}, 1, 16},
      {"a mask and a tighter check",
       {S{.kind = S::Limit, .dst = 1, .src = 1, .imm = 7}, cmp(1, 6), leave(Cond::HI)},
       1,
       7},
      // and w8, w23, #0xff; cmp w8, #7; b.hi; and x8, x23, #0xff: the same field, checked.
      {"the same field again",
       {S{.kind = S::Limit, .dst = 8, .src = 23, .imm = 0xff}, cmp(8, 7), leave(Cond::HI),
        S{.kind = S::Limit, .dst = 9, .src = 23, .imm = 0xff}},
       9,
       8},
      {"another field",
       {S{.kind = S::Limit, .dst = 8, .src = 23, .imm = 0xff}, cmp(8, 7), leave(Cond::HI),
        S{.kind = S::Limit, .dst = 9, .src = 23, .imm = 0x7f}},
       9,
       0x80},
      // A path that set the index to a constant meets the check where other ways in join.
      {"a constant on this way in, checked",
       {S{.kind = S::Constant, .dst = 1, .imm = 12}, cmp(1, 30), leave(Cond::HI)},
       1,
       31},
      {"a constant, not checked", {S{.kind = S::Constant, .dst = 1, .imm = 12}}, 1, std::nullopt},
      // Another path may reach the branch past an earlier, tighter check.
      {"the nearest check counts", {cmp(1, 11), leave(Cond::HI), cmp(1, 20), leave(Cond::HI)}, 1, 21},
      {"no check", {}, 1, std::nullopt},
      // cmp w8, #3; mov w9, #3; csel w8, w8, w9, lo; and x8, x8, #0xff: clamped to the last case.
      {"a clamp",
       {cmp(8, 3), S{.kind = S::Constant, .dst = 9, .imm = 3},
        S{.kind = S::Select, .dst = 8, .src = 8, .rhs = 9, .cond = Cond::LO},
        S{.kind = S::Limit, .dst = 8, .src = 8, .imm = 0xff}},
       8,
       4},
      {"a clamp with its operands the other way (csel w8, w9, w8, hs)",
       {cmp(8, 3), S{.kind = S::Constant, .dst = 9, .imm = 3},
        S{.kind = S::Select, .dst = 8, .src = 9, .rhs = 8, .cond = Cond::HS}},
       8,
       4},
      {"a select on another register's compare",
       {cmp(2, 3), S{.kind = S::Constant, .dst = 9, .imm = 3},
        S{.kind = S::Select, .dst = 8, .src = 8, .rhs = 9, .cond = Cond::LO}},
       8,
       std::nullopt},
      {"a select that keeps the larger values",
       {cmp(8, 3), S{.kind = S::Constant, .dst = 9, .imm = 3},
        S{.kind = S::Select, .dst = 8, .src = 8, .rhs = 9, .cond = Cond::HS}},
       8,
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(index_bound(c.steps, c.index), c.want) << c.what;
  // Whether a compare gave the bound, or only a mask (which bounds the values, not the table).
  const S mask7{.kind = S::Limit, .dst = 1, .src = 1, .imm = 7};
  bool checked = true;
  EXPECT_EQ(index_bound({mask7}, 1, &checked), 8u);
  EXPECT_FALSE(checked);
  EXPECT_EQ(index_bound({mask7, cmp(1, 5), leave(Cond::HI)}, 1, &checked), 6u);
  EXPECT_TRUE(checked);
  EXPECT_EQ(index_bound({mask7, cmp(1, 20), leave(Cond::HI)}, 1, &checked), 8u);
  EXPECT_FALSE(checked);
}

// A table that cannot be taken is still a table: it is listed with its reason and counted,
// whichever entry gives it away.
TEST(TableForms, EntriesOutsideTheCodeLeaveTheTableListedAndCounted) {
  auto img = Image::load(fixture("cfg/badtables_cm.elf"));
  const Cfg g = recover(img);
  const std::vector<UnresolvedTable> want = {
      // An address without the Thumb bit.
      {symbol_addr(*img, "armword") + 8, symbol_addr(*img, "armword") | 1, "an entry leads outside the code"},
      // A tbb entry past the end of the code.
      {symbol_addr(*img, "beyond") + 4, symbol_addr(*img, "beyond") | 1, "an entry leads outside the code"}};
  std::vector<UnresolvedTable> got = g.unresolved_tables;
  for (auto& u : got) u.addr &= ~uint64_t{1};
  EXPECT_EQ(got, want);
  EXPECT_EQ(g.stats.tables_unresolved, want.size());
  EXPECT_EQ(g.stats.tables_resolved, 0u);
}

// A base set in a register that a call between the set and the dispatch may change is not
// known: the table is listed with that reason rather than read through the old value.
TEST(TableForms, ACallBetweenTheBaseAndTheDispatchLeavesTheBaseUnknown) {
  // (fixture, offset of the register jump in vm)
  for (const auto& [elf, at] : {std::pair{"cfg/callbase_a64.elf", 0x1c}, std::pair{"cfg/callbase_cm.elf", 0x16}}) {
    SCOPED_TRACE(elf);
    auto img = Image::load(fixture(elf));
    const Cfg g = recover(img);
    const uint64_t vm = symbol_addr(*img, "vm");
    ASSERT_EQ(g.unresolved_tables.size(), 1u);
    const UnresolvedTable& u = g.unresolved_tables.front();
    EXPECT_EQ(u.addr & ~uint64_t{1}, vm + at);
    EXPECT_EQ(u.func_addr & ~uint64_t{1}, vm);
    EXPECT_EQ(u.reason, "the table's base is not known");
    EXPECT_EQ(g.stats.tables_resolved, 0u);
  }
}

// A register jump through a word at a byte offset in a register (a structure member that no
// immediate reaches, or one at an offset read from data) is a tail call, not a table: neither
// listed nor counted as an unresolved one.
TEST(TableForms, TailCallsThroughAMemberAreNoTables) {
  auto img = Image::load(fixture("cfg/member_a64.elf"));
  const Cfg g = recover(img);
  EXPECT_EQ(g.unresolved_tables, std::vector<UnresolvedTable>{});
  EXPECT_EQ(g.stats.tables_unresolved, 0u);
  size_t jumps = 0;
  for (const char* name : {"call_far", "call_at"}) {
    const uint64_t f = symbol_addr(*img, name);
    for (const auto& [a, j] : g.indirect_jumps) {
      if (j.func_addr != f) continue;
      ++jumps;
      EXPECT_NE(j.kind, IndirectKind::JumpTable) << name;
    }
  }
  EXPECT_GE(jumps, 1u);
}

// A table's load scales its index by the entry's size; a load that adds the index as it is
// reads at a byte offset (as capstone decodes each form).
TEST(TableForms, OnlyAScaledIndexLoadsATableEntry) {
  const support::Capstone cs(CS_ARCH_ARM64, CS_MODE_ARM, {.detail = true});
  const std::pair<uint32_t, bool> cases[] = {
      {0xf869790a, true},   // ldr x10, [x8, x9, lsl #3]
      {0xf86a590c, true},   // ldr x12, [x8, w10, uxtw #3]
      {0xf8686802, false},  // ldr x2, [x0, x8]
      {0xb8607821, true},   // ldr w1, [x1, x0, lsl #2]
      {0xb8605821, true},   // ldr w1, [x1, w0, uxtw #2]
      {0xb8606821, false},  // ldr w1, [x1, x0]
      {0x78605821, true},   // ldrh w1, [x1, w0, uxtw #1]
      {0x78e0d821, true},   // ldrsh w1, [x1, w0, sxtw #1]
      {0xb8a07821, true},   // ldrsw x1, [x1, x0, lsl #2]
      {0x38606821, true},   // ldrb w1, [x1, x0]
      {0x78606821, false},  // ldrh w1, [x1, x0]
  };
  for (const auto& [w, scaled] : cases) {
    const char bytes[4] = {char(w), char(w >> 8), char(w >> 16), char(w >> 24)};
    bool decoded = false;
    cs.decode(std::string_view(bytes, 4), 0x10000, [&](const cs_insn& in) {
      decoded = true;
      EXPECT_EQ(a64::scaled_index(in), scaled) << in.mnemonic << " " << in.op_str;
      return false;
    });
    EXPECT_TRUE(decoded) << std::hex << w;
  }
}

// Handlers and cleanups that only the unwinder enters are blocks of their function: every
// byte of the functions with a try or a destructor is in one, but for the padding and literals.
// Also where a vendor's linker script names the exception index's section ".ARM".
TEST(LandingPads, HandlersAndCleanupsAreBlocksOfTheirFunction) {
  for (const char* rel : {"cfg/eh_a64.elf", "cfg/eh_cm.elf", "cfg/eh_vendor_cm.elf", "cfg/eh_vendor_clang_cm.elf"}) {
    SCOPED_TRACE(rel);
    auto img = Image::load(fixture(rel));
    EXPECT_FALSE(img->landing_pads().empty());
    const Cfg g = recover(img);
    for (const char* name : {"_Z7guardedi", "_Z12cleanup_onlyi"}) {
      SCOPED_TRACE(name);
      ImageSymbol sym;
      for (const auto& s : img->symbols())
        if (s.name == name) sym = s;
      const Function* f = g.function_at(sym.addr);
      ASSERT_NE(f, nullptr);
      uint64_t covered = 0;
      for (const auto& [a, b] : f->blocks()) {
        EXPECT_GE(a & ~uint64_t{1}, sym.addr);
        EXPECT_LE((a & ~uint64_t{1}) + b.size, sym.addr + sym.size);
        covered += b.size;
      }
      EXPECT_GE(covered + 8, sym.size);
    }
  }
}

TEST(NoReturn, CallsToFunctionsThatNeverReturnHaveNoFallThrough) {
  for (const char* rel : {"cfg/gen_a64", "cfg/gen_cm"}) {
    SCOPED_TRACE(rel);
    const Cfg& g = recovered(std::string(rel) + ".stripped");
    auto names = Image::load(fixture(std::string(rel) + ".elf"));
    for (const char* fn : {"die", "fatal_pair"}) {
      const Function* f = g.function_at(symbol_addr(*names, fn));
      ASSERT_NE(f, nullptr) << fn;
      EXPECT_FALSE(f->returning) << fn;
    }
    uint64_t die = symbol_addr(*names, "die");
    size_t calls = 0;
    for (const auto& [a, f] : g.functions) {
      for (const auto& cs : f.call_sites()) {
        if ((cs.target & ~uint64_t{1}) != die) continue;
        ++calls;
        EXPECT_FALSE(cs.ret.has_value());
        for (const auto& e : f.edges()) EXPECT_FALSE(e.src == cs.addr && e.kind == EdgeKind::FakeReturn);
      }
    }
    EXPECT_GT(calls, 100u);
    // A function with an ordinary return keeps it.
    const Function* leaf = g.function_at(symbol_addr(*names, "f3"));
    ASSERT_NE(leaf, nullptr);
    EXPECT_TRUE(leaf->returning);
  }
}

// The compiler keeps code behind a call to a function that only analysis shows never returns:
// it stays in the caller's blocks, with its branches, but no call returns into it and it
// makes no function return.
TEST(NoReturn, CodeBehindTheCallStaysInItsFunction) {
  auto img = Image::load(fixture("cfg/noreturn_a64.elf"));
  const Cfg g = recover(img);
  struct Want {
    const char* name;
    bool returning;
    size_t returns_into;  // calls that return into the function (only _start's to check_arg)
  };
  for (const Want w : {Want{"raise_error", false, 0}, Want{"check_arg", true, 0}, Want{"_start", false, 1}}) {
    SCOPED_TRACE(w.name);
    ImageSymbol sym;
    for (const auto& s : img->symbols())
      if (s.name == w.name) sym = s;
    const Function* f = g.function_at(sym.addr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->returning, w.returning);
    for (uint64_t a = sym.addr; a < sym.addr + sym.size; a += 4) {
      auto b = f->blocks().upper_bound(a);
      ASSERT_NE(b, f->blocks().begin()) << std::hex << a;
      --b;
      EXPECT_LT(a, b->first + b->second.size) << std::hex << a;
    }
    size_t rets = 0, fake = 0;
    for (const auto& cs : f->call_sites()) rets += cs.ret.has_value();
    for (const auto& e : f->edges()) fake += e.kind == EdgeKind::FakeReturn;
    EXPECT_EQ(rets, w.returns_into);
    EXPECT_EQ(fake, w.returns_into);
  }
  // The branch behind the first call still goes to the exit.
  const Function* check = g.function_at(symbol_addr(*img, "check_arg"));
  ASSERT_NE(check, nullptr);
  const auto succ = check->successors(symbol_addr(*img, "check_arg") + 0x24);
  EXPECT_EQ(succ, std::vector<uint64_t>{symbol_addr(*img, "check_arg") + 0x18});
}

// Code inside a function's symbol that no path reaches (behind a call that the compiler did
// not know never returns, the nops before a literal pool or a jump table) is in the function's
// blocks, and a return among it makes no function return that did not.
TEST(NoReturn, UnreachedCodeInsideTheSymbolStaysInTheFunction) {
  const std::vector<std::pair<const char*, std::vector<const char*>>> cases = {
      {"cfg/deadcode_cm.elf", {"reset", "argerror", "checkarg"}},
      {"cfg/tables_cm.elf", {"discharge"}},
  };
  for (const auto& [rel, fns] : cases) {
    auto image = Image::load(fixture(rel));
    Cfg graph = recover(image);
    for (const char* fn : fns) {
      SCOPED_TRACE(fn);
      Region sym{};
      for (const auto& s : image->symbols())
        if (s.name == fn) sym = {s.addr, s.addr + s.size};
      const Function* f = graph.function_at(sym.start);
      ASSERT_NE(f, nullptr);
      std::set<uint64_t> covered;
      for (const auto& [a, b] : f->blocks())
        for (uint64_t u = a & ~uint64_t{1}; u < (a & ~uint64_t{1}) + b.size; u += 2) covered.insert(u);
      for (uint64_t u = sym.start; u < sym.end; u += 2) {
        if (!image->in_data_region(u)) {
          EXPECT_TRUE(covered.count(u)) << std::hex << u;
        }
      }
    }
  }
  auto img = Image::load(fixture("cfg/deadcode_cm.elf"));
  Cfg g = recover(img);
  const uint64_t argerror = symbol_addr(*img, "argerror");
  EXPECT_FALSE(g.function_at(argerror)->returning);
  EXPECT_FALSE(g.function_at(symbol_addr(*img, "reset"))->returning);
  EXPECT_TRUE(g.function_at(symbol_addr(*img, "checkarg"))->returning);
  // The dead branch behind the call goes back to the loop of its function.
  const auto& edges = g.function_at(argerror)->edges();
  EXPECT_TRUE(std::any_of(edges.begin(), edges.end(), [&](const Edge& e) {
    return e.src == ((argerror + 0xc) | 1) && e.dst == ((argerror + 6) | 1) && !e.outside;
  }));
}

// ld.lld fills the gaps between Thumb functions with 0xd4d4, a bmi back into the code before
// it that no path ever runs: no block takes in fill, with its symbols or without, and no edge
// of it cuts the function before into pieces.
TEST(LinkerFill, NoBlockHoldsFillBetweenFunctions) {
  const auto img = Image::load(fixture("cfg/lldfill_cm.elf"));
  std::vector<Region> spans;
  for (const auto& s : img->symbols())
    if (s.size) spans.push_back({s.addr, s.addr + s.size});
  std::sort(spans.begin(), spans.end(), [](const Region& a, const Region& b) { return a.start < b.start; });
  std::set<uint64_t> fill;  // the fill halfwords behind each function, up to the next
  for (size_t i = 0; i + 1 < spans.size(); ++i)
    for (uint64_t a = spans[i].end; a < spans[i + 1].start; a += 2)
      if (img->bytes(a, 2) == std::string_view("\xd4\xd4", 2)) fill.insert(a);
  ASSERT_GE(fill.size(), 4u);
  for (const char* rel : {"cfg/lldfill_cm.elf", "cfg/lldfill_cm.stripped"}) {
    SCOPED_TRACE(rel);
    const Cfg g = recover(Image::load(fixture(rel)));
    for (const auto& [fa, f] : g.functions) {
      EXPECT_FALSE(fill.count(fa & ~uint64_t{1})) << std::hex << fa;
      for (const auto& [ba, b] : f.blocks()) {
        const uint64_t lo = ba & ~uint64_t{1};
        auto in = fill.lower_bound(lo);
        EXPECT_TRUE(in == fill.end() || *in >= lo + b.size) << std::hex << lo;
      }
    }
    // op_shl is one block: the fill's bmi leads into its middle.
    const Function* shl = g.function_at(symbol_addr(*img, "op_shl"));
    ASSERT_NE(shl, nullptr);
    EXPECT_EQ(shl->blocks().size(), 1u);
  }
}

// newlib's strcmp has a symbol that ends 8 bytes past its code, in the zeros that GNU ld puts
// behind it: no block is made of them.
TEST(LinkerFill, NoBlockHoldsFillThatASymbolTakesIn) {
  const auto img = Image::load(fixture("cfg/fillsize_cm.elf"));
  const Cfg g = recover(img);
  const Function* strcmp_fn = g.function_at(symbol_addr(*img, "strcmp"));
  ASSERT_NE(strcmp_fn, nullptr);
  EXPECT_GT(strcmp_fn->blocks().size(), 10u);
  for (const auto& [fa, f] : g.functions) {
    for (const auto& [ba, b] : f.blocks()) {
      const std::string_view raw = img->bytes(ba & ~uint64_t{1}, b.size);
      EXPECT_NE(raw.find_first_not_of('\0'), std::string_view::npos) << f.name << " " << std::hex << ba;
    }
  }
}

// Each linker's fill is padding to its architecture's rules; code is not. Only the fill that
// no assembler writes is a linker's alone.
TEST(LinkerFill, EachLinkersFillIsPadding) {
  struct Case {
    Arch arch;
    std::string bytes;
    bool fill;
    unsigned size;
    bool linker_only;
  };
  const std::vector<Case> cases = {
      {Arch::Thumb, std::string("\xd4\xd4\xd4\xd4", 4), true, 2, true},      // ld.lld
      {Arch::Thumb, std::string("\x00\xbf\x00\xbf", 4), true, 2, false},     // GNU ld: nop
      {Arch::Thumb, std::string("\xc0\x46", 2), true, 2, false},             // mov r8, r8
      {Arch::Thumb, std::string("\x00\x00", 2), true, 2, true},              // zeros
      {Arch::Thumb, std::string("\xaf\xf3\x00\x80", 4), true, 4, false},     // nop.w
      {Arch::Thumb, std::string("\xd4\xd0", 2), false, 0, false},            // beq
      {Arch::Thumb, std::string("\x70\x47", 2), false, 0, false},            // bx lr
      {Arch::AArch64, std::string("\x00\x00\x00\x00", 4), true, 4, true},    // ld.lld, GNU ld: zeros
      {Arch::AArch64, std::string("\x1f\x20\x03\xd5", 4), true, 4, false},   // GNU ld: nop
      {Arch::AArch64, std::string("\xc0\x03\x5f\xd6", 4), false, 0, false},  // ret
  };
  for (const auto& c : cases) {
    unsigned size = 0;
    EXPECT_EQ(code_rules(c.arch).padding(c.bytes, size), c.fill) << int(c.arch) << " " << c.bytes.size();
    if (c.fill) {
      EXPECT_EQ(size, c.size);
    }
    EXPECT_EQ(code_rules(c.arch).linker_fill(c.bytes), c.linker_only) << int(c.arch) << " " << c.bytes.size();
  }
}

TEST(TailCalls, JumpsToOtherFunctionsAreOutsideEdges) {
  const Cfg& g = recovered("cfg/gen_a64.stripped");
  size_t outside = 0;
  for (const auto& [a, f] : g.functions) {
    for (const auto& e : f.edges()) {
      if (!e.outside) continue;
      ++outside;
      EXPECT_NE(g.function_at(e.dst), nullptr) << std::hex << e.dst;
      EXPECT_FALSE(f.blocks().count(e.dst));
    }
  }
  EXPECT_GT(outside, 300u);
}

TEST(PointerAuthentication, RetaaEndsTheFunctionAsAReturn) {
  auto img = Image::load(fixture("cfg/pac_a64.elf"));
  Cfg g = recover(img);
  size_t seen = 0;
  for (const char* fn : {"pac_leaf", "pac_outer", "pac_next"}) {
    const Function* f = g.function_at(symbol_addr(*img, fn));
    ASSERT_NE(f, nullptr) << fn;
    EXPECT_TRUE(f->returning) << fn;
    for (const auto& [ba, b] : f->blocks()) {
      auto insns = g.lift(ba, b.size);
      ASSERT_FALSE(insns.empty());
      if (insns.back().mnemonic != "retaa") continue;
      ++seen;
      EXPECT_TRUE(f->successors(ba).empty()) << fn;  // a return: no edge inside the function
      // Nothing after the return is part of the function unless something branches there.
      EXPECT_FALSE(f->blocks().count(ba + b.size) && f->predecessors(ba + b.size).empty());
    }
  }
  EXPECT_EQ(seen, 3u);
}

TEST(Plt, StubsAreNamedFunctionsAndAbortNeverReturns) {
  const Cfg& g = recovered("cfg/aarch64_app.stripped");
  std::map<std::string, const Function*> plt;
  for (const auto& [a, f] : g.functions)
    if (f.is_plt) plt[f.name] = &f;
  ASSERT_TRUE(plt.count("abort"));
  EXPECT_FALSE(plt["abort"]->returning);
  ASSERT_TRUE(plt.count("__libc_start_main"));
  for (const auto& [n, f] : plt) EXPECT_FALSE(f->is_symbol) << n;
}

// Blocks agree with the capstone path on the unstripped ELF wherever both decode the same
// code (the capstone path also cuts the padding and dead code between functions into blocks,
// which recovery never reaches): each of its block starts inside recovered code is an
// instruction boundary of the recovery, and nearly all are block starts too.
TEST(Blocks, AgreeWithTheCapstonePath) {
  for (const char* rel : {"cfg/gen_a64", "cfg/gen_cm"}) {
    SCOPED_TRACE(rel);
    vorrel::ElfAnalyser::Params p;
    p.elf_file_path = fixture(std::string(rel) + ".elf");
    auto analyser = vorrel::ElfAnalyser::create(p);
    auto model = analyser->get_elf_data();
    const Cfg& g = recovered(std::string(rel) + ".stripped");
    std::set<uint64_t> ours, insn_starts;
    std::map<uint64_t, uint64_t> covered;
    for (const auto& [a, f] : g.functions) {
      for (const auto& [ba, b] : f.blocks()) {
        ours.insert(ba & ~uint64_t{1});
        covered[ba & ~uint64_t{1}] = (ba & ~uint64_t{1}) + b.size;
        for (const auto& i : g.lift(ba, b.size)) insn_starts.insert(i.addr & ~uint64_t{1});
      }
    }
    auto inside = [&](uint64_t a) {
      auto it = covered.upper_bound(a);
      return it != covered.begin() && a < std::prev(it)->second;
    };
    size_t theirs = 0, same = 0, boundary = 0;
    for (const auto& fn : model->functions) {
      for (const auto& [start, blk] : fn->blocks) {
        if (!inside(blk->start_addr)) continue;
        ++theirs;
        same += ours.count(blk->start_addr);
        boundary += insn_starts.count(blk->start_addr);
      }
    }
    ASSERT_GT(theirs, 1000u);
    double same_ratio = double(same) / double(theirs);
    RecordProperty(std::string(rel) + "_same_block_starts", std::to_string(same_ratio));
    EXPECT_EQ(boundary, theirs);
    EXPECT_GE(same_ratio, 0.95);
    analyser->cleanup();
  }
}

bool same_graphs(const Cfg& a, const Cfg& b) {
  if (a.functions.size() != b.functions.size()) return false;
  for (const auto& [addr, f] : a.functions) {
    const Function* o = b.function_at(addr);
    if (!o || o->blocks() != f.blocks() || o->edges() != f.edges() || o->call_sites() != f.call_sites() ||
        o->returning != f.returning || o->name != f.name)
      return false;
  }
  return true;
}

// A released part of the decode cache reads as it did before: the same size, kind and target
// at every address, valid or not, in released chunks and in the one kept.
// A slice of bytes_run() stands for bytes_from() at its own address: the run stops where a
// segment that bytes_from() prefers begins, and also across the segments of real programs.
TEST(Image, BytesRunStandsForBytesFromAtEachAddress) {
  std::vector<std::pair<std::shared_ptr<const Image>, Region>> cases;
  // The second segment lies inside the first's bytes; each holds a byte of its own.
  const std::string two_segments = test_elf::segments_elf<false>(
      EM_ARM, 0x05000200, 0x1001, {{0x1000, std::string(0x100, 'a')}, {0x1080, std::string(0x40, 'b')}}, 4);
  cases.push_back({Image::from_reader(support::ElfReader::from_memory(two_segments, "two.elf"), nullptr, std::nullopt),
                   {0xff0, 0x1110}});
  cases.push_back({Image::load(fixture("cfg/eh_cm.elf")), {0xc100, 0xda90}});
  cases.push_back({Image::load(fixture("cfg/gen_cm.elf")), {0x802d200, 0x802d2d0}});
  for (const auto& [img, span] : cases) {
    for (uint64_t a = span.start; a < span.end; a += 2) {
      const std::string_view run = img->bytes_run(a, span.end - a);
      if (!run.empty()) {
        EXPECT_EQ(run.substr(0, 4), img->bytes_from(a, std::min<size_t>(4, run.size())));
      }
      for (size_t off = 0; off + 4 <= run.size(); off += 2)
        ASSERT_EQ(run.substr(off, 4), img->bytes_from(a + off, 4)) << std::hex << "run at 0x" << a << ", 0x" << off;
    }
  }
  // The second segment's bytes take over from where it begins.
  const auto& two = *cases[0].first;
  EXPECT_EQ(two.bytes_run(0x1000, 0x1000).size(), 0x80u);
  EXPECT_EQ(two.bytes_from(0x1080, 1), "b");
}

TEST(DecodeCache, ReleasedChunksDecodeAsBefore) {
  for (const char* rel : {"cfg/gen_cm.stripped", "cfg/gen_a64.stripped"}) {
    auto img = Image::load(fixture(rel));
    Decoder dec(img);
    const Region r = img->code_regions().at(0);
    std::vector<DInsn> before;
    for (uint64_t a = r.start; a < r.end; a += dec.unit()) before.push_back(dec.get(a));
    dec.release_below(r.end - dec.unit());  // every chunk but the last
    size_t i = 0, differ = 0;
    for (uint64_t a = r.start; a < r.end; a += dec.unit(), ++i) {
      const DInsn d = dec.get(a), &b = before[i];
      differ += d.size != b.size || d.flow != b.flow || d.target != b.target || d.it_count != b.it_count ||
                d.literal_size != b.literal_size;
    }
    EXPECT_EQ(differ, 0u) << rel;
    dec.release_below(~uint64_t{0});
    EXPECT_EQ(dec.get(r.start).flow, before.front().flow) << rel;
  }
}

// A classification read back from the cache equals the fresh decode: size, kind, branch
// target, IT length and literal (address and width), at every code unit, valid or not.
TEST(DecodeCache, ACachedDecodeReadsAsTheFreshOne) {
  for (const char* rel :
       {"cfg/literals_cm.elf", "cfg/gen_cm.stripped", "cfg/cortexm_app.stripped", "cfg/gen_a64.stripped"}) {
    auto img = Image::load(fixture(rel));
    Decoder dec(img);
    size_t units = 0, differ = 0, literals = 0;
    for (const Region& r : img->code_regions()) {
      for (uint64_t a = r.start; a < r.end; a += dec.unit(), ++units) {
        const DInsn fresh = dec.get(a), cached = dec.get(a);
        literals += fresh.literal_size != 0;
        const bool same = fresh.size == cached.size && fresh.flow == cached.flow && fresh.target == cached.target &&
                          fresh.it_count == cached.it_count && fresh.literal_size == cached.literal_size;
        if (!same && ++differ <= 5) {
          ADD_FAILURE() << rel << " at 0x" << std::hex << a << ": target 0x" << fresh.target << " / 0x" << cached.target
                        << ", literal " << std::dec << int(fresh.literal_size) << " / " << int(cached.literal_size);
        }
      }
    }
    EXPECT_EQ(differ, 0u) << rel << " over " << units << " units";
    if (img->arch() == Arch::Thumb) {
      EXPECT_GT(literals, 0u) << rel;
    }
  }
}

// Every 16-bit value in turn as Thumb code, in a bare ELF with one executable segment.
std::string every_halfword_elf(const test::TempDir& dir) {
  constexpr uint32_t base = 0x08000000;
  std::string code;
  for (uint32_t h = 0; h <= 0xffff; ++h) code += {char(h & 0xff), char(h >> 8)};
  const std::string path = dir / "halfwords.elf";
  test::write_file(path, test_elf::bare_code_elf<false>(EM_ARM, 0x05000200, base, base | 1, code, 4));
  return path;
}

// Every IT instruction, alone and inside another's block, followed by branches: the units after
// an IT go to capstone while its block can be open, and must read as they do without shortcuts.
std::string it_blocks_elf(const test::TempDir& dir) {
  constexpr uint32_t base = 0x08000000;
  std::string code;
  auto put = [&](uint32_t h) { code += {char(h & 0xff), char(h >> 8)}; };
  for (uint32_t it = 0xbf01; it <= 0xbfdf; ++it) {
    if (!(it & 0xf)) continue;
    for (int nested = 0; nested < 2; ++nested) {
      put(it);
      if (nested) put(0xbf08);                  // it eq
      for (int i = 0; i < 6; ++i) put(0xe7fe);  // b.n .
      put(0xf000);                              // bl .
      put(0xf800);
    }
  }
  const std::string path = dir / "it_blocks.elf";
  test::write_file(path, test_elf::bare_code_elf<false>(EM_ARM, 0x05000200, base, base | 1, code, 4));
  return path;
}

// IT blocks of every condition and length around plain units: each 16-bit value, and 32-bit
// units whose second half the block reaches as a unit of its own; a branch after each block.
std::string plain_it_blocks_elf(const test::TempDir& dir) {
  constexpr uint32_t base = 0x08000000;
  std::string code;
  auto put = [&](uint32_t h) { code += {char(h & 0xff), char(h >> 8)}; };
  std::mt19937 rng(88);
  uint32_t it = 0;
  auto next_it = [&] {  // firstcond 0-15, mask of one to four units
    it = (it + 1) % 64;
    return 0xbf00 | (it >> 2) << 4 | 8u >> (it & 3);
  };
  for (uint32_t h = 0; h < 0xe800; ++h) {
    put((next_it() & 0xfff8) | 8);  // one unit
    put(h);
    put(0xe7fe);  // b.n .
  }
  for (int i = 0; i < 20000; ++i) {
    const uint32_t opening = next_it();
    const unsigned len = 4 - unsigned(__builtin_ctz(opening & 0xf));
    put(opening);
    for (unsigned k = 0; k < len; k += 2) {
      put(0xe800 + uint32_t(rng()) % 0x1800);
      if (k + 1 < len) put(uint32_t(rng()) & 0xffff);
    }
    put(0xe7fe);
  }
  const std::string path = dir / "plain_it_blocks.elf";
  test::write_file(path, test_elf::bare_code_elf<false>(EM_ARM, 0x05000200, base, base | 1, code, 4));
  return path;
}

// The 16-bit Thumb encodings classified from their bits read as capstone reads them: at every
// code unit of every 16-bit value and of real programs (IT blocks included), decoded in
// address order on one handle and decoded ahead in chunks.
TEST(DecodeCache, ThumbShortcutsAgreeWithCapstone) {
  test::TempDir dir("cfg");
  for (const std::string& path :
       {every_halfword_elf(dir), it_blocks_elf(dir), plain_it_blocks_elf(dir), fixture("cfg/gen_cm.stripped"),
        fixture("cfg/cortexm_app.stripped"), fixture("cfg/literals_cm.elf")}) {
    auto img = Image::load(path);
    ASSERT_EQ(img->arch(), Arch::Thumb) << path;
    for (bool ahead : {false, true}) {
      Decoder fast(img), plain(img, false);
      if (ahead) {
        fast.predecode(img->code_regions(), 1);
        plain.predecode(img->code_regions(), 1);
      }
      size_t units = 0, differ = 0;
      // Before any read: a unit whose decode waits for its first read still ends an instruction.
      for (const Region& r : img->code_regions()) {
        for (uint64_t a = r.start; a <= r.end; a += 2) {
          if (fast.previous(a) != plain.previous(a) && ++differ <= 5)
            ADD_FAILURE() << path << ": the instruction before 0x" << std::hex << a;
        }
      }
      for (const Region& r : img->code_regions()) {
        for (uint64_t a = r.start; a < r.end; a += 2, ++units) {
          const DInsn x = fast.get(a), y = plain.get(a);
          const bool same = x.size == y.size && x.flow == y.flow && x.target == y.target && x.it_count == y.it_count &&
                            x.literal_size == y.literal_size;
          if (!same && ++differ <= 5) {
            ADD_FAILURE() << path << " at 0x" << std::hex << a << ": flow " << int(x.flow) << " / " << int(y.flow)
                          << ", size " << std::dec << int(x.size) << " / " << int(y.size);
          }
        }
      }
      EXPECT_EQ(differ, 0u) << path << (ahead ? " (decoded ahead)" : "") << " over " << units << " units";
      EXPECT_EQ(fast.decoded(), plain.decoded()) << path;
    }
  }
}

// The AArch64 words classified from their bits read as capstone reads them: each class's
// fixed bits under random, all-clear and all-set variable fields, random words, and the code
// of real programs. bench/a64_words checks every word.
TEST(DecodeCache, A64ShortcutsAgreeWithCapstone) {
  std::mt19937 rng(45);
  std::vector<uint32_t> words;
  const auto classes = a64::classes();
  for (const a64::WordClass& c : classes) {
    words.push_back(c.value);
    words.push_back(c.value | ~c.mask);
    for (int i = 0; i < 4000; ++i) words.push_back((uint32_t(rng()) & ~c.mask) | c.value);
  }
  for (int i = 0; i < 100000; ++i) words.push_back(uint32_t(rng()));
  for (const char* rel :
       {"cfg/gen_a64.stripped", "cfg/aarch64_app.stripped", "cfg/pac_a64.elf", "cfg/tables_a64.elf"}) {
    auto img = Image::load(fixture(rel));
    for (const Region& r : img->code_regions()) {
      const auto code = img->bytes(r.start, r.end - r.start);
      for (size_t i = 0; i + 4 <= code.size(); i += 4) {
        uint32_t w = 0;
        std::memcpy(&w, code.data() + i, 4);
        words.push_back(w);
      }
    }
  }
  // Each class claims words of its sample (a class that claims none checks nothing).
  std::vector<size_t> claimed(classes.size());
  for (uint32_t w : words) {
    if (!a64::flow_from_bits(w)) continue;
    for (size_t c = 0; c < classes.size(); ++c) {
      if ((w & classes[c].mask) == classes[c].value) {
        ++claimed[c];
        break;
      }
    }
  }
  for (size_t c = 0; c < classes.size(); ++c) EXPECT_GT(claimed[c], 0u) << classes[c].name;
  size_t shown = 0;
  const size_t differ = wordtest::compare_units(Arch::AArch64, words, [&](uint32_t w, const DInsn& x, const DInsn& y) {
    if (++shown <= 5) {
      ADD_FAILURE() << std::hex << "word 0x" << w << ": flow " << int(x.flow) << " / " << int(y.flow) << ", target 0x"
                    << x.target << " / 0x" << y.target;
    }
  });
  EXPECT_EQ(differ, 0u) << "over " << words.size() << " words";
}

// The AArch64 words said to decode alike at every address do: a record decoded at one
// address and placed at another equals, field by field, the decode there. The sample holds
// words that decode differently elsewhere (branches, adr/adrp, literal loads): none of them
// may be said to decode alike.
TEST(DecodeCache, A64WordsSameAnywhereDecodeAlike) {
  std::mt19937 rng(46);
  std::vector<uint32_t> words;
  for (const a64::WordClass& c : a64::classes()) {
    words.push_back(c.value);
    words.push_back(c.value | ~c.mask);
    for (int i = 0; i < 500; ++i) words.push_back((uint32_t(rng()) & ~c.mask) | c.value);
  }
  for (int i = 0; i < 20000; ++i) words.push_back(uint32_t(rng()));
  const vorrel::CsHandle css(CS_ARCH_ARM64, CS_MODE_ARM, false);
  size_t alike = 0, differ = 0;
  for (uint32_t w : words) {
    const char bytes[4] = {char(w), char(w >> 8), char(w >> 16), char(w >> 24)};
    const std::string_view code(bytes, 4);
    const auto here = css.disasm(code, 0x10000), there = css.disasm(code, 0x7654320);
    const bool decoded = here.size() == 1 && there.size() == 1;
    const bool same = decoded && *css.copy_at(*here[0], 0x7654320) == *there[0];
    differ += decoded && !same;
    if (!a64::same_anywhere(w)) continue;
    ++alike;
    EXPECT_TRUE(same) << std::hex << "word 0x" << w << (decoded ? ": " + there[0]->text() : std::string());
  }
  EXPECT_GT(alike, words.size() / 4);
  EXPECT_GT(differ, 1000u);
}

// Every load of a general register through an index register, as capstone decodes it, is a
// word that indexed_load() flags: the table resolver passes over windows without one. The
// sample runs through every value of the load/store space's fixed fields (bits 31-21 and
// 15-10) under fixed registers.
TEST(DecodeCache, A64IndexedLoadsAreFlagged) {
  const support::Capstone cs(CS_ARCH_ARM64, CS_MODE_ARM, {.detail = true});
  const std::set<unsigned> loads = {ARM64_INS_LDR,   ARM64_INS_LDRB,  ARM64_INS_LDRH,
                                    ARM64_INS_LDRSB, ARM64_INS_LDRSH, ARM64_INS_LDRSW};
  std::set<unsigned> seen;
  for (uint32_t high = 0; high < (1u << 11); ++high)
    for (uint32_t mid = 0; mid < (1u << 6); ++mid) {
      const uint32_t w = high << 21 | 2u << 16 | mid << 10 | 1u << 5 | 3u;
      if ((w & 0x0a000000) != 0x08000000) continue;  // not a load or store
      const char bytes[4] = {char(w), char(w >> 8), char(w >> 16), char(w >> 24)};
      cs.decode(std::string_view(bytes, 4), 0x10000, [&](const cs_insn& in) {
        const cs_arm64& m = in.detail->arm64;
        const bool general = m.op_count == 2 && m.operands[0].type == ARM64_OP_REG &&
                             ((m.operands[0].reg >= ARM64_REG_W0 && m.operands[0].reg <= ARM64_REG_W30) ||
                              (m.operands[0].reg >= ARM64_REG_X0 && m.operands[0].reg <= ARM64_REG_X28) ||
                              m.operands[0].reg == ARM64_REG_X29 || m.operands[0].reg == ARM64_REG_X30);
        if (!loads.count(in.id) || !general || m.operands[1].type != ARM64_OP_MEM ||
            m.operands[1].mem.index == ARM64_REG_INVALID)
          return false;
        seen.insert(in.id);
        EXPECT_TRUE(a64::indexed_load(w)) << std::hex << "word 0x" << w << ": " << in.mnemonic << " " << in.op_str;
        return false;
      });
    }
  EXPECT_EQ(seen, loads);
}

// The Thumb units classified from their bits read as capstone reads them: each class's fixed
// bits under random, all-clear and all-set variable fields, random units, and every halfword
// position of real programs taken as the start of an instruction. bench/thumb_words checks
// every unit.
TEST(DecodeCache, ThumbClassesAgreeWithCapstone) {
  std::mt19937 rng(48);
  std::vector<uint32_t> units;
  for (bool wide : {false, true}) {
    for (const thumb::UnitClass& c : wide ? thumb::classes32() : thumb::classes16()) {
      const uint32_t free = wide ? ~c.mask : ~c.mask & 0xffff;
      units.push_back(c.value);
      units.push_back(c.value | free);
      for (int i = 0; i < 4000; ++i) units.push_back((uint32_t(rng()) & free) | c.value);
    }
  }
  for (int i = 0; i < 100000; ++i) {
    const uint32_t u = uint32_t(rng());
    units.push_back(thumb::wide(u >> 16) ? u : u & 0xffff);
  }
  for (const char* rel : {"cfg/gen_cm.stripped", "cfg/cortexm_app.stripped", "cfg/tables_cm.elf", "cfg/literals_cm.elf",
                          "cfg/eh_cm.elf"}) {
    auto img = Image::load(fixture(rel));
    for (const Region& r : img->code_regions()) {
      const auto code = img->bytes(r.start, r.end - r.start);
      for (size_t i = 0; i + 4 <= code.size(); i += 2) {
        const uint32_t h1 = uint8_t(code[i]) | uint32_t(uint8_t(code[i + 1])) << 8;
        const uint32_t h2 = uint8_t(code[i + 2]) | uint32_t(uint8_t(code[i + 3])) << 8;
        units.push_back(thumb::wide(h1) ? h1 << 16 | h2 : h1);
      }
    }
  }
  // Each class claims units of its sample (a class that claims none checks nothing).
  for (bool wide : {false, true}) {
    const auto classes = wide ? thumb::classes32() : thumb::classes16();
    std::vector<size_t> claimed(classes.size());
    for (uint32_t u : units) {
      if ((u > 0xffff) != wide) continue;
      if (const thumb::UnitClass* c = thumb::class_of(u, wide)) ++claimed[size_t(c - classes.data())];
    }
    for (size_t c = 0; c < classes.size(); ++c) EXPECT_GT(claimed[c], 0u) << classes[c].name;
  }
  size_t shown = 0;
  const size_t differ = wordtest::compare_units(Arch::Thumb, units, [&](uint32_t u, const DInsn& x, const DInsn& y) {
    if (++shown <= 5) {
      ADD_FAILURE() << std::hex << "unit 0x" << u << ": flow " << int(x.flow) << " / " << int(y.flow) << ", size "
                    << int(x.size) << " / " << int(y.size) << ", target 0x" << x.target << " / 0x" << y.target
                    << ", literal " << int(x.literal_size) << " / " << int(y.literal_size);
    }
  });
  EXPECT_EQ(differ, 0u) << "over " << units.size() << " units";
}

TEST(Determinism, TheSameImageGivesTheSameGraphs) {
  auto img = Image::load(fixture("cfg/gen_cm.stripped"));
  Cfg a = recover(img), b = recover(img);
  EXPECT_TRUE(same_graphs(a, b));
  EXPECT_TRUE(same_graphs(a, recovered("cfg/gen_cm.stripped")));
}

// Functions, blocks, nodes, edges, call sites, every indirect jump with its targets, and the
// counts.
void expect_same_recovery(const Cfg& a, const Cfg& b) {
  EXPECT_TRUE(same_graphs(a, b));
  size_t nodes = 0;
  for (const auto& [addr, f] : a.functions) {
    const Function* o = b.function_at(addr);
    ASSERT_NE(o, nullptr);
    nodes += o->nodes() == f.nodes();
  }
  EXPECT_EQ(nodes, a.functions.size());
  EXPECT_TRUE(a.indirect_jumps == b.indirect_jumps);
  EXPECT_EQ(a.stats.decoded, b.stats.decoded);
  EXPECT_EQ(a.stats.scan_candidates, b.stats.scan_candidates);
  EXPECT_EQ(a.stats.tables_resolved, b.stats.tables_resolved);
}

// Decoding on one thread or on many gives the same recovery.
TEST(Determinism, AnyNumberOfDecodingThreadsGivesTheSameResult) {
  for (const char* rel : {"cfg/gen_cm.stripped", "cfg/gen_a64.stripped"}) {
    auto img = Image::load(fixture(rel));
    ScanOptions one;
    one.threads = 1;
    const Cfg a = recover(img, one);
    for (size_t threads : {size_t{0}, size_t{3}, size_t{16}}) {
      ScanOptions many;
      many.threads = threads;
      SCOPED_TRACE(std::string(rel) + ", threads " + std::to_string(threads));
      expect_same_recovery(a, recover(img, many));
    }
  }
}

// A recovery handed the up-front decoding done ahead gives what it gives alone, whether the
// regions decoded ahead are its own (the cache is taken) or others (it decodes its own).
TEST(Determinism, DecodingAheadGivesTheSameResult) {
  const std::optional<Region> f100 = gen_a64_function("f100");
  ASSERT_TRUE(f100.has_value());
  const std::vector<Region> all, one_function{*f100};
  struct Case {
    const char* rel;
    const char* what;
    std::vector<Region> scan, ahead;
  };
  auto gen_a64 = Image::load(fixture("cfg/gen_a64.stripped"));
  auto gen_cm = Image::load(fixture("cfg/gen_cm.stripped"));
  for (const Case& c :
       {Case{"cfg/gen_cm.stripped", "same regions", all, all}, Case{"cfg/gen_a64.stripped", "same regions", all, all},
        Case{"cfg/gen_a64.stripped", "the same, named", gen_a64->code_regions(), all},
        Case{"cfg/gen_a64.stripped", "fewer ahead", all, one_function},
        Case{"cfg/gen_a64.stripped", "more ahead", one_function, all}}) {
    SCOPED_TRACE(std::string(c.rel) + ", " + c.what);
    const auto& img = std::string(c.rel) == "cfg/gen_cm.stripped" ? gen_cm : gen_a64;
    ScanOptions opt;
    opt.regions = c.scan;
    const Cfg alone = recover(img, opt);
    expect_same_recovery(alone, recover(img, opt, Predecoded(img, c.ahead, 3)));
  }
}

TEST(Options, DeadlineAndResolutionSwitch) {
  auto img = Image::load(fixture("cfg/gen_cm.stripped"));
  struct Case {
    const char* what;
    ScanOptions opt;
  };
  ScanOptions past;
  past.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  ScanOptions off;
  off.resolve_indirect_jumps = false;
  ScanOptions generous;
  generous.indirect_jumps_timeout = 3600;
  for (const auto& c : {Case{"past", past}, Case{"off", off}, Case{"generous", generous}}) {
    SCOPED_TRACE(c.what);
    Cfg g = recover(img, c.opt);
    size_t resolved = 0, tables = 0;
    for (const auto& [a, ij] : g.indirect_jumps) {
      if (ij.kind != IndirectKind::JumpTable) continue;
      ++tables;
      resolved += ij.resolved;
    }
    EXPECT_GT(tables, 400u);
    if (std::string(c.what) == "generous") {
      EXPECT_EQ(resolved, tables);
      EXPECT_EQ(g.stats.deadline_declined, 0u);
      EXPECT_TRUE(g.unresolved_tables.empty());
    } else {
      EXPECT_EQ(resolved, 0u);
      EXPECT_EQ(g.stats.deadline_declined > 0, std::string(c.what) == "past");
    }
    if (std::string(c.what) == "past") {
      // Every branch the deadline skipped is listed with its reason.
      EXPECT_EQ(g.unresolved_tables.size(), g.stats.deadline_declined);
      for (const auto& u : g.unresolved_tables) EXPECT_EQ(u.reason, "the time for tables ran out");
    }
  }
}

TEST(Options, RegionsLimitTheScan) {
  const std::optional<Region> f100 = gen_a64_function("f100");
  ASSERT_TRUE(f100.has_value());
  auto img = Image::load(fixture("cfg/gen_a64.stripped"));
  ScanOptions opt;
  opt.regions = {*f100};
  Cfg g = recover(img, opt);
  ASSERT_FALSE(g.functions.empty());
  for (const auto& [a, f] : g.functions)
    for (const auto& [ba, b] : f.blocks()) {
      EXPECT_GE(ba, f100->start);
      EXPECT_LE(ba + b.size, f100->end);
    }
  EXPECT_NE(g.function_at(f100->start), nullptr);
}

TEST(Loader, ImageFacts) {
  auto a64 = eval::load_with_plt(fixture("cfg/gen_a64.stripped"));
  EXPECT_EQ(a64->arch(), Arch::AArch64);
  EXPECT_TRUE(a64->is_pic());
  EXPECT_TRUE(a64->symbols().empty());
  EXPECT_FALSE(a64->plt_stubs().empty());
  auto cm = Image::load(fixture("cortexm/app.elf"));
  EXPECT_EQ(cm->arch(), Arch::Thumb);
  EXPECT_FALSE(cm->is_pic());
  // Literal pools named by $d mapping symbols are data inside the code.
  EXPECT_FALSE(cm->data_regions().empty());
  for (const auto& r : cm->data_regions()) EXPECT_TRUE(cm->is_code(r.start));
  // A debug ELF brings the symbols back to a stripped file.
  auto with_debug = Image::load(fixture("aarch64/app.stripped"), fixture("aarch64/app.debug"));
  EXPECT_FALSE(with_debug->symbols().empty());
  Cfg g = recover(with_debug);
  const Function* main_fn = g.function_at(symbol_addr(*with_debug, "main"));
  ASSERT_NE(main_fn, nullptr);
  EXPECT_EQ(main_fn->name, "main");
  EXPECT_TRUE(main_fn->is_symbol);
}

// Without section headers the exception index is found by its segment, and its table entries
// by their addresses: the same function starts and landing pads as with the headers.
TEST(Loader, TheExceptionIndexWithoutSectionHeaders) {
  auto with = Image::load(fixture("cfg/exidx_cm.stripped"));
  auto without = Image::load(fixture("cfg/exidx_cm.nosections"));
  EXPECT_FALSE(with->unwind_starts().empty());
  EXPECT_EQ(without->unwind_starts(), with->unwind_starts());
  EXPECT_FALSE(with->landing_pads().empty());
  EXPECT_EQ(without->landing_pads(), with->landing_pads());
}

// ld.lld's relative relocations give the pointers of a PIE whose words the file leaves zero,
// also where only the dynamic table says where the relocations lie.
TEST(Loader, RelativeRelocationsGiveThePointers) {
  auto with = Image::load(fixture("cfg/labels_lld_a64.elf"));
  auto without = Image::load(fixture("cfg/labels_lld_a64.nosections"));
  const uint64_t run = symbol_addr(*with, "run");
  EXPECT_EQ(with->pointer_words(), (std::vector<uint64_t>{run + 0x18, run + 0x30, run + 0x44, run + 0x58, run + 0x70}));
  EXPECT_EQ(without->pointer_words(), with->pointer_words());
}

// clang puts "$d.N" mapping symbols in the debug sections; their values are offsets there, and
// one falls inside `report`. They mark nothing of the code: every instruction of the program's
// functions is in a block.
TEST(Loader, MappingSymbolsMarkOnlyTheirOwnSection) {
  auto img = Image::load(fixture("cfg/dbgmap_a64.elf"));
  EXPECT_TRUE(img->data_regions().empty());
  const Cfg g = recover(img);
  for (const char* name : {"configure", "report", "main"}) {
    const uint64_t f = symbol_addr(*img, name);
    const Function* fn = g.function_at(f);
    ASSERT_NE(fn, nullptr) << name;
    const auto sym = std::find_if(img->symbols().begin(), img->symbols().end(),
                                  [&](const ImageSymbol& s) { return s.name == name; });
    EXPECT_EQ(fn->size(), sym->size) << name;
  }
}

TEST(Loader, BadInputIsRefused) {
  test::TempDir dir("cfg");
  std::string junk = dir / "junk.elf";
  test::write_file(junk, "not an elf at all");
  EXPECT_THROW(Image::load(junk), ImageError);
  EXPECT_THROW(Image::load(dir / "missing.elf"), ImageError);
  EXPECT_THROW(Image::load(fixture("cfg/gen_a64.stripped"), "", "mips"), ImageError);
  EXPECT_THROW(Image::load(fixture("x86_64/app.elf")), ImageError);
}

TEST(Loader, ACodeSectionLargerThanTheFileCostsNoTimePerMissingByte) {
  // A crafted header gives .text a terabyte; only the bytes a segment loads are code, and the
  // gap is skipped at once (it was walked a byte at a time: the load never finished).
  const std::string src = fixture("aarch64/app.elf");
  std::string bytes = test::read_file(src);
  auto reader = support::ElfReader::open(src);
  const support::ElfSection* text = reader->section(".text");
  ASSERT_NE(text, nullptr);
  Elf64_Ehdr eh;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  const uint64_t huge = uint64_t{1} << 40;
  std::memcpy(bytes.data() + eh.e_shoff + text->index * eh.e_shentsize + offsetof(Elf64_Shdr, sh_size), &huge,
              sizeof huge);
  test::TempDir dir("cfg");
  const std::string crafted = dir / "huge_text.elf";
  test::write_file(crafted, bytes);
  auto img = Image::load(crafted);
  EXPECT_TRUE(img->is_code(text->addr));
  uint64_t loaded_end = 0;
  for (const auto& seg : reader->segments()) loaded_end = std::max(loaded_end, seg.vaddr + seg.filesz);
  for (const auto& r : img->code_regions()) EXPECT_LE(r.end, loaded_end);
}

TEST(Loader, AnFdeWhoseCiePointerReachesBeforeTheSectionAddsNoStart) {
  // The second .eh_frame record is an FDE; a CIE pointer one past its own offset puts the CIE
  // at offset -1 (it was read from the byte before the section).
  const std::string src = fixture("aarch64/app.elf");
  std::string bytes = test::read_file(src);
  auto reader = support::ElfReader::open(src);
  const support::ElfSection* eh = reader->section(".eh_frame");
  ASSERT_NE(eh, nullptr);
  uint32_t cie_len = 0;
  std::memcpy(&cie_len, bytes.data() + eh->offset, 4);
  const size_t fde = 4 + cie_len;  // offset of the FDE inside the section
  const uint32_t cie_pointer = static_cast<uint32_t>(fde + 4 + 1);
  std::memcpy(bytes.data() + eh->offset + fde + 4, &cie_pointer, 4);
  test::TempDir dir("cfg");
  const std::string crafted = dir / "bad_cie.elf";
  test::write_file(crafted, bytes);
  auto plain = Image::load(src);
  auto img = Image::load(crafted);
  EXPECT_LT(img->unwind_starts().size(), plain->unwind_starts().size());
}

TEST(Lift, ABlockDecodesToItsInstructions) {
  const Cfg& g = recovered("cfg/gen_cm.stripped");
  const Function& f = g.functions.begin()->second;
  for (const auto& [ba, b] : f.blocks()) {
    auto insns = g.lift(ba, b.size);
    ASSERT_FALSE(insns.empty());
    EXPECT_EQ(insns.front().addr, ba);
    EXPECT_EQ(ba & 1, 1u);  // Thumb
    uint32_t total = 0;
    for (const auto& i : insns) total += i.size;
    EXPECT_EQ(total, b.size);
  }
}

TEST(FunctionEdits, DropReplaceAndNormalize) {
  // The node walk lists what nodes() does, an outer node and a block at one address once.
  auto walk_matches_nodes = [](const Function& fn) {
    std::vector<uint64_t> walked, listed;
    fn.for_each_node_addr([&](uint64_t a) { walked.push_back(a); });
    for (const auto& [a, n] : fn.nodes()) listed.push_back(a);
    EXPECT_EQ(walked, listed);
  };
  Function f;
  f.addr = 0x100;
  f.register_node({0x100, 8, false});
  f.register_node({0x108, 4, false});
  f.register_node({0x200, 0, false}, false);  // another function's node
  f.add_edge({0x100, 0x108, EdgeKind::Transition, false, 0x104});
  f.add_edge({0x108, 0x200, EdgeKind::Transition, true, 0x108});
  f.add_call_site(0x100, 0x200, 0x108);

  EXPECT_EQ(f.block_addrs_set(), (std::set<uint64_t>{0x100, 0x108}));
  EXPECT_EQ(f.nodes().size(), 3u);
  walk_matches_nodes(f);
  EXPECT_EQ(f.drop_local_blocks({0x108, 0x999}), 1u);
  EXPECT_EQ(f.block_addrs_set(), (std::set<uint64_t>{0x100}));
  EXPECT_EQ(f.nodes().size(), 3u);  // the graph keeps the node and its edges
  walk_matches_nodes(f);
  EXPECT_EQ(f.edges().size(), 2u);
  EXPECT_EQ(f.size(), 8u);

  EXPECT_TRUE(f.replace_local_block({0x100, 6, false}));
  EXPECT_EQ(f.blocks().at(0x100).size, 6u);
  EXPECT_EQ(f.nodes().at(0x100).size, 8u);  // the transition graph is unchanged
  walk_matches_nodes(f);
  EXPECT_FALSE(f.replace_local_block({0x104, 4, false}));

  // Overlapping blocks are cut at the later start, which takes over the outgoing edges of
  // the instructions behind the cut.
  Function g;
  g.addr = 0x0;
  g.register_node({0x0, 16, false});
  g.register_node({0x8, 8, false});
  g.add_edge({0x0, 0x40, EdgeKind::Transition, false, 0xc});
  g.normalize();
  EXPECT_EQ(g.blocks().at(0x0).size, 8u);
  EXPECT_EQ(g.successors(0x0), (std::vector<uint64_t>{0x8}));
  EXPECT_EQ(g.successors(0x8), (std::vector<uint64_t>{0x40}));
}

// Edges come back as given, whatever their distance from each other: near ones, ones more
// than 2 GiB apart, addresses in the top half of the 64-bit space, and no instruction (0).
TEST(FunctionEdits, EdgesComeBackAsGivenAtAnyDistance) {
  const uint64_t hi = 0xffffffc000080000ull;
  struct Case {
    const char* what;
    std::vector<Edge> edges;
  };
  const std::vector<Case> cases = {
      {"near", {{0x1000, 0x1010, EdgeKind::Transition, false, 0x100c}, {0x1010, 0x2000, EdgeKind::Call, false, 0}}},
      {"far target",
       {{0x1000, 0x1010, EdgeKind::Transition, false, 0x100c},
        {0x1010, 0x1000 + (uint64_t{1} << 31), EdgeKind::Transition, true, 0x1014},
        {0x1010, 0x1014, EdgeKind::FakeReturn, false, 0x1014}}},
      {"below the base",
       {{0x90000000, 0x10000000, EdgeKind::Transition, true, 0x90000004},
        {0x90000000, 0x90000008, EdgeKind::Transition, false, 0x90000004}}},
      {"top half",
       {{hi, hi + 0x40, EdgeKind::Transition, false, hi + 0x3c},
        {hi + 0x40, 0x400000, EdgeKind::Call, false, hi + 0x44}}},
      {"instruction before its source", {{0x2000, 0x3000, EdgeKind::Transition, false, 0x1ffc}}},
      {"instruction far into its block",
       {{0x2000, 0x3000, EdgeKind::Transition, false, 0x2000 + 0x3ffc},
        {0x2000, 0x3004, EdgeKind::Transition, false, 0x2000 + 0x3ffe}}},
      {"odd distance", {{0x2001, 0x3001, EdgeKind::Transition, false, 0x2004}}},
      {"top of 32 bits", {{0xfffffff1, 0xffffffff, EdgeKind::FakeReturn, true, 0xfffffffd}}},
      {"duplicates",
       {{0x10, 0x20, EdgeKind::Transition, false, 0x1c},
        {0x10, 0x20, EdgeKind::Transition, true, 0x18},
        {0x10, 0x20, EdgeKind::Call, false, 0x1c}}},
      {"duplicates apart",
       {{0x10, 0x20, EdgeKind::Transition, false, 0x1c},
        {0x30, 0x40, EdgeKind::Transition, false, 0x3c},
        {0x10, 0x20, EdgeKind::Transition, true, 0x18}}},
  };
  for (const auto& c : cases) {
    std::vector<Edge> want;
    for (const Edge& e : c.edges) {
      bool dup = false;
      for (const Edge& w : want) dup = dup || (w.src == e.src && w.dst == e.dst && w.kind == e.kind);
      if (!dup) want.push_back(e);
    }
    Function one, all;
    for (const Edge& e : c.edges) one.add_edge(e);
    all.set_graph({}, {}, c.edges, {});
    std::vector<Edge> got_one(one.edges().begin(), one.edges().end());
    std::vector<Edge> got_all(all.edges().begin(), all.edges().end());
    EXPECT_EQ(got_one, want) << c.what;
    EXPECT_EQ(got_all, want) << c.what;
    EXPECT_TRUE(one.edges() == all.edges()) << c.what;
  }
  // An edit that moves an edge far from the others keeps every edge intact.
  Function g;
  g.register_node({0x0, 16, false});
  g.register_node({0x8, 8, false});
  g.add_edge({0x0, 0x40, EdgeKind::Transition, false, 0xc});
  g.add_edge({0x0, hi, EdgeKind::Call, false, 0});  // no instruction: it moves with the cut
  g.normalize();
  EXPECT_EQ(g.successors(0x0), (std::vector<uint64_t>{0x8}));
  EXPECT_EQ(g.successors(0x8), (std::vector<uint64_t>{0x40, hi}));
}

// Nodes and call sites come back as given too: Thumb flags, sizes of 2 GiB and more, addresses
// above 4 GiB, unknown targets and return blocks at the top of 32 bits.
TEST(FunctionEdits, NodesAndCallSitesComeBackAsGivenAtAnyDistance) {
  const uint64_t hi = 0xffffffc000080000ull;
  struct Case {
    const char* what;
    std::vector<BlockNode> blocks;
    std::vector<CallSite> calls;
  };
  const std::vector<Case> cases = {
      {"near", {{0x1001, 8, true}, {0x1009, 4, true}}, {{0x1001, 0x2001, 0x1009}, {0x1009, UNKNOWN_TARGET, {}}}},
      {"big block", {{0x1000, 0x7fffffff, false}, {0x80000000, 0x80000000u, true}}, {}},
      {"above 4 GiB", {{0x1000, 4, false}, {hi, 8, false}}, {{hi, 0x1000, hi + 8}, {0x1000, hi, {}}}},
      {"top of 32 bits",
       {{0xfffffff0, 15, false}},
       {{0xfffffff0, 0xfffffffe, 0xfffffffe}, {0xfffffff0, 0xffffffff, {}}, {0xfffffff0, 0x10, 0xffffffff}}},
  };
  for (const auto& c : cases) {
    Function one, all;
    for (const auto& n : c.blocks) one.register_node(n);
    for (const auto& cs : c.calls) one.add_call_site(cs.addr, cs.target, cs.ret);
    all.set_graph(c.blocks, {}, {}, c.calls);
    std::vector<BlockNode> got;
    for (const auto& [a, n] : all.blocks()) {
      EXPECT_EQ(a, n.addr) << c.what;
      got.push_back(n);
    }
    EXPECT_EQ(got, c.blocks) << c.what;
    EXPECT_EQ(std::vector<CallSite>(all.call_sites().begin(), all.call_sites().end()), c.calls) << c.what;
    EXPECT_TRUE(one.blocks() == all.blocks()) << c.what;
    EXPECT_TRUE(one.call_sites() == all.call_sites()) << c.what;
    for (const auto& n : c.blocks) EXPECT_EQ(all.blocks().at(n.addr), n) << c.what;
  }
}

// The whole graph set at once equals the same nodes registered one by one, in any order.
TEST(FunctionEdits, GraphAtOnceEqualsOneByOne) {
  const std::vector<BlockNode> blocks = {{0x30, 4, false}, {0x10, 8, false}, {0x20, 4, false}};
  const std::vector<BlockNode> outer = {{0x900, 0, false}, {0x20, 0, false}, {0x800, 0, false}, {0x900, 0, false}};
  for (bool sorted : {false, true}) {
    std::vector<BlockNode> b = blocks;
    if (sorted) std::sort(b.begin(), b.end(), [](auto& x, auto& y) { return x.addr < y.addr; });
    Function one, all;
    for (const auto& n : b) one.register_node(n);
    for (const auto& n : outer) one.register_node(n, false);
    all.set_graph(b, outer, {}, {});
    EXPECT_TRUE(one.blocks() == all.blocks());
    EXPECT_TRUE(one.nodes() == all.nodes());
    EXPECT_EQ(all.block_addrs_set(), (std::set<uint64_t>{0x10, 0x20, 0x30}));
    EXPECT_EQ(all.nodes().size(), 5u);
    EXPECT_EQ(all.nodes().at(0x20).size, 4u);  // the local block, not the outer node
  }
}

// A function symbol whose size reaches 2^40 bytes past its section (a damaged file) is walked
// over the code it has: the recovery ends, and the function holds its two instructions.
TEST(FunctionStarts, SymbolSizeFarPastTheCodeIsWalkedOnlyOverTheCode) {
  auto img = Image::load(pellam::test::built_fixture("oversized_function_a64.elf"));
  const Cfg g = recover(img);
  const Function* last = g.function_at(0x400004);
  ASSERT_NE(last, nullptr);
  uint64_t covered = 0;
  for (const auto& [a, b] : last->blocks()) covered += b.size;
  EXPECT_EQ(covered, 8u);
}

// With the symbols of an unstripped program, a jump or call into another function's body and
// an unwind entry that starts after a function's fast path start no function: the symbols'
// functions are the only ones, and each holds every byte of its symbol in its blocks.
// Stripped alone, code that jumps back into the body of a function further back (dead code of
// libgcc's division, into the multiplication's exits) starts no function inside its symbol.
TEST(FunctionStarts, DeadCodeThatJumpsBackStartsNothing) {
  const Cfg& g = recovered("cfg/softdouble_cm.stripped");
  const auto names = Image::load(fixture("cfg/softdouble_cm.elf"));
  for (const auto& s : names->symbols()) {
    if (!s.func || s.size == 0) continue;
    for (const auto& [a, f] : g.functions) {
      const uint64_t start = a & ~uint64_t{1};
      EXPECT_FALSE(start > s.addr && start < s.addr + s.size) << std::hex << start << " inside " << s.name;
    }
  }
}

TEST(FunctionStarts, NoStartInsideASizedSymbol) {
  auto img = Image::load(fixture("cfg/inner_cm.elf"));
  ASSERT_FALSE(img->unwind_starts().empty());
  const Cfg g = recover(img);
  std::set<uint64_t> starts, want;
  for (const auto& [a, f] : g.functions) starts.insert(a & ~uint64_t{1});
  for (const auto& s : img->symbols()) want.insert(s.addr);
  EXPECT_EQ(starts, want);
  for (const auto& s : img->symbols()) {
    const Function* f = g.function_at(s.addr | 1);
    ASSERT_NE(f, nullptr) << s.name;
    uint64_t held = 0;
    for (const auto& [a, b] : f->blocks()) held += b.size;
    EXPECT_EQ(held, s.size) << s.name;
  }
}

// A scan candidate whose code goes bad tells the scan where later candidates go bad too, but
// only along paths that those candidates keep. Words from the entry (a return) on: the
// candidate at 1 goes bad through 6's branch back to 3 (a jump out of the code); from the
// candidate at 5 that branch is a tail call, and 5's code is a function's.
TEST(FunctionStarts, ACandidateThatGoesBadHidesNoLaterFunction) {
  constexpr uint32_t ret = 0xd65f03c0, push = 0xa9bf7bfd, pop = 0xa8c17bfd;
  auto b = [](int from, int to) { return 0x14000000u | (uint32_t(to - from) & 0x3ffffff); };
  auto cbz_x0 = [](int from, int to) { return 0xb4000000u | ((uint32_t(to - from) & 0x7ffff) << 5); };
  const auto img =
      wordtest::units_image(Arch::AArch64, {ret, push, b(2, 5), b(3, -0x4000), ret, push, cbz_x0(6, 3), pop, ret});
  const Cfg g = recover(img);
  EXPECT_NE(g.function_containing(wordtest::kBase + 4 * 5), nullptr);
}

// The index answers what a binary search over the starts answers, for ranges spread evenly,
// packed together far from the rest (one block then holds many), sharing starts, and at the
// top of the address space.
TEST(RegionIndex, AnswersAsTheBinarySearch) {
  auto spread = [](uint64_t first, uint64_t step, uint64_t size, size_t n) {
    std::vector<Region> v;
    for (size_t i = 0; i < n; ++i) v.push_back({first + i * step, first + i * step + size});
    return v;
  };
  std::vector<Region> packed = spread(0x1000, 8, 4, 300);
  packed.push_back({0x8000000, 0x8000100});
  packed.push_back({0x9000000, 0x9000002});
  const std::vector<std::vector<Region>> cases = {
      {},
      {{0x100, 0x200}},
      {{0x100, 0x100}, {0x100, 0x180}, {0x180, 0x300}},
      spread(0x08000000, 0x40, 0x20, 700),
      packed,
      spread(~uint64_t{0} - 0x10000, 0x1000, 0x800, 15),
  };
  for (const auto& regions : cases) {
    const RegionIndex index(regions);
    std::vector<uint64_t> probes = {0, 1, ~uint64_t{0}};
    for (const Region& r : regions)
      for (uint64_t a : {r.start - 1, r.start, r.start + 1, r.end - 1, r.end, r.end + 1, (r.start + r.end) / 2})
        probes.push_back(a);
    for (uint64_t a : probes) {
      const auto it =
          std::upper_bound(regions.begin(), regions.end(), a, [](uint64_t x, const Region& r) { return x < r.start; });
      const size_t want = it == regions.begin() ? RegionIndex::npos : static_cast<size_t>(it - regions.begin()) - 1;
      ASSERT_EQ(index.last_at_or_below(a), want) << regions.size() << " ranges, address " << std::hex << a;
      ASSERT_EQ(index.contains(a), want != RegionIndex::npos && a < regions[want].end) << std::hex << a;
      ASSERT_EQ(index.next_start_above(a), it == regions.end() ? UINT64_MAX : it->start) << std::hex << a;
    }
  }
}

}  // namespace
}  // namespace pellam::cfg
