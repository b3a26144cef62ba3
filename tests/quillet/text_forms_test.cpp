// The plain readers of listing lines and instruction texts against the patterns they stand
// in for: on every text, both give the same answer.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pellam/service/vorrel/quillet/patterns.h"
#include "pellam/service/vorrel/quillet/quillet.h"
#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/text.h"

using namespace pellam::quillet::detail;

namespace {

// One object is passed by reference through all check calls of a test, and the floors at the end
// apply to the totals. `calls` grows per matching pattern, so a text that fits several call
// patterns adds more than one.
struct Agreement {
  int headers = 0, addr_lines = 0, mnemonics = 0, numbers = 0, sp_forms = 0, calls = 0;
};

// Checks every reader on one text; counts the texts the patterns accept so that a table
// that never reaches a match cannot pass unnoticed.
void check(const std::string& t, Agreement& seen) {
  // The trace adds the text to any failure message below. A failed ASSERT leaves just this
  // function, so a caller that wants to stop must ask for the fatal failure itself.
  SCOPED_TRACE(testing::Message() << "text: \"" << t << "\"");
  const auto& P = patterns();

  // The readers of split lines are given only texts that hold no line feed.
  const bool one_line = t.find('\n') == std::string::npos;
  auto h = P.FUNC_HEADER.find_at_start(t);
  auto hh = read_header_line(t);
  // Must be an ASSERT: the code below dereferences hh whenever h matched, which is valid only if
  // both agree.
  ASSERT_EQ(h.has_value(), hh.has_value());
  if (one_line) {
    auto h1 = read_one_header_line(t);
    ASSERT_EQ(h1.has_value(), hh.has_value());
    if (h1) {
      // The single-line reader may take shortcuts on its narrower input, but address and name must
      // equal those of the general reader.
      EXPECT_EQ(std::make_pair(h1->addr, h1->name), std::make_pair(hh->addr, hh->name));
    }
  }
  if (h) {
    EXPECT_EQ(hh->addr, h->str(1));
    EXPECT_EQ(hh->name, h->str(2));
    ++seen.headers;
  }

  // Both lists are compared whole, so a missed header, an extra one or a changed order fails. The
  // name is group 3 in this pattern, but group 2 in the one anchored at the start.
  std::vector<std::pair<std::string_view, std::string_view>> want, got;
  P.FUNC_HEADER_LINE.for_each(t, [&](const Match& m) { want.emplace_back(m.str(1), m.str(3)); });
  for (const auto& line : header_lines(t)) got.emplace_back(line.addr, line.name);
  EXPECT_EQ(got, want);

  auto a = P.ADDR_INSN.find_at_start(t);
  auto aa = read_addr_line(t);
  ASSERT_EQ(a.has_value(), aa.has_value());
  // Two patterns are checked against one reader: ADDR_INSN captures address and text, INSN the
  // text alone. They must accept the same lines for read_addr_line to stand in for both.
  auto insn = P.INSN.find_at_start(t);
  ASSERT_EQ(insn.has_value(), aa.has_value());
  if (one_line) {
    auto a1 = read_one_addr_line(t);
    ASSERT_EQ(a1.has_value(), aa.has_value());
    if (a1) {
      EXPECT_EQ(std::make_pair(a1->addr, a1->text), std::make_pair(aa->addr, aa->text));
      // The numeric value must be what plain_u64 makes of the same digits in base 16, so the
      // readers cannot treat long digit runs in a way of their own.
      EXPECT_EQ(a1->value, pellam::support::plain_u64(a1->addr, 16));
    }
  }
  if (a) {
    EXPECT_EQ(aa->addr, a->str(1));
    EXPECT_EQ(aa->value, pellam::support::plain_u64(aa->addr, 16));
    // The reader returns the text already stripped, while the patterns capture it with surrounding
    // blanks, so the captures are stripped before the comparison.
    EXPECT_EQ(aa->text, pellam::support::strip(a->str(2)));
    EXPECT_EQ(aa->text, pellam::support::strip(insn->str(1)));
    ++seen.addr_lines;
  }

  auto m = P.MNEMONIC.find_at_start(t);
  // A text without a mnemonic gives an empty view, not an optional; callers can compare the result
  // directly.
  EXPECT_EQ(mnemonic_of(t), m ? m->str(1) : std::string_view());
  seen.mnemonics += m.has_value();

  std::optional<std::string> last;
  // Each match overwrites the one before, so what remains is the last number in the text, the one
  // last_number has to find.
  P.HEX_TARGET.for_each(t, [&](const Match& n) { last = std::string(n.str(1)); });
  auto ln = last_number(t);
  ASSERT_EQ(last.has_value(), ln.has_value());
  if (last) {
    EXPECT_EQ(*ln, *last);
    ++seen.numbers;
  }

  // `any` tells whether at least one Cortex-M stack pattern accepts the text, as the reference for
  // the quick test below.
  bool any = false;
  for (const LazyPattern* p : {&P.CM_PUSH, &P.CM_SUB_SP, &P.CM_VPUSH, &P.CM_STMDB, &P.CM_STR_PRE, &P.CM_ADD_SUB_SP_REG,
                               &P.CM_POP, &P.CM_ADD_SP, &P.CM_VPOP, &P.CM_LDMIA_SP, &P.CM_LDR_POST})
    any = any || p->find_at_start(t).has_value();
  // This reader replaces its pattern outright, so it must agree on refusals as well as on matches.
  EXPECT_EQ(adjusts_sp_by_register(t), P.CM_ADD_SUB_SP_REG.find_at_start(t).has_value());
  if (any) {
    // Checked in one direction only. The quick test may accept a text that no pattern matches,
    // which costs time, but a refusal of a matching text would lose a stack adjustment.
    EXPECT_TRUE(may_adjust_sp_cortexm(t));
    ++seen.sp_forms;
  }

  for (const LazyPattern* p : {&P.A64_BL, &P.A64_BLR, &P.CM_BL, &P.CM_BLX_SYM, &P.CM_BLX_REG, &P.TC_CALL, &P.TC_CALLI})
    if (p->find_at_start(t)) {
      // The same one-way rule as for the stack forms: a yes without a match is allowed, a no
      // despite a match would lose a call.
      EXPECT_TRUE(may_call(t));
      ++seen.calls;
    }
  auto bl = P.CM_BL.find_at_start(t);
  // read_cm_bl is exact, not a filter: it must match and refuse with the pattern and return the
  // same captured target.
  auto read_bl = read_cm_bl(t);
  ASSERT_EQ(bl.has_value(), read_bl.has_value());
  if (bl) {
    EXPECT_EQ(*read_bl, bl->str(1));
  }
  // The narrower Cortex-M filter need cover just these three patterns, so AArch64 and TriCore
  // calls are not demanded of it.
  for (const LazyPattern* p : {&P.CM_BL, &P.CM_BLX_SYM, &P.CM_BLX_REG}) {
    if (p->find_at_start(t)) {
      EXPECT_TRUE(may_call_cortexm(t));
    }
  }
}

// A call-graph file's line as the edge and node patterns read it, in that order.
void check_dot(const std::string& t, int& edges, int& nodes) {
  SCOPED_TRACE(testing::Message() << "line: \"" << t << "\"");
  const auto& P = patterns();
  const auto got = read_dot_line(t);
  // The order matters: the node pattern is consulted only when the line is no edge, and the reader
  // has to settle lines in the same way.
  if (auto e = P.DOT_EDGE.find_at_start(t)) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->caller, e->str(1));
    EXPECT_EQ(got->callee, e->str(2));
    ++edges;
  } else if (auto n = P.DOT_NODE.find_at_start(t)) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->caller, n->str(1));
    // An empty callee is how the reader marks a node line, so code that uses the result must check
    // it before adding an edge.
    EXPECT_EQ(got->callee, "");
    ++nodes;
  } else {
    EXPECT_FALSE(got.has_value());
  }
}

