// Location forms, their parsing and formatting, and the Path facade's text operations,
// existence tests, listing, creation and deletion.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/drisket/internal.h"
#include "pellam/service/vorrel/drisket/local_path.h"
#include "pellam/service/vorrel/support/posixpath.h"

namespace pellam::drisket {
namespace {

using support::lower;

std::string replace_backslashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Gives -1 for anything but a hex digit, which percent_decode uses to tell an escape from a plain
// "%".
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every byte that does not belong to a valid UTF-8 sequence by U+FFFD.
std::string repair_utf8(const std::string& in) {
  std::string out;
  size_t i = 0;
  // The bounds test makes a sequence cut off at the end of the text count as invalid instead of
  // reading past it.
  auto cont = [&](size_t k) { return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80; };
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // The length stays 0 for bytes that cannot start a character: stray continuation bytes, 0xC0
    // and 0xC1 (overlong forms only) and everything from 0xF5 up (beyond U+10FFFF).
    size_t len = 0;
    if (c < 0x80)
      len = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4;
    bool ok = len > 0;
    for (size_t k = 1; ok && k < len; ++k) ok = cont(i + k);
    // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
    // would encode a surrogate.
    if (ok && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) ok = false;
    }
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    if (ok && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(in[i + 1]);
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) ok = false;
    }
    if (ok) {
      out.append(in, i, len);
      i += len;
    } else {
      // Just one byte is given up and the scan resumes at the next, so no valid character behind
      // it is lost. E2 82 followed by "A" gives two U+FFFD and then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Collects raw bytes first and repairs them at the end, because one character may span several
// escapes: "%C3%A9" is valid only as the pair C3 A9. An incomplete or non-hex escape such as "%4"
// or "%zz" stays as written.
std::string percent_decode(const std::string& s) {
  std::string bytes;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  return repair_utf8(bytes);
}

// Accepts "C:" and "C:/x" but not "C:x". Backslashes must have been replaced before the call.
bool has_drive_letter(const std::string& p) {
  return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p.size() == 2 || p[2] == '/');
}

// The file a path argument stands for: a text is parsed, a record taken as it is.
std::optional<File> file_of(const PathLike& p) {
  if (auto* s = std::get_if<Uri>(&p)) return to_file(*s);
  if (auto* l = std::get_if<LocalFile>(&p)) return File(*l);
  if (auto* f = std::get_if<S3File>(&p)) return File(*f);
  return std::nullopt;
}

// Parent of a key read as a POSIX path: "." components and repeated "/" ignored.
std::string posix_parent(const std::string& key) {
  // Remembered separately, since the split below drops empty components and with them the leading
  // "/".
  bool rooted = !key.empty() && key[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound includes key.size(), so the empty piece after a trailing "/" is visited and dropped
  // like the others. "a/./b//c" splits into a, b, c and gives "a/b".
  while (start <= key.size()) {
    size_t slash = key.find('/', start);
    std::string comp = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!comp.empty() && comp != ".") parts.push_back(comp);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!parts.empty()) parts.pop_back();
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  // A key with a single component has no parent and gives ".", which s3_dirname_key turns into the
  // empty key.
  return out.empty() ? "." : out;
}

// Follows POSIX dirname for a key with a trailing slash: "a/b/" loses only its slashes and gives
// "a/b". Other keys give their parent with a "/" at the end: "a/b.txt" gives "a/" and "b.txt"
// gives "", the bucket root. s3_exists relies on that empty result.
std::string s3_dirname_key(const std::string& key) {
  if (key.ends_with("/")) {
    std::string k = key;
    while (!k.empty() && k.back() == '/') k.pop_back();
    return k;
  }
  std::string parent = posix_parent(key);
  return parent == "." ? std::string() : parent + "/";
}

// Takes the error number as a value, so callers can pass errno or a code of their own choice such
// as EEXIST.
[[noreturn]] void throw_errno(int err, const std::string& what, const std::string& path) {
  throw std::filesystem::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Only "no such bucket" reads as absent; a refusal or a failed request is no answer about
// existence and reaches the caller.
bool bucket_exists(const S3Client& client, const std::string& bucket) {
  try {
    // The content of the answer does not matter: an empty bucket also answers without an error and
    // counts as existing.
    client.list_objects_v2(bucket, "", "", "", 1);
    return true;
  } catch (const S3Error& e) {
    if (e.not_found()) return false;
    throw;
  }
}

// Tests the names in one directory before it descends, and shares found by reference so that a
// match ends the walk at every level.
void walk_for_ext(const std::string& dir, const std::string& pattern, bool& found) {
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened counts as holding no match; the walk goes on with its
  // siblings.
  if (!d) return;
  std::vector<std::string> subdirs;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // This also skips "." and "..", which would otherwise make the recursion endless.
    if (name.empty() || name[0] == '.') continue;  // hidden names never match the wildcards
    // dir.back() needs a non-empty dir; contains_ext ensures it, as local::is_dir is false for the
    // empty path.
    std::string full = dir + (dir.back() == '/' ? "" : "/") + name;
    if (fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0) {
      found = true;
      break;
    }
    // Subdirectories are only noted here and walked after closedir, so one directory handle is
    // open at a time however deep the tree is.
    if (local::is_dir(full)) subdirs.push_back(full);
  }
  closedir(d);
  for (const auto& s : subdirs) {
    if (found) return;
    walk_for_ext(s, pattern, found);
  }
}

}  // namespace

