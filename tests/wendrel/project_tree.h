#pragma once
// The scanner's test project tree, built from committed fixtures: local, and the same tree in
// an S3 prefix. Other drivers of the scanner run over it too.
#include <filesystem>
#include <string>

#include "common/test_util.h"
#include "pellam/service/vorrel/drisket/drisket.h"

namespace pellam::test::wendrel {

namespace fs = std::filesystem;

inline void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  pellam::test::write_file(p.string(), data);
}
inline void copy(const std::string& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The test project tree:
//   p1/rel1/cm   Cortex-M, bare metal: Bins (two ELFs, one below .cache, a map), bundles
//                t32 (traces t1 with one ".ad", t2 with two, a stray ".ad" at the root of
//                traces/) and cs (CoreSight captures c1, c2)
//   p1/rel1/a64  AArch64: bundles dumps (three process dumps), tm (task maps), half (only
//                the task list: inconsistent), empty (no traces)
//   p2/rel1/x    nothing under it
inline void build_tree(const fs::path& root) {
  const std::string cm = pellam::test::fixture("tresk/cm.elf"), a64 = pellam::test::fixture("tresk/a64.elf");
  const std::string cm_trace = pellam::test::read_file(pellam::test::fixture("tresk/cm.ptrace"));
  const std::string a64_trace = pellam::test::read_file(pellam::test::fixture("tresk/a64.ptrace"));
  fs::path c = root / "p1/rel1/cm";
  put(c / "config.ini", "[trace]\nARCHITECTURE = armcortexm\nbaremetal = Yes\n");
  copy(cm, c / "Bins/cm.elf");
  copy(cm, c / "Bins/sub/cm_copy.elf");
  copy(cm, c / "Bins/.cache/cached.elf");
  put(c / "Bins/cm.map", "not an ELF\n");
  put(c / "Data/t32/traces/t1/run.ad", cm_trace);
  put(c / "Data/t32/traces/t2/a.ad", cm_trace);
  put(c / "Data/t32/traces/t2/b.ad", cm_trace);
  put(c / "Data/t32/traces/t2/notes.txt", "x");
  put(c / "Data/t32/traces/stray.ad", cm_trace);
  put(c / "Data/cs/traces/c1/cap/core0.ptrace", cm_trace);
  put(c / "Data/cs/traces/c2/cap/core0.ptrace", cm_trace);
  fs::path a = root / "p1/rel1/a64";
  put(a / "config.ini", "[trace]\nArchitecture = aarch64\n");
  copy(a64, a / "Bins/a64.elf");
  for (const char* n : {"target_qnx_tasks.txt", "target_processes.pmap.txt", "target_processes.mappings.txt"})
    copy(pellam::test::fixture(std::string("sorvil/") + n), a / "Data/dumps/proc" / n);
  put(a / "Data/dumps/traces/t1/run.ad", a64_trace);
  put(a / "Data/tm/tasks/tasks.txt", "tasks\n");
  put(a / "Data/tm/tasks/task_maps_0x1a.txt", "h|h|h|h|h|h|h\n0|1|r-x|0|0|0|/proc/boot/a64.elf\n");
  put(a / "Data/tm/traces/t1/run.ad", a64_trace);
  put(a / "Data/half/proc/target_qnx_tasks.txt", "x\n");
  put(a / "Data/half/traces/t1/run.ad", a64_trace);
  fs::create_directories(a / "Data/empty/traces");
  fs::create_directories(root / "p2/rel1/x");
}

// The same tree in S3 under prefix, with a directory marker for every directory (as
// Path.makedirs leaves them; the local S3 server lists nested prefixes only with them).
inline void upload_tree(const fs::path& root, const std::string& prefix) {
  pellam::drisket::Path::makedirs(prefix);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory())
      pellam::drisket::Path::makedirs(prefix + rel + "/");
    else
      pellam::drisket::copy_file(it->path().string(), prefix + rel);
  }
}

}  // namespace pellam::test::wendrel