TEST(QuilletTextForms, ListingLinesAndInstructionsAsThePatternsReadThem) {
  // Many entries differ from a valid text in one spot, such as a missing blank, a wrong digit, an
  // empty name or a line feed inside. A new spelling in a pattern belongs here too, as no entry
  // states an expected result: the pattern supplies it.
  const std::vector<std::string> texts = {
      // headers
      "00008000 <main>:",
      "8000 <f>:  \t",
      "8000\t<f>:\r",
      "8000 <a<b>>:",
      "8000 <f>:x",
      "8000 <>:",
      "8000 <>:>:",
      "8000<f>:",
      " 8000 <f>:",
      "80g0 <f>:",
      "8000 <f>: \n",
      "8000 <f\n>:",
      "8000 <f>:\n\n",
      "DEADbeef  <x>: >:",
      "8000 \v<f>:\f",
      "8000 <std::vector<int>::push_back(int const&)>:",
      "8000 <",
      "8000 <f>",
      "12345678901234567890 <f>:",
      // address lines
      "    8000:  push {r4, lr}",
      "8000:\tnop",
      "8000:nop",
      "8000: ",
      "8000:  ",
      "8000:\t\t",
      "  8000:  nop  \r",
      " \t8000:\vsub sp, #8",
      ":  nop",
      "  80x0:  nop",
      "8000:  nop\n",
      "8000:\n nop",
      "8000:  a\nb",
      "\n8000: nop",
      "    8002:  .byte 0x7c, 0xfe",
      "8000 : nop",
      "abcdef:  .BYTE 255",
      "  FfFfFfFfFfFfFfFf:  nop",
      "12345678901234567890:  nop",
      "  00000000000000000000ABCDEF:  nop",
      // mnemonics and branch targets
      "bne.n 8010 <f+0x10>",
      "B.W #0x1F",
      "b\t0x8000",
      "bl 0x 12",
      "cbz r3, 80a4 <g>",
      "1nop",
      "_x",
      "Ldr.W r3, [pc, #12]",
      "b #-12",
      "b ##12",
      "b 0x",
      "b 0xg1",
      "b 00x12",
      "it eq",
      "",
      // Cortex-M forms of every spelling the patterns admit
      "push {r4, r5, r6, lr}",
      "PUSH.W {r4-r11, lr}",
      "Push\t{r4}",
      "pop {pc}",
      "POP.W {r4-r8, pc}",
      "vpush {d8-d15}",
      "VPOP {s16-s31}",
      "sub sp, #8",
      "SUB SP, SP, #0x10",
      "subs sp, sp, #-4",
      "sub.w sp, sp, #1024",
      "subw sp, sp, #4000",
      "Sub.W Sp,Sp,#8",
      "sub sp,#8",
      "add sp, #8",
      "ADDW SP, SP, #4000",
      "adds.w sp, sp, #0X10",
      "add sp, r7",
      "sub sp, sp, r3",
      "SUBS.W SP, R12",
      "add.w sp, sp, r10 ",
      "stmdb sp!, {r4-r11, lr}",
      "STMDB.W SP !, { r4 , lr }",
      "str r4, [sp, #-4]!",
      "strd r4, r5, [sp, #-8]!",
      "STR.W LR, [SP, #-0x10] !",
      "ldr r4, [sp], #4",
      "LDRD R4, R5, [SP], #8",
      "ldm sp!, {r4, pc}",
      "ldmia.w sp!, {r4-r11, pc}",
      "ldr r3, [sp, #4]",
      "str r3, [r7, #4]",
      "add r3, sp, #4",
      "sub r0, r1, #4",
      "subsp",
      "ldr.w ip, [sp], #4",
      "adds sp, sp, #-0",
      "push{r4}",
      "vpush.w {d8}",
      "stmdb r0!, {r4}",
      // calls
      "bl 8010 <f>",
      "BL.W 0x8010 <f>",
      "blx r3",
      "BLX ip",
      "blx <g>",
      "blr x8",
      "bl\t<f@plt>",
      "BL.W 0x8010",
      "bl 0x8010 ",
      "bl 0X8010\t<f>",
      "bl 0x80g0 <f>",
      "bl 0x8010 <>",
      "bl 0x8010 <",
      "bl <",
      "bl <>",
      "bl >f",
      "bl.w",
      "bl.w ",
      "bl.wx f",
      "bl .w f",
      "bl\v#0x1f",
      "bl 0x",
      "bl 0x12 >",
      "blf",
      "call 0x80000010 <f>",
      "FCALLA f",
      "calli a12",
      "fcalli A2",
      "b 8010 <f>",
      "mov r0, r1",
  };
  Agreement seen;
  for (const auto& t : texts) check(t, seen);
  // The whole-text reader over many lines at once, with blank lines, a last line with no line
  // feed and one with a lone line feed.
  std::string all;
  // Two line feeds per text put a blank line after each one. Texts that contain a line feed of
  // their own split into further lines.
  for (const auto& t : texts) all += t + "\n\n";
  // The three variants end in a blank line, end in a header without a line feed, and begin with a
  // line feed. They cover the places where a search from line to line can go wrong at the borders.
  for (const std::string& text : {all, all + "8000 <last>:", "\n" + all + "\n"}) {
    std::vector<std::pair<std::string_view, std::string_view>> want, got;
    patterns().FUNC_HEADER_LINE.for_each(text, [&](const Match& m) { want.emplace_back(m.str(1), m.str(3)); });
    for (const auto& line : header_lines(text)) got.emplace_back(line.addr, line.name);
    EXPECT_EQ(got, want);
    EXPECT_GT(want.size(), 8u);
  }
  // These floors protect the table itself: if edits left too few matching texts, the comparisons
  // would mostly confirm that both sides refuse.
  EXPECT_GT(seen.headers, 5);
  EXPECT_GT(seen.addr_lines, 5);
  EXPECT_GT(seen.sp_forms, 20);
  EXPECT_GT(seen.calls, 8);
}

