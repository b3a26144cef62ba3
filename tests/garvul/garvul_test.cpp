// Symbol extractor: the walk over real linked fixtures (checked against readelf and the flash
// image objcopy makes), the table, the CSV and the driver.
#include "pellam/service/vorrel/garvul/garvul.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sstream>

#include "common/test_util.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/logging_text.h"

using namespace pellam;
using namespace pellam::garvul;
using pellam::test::TempDir;
using ::testing::HasSubstr;

namespace {

// Exercises the symbol extractor on ELF fixtures and on hand-built section lists, from the
// callback walk down to the CSV files and the command line. The walk tests run process_file with a
// callback through walk, which keeps a Seen record per symbol, and look symbols up with by_name.
// Table tests redirect the shared output stream with CaptureOut, while the command-line tests
// start the built program through sh. Expected values come from readelf, a flash image and the
// sections' own bytes rather than from the extractor itself.
std::string fx(const std::string& name) { return std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/symtools/" + name; }

struct Seen {
  uint64_t original;
  Symbol sym;
  std::string data;
};

// An empty output directory is passed, and results come back through the callback. A symbol
// without data is stored with an empty string, so the record cannot tell missing bytes from zero
// bytes.
std::vector<Seen> walk(const std::string& path, bool funcs = true, bool vars = true) {
  std::vector<Seen> out;
  process_file(path, funcs, vars, "", true, false, [&](uint64_t orig, const Symbol& s) {
    // The bytes are copied out before the data handle is dropped, so a record stays usable after
    // the callback returns.
    out.push_back({orig, s, s.data ? s.data->str() : ""});
    out.back().sym.data.reset();
  });
  return out;
}

// Returns the first match as a pointer into the vector, which must outlive it, or null when the
// name is absent. Callers assert on the pointer before they use it.
const Seen* by_name(const std::vector<Seen>& v, const std::string& name) {
  for (const auto& s : v)
    if (s.sym.name == name) return &s;
  return nullptr;
}

// Sends the table output to a string for as long as the object lives. Copy the text before the
// scope ends: the buffer dies with the object, and the destructor first clears the shared pointer
// to it.
struct CaptureOut {
  std::ostringstream out;
  CaptureOut() { set_output_stream(&out); }
  ~CaptureOut() { set_output_stream(nullptr); }
};

// Gives back standard output and the exit code; standard error is not collected. A command that
// was ended by a signal gives -1 instead of an exit code.
std::pair<std::string, int> sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = pclose(p);
  return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

}  // namespace

TEST(GarvulWalk, RamFunctionIsCutFromItsFlashImage) {
  auto seen = walk(fx("cm_remap.elf"));
  const Seen* ram = by_name(seen, "ram_add");
  ASSERT_TRUE(ram);
  EXPECT_EQ(ram->original, 0x20000015u);  // the stored value reaches the callback
  EXPECT_EQ(ram->sym.addr, 0x08000115u);  // flash copy, Thumb bit kept
  EXPECT_EQ(ram->sym.status, SymbolStatus::OK);
  // The bytes are the flash bytes objcopy -O binary lays out for the unmodified link.
  std::string bin = test::read_file(fx("cm_app.bin"));
  ASSERT_EQ(ram->data.size(), ram->sym.size);
  // Clearing the Thumb bit of 0x08000115 gives 0x08000114, which is offset 0x114 in an image that
  // starts at 0x08000000.
  EXPECT_EQ(ram->data, bin.substr(0x114, ram->sym.size));
}

TEST(GarvulWalk, ThumbFunctionsAreCutFromTheEvenAddress) {
  auto seen = walk(fx("cm_app.elf"));
  auto elf = support::ElfReader::open(fx("cm_app.elf"));
  const auto* text = elf->section(".text");
  std::string_view bytes = elf->section_data(*text);
  for (const char* name : {"main", "compute", "Reset_Handler"}) {
    const Seen* s = by_name(seen, name);
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->sym.addr & 1, 1u) << name;
    EXPECT_EQ(s->sym.addr, s->original);
    // Bit 0 of a Thumb function's address marks the instruction set and is not part of the
    // location. Without the mask the slice would start one byte late.
    EXPECT_EQ(s->data, std::string(bytes.substr((s->sym.addr & ~1ull) - text->addr, s->sym.size))) << name;
  }
  // Locals carry the file symbol's name; variables in .bss are zeros.
  const Seen* local = by_name(seen, "cm_app.c_helper");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->sym.bind, "STB_LOCAL");
  const Seen* buf = by_name(seen, "big_buffer");
  ASSERT_TRUE(buf);
  EXPECT_EQ(buf->data, std::string(4096, '\0'));
}

