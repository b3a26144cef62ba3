/*
 * Checks the text rendering of control-flow graphs and the loop trip counts derived from
 * disassembly. The lower tests feed single helpers: cell parsing, register writes, constants
 * traced back through predecessor blocks, and labels on branch edges. The higher ones describe a
 * function as a few block rows, render it and look for fragments of the text, so a trip count
 * there needs edges, reaching constants and the exit test to work together. The last test goes
 * through the table entry point, where function selection and row order come in.
 */
#include "pellam/service/vorrel/trevand/trevand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellam/service/vorrel/trevand/internal.h"

using namespace pellam::trevand;
using namespace pellam::trevand::detail;
using ::testing::HasSubstr;

namespace {

// The em dash in UTF-8, written as bytes so that the expected messages do not depend on how the
// source is encoded.
const std::string kDash = "\xe2\x80\x94";

// One basic block. `to` is the end address and also the address of the block it falls through to.
// `succ` holds one successor per line as function name, tab, address; a name other than the
// function's own marks a call out of it.
struct Row {
  std::string from, to, asm_, succ;
  Cell src = std::nullopt;
};

// Builds parallel columns in which one index describes one block, so each loop step must append to
// all of them.
FuncRows rows_of(const std::vector<Row>& rs) {
  FuncRows f;
  for (const auto& r : rs) {
    f.from.emplace_back(r.from);
    f.to.emplace_back(r.to);
    f.asm_.emplace_back(r.asm_);
    // An empty successor text becomes a null cell, as a table would hold for a block without
    // successors.
    f.succ.emplace_back(r.succ.empty() ? Cell() : Cell(r.succ));
    f.src.push_back(r.src);
    // The result is dereferenced unchecked, so `from` has to be a valid hexadecimal address.
    f.from_int.push_back(*addr_int(Cell(r.from)));
  }
  return f;
}

// Both names passed on are `f`, so successor lines starting with `f` are edges inside the
// function.
std::string render(const std::vector<Row>& rs, const std::string& arch = "cortexm") {
  return format_function(rows_of(rs), "f", "f", arch);
}

// The loops-block line of one loop id, without its two leading blanks.
std::string loop_line(const std::string& text, const std::string& id) {
  size_t p = text.find("\n  " + id + " ");
  // The search text includes the line feed, two blanks and a trailing blank, so `L1` cannot match
  // `L10` or a mention inside another line.
  if (p == std::string::npos) return "";
  size_t e = text.find('\n', p + 1);
  return text.substr(p + 3, e - p - 3);
}

// The trips part ("trips 10 exact", "trips ?", "trips <=4") and its tail.
std::string trips_of(const std::string& line) {
  size_t p = line.find("  trips ");
  // Skips the two separating blanks and keeps the rest of the line, tail included.
  return p == std::string::npos ? "" : line.substr(p + 2);
}

// A one-block loop at 0x100 entered from a preheader at 0xf0.
std::string single_block_loop(const std::string& pre, const std::string& body, const std::string& arch = "cortexm") {
  // The middle block lists itself and 0x120 as successors, so `body` should end in the branch that
  // decides on another lap. The addresses serve as labels and need not agree with the size of the
  // instructions.
  return render({{"0xf0", "0x100", pre, "f\t0x100"},
                 {"0x100", "0x120", body, "f\t0x100\nf\t0x120"},
                 {"0x120", "0x122", "bx lr\n", ""}},
                arch);
}

}  // namespace

// ------------------------------------------------------------------ primitives

TEST(TrevandCells, AddressesSuccessorsAndLines) {
  // Addresses are read as hexadecimal with or without a prefix, in either letter case and with
  // blanks around them: `100` is 256, not one hundred.
  EXPECT_EQ(*addr_int(Cell("0x242f0")), 148208);
  EXPECT_EQ(*addr_int(Cell("242F0")), 148208);
  EXPECT_EQ(*addr_int(Cell(" 0x10 ")), 16);
  EXPECT_EQ(*addr_int(Cell("100")), 256);
  EXPECT_FALSE(addr_int(Cell("nan")));
  EXPECT_FALSE(addr_int(Cell("")));
  EXPECT_FALSE(addr_int(std::nullopt));

  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parse_successors(Cell("f\t0x10\ng\t0x20")), (P{{"f", "0x10"}, {"g", "0x20"}}));
  EXPECT_EQ(parse_successors(Cell("f\t0x10\r\ng\t0x20")), (P{{"f", "0x10"}, {"g", "0x20"}}));
  // The separator must be a tab. A line with a blank instead, with a third field or with an empty
  // name is dropped, while good lines beside it are kept.
  EXPECT_EQ(parse_successors(Cell("f 0x10")), P{});
  EXPECT_EQ(parse_successors(Cell("f\t0x10\tx\ng\t0x20")), (P{{"g", "0x20"}}));
  EXPECT_EQ(parse_successors(Cell("\t0x10")), P{});
  EXPECT_EQ(parse_successors(std::nullopt), P{});

  // Lines are trimmed and blank ones left out, so positions in the result count instructions and
  // not text lines.
  EXPECT_EQ(instrs("  cmp r3, #10  \n\n  bne 0x40"), (std::vector<std::string>{"cmp r3, #10", "bne 0x40"}));
  EXPECT_EQ(instrs(""), std::vector<std::string>{});
  // Only line feeds and carriage returns break lines: a form feed stays inside its line.
  EXPECT_EQ(instrs("mov r0, r1\rbx lr\fnop\r\n"), (std::vector<std::string>{"mov r0, r1", "bx lr\fnop"}));
  EXPECT_EQ(last_instr("mov r0, r1\nbx lr\n\n\n"), "bx lr");
  // The opcode comes back in lower case with its width suffix still attached.
  EXPECT_EQ(last_opcode("mov r0, r1\nBNE.W 0x124\n"), "bne.w");
  EXPECT_EQ(last_opcode(""), "");
}

TEST(TrevandCells, NumbersAndShiftsKeepTheRegisterWidth) {
  EXPECT_EQ(*num("0x1F"), 31);
  EXPECT_EQ(*num("-0x10"), -16);
  EXPECT_EQ(*num("-12"), -12);
  // A leading zero does not mean octal.
  EXPECT_EQ(*num("010"), 10);
  EXPECT_EQ(*shift_value(-8, "asr", 1, 32), -4);
  // The arithmetic shift rounds towards minus infinity: -7 gives -4, where a division would give
  // -3.
  EXPECT_EQ(*shift_value(-7, "asr", 1, 32), -4);
  // The value is first cut to 32 bits, so -1 becomes 0xffffffff and its top four bits remain,
  // which is 15.
  EXPECT_EQ(*shift_value(-1, "lsr", 28, 32), 15);
  // A 64-bit logical shift works on all 64 bits, a 32-bit left shift drops what passes bit 31.
  EXPECT_EQ(*shift_value(static_cast<Int>(1) << 32, "lsr", 28, 64), 16);
  EXPECT_EQ(*shift_value(-1, "lsr", 60, 64), 15);
  EXPECT_EQ(*shift_value(1, "lsl", 40, 64), static_cast<Int>(1) << 40);
  // The one set bit is bit 31, and shifting it left moves it out of the register.
  EXPECT_EQ(*shift_value(0x80000000, "lsl", 1, 32), 0);
  EXPECT_EQ(*shift_value(-16, "LSR", 2, 32), -4);  // only the lower-case kind is a logical shift
}

