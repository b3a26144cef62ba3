// Transfers between local disk and S3: single files in either direction, server-side copies,
// and directory mirroring through the AWS command-line tool.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/drisket/internal.h"
#include "pellam/service/vorrel/drisket/local_path.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/support/text_input.h"

namespace pellam::drisket {
namespace {

// Running count of one transfer; reports at most once per MiB (and at the end).
class Progress {
 public:
  Progress(uint64_t total, Logger logger) : total_(total), logger_(std::move(logger)) {}
  void add(uint64_t n) {
    // Both counters are atomic and fetch_add returns the old value, so n is added again to get the
    // count including this call. For 2.5 MiB arriving in 16 KiB chunks, reports come at 1 MiB
    // (40%), 2 MiB (80%) and the end (100%).
    uint64_t seen = seen_.fetch_add(n) + n;
    uint64_t pending = pending_.fetch_add(n) + n;
    if (pending < (uint64_t{1} << 20) && seen < total_) return;
    pending_ = 0;
    // A total of zero would divide by zero, so an empty transfer counts as 100%.
    double perc = total_ ? static_cast<double>(seen) / static_cast<double>(total_) * 100.0 : 100.0;
    if (logger_) PELLAM_LOG_DEBUG(logger_, "perc: {:6.2f}%", perc);
  }

 private:
  uint64_t total_;
  Logger logger_;
  std::atomic<uint64_t> seen_{0};
  std::atomic<uint64_t> pending_{0};
};

// Takes the error number as an argument because building the message and path strings may change
// errno before the exception is made.
[[noreturn]] void throw_errno(int err, const std::string& what, const std::string& path) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

void require_object_key(const S3File& f) {
  check_bucket_name(f.bucket);
  if (f.key.empty()) throw std::invalid_argument("No S3 object key in '" + *to_uri(f) + "'");
  check_key(f.key);
}

// A file name taken from an S3 key must stay a plain name inside its directory.
void check_local_name(const std::string& name, const S3File& from) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    throw std::invalid_argument("Invalid local file name '" + name + "' for S3 object '" + *to_uri(from) + "'");
}

// Returns nullopt when the value names neither a local file nor an S3 object; copy_file turns that
// into its final error.
std::optional<File> file_of(const PathLike& p) {
  if (auto* s = std::get_if<Uri>(&p)) return to_file(*s);
  if (auto* l = std::get_if<LocalFile>(&p)) return File(*l);
  if (auto* f = std::get_if<S3File>(&p)) return File(*f);
  return std::nullopt;
}

void copy_local(const std::string& src, const std::string& dst) {
  std::error_code ec;
  // equivalent() compares the files themselves, not their names, so a symlink or hard link to the
  // source is caught as well. This has to come before the sink is opened on dst.
  if (std::filesystem::exists(dst, ec) && std::filesystem::equivalent(src, dst, ec))
    throw std::invalid_argument("'" + src + "' and '" + dst + "' are the same file");
  support::refuse_special_file(src);
  std::ifstream in(src, std::ios::binary);
  // The stream library need not set errno when an open fails, so a zero falls back to ENOENT
  // rather than reporting "success".
  if (!in) throw_errno(errno ? errno : ENOENT, "cannot open file", src);
  // On POSIX systems a directory can be opened for reading without an error, so a successful open
  // does not rule one out.
  if (local::is_dir(src)) throw_errno(EISDIR, "cannot copy a directory", src);
  // Through the one sink of outputs: complete or not there, a device or a link written, not replaced.
  auto out = support::open_file_sink(dst);
  std::vector<char> buf(1 << 20);
  while (in) {
    // The last read usually comes up short and sets failbit as well as eofbit, yet its bytes still
    // count. That is why gcount() decides what is written, and only bad() is treated as a failure
    // after the loop.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n > 0) out->write(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  if (in.bad()) throw_errno(EIO, "cannot read file", src);
  // Reached only after a full read. A throw before this point destroys the sink unclosed, and the
  // partial copy is dropped.
  out->close();
}

}  // namespace

Logger module_logger() { return support::get_logger("drisket"); }

void log_delete_failure(const Logger& logger, const std::string& what, const std::string& reason) {
  // A null logger falls back to the module's own, so a failed deletion is reported even when the
  // caller passed none.
  Logger log = logger ? logger : module_logger();
  PELLAM_LOG_ERROR(log, "Couldn't delete: {}. Reason: {}", what, reason);
}

LocalFile download_file_s3(const S3File& f, const std::string& directory, const std::string& basename,
                           const Logger& logger) {
  if (logger) logger->debug("downloading from s3. bucket: {}. key: {}", f.bucket, f.key);
  require_object_key(f);
  S3Client client = S3Client::from_environment();
  // The size serves the progress report, and the request also makes a missing object fail before
  // any local file is opened.
  uint64_t total = client.head_object(f.bucket, f.key);
  std::string name = basename;
  // Without a given name, the last segment of the key is used once trailing slashes are gone:
  // "data/run1/" becomes "run1". A key made only of slashes leaves an empty name, which
  // check_local_name refuses.
  if (name.empty()) {
    name = f.key;
    while (!name.empty() && name.back() == '/') name.pop_back();
    name = support::posixpath::basename(name);
  }
  check_local_name(name, f);
  std::string target = support::posixpath::abspath(support::posixpath::join(directory, {name}));

  Progress progress(total, logger);
  // Through the one sink of outputs: an object that fails part-way leaves nothing.
  auto out = support::open_file_sink(target);
  // Chunks go to the sink as they arrive, so memory use does not grow with the object. Progress is
  // counted after the write and so covers bytes already handed over.
  client.get_object(f.bucket, f.key, [&](std::string_view chunk) {
    out->write(chunk);
    progress.add(chunk.size());
  });
  out->close();
  return LocalFile{target};
}

void upload_file_s3(const LocalFile& src, const S3File& dst, const Logger& logger) {
  if (logger) logger->debug("uploading to s3. bucket: {}. key: {}", dst.bucket, dst.key);
  require_object_key(dst);
  struct stat st;
  // The source is examined before a client is created, so a missing file or a directory is
  // reported without looking for credentials.
  if (::stat(src.path.c_str(), &st) != 0) throw_errno(errno, "cannot read file", src.path);
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, "cannot upload a directory", src.path);
  uint64_t total = static_cast<uint64_t>(st.st_size);
  std::ifstream in(src.path, std::ios::binary);
  if (!in) throw_errno(errno ? errno : EACCES, "cannot read file", src.path);
  S3Client client = S3Client::from_environment();
  Progress progress(total, logger);
  std::string part(std::min<uint64_t>(total, MULTIPART_PART_SIZE), '\0');
  // Refills part with up to one part's worth of bytes and trims it to what was read. An empty part
  // means the end of the file; a real read error throws, so truncated data is not sent as if
  // complete.
  auto read_part = [&]() {
    part.resize(MULTIPART_PART_SIZE);
    in.read(part.data(), static_cast<std::streamsize>(part.size()));
    part.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) throw_errno(EIO, "cannot read file", src.path);
  };
  // A file of exactly one part still goes as a single PUT; multipart starts one byte above that.
  if (total <= MULTIPART_PART_SIZE) {
    read_part();
    client.put_object(dst.bucket, dst.key, part);
    progress.add(part.size());
    return;
  }
  std::string upload_id = client.create_multipart_upload(dst.bucket, dst.key);
  try {
    std::vector<std::string> etags;
    while (true) {
      read_part();
      // A 32 MiB file gives two full 16 MiB parts, then an empty read that ends the loop here. The
      // etags test matters if the file was emptied after stat: one empty part is still sent, since
      // an upload cannot be completed without parts.
      if (part.empty() && !etags.empty()) break;
      etags.push_back(client.upload_part(dst.bucket, dst.key, upload_id, static_cast<int>(etags.size() + 1), part));
      progress.add(part.size());
      // A short part can only be the last one: 40 MiB goes as 16, 16 and 8 MiB, and the loop ends
      // here without another read.
      if (part.size() < MULTIPART_PART_SIZE) break;
    }
    client.complete_multipart_upload(dst.bucket, dst.key, upload_id, etags);
  } catch (...) {
    // Catches everything, local read errors included, because an unfinished upload keeps its parts
    // stored in S3. The abort is noexcept, so the original exception is the one rethrown.
    client.abort_multipart_upload(dst.bucket, dst.key, upload_id);
    throw;
  }
}

