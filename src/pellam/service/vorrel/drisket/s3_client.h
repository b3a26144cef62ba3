#pragma once
// A small S3 client over libcurl: requests are signed with AWS Signature Version 4,
// answers are read with pugixml. One client per operation; nothing is cached.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellam::drisket {

// A failed S3 request. `code` is the service's error code ("NoSuchKey", "NoSuchBucket",
// "AccessDenied", ...) or the HTTP status as text when the answer has no body ("404"),
// or "NetworkError" when no answer came.
struct S3Error : std::runtime_error {
  S3Error(const std::string& message, std::string code, long http_status)
      : std::runtime_error(message), code(std::move(code)), http_status(http_status) {}
  std::string code;
  long http_status;
  // The service said there is no such object or bucket (as opposed to refusing or failing).
  bool not_found() const {
    return http_status == 404 || code == "NoSuchKey" || code == "NoSuchBucket" || code == "404";
  }
};

// Where and as whom requests go: the standard AWS environment variables and shared files.
struct S3Config {
  std::string access_key;
  std::string secret_key;
  std::string session_token;
  std::string region = "us-east-1";
  std::string endpoint;  // "" = AWS; otherwise scheme://host[:port], path-style addressing
  // Requests go unsigned; only when PELLAM_S3_ANONYMOUS=1 asks for it.
  bool anonymous = false;
  // Where the credentials came from ("environment", "profile 'dev' of <file>", "aws CLI").
  std::string credential_source;

  // Credentials in this order: PELLAM_S3_ANONYMOUS=1 (none, unsigned);
  // AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN, else the profile
  // (AWS_PROFILE, AWS_DEFAULT_PROFILE, "default") of AWS_SHARED_CREDENTIALS_FILE
  // (~/.aws/credentials) and AWS_CONFIG_FILE (~/.aws/config); region from AWS_REGION,
  // AWS_DEFAULT_REGION or the profile; endpoint from AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL
  // or the profile's endpoint_url. Anything else a profile can name (SSO, credential_process,
  // assumed roles, web identity, instance roles) comes from the AWS CLI's own resolution,
  // `aws configure export-credentials --format process` (PELLAM_AWS_CLI names another tool),
  // run once per process and kept until the credentials expire. With none found it throws
  // S3Error "NoCredentials" naming what was checked: a request never goes out unsigned
  // unless asked.
  static S3Config from_environment();
  // Region and endpoint only; never looks for credentials.
  static S3Config location_from_environment();
};

// The endpoint override in force ("" when requests go to AWS itself).
std::string endpoint_override();

struct S3Object {
  std::string key;
  uint64_t size = 0;
};

struct ListPage {
  std::vector<std::string> common_prefixes;
  std::vector<S3Object> contents;
  std::string next_token;  // "" on the last page
};

struct DeleteFailure {
  std::string key;
  std::string code;
  std::string message;
};

// Refuses, with an error naming it, a bucket name that cannot form a request URL (empty,
// over 255 characters, or characters other than letters, digits, '.', '-' and '_'). Older
// buckets may have names that newer naming rules refuse; the service judges those.
void check_bucket_name(const std::string& bucket);
// Refuses an over-long key or one with ".." segments.
void check_key(const std::string& key);

class S3Client {
 public:
  explicit S3Client(S3Config config);
  static S3Client from_environment() { return S3Client(S3Config::from_environment()); }

  struct Request {
    std::string method = "GET";
    std::string bucket;
    std::string key;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view body;
    // Receives the body of a successful answer as it arrives (else it is collected).
    std::function<void(std::string_view)> on_data;
    // A stop asked for (interrupt.h) ends the request with support::Interrupted; a request
    // that undoes work (an abort) goes through, within a short time limit.
    bool stops_on_interrupt = true;
  };
  struct Response {
    long status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
  };

  // Sends one request; an answer of 300 or above throws S3Error. A redirect to the bucket's
  // own region (301 or 400 with x-amz-bucket-region) is followed once, signed for that
  // region, which this client then uses for every later request on that bucket.
  Response send(const Request& request) const;

  uint64_t head_object(const std::string& bucket, const std::string& key) const;
  ListPage list_objects_v2(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                           const std::string& token, int max_keys = 0) const;
  // The whole listing page by page, each page handed to `each` until it answers false; true
  // when the listing was read to its end.
  bool list_pages(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                  const std::function<bool(const ListPage&)>& each) const;
  // Every key under the prefix, in listing order.
  std::vector<std::string> list_keys(const std::string& bucket, const std::string& prefix) const;
  void get_object(const std::string& bucket, const std::string& key,
                  const std::function<void(std::string_view)>& on_data,
                  std::optional<std::pair<uint64_t, uint64_t>> range = std::nullopt) const;
  void put_object(const std::string& bucket, const std::string& key, std::string_view body) const;
  void delete_object(const std::string& bucket, const std::string& key) const;
  // Up to 1000 keys; returns the keys the service could not delete.
  std::vector<DeleteFailure> delete_objects(const std::string& bucket, const std::vector<std::string>& keys) const;
  void copy_object(const std::string& src_bucket, const std::string& src_key, const std::string& dst_bucket,
                   const std::string& dst_key) const;

  // An upload stays registered from its creation until it is completed or aborted: a program
  // stopped by a signal aborts it on the way out (support::run_interrupt_cleanups).
  std::string create_multipart_upload(const std::string& bucket, const std::string& key) const;
  std::string upload_part(const std::string& bucket, const std::string& key, const std::string& upload_id,
                          int part_number,
                          std::string_view body) const;  // returns the ETag
  void complete_multipart_upload(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                 const std::vector<std::string>& etags) const;
  void abort_multipart_upload(const std::string& bucket, const std::string& key,
                              const std::string& upload_id) const noexcept;

  const S3Config& config() const { return config_; }
  // The region requests on this bucket are signed for.
  std::string region_of(const std::string& bucket) const;

  // Percent-encoding of SigV4: everything but A-Z a-z 0-9 - _ . ~ (and "/" when keep_slash).
  static std::string uri_encode(std::string_view text, bool keep_slash);
  // The canonical query: parameters encoded, then sorted by name and value.
  static std::string canonical_query(std::vector<std::pair<std::string, std::string>> query);

 private:
  std::string url_for(const std::string& bucket, const std::string& key, const std::string& query,
                      const std::string& region) const;
  S3Config config_;
  // Buckets whose region differs from the configured one, as the service told.
  mutable std::map<std::string, std::string> bucket_regions_;
  // One connection for the requests of this client (listing pages, upload parts).
  mutable std::shared_ptr<void> handle_;  // not for concurrent use
};

}  // namespace pellam::drisket
