// S3 answers that a local S3 server does not give on demand: refusals, a closed port and
// region redirects, from a small stub server on the loopback interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "common/test_util.h"
#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/drisket/s3_client.h"
#include "pellam/service/vorrel/support/interrupt.h"
#include "stub_http.h"

namespace fs = std::filesystem;
using namespace pellam::drisket;
using pellam::testing::StubHttpServer;
using pellam::testing::StubRequest;
using pellam::testing::StubResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

void point_at(const std::string& endpoint) {
  setenv("AWS_ACCESS_KEY_ID", "KEY", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "SECRET", 1);
  setenv("AWS_REGION", "us-east-1", 1);
  setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials", 1);
  setenv("AWS_CONFIG_FILE", "/nonexistent/config", 1);
  unsetenv("AWS_PROFILE");
  unsetenv("AWS_SESSION_TOKEN");
  unsetenv("AWS_ENDPOINT_URL_S3");
  setenv("AWS_ENDPOINT_URL", endpoint.c_str(), 1);
}

StubResponse error_answer(int status, const std::string& code) {
  return {
      status,
      {{"Content-Type", "application/xml"}},
      "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>" + code + " said the stub</Message></Error>"};
}

const char* ONE_PREFIX =
    "<ListBucketResult><IsTruncated>false</IsTruncated><CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes>"
    "</ListBucketResult>";

// The region a request was signed for, from its credential scope.
std::string signed_region(const StubRequest& r) {
  auto it = r.headers.find("authorization");
  if (it == r.headers.end()) return "";
  // Credential=KEY/DATE/REGION/s3/aws4_request
  std::string rest = it->second.substr(it->second.find("Credential="));
  for (int skip = 0; skip < 2; ++skip) rest = rest.substr(rest.find('/') + 1);
  return rest.substr(0, rest.find('/'));
}

// Every kind of existence test and listing of one location, each expected to throw.
void expect_all_throw(const std::string& code) {
  std::vector<std::function<void()>> calls = {
      [] { Path::exists(Uri("s3://bucket/a/obj")); },          // HeadObject
      [] { Path::is_file(Uri("s3://bucket/a/obj")); }, [] { Path::exists(Uri("s3://bucket/")); },  // the bucket itself
      [] { Path::is_dir(Uri("s3://bucket/a/b/")); },          // a directory prefix
      [] { Path::list_files("s3://bucket/"); },        [] { Path::list_files("s3://bucket/a/b/"); },
      [] { Path::contains_ext("s3://bucket/a/"); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    try {
      calls[i]();
      ADD_FAILURE() << "call " << i << " did not throw";
    } catch (const S3Error& e) {
      EXPECT_THAT(e.code, HasSubstr(code)) << "call " << i;
    }
  }
}

}  // namespace

TEST(S3Answers, RefusalsAreErrorsNotAbsence) {
  StubHttpServer server([](const StubRequest&) { return error_answer(403, "AccessDenied"); });
  point_at(server.endpoint());
  // A HEAD answer has no body: its status stands for the code.
  try {
    Path::exists(Uri("s3://bucket/a/obj"));
    FAIL();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.http_status, 403);
  }
  try {
    Path::list_files("s3://bucket/");
    FAIL();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.code, "AccessDenied");
    EXPECT_THAT(e.what(), HasSubstr("AccessDenied said the stub"));
  }
  expect_all_throw("");
}

TEST(S3Answers, NotFoundAnswersReadAsAbsent) {
  StubHttpServer server([](const StubRequest& r) {
    if (r.method == "HEAD") return StubResponse{404, {}, ""};
    return error_answer(404, r.target.find("nobucket") != std::string::npos ? "NoSuchBucket" : "NoSuchKey");
  });
  point_at(server.endpoint());
  EXPECT_FALSE(Path::exists(Uri("s3://bucket/a/obj")));
  EXPECT_FALSE(Path::exists(Uri("s3://nobucket/")));
  EXPECT_FALSE(Path::is_dir(Uri("s3://nobucket/a/b/")));
  EXPECT_TRUE(Path::list_files("s3://nobucket/").empty());
  EXPECT_FALSE(Path::contains_ext("s3://nobucket/a/"));
}

TEST(S3Answers, AClosedPortIsAnError) {
  // A port bound but never listening refuses every connection, and stays ours for the whole
  // test: a port released by a closed server could be taken by another test's server meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  point_at("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  expect_all_throw("NetworkError");
  ::close(fd);
}

TEST(S3Answers, TheBucketsRegionIsFollowedOnceAndRemembered) {
  // The bucket lives in eu-west-1: anything signed for another region is sent there.
  StubHttpServer server([](const StubRequest& r) {
    if (signed_region(r) != "eu-west-1") {
      if (r.method == "HEAD") return StubResponse{301, {{"x-amz-bucket-region", "eu-west-1"}}, ""};
      StubResponse wrong = error_answer(400, "AuthorizationHeaderMalformed");
      wrong.headers.emplace_back("x-amz-bucket-region", "eu-west-1");
      return wrong;
    }
    if (r.method == "HEAD") return StubResponse{200, {{"x-amz-meta-x", "1"}}, ""};
    if (r.target.find("list-type=2") != std::string::npos) return StubResponse{200, {}, ONE_PREFIX};
    return StubResponse{200, {}, "payload"};
  });
  point_at(server.endpoint());

  // One client: the first request is redirected, the later ones go to the right region.
  S3Client client = S3Client::from_environment();
  client.list_objects_v2("Legacy_Bucket", "", "/", "");
  EXPECT_EQ(client.region_of("Legacy_Bucket"), "eu-west-1");
  EXPECT_EQ(client.region_of("other"), "us-east-1");
  client.list_objects_v2("Legacy_Bucket", "p/", "/", "");
  std::vector<std::string> regions;
  for (const auto& r : server.requests()) regions.push_back(signed_region(r));
  EXPECT_THAT(regions, ElementsAre("us-east-1", "eu-west-1", "eu-west-1"));

  // The path layer through it: a listing, an existence test and a download (HEAD then GET).
  EXPECT_THAT(Path::list_files("s3://Legacy_Bucket/"), ElementsAre(DirEntry{"p", "s3://Legacy_Bucket/p/", true}));
  EXPECT_TRUE(Path::exists(Uri("s3://Legacy_Bucket/p/x.bin")));
  pellam::test::TempDir t("drisket-region");
  size_t before = server.requests().size();
  LocalFile got = download_file_s3(S3File{"Legacy_Bucket", "p/x.bin"}, t.path);
  EXPECT_EQ(pellam::test::read_file(got.path), "payload");
  auto all = server.requests();
  ASSERT_EQ(all.size(), before + 3);  // HEAD redirected, HEAD, GET
  EXPECT_EQ(all[before].method, "HEAD");
  EXPECT_EQ(signed_region(all[before + 2]), "eu-west-1");
  EXPECT_EQ(all[before + 2].method, "GET");
}