// Whether an instruction changes a register has to be answered across its aliases: `w0` and `x0`
// are one register, `ip` is `r12`, `e2` covers `d2` and `d3`, and `r4-r7` includes `r6`. The
// constant search stops at the nearest write, so a missed one would let it pick up an older, stale
// value. A store writes its base register when it has write-back, but not the register it stores.
TEST(TrevandWrites, DestinationsListsWriteBackAndCalls) {
  struct Case {
    const char* instr;
    const char* reg;
    bool writes;
  } cases[] = {
      {"ldr r3, [r2, #4]", "R3", true},
      {"str r3, [r2]", "r3", false},
      {"strb r3, [r2]", "r3", false},
      {"stmdb sp!, {r4, lr}", "sp", true},  // write-back of the base
      {"str r1, [r0], #4", "r0", true},
      {"ldr.w r2, [r3, #4]!", "r3", true},
      {"ldr q1, [x0], #16", "x0", true},
      {"cmp r3, #1", "r3", false},
      {"pop {r3}", "r3", true},
      {"pop {r4-r7, pc}", "r6", true},
      {"ldrd r2, r3, [r0]", "r3", true},
      {"ldp x2, x3, [x0]", "x3", true},
      {"ldp x2, x3, [x0]", "w3", true},
      {"mov w0, #1", "x0", true},
      {"mov x0, #1", "w0", true},
      {"bl foo", "lr", true},
      {"bl foo", "r0", true},  // a call may change every caller-saved register
      {"bl foo", "r4", false},
      {"blr x8", "x9", true},
      {"blr x8", "x19", false},
      {"nop ", "r0", false},
      {"strex r2, r1, [r0]", "r2", true},
      {"jz.a a4, 0x8010", "a4", false},  // a TriCore jump tests its operand, it does not write it
      {"jlt.u d3, #20, 0x10", "d3", false},
      {"loop a2, 0x10", "a2", true},
      {"ld.d e2, [a4]", "d3", true},
      {"ld.w d15, [a15+]4", "a15", true},
      {"mov ip, #1", "r12", true},
  };
  for (const auto& c : cases) EXPECT_EQ(writes(c.instr, c.reg), c.writes) << c.instr << " / " << c.reg;
}

// ------------------------------------------------------------------ reaching constants

namespace {
// The inputs of the constant search without a rendered function around them. Block names are free
// text here, and predecessors have to be filled in by hand.
struct Graph {
  AsmMap asm_by_addr;
  PredMap preds;
  // Block `G` is the loop; a definition found there is refused, while one in `P` or another block
  // lies outside and may count.
  AddrSet body{"G"};
};
// Turns a result into one comparable string, either the constant with the instructions it came
// from or the refusal. `before` is the index of the instruction that reads the register, and the
// search begins above it; without a value it begins at the end of the block.
std::string resolve(const Graph& g, const std::string& reg, const std::string& block, std::optional<size_t> before,
                    int max_blocks = 64) {
  Resolved r = reaching_immediate(reg, block, before, g.body, g.asm_by_addr, g.preds, max_blocks);
  // The reason is read just when there is no value, so a success shows the constant and its trail.
  return r.value ? int_str(r.value->first) + " | " + r.value->second : "refused: " + r.why;
}
}  // namespace

TEST(TrevandReaching, CopiesFoldsAndPaths) {
  // An empty `expect` asks for the constant 1 alone and leaves the long trail unchecked.
  struct Case {
    std::vector<std::string> p;
    std::string reg;
    std::string expect;
  } cases[] = {
      {{"movs r2, #100", "mov r3, r2"}, "r3", "100 | mov r3, r2 @bb_P <- movs r2, #100 @bb_P"},
      {{"movs r2, #25", "lsls r3, r2, #2"}, "r3", "100 | lsls r3, r2, #2 @bb_P <- movs r2, #25 @bb_P"},
      {{"movs r1, #1", "movs r2, #3", "add r3, r1, r2, lsl #2"},
       "r3",
       "13 | add r3, r1, r2, lsl #2 @bb_P <- movs r1, #1 @bb_P; movs r2, #3 @bb_P"},
      {{"ldr r3, [pc, #8]"}, "r3", "refused: limit register r3 is computed, not constant (ldr r3, [pc, #8] @bb_P)"},
      {{"mov r3, r3"}, "r3", "refused: limit register r3 is computed, not constant (mov r3, r3 @bb_P)"},
      {{"mov r3, #0x10, lsl #4"}, "R3", "256 | mov r3, #0x10, lsl #4 @bb_P"},
      {{"movw r3, #65535"}, "r3", "65535 | movw r3, #65535 @bb_P"},
      {{"mvn r3, #0"}, "r3", "refused: limit register r3 is computed, not constant (mvn r3, #0 @bb_P)"},
      {{"movs r7, #1", "mov r6, r7", "mov r5, r6", "mov r4, r5", "mov r3, r4"}, "r3", ""},
      {{"movs r8, #1", "mov r7, r8", "mov r6, r7", "mov r5, r6", "mov r4, r5", "mov r3, r4"},
       "r3",
       "refused: r7 is behind more than 4 register copies or folds"},
      // A 32-bit write of the register is a write of its 64-bit form, zero-extended.
      {{"mov x3, #10", "mov w3, #5"}, "x3", "5 | mov w3, #5 @bb_P"},
      {{"mov w3, #0xffffffff"}, "x3", "4294967295 | mov w3, #0xffffffff @bb_P"},
      {{"mov x3, #0x100000000", "lsr x3, x3, #0x1c"},
       "x3",
       "16 | lsr x3, x3, #0x1c @bb_P <- mov x3, #0x100000000 @bb_P"},
      {{"movs r3, #10", "ldrd r2, r3, [r0]"},
       "r3",
       "refused: limit register r3 is computed, not constant (ldrd r2, r3, [r0] @bb_P)"},
      {{"movs r0, #6", "bl helper"}, "r0", "refused: limit register r0 is computed, not constant (bl helper @bb_P)"},
  };
  for (const auto& c : cases) {
    // A fresh graph per row keeps blocks from leaking over. `P` has no predecessors, so the answer
    // must come from its own instructions, the last write counting first. For example, `add r3,
    // r1, r2, lsl #2` with 1 and 3 folds to 1 + 12 = 13.
    Graph g;
    g.asm_by_addr["P"] = c.p;
    std::string got = resolve(g, c.reg, "P", std::nullopt);
    // That row has four copies between `r3` and `movs r7, #1`, the longest chain that resolves;
    // the row after it has five and is refused.
    if (c.expect.empty())
      EXPECT_EQ(got.substr(0, 4), "1 | ");
    else
      EXPECT_EQ(got, c.expect);
  }
}

