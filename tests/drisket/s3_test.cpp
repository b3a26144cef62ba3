// Operations against a real S3 server (s3rver) on the loopback interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "common/test_util.h"
#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/output_error.h"
#include "s3_server.h"

namespace fs = std::filesystem;
using namespace pellam::drisket;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Runs path operations, transfers, streams and sync against a live S3 server that each test suite
// starts once and stops at its end. Tests store objects through a client built from the
// environment, call the library, and then check its answer, its log lines or the keys left in the
// bucket. Objects outlive the test that wrote them, so tests work under their own prefixes or
// clean up. The environment is pointed back at the server before each test, since many tests
// change it. The credential tests at the end add scripts that play the AWS CLI.
struct TempDir : pellam::test::TempDir {
  TempDir() : pellam::test::TempDir("drisket-s3t") {}
};
using pellam::test::CapturedLog;
using pellam::test::read_file;

// The same seed gives the same bytes, so a failure can be repeated. Each step writes eight bytes,
// and the last one only what is left: for n = 10 the second copy takes 2.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// Returns full keys at every depth, because the empty delimiter asks for no grouping. The first
// request carries an empty token, and an empty token in the answer marks the last page, so the
// loop body has to run once before the test. Directory markers are included, which
// Path::list_files would hide.
std::vector<std::string> keys_under(const std::string& bucket, const std::string& prefix) {
  S3Client c = S3Client::from_environment();
  std::vector<std::string> keys;
  std::string token;
  do {
    ListPage p = c.list_objects_v2(bucket, prefix, "", token);
    for (auto& o : p.contents) keys.push_back(o.key);
    token = p.next_token;
  } while (!token.empty());
  return keys;
}

}  // namespace

class S3Test : public ::testing::Test {
 protected:
  // Googletest calls this once per suite. S3CredentialTest inherits it and so gets a server of its
  // own, with empty buckets; sharing the static pointer works because suites run one after the
  // other.
  static void SetUpTestSuite() { server_ = new pellam::testing::S3Server({"data", "other", "many"}); }
  // Deleting the object stops the process and removes its data directory.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Undoes what an earlier test did to the AWS variables. It does not touch the PELLAM_ variables,
  // so a test that sets those has to clear them itself.
  void SetUp() override { server_->apply_env(); }
  static void put(const std::string& bucket, const std::string& key, const std::string& body = "x") {
    // The client is built anew for each call, so it follows the credentials and endpoint the test
    // has set at that moment.
    S3Client::from_environment().put_object(bucket, key, body);
  }
  static pellam::testing::S3Server* server_;
};
pellam::testing::S3Server* S3Test::server_ = nullptr;

TEST_F(S3Test, KeysWithSpecialCharacters) {
  // Each of these characters has a meaning in a URL or a query. The key must come back unchanged
  // from both the object request and the listing, with the "%" not taken for an escape.
  put("data", "sig/a b+c=&d%.txt", "hello");
  EXPECT_EQ(S3Client::from_environment().head_object("data", "sig/a b+c=&d%.txt"), 5u);
  EXPECT_THAT(Path::list_files("s3://data/sig/"),
              ElementsAre(DirEntry{"a b+c=&d%.txt", "s3://data/sig/a b+c=&d%.txt", false}));
}

TEST_F(S3Test, CredentialsFromSharedFiles) {
  TempDir t;
  // The default profile holds a different key, so falling back to it would show in the access key
  // below. The credentials file heads a section with the bare name, the config file with "profile"
  // before it.
  std::ofstream(t.path + "/credentials") << "[default]\naws_access_key_id = nobody\naws_secret_access_key = x\n"
                                         << "[dev]\naws_access_key_id = S3RVER\naws_secret_access_key = S3RVER\n";
  std::ofstream(t.path + "/config") << "[profile dev]\nregion = eu-west-1\n";
  // Keys and region in the environment would be used before the files, so they have to go.
  unsetenv("AWS_ACCESS_KEY_ID");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  unsetenv("AWS_REGION");
  unsetenv("AWS_DEFAULT_REGION");
  setenv("AWS_SHARED_CREDENTIALS_FILE", (t.path + "/credentials").c_str(), 1);
  setenv("AWS_CONFIG_FILE", (t.path + "/config").c_str(), 1);
  setenv("AWS_PROFILE", "dev", 1);
  S3Config c = S3Config::from_environment();
  EXPECT_EQ(c.access_key, "S3RVER");
  EXPECT_EQ(c.region, "eu-west-1");
  put("data", "profile/x");
  EXPECT_TRUE(Path::exists(Uri("s3://data/profile/x")));
}

