/*
 * Checks how overlapping address ranges are sorted and reported, when a run of instructions counts
 * as properly ended, and how blocks and gaps compare. The overlap test reads two results, the
 * range list sorted in place and the lines sent to the module logger, so it puts a capturing
 * logger in place for each case. The terminator test brings its own mnemonic predicates, and the
 * last test relies on blocks sharing or not sharing instruction records.
 */
#include "pellam/service/vorrel/vorrel/model/block.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "pellam/service/vorrel/vorrel/core/logger.h"

using namespace pellam::vorrel;

namespace {
// Captures the module logger's lines while alive.
class CapturedLog {
 public:
  CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // Level, bar, message: this is why the expected lines in the table begin with "warning|".
    sink->set_pattern("%l|%v");
    auto l = std::make_shared<spdlog::logger>("capture", sink);
    // Lets lines of every level through, so an unexpected debug line would fail a case too.
    l->set_level(spdlog::level::trace);
    set_logger(l);
  }
  // The body runs before out_ is destroyed, so the module logger lets go of the sink while the
  // stream it refers to still exists.
  ~CapturedLog() { set_logger(nullptr); }
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }

 private:
  std::ostringstream out_;
};

// Two calls with the same mnemonic give two separate records, which the equality test below
// depends on.
InsnPtr insn(std::string mnemonic, unsigned id = 1) {
  InsnBuilder i;
  i.id = id;
  i.size = 4;
  i.mnemonic = std::move(mnemonic);
  return i.build();
}
}  // namespace

// Range ends are exclusive, so touching ranges pass. Each range is compared with the furthest end
// so far: after 0x100-0x110 and 0x108-0x118 that end is 0x118, so 0x114-0x120 is reported against
// 0x100-0x118. The last case shows that equal starts keep their input order.
TEST(BlockChecks, OverlapWarningsTable) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    std::string name;
    Ranges in;
    Ranges sorted;
    std::vector<std::string> warnings;
  };
  std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"single", {{0x120, 0x100}}, {{0x120, 0x100}}, {}},
      {"touching ranges", {{0x100, 0x110}, {0x110, 0x120}}, {{0x100, 0x110}, {0x110, 0x120}}, {}},
      {"sorted then reported",
       {{0x108, 0x120}, {0x100, 0x110}},
       {{0x100, 0x110}, {0x108, 0x120}},
       {"warning|overlap detected. block 0x100-0x110 overlaps 0x108-0x120"}},
      {"nested blocks report the big one",
       {{0x100, 0x140}, {0x104, 0x108}, {0x110, 0x120}},
       {{0x100, 0x140}, {0x104, 0x108}, {0x110, 0x120}},
       {"warning|overlap detected. block 0x100-0x140 overlaps 0x104-0x108",
        "warning|overlap detected. block 0x100-0x140 overlaps 0x110-0x120"}},
      {"run end grows",
       {{0x100, 0x110}, {0x108, 0x118}, {0x114, 0x120}},
       {{0x100, 0x110}, {0x108, 0x118}, {0x114, 0x120}},
       {"warning|overlap detected. block 0x100-0x110 overlaps 0x108-0x118",
        "warning|overlap detected. block 0x100-0x118 overlaps 0x114-0x120"}},
      {"thumb bit: sorted raw, compared cleared",
       {{0x101, 0x111}, {0x100, 0x104}},
       {{0x100, 0x104}, {0x101, 0x111}},
       {"warning|overlap detected. block 0x100-0x104 overlaps 0x100-0x110"}},
      {"zero written as 0x0",
       {{0x0, 0x10}, {0x0, 0x4}},
       {{0x0, 0x10}, {0x0, 0x4}},
       {"warning|overlap detected. block 0x0-0x10 overlaps 0x0-0x4"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    // Sorts its argument, so c.in holds the sorted ranges afterwards and the loop variable cannot
    // be const.
    check_block_overlaps(c.in);
    EXPECT_EQ(c.in, c.sorted);
    EXPECT_EQ(log.lines(), c.warnings);
  }
}

// Trailing nops are skipped before the last instruction is judged, so ret, nop, nop passes while
// nop, nop has nothing left to end it. A .byte after ret is not skipped.
TEST(BlockChecks, TerminatorTable) {
  TerminatorTests tests{
      [](const Insn& i, Architecture) { return i.mnemonic == "nop"; },
      [](const Insn& i, Architecture) { return i.mnemonic == "ret"; },
      [](const Insn& i, Architecture) { return i.mnemonic == "b" || i.mnemonic == "b.ne"; },
  };
  struct Case {
    std::vector<std::string> mnemonics;
    bool expected;
  };
  std::vector<Case> cases = {
      {{}, false},
      {{"add", "ret"}, true},
      {{"add", "b.ne"}, true},
      {{"b"}, true},
      {{"ret", "nop", "nop"}, true},
      {{"ret", "add"}, false},
      {{"ret", ".byte"}, false},
      {{".byte", ".byte"}, false},
      {{"nop", "nop"}, false},
  };
  for (const auto& c : cases) {
    std::vector<InsnPtr> insns;
    // As with data that Capstone skips over, a .byte entry carries id 0.
    for (const auto& m : c.mnemonics) insns.push_back(insn(m, m == ".byte" ? 0 : 1));
    EXPECT_EQ(block_has_valid_terminator(insns, Architecture::AARCH64, tests), c.expected)
        << testing::PrintToString(c.mnemonics);
  }
}

TEST(Blocks, EqualityHashAndGaps) {
  auto i1 = insn("nop");
  auto a = make_block(0x100, 0x104, 4, true, {i1}, "f");
  auto same = make_block(0x100, 0x104, 4, true, {i1}, "f");
  auto other_insn = make_block(0x100, 0x104, 4, true, {insn("nop")}, "f");
  EXPECT_TRUE(BlockEq{}(a, same));
  EXPECT_FALSE(BlockEq{}(a, other_insn));  // the same instruction records, not equal-looking ones
  // Blocks that differ only in their instruction records share a hash, so the set below needs
  // BlockEq to keep both.
  EXPECT_EQ(BlockHash{}(a), BlockHash{}(other_insn));

  BlockSet set;
  EXPECT_TRUE(set.add(a));
  EXPECT_FALSE(set.add(same));
  EXPECT_TRUE(set.add(other_insn));
  EXPECT_EQ(set.size(), 2u);

  BlockGraph g;
  g.add_edge(a, other_insn);
  // The graph finds nodes by value: same was never added, but it equals a.
  EXPECT_TRUE(g.has_node(same));
  EXPECT_EQ(g.node_count(), 2u);

  auto next = make_block(0x110, 0x114, 4, true, {insn("ret")}, "f");
  BlockGap cut_short{"f", 0x104, 0x110, next, a};
  BlockGap before_next{"f", 0x104, 0x110, next, next};
  BlockGap at_end{"f", 0x114, 0x118, nullptr, nullptr};
  EXPECT_EQ(cut_short.size(), 0xcu);
  // The owner here is a, not the following block. With no block on either side, as in at_end, the
  // gap still counts as owned by the following one.
  EXPECT_FALSE(cut_short.owned_by_following());
  EXPECT_TRUE(before_next.owned_by_following());
  EXPECT_TRUE(at_end.owned_by_following());
  EXPECT_FALSE(cut_short == before_next);
  EXPECT_TRUE(cut_short == (BlockGap{"f", 0x104, 0x110, next, same}));
}
