/*
 * Finds region, endpoint and credentials in the AWS environment variables, profile files or CLI,
 * and speaks the S3 REST protocol over libcurl. The public operations fill a Request and hand it
 * to send, which checks names, builds the URL, has libcurl sign it, retries, and turns failures
 * into S3Error. During a transfer the libcurl callbacks work on one Transfer record. A client
 * keeps its HTTP handle and the bucket regions it has learned; the libcurl entry points, the CLI
 * credentials and the list of open multipart uploads belong to the whole process. Multipart
 * uploads run create, upload parts, then complete or abort.
 */
#include "pellam/service/vorrel/drisket/s3_client.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <ini.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <sstream>
#include <ctime>
#include <thread>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/digest.h"
#include "pellam/service/vorrel/support/interrupt.h"
#include "pellam/service/vorrel/support/late_library.h"
#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::drisket {
namespace {

// An unset variable and an empty one look the same to callers, which is why the fallbacks below
// test with empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Empty when HOME is unset, so that read_ini skips the file instead of looking for "/.aws/..." at
// the root.
std::string home_file(const std::string& rel) {
  std::string home = env("HOME");
  return home.empty() ? std::string() : home + "/" + rel;
}

// Values of one section of an INI file (credentials or config). An indented line under
// "name =" is a nested setting of that name ("s3 =" then "  endpoint_url = ..."): it comes
// as one more value of the name, kept in `lines`.
struct IniSection {
  std::string wanted;
  // A repeated name keeps its last value here, while `lines` keeps every one in file order. Nested
  // settings all arrive under the name of their parent, so only `lines` can tell them apart.
  std::map<std::string, std::string> values;
  std::vector<std::pair<std::string, std::string>> lines;
};

int ini_handler(void* user, const char* section, const char* name, const char* value) {
  auto* s = static_cast<IniSection*>(user);
  if (s->wanted == section && name && value) {
    s->values[name] = value;
    s->lines.emplace_back(name, value);
  }
  // The INI parser takes zero as an error, so entries of other sections also answer 1.
  return 1;
}

// The parser's result is dropped: a malformed line raises no error here, and the caller gets
// whatever was gathered.
IniSection read_ini(const std::string& path, const std::string& section) {
  IniSection s{section, {}, {}};
  if (!path.empty()) ini_parse(path.c_str(), ini_handler, &s);  // missing file: nothing
  return s;
}

std::map<std::string, std::string> read_ini_section(const std::string& path, const std::string& section) {
  return read_ini(path, section).values;
}

// Header values and tool output lose blanks and line ends at both ends (no form feeds).
std::string trim(std::string_view s) { return std::string(support::strip(s, " \t\r\n")); }

// The HTTP library and the thirty libraries behind it are loaded on the first S3 request, not
// at start-up: most runs read local files only, and loading them costs more than a small run.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// Entry points looked up by name at run time, with the signatures libcurl declares. The setopt and
// getinfo pointers must stay variadic, because some platforms pass variadic arguments differently.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  struct curl_slist* (*slist_append)(struct curl_slist*, const char*);
  void (*slist_free_all)(struct curl_slist*);
};

// Throws S3Error naming the library when it or one of its entry points is missing.
const CurlApi& curl_api() {
  static std::once_flag once;
  static CurlApi api{};
  static std::string failure;
  // Runs once per process. A failure is kept in `failure`, so later calls throw the same error
  // without trying to load again.
  std::call_once(once, [] {
    support::LateLibrary lib(kCurlLibrary);
    lib.bind(api.global_init, "curl_global_init");
    lib.bind(api.easy_init, "curl_easy_init");
    lib.bind(api.easy_cleanup, "curl_easy_cleanup");
    lib.bind(api.easy_reset, "curl_easy_reset");
    lib.bind(api.easy_setopt, "curl_easy_setopt");
    lib.bind(api.easy_perform, "curl_easy_perform");
    lib.bind(api.easy_getinfo, "curl_easy_getinfo");
    lib.bind(api.easy_strerror, "curl_easy_strerror");
    lib.bind(api.slist_append, "curl_slist_append");
    lib.bind(api.slist_free_all, "curl_slist_free_all");
    failure = lib.failure();
    // Global set-up has to come before the first easy handle, and inside call_once two threads
    // cannot run it together.
    if (failure.empty()) api.global_init(CURL_GLOBAL_DEFAULT);
  });
  if (!failure.empty()) throw S3Error(failure, "NetworkError", 0);
  return api;
}