TEST_F(S3Test, AProfilesServicesSectionNamesTheEndpoint) {
  TempDir t;
  const std::string endpoint = server_->endpoint();
  // The profile's own endpoint_url points at port 9, where nothing is expected to listen. The
  // indented endpoint under "s3 =" in the named services section must win over it, or the put
  // below could not reach the server.
  std::ofstream(t.path + "/config") << "[profile dev]\nservices = loopback\nendpoint_url = http://127.0.0.1:9\n"
                                    << "[services loopback]\ns3 =\n  addressing_style = path\n  endpoint_url = "
                                    << endpoint << "\n";
  setenv("AWS_CONFIG_FILE", (t.path + "/config").c_str(), 1);
  setenv("AWS_PROFILE", "dev", 1);
  unsetenv("AWS_ENDPOINT_URL");
  EXPECT_EQ(S3Config::from_environment().endpoint, endpoint);
  put("data", "services/x");
  EXPECT_TRUE(Path::exists(Uri("s3://data/services/x")));
  // The environment still comes first.
  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:7", 1);
  // Only the configuration is read here; no request goes to this port.
  EXPECT_EQ(S3Config::from_environment().endpoint, "http://127.0.0.1:7");
}

TEST_F(S3Test, ListingPastOnePage) {
  // 1100 objects and 3 sub-directories: the listing is longer than one service page.
  S3Client c = S3Client::from_environment();
  // The padded names sort as "f...", before "sub1", "sub2" and "zz". With at most 1000 keys to a
  // page, the directories therefore come only after the first page, and code that stopped there
  // would miss them.
  for (int i = 0; i < 1100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "big/f%04d.bin", i);
    c.put_object("many", name, "");
  }
  for (std::string d : {"big/sub1/x", "big/sub2/y", "big/zz/last.yon"}) c.put_object("many", d, "z");
  c.put_object("many", "big/", "");  // the directory's own marker
  auto rows = Path::list_files("s3://many/big/");
  // 1100 files and 3 directories; the marker "big/" written above must not appear as a row. ASSERT
  // stops here, as the later counts would mean little.
  ASSERT_EQ(rows.size(), 1103u);
  size_t dirs = 0;
  // is_dir adds 1 for each directory row.
  for (auto& r : rows) dirs += r.is_dir;
  EXPECT_EQ(dirs, 3u);
  EXPECT_EQ(Path::list_files("s3://many/big/", false, true).size(), 1100u);
  auto only_dirs = Path::list_files("s3://many/big/", true, false);
  EXPECT_THAT(only_dirs,
              ElementsAre(DirEntry{"sub1", "s3://many/big/sub1/", true}, DirEntry{"sub2", "s3://many/big/sub2/", true},
                          DirEntry{"zz", "s3://many/big/zz/", true}));
  // The extension search pages past the first answer too.
  EXPECT_TRUE(Path::contains_ext("s3://many/big/", ".yon"));
  // With no match to stop at, the search has to read through to the last page.
  EXPECT_FALSE(Path::contains_ext("s3://many/big/", ".elf"));
  // A sub-directory that sorts after the first page of its parent still exists.
  EXPECT_TRUE(Path::is_dir(Uri("s3://many/big/zz/")));

  // rmtree deletes every key of a tree longer than one page, and nothing beside it.
  c.put_object("many", "big2/keep", "k");
  EXPECT_TRUE(Path::rmtree(Uri("s3://many/big")));
  EXPECT_TRUE(keys_under("many", "big/").empty());
  // The whole bucket is listed, so this also relies on no other test leaving objects in "many".
  EXPECT_THAT(keys_under("many", ""), ElementsAre("big2/keep"));
}