TEST(TrevandReaching, WalksPredecessorsAndRefusesWritesInTheLoop) {
  Graph g;
  g.asm_by_addr = {{"P", {"movs r3, #10", "movs r0, #0"}}, {"G", {"adds r0, #1", "cmp r0, r3", "blt G"}}};
  // `G` is its own predecessor, as in a one-block loop, so the search leaves it by both the way in
  // and the way round.
  g.preds = {{"G", {"P", "G"}}};
  // Index 1 is the compare. Nothing in `G` writes `r3`, so the path round the loop adds no second
  // definition and the 10 from `P` stands.
  EXPECT_EQ(resolve(g, "r3", "G", 1), "10 | movs r3, #10 @bb_P");

  // Now the load above the compare rewrites `r3` on each lap, and the constant from `P` no longer
  // describes it.
  g.asm_by_addr["G"] = {"ldr r3, [r4]", "cmp r0, r3", "blt G"};
  EXPECT_EQ(resolve(g, "r3", "G", 1), "refused: limit register r3 is written inside the loop (ldr r3, [r4] @bb_G) " +
                                          kDash + " the bound varies per lap");

  // A write below the compare reaches it around the loop: the search looks at that part too.
  g.asm_by_addr["G"] = {"cmp r0, r3", "mov r3, #0", "bne G"};
  EXPECT_EQ(resolve(g, "r3", "G", 0), "refused: limit register r3 is written inside the loop (mov r3, #0 @bb_G) " +
                                          kDash + " the bound varies per lap");

  Graph two;
  two.asm_by_addr = {{"A", {"movs r3, #8"}}, {"B", {"movs r3, #8"}}, {"P", {}}};
  // Two ways lead into `P`. Equal constants are accepted and both definitions are named, in the
  // order of the predecessors.
  two.preds = {{"P", {"A", "B"}}};
  EXPECT_EQ(resolve(two, "r3", "P", std::nullopt), "8 | movs r3, #8 @bb_A; movs r3, #8 @bb_B");
  // With 8 on one way and 9 on the other there is no single limit, and neither may be chosen.
  two.asm_by_addr["B"] = {"movs r3, #9"};
  EXPECT_EQ(resolve(two, "r3", "P", std::nullopt), "refused: r3 reaches the compare with 2 different constants");

  Graph none;
  // The block exists but is empty and has no predecessors, so the search runs out at the entry.
  none.asm_by_addr["P"] = {};
  EXPECT_EQ(resolve(none, "r3", "P", std::nullopt),
            "refused: no definition of r3 reaches bb_P " + kDash + " a parameter or a global");

  Graph chain;
  // Seventy blocks in a row, where `B0` is preceded by `B1` and so on up to `B69`. The default of
  // 64 blocks gives up on the way.
  for (int i = 0; i < 70; ++i) {
    chain.asm_by_addr["B" + std::to_string(i)] = {"nop "};
    if (i < 69) chain.preds["B" + std::to_string(i)] = {"B" + std::to_string(i + 1)};
  }
  EXPECT_EQ(resolve(chain, "r3", "B0", std::nullopt), "refused: the definition of r3 is more than 64 blocks back");
  // A larger allowance reaches `B69`, which has no predecessor, so the reason changes from the
  // block limit to a missing definition.
  EXPECT_EQ(resolve(chain, "r3", "B0", std::nullopt, 100),
            "refused: no definition of r3 reaches bb_B69 " + kDash + " a parameter or a global");

  // The two blocks precede each other, so there is neither a definition nor an entry to run out
  // at. Blocks already seen must not be walked again, and the result is zero constants.
  Graph cyc;
  cyc.asm_by_addr = {{"G", {"nop "}}, {"H", {"nop "}}};
  cyc.preds = {{"G", {"H"}}, {"H", {"G"}}};
  EXPECT_EQ(resolve(cyc, "r3", "G", std::nullopt), "refused: r3 reaches the compare with 0 different constants");

  Graph fold;
  // The addition needs the earlier value of the same register, so the search goes on above it into
  // `Q`: 9 + 1 = 10.
  fold.asm_by_addr = {{"P", {"adds r3, #1"}}, {"Q", {"movs r3, #9"}}};
  fold.preds = {{"P", {"Q"}}};
  EXPECT_EQ(resolve(fold, "r3", "P", std::nullopt), "10 | adds r3, #1 @bb_P <- movs r3, #9 @bb_Q");
}

// ------------------------------------------------------------------ edge labels

TEST(TrevandEdgeLabels, DecidedByTheFallThroughAddress) {
  // The arguments are the last instruction, the listed successors, the fall-through address and
  // the condition table of the architecture. Labels come back in successor order: the fall-through
  // edge gets the inverse condition, the other edge the branch's own.
  const auto& cm = branch_conds("cortexm");
  using L = std::vector<std::pair<Addr, std::optional<std::string>>>;
  EXPECT_EQ(edge_conditions("beq 0x80", {"0x80", "0x100"}, Cell("0x100"), cm),
            (L{{"0x80", "eq=taken"}, {"0x100", "ne=fallthrough"}}));
  EXPECT_EQ(edge_conditions("bne 0x200", {"0x100", "0x200"}, Cell("0x100"), cm),
            (L{{"0x100", "eq=fallthrough"}, {"0x200", "ne=taken"}}));
  // Letter case and the width suffix do not matter for the lookup.
  EXPECT_EQ(edge_conditions("BNE.N 0x200", {"0x100", "0x200"}, Cell("0x100"), cm),
            (L{{"0x100", "eq=fallthrough"}, {"0x200", "ne=taken"}}));
  // A call decides nothing, so its edge has no label.
  EXPECT_EQ(edge_conditions("bl foo", {"0x100"}, Cell("0x100"), cm), (L{{"0x100", std::nullopt}}));
  // Without a fall-through address the order decides: the first successor is labelled as the
  // fall-through and the second as taken, even though the operand names the first.
  EXPECT_EQ(edge_conditions("beq 0x80", {"0x80", "0x100"}, std::nullopt, cm),
            (L{{"0x80", "ne=fallthrough"}, {"0x100", "eq=taken"}}));
  // Both successors are the same address, so comparing addresses cannot tell them apart; one edge
  // still gets each label.
  EXPECT_EQ(edge_conditions("beq 0x80", {"0x100", "0x100"}, Cell("0x100"), cm),
            (L{{"0x100", "ne=fallthrough"}, {"0x100", "eq=taken"}}));
  // The fall-through block is not listed: the one successor is the taken target.
  EXPECT_EQ(edge_conditions("beq 0x80", {"0x80"}, Cell("0x100"), cm), (L{{"0x80", "eq=taken"}}));
  // With a known fall-through, the other successors all count as taken, however many there are.
  EXPECT_EQ(edge_conditions("beq 0x80", {"0x40", "0x80", "0x100"}, Cell("0x100"), cm),
            (L{{"0x40", "eq=taken"}, {"0x80", "eq=taken"}, {"0x100", "ne=fallthrough"}}));
  // By order alone just the first two can be labelled, and the third stays without a condition.
  EXPECT_EQ(edge_conditions("beq 0x80", {"0x40", "0x80", "0x100"}, std::nullopt, cm),
            (L{{"0x40", "ne=fallthrough"}, {"0x80", "eq=taken"}, {"0x100", std::nullopt}}));
  // The dotted form is not in the Cortex-M table, so the edge is left unlabelled.
  EXPECT_EQ(edge_conditions("b.eq 0x40", {"0x40"}, Cell("0x100"), cm), (L{{"0x40", std::nullopt}}));
  const auto& a64 = branch_conds("aarch64");
  // `hs` is another name for `cs`, and the label uses the latter, with `cc` as its inverse.
  EXPECT_EQ(edge_conditions("b.hs 0x40", {"0x40", "0x100"}, Cell("0x100"), a64),
            (L{{"0x40", "cs=taken"}, {"0x100", "cc=fallthrough"}}));
  EXPECT_EQ(edge_conditions("tbz x0, #3, 0x40", {"0x40"}, Cell("0x100"), a64), (L{{"0x40", "z-bit=taken"}}));
  const auto& tc = branch_conds("tricore");
  // The bit test keeps its own label on the taken edge, while the inverse on the fall-through edge
  // is plain `nz`.
  EXPECT_EQ(edge_conditions("jz.t d15:3, 0x40", {"0x100", "0x40"}, Cell("0x100"), tc),
            (L{{"0x100", "nz=fallthrough"}, {"0x40", "z-bit=taken"}}));
  // The 16-bit spelling is not looked up under its shorter stem and gives no label.
  EXPECT_EQ(edge_conditions("jne16 d15, 0x40", {"0x40"}, Cell("0x100"), tc), (L{{"0x40", std::nullopt}}));
  // The condition is the text before the first equals sign, trimmed, in lower case and without
  // `-bit`. A missing label stays missing.
  EXPECT_EQ(cont_condition(std::string(" LT=fallthrough")), "lt");
  EXPECT_EQ(cont_condition(std::string("nz-bit=taken")), "nz");
  EXPECT_EQ(cont_condition(std::string("a=b=c")), "a");
  EXPECT_EQ(cont_condition(std::nullopt), std::nullopt);
}