// Derives the S3 operation from method, query and headers. The name goes into error messages, and
// send also uses it to decide which 200 answers may hide an error. A PUT with partNumber is
// UploadPart; a PUT with the header x-amz-copy-source, matched in lower case, is CopyObject.
std::string operation_name(const S3Client::Request& r) {
  bool has_upload_id = false, has_part = false, has_delete = false, has_list = false, has_uploads = false;
  // Presence alone counts: "uploads" and "delete" are sent with empty values.
  for (auto& [k, v] : r.query) {
    if (k == "uploadId") has_upload_id = true;
    if (k == "partNumber") has_part = true;
    if (k == "delete") has_delete = true;
    if (k == "list-type") has_list = true;
    if (k == "uploads") has_uploads = true;
  }
  bool copy = std::any_of(r.headers.begin(), r.headers.end(), [](auto& h) { return h.first == "x-amz-copy-source"; });
  if (r.method == "HEAD") return r.key.empty() ? "HeadBucket" : "HeadObject";
  if (r.method == "GET") return has_list ? "ListObjectsV2" : "GetObject";
  if (r.method == "PUT") {
    if (has_part) return "UploadPart";
    return copy ? "CopyObject" : "PutObject";
  }
  if (r.method == "POST") {
    if (has_delete) return "DeleteObjects";
    if (has_uploads) return "CreateMultipartUpload";
    if (has_upload_id) return "CompleteMultipartUpload";
  }
  if (r.method == "DELETE") return has_upload_id ? "AbortMultipartUpload" : "DeleteObject";
  return r.method;
}

// An <Error> document (also sent with status 200 by CopyObject and
// CompleteMultipartUpload when they fail late).
bool parse_error(const std::string& body, std::string& code, std::string& message) {
  // A cheap search spares ordinary bodies the XML parse. A DeleteResult holding Error entries
  // passes this test but is turned down below, because its root element is not Error. The two
  // outputs are written only when the answer is true.
  if (body.find("<Error") == std::string::npos) return false;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return false;
  pugi::xml_node err = doc.child("Error");
  if (!err) return false;
  code = err.child_value("Code");
  message = err.child_value("Message");
  return true;
}

// Stands in for the message when an answer has no error document, as with HEAD, whose answers
// carry no body.
const char* reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Requested Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

// State of one attempt, on the stack of send and reached by the libcurl callbacks through their
// user pointer. It must outlive easy_perform.
struct Transfer {
  const S3Client::Request* request;
  S3Client::Response* response;
  // Status from the latest status line, so that on_body can tell a success body from an error
  // document while the transfer is still running.
  long last_status = 0;
  // Set once on_data has taken a chunk. From then on send neither retries nor changes region,
  // because the receiver would get the first bytes twice.
  bool delivered = false;
  // An exception from on_data waits here, since it must not unwind through libcurl's C frames;
  // send rethrows it after the transfer.
  std::exception_ptr error;
};

// A nonzero answer makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which send turns into
// Interrupted. Requests with stops_on_interrupt off run on.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->stops_on_interrupt && support::interrupt_requested() ? 1 : 0;
}

// The multipart uploads begun and not yet completed or aborted, by upload id.
std::mutex open_uploads_mutex;
std::map<std::string, std::unique_ptr<support::InterruptCleanup>> open_uploads;

// Drops the interrupt cleanup of an upload that is completed or being aborted. An unknown id is
// ignored, so a second call does no harm.
void forget_upload(const std::string& upload_id) {
  // Declared before the lock so that it is destroyed after it: the cleanup's destructor then runs
  // with the mutex already released.
  std::unique_ptr<support::InterruptCleanup> cleanup;
  std::lock_guard<std::mutex> lock(open_uploads_mutex);
  auto it = open_uploads.find(upload_id);
  if (it == open_uploads.end()) return;
  cleanup = std::move(it->second);
  open_uploads.erase(it);
}

// Gets one header line per call. Any return value other than the size passed in would make libcurl
// fail the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // In "HTTP/1.1 200 OK" the first space is at index 8 and the three characters after it, "200",
    // are the status. An unreadable status counts as 0.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos)
      t->last_status = static_cast<long>(support::plain_u64(line.substr(sp + 1, 3), 10).value_or(0));
    // A final status line starts a fresh set, so headers of an interim answer such as 100 Continue
    // do not mix with the real ones.
    if (t->last_status >= 200) t->response->headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Names are kept in lower case so that lookups like "etag" work however the server writes
    // them. The split is at the first colon, which leaves colons inside the value alone; a
    // repeated header keeps its last value.
    std::string name = support::lower(line.substr(0, colon));
    t->response->headers[name] = trim(line.substr(colon + 1));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  // Only a 2xx body goes to the receiver. Error documents are gathered in the response, where
  // parse_error looks for the code and message.
  if (t->request->on_data && t->last_status >= 200 && t->last_status < 300) {
    try {
      t->request->on_data(chunk);
      t->delivered = true;
    } catch (...) {
      t->error = std::current_exception();
      // Taking 0 bytes makes libcurl end the transfer with a write error; send looks at `error`
      // first, so the caller sees its own exception.
      return 0;
    }
  } else {
    t->response->body.append(chunk);
  }
  return size * n;
}

// A bucket that can stand as a host name label under TLS: lower-case letters, digits and
// '-', 3 to 63 long, beginning and ending with a letter or digit. Others go path-style.
bool virtual_host_bucket(const std::string& b) {
  // A name with a dot, such as "my.bucket", fails here: the wildcard certificate of the S3 host
  // covers a single label.
  if (b.size() < 3 || b.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : b)
    if (!alnum(c) && c != '-') return false;
  return alnum(b.front()) && alnum(b.back());
}