// Chooses the transfer by the kinds of the two ends. Local and S3 combinations each return from
// their own branch, so the throw at the end is reached when file_of could not place one of the
// ends.
void copy_file(const PathLike& src, const PathLike& dst, const Logger& logger) {
  if (logger) logger->info("Copy. From: {}. To: {}", text_of(src), text_of(dst));
  auto s = file_of(src);
  auto d = file_of(dst);
  if (s && d) {
    auto* s3s = std::get_if<S3File>(&*s);
    auto* s3d = std::get_if<S3File>(&*d);
    auto* ls = std::get_if<LocalFile>(&*s);
    auto* ld = std::get_if<LocalFile>(&*d);
    if (s3s && ld) {
      // The destination is split because download_file_s3 joins directory and name again. If the
      // name part comes out empty, that method falls back to the last segment of the key.
      download_file_s3(*s3s, Path::dirname(*ld), support::posixpath::basename(ld->path), logger);
      return;
    }
    if (ls && ld) {
      copy_local(ls->path, ld->path);
      return;
    }
    if (ls && s3d) {
      upload_file_s3(*ls, *s3d, logger);
      return;
    }
    if (s3s && s3d) {
      require_object_key(*s3s);
      require_object_key(*s3d);
      // The service copies the object itself, so its bytes do not pass through this process.
      S3Client::from_environment().copy_object(s3s->bucket, s3s->key, s3d->bucket, s3d->key);
      return;
    }
  }
  throw std::invalid_argument("Cannot copy from " + text_of(src) + " to " + text_of(dst) +
                              ": both must be a local path or an S3 location");
}

