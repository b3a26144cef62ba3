// The listing names each instruction as objdump does, with objdump's operands for that name,
// on both model paths: small images of the encodings capstone names otherwise, beside
// objdump's listing of each (tests/fixtures/disasm/build.sh).
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "common/test_util.h"
#include "pellam/service/vorrel/vorrel/run/cli.h"

namespace {

using pellam::test::fixture;

struct Text {
  std::string mnemonic, operands;
};

// Numbers as values (objdump writes "#60" where capstone writes "#0x3c"), the width qualifier
// aside, as the benchmark compares names.
std::string values(const std::string& ops) {
  // Just numbers behind "#" are rewritten, so register names stay as text. The hexadecimal
  // alternative has to come first: with [0-9]+ ahead of it, "#0x3c" would match as "#0" and leave
  // "x3c" behind.
  static const std::regex number(R"(#(-?)(0x[0-9a-f]+|[0-9]+))");
  std::string out;
  auto it = std::sregex_iterator(ops.begin(), ops.end(), number);
  size_t at = 0;
  for (; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out += ops.substr(at, m.position() - at);
    // Base 0 lets stoull read "0x" as hexadecimal, and the sign is carried over separately because
    // the result is unsigned: "#-0x10" becomes "#-16".
    out += "#" + m[1].str() + std::to_string(std::stoull(m[2].str(), nullptr, 0));
    at = m.position() + m.length();
  }
  return out + ops.substr(at);
}

std::string without_width(const std::string& m) {
  return m.size() > 2 && (m.ends_with(".n") || m.ends_with(".w")) ? m.substr(0, m.size() - 2) : m;
}

// objdump's instructions by address, their comments left out and a branch target
// ("8040 <names+0x40>") written as the listing writes it.
std::map<uint64_t, Text> objdump_texts(const std::string& path) {
  // The mnemonic must follow the address and one tab, so the dump has to be made without raw
  // instruction bytes. The operand group is optional, for names that stand alone.
  static const std::regex line(R"(^\s*([0-9a-f]+):\t(\S+)(?:\t(.*))?$)");
  static const std::regex target(R"(^([0-9a-f]+) <[^>]*>$)");
  std::map<uint64_t, Text> out;
  std::istringstream in(pellam::test::read_file(path));
  std::string s;
  std::smatch m;
  while (std::getline(in, s)) {
    if (!std::regex_match(s, m, line) || m[2].str().starts_with(".")) continue;
    std::string ops = m[3].str();
    for (const char* comment : {"\t@", "\t//", "  //"})
      if (const size_t c = ops.find(comment); c != std::string::npos) ops.resize(c);
    while (!ops.empty() && (ops.back() == ' ' || ops.back() == '\t')) ops.pop_back();
    std::smatch t;
    // This has to come before values(), which then makes "#32832" of "#0x8040"; without the "#"
    // the address would stay hexadecimal text.
    if (std::regex_match(ops, t, target)) ops = "#0x" + t[1].str();
    out[std::stoull(m[1].str(), nullptr, 16)] = {without_width(m[2].str()), values(ops)};
  }
  return out;
}

std::map<uint64_t, Text> listing_texts(const std::string& path) {
  // The operands may be empty, but the space before them is required for the line to count as an
  // instruction.
  static const std::regex line(R"(^\s*([0-9a-f]+):  (\S+) (.*)$)");
  std::map<uint64_t, Text> out;
  std::istringstream in(pellam::test::read_file(path));
  std::string s;
  std::smatch m;
  while (std::getline(in, s))
    if (std::regex_match(s, m, line) && m[2].str() != ".byte")
      out[std::stoull(m[1].str(), nullptr, 16)] = {without_width(m[2].str()), values(m[3].str())};
  return out;
}

class ListingNames : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(ListingNames, AreObjdumpsWithItsOperands) {
  const auto& [name, path] = GetParam();
  pellam::test::TempDir dir("listing-names");
  const std::string asm_path = dir / "a.asm";
  ASSERT_EQ(pellam::vorrel::run({"-e", fixture("disasm/" + name + ".elf"), path, "--dump-asm", asm_path}), 0);
  const auto expected = objdump_texts(fixture("disasm/" + name + ".objdump"));
  const auto listed = listing_texts(asm_path);
  // An empty or barely parsed dump would let the loop below pass without comparing anything.
  ASSERT_GT(expected.size(), 10u);
  // The walk goes over objdump's addresses, so an instruction missing from the listing fails,
  // while an extra one in the listing goes unreported.
  for (const auto& [addr, want] : expected) {
    const auto it = listed.find(addr);
    ASSERT_NE(it, listed.end()) << std::hex << addr;
    EXPECT_EQ(it->second.mnemonic + " " + it->second.operands, want.mnemonic + " " + want.operands) << std::hex << addr;
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, ListingNames,
                         ::testing::Combine(::testing::Values("names_thumb", "names_v81m", "names_a64"),
                                            ::testing::Values("--use-angr", "--no-use-angr")),
                         [](const auto& info) {
                           // gtest allows no dashes in a parameter's name, so the flag is mapped
                           // to a plain suffix.
                           return std::get<0>(info.param) +
                                  (std::get<1>(info.param) == "--use-angr" ? "_cfg" : "_capstone");
                         });

}  // namespace
