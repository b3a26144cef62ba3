// Location parsing and formatting, path text operations, local file-system operations and
// the sync retry loop (no S3 server needed).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/test_util.h"
#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/drisket/s3_client.h"

namespace fs = std::filesystem;
using namespace pellam::drisket;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// Checks the parts of the library that give an answer without an S3 server: turning text into
// locations and back, path arithmetic, local file operations, and the sync loop. Text rules are
// mostly tested as tables of input and expected output. The sync tests come in two kinds: some
// pass hooks that stand in for the process run and the wait, and the SyncToolTest fixture runs
// small shell scripts as the AWS CLI. Environment variables are shared by the whole process, so
// tests set or unset the ones their result depends on before calling in.
struct TempDir : pellam::test::TempDir {
  TempDir() : pellam::test::TempDir("drisket-test") {}
};
using pellam::test::CapturedLog;
using pellam::test::read_file;
using pellam::test::write_file;

}  // namespace

// An empty optional means that to_file finds no location at all, which differs from a location
// with an empty path: "" gives nullopt, but three spaces give LocalFile{""}.
struct ParseCase {
  std::string uri;
  std::optional<File> expected;
};

TEST(ToFile, ParsesEveryForm) {
  std::vector<ParseCase> cases = {
      {"", std::nullopt},
      {"   ", LocalFile{""}},
      {"  S3://Store/Dir/A.txt  ", S3File{"Store", "Dir/A.txt"}},
      {"s3://bucket", S3File{"bucket", ""}},
      {"s3://bucket/", S3File{"bucket", ""}},
      {"s3://", S3File{"", ""}},
      {"s3://bucket/a//b\\c/", S3File{"bucket", "a//b\\c/"}},
      {"file:///C:/Data/My%20File.elf", LocalFile{"C:/Data/My File.elf"}},
      // three slashes name an absolute path; a drive letter stays as it is
      {"file:///home/user/x", LocalFile{"/home/user/x"}},
      {"file:///C:/x", LocalFile{"C:/x"}},
      {"FILE://share/x%5Cy", LocalFile{"share/x/y"}},
      {"C:\\work\\a.elf", LocalFile{"C:/work/a.elf"}},
      {"dir/a%20b", LocalFile{"dir/a%20b"}},
      {"file:///tmp/a+b%zz", LocalFile{"/tmp/a+b%zz"}},
      {"file:///tmp/%C3%A9%FF", LocalFile{"/tmp/\xC3\xA9\xEF\xBF\xBD"}},
  };
  // The streamed text names the failing row, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(to_file(c.uri), c.expected) << c.uri;
}

TEST(ToUri, FormatsRecordsAndKeepsTexts) {
  // The colon is escaped too, but "/" is kept. A path with no leading "/" gets only the two
  // slashes of the scheme, so the drive letter stands where a host would.
  EXPECT_EQ(to_uri(LocalFile{"C:/a b"}), "file://C%3A/a%20b");
  // Parsing must undo the formatting: %3A and %20 turn back into ":" and a space, and the drive
  // letter gets no "/" in front.
  EXPECT_EQ(to_file(*to_uri(LocalFile{"C:/a b"})), File(LocalFile{"C:/a b"}));
  EXPECT_EQ(to_file(*to_uri(LocalFile{"/abs/x y.txt"})), File(LocalFile{"/abs/x y.txt"}));
  // An empty key still gets the "/" after the bucket.
  EXPECT_EQ(to_uri(S3File{"Store", ""}), "s3://Store/");
  EXPECT_EQ(to_uri(S3File{"b", "d/"}), "s3://b/d/");
  // A Uri is already text and is handed back untouched, with its blanks and scheme; only the
  // record types are formatted.
  EXPECT_EQ(to_uri(Uri(" file:///x ")), " file:///x ");
  EXPECT_EQ(to_uri(std::monostate{}), std::nullopt);
  EXPECT_EQ(to_file(*to_uri(S3File{"b", "k/x.bin"})), File(S3File{"b", "k/x.bin"}));
}

