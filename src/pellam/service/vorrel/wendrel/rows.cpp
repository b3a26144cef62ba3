// Configuration rows: flattening, the listing table, file sizes and the YAML export.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/wendrel/wendrel.h"

namespace pellam::wendrel {

namespace {

// Compares the records behind two pointers, not the pointers themselves. Equal pointers, two nulls
// included, settle it at once without walking the tree below; after that a single null means
// unequal.
template <typename T>
bool same(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

// For names p, v1, arm and b this gives "p_v1_arm_b". All four pointers must be set; only the
// trace of a row may be null.
std::string base_name(const FlatConfig& fc) {
  return fc.project->name + "_" + fc.version->name + "_" + fc.architecture->name + "_" + fc.bundle->name;
}

// Code points of UTF-8 text: the columns a cell takes.
size_t text_width(std::string_view s) {
  // Bytes of the form 10xxxxxx continue a character and are not counted, so the three-byte check
  // mark in the "cs" column has width 1.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The first `width` code points and the rest.
std::pair<std::string, std::string> split_at_width(const std::string& s, size_t width) {
  // Cuts only at the first byte of a character. "abcdef" at width 4 gives "abcd" and "ef"; "abcd"
  // gives itself and "". The width must be at least 1: at 0 the rest would never get shorter and
  // the loop in emit would not end.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == width) return {s.substr(0, i), s.substr(i)};
      ++n;
    }
  }
  return {s, ""};
}

// Also fills st for the caller. A path that cannot be read counts as not regular instead of
// raising an error.
bool is_regular(const std::string& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode); }

}  // namespace

// The rows of a CoreSight bundle all get the same directory, without a trace name, although each
// trace has its own row.
std::string FlatConfig::unique_identifier() const {
  if (bundle->coresight || !trace) return base_name(*this) + "/";
  return base_name(*this) + "_" + trace->name + "/";
}

bool FlatConfig::operator==(const FlatConfig& o) const {
  return same(project, o.project) && same(version, o.version) && same(architecture, o.architecture) &&
         same(bundle, o.bundle) && same(trace, o.trace);
}

// The order of the result sets the configuration numbers. A bundle with two traces followed by one
// with none gives three rows, 0 to 2, the last with a null trace. A version without bundles gives
// no row. The project pointer is passed on as it is, not copied.
std::vector<FlatConfig> flatten(const std::vector<std::shared_ptr<Project>>& projects) {
  std::vector<FlatConfig> rows;
  // Each level is copied once and shared by the rows below it, so a row never points into a
  // list that its caller may later replace.
  for (const auto& p : projects)
    for (const auto& v : p->vers) {
      auto vp = std::make_shared<Version>(v);
      for (const auto& a : v.arcs) {
        auto ap = std::make_shared<Architecture>(a);
        for (const auto& b : a.buns) {
          auto bp = std::make_shared<Bundle>(b);
          if (b.traces.empty()) rows.push_back({p, vp, ap, bp, nullptr});
          for (const auto& t : b.traces) rows.push_back({p, vp, ap, bp, std::make_shared<Trace>(t)});
        }
      }
    }
  return rows;
}

// ------------------------------------------------------------------------------- sizes

int64_t get_file_size(const std::string& filename) {
  // A failure throws, so an unreadable file cannot pass for one of size 0.
  struct stat st {};
  if (::stat(filename.c_str(), &st) != 0)
    throw support::IoError("cannot read the size of " + filename + ": " + std::strerror(errno));
  return static_cast<int64_t>(st.st_size);
}

// Adds up the regular files directly in the directory; subdirectories are not entered.
int64_t get_directory_size(const std::string& directory) {
  DIR* d = ::opendir(directory.c_str());
  if (!d) throw support::IoError("cannot list directory " + directory + ": " + std::strerror(errno));
  int64_t total = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Flag files and their metadata are left out of the size.
    if (name == "." || name == ".." || name.ends_with(".flag") || name.ends_with(".flag.metadata")) continue;
    struct stat st {};
    if (is_regular(directory + "/" + name, st)) total += static_cast<int64_t>(st.st_size);
  }
  ::closedir(d);
  return total;
}

// The comparisons are strict, so a size equal to a unit stays in the smaller one: 1024 gives "1024
// B", 1536 gives "1.50 KB" and 1048576 gives "1024.00 KB".
std::string get_formatted_size_string(int64_t size) {
  constexpr int64_t KB = 1024, MB = KB * 1024, GB = MB * 1024;
  char buf[64];
  auto d = static_cast<double>(size);
  if (size > GB)
    std::snprintf(buf, sizeof buf, "%.2f GB", d / GB);
  else if (size > MB)
    std::snprintf(buf, sizeof buf, "%.2f MB", d / MB);
  else if (size > KB)
    std::snprintf(buf, sizeof buf, "%.2f KB", d / KB);
  else
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(size));
  return buf;
}

