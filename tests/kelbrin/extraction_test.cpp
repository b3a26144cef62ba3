// Per-ELF needed libraries, imports, exports and PLT stubs, checked against readelf.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "common/test_util.h"
#include "fixture.h"
#include "pellam/service/vorrel/kelbrin/kelbrin.h"
#include "pellam/service/vorrel/support/elf_reader.h"

namespace fs = std::filesystem;
using namespace pellam::kelbrin;
using pellam::test::LogCapture;
using pellam::test::TempDir;
using pellam::test::write_file;
namespace fx = pellam::test::kelbrin;

namespace {

// Turns the insertion-ordered map into a sorted set, since the comparison with readelf is about
// which names occur and not about their order.
std::set<std::string> keys(const InsertionOrderedMap<std::string>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

// Walks the directory, extracts each ELF with process_file and compares the record with what
// readelf reports for the same file.
void check_against_readelf(const std::string& dir) {
  ElfsInfo found = get_elf_files(dir);
  for (const auto& entry : found.elfs) {
    // obj.o is neither an executable nor a shared object, so its record is empty by design and
    // there is nothing to compare.
    if (entry.artifact == "obj.o") continue;
    SCOPED_TRACE(entry.path);
    KelbrinData rec = process_file(entry, found.artifact_by_link);
    auto view = fx::readelf_view(entry.path);
    std::vector<std::string> expected_needed;
    for (const auto& n : view.needed)
      if (found.artifact_by_link.count(n)) expected_needed.push_back(n);  // libc.so.6 is not in the project
    // Compared as vectors: the order of the DT_NEEDED entries must be kept as well.
    EXPECT_EQ(rec.needed_libs, expected_needed);
    // Records hold versioned spellings too, such as base_fn@VERS_1, so their names go through
    // plain_names before they are compared.
    EXPECT_EQ(fx::plain_names(keys(rec.imports)), view.imports);
    EXPECT_EQ(fx::plain_names(rec.exports), view.exports);
    // Extraction lists imports with an empty provider. Providers are filled in when process
    // resolves the records against each other.
    for (const auto& [symbol, provider] : rec.imports) EXPECT_EQ(provider, "") << symbol;
  }
}

}  // namespace

// The files are read and not run, so the same check works for the native and the AArch64 fixture.
TEST(KelbrinExtraction, NativeAgreesWithReadelf) { check_against_readelf(fx::native_dir()); }
TEST(KelbrinExtraction, AArch64AgreesWithReadelf) { check_against_readelf(fx::aarch64_dir()); }

// Pins the spellings under which an export can be found, which decide whether a versioned import
// matches it.
TEST(KelbrinExtraction, VersionedNamesAndWeakSymbols) {
  ElfsInfo found = get_elf_files(fx::native_dir());
  KelbrinData base = process_file({"libbase.so", fx::native_dir() + "/libbase.so"}, found.artifact_by_link);
  // A default version is recorded under both spellings; the hidden old version once.
  for (const char* name : {"base_fn", "base_fn@VERS_1", "base_fn@@VERS_2", "base_fn@VERS_2", "weak_fn",
                           "weak_fn@@VERS_1", "weak_fn@VERS_1", "base_data"})
    EXPECT_TRUE(base.exports.count(name)) << name;
  EXPECT_FALSE(base.exports.count("VERS_1"));  // version definitions are absolute symbols
  KelbrinData app = process_file({"app", fx::native_dir() + "/app"}, found.artifact_by_link);
  EXPECT_TRUE(app.imports.contains("weak_missing"));  // an undefined weak symbol is an import
  EXPECT_TRUE(app.exports.empty());
}

// libb.so calls its own export b_helper through the PLT, so a stub for it must be recognised in
// the code of either architecture.
TEST(KelbrinExtraction, PltStubsOfBothArchitectures) {
  for (const auto& dir : {fx::native_dir(), fx::aarch64_dir()}) {
    ElfsInfo found = get_elf_files(dir);
    KelbrinData b = process_file({"libb.so", dir + "/libb.so"}, found.artifact_by_link);
    std::set<std::string> stubs;
    for (const auto& s : b.plt_stubs) stubs.insert(s.symbol.name);
    EXPECT_TRUE(stubs.count("b_helper")) << dir;
  }
}

// Unlike get_elf_files, which throws for a named file that is no ELF, process_file logs the reason
// and returns a record with just name and path set. This holds for plain text, a relocatable
// object and a file that does not exist.
TEST(KelbrinExtraction, SetAsideFilesGiveEmptyRecords) {
  TempDir dir("kelbrin-extract");
  write_file(dir / "text.so", "hello");
  std::string obj = fx::native_dir() + "/obj.o";
  struct Case {
    std::string path;
    std::vector<std::string> messages;
  };
  for (const auto& c :
       std::vector<Case>{{dir / "text.so", {"| I | Discarding: " + dir.path + "/text.so (not elf file)"}},
                         {obj, {"| I | Discarding: " + obj + " (not dyn or exec)"}},
                         {dir / "gone.so",
                          {"| E | Check your " + dir.path + "/gone.so file for invalid entries!",
                           "| I | Discarding: " + dir.path + "/gone.so (not elf file)"}}}) {
    LogCapture log("kelbrin", "INFO");
    // The name and the path are unrelated on purpose: the record must carry both as given, even
    // when the file is set aside.
    KelbrinData rec = process_file({"x", c.path}, {});
    EXPECT_EQ(rec.name, "x");
    EXPECT_EQ(rec.path, c.path);
    EXPECT_TRUE(rec.exports.empty() && rec.imports.empty() && rec.needed_libs.empty() && rec.plt_stubs.empty());
    for (const auto& m : c.messages) EXPECT_NE(log.text().find(m), std::string::npos) << log.text();
  }
}

TEST(KelbrinExtraction, NeededNamesAreReducedToBaseNames) {
  // Two DT_NEEDED entries map to one artifact through two links; an unknown name is dropped.
  ElfsInfo found = get_elf_files(fx::native_dir());
  std::map<std::string, std::string> links{{"liba.so", "liba-1.0"}, {"libb.so", "liba-1.0"}};
  KelbrinData app = process_file({"app", fx::native_dir() + "/app"}, links);
  // Both entries stay, so the list is not made unique. app's other needed libraries have no link
  // in this map and are dropped.
  EXPECT_EQ(app.needed_libs, (std::vector<std::string>{"liba-1.0", "liba-1.0"}));
}

TEST(KelbrinExtraction, DamagedDynamicSectionRaises) {
  TempDir dir("kelbrin-damaged");
  std::string bytes = pellam::test::read_file(fx::native_dir() + "/libb.so");
  // The intact file is opened to learn the index of .dynamic; the damage is done to the copy in
  // bytes.
  auto elf = pellam::support::ElfReader::open(fx::native_dir() + "/libb.so");
  const auto* dyn = elf->section(".dynamic");
  ASSERT_NE(dyn, nullptr);
  // Section header table entry of .dynamic: its sh_offset points far beyond the file.
  uint64_t shoff = 0;
  // In an ELF64 header, 0x28 is the offset of e_shoff, the file position of the section header
  // table.
  std::memcpy(&shoff, bytes.data() + 0x28, 8);
  // An ELF64 section header takes 64 bytes and has sh_offset at 0x18. With a table at 0x3000 and
  // index 20 the field is at 0x3000 + 0x500 + 0x18 = 0x3518.
  uint64_t field = shoff + dyn->index * 64 + 0x18;
  uint64_t huge = 0x7fffffff0000ull;
  // Just this field changes, so the header and the section table stay readable and the error
  // arises when the section's contents are needed.
  std::memcpy(bytes.data() + field, &huge, 8);
  write_file(dir / "libb.so", bytes);
  EXPECT_THROW(process_file({"libb.so", dir / "libb.so"}, {}), std::exception);
  // The program reports it and fails.
  EXPECT_EQ(run({dir / "libb.so", "--out", dir / "deps-info.json"}), 1);
  // A failed run leaves no output file, so a later step cannot pick up a partial result.
  EXPECT_FALSE(fs::exists(dir / "deps-info.json"));
}