std::string repr(const LocalFile& f) { return "LocalFile(path='" + f.path + "')"; }
std::string repr(const S3File& f) { return "S3File(bucket='" + f.bucket + "', key='" + f.key + "')"; }

std::string text_of(const PathLike& p) {
  if (auto* s = std::get_if<Uri>(&p)) return *s;
  if (auto* l = std::get_if<LocalFile>(&p)) return repr(*l);
  if (auto* f = std::get_if<S3File>(&p)) return repr(*f);
  return "None";
}

std::optional<File> to_file(const std::string& uri) {
  // Tested before stripping: a text of nothing but blanks is not empty here and becomes a
  // LocalFile with an empty path.
  if (uri.empty()) return std::nullopt;
  std::string t(support::strip(uri));
  std::string l = lower(t);
  for (const auto& prefix : S3_PREFIXES) {
    if (l.rfind(prefix, 0) == 0) {
      std::string rest = t.substr(prefix.size());
      size_t slash = rest.find('/');
      if (slash == std::string::npos) return File(S3File{rest, ""});
      return File(S3File{rest.substr(0, slash), rest.substr(slash + 1)});
    }
  }
  for (const auto& prefix : LOCAL_PREFIXES) {
    if (l.rfind(prefix, 0) == 0) {
      // Decoding comes before the backslash replacement, so an escaped backslash ("%5C") also ends
      // up as "/".
      std::string path = replace_backslashes(percent_decode(t.substr(prefix.size())));
      // "file:///home/x" names the absolute path /home/x; "file:///C:/x" keeps its drive.
      if (prefix == "file:///" && !has_drive_letter(path) && (path.empty() || path[0] != '/')) {
        path = "/" + path;
      }
      return File(LocalFile{path});
    }
  }
  // A plain path is not percent-decoded: "a%20b" names a file with those very characters.
  return File(LocalFile{replace_backslashes(t)});
}

std::optional<std::string> to_uri(const PathLike& file) {
  if (auto* s = std::get_if<Uri>(&file)) return *s;
  // the same unreserved set as S3 request paths: A-Z a-z 0-9 - _ . ~ and "/"
  if (auto* l = std::get_if<LocalFile>(&file)) return "file://" + S3Client::uri_encode(l->path, true);
  // The key is written without encoding, which matches to_file: it does not decode S3 locations.
  if (auto* f = std::get_if<S3File>(&file)) return "s3://" + f->bucket + "/" + f->key;
  return std::nullopt;
}

// ---- text operations ----

std::string Path::sep(const PathLike& file) {
  if (std::holds_alternative<S3File>(file)) return "/";
  if (auto* s = std::get_if<Uri>(&file); s && is_s3(*s)) return "/";
  return "/";  // the host's separator
}

// Strips and lowercases just as to_file does, so the two agree on which texts are S3 locations.
bool Path::is_s3(const std::string& uri) {
  if (uri.empty()) return false;
  std::string l = lower(support::strip(uri));
  for (const auto& p : S3_PREFIXES)
    if (l.rfind(p, 0) == 0) return true;
  return false;
}