// A region as it may go into a host name and a signature ("eu-west-1"); the answer of a
// server decides it, so nothing else is taken.
bool region_name(const std::string& r) {
  if (r.empty() || r.size() > 64) return false;
  for (char c : r)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string location(const std::string& bucket, const std::string& key) { return "s3://" + bucket + "/" + key; }

// A request document as S3 takes it: no declaration, no indentation.
std::string xml_body(const pugi::xml_document& doc) {
  std::ostringstream xml;
  doc.save(xml, "", pugi::format_raw | pugi::format_no_declaration);
  return xml.str();
}

}  // namespace

namespace {

// What the two files say about one profile. The paths are kept for the error message and for a
// second read of the config file by services_endpoint.
struct ProfileFiles {
  std::string profile, cred_file, conf_file;
  std::map<std::string, std::string> creds, conf;
};

ProfileFiles read_profile() {
  ProfileFiles f;
  f.profile = env("AWS_PROFILE");
  if (f.profile.empty()) f.profile = env("AWS_DEFAULT_PROFILE");
  if (f.profile.empty()) f.profile = "default";
  f.cred_file = env("AWS_SHARED_CREDENTIALS_FILE");
  if (f.cred_file.empty()) f.cred_file = home_file(".aws/credentials");
  f.conf_file = env("AWS_CONFIG_FILE");
  if (f.conf_file.empty()) f.conf_file = home_file(".aws/config");
  f.creds = read_ini_section(f.cred_file, f.profile);
  // The config file heads a section "profile dev" where the credentials file says just "dev";
  // "default" stands bare in both.
  f.conf = read_ini_section(f.conf_file, f.profile == "default" ? "default" : "profile " + f.profile);
  return f;
}

// The S3 endpoint of the profile's "services" section, as the AWS CLI reads it:
//   [profile dev]            [services local]
//   services = local         s3 =
//                              endpoint_url = http://127.0.0.1:9000
std::string services_endpoint(const std::string& conf_file, std::map<std::string, std::string>& conf) {
  auto it = conf.find("services");
  if (it == conf.end() || trim(it->second).empty()) return "";
  for (const auto& [name, value] : read_ini(conf_file, "services " + trim(it->second)).lines) {
    if (name != "s3") continue;
    size_t eq = value.find('=');
    if (eq != std::string::npos && trim(value.substr(0, eq)) == "endpoint_url") return trim(value.substr(eq + 1));
  }
  return "";
}

// Fills region and endpoint, environment before files. With no region configured, c.region keeps
// the value it came with. The region is settled before the switch below, which concerns endpoints
// only and returns early.
void read_location(S3Config& c, ProfileFiles& f) {
  std::map<std::string, std::string>& conf = f.conf;
  std::string region = env("AWS_REGION");
  if (region.empty()) region = env("AWS_DEFAULT_REGION");
  if (region.empty() && conf.count("region")) region = conf["region"];
  if (!region.empty()) c.region = region;
  // As the AWS CLI v2: the switch (variable first, then the profile) drops every configured
  // endpoint, from the environment and from the files alike.
  std::string ignore = env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
  if (ignore.empty() && conf.count("ignore_configured_endpoint_urls")) ignore = conf["ignore_configured_endpoint_urls"];
  if (support::lower(trim(ignore)) == "true") return;
  // From the most specific source to the most general: S3 variable, general variable, services
  // section, then the profile's endpoint_url. Slashes at the end are cut afterwards, because
  // url_for puts its own between endpoint and bucket.
  c.endpoint = env("AWS_ENDPOINT_URL_S3");
  if (c.endpoint.empty()) c.endpoint = env("AWS_ENDPOINT_URL");
  if (c.endpoint.empty()) c.endpoint = services_endpoint(f.conf_file, conf);
  if (c.endpoint.empty() && conf.count("endpoint_url")) c.endpoint = conf["endpoint_url"];
  while (!c.endpoint.empty() && c.endpoint.back() == '/') c.endpoint.pop_back();
}

// Credentials from the AWS CLI, shared by every client of the process until they expire.
struct CliCredentials {
  std::string access_key, secret_key, session_token;
  // Without a value the credentials are kept as long as the tool and the profile stay the same.
  std::optional<std::time_t> expires;  // seconds since the epoch (a time_point overflows past 2262)
};

// "2024-05-01T12:00:00Z", "2024-05-01T12:00:00+00:00" or with fractional seconds; UTC.
std::optional<std::time_t> parse_expiration(const std::string& text) {
  std::tm tm{};
  uint64_t off_h = 0, off_m = 0;
  char sign = 0;
  // strptime returns the first character it did not read, so the fraction and the offset are
  // picked up from there. A "Z", or nothing at all, leaves sign at 0 and the time is taken as UTC.
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  if (*rest == '.') {
    ++rest;
    while (std::isdigit(static_cast<unsigned char>(*rest))) ++rest;
  }
  if (*rest == '+' || *rest == '-') {
    sign = *rest;
    // "hh:mm", as much of the minutes as are digits.
    std::string_view off(rest + 1);
    const size_t colon = off.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // When the digits run to the end this is npos; the length computed from it below is then far
    // too large, and substr cuts it to what is there.
    const size_t minutes_end = off.find_first_not_of("0123456789", colon + 1);
    const auto h = support::plain_u64(off.substr(0, colon), 10);
    const auto m = support::plain_u64(off.substr(colon + 1, minutes_end - colon - 1), 10);
    if (!h || !m) return std::nullopt;
    off_h = *h;
    off_m = *m;
  }
  // timegm reads the fields as UTC; mktime would apply the local time zone of the machine.
  std::time_t t = timegm(&tm);
  const auto offset = static_cast<std::time_t>(off_h * 3600 + off_m * 60);
  // A positive offset means the clock is ahead of UTC, so it is subtracted: 12:00:00+02:00 has an
  // offset of 7200 seconds and becomes 10:00:00 UTC.
  return sign == '+' ? t - offset : sign == '-' ? t + offset : t;
}

// Guards the two cache variables below. It is held while the tool runs, so clients starting
// together wait for one run instead of each starting their own.
std::mutex cli_mutex;
std::optional<CliCredentials> cli_cache;
std::string cli_cache_key;  // the tool and the profile the kept credentials came from

// "aws-cli/2.15.0" from the tool's --version line (version 1 printed it on stderr); "" when
// it says nothing of the kind.
std::string cli_version(const std::string& path) {
  support::ProcessOptions opts;
  opts.timeout_seconds = 30;
  support::ProcessResult r = support::run_process({path, "--version"}, opts);
  // Standard error is read only when standard output is empty.
  std::string text = trim(r.out.empty() ? r.err : r.out);
  if (text.rfind("aws-cli/", 0) != 0) return "";
  return text.substr(0, text.find_first_of(" \t\r\n"));
}

// Runs the CLI once (again only when the kept credentials are about to expire). Returns
// nothing, with `why` saying why, when the tool is missing, fails or answers without keys.
std::optional<CliCredentials> credentials_from_cli(const std::string& profile, std::string& why) {
  std::lock_guard<std::mutex> lock(cli_mutex);
  std::string cli = detail::aws_cli_name();
  std::string path = support::find_program(cli);
  if (path.empty()) {
    why = "the AWS CLI '" + cli + "' is not on PATH (" + detail::AWS_CLI_MISSING_HINT + ")";
    return std::nullopt;
  }
  // A change of tool or profile changes this key, and the kept credentials no longer match.
  std::string key = path + "\n" + profile;
  // Credentials are given up 60 seconds early, so that a request does not start with keys about to
  // lapse. With an expiry at 1000 they are used while the clock is below 940.
  if (cli_cache && cli_cache_key == key && (!cli_cache->expires || *cli_cache->expires - 60 > std::time(nullptr)))
    return cli_cache;
  // Cleared before the run: if the tool fails, the old credentials are not kept for a later call.
  cli_cache.reset();
  support::ProcessOptions opts;
  opts.timeout_seconds = 120;
  support::ProcessResult r =
      support::run_process({path, "configure", "export-credentials", "--format", "process"}, opts);
  // The version is asked for only after a failure, so the normal path starts one process, not two.
  if (!r.ok()) {
    // Version 1 of the CLI has no export-credentials and answers with its whole usage text.
    std::string version = cli_version(path);
    if (version.rfind("aws-cli/1.", 0) == 0) {
      why = "the AWS CLI '" + cli + "' is version 1 (" + version +
            "), which cannot export credentials: AWS CLI version 2 is needed";
      return std::nullopt;
    }
    std::string err = trim(r.err);
    why = "'" + cli + " configure export-credentials --format process' failed" +
          (err.empty() ? std::string() : ": " + err);
    return std::nullopt;
  }
  CliCredentials c;
  try {
    auto j = nlohmann::json::parse(r.out);
    // A missing field becomes an empty string, judged below. A field of another type throws a json
    // exception and ends in the same handler as unparsable output.
    c.access_key = j.value("AccessKeyId", "");
    c.secret_key = j.value("SecretAccessKey", "");
    c.session_token = j.value("SessionToken", "");
    if (j.contains("Expiration") && j["Expiration"].is_string())
      c.expires = parse_expiration(j["Expiration"].get<std::string>());
  } catch (const nlohmann::json::exception&) {
    why = "'" + cli + " configure export-credentials' printed no JSON";
    return std::nullopt;
  }
  // The session token is not required, because long-lived keys have none.
  if (c.access_key.empty() || c.secret_key.empty()) {
    why = "'" + cli + " configure export-credentials' gave no keys";
    return std::nullopt;
  }
  // Reached only with both keys present, so a failed run is not cached and the next call tries
  // again.
  cli_cache = c;
  cli_cache_key = key;
  return c;
}

}  // namespace

