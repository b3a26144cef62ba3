/*
 * Checks the path helpers row by row against fixed tables of inputs and expected strings, and
 * prints the input with each failed comparison so the row can be told. Join, dirname, basename,
 * splitext and normpath are tested on text alone; only the abspath test asks the system for the
 * working directory and builds its expected values from it.
 */
#include "pellam/service/vorrel/support/posixpath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pp = pellam::support::posixpath;

namespace {

// What Python's posixpath answers (checked against Python 3.11). The rows with an absolute
// part, a root parent or doubled slashes are where hand-written joins and dirnames went wrong.
TEST(PosixPath, JoinAsPython) {
  // An absolute part discards everything before it, so "/a" with "b", "/c", "d" gives "/c/d". An
  // empty last part still adds a slash: "a/b/".
  struct Case {
    std::string base;
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {"a", {"b"}, "a/b"},
      {"a/", {"b"}, "a/b"},
      {"", {"x"}, "x"},
      {"a", {"/b"}, "/b"},
      {"/a", {"b", "/c", "d"}, "/c/d"},
      {"a", {"b", ""}, "a/b/"},
      {"a", {}, "a"},
      {"/", {"x"}, "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(pp::join(c.base, c.parts), c.want) << c.base;
}

TEST(PosixPath, DirnameAndBasenameAsPython) {
  struct Case {
    // Slashes ending the directory part are dropped unless it is nothing but slashes: "a//b" gives
    // "a", while "//x" keeps "//".
    std::string path, dir, base;
  } cases[] = {
      {"/x", "/", "x"},    {"x", "", "x"},
      {"a/b", "a", "b"},   {"a//b", "a", "b"},
      {"//x", "//", "x"},  {"///x", "///", "x"},
      {"/", "/", ""},      {"", "", ""},
      {"a/b/", "a/b", ""}, {"s3://b/k/x.csv", "s3://b/k", "x.csv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pp::dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(pp::basename(c.path), c.base) << c.path;
  }
}

TEST(PosixPath, SplitextAsPython) {
  struct Case {
    // Dots that lead the last component start no extension: "a/..x.y" splits at its last dot only,
    // and "..." not at all.
    std::string path, root, ext;
  } cases[] = {
      {"dir/app.elf", "dir/app", ".elf"},
      {"dir/libx.so.1", "dir/libx.so", ".1"},
      {"dir/app", "dir/app", ""},
      {".bashrc", ".bashrc", ""},
      {"a/..x.y", "a/..x", ".y"},
      {"...", "...", ""},
      {"x.", "x", "."},
      {"a.b/c", "a.b/c", ""},
      {"/a/b.c/", "/a/b.c/", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pp::splitext(c.path).first, c.root) << c.path;
    EXPECT_EQ(pp::splitext(c.path).second, c.ext) << c.path;
  }
}

TEST(PosixPath, NormpathAsPython) {
  struct Case {
    // Exactly two leading slashes survive, three become one.
    std::string path, want;
  } cases[] = {
      {"", "."},           {"a/./b/../c", "a/c"}, {"/../a", "/a"}, {"../a/..", ".."},
      {"//a//b", "//a/b"}, {"///a", "/a"},        {"a/", "a"},     {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(pp::normpath(c.path), c.want) << c.path;
}

TEST(PosixPath, AbspathResolvesAgainstTheWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  EXPECT_EQ(pp::abspath(""), cwd);
  // Joined rather than concatenated, since a working directory of "/" would otherwise give "//b".
  EXPECT_EQ(pp::abspath("a/../b"), pp::join(cwd, {"b"}));
  EXPECT_EQ(pp::abspath("/x/./y/.."), "/x");
  EXPECT_TRUE(pp::isabs("/x"));
  EXPECT_FALSE(pp::isabs("x/"));
}

}  // namespace
