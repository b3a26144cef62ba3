// The analysis of one ELF file as the vorrel program starts it: ELF facts, symbols, the
// disassembly into blocks and graphs. The DWARF readers have targets of their own, external
// demanglers are kept out of reach (their children would cost more than the reading), and
// the process keeps to one CPU (worker pools of one: starting and joining threads would),
// so a run is the part that reads the file. Bad input raises VorrelException, nothing else.
// An input the default mode keeps off the CFG path (Cortex-M, stripped) then takes that path
// too, stripped or not: else its Thumb half and its stripped start rules would never run.
#include <sched.h>

#include "fuzz_util.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  ::setenv("PATH", (pellam::fuzz::scratch_dir() + "/no-programs").c_str(), 1);
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &cpus)) {
        CPU_ZERO(&cpus);
        CPU_SET(c, &cpus);
        ::sched_setaffinity(0, sizeof cpus, &cpus);
        break;
      }
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellam::vorrel;
  const std::string path = pellam::fuzz::write_input(data, size, "input.elf");
  bool on_cfg_path = false;
  pellam::fuzz::tolerate<VorrelException>([&] {
    ElfAnalyser::Params p;
    p.elf_file_path = path;
    auto analyser = ElfAnalyser::create(p);
    on_cfg_path = analyser->on_angr_path();
    (void)analyser->get_elf_data();
  });
  if (on_cfg_path) return 0;
  pellam::fuzz::tolerate<VorrelException>([&] {
    ElfAnalyser::Params p;
    p.elf_file_path = path;
    p.use_angr = true;
    p.allow_stripped = true;
    (void)ElfAnalyser::create(p)->get_elf_data();
  });
  return 0;
}