// ------------------------------------------------------------------ trip counts

TEST(TrevandTrips, CountsTheRunsOfTheExitTest) {
  // The count is how often the exit test runs. From 0 with step +1 and `blt` against 10 the test
  // sees 1 to 10, ten runs; `ble` needs an eleventh to see 11. Step +3 with `blt` sees 3, 6, 9,
  // 12, four runs, but with `bne` it steps over 10 and has no count. A mask or a narrowing is
  // accepted while the whole range fits: `tst r3, #7` works from 7 but not from 100, and `uxtb`
  // works up to 200 but not 300.
  struct Case {
    const char* pre;
    const char* body;
    const char* expect;  // the trips text and the start of its tail
  } cases[] = {
      {"movs r3, #0\n", "ldr r1, [r0, r3, lsl #2]\nadds r3, #1\ncmp r3, #10\nblt 0x100\n",
       "trips 10 exact  (init r3=0 @bb_0xf0; step +1 (adds r3, #1 @bb_0x100); limit 10 (cmp r3, #10 @bb_0x100); "
       "continue on lt)"},
      {"movs r3, #0\n", "adds r3, #1\ncmp r3, #10\nble 0x100\n", "trips 11 exact"},
      {"movs r3, #0\n", "adds r3, #3\ncmp r3, #10\nblt 0x100\n", "trips 4 exact"},
      {"movs r3, #0\n", "adds r3, #1\ncmp r3, #10\nbgt 0x100\n",
       "trips ?  reason=not-countable (r3: init 0, step +1, limit 10, continue on gt \xe2\x80\x94 not a countable "
       "range)"},
      // The step after the compare: the test sees 0..9.
      {"movs r3, #0\n", "cmp r3, #9\nadd.w r3, r3, #1\nbne 0x100\n", "trips 10 exact"},
      {"movs r2, #8\n", "str r1, [r0], #4\nsubs r2, r2, #1\nbne 0x100\n",
       "trips 8 exact  (init r2=8 @bb_0xf0; step -1; limit 0 (implicit, subs r2, r2, #1 @bb_0x100); continue on ne)"},
      // The branch reads the flags of the subtract, the last instruction that sets them.
      {"movs r3, #4\n", "cmp r0, #0\nsubs r3, #1\nbne 0x100\n", "trips 4 exact"},
      {"movs r3, #0\n", "adds r3, #3\ncmp r3, #10\nbne 0x100\n", "trips ?  reason=not-countable"},
      {"movs r3, #7\n", "sub r3, r3, #1\ntst r3, #7\nbne 0x100\n", "trips 7 exact"},
      {"movs r3, #100\n", "sub r3, r3, #1\ntst r3, #7\nbne 0x100\n",
       "trips ?  reason=mask-is-a-bit-test (`tst r3, #7` masks r3 to 0..7, but the range is 0..100 \xe2\x80\x94 that "
       "is a "
       "bit test, not a compare against zero)"},
      {"movs r3, #0\n", "adds r3, #1\nuxtb r3, r3\ncmp r3, #300\nbne 0x100\n",
       "trips ?  reason=counter-wraps (r3 is narrowed by `uxtb r3, r3` each lap, and the range 0..300 does not fit "
       "0..255 \xe2\x80\x94 the counter wraps)"},
      {"movs r3, #0\n", "adds r3, #1\nuxtb r3, r3\ncmp r3, #200\nbne 0x100\n", "trips 200 exact"},
      {"movs r3, #8\n", "subs r3, #1\nbhi 0x100\n",
       "trips ?  reason=not-countable"},  // unsigned on a flag-setting step
      {"movs r3, #9\n", "subs r3, #1\ncmn r3, #1\nbne 0x100\n", "trips 10 exact"},
      {"movs r3, #0\n", "ldr r1, [r0]\nbne 0x100\n",
       "trips ?  reason=limit-not-immediate (limit is neither an immediate nor a register compare)"},
      {"movs r3, #0\n", "adds r3, #1\ncmp r3, r2\nbne 0x100\n",
       "trips ?  reason=limit-is-parameter (no definition of r2 reaches bb_0xf0 \xe2\x80\x94 a parameter or a global)"},
      {"ldr r3, [r0]\n", "adds r3, #1\ncmp r3, #10\nbne 0x100\n",
       "trips ?  reason=init-not-constant (r3 is not constant on entry (ldr r3, [r0] @bb_0xf0))"},
      {"nop \n", "adds r3, #1\ncmp r3, #10\nbne 0x100\n",
       "trips ?  reason=init-not-visible (no constant initialiser for r3 reaching bb_0xf0)"},
      {"movs r3, #0\n", "adds r3, #1\nmovs r3, #2\ncmp r3, #10\nbne 0x100\n", "trips ?  reason=step-path-dependent"},
      {"movs r3, #0\n", "adds r3, #1\ncmp r3, #10\nb.eq 0x100\n", "trips ?  reason=condition-unknown"},
  };
  for (const auto& c : cases) {
    // The helper makes one loop, so its id is `L1`.
    std::string line = loop_line(single_block_loop(c.pre, c.body), "L1");
    // A prefix match lets a row spell out as much of the tail as it wants to pin; the body is
    // printed to identify the row.
    EXPECT_THAT(trips_of(line), ::testing::StartsWith(c.expect)) << c.body;
  }
}

