// The YAML trace configuration, path resolution and the trace name.
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/tresk/tresk.h"

namespace pellam::tresk {
namespace fs = std::filesystem;
using drisket::Path;

namespace {

// YAML 1.1 plain scalars that the safe loader reads as something other than a string.
bool is_yaml11_null(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Matches the listed spellings exactly. Others, such as "yEs" or a lone "y", give no value and
// stay text.
std::optional<bool> yaml11_bool(const std::string& s) {
  static const std::set<std::string> yes = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const std::set<std::string> no = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  if (yes.count(s)) return true;
  if (no.count(s)) return false;
  return std::nullopt;
}

// Underscores and one leading sign are dropped before the tests, so "1_000" and "-0x1F" both count
// as numbers.
bool is_yaml11_number(const std::string& text) {
  std::string s;
  for (char c : text)
    if (c != '_') s += c;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.erase(0, 1);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (s.empty()) return false;
  // The tail must hold at least one character, so a bare "0x" isn't a number.
  auto all = [&](size_t from, const char* set) {
    return from < s.size() && s.find_first_not_of(set, from) == std::string::npos;
  };
  if (s.rfind("0x", 0) == 0) return all(2, "0123456789abcdefABCDEF");
  if (s.rfind("0b", 0) == 0) return all(2, "01");
  if (all(0, "0123456789")) return true;
  // Floats need a point; an exponent needs its sign (YAML 1.1).
  size_t dot = s.find('.');
  // Without a point the text is no float, so "1e5" stays a string.
  if (dot == std::string::npos) return false;
  size_t e = s.find_first_of("eE");
  std::string mant = s.substr(0, e);
  if (mant.find_first_not_of("0123456789.") != std::string::npos || mant.find('.', dot + 1) != std::string::npos)
    return false;
  if (e == std::string::npos) return true;
  // The first test is the same as e + 1 < s.size(), which keeps s[e + 1] in range for "1.5e".
  // "1.5e+3" passes with its sign at index 4 and the digit "3" after it, while "1.5e3" fails for
  // want of a sign and stays a string.
  return e + 2 < s.size() + 1 && (s[e + 1] == '-' || s[e + 1] == '+') && all(e + 2, "0123456789");
}

enum class Kind { Missing, Null, String, Bool, Number, Sequence, Mapping };

// The order matters. Scalar text is read after sequences and mappings are ruled out, and the quote
// test comes before the plain-scalar tests, so a bare no is Bool but a quoted "no" is String.
Kind kind_of(const YAML::Node& n) {
  if (!n.IsDefined()) return Kind::Missing;
  if (n.IsNull()) return Kind::Null;
  if (n.IsSequence()) return Kind::Sequence;
  if (n.IsMap()) return Kind::Mapping;
  if (n.Tag() == "!") return Kind::String;  // quoted: always text
  const std::string& s = n.Scalar();
  if (is_yaml11_null(s)) return Kind::Null;
  // Tests whether the optional holds a value, not what the value is, so "false" is Kind::Bool too.
  if (yaml11_bool(s)) return Kind::Bool;
  if (is_yaml11_number(s)) return Kind::Number;
  return Kind::String;
}

// A value "by truth value", as the configuration's flags are read.
bool truth(const YAML::Node& n) {
  // Missing and null count as false, and a list or mapping counts as true once it has an entry.
  // Text is true when it isn't empty, so a quoted "false" is true while a bare false is not.
  switch (kind_of(n)) {
    case Kind::Missing:
    case Kind::Null:
      return false;
    case Kind::Bool:
      return *yaml11_bool(n.Scalar());
    case Kind::Number: {
      std::string s = n.Scalar();
      return s.find_first_of("123456789") != std::string::npos || s.find("inf") != std::string::npos ||
             s.find("nan") != std::string::npos || s.find("Inf") != std::string::npos;
    }
    case Kind::String:
      return !n.Scalar().empty();
    case Kind::Sequence:
    case Kind::Mapping:
      return n.size() > 0;
  }
  return false;
}

// Nothing is converted: a bare 123, yes or null given as a path throws with the key's name, and
// quoting it makes it acceptable.
std::string path_value(const YAML::Node& n, const std::string& key) {
  if (kind_of(n) != Kind::String) throw TypeError("path must be a string: " + key);
  return n.Scalar();
}

}  // namespace

// An empty name stays empty, so an unset option is still unset afterwards. The home directory is
// expanded before the second isabs test, so "~/x" isn't put under the root, while "a/b" under
// "/data" becomes "/data/a/b".
std::string TraceDataProcessor::_fix_path(const std::string& root, const std::string& filename) {
  if (filename.empty() || Path::isabs(filename)) return filename;
  std::string name = Path::expanduser(filename);
  if (!root.empty() && !Path::isabs(name)) return root + "/" + name;
  return name;
}

std::string TraceDataProcessor::_get_filename(const std::string& filepath, bool remove_extension) {
  if (filepath.empty()) return filepath;
  std::string name(support::strip(filepath));
  name = support::file_name_of(name);
  if (remove_extension) {
    // Only the last extension goes, so "a.b.csv" gives "a.b". A point at index 0 is kept, so
    // ".trace" stays whole.
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  }
  return name;
}

// Returns the name unchanged if it is a single path component, and throws otherwise. Callers join
// the result to a local directory, so a separator or ".." could lead outside that directory.
std::string TraceDataProcessor::safe_local_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos)
    throw std::invalid_argument("unsafe local name from s3: '" + support::log_quote(name) + "'");
  return name;
}

