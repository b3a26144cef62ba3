#pragma once
// Target process and memory-map dumps: the task list, process-map dump and mappings dump of
// a QNX target become a process table, a tasks file and one map file per process for the
// trace decoder, and the set of binaries the processes map.
//
//   ProcessResult r = process(tasks, pmap, mappings, {elf_dir}, out_dir, logger);
//   ProcessResult r = parse_mmaps(directory_with_map_files, logger);
//
// Malformed dump lines never end the process: they are logged at error level and raised as
// DumpError (exit status 1 for a program), naming the file and the line.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace pellam::sorvil {

using Logger = std::shared_ptr<spdlog::logger>;
// Dump numbers are unbounded in the dumps' grammar; 128 bits hold every real address sum.
using Int = __int128;

// A malformed dump or map-file line, or a duplicate pid. `message` is the logged text.
struct DumpError : std::runtime_error {
  DumpError(std::string message, std::string file, size_t line);
  std::string message;
  std::string file;
  size_t line;  // 1-based; 0 when no line applies
  int exit_status = 1;
};

// A local dump file that does not exist (the host reports it as FileNotFoundError).
struct DumpFileMissing : std::runtime_error {
  explicit DumpFileMissing(std::string path);
  std::string path;
};

struct TaskEntry {
  std::string magic;
  int64_t pid;
  int64_t space_id;
  int64_t thr;
  std::string name;
  bool operator==(const TaskEntry&) const = default;
};

struct PMapEntry {
  std::string vaddr, size, flags, prot, maxprot, dev, ino, offset, rsv, guardsize, refcnt, mapcnt, path;
  bool operator==(const PMapEntry&) const = default;
};

struct MappingEntry {
  std::string mi_vaddr, ri_flags, mi_flags, mi_pte_prot, mi_prot, ri_prot, ri_maxprot, mi_paddr, mi_hwattr, mi_pgsize,
      mi_sharecnt, dev, ino, ri_offset, object_name;
  bool operator==(const MappingEntry&) const = default;
};

struct RecordEntry {
  std::string cycle_information_flags, data_byte_enable_mask, cpu_specific_information, core_number, space_id, address,
      data, timestamp, branching_instr, cycle_details, symbol, is_entry, is_context_switch;
  bool operator==(const RecordEntry&) const = default;
};

// Half-open [begin, end).
using AddressRange = std::pair<Int, Int>;

struct ProcessResult {
  std::map<std::string, std::set<std::string>> file_magic_map;
  std::set<std::string> referenced_binaries;
  bool operator==(const ProcessResult&) const = default;
};

class ProcData {
 public:
  ProcData(int64_t pid, int64_t space_id, std::string magic, std::string command, std::string filename)
      : pid(pid),
        space_id(space_id),
        magic(std::move(magic)),
        command(std::move(command)),
        filename(std::move(filename)) {}
  int64_t pid;
  int64_t space_id;
  std::string magic;
  std::string command;
  std::string filename;
  std::vector<MappingEntry> mappings;
  std::vector<PMapEntry> pmap_entries;
  std::vector<AddressRange> address_ranges;
};

// pid -> process, in insertion (task-list) order.
class ProcessTable {
 public:
  ProcData* find(int64_t pid) const;
  bool contains(int64_t pid) const { return find(pid) != nullptr; }
  // Replaces nothing: false when the pid is already there.
  bool add(int64_t pid, std::shared_ptr<ProcData> proc);
  bool add(std::shared_ptr<ProcData> proc) {
    int64_t pid = proc->pid;
    return add(pid, std::move(proc));
  }
  void remove(int64_t pid);
  // (pid, process) in insertion order.
  const std::vector<std::pair<int64_t, std::shared_ptr<ProcData>>>& items() const { return items_; }
  size_t size() const { return items_.size(); }

 private:
  std::vector<std::pair<int64_t, std::shared_ptr<ProcData>>> items_;
  std::map<int64_t, size_t> index_;
};

