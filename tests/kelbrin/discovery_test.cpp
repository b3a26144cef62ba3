// Finding a project's ELFs: directory walks and version configurations.
#include <gtest/gtest.h>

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

// Copies the fixture's project files into a directory that must not hold them yet: copy_file
// throws when the target exists. Missing parent directories are created.
void copy_project(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  for (const auto& name : fx::project_files()) fs::copy_file(from + "/" + name, to + "/" + name);
}

// Keeps the order of info.elfs and any repeated names, so tests can check the walk order as well
// as the contents.
std::vector<std::string> artifacts(const ElfsInfo& info) {
  std::vector<std::string> out;
  for (const auto& e : info.elfs) out.push_back(e.artifact);
  return out;
}

}  // namespace

TEST(KelbrinDiscovery, DirectoryWalkIsSortedAndLogsBadEntries) {
  TempDir dir("kelbrin-walk");
  copy_project(fx::native_dir(), dir / "lib");
  // In a walk, a file that is no ELF is logged and passed over; the entries that sort after it are
  // still found.
  write_file(dir / "lib/README.txt", "not an elf\n");
  fs::create_directories(dir / "lib/sub");
  fs::copy_file(fx::native_dir() + "/liba.so", dir / "lib/sub/liba.so");
  LogCapture log("kelbrin", "INFO");
  ElfsInfo info = get_elf_files(dir / "lib");
  // Entries in name order, sub-directories walked where they sort: the tie between the two
  // liba.so goes to the path that sorts first.
  EXPECT_EQ(artifacts(info), (std::vector<std::string>{"app", "liba.so", "libb.so", "libbase.so", "libcyc1.so",
                                                       "libcyc2.so", "liba.so"}));
  // Both entries are named liba.so, so the path is what tells them apart. The copy in sub comes
  // last because "sub" sorts after every "lib" name.
  EXPECT_EQ(info.elfs[1].path, dir.path + "/lib/liba.so");
  EXPECT_EQ(info.elfs[6].path, dir.path + "/lib/sub/liba.so");
  // Seven ELFs but six links: the two liba.so share one key.
  EXPECT_EQ(info.artifact_by_link.size(), 6u);
  EXPECT_EQ(info.artifact_by_link.at("libcyc2.so"), "libcyc2.so");
  EXPECT_NE(log.text().find("| E | unknown file: " + dir.path + "/lib/README.txt"), std::string::npos) << log.text();
}

// Covers paths that name one file, nothing at all, or a location that is not local. A bad path is
// logged and gives an empty result, while a named file that cannot be read as an ELF throws.
TEST(KelbrinDiscovery, SingleFilesAndBadPaths) {
  TempDir dir("kelbrin-walk");
  write_file(dir / "notes.txt", "x");
  // elfs is the expected number of results; an empty message means that the log is not checked for
  // that case.
  struct Case {
    std::string path;
    size_t elfs;
    std::string message;
  };
  std::string lib = fx::native_dir() + "/liba.so";
  for (const auto& c : std::vector<Case>{{lib, 1, ""},
                                         {dir / "missing", 0, "invalid path: " + dir.path + "/missing"},
                                         {"s3://bucket/libs/", 0, "invalid path: s3://bucket/libs/"}}) {
    // Declared inside the loop so that each case has its own capture and a message is looked for
    // in the log of its own call.
    LogCapture log("kelbrin", "INFO");
    ElfsInfo info = get_elf_files(c.path);
    // An ASSERT, since elfs[0] is read next and must exist when one file is expected.
    ASSERT_EQ(info.elfs.size(), c.elfs) << c.path;
    if (c.elfs) {
      EXPECT_EQ(info.elfs[0], (ElfFileInfo{"liba.so", lib}));  // the path as given
    }
    if (!c.message.empty()) {
      EXPECT_NE(log.text().find("| E | " + c.message), std::string::npos) << log.text();
    }
  }
  // The directory holds just notes.txt at this point. Met in a walk the file is skipped, whereas
  // naming it directly, as below, throws.
  EXPECT_TRUE(get_elf_files(dir.path + "/").elfs.empty());
  // The one file named that is no ELF, or an ELF the reader refuses: the reader's reason.
  write_file(dir / "cut.so", pellam::test::read_file(lib).substr(0, 1024));
  for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
           {dir / "notes.txt", ": not an ELF file"},
           {dir / "cut.so", ": section header table lies outside the file"}}) {
    try {
      get_elf_files(path);
      // Reached when nothing was thrown. An exception of another type is not caught here and fails
      // the test too.
      ADD_FAILURE() << path;
    } catch (const pellam::support::ElfError& e) {
      EXPECT_EQ(std::string(e.what()), path + reason);
    }
  }
}