TEST(GarvulWalk, MatchesReadelfAndFilters) {
  auto all = walk(fx("a64_app.elf"));
  // readelf prints a row per symbol table entry, so a name held by two tables counts twice, and
  // the walk has to report it twice as well. The wide format keeps a row on one line, which the
  // count below relies on.
  auto [readelf, st] = sh("readelf -sW " + fx("a64_app.elf"));
  ASSERT_EQ(st, 0);
  size_t expected = 0;
  std::istringstream in(readelf);
  for (std::string line; std::getline(in, line);)
    if (line.find(" FUNC ") != std::string::npos || line.find(" OBJECT ") != std::string::npos) ++expected;
  EXPECT_EQ(all.size(), expected);
  const Seen* sq = by_name(all, "square");
  ASSERT_TRUE(sq);
  EXPECT_EQ(sq->sym.type, SymbolType::FUNC);
  EXPECT_EQ(sq->sym.status, SymbolStatus::OK);
  // Imported functions lie in no code section.
  const Seen* printf_sym = by_name(all, "printf");
  ASSERT_TRUE(printf_sym);
  EXPECT_NE(printf_sym->sym.status, SymbolStatus::OK);
  for (const auto& s : walk(fx("a64_app.elf"), false, true)) EXPECT_EQ(s.sym.type, SymbolType::OBJECT);
  EXPECT_TRUE(walk(fx("a64_app.elf"), false, false).empty());
}

TEST(GarvulRemap, OneBaseAndErrors) {
  std::vector<ElfSection> secs(4);
  secs[1] = {0x1000, 0x10ff, 0x100, ".text", "SHT_PROGBITS", true, {}};
  secs[2] = {0x20000000, 0x2000001f, 0x20, "FAST_SEC", "SHT_NOBITS", false, {}};
  secs[3] = {0x8000, 0x801f, 0x20, "FAST_ROM_SEC", "SHT_PROGBITS", true, {}};
  // The ends are inclusive, as in 0x1000 + 0x100 - 1 = 0x10ff. An empty section at 0 therefore
  // ends at -1 and holds no address, not even 0x5 below.
  secs[0].end = -1;
  auto pairs = _get_align_section_indices(secs);
  ASSERT_EQ(pairs, (std::vector<std::pair<int, int>>{{2, 3}}));
  // The offset into the RAM section is carried over to its flash partner: 0x20000005 - 0x20000000
  // = 5, and 0x8000 + 5 = 0x8005. The Thumb bit survives as part of the offset.
  auto r = _remap_symbol(secs, pairs, 0x20000005, SymbolType::FUNC);
  EXPECT_EQ(r.sec_index, 3);
  EXPECT_EQ(r.addr, 0x8005u);
  // A variable keeps its RAM address even inside a paired section; the same address as a function
  // is moved.
  EXPECT_EQ(_remap_symbol(secs, pairs, 0x20000005, SymbolType::OBJECT).addr, 0x20000005u);
  EXPECT_EQ(_remap_symbol(secs, pairs, 0x5, SymbolType::FUNC).error, "addr. unmatched: 00000005");
  // The address lies inside FAST_SEC, but without a pair there is no flash copy to take the
  // function from. That is a different error from an address outside the sections.
  EXPECT_EQ(_remap_symbol(secs, {}, 0x20000005, SymbolType::FUNC).error, "no good section: 20000005");
  EXPECT_EQ(_remap_symbol(secs, pairs, 0x1004, SymbolType::FUNC).error, "");
  // Both names stand for one ELF type number, so the name printed for it is LOPROC.
  EXPECT_EQ(_get_symbol_type("STT_SPARC_REGISTER"), SymbolType::LOPROC);
  EXPECT_EQ(symbol_type_name(SymbolType::SPARC_REGISTER), "LOPROC");
}