TEST_F(S3Test, ListFilesRows) {
  put("data", "p/");
  put("data", "p/x.bin");
  put("data", "p/q/y.bin");
  // The marker "p/" is hidden, and "q" appears as a directory although only a deeper key exists.
  EXPECT_THAT(Path::list_files("s3://data/p/"),
              ElementsAre(DirEntry{"q", "s3://data/p/q/", true}, DirEntry{"x.bin", "s3://data/p/x.bin", false}));
  EXPECT_TRUE(Path::list_files("s3://data/p").empty());  // no trailing "/": no directory
  EXPECT_TRUE(Path::list_files("s3://data/p/", false, false).empty());
  // A bucket that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(Path::list_files("s3://missing-bucket/p/").empty());
  auto root = Path::list_files("s3://other/");
  // Holds only while the other tests that write to this bucket clean up after themselves.
  EXPECT_TRUE(root.empty());
  put("other", "top/a");
  put("other", "file.txt");
  // Directories come before files: by name alone "file.txt" would be ahead of "top".
  EXPECT_THAT(Path::list_files("s3://other/"), ElementsAre(DirEntry{"top", "s3://other/top/", true},
                                                           DirEntry{"file.txt", "s3://other/file.txt", false}));
  // Leaves the bucket empty again, as the check above expects.
  Path::rm(Uri("s3://other/top/a"));
  Path::rm(Uri("s3://other/file.txt"));
}

TEST_F(S3Test, ExistenceOfObjectsAndDirectories) {
  put("data", "e/deep/er/obj.bin");
  put("data", "e/marker/");
  struct Case {
    PathLike path;
    // What the three calls should answer for the path. An object is a file under its exact key,
    // and a directory needs the closing "/" and at least one key that starts with it.
    bool exists, is_file, is_dir;
  };
  std::vector<Case> cases = {
      {Uri("s3://data/e/deep/er/obj.bin"), true, true, false},
      {Uri("s3://data/e/deep/"), true, false, true},  // only deeper objects, no marker
      {Uri("s3://data/e/deep/er/"), true, false, true},
      {Uri("s3://data/e/marker/"), true, false, true},
      {Uri("s3://data/e/deep"), false, false, false},
      {Uri("s3://data/e/nothing/"), false, false, false},
      {Uri("s3://data/e/missing.bin"), false, false, false},
      {Uri("s3://data/"), true, false, true},
      // Without a trailing "/" the root is no directory, and the file test reads it as an
      // existing location.
      {Uri("s3://data"), true, true, false},
      {S3File{"data", ""}, true, true, true},
      {Uri("s3://data/toplevel/"), true, false, true},  // directly under the root of a bucket
      {Uri("s3://missing-bucket/"), false, false, false},
      {Uri("s3://missing-bucket/toplevel/"), false, false, false},
      {Uri("s3://missing-bucket/a/b/"), false, false, false},
      {Uri("s3://missing-bucket/a/obj"), false, false, false},
  };
  for (const auto& c : cases) {
    // Used only to name the failing row.
    std::string name = text_of(c.path);
    EXPECT_EQ(Path::exists(c.path), c.exists) << name;
    EXPECT_EQ(Path::is_file(c.path), c.is_file) << name;
    EXPECT_EQ(Path::is_dir(c.path), c.is_dir) << name;
  }
}

TEST_F(S3Test, BadLocationsAreRefusedByName) {
  TempDir t;
  // Runs the call and expects std::invalid_argument whose text holds the offending part. Any other
  // exception type escapes and fails the test, so an error sent back by the server would not pass
  // for a refusal.
  auto expect_refused = [](auto f, const std::string& needle) {
    try {
      f();
      ADD_FAILURE() << needle;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(needle));
    }
  };
  expect_refused([&] { download_file_s3(S3File{"bad bucket", "x"}, t.path); }, "'bad bucket'");
  expect_refused([&] { download_file_s3(S3File{"", "x"}, t.path); }, "bucket name ''");
  expect_refused([&] { download_file_s3(S3File{"data", "a/../../etc/passwd"}, t.path); }, "a/../../etc/passwd");
  // A bad key raises even in a yes-or-no question; answering false would hide the mistake.
  expect_refused([&] { Path::exists(Uri("s3://data/a/../b")); }, "a/../b");
  // The source here is well formed, so the destination must be checked as well.
  expect_refused([&] { copy_file(Uri("s3://data/x"), Uri("s3://b?a/x")); }, "'b?a'");
  // None of the refused downloads may have left a file behind.
  EXPECT_TRUE(fs::is_empty(t.path));
}