// Each file can be reached through root/lib, root/again and root/lib/up/lib, yet must be listed
// once. Just the count is compared, so the test does not fix which of the paths is reported.
TEST(KelbrinDiscovery, SymlinkLoopIsWalkedOnce) {
  TempDir dir("kelbrin-loop");
  copy_project(fx::native_dir(), dir / "root/lib");
  fs::create_directory_symlink(dir / "root", dir / "root/lib/up");     // back to an ancestor
  fs::create_directory_symlink(dir / "root/lib", dir / "root/again");  // the same directory twice
  ElfsInfo info = get_elf_files(dir / "root");
  EXPECT_EQ(info.elfs.size(), fx::project_files().size());
}

// Shows that the configuration alone supplies names, paths and links. The urls need not exist, as
// they are stored and not opened, and the unknown key "extra" is ignored.
TEST(KelbrinDiscovery, VersionConfigurationMapsSymlinks) {
  TempDir dir("kelbrin-config");
  write_file(dir / "v.json", R"({"artifacts": [
      {"name": "libfoo.so.1.2", "url": "/x/libfoo.so.1.2", "symlinks": ["libfoo.so.1", "libfoo.so"], "extra": 1},
      {"name": "app", "url": "s3://b/app", "symlinks": []},
      {"name": "libbar.so", "url": "/x/libbar.so", "symlinks": ["libbar.so", "libfoo.so"]}]})");
  ElfsInfo info = get_elfs_from_version_config(dir / "v.json");
  EXPECT_EQ(info.elfs,
            (std::vector<ElfFileInfo>{
                {"libfoo.so.1.2", "/x/libfoo.so.1.2"}, {"app", "s3://b/app"}, {"libbar.so", "/x/libbar.so"}}));
  // The artifact's own name is not a link; a link listed twice goes to the later artifact.
  EXPECT_EQ(info.artifact_by_link,
            (std::map<std::string, std::string>{
                {"libfoo.so.1", "libfoo.so.1.2"}, {"libfoo.so", "libbar.so"}, {"libbar.so", "libbar.so"}}));
  EXPECT_EQ(get_artifact(info.artifact_by_link, "libfoo.so.1"), "libfoo.so.1.2");
  // The lookup goes through links alone. libfoo.so.1.2 does not list its own name as a symlink and
  // so is not found, while libbar.so lists itself and therefore has an entry in the map.
  EXPECT_EQ(get_artifact(info.artifact_by_link, "libfoo.so.1.2"), std::nullopt);
}

// The texts go from the outside in: no JSON, a wrong top-level type, a missing or mistyped
// "artifacts", then each of name, url and symlinks absent or of the wrong type. The same file is
// overwritten for every text.
TEST(KelbrinDiscovery, BadVersionConfigurationsRaise) {
  TempDir dir("kelbrin-config");
  for (const std::string text :
       {"not json", "[]", "{}", R"({"artifacts": {}})", R"({"artifacts": [1]})",
        R"({"artifacts": [{"url": "/x", "symlinks": []}]})",
        R"({"artifacts": [{"name": 3, "url": "/x", "symlinks": []}]})",
        R"({"artifacts": [{"name": "a", "symlinks": []}]})", R"({"artifacts": [{"name": "a", "url": "/x"}]})",
        R"({"artifacts": [{"name": "a", "url": "/x", "symlinks": "a"}]})",
        R"({"artifacts": [{"name": "a", "url": "/x", "symlinks": [null]}]})"}) {
    write_file(dir / "v.json", text);
    EXPECT_THROW(get_elfs_from_version_config(dir / "v.json"), ConfigError) << text;
  }
  // For a file that cannot be opened, the exception type is left open; ConfigError is required
  // just for bad contents.
  EXPECT_ANY_THROW(get_elfs_from_version_config(dir / "missing.json"));
}
