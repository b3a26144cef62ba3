// ELF directory scan, task pairing and the small file checks the neighbouring steps share.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/tresk/tresk.h"
#include "pellam/service/vorrel/utility/utility.h"

namespace pellam::tresk {
namespace fs = std::filesystem;
using drisket::Path;

// There are two kinds of "unknown": nullopt means that the parser refused the file, while -1 in
// the pair means that the architecture or mode could not be named. An error reported by the
// utility throws instead and ends the scan.
std::optional<std::pair<int, int>> TraceDataProcessor::_get_arch_and_mode(const std::string& filepath) {
  std::shared_ptr<support::ElfReader> elf;
  try {
    // An S3 object is read whole and parsed from memory; another path is opened by the reader
    // itself.
    elf = utility::is_s3_uri(filepath) ? support::ElfReader::from_memory(utility::read_whole_file(filepath), filepath)
                                       : support::ElfReader::open(filepath);
  } catch (const support::ElfError&) {
    PELLAM_LOG_WARNING(logger(), "not elf: {}", filepath);
    return std::nullopt;
  }
  auto am = utility::get_arch_and_mode(*elf, _config.architecture);
  if (!am.error.empty()) throw std::runtime_error("file: " + filepath + ". error: " + am.error);
  return std::make_pair(am.cs_arch.value_or(-1), am.cs_mode.value_or(-1));
}

TraceDataProcessor::FileCheck TraceDataProcessor::_check_file(const std::string& file_path) {
  auto [is_elf, is_stripped] = utility::get_elf_info(file_path);
  if (!is_elf) return {false, is_stripped, -1, -1};
  auto am = _get_arch_and_mode(file_path);
  // A file the ELF parser rejects is no usable ELF: it is passed over like any non-ELF.
  if (!am) return {false, is_stripped, -1, -1};
  return {true, is_stripped, am->first, am->second};
}

// Builds one record per ELF name and pairs the stripped file with the non-stripped one, so "app"
// and "app.debug" meet in the record "app". A record takes at most one file of each kind, and both
// must agree in architecture and mode; otherwise the scan throws.
NamedList<ELFScanInfo> TraceDataProcessor::_scan_elf_directories() {
  bool process_trace = !_config.coresight_trace && !_config.baremetal_trace;
  // Stays empty for CoreSight and bare-metal traces, where the name filter below is not applied.
  std::set<std::string> referenced;
  if (process_trace)
    for (const auto& t : _process_result.referenced_binaries)
      if (auto n = _get_filename(t); !n.empty()) referenced.insert(n);
  std::set<std::string> seen;
  NamedList<ELFScanInfo> result;
  auto log = logger();
  for (const auto& dir : _config.proc_map.elf_dirs) {
    std::optional<std::string> cache_path;
    // The cache directory is used only if it already exists; it is not created here.
    if (auto c = Path::join(dir, {".cache/"}); c && Path::is_dir(*c)) cache_path = *c;
    for (const auto& entry : Path::list_files(dir, false, true)) {
      const std::string& uri = entry.uri;
      // Directories that are listed twice or overlap would otherwise offer the same file again and
      // end in a "multiple elfs" error.
      if (seen.count(uri)) continue;
      // A non-empty include list holds full URIs, not bare names; an empty list admits each file.
      if (!_include_elfs.empty() && std::find(_include_elfs.begin(), _include_elfs.end(), uri) == _include_elfs.end())
        continue;
      seen.insert(uri);
      std::string name = entry.name;
      // Six is the length of ".debug": "libx.so.debug" is filed under "libx.so". The later checks
      // by name use this shortened form.
      if (name.ends_with(".debug")) name.resize(name.size() - 6);
      if (process_trace && !referenced.count(name)) {
        PELLAM_LOG_INFO(log, "discarding: {}", uri);
        continue;
      }
      FileCheck fc = _check_file(uri);
      if (!fc.is_elf) continue;
      // An unknown architecture or mode costs only this file, while a mismatch within a pair
      // further down stops the scan.
      if (fc.arch == -1) {
        PELLAM_LOG_ERROR(log, "unknown arch: {}", uri);
        continue;
      }
      if (fc.mode == -1) {
        PELLAM_LOG_ERROR(log, "unknown mode: {}", uri);
        continue;
      }
      std::set<std::string> magics;
      if (auto it = _process_result.file_magic_map.find(name); it != _process_result.file_magic_map.end())
        magics = it->second;
      // A missing magic is only noted; the ELF still gets its record, with no magics added.
      if (magics.empty()) PELLAM_LOG_INFO(log, "no magic: {}", uri);
      if (_config.proc_map.excluded_elfs.count(name)) continue;
      ELFScanInfo* rec = result.find(name);
      if (!rec) {
        // The cache path comes from the directory of the first file under this name; a partner
        // found elsewhere does not change it.
        rec = &result.insert_or_assign(name, ELFScanInfo(fc.arch, fc.mode, cache_path));
      } else {
        if (rec->elf_arch != fc.arch)
          throw std::runtime_error("arch mismatch. " + std::to_string(rec->elf_arch) + " vs " +
                                   std::to_string(fc.arch) + ". name: " + name);
        if (rec->elf_mode != fc.mode)
          throw std::runtime_error("mode mismatch. " + std::to_string(rec->elf_mode) + " vs " +
                                   std::to_string(fc.mode) + ". name: " + name);
      }
      rec->task_magics.insert(magics.begin(), magics.end());
      if (fc.is_stripped) {
        if (!rec->elf_stripped.empty()) throw std::runtime_error("multiple stripped elfs: " + name);
        rec->elf_stripped = uri;
      } else {
        if (!rec->elf_non_stripped.empty()) throw std::runtime_error("multiple non-stripped elfs: " + name);
        rec->elf_non_stripped = uri;
      }
    }
  }
  for (auto& [name, rec] : result) {
    // A linker map is looked for only when no non-stripped ELF was found. The stripped path is set
    // then, since a record gets one of the two on creation: "/d/app.elf" leads to "/d/app.map".
    if (!rec.elf_non_stripped.empty()) continue;
    std::string candidate = support::posixpath::splitext(rec.elf_stripped).first + ".map";
    if (Path::is_file(candidate)) rec.map_path = candidate;
  }
  return result;
}

std::vector<std::string> TraceDataProcessor::get_task_maps_filenames(const std::string& directory) {
  std::vector<std::string> out;
  static const std::string head = "task_maps_0x";
  for (const auto& e : Path::list_files(directory, false, true)) {
    if (e.is_dir || e.name.rfind(head, 0) != 0) continue;
    size_t i = head.size();
    while (i < e.name.size() && std::isxdigit(static_cast<unsigned char>(e.name[i]))) ++i;
    // At least one hex digit is needed: "task_maps_0x1f.txt" is kept and "task_maps_0x.txt" is
    // not. The index never passes the end of the name, so compare() cannot throw.
    if (i > head.size() && e.name.compare(i, 4, ".txt") == 0) out.push_back(e.name);
  }
  return out;
}

// Compares block by block. Two files of 5000 equal bytes give blocks of 4096 and 904 and then two
// empty reads, which means identical; two empty files are identical at once. Different lengths
// show up as different block counts.
bool TraceDataProcessor::_is_identical_file(const std::string& path_a, const std::string& path_b) {
  std::ifstream a(path_a, std::ios::binary);
  if (!a) throw std::runtime_error(support::os_error_text(errno, path_a));
  std::ifstream b(path_b, std::ios::binary);
  if (!b) throw std::runtime_error(support::os_error_text(errno, path_b));
  char ba[4096], bb[4096];
  while (true) {
    a.read(ba, sizeof ba);
    b.read(bb, sizeof bb);
    auto na = a.gcount(), nb = b.gcount();
    if (na == 0 && nb == 0) return true;
    if (na != nb || std::memcmp(ba, bb, static_cast<size_t>(na)) != 0) return false;
  }
}

// Asks the ELFs held in _elf_infos, whereas _get_files_for_magic() asks the mapping result, so a
// magic can have file names there and still no ELF here.
bool TraceDataProcessor::_has_elf_for_magic(const std::string& magic) const {
  for (const auto& [name, info] : _elf_infos)
    if (info.task_magics.count(magic)) return true;
  return false;
}

std::vector<std::string> TraceDataProcessor::_get_files_for_magic(const std::string& magic) const {
  std::vector<std::string> out;
  for (const auto& [name, magics] : _process_result.file_magic_map)
    if (magics.count(magic) && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  return out;
}

}  // namespace pellam::tresk