// Gives "" for a row without a trace. An entry may be a file or a directory.
std::string get_total_file_size_str(const Trace* trace) {
  if (!trace) return "";
  int64_t total = 0;
  for (const auto& f : trace->files) {
    auto ref = drisket::to_file(f);
    // One entry that is not local makes the whole size "N/A", whatever was added up before it.
    if (!ref || !std::holds_alternative<drisket::LocalFile>(*ref)) return "N/A";
    const std::string& p = std::get<drisket::LocalFile>(*ref).path;
    struct stat st {};
    // A missing entry is skipped, so the table can still be printed; if all are missing the size
    // is "0 B".
    if (::stat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode))
      total += get_file_size(p);
    else if (S_ISDIR(st.st_mode))
      total += get_directory_size(p);
  }
  return get_formatted_size_string(total);
}

// ------------------------------------------------------------------------------- table

std::string format_configurations(const std::vector<FlatConfig>& configs) {
  constexpr size_t kMaxWidth = 200;
  // The heading is stored as the first row, so the column widths take it into account.
  std::vector<std::vector<std::string>> cells{
      {"#", "project", "version", "arch", "bundle", "cs", "trace", "files", "size"}};
  // Counts from 0 without the heading, so the number shown is the index that export_configurations
  // expects.
  size_t counter = 0;
  for (const auto& fc : configs) {
    const Trace* t = fc.trace.get();
    cells.push_back({std::to_string(counter), fc.project->name, fc.version->name, fc.architecture->name,
                     fc.bundle->name, fc.bundle->coresight ? "\u2713" : " ", t ? t->name : "",
                     t ? std::to_string(t->files.size()) : "", get_total_file_size_str(t)});
    ++counter;
  }
  const size_t ncols = cells[0].size();
  // Starting at 1 keeps even an empty column wide enough for split_at_width to make progress.
  std::vector<size_t> width(ncols, 1);
  for (const auto& row : cells)
    for (size_t c = 0; c < ncols; ++c) width[c] = std::max(width[c], text_width(row[c]));
  // Each column takes its text plus one blank either side, columns one blank apart; too wide
  // a table narrows its widest columns and wraps their cells.
  auto total = [&] {
    // Nine columns have eight gaps, so with every width at 1 the total is 8 + 9 * 3 = 35.
    size_t sum = ncols - 1;
    for (size_t w : width) sum += w + 2;
    return sum;
  };
  // Takes one character at a time from the widest column, the leftmost on a tie. With 60 and 58 as
  // the widest and a total of 203, three steps leave 57 and 58 and a total of 200.
  while (total() > kMaxWidth) {
    auto widest = std::max_element(width.begin(), width.end());
    if (*widest <= 1) break;
    --*widest;
  }
  std::ostringstream out;
  auto emit = [&](const std::vector<std::string>& row) {
    // Prints lines until no cell has text left over. Cells that finish early are filled with
    // blanks, which keeps the columns in line.
    std::vector<std::string> rest = row;
    bool more = true;
    while (more) {
      more = false;
      std::string line;
      for (size_t c = 0; c < ncols; ++c) {
        auto [head, tail] = split_at_width(rest[c], width[c]);
        rest[c] = tail;
        more = more || !tail.empty();
        if (c) line += ' ';
        // The padding is counted in characters, not bytes, and put in front, so cells are aligned
        // to the right.
        line += ' ' + std::string(width[c] - text_width(head), ' ') + head + ' ';
      }
      out << line << "\n";
    }
  };
  emit(cells[0]);
  for (size_t c = 0; c < ncols; ++c) out << (c ? " " : "") << std::string(width[c] + 2, '-');
  out << "\n";
  for (size_t r = 1; r < cells.size(); ++r) emit(cells[r]);
  return out.str();
}

void print_configurations(const std::vector<FlatConfig>& configs, std::ostream& out) {
  out << format_configurations(configs);
  out.flush();
}

// ------------------------------------------------------------------------------- export

