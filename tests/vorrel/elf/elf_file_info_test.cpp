/*
 * Checks what ElfFileInfo derives from an ELF image: architecture and capstone settings,
 * addresses, sections, strings, symbol counts, and the errors for input it refuses. Two tests take
 * expected values from readelf's output, parsed into ReadelfFacts or counted row by row, while the
 * others compare with constants tied to particular fixtures or images built in the test. Refusals
 * go through expect_vorrel_error, which pins both the code and the full message. The tests share
 * helpers but no objects; the fat-binary test alone changes process state, through an environment
 * variable it clears at the end.
 */
#include "common/test_util.h"
#include "pellam/service/vorrel/vorrel/elf/elf_file_info.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"

namespace fs = std::filesystem;
using namespace pellam::vorrel;
using pellam::support::ElfReader;

namespace {

// What `readelf -h -l -S -d -W` says about a file.
struct ReadelfFacts {
  std::string machine;
  uint64_t entry = 0;
  // The second number is an exclusive end, unlike the inclusive end that ElfFileInfo keeps for
  // executable sections.
  std::vector<std::pair<uint64_t, uint64_t>> loads;          // vaddr, vaddr + memsz
  std::vector<std::pair<uint64_t, uint64_t>> exec_sections;  // addr, size (PROGBITS with X)
  std::string needed;                                        // "a;b;"
};

// Splits on runs of whitespace, so column padding does not matter and a blank line gives an empty
// vector.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

ReadelfFacts readelf(const std::string& path) {
  // -W keeps each program header and section on one line; the parsing below works line by line and
  // would miss columns that wrapped.
  auto r = pellam::support::run_process({"readelf", "-h", "-l", "-S", "-d", "-W", path});
  EXPECT_TRUE(r.ok()) << r.err;
  ReadelfFacts f;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    auto w = words(line);
    if (w.empty()) continue;
    if (line.find("Machine:") != std::string::npos) f.machine = line.substr(line.find(':') + 1);
    if (line.find("Entry point address:") != std::string::npos) f.entry = std::stoull(w.back(), nullptr, 16);
    // The columns are type, offset, virtual address, physical address, file size and memory size,
    // so w[2] is the start and w[5] the size in memory, which includes zero-filled space past the
    // file contents.
    if (w[0] == "LOAD" && w.size() >= 6)
      f.loads.emplace_back(std::stoull(w[2], nullptr, 16),
                           std::stoull(w[2], nullptr, 16) + std::stoull(w[5], nullptr, 16));
    // The index is padded, so "[ 1]" splits into "[" and "1]" while "[10]" stays one word; both
    // forms have to be accepted. "[Nr]" is the table's heading.
    if (w[0] == "[" || (w[0].size() > 1 && w[0][0] == '[' && w[0] != "[Nr]")) {
      // "[ 1] .text PROGBITS addr off size es flg lk inf al" (flags may be empty)
      size_t close = line.find(']');
      // Counting words from behind the bracket gives both index forms the same positions: rest[2]
      // is the address, rest[4] the size, rest[6] the flags.
      auto rest = words(line.substr(close + 1));
      // A row with empty flags has nine words, and its rest[6] would be the link column. Asking
      // for ten leaves such rows out, which loses nothing because they cannot carry X.
      if (rest.size() >= 10 && rest[1] == "PROGBITS" && rest[6].find('X') != std::string::npos)
        f.exec_sections.emplace_back(std::stoull(rest[2], nullptr, 16), std::stoull(rest[4], nullptr, 16));
    }
    if (line.find("(NEEDED)") != std::string::npos) {
      // Takes the library name from between the brackets, so "[libc.so.6]" adds "libc.so.6;".
      // Names stay in the order readelf prints them, and the comparison with dependencies relies
      // on that order.
      size_t a = line.find('['), b = line.find(']');
      f.needed += line.substr(a + 1, b - a - 1) + ";";
    }
  }
  return f;
}

// Compares the whole message, so a change of wording fails too. Failures here are non-fatal and
// let a table of cases run on; an exception of another type is not caught and ends the calling
// test.
void expect_vorrel_error(const std::function<void()>& f, VorrelError code, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected " << message;
  } catch (const VorrelException& e) {
    EXPECT_EQ(e.error_code(), code) << e.message();
    EXPECT_EQ(e.message(), message);
  }
}
}  // namespace