TEST(TrevandTrips, LimitsInRegistersAndTheOtherTestForms) {
  // `arch` picks the condition table and the test forms. In TriCore the compare and the branch are
  // one instruction: `jne d4, d5` from 0 in steps of 3 against 12 sees 3, 6, 9, 12 and gives four
  // trips, and `jnz` has an implied limit of 0.
  struct Case {
    const char* arch;
    const char* pre;
    const char* body;
    const char* expect;  // the trips text and the start of its tail
  } cases[] = {
      // A register limit is the constant that reaches the compare.
      {"cortexm", "movs r3, #0\nmovs r2, #6\n", "adds r3, #2\ncmp r3, r2\nbne 0x100\n",
       "trips 3 exact  (init r3=0 @bb_0xf0; step +2 (adds r3, #2 @bb_0x100); limit 6 (cmp r3, r2 (r2 = 6 via movs r2, "
       "#6 @bb_0xf0) @bb_0x100); continue on ne)"},
      // cmn compares against the negated register: r3 runs 9..-2.
      {"cortexm", "movs r3, #10\nmovs r2, #2\n", "subs r3, #1\ncmn r3, r2\nbne 0x100\n",
       "trips 12 exact  (init r3=10 @bb_0xf0; step -1 (subs r3, #1 @bb_0x100); limit -2 (cmn r3, r2"},
      {"cortexm", "movs r3, #0\n", "adds r3, #1\ncmp r3, r2\nbne 0x100\n",
       "trips ?  reason=limit-is-parameter (no definition of r2 reaches bb_0xf0"},
      // Only a mask of low bits is a compare against zero.
      {"cortexm", "movs r3, #7\n", "sub r3, r3, #1\ntst r3, #6\nbne 0x100\n", "trips ?  reason=limit-not-immediate"},
      {"tricore", "mov d4, #5\n", "add d4, d4, #-1\njnz d4, 0x100\n",
       "trips 5 exact  (init d4=5 @bb_0xf0; step -1 (add d4, d4, #-1 @bb_0x100); limit 0 (jnz d4, 0x100 @bb_0x100); "
       "continue on nz)"},
      {"tricore", "mov d4, #0\nmov d5, #12\n", "add d4, d4, #3\njne d4, d5, 0x100\n",
       "trips 4 exact  (init d4=0 @bb_0xf0; step +3 (add d4, d4, #3 @bb_0x100); limit 12 (jne d4, d5, 0x100 "
       "(d5 = 12 via mov d5, #12 @bb_0xf0) @bb_0x100); continue on ne)"},
      {"tricore", "mov d4, #0\n", "add d4, d4, #3\njne d4, d5, 0x100\n",
       "trips ?  reason=limit-is-parameter (no definition of d5 reaches bb_0xf0"},
  };
  for (const auto& c : cases) {
    std::string line = loop_line(single_block_loop(c.pre, c.body, c.arch), "L1");
    // A refused row must give the reason token as well, so that a missing definition is not
    // mistaken for an unreadable limit.
    EXPECT_THAT(trips_of(line), ::testing::StartsWith(c.expect)) << c.body;
  }
}

TEST(TrevandTrips, TopTestedLoopsRunTheirTestOnceMore) {
  // The step stands below the test, so the test first sees the initial value: 5, 4, 3, 2, 1, 0
  // makes six runs. The taken edge of `cbz` leaves the loop, which turns the condition for going
  // on into `nz`.
  std::string text = render({{"0xf0", "0x100", "movs r2, #5\n", "f\t0x100"},
                             {"0x100", "0x102", "cbz r2, 0x120\n", "f\t0x102\nf\t0x120"},
                             {"0x102", "0x106", "subs r2, #1\nb 0x100\n", "f\t0x100"},
                             {"0x120", "0x122", "bx lr\n", ""}});
  EXPECT_EQ(trips_of(loop_line(text, "L1")),
            "trips 6 exact  (init r2=5 @bb_0xf0; step -1 (subs r2, #1 @bb_0x102); limit 0 (cbz r2, 0x120 @bb_0x100); "
            "continue on nz)");
  // The body runs after the test: the last lap leaves before it.
  EXPECT_THAT(text, HasSubstr("[f_0x100] 0x100-0x102  (loop-header L1, trips=6, iters=6)"));
  EXPECT_THAT(text, HasSubstr("[f_0x102] 0x102-0x106  (in L1, iters=5)"));
}

TEST(TrevandTrips, BlockCountsFollowTheExitTest) {
  // Mid-tested: 0x100 runs before the test in 0x104, 0x10a after it; 0x10a branches to
  // 0x110 on some laps only.
  std::string mid = render({{"0xf0", "0x100", "movs r3, #0\n", "f\t0x100"},
                            {"0x100", "0x104", "ldr r1, [r0]\nadds r3, #1\n", "f\t0x104"},
                            {"0x104", "0x10a", "cmp r3, #8\nbeq 0x120\n", "f\t0x10a\nf\t0x120"},
                            {"0x10a", "0x110", "cmp r1, #0\nbeq 0x112\n", "f\t0x110\nf\t0x112"},
                            {"0x110", "0x112", "str r1, [r0]\n", "f\t0x112"},
                            {"0x112", "0x114", "b 0x100\n", "f\t0x100"},
                            {"0x120", "0x122", "bx lr\n", ""}});
  // The step runs before the test, which therefore sees 1 to 8.
  EXPECT_THAT(loop_line(mid, "L1"), HasSubstr("trips 8 exact"));
  EXPECT_THAT(mid, HasSubstr("[f_0x100] 0x100-0x104  (loop-header L1, trips=8, iters=8)"));
  EXPECT_THAT(mid, HasSubstr("[f_0x104] 0x104-0x10a  (in L1, iters=8)"));
  // The eighth test leaves the loop, so the blocks below it miss that lap.
  EXPECT_THAT(mid, HasSubstr("[f_0x10a] 0x10a-0x110  (in L1, iters=7)"));
  // The branch in 0x10a can jump over this block, so 7 is just an upper bound.
  EXPECT_THAT(mid, HasSubstr("[f_0x110] 0x110-0x112  (in L1, iters<=7)"));
  // Both ways out of 0x10a meet again here, which makes the count exact once more.
  EXPECT_THAT(mid, HasSubstr("[f_0x112] 0x112-0x114  (in L1, iters=7)"));

  // Bottom-tested loop with a block on some laps before the test.
  std::string some = render({{"0xf0", "0x100", "movs r3, #0\n", "f\t0x100"},
                             {"0x100", "0x104", "cmp r1, #0\nbeq 0x106\n", "f\t0x104\nf\t0x106"},
                             {"0x104", "0x106", "str r1, [r0]\n", "f\t0x106"},
                             {"0x106", "0x10c", "adds r3, #1\ncmp r3, #5\nbne 0x100\n", "f\t0x100\nf\t0x10c"},
                             {"0x10c", "0x10e", "bx lr\n", ""}});
  // The header can skip 0x104, so it gets a bound even though it stands before the test; 0x106
  // joins both ways and is exact.
  EXPECT_THAT(some, HasSubstr("[f_0x104] 0x104-0x106  (in L1, iters<=5)"));
  EXPECT_THAT(some, HasSubstr("[f_0x106] 0x106-0x10c  (in L1, iters=5)"));

  // Top-tested loops nested: the inner loop is entered once per outer lap that passes
  // the outer test, and its body runs one lap fewer than its test.
  std::string nested = render({{"0xf0", "0x100", "movs r2, #4\n", "f\t0x100"},
                               {"0x100", "0x102", "cbz r2, 0x120\n", "f\t0x102\nf\t0x120"},
                               {"0x102", "0x104", "movs r3, #3\n", "f\t0x104"},
                               {"0x104", "0x106", "cbz r3, 0x10c\n", "f\t0x106\nf\t0x10c"},
                               {"0x106", "0x10a", "subs r3, #1\nb 0x104\n", "f\t0x104"},
                               {"0x10c", "0x110", "subs r2, #1\nb 0x100\n", "f\t0x100"},
                               {"0x120", "0x122", "bx lr\n", ""}});
  // The outer test sees 4, 3, 2, 1, 0, which is five runs, and four of them enter the body.
  EXPECT_THAT(nested, HasSubstr("[f_0x100] 0x100-0x102  (loop-header L1, trips=5, iters=5)"));
  EXPECT_THAT(nested, HasSubstr("[f_0x102] 0x102-0x104  (in L1, iters=4)"));
  // The inner test sees 3, 2, 1, 0, four runs on each of four entries, hence 16. Multiplying by
  // the outer trip count of 5 would give 20 and be wrong.
  EXPECT_THAT(nested, HasSubstr("[f_0x104] 0x104-0x106  (loop-header L2, trips=4, in L1, iters=16)"));
  // The inner body misses the lap on which its test leaves: 3 times 4.
  EXPECT_THAT(nested, HasSubstr("[f_0x106] 0x106-0x10a  (in L2, iters=12)"));
  EXPECT_THAT(nested, HasSubstr("[f_0x10c] 0x10c-0x110  (in L1, iters=4)"));
}

