/*
 * Checks how raw block rows are prepared and how functions that never return are found from them.
 * fix_block_data classifies a block's last instruction, parses its addresses and rewrites its
 * successor list, which is text with one function, tab and address per line. noreturn_of then
 * passes the prepared table and its grouping by function to find_noreturn_functions. The tables
 * are mostly built in memory, one row per block, and some come from fixture files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "test_util.h"

using namespace pellam::nuvret;
using namespace nuvret_test;
using pellam::tolvary::InstructionType;
using pellam::tolvary::to_string;

namespace {

// The placeholder has the same function, tab and address shape as a real successor line, so it can
// be joined to others with a newline.
const std::string kUnknown = "unknown-target/external\tunknown-addr";

// The row holds name, start address, end address, assembly text and recorded successors, in that
// order. The last two members are the expected results, and the first labels a failure.
struct PrepCase {
  const char* what;
  const char* arch;
  Row row;
  InstructionType last;
  std::string ids;
};

// For a call in f from 0x10 to 0x14, the line for f at 0x14 is the fall-through. A plain call
// drops it and keeps g at 0x80, or gets the placeholder if nothing else is left. A conditional
// call needs both ways on, so a missing fall-through is appended from the end address. A return is
// rewritten to exit_node, plus the fall-through if it is conditional. A lone jump to the block's
// own start gains exit_node, so the exit stays reachable.
const PrepCase kPrepCases[] = {
    {"call listing only its fall-through",
     "cortexm",
     {"f", "0x10", "0x14", "bl 0x80\n", "f\t0x14"},
     InstructionType::CALL,
     kUnknown},
    {"call keeps its callee only",
     "cortexm",
     {"f", "0x10", "0x14", "bl 0x80\n", "f\t0x14\ng\t0x80"},
     InstructionType::CALL,
     "g\t0x80"},
    {"call without successors",
     "aarch64",
     {"f", "0x10", "0x14", "blr x8\n", ""},
     InstructionType::CALL_REGISTER,
     kUnknown},
    {"conditional call keeps call and fall-through",
     "cortexm",
     {"f", "0x10", "0x14", "it eq\nbleq 0x80\n", "f\t0x14\ng\t0x80"},
     InstructionType::CALL_CONDITIONAL,
     "f\t0x14\ng\t0x80"},
    {"conditional call gains its fall-through",
     "cortexm",
     {"f", "0x10", "0x14", "bleq 0x80\n", "g\t0x80"},
     InstructionType::CALL_CONDITIONAL,
     "g\t0x80\nf\t0x14"},
    {"conditional call without successors",
     "cortexm",
     {"f", "0x10", "0x14", "blxne r3\n", ""},
     InstructionType::CALL_REGISTER_CONDITIONAL,
     kUnknown + "\nf\t0x14"},
    {"branch to its own start can leave",
     "cortexm",
     {"f", "0x10", "0x12", "b 0x10\n", "f\t0x10"},
     InstructionType::BRANCH,
     "f\t0x10\nf\texit_node"},
    {"branch elsewhere unchanged",
     "cortexm",
     {"f", "0x10", "0x12", "b 0x20\n", "f\t0x20"},
     InstructionType::BRANCH,
     "f\t0x20"},
    {"branch without successors", "tricore", {"f", "0x10", "0x12", "j 0x20\n", ""}, InstructionType::BRANCH, kUnknown},
    {"register branch with one target",
     "aarch64",
     {"f", "0x10", "0x14", "br x16\n", "f\t0x20"},
     InstructionType::BRANCH_REGISTER,
     "f\t0x20\n" + kUnknown},
    {"jump table unchanged",
     "aarch64",
     {"f", "0x10", "0x14", "br x16\n", "f\t0x20\nf\t0x30"},
     InstructionType::BRANCH_REGISTER,
     "f\t0x20\nf\t0x30"},
    {"PLT stub jumps to its function",
     "cortexm",
     {"puts@plt", "0x10", "0x14", "bx ip\n", ""},
     InstructionType::BRANCH_REGISTER,
     "puts\tunknown-addr"},
    {"unresolved register branch",
     "cortexm",
     {"f", "0x10", "0x14", "bx r3\n", ""},
     InstructionType::BRANCH_REGISTER,
     kUnknown},
    {"return drops recorded successors",
     "cortexm",
     {"f", "0x10", "0x14", "pop {r4, pc}\n", "f\t0x14"},
     InstructionType::RETURN,
     "f\texit_node"},
    {"wide return is unconditional",
     "cortexm",
     {"f", "0x10", "0x14", "pop.w {r4, r5, pc}\n", ""},
     InstructionType::RETURN,
     "f\texit_node"},
    {"conditional return keeps its fall-through",
     "cortexm",
     {"f", "0x10", "0x14", "cmp r0, #1\nbxeq lr\n", "f\t0x14"},
     InstructionType::RETURN,
     "f\texit_node\nf\t0x14"},
    {"authenticated return", "aarch64", {"f", "0x10", "0x14", "retaa \n", ""}, InstructionType::RETURN, "f\texit_node"},
    {"ordinary block falls through",
     "tricore",
     {"f", "0x10", "0x14", "add d2, d3\n", ""},
     InstructionType::OTHER,
     "f\t0x14"},
    {"ordinary block keeps recorded successors",
     "tricore",
     {"f", "0x10", "0x14", "add d2, d3\n", "g\t0x14"},
     InstructionType::OTHER,
     "g\t0x14"},
};

class Preparation : public ::testing::TestWithParam<PrepCase> {};

TEST_P(Preparation, RewritesSuccessors) {
  const auto& c = GetParam();
  auto prepared = fix_block_data(make_table({c.row}), c.arch);
  // ASSERT stops the test here, because the checks below index the first row.
  ASSERT_EQ(prepared.rows.size(), 1u);
  EXPECT_EQ(to_string(prepared.rows[0].last_instruction), to_string(c.last)) << c.what;
  EXPECT_EQ(prepared.rows[0].block_ids, c.ids) << c.what;
}

// The prefix makes this suite Rows/Preparation, which keeps it apart from the plain TEST cases
// that are also named Preparation.
INSTANTIATE_TEST_SUITE_P(Rows, Preparation, ::testing::ValuesIn(kPrepCases));

TEST(Preparation, AddressesAndFailures) {
  // Upper-case digits and an upper-case 0X prefix must parse to the same number, while
  // format_address writes lower case.
  auto p = fix_block_data(make_table({{"f", "0x1A2c", "0X1a30", "nop \n", ""}}), "cortexm");
  EXPECT_EQ(p.rows[0].from_addr_int, 0x1a2c);
  EXPECT_EQ(p.rows[0].to_addr_int, 0x1a30);
  EXPECT_EQ(format_address(0x1a2c), "0x1a2c");
  // An address with the top bit set must print as unsigned, not as a negative number.
  EXPECT_EQ(format_address(0xffffffffffffff00ull), "0xffffffffffffff00");
  // A malformed number raises invalid_argument, whereas an empty address or empty assembly text
  // raises TypeError.
  EXPECT_THROW(fix_block_data(make_table({{"f", "0xzz", "0x14", "nop \n", ""}}), "cortexm"), std::invalid_argument);
  EXPECT_THROW(fix_block_data(make_table({{"f", "", "0x14", "nop \n", ""}}), "cortexm"), TypeError);
  EXPECT_THROW(fix_block_data(make_table({{"f", "0x10", "0x14", "", ""}}), "cortexm"), TypeError);
  try {
    fix_block_data(make_table({{"f", "0x10", "0x14", "nop \n", ""}}), "armcortexm");
    FAIL();
  } catch (const std::invalid_argument& e) {
    // The whole message is compared, so adding an architecture or changing the wording means
    // updating this string.
    EXPECT_STREQ(e.what(), "Unsupported architecture: armcortexm. Supported: tricore, aarch64, cortexm");
  }
  // A call's successor line must name a function and an address.
  EXPECT_THROW(fix_block_data(make_table({{"f", "0x10", "0x14", "bl 0x80\n", "g 0x80"}}), "cortexm"),
               std::invalid_argument);
}

TEST(Preparation, ReadsTheBlocksFile) {
  auto table = read_blocks_csv(fixture("cortexm_blocks.csv"));
  EXPECT_EQ(table.rows(), 12u);
  // Line breaks and tabs inside a field must survive reading, since the successor lists are split
  // on them.
  EXPECT_EQ(table.cell(0, "r.asm"), Cell("push {r4, lr}\nbl 0x200\n"));
  EXPECT_EQ(table.cell(0, "db.block_ids"), Cell("helper\t0x200\nmain\t0x104"));
  EXPECT_EQ(table.cell(6, "db.block_ids"), Cell{});  // empty field: missing
  EXPECT_THROW(table.column("r.cyc_pred"), KeyError);
  EXPECT_THROW(read_blocks_csv(fixture("no_such_file.csv")), FileNotFoundError);
}

// ---------------------------------------------------------------------------------------------
// No-return detection

std::set<std::string> noreturn_of(const BlockTable& table, const std::string& arch) {
  // The groups are built from the same prepared table that detection receives, not from the raw
  // rows.
  auto prepared = fix_block_data(table, arch);
  return find_noreturn_functions(prepared, group_by_function(prepared));
}

TEST(NoReturn, FixtureFunctions) {
  EXPECT_EQ(noreturn_of(read_blocks_csv(fixture("cortexm_blocks.csv")), "cortexm"),
            (std::set<std::string>{"abort", "fatal", "ping", "pong"}));
  EXPECT_EQ(noreturn_of(read_blocks_csv(fixture("aarch64_blocks.csv")), "aarch64"), std::set<std::string>{});
  EXPECT_EQ(noreturn_of(read_blocks_csv(fixture("tricore_blocks.csv")), "tricore"), std::set<std::string>{"spin"});
}

// Tail jumps in cycles, self jumps, jump tables and PLT links; the answer may not depend on
// the order of the rows (and so of the functions).
TEST(NoReturn, IndependentOfFunctionOrder) {
  const std::vector<Row> rows = {
      // a <-> b, and a may also leave to c, which returns: both return.
      {"a", "0x10", "0x12", "b 0x20\n", "b\t0x20"},
      {"a", "0x12", "0x14", "b 0x30\n", "c\t0x30"},
      {"b", "0x20", "0x22", "b 0x10\n", "a\t0x10"},
      {"c", "0x30", "0x32", "bx lr\n", ""},
      // d <-> e with no way out: neither returns.
      {"d", "0x40", "0x42", "b 0x50\n", "e\t0x50"},
      {"e", "0x50", "0x52", "b 0x40\n", "d\t0x40"},
      // f only jumps to itself; g only calls c; h's jump table is no tail jump.
      {"f", "0x60", "0x62", "b 0x60\n", "f\t0x60"},
      {"g", "0x70", "0x74", "bl 0x30\n", "c\t0x30"},
      {"h", "0x80", "0x84", "beq 0x30\n", "c\t0x30\nd\t0x40"},
      // a branch to an unknown target is taken to return
      {"i", "0x90", "0x92", "b 0x1000\n", ""},
      // PLT stubs: of an outside function, of a function that never returns, of one that does
      {"ext@plt", "0xa0", "0xa4", "bx ip\n", ""},
      {"spin@plt", "0xb0", "0xb4", "bx ip\n", ""},
      {"spin", "0xc0", "0xc2", "b 0xc0\n", "spin\t0xc0"},
      {"c@plt", "0xd0", "0xd4", "bx ip\n", ""},
      // a tail jump into the stub of a returning function
      {"j", "0xe0", "0xe2", "b 0xd0\n", "c@plt\t0xd0"},
  };
  // c returns, so a does through its second block, and b does through a. j returns by way of c@plt
  // and c. g is listed although c returns, because its only block ends in the call and nothing in
  // g follows it. h has two successors, so neither counts as a tail jump, and it has no return of
  // its own. spin@plt takes its answer from spin, while ext@plt, whose function has no rows, is
  // taken to return.
  const std::set<std::string> expected = {"d", "e", "f", "g", "h", "spin", "spin@plt"};
  // The fixed seed repeats the same sequence of orders on each run with a given library, so a
  // failing round can be reproduced.
  std::mt19937 rng(12345);
  auto shuffled = rows;
  for (int round = 0; round < 40; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    EXPECT_EQ(noreturn_of(make_table(shuffled), "cortexm"), expected) << "round " << round;
  }
  std::reverse(shuffled.begin(), shuffled.end());
  EXPECT_EQ(noreturn_of(make_table(shuffled), "cortexm"), expected);
}

TEST(NoReturn, LongTailJumpChainNeedsNoDeepRecursion) {
  // f0 -> f1 -> ... -> fN, and only fN returns: every function returns.
  std::vector<Row> rows;
  const int n = 200000;
  // Function i starts at 0x1000 + 4i and ends two bytes later: f0 covers 0x1000 to 0x1002 and
  // jumps to f1 at 0x1004.
  for (int i = 0; i < n; ++i) {
    std::string addr = format_address(0x1000 + 4 * i), next = format_address(0x1000 + 4 * (i + 1));
    rows.push_back({"f" + std::to_string(i), addr, format_address(0x1000 + 4 * i + 2), "b " + next + "\n",
                    "f" + std::to_string(i + 1) + "\t" + next});
  }
  // The only return sits at the far end, so the result has to travel back through all 200000 links
  // to reach f0. One stack frame per link could exhaust the stack.
  rows.push_back(
      {"f" + std::to_string(n), format_address(0x1000 + 4 * n), format_address(0x1000 + 4 * n + 2), "bx lr\n", ""});
  EXPECT_TRUE(noreturn_of(make_table(rows), "cortexm").empty());
}

}  // namespace
