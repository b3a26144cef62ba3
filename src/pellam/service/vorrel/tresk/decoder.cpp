// The trace decoder run: its command line, symbol-path files, start and results.
#include <capstone/capstone.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/cache_file.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/tresk/tresk.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/core/constants.h"

namespace pellam::tresk {
namespace fs = std::filesystem;

namespace {

using support::join;
using support::lower;

// A missing file reads as an empty string, which can't equal a stored hash, so a CSV without its
// key is decoded again.
std::string read_small(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "csal_" + trace name + "_" + digits + ".json_data.csv" at the start of the name; the trace
// name is matched as text (it is no pattern), so its points match only points.
std::optional<std::string> core_label(const std::string& file_name, const std::string& trace_name) {
  // For "csal_run.1_3.json_data.csv" and the trace name "run.1" the head is 11 characters long,
  // the digits span index 11 to 12, and the label is "3".
  std::string head = "csal_" + trace_name + "_";
  if (file_name.rfind(head, 0) != 0) return std::nullopt;
  size_t i = head.size(), j = i;
  while (j < file_name.size() && std::isdigit(static_cast<unsigned char>(file_name[j]))) ++j;
  // Requires at least one digit. The 14 characters after the digits are compared and anything
  // behind them is ignored, so a longer name with the same beginning also matches.
  if (j == i || file_name.compare(j, 14, ".json_data.csv") != 0) return std::nullopt;
  return file_name.substr(i, j - i);
}

}  // namespace

// A configured architecture wins and is compared in lower case with the known values. Without one
// the answer comes from _elf_infos, which must be filled by then, and an empty map ends in the
// last throw.
std::string TraceDataProcessor::decoder_architecture() const {
  if (!_config.architecture.empty()) {
    std::string a = lower(_config.architecture);
    for (auto v : vorrel::ALL_ARCHITECTURES)
      if (vorrel::architecture_value(v) == a) return a;
    throw std::invalid_argument("unsupported provided architecture: " + a);
  }
  bool arm = false, tricore = false;
  // 32-bit and 64-bit ARM both lead to "arm". ELFs of other architectures set no flag, so they
  // neither conflict with the two known ones nor yield a result of their own.
  for (const auto& [name, info] : _elf_infos) {
    if (info.elf_arch == CS_ARCH_ARM || info.elf_arch == CS_ARCH_ARM64) arm = true;
    if (info.elf_arch == CS_ARCH_TRICORE) tricore = true;
  }
  if (arm && tricore) throw std::runtime_error("mixed architectures");
  if (arm) return "arm";
  if (tricore) return "tricore";
  throw std::runtime_error("unsupported elf architecture");
}

// Writes "<name>.sym" into out_dir for each ELF that has a symbol-path CSV. The pairs returned
// hold bare file names, because the command line passes the directory separately.
std::vector<std::pair<std::string, std::string>> TraceDataProcessor::_generate_tornel_sympaths(
    const std::string& out_dir) {
  std::vector<std::pair<std::string, std::string>> map;
  for (const auto& [name, info] : _elf_infos) {
    if (info.sym_path.empty()) continue;
    std::string file_name = name + ".sym";
    auto in = drisket::open_input(info.sym_path);
    support::csv::Reader reader(*in, info.sym_path);
    auto out = support::open_file_sink((fs::path(out_dir) / file_name).string(), 1 << 16);
    support::csv::Writer writer(*out);
    std::vector<std::string> row;
    // The first row is dropped as a header. From the others the second column is kept, so a row
    // "7,/src/a.c" leaves "/src/a.c".
    bool header = true;
    while (reader.read_row(row)) {
      if (header) {
        header = false;
        continue;
      }
      if (row.size() < 2) throw std::runtime_error("list index out of range: " + info.sym_path);
      writer.write_row({row[1]});
    }
    // Closed before the name is listed, as the decoder later opens this file from another process.
    out->close();
    map.emplace_back(name, file_name);
  }
  return map;
}

// Builds the argument vector and starts nothing. The joined vector is also part of the reuse key,
// so a changed option makes an earlier trace32 CSV stale.
std::vector<std::string> TraceDataProcessor::tornel_command(
    const std::string& architecture, const std::string& tasks_dir,
    const std::vector<std::pair<std::string, std::string>>& sympaths) const {
  bool cs = _config.coresight_trace;
  std::vector<std::string> a{_config.tornel};
  if (cs) {
    a.insert(a.end(), {"parse", "--dump_csv_data", "--use_atoms", "--elfpath", _get_elfs_temp_dir(), "--offline_dir",
                       _trace_file});
  } else {
    std::vector<std::string> names;
    for (const auto& [name, info] : _elf_infos) names.push_back(name);
    // Sorted so that the argument doesn't depend on the order in which _elf_infos is walked.
    std::sort(names.begin(), names.end());
    a.insert(a.end(),
             {"parse-trace32", "-i", _trace_file, "--no_json_data", "--metadata_root_dir", tasks_dir, "--elfs_root_dir",
              _get_elfs_temp_dir(), "--elfpaths", join(names, ","), "--arch", architecture, "--exclude_idle_time"});
    if (_show_progress) a.push_back("--show_progress");
  }
  a.insert(a.end(), {"--keep_dump_data", "--output_dir", _get_temp_dir()});
  // A coresight run gets the directory as a whole. The other mode gets pairs such as
  // "a.elf:a.elf.sym,b.elf:b.elf.sym", and only when functions are filtered.
  if (cs && !sympaths.empty()) a.insert(a.end(), {"--sympath", tasks_dir});
  if (!cs && _filter_functions && !sympaths.empty()) {
    std::vector<std::string> parts;
    for (const auto& [name, file] : sympaths) parts.push_back(name + ":" + file);
    a.insert(a.end(), {"--sympaths", join(parts, ",")});
  }
  if (!_out_full.empty()) a.insert(a.end(), {"--address_ranges", "merged"});
  if (cs) {
    a.push_back("--no_wait_keypress");
  } else if (_config.baremetal_trace) {
    a.push_back("--baremetal_trace");
  } else {
    // Only this case needs tasks and memory maps. The map names are relative to tasks_dir, which
    // the command passes as the metadata root.
    a.insert(a.end(), {"--tasks_file", (fs::path(tasks_dir) / "tasks.txt").string(), "--mmap_files",
                       join(get_task_maps_filenames(tasks_dir), ",")});
  }
  a.push_back("--use_all_branches");
  return a;
}

// The task maps are copied in first, because the command line lists what it finds in tasks_dir. A
// coresight run decodes each time and gives one result per core file, while the other mode can
// reuse its CSV and gives a single result with index -1 and no label.
std::vector<DecoderResult> TraceDataProcessor::_process_trace_data() {
  auto log = logger();
  std::string work = _get_temp_dir();
  bool cs = _config.coresight_trace;
  std::string t32_csv = (fs::path(work) / ("trace32_" + _trace_name + ".csv")).lexically_normal().string();

  // The decoder reads the task maps and the symbol-path files from one directory. It is
  // always the run's own tasks directory: a configured task-map directory is input and is
  // copied in, never written to.
  std::string tasks_dir = _get_tasks_temp_dir();
  if (const auto& configured = _config.proc_map.task_maps_directory; !configured.empty()) {
    for (const auto& f : get_task_maps_filenames(configured))
      fs::copy_file(fs::path(configured) / f, fs::path(tasks_dir) / f, fs::copy_options::overwrite_existing);
    // tasks.txt is optional in the configured directory, so it is copied only if it is there.
    std::error_code ec;
    if (fs::is_regular_file(fs::path(configured) / "tasks.txt", ec))
      fs::copy_file(fs::path(configured) / "tasks.txt", fs::path(tasks_dir) / "tasks.txt",
                    fs::copy_options::overwrite_existing);
  }

  std::string architecture;
  std::vector<std::pair<std::string, std::string>> sympaths;
  std::vector<std::string> argv;
  // Kept in a lambda because the reuse check needs the command early and the other paths need it
  // later. It also writes the symbol-path files into tasks_dir.
  auto build_command = [&] {
    architecture = decoder_architecture();
    PELLAM_LOG_INFO(log, "architecture: {}", architecture);
    if (_filter_functions || cs) sympaths = _generate_tornel_sympaths(tasks_dir);
    argv = tornel_command(architecture, tasks_dir, sympaths);
  };

  if (!cs) {
    std::error_code ec;
    if (!fs::exists(t32_csv, ec)) {
      PELLAM_LOG_INFO(log, "generating: {}", t32_csv);
    } else if (_clean) {
      PELLAM_LOG_INFO(log, "regenerating: {}", t32_csv);
      fs::remove(t32_csv);
    } else {
      // Reused only when the trace, the ELFs and the command line that made it are the same.
      build_command();
      // The hash covers the trace, each ELF and the arguments. It must be computed exactly as in
      // the block that writes the key at the end, otherwise no stored CSV would match again.
      if (read_small(t32_csv + ".key") == [&] {
            std::string k = utility::hash_file_xxh128(_trace_file);
            for (const auto& [n, info] : _elf_infos) k += ":" + utility::hash_file_xxh128(info.elf_path);
            return support::xxh128_hex(k + "\n" + join(argv, "\n"));
          }()) {
        PELLAM_LOG_INFO(log, "file exists: {}", t32_csv);
        return {{-1, t32_csv, ""}};
      }
      PELLAM_LOG_INFO(log, "regenerating: {}", t32_csv);
      fs::remove(t32_csv);
    }
  }
  // argv holds at least the program name once it is built, so an empty one means the reuse check
  // didn't build it.
  if (argv.empty()) build_command();
  PELLAM_LOG_INFO(log, "tornel command: {}", join(argv, " "));

  auto r = support::run_process(argv);
  if (!r.started) throw std::runtime_error("cannot start tornel: " + r.err);
  std::string out(r.out);
  while (!out.empty() && support::is_space(out.back())) out.pop_back();
  if (!out.empty()) PELLAM_LOG_ERROR(log, "{}", out);
  // A signal is reported as a negative code, so a decoder ended by signal 9 gives -9, distinct
  // from an ordinary exit code of 9.
  int code = r.signal ? -r.signal : r.exit_code;
  if (code != 0) throw std::runtime_error("tornel failed. code: " + std::to_string(code));

  if (cs) {
    std::string dumps = (fs::path(work) / "dumps_json").lexically_normal().string();
    std::vector<std::pair<std::string, std::string>> found;  // label, name
    for (const auto& e : fs::directory_iterator(dumps)) {
      std::string n = e.path().filename().string();
      if (auto label = core_label(n, _trace_name)) found.emplace_back(*label, n);
    }
    // Directory order is unspecified, so the files are sorted by label. Labels compare as text,
    // which puts "10" before "2", and the index in each result is the position after this sort,
    // not the label.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DecoderResult> results;
    for (size_t i = 0; i < found.size(); ++i)
      results.push_back({static_cast<int>(i),
                         fs::absolute(fs::path(dumps) / found[i].second).lexically_normal().string(), found[i].first});
    return results;
  }
  std::string produced = (fs::path(work) / "trace32.json_data.csv").lexically_normal().string();
  std::error_code ec;
  if (!fs::exists(produced, ec)) throw std::runtime_error("tornel failed. missing csv: " + produced);
  // The decoder writes a fixed file name. Renaming it to one with the trace name lets CSVs of
  // different traces stay side by side in the same work directory.
  fs::rename(produced, t32_csv);
  if (!fs::exists(t32_csv, ec)) throw std::runtime_error("move failed. missing csv: " + t32_csv);
  {
    std::string k = utility::hash_file_xxh128(_trace_file);
    for (const auto& [n, info] : _elf_infos) k += ":" + utility::hash_file_xxh128(info.elf_path);
    std::ofstream(t32_csv + ".key", std::ios::binary | std::ios::trunc)
        << support::xxh128_hex(k + "\n" + join(argv, "\n"));
  }
  return {{-1, t32_csv, ""}};
}

}  // namespace pellam::tresk
