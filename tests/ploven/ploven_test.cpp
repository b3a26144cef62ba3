/*
 * Checks a disassembly cache that turns an address range of an ELF file into text, one instruction
 * or data line per row. A record covers a whole ELF for one architecture and mode; it is built on
 * first use, then served from memory or from a file in the cache directory. The tests use their
 * own temporary directories, so no record leaks from one to another. Expected text comes from the
 * record's own pairs, while an objdump listing and a recorded execution give an independent view
 * of which addresses hold code.
 */
#include "pellam/service/vorrel/ploven/ploven.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/test_util.h"
#include "pellam/service/vorrel/support/cache_file.h"
#include "pellam/service/vorrel/support/text.h"
#include <set>

using namespace pellam::ploven;
using namespace pellam::test;
namespace fs = std::filesystem;

namespace {

const std::string CM_ELF = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/tresk/cm.elf";
const std::string OBJECT = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/cortexm/main.o";
const std::string POOL_DIR = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/ploven/";
// The mode is part of the cache key, so a test that drops the M-class bit gets a different record.
constexpr int CM_MODE = CS_MODE_THUMB | CS_MODE_MCLASS;

// Logger that writes into a string. Keep text declared before log: members are initialized in
// order, and the sink holds a reference to the stream.
struct Captured {
  std::ostringstream text;
  Logger log = std::make_shared<spdlog::logger>("ploven.test", std::make_shared<spdlog::sinks::ostream_sink_st>(text));
  Captured() {
    // Only the bare message is written, without time or level, so that tests can compare whole
    // lines.
    log->set_pattern("%v");
    log->set_level(spdlog::level::info);
  }
  // Empties the stream as well, so each check sees only what was logged since the one before.
  std::string take() {
    std::string s = text.str();
    text.str("");
    return s;
  }
};

// Joins the texts from index from to index to, both included, with no newline at the end. The
// caller must keep to below p.size().
std::string join_texts(const std::vector<std::pair<uint64_t, std::string>>& p, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i <= to; ++i) s += (s.empty() ? "" : "\n") + p[i].second;
  return s;
}

}  // namespace

TEST(Ploven, RangeTakesInstructionsByTheirOwnAddressBothEndsIncluded) {
  TempDir dir("ploven");
  Ploven cache(nullptr, dir.path);
  const ElfPloven& rec = cache._get_elf_cache(CM_ELF, CS_ARCH_ARM, CM_MODE, "armcortexm");
  ASSERT_FALSE(rec.sections().empty());
  auto p = rec.pairs(0);
  ASSERT_GT(p.size(), 4u);
  const auto& sec = rec.sections()[0];
  // An end address need not start an instruction: end() - 1 lies inside the last one and still
  // takes it. An end outside the section gives empty text, not a shortened range.
  struct Case {
    uint64_t start, end;
    std::string expected;
  } cases[] = {
      {p[0].first, p[2].first, join_texts(p, 0, 2)},
      {p[0].first + 1, p[2].first, join_texts(p, 1, 2)},  // begins inside the first: left out
      {p[1].first, p[1].first, p[1].second},
      {p[2].first, p[1].first, ""},  // start after end
      {sec.beg(), sec.end() - 1, join_texts(p, 0, p.size() - 1)},
      {sec.beg(), sec.end(), ""},  // the first address past the section
      {0x100, 0x104, ""},          // in no section
  };
  for (const auto& c : cases)
    EXPECT_EQ(cache.get_asm_instructions(CM_ELF, CS_ARCH_ARM, CM_MODE, c.start, c.end, "armcortexm"), c.expected)
        << std::hex << c.start << "-" << c.end;
  // An instruction without operands must not keep a trailing space from the place where its
  // operands would stand.
  for (const auto& [addr, text] : p) EXPECT_EQ(text, std::string(pellam::support::strip(text)));
}

