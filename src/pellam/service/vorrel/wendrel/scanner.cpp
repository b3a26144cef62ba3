// The project-tree walk. Every directory is listed once: on S3 one paginated listing with
// "/" as delimiter, which also answers whether the directory exists, so no separate
// existence request is made for a directory or for a file its parent's listing has shown.
#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <ini.h>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/wendrel/wendrel.h"
#include "pellam/service/vorrel/wendrel/internal.h"

namespace pellam::wendrel {

namespace {
// The function-local static is built on first use, so logging works whatever the initialisation
// order of other files' statics. logger() and set_logger() both go through this one holder, so a
// replaced logger takes effect for the whole module.
support::LoggerHolder& holder() {
  static support::LoggerHolder h("wendrel");
  return h;
}
}  // namespace

Logger logger() { return holder().get(); }
void set_logger(Logger log) { holder().set(std::move(log)); }

namespace detail {

namespace {

// Kind of a local entry, following links; 0 for anything that is neither file nor directory.
char local_kind(const std::string& path, unsigned char d_type) {
  // The type readdir reports settles plain directories and files without a system call. Links and
  // filesystems that report DT_UNKNOWN fall through to stat, which follows links. A dangling link
  // fails there and yields 0, so callers drop it instead of failing.
  if (d_type == DT_DIR) return 'd';
  if (d_type == DT_REG) return 'f';
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return 'd';
  if (S_ISREG(st.st_mode)) return 'f';
  return 0;
}

std::vector<Entry> list_local(const std::string& path, bool dirs, bool files) {
  std::vector<Entry> rows;
  // Entry URIs are built on this absolute path. Trace selections are compared with them as
  // strings, so a relative root must not leak into the entries.
  std::string dir = drisket::Path::abspath(path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // A missing directory, or a path that is a plain file, counts as empty, so callers need no
    // existence check first. Other errors, such as a permission failure, throw, so an unreadable
    // directory is not mistaken for an empty one.
    if (errno == ENOENT || errno == ENOTDIR) return rows;
    throw support::IoError("cannot list directory " + dir + ": " + std::strerror(errno));
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string loc = support::posixpath::join(dir, {name});
    char kind = local_kind(loc, e->d_type);
    // Directories carry a trailing "/" in their URI but not in their name. find_entry compares
    // bare names, while selections and S3-style listing rely on the slash.
    if (kind == 'd' && dirs) rows.push_back({name, loc + "/", true});
    if (kind == 'f' && files) rows.push_back({name, loc, false});
  }
  ::closedir(d);
  // The directory's own order differs between filesystems (and from an S3 listing, which is
  // sorted by key): sorted, a tree scans the same wherever it lies.
  std::sort(rows.begin(), rows.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return rows;
}

std::vector<Entry> list_s3(const drisket::S3File& s, bool dirs, bool files) {
  // A key without the trailing "/" names an object, never a directory.
  if (!s.key.empty() && !s.key.ends_with("/")) return {};
  return drisket::Path::s3_list_files(s, dirs, files);
}

// Python glob's "**/*<ext>": names beginning with "." are neither matched nor entered.
bool local_tree_has_ext(const std::string& dir, const std::string& ext, std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat st {};
  // The device and inode pair identifies a directory however it was reached, so a link back to an
  // ancestor ends here. Skipping a second visit loses nothing: had the first found a match, the
  // whole search would already have returned true.
  if (::stat(dir.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) return false;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened counts as holding no match, unlike in list_local, which
  // throws for it.
  if (!d) return false;
  // Subdirectories are collected first and entered after closedir, so a deep tree holds one
  // directory handle open at a time. It also lets a match at this level end the search before any
  // descent.
  std::vector<std::string> subdirs;
  bool found = false;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    // The name is tested before the kind, so a directory whose name ends in the extension counts
    // as a match too.
    if (name.ends_with(ext)) {
      found = true;
      break;
    }
    std::string loc = support::posixpath::join(dir, {name});
    if (local_kind(loc, e->d_type) == 'd') subdirs.push_back(loc);
  }
  ::closedir(d);
  if (found) return true;
  for (const auto& s : subdirs)
    if (local_tree_has_ext(s, ext, seen)) return true;
  return false;
}

}  // namespace

std::vector<Entry> list_dir(const std::string& uri, bool dirs, bool files) {
  auto f = drisket::to_file(uri);
  // A URI that to_file cannot resolve gives an empty list, and so does asking for neither kind,
  // which saves the listing altogether.
  if (!f || (!dirs && !files)) return {};
  if (auto* s = std::get_if<drisket::S3File>(&*f)) return list_s3(*s, dirs, files);
  return list_local(std::get<drisket::LocalFile>(*f).path, dirs, files);
}

bool tree_has_ext(const std::string& uri, const std::string& ext) {
  auto f = drisket::to_file(uri);
  if (!f) return false;
  if (auto* l = std::get_if<drisket::LocalFile>(&*f)) {
    std::set<std::pair<dev_t, ino_t>> seen;
    return local_tree_has_ext(drisket::Path::abspath(l->path), ext, seen);
  }
  const auto& s = std::get<drisket::S3File>(*f);
  // The same rule as in list_s3: a non-empty key must end in "/" to stand for a directory.
  if (!s.key.empty() && !s.key.ends_with("/")) return false;
  return drisket::Path::s3_contains_ext(s, ext);
}

// Returns "" when the parts cannot be joined to the URI. Callers pass directory parts with their
// trailing "/", because an S3 key without it would list as empty.
std::string child(const std::string& uri, const std::vector<std::string>& parts) {
  auto joined = drisket::Path::join(uri, parts);
  return joined ? *joined : std::string();
}

// Accepts the fixed head, at least one hex digit, then ".txt". For "task_maps_0x1f.txt", i is 12
// and j stops at 14, where ".txt" follows. "task_maps_0x.txt" fails because j equals i. The last
// test is a prefix test, so text after ".txt" does not rule a name out.
bool is_task_map_name(std::string_view name) {
  constexpr std::string_view head = "task_maps_0x";
  if (!name.starts_with(head)) return false;
  size_t i = head.size();
  size_t j = i;
  while (j < name.size() && std::isxdigit(static_cast<unsigned char>(name[j]))) ++j;
  return j > i && name.substr(j).starts_with(".txt");
}

// kind 1 wants a directory, 0 a non-directory, and a negative value takes either. The result
// points into entries, so it is valid only while that vector lives unchanged; null means not
// found.
const Entry* find_entry(const std::vector<Entry>& entries, std::string_view name, int kind) {
  for (const auto& e : entries)
    if (e.name == name && (kind < 0 || e.is_dir == (kind == 1))) return &e;
  return nullptr;
}

ArchitectureConfig read_config(const std::string& file_uri) {
  ArchitectureConfig cfg;
  std::string text = drisket::read_text(file_uri);
  struct State {
    // Optionals keep a key that is absent apart from one given with an empty value: absent keeps
    // the default, while an empty "baremetal" is rejected below.
    std::optional<std::string> architecture, baremetal;
    bool has_section = false;
  } state;
  // The lambda captures nothing so that it converts to the C callback inih expects; results travel
  // through the user pointer instead. It returns 1 even for sections it ignores, since inih treats
  // 0 as an error. The section name is case-sensitive, keys are not, and a repeated key keeps its
  // last value.
  auto handler = [](void* user, const char* section, const char* name, const char* value) -> int {
    auto* st = static_cast<State*>(user);
    if (std::strcmp(section, "trace") != 0) return 1;
    st->has_section = true;
    if (!name) return 1;  // a section line alone
    std::string key = support::lower(name);
    if (key == "architecture") st->architecture = value ? value : "";
    if (key == "baremetal") st->baremetal = value ? value : "";
    return 1;
  };
  int rc = ini_parse_string(text.c_str(), handler, &state);
  if (rc != 0) throw ValueError("cannot parse " + file_uri + ": error at line " + std::to_string(rc));
  if (state.architecture) cfg.architecture = *state.architecture;
  if (state.baremetal) {
    // The value is compared in lower case, so "Yes" gives true and "OFF" gives false. Anything
    // else, "2" or an empty value included, throws with the original spelling in the message.
    std::string v = support::lower(*state.baremetal);
    if (v == "1" || v == "yes" || v == "true" || v == "on")
      cfg.baremetal_trace = true;
    else if (v == "0" || v == "no" || v == "false" || v == "off")
      cfg.baremetal_trace = false;
    else
      throw ValueError("Not a boolean: " + *state.baremetal + " (" + file_uri + ")");
  }
  return cfg;
}

// Works on a listing the caller already has, so no further request is made. Both a task map and
// tasks.txt must be present, in any order; directories bearing those names do not count.
std::string tasks_dir_of(const std::string& directory, const std::vector<Entry>& files) {
  bool maps = false, tasks = false;
  for (const auto& e : files) {
    if (e.is_dir) continue;
    maps = maps || is_task_map_name(e.name);
    tasks = tasks || e.name == "tasks.txt";
  }
  return maps && tasks ? directory : std::string();
}

}  // namespace detail

using detail::child;
using detail::Entry;
using detail::find_entry;
using detail::list_dir;

namespace {
void discard(const std::string& uri, const char* reason) {
  PELLAM_LOG_DEBUG(logger(), "discarding: {}{}", uri, reason);
}

// No selection admits everything, while an empty list admits nothing. The match is on the exact
// string, so a directory must be given with its trailing "/".
bool selected(const TraceSelection& include, const std::string& uri) {
  if (!include) return true;
  for (const auto& u : *include)
    if (u == uri) return true;
  return false;
}

// Depth-first walk appending to out in listing order. active holds only the real directories on
// the current path, not all those seen, so a directory reachable through two sibling links is
// listed under both names.
void walk_bins(const std::string& directory, std::vector<std::string>& out, std::set<std::string>& active) {
  // A directory link back to an ancestor would loop: each real directory is entered once per path.
  std::string real;
  if (auto f = drisket::to_file(directory); f && std::holds_alternative<drisket::LocalFile>(*f)) {
    std::error_code ec;
    // The error_code overload returns an empty path on failure instead of throwing; the loop check
    // is then skipped and the directory is still listed. S3 directories also leave real empty.
    real = std::filesystem::canonical(std::get<drisket::LocalFile>(*f).path, ec).string();
    if (!real.empty() && !active.insert(real).second) return;
  }
  for (const auto& e : list_dir(directory, true, true)) {
    if (e.is_dir) {
      if (e.name != ".cache") walk_bins(e.uri, out, active);
    } else if (utility::is_elf_file(e.uri)) {
      out.push_back(Scanner::display_path(e.uri));
    }
  }
  // Leaving the directory takes it off the current path; without this, a second link to it
  // elsewhere in the tree would be skipped.
  if (!real.empty()) active.erase(real);
}
}  // namespace

std::string Scanner::display_path(const std::string& path) { return drisket::Path::abspath(path); }

// Purely lexical: neither path needs to exist and links are not resolved. Both sides are made
// absolute first, so a relative root_dir and an absolute path still compare.
std::string Scanner::rel_path(const std::string& path) const {
  namespace fs = std::filesystem;
  return fs::path(display_path(path)).lexically_relative(fs::path(display_path(root_dir))).string();
}

// A missing file gives the default configuration, but a malformed one throws. scan_architectures
// calls read_config directly, because its listing has already shown the file.
ArchitectureConfig Scanner::parse_config(const std::string& file_uri) {
  if (!drisket::Path::is_file(file_uri)) return {};
  return detail::read_config(file_uri);
}

std::string Scanner::check_tasks_dir(const std::string& directory) {
  return detail::tasks_dir_of(directory, list_dir(directory, false, true));
}

// Each level scans its children before deciding about itself. Without show_all, emptiness
// therefore travels upwards: a version left with no architectures is dropped, and so is a project
// left with no versions.
std::vector<Project> Scanner::scan_projects(const TraceSelection& include_traces) const {
  std::vector<Project> out;
  for (const auto& e : list_dir(root_dir, true, false)) {
    Project p{e.name, display_path(e.uri), scan_versions(e.uri, include_traces)};
    if (show_all || !p.vers.empty())
      out.push_back(std::move(p));
    else
      discard(e.uri, ". no versions");
  }
  return out;
}

std::vector<Version> Scanner::scan_versions(const std::string& directory, const TraceSelection& include_traces) const {
  std::vector<Version> out;
  for (const auto& e : list_dir(directory, true, false)) {
    Version v{e.name, display_path(e.uri), scan_architectures(e.uri, include_traces)};
    if (show_all || !v.arcs.empty())
      out.push_back(std::move(v));
    else
      discard(e.uri, ". no architectures");
  }
  return out;
}

std::vector<Architecture> Scanner::scan_architectures(const std::string& directory,
                                                      const TraceSelection& include_traces) const {
  std::vector<Architecture> out;
  for (const auto& e : list_dir(directory, true, false)) {
    // One listing of the architecture answers which of Bins/, Data/ and config.ini exist.
    auto top = list_dir(e.uri, true, true);
    std::vector<std::string> bins;
    if (find_entry(top, "Bins", 1)) bins = scan_bins(child(e.uri, {"Bins/"}));
    std::vector<Bundle> buns;
    if (find_entry(top, "Data", 1)) buns = scan_bundles(child(e.uri, {"Data/"}), include_traces);
    ArchitectureConfig cfg;
    // Kind 0 skips a directory of this name. A parse error or bad boolean is not caught here, so
    // it ends the whole scan rather than dropping one architecture.
    if (find_entry(top, "config.ini", 0)) cfg = detail::read_config(child(e.uri, {"config.ini"}));
    Architecture a{e.name,          display_path(e.uri), std::move(bins),
                   std::move(buns), cfg.architecture,    cfg.baremetal_trace};
    // Without show_all an architecture needs both binaries and bundles; either one alone is not
    // enough.
    if (show_all || (!a.bins.empty() && !a.buns.empty()))
      out.push_back(std::move(a));
    else
      discard(e.uri, ". no bins or buns");
  }
  return out;
}

std::vector<std::string> Scanner::scan_bins(const std::string& directory) const {
  std::vector<std::string> out;
  std::set<std::string> active;
  walk_bins(directory, out, active);
  return out;
}

std::vector<Bundle> Scanner::scan_bundles(const std::string& directory, const TraceSelection& include_traces) const {
  // The order matters: the index into kDumps is the index into dumps, which is bound to tasks,
  // pmap and maps below.
  static const char* const kDumps[] = {"target_qnx_tasks.txt", "target_processes.pmap.txt",
                                       "target_processes.mappings.txt"};
  std::vector<Bundle> out;
  for (const auto& e : list_dir(directory, true, false)) {
    auto top = list_dir(e.uri, true, true);
    std::string dumps[3];
    if (find_entry(top, "proc", 1)) {
      auto proc = list_dir(child(e.uri, {"proc/"}), true, true);
      for (int i = 0; i < 3; ++i)
        if (find_entry(proc, kDumps[i], -1)) dumps[i] = display_path(child(e.uri, {"proc", kDumps[i]}));
    }
    const std::string& tasks = dumps[0];
    const std::string& pmap = dumps[1];
    const std::string& maps = dumps[2];
    std::string path = display_path(e.uri);
    std::vector<Trace> traces;
    if (find_entry(top, "traces", 1)) traces = scan_traces(child(e.uri, {"traces/"}), include_traces);
    std::string tasks_dir;
    if (find_entry(top, "tasks", 1)) {
      std::string dir = display_path(child(e.uri, {"tasks/"}));
      tasks_dir = detail::tasks_dir_of(dir, list_dir(child(e.uri, {"tasks/"}), false, true));
    }
    // The search covers the whole bundle, not just the selected traces, so an include list does
    // not change this flag.
    bool coresight = !detail::tree_has_ext(e.uri, ".ad");
    if (!show_all) {
      if (traces.empty()) {
        discard(e.uri, ". no traces");
        continue;
      }
      // The three dumps must be all present or all absent. With pmap and tasks found but maps
      // missing, the second comparison is false != true and the bundle is dropped; with none found
      // it is kept.
      if (pmap.empty() != tasks.empty() || tasks.empty() != maps.empty()) {
        discard(e.uri, ". inconsistent maps");
        continue;
      }
    }
    // Aggregate initialisation follows the field order of Bundle, where pmap comes before tasks,
    // unlike in kDumps. All of these are strings, so a swap would compile silently.
    out.push_back(Bundle{e.name, path, std::move(traces), pmap, tasks, maps, tasks_dir, coresight});
  }
  return out;
}

std::vector<Trace> Scanner::scan_traces(const std::string& directory, const TraceSelection& include_traces) const {
  std::vector<Trace> out;
  for (const auto& e : list_dir(directory, true, true)) {
    // Tested before the trace directory is listed, so unselected traces cost no listing. Loose
    // files pass through it too, so an unselected one is not warned about.
    if (!selected(include_traces, e.uri)) continue;
    if (e.is_dir) {
      Trace t{e.name, display_path(e.uri), scan_trace_files(e.uri)};
      if (show_all || !t.files.empty())
        out.push_back(std::move(t));
      else
        discard(e.uri, ". no files");
    } else if (e.name.ends_with(".ad")) {
      PELLAM_LOG_WARNING(logger(), "trace file at the root: {}", e.uri);
    }
  }
  return out;
}

std::vector<std::string> Scanner::scan_trace_files(const std::string& directory) const {
  std::vector<std::string> out;
  // Directories are kept whatever their name, as captures; files only with the ".ad" extension.
  for (const auto& e : list_dir(directory, true, true))
    if (e.is_dir || e.name.ends_with(".ad")) out.push_back(display_path(e.uri));
  return out;
}

}  // namespace pellam::wendrel