TEST(ElfFileInfo, FactsAgreeWithReadelf) {
  // A missing readelf fails the test instead of skipping it, so the comparison cannot silently
  // drop out of a run.
  if (pellam::support::find_program("readelf").empty()) FAIL() << "readelf not installed";
  struct Case {
    std::string path;
    Architecture arch;
  };
  for (const auto& c :
       std::vector<Case>{{pellam::test::fixture("aarch64/app.elf"), Architecture::AARCH64},
                         {pellam::test::fixture("aarch64/app.stripped"), Architecture::AARCH64},
                         {pellam::test::fixture("cortexm/app.elf"), Architecture::ARM_CORTEXM},
                         {pellam::test::built_fixture("tricore_app.elf"), Architecture::TRICORE},
                         {pellam::test::built_fixture("core_fatbin_host.elf"), Architecture::AARCH64}}) {
    SCOPED_TRACE(c.path);
    auto info = ElfFileInfo::open(c.path);
    auto expected = readelf(c.path);
    EXPECT_EQ(info->architecture, c.arch);
    EXPECT_EQ(info->entry_address, expected.entry);
    EXPECT_EQ(info->load_segments, expected.loads);
    // The base is the lowest segment start, whatever the order of the segments, and 0 when there
    // are none.
    uint64_t lowest = expected.loads.empty() ? 0 : expected.loads[0].first;
    for (auto [s, e] : expected.loads) lowest = std::min(lowest, s);
    EXPECT_EQ(info->base_address, lowest);
    // Has to be fatal: the loop indexes both lists by the same i.
    ASSERT_EQ(info->exec_sections.size(), expected.exec_sections.size());
    for (size_t i = 0; i < expected.exec_sections.size(); ++i) {
      EXPECT_EQ(info->exec_sections[i].start, expected.exec_sections[i].first);
      // The end is inclusive, hence the - 1: a section at 0x400000 of 8 bytes ends at 0x400007.
      EXPECT_EQ(info->exec_sections[i].end, expected.exec_sections[i].first + expected.exec_sections[i].second - 1);
      EXPECT_EQ(info->exec_sections[i].data.size(), expected.exec_sections[i].second);
    }
    EXPECT_EQ(info->dependencies, expected.needed);
  }
}

TEST(ElfFileInfo, ArchitectureAndCapstoneSetUp) {
  auto cm = ElfFileInfo::open(pellam::test::fixture("cortexm/app.elf"));
  EXPECT_EQ(cm->machine, "EM_ARM");
  EXPECT_EQ(cm->cs_arch, CS_ARCH_ARM);
  // CS_MODE_LITTLE_ENDIAN is 0 in capstone, so the bits really compared are THUMB and MCLASS.
  // CS_MODE_ARM, expected for AArch64 below, is 0 as well.
  EXPECT_EQ(cm->cs_mode, CS_MODE_LITTLE_ENDIAN | CS_MODE_THUMB | CS_MODE_MCLASS);
  EXPECT_FALSE(cm->is_pic);
  EXPECT_FALSE(cm->is_64bit);

  auto a64 = ElfFileInfo::open(pellam::test::fixture("aarch64/app.elf"), "AArch64");  // confirmation ignores case
  EXPECT_EQ(a64->cs_arch, CS_ARCH_ARM64);
  EXPECT_EQ(a64->cs_mode, CS_MODE_ARM);
  EXPECT_TRUE(a64->is_pic);
  EXPECT_TRUE(a64->is_64bit);
  EXPECT_FALSE(a64->is_stripped);
  // Same program as above without its symbol table, so the flag has to differ between the two
  // files.
  EXPECT_TRUE(ElfFileInfo::open(pellam::test::fixture("aarch64/app.stripped"))->is_stripped);

  auto tc = ElfFileInfo::open(pellam::test::built_fixture("tricore_app.elf"));
  EXPECT_EQ(tc->cs_arch, CS_ARCH_TRICORE);
  EXPECT_EQ(tc->cs_mode, CS_MODE_TRICORE_162);

  // A second, conflicting confirmation raises and leaves the record as it was.
  expect_vorrel_error([&] { a64->set_elf_architecture("tricore"); }, VorrelError::BAD_INPUT_ERROR,
                      "architecture mismatch. elf architecture: aarch64. provided architecture: tricore.");
  EXPECT_EQ(a64->architecture, Architecture::AARCH64);
  EXPECT_EQ(a64->cs_arch, CS_ARCH_ARM64);
}