TEST(Ploven, RecordsComeFromMemoryThenFileAndDamagedFilesAreRebuilt) {
  TempDir dir("ploven");
  Captured cap;
  {
    Ploven cache(cap.log, dir.path);
    cache.get_asm_instructions(CM_ELF, CS_ARCH_ARM, CM_MODE, 0x8000000, 0x8000004, "");
    EXPECT_NE(cap.take().find("generating: "), std::string::npos);
    // A wider range of the same ELF logs nothing, because the record in memory already covers the
    // whole file.
    cache.get_asm_instructions(CM_ELF, CS_ARCH_ARM, CM_MODE, 0x8000000, 0x8000008, "");
    EXPECT_EQ(cap.take(), "");
  }
  std::vector<fs::path> files(fs::directory_iterator(dir.path), fs::directory_iterator{});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".asm");
  TempDir other("ploven-copy");
  fs::copy_file(CM_ELF, other / "renamed.elf");
  std::string expected;
  {
    // A new cache object has nothing in memory, so it must go to the file.
    Ploven cache(cap.log, dir.path);  // same content elsewhere: same key, same file
    expected = cache.get_asm_instructions(other / "renamed.elf", CS_ARCH_ARM, CM_MODE, 0x8000000, 0x8000010, "");
    std::string log = cap.take();
    // Comparing the whole log also proves that nothing was generated.
    EXPECT_EQ(log, "loaded: " + files[0].filename().string() + ". elf: " + (other / "renamed.elf") + "\n");
  }
  // Cutting the file to 40 bytes damages the record while leaving it under its expected name, so
  // the next cache finds it and has to reject it.
  write_file(files[0].string(), read_file(files[0].string()).substr(0, 40));
  Ploven cache(cap.log, dir.path);
  EXPECT_EQ(cache.get_asm_instructions(CM_ELF, CS_ARCH_ARM, CM_MODE, 0x8000000, 0x8000010, ""), expected);
  EXPECT_NE(cap.take().find("generating: "), std::string::npos);
  // Loading here shows that the rebuilt record also replaced the damaged file on disk.
  Ploven again(cap.log, dir.path);
  again.get_asm_instructions(CM_ELF, CS_ARCH_ARM, CM_MODE, 0x8000000, 0x8000010, "");
  EXPECT_EQ(cap.take().rfind("loaded: ", 0), 0u);
}

TEST(Ploven, SkipDataDecisionAndModeAreInTheKey) {
  std::string d = pellam::support::xxh128_file_hex(CM_ELF);
  EXPECT_NE(Ploven::cache_key(d, CS_ARCH_ARM, CM_MODE, true), Ploven::cache_key(d, CS_ARCH_ARM, CM_MODE, false));
  EXPECT_NE(Ploven::cache_key(d, CS_ARCH_ARM, CM_MODE, false), Ploven::cache_key(d, CS_ARCH_ARM, CS_MODE_THUMB, false));
  // Fields are joined by colons, with the skip-data flag last as 1 or 0. Because the format
  // version is among them, raising it changes the text of every key.
  EXPECT_EQ(Ploven::key_text(d, 1, 2, true), d + ":1:2:" + std::to_string(CACHE_FORMAT_VERSION) + ":1");
  TempDir dir("ploven");
  Ploven cache(nullptr, dir.path);
  // Without a name the Cortex-M ELF's own machine decides: one record serves both.
  cache.get_asm_instructions(CM_ELF, CS_ARCH_ARM, CM_MODE, 0, 0, "armcortexm");
  // The range 0 to 0 matters little here: asking for any text builds and stores the record, and
  // the number of files is what counts.
  cache.get_asm_instructions(CM_ELF, CS_ARCH_ARM, CM_MODE, 0, 0, "");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1);
}

TEST(Ploven, DataInsideCodeIsWhereTheMappingSymbolsSayAsObjdumpReadsIt) {
  // Literal pools after functions and tbb tables between instructions.
  const std::string elf = POOL_DIR + "pool.elf";
  std::set<uint64_t> objdump;
  std::ifstream in(POOL_DIR + "pool.objdump.txt");
  std::string fn, addr;
  while (in >> fn >> addr) objdump.insert(std::stoull(addr, nullptr, 16));
  // Stops early if the listing could not be read, since the loop above would then leave the set
  // empty.
  ASSERT_GT(objdump.size(), 100u);
  TempDir dir("ploven");
  Ploven cache(nullptr, dir.path);
  for (const char* arch : {"armcortexm", ""}) {
    const ElfPloven& rec = cache._get_elf_cache(elf, CS_ARCH_ARM, CM_MODE, arch);
    ASSERT_EQ(rec.sections().size(), 1u);
    std::set<uint64_t> code;
    // Data lines start with .byte; every other pair counts as an instruction.
    for (const auto& [a, text] : rec.pairs(0))
      if (!text.starts_with(".byte")) code.insert(a);
    // Equality catches both errors: data decoded as code adds addresses, and code taken for data
    // loses some.
    EXPECT_EQ(code, objdump) << "architecture '" << arch << "'";
  }
  // pick's tbb table: four data words' worth of bytes, then its first case.
  EXPECT_EQ(cache.get_asm_instructions(elf, CS_ARCH_ARM, CM_MODE, 0x800001e, 0x8000026, ""),
            ".byte 0x19, 0x06, 0x0f, 0x04\n.byte 0x08, 0x0d, 0x16\nmovs r0, #0x4d");
}

