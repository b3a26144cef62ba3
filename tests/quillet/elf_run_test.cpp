// The run from an ELF, on compiled fixtures, checked against GCC's own figures: every
// frame we measure is at most GCC's -fstack-usage figure, and where no indirect call or
// recursion intervenes our worst chain is the one GCC's -fcallgraph-info graph gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "common/test_util.h"
#include "pellam/service/vorrel/quillet/elf_run.h"
#include "pellam/service/vorrel/quillet/report.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/symbols/symbols.h"

using namespace pellam::quillet;
namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string& rel) {
  return std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/quillet/" + rel;
}

// GCC's view of one program, from the .ci files of its units.
struct GccGraph {
  std::map<std::string, int64_t> frames;                  // defined function -> bytes
  std::map<std::string, std::vector<std::string>> edges;  // caller -> callees ("__indirect_call" kept)
  std::map<std::string, std::string> key_of_bare;         // a unit-local name that is unique -> its key
};

std::string key_of_title(const std::string& title) {
  auto colon = title.rfind(':');
  if (colon == std::string::npos) return title;
  std::string file = title.substr(0, colon);
  return fs::path(file).filename().string() + "_" + title.substr(colon + 1);
}

GccGraph read_ci(const std::string& dir) {
  GccGraph g;
  std::map<std::string, int> bare_count;
  // Lines of the VCG graphs GCC writes with -fcallgraph-info=su (never matched against
  // our own patterns: this is the independent side of the check).
  const std::string node_prefix = "node: { title: \"", edge_prefix = "edge: { sourcename: \"";
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".ci") continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(node_prefix, 0) == 0) {
        std::string title = line.substr(node_prefix.size(), line.find('"', node_prefix.size()) - node_prefix.size());
        auto bytes_at = line.find(" bytes (");
        if (bytes_at == std::string::npos) continue;  // declared, not defined here
        auto nl = line.rfind("\\n", bytes_at);
        int64_t bytes = std::stoll(line.substr(nl + 2, bytes_at - nl - 2));
        std::string key = key_of_title(title);
        g.frames[key] = bytes;
        if (key != title) bare_count[title.substr(title.rfind(':') + 1)]++;
      } else if (line.rfind(edge_prefix, 0) == 0) {
        size_t s = edge_prefix.size();
        std::string src = line.substr(s, line.find('"', s) - s);
        auto t = line.find("targetname: \"") + 13;
        std::string dst = line.substr(t, line.find('"', t) - t);
        g.edges[key_of_title(src)].push_back(key_of_title(dst));
      }
    }
  }
  for (const auto& [key, n] : g.frames) {
    auto us = key.find(".c_");
    if (us == std::string::npos) continue;
    std::string bare = key.substr(us + 3);
    if (bare_count[bare] == 1) g.key_of_bare[bare] = key;
  }
  return g;
}

// GCC's deepest chain from f, or nothing when an indirect call or recursion is reachable.
std::optional<std::pair<int64_t, std::vector<std::string>>> gcc_worst(const GccGraph& g, const std::string& f,
                                                                      std::set<std::string>& on_path) {
  if (f == "__indirect_call" || on_path.count(f) || !g.frames.count(f)) return std::nullopt;
  on_path.insert(f);
  int64_t best = 0;
  std::vector<std::string> best_path;
  auto it = g.edges.find(f);
  if (it != g.edges.end()) {
    for (const auto& c : it->second) {
      auto sub = gcc_worst(g, c, on_path);
      if (!sub) {
        on_path.erase(f);
        return std::nullopt;
      }
      if (sub->first > best) {
        best = sub->first;
        best_path = sub->second;
      }
    }
  }
  on_path.erase(f);
  std::vector<std::string> path{f};
  path.insert(path.end(), best_path.begin(), best_path.end());
  return std::make_pair(g.frames.at(f) + best, path);
}