TEST(ElfFileInfo, RefusedInputsTable) {
  pellam::test::TempDir tmp("core-elfinfo");
  const std::string dir = tmp.path;
  // The stream is a temporary that closes at the end of its statement, so the contents are on disk
  // before the path is returned. Binary mode keeps the ELF bytes unchanged.
  auto write = [&](const std::string& name, const std::string& content) {
    std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  };
  std::ifstream in(pellam::test::fixture("aarch64/app.elf"), std::ios::binary);
  std::string whole((std::istreambuf_iterator<char>(in)), {});
  // An empty provided means that the caller confirms no architecture, and the file alone decides.
  struct Case {
    std::string path;
    std::string provided;
    VorrelError code;
    std::string message;
  };
  // The write() calls run while this list is built, so the files exist before the first case, and
  // tmp has to outlive the loop. Two kinds of refusal concern the provided name: one that is not
  // supported at all ("arm", "X86") is an unsupported feature, while a supported one that
  // contradicts the file ("TriCore" for an AArch64 file) is bad input. Messages show the name in
  // lower case. The 64 bytes of "cut" are exactly an ELF64 header, so the header reads in full and
  // the section table is the first thing out of reach.
  std::vector<Case> cases = {
      {pellam::test::fixture("x86_64/app.elf"), "", VorrelError::UNSUPPORTED_FEATURE_ERROR,
       "unsupported elf architecture EM_X86_64"},
      {pellam::test::built_fixture("core_aarch64_be.elf"), "", VorrelError::UNSUPPORTED_FEATURE_ERROR,
       "unsupported big-endian elf"},
      {pellam::test::fixture("cortexm/app.elf"), "arm", VorrelError::UNSUPPORTED_FEATURE_ERROR,
       "unsupported provided elf architecture arm"},
      {pellam::test::fixture("cortexm/app.elf"), "X86", VorrelError::UNSUPPORTED_FEATURE_ERROR,
       "unsupported provided elf architecture x86"},
      {pellam::test::fixture("aarch64/app.elf"), "TriCore", VorrelError::BAD_INPUT_ERROR,
       "architecture mismatch. elf architecture: aarch64. provided architecture: tricore."},
      // The fixed text, then the reader's reason, header and section faults alike.
      {write("empty", ""), "", VorrelError::BAD_INPUT_ERROR, "invalid elf file: " + dir + "/empty: not an ELF file"},
      {write("text", "not an elf\n"), "", VorrelError::BAD_INPUT_ERROR,
       "invalid elf file: " + dir + "/text: not an ELF file"},
      {write("cut", whole.substr(0, 64)), "", VorrelError::BAD_INPUT_ERROR,
       "invalid elf file: " + dir + "/cut: section header table lies outside the file"},
      {write("half", whole.substr(0, whole.size() / 2)), "", VorrelError::BAD_INPUT_ERROR,
       "invalid elf file: " + dir + "/half: section header table lies outside the file"},
      {dir, "", VorrelError::BAD_INPUT_ERROR, "invalid elf file: " + dir + ": not an ELF file"},
      {dir + "/nosuch", "", VorrelError::BAD_INPUT_ERROR, "invalid elf file: " + dir + "/nosuch: no such file"},
      {pellam::test::built_fixture("bad_phoff.elf"), "", VorrelError::BAD_INPUT_ERROR,
       "invalid elf file: " + pellam::test::built_fixture("bad_phoff.elf") +
           ": program header table lies outside the file"},
      {pellam::test::built_fixture("bad_shoff.elf"), "", VorrelError::BAD_INPUT_ERROR,
       "invalid elf file: " + pellam::test::built_fixture("bad_shoff.elf") +
           ": section header table lies outside the file"},
      {pellam::test::built_fixture("bad_section_offset.elf"), "", VorrelError::BAD_INPUT_ERROR,
       "invalid elf file: " + pellam::test::built_fixture("bad_section_offset.elf") +
           ": section 1 (.text) lies outside the file"},
      {pellam::test::built_fixture("bad_symtab_link.elf"), "", VorrelError::BAD_INPUT_ERROR,
       "invalid elf file: " + pellam::test::built_fixture("bad_symtab_link.elf") +
           ": symbol table .symtab links to missing string table 64"},
      // Once no section had a name (a run over "no dwarf info"), and a count the file cannot
      // hold read as no sections at all (a stripped ELF).
      {pellam::test::built_fixture("bad_shstrndx.elf"), "", VorrelError::BAD_INPUT_ERROR,
       "invalid elf file: " + pellam::test::built_fixture("bad_shstrndx.elf") +
           ": section name table index 32512 is outside the section header table"},
      {pellam::test::built_fixture("bad_shnum_count.elf"), "", VorrelError::BAD_INPUT_ERROR,
       "invalid elf file: " + pellam::test::built_fixture("bad_shnum_count.elf") +
           ": section header table lies outside the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.provided);
    expect_vorrel_error([&] { ElfFileInfo::open(c.path, c.provided); }, c.code, c.message);
  }
  // With no reader there is no reason to append, so the fixed text stands alone and the path "x"
  // does not appear.
  expect_vorrel_error([] { ElfFileInfo(nullptr, "x", ""); }, VorrelError::BAD_INPUT_ERROR, "invalid elf file");
}

TEST(ElfFileInfo, TricoreFlagsMatchedExactly) {
  std::ifstream in(pellam::test::built_fixture("tricore_app.elf"), std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), {});
  // with_flags writes bytes 0x24 to 0x27, so the image has to reach past them.
  ASSERT_GT(image.size(), 0x28u);
  // Each call patches a fresh copy, so no flags carry over to the next case. The bytes go in
  // lowest first, as the file is little-endian: 0x80000001 is stored as 01 00 00 80.
  auto with_flags = [&](uint32_t flags) {
    std::string copy = image;
    for (int i = 0; i < 4; ++i) copy[0x24 + i] = static_cast<char>((flags >> (8 * i)) & 0xff);  // ELF32 e_flags
    return ElfReader::from_memory(copy, "tricore");
  };
  EXPECT_EQ(ElfFileInfo::_get_tricore_mode(*with_flags(0x00100000u)), CS_MODE_TRICORE_162);
  EXPECT_EQ(ElfFileInfo::_get_tricore_mode(*with_flags(0x80000000u)), CS_MODE_TRICORE_110);
  // One extra low bit on the accepted 0x80000000 makes the value unknown, which shows that the
  // flags are compared whole and not tested bit by bit. The message prints them in decimal.
  expect_vorrel_error([&] { ElfFileInfo(with_flags(0x80000001u), "t", ""); }, VorrelError::BAD_INPUT_ERROR,
                      "unknown tricore flags: 2147483649");
  // This is 0x01000000 and 0x02000000 combined. Each alone is recognised and refused as an
  // unsupported mode below, but together they are unknown and therefore bad input.
  expect_vorrel_error([&] { ElfFileInfo(with_flags(0x03000000u), "t", ""); }, VorrelError::BAD_INPUT_ERROR,
                      "unknown tricore flags: 50331648");
  expect_vorrel_error([&] { ElfFileInfo(with_flags(0x01000000u), "t", ""); }, VorrelError::UNSUPPORTED_FEATURE_ERROR,
                      "unsupported tricore mode: PCP");
  expect_vorrel_error([&] { ElfFileInfo(with_flags(0x02000000u), "t", ""); }, VorrelError::UNSUPPORTED_FEATURE_ERROR,
                      "unsupported tricore mode: PCP2");
}