TEST(Records, TextForm) {
  EXPECT_EQ(repr(LocalFile{"/data/Bins"}), "LocalFile(path='/data/Bins')");
  EXPECT_EQ(repr(S3File{"b", "k"}), "S3File(bucket='b', key='k')");
}

TEST(PathText, IsS3AndSep) {
  // Blanks in front and the case of the scheme do not matter, but both slashes are required.
  EXPECT_TRUE(Path::is_s3("  S3://x"));
  EXPECT_FALSE(Path::is_s3(""));
  EXPECT_FALSE(Path::is_s3("s3:/x"));
  EXPECT_EQ(Path::sep(LocalFile{"a/b"}), "/");
  EXPECT_EQ(Path::sep(Uri("s3://b/x")), "/");
}

TEST(PathText, Dirname) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"s3://b/a/x.txt", "s3://b/a/"},
      {"s3://b/x.txt", "s3://b/"},
      {"s3://b", "s3://b/"},
      {"s3://b/a/b/", "s3://b/a/b"},
      {"C:\\a\\b.txt", "C:/a"},
      {"", ""},
      {"/x/y/", "/x/y"},
      {"name", ""},
      {"/a", "/"},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(Path::dirname(in), out) << in;
  // A record gives the same result as its URI text would.
  EXPECT_EQ(Path::dirname(S3File{"b", "a/b/c"}), "s3://b/a/b/");
}

TEST(PathText, Join) {
  EXPECT_EQ(Path::join(Uri("s3://b/dir/"), {"x", "y"}), "s3://b/dir/x/y");
  // S3 parts are appended as text, with one "/" added only where the base lacks it. The part's own
  // leading "/" is kept, since "dir//x" is a valid key that differs from "dir/x".
  EXPECT_EQ(Path::join(Uri("s3://b/dir"), {"/x"}), "s3://b/dir//x");
  EXPECT_EQ(Path::join(S3File{"b", ""}, {}), "s3://b/");
  EXPECT_EQ(Path::join(Uri("s3://b/p"), {".cache/"}), "s3://b/p/.cache/");
  // An S3 location cannot lie under a local directory, so there is no result.
  EXPECT_EQ(Path::join(Uri("/a"), {"s3://c/d"}), std::nullopt);
  // The base text is not normalised: its backslash and blank stay, and only the separator is
  // added.
  EXPECT_EQ(Path::join(Uri("C:\\x y"), {"z"}), "C:\\x y/z");
  // A local part that starts with "/" discards what came before it, so "/a" and "b" are lost and
  // "d" is added to "/c".
  EXPECT_EQ(Path::join(LocalFile{"/a"}, {"b", "/c", "d"}), "/c/d");
  // An empty last part leaves a closing "/".
  EXPECT_EQ(Path::join(Uri("/a/"), {"b", ""}), "/a/b/");
  // With no base the parts are joined from the root, not from the current directory.
  EXPECT_EQ(Path::join(std::monostate{}, {"x", "y"}), "/x/y");
}

TEST(PathText, ExpanduserAbspathIsabs) {
  // "~" expands from HOME, so a fixed value makes the result the same for every user.
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(Path::expanduser(Uri("~/x")), "/home/tester/x");
  EXPECT_EQ(Path::expanduser(Uri(" s3://b/k ")), " s3://b/k ");
  EXPECT_EQ(Path::expanduser(S3File{"b", "k/"}), "s3://b/k/");
  EXPECT_EQ(Path::expanduser(Uri("file:///opt/x")), "/opt/x");
  EXPECT_EQ(Path::expanduser(Uri("")), "");
  // "." and the doubled slash vanish, ".." takes "b" with it, and the closing "/" is dropped,
  // which leaves "/a/c".
  EXPECT_EQ(Path::abspath(Uri("/a/./b//../c/")), "/a/c");
  EXPECT_EQ(Path::abspath(Uri(" s3://b/x/ ")), " s3://b/x/ ");
  EXPECT_EQ(Path::abspath(Uri("rel/x")), fs::current_path().string() + "/rel/x");
  // S3 locations count as absolute even with an empty key; the empty text does not.
  EXPECT_TRUE(Path::isabs(Uri("s3://b/x")));
  EXPECT_TRUE(Path::isabs(S3File{"b", ""}));
  EXPECT_TRUE(Path::isabs(Uri("/x")));
  EXPECT_FALSE(Path::isabs(Uri("x")));
  EXPECT_FALSE(Path::isabs(Uri("")));
}

