#pragma once
// Shared-library dependency resolver: for every dynamic symbol that an ELF of a project
// imports, the ELF of the project (or the stub library) that provides it.
//
//   process("/project/rootfs", "/out/deps-info.json", "s3://bucket/stubs/");
//   // /out/deps-info.json: {"app": {"foo": "libbar.so"}, "libbar.so": {}}
//   // /out/pregenerated/: the stub libraries that provide something, with their symbol
//   //                     maps and call graphs
//
// Steps, each usable alone: discovery (get_elf_files / get_elfs_from_version_config),
// extraction (process_elfs), resolution (update_needed_libs, resolve_imports), output
// (output_results / print_srd).
#include <cstddef>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/rudvin/plt.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/ordered_map.h"

namespace pellam::kelbrin {

inline constexpr const char* PROGRAM_NAME = "kelbrin";

// The "kelbrin" logger.
support::LoggerPtr logger();

// A bad version configuration; the message names the file and the entry.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A map from name to value that keeps the order in which names were first inserted.
template <class V>
using InsertionOrderedMap = support::InsertionOrderedMap<std::string, V>;

// One ELF to be read: the name its record carries and where it is read from (local or S3).
struct ElfFileInfo {
  std::string artifact;
  std::string path;
  bool operator==(const ElfFileInfo&) const = default;
};

// The discovery result: the ELFs in order, and link name (a name a DT_NEEDED entry may use)
// to artifact name.
struct ElfsInfo {
  std::vector<ElfFileInfo> elfs;
  std::map<std::string, std::string> artifact_by_link;
  bool operator==(const ElfsInfo&) const = default;
};

// Everything known about one ELF. imports: symbol name to providing library, "" while
// unresolved. needed_libs: its mapped DT_NEEDED entries, after update_needed_libs the
// closure with its own name first.
struct KelbrinData {
  std::string name;
  std::string path;
  std::set<std::string> exports;
  InsertionOrderedMap<std::string> imports;
  std::vector<std::string> needed_libs;
  std::vector<rudvin::PLTStubEntry> plt_stubs;
};

// Record name to record, in insertion order.
using RecordTable = InsertionOrderedMap<KelbrinData>;

// ------------------------------------------------------------------ discovery

// A local ELF file, or every ELF under a local directory (symbolic links followed, each
// directory visited once, entries in sorted name order so that the result does not depend
// on the file system's listing order). Bad entries are logged ("unknown file: %s",
// "invalid path: %s") and passed over.
ElfsInfo get_elf_files(const std::string& path);
// The artifacts of a version configuration JSON (local or S3). Throws ConfigError for a
// file that is not such a configuration, support::IoError / S3 errors when unreadable.
ElfsInfo get_elfs_from_version_config(const std::string& path);
std::optional<std::string> get_artifact(const std::map<std::string, std::string>& artifact_by_link,
                                        const std::string& link);

// ------------------------------------------------------------------ extraction

// Whole-file contents kept by location, so that a stub library read for its symbols is not
// fetched again to be copied and mapped.
using ByteCache = std::map<std::string, std::string>;

// Reads one ELF (local or S3) into its record. Unreadable files, non-ELF data and ELF types
// other than ET_DYN/ET_EXEC give an empty record and a log line; a damaged ELF raises
// support::ElfError. With keep, the bytes read are stored there under the path.
KelbrinData process_file(const ElfFileInfo& fileinfo, const std::map<std::string, std::string>& artifact_by_link,
                         ByteCache* keep = nullptr);
// process_file over every entry; records without a name are dropped. Bytes of the paths in
// keep_paths are stored in keep.
std::vector<KelbrinData> process_elfs(const ElfsInfo& elfs_info, const std::set<std::string>& keep_paths = {},
                                      ByteCache* keep = nullptr);

// ------------------------------------------------------------------ resolution

// The breadth-first closure of srd's needed_libs over the records' needed_libs, own name first.
std::vector<std::string> get_needed_libs(const KelbrinData& srd, const RecordTable& srds, bool include_indirect = true);
// Every record's needed_libs becomes its closure. All closures are computed from the direct
// DT_NEEDED lists as they stand on entry, so the result does not depend on the table's order.
void update_needed_libs(RecordTable& srds);
// Every import gets the first library of the closure that exports it; PLT stubs of the ELF's
// own exports that it does not import become imports provided by the ELF itself.
void resolve_imports(RecordTable& srds);

// ------------------------------------------------------------------ driver and output

// The dependency information file's text: record names ascending, resolved imports only.
std::string format_results(const RecordTable& srds);
// Writes format_results to out_file (local path or S3 URI).
void output_results(const RecordTable& srds, const std::string& out_file);
// The text report of one record.
void print_srd(const KelbrinData& srd, std::ostream& out);

// The whole resolution. path: a local directory or ELF, or a version configuration ending
// in ".json"; out_file: the deps-info file to write, or "" to print the reports on
// standard output; pregenerated: the stub location (local directory or S3 prefix), or ""
// for none.
void process(const std::string& path, const std::string& out_file, const std::string& pregenerated);

// The program; returns the exit status.
int run(const std::vector<std::string>& args);
int run(int argc, char** argv);

}  // namespace pellam::kelbrin