// clang's "$d.N" symbols of the debug sections hold offsets there; one falls inside `report`
// (0x754-0x78c). It marks no data in the code: the function reads as instructions throughout.
TEST(Ploven, MappingSymbolsOfSectionsNeverLoadedMarkNoData) {
  const std::string elf = std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/cfg/dbgmap_a64.elf";
  TempDir dir("ploven");
  Ploven cache(nullptr, dir.path);
  const std::string text = cache.get_asm_instructions(elf, CS_ARCH_ARM64, CS_MODE_ARM, 0x754, 0x788, "aarch64");
  // Instructions are four bytes and both ends are included: (0x788 - 0x754) / 4 + 1 = 14 lines,
  // hence 13 newlines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13) << text;
  EXPECT_EQ(text.find("\n."), std::string::npos) << text;
}

TEST(Ploven, ExecutedRangesReadAsTheyRan) {
  // An execution recorded under unicorn: every range's instructions, and only those.
  const std::string elf = POOL_DIR + "pool.elf";
  TempDir dir("ploven");
  Ploven cache(nullptr, dir.path);
  std::ifstream in(POOL_DIR + "pool.ptrace");
  std::string line;
  size_t ranges = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, first, last;
    size_t count = 0;
    // Keeps lines of the form "range first last count"; other kinds and lines with missing fields
    // are skipped.
    if (!(fields >> kind >> first >> last >> count) || kind != "range") continue;
    ++ranges;
    // Addresses in the trace are hexadecimal. The last one is where the final instruction starts,
    // which matches the inclusive end of the query.
    std::string text = cache.get_asm_instructions(elf, CS_ARCH_ARM, CM_MODE, std::stoull(first, nullptr, 16),
                                                  std::stoull(last, nullptr, 16), "");
    auto lines = pellam::support::split(text, '\n');
    EXPECT_EQ(lines.size(), count) << first << "-" << last << ":\n" << text;
    for (const auto& l : lines) EXPECT_FALSE(std::string_view(l).starts_with(".byte")) << first << ": " << l;
  }
  // Without this, a missing or empty trace would pass with nothing compared.
  EXPECT_GT(ranges, 50u);
}

TEST(Ploven, RelocatableSectionsLieAtTheirBasesNotAllAtZero) {
  TempDir dir("ploven");
  Ploven cache(nullptr, dir.path);
  const ElfPloven& rec = cache._get_elf_cache(OBJECT, CS_ARCH_ARM, CM_MODE, "");
  // Sections of a relocatable object carry address 0 in the file. A set drops duplicates, so its
  // size equals the section count only if every section got its own base.
  std::set<uint64_t> begins;
  for (const auto& s : rec.sections()) begins.insert(s.beg());
  EXPECT_EQ(begins.size(), rec.sections().size());
}

TEST(Ploven, RecordEncodingRoundTripsAndRejectsDamage) {
  TempDir dir("ploven");
  Ploven cache(nullptr, dir.path);
  const ElfPloven& rec = cache._get_elf_cache(CM_ELF, CS_ARCH_ARM, CM_MODE, "");
  std::string bytes = rec.encode();
  EXPECT_EQ(ElfPloven::decode(bytes).pairs(0), rec.pairs(0));
  // Losing even the last three bytes must raise an error rather than give a shorter record.
  EXPECT_THROW(ElfPloven::decode(bytes.substr(0, bytes.size() - 3)), pellam::support::BinReadError);
  // A missing ELF throws, which keeps it distinct from the empty text of a range that holds
  // nothing.
  EXPECT_THROW(cache.get_asm_instructions(dir / "missing.elf", CS_ARCH_ARM, CM_MODE, 0, 1, ""), std::exception);
}