TEST(TrevandTrips, StepsAndTestsOnSomeLapsGiveNoCount) {
  // 0x100 -> 0x108 (step) or straight to 0x10c (test); the step runs on some laps only.
  std::string some_step = render({{"0xf0", "0x100", "movs r3, #0\n", "f\t0x100"},
                                  {"0x100", "0x108", "ldr r1, [r0]\ncbz r1, 0x10c\n", "f\t0x108\nf\t0x10c"},
                                  {"0x108", "0x10c", "adds r3, #1\n", "f\t0x10c"},
                                  {"0x10c", "0x112", "cmp r3, #5\nbne 0x100\n", "f\t0x100\nf\t0x112"},
                                  {"0x112", "0x114", "bx lr\n", ""}});
  // The step block does not lie on each path round the loop, so the number of laps depends on the
  // loaded data.
  EXPECT_THAT(loop_line(some_step, "L1"),
              HasSubstr("trips ?  reason=step-path-dependent (r3 is updated only on some laps"));
  // The test at 0x108 is skipped on laps that take the latch at 0x100.
  std::string some_test =
      render({{"0xf0", "0x100", "movs r3, #0\n", "f\t0x100"},
              {"0x100", "0x108", "adds r3, #1\nldr r1, [r0]\ncmp r1, #0\nbne 0x100\n", "f\t0x100\nf\t0x108"},
              {"0x108", "0x10e", "cmp r3, #10\nbne 0x100\n", "f\t0x100\nf\t0x10e"},
              {"0x10e", "0x110", "bx lr\n", ""}});
  // Laps can go round through the latch at 0x100 without meeting the test, so the counter could
  // pass 10 unseen.
  EXPECT_THAT(loop_line(some_test, "L1"),
              HasSubstr("trips ?  reason=test-not-every-lap (the exit test in bb_0x108 does not run"));
  // A step inside an inner loop runs many times per outer lap.
  std::string nested = render({{"0xf0", "0x100", "movs r3, #0\n", "f\t0x100"},
                               {"0x100", "0x104", "movs r1, #4\n", "f\t0x104"},
                               {"0x104", "0x10c", "adds r3, #1\nsubs r1, #1\nbne 0x104\n", "f\t0x104\nf\t0x10c"},
                               {"0x10c", "0x112", "cmp r3, #40\nbne 0x100\n", "f\t0x100\nf\t0x112"},
                               {"0x112", "0x114", "bx lr\n", ""}});
  // The outer counter grows by 4 per outer lap and not by the single +1 the instruction shows, so
  // the outer loop gets no count.
  EXPECT_THAT(loop_line(nested, "L1"), HasSubstr("trips ?  reason=step-path-dependent"));
  // The inner loop has its own counter `r1` and keeps its exact count: the test sees 3, 2, 1, 0.
  EXPECT_THAT(loop_line(nested, "L2"), HasSubstr("trips 4 exact"));
}

TEST(TrevandTrips, AMultiEntryCycleInsideTheBodyRepeatsItsBlocks) {
  // 0x100 enters the cycle 0x104 <-> 0x110 at both blocks; the header and the test at
  // 0x108 still run once per lap, the blocks of the cycle do not, though 0x110 lies on
  // every path to the latch.
  auto rows = [](const std::string& step_block) {
    std::vector<Row> r = {{"0xf0", "0x100", "movs r3, #0\n", "f\t0x100"},
                          {"0x100", "0x104", "cmp r0, #0\nbeq 0x110\n", "f\t0x104\nf\t0x110"},
                          {"0x104", "0x108", "ldr r1, [r2]\nb 0x110\n", "f\t0x110"},
                          {"0x108", "0x10e", "cmp r3, #10\nbne 0x100\n", "f\t0x100\nf\t0x10e"},
                          {"0x10e", "0x110", "bx lr\n", ""},
                          {"0x110", "0x114", "cmp r1, #1\nbeq 0x104\n", "f\t0x104\nf\t0x114"},
                          {"0x114", "0x116", "b 0x108\n", "f\t0x108"}};
    // Puts the step at the front of the named block, so its last instruction and its edges stay as
    // they were. The other blocks are untouched.
    for (auto& x : r)
      if (x.from == step_block) x.asm_ = "adds r3, #1\n" + x.asm_;
    return r;
  };
  // In the header the step runs once per lap, so the test sees 1 to 10. The cycle is reported
  // apart but does not spoil the count.
  std::string in_header = render(rows("0x100"));
  EXPECT_THAT(in_header, HasSubstr("backward edge(s) that are not natural loops"));
  EXPECT_THAT(loop_line(in_header, "L1"), HasSubstr("trips 10 exact"));
  // In 0x110 the same step could run several times per lap, so lying on every path to the latch is
  // not enough to count it.
  EXPECT_THAT(loop_line(render(rows("0x110")), "L1"),
              HasSubstr("trips ?  reason=step-path-dependent (r3 is updated only"));
}