// Reads region and endpoint without looking for credentials, so it neither starts the CLI nor
// throws for want of keys.
S3Config S3Config::location_from_environment() {
  S3Config c;
  ProfileFiles f = read_profile();
  read_location(c, f);
  return c;
}

// Sources are tried in order: anonymous switch, environment, profile files, AWS CLI. The first
// that yields both access key and secret key wins, and credential_source records which it was. The
// CLI comes last because it costs a process. Throws S3Error with code NoCredentials when all fail.
S3Config S3Config::from_environment() {
  S3Config c;
  ProfileFiles f = read_profile();
  read_location(c, f);
  // Only the exact value "1" counts. The keys stay empty, and send leaves the request unsigned
  // because of the anonymous flag.
  if (env("PELLAM_S3_ANONYMOUS") == "1") {
    c.anonymous = true;
    c.credential_source = "anonymous (PELLAM_S3_ANONYMOUS=1)";
    return c;
  }
  c.access_key = env("AWS_ACCESS_KEY_ID");
  c.secret_key = env("AWS_SECRET_ACCESS_KEY");
  c.session_token = env("AWS_SESSION_TOKEN");
  if (!c.access_key.empty() && !c.secret_key.empty()) {
    c.credential_source = "environment";
    return c;
  }
  // Credentials come as a pair: from the environment or from the profile, never mixed.
  auto pick = [&](const char* name) {
    // The credentials file goes before the config file when both have the name.
    if (f.creds.count(name)) return f.creds[name];
    return f.conf.count(name) ? f.conf[name] : std::string();
  };
  // These assignments overwrite all three environment values, so a lone key or a stale session
  // token from there does not end up beside the profile's keys.
  c.access_key = pick("aws_access_key_id");
  c.secret_key = pick("aws_secret_access_key");
  c.session_token = pick("aws_session_token");
  if (!c.access_key.empty() && !c.secret_key.empty()) {
    c.credential_source = "profile '" + f.profile + "' of " + f.cred_file + " / " + f.conf_file;
    return c;
  }
  std::string why;
  // `why` is filled when the CLI gives nothing, and becomes part of the error below.
  if (auto cli = credentials_from_cli(f.profile, why)) {
    c.access_key = cli->access_key;
    c.secret_key = cli->secret_key;
    c.session_token = cli->session_token;
    c.credential_source = "aws CLI";
    return c;
  }
  throw S3Error("No S3 credentials found: checked AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY, profile '" + f.profile +
                    "' in " + (f.cred_file.empty() ? "~/.aws/credentials" : f.cred_file) + " and " +
                    (f.conf_file.empty() ? "~/.aws/config" : f.conf_file) + ", and " + why +
                    ". Set PELLAM_S3_ANONYMOUS=1 to send unsigned requests.",
                "NoCredentials", 0);
}

