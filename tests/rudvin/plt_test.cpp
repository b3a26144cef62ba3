#include "pellam/service/vorrel/rudvin/plt.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <map>
#include <regex>
#include <sstream>

#include "common/test_util.h"
#include "pellam/service/vorrel/support/process.h"

using namespace pellam::rudvin;
using pellam::support::ElfReader;

namespace {

using pellam::test::CapturedLog;  // lines "level|message"

// "<addr> <name@plt>:" labels that objdump prints for the stubs in .plt.
std::map<uint64_t, std::string> objdump_plt_labels(const std::string& objdump, const std::string& file) {
  auto r = pellam::support::run_process({objdump, "-d", "-j", ".plt", file});
  EXPECT_TRUE(r.ok()) << r.err;
  std::map<uint64_t, std::string> labels;
  std::istringstream in(r.out);
  const std::regex label(R"(^([0-9a-f]+) <(.+)@plt>:$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, label)) labels[std::stoull(m[1], nullptr, 16)] = m[2];
  }
  return labels;
}

std::map<uint64_t, std::string> by_address(const std::vector<PLTStubEntry>& entries) {
  std::map<uint64_t, std::string> out;
  for (const auto& e : entries) out[e.addr] = e.symbol.name;
  return out;
}

StubInstruction insn(uint64_t address, uint16_t size, std::string mnemonic, std::vector<StubOperand> ops) {
  return StubInstruction{address, size, std::move(mnemonic), std::move(ops)};
}
StubOperand reg() { return StubOperand{}; }
StubOperand mem(int64_t disp, bool pc_relative = false, bool absolute = false) {
  return StubOperand{true, disp, pc_relative, absolute};
}

}  // namespace

TEST(PltStubs, AArch64PieStubsMatchObjdumpLabels) {
  const std::string file = pellam::test::fixture("aarch64/app.elf");
  CapturedLog log;
  auto entries = get_dyn_elf_symbols(*ElfReader::open(file), std::nullopt, std::nullopt, log.logger);
  const auto labels = objdump_plt_labels("aarch64-linux-gnu-objdump", file);
  ASSERT_EQ(labels.size(), 9u);
  EXPECT_EQ(by_address(entries), labels);
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].size, 16u);
    if (i) {
      EXPECT_GT(entries[i].addr, entries[i - 1].addr);
    }  // slot order
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info|setting plt_entsize: 16", "info|dynamic symbols: 9"}));
  // The caller's architecture and mode do not change the result.
  auto again = get_dyn_elf_symbols(*ElfReader::open(file), CS_ARCH_X86, CS_MODE_32, nullptr);
  EXPECT_EQ(by_address(again), labels);
}

// x86-64 stubs jump through their GOT slot relative to RIP; the slot address is
// next-instruction + displacement.
TEST(PltStubs, X86_64StubsMatchTheirGotSlots) {
  const std::string file = pellam::test::fixture("x86_64/app.elf");
  CapturedLog log;
  auto entries = get_dyn_elf_symbols(*ElfReader::open(file), std::nullopt, std::nullopt, log.logger);
  const auto labels = objdump_plt_labels("objdump", file);
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(by_address(entries), labels);
  EXPECT_EQ(log.lines().back(), "info|dynamic symbols: 1");
}

// i386 stubs "jmp *<slot>" keep matching by their absolute slot address; the IRELATIVE slot,
// whose relocation names no symbol, gives no entry.
TEST(PltStubs, I386AbsoluteStubsAndSlotsWithoutSymbol) {
  const std::string file = pellam::test::built_fixture("i386_plt.elf");
  CapturedLog log;
  auto entries = get_dyn_elf_symbols(*ElfReader::open(file), std::nullopt, std::nullopt, log.logger);
  EXPECT_EQ(by_address(entries), (std::map<uint64_t, std::string>{{0x8049010, "puts"}, {0x8049020, "exit"}}));
  for (const auto& e : entries) EXPECT_FALSE(e.symbol.name.empty());
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info|setting plt_entsize: 16"), lines.end());
  EXPECT_EQ(lines.back(), "info|dynamic symbols: 2");
  for (const auto& l : lines) EXPECT_EQ(l.rfind("warning", 0), std::string::npos) << l;
}

// A machine without stub rules: one warning with the number of pairs tried, then the summary.
TEST(PltStubs, MachineWithoutRulesWarnsOnce) {
  CapturedLog log;
  auto entries = get_dyn_elf_symbols(*ElfReader::open(pellam::test::built_fixture("arm_plt.elf")), std::nullopt,
                                     std::nullopt, log.logger);
  EXPECT_TRUE(entries.empty());
  const std::string arm = std::to_string(CS_ARCH_ARM);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "warning|PLT stub matching not implemented for arch: " + arm + ". stub and relocation pairs tried: 6",
                "warning|dynamic symbols: 2. unresolved: 2", "warning|unresolved symbol: malloc. got_offset: 8204",
                "warning|unresolved symbol: free. got_offset: 8208"}));
}

TEST(PltStubs, FilesWithoutPltGiveNothing) {
  for (const std::string& file : {pellam::test::fixture("cortexm/app.elf"), pellam::test::fixture("aarch64/main.o"),
                                  pellam::test::built_fixture("tricore_app.elf")}) {
    CapturedLog log;
    EXPECT_TRUE(get_dyn_elf_symbols(*ElfReader::open(file), std::nullopt, std::nullopt, log.logger).empty());
    EXPECT_TRUE(log.lines().empty()) << file << ": " << log.out.str();
  }
}