namespace detail {

std::string aws_cli_name() {
  const char* named = std::getenv("PELLAM_AWS_CLI");
  // A variable that is set but empty counts as unset.
  return named && *named ? std::string(named) : std::string("aws");
}

std::vector<std::string> sync_command(const std::string& uri, const std::string& local_directory) {
  std::vector<std::string> argv{aws_cli_name(), "s3", "sync", uri, local_directory};
  // This version of the tool ignores AWS_ENDPOINT_URL, so an override is passed explicitly.
  std::string endpoint = endpoint_override();
  if (!endpoint.empty()) {
    argv.push_back("--endpoint-url");
    argv.push_back(endpoint);
  }
  return argv;
}

// The answer has three states: nullopt when max_retries is below 1 and nothing was run, true once
// an attempt succeeds, false when every attempt failed. Running and waiting go through the hooks,
// so the retry logic can be driven without a real process or real delays.
std::optional<bool> sync_s3_to_local(const std::string& uri, const std::string& local_directory, int max_retries,
                                     const Logger& logger, const SyncHooks& hooks) {
  if (!Path::is_s3(uri)) throw std::invalid_argument("Invalid S3 URI. Must start with 's3://'");
  if (max_retries < 1) return std::nullopt;
  std::vector<std::string> argv = sync_command(uri, local_directory);
  for (int attempt = 1; attempt <= max_retries; ++attempt) {
    if (logger) logger->debug("Attempt {}: Syncing {} to {}.", attempt, uri, local_directory);
    support::ProcessResult r = hooks.run(argv);
    // A tool that could not be started throws at once and uses up no further attempts; only a run
    // that started and failed is retried.
    if (!r.started)
      throw std::runtime_error("Cannot run the AWS command-line tool '" + argv[0] + "': " + r.err + " (" +
                               AWS_CLI_MISSING_HINT + ")");
    if (r.ok()) return true;
    if (logger) logger->warn("Sync failed on attempt {}: {}", attempt, support::escape_controls(r.err, false));
    if (attempt < max_retries) {
      // The wait doubles with each failure: with max_retries 3 it is 2 s, then 4 s, and the third
      // failure returns false without waiting. The cap of 30 keeps the shift within a 32-bit int.
      int wait = 1 << std::min(attempt, 30);
      if (logger) logger->warn("Retrying in {} seconds.", wait);
      hooks.sleep(wait);
    } else {
      return false;
    }
  }
  return false;
}

}  // namespace detail

namespace {

// The sync tool writes each object to the local directory joined with the key's part below
// the prefix; a key with ".." segments there would land outside the directory.
void check_sync_keys(const std::string& uri) {
  auto f = to_file(uri);
  auto* s = f ? std::get_if<S3File>(&*f) : nullptr;
  if (!s) return;
  check_bucket_name(s->bucket);
  std::vector<std::string> keys;
  try {
    // Lists every key under the prefix before the tool starts, so one bad key refuses the whole
    // sync, not just that object. Only S3Error is swallowed; other exceptions reach the caller.
    keys = S3Client::from_environment().list_keys(s->bucket, s->key);
  } catch (const S3Error&) {
    return;  // the sync itself reports what is wrong with the location
  }
  for (const auto& key : keys) {
    if (detail::escapes_directory(key.substr(std::min(key.size(), s->key.size()))))
      throw std::invalid_argument("Refusing to sync " + uri + ": the key '" + key +
                                  "' would land outside the local directory");
  }
}

}  // namespace

namespace detail {
// Looks at whole segments, split at '/' and also at '\\': "a/../b" and "a\\..\\b" are refused,
// "a..b" is fine. Any ".." segment counts, even where the path would end up back inside the
// directory. An empty string passes.
bool escapes_directory(const std::string& relative) {
  if (!relative.empty() && relative[0] == '/') return true;
  size_t start = 0;
  while (true) {
    size_t slash = relative.find_first_of("/\\", start);
    std::string seg = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}
}  // namespace detail

std::optional<bool> sync_s3_to_local(const std::string& uri, const std::string& local_directory, int max_retries,
                                     const Logger& logger) {
  if (!Path::is_s3(uri)) throw std::invalid_argument("Invalid S3 URI. Must start with 's3://'");
  // With fewer than one attempt, neither the tool nor the keys are looked at, and the call below
  // returns nullopt. Otherwise the tool is searched for first, so a machine without it fails
  // before any request is made.
  if (max_retries >= 1) {
    std::string cli = detail::aws_cli_name();
    if (support::find_program(cli).empty())
      throw std::runtime_error("The AWS command-line tool '" + cli + "' was not found on PATH (" +
                               detail::AWS_CLI_MISSING_HINT + ")");
    check_sync_keys(uri);
  }
  // The real hooks: run the process, and block the calling thread for the whole wait between
  // attempts.
  detail::SyncHooks hooks{[](const std::vector<std::string>& argv) { return support::run_process(argv); },
                          [](int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }};
  return detail::sync_s3_to_local(uri, local_directory, max_retries, logger, hooks);
}

}  // namespace pellam::drisket