TEST(TrevandTrips, SeveralExitTestsBoundTheLoop) {
  // The `cbz` in the header can leave early depending on loaded data, while the counter test would
  // end the loop after ten runs. Ten is therefore a limit from above and not a count.
  std::string text = render({{"0xf0", "0x100", "movs r3, #0\n", "f\t0x100"},
                             {"0x100", "0x106", "ldr r1, [r0]\ncbz r1, 0x120\n", "f\t0x106\nf\t0x120"},
                             {"0x106", "0x10e", "adds r3, #1\ncmp r3, #10\nbne 0x100\n", "f\t0x100\nf\t0x10e"},
                             {"0x10e", "0x110", "bx lr\n", ""},
                             {"0x120", "0x122", "bx lr\n", ""}});
  EXPECT_THAT(loop_line(text, "L1"), HasSubstr("trips <=10  (init r3=0 @bb_0xf0; step +1 (adds r3, #1 @bb_0x106); "
                                               "limit 10 (cmp r3, #10 @bb_0x106); continue on ne; 2 exit tests " +
                                               kDash + " this bounds the loop from above)"));
  // The bound carries over to the blocks: both fields use `<=` and not an equals sign.
  EXPECT_THAT(text, HasSubstr("[f_0x100] 0x100-0x106  (loop-header L1, trips<=10, iters<=10)"));
}

TEST(TrevandTrips, TricoreForms) {
  std::string hw = single_block_loop("mov.a a2, #9\n", "st.w [a4], d2\nloop a2, 0x100\n", "tricore");
  EXPECT_EQ(trips_of(loop_line(hw, "L1")),
            "trips 10 exact  (hardware loop: a2=9 @entry (mov.a a2, #9 @bb_0xf0); `loop a2, 0x100` tests a2 before "
            "decrementing it, so the body runs 9+1 times)");
  // The register starts below zero, where adding one would claim zero laps, so the loop is
  // refused.
  std::string neg = single_block_loop("mov.a a2, #-1\n", "loop a2, 0x100\n", "tricore");
  EXPECT_THAT(loop_line(neg, "L1"), HasSubstr("a2 enters the hardware loop holding -1, which is not a trip count"));
  std::string jge = single_block_loop("mov d4, #0\n", "add d4, d4, #2\njlt d4, #16, 0x100\n", "tricore");
  // The test sees 2, 4, up to 16, which is eight runs.
  EXPECT_THAT(loop_line(jge, "L1"), HasSubstr("trips 8 exact"));
  // The count is resolved where `loop` reads it, and a resolved count is exact wherever
  // its definition stands.
  std::string far = render({{"0xe0", "0xf0", "mov.a a2, #3\n", "f\t0xf0"},
                            {"0xf0", "0x100", "mov d2, #0\n", "f\t0x100"},
                            {"0x100", "0x110", "loop a2, 0x100\n", "f\t0x100\nf\t0x110"},
                            {"0x110", "0x112", "ret \n", ""}},
                           "tricore");
  // Block 0xf0 in between does not write `a2`, so the search goes one block further back. The 3
  // found there gives 3 + 1 = 4 trips.
  EXPECT_THAT(loop_line(far, "L1"), HasSubstr("trips 4 exact  (hardware loop: a2=3 @entry (mov.a a2, #3 @bb_0xe0)"));
  std::string param = single_block_loop("mov d2, #0\n", "loop a4, 0x100\n", "tricore");
  EXPECT_THAT(loop_line(param, "L1"),
              HasSubstr("trips ?  reason=limit-is-parameter (no definition of a4 reaches bb_0xf0 " + kDash +
                        " a parameter or a global)"));
  std::string inside = single_block_loop("mov.a a2, #9\n", "add.a a2, #1\nloop a2, 0x100\n", "tricore");
  // A write of the count register inside the body breaks the rule of one decrement per lap.
  EXPECT_THAT(loop_line(inside, "L1"), HasSubstr("reason=limit-varies-per-lap"));
  std::string on_arm = single_block_loop("movs r2, #9\n", "loop r2, 0x100\n", "cortexm");
  // The same mnemonic has no hardware-loop meaning on Cortex-M, and without a compare no limit is
  // found.
  EXPECT_THAT(loop_line(on_arm, "L1"), HasSubstr("reason=limit-not-immediate"));
}

// ------------------------------------------------------------------ loops block and layout

TEST(TrevandLayout, CallsExitsSourcesAndCycles) {
  // Successor lines of calls name `g`, so the edges shown come from the fall-through address
  // instead. The call in 0x14 lists its own address, which must read as an unresolved call and not
  // as a self-loop.
  std::string text = render({{"0x10", "0x14", "push {r4, lr}\nbl 0x80\n", "g\t0x80", Cell("a.c:1")},
                             {"0x14", "0x18", "bl 0x14\n", "f\t0x14", Cell("   ")},
                             {"0x18", "0x1a", "  \n\n", "", Cell("main.c:7;")},
                             {"0x1a", "0x1c", "bl 0x90\n", "g\t0x90"}});
  // The complete text is compared, blank lines included. A blank source cell prints no source
  // line, while `main.c:7;` is kept as it is. The block at 0x1a is an exit because no block starts
  // at 0x1c.
  EXPECT_EQ(text,
            "function: f (entry: bb_0x10)\n\n"
            "[f_0x10] 0x10-0x14  (entry)\nsource: a.c:1\n  push {r4, lr}\n  bl 0x80\n  -> bb_0x14\n\n"
            "[f_0x14] 0x14-0x18  (external-call (unresolved reloc))\n  bl 0x14\n  -> bb_0x18\n\n"
            "[f_0x18] 0x18-0x1a  (exit)\nsource: main.c:7;\n\n"
            "[f_0x1a] 0x1a-0x1c  (exit)\n  bl 0x90\n");

  // Two entries into one cycle: no loop, an irreducible edge.
  std::string irr = render({{"0x10", "0x14", "cmp r0, #0\nbeq 0x30\n", "f\t0x14\nf\t0x30"},
                            {"0x14", "0x18", "nop \n", "f\t0x30"},
                            {"0x30", "0x34", "cmp r1, #0\nbne 0x14\n", "f\t0x14\nf\t0x34"},
                            {"0x34", "0x36", "bx lr\n", ""}});
  // The entry branches to both 0x14 and 0x30, so neither block dominates the other and no header
  // exists.
  EXPECT_THAT(irr, HasSubstr("\ncycles: 1 backward edge(s) that are not natural loops " + kDash +
                             " bb_0x30 -> bb_0x14. Multi-entry/irreducible: no trip count is derivable, and blocks "
                             "on them can run more often than iters says.\n\n[f_0x10]"));
  EXPECT_THAT(irr, HasSubstr("-> bb_0x14 (ne=taken, backward-edge, irreducible), bb_0x34 (eq=fallthrough)"));
  // With no natural loop left, the loops block is missing altogether.
  EXPECT_EQ(irr.find("loops:"), std::string::npos);

  // A recursive call back to the entry.
  std::string rec = render({{"0x10", "0x14", "cmp r0, #0\nbeq 0x20\n", "f\t0x14\nf\t0x20"},
                            {"0x14", "0x18", "bl 0x10\n", "f\t0x10"},
                            {"0x20", "0x22", "bx lr\n", ""}});
  // The edge back to the entry comes from a call, so it gets an `R` id and no trip count, although
  // its shape is that of a loop.
  EXPECT_THAT(rec, HasSubstr("  R1  recursion  header bb_0x10  latch bb_0x14  depth 1  blocks 2  trips ?  "
                             "reason=recursion (recursive call, not an iteration " +
                             kDash + " depth is not statically bounded here)"));
  EXPECT_THAT(rec, HasSubstr("[f_0x10] 0x10-0x14  (entry, loop-header R1, recursion, iters=?)"));
  EXPECT_THAT(rec, HasSubstr("  -> bb_0x10 (back-edge, loop R1)"));
}