TEST(PltStubs, UnusableArchitectureIsOneWarning) {
  CapturedLog log;
  EXPECT_TRUE(get_dyn_elf_symbols(*ElfReader::open(pellam::test::built_fixture("versions_be.elf")), std::nullopt,
                                  std::nullopt, log.logger)
                  .empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("warning|", 0), 0u);
}

TEST(PltStubs, MatcherRules) {
  CapturedLog log;
  const uint64_t plt = 0x6d0;
  // AArch64: adrp x16; ldr x17, [x16, #lo12]; add; br.
  const std::vector<StubInstruction> stub = {
      insn(0x6f0, 4, "adrp", {reg(), reg()}), insn(0x6f4, 4, "ldr", {reg(), mem(0x0)}),
      insn(0x6f8, 4, "add", {reg(), reg(), reg()}), insn(0x6fc, 4, "br", {reg()})};
  EXPECT_TRUE(match_plt_stub(stub, 0x12000, plt, CS_ARCH_ARM64, log.logger));
  EXPECT_TRUE(match_plt_stub(stub, 0x13000, plt, CS_ARCH_ARM64, log.logger));  // same page offset
  EXPECT_FALSE(match_plt_stub(stub, 0x12008, plt, CS_ARCH_ARM64, log.logger));
  // The slot at the start of .plt is the header.
  auto header = stub;
  header[0].address = plt;
  EXPECT_FALSE(match_plt_stub(header, 0x12000, plt, CS_ARCH_ARM64, log.logger));
  EXPECT_FALSE(match_plt_stub({}, 0x12000, plt, CS_ARCH_ARM64, log.logger));

  // x86-64: jmp [rip + 0x2fe2] at 0x1030 (6 bytes) goes through slot 0x4018.
  const std::vector<StubInstruction> x64 = {insn(0x1030, 6, "jmp", {mem(0x2fe2, true)})};
  EXPECT_TRUE(match_plt_stub(x64, 0x4018, 0x1020, CS_ARCH_X86, log.logger));
  EXPECT_FALSE(match_plt_stub(x64, 0x2fe2, 0x1020, CS_ARCH_X86, log.logger));
  // i386: jmp *0x804a00c.
  const std::vector<StubInstruction> x32 = {insn(0x8049010, 6, "jmp", {mem(0x804a00c, false, true)})};
  EXPECT_TRUE(match_plt_stub(x32, 0x804a00c, 0x8049000, CS_ARCH_X86, log.logger));
  // A jmp through another base register (PIC i386 form) names no absolute slot.
  const std::vector<StubInstruction> ebx = {insn(0x8049010, 6, "jmp", {mem(0xc)})};
  EXPECT_FALSE(match_plt_stub(ebx, 0xc, 0x8049000, CS_ARCH_X86, log.logger));
  EXPECT_TRUE(log.lines().empty());

  // Without a counter, an architecture without rules warns on the call itself.
  EXPECT_FALSE(match_plt_stub(x32, 0x804a00c, 0x8049000, CS_ARCH_TRICORE, log.logger));
  ASSERT_EQ(log.lines().size(), 1u);
  size_t pairs = 0;
  EXPECT_FALSE(match_plt_stub(x32, 0x804a00c, 0x8049000, CS_ARCH_TRICORE, log.logger, &pairs));
  EXPECT_EQ(pairs, 1u);
  EXPECT_EQ(log.lines().size(), 1u);
}

// A GOT slot named twice keeps its first position with the later symbol; of two slots with the
// same page offset, the first pending one takes the first stub.
TEST(PltStubs, RepeatedSlotsAndEqualPageOffsets) {
  CapturedLog log;
  auto entries = get_dyn_elf_symbols(*ElfReader::open(pellam::test::built_fixture("aarch64_plt_dup.elf")), std::nullopt,
                                     std::nullopt, log.logger);
  EXPECT_EQ(by_address(entries), (std::map<uint64_t, std::string>{{0x1020, "bar"}, {0x1030, "baz"}}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info|dynamic symbols: 2"}));
}

// ld.lld's PLT marked for BTI (clang-19 -mbranch-protection=standard): 24-byte entries behind the
// 32-byte header, the canonical entry of an imported function whose address the program takes
// opened by bti c. Each stub is found where its code begins, not in 16-byte slots.
TEST(PltStubs, AArch64BtiMarkedEntriesOf24Bytes) {
  CapturedLog log;
  auto entries = get_dyn_elf_symbols(*ElfReader::open(pellam::test::fixture("cfg/outline_plt_a64.elf")), std::nullopt,
                                     std::nullopt, log.logger);
  // llvm-objdump-19's labels of the stubs.
  EXPECT_EQ(by_address(entries),
            (std::map<uint64_t, std::string>{{0x2017a0, "sink"}, {0x2017b8, "pick"}, {0x2017d0, "note"}}));
  for (const auto& e : entries) EXPECT_EQ(e.size, 24u) << e.symbol.name;
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info|setting plt_entsize: 24", "info|dynamic symbols: 3"}));
}