TEST(ElfFileInfo, RelocatableSectionBases) {
  auto info = ElfFileInfo::open(pellam::test::built_fixture("core_reloc_layout.elf"));
  ASSERT_TRUE(info->is_relocatable);
  const auto& secs = info->elf->sections();
  uint64_t end = 0;
  for (const auto& s : secs) end = std::max(end, s.offset + s.size);
  // Precondition for the constants below: all contents end within the first page, so the first
  // page-aligned address past them is 0x1000.
  ASSERT_LT(end, 0x1000u);
  // Bases are looked up by section index, not by name; at() throws if a section was given none.
  auto base_of = [&](const std::string& name) { return info->section_bases.at(info->elf->section(name)->index); };
  // A section with contents keeps its file offset as its base, which is why .text starts at 0x40
  // below.
  EXPECT_EQ(base_of(".text"), info->elf->section(".text")->offset);
  EXPECT_EQ(base_of(".bss.empty"), 0x1000u);  // past all contents, page aligned
  // The empty section at 0x1000 is counted as one byte, so the next free address is 0x1001, which
  // rounds up to 0x1010. Without that byte both sections would share an address.
  EXPECT_EQ(base_of(".bss.small"), 0x1010u);  // an empty section still takes a byte, then 16-aligned
  EXPECT_EQ(base_of(".bss.after"), 0x1030u);
  EXPECT_EQ(info->section_bases.at(0), 0u);
  // The null section at index 0 is counted as well, so there is one base for every section header.
  EXPECT_EQ(info->section_bases.size(), secs.size());
  ASSERT_EQ(info->exec_sections.size(), 1u);
  EXPECT_EQ(info->exec_sections[0].start, 0x40u);
  // 0x40 + 0x20 - 1, the inclusive end again.
  EXPECT_EQ(info->exec_sections[0].end, 0x5fu);
  EXPECT_EQ(info->exec_sections[0].data.size(), 0x20u);
  // Without load segments the base falls back to 0.
  EXPECT_EQ(info->base_address, 0u);
  EXPECT_TRUE(info->load_segments.empty());
  EXPECT_EQ(info->function_count, 1);
  EXPECT_EQ(info->variable_count, 1);
}