TEST(TrevandLayout, CyclesTheEntryCannotReach) {
  // The entry returns at once, so no other block can be reached from it. 0x20 and 0x30 form a
  // cycle of two blocks, and 0x40 branches to itself.
  std::string text = render({{"0x10", "0x12", "bx lr\n", ""},
                             {"0x20", "0x24", "nop \n", "f\t0x30"},
                             {"0x30", "0x34", "b 0x20\n", "f\t0x20"},
                             {"0x40", "0x44", "cmp r0, #0\nbne 0x40\n", "f\t0x40\nf\t0x44"},
                             {"0x44", "0x46", "bx lr\n", ""}});
  EXPECT_THAT(text, HasSubstr("\ncycles: 1 backward edge(s) on blocks the entry cannot reach " + kDash +
                              " bb_0x30 -> bb_0x20. The CFG is incomplete here (unresolved indirect or table "
                              "dispatch), so dominance is undefined and no loop or trip count can be claimed; those "
                              "blocks may run any number of times.\n\n[f_0x10]"));
  // A self-loop is a loop wherever it stands.
  EXPECT_THAT(loop_line(text, "L1"),
              ::testing::StartsWith("L1  loop  header bb_0x40  latch bb_0x40  depth 1  blocks 1"));
  EXPECT_THAT(text, HasSubstr("  -> bb_0x20\n"));  // no qualifier on an edge the entry cannot reach
}

TEST(TrevandLayout, NestedLoopsMultiplyTheirCounts) {
  // Both steps stand above their tests in bottom-tested loops, so the trip counts equal the
  // limits, 8 and 10.
  std::string text = render({{"0xf0", "0x100", "movs r2, #0\n", "f\t0x100"},
                             {"0x100", "0x104", "movs r3, #0\n", "f\t0x104"},
                             {"0x104", "0x10c", "adds r3, #1\ncmp r3, #8\nbne 0x104\n", "f\t0x104\nf\t0x10c"},
                             {"0x10c", "0x114", "adds r2, #1\ncmp r2, #10\nbne 0x100\n", "f\t0x100\nf\t0x114"},
                             {"0x114", "0x116", "bx lr\n", ""}});
  EXPECT_THAT(text, HasSubstr("loops: 2 (2 with a derived trip count; max nesting depth 2)"));
  // Inner trips times outer runs: 8 times 10 is 80.
  EXPECT_THAT(text, HasSubstr("[f_0x104] 0x104-0x10c  (loop-header L2, trips=8, in L1, iters=80)"));
  // This block is in the outer loop alone and runs once per outer lap.
  EXPECT_THAT(text, HasSubstr("[f_0x10c] 0x10c-0x114  (in L1, iters=10)"));
  EXPECT_THAT(loop_line(text, "L2"), ::testing::StartsWith("L2  loop  header bb_0x104  latch bb_0x104  depth 2  in L1  "
                                                           "blocks 1  trips 8 exact"));
}

TEST(TrevandLayout, ReasonTokens) {
  // The text would fit two reasons, and the missing definition wins over `more than`. The tokens
  // are picked from the wording, so rewording a refusal can change its token.
  EXPECT_EQ(reason_token("no definition of r3 ... more than"), "limit-is-parameter");
  // Text that fits no known reason still gets a token.
  EXPECT_EQ(reason_token("trip count not derivable"), "other");
  EXPECT_EQ(reason_token("no single preheader"), "no-preheader");
  EXPECT_EQ(reason_token("no instructions in the guard block"), "empty-guard");
  EXPECT_EQ(reason_token("the exit test in bb_0x10 does not run on every lap " + kDash + " no count follows"),
            "test-not-every-lap");
}

TEST(TrevandEntry, TableChecksAndNotices) {
  // The rows are out of address order, and two short names share one long name, so selection and
  // sorting both have work to do. The columns must be equally long, since one index makes one row.
  BlocksTable t;
  t.add_column("s1.name", {Cell("f"), Cell("g"), Cell("f")});
  t.add_column("s1.long_name", {Cell("F"), Cell("F"), Cell("F")});
  t.add_column("r.from_addr", {Cell("0x20"), Cell("0x40"), Cell("0x10")});
  t.add_column("r.to_addr", {Cell("0x22"), Cell("0x42"), Cell("0x12")});
  t.add_column("r.asm", {Cell("bx lr\n"), Cell("bx lr\n"), std::nullopt});
  // The successor uses the short name `f`, which is the key of the function, although the output
  // is labelled with the long name.
  t.add_column("db.block_ids", {std::nullopt, std::nullopt, Cell("f\t0x20")});
  t.add_column("r.src_location", {std::nullopt, std::nullopt, std::nullopt});
  // A long name shared by two keys selects both, each under its own key, in table order.
  std::string text = df_to_cfg_text(t, FunctionsArg::list({"F"}), "cortexm");
  // Blocks are sorted by address, so the third row becomes the entry. A null instruction cell
  // prints as `nan`. A line of sixty dashes separates the two functions.
  EXPECT_EQ(text,
            "function: F (entry: bb_0x10)\n\n[F_0x10] 0x10-0x12  (entry)\n  nan\n  -> bb_0x20\n\n"
            "[F_0x20] 0x20-0x22  (exit)\n  bx lr\n" +
                std::string("\n") + std::string(60, '-') + "\n\n" +
                "function: F (entry: bb_0x40)\n\n[F_0x40] 0x40-0x42  (entry, exit)\n  bx lr\n");
  // The parsed addresses are stored in the table by the call and stay in row order, not in the
  // sorted order of the output.
  EXPECT_EQ(*t.from_int, (std::vector<Int>{0x20, 0x40, 0x10}));
  // A text with a single quote in it is wrapped in double quotes; otherwise single quotes are
  // used, and a tab is written as an escape.
  EXPECT_EQ(quoted("it's"), "\"it's\"");
  EXPECT_EQ(quoted("a\tb"), "'a\\tb'");
  BlocksTable empty;
  for (const char* c :
       {"s1.name", "s1.long_name", "r.from_addr", "r.to_addr", "r.asm", "db.block_ids", "r.src_location"})
    empty.add_column(c, {});
  // A table that has the columns but no rows is valid input and gives empty text instead of an
  // error.
  EXPECT_EQ(df_to_cfg_text(empty), "");
}