// Checks the structure first and resolves the paths after that, so a malformed configuration
// throws before anything is downloaded. Files fetched from S3 land in temp_dir.
Config TraceDataProcessor::_load_config(const std::string& filename_in, bool process_traces,
                                        const std::string& temp_dir) {
  std::string filename = Path::expanduser(filename_in);
  PELLAM_LOG_INFO(logger(), "config: {}", filename);
  if (filename.empty()) throw std::runtime_error("no trace configuration file given");
  support::require_input(filename);
  std::ifstream in(filename, std::ios::binary);
  if (!in) throw std::runtime_error(support::os_error_text(errno, filename));
  YAML::Node doc;
  try {
    doc = YAML::Load(in);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error("invalid yaml: " + filename + ": " + e.what());
  }
  // An empty document loads as null, so it is refused here along with lists and plain scalars.
  if (!doc.IsMap()) throw TypeError("configuration is not a mapping: " + filename);

  // With download false this just joins the root, and an S3 location stays a URI. With download
  // true a single object is fetched as a file and anything else on S3 is synced as a directory,
  // while local paths come back unchanged.
  auto get_path = [&](const std::string& root, const std::string& name, bool download) -> std::string {
    std::string p = _fix_path(root, name);
    if (p.empty() || !download) return p;
    auto f = drisket::to_file(p);
    if (!f || std::holds_alternative<drisket::LocalFile>(*f)) return p;
    const auto& s3 = std::get<drisket::S3File>(*f);
    if (Path::is_file(p)) {
      std::string base = support::posixpath::basename(s3.key);
      safe_local_name(base);
      auto local = drisket::download_file_s3(s3, temp_dir, base, logger());
      return fs::absolute(local.path).lexically_normal().string();
    }
    // Joining an empty component adds a trailing slash, so "/tmp/w" becomes "/tmp/w/". The synced
    // files land directly in temp_dir, and that directory is the returned path.
    std::string target = (fs::path(temp_dir) / "").string();
    auto ok = drisket::sync_s3_to_local(p, target, 10, logger());
    // An absent result and a false result both count as a failed sync.
    if (!ok || !*ok) throw std::runtime_error("Failed download file: " + p);
    return target;
  };

  Config c;
  YAML::Node root = doc["root_dir"];
  Kind rk = kind_of(root);
  // A missing root_dir means the current directory. A value that isn't text, such as null, gives
  // an empty root, and _fix_path then leaves relative names unjoined.
  c.root_dir = rk == Kind::Missing ? "." : (rk == Kind::String ? Path::expanduser(root.Scalar()) : "");
  if (process_traces) {
    YAML::Node t = doc["tornel"];
    // Required only when traces are processed. Without them a configuration may omit the key.
    if (!t.IsDefined()) throw KeyError("'tornel'");
    c.tornel = kind_of(t) == Kind::String ? Path::expanduser(t.Scalar()) : "";
  }
  YAML::Node pm = doc["proc_map"];
  if (!pm.IsDefined()) throw KeyError("'proc_map'");
  if (!pm.IsMap()) throw TypeError("proc_map must be a mapping");
  static const std::set<std::string> keys = {
      "elf_dirs",     "target_tasks_file", "target_pmap_file", "target_mappings_file", "task_maps_directory",
      "excluded_elfs"};
  // An unknown key is an error, so a misspelled option can't pass unnoticed. A new option has to
  // be added to this set as well as read below.
  for (auto it = pm.begin(); it != pm.end(); ++it) {
    std::string k = it->first.Scalar();
    if (!keys.count(k))
      throw TypeError("SorvilConfig.__init__() got an unexpected keyword argument '" + support::log_quote(k) + "'");
  }
  if (!pm["elf_dirs"].IsDefined())
    throw TypeError("SorvilConfig.__init__() missing 1 required positional argument: 'elf_dirs'");
  SorvilConfig& s = c.proc_map;
  // A missing key gives an empty string, but a key that is present with a null or other non-text
  // value throws in path_value.
  auto opt_path = [&](const char* key) {
    YAML::Node n = pm[key];
    return n.IsDefined() ? path_value(n, key) : std::string();
  };
  s.target_tasks_file = opt_path("target_tasks_file");
  s.target_pmap_file = opt_path("target_pmap_file");
  s.target_mappings_file = opt_path("target_mappings_file");
  s.task_maps_directory = opt_path("task_maps_directory");
  YAML::Node ed = pm["elf_dirs"];
  if (!ed.IsSequence()) throw TypeError("elf_dirs must be a list");
  for (const auto& e : ed) s.elf_dirs.push_back(path_value(e, "elf_dirs"));
  // Read more leniently than elf_dirs: a missing, null or non-list value leaves the set empty, and
  // a bare 123 is taken as the text "123".
  if (YAML::Node ex = pm["excluded_elfs"]; ex.IsDefined() && ex.IsSequence())
    for (const auto& e : ex) s.excluded_elfs.insert(e.IsScalar() ? e.Scalar() : "");

  YAML::Node arch = doc["architecture"];
  // Null or missing leaves this empty, which makes decoder_architecture derive the value from the
  // collected ELFs.
  c.architecture = (arch.IsDefined() && !arch.IsNull() && arch.IsScalar()) ? arch.Scalar() : "";
  c.baremetal_trace = truth(doc["baremetal_trace"]);
  c.coresight_trace = truth(doc["coresight_trace"]);

  // Only the task map directory is downloaded here. The other entries, elf_dirs included, keep
  // their URIs when they are on S3.
  s.target_tasks_file = get_path(c.root_dir, s.target_tasks_file, false);
  s.target_pmap_file = get_path(c.root_dir, s.target_pmap_file, false);
  s.target_mappings_file = get_path(c.root_dir, s.target_mappings_file, false);
  s.task_maps_directory = get_path(c.root_dir, s.task_maps_directory, true);
  for (size_t i = 0, n = s.elf_dirs.size(); i < n; ++i) s.elf_dirs[i] = get_path(c.root_dir, s.elf_dirs[i], false);
  s.target_pmap_file = Path::expanduser(s.target_pmap_file);
  s.target_tasks_file = Path::expanduser(s.target_tasks_file);
  s.target_mappings_file = Path::expanduser(s.target_mappings_file);
  return c;
}