TEST(QuilletTextForms, CallGraphLinesAsThePatternsReadThem) {
  // The entries vary blanks, quotes inside names, empty names, missing semicolons and text after
  // the semicolon. Those with control characters are ordinary strings because a raw string would
  // keep the backslashes.
  const std::vector<std::string> lines = {
      R"("a" -> "b";)",
      R"("a"->"b";)",
      R"("a" -> "b" ; // more)",
      R"("a";)",
      "\"a\"\t->\v\"b\"\f;",
      R"("" -> "b";)",
      R"("a" -> "";)",
      R"("a" -> "" ";)",
      R"("a"b" -> "c";)",
      R"("a" -> "b"c";)",
      R"("a" -> "b" -> "c";)",
      R"("a -> b";)",
      R"("a" -> "b")",
      R"("a" - > "b";)",
      R"("";)",
      R"(""";)",
      R"("""";)",
      R"("operator->" -> "f";)",
      R"("a" -> "b"; "c";)",
      "\"a\n\" -> \"b\";",
      "\"a\" -> \"b\n\";",
      "\"a\";\n",
      R"( "a";)",
      R"(a -> b;)",
      R"("a" -> b;)",
      "",
  };
  int edges = 0, nodes = 0;
  for (const auto& t : lines) check_dot(t, edges, nodes);
  // Lines put together from the pieces the patterns look at, some in the shape of an edge or
  // a node; the seed is fixed.
  const std::vector<std::string> pieces = {"\"", "\"", "a",  "bc", "->", "-",        ">",   ";",
                                           " ",  "\t", "\v", "\r", "\n", "\xc3\xa9", "\x85"};
  // The empty gap is listed twice, so two draws in five leave no space between the parts.
  const std::vector<std::string> gaps = {"", "", " ", "\t ", "\v"};
  std::mt19937 rng(7);
  // Joins between 0 and most - 1 random pieces: some(12) yields at most 11, and some(2) yields one
  // or none. The argument must not be 0, as it is the divisor.
  auto some = [&](unsigned most) {
    std::string t;
    for (unsigned n = rng() % most; n > 0; --n) t += pieces[rng() % pieces.size()];
    return t;
  };
  for (int k = 0; k < 40000; ++k) {
    std::string t;
    // A third of the lines are free mixtures, a third have the shape of an edge and a third that
    // of a node. Purely random pieces would seldom form a full edge, so the shaped ones supply
    // most matches.
    switch (k % 3) {
      case 0:
        t = (k % 2 ? "\"" : "") + some(12);
        break;
      case 1:
        // Three draws in four keep the real arrow, and likewise the semicolon; the rest put random
        // pieces there, giving lines that are almost edges.
        t = "\"" + some(4) + "\"" + gaps[rng() % gaps.size()] + (rng() % 4 ? "->" : some(3)) +
            gaps[rng() % gaps.size()] + "\"" + some(4) + "\"" + gaps[rng() % gaps.size()] +
            (rng() % 4 ? ";" : some(2)) + some(3);
        break;
      default:
        t = "\"" + some(5) + "\"" + gaps[rng() % gaps.size()] + (rng() % 4 ? ";" : some(2)) + some(3);
    }
    check_dot(t, edges, nodes);
    // An ASSERT that failed in check_dot returns only from there. Without this test the loop would
    // go on through the remaining lines and bury the first failure.
    if (testing::Test::HasFatalFailure()) return;
  }
  // The shaped thirds have about 13,333 lines each, so 2000 leaves ample room for the broken ones
  // while still catching a generator that hardly matches.
  EXPECT_GT(edges, 2000);
  EXPECT_GT(nodes, 2000);
}

TEST(QuilletTextForms, RandomTextsReadAsThePatternsReadThem) {
  // Texts put together from the pieces the patterns look at, in every order, case and
  // spacing; the seed is fixed so a failure repeats.
  const std::vector<std::string> starts = {"", "", "  8000:", "8000 <", "8000:", " 1f:\t", "00008000 ", "8000:  "};
  // The pieces include fragments such as "0x", "[sp, " and ">:" so that tokens can be cut short or
  // joined in unusual ways, plus a non-ASCII letter for bytes outside the patterns' alphabet.
  const std::vector<std::string> tokens = {
      "push", "PUSH",  "pop", "vpush", "vpop", "sub",   "SUBS", "add",   "addw", "subw",     "stmdb", "str", "strd",
      "ldm",  "ldmia", "ldr", "ldrd",  ".w",   ".n",    ".W",   " ",     "  ",   "\t",       "\r",    "\v",  "\f",
      "\n",   "sp",    "SP",  "Sp",    "r3",   "r12",   "R7",   "{",     "}",    "{r4, lr}", "[",     "]",   "!",
      ",",    ", ",    "#",   "#-",    "#8",   "#0x1f", "0x",   "0X",    "1f",   "8",        "12",    ":",   "<",
      ">",    ">:",    "<f>", "<f>:",  "8000", "abc",   "0",    "x",     "b",    "bne.n",    "b.w",   "cbz", "lsl",
      "d8",   "s16",   "-",   "ip",    "lr",   "pc",    "[sp]", "[sp, ", "_",    "é"};
  // Instruction-shaped texts too, so that the stack forms match often.
  const std::vector<std::string> mnemonics = {
      "push", "pop",   "vpush", "vpop", "sub", "subs", "subw", "add", "adds", "addw", "stmdb",  "str",  "strd",
      "ldm",  "ldmia", "ldr",   "ldrd", "b",   "bne",  "bl",   "blx", "BLR",  "call", "fcalli", "Calla"};
  // A lone "." is there to form a width suffix without its letter, a near miss for the mnemonic
  // readers.
  const std::vector<std::string> suffixes = {"", "", ".w", ".n", "."};
  const std::vector<std::string> operands = {"sp, #8",
                                             "sp,sp,#0x10",
                                             "sp , sp , #-4",
                                             "sp, sp, #4, lsl #12",
                                             "{r4, lr}",
                                             "{r4-r11,pc}",
                                             "{ d8 - d15 }",
                                             "{s16-s31}",
                                             "sp!, {r4}",
                                             "sp !,{r4, lr}",
                                             "r4, [sp, #-4]!",
                                             "r4, r5, [sp, #-0x8] !",
                                             "r4, [sp], #4",
                                             "r4, r5, [sp],#8",
                                             "r3",
                                             "x3",
                                             "a12",
                                             "ip",
                                             "0x8000 <f>",
                                             "<f@plt>",
                                             "sp, r3",
                                             "sp,sp,r12",
                                             "r3, [sp, #4]",
                                             "8010 <f+0x10>",
                                             "#-12",
                                             "sp",
                                             "{}",
                                             ""};
  const std::vector<std::string> gaps = {" ", "\t", "  ", "", " \v"};
  std::mt19937 rng(48);
  Agreement seen;
  for (int k = 0; k < 40000; ++k) {
    std::string t;
    // Odd rounds string up to eight tokens behind a listing-like start; even rounds build a
    // mnemonic with suffix, gap and operands. The first kind feeds the header and address readers,
    // the second the stack and call readers.
    if (k % 2) {
      t = starts[rng() % starts.size()];
      for (unsigned n = rng() % 9; n > 0; --n) t += tokens[rng() % tokens.size()];
    } else {
      t = mnemonics[rng() % mnemonics.size()] + suffixes[rng() % suffixes.size()] + gaps[rng() % gaps.size()] +
          operands[rng() % operands.size()];
      // One instruction in four gets something appended, which tests how the readers treat text
      // after a complete form.
      if (rng() % 4 == 0) t += gaps[rng() % gaps.size()] + tokens[rng() % tokens.size()];
      // Toggling bit 0x20 switches an ASCII letter between cases. The range check is needed
      // because the same toggle would turn "[" into "{" and so change the operand. About one
      // letter in five is switched, giving mixed spellings such as "pUsh".
      for (char& c : t)
        if (rng() % 5 == 0 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c ^= 0x20;
    }
    check(t, seen);
    // Stops at the first text with a fatal mismatch, so the report shows that text instead of
    // thousands that follow.
    if (testing::Test::HasFatalFailure()) return;
  }
  // Floors for the random run; the one for headers is low because a complete header needs several
  // fitting tokens in a row.
  EXPECT_GT(seen.headers, 50);
  EXPECT_GT(seen.addr_lines, 1000);
  EXPECT_GT(seen.mnemonics, 1000);
  EXPECT_GT(seen.numbers, 1000);
  EXPECT_GT(seen.sp_forms, 100);
  EXPECT_GT(seen.calls, 100);
}

}  // namespace
