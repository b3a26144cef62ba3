#pragma once
// Local and S3 file paths: one set of operations for a local file or directory and for an
// S3 object or key prefix.
//
// A location is a text (`Uri`: "s3://bucket/key", "file:///path", or a plain local path),
// a `LocalFile` or an `S3File`. Operations that touch S3 create their own client for the
// call (credentials, region and endpoint from the standard AWS environment variables and
// shared files; AWS_ENDPOINT_URL / AWS_ENDPOINT_URL_S3 select a local S3 server).
//
// Streaming:
//   auto out = open_output("s3://bucket/out/x.csv");   // or a local path
//   out->write("a,b\r\n"); out->close();
//   for_each_line("s3://bucket/in.txt", [](std::string_view line) { ...; return true; });
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "pellam/service/vorrel/drisket/s3_client.h"
#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/support/sink.h"

namespace pellam::drisket {

using Uri = std::string;
using Logger = std::shared_ptr<spdlog::logger>;  // nullptr: log nothing

struct LocalFile {
  std::string path;
  bool operator==(const LocalFile&) const = default;
};

struct S3File {
  std::string bucket;
  std::string key;  // "" = bucket root; ending in "/" = directory; else an object
  bool operator==(const S3File&) const = default;
};

using File = std::variant<LocalFile, S3File>;
// Any location argument; monostate stands for a value of no known kind (no location).
using PathLike = std::variant<std::monostate, Uri, LocalFile, S3File>;

inline PathLike as_path(const File& f) {
  if (auto* l = std::get_if<LocalFile>(&f)) return *l;
  return std::get<S3File>(f);
}

inline const std::vector<std::string> S3_PREFIXES{"s3://"};
inline const std::vector<std::string> LOCAL_PREFIXES{"file:///", "file://"};

// Size of the parts of multipart uploads (and of the S3 output sink's buffer).
inline constexpr size_t MULTIPART_PART_SIZE = size_t{16} << 20;

// "LocalFile(path='x')", "S3File(bucket='b', key='k')".
std::string repr(const LocalFile& f);
std::string repr(const S3File& f);
// A location as messages show it: a text as given, a record in its text form.
std::string text_of(const PathLike& p);

// Parses a location; nullopt only for the empty text.
std::optional<File> to_file(const std::string& uri);
// Formats a record as a location; a text comes back unchanged; no location gives nullopt.
std::optional<std::string> to_uri(const PathLike& file);

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  std::string uri;  // absolute local path (directories end in "/") or s3:// URI
  bool is_dir = false;
  bool operator==(const DirEntry&) const = default;
};

class Path {
 public:
  static std::string sep(const PathLike& file);
  static bool is_s3(const std::string& uri);
  // For an S3 location: the parent "directory" URI (ends in "/").
  static std::string dirname(const PathLike& file);
  // nullopt when a later part is an S3 location.
  static std::optional<std::string> join(const PathLike& f1, const std::vector<std::string>& parts);
  static std::string expanduser(const PathLike& file);
  static std::string abspath(const PathLike& file);
  static bool isabs(const PathLike& file);

  // S3: false only when the service answers "not found" (404, NoSuchKey, NoSuchBucket);
  // a refusal (AccessDenied, ...) or a failed request throws S3Error, here and in every
  // test and listing built on it.
  static bool s3_exists(const S3File& file);
  static bool exists(const PathLike& file);
  static bool is_file(const PathLike& file);
  static bool is_dir(const PathLike& file);
  // Throws std::invalid_argument "Incorrect extension provided: <ext>".
  static bool contains_ext(const std::string& uri, const std::string& ext = ".yon");

  // One directory level; empty when `uri` names no existing directory.
  static std::vector<DirEntry> list_files(const std::string& uri, bool dirs = true, bool files = true);
  // The S3 side of contains_ext and list_files for a prefix the caller already takes for a
  // directory: the listing alone, no existence request (a missing prefix lists nothing).
  static bool s3_contains_ext(const S3File& dir, const std::string& ext);
  static std::vector<DirEntry> s3_list_files(const S3File& dir, bool dirs, bool files);
  static void makedirs(const PathLike& file, bool exist_ok = true);
  // S3 failures are logged at error level ("Couldn't delete: ...") and give false; local
  // failures throw.
  static bool rm(const PathLike& file, const Logger& logger = nullptr);
  static bool rmtree(const PathLike& file, const Logger& logger = nullptr);
};

LocalFile download_file_s3(const S3File& f, const std::string& directory, const std::string& basename = "",
                           const Logger& logger = nullptr);
void upload_file_s3(const LocalFile& src, const S3File& dst, const Logger& logger = nullptr);
// Any direction between local disk and S3; throws std::invalid_argument for a source or
// destination that is no location.
void copy_file(const PathLike& src, const PathLike& dst, const Logger& logger = nullptr);
// Mirrors an S3 prefix into a local directory with `aws s3 sync` (the tool found on PATH, or
// the one PELLAM_AWS_CLI names), retrying after waits of 2, 4, 8, ... seconds; nullopt when
// max_retries < 1. A missing tool throws std::runtime_error at once.
std::optional<bool> sync_s3_to_local(const std::string& uri, const std::string& local_directory, int max_retries = 10,
                                     const Logger& logger = nullptr);

// Byte sink for a local path (file:// URIs included) or an S3 object (multipart upload in
// 16 MiB parts; a single PUT when smaller). Nothing is published in S3 until close();
// destroying an unclosed S3 sink abandons the upload. Throws support::IoError.
std::unique_ptr<support::Sink> open_output(const std::string& path_or_uri);
// Byte stream reading a local file or an S3 object (fetched in ranged parts).
// Throws support::IoError for a missing or unreadable file; S3Error from S3.
std::unique_ptr<std::istream> open_input(const std::string& path_or_uri);
// Calls `line` for each line (without "\n" or "\r\n") until it returns false.
void for_each_line(const std::string& path_or_uri, const std::function<bool(std::string_view)>& line);
std::vector<std::string> read_lines(const std::string& path_or_uri);
std::string read_text(const std::string& path_or_uri);

namespace detail {
// The sync loop with its command runner and clock replaceable (tests).
struct SyncHooks {
  std::function<support::ProcessResult(const std::vector<std::string>&)> run;
  std::function<void(int seconds)> sleep;
};
std::optional<bool> sync_s3_to_local(const std::string& uri, const std::string& local_directory, int max_retries,
                                     const Logger& logger, const SyncHooks& hooks);
// The AWS command-line tool: "aws" on PATH unless PELLAM_AWS_CLI names another.
std::string aws_cli_name();
// What a message adds when the tool cannot be found or started: the package is only a
// recommendation of ours, so a system may well lack it.
inline constexpr const char* AWS_CLI_MISSING_HINT = "Debian package: awscli; PELLAM_AWS_CLI may name another";
std::vector<std::string> sync_command(const std::string& uri, const std::string& local_directory);
// True when a key's part below a synced prefix would leave the local directory.
bool escapes_directory(const std::string& relative);
}  // namespace detail

}  // namespace pellam::drisket