// The private temporary location of one test, so that leftovers can be seen.
struct PrivateTmp {
  pellam::test::TempDir dir{"quillet-tmp"};
  std::string saved;
  PrivateTmp() {
    const char* old = std::getenv("TMPDIR");
    saved = old ? old : "";
    setenv("TMPDIR", dir.path.c_str(), 1);
  }
  ~PrivateTmp() {
    if (saved.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", saved.c_str(), 1);
  }
  bool empty() const { return fs::is_empty(dir.path); }
};

class QuilletGccCrossCheck : public ::testing::TestWithParam<const char*> {};

TEST_P(QuilletGccCrossCheck, FramesAtMostGccAndChainsAgree) {
  const std::string name = GetParam();
  GccGraph gcc = read_ci(fixture(name));
  ASSERT_FALSE(gcc.frames.empty());
  PrivateTmp tmp;
  ElfRunArgs a;
  a.elf_path = fixture(name + "/app.elf");
  std::vector<std::string> entries;
  for (const auto& [f, bytes] : gcc.frames) entries.push_back(f);
  a.options.entry_functions = entries;
  Report r = analyze_quillet(a);
  EXPECT_TRUE(tmp.empty());
  auto ours = [&](const std::string& n) {
    auto it = gcc.key_of_bare.find(n);
    return it == gcc.key_of_bare.end() ? n : it->second;
  };
  int exact = 0;
  for (const auto& [f, bytes] : gcc.frames) {
    const Report& item = r["stack_analysis"][f];
    ASSERT_FALSE(item.contains("error")) << name << ": " << f << " " << item.dump();
    int64_t frame = item["frame_size"];
    EXPECT_LE(frame, bytes) << name << ": " << f;
    exact += frame == bytes;
    std::set<std::string> on_path;
    auto g = gcc_worst(gcc, f, on_path);
    if (!g) continue;
    std::vector<std::string> path;
    for (const auto& n : item["worst_case_path"]) path.push_back(ours(n.get<std::string>()));
    EXPECT_EQ(path, g->second) << name << ": " << f;
    EXPECT_LE(item["worst_case_depth"].get<int64_t>(), g->first) << name << ": " << f;
  }
  // The measurement is a lower bound, but not a vacuous one.
  EXPECT_GE(exact * 2, static_cast<int>(gcc.frames.size())) << name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, QuilletGccCrossCheck,
                         ::testing::Values("m4", "m0", "a64", "forms-gcc12", "forms-gcc14"));

// Code as GCC 12 and 14 leave it at -O2: pushes after a function's first checks inside a
// backward branch's span, and two file-static functions folded into one address. Every
// frame is GCC's own, every chain at least GCC's, and the folded function's other name
// (bare or by its key) is an entry with the function's depth.
class QuilletCodeForms : public ::testing::TestWithParam<const char*> {};

TEST_P(QuilletCodeForms, FramesAndChainsNeverBelowGccs) {
  const std::string name = GetParam();
  GccGraph gcc = read_ci(fixture(name));
  ASSERT_TRUE(gcc.frames.count("forms.c_fold_a")) << name;
  PrivateTmp tmp;
  ElfRunArgs a;
  a.elf_path = fixture(name + "/app.elf");
  std::vector<std::string> entries;
  for (const auto& [f, bytes] : gcc.frames) entries.push_back(f);
  for (const char* other : {"fold_b", "forms.c_fold_b"}) entries.push_back(other);
  a.options.entry_functions = entries;
  Report r = analyze_quillet(a);
  EXPECT_TRUE(tmp.empty());
  for (const auto& [f, bytes] : gcc.frames) {
    const Report& item = r["stack_analysis"][f];
    ASSERT_FALSE(item.contains("error")) << name << ": " << f << " " << item.dump();
    EXPECT_EQ(item["frame_size"].get<int64_t>(), bytes) << name << ": " << f;
    std::set<std::string> on_path;
    if (auto g = gcc_worst(gcc, f, on_path)) {
      EXPECT_GE(item["worst_case_depth"].get<int64_t>(), g->first) << name << ": " << f;
    }
  }
  const Report& folded = r["stack_analysis"]["forms.c_fold_a"];
  for (const char* other : {"fold_b", "forms.c_fold_b"}) {
    const Report& item = r["stack_analysis"][other];
    EXPECT_FALSE(item.contains("error")) << other;
    EXPECT_FALSE(item["has_unknown_callees"].get<bool>()) << other << " " << item.dump();
    EXPECT_EQ(item["frame_size"], folded["frame_size"]) << other;
    EXPECT_EQ(item["worst_case_depth"], folded["worst_case_depth"]) << other;
    EXPECT_EQ(item["worst_case_path"], folded["worst_case_path"]) << other;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, QuilletCodeForms, ::testing::Values("forms-gcc12", "forms-gcc14"));

// The compiler's own frames of a Rust build (-Z emit-stack-sizes): per function its address,
// then the size as ULEB128.
std::map<uint64_t, int64_t> rustc_frames(const pellam::support::ElfReader& elf) {
  std::map<uint64_t, int64_t> out;
  const auto* sec = elf.section(".stack_sizes");
  if (!sec) return out;
  std::string_view data = elf.section_data(*sec);
  const size_t width = elf.is_64() ? 8 : 4;
  for (size_t at = 0; at + width < data.size();) {
    uint64_t addr = 0;
    for (size_t i = 0; i < width; ++i) addr |= uint64_t{static_cast<unsigned char>(data[at + i])} << (8 * i);
    at += width;
    int64_t size = 0;
    for (int shift = 0; at < data.size(); shift += 7) {
      const auto b = static_cast<unsigned char>(data[at++]);
      size |= int64_t{b & 0x7f} << shift;
      if (!(b & 0x80)) break;
    }
    out[addr & ~uint64_t{1}] = size;
  }
  return out;
}

// A Rust build names its functions in the listing and in the call graph alike: each function
// is measured once, under its unique name, with the compiler's own frame, and no call leads
// to a function the search does not know.
TEST(QuilletElfRun, RustFramesAreTheCompilersUnderTheUniqueNames) {
  for (const char* name : {"fw-a64.elf", "fw-cm.elf"}) {
    const std::string path = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/rust/" + name;
    auto elf = pellam::support::ElfReader::open(path);
    const std::map<uint64_t, int64_t> frames = rustc_frames(*elf);
    ASSERT_GE(frames.size(), 5u) << name;
    pellam::vorrel::SymbolManager symbols(elf, nullptr, "", nullptr);
    std::map<std::string, int64_t> want;
    for (const auto& [addr, bytes] : frames) {
      const auto* s = symbols.elf_symbols.find(addr);
      ASSERT_TRUE(s) << name << " " << addr;
      want[(*s)->name_id] = bytes;
    }
    ElfRunArgs a;
    a.elf_path = path;
    std::vector<std::string> entries;
    for (const auto& [f, bytes] : want) entries.push_back(f);
    a.options.entry_functions = entries;
    Report r = analyze_quillet(a);
    for (const auto& [f, bytes] : want) {
      const Report& item = r["stack_analysis"][f];
      EXPECT_EQ(item["frame_size"], bytes) << name << " " << f;
      for (const auto& w : item["warnings"])
        EXPECT_EQ(w.get<std::string>().find("unknown callee"), std::string::npos) << name << " " << f << ": " << w;
    }
  }
}

TEST(QuilletElfRun, FramesThatNeedThePoolOrAreProbed) {
  struct Case {
    const char* elf;
    const char* function;
    int64_t frame;
  };
  const std::vector<Case> cases = {
      {"m0/app.elf", "big_frame", 608},  // ldr r4, [pc, #..]; add sp, r4 with a negative pool word
      {"m4/app.elf", "big_frame", 600},
      {"m4/app.elf", "probed", 20008},  // stack-clash probes go through ip, the frame is exact
      {"a64/app.elf", "huge_frame", 16 + 0x1010},
  };
  for (const auto& c : cases) {
    ElfRunArgs a;
    a.elf_path = fixture(c.elf);
    a.options.entry_functions = std::vector<std::string>{c.function};
    Report r = analyze_quillet(a);
    EXPECT_EQ(r["stack_analysis"][c.function]["frame_size"], c.frame) << c.elf << " " << c.function;
  }
}

// A secure entry that calls a non-secure callback through libgcc's trampoline, an assembly
// routine named by a symbol without a type: the trampoline's frame is on the chain, eight
// registers, 136 bytes and the two words its blxns stacks on the secure stack; a start
// routine of the same kind is an entry with its callee.
TEST(QuilletElfRun, CalledCodeOfUntypedSymbolsHasItsFrame) {
  ElfRunArgs a;
  a.elf_path = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/cfg/cmse_cm.elf";
  Report r = analyze_quillet(a);
  const Report& fire = r["stack_analysis"]["sec_fire"];
  EXPECT_EQ(fire["worst_case_path"].back(), "__gnu_cmse_nonsecure_call");
  EXPECT_EQ(fire["per_function_frames"]["__gnu_cmse_nonsecure_call"], 32 + 136 + 8);
  EXPECT_EQ(fire["worst_case_depth"], 8 + 32 + 136 + 8);
  EXPECT_EQ(r["stack_analysis"]["_start"]["worst_case_path"].back(), "secure_main");
}

// Code in ITCM at address 0 and in RAM, reached from flash through GNU ld's veneers: the chain
// goes on through each veneer (no frame of its own) to its callee, as GCC's frames add up
// (main 16, ram_fn 8, ram_only 32; itcm_second 8, itcm_first 8), with nothing unknown.
TEST(QuilletElfRun, ChainsGoOnThroughLinkerVeneers) {
  ElfRunArgs a;
  a.elf_path = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/cfg/itcm_cm7.elf";
  a.options.entry_functions = std::vector<std::string>{"main", "itcm_second"};
  Report r = analyze_quillet(a);
  const Report& m = r["stack_analysis"]["main"];
  EXPECT_EQ(m["worst_case_depth"], 16 + 8 + 32);
  EXPECT_EQ(m["worst_case_path"], Report::array({"main", "itcm.c___ram_fn_veneer", "ram_fn", "ram_only"}));
  EXPECT_EQ(m["has_unknown_callees"], false);
  const Report& t = r["stack_analysis"]["itcm_second"];
  EXPECT_EQ(t["worst_case_depth"], 8 + 8);
  EXPECT_EQ(t["worst_case_path"][1], "itcm_first");
  EXPECT_EQ(t["has_unknown_callees"], false);
}

// clang's machine outliner (-moutline): a piece reached by bl that ends in a tail call (b deep)
// is on the chain without a frame of its own, and the callee of its tail call adds its frame
// (step_a's 48, deep's 272); run's chain goes through it as well.
TEST(QuilletElfRun, OutlinedPiecesAndTheirTailCallsAreOnTheChain) {
  ElfRunArgs a;
  a.elf_path = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/cfg/outline_plt_a64.elf";
  a.options.entry_functions = std::vector<std::string>{"step_a", "run"};
  Report r = analyze_quillet(a);
  const Report& s = r["stack_analysis"]["step_a"];
  EXPECT_EQ(s["worst_case_depth"], 48 + 272);
  EXPECT_EQ(s["worst_case_path"], Report::array({"step_a", "outline_plt_a64.c_OUTLINED_FUNCTION_1", "deep"}));
  EXPECT_EQ(s["per_function_frames"]["outline_plt_a64.c_OUTLINED_FUNCTION_1"], 0);
  EXPECT_EQ(r["stack_analysis"]["run"]["worst_case_depth"], 48 + 48 + 272);
}

// Thumb-1's far jumps push a scratch register around the load of the address (GNU ld's veneer
// push {r0}, its position-independent one too; ld.lld's thunk push {r0, r1}, its
// position-independent one push {r0}, its execute-only one push {r0, r1}): the chain goes on through each to its
// callee, with the veneer's push counted on top of the compilers' frames (GCC: main 16, ram_fn 16, ram_only 40; clang:
// main 16, ram_fn 16, ram_only 32), with nothing unknown: main's call of flash_helper at address 8 (GCC) names it too.
TEST(QuilletElfRun, ChainsGoOnThroughThumb1FarJumps) {
  const struct {
    const char* elf;
    const char* veneer;
    int64_t depth;
  } cases[] = {
      {"ramfar_cm0.elf", "ramfar.c___ram_fn_veneer", 16 + 4 + 16 + 40},
      {"ramfar_pic_cm23.elf", "ramfar.c___ram_fn_veneer", 16 + 4 + 16 + 40},
      {"ramfar_lld_cm0.elf", "ramfar.c___Thumbv6MABSLongThunk_ram_fn", 16 + 8 + 16 + 32},
      {"ramfar_lldpie_cm0.elf", "ramfar.c___Thumbv6MPILongThunk_ram_fn", 16 + 4 + 16 + 32},
      {"ramfar_lldxo_cm0.elf", "ramfar.c___Thumbv6MABSXOLongThunk_ram_fn", 16 + 8 + 16 + 32},
  };
  for (const auto& c : cases) {
    ElfRunArgs a;
    a.elf_path = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/cfg/" + c.elf;
    a.options.entry_functions = std::vector<std::string>{"main"};
    Report r = analyze_quillet(a);
    const Report& m = r["stack_analysis"]["main"];
    EXPECT_EQ(m["worst_case_depth"], c.depth) << c.elf;
    EXPECT_EQ(m["worst_case_path"], Report::array({"main", c.veneer, "ram_fn", "ram_only"})) << c.elf;
    EXPECT_EQ(m["has_unknown_callees"], false) << c.elf;
  }
}

// The timing architecture is the core's that the image's build attributes name.
TEST(QuilletElfRun, TimingArchitectureFollowsTheBuildAttributes) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"m4/app.elf", "armv7e-m"}, {"m0/app.elf", "armv6-m"}, {"m33/app.elf", "armv8-m.main"}};
  for (const auto& [elf, timing] : cases) {
    ElfRunArgs a;
    a.elf_path = fixture(elf);
    a.options.entry_functions = std::vector<std::string>{"main"};
    Report r = analyze_quillet(a);
    EXPECT_EQ(r["architecture"], "cortexm") << elf;
    EXPECT_EQ(r["timing_architecture"], timing) << elf;
  }
}