TEST_F(S3Test, MakedirsStoresMarkers) {
  Path::makedirs(Uri("s3://data/mk/a/b"));
  Path::makedirs(S3File{"data", "mk/c/"});
  // The missing "/" is added to the first key and not doubled on the second. Only the last
  // directory gets a marker: "mk/a/" is not stored.
  EXPECT_THAT(keys_under("data", "mk/"), ElementsAre("mk/a/b/", "mk/c/"));
  EXPECT_TRUE(Path::is_dir(Uri("s3://data/mk/a/b/")));
  EXPECT_TRUE(Path::list_files("s3://data/mk/a/b/").empty());  // the marker is hidden
  // Unlike the listing, creating in a missing bucket raises the server's error.
  EXPECT_THROW(Path::makedirs(Uri("s3://missing-bucket/x")), S3Error);
}

TEST_F(S3Test, RmAndRmtree) {
  put("data", "rm/one");
  put("data", "rm/dir/a");
  put("data", "rm/dir/sub/b");
  put("data", "rm/dir2/keep");
  EXPECT_TRUE(Path::rm(Uri("s3://data/rm/one")));
  EXPECT_FALSE(Path::exists(Uri("s3://data/rm/one")));
  // "dir" without its "/" deletes the tree dir/ only, never its sibling dir2/.
  EXPECT_TRUE(Path::rmtree(S3File{"data", "rm/dir"}));
  EXPECT_THAT(keys_under("data", "rm/"), ElementsAre("rm/dir2/keep"));
  EXPECT_TRUE(Path::rmtree(Uri("s3://data/rm/nothing/")));  // nothing to delete is no failure

  // From here on S3 deletions that fail log one error line and return false; the local versions
  // throw instead.
  CapturedLog log;
  EXPECT_FALSE(Path::rmtree(Uri("s3://data"), log.logger));  // the whole bucket: refused
  EXPECT_FALSE(Path::rmtree(S3File{"data", ""}, log.logger));
  // The refused calls must not have deleted anything first.
  EXPECT_THAT(keys_under("data", "rm/"), ElementsAre("rm/dir2/keep"));
  EXPECT_FALSE(Path::rm(Uri("s3://missing-bucket/x"), log.logger));
  EXPECT_FALSE(Path::rmtree(Uri("s3://missing-bucket/x/"), log.logger));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], StartsWith("error|Couldn't delete: s3://data. Reason: refusing"));
  // The location is logged in the form it was passed in, so the same bucket reads differently here
  // and in the line above.
  EXPECT_THAT(lines[1], StartsWith("error|Couldn't delete: S3File(bucket='data', key=''). Reason: "));
  EXPECT_THAT(lines[2], StartsWith("error|Couldn't delete: s3://missing-bucket/x. Reason: "));
  EXPECT_THAT(lines[2], HasSubstr("NoSuchBucket"));
  EXPECT_THAT(lines[3], StartsWith("error|Couldn't delete: s3://missing-bucket/x/. Reason: "));
}

TEST_F(S3Test, DownloadNamesAndFailures) {
  TempDir t;
  put("data", "dl/sub/file.bin", "payload");
  CapturedLog log;
  // With an empty name the file is called after the last part of the key, and the key's
  // directories are not recreated.
  LocalFile got = download_file_s3(S3File{"data", "dl/sub/file.bin"}, t.path, "", log.logger);
  EXPECT_EQ(got.path, fs::canonical(t.path).string() + "/file.bin");
  EXPECT_EQ(read_file(got.path), "payload");
  EXPECT_THAT(log.lines(),
              ElementsAre("debug|downloading from s3. bucket: data. key: dl/sub/file.bin", "debug|perc: 100.00%"));
  EXPECT_EQ(download_file_s3(S3File{"data", "dl/sub/file.bin"}, t.path, "x.elf").path,
            fs::canonical(t.path).string() + "/x.elf");
  try {
    download_file_s3(S3File{"data", "dl/missing.bin"}, t.path);
    FAIL();
  } catch (const S3Error& e) {
    // A missing object and, below, a missing bucket both come back as status 404.
    EXPECT_EQ(e.http_status, 404);
  }
  try {
    download_file_s3(S3File{"missing-bucket", "dl/sub/file.bin"}, t.path);
    FAIL();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.http_status, 404);
  }
  // A failed download must not leave an empty or partial file under the target name.
  EXPECT_FALSE(fs::exists(t.path + "/missing.bin"));
  // The local file is written through the sink of outputs: its failure is an output error.
  EXPECT_THROW(download_file_s3(S3File{"data", "dl/sub/file.bin"}, t.path + "/no/such/dir"),
               pellam::support::OutputError);
  // Just file.bin and x.elf: the failed calls left no temporary files either.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 2);
}