TEST(S3Answers, ARegionRedirectIsFollowedOnlyOnce) {
  // A server that redirects whatever region is asked: one retry, then the error.
  StubHttpServer server([](const StubRequest& r) {
    StubResponse moved = error_answer(301, "PermanentRedirect");
    moved.headers.emplace_back("x-amz-bucket-region", signed_region(r) == "eu-west-1" ? "ap-south-1" : "eu-west-1");
    return moved;
  });
  point_at(server.endpoint());
  try {
    Path::list_files("s3://bucket/");
    FAIL();
  } catch (const S3Error& e) {
    EXPECT_EQ(e.code, "PermanentRedirect");
  }
  EXPECT_EQ(server.requests().size(), 2u);
  // A region the service names must be a region name, never a host or a path.
  StubHttpServer odd([](const StubRequest&) {
    StubResponse moved = error_answer(301, "PermanentRedirect");
    moved.headers.emplace_back("x-amz-bucket-region", "evil.example/x");
    return moved;
  });
  point_at(odd.endpoint());
  EXPECT_THROW(Path::list_files("s3://bucket/"), S3Error);
  EXPECT_EQ(odd.requests().size(), 1u);
}

// A stub that plays multipart uploads: ids U1, U2, ... and an ETag per part.
StubHttpServer::Handler multipart_stub(std::atomic<int>& uploads) {
  return [&uploads](const StubRequest& r) -> StubResponse {
    if (r.method == "POST" && r.target.find("?uploads") != std::string::npos)
      return {200,
              {{"Content-Type", "application/xml"}},
              "<InitiateMultipartUploadResult><UploadId>U" + std::to_string(++uploads) +
                  "</UploadId></InitiateMultipartUploadResult>"};
    if (r.method == "POST") return {200, {{"Content-Type", "application/xml"}}, "<CompleteMultipartUploadResult/>"};
    if (r.method == "PUT") return {200, {{"ETag", "\"e\""}}, ""};
    return {204, {}, ""};
  };
}

std::vector<std::string> deletes(const StubHttpServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests())
    if (r.method == "DELETE") out.push_back(r.target);
  return out;
}

TEST(S3Answers, AStoppedProgramAbortsTheUploadsStillOpen) {
  std::atomic<int> uploads{0};
  StubHttpServer server(multipart_stub(uploads));
  point_at(server.endpoint());
  S3Client client = S3Client::from_environment();
  std::string done = client.create_multipart_upload("bucket", "done.csv");
  client.upload_part("bucket", "done.csv", done, 1, "x");
  client.complete_multipart_upload("bucket", "done.csv", done, {"\"e\""});
  std::string aborted = client.create_multipart_upload("bucket", "aborted.csv");
  client.abort_multipart_upload("bucket", "aborted.csv", aborted);
  std::string open = client.create_multipart_upload("bucket", "open.csv");
  client.upload_part("bucket", "open.csv", open, 1, "x");
  EXPECT_THAT(deletes(server), ElementsAre("/bucket/aborted.csv?uploadId=U2"));

  pellam::support::run_interrupt_cleanups();
  EXPECT_THAT(deletes(server), ElementsAre("/bucket/aborted.csv?uploadId=U2", "/bucket/open.csv?uploadId=U3"));
  pellam::support::run_interrupt_cleanups();  // nothing is left to abort
  EXPECT_EQ(deletes(server).size(), 2u);
}

TEST(S3Answers, AStopEndsAnUploadInFlightAndAbortsIt) {
  std::atomic<int> uploads{0};
  std::atomic<bool> stop{false}, released{false};
  auto plain = multipart_stub(uploads);
  // The first part gets no answer until the client gave up: the stop comes while it waits.
  StubHttpServer server([&](const StubRequest& r) {
    if (r.method == "PUT") {
      stop = true;
      for (int i = 0; i < 2000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return error_answer(500, "InternalError");
    }
    return plain(r);
  });
  point_at(server.endpoint());
  pellam::support::InterruptScope scope([&] { return stop.load(); });
  auto out = open_output("s3://bucket/big.csv");
  std::string chunk(1 << 20, 'x');
  EXPECT_THROW(
      {
        for (size_t i = 0; i <= MULTIPART_PART_SIZE / chunk.size(); ++i) out->write(chunk);
        out->close();
      },
      pellam::support::Interrupted);
  released = true;
  out.reset();
  EXPECT_THAT(deletes(server), ElementsAre("/bucket/big.csv?uploadId=U1"));
  for (const auto& r : server.requests()) EXPECT_EQ(r.target.find("complete"), std::string::npos);
}
