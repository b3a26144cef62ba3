/*
 * Exercises the shared helpers for content hashing, cache naming and storage, ELF recognition,
 * architecture choice, symbol names and line reading, mostly through tables of inputs and expected
 * results. The cache tests follow the path of an entry: the file's digest gives the name, the
 * environment gives the directory, and a stored entry is returned only if format, version and key
 * match. Environment variables and the remote file reader are state of the whole process, so the
 * tests that set them clear or restore them at the end. Expected values come from fixtures,
 * literals, Capstone constants and the xxhsum tool.
 */
#include "common/test_util.h"
#include "pellam/service/vorrel/utility/utility.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "pellam/service/vorrel/support/cache_file.h"
#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/support/sink.h"

namespace fs = std::filesystem;
namespace u = pellam::utility;
using pellam::support::ElfReader;

namespace {

using pellam::test::TempDir;

// Allocates n bytes and then shrinks the string to what was actually read. A shorter file is
// therefore returned whole and a missing one as an empty string; the callers' limit of 1 << 20
// caps the result at 1 MiB.
std::string read_prefix(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}
}  // namespace

TEST(HashFile, MatchesXxhsumOnFixtures) {
  // A missing tool fails the test rather than skipping it, since without the outside reference
  // nothing would be compared.
  if (pellam::support::find_program("xxhsum").empty()) FAIL() << "xxhsum not installed";
  for (const char* rel : {"aarch64/app.elf", "aarch64/app.stripped", "cortexm/app.elf", "x86_64/app.elf"}) {
    std::string path = pellam::test::fixture(rel);
    auto r = pellam::support::run_process({"xxhsum", "-H2", path});
    ASSERT_TRUE(r.ok()) << r.err;
    // xxhsum prints the digest, blanks and then the path; cutting at the first blank leaves the
    // hexadecimal digest alone. The option -H2 selects the 128-bit variant.
    std::string expected = r.out.substr(0, r.out.find(' '));
    EXPECT_EQ(u::hash_file_xxh128(path), expected) << rel;
  }
}

TEST(HashFile, UnreadableFileRaises) {
  // An error has to surface here: returning the digest of no data instead would give all
  // unreadable files one and the same cache name.
  EXPECT_THROW(u::hash_file_xxh128("/nonexistent/file.elf"), pellam::support::IoError);
}

TEST(CacheNames, DeriveFromContentAndOptionsNotPath) {
  TempDir dir("utility-test");
  std::string original = pellam::test::fixture("aarch64/app.elf");
  std::string copy = dir / "renamed-copy";
  fs::copy_file(original, copy);
  std::string digest = u::hash_file_xxh128(original);

  // The copy has another path and its architecture is spelled out, while the original leaves it
  // empty to be taken from the ELF. Both have to arrive at the same name, or equal inputs would be
  // cached twice.
  EXPECT_EQ(u::gen_vorrel_file(original, "", false), u::gen_vorrel_file(copy, "aarch64", false));
  EXPECT_EQ(u::gen_vorrel_file(original, "", false), digest + "-f0");
  EXPECT_NE(u::gen_vorrel_file(original, "", false), u::gen_vorrel_file(original, "", true));
  EXPECT_NE(u::gen_vorrel_file(original), u::gen_vorrel_file(pellam::test::fixture("aarch64/app.stripped")));

  // The trace pipeline finds the CFG the core stored for a whole-binary run under this name.
  EXPECT_EQ(u::gen_cfg_file(copy), u::gen_cfg_file_slim(digest, false, false, ""));
  // Pins the exact spelling: digest, then one digit for each flag, then the extension. With both
  // flags off and no function list nothing further is appended.
  EXPECT_EQ(u::gen_cfg_file(copy), digest + "-g0-f0.cfg");
  // Each option is varied alone against the same base. If one of them were left out of the name, a
  // run could load a graph that was built with other settings.
  EXPECT_NE(u::gen_cfg_file_slim(digest, false, false, ""), u::gen_cfg_file_slim(digest, false, false, "main"));
  EXPECT_NE(u::gen_cfg_file_slim(digest, false, false, "a,b"), u::gen_cfg_file_slim(digest, false, false, "a"));
  EXPECT_NE(u::gen_cfg_file_slim(digest, true, false, ""), u::gen_cfg_file_slim(digest, false, false, ""));
  EXPECT_NE(u::gen_cfg_file_slim(digest, false, true, ""), u::gen_cfg_file_slim(digest, false, false, ""));

  std::string d = u::gen_dwarf_map_file(digest, "1:");
  EXPECT_NE(d, u::gen_dwarf_map_file(digest, "0:"));
  EXPECT_EQ(d.find('/'), std::string::npos);
  // Key text chosen by a caller never reaches the file system as a path.
  EXPECT_EQ(u::gen_dwarf_map_file(digest, "../../etc/passwd").find('/'), std::string::npos);
}

