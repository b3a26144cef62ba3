// Backend selection, worker processes, record serialisation and helpers.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "pellam/service/vorrel/halvern/internal.h"
#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/support/text.h"

namespace fs = std::filesystem;

namespace pellam::halvern {

namespace {

// Supplies what the drivers share: the Backend they call, the JSON form of their records, path and
// directory helpers, and the pool of worker processes. A driver turns its configs into JSON with
// configs_to_json(), run_pool() writes each task to a file and starts a worker command with that
// file named in its environment, and configs_from_json() rebuilds the configs from such JSON. The
// backend and the worker command are process-wide settings behind g_mu, and both can be replaced.
// A separate atomic flag carries a caught signal into the pool.
class WendrelBackend : public Backend {
 public:
  Configs scan_project(const std::shared_ptr<wendrel::Project>& project, bool show_all,
                       const wendrel::TraceSelection& include_traces) override {
    return wendrel::scan_project(show_all, project, std::nullopt, include_traces);
  }
  void process_configurations(const Configs& configs, const std::vector<int64_t>& config_numbers,
                              const wendrel::BatchOptions& options) override {
    wendrel::process_configurations(configs, config_numbers, options);
  }
};

// Guards both globals below; they are read and written only through the four accessors that take
// this lock.
std::mutex g_mu;
std::shared_ptr<Backend> g_backend;
std::vector<std::string> g_worker_command;

}  // namespace

support::LoggerPtr logger() { return support::get_logger(LOGGER_NAME); }

std::shared_ptr<Backend> wendrel_backend() { return std::make_shared<WendrelBackend>(); }

// Creates the default on first use. The pointer is returned by value, so a caller's copy keeps its
// backend alive even if set_backend() replaces the global during a call.
std::shared_ptr<Backend> backend() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_backend) g_backend = wendrel_backend();
  return g_backend;
}

// A null pointer is allowed: the next backend() call then builds the default again.
void set_backend(std::shared_ptr<Backend> b) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_backend = std::move(b);
}

// Without an override the running executable is started again. /proc/self/exe names it whatever
// the current directory or argv[0] is; the plain name is used only when that link cannot be read.
// No arguments are added, because the task travels in the environment.
std::vector<std::string> worker_command() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_worker_command.empty()) return g_worker_command;
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  return {ec ? std::string("halvern") : self.string()};
}

void set_worker_command(std::vector<std::string> argv) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_worker_command = std::move(argv);
}