TEST(ElfFileInfo, SectionsDataAndStrings) {
  auto info = ElfFileInfo::open(pellam::test::built_fixture("core_sections.elf"));
  ASSERT_EQ(info->exec_sections.size(), 2u);  // code and empty code; executable NOBITS never
  EXPECT_EQ(info->exec_sections[0].start, 0x400000u);
  EXPECT_EQ(info->exec_sections[0].end, 0x400007u);
  EXPECT_EQ(info->exec_sections[1].start, 0x400100u);
  // Code that computes a length from the two must use end - start + 1, which gives 0 here; the end
  // lies below the start.
  EXPECT_EQ(info->exec_sections[1].end, 0x4000ffu);  // size 0: end is start - 1
  EXPECT_TRUE(info->exec_sections[1].data.empty());

  auto sec = [&](const std::string& n) { return info->elf->section(n); };
  EXPECT_FALSE(ElfFileInfo::is_data_section(sec(".text")));
  EXPECT_FALSE(ElfFileInfo::is_data_section(sec(".text.nobits")));
  // The second argument narrows the question to read-only data: .rodata passes with it, while
  // .data passes without it and fails with it.
  EXPECT_TRUE(ElfFileInfo::is_data_section(sec(".rodata"), true));
  EXPECT_TRUE(ElfFileInfo::is_data_section(sec(".data")));
  EXPECT_FALSE(ElfFileInfo::is_data_section(sec(".data"), true));
  EXPECT_FALSE(ElfFileInfo::is_data_section(sec(".notloaded")));
  EXPECT_FALSE(ElfFileInfo::is_data_section(sec(".bss")));
  EXPECT_FALSE(ElfFileInfo::is_data_section(nullptr));

  // The default minimum length is four: "abc" at 0x1000 is left out, while "defg", which follows
  // its terminator at 0x1004, is kept. Tab, vertical tab, form feed and carriage return count as
  // string characters and do not split the run at 0x1009.
  std::map<uint64_t, std::string> expected = {
      {0x1004, "defg"}, {0x1009, "\tA\x0b\x0c\rB"}, {0x2000, "hello"}, {0x2006, "world"}};
  EXPECT_EQ(info->extract_strings(), expected);
  auto ones = info->extract_strings(1);
  EXPECT_EQ(ones.at(0x1000), "abc");
  // "hello" and "world" have five characters and drop out.
  EXPECT_EQ(info->extract_strings(6).size(), 1u);  // only the 6-character run with control characters
}