TEST(PathText, S3TestsThatNeedNoRequest) {
  // No server is configured: these must answer from the text alone.
  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:1", 1);
  // A key that ends in "/" is never a file, and one that does not is never a directory, so neither
  // question needs the server. The extension search likewise gives up on a prefix without its "/".
  EXPECT_FALSE(Path::is_file(Uri("s3://bkt/a/")));
  EXPECT_FALSE(Path::is_file(S3File{"bkt", "a/"}));
  EXPECT_FALSE(Path::is_dir(S3File{"bkt", "a"}));
  EXPECT_FALSE(Path::contains_ext("s3://bkt/dir", ".yon"));
  unsetenv("AWS_ENDPOINT_URL");
}

TEST(LocalOps, ExistenceAndExtensionSearch) {
  TempDir t;
  fs::create_directories(t.path + "/a/b");
  fs::create_directories(t.path + "/.hidden");
  write_file(t.path + "/a/b/trace.yon", "x");
  write_file(t.path + "/.hidden/other.bin", "x");
  write_file(t.path + "/a/.secret.bin", "x");
  EXPECT_TRUE(Path::exists(t.path));
  EXPECT_TRUE(Path::exists(Uri("file://" + t.path + "/a/b/trace.yon")));
  EXPECT_TRUE(Path::is_file(LocalFile{t.path + "/a/b/trace.yon"}));
  EXPECT_FALSE(Path::is_file(t.path + "/a"));
  EXPECT_TRUE(Path::is_dir(t.path + "/a"));
  EXPECT_FALSE(Path::exists(t.path + "/missing"));
  // The search goes down through the sub-directories: the match is two levels below the root.
  EXPECT_TRUE(Path::contains_ext(t.path, ".yon"));
  // One .bin file lies in a hidden directory and the other is itself hidden, so this covers both
  // ways of being skipped.
  EXPECT_FALSE(Path::contains_ext(t.path, ".bin"));  // only under hidden names
  EXPECT_FALSE(Path::contains_ext(t.path + "/missing", ".yon"));
  // An extension has to start with a dot. The message ends with the text as given, so for "" it
  // ends right after the colon and blank.
  for (std::string bad : {"yon", ""}) {
    try {
      Path::contains_ext(t.path, bad);
      FAIL() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Incorrect extension provided: " + bad);
    }
  }
}

TEST(LocalOps, ListFiles) {
  TempDir t;
  fs::create_directories(t.path + "/d");
  write_file(t.path + "/f.txt", "x");
  // A link whose target does not exist is neither a file nor a directory, and no listing below may
  // show it.
  fs::create_symlink(t.path + "/nowhere", t.path + "/broken");
  // Rows carry resolved paths, so the expected ones must be built from the canonical directory;
  // the temporary directory could itself be reached through a link.
  std::string base = fs::canonical(t.path).string();
  // Directory rows end in "/" and file rows do not. The order is left open because the file system
  // does not promise one.
  EXPECT_THAT(Path::list_files(t.path + "/./"),
              UnorderedElementsAre(DirEntry{"d", base + "/d/", true}, DirEntry{"f.txt", base + "/f.txt", false}));
  // The first flag asks for directories and the second for files.
  EXPECT_THAT(Path::list_files(t.path, false, true), ElementsAre(DirEntry{"f.txt", base + "/f.txt", false}));
  EXPECT_THAT(Path::list_files(t.path, true, false), ElementsAre(DirEntry{"d", base + "/d/", true}));
  EXPECT_TRUE(Path::list_files(t.path, false, false).empty());
  // A file, a missing path and the empty text all give an empty list and no exception.
  EXPECT_TRUE(Path::list_files(t.path + "/f.txt").empty());
  EXPECT_TRUE(Path::list_files(t.path + "/missing").empty());
  EXPECT_TRUE(Path::list_files("").empty());
}