namespace detail {

// ---------------------------------------------------------------------------- records

namespace {

// Writers and readers come in pairs that must agree on their keys: the readers use at(), which
// throws on a missing one. A new field has to be added to both sides.
json trace_json(const wendrel::Trace& t) { return {{"name", t.name}, {"path", t.path}, {"files", t.files}}; }
wendrel::Trace trace_from(const json& j) {
  return {j.at("name").get<std::string>(), j.at("path").get<std::string>(),
          j.at("files").get<std::vector<std::string>>()};
}

json bundle_json(const wendrel::Bundle& b) {
  json traces = json::array();
  for (const auto& t : b.traces) traces.push_back(trace_json(t));
  return {{"name", b.name},
          {"path", b.path},
          {"traces", traces},
          {"pmap_file", b.pmap_file},
          {"tasks_file", b.tasks_file},
          {"mappings_file", b.mappings_file},
          {"tasks_dir", b.tasks_dir},
          {"coresight", b.coresight}};
}
wendrel::Bundle bundle_from(const json& j) {
  wendrel::Bundle b;
  b.name = j.at("name");
  b.path = j.at("path");
  for (const auto& t : j.at("traces")) b.traces.push_back(trace_from(t));
  b.pmap_file = j.at("pmap_file");
  b.tasks_file = j.at("tasks_file");
  b.mappings_file = j.at("mappings_file");
  b.tasks_dir = j.at("tasks_dir");
  b.coresight = j.at("coresight");
  return b;
}

json arch_json(const wendrel::Architecture& a) {
  json buns = json::array();
  for (const auto& b : a.buns) buns.push_back(bundle_json(b));
  return {{"name", a.name}, {"path", a.path}, {"bins", a.bins}, {"buns", buns}, {"arch", a.arch}, {"bare", a.bare}};
}
wendrel::Architecture arch_from(const json& j) {
  wendrel::Architecture a;
  a.name = j.at("name");
  a.path = j.at("path");
  a.bins = j.at("bins").get<std::vector<std::string>>();
  for (const auto& b : j.at("buns")) a.buns.push_back(bundle_from(b));
  a.arch = j.at("arch");
  a.bare = j.at("bare");
  return a;
}

json version_json(const wendrel::Version& v) {
  json arcs = json::array();
  for (const auto& a : v.arcs) arcs.push_back(arch_json(a));
  return {{"name", v.name}, {"path", v.path}, {"arcs", arcs}};
}
wendrel::Version version_from(const json& j) {
  wendrel::Version v;
  v.name = j.at("name");
  v.path = j.at("path");
  for (const auto& a : j.at("arcs")) v.arcs.push_back(arch_from(a));
  return v;
}

// Writes the whole tree below the project, as each level's writer calls that of the level beneath
// it.
json project_json(const wendrel::Project& p) {
  json vers = json::array();
  for (const auto& v : p.vers) vers.push_back(version_json(v));
  return {{"name", p.name}, {"path", p.path}, {"vers", vers}};
}
wendrel::Project project_from(const json& j) {
  wendrel::Project p;
  p.name = j.at("name");
  p.path = j.at("path");
  for (const auto& v : j.at("vers")) p.vers.push_back(version_from(v));
  return p;
}

// Each distinct record object once, in first-seen order.
template <class T>
struct Table {
  // Borrowed pointers: the configs being indexed must outlive the table.
  std::vector<const T*> seen;
  // Compares addresses, not contents, so equal records held in different objects get separate
  // entries. A null pointer becomes -1, which at() turns back into null.
  int index(const std::shared_ptr<T>& p) {
    if (!p) return -1;
    for (size_t i = 0; i < seen.size(); ++i)
      if (seen[i] == p.get()) return static_cast<int>(i);
    seen.push_back(p.get());
    return static_cast<int>(seen.size() - 1);
  }
};

template <class T, class F>
std::vector<std::shared_ptr<T>> rebuild(const json& items, F from) {
  std::vector<std::shared_ptr<T>> out;
  for (const auto& j : items) out.push_back(std::make_shared<T>(from(j)));
  return out;
}

// Any negative index gives null; one past the end throws std::out_of_range, so a damaged row does
// not pass unnoticed.
template <class T>
std::shared_ptr<T> at(const std::vector<std::shared_ptr<T>>& v, int i) {
  if (i < 0) return nullptr;
  return v.at(static_cast<size_t>(i));
}

}  // namespace

// Writes each shared record once and each config as a row of five indices, in the order project,
// version, architecture, bundle, trace. Two configs that differ only in their trace become
// [0,0,0,0,0] and [0,0,0,0,1]. The order must match the positions read in configs_from_json().
json configs_to_json(const Configs& configs) {
  Table<wendrel::Project> projects;
  Table<wendrel::Version> versions;
  Table<wendrel::Architecture> archs;
  Table<wendrel::Bundle> bundles;
  Table<wendrel::Trace> traces;
  json rows = json::array();
  for (const auto& c : configs)
    rows.push_back({projects.index(c.project), versions.index(c.version), archs.index(c.architecture),
                    bundles.index(c.bundle), traces.index(c.trace)});
  json j = {{"rows", rows}};
  // Must run after the loop above has filled the tables; a record's position in its array is the
  // index the rows use.
  auto dump = [](const auto& table, auto to) {
    json a = json::array();
    for (const auto* p : table.seen) a.push_back(to(*p));
    return a;
  };
  j["projects"] = dump(projects, project_json);
  j["versions"] = dump(versions, version_json);
  j["archs"] = dump(archs, arch_json);
  j["bundles"] = dump(bundles, bundle_json);
  j["traces"] = dump(traces, trace_json);
  return j;
}

// Rows with the same index get the same shared_ptr, so the sharing between configs survives the
// trip. Records nested in a project's own lists are separate copies: a config's version is not an
// element of its project's vers.
Configs configs_from_json(const json& j) {
  auto projects = rebuild<wendrel::Project>(j.at("projects"), project_from);
  auto versions = rebuild<wendrel::Version>(j.at("versions"), version_from);
  auto archs = rebuild<wendrel::Architecture>(j.at("archs"), arch_from);
  auto bundles = rebuild<wendrel::Bundle>(j.at("bundles"), bundle_from);
  auto traces = rebuild<wendrel::Trace>(j.at("traces"), trace_from);
  Configs out;
  for (const auto& r : j.at("rows"))
    out.push_back({at(projects, r.at(0).get<int>()), at(versions, r.at(1).get<int>()), at(archs, r.at(2).get<int>()),
                   at(bundles, r.at(3).get<int>()), at(traces, r.at(4).get<int>())});
  return out;
}

// Three shapes tell the cases apart: null for no location, a "path" key for a local one, and
// "bucket" with "key" for S3. file_from_json() decides by the presence of "path".
json file_to_json(const std::optional<drisket::File>& f) {
  if (!f) return nullptr;
  if (auto* l = std::get_if<drisket::LocalFile>(&*f)) return {{"path", l->path}};
  const auto& s = std::get<drisket::S3File>(*f);
  return {{"bucket", s.bucket}, {"key", s.key}};
}

std::optional<drisket::File> file_from_json(const json& j) {
  if (j.is_null()) return std::nullopt;
  if (j.contains("path")) return drisket::LocalFile{j.at("path").get<std::string>()};
  return drisket::S3File{j.at("bucket").get<std::string>(), j.at("key").get<std::string>()};
}

// ---------------------------------------------------------------------------- helpers

std::string detail_line(const std::string& label, const std::string& value) {
  // Pads the label to eight characters so that the colons line up: "Root" gets four spaces and
  // "Project" one. A longer label is kept whole.
  std::string l = label;
  if (l.size() < 8) l.append(8 - l.size(), ' ');
  return l + " : " + value;
}

void log_project_lines(const support::LoggerPtr& log, const std::string& root, const std::string& project,
                       const std::string& version, const std::string& architecture) {
  PELLAM_LOG_INFO(log, "{}", detail_line("Root", root));
  PELLAM_LOG_INFO(log, "{}", detail_line("Project", project));
  PELLAM_LOG_INFO(log, "{}", detail_line("Version", version));
  PELLAM_LOG_INFO(log, "{}", detail_line("Arch", architecture));
}

// Joins the first n parts, or all of them if there are fewer. The parts "", data and proj give
// /data for n = 2, and an empty string for n = 1, so a root directly under / comes out empty.
std::string SplitLocation::joined(size_t n) const {
  std::string s;
  for (size_t i = 0; i < n && i < parts.size(); ++i) s += (i ? sep : "") + parts[i];
  return s;
}

std::string layout_error(const std::string& reason, const char* layout, const SplitLocation& given) {
  return reason + " Expected " + layout + ", got " + given.joined(given.parts.size()) + ".";
}

// Never returns an empty parts list: a location that is nothing but separators still yields one
// empty string, so callers may use parts.back() without a check.
SplitLocation split_location(const drisket::File& location) {
  SplitLocation out;
  std::string text;
  // A relative local path is taken from the current directory, so that it names the same
  // project as its absolute form.
  if (auto* l = std::get_if<drisket::LocalFile>(&location))
    text = support::posixpath::normpath(support::posixpath::abspath(l->path));
  else
    text = *drisket::to_uri(drisket::as_path(location));
  out.sep = drisket::Path::sep(drisket::as_path(location));
  while (!text.empty() && text.ends_with(out.sep)) text.resize(text.size() - out.sep.size());
  for (size_t start = 0;;) {
    // For the last piece find() returns npos, and the oversized length makes substr() take the
    // rest of the text.
    size_t at = text.find(out.sep, start);
    out.parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + out.sep.size();
  }
  return out;
}

// Fields not set here, such as include_elfs and recache_lite, keep the defaults of BatchOptions.
wendrel::BatchOptions trace_batch_options(const std::string& tornel, const std::string& output_dir,
                                          const std::string& temp_dir, bool clean) {
  wendrel::BatchOptions o;
  o.tornel = tornel;
  o.output = output_dir;
  o.filter_functions = false;
  o.analyse = false;
  o.keep_temp = true;
  o.temp_dir = temp_dir;
  o.clean = clean;
  o.recache = false;
  o.raise_exception = true;
  return o;
}

std::string text_of(const drisket::File& f) { return drisket::text_of(drisket::as_path(f)); }

// Empty text gives an empty list rather than a list with one empty name, which would look like a
// restriction to the callers.
std::vector<std::string> split_commas(const std::string& text) {
  if (text.empty()) return {};
  const auto pieces = support::split(text, ',');
  return {pieces.begin(), pieces.end()};
}

TempDirectory::TempDirectory() {
  std::string base = fs::temp_directory_path().string();
  // mkdtemp() replaces the six X characters in place, so it needs writable storage, and tmpl holds
  // the real path afterwards.
  std::string tmpl = base + "/tmpXXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary directory in " + base);
  path = tmpl;
}

