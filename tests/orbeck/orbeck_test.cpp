/*
 * Compares the table of branch, return and condition mnemonics with a second copy written out by
 * hand. One test walks each pair of category and architecture and checks the list, both ways of
 * looking it up and the membership query. The others pin the order of the keys and the refusal of
 * unknown names. A change to the table has to be made in the expected copy too.
 */
#include "pellam/service/vorrel/orbeck/orbeck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace pellam::orbeck;

namespace {

using Key = std::pair<std::string, std::string>;

// Every non-empty list of the table; every other (category, architecture) cell is empty.
const std::map<Key, std::vector<std::string>>& expected() {
  // Order inside a list counts, since the lists are compared as whole vectors. A mnemonic may
  // stand in several cells, as "mov" does for armcortexm branches and returns.
  static const std::map<Key, std::vector<std::string>> table = {
      {{"UNCONDITIONAL_BRANCHING_INSTRUCTIONS", "armcortexm"}, {"mov", "bkpt"}},
      {{"UNCONDITIONAL_BRANCHING_INSTRUCTIONS", "tricore"},
       {"call", "calla", "calli", "fcall", "fcalla", "fcalli", "j", "ja", "ji", "jl", "jla", "jli", "ret", "fret",
        "rfe", "rfm"}},
      {{"CONDITIONAL_BRANCHING_INSTRUCTIONS", "armcortexm"},
       {"le", "letp", "wls", "wlstp.8", "wlstp.16", "wlstp.32", "wlstp.64"}},
      {{"CONDITIONAL_BRANCHING_INSTRUCTIONS", "tricore"},
       {"jeq.a", "jne.a", "jnz.a", "jz.a", "loop", "loopu", "jeq",  "jge", "jge.u", "jgez", "jgtz",
        "jlez",  "jlt",   "jlt.u", "jltz", "jne",  "jned",  "jnei", "jnz", "jnz.t", "jz",   "jz.t"}},
      {{"BRANCH_WITH_LINK_INSTRUCTIONS", "tricore"},
       {"call", "calla", "calli", "fcall", "fcalla", "fcalli", "jl", "jla", "jli"}},
      {{"RETURN_INSTRUCTIONS", "aarch64"}, {"retaa", "retab"}},
      {{"RETURN_INSTRUCTIONS", "armcortexm"}, {"bx", "ldr", "mov", "movs", "pop", "ldm", "ldmia", "ldmfd"}},
      {{"RETURN_INSTRUCTIONS", "tricore"}, {"ret", "fret", "rfe", "rfm"}},
      {{"CONDITIONS", "armcortexm"},
       {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "al", "nv", "hs", "lo"}},
  };
  return table;
}

// Mnemonics that appear somewhere in the table, to probe every cell for false members.
std::set<std::string> all_mnemonics() {
  std::set<std::string> all;
  for (const auto& [key, list] : expected()) all.insert(list.begin(), list.end());
  // These probes add near misses: "jge.a" looks like the listed "jge" and "jeq.a", while "RET" and
  // "Bx" differ from listed names by case alone.
  for (const char* extra : {"ret", "b", "bl", "blr", "jge.a", "jlt.a", "RET", "Bx", ""}) all.insert(extra);
  return all;
}

}  // namespace

TEST(Orbeck, EveryCellHoldsExactlyItsMnemonics) {
  const auto probes = all_mnemonics();
  for (Category c : ALL_CATEGORIES) {
    for (Arch a : ALL_ARCHS) {
      Key key{std::string(category_name(c)), std::string(arch_name(a))};
      auto it = expected().find(key);
      // A pair that is absent from the expected copy must have an empty list; it must not throw.
      std::vector<std::string> want = it == expected().end() ? std::vector<std::string>{} : it->second;
      SCOPED_TRACE(key.first + " / " + key.second);
      EXPECT_EQ(instructions(c, a), want);
      // Comparing addresses shows that lookup by name and by enum reach the same stored list, not
      // equal copies.
      EXPECT_EQ(&instructions(key.first, key.second), &instructions(c, a));
      for (const auto& m : probes) {
        bool member = std::find(want.begin(), want.end(), m) != want.end();
        EXPECT_EQ(contains(c, a, m), member) << m;
      }
    }
  }
}

TEST(Orbeck, TableOrderAndKeys) {
  const auto& table = INSTRUCTIONS();
  std::vector<std::string> categories, archs;
  for (const auto& [category, lists] : table) categories.push_back(category);
  // Architecture order is read from the first category; the loop at the end checks just the number
  // of lists in the others.
  for (const auto& [arch, list] : table.front().second) archs.push_back(arch);
  EXPECT_EQ(categories,
            (std::vector<std::string>{"UNCONDITIONAL_BRANCHING_INSTRUCTIONS", "CONDITIONAL_BRANCHING_INSTRUCTIONS",
                                      "BRANCH_WITH_LINK_INSTRUCTIONS", "RETURN_INSTRUCTIONS", "CONDITIONS"}));
  EXPECT_EQ(archs, (std::vector<std::string>{"arm", "aarch64", "armcortexm", "x86", "tricore"}));
  for (const auto& [category, lists] : table) EXPECT_EQ(lists.size(), 5u) << category;
}

// Names must match exactly, case included: "cortexm" and "TRICORE" are refused. The list lookup
// throws for an unknown name, while arch_from_name returns an empty optional.
TEST(Orbeck, UnknownKeysAreRefused) {
  EXPECT_THROW(instructions("RETURNS", "tricore"), std::out_of_range);
  EXPECT_THROW(instructions(RETURN_INSTRUCTIONS, "cortexm"), std::out_of_range);
  EXPECT_THROW(instructions(RETURN_INSTRUCTIONS, "TRICORE"), std::out_of_range);
  EXPECT_EQ(arch_from_name("armcortexm"), Arch::CortexM);
  EXPECT_EQ(arch_from_name("ARM"), std::nullopt);
}