TEST_F(S3Test, LargeUploadGoesOutInPartsAndComesBackIdentical) {
  TempDir t;
  // 40 MiB is two full 16 MiB parts and a short one of 8. Random content makes swapped or repeated
  // parts show up in the comparison.
  std::string data = random_bytes(40u << 20, 7);
  std::ofstream(t.path + "/big.bin", std::ios::binary) << data;
  CapturedLog up;
  upload_file_s3(LocalFile{t.path + "/big.bin"}, S3File{"data", "up/big.bin"}, up.logger);
  // One progress line per 16 MiB part: 16, 32 and 40 MiB of 40.
  EXPECT_THAT(up.lines(), ElementsAre("debug|uploading to s3. bucket: data. key: up/big.bin", "debug|perc:  40.00%",
                                      "debug|perc:  80.00%", "debug|perc: 100.00%"));
  EXPECT_EQ(S3Client::from_environment().head_object("data", "up/big.bin"), data.size());
  fs::create_directory(t.path + "/back");
  LocalFile back = download_file_s3(S3File{"data", "up/big.bin"}, t.path + "/back");
  // Comparing inside EXPECT_TRUE keeps a failure from printing 40 MiB of bytes.
  EXPECT_TRUE(read_file(back.path) == data);

  // The streaming writer uploads in parts as well, and the reader gets the same bytes.
  auto out = open_output("s3://data/up/stream.bin");
  // The odd chunk size keeps writes from lining up with part borders: 41 full chunks and a last
  // one of 942917 bytes, where substr cuts the length at the end of the data.
  for (size_t i = 0; i < data.size(); i += 1000003) out->write(std::string_view(data).substr(i, 1000003));
  EXPECT_FALSE(Path::exists(Uri("s3://data/up/stream.bin")));  // nothing published before close
  out->close();
  // Closing twice must be harmless.
  out->close();
  EXPECT_TRUE(read_text("s3://data/up/stream.bin") == data);
}

TEST_F(S3Test, StreamsForSmallObjectsAndLines) {
  auto out = open_output("s3://data/lines/a.txt");
  // Both line endings are stripped, and the last line counts even without one.
  out->write("one\r\ntwo\n");
  out->write("three");
  out->close();
  EXPECT_THAT(read_lines("s3://data/lines/a.txt"), ElementsAre("one", "two", "three"));
  auto empty = open_output("s3://data/lines/empty.txt");
  // Closing without a write still stores an object, so reading it gives no lines rather than an
  // error.
  empty->close();
  EXPECT_TRUE(read_lines("s3://data/lines/empty.txt").empty());
  EXPECT_THROW(open_input("s3://data/lines/missing.txt"), pellam::support::IoError);
  // A key ending in "/" names a directory and cannot be written as a stream.
  EXPECT_THROW(open_output("s3://data/lines/"), pellam::support::IoError);
  // The stream functions report a bad bucket name as IoError, whereas the download function raises
  // std::invalid_argument for it.
  EXPECT_THROW(open_output("s3://bad bucket/x"), pellam::support::IoError);
  {
    // An output dropped without close() publishes nothing.
    auto dropped = open_output("s3://data/lines/dropped.bin");
    // Five bytes more than one 16 MiB part, so the case is not limited to data that would fit in a
    // single part.
    dropped->write(std::string((16u << 20) + 5, 'x'));
  }
  EXPECT_FALSE(Path::exists(Uri("s3://data/lines/dropped.bin")));
  auto to_missing = open_output("s3://missing-bucket/x");
  to_missing->write("x");
  // Opening and the small write both succeed; the missing bucket is reported only by close, so
  // callers have to call it to learn of a failure.
  EXPECT_THROW(to_missing->close(), pellam::support::IoError);
}