TempDirectory::~TempDirectory() { remove(); }

// Clearing path makes a second call harmless, so the destructor does nothing after an explicit
// remove(). Errors are dropped, as the destructor must not throw.
void TempDirectory::remove() {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
  path.clear();
}

void move_directory(const std::string& src, const std::string& target) {
  fs::path from = fs::path(src);
  // A trailing slash leaves the filename empty: /out/run/ would otherwise name target itself as
  // the destination instead of target/run.
  if (!from.has_filename()) from = from.parent_path();
  fs::path to = fs::path(target) / from.filename();
  // symlink_status() does not follow links, so even a dangling link at the destination counts as
  // existing.
  if (fs::exists(fs::symlink_status(to)))
    throw std::runtime_error("Destination path '" + to.string() + "' already exists");
  std::error_code ec;
  // Within one file system this moves the whole tree in one step. Only a cross-device error leads
  // to the copy below; other errors are thrown.
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("cannot move", from, to, ec);
  // Another file system: copy everything first, so that a failed copy leaves the source whole.
  try {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  } catch (...) {
    // The destination did not exist before, so this removes only what the failed copy left. Its
    // own error is ignored in favour of the one rethrown.
    std::error_code ignored;
    fs::remove_all(to, ignored);
    throw;
  }
  fs::remove_all(from);
}