namespace {

// The configuration map, keys in the order tresk's file lists them. Only keys tresk accepts
// together are written: a CoreSight or bare-metal target gets no process description, and a
// task-map directory stands for the three dumps.
nlohmann::ordered_json configuration_map(const FlatConfig& fc, const std::string& tornel) {
  nlohmann::ordered_json m;
  m["tornel"] = tornel;
  // The set drops duplicates and sorts: two ELF files in one directory give a single entry, and
  // the output does not depend on the order of bins.
  std::set<std::string> dirs;
  for (const auto& b : fc.architecture->bins) dirs.insert(drisket::Path::dirname(b));
  nlohmann::ordered_json proc = nlohmann::ordered_json::object();
  proc["elf_dirs"] = nlohmann::ordered_json::array();
  for (const auto& d : dirs) proc["elf_dirs"].push_back(d);
  // Stored now, though still incomplete, because the place of a key is fixed when it is first
  // inserted.
  m["proc_map"] = proc;
  if (!fc.architecture->arch.empty()) m["architecture"] = fc.architecture->arch;
  if (fc.architecture->bare) m["baremetal_trace"] = true;
  if (fc.bundle->coresight) m["coresight_trace"] = true;
  // Taken only after the last key has been added to m: ordered_json keeps its members in a vector,
  // so a later insertion could move them and leave this reference dangling.
  auto& pm = m["proc_map"];
  const Bundle& b = *fc.bundle;
  if (!fc.architecture->bare && !b.coresight) {
    if (!b.tasks_dir.empty()) {
      pm["task_maps_directory"] = b.tasks_dir;
    } else {
      if (!b.pmap_file.empty()) pm["target_pmap_file"] = b.pmap_file;
      if (!b.tasks_file.empty()) pm["target_tasks_file"] = b.tasks_file;
      if (!b.mappings_file.empty()) pm["target_mappings_file"] = b.mappings_file;
    }
  }
  return m;
}

// Walks the JSON value recursively. Whatever is not an object, array or boolean is read as a
// string, so a number in the map would throw and needs its own branch first.
void emit_yaml(YAML::Emitter& out, const nlohmann::ordered_json& j) {
  if (j.is_object()) {
    out << YAML::BeginMap;
    for (const auto& [k, v] : j.items()) {
      out << YAML::Key << k << YAML::Value;
      emit_yaml(out, v);
    }
    out << YAML::EndMap;
  } else if (j.is_array()) {
    // A block sequence cannot show that it is empty, so an empty list is written in flow style, as
    // [].
    if (j.empty()) out << YAML::Flow;
    out << YAML::BeginSeq;
    for (const auto& v : j) emit_yaml(out, v);
    out << YAML::EndSeq;
  } else if (j.is_boolean()) {
    out << j.get<bool>();
  } else {
    // Quoted, so that no path or name reads back as a number, boolean or null.
    out << YAML::DoubleQuoted << j.get<std::string>();
  }
}

}  // namespace

// Indents by two blanks and escapes characters outside ASCII; text that is not valid UTF-8 makes
// dump throw.
std::string configuration_json(const FlatConfig& fc, const std::string& tornel) {
  return configuration_map(fc, tornel).dump(2, ' ', true);
}

std::string configuration_yaml(const FlatConfig& fc, const std::string& tornel) {
  YAML::Emitter out;
  emit_yaml(out, configuration_map(fc, tornel));
  // The emitter does not end the document with a line break, so one is added.
  return std::string(out.c_str()) + "\n";
}

// Unlike unique_identifier, this keeps the trace name for CoreSight bundles too, so their rows are
// exported to separate files.
std::string default_export_name(const FlatConfig& fc) {
  return base_name(fc) + (fc.trace ? "_" + fc.trace->name : std::string()) + ".yml";
}

void export_configuration(const FlatConfig& fc, const std::string& tornel, const std::string& filename,
                          std::ostream& out) {
  std::string name = filename.empty() ? default_export_name(fc) : filename;
  struct stat st {};
  // An existing file is replaced; only the log message differs, and the "exporting:" line is
  // printed for new files alone.
  if (is_regular(name, st)) {
    PELLAM_LOG_WARNING(logger(), "overwriting: {}", name);
  } else {
    PELLAM_LOG_WARNING(logger(), "generating : {}", name);
    out << "exporting: " << name << "\n";
  }
  // The JSON form goes to the stream for reading, while the file gets YAML built from the same
  // map. It is printed before the write, so it appears even if the write fails.
  out << configuration_json(fc, tornel) << "\n";
  out.flush();
  std::string text = configuration_yaml(fc, tornel);
  try {
    support::write_file(name, text);
  } catch (const support::IoError& e) {
    // Thrown again with the file name added, keeping the bare reason as a separate value.
    throw support::IoError("cannot write " + name + ": " + e.reason, e.reason);
  }
}

void export_configurations(const std::vector<FlatConfig>& configs, const std::vector<int64_t>& config_numbers,
                           const std::string& tornel, std::ostream& out) {
  // The executable is checked before the loop, so a wrong path stops the export before any file is
  // written.
  if (tornel.empty()) throw ValueError("tornel path not set");
  struct stat st {};
  if (!is_regular(tornel, st)) throw ValueError("tornel file does not exist: " + tornel);
  for (int64_t n : config_numbers) {
    // Each number is checked just before its export. With three rows, the numbers 0 and 7 write
    // row 0 and then throw. Negative values are caught before the cast to size_t would turn them
    // into huge indexes.
    if (n < 0 || n >= static_cast<int64_t>(configs.size()))
      throw ValueError("invalid configuration number: " + std::to_string(n));
    export_configuration(configs[static_cast<size_t>(n)], tornel, "", out);
  }
}

}  // namespace pellam::wendrel