TEST_F(S3Test, CopyInEveryDirection) {
  TempDir t;
  std::ofstream(t.path + "/src.txt") << "content";
  CapturedLog log;
  // A closing "/" does not mean "into this directory": the source's file name is not appended, and
  // the content is stored under "cp/dir/" itself.
  copy_file(Uri(t.path + "/src.txt"), Uri("s3://data/cp/dir/"), log.logger);  // key keeps its "/"
  EXPECT_THAT(log.lines(), ElementsAre("info|Copy. From: " + t.path + "/src.txt. To: s3://data/cp/dir/",
                                       "debug|uploading to s3. bucket: data. key: cp/dir/", "debug|perc: 100.00%"));
  copy_file(Uri(t.path + "/src.txt"), S3File{"data", "cp/a.txt"});
  // Both ends are on the server, in different buckets.
  copy_file(Uri("s3://data/cp/a.txt"), Uri("s3://other/cp/b.txt"));
  copy_file(Uri("s3://other/cp/b.txt"), Uri(t.path + "/b.txt"));
  EXPECT_EQ(read_file(t.path + "/b.txt"), "content");
  // An object whose key ends in "/" can be read like any other.
  copy_file(S3File{"data", "cp/dir/"}, LocalFile{t.path + "/c.txt"});
  EXPECT_EQ(read_file(t.path + "/c.txt"), "content");
  EXPECT_THROW(copy_file(Uri("s3://data/cp/none"), Uri(t.path + "/d.txt")), S3Error);
  // The target must not be created when the source turns out to be missing.
  EXPECT_FALSE(fs::exists(t.path + "/d.txt"));
  EXPECT_THROW(copy_file(Uri("s3://data/cp/none"), Uri("s3://data/cp/e")), S3Error);
  // A missing local source gives the file-system error, not an S3 one.
  EXPECT_THROW(copy_file(Uri(t.path + "/none"), Uri("s3://data/cp/f")), fs::filesystem_error);
  EXPECT_THROW(copy_file(Uri(""), Uri("s3://data/cp/g")), std::invalid_argument);
  // Other tests list this bucket and count on finding it empty.
  Path::rmtree(Uri("s3://other/cp/"));
}

TEST_F(S3Test, SyncMirrorsAPrefix) {
  TempDir t;
  put("data", "sync/a.txt", "A");
  put("data", "sync/sub/b.txt", "B");
  // Shares the letters "sync" but lies outside "sync/", so it must not be copied.
  put("data", "syncx/not.txt", "N");
  CapturedLog log;
  // Runs the real AWS CLI against the server, so the tool has to be installed for this test.
  EXPECT_EQ(sync_s3_to_local("s3://data/sync/", t.path + "/out", 10, log.logger), true);
  EXPECT_EQ(read_file(t.path + "/out/a.txt"), "A");
  EXPECT_EQ(read_file(t.path + "/out/sub/b.txt"), "B");
  EXPECT_FALSE(fs::exists(t.path + "/out/not.txt"));
  // The complete log: one attempt, with no warning or retry after it.
  EXPECT_THAT(log.lines(), ElementsAre("debug|Attempt 1: Syncing s3://data/sync/ to " + t.path + "/out."));
  // A single attempt is allowed, so the failure returns false without any wait.
  EXPECT_EQ(sync_s3_to_local("s3://missing-bucket/x/", t.path + "/out2", 1), false);
}