TEST(CacheDir, RootFromEnvironmentIsCreated) {
  TempDir dir("utility-test");
  // Neither "nested" nor "cache" exists yet, so the call has to create the whole chain and not
  // just the last level.
  std::string root = dir / "nested/cache";
  ::setenv("PELLAM_VORREL_CACHE_DIR", root.c_str(), 1);
  EXPECT_EQ(u::get_cache_dir(), root);
  EXPECT_TRUE(fs::is_directory(root));
  // Naming an ELF does not change the directory while the variable is set.
  EXPECT_EQ(u::get_cache_dir(pellam::test::fixture("aarch64/app.elf")), root);
  ::unsetenv("PELLAM_VORREL_CACHE_DIR");
}

// Without HOME or a cache variable the root lies in the shared temporary directory, where
// anyone may have made it first.
TEST(CacheDir, SharedTemporaryRootIsPrivateAndAForeignOneIsNotUsed) {
  TempDir tmp("utility-test");
  // Removes the variables that would otherwise decide the cache root and points TMPDIR at a
  // directory of the test, which forces the fallback. The old values return in the destructor, so
  // they are restored even if an assertion ends the scope early.
  struct Env {
    std::map<std::string, std::optional<std::string>> saved;
    explicit Env(const std::string& tmpdir) {
      for (const char* name : {"PELLAM_VORREL_CACHE_DIR", "XDG_CACHE_HOME", "HOME", "TMPDIR"}) {
        const char* v = std::getenv(name);
        // The value is copied into a string before the variable is removed, because the pointer
        // from getenv need not stay valid afterwards. A variable that was not set is remembered as
        // such, so it is unset again rather than set to empty.
        saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
        ::unsetenv(name);
      }
      ::setenv("TMPDIR", tmpdir.c_str(), 1);
    }
    ~Env() {
      for (const auto& [name, v] : saved)
        v ? (void)::setenv(name.c_str(), v->c_str(), 1) : (void)::unsetenv(name.c_str());
    }
  };
  // Reads the mode without following a symbolic link, so a link is judged itself and not by its
  // target. The mask leaves just the read, write and execute bits.
  auto mode_of = [](const std::string& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
  // The user id is part of the name, so different users sharing one temporary directory get
  // different roots.
  const std::string name = "pellam-vorrel-" + std::to_string(::getuid());

  {  // Made here: owner only, and so are the sub-directories the callers write into.
    Env env(tmp / "fresh");
    fs::create_directories(tmp / "fresh");
    const std::string root = u::get_cache_dir();
    EXPECT_EQ(root, tmp / ("fresh/" + name));
    EXPECT_EQ(mode_of(root), fs::perms::owner_all);
    EXPECT_EQ(mode_of(root + "/dwarf"), fs::perms::owner_all);
    // The second call finds the directory made by the first and has to accept it, rather than take
    // it for a foreign one and switch to a replacement.
    EXPECT_EQ(u::get_cache_dir(), root);
  }
  // The plant step puts something unsuitable at the expected root before the first call, and why
  // is the reason the log has to give for passing it over.
  struct Case {
    const char* label;
    std::function<void(const std::string& root)> plant;
    std::string why;
  };
  std::vector<Case> cases = {
      {"open to others",
       [](const std::string& root) {
         fs::create_directory(root);
         // The mode is set in a separate step because the one given at creation is reduced by the
         // umask; without it the expected 777 would depend on the environment.
         fs::permissions(root, fs::perms::all);
       },
       "is open to other users (mode 777)"},
      {"symlink",
       [&](const std::string& root) {
         fs::create_directory(tmp / "elsewhere");
         fs::create_directory_symlink(tmp / "elsewhere", root);
       },
       "is a symbolic link"},
      {"sub-directory symlink",
       [&](const std::string& root) {
         // The root itself would be acceptable here; only the link inside it is not. One bad
         // sub-directory has to rule out the whole root, since files are written below it.
         fs::create_directory(root);
         fs::permissions(root, fs::perms::owner_all);
         fs::create_directory_symlink(tmp.path, root + "/dwarf");
       },
       "is a symbolic link"},
  };
  // Giving a directory to another user needs root privileges, so this case joins the table only
  // when the test runs as root.
  if (::getuid() == 0)
    cases.push_back({"foreign owner",
                     [](const std::string& root) {
                       fs::create_directory(root);
                       fs::permissions(root, fs::perms::owner_all);
                       ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
                     },
                     "belongs to user 65534"});
  int n = 0;
  for (const auto& c : cases) {
    // A new parent for each case keeps the planted root and its replacement apart from those of
    // the case before.
    const std::string dir = tmp / ("case" + std::to_string(n++));
    fs::create_directories(dir);
    Env env(dir);
    const std::string planted = dir + "/" + name;
    c.plant(planted);
    pellam::test::LogCapture log;
    const std::string root = u::get_cache_dir();
    EXPECT_NE(root, planted) << c.label;
    // rfind with start position 0 is a prefix test: the replacement lies beside the planted
    // directory under the same name, followed by "-" and a further part.
    EXPECT_EQ(root.rfind(planted + "-", 0), 0u) << c.label << ": " << root;
    EXPECT_EQ(mode_of(root), fs::perms::owner_all) << c.label;
    EXPECT_NE(log.text().find(c.why + ": not used; caching in " + root + " for this run"), std::string::npos)
        << c.label << ": " << log.text();
    EXPECT_EQ(u::get_cache_dir(), root) << c.label;  // the same replacement for the whole run
  }
}

TEST(StoredCache, RoundTripAndEveryBadFileIsAbsent) {
  TempDir dir("utility-test");
  // Kind and version together describe the layout of an entry. Raising the version after a change
  // of layout makes the old files count as absent instead of being misread.
  const u::CacheFormat fmt{"test-kind", 3};
  std::string path = dir / "entry.cache";
  pellam::support::BinWriter w;
  // The payload carries a number and then a string, and the reader below has to fetch them in that
  // same order.
  w.u64(0x1234);
  w.str("payload");
  u::pickle_and_dump(path, w.data(), fmt, "key");
  auto back = u::load_from_pickle(path, fmt, "key");
  ASSERT_TRUE(back.has_value());
  pellam::support::BinReader r(*back);
  EXPECT_EQ(r.u64(), 0x1234u);
  EXPECT_EQ(r.str(), "payload");

  // Another format version, kind or key: absent.
  EXPECT_FALSE(u::load_from_pickle(path, {"test-kind", 4}, "key"));
  EXPECT_FALSE(u::load_from_pickle(path, {"other-kind", 3}, "key"));
  EXPECT_FALSE(u::load_from_pickle(path, fmt, "other-key"));
  // Missing, empty, truncated and corrupted files: absent, never an error.
  EXPECT_FALSE(u::load_from_pickle(dir / "missing", fmt, "key"));
  EXPECT_FALSE(u::load_from_pickle(dir.file("empty", ""), fmt, "key"));
  std::string whole = read_prefix(path, 1 << 20);
  EXPECT_FALSE(u::load_from_pickle(dir.file("truncated", whole.substr(0, whole.size() / 2)), fmt, "key"));
  std::string flipped = whole;
  // Flips a single bit and keeps the file's length, so a check of the size alone would still
  // accept it.
  flipped[flipped.size() / 2] ^= 0x40;
  EXPECT_FALSE(u::load_from_pickle(dir.file("flipped", flipped), fmt, "key"));
  EXPECT_FALSE(u::load_from_pickle(dir.file("garbage", "not a cache file at all"), fmt, "key"));
  EXPECT_FALSE(u::load_from_pickle(dir.path, fmt, "key"));  // a directory

  // Writing is stricter than reading: a file that cannot be read counts as absent, but one that
  // cannot be written raises an error.
  EXPECT_THROW(u::pickle_and_dump("/nonexistent-dir/x.cache", "data", fmt), pellam::support::IoError);
}

TEST(ElfInfo, TableOfFiles) {
  TempDir dir("utility-test");
  std::string elf = pellam::test::fixture("aarch64/app.elf");
  std::string whole = read_prefix(elf, 1 << 20);
  struct Case {
    std::string name;
    std::string path;
    bool is_elf;
    bool stripped;
  };
  // A relocatable object counts as an ELF with symbols. The magic number alone or the first 40
  // bytes of a 64-byte header do not count as an ELF. The magic literal is split because "E" is a
  // hexadecimal digit and would otherwise become part of the \x7f escape.
  std::vector<Case> cases = {
      {"aarch64 with symbols", elf, true, false},
      {"aarch64 stripped", pellam::test::fixture("aarch64/app.stripped"), true, true},
      {"cortex-m", pellam::test::fixture("cortexm/app.elf"), true, false},
      {"relocatable", pellam::test::fixture("cortexm/main.o"), true, false},
      {"empty file", dir.file("empty", ""), false, false},
      {"magic only",
       dir.file("magic",
                "\x7f"
                "ELF"),
       false, false},
      {"header cut", dir.file("header_cut", whole.substr(0, 40)), false, false},
      {"text", dir.file("text.txt", "hello world\n"), false, false},
      {"directory", dir.path, false, false},
      {"missing", dir / "missing.elf", false, false},
  };
  for (const auto& c : cases) {
    auto [is_elf, stripped] = u::get_elf_info(c.path);
    EXPECT_EQ(is_elf, c.is_elf) << c.name;
    // The second value says something only when the first is true; for files that are not ELF it
    // is expected to be false, not true for want of symbols.
    EXPECT_EQ(stripped, c.stripped) << c.name;
    EXPECT_EQ(u::is_elf_file(c.path), c.is_elf) << c.name;
  }
  EXPECT_TRUE(u::is_elf_data(whole));
  EXPECT_FALSE(u::is_elf_data(""));
  EXPECT_FALSE(u::is_elf_data(whole.substr(0, 40)));
  // This text starts with the right magic and is longer than a header, so it has to be refused for
  // what the remaining fields contain.
  EXPECT_FALSE(
      u::is_elf_data("\x7f"
                     "ELF junk junk junk junk junk junk junk junk junk junk junk junk junk junk"));
}

TEST(ElfInfo, S3PathsGoThroughTheRemoteReader) {
  // Without a reader the two helpers differ: the ELF query answers "not an ELF", while reading
  // lines throws because it has no harmless answer to give.
  u::set_remote_file_reader(nullptr);
  EXPECT_EQ(u::get_elf_info("s3://bucket/app.elf"), std::make_pair(false, false));
  EXPECT_THROW(u::get_file_lines("s3://bucket/lines.txt"), pellam::support::IoError);
  std::string image = read_prefix(pellam::test::fixture("aarch64/app.stripped"), 1 << 20);
  // The lambda refers to the local image, so the reader has to be reset at the end of the test,
  // before that string is destroyed.
  u::set_remote_file_reader([&](const std::string& uri) -> std::string {
    if (uri == "s3://bucket/app.elf") return image;
    throw std::runtime_error("NoSuchKey");
  });
  EXPECT_EQ(u::get_elf_info("s3://bucket/app.elf"), std::make_pair(true, true));
  // The exception thrown by the reader must not escape as it is: the query turns it into a plain
  // no and the line reader into an IoError.
  EXPECT_EQ(u::get_elf_info("s3://bucket/missing.elf"), std::make_pair(false, false));
  EXPECT_THROW(u::get_file_lines("s3://bucket/missing.txt"), pellam::support::IoError);
  u::set_remote_file_reader(nullptr);
}

TEST(ElfFacts, PicAndRust) {
  EXPECT_TRUE(u::is_pic(*ElfReader::open(pellam::test::fixture("aarch64/app.elf"))));
  EXPECT_TRUE(u::is_pic(*ElfReader::open(pellam::test::fixture("x86_64/app.elf"))));
  EXPECT_FALSE(u::is_pic(*ElfReader::open(pellam::test::fixture("cortexm/app.elf"))));
  // The relocatable object, which has no final address yet, is not counted as position
  // independent, just like the linked firmware image.
  EXPECT_FALSE(u::is_pic(*ElfReader::open(pellam::test::fixture("cortexm/main.o"))));
  EXPECT_FALSE(u::is_rust_elf(*ElfReader::open(pellam::test::fixture("aarch64/app.elf"))));
  EXPECT_FALSE(u::is_rust_elf(*ElfReader::open(pellam::test::fixture("cortexm/main.o"))));
}

// Only the DWARF says Rust; threads sharing one reader each open the DWARF on their own.
TEST(ElfFacts, RustFromTheLanguageOfACompileUnit) {
  auto elf = ElfReader::open(pellam::test::built_fixture("dwarf_rust_unit.elf"));
  EXPECT_TRUE(u::is_rust_elf(*elf));
  std::vector<std::thread> threads;
  std::atomic<int> rust{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // Four threads with 20 queries each give 80 only if every single answer is yes. The counter
      // is atomic, and it is read after all threads have been joined, which also keeps the shared
      // reader alive long enough.
      for (int k = 0; k < 20; ++k) rust += u::is_rust_elf(*elf) ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(rust.load(), 80);
}

TEST(ArchAndMode, TableOfElfsAndNames) {
  // On success both values are set and error is empty; on refusal both are absent and error holds
  // the whole message.
  struct Case {
    std::string file;
    std::string provided;
    std::optional<int> arch;
    std::optional<int> mode;
    std::string error;
  };
  const int thumb_m = CS_MODE_LITTLE_ENDIAN | CS_MODE_THUMB | CS_MODE_MCLASS;
  // A provided name is compared without regard to case, so "AArch64" passes. "tricore" is a known
  // name that contradicts the file, while "arm" is refused as a name even for an ARM file; the two
  // give different messages.
  std::vector<Case> cases = {
      {pellam::test::fixture("aarch64/app.elf"), "", CS_ARCH_ARM64, CS_MODE_ARM, ""},
      {pellam::test::fixture("aarch64/app.elf"), "AArch64", CS_ARCH_ARM64, CS_MODE_ARM, ""},
      {pellam::test::fixture("cortexm/app.elf"), "", CS_ARCH_ARM, thumb_m, ""},
      {pellam::test::fixture("cortexm/main.o"), "armcortexm", CS_ARCH_ARM, thumb_m, ""},
      {pellam::test::fixture("x86_64/app.elf"), "", CS_ARCH_X86, CS_MODE_64, ""},
      {pellam::test::built_fixture("tricore_app.elf"), "", CS_ARCH_TRICORE, CS_MODE_TRICORE_162, ""},
      {pellam::test::fixture("aarch64/app.elf"), "tricore", std::nullopt, std::nullopt,
       "architecture mismatch. elf architecture: aarch64. provided architecture: tricore."},
      {pellam::test::fixture("cortexm/app.elf"), "arm", std::nullopt, std::nullopt,
       "unsupported provided elf architecture arm"},
      {pellam::test::built_fixture("core_aarch64_be.elf"), "", std::nullopt, std::nullopt,
       "unsupported big-endian elf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " / " + c.provided);
    auto r = u::get_arch_and_mode(*ElfReader::open(c.file), c.provided);
    EXPECT_EQ(r.cs_arch, c.arch);
    EXPECT_EQ(r.cs_mode, c.mode);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(TricoreMode, WholeFlagsValueMustMatch) {
  EXPECT_EQ(u::tricore_mode_for_flags(0x80000000u), CS_MODE_TRICORE_110);
  EXPECT_EQ(u::tricore_mode_for_flags(0x40000000u), CS_MODE_TRICORE_120);
  EXPECT_EQ(u::tricore_mode_for_flags(0x20000000u), CS_MODE_TRICORE_130);
  EXPECT_EQ(u::tricore_mode_for_flags(0x00800000u), CS_MODE_TRICORE_131);
  EXPECT_EQ(u::tricore_mode_for_flags(0x00400000u), CS_MODE_TRICORE_160);
  EXPECT_EQ(u::tricore_mode_for_flags(0x00200000u), CS_MODE_TRICORE_161);
  EXPECT_EQ(u::tricore_mode_for_flags(0x00100000u), CS_MODE_TRICORE_162);
  // Testing single bits would let some of these through: 0x80000001 contains the value for 1.1.0
  // plus a stray bit, and 0x00300000 is the sum of those for 1.6.1 and 1.6.2. The others match no
  // listed value.
  for (uint32_t bad : {0x80000001u, 0x00300000u, 0x01000000u, 0x02000000u, 0x03000000u, 0u})
    EXPECT_FALSE(u::tricore_mode_for_flags(bad)) << std::hex << bad;
}

TEST(DynsymVersions, UndefinedReferencesUnderZero) {
  auto table = u::get_dynsym_with_versions(*ElfReader::open(pellam::test::fixture("x86_64/app.elf")));
  // Stops here if the key is missing, since at(0) on the next line would throw instead of giving a
  // clear failure.
  ASSERT_TRUE(table.count(0));
  const auto& zero = table.at(0);
  // Undefined symbols are gathered under key 0 as name@version, and the comparison fixes their
  // order too. The firmware image below yields an empty map rather than an error.
  EXPECT_EQ(zero, (std::vector<std::string>{"__libc_start_main@GLIBC_2.34", "printf@GLIBC_2.2.5",
                                            "__cxa_finalize@GLIBC_2.2.5"}));
  EXPECT_TRUE(u::get_dynsym_with_versions(*ElfReader::open(pellam::test::fixture("cortexm/app.elf"))).empty());
}

TEST(SimpleName, TableOfNames) {
  struct Case {
    std::string in;
    bool rust;
    std::string name, ns, short_name;
  };
  // A "::" inside angle brackets does not separate a namespace, and parameter lists and a trailing
  // const are dropped. The first "()" of operator() and the parentheses of an anonymous namespace
  // belong to the name, and the "<" of an operator opens no template. The last part, h plus 16
  // hexadecimal digits, is removed only when the Rust flag is set; otherwise it becomes the short
  // name.
  std::vector<Case> cases = {
      {"main", false, "main", "", "main"},
      {"ns::Cls::fn(int, char const*) const", false, "ns::Cls::fn", "ns::Cls", "fn"},
      {"ns::Tmpl<a::b, c::d>::run", false, "ns::Tmpl<a::b, c::d>::run", "ns::Tmpl<a::b, c::d>", "run"},
      {"(anonymous namespace)::helper()", false, "(anonymous namespace)::helper", "(anonymous namespace)", "helper"},
      {"ns::Cls::operator()()", false, "ns::Cls::operator()", "ns::Cls", "operator()"},
      {"ns::operator<<(std::ostream&, X const&)", false, "ns::operator<<", "ns", "operator<<"},
      {"ns::Cls::operator<", false, "ns::Cls::operator<", "ns::Cls", "operator<"},
      {"core::fmt::write::h0123456789abcdef", true, "core::fmt::write", "core::fmt", "write"},
      {"core::fmt::write::h0123456789abcdef", false, "core::fmt::write::h0123456789abcdef", "core::fmt::write",
       "h0123456789abcdef"},
      {"<T as core::fmt::Debug>::fmt", true, "<T as core::fmt::Debug>::fmt", "<T as core::fmt::Debug>", "fmt"},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = u::extract_symbol_simple_name(c.in, c.rust);
    EXPECT_EQ(r.name, c.name) << c.in;
    EXPECT_EQ(r.ns, c.ns) << c.in;
    EXPECT_EQ(r.short_name, c.short_name) << c.in;
  }
}

TEST(SmallHelpers, AddressesPathsAndFlags) {
  // Only bit 0 is cleared, so 0x8000039 becomes 0x8000038 and an even address stays as it is. The
  // all-ones value shows that the upper 32 bits are kept.
  EXPECT_EQ(u::normalize_addr(0x8000039), 0x8000038u);
  EXPECT_EQ(u::normalize_addr(0x8000038), 0x8000038u);
  EXPECT_EQ(u::normalize_addr(0xffffffffffffffffull), 0xfffffffffffffffeull);
  EXPECT_TRUE(u::is_absolute("/a/b"));
  EXPECT_FALSE(u::is_absolute("a/b"));
  EXPECT_FALSE(u::is_absolute(""));
  EXPECT_TRUE(u::use_gen_symbols(true, true));
  EXPECT_FALSE(u::use_gen_symbols(true, false));
  EXPECT_FALSE(u::use_gen_symbols(false, true));
  EXPECT_FALSE(u::use_gen_symbols(false, false));
  std::string id = u::git_commit_id("/anywhere");
  // A commit id is 40 hexadecimal digits; an empty string is accepted as well, so the test does
  // not depend on a repository being there.
  EXPECT_TRUE(id.empty() || id.size() == 40) << id;
}

TEST(FileLines, LineEndsAndLastLine) {
  TempDir dir("utility-test");
  // The carriage return of a CRLF line end is removed, and a last line without a line end still
  // counts. A blank line in the middle is kept, but a final line end does not add an empty line.
  EXPECT_EQ(u::get_file_lines(dir.file("a", "one\r\ntwo\nthree")), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(u::get_file_lines(dir.file("b", "one\n\nthree\n")), (std::vector<std::string>{"one", "", "three"}));
  EXPECT_TRUE(u::get_file_lines(dir.file("c", "")).empty());
  EXPECT_THROW(u::get_file_lines(dir / "missing"), pellam::support::IoError);
  u::set_remote_file_reader([](const std::string& uri) { return "remote\n" + uri + "\n"; });
  EXPECT_EQ(u::get_file_lines("s3://b/k"), (std::vector<std::string>{"remote", "s3://b/k"}));
  u::set_remote_file_reader(nullptr);
}