TEST(LocalOps, MakedirsRmRmtree) {
  TempDir t;
  std::string d = t.path + "/x/y/z";
  Path::makedirs(d);
  EXPECT_TRUE(fs::is_directory(d));
  Path::makedirs(LocalFile{d});  // exist_ok by default
  EXPECT_THROW(Path::makedirs(d, false), fs::filesystem_error);
  write_file(d + "/f", "1");
  EXPECT_TRUE(Path::rm(d + "/f"));
  // Removing a local file twice is an error, as is removing a missing tree below.
  EXPECT_THROW(Path::rm(d + "/f"), fs::filesystem_error);
  EXPECT_THROW(Path::rmtree(t.path + "/missing"), fs::filesystem_error);
  EXPECT_TRUE(Path::rmtree(t.path + "/x"));
  EXPECT_FALSE(fs::exists(t.path + "/x"));
  EXPECT_FALSE(Path::rm(Uri("")));  // no location: nothing happens
}

TEST(LocalOps, CopyBetweenLocalPaths) {
  TempDir t;
  // The explicit length keeps the NUL byte; without it the string would end after "a". The copy
  // must not treat content as text.
  write_file(t.path + "/src.bin", std::string("a\0b", 3));
  // The old content is longer than the new, so a copy that failed to truncate would leave a tail
  // behind.
  write_file(t.path + "/dst.bin", "old content that is longer");
  CapturedLog log;
  copy_file(Uri(t.path + "/src.bin"), LocalFile{t.path + "/dst.bin"}, log.logger);
  EXPECT_EQ(read_file(t.path + "/dst.bin"), std::string("a\0b", 3));
  // Each end is logged in the form the caller passed: a Uri as its text, a record in its repr
  // form.
  EXPECT_THAT(log.lines(),
              ElementsAre("info|Copy. From: " + t.path + "/src.bin. To: LocalFile(path='" + t.path + "/dst.bin')"));
  EXPECT_THROW(copy_file(Uri(t.path + "/none"), Uri(t.path + "/x")), fs::filesystem_error);
}

TEST(LocalOps, CopyRefusesWhatItCannotHandle) {
  EXPECT_THROW(copy_file(Uri(""), Uri("/tmp/x")), std::invalid_argument);
  EXPECT_THROW(copy_file(Uri("/tmp/x"), std::monostate{}), std::invalid_argument);
}

TEST(Sync, RefusesNonS3Uri) {
  int runs = 0;
  // The first hook runs the command and the second waits the given number of seconds. Here they
  // only prove that the scheme is checked before anything is started.
  detail::SyncHooks hooks{[&](const std::vector<std::string>&) {
                            ++runs;
                            return pellam::support::ProcessResult{};
                          },
                          [](int) {}};
  try {
    detail::sync_s3_to_local("/local/dir", "/tmp/x", 10, nullptr, hooks);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid S3 URI. Must start with 's3://'");
  }
  EXPECT_EQ(runs, 0);
  EXPECT_THROW(sync_s3_to_local("x", "/tmp/x"), std::invalid_argument);
}

struct SyncCase {
  // Counts all attempts, the first included: 10 gives ten runs with nine waits between them, and 1
  // gives one run and no wait.
  int max_retries;
  int succeed_on;  // 0: never
  // True after a run that succeeded, false when every attempt failed, and empty when no attempt
  // was allowed.
  std::optional<bool> result;
  // Seconds, doubling from 2. There is no wait after the last attempt, so ten failures end at 512,
  // which is 2 to the 9th.
  std::vector<int> waits;
  int failure_warnings;
};