// Credentials beyond the environment: none at all, the AWS CLI's chain, and unsigned access
// only when asked for.
class S3CredentialTest : public S3Test {
 protected:
  void SetUp() override {
    // Has to come first, because it sets the very keys that are removed next.
    S3Test::SetUp();
    unsetenv("AWS_ACCESS_KEY_ID");
    unsetenv("AWS_SECRET_ACCESS_KEY");
    unsetenv("PELLAM_S3_ANONYMOUS");
    // No file has a "ci" profile unless a test writes one, so the search goes on past the
    // profiles.
    setenv("AWS_PROFILE", "ci", 1);
  }
  void TearDown() override {
    // The base SetUp does not reset the two PELLAM_ variables, so without this they would reach
    // the following tests.
    unsetenv("PELLAM_AWS_CLI");
    unsetenv("PELLAM_S3_ANONYMOUS");
    unsetenv("AWS_PROFILE");
  }
  // An "aws" that counts its runs and prints `json` for export-credentials.
  static std::string fake_cli(const std::string& dir, const std::string& json) {
    std::string path = dir + "/aws";
    // The arguments are appended to "runs" beside the script, one line per run, so the file shows
    // how often it was asked. Any command other than the export ends with status 2. The quoted
    // 'JSON' marker stops the shell from expanding anything in the text.
    pellam::test::write_file(
        path,
        "#!/bin/sh\necho \"$@\" >> \"${0%/*}/runs\"\n[ \"$1 $2\" = \"configure export-credentials\" ] || exit 2\n"
        "cat <<'JSON'\n" +
            json + "\nJSON\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
};

TEST_F(S3CredentialTest, NoneFoundIsAnErrorNamingWhatWasChecked) {
  TempDir t;
  setenv("PELLAM_AWS_CLI", (t.path + "/no-aws").c_str(), 1);
  try {
    // Every source has been taken away: the keys are unset, both files are missing, the tool does
    // not exist and unsigned access was not asked for. The error must list them all, so that a
    // user can see what to set.
    S3Config::from_environment();
    FAIL() << "no error";
  } catch (const S3Error& e) {
    EXPECT_EQ(e.code, "NoCredentials");
    EXPECT_THAT(e.what(), HasSubstr("AWS_ACCESS_KEY_ID"));
    EXPECT_THAT(e.what(), HasSubstr("profile 'ci' in /nonexistent/credentials and /nonexistent/config"));
    EXPECT_THAT(e.what(), HasSubstr("the AWS CLI '" + t.path + "/no-aws' is not on PATH (Debian package: awscli"));
    EXPECT_THAT(e.what(), HasSubstr("PELLAM_S3_ANONYMOUS=1"));
  }
  // A tool that fails is named with its message; Path operations raise rather than answer.
  std::string cli = t.path + "/aws";
  pellam::test::write_file(cli, "#!/bin/sh\necho 'The SSO session has expired' >&2\nexit 255\n");
  fs::permissions(cli, fs::perms::owner_all);
  setenv("PELLAM_AWS_CLI", cli.c_str(), 1);
  EXPECT_THAT([] { S3Config::from_environment(); },
              ::testing::ThrowsMessage<S3Error>(HasSubstr("failed: The SSO session has expired")));
  // Without credentials nothing is known about the object, so the call raises and does not claim
  // that it is absent.
  EXPECT_THROW(Path::exists(Uri("s3://data/anything")), S3Error);
  // A configuration made by hand with neither keys nor the anonymous flag is refused as well, not
  // sent unsigned.
  EXPECT_THROW(S3Client(S3Config{}).head_object("data", "x"), S3Error);
}

TEST_F(S3CredentialTest, AVersion1CliIsNamedNotQuoted) {
  TempDir t;
  std::string cli = t.path + "/aws";
  // Prints a version 1 banner on stderr for --version, and for any other command the usage text
  // with status 252.
  pellam::test::write_file(cli,
                           "#!/bin/sh\nif [ \"$1\" = --version ]; then\n"
                           "  echo 'aws-cli/1.22.34 Python/3.10.12 Linux/6.1 botocore/1.23.34' >&2; exit 0\nfi\n"
                           "echo 'usage: aws [options] <command> <subcommand> [<subcommand> ...] [parameters]' >&2\n"
                           "echo 'aws: error: argument operation: Invalid choice, valid choices are:' >&2\nexit 252\n");
  fs::permissions(cli, fs::perms::owner_all);
  setenv("PELLAM_AWS_CLI", cli.c_str(), 1);
  try {
    S3Config::from_environment();
    FAIL() << "no error";
  } catch (const S3Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("is version 1 (aws-cli/1.22.34), which cannot export credentials: AWS CLI "
                                    "version 2 is needed"));
    // The usage text would tell the user nothing, so the version message takes its place.
    EXPECT_THAT(e.what(), Not(HasSubstr("usage:")));
  }
}

TEST_F(S3CredentialTest, TheCliChainIsAskedOnceUntilExpiry) {
  TempDir t;
  // The far expiry date keeps these credentials valid for the whole test.
  std::string cli = fake_cli(t.path, R"({"Version": 1, "AccessKeyId": "S3RVER", "SecretAccessKey": "S3RVER",
    "SessionToken": "tok", "Expiration": "2999-01-01T00:00:00+00:00"})");
  setenv("PELLAM_AWS_CLI", cli.c_str(), 1);
  S3Config c = S3Config::from_environment();
  EXPECT_EQ(c.access_key, "S3RVER");
  EXPECT_EQ(c.session_token, "tok");
  EXPECT_EQ(c.credential_source, "aws CLI");
  put("data", "cli/x", "signed");
  EXPECT_EQ(S3Client::from_environment().head_object("data", "cli/x"), 6u);
  // One line in all, although the first call, the put and the later client each read the
  // configuration: credentials that have not expired are reused.
  EXPECT_EQ(read_file(t.path + "/runs"), "configure export-credentials --format process\n");

