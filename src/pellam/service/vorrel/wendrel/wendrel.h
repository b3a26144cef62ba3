#pragma once
// Project scanner and batch driver: walks a project tree (local or "s3://"), lists it as
// numbered configuration rows, exports a row as the YAML file `tresk` reads, and runs
// `tresk` for selected rows.
//
//   auto rows = scan("/data/projects", /*show_all=*/false);
//   print_configurations(rows, std::cout);
//   BatchOptions o; o.tornel = "/opt/tornel"; o.output = "/data/out";
//   BatchResult r = process_configurations(rows, {0, 3}, o);   // r.failed_rows lists failures
//
// One project only (the project-wide driver):
//   auto p = std::make_shared<Project>(Project{"p1", "/data/projects/p1/", {}});
//   auto rows = scan_project(/*show_all=*/true, p, std::nullopt, std::vector<std::string>{});
//
// Tree: <root>/<project>/<version>/<architecture>/{config.ini, Bins/, Data/<bundle>/
// {proc/, traces/<trace>/<files>, tasks/}}. The scanner only reads; every level is listed
// once (on S3 one paginated listing per directory, no per-object requests besides reading
// config.ini and the ELF test of the files under Bins/).
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/python_errors.h"

namespace pellam::wendrel {

using Logger = std::shared_ptr<spdlog::logger>;

// The module logger ("wendrel" until replaced).
Logger logger();
void set_logger(Logger log);

// ---------------------------------------------------------------------------- records

struct ArchitectureConfig {
  std::string architecture;
  bool baremetal_trace = false;
  bool operator==(const ArchitectureConfig&) const = default;
};

struct Trace {
  std::string name;
  std::string path;                // display path of the trace directory
  std::vector<std::string> files;  // ".ad" files and capture directories, listing order
  bool operator==(const Trace&) const = default;
};

struct Bundle {
  std::string name;
  std::string path;
  std::vector<Trace> traces;
  std::string pmap_file;      // "" when absent
  std::string tasks_file;     // "" when absent
  std::string mappings_file;  // "" when absent
  std::string tasks_dir;      // "" unless it holds tasks.txt and a task-map file
  bool coresight = false;     // no ".ad" entry anywhere below the bundle
  bool operator==(const Bundle&) const = default;
};

struct Architecture {
  std::string name;
  std::string path;
  std::vector<std::string> bins;  // ELF files under Bins/, walk order
  std::vector<Bundle> buns;
  std::string arch;   // "Architecture" of config.ini
  bool bare = false;  // "Baremetal" of config.ini
  bool operator==(const Architecture&) const = default;
};

struct Version {
  std::string name;
  std::string path;
  std::vector<Architecture> arcs;
  bool operator==(const Version&) const = default;
};

struct Project {
  std::string name;
  std::string path;
  std::vector<Version> vers;
  bool operator==(const Project&) const = default;
};

// Selection of traces by listed URI (a local trace directory: its absolute path + "/");
// nullopt selects every trace, an empty list none.
using TraceSelection = std::optional<std::vector<std::string>>;

// Failures raised as the Python builtins of the same name.
using support::IndexError;
using support::TypeError;
using support::ValueError;

// ---------------------------------------------------------------------------- scanner

class Scanner {
 public:
  explicit Scanner(std::string root_dir, bool show_all = false) : root_dir(std::move(root_dir)), show_all(show_all) {}

  std::vector<Project> scan() const { return scan_projects(std::nullopt); }
  std::vector<Project> scan_projects(const TraceSelection& include_traces = std::nullopt) const;
  std::vector<Version> scan_versions(const std::string& directory, const TraceSelection& include_traces) const;
  std::vector<Architecture> scan_architectures(const std::string& directory,
                                               const TraceSelection& include_traces) const;
  std::vector<Bundle> scan_bundles(const std::string& directory, const TraceSelection& include_traces) const;
  std::vector<Trace> scan_traces(const std::string& directory, const TraceSelection& include_traces) const;
  std::vector<std::string> scan_trace_files(const std::string& directory) const;
  std::vector<std::string> scan_bins(const std::string& directory) const;

  static ArchitectureConfig parse_config(const std::string& file_uri);
  static std::string check_tasks_dir(const std::string& directory);
  static std::string display_path(const std::string& path);
  std::string rel_path(const std::string& path) const;

  std::string root_dir;
  bool show_all = false;
};

// ---------------------------------------------------------------------------- rows

// One row: a trace of a bundle, or a bundle without traces (trace null). Rows of one bundle
// share its records.
struct FlatConfig {
  std::shared_ptr<Project> project;
  std::shared_ptr<Version> version;
  std::shared_ptr<Architecture> architecture;
  std::shared_ptr<Bundle> bundle;
  std::shared_ptr<Trace> trace;  // null: the bundle has no traces

