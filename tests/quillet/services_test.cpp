// Frame measurement, listing readers, callee extraction and the DOT reader.
#include <gtest/gtest.h>

#include "common/test_util.h"
#include "pellam/service/vorrel/quillet/quillet.h"

using namespace pellam::quillet;

namespace {

// Leaves the address list and the byte map at their defaults, so it suits cases that need neither
// loop detection nor literal pool values. Tests about loops, branches or pools call
// compute_frame_size directly with addresses.
int64_t frame(std::vector<std::string> insns, const char* arch) { return compute_frame_size(insns, arch); }

// An expected value of 0 covers several outcomes: an empty body, an architecture that is not
// recognised, an instruction that is no sp adjustment, and one that raises sp.
struct FrameCase {
  const char* arch;
  std::vector<std::string> insns;
  int64_t expected;
};

// Instruction texts match in any case, as "SUB SP, SP, #0X20" shows, but the architecture name is
// case-sensitive: "AArch64" measures 0 where "aarch64" measures 32.
TEST(QuilletFrameSize, RecognisedFormsAndTheirBytes) {
  // Byte counts follow from register counts: push.w {r4-r11, lr} holds nine core registers of 4
  // bytes, 36; vpush {d8-d15} holds eight doubles of 8 bytes, 64; four s registers take 16. "#1,
  // lsl #12" is 1 << 12 = 4096. In the two-exit Cortex-M case the offset runs 8, 24, 8, 0, 8, 16,
  // so the answer is the peak 24, not the sum of the pushes. The AArch64 one runs 32, 0, 32, 48
  // and gives 48.
  const std::vector<FrameCase> cases = {
      {"aarch64", {}, 0},
      {"x86", {"sub sp, sp, #0x20"}, 0},
      {"AArch64", {"sub sp, sp, #0x20"}, 0},
      {"aarch64", {"sub sp, sp, #0x20"}, 32},
      {"aarch64", {"SUB SP, SP, #0X20"}, 32},
      {"aarch64", {"sub sp, sp, #1, lsl #12"}, 4096},
      {"aarch64", {"stp x29, x30, [sp, #-0x30]!"}, 48},
      {"aarch64", {"str x19, [sp, #-16]!"}, 16},
      {"aarch64", {"stp x29, x30, [sp, #16]"}, 0},
      {"aarch64", {"add sp, sp, #0x20"}, 0},
      {"aarch64", {"ldp x29, x30, [sp], #0x30"}, 0},
      {"aarch64", {"sub sp, sp, #16, lsl"}, 0},
      // A negative immediate raises sp; it is no frame.
      {"aarch64", {"sub sp, sp, #-16"}, 0},
      {"cortexm", {"push {r4, r5, r6, r7, lr}"}, 20},
      {"cortexm", {"push.w {r4-r11, lr}"}, 36},
      {"cortexm", {"sub sp, #0x10"}, 16},
      {"cortexm", {"sub.w sp, sp, #0x208"}, 520},
      {"cortexm", {"subw sp, sp, #520"}, 520},
      {"cortexm", {"sub sp, #8 @ comment"}, 8},
      {"cortexm", {"vpush {d8-d15}"}, 64},
      {"cortexm", {"vpush {s16, s17, s18, s19}"}, 16},
      {"cortexm", {"stmdb sp!, {r4-r7}"}, 16},
      {"cortexm", {"str lr, [sp, #-4]!"}, 4},
      {"cortexm", {"strd r4, r5, [sp, #-8]!"}, 8},
      {"cortexm", {"pop {r4, pc}"}, 0},
      {"cortexm", {"add sp, #0x10"}, 0},
      {"tricore", {"svlcx"}, 64},
      {"tricore", {"sub.a sp, #0x20"}, 32},
      {"tricore", {"lea sp, [sp]#-0x100"}, 256},
      {"tricore", {"movh.a sp, #0xd000", "lea sp, [sp]#-0x100"}, 0},
      {"tricore", {"movh.a sp, #0xd000", "add.a sp, #-8"}, 8},
      {"tricore", {"add.a sp, #8"}, 0},
      // The frame is the peak of the net offset: two exits that each rebuild the same
      // frame count it once.
      {"cortexm", {"push {r4, lr}", "sub sp, #16", "add sp, #16", "pop {r4, pc}", "push {r4, lr}", "sub sp, #8"}, 24},
      {"aarch64",
       {"stp x29, x30, [sp, #-32]!", "ldp x29, x30, [sp], #32", "ret", "stp x29, x30, [sp, #-32]!", "sub sp, sp, #16"},
       48},
  };
  for (const auto& c : cases) {
    // The instructions are joined just to label a failure; the measurement takes the vector
    // itself.
    std::string joined;
    for (const auto& i : c.insns) joined += i + "; ";
    EXPECT_EQ(frame(c.insns, c.arch), c.expected) << c.arch << ": " << joined;
  }
}

TEST(QuilletFrameSize, AdjustmentsInsideBackwardBranchLoopsCountNothing) {
  // A stack-clash probe loop lowering sp by 4096 per turn, then the exact remainder.
  std::vector<std::string> insns = {
      "stp x29, x30, [sp, #-16]!", "sub sp, sp, #1, lsl #12", "str xzr, [sp]", "cmp sp, x16", "b.ne 0x1004",
      "sub sp, sp, #0x20"};
  // One address per instruction, paired by index. The branch at 0x1010 goes back to 0x1004, so its
  // span takes in the 4096-byte step but neither the stp at 0x1000 nor the last sub at 0x1014.
  // That leaves 16 + 32 = 48.
  std::vector<uint64_t> addrs = {0x1000, 0x1004, 0x1008, 0x100c, 0x1010, 0x1014};
  EXPECT_EQ(compute_frame_size(insns, ARCH_AARCH64, &addrs), 48);
  // Addresses shorter than the instructions: those past the end are never in a loop.
  std::vector<uint64_t> short_addrs = {0x1000};
  // With a single address the branch has no position of its own and forms no span, so the probe
  // step is counted once: 16 + 4096 + 32 = 4144.
  EXPECT_EQ(compute_frame_size(insns, ARCH_AARCH64, &short_addrs), 16 + 4096 + 32);
}

// The frame is the highest sp offset a path through the function reaches: a push inside a
// backward branch's span counts when the branch closes no loop that moves sp, and what
// follows an early return still holds what its path pushed.
TEST(QuilletFrameSize, HighestOffsetAlongThePaths) {
  // Pairs each text with its address, since the result depends on where branches land. The
  // addresses advance by 2 or 4 bytes, as Thumb instructions do.
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, std::string>> body;
    int64_t frame;
  };
  // In the first case push {lr} takes 4 bytes and the sub 12, giving 16. The loop's back edge is
  // reached from the beq path, where sp has not moved, so the push still counts although it lies
  // between address 0 and the bne at 0x18. In the early-return case the code at 0x6 is reached by
  // the cbz with 8 bytes held, and sub sp, #8 makes 16; carrying on from the pop at 0x4 would give
  // 8. In the last case the sub repeats on each turn with no known count, so the push's 8 bytes
  // remain.
  const std::vector<Case> cases = {
      {"a push after the first check, reached again by the loop's back edge",
       {{0x0, "ldr r3, [r0]"},
        {0x2, "cmp r3, #0x13"},
        {0x4, "beq #0x14"},
        {0x6, "push {lr}"},
        {0x8, "sub sp, #0xc"},
        {0xa, "bl #0x100"},
        {0xe, "add sp, #0xc"},
        {0x10, "ldr.w pc, [sp], #4"},
        {0x14, "ldr r3, [r0, #4]"},
        {0x16, "subs r1, #1"},
        {0x18, "bne #0"},
        {0x1a, "bx lr"}},
       16},
      {"a push before the back edge's target: not pushed again",
       {{0x0, "push {r4, lr}"}, {0x2, "subs r0, #1"}, {0x4, "bne #2"}, {0x6, "pop {r4, pc}"}},
       8},
      {"a second allocation after an early return",
       {{0x0, "push {r4, lr}"},
        {0x2, "cbz r0, #0x6"},
        {0x4, "pop {r4, pc}"},
        {0x6, "sub sp, #8"},
        {0x8, "bl #0x100"},
        {0xc, "add sp, #8"},
        {0xe, "pop {r4, pc}"}},
       16},
      {"a conditional return goes on",
       {{0x0, "push {r4, lr}"},
        {0x2, "cmp r0, #0"},
        {0x4, "it eq"},
        {0x6, "popeq {r4, pc}"},
        {0x8, "sub sp, #8"},
        {0xa, "bl #0x100"},
        {0xe, "add sp, #8"},
        {0x10, "pop {r4, pc}"}},
       16},
      {"the cases of a table branch hold what the branch held",
       {{0x0, "push {r4, lr}"},
        {0x2, "tbb [pc, r0]"},
        {0x6, ".byte 0x2, 0x3"},
        {0x8, "pop {r4, pc}"},
        {0xa, "sub sp, #8"},
        {0xc, "bl #0x100"},
        {0x10, "add sp, #8"},
        {0x12, "pop {r4, pc}"}},
       16},
      {"a loop that lowers sp each time round is declined",
       {{0x0, "push {r4, lr}"}, {0x2, "sub sp, #0x10"}, {0x4, "subs r0, #1"}, {0x6, "bne #2"}, {0x8, "bx lr"}},
       8},
  };
  for (const auto& c : cases) {
    std::vector<std::string> insns;
    std::vector<uint64_t> addrs;
    // Both vectors are filled in the same step because compute_frame_size matches instruction and
    // address by index.
    for (const auto& [addr, text] : c.body) {
      addrs.push_back(addr);
      insns.push_back(text);
    }
    EXPECT_EQ(compute_frame_size(insns, ARCH_CORTEXM, &addrs), c.frame) << c.what;
  }
}