std::string Path::dirname(const PathLike& file) {
  auto f = file_of(file);
  if (!f) return "";
  if (auto* s = std::get_if<S3File>(&*f)) return *to_uri(S3File{s->bucket, s3_dirname_key(s->key)});
  return support::posixpath::dirname(std::get<LocalFile>(*f).path);
}

std::optional<std::string> Path::join(const PathLike& f1, const std::vector<std::string>& parts) {
  // All parts are checked before anything is joined. Only the first argument may be an S3
  // location.
  for (const auto& p : parts)
    if (is_s3(p)) return std::nullopt;
  std::string base;
  if (auto* l = std::get_if<LocalFile>(&f1)) return support::posixpath::join(l->path, parts);
  if (auto* s = std::get_if<Uri>(&f1)) {
    if (!is_s3(*s)) return support::posixpath::join(*s, parts);
    base = *s;
  } else if (auto* f = std::get_if<S3File>(&f1)) {
    base = *to_uri(*f);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string out = base + "/";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// S3 locations come back as their URI; a local path goes through op; no location gives "".
template <typename Op>
static std::string map_local_path(const PathLike& file, Op op) {
  if (auto* f = std::get_if<S3File>(&file)) return *to_uri(*f);
  // An S3 text comes back exactly as given, with no parsing or change of case.
  if (auto* s = std::get_if<Uri>(&file); s && Path::is_s3(*s)) return *s;
  auto f = file_of(file);
  if (!f) return "";
  if (auto* l = std::get_if<LocalFile>(&*f)) return op(l->path);
  return *to_uri(std::get<S3File>(*f));
}

std::string Path::expanduser(const PathLike& file) {
  return map_local_path(file, [](const std::string& p) { return support::posixpath::expanduser(p); });
}

std::string Path::abspath(const PathLike& file) {
  return map_local_path(file, [](const std::string& p) { return support::posixpath::abspath(p); });
}

bool Path::isabs(const PathLike& file) {
  auto f = file_of(file);
  if (!f) return false;
  if (std::holds_alternative<S3File>(*f)) return true;
  return support::posixpath::isabs(std::get<LocalFile>(*f).path);
}

// ---- existence tests ----

bool Path::s3_exists(const S3File& file) {
  S3Client client = S3Client::from_environment();
  if (file.key.empty() || file.key.ends_with("/")) {
    // The bucket root and the directories right under it exist when the bucket does.
    std::string stripped = file.key;
    while (!stripped.empty() && stripped.back() == '/') stripped.pop_back();
    // For key "a/" the stripped "a" has an empty parent, so only the bucket is asked for. For
    // "a/b/" the parent is "a/", and the listing below decides.
    if (s3_dirname_key(stripped).empty()) return bucket_exists(client, file.bucket);
    // A directory exists when some key begins with it (its own marker included); asking
    // for that prefix directly does not depend on where it falls in the parent's listing.
    try {
      ListPage page = client.list_objects_v2(file.bucket, file.key, "", "", 1);
      return !page.contents.empty() || !page.common_prefixes.empty();
    } catch (const S3Error& e) {
      if (e.not_found()) return false;
      throw;
    }
  }
  try {
    // A HEAD request tells whether the object exists without fetching its content.
    client.head_object(file.bucket, file.key);
    return true;
  } catch (const S3Error& e) {
    if (e.not_found()) return false;
    throw;
  }
}

bool Path::exists(const PathLike& file) {
  auto f = file_of(file);
  if (!f) return false;
  if (auto* s = std::get_if<S3File>(&*f)) return s3_exists(*s);
  return local::exists(std::get<LocalFile>(*f).path);
}

bool Path::is_file(const PathLike& file) {
  // A text is judged by its own last character, before any request: a trailing "/" names a
  // directory, so it is never a file.
  if (auto* s = std::get_if<Uri>(&file); s && is_s3(*s)) {
    if (s->ends_with("/")) return false;
    return exists(*s);
  }
  auto f = file_of(file);
  if (!f) return false;
  if (auto* s = std::get_if<S3File>(&*f)) {
    if (s->key.ends_with("/")) return false;
    return s3_exists(*s);
  }
  return local::is_file(std::get<LocalFile>(*f).path);
}

bool Path::is_dir(const PathLike& file) {
  if (auto* s = std::get_if<Uri>(&file); s && is_s3(*s)) return exists(*s) && s->ends_with("/");
  auto f = file_of(file);
  if (!f) return false;
  if (auto* s = std::get_if<S3File>(&*f)) {
    if (!s->key.empty() && !s->key.ends_with("/")) return false;
    return s3_exists(*s);
  }
  return local::is_dir(std::get<LocalFile>(*f).path);
}

bool Path::contains_ext(const std::string& uri, const std::string& ext) {
  // Checked first, so a wrong extension throws even when the location is empty or missing.
  if (ext.empty() || ext[0] != '.') throw std::invalid_argument("Incorrect extension provided: " + ext);
  auto f = to_file(uri);
  if (!f || !is_dir(as_path(*f))) return false;
  if (auto* l = std::get_if<LocalFile>(&*f)) {
    bool found = false;
    walk_for_ext(l->path, "*" + ext, found);
    return found;
  }
  return s3_contains_ext(std::get<S3File>(*f), ext);
}

bool Path::s3_contains_ext(const S3File& dir, const std::string& ext) {
  // The callback returns false at the first match, which ends the listing early; list_pages then
  // reports that it did not reach the end. The object named by the prefix itself is not counted.
  const bool read_to_end = S3Client::from_environment().list_pages(dir.bucket, dir.key, "", [&](const ListPage& page) {
    for (const auto& obj : page.contents)
      if (obj.key != dir.key && obj.key.ends_with(ext)) return false;
    return true;
  });
  return !read_to_end;
}

// ---- listing, creation, deletion ----

std::vector<DirEntry> Path::list_files(const std::string& uri, bool dirs, bool files) {
  std::vector<DirEntry> rows;
  auto f = to_file(uri);
  // With both flags off nothing can be listed, and the test order spares the existence request.
  if (!f || (!dirs && !files) || !is_dir(as_path(*f))) return rows;
  if (auto* l = std::get_if<LocalFile>(&*f)) {
    DIR* d = opendir(l->path.c_str());
    if (!d) throw_errno(errno, "cannot list directory", l->path);
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // The name is joined to the listed directory first; abspath on the bare name would resolve
      // it against the working directory.
      std::string loc = support::posixpath::abspath(support::posixpath::join(l->path, {name}));
      // Both tests follow symbolic links, so a link is listed as what it points to. Dangling
      // links, sockets and pipes appear in neither group.
      if (dirs && local::is_dir(loc)) rows.push_back({name, loc + "/", true});
      if (files && local::is_file(loc)) rows.push_back({name, loc, false});
    }
    closedir(d);
    return rows;
  }
  return s3_list_files(std::get<S3File>(*f), dirs, files);
}

std::vector<DirEntry> Path::s3_list_files(const S3File& dir, bool dirs, bool files) {
  std::vector<DirEntry> rows;
  auto entry = [&](const std::string& key, bool is_dir) {
    // Without the stripping, the base name of a directory key would be empty: "a/b/" becomes "a/b"
    // and is named "b". The URI keeps its slash.
    rows.push_back({support::posixpath::basename(std::string(support::rstrip(key, "/"))),
                    "s3://" + dir.bucket + "/" + key, is_dir});
  };
  // The "/" delimiter limits the listing to one level: below "a/", the key "a/b/c" shows up only
  // as the common prefix "a/b/".
  S3Client::from_environment().list_pages(dir.bucket, dir.key, "/", [&](const ListPage& page) {
    if (dirs)
      for (const auto& p : page.common_prefixes) entry(p, true);
    // The directory's own marker object has the prefix as its key and is left out, since it is not
    // an entry of itself.
    if (files)
      for (const auto& obj : page.contents)
        if (obj.key != dir.key) entry(obj.key, obj.key.ends_with("/"));
    return true;
  });
  return rows;
}

void Path::makedirs(const PathLike& file, bool exist_ok) {
  auto f = file_of(file);
  if (!f) return;
  if (auto* s = std::get_if<S3File>(&*f)) {
    // S3 has no directories, so an empty object whose key ends in "/" stands for one: "a/b" is
    // created as "a/b/". No markers are written for the parents, and exist_ok plays no part.
    std::string key = s->key.ends_with("/") ? s->key : s->key + "/";
    S3Client::from_environment().put_object(s->bucket, key, "");
    return;
  }
  const std::string& path = std::get<LocalFile>(*f).path;
  if (local::exists(path) || (!path.empty() && path.back() == '/' && local::is_dir(path))) {
    // exist_ok excuses only an existing directory; a file of that name is an error either way.
    if (exist_ok && local::is_dir(path)) return;
    throw_errno(EEXIST, "cannot create directory", path);
  }
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw std::filesystem::filesystem_error("cannot create directory", path, ec);
}

bool Path::rm(const PathLike& file, const Logger& logger) {
  auto f = file_of(file);
  if (!f) return false;
  if (auto* l = std::get_if<LocalFile>(&*f)) {
    // unlink removes a symbolic link itself, not its target. Its failure is thrown, unlike the S3
    // failures below.
    if (::unlink(l->path.c_str()) != 0) throw_errno(errno, "cannot remove file", l->path);
    return true;
  }
  const S3File& s = std::get<S3File>(*f);
  try {
    // Thrown inside the try so that an empty key is logged and answered with false like any other
    // S3 failure.
    if (s.key.empty()) throw std::invalid_argument("no object key given");
    // S3 also reports success for a key that does not exist, so true does not prove that there was
    // an object.
    S3Client::from_environment().delete_object(s.bucket, s.key);
    return true;
  } catch (const std::exception& e) {
    log_delete_failure(logger, text_of(file), e.what());
    return false;
  }
}

bool Path::rmtree(const PathLike& file, const Logger& logger) {
  auto f = file_of(file);
  if (!f) return false;
  if (auto* l = std::get_if<LocalFile>(&*f)) {
    struct stat st;
    // lstat looks at the link itself; with stat, a link to a directory would pass the directory
    // test below.
    if (::lstat(l->path.c_str(), &st) != 0) throw_errno(errno, "cannot remove directory", l->path);
    if (S_ISLNK(st.st_mode)) throw_errno(ELOOP, "Cannot call rmtree on a symbolic link", l->path);
    if (!S_ISDIR(st.st_mode)) throw_errno(ENOTDIR, "cannot remove directory", l->path);
    std::error_code ec;
    // remove_all deletes symbolic links inside the tree without following them, so their targets
    // stay.
    std::filesystem::remove_all(l->path, ec);
    if (ec) throw std::filesystem::filesystem_error("cannot remove directory", l->path, ec);
    return true;
  }
  const S3File& s = std::get<S3File>(*f);
  try {
    // An empty key would select the whole bucket; a key without "/" would also select its
    // siblings that share its first characters ("dir" and "dir2/...").
    if (s.key.empty()) throw std::invalid_argument("refusing to delete a whole bucket (empty key)");
    std::string prefix = s.key.ends_with("/") ? s.key : s.key + "/";
    S3Client client = S3Client::from_environment();
    // All keys are collected before the first deletion, so deleting cannot disturb the paging. An
    // empty list sends no delete request and returns true.
    const std::vector<std::string> keys = client.list_keys(s.bucket, prefix);
    std::vector<DeleteFailure> failures;
    // S3 accepts at most 1000 keys in one delete request. 2500 keys go out as 0-999, 1000-1999 and
    // 2000-2499; std::min cuts the last batch short.
    for (size_t i = 0; i < keys.size(); i += 1000) {
      std::vector<std::string> batch(keys.begin() + static_cast<long>(i),
                                     keys.begin() + static_cast<long>(std::min(keys.size(), i + 1000)));
      // Keys that S3 refuses are gathered and the next batch still runs. An exception, by
      // contrast, ends the loop, and batches already deleted stay deleted.
      auto failed = client.delete_objects(s.bucket, batch);
      failures.insert(failures.end(), failed.begin(), failed.end());
    }
    if (!failures.empty()) {
      std::string reason =
          std::to_string(failures.size()) + " of " + std::to_string(keys.size()) + " keys not deleted:";
      // Names at most ten failed keys, to keep the log message short; the count at its start
      // covers them all.
      for (size_t i = 0; i < failures.size() && i < 10; ++i)
        reason += " " + failures[i].key + " (" + failures[i].code + ": " + failures[i].message + ")";
      if (failures.size() > 10) reason += " ...";
      log_delete_failure(logger, text_of(file), reason);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    log_delete_failure(logger, text_of(file), e.what());
    return false;
  }
}

}  // namespace pellam::drisket