TEST(QuilletElfRun, TwinStaticsAreTwoNodes) {
  ElfRunArgs a;
  a.elf_path = fixture("m4/app.elf");
  a.options.entry_functions = std::vector<std::string>{"update", "a_tick", "b_tick"};
  a.options.stack_budget = Number::integer(100);
  Report r = analyze_quillet(a);
  const Report& update = r["stack_analysis"]["update"];
  EXPECT_TRUE(update.contains("error"));
  EXPECT_EQ(update["verdict"], "FAIL");
  EXPECT_EQ(
      update["warnings"][0],
      "update names 2 functions (a.c_update, b.c_update): none of them is measured under it; name one by its key");
  EXPECT_EQ(r["stack_analysis"]["a_tick"]["worst_case_path"].back(), "a.c_update");
  EXPECT_EQ(r["stack_analysis"]["b_tick"]["worst_case_path"].back(), "b.c_update");
  EXPECT_EQ(r["stack_analysis"]["b_tick"]["verdict"], "FAIL");
  EXPECT_EQ(r["stack_analysis"]["a_tick"]["verdict"], "PASS");
}

TEST(QuilletElfRun, BadInputIsRefusedAndLeavesNothingBehind) {
  PrivateTmp tmp;
  auto run = [](std::string path, std::optional<std::string> arch) {
    ElfRunArgs a;
    a.elf_path = std::move(path);
    a.architecture = std::move(arch);
    return analyze_quillet(a);
  };
  try {
    run(fixture("m4/app.elf"), "arm");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unsupported architecture: 'arm'  (supported: aarch64, cortexm, tricore)");
  }
  EXPECT_THROW(run(fixture("missing.elf"), std::nullopt), FileError);
  EXPECT_THROW(run(fixture("src/main.c"), std::nullopt), pellam::support::ElfError);
  // A machine the analysis does not know is refused before the core runs.
  try {
    run(std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/x86_64/app.elf", std::nullopt);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unsupported architecture: 'EM_X86_64'  (supported: aarch64, cortexm, tricore)");
  }
  // The core's own refusal (an architecture the ELF contradicts) after the directory exists.
  EXPECT_THROW(run(fixture("m4/app.elf"), "aarch64"), pellam::vorrel::VorrelException);
  ElfRunArgs zero;
  zero.elf_path = fixture("m4/app.elf");
  zero.options.stack_budget = Number::integer(0);
  EXPECT_THROW(analyze_quillet(zero), std::invalid_argument);
  EXPECT_TRUE(tmp.empty());
  // The alias of the core's name runs as cortexm.
  Report r = run(fixture("m4/app.elf"), "armcortexm");
  EXPECT_EQ(r["architecture"], "cortexm");
  EXPECT_TRUE(tmp.empty());
}