  // Credentials that have expired are asked for again.
  TempDir t2;
  // Already past its date. The earlier credentials are still valid, so getting "OLD" also shows
  // that a result kept from one tool is not used for another.
  std::string expired = fake_cli(t2.path, R"({"Version": 1, "AccessKeyId": "OLD", "SecretAccessKey": "S",
    "Expiration": "2000-01-01T00:00:00Z"})");
  setenv("PELLAM_AWS_CLI", expired.c_str(), 1);
  EXPECT_EQ(S3Config::from_environment().access_key, "OLD");
  EXPECT_EQ(S3Config::from_environment().access_key, "OLD");
  // Two calls, two runs: expired credentials are returned without an error but not kept.
  EXPECT_EQ(read_file(t2.path + "/runs").size(),
            2 * std::string("configure export-credentials --format process\n").size());
}

TEST_F(S3CredentialTest, TheEnvironmentAndProfilesComeBeforeTheCli) {
  TempDir t;
  std::string cli = fake_cli(t.path, R"({"AccessKeyId": "FROMCLI", "SecretAccessKey": "S"})");
  setenv("PELLAM_AWS_CLI", cli.c_str(), 1);
  pellam::test::write_file(t.path + "/credentials", "[ci]\naws_access_key_id = FROMFILE\naws_secret_access_key = S\n");
  setenv("AWS_SHARED_CREDENTIALS_FILE", (t.path + "/credentials").c_str(), 1);
  // The tool is ready to answer with FROMCLI, so getting the file's key shows the order of the
  // search.
  EXPECT_EQ(S3Config::from_environment().access_key, "FROMFILE");
  setenv("AWS_ACCESS_KEY_ID", "FROMENV", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "S", 1);
  EXPECT_EQ(S3Config::from_environment().access_key, "FROMENV");
  // The tool was never started, not merely outvoted.
  EXPECT_FALSE(fs::exists(t.path + "/runs"));
}

TEST_F(S3CredentialTest, UnsignedOnlyWhenAskedFor) {
  TempDir t;
  // Makes sure that no credentials can come from the CLI, so the result rests on the anonymous
  // switch alone.
  setenv("PELLAM_AWS_CLI", (t.path + "/no-aws").c_str(), 1);
  setenv("PELLAM_S3_ANONYMOUS", "1", 1);
  S3Config c = S3Config::from_environment();
  EXPECT_TRUE(c.anonymous);
  EXPECT_TRUE(c.access_key.empty());
  // The loopback server takes unsigned requests.
  S3Client(c).put_object("data", "anon/x", "a");
  EXPECT_TRUE(Path::exists(Uri("s3://data/anon/x")));
  // "0" counts as not asked for, so the missing credentials are an error again.
  setenv("PELLAM_S3_ANONYMOUS", "0", 1);
  EXPECT_THROW(S3Config::from_environment(), S3Error);
}