// Returns the local path of the trace and the trace name, fetching from S3 into temp_dir where
// needed. An empty trace_file gives two empty strings.
std::pair<std::string, std::string> TraceDataProcessor::_get_trace_paths(const std::string& trace_file,
                                                                         const std::string& temp_dir,
                                                                         bool coresight_trace) {
  if (trace_file.empty()) return {"", ""};
  auto f = drisket::to_file(trace_file);
  if (f && std::holds_alternative<drisket::LocalFile>(*f)) {
    if (coresight_trace) {
      // A coresight trace is named after its parent directory, so "/t/run1/cstrace.bin.merged"
      // gives "run1". Other traces take their own file name without the extension.
      std::string dir = fs::path(trace_file).parent_path().string();
      return {trace_file, fs::path(dir).filename().string()};
    }
    return {trace_file, _get_filename(trace_file, true)};
  }
  const auto& s3 = std::get<drisket::S3File>(*f);
  if (coresight_trace) {
    std::string t = trace_file;
    while (!t.empty() && t.back() == '/') t.pop_back();
    std::string parent = Path::dirname(t);
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    std::string name = safe_local_name(support::posixpath::basename(parent));
    std::string local = (fs::path(temp_dir) / name).string();
    auto ok = drisket::sync_s3_to_local(parent, local, 10, logger());
    if (!ok || !*ok) {
      PELLAM_LOG_ERROR(logger(), "Cannot download traces: {}", trace_file);
      throw std::runtime_error("Cannot download traces: " + trace_file);
    }
    // The last component is fixed, whatever the last part of trace_file was.
    return {(fs::path(local) / "cstrace.bin.merged").string(), name};
  }
  std::string base = safe_local_name(support::posixpath::basename(s3.key));
  auto local = drisket::download_file_s3(s3, temp_dir, base, logger());
  std::string path = fs::absolute(local.path).lexically_normal().string();
  return {path, _get_filename(path, true)};
}

}  // namespace pellam::tresk