// The module logger, set by process() and parse_mmaps() from their `log`.
void set_logger(Logger log);
Logger logger();

// ---- dump readers ----
std::vector<TaskEntry> read_tasks_file(const std::string& filename);
void parse_pmap(ProcessTable& data, const std::string& filename);
void parse_mappings(ProcessTable& data, const std::string& filename);

// ---- address ranges ----
std::vector<AddressRange> get_pid_address_ranges(int64_t pid, const ProcessTable& data);
std::vector<AddressRange> get_mapped_address_ranges(const std::vector<MappingEntry>& mappings);
std::vector<AddressRange> sort_address_ranges(const std::vector<AddressRange>& ranges);
std::vector<AddressRange> merge_address_ranges(const std::vector<AddressRange>& ranges);
void parse_address_ranges(ProcessTable& data);
bool is_address_in_address_ranges(Int address, const std::vector<AddressRange>& ranges);

// ---- tasks file and map files ----
// Missing ELF names, each with a suggestion (a present name it resembles), in the order
// first found missing. A name found missing is not looked up again.
class ElfRegistry {
 public:
  explicit ElfRegistry(std::vector<std::string> elf_dirs = {}) : elf_dirs_(std::move(elf_dirs)) {}
  void check_elf_exists(const std::string& elf_path);
  // Looks `elf_path` up in `elf_dirs` (listed afresh), keeping what was recorded so far.
  void check_elf_exists(const std::string& elf_path, const std::vector<std::string>& elf_dirs);
  // Further look-ups list these directories (afresh); what was recorded stays.
  void use_dirs(std::vector<std::string> elf_dirs);
  void clear();
  // In the order first found missing.
  const std::vector<std::pair<std::string, std::optional<std::string>>>& missing() const { return missing_; }

 private:
  const std::set<std::string>& present();
  std::vector<std::string> elf_dirs_;
  std::optional<std::set<std::string>> present_;  // listed once per run
  std::vector<std::pair<std::string, std::optional<std::string>>> missing_;
  std::set<std::string> missing_names_;
};

// The registry that process() fills and the host reads as `missing_elfs`: one per host
// process, emptied at the start of every process() so that one run's report does not
// carry the names of an earlier run. Callers must not run process() concurrently.
ElfRegistry& missing_elfs();

bool is_valid_tasks_map_path_entry(const std::string& pathname);
// True for a magic that can name a map file: hexadecimal digits only.
bool is_valid_magic(const std::string& magic);
std::string get_prot_str(const std::string& prot_val);
void dump_tasks_file(const ProcessTable& data, const std::string& filename);
void dump_mmap_files(const ProcessTable& data, const std::string& out_mmap_file_prefix,
                     const std::string& out_mmap_file_suffix, ElfRegistry& registry);
// Map-file row for one entry, or nullopt (with a warning) for an entry that cannot be one.
std::optional<std::string> format_map_row(const std::string& magic, const PMapEntry& e);

ProcessResult parse_mmaps(const std::string& directory, Logger log);

// ---- driver ----
std::set<std::string> get_referenced_binaries(const ProcessTable& data);
ProcessResult process(const std::string& target_tasks_file, const std::string& target_pmap_file,
                      const std::string& target_mappings_file, const std::vector<std::string>& elf_dirs,
                      const std::string& out_dir, Logger log);

// Program mode: the dumps of the current directory into ./out, ELF files from ./elfs.
// `argv` holds the arguments after the program name; there are none but --help. Returns
// the exit status: 0, 1 for a malformed dump or a failed run, 2 for a usage error.
int run(const std::vector<std::string>& argv);

// Hexadecimal (optional sign, optional 0x) and decimal parsing of dump numbers; throws
// std::invalid_argument naming the text.
Int parse_hex(const std::string& text);
Int parse_dec(const std::string& text);
std::string int_to_string(Int v, int base = 10, bool upper = false);

}  // namespace pellam::sorvil