// ---------------------------------------------------------------------------- pool

namespace {

// A signal handler may do very little, so it only sets this flag, and the pool's jobs look at it
// before they start a worker.
std::atomic<bool> g_interrupted{false};

extern "C" void on_interrupt(int) { g_interrupted.store(true); }

// Catches SIGINT and SIGTERM for its lifetime: no new worker starts, the running ones end,
// and the parent still cleans up and reports.
class InterruptGuard {
 public:
  // Clears the flag of an earlier run, so a guard has to exist before the first job is submitted.
  InterruptGuard() {
    g_interrupted.store(false);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    catch_unless_ignored(SIGINT, sa, old_int_);
    catch_unless_ignored(SIGTERM, sa, old_term_);
  }
  ~InterruptGuard() {
    // Also right for a signal that was left ignored, since old_int_ and old_term_ then hold that
    // same ignored state.
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
  }

 private:
  // A signal ignored when the guard began stays ignored (a background job of a script).
  static void catch_unless_ignored(int sig, const struct sigaction& sa, struct sigaction& old) {
    // A null new action only queries the current one. sa_handler has a meaning only without
    // SA_SIGINFO, hence the test of the flag before the comparison.
    sigaction(sig, nullptr, &old);
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) return;
    sigaction(sig, &sa, nullptr);
  }

  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace

// Runs one worker process per task, at most jobs at a time, and counts the outcomes. labels must
// run parallel to tasks, as labels[i] names task i in the log.
PoolSummary run_pool(const std::vector<json>& tasks, const std::vector<std::string>& labels, int64_t jobs,
                     const support::LoggerPtr& log) {
  if (jobs < 1) throw ValueError("max_workers must be greater than 0");
  PoolSummary summary;
  summary.tasks = tasks.size();
  if (tasks.empty()) return summary;
  // Declared ahead of the pool so that it is destroyed after it: the workers read their task files
  // from here.
  TempDirectory task_dir;
  std::vector<std::string> files;
  for (size_t i = 0; i < tasks.size(); ++i) {
    files.push_back(task_dir.path + "/task_" + std::to_string(i) + ".json");
    // The temporary stream is flushed and closed at the end of this statement, before any worker
    // is started.
    std::ofstream(files.back(), std::ios::binary) << tasks[i].dump();
  }
  // Each worker's core runs share the machine with the other workers.
  size_t threads = std::max<size_t>(1, support::usable_cpu_count() / static_cast<size_t>(jobs));
  std::vector<std::string> command = worker_command();

  InterruptGuard guard;
  std::mutex mu;
  {
    // The jobs capture summary, files, command and mu by reference, so the pool lives in an inner
    // block and is gone before any of them and before the final read of the flag.
    support::WorkerPool pool(std::min<size_t>(static_cast<size_t>(jobs), tasks.size()));
    for (size_t i = 0; i < tasks.size(); ++i) {
      pool.submit([&, i] {
        // Tested when a job gets its turn, not when it is queued: after a signal the waiting jobs
        // drain quickly, each counted as not run.
        if (g_interrupted.load()) {
          std::lock_guard<std::mutex> lock(mu);
          ++summary.not_run;
          return;
        }
        support::ProcessOptions o;
        // run() checks WORKER_ENV before it parses anything. For the thread count, 16 usable CPUs
        // and 4 jobs give each worker 4; 4 CPUs and 8 jobs divide to 0, which is raised to 1.
        o.env = {{WORKER_ENV, files[i]}, {THREADS_ENV, std::to_string(threads)}};
        support::ProcessResult r = support::run_process(command, o);
        // Taken only after the worker has ended, so workers run in parallel while the counters and
        // the output to stderr are handled one job at a time.
        std::lock_guard<std::mutex> lock(mu);
        // The worker's own log lines, in one piece per worker.
        if (!r.err.empty()) {
          std::fwrite(r.err.data(), 1, r.err.size(), stderr);
          std::fflush(stderr);
        }
        if (r.started && r.signal == 0 && r.exit_code == 0) return;
        // Exit status 1 counts as an ordinary failure, which exit_status() tolerates while other
        // tasks succeed. A failed start, a signal or another status falls through to crashed,
        // which fails the whole run.
        if (r.started && r.signal == 0 && r.exit_code == 1) {
          ++summary.failed;
          return;
        }
        ++summary.crashed;
        std::string how = !r.started ? "could not start: " + r.err
                          : r.signal ? "was killed by signal " + std::to_string(r.signal)
                                     : "ended with exit status " + std::to_string(r.exit_code);
        PELLAM_LOG_ERROR(log, "Worker for {} {}", labels[i], how);
      });
    }
  }
  summary.interrupted = g_interrupted.load();
  return summary;
}

}  // namespace detail
}  // namespace pellam::halvern