  // project_version_arch_bundle[_trace]/ (no trace part for CoreSight bundles and
  // trace-less rows); the row's output sub-directory.
  std::string unique_identifier() const;
  bool operator==(const FlatConfig& o) const;
};

// The rows of the projects, in scan order (row number = position).
std::vector<FlatConfig> flatten(const std::vector<std::shared_ptr<Project>>& projects);

// The table of rows ("#", project, version, arch, bundle, cs, trace, files, size).
void print_configurations(const std::vector<FlatConfig>& configs, std::ostream& out);
std::string format_configurations(const std::vector<FlatConfig>& configs);
// Size of a trace's local files ("N/A" when one is in S3); "" for an absent trace.
std::string get_total_file_size_str(const Trace* trace);
std::string get_formatted_size_string(int64_t size);
int64_t get_file_size(const std::string& filename);
int64_t get_directory_size(const std::string& directory);

// The configuration map of a row as JSON text (indent 2) and as the YAML file tresk reads.
std::string configuration_json(const FlatConfig& fc, const std::string& tornel);
std::string configuration_yaml(const FlatConfig& fc, const std::string& tornel);
// Default export name: project_version_arch_bundle[_trace].yml.
std::string default_export_name(const FlatConfig& fc);
// Writes one YAML file (filename "" = the default name in the working directory); prints
// "exporting: ..." (new file) and the JSON text on `out`.
void export_configuration(const FlatConfig& fc, const std::string& tornel, const std::string& filename,
                          std::ostream& out);
// Checks tornel ("tornel path not set", "tornel file does not exist: X"), then exports each
// numbered row under its default name ("invalid configuration number: N").
void export_configurations(const std::vector<FlatConfig>& configs, const std::vector<int64_t>& config_numbers,
                           const std::string& tornel, std::ostream& out);

// ---------------------------------------------------------------------------- batch

std::vector<FlatConfig> scan(const std::string& root, bool show_all, std::optional<int> log_level = std::nullopt);
// Scans one project into project->vers (replacing it) and returns its rows; none when
// show_all is false and nothing was kept.
std::vector<FlatConfig> scan_project(bool show_all, const std::shared_ptr<Project>& project,
                                     std::optional<int> log_level = std::nullopt,
                                     const TraceSelection& include_traces = std::nullopt);

struct BatchOptions {
  std::string tornel;
  std::string output;  // "" = preparation only (no tables)
  bool filter_functions = true;
  bool analyse = true;
  bool keep_temp = false;
  std::string temp_dir;  // "" = per-row directories under output/temp or the system's
  bool clean = false;
  bool recache = false;
  bool recache_lite = false;
  bool process_traces = true;
  std::optional<int> log_level;  // Python level number
  bool raise_exception = false;  // pass the first failure on instead of counting it
  std::vector<std::string> include_elfs;
  Logger tresk_log;  // the "tresk" logger when null
  // Where each row's "exporting: ..." line and configuration are printed; standard output
  // (support/standard_output.h) when null.
  std::ostream* out = nullptr;
};

struct BatchResult {
  int rows = 0;                 // rows attempted
  std::vector<int64_t> failed;  // numbers of the rows that failed, in run order
  bool ok() const { return failed.empty(); }
};

// The per-row directories of a batch run.
struct RowDirs {
  std::string lite;    // "" = none
  std::string full;    // "" = none
  std::string temp;    // the row's own directory: config.yml and the work directory
  std::string config;  // temp/config.yml
  std::string work;    // temp/work: tresk's work directory
};
// lite: output/YON/id (filtering only), full: output/BRASK/id or output/id; temp: temp_dir/id,
// output/temp/id (local output), or "" (a new system temporary directory is made).
RowDirs row_directories(const FlatConfig& fc, const BatchOptions& options);

// Runs tresk for each selected row (negative numbers count from the end), once per trace
// file. Every number is checked before anything is done. A failing row is logged and counted
// and the others still run (unless raise_exception); a failure of standard output ends the
// run. Removes only what it created.
BatchResult process_configurations(const std::vector<FlatConfig>& configs, const std::vector<int64_t>& config_numbers,
                                   const BatchOptions& options);

// The program's command line.
std::unique_ptr<support::ArgumentParser> make_parser();
// The program's action on its parsed command line: prints the rows, exports the selected ones
// or processes them (tresk logging to tresk_log, the "tresk" logger when null), writing tables
// and exports to out. False when a processed row failed.
bool main(const support::Namespace& args, std::ostream& out, Logger tresk_log = nullptr);
// The program: 0 when every selected row succeeded, 1 on a failure, 2 on a bad command line.
int run(const std::vector<std::string>& argv);

}  // namespace pellam::wendrel