TEST(GarvulHandlers, TableDisassemblyAndCsv) {
  TempDir dir("garvul");
  std::string table;
  {
    CaptureOut cap;
    process_file(fx("cm_remap.elf"), true, true, dir.path, false, true);
    table = cap.out.str();
  }
  EXPECT_EQ(table.substr(0, table.find('\n')), "  address   size      type      name");
  // The symbol row shows the address with its Thumb bit, 080000e5, while the first instruction is
  // listed at the even address 080000e4.
  EXPECT_THAT(
      table,
      HasSubstr("\n  080000e5  00000012  FUNC      main                          \n080000e4  02  push {r3, lr}\n"));
  EXPECT_THAT(table, HasSubstr("\nend_mnemonics: {"));
  std::string csv = test::read_file(dir / "cm_remap.elf.csv");
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")), "symbol,name,long_name,start_address,size,namespace");
  // Addresses are written in decimal: 134218005 is 0x08000115, the flash copy and not the RAM
  // address. The namespace column stays empty.
  EXPECT_THAT(csv, HasSubstr("\r\nram_add,ram_add,ram_add,134218005,20,\r\n"));
  // A path that ends in a slash has no file name to build the CSV name from. In the next line the
  // output directory is an existing regular file.
  EXPECT_THROW(CSVSymbolHandler::_get_output_file("lib/", dir.path), std::runtime_error);
  EXPECT_THROW(CSVSymbolHandler::_get_output_file(fx("cm_app.elf"), fx("cm_app.elf")), std::runtime_error);
}

// Symbol names that are not UTF-8 reach the symbol map as every output carries them: each
// byte that is not part of a character as \xNN.
TEST(GarvulHandlers, NamesThatAreNotUtf8AreEscapedInTheCsv) {
  TempDir dir("garvul");
  {
    CaptureOut cap;
    process_file(test::built_fixture("symbols_not_utf8.elf"), true, true, dir.path, false, false);
  }
  const std::string csv = test::read_file(dir / "symbols_not_utf8.elf.csv");
  // Escaping the text again must change nothing, which holds when no stray byte is left in it.
  EXPECT_EQ(support::utf8_backslashreplace(csv), csv) << "not UTF-8";
  EXPECT_THAT(csv, HasSubstr("\r\nodd\\xffname,odd\\xffname,odd\\xffname,32769,16,\r\n"));
  EXPECT_THAT(csv, HasSubstr("\r\nv\\xe9r,v\\xe9r,v\\xe9r,536870912,4,\r\n"));
}

TEST(GarvulDriver, DirectoryOneLevelAndErrors) {
  TempDir dir("garvul");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::copy_file(fx("cm_app.elf"), dir / "a.elf");
  std::filesystem::copy_file(fx("a64_app.elf"), dir / "b.elf");
  std::filesystem::copy_file(fx("cm_app.elf"), dir / "sub/c.elf");
  test::write_file(dir / "notes.txt", "text");
  TempDir out("garvul-out");
  // The text file in the directory is passed over without an error, while the same file named
  // directly is refused below. The ELF in the subdirectory is not visited.
  process(dir.path, true, true, out.path, true);
  EXPECT_TRUE(test::file_exists(out / "a.elf.csv"));
  EXPECT_TRUE(test::file_exists(out / "b.elf.csv"));
  EXPECT_FALSE(test::file_exists(out / "c.elf.csv"));
  try {
    process(dir / "notes.txt");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "file is not elf: " + dir / "notes.txt");
  }
  try {
    process(dir / "missing");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "path not found: " + dir / "missing");
  }
  // An ELF whose section header table lies past its end is a damaged ELF, not "not elf":
  // named or met in a directory, the reader says what is wrong with it.
  TempDir damaged("garvul-cut");
  test::write_file(damaged / "cut.elf", test::read_file(fx("cm_app.elf")).substr(0, 4096));
  for (const std::string& path : {damaged / "cut.elf", damaged.path}) {
    try {
      process(path, true, true, out.path, true);
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), damaged / "cut.elf: section header table lies outside the file") << path;
    }
  }
  // An output directory that cannot be made says why.
  try {
    CSVSymbolHandler::_get_output_file(fx("cm_app.elf"), dir / "notes.txt/maps");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "failed to create directory: " + dir / "notes.txt/maps: Not a directory");
  }
}

TEST(GarvulCli, ClosedPipeEndsQuietlyAndUsage) {
  std::string bin = std::string(PELLAM_BUILD_DIR) + "/bin/garvul";
  auto [out, st] =
      sh("bash -c 'set -o pipefail; " + bin + " --disasm " + fx("a64_app.elf") + " 2>/dev/null | head -1'");
  EXPECT_EQ(st, 0);
  EXPECT_EQ(out, "  address   size      type      name\n");
  EXPECT_EQ(sh(bin + " 2>/dev/null").second, 2);
  EXPECT_EQ(sh(bin + " /no/such 2>/dev/null").second, 1);
  EXPECT_EQ(sh(bin + " " + fx("cm_app.elf") + " --silent --no-fun").first, "");
  // An output error other than a closed pipe is a failure.
  EXPECT_EQ(sh(bin + " " + fx("cm_app.elf") + " > /dev/full 2>/dev/null").second, 1);
}