// Reads the environment and the files anew on each call; empty when no endpoint is configured or
// the ignore switch is on.
std::string endpoint_override() { return S3Config::location_from_environment().endpoint; }

// Wider than the rule for host names: capitals, '_' and lengths up to 255 pass, and url_for sends
// such buckets path-style. A '/' or '?' is refused. Throws std::invalid_argument, not S3Error.
void check_bucket_name(const std::string& b) {
  auto refuse = [&](const std::string& why) {
    throw std::invalid_argument("Invalid S3 bucket name '" + b + "': " + why);
  };
  if (b.empty() || b.size() > 255) refuse("must be 1 to 255 characters long");
  for (char c : b) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'))
      refuse("only letters, digits, '.', '-' and '_' are allowed");
  }
}

// The limit counts bytes, not characters. An empty key passes, because requests on the bucket
// itself have none.
void check_key(const std::string& key) {
  if (key.size() > 1024)
    throw std::invalid_argument("Invalid S3 key '" + key.substr(0, 64) + "...': longer than 1024 bytes");
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    std::string_view seg =
        std::string_view(key).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // libcurl folds dot segments before sending, so "a/../b" would reach the object "b". Only a
    // whole segment is refused: "a..b" passes.
    if (seg == "..") throw std::invalid_argument("Invalid S3 key '" + key + "': '..' segments are not allowed");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

S3Client::S3Client(S3Config config) : config_(std::move(config)) {}

// Percent-encodes byte by byte with capital hex digits, as AWS signatures expect: a space becomes
// "%20" and the UTF-8 bytes C3 A9 become "%C3%A9". keep_slash leaves '/' as the separator in keys.
// The bytes are read as unsigned, which keeps c >> 4 within the hex table.
std::string S3Client::uri_encode(std::string_view text, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Encodes first and sorts afterwards, since the signature is defined over the order of the encoded
// names. {uploadId: x, partNumber: 2} gives "partNumber=2&uploadId=x", and a name without a value
// keeps its '=', as in "delete=".
std::string S3Client::canonical_query(std::vector<std::pair<std::string, std::string>> query) {
  for (auto& [k, v] : query) {
    k = uri_encode(k, false);
    v = uri_encode(v, false);
  }
  std::sort(query.begin(), query.end());
  std::string out;
  for (auto& [k, v] : query) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

std::string S3Client::url_for(const std::string& bucket, const std::string& key, const std::string& query,
                              const std::string& region) const {
  std::string url;
  std::string path = "/" + uri_encode(key, true);
  if (!config_.endpoint.empty()) {
    url = config_.endpoint + "/" + uri_encode(bucket, false) + (key.empty() ? "/" : path);
  } else if (virtual_host_bucket(bucket)) {
    url = "https://" + bucket + ".s3." + region + ".amazonaws.com" + path;
  } else {
    url = "https://s3." + region + ".amazonaws.com/" + uri_encode(bucket, false) + (key.empty() ? "/" : path);
  }
  if (!query.empty()) url += "?" + query;
  return url;
}

// A region learned from a server's answer goes before the configured one.
std::string S3Client::region_of(const std::string& bucket) const {
  auto it = bucket_regions_.find(bucket);
  return it == bucket_regions_.end() ? config_.region : it->second;
}

// Makes up to three attempts and returns only for a status below 300 without a hidden error;
// everything else throws. Although const, it changes handle_ and bucket_regions_ and takes no lock
// for them, so one client serves one thread at a time.
S3Client::Response S3Client::send(const Request& request) const {
  check_bucket_name(request.bucket);
  check_key(request.key);
  if (!config_.anonymous && (config_.access_key.empty() || config_.secret_key.empty()))
    throw S3Error("No S3 credentials for " + location(request.bucket, request.key) +
                      "; set PELLAM_S3_ANONYMOUS=1 to send unsigned requests",
                  "NoCredentials", 0);
  // Query and payload hash are the same for all attempts; the URL and the signature are made anew
  // below because the region can change.
  std::string query = canonical_query(request.query);
  std::string payload_hash = support::sha256_hex(request.body);
  bool has_body = request.method == "PUT" || request.method == "POST";
  bool redirected = false;

  for (int attempt = 1;; ++attempt) {
    std::string region = region_of(request.bucket);
    std::string url = url_for(request.bucket, request.key, query, region);
    Response response;
    Transfer t{&request, &response, 0, false, nullptr};
    const CurlApi& curl = curl_api();
    // The handle is created on the first request and kept, so that libcurl can reuse open
    // connections.
    if (!handle_) {
      CURL* fresh = curl.easy_init();
      if (!fresh) throw S3Error("cannot create an HTTP handle", "NetworkError", 0);
      handle_ = std::shared_ptr<void>(fresh, [](void* p) { curl_api().easy_cleanup(p); });
    }
    CURL* h = handle_.get();
    // Clears the options of the previous attempt, among them the method and the pointers to its
    // Transfer and error buffer, which no longer exist. Open connections survive a reset.
    curl.easy_reset(h);
    struct curl_slist* headers = nullptr;
    // libcurl copies the line, so the temporary string may go; the call returns the head of the
    // list, which has to be stored.
    auto add = [&](const std::string& line) { headers = curl.slist_append(headers, line.c_str()); };
    bool content_type = false;
    for (auto& [k, v] : request.headers) {
      add(k + ": " + v);
      if (strcasecmp(k.c_str(), "content-type") == 0) content_type = true;
    }
    // Left to itself, libcurl would label the body as form data.
    if (has_body && !content_type) add("Content-Type: application/octet-stream");
    add("x-amz-content-sha256: " + payload_hash);
    if (!config_.session_token.empty()) add("x-amz-security-token: " + config_.session_token);

    curl.easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which a program with several threads
    // cannot bear.
    curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    // Gives up after 120 seconds below one byte per second. There is no limit on the total time
    // here, so a large object may take as long as it needs while data flows.
    curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 120L);
    std::string ca = env("AWS_CA_BUNDLE");
    if (!ca.empty()) curl.easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    if (request.method == "HEAD") {
      // Setting just the method word to HEAD would leave libcurl waiting for a body that does not
      // come.
      curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET") {
      curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (has_body) {
      // The explicit size lets the body contain zero bytes. libcurl does not copy the data, so the
      // body of the request must stay alive until easy_perform returns.
      curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // A null pointer would make libcurl ask its read callback for the data, so an empty body is
      // given as "".
      curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    }
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (!config_.anonymous) {
      // Provider, region and service, for example "aws:amz:eu-west-1:s3". libcurl computes the
      // signature itself and takes the access key as user name and the secret key as password.
      std::string sigv4 = "aws:amz:" + region + ":s3";
      curl.easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
      curl.easy_setopt(h, CURLOPT_USERNAME, config_.access_key.c_str());
      curl.easy_setopt(h, CURLOPT_PASSWORD, config_.secret_key.c_str());
    }
    curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // libcurl calls the progress function only with this option at 0; without it an interrupt
    // would go unnoticed during a transfer.
    curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    // A request that must go through while the program stops may not hold it up for long.
    if (!request.stops_on_interrupt) curl.easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl.easy_perform(h);
    long status = 0;
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Freed before the first throw after the transfer, so no error path leaks the list.
    curl.slist_free_all(headers);
    // Comes before the look at rc, which would show just a write error in place of the receiver's
    // exception.
    if (t.error) std::rethrow_exception(t.error);
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw support::Interrupted();

    std::string op = operation_name(request);
    std::string where = " (" + location(request.bucket, request.key) + ")";
    bool retryable = false;
    std::string code, message;
    if (rc != CURLE_OK) {
      code = "NetworkError";
      // The error buffer has the details of this failure; the general text for the code is used
      // when it is empty.
      message = errbuf[0] ? errbuf : curl.easy_strerror(rc);
      retryable = true;
    } else if ((status == 301 || status == 400) && !redirected && !t.delivered &&
               response.headers.count("x-amz-bucket-region") && region_name(response.headers["x-amz-bucket-region"]) &&
               response.headers["x-amz-bucket-region"] != region) {
      // The bucket lives in another region: ask there, once, and keep asking there.
      bucket_regions_[request.bucket] = response.headers["x-amz-bucket-region"];
      // A second answer naming another region is reported as an error, so two regions cannot pass
      // the request back and forth.
      redirected = true;
      // The loop's own increment brings the number back, so the change of region costs none of the
      // three attempts.
      --attempt;
      continue;
    } else if (status >= 300 || (status == 200 && (op == "CopyObject" || op == "CompleteMultipartUpload") &&
                                 parse_error(response.body, code, message))) {
      // For a late failure with status 200 the condition above has already filled in the code.
      // When no document can be read, the status serves: a HEAD on a missing object gives code
      // "404" and message "Not Found".
      if (code.empty() && !parse_error(response.body, code, message)) {
        code = std::to_string(status);
        message = reason_phrase(status);
      }
      // Server errors and late failures with status 200 may pass on a second try; 3xx and 4xx
      // answers would come back the same.
      retryable = status >= 500 || status == 200;
    } else {
      response.status = status;
      return response;
    }
    // Waits 200 ms after the first failure and 400 ms after the second; the third throws. A
    // pending interrupt ends the retries at once.
    if (retryable && attempt < 3 && !t.delivered && !support::interrupt_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
      continue;
    }
    throw S3Error("An error occurred (" + code + ") when calling the " + op + " operation: " + message + where, code,
                  status);
  }
}

// Returns the size from the content-length header, or 0 when it is absent or unreadable. A missing
// object throws from send.
uint64_t S3Client::head_object(const std::string& bucket, const std::string& key) const {
  Request r;
  r.method = "HEAD";
  r.bucket = bucket;
  r.key = key;
  auto resp = send(r);
  auto it = resp.headers.find("content-length");
  return it == resp.headers.end() ? 0 : support::plain_u64(it->second, 10).value_or(0);
}

// Fetches one page. An empty token asks for the first one, and max_keys of 0 or less leaves the
// page size to the server. next_token stays empty on the last page.
ListPage S3Client::list_objects_v2(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                                   const std::string& token, int max_keys) const {
  Request r;
  r.bucket = bucket;
  r.query = {{"list-type", "2"}};
  if (!prefix.empty()) r.query.emplace_back("prefix", prefix);
  if (!delimiter.empty()) r.query.emplace_back("delimiter", delimiter);
  if (!token.empty()) r.query.emplace_back("continuation-token", token);
  if (max_keys > 0) r.query.emplace_back("max-keys", std::to_string(max_keys));
  auto resp = send(r);
  pugi::xml_document doc;
  if (!doc.load_buffer(resp.body.data(), resp.body.size()))
    throw S3Error("unreadable listing answer" + std::string(" (") + location(bucket, prefix) + ")", "InvalidResponse",
                  resp.status);
  pugi::xml_node root = doc.child("ListBucketResult");
  ListPage page;
  for (pugi::xml_node cp : root.children("CommonPrefixes")) page.common_prefixes.push_back(cp.child_value("Prefix"));
  for (pugi::xml_node c : root.children("Contents")) {
    page.contents.push_back({c.child_value("Key"), support::plain_u64(c.child_value("Size"), 10).value_or(0)});
  }
  if (std::string(root.child_value("IsTruncated")) == "true") {
    page.next_token = root.child_value("NextContinuationToken");
    // Without this check list_pages would take the empty token for the end and silently leave out
    // the remaining keys.
    if (page.next_token.empty())
      throw S3Error("truncated listing without a continuation token (" + location(bucket, prefix) + ")",
                    "InvalidResponse", resp.status);
  }
  return page;
}

// Calls `each` page by page and stops as soon as it answers false, returning false itself. An
// empty listing still brings one call, with an empty page.
bool S3Client::list_pages(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                          const std::function<bool(const ListPage&)>& each) const {
  std::string token;
  do {
    ListPage page = list_objects_v2(bucket, prefix, delimiter, token);
    if (!each(page)) return false;
    token = std::move(page.next_token);
  } while (!token.empty());
  return true;
}

std::vector<std::string> S3Client::list_keys(const std::string& bucket, const std::string& prefix) const {
  std::vector<std::string> keys;
  // With no delimiter the server does not group keys, so those at any depth below the prefix are
  // returned.
  list_pages(bucket, prefix, "", [&](const ListPage& page) {
    for (const auto& obj : page.contents) keys.push_back(obj.key);
    return true;
  });
  return keys;
}

// Streams the object to on_data in chunks. Both ends of the range are inclusive: {0, 99} sends
// "bytes=0-99" and asks for 100 bytes. If this throws, on_data may already have received part of
// the object.
void S3Client::get_object(const std::string& bucket, const std::string& key,
                          const std::function<void(std::string_view)>& on_data,
                          std::optional<std::pair<uint64_t, uint64_t>> range) const {
  Request r;
  r.bucket = bucket;
  r.key = key;
  r.on_data = on_data;
  if (range)
    r.headers.emplace_back("Range", "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->second));
  send(r);
}

void S3Client::put_object(const std::string& bucket, const std::string& key, std::string_view body) const {
  Request r;
  r.method = "PUT";
  r.bucket = bucket;
  r.key = key;
  r.body = body;
  send(r);
}

void S3Client::delete_object(const std::string& bucket, const std::string& key) const {
  Request r;
  r.method = "DELETE";
  r.bucket = bucket;
  r.key = key;
  send(r);
}

// Deletes many keys with one request and returns those the server refused. In quiet mode successes
// are not listed, so an empty result means no key failed. The keys are not split into batches
// here, and S3 takes at most 1000 per request.
std::vector<DeleteFailure> S3Client::delete_objects(const std::string& bucket,
                                                    const std::vector<std::string>& keys) const {
  pugi::xml_document req;
  pugi::xml_node del = req.append_child("Delete");
  del.append_child("Quiet").text().set("true");
  for (auto& k : keys) del.append_child("Object").append_child("Key").text().set(k.c_str());
  std::string body = xml_body(req);
  Request r;
  r.method = "POST";
  r.bucket = bucket;
  r.query = {{"delete", ""}};
  // S3 demands a checksum of the body for this operation.
  r.headers = {{"Content-Type", "application/xml"}, {"Content-MD5", support::md5_base64(body)}};
  r.body = body;
  auto resp = send(r);
  std::vector<DeleteFailure> failures;
  pugi::xml_document doc;
  if (!doc.load_buffer(resp.body.data(), resp.body.size()))
    throw S3Error("unreadable delete answer (" + location(bucket, "") + ")", "InvalidResponse", resp.status);
  // Failures of single keys come inside a 200 answer, so send does not throw for them.
  for (pugi::xml_node e : doc.child("DeleteResult").children("Error"))
    failures.push_back({e.child_value("Key"), e.child_value("Code"), e.child_value("Message")});
  return failures;
}

void S3Client::copy_object(const std::string& src_bucket, const std::string& src_key, const std::string& dst_bucket,
                           const std::string& dst_key) const {
  // The source travels in a header, where the checks of send do not reach it; send checks the
  // destination.
  check_bucket_name(src_bucket);
  check_key(src_key);
  Request r;
  r.method = "PUT";
  r.bucket = dst_bucket;
  r.key = dst_key;
  r.headers = {{"x-amz-copy-source", uri_encode(src_bucket + "/" + src_key, true)}};
  send(r);
}

std::string S3Client::create_multipart_upload(const std::string& bucket, const std::string& key) const {
  Request r;
  r.method = "POST";
  r.bucket = bucket;
  r.key = key;
  r.query = {{"uploads", ""}};
  auto resp = send(r);
  pugi::xml_document doc;
  doc.load_buffer(resp.body.data(), resp.body.size());
  std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  // Also catches an answer that is not readable XML, since the document then has no such node.
  if (id.empty())
    throw S3Error("no upload id in the answer (" + location(bucket, key) + ")", "InvalidResponse", resp.status);
  // The cleanup holds copies and makes its own client, so it works after this client is gone and
  // does not touch a handle that may be in the middle of a transfer.
  S3Config config = config_;
  auto cleanup = std::make_unique<support::InterruptCleanup>(
      [config, bucket, key, id] { S3Client(config).abort_multipart_upload(bucket, key, id); });
  std::lock_guard<std::mutex> lock(open_uploads_mutex);
  open_uploads[id] = std::move(cleanup);
  return id;
}

// Returns the part's ETag as the server sent it, quotes included. The caller must keep it, in part
// order, for complete_multipart_upload.
std::string S3Client::upload_part(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                  int part_number, std::string_view body) const {
  Request r;
  r.method = "PUT";
  r.bucket = bucket;
  r.key = key;
  r.query = {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}};
  r.body = body;
  auto resp = send(r);
  auto it = resp.headers.find("etag");
  if (it == resp.headers.end())
    throw S3Error("no ETag for part " + std::to_string(part_number) + " (" + location(bucket, key) + ")",
                  "InvalidResponse", resp.status);
  return it->second;
}

void S3Client::complete_multipart_upload(const std::string& bucket, const std::string& key,
                                         const std::string& upload_id, const std::vector<std::string>& etags) const {
  pugi::xml_document req;
  pugi::xml_node root = req.append_child("CompleteMultipartUpload");
  for (size_t i = 0; i < etags.size(); ++i) {
    pugi::xml_node part = root.append_child("Part");
    // Parts are numbered from 1, so etags[0] must belong to the upload_part call with part_number
    // 1, etags[1] to 2, and so on without gaps.
    part.append_child("PartNumber").text().set(static_cast<unsigned>(i + 1));
    part.append_child("ETag").text().set(etags[i].c_str());
  }
  std::string body = xml_body(req);
  Request r;
  r.method = "POST";
  r.bucket = bucket;
  r.key = key;
  r.query = {{"uploadId", upload_id}};
  r.headers = {{"Content-Type", "application/xml"}};
  r.body = body;
  send(r);
  // Reached only when the upload is complete. If send throws, the entry stays, and an interrupt
  // can still abort the upload.
  forget_upload(upload_id);
}

void S3Client::abort_multipart_upload(const std::string& bucket, const std::string& key,
                                      const std::string& upload_id) const noexcept {
  try {
    Request r;
    r.method = "DELETE";
    r.bucket = bucket;
    r.key = key;
    r.query = {{"uploadId", upload_id}};
    // The abort may run because of an interrupt, so the interrupt must not stop it; send gives
    // such a request 10 seconds per attempt.
    r.stops_on_interrupt = false;
    // Done before sending, so the entry is gone even when the request fails.
    forget_upload(upload_id);
    send(r);
  } catch (...) {
    // The upload is abandoned either way; the service expires unfinished parts.
  }
}

}  // namespace pellam::drisket