TEST(ElfFileInfo, SymbolCountsAddBothTables) {
  // readelf lists .dynsym and .symtab; a function present in both counts twice.
  if (pellam::support::find_program("readelf").empty()) FAIL() << "readelf not installed";
  for (const char* rel : {"aarch64/app.elf", "cortexm/app.elf", "aarch64/compute.o"}) {
    SCOPED_TRACE(rel);
    auto r = pellam::support::run_process({"readelf", "-s", "-W", pellam::test::fixture(rel)});
    int64_t funcs = 0, objects = 0;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      auto w = words(line);
      // A symbol row starts with its number and a colon and has its type in the fourth word. The
      // heading "Num:" passes the same test but has "Type" there and adds nothing. Rows without a
      // name have seven words and are left out. Each comparison adds 0 or 1.
      if (w.size() >= 8 && w[0].back() == ':') funcs += w[3] == "FUNC", objects += w[3] == "OBJECT";
    }
    auto info = ElfFileInfo::open(pellam::test::fixture(rel));
    EXPECT_EQ(info->function_count, funcs);
    EXPECT_EQ(info->variable_count, objects);
    EXPECT_EQ(info->program_header_count, static_cast<int64_t>(info->elf->segments().size()));
    EXPECT_EQ(info->section_count, static_cast<int64_t>(info->elf->sections().size()));
  }
}

// The fat-binary test looks for the section before it starts the CUDA tool; the tool
// path is read once per process, so every case here runs with the same stand-in.
TEST(ElfFileInfo, FatBinaryTestStartsToolOnlyForFatbinSection) {
  pellam::test::TempDir tmp("core-cuda");
  const std::string dir = tmp.path;
  std::string tool = dir + "/cuobjdump";
  // Exists only once the script has run, so its absence proves that the tool was not started.
  std::string marker = dir + "/called";
  std::string status = dir + "/status";
  // The script logs its arguments and takes its exit code from the status file at every run, so
  // the test can change the outcome later without touching the tool path.
  std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> '" << marker << "'\nexit $(cat '" << status << "')\n";
  // The script needs the execute bit, which a newly written file does not have.
  fs::permissions(tool, fs::perms::owner_all);
  ::setenv("CUDA_TOOL_OBJDUMP", tool.c_str(), 1);

  // Has to be written before the tool first runs, since the script reads it to choose its exit
  // code.
  std::ofstream(status) << "0";
  auto plain = ElfFileInfo::open(pellam::test::fixture("aarch64/app.elf"));
  EXPECT_FALSE(plain->is_fatbin);
  EXPECT_FALSE(fs::exists(marker)) << "tool started for an ELF without fat binaries";

  auto host = is_cuda_fatbin(pellam::test::built_fixture("core_fatbin_host.elf"));
  EXPECT_TRUE(host.first);
  EXPECT_EQ(host.second, (std::vector<std::string>{"libc.so.6", "libm.so.6"}));
  std::ifstream called(marker);
  std::string args;
  // Reads just the first logged call; the open() further down appends another line to the same
  // file. The tool is expected to receive an absolute path.
  std::getline(called, args);
  EXPECT_EQ(args, "-all " + fs::absolute(pellam::test::built_fixture("core_fatbin_host.elf")).string());
  EXPECT_TRUE(ElfFileInfo::open(pellam::test::built_fixture("core_fatbin_host.elf"))->is_fatbin);

  // Opening the stream truncates the file, so the script now exits with 1. A failing tool means no
  // fat binary, and the library list is then empty although the file has dependencies.
  std::ofstream(status) << "1";
  EXPECT_EQ(is_cuda_fatbin(pellam::test::built_fixture("core_fatbin_host.elf")),
            std::make_pair(false, std::vector<std::string>{}));
  // A path that does not exist gives the same negative answer instead of an exception.
  EXPECT_EQ(is_cuda_fatbin(dir + "/missing.elf"), std::make_pair(false, std::vector<std::string>{}));
  ::unsetenv("CUDA_TOOL_OBJDUMP");
}