// The instruction under test sits at 0x1010 behind four nops. A span runs from the branch target
// to the branch's own address, so a jump to 0x1004 yields {0x1004, 0x1010}.
TEST(QuilletLoopRanges, SpansFromBackwardBranches) {
  struct Case {
    const char* insn;
    std::vector<Span> spans;
  };
  // Cases without a span mark the limits: a target equal to the branch address or beyond it is no
  // loop, 0xff0 lies before the first instruction, and a call such as bl is no loop branch.
  // Targets may be decimal, 4096 being 0x1000, and for tbz the target is the last operand, not the
  // bit number before it.
  const std::vector<Case> cases = {
      {"b.ne 0x1000", {{0x1000, 0x1010}}},
      {"bne.n 0x1004", {{0x1004, 0x1010}}},
      {"b 4096", {{0x1000, 0x1010}}},
      {"tbz w0, #3, 0x1008", {{0x1008, 0x1010}}},
      {"bl 0x1000", {}},
      {"b 0x1010", {}},
      {"b 0x1020", {}},
      {"b 0xff0", {}},
      {"jlt.u d15, d0, 0x1000", {}},
      {"cbz r0, 0x1008", {{0x1008, 0x1010}}},
      // Any case, with or without a width; only the mnemonic itself names a branch.
      {"BNE.W 0x1000", {{0x1000, 0x1010}}},
      {"B.N 0x1004", {{0x1004, 0x1010}}},
      {"CBNZ r1, 0x1008", {{0x1008, 0x1010}}},
      {"loopu 0x1000", {{0x1000, 0x1010}}},
      {".n 0x1000", {}},
      {"bx.w 0x1000", {}},
      {"ldr r0, 0x1000", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> insns = {"nop", "nop", "nop", "nop", c.insn};
    std::vector<uint64_t> addrs = {0x1000, 0x1004, 0x1008, 0x100c, 0x1010};
    EXPECT_EQ(_loop_ranges(insns, &addrs), c.spans) << c.insn;
  }
  // Spans merge when they share an address. 0x20 and 0x21 are neighbours but share none, so those
  // two stay apart. Unsorted input comes out in ascending order.
  EXPECT_EQ(_merge_ranges({{0x10, 0x20}, {0x20, 0x30}}), (std::vector<Span>{{0x10, 0x30}}));
  EXPECT_EQ(_merge_ranges({{0x10, 0x20}, {0x21, 0x30}}), (std::vector<Span>{{0x10, 0x20}, {0x21, 0x30}}));
  EXPECT_EQ(_merge_ranges({{0x30, 0x40}, {0x10, 0x20}}), (std::vector<Span>{{0x10, 0x20}, {0x30, 0x40}}));
  // The lookup takes the merged spans and a parallel list of their start addresses. Both must be
  // ascending and in step, which is the order _merge_ranges returns.
  std::vector<Span> merged = {{0x10, 0x20}, {0x30, 0x40}};
  std::vector<uint64_t> starts = {0x10, 0x30};
  // Both ends belong to a span: 0x10 and 0x20 are inside, while 0x0f and 0x21, one address away,
  // are outside.
  for (uint64_t in : {0x10, 0x20, 0x40}) EXPECT_TRUE(_in_loop(in, merged, starts)) << in;
  for (uint64_t out : {0x0f, 0x21, 0x41}) EXPECT_FALSE(_in_loop(out, merged, starts)) << out;
}

TEST(QuilletRegisterLists, CountsAndNumbers) {
  EXPECT_EQ(_count_regs("r4, r5, r6, r7, lr"), 5);
  EXPECT_EQ(_count_regs("r4-r11, lr"), 9);
  // fp stands for r11, so the range covers r8, r9, r10 and r11.
  EXPECT_EQ(_count_regs("r8-fp"), 4);
  // A range that runs backwards, or whose end is no core register, counts as one register and not
  // as zero or a negative number.
  EXPECT_EQ(_count_regs("r7-r4"), 1);
  EXPECT_EQ(_count_regs("r4-x9"), 1);
  EXPECT_EQ(_count_regs("r4-r5-r6"), 2);
  // The empty entry after the comma is counted too, which makes two.
  EXPECT_EQ(_count_regs("r4, "), 2);
  EXPECT_EQ(_reg_number("SP"), 13);
  EXPECT_EQ(_reg_number(" r3 "), 3);
  // The number is taken from the text with no upper bound. Names are trimmed and matched in any
  // case, and a name from another register set gives nullopt instead of a number.
  EXPECT_EQ(_reg_number("r99"), 99);
  EXPECT_EQ(_reg_number("x0"), std::nullopt);
  // Single registers take 4 bytes, so sixteen of them make 64. Ranges that are reversed, mixed or
  // have three parts fall back to 8 bytes, the size of one double register.
  EXPECT_EQ(_count_vfp_bytes("s16-s31"), 64);
  EXPECT_EQ(_count_vfp_bytes("S0-S3"), 16);
  EXPECT_EQ(_count_vfp_bytes("d15-d8"), 8);
  EXPECT_EQ(_count_vfp_bytes("s0-d3"), 8);
  EXPECT_EQ(_count_vfp_bytes("d8-d9-d10"), 8);
  EXPECT_EQ(_count_vfp_bytes("q4"), 8);
  // This one counts registers, not bytes: d8 to d15 is 8 here, while vpush of the same list makes
  // a frame of 64.
  EXPECT_EQ(_count_double_regs("d8-d15"), 8);
  EXPECT_EQ(_dreg_number("D15"), 15);
  EXPECT_EQ(_dreg_number("s8"), std::nullopt);
}

// Places the bytes at consecutive addresses starting at `at`. Addresses beyond the last byte have
// no entry at all, and the tests rely on that to stand for a pool word that is partly unknown.
ByteMap pool_bytes(uint64_t at, std::vector<uint8_t> bytes) {
  ByteMap m;
  for (size_t i = 0; i < bytes.size(); ++i) m.bytes[at + i] = bytes[i];
  return m;
}

TEST(QuilletRegisterForms, CortexMLiteralPoolValues) {
  // Read as a little-endian word these bytes are 0xFFFFF000, which is -4096 as a signed 32-bit
  // value.
  ByteMap minus_4096 = pool_bytes(0x8020, {0x00, 0xF0, 0xFF, 0xFF});
  // In Thumb code pc reads as the instruction address plus 4, rounded down to a multiple of 4 for
  // a literal load. The ldr at 0x8002 therefore uses 0x8004, and adding 0x1c gives 0x8020, where
  // the pool bytes are placed.
  std::vector<uint64_t> addrs = {0x8002, 0x8004, 0x8006};
  struct Case {
    std::vector<std::string> insns;
    std::optional<int64_t> value;
  };
  // The value holds only if nothing between the load and the use may change r3. A pop or ldmia
  // that lists r3 overwrites it, and a bl may clobber it, so the answer is nullopt. A store from
  // r3 and a load into r13 give r3 no value either.
  const std::vector<Case> cases = {
      {{"ldr r3, [pc, #0x1c]", "nop", "add sp, r3"}, -4096},
      {{"LDR R3, [PC, #0x1c]", "nop", "add sp, r3"}, -4096},
      {{"ldr r3, [pc, #0x1c]", "pop {r3}", "add sp, r3"}, std::nullopt},
      {{"ldr r3, [pc, #0x1c]", "ldmia r0!, {r3}", "add sp, r3"}, std::nullopt},
      {{"ldr r3, [pc, #0x1c]", "bl 0x9000", "add sp, r3"}, std::nullopt},
      {{"str r3, [sp, #4]", "nop", "add sp, r3"}, std::nullopt},
      {{"ldr r13, [pc, #0x1c]", "nop", "add sp, r3"}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_resolve_sp_register("r3", 2, c.insns, &addrs, &minus_4096), c.value) << c.insns[1];
  // The frame: "add sp, r3" with r3 = -4096 lowers sp by 4096.
  EXPECT_EQ(compute_frame_size(cases[0].insns, ARCH_CORTEXM, &addrs, &minus_4096), 4096);
  // The bytes form 0x01000000, exactly the largest accepted adjustment; the next map holds one
  // more. Together they pin the limit as inclusive.
  ByteMap cap = pool_bytes(0x8020, {0x00, 0x00, 0x00, 0x01});
  ByteMap above = pool_bytes(0x8020, {0x01, 0x00, 0x00, 0x01});
  // Three bytes fill 0x8020 to 0x8022, so the word lacks its top byte and cannot be read.
  ByteMap hole = pool_bytes(0x8020, {0x00, 0xF0, 0xFF});
  // With sub a positive register value lowers sp, the opposite sign to the add sp, r3 cases above.
  std::vector<std::string> sub = {"ldr r3, [pc, #0x1c]", "nop", "sub sp, r3"};
  EXPECT_EQ(compute_frame_size(sub, ARCH_CORTEXM, &addrs, &cap), _MAX_PLAUSIBLE_SP_ADJUST);
  // An implausible, incomplete or absent pool value contributes 0 to the frame; it is neither
  // clamped to the limit nor filled in.
  EXPECT_EQ(compute_frame_size(sub, ARCH_CORTEXM, &addrs, &above), 0);
  EXPECT_EQ(compute_frame_size(sub, ARCH_CORTEXM, &addrs, &hole), 0);
  EXPECT_EQ(compute_frame_size(sub, ARCH_CORTEXM, &addrs, nullptr), 0);
}

// Resolves a register used in an sp adjustment from an earlier immediate move in the same body.
// Unlike the Cortex-M resolver, it is given neither addresses nor pool bytes.
TEST(QuilletRegisterForms, AArch64MovesIncludingMovn) {
  struct Case {
    std::vector<std::string> insns;
    std::optional<int64_t> value;
  };
  // Writing w9 sets the low half of x9 and clears the upper half, so mov w9, #0x1010 resolves x9
  // to 4112. For the same reason add w9 invalidates an earlier value of x9, while add x19 leaves
  // it alone. Calls by bl or blr end the search because x9 need not survive them. A shifted movz
  // stays unresolved, as does movn on w9, whose result would be zero-extended and not -16.
  const std::vector<Case> cases = {
      {{"mov w9, #0x1010", "sub sp, sp, x9"}, 4112},
      {{"mov x9, #-16", "sub sp, sp, x9"}, -16},
      {{"movz x9, #0x1, lsl #16", "sub sp, sp, x9"}, std::nullopt},
      {{"mov x9, #0x20", "add x19, x19, #1", "sub sp, sp, x9"}, 32},
      {{"mov x9, #0x20", "add w9, w9, #1", "sub sp, sp, x9"}, std::nullopt},
      {{"mov x9, #0x20", "bl 0x400", "sub sp, sp, x9"}, std::nullopt},
      {{"mov x9, #0x20", "blr x3", "sub sp, sp, x9"}, std::nullopt},
      // movn writes the bitwise NOT of its immediate, not the immediate.
      {{"movn x9, #0xf", "sub sp, sp, x9"}, -16},
      {{"movn w9, #0xf", "sub sp, sp, x9"}, std::nullopt},
  };
  // The second argument is the index of the sp instruction, the last in each case; the search
  // covers what stands before it.
  for (const auto& c : cases)
    EXPECT_EQ(_resolve_a64_sp_register("x9", c.insns.size() - 1, c.insns), c.value)
        << c.insns[0] << " / " << c.insns[1];
  EXPECT_EQ(frame({"mov w9, #0x1010", "sub sp, sp, x9"}, ARCH_AARCH64), 4112);
  // Subtracting -16 raises sp by 16, so the value resolves but adds no frame.
  EXPECT_EQ(frame({"movn x9, #0xf", "sub sp, sp, x9"}, ARCH_AARCH64), 0);
}

TEST(QuilletListingReader, FunctionsAddressesAndOddLines) {
  // The nop stands before any header and belongs to no function. f appears twice with different
  // bodies, 0x8010 is claimed by both g and h, and one name contains angle brackets of its own.
  const std::string listing =
      "    8000:  nop\n"
      "00008000 <f>:\n"
      "    8000:  push {r4, lr}\n"
      "\n"
      "    8002:  .byte 0x7c, 0xfe\n"
      "00008010 <g>:\n"
      "00000100 <std::vector<int>::push_back(int const&)>:\n"
      "     100:  bx lr   \n"
      "00008020 <f>:\n"
      "    8020:  sub sp, #8\n"
      "00008010 <h>:\n";
  FuncAsm funcs = parse_functions_with_addrs(listing);
  std::vector<std::string> names;
  for (const auto& [n, b] : funcs) names.push_back(n);
  // A name keeps the position of its first header, so f stays in front although its body comes
  // from the later one.
  EXPECT_EQ(names, (std::vector<std::string>{"f", "g", "std::vector<int>::push_back(int const&)", "h"}));
  // The second body replaces the first instead of being appended to it.
  EXPECT_EQ(funcs.at("f"), (std::vector<Instruction>{{0x8020, "sub sp, #8"}}));
  EXPECT_TRUE(funcs.at("g").empty());
  EXPECT_EQ(funcs.at("std::vector<int>::push_back(int const&)"), (std::vector<Instruction>{{0x100, "bx lr"}}));
  // Addresses follow the opposite rule to bodies: the first header at an address wins, so 0x8010
  // is g and not h. The replaced f at 0x8000 still has its entry.
  AddrToName names_at = _addr_to_name_from_asm_lines(listing);
  EXPECT_EQ(names_at.at(0x8010), "g");
  EXPECT_EQ(names_at.at(0x8000), "f");
  // The same listing as lines with CRLF ends reads the same.
  std::vector<std::string> lines;
  for (auto l : split_lines(listing)) lines.push_back(std::string(l) + "\r\n");
  EXPECT_EQ(parse_functions_with_addrs(lines), funcs);
  FuncBodies bodies = parse_functions_from_asm(listing);
  EXPECT_EQ(bodies.at("f"), (std::vector<std::string>{"sub sp, #8"}));
}

TEST(QuilletListing, ReadInStretchesAsInOnePass) {
  // Big enough to be cut into several stretches: bodies run across the cuts, a name comes
  // back with a new body, two headers share an address, and lines end in every way.
  const char* ends[] = {"\n", "\r\n", "\r", "\n", "\x0b"};
  std::string listing = "    7ffc:  nop\n";
  // Names repeat after 900 functions and addresses after 700, so the two cycles drift apart. f700
  // shares address 0x8000 with f0, and f0 returns at 0x14800 with another body.
  for (int f = 0; listing.size() < (1u << 19); ++f) {
    char head[64];
    std::snprintf(head, sizeof head, "%08x <f%d>:%s", 0x8000 + 0x100 * (f % 700), f % 900, ends[f % 5]);
    listing += head;
    // Bodies have 0 to 22 lines, so functions without any instruction occur throughout.
    for (int i = 0; i < f % 23; ++i) {
      // Data lines of every case and some that only look like them; later bytes overwrite.
      const char* texts[] = {"push {r4, lr}", ".byte 0x12, 7", ".BYTE 255", ".bytes 1", ".byte 1, 300", " .byte 9"};
      char line[64];
      // Adding f % 3 shifts the start by a byte or two, so data lines of functions at the same
      // base address can overlap partly as well as exactly.
      std::snprintf(line, sizeof line, "    %x:  %s%s", 0x8000 + 0x100 * (f % 700) + 2 * i + f % 3, texts[(f + i) % 6],
                    ends[i % 5]);
      listing += line;
    }
  }
  detail::ListingFunctions read = detail::read_listing_functions(listing);
  FuncAsm whole = parse_functions_with_addrs(listing);
  // All 900 names must turn up, which shows that the text is long enough for the name cycle to
  // complete.
  ASSERT_EQ(read.functions.size(), 900u);
  FuncAsm copied;
  // The bodies are copied into the FuncAsm type so that the two results can be compared. Taking
  // the reference first creates an entry for a function with an empty body too.
  for (const auto& [name, body] : read.functions) {
    auto& into = copied[name];
    for (const auto& [addr, text] : body) into.emplace_back(addr, std::string(text));
  }
  EXPECT_EQ(copied, whole);
  EXPECT_EQ(read.header_names, _addr_to_name_from_asm_lines(listing));
  const auto bytes = parse_data_bytes(listing)->bytes;
  EXPECT_GT(bytes.size(), 100u);
  // The collected data lines must rebuild the same map as the full listing. As later bytes
  // overwrite earlier ones, this holds only if their order is kept.
  EXPECT_EQ(parse_data_bytes(read.data_lines)->bytes, bytes);
  // Nothing but the lead: no function at all.
  EXPECT_TRUE(detail::read_listing_functions("    8000:  nop\n").functions.empty());
}

TEST(QuilletDataBytes, LinesAndWords) {
  const std::string listing =
      "    8100:  .byte 0x7c, 0xfe, 0xff, 0xff\n"
      "    8200:  .BYTE 1, 2, 300\n"
      "    8300:  .byte 0x1, foo\n"
      "    8400:  .byte ,0x12,,0x34 # pool\n";
  auto map = parse_data_bytes(listing);
  // Six bytes are four at 0x8100 and two at 0x8400. A line with a value above 255 or a token that
  // is no number is dropped whole, so its valid entries leave nothing behind.
  EXPECT_EQ(map->bytes.size(), 6u);
  EXPECT_EQ(map->bytes.at(0x8100), 0x7c);
  // Empty entries between commas take up no address: 0x12 is at 0x8400 and 0x34 directly after it.
  EXPECT_EQ(map->bytes.at(0x8401), 0x34);
  // The bytes give 0xFFFFFE7C, which is -(0x184) = -388 as a signed word.
  EXPECT_EQ(_read_word_le(*map, 0x8100), -388);
  // Only two of the four bytes are known here, so there is no word.
  EXPECT_EQ(_read_word_le(*map, 0x8400), std::nullopt);
  // The largest and smallest signed 32-bit values show that the top byte carries the sign.
  ByteMap max = pool_bytes(0, {0xff, 0xff, 0xff, 0x7f}), min = pool_bytes(0, {0, 0, 0, 0x80});
  EXPECT_EQ(_read_word_le(max, 0), 2147483647);
  EXPECT_EQ(_read_word_le(min, 0), -2147483648LL);
}

TEST(QuilletElfBytes, UnreadableFileFallsBackAndPoolNeedsRegisterForm) {
  // A file that cannot be opened leaves the reader without sections, and lookups then go to this
  // map. An address missing there as well gives nullopt, not 0.
  auto fallback = std::make_shared<ByteMap>(pool_bytes(0x10, {7}));
  ElfByteReader missing("/nonexistent/x.elf", fallback);
  EXPECT_FALSE(missing.has_sections());
  EXPECT_EQ(missing.get(0x10), 7);
  EXPECT_EQ(missing.get(0x11), std::nullopt);
  // sub sp, #8 has its amount in the instruction, so no pool is needed and the result is null.
  // Callers must expect that null, which compute_frame_size accepts.
  FuncAsm no_reg = parse_functions_with_addrs("00008000 <f>:\n    8000:  sub sp, #8\n");
  EXPECT_EQ(_build_pool(no_reg, "", "/nonexistent"), nullptr);
  // add sp, r7 needs a register value, so a pool is built. The ELF path does not exist, and the
  // bytes come from the listing's own data line: 1 at 0x8004 and 2 at 0x8005.
  const std::string reg = "00008000 <f>:\n    8000:  add sp, r7\n    8004:  .byte 1, 2\n";
  auto pool = _build_pool(parse_functions_with_addrs(reg), reg, "/nonexistent/x.elf");
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->get(0x8005), 2);
  // The register form in capitals, behind other instructions, counts too.
  FuncAsm capitals = parse_functions_with_addrs("00008000 <f>:\n    8000:  nop\n    8002:  SUBS.W sp, sp, r3\n");
  EXPECT_NE(_build_pool(capitals, "", "/nonexistent"), nullptr);
}

TEST(QuilletCallees, DirectIndirectAndAddressTokens) {
  AddrToName names = {{0x8000, "a.c_helper"}};
  // A null map means that addresses cannot be turned into names.
  struct Case {
    const char* arch;
    std::vector<std::string> insns;
    std::vector<std::string> direct;
    std::vector<std::string> indirect;
    const AddrToName* map;
  };
  // A callee is listed once however often it is called. An 0x address resolves through the map and
  // is dropped when the map is null or has no entry, while "0X8000" and "8000" are kept as plain
  // tokens. The index in an indirect entry is the zero-based position in the instruction list,
  // counting all instructions. AArch64 mnemonics are matched in lower case, so "BL bar" adds
  // nothing, and an unknown architecture yields two empty lists.
  const std::vector<Case> cases = {
      {"aarch64",
       {"nop", "nop", "nop", "nop", "nop", "blr x8", "bl foo"},
       {"foo"},
       {"indirect call via x8 at instruction 5"},
       nullptr},
      {"aarch64", {"bl 0x400 <foo>", "bl foo", "bl foo@plt", "BL bar"}, {"foo"}, {}, nullptr},
      {"cortexm", {"bl 0x8000"}, {"a.c_helper"}, {}, &names},
      {"cortexm", {"bl 0x8000"}, {}, {}, nullptr},
      {"cortexm", {"bl 0x9000"}, {}, {}, &names},
      {"cortexm", {"bl 0X8000", "bl 8000"}, {"0X8000", "8000"}, {}, &names},
      // The listing's own form, "#" before the address; conditional branches are no calls.
      {"cortexm",
       {"ble #0x8000", "bl #0x8000", "bls foo", "bl\t#0x8000", "blx\tr2", "bl #0x80g0"},
       {"a.c_helper", "#0x80g0"},
       {"indirect call via r2 at instruction 4"},
       &names},
      {"cortexm",
       {"BL.W Foo", "blx r3", "blx helper", "blx 0x8000", "bleq foo"},
       {"Foo", "helper"},
       {"indirect call via r3 at instruction 1"},
       &names},
      // Registers the listing names rather than numbers are calls through a register too;
      // a callee whose name only starts like one is not.
      {"cortexm",
       {"blx sb", "BLX fp", "blx sl", "blx ip", "blx lr", "blx sbrk", "blx fp_add"},
       {"sbrk", "fp_add"},
       {"indirect call via sb at instruction 0", "indirect call via fp at instruction 1",
        "indirect call via sl at instruction 2", "indirect call via ip at instruction 3",
        "indirect call via lr at instruction 4"},
       nullptr},
      {"tricore",
       {"calli a2", "fcalli a3", "call f", "fcall g", "calla h", "fcalla i"},
       {"f", "g", "h", "i"},
       {"indirect call via a2 at instruction 0", "indirect call via a3 at instruction 1"},
       nullptr},
      {"armcortexm", {"bl foo", "blx r3"}, {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    Callees got = extract_callees(c.insns, c.arch, c.map);
    EXPECT_EQ(got.direct, c.direct) << c.arch << " " << c.insns[0];
    EXPECT_EQ(got.indirect, c.indirect) << c.arch << " " << c.insns[0];
  }
}

// Address 0 ("#0x0", "#0" in earlier listings) is the function there where one has it, else the
// token stays (a callee without a frame); jumps that only the call graph can follow are told.
TEST(QuilletCallees, AddressZeroAndJumpsThatLeaveByRegister) {
  // Two maps, one with a function at 0 and one without, separate the resolved result from the kept
  // token. Address 0 differs here from an address like 0x9000, which is dropped when the map does
  // not know it.
  const AddrToName at_zero = {{0, "itcm_first"}}, elsewhere = {{0x8000, "a.c_helper"}};
  for (const std::string zero : {"#0", "#0x0"}) {
    EXPECT_EQ(extract_callees({"bl " + zero}, "cortexm", &at_zero).direct, std::vector<std::string>{"itcm_first"});
    EXPECT_EQ(extract_callees({"bl " + zero}, "cortexm", &elsewhere).direct, std::vector<std::string>{zero});
    EXPECT_EQ(extract_callees({"bl " + zero}, "cortexm").direct, std::vector<std::string>{zero});
  }
  // The flag says whether the body ends in a jump to an address that the instructions compute or
  // load. In the push {r0, r1} thunk, pop {r0, pc} takes r0 from sp and pc from sp + 4, the slot
  // just written. With pop {r4, r5, pc} the pc comes from sp + 8, so the same store does not
  // count. A pc load indexed by a register is a table branch within the function.
  const std::vector<std::pair<std::vector<std::string>, bool>> leaving = {
      {{"ldr.w pc, [pc, #-0x0]"}, true},
      {{"ldr pc, [pc]"}, true},
      {{"movw ip, #1", "movt ip, #0", "bx ip"}, true},
      {{"bx r3"}, true},
      {{"bx lr"}, false},
      {{"ldr pc, [pc, r3, lsl #2]"}, false},
      {{"pop {r4, pc}"}, false},
      {{"tbb [pc, r3]"}, false},
      // Thumb-1: ld.lld's thunks, one storing the address in the slot that pc is popped from.
      {{"push {r0, r1}", "ldr r0, [pc, #4]", "str r0, [sp, #4]", "pop {r0, pc}"}, true},
      {{"push {r0}", "ldr r0, [pc, #8]", "mov ip, r0", "pop {r0}", "add pc, ip"}, true},
      {{"str r0, [sp, #4]", "pop {r4, r5, pc}"}, false},
      {{"str r3, [sp, #4]", "pop {r0, r1}"}, false},
      {{"add pc, r2"}, false},
  };
  for (const auto& [insns, leaves] : leaving)
    EXPECT_EQ(extract_callees(insns, "cortexm").leaving_jump, leaves) << insns.back();
  // br x16 counts because adrp and add build its target first; a bare br x9 has no such target and
  // does not.
  EXPECT_TRUE(extract_callees({"adrp x16, 0x400000", "add x16, x16, #0x150", "br x16"}, "aarch64").leaving_jump);
  EXPECT_FALSE(extract_callees({"br x9"}, "aarch64").leaving_jump);
}

TEST(QuilletCallGraphDot, EdgesNodesAndOddLines) {
  // The odd lines are CRLF ends, a repeated edge, an edge with attributes, one without a
  // semicolon, and a byte that is not valid UTF-8.
  const std::string dot =
      "digraph {\r\n"
      "  \"n\";\n"
      "\"main\" -> \"a\";\n"
      "\"main\"->\"a\";\n"
      "\"main\" -> \"b\" [label=x];\n"
      "\"main\" -> \"c\"\n"
      "\"x\xff\" -> \"main\";\n"
      "\"n\" -> \"main\";\n"
      "}\n";
  CallGraph g = parse_callgraph_dot_text(dot);
  std::vector<std::string> keys;
  for (const auto& [k, v] : g) keys.push_back(k);
  // Keys stand in order of first appearance. n comes first through its node line and gains its
  // callee later. a has no key, since it appears only as a callee, and the invalid byte becomes
  // U+FFFD.
  EXPECT_EQ(keys, (std::vector<std::string>{"n", "main", "x\xEF\xBF\xBD"}));
  EXPECT_EQ(g.at("main"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(g.at("n"), (std::vector<std::string>{"main"}));
  // An unreadable file throws, so it cannot be mistaken for an empty graph.
  EXPECT_THROW(parse_callgraph_dot("/nonexistent/g.dot"), FileError);
}

TEST(QuilletCallGraphDot, LongFileReadInStretchesKeepsFileOrder) {
  // Long enough to be read in stretches: callers come back with new and repeated callees
  // far apart, under every line end.
  const char* ends[] = {"\n", "\r\n", "\r"};
  std::string dot = "digraph {\n";
  std::vector<std::string> callers;
  std::map<std::string, std::vector<std::string>> lists;
  for (int k = 0; dot.size() < (1u << 20); ++k) {
    // 997 leaves 9 when divided by 13, so a caller meets another callee on its next turn: f0 calls
    // g0, then g9. After 13 turns the callees repeat and must not be added again.
    const std::string caller = "f" + std::to_string(k % 997), callee = "g" + std::to_string(k % 13);
    dot += "\"" + caller + "\" -> \"" + callee + "\";" + ends[k % 3];
    // This simple model keeps callers and callees in order of first appearance, the order the
    // reader must reproduce across its stretches.
    if (!lists.count(caller)) callers.push_back(caller);
    auto& list = lists[caller];
    if (std::find(list.begin(), list.end(), callee) == list.end()) list.push_back(callee);
  }
  // A node without edges at the very end checks that the last stretch is read through and that
  // such a node gets an empty list.
  dot += "\"lone\";\n}\n";
  callers.push_back("lone");
  CallGraph g = parse_callgraph_dot_text(dot);
  std::vector<std::string> keys;
  for (const auto& [k, v] : g) keys.push_back(k);
  EXPECT_EQ(keys, callers);
  for (const auto& [caller, list] : lists) EXPECT_EQ(g.at(caller), list) << caller;
  EXPECT_TRUE(g.at("lone").empty());
}

}  // namespace