// While a run holds its ELF, every reader of the ELF's facts takes that one copy, whatever
// happens to the file; once it is let go, the file is read again, faults and all.
TEST(QuilletElfRun, ElfFactsReadFromTheCopyTheRunHolds) {
  pellam::test::TempDir dir{"quillet-elf"};
  const std::string path = dir.path + "/app.elf";
  fs::copy_file(fixture("m4/app.elf"), path);
  const AddrToName names = _load_func_addr_to_name(path);
  ASSERT_FALSE(names.empty());
  {
    const detail::SharedElf held(path);
    const auto first = detail::open_elf(path);
    std::ofstream(path, std::ios::trunc) << "no ELF";
    EXPECT_EQ(detail::open_elf(path), first);
    EXPECT_EQ(_detect_arch_from_elf(path), "cortexm");
    EXPECT_EQ(_load_func_addr_to_name(path), names);
    {
      const detail::SharedElf again(path);  // a second holder of the same path shares the copy
      EXPECT_EQ(detail::open_elf(path), first);
    }
    EXPECT_EQ(detail::open_elf(path), first);
  }
  EXPECT_THROW(detail::open_elf(path), pellam::support::ElfError);
  EXPECT_TRUE(_load_func_addr_to_name(path).empty());
  // An ELF that cannot be read is not held: each reader meets the fault itself.
  const detail::SharedElf unreadable(path);
  EXPECT_THROW(_detect_arch_from_elf(path), pellam::support::ElfError);
  EXPECT_THROW(detail::open_elf(dir.path + "/missing.elf"), pellam::support::ElfError);
}

TEST(QuilletElfRun, ListingRunOnTheCoresOwnOutputGivesTheSameReport) {
  // m4/app.elf.asm and m4/app.elf.callgraph.dot are what the core wrote for m4/app.elf.
  ReportOptions o;
  o.entry_functions = std::vector<std::string>{"main", "SysTick_Handler", "update"};
  o.stack_budget = Number::integer(25000);
  o.whole_binary = true;
  ElfRunArgs e;
  e.elf_path = fixture("m4/app.elf");
  e.options = o;
  FromFilesArgs f;
  f.asm_path = fixture("m4/app.elf.asm");
  f.callgraph_dot_path = fixture("m4/app.elf.callgraph.dot");
  f.architecture = "cortexm";
  f.elf_path = e.elf_path;
  f.options = o;
  Report from_elf = analyze_quillet(e);
  Report from_files = analyze_from_files(f);
  EXPECT_EQ(from_elf.dump(2), from_files.dump(2));
  // The committed report is what the Python module must return too.
  EXPECT_EQ(from_files.dump(2) + "\n", pellam::test::read_file(fixture("m4/report.json")));
}

}  // namespace
