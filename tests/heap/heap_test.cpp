/*
 * Checks how calls to allocators are found in ARM binaries and instruction listings, how their
 * sizes are recovered and totalled, and how two reports are compared. Binary tests scan a fixture
 * and flatten the report into caller and callee pairs, then compare these with pairs recorded from
 * objdump, so the expected calls do not come from the scanner itself. Sizes have no such reference
 * and are checked by caller name against literals in the tests. Listing, totals and diff tests
 * need no binary: they pass instruction strings or hand-built sites straight to the functions
 * below the scan.
 */
#include "pellam/service/vorrel/heap/heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/test_util.h"

namespace pellam::heap {
namespace {

std::string fixture(const std::string& name) {
  return std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/ostrell/" + name;
}

using Pairs = std::multiset<std::pair<std::string, std::string>>;

// The (caller, callee) pairs of objdump's calls that go to an allocator.
Pairs objdump_calls(const std::string& calls_file, const NameSet& allocators = default_allocators()) {
  // The file holds whitespace-separated pairs, caller first. One that cannot be opened gives an
  // empty result, which then fails against a scan that found sites.
  Pairs out;
  std::ifstream in(fixture(calls_file));
  std::string caller, callee;
  while (in >> caller >> callee)
    if (allocators.count(callee)) out.emplace(caller, callee);
  return out;
}

Pairs scanned(const HeapReport& r) {
  Pairs out;
  for (const auto& [caller, sites] : r.per_function.entries())
    for (const auto& s : sites) out.emplace(s.caller, s.callee);
  return out;
}

// Sizes stay in the order the report lists the sites. An entry appears here once a site is pushed,
// so count() on a caller tells whether it has sites at all.
std::map<std::string, std::vector<std::optional<int64_t>>> sizes_by_caller(const HeapReport& r) {
  std::map<std::string, std::vector<std::optional<int64_t>>> out;
  for (const auto& [caller, sites] : r.per_function.entries())
    for (const auto& s : sites) out[caller].push_back(s.size);
  return out;
}

// Covers one instruction taken alone: a size comes back when it loads a literal into the first
// argument register of that architecture. Another destination, a register source, a literal pool
// load, an unhandled architecture or a literal too wide for int64_t gives nullopt. The -1 is
// returned as it stands here; dropping negative sizes is left to the callers.
TEST(HeapTables, SizeOfOneInstruction) {
  struct Case {
    const char* insn;
    const char* arch;
    std::optional<int64_t> size;
  };
  const Case cases[] = {
      {"mov x0, #0x80", "aarch64", 128},
      {"mov w0, #16", "aarch64", 16},
      {"MOV X0, #0X20", "aarch64", 32},
      {"movz x0, #0x1, lsl #16", "aarch64", 65536},  // the shift is applied
      {"movz w0, #0x2, lsl #32", "aarch64", int64_t{2} << 32},
      {"mov x1, #8", "aarch64", std::nullopt},
      {"mov x0, x19", "aarch64", std::nullopt},
      {"movs r0, #4", "cortexm", 4},
      {"mov.w r0, #0x100", "cortexm", 256},
      {"movw r0, #1000", "cortexm", 1000},
      {"mov r0, #-1", "cortexm", -1},
      {"ldr r0, =0x100", "cortexm", std::nullopt},
      {"movs r1, #4", "cortexm", std::nullopt},
      {"mov r0, #0xffffffffffffffffff", "cortexm", std::nullopt},
      {"mov x0, #0x80", "tricore", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_size_insn(c.insn, c.arch), c.size) << c.insn << " " << c.arch;
}

// The sign comes before the hex prefix, and the prefix may be in either case. A prefix without
// digits must throw rather than read as zero.
TEST(HeapTables, ParseImmediate) {
  EXPECT_EQ(parse_imm("0x80"), 128);
  EXPECT_EQ(parse_imm("0XFF"), 255);
  EXPECT_EQ(parse_imm("-0x10"), -16);
  EXPECT_EQ(parse_imm("128"), 128);
  EXPECT_EQ(parse_imm("-1"), -1);
  EXPECT_EQ(parse_imm("0"), 0);
  EXPECT_THROW(parse_imm("0x"), std::invalid_argument);
}

// The last letter of these mangled names is the size type: j is unsigned int, used on 32-bit ARM,
// and m is unsigned long, used on AArch64. Both forms must be in both sets, or the call is either
// missed or left without its size.
TEST(HeapTables, ThirtyTwoBitNewIsAnAllocatorWithItsSizeFirst) {
  for (const char* name : {"_Znwj", "_Znaj", "_Znwm", "_Znam"}) {
    EXPECT_TRUE(default_allocators().count(name)) << name;
    EXPECT_TRUE(size_in_first_arg().count(name)) << name;
  }
}

// Groups sites under their caller in the order given, the shape build_report takes. The fourth
// value of a site is its instruction index.
PerFunction sites(std::initializer_list<AllocSite> list) {
  PerFunction pf;
  for (const auto& s : list) pf.sites_of(s.caller).push_back(s);
  return pf;
}

TEST(HeapReportTotals, DeallocatorsAreSitesButNeitherBytesNorDynamic) {
  auto r = build_report(sites({{"f", "malloc", 64, 1},
                               {"f", "malloc", std::nullopt, 3},
                               {"f", "calloc", std::nullopt, 5},
                               {"f", "free", std::nullopt, 7},
                               {"f", "malloc", 0, 9}}));
  // All five sites count, free included. The bytes are 64 + 0, since a literal zero is a known
  // size, and the dynamic sites are the unsized malloc and the calloc.
  EXPECT_EQ(r.totals.alloc_sites, 5);
  EXPECT_EQ(r.totals.static_bytes, 64);
  EXPECT_EQ(r.totals.dynamic_sites, 2);
  std::vector<std::pair<std::string, int64_t>> by_callee{{"malloc", 3}, {"calloc", 1}, {"free", 1}};
  EXPECT_EQ(r.totals.by_callee, by_callee);
}

TEST(HeapReportTotals, NegativeLiteralIsDynamicNeverSubtracted) {
  // The -1 site moves to the dynamic count, so the bytes stay at 32 instead of becoming 31.
  auto r = build_report(sites({{"f", "malloc", 32, 1}, {"f", "malloc", -1, 3}}));
  EXPECT_EQ(r.totals.static_bytes, 32);
  EXPECT_EQ(r.totals.dynamic_sites, 1);
}

TEST(HeapLinkedScan, CortexMCallsAreThoseObjdumpShows) {
  auto r = scan_heap(fixture("cm_app.elf"));
  EXPECT_EQ(scanned(r), objdump_calls("cm_app.calls.txt"));
  auto sizes = sizes_by_caller(r);
  EXPECT_EQ(sizes["fixed_block"], std::vector<std::optional<int64_t>>{64});
  EXPECT_EQ(sizes["sized_block"], std::vector<std::optional<int64_t>>{std::nullopt});
  EXPECT_EQ(sizes["rtos_block"], std::vector<std::optional<int64_t>>{128});
  // _Znwj(sizeof(Node)) and _Znaj(6 * sizeof(int)) on a 32-bit target.
  EXPECT_EQ(sizes["make_node"], (std::vector<std::optional<int64_t>>{8, 24, std::nullopt}));
  // Two file-static functions named helper: both keep their sites.
  std::vector<std::optional<int64_t>> helpers = sizes["helper"];
  // Sorted because the order in which the two functions of the same name are scanned is not part
  // of what is checked.
  std::sort(helpers.begin(), helpers.end());
  EXPECT_EQ(helpers, (std::vector<std::optional<int64_t>>{24, 48}));
}

TEST(HeapLinkedScan, AArch64StaticSizesAndOverwrittenRegister) {
  auto r = scan_heap(fixture("a64_static.elf"));
  EXPECT_EQ(scanned(r), objdump_calls("a64_static.calls.txt"));
  auto sizes = sizes_by_caller(r);
  EXPECT_EQ(sizes["big_block"], std::vector<std::optional<int64_t>>{0x10000});
  EXPECT_EQ(sizes["small_block"], std::vector<std::optional<int64_t>>{0x80});
  EXPECT_EQ(sizes["counted"], std::vector<std::optional<int64_t>>{std::nullopt});
  // mov x0, #32 then mov x0, x19: x0 no longer holds the literal at the call.
  EXPECT_EQ(sizes["overwritten"], std::vector<std::optional<int64_t>>{std::nullopt});
  EXPECT_FALSE(sizes.count("get_allocator"));  // takes malloc's address, calls nothing
}

// Had the call been counted under each symbol that covers the code, the site count would exceed 1
// and the 48 bytes would be added repeatedly.
TEST(HeapLinkedScan, SymbolsSharingCodeCountItsCallsOnce) {
  auto r = scan_heap(fixture("a64_alias.elf"));
  EXPECT_EQ(scanned(r), objdump_calls("a64_alias.calls.txt"));
  EXPECT_EQ(r.totals.alloc_sites, 1);
  EXPECT_EQ(r.totals.static_bytes, 48);
}

// The branch goes to a PLT stub, yet the site must carry the allocator's own name to match the
// set. Caller names stay mangled, as the last lookup shows.
TEST(HeapLinkedScan, AArch64DynamicCallsReachAllocatorsThroughThePlt) {
  auto r = scan_heap(fixture("a64_dyn.elf"));
  EXPECT_EQ(scanned(r), objdump_calls("a64_dyn.calls.txt"));
  auto sizes = sizes_by_caller(r);
  EXPECT_EQ(sizes["buffer"], std::vector<std::optional<int64_t>>{100});
  EXPECT_EQ(sizes["_Z4pairv"], std::vector<std::optional<int64_t>>{16});
}

TEST(HeapLinkedScan, ArmStateCodeIsDecodedAsA32) {
  auto r = scan_heap(fixture("a32_app.elf"));
  EXPECT_EQ(scanned(r), objdump_calls("a32_app.calls.txt"));
  auto sizes = sizes_by_caller(r);
  EXPECT_EQ(sizes["frame"], std::vector<std::optional<int64_t>>{64});
  EXPECT_EQ(sizes["dynamic_frame"], std::vector<std::optional<int64_t>>{std::nullopt});
}

TEST(HeapLinkedScan, AllocatorSetReplacesTheDefault) {
  // The nullopt leaves the architecture to be read from the file. The _Znwj and _Znaj calls in
  // make_node, which a default scan of this file reports, must be gone.
  auto r = scan_heap(fixture("cm_app.elf"), std::nullopt, NameSet{"pvPortMalloc"});
  EXPECT_EQ(scanned(r), (Pairs{{"rtos_block", "pvPortMalloc"}}));
}

// In an unlinked object the call target is known from its relocation. Sites found this way carry
// -1 as their instruction index.
TEST(HeapObjectScan, CallRelocationsAreSitesAddressReferencesAreNot) {
  for (const char* obj : {"cm_main.o", "a64_main.o"}) {
    auto r = scan_heap(fixture(obj));
    EXPECT_EQ(scanned(r), objdump_calls(std::string(obj) + ".calls.txt")) << obj;
    for (const auto& [caller, list] : r.per_function.entries())
      for (const auto& s : list) EXPECT_EQ(s.insn_index, -1);
  }
  auto cm = sizes_by_caller(scan_heap(fixture("cm_main.o")));
  EXPECT_EQ(cm["fixed_block"], std::vector<std::optional<int64_t>>{64});
  EXPECT_EQ(cm["helper"], std::vector<std::optional<int64_t>>{24});  // Thumb start, bit 0 cleared
  EXPECT_EQ(cm["rtos_block"], std::vector<std::optional<int64_t>>{128});
  auto a64 = sizes_by_caller(scan_heap(fixture("a64_main.o")));
  EXPECT_EQ(a64["big_block"], std::vector<std::optional<int64_t>>{0x10000});
  EXPECT_EQ(a64["overwritten"], std::vector<std::optional<int64_t>>{std::nullopt});
  EXPECT_FALSE(a64.count("get_allocator"));
}

TEST(HeapScan, OtherArchitecturesGiveTheEmptyReport) {
  test::TempDir dir("heap");
  std::string tricore = dir / "tricore.elf";
  std::filesystem::copy_file(fixture("cm_app.elf"), tricore);
  // Opening for both reading and writing keeps the copied contents; output mode alone would
  // truncate the file.
  std::fstream f(tricore, std::ios::in | std::ios::out | std::ios::binary);
  // e_machine starts at byte 18 of an ELF header, after 16 bytes of e_ident and two of e_type, and
  // is stored here low byte first.
  f.seekp(18);
  const char machine[2] = {44, 0};  // EM_TRICORE
  f.write(machine, 2);
  // Closing flushes the patch to disk before the scanner opens the file by path.
  f.close();
  EXPECT_EQ(detect_arch(tricore), "");
  // The unsupported architecture is reached both ways: from the file's header, and from an
  // argument that overrides an AArch64 header.
  for (auto r : {scan_heap(tricore), scan_heap(fixture("a64_static.elf"), "tricore")}) {
    EXPECT_TRUE(r.per_function.empty());
    EXPECT_EQ(r.totals.alloc_sites, 0);
    EXPECT_TRUE(r.totals.by_callee.empty());
  }
  // "" reads the architecture from the file
  EXPECT_EQ(scanned(scan_heap(fixture("a64_static.elf"), "")), objdump_calls("a64_static.calls.txt"));
}

TEST(HeapScan, BadInputRaises) {
  test::TempDir dir("heap");
  EXPECT_THROW(scan_heap(dir / "missing.elf"), FileNotFoundError);
  test::write_file(dir / "text.elf", "not an elf\n");
  EXPECT_THROW(scan_heap(dir / "text.elf"), support::ElfError);
  std::string whole = test::read_file(fixture("cm_app.elf"));
  // 200 bytes still hold the complete ELF header, so the error has to come from data the header
  // points to.
  test::write_file(dir / "cut.elf", whole.substr(0, 200));
  EXPECT_THROW(scan_heap(dir / "cut.elf"), support::ElfError);
}

// An empty target means no named direct call. The architectures differ: AArch64 lines must be
// lower case and keep an offset such as +0x10 in the name, while Cortex-M accepts upper case and
// drops the offset. Register operands of blx are not symbols, whatever their case.
TEST(HeapListingScan, CallTargets) {
  struct Case {
    const char* line;
    const char* arch;
    const char* target;
  };
  const Case cases[] = {
      {"bl malloc", "aarch64", "malloc"},
      {"bl 0x4000 <malloc>", "aarch64", "malloc"},
      {"bl 0x4000 <malloc@plt>", "aarch64", "malloc"},
      {"BL malloc", "aarch64", ""},
      {"  bl malloc", "aarch64", ""},
      {"bl 0x4000", "aarch64", ""},
      {"bl x8", "aarch64", ""},
      {"blr x8", "aarch64", ""},
      {"bl #0x4000", "aarch64", "#0x4000"},
      {"bl 0x4000 <malloc+0x10>", "aarch64", "malloc+0x10"},
      {"bl 0x4000 <malloc+0x10>", "cortexm", "malloc"},
      {"BL.W pvPortMalloc", "cortexm", "pvPortMalloc"},
      {"blx malloc", "cortexm", "malloc"},
      {"blx r3", "cortexm", ""},
      {"blx LR", "cortexm", ""},
      {"bl 4000 <malloc>", "cortexm", ""},
      {"bl malloc", "tricore", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_call_symbol(c.line, c.arch), c.target) << c.line << " " << c.arch;
}

TEST(HeapListingScan, SitesAndLookBack) {
  auto one = scan_function_insns("f", {"mov x0, #0x40", "bl malloc"}, "aarch64", default_allocators());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (AllocSite{"f", "malloc", 64, 1}));

  // The literal sits five instructions before the call, beyond the reach of the look-back.
  std::vector<std::string> far{"mov w0, #16", "nop", "nop", "nop", "nop", "bl malloc"};
  EXPECT_EQ(extract_static_size(far, 5, "aarch64"), std::nullopt);
  EXPECT_EQ(extract_static_size({"mov x0, #32", "mov x0, x19", "bl malloc"}, 2, "aarch64"), std::nullopt);
  // A call in between may change r0, so the 24 no longer counts. Writing r1 in the next case
  // leaves it valid, while a pop whose list includes r0 ends it.
  EXPECT_EQ(extract_static_size({"movs r0, #24", "bl foo", "bl malloc"}, 2, "cortexm"), std::nullopt);
  EXPECT_EQ(extract_static_size({"movs r0, #24", "mov r1, r4", "bl malloc"}, 2, "cortexm"), 24);
  EXPECT_EQ(extract_static_size({"movs r0, #24", "pop {r0, r1}", "bl malloc"}, 2, "cortexm"), std::nullopt);
  EXPECT_EQ(extract_static_size({"mov r0, #-1", "bl malloc"}, 1, "cortexm"), std::nullopt);
  EXPECT_EQ(extract_static_size({"bl malloc"}, 0, "aarch64"), std::nullopt);
  EXPECT_THROW(extract_static_size({"bl malloc"}, 3, "aarch64"), std::out_of_range);

  // The first argument of calloc is an element count, so the 8 must not be reported as a byte
  // size.
  auto calloc_site = scan_function_insns("g", {"mov x0, #8", "bl calloc"}, "aarch64", default_allocators());
  ASSERT_EQ(calloc_site.size(), 1u);
  EXPECT_EQ(calloc_site[0].size, std::nullopt);
}

HeapReport report_of(std::initializer_list<AllocSite> list) { return build_report(sites(list)); }

TEST(HeapDiff, SitesKeyedByCallerCalleeAndSize) {
  auto base = report_of({{"f", "malloc", 16, 1},
                         {"g", "malloc", std::nullopt, 2},
                         {"h", "free", std::nullopt, 0},
                         {"k", "malloc", 8, 0}});
  auto cur = report_of({{"f", "malloc", 32, 1},
                        {"g", "malloc", std::nullopt, 9},
                        {"g", "malloc", 0, 1},
                        {"k", "malloc", 8, 0},
                        {"k", "malloc", 8, 2},
                        {"k", "malloc", 8, 4},
                        {"m", "free", std::nullopt, 0}});
  // Instruction indexes are not part of the key, so g's unsized call moving from 2 to 9 is no
  // change. Repeats are counted: k goes from one site of 8 bytes to three, giving two additions. A
  // changed size, as in f, is one removal plus one addition.
  auto d = diff_heap(base, cur);
  auto keys = [](const std::vector<SiteKey>& v) {
    std::vector<std::tuple<std::string, std::string, std::optional<int64_t>>> out;
    for (const auto& k : v) out.emplace_back(k.caller, k.callee, k.size);
    return out;
  };
  using T = std::tuple<std::string, std::string, std::optional<int64_t>>;
  EXPECT_EQ(keys(d.added), (std::vector<T>{{"f", "malloc", 32},
                                           {"g", "malloc", 0},
                                           {"k", "malloc", 8},
                                           {"k", "malloc", 8},
                                           {"m", "free", std::nullopt}}));
  EXPECT_EQ(keys(d.removed), (std::vector<T>{{"f", "malloc", 16}, {"h", "free", std::nullopt}}));
  EXPECT_EQ(d.alloc_sites_before, 4);
  EXPECT_EQ(d.alloc_sites_after, 7);
  // Before, 16 + 8 = 24; after, 32 + 0 + 3 * 8 = 56. The free sites add neither bytes nor dynamic
  // sites, which leaves g's unsized malloc as the one dynamic site on both sides.
  EXPECT_EQ(d.static_bytes_before, 24);
  EXPECT_EQ(d.static_bytes_after, 56);
  EXPECT_EQ(d.dynamic_count_before, 1);
  EXPECT_EQ(d.dynamic_count_after, 1);

  auto same = diff_heap(cur, cur);
  EXPECT_TRUE(same.added.empty());
  EXPECT_TRUE(same.removed.empty());
}

}  // namespace
}  // namespace pellam::heap