TEST(Sync, RetryScheduleAndResult) {
  std::vector<SyncCase> cases = {
      {10, 0, false, {2, 4, 8, 16, 32, 64, 128, 256, 512}, 10},
      {10, 3, true, {2, 4}, 2},
      {1, 0, false, {}, 1},
      {0, 0, std::nullopt, {}, 0},
  };
  for (const auto& c : cases) {
    int attempt = 0;
    std::vector<int> waits;
    std::vector<std::vector<std::string>> commands;
    detail::SyncHooks hooks{[&](const std::vector<std::string>& argv) {
                              commands.push_back(argv);
                              pellam::support::ProcessResult r;
                              // Must be set, because a run that never started is not retried but
                              // raises an exception.
                              r.started = true;
                              // The counter goes up before the comparison, so attempts count from
                              // 1 and a succeed_on of 0 never matches.
                              r.exit_code = (++attempt == c.succeed_on) ? 0 : 1;
                              r.err = "boom";
                              return r;
                            },
                            [&](int s) { waits.push_back(s); }};
    CapturedLog log;
    auto r = detail::sync_s3_to_local(" S3://b/p/", "/tmp/out", c.max_retries, log.logger, hooks);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(waits, c.waits);
    int failures = 0, retries = 0;
    for (auto& l : log.lines()) {
      // rfind with position 0 tests only the start of the line.
      if (l.rfind("warning|Sync failed on attempt ", 0) == 0) ++failures;
      if (l.rfind("warning|Retrying in ", 0) == 0) ++retries;
    }
    EXPECT_EQ(failures, c.failure_warnings);
    EXPECT_EQ(retries, static_cast<int>(c.waits.size()));
    // With no attempts allowed the list is empty, and indexing it would be undefined.
    if (!commands.empty()) {
      EXPECT_EQ(commands[0][0], "aws");
      EXPECT_EQ(commands[0][3], " S3://b/p/");  // passed on unchanged
      EXPECT_EQ(commands[0][4], "/tmp/out");
    }
    if (c.max_retries == 10 && c.succeed_on == 3) {
      // There are two blanks after "Syncing" because the source is logged with its own leading
      // blank.
      EXPECT_THAT(log.lines()[0], "debug|Attempt 1: Syncing  S3://b/p/ to /tmp/out.");
      EXPECT_THAT(log.lines()[1], "warning|Sync failed on attempt 1: boom");
      EXPECT_THAT(log.lines()[2], "warning|Retrying in 2 seconds.");
    }
  }
}

TEST(Sync, ProgramThatCannotStartIsNotRetried) {
  int runs = 0;
  detail::SyncHooks hooks{[&](const std::vector<std::string>&) {
                            ++runs;
                            pellam::support::ProcessResult r;
                            r.started = false;
                            r.err = "not found";
                            return r;
                          },
                          [](int) {}};
  // Ten attempts are allowed, yet the first run that cannot start ends the call with a hint on
  // what to install.
  EXPECT_THAT([&] { detail::sync_s3_to_local("s3://b/p/", "/tmp/x", 10, nullptr, hooks); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr("Debian package: awscli")));
  EXPECT_EQ(runs, 1);
}

TEST(Sync, EndpointOverridePassedToTheTool) {
  unsetenv("PELLAM_AWS_CLI");
  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9999", 1);
  EXPECT_THAT(detail::sync_command("s3://b/p/", "/tmp/x"),
              ElementsAre("aws", "s3", "sync", "s3://b/p/", "/tmp/x", "--endpoint-url", "http://127.0.0.1:9999"));
  unsetenv("AWS_ENDPOINT_URL");
  // Points at no file, so an endpoint in the user's own profile cannot add the option.
  setenv("AWS_CONFIG_FILE", "/nonexistent", 1);
  EXPECT_THAT(detail::sync_command("s3://b/p/", "/tmp/x"), ElementsAre("aws", "s3", "sync", "s3://b/p/", "/tmp/x"));
}

// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=true drops the endpoints of the environment and of the
// profile, as the AWS CLI v2 does: requests and the sync both go to AWS itself then.
TEST(Sync, IgnoringConfiguredEndpoints) {
  TempDir t;
  write_file(t.path + "/config", "[default]\nendpoint_url = http://127.0.0.1:9998\n");
  setenv("AWS_CONFIG_FILE", (t.path + "/config").c_str(), 1);
  // Any of these could name another tool, endpoint or profile and hide the effect under test.
  for (const char* name : {"PELLAM_AWS_CLI", "AWS_ENDPOINT_URL_S3", "AWS_PROFILE", "AWS_DEFAULT_PROFILE"})
    unsetenv(name);
  struct Case {
    const char* env_endpoint;
    const char* ignore;
    std::string expected;
  };
  // The ports tell the sources apart: 9999 is the environment and 9998 the profile. The switch is
  // read in either case and drops both, "false" changes nothing, and with neither variable set the
  // profile's endpoint is used.
  for (const Case& c : std::vector<Case>{{"http://127.0.0.1:9999", "true", ""},
                                         {nullptr, "TRUE", ""},
                                         {"http://127.0.0.1:9999", "false", "http://127.0.0.1:9999"},
                                         {nullptr, nullptr, "http://127.0.0.1:9998"}}) {
    if (c.env_endpoint) setenv("AWS_ENDPOINT_URL", c.env_endpoint, 1);
    if (c.ignore) setenv("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", c.ignore, 1);
    EXPECT_EQ(S3Config::location_from_environment().endpoint, c.expected) << (c.ignore ? c.ignore : "unset");
    std::vector<std::string> argv = detail::sync_command("s3://b/p/", "/tmp/x");
    // The command must agree with the configuration: the option is there exactly when an endpoint
    // is expected.
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--endpoint-url") != argv.end(), !c.expected.empty());
    // Both are cleared after each row, since a null in the next row means unset.
    unsetenv("AWS_ENDPOINT_URL");
    unsetenv("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
  }
  // The profile's own switch counts too.
  write_file(t.path + "/config",
             "[default]\nendpoint_url = http://127.0.0.1:9998\nignore_configured_endpoint_urls = true\n");
  EXPECT_EQ(S3Config::location_from_environment().endpoint, "");
  unsetenv("AWS_CONFIG_FILE");
}

// PATH, PELLAM_AWS_CLI and the S3 endpoint for one test, restored afterwards.
class SyncToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null for an unset variable, so only those that were set are saved.
    for (const char* name : {"PATH", "PELLAM_AWS_CLI", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3"})
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    unsetenv("PELLAM_AWS_CLI");
    unsetenv("AWS_ENDPOINT_URL_S3");
    // Nothing listens there: the key check before the sync fails fast and is passed over.
    setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);
  }
  void TearDown() override {
    // All four are removed first, so one that was unset before the test ends unset again; the
    // saved ones are then put back.
    for (const char* name : {"PATH", "PELLAM_AWS_CLI", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3"}) unsetenv(name);
    for (auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  // An "aws" that records its arguments and succeeds.
  static void fake_cli(const std::string& dir, const std::string& name) {
    write_file(dir + "/" + name, "#!/bin/sh\necho \"$@\" > \"${0%/*}/args\"\n");
    fs::permissions(dir + "/" + name, fs::perms::owner_all);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(SyncToolTest, TheToolIsFoundOnThePath) {
  TempDir t;
  fake_cli(t.path, "aws");
  // The temporary directory is the whole PATH, so an installed CLI cannot be picked up instead.
  // The script still works because it needs only /bin/sh and the built-in echo.
  setenv("PATH", t.path.c_str(), 1);
  EXPECT_EQ(sync_s3_to_local("s3://b/p/", "/tmp/x", 1), true);
  EXPECT_THAT(read_file(t.path + "/args"), ::testing::StartsWith("s3 sync s3://b/p/ /tmp/x --endpoint-url"));
}

TEST_F(SyncToolTest, AVariableNamesAnotherTool) {
  TempDir t;
  fake_cli(t.path, "aws-v2");
  setenv("PELLAM_AWS_CLI", (t.path + "/aws-v2").c_str(), 1);
  EXPECT_EQ(detail::sync_command("s3://b/p/", "/tmp/x")[0], t.path + "/aws-v2");
  EXPECT_EQ(sync_s3_to_local("s3://b/p/", "/tmp/x", 1), true);
  EXPECT_TRUE(fs::exists(t.path + "/args"));
}

TEST_F(SyncToolTest, AMissingToolIsAnErrorNamingIt) {
  TempDir t;
  setenv("PATH", t.path.c_str(), 1);  // no aws there
  // The empty entry leaves the variable unset, so the error must name the default "aws"; the
  // second must name the configured path.
  for (std::string cli : {"", "/nonexistent/aws2"}) {
    if (!cli.empty()) setenv("PELLAM_AWS_CLI", cli.c_str(), 1);
    try {
      sync_s3_to_local("s3://b/p/", t.path + "/out", 3);
      ADD_FAILURE() << cli;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("'" + (cli.empty() ? std::string("aws") : cli) + "' was not found"));
      EXPECT_THAT(e.what(), ::testing::HasSubstr("Debian package: awscli"));
    }
  }
  // The failure comes before the target directory is created.
  EXPECT_FALSE(fs::exists(t.path + "/out"));
}

TEST(Sync, KeysThatWouldLeaveTheDirectory) {
  EXPECT_TRUE(detail::escapes_directory("../x"));
  // One ".." only cancels "a"; the second climbs above the start. Backslashes separate parts too,
  // and a leading "/" would ignore the directory altogether.
  EXPECT_TRUE(detail::escapes_directory("a/../../x"));
  EXPECT_TRUE(detail::escapes_directory("a\\..\\x"));
  EXPECT_TRUE(detail::escapes_directory("/etc/passwd"));
  // Only a part that is exactly ".." climbs; "..b" is an ordinary name.
  EXPECT_FALSE(detail::escapes_directory("a/..b/x"));
  EXPECT_FALSE(detail::escapes_directory("a/b.bin"));
}

TEST(Validation, BucketNamesAndKeys) {
  // Only names that cannot form a request URL are refused; older buckets may carry names
  // that today's naming rules would refuse.
  for (std::string bad :
       std::vector<std::string>{"", "a b", "a/b", "x?y", "a#b", "\xc3\xa9t\xc3\xa9", std::string(256, 'a')}) {
    try {
      check_bucket_name(bad);
      FAIL() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("'" + bad + "'"));
    }
  }
  for (const std::string& good :
       std::vector<std::string>{"my-bucket.v2", "Store", "a_b", "ab", "-ab", "192.168.0.1", std::string(255, 'a')})
    EXPECT_NO_THROW(check_bucket_name(good)) << good;
  EXPECT_THROW(check_key("a/../b"), std::invalid_argument);
  EXPECT_THROW(check_key(".."), std::invalid_argument);
  // Dots inside a longer name are accepted; an exception here would fail the test without any
  // assertion.
  check_key("a/..b/c..");
}

TEST(SigV4, CanonicalQuery) {
  // Parameters are sorted by name, whatever order they are given in. In values "/" becomes %2F and
  // a blank becomes %20, not "+".
  EXPECT_EQ(S3Client::canonical_query({{"prefix", "a b/c"}, {"list-type", "2"}, {"delimiter", "/"}}),
            "delimiter=%2F&list-type=2&prefix=a%20b%2Fc");
  EXPECT_EQ(S3Client::canonical_query({{"uploadId", "x+y="}, {"partNumber", "2"}}), "partNumber=2&uploadId=x%2By%3D");
  // With true as second argument "/" stays, as a key in a URL path needs. The "ü" is escaped as
  // its two UTF-8 bytes, and "~" is left alone.
  EXPECT_EQ(S3Client::uri_encode("a b/ü~", true), "a%20b/%C3%BC~");
}
