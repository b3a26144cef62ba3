// The DWARF resolver on a whole ELF in memory: units, line programs, subprograms, the
// supplementary file, and lookups at the addresses the file's own line rows name. The
// resolver never throws for a malformed file: any failure is a finding.
#include "fuzz_util.h"
#include "pellam/service/vorrel/moskin/moskin.h"
#include "pellam/service/vorrel/support/elf_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellam::moskin;
  namespace fuzz = pellam::fuzz;
  std::shared_ptr<const pellam::support::ElfReader> elf;
  fuzz::tolerate<pellam::support::ElfError>(
      [&] { elf = pellam::support::ElfReader::from_memory(std::string(fuzz::view(data, size)), "input.elf"); });
  if (!elf) return 0;
  ResolverOptions opts;
  opts.use_cache = false;
  DWARFResolver r(elf, size % 2 ? "armcortexm" : "tricore", opts);
  for (uint64_t a : {uint64_t{0}, uint64_t{0x8000}, uint64_t{0x8001}, uint64_t{0x10000}, ~uint64_t{0}})
    (void)r.resolve(a);
  for (const auto& [name, span] : r.dwarf_addresses()) {
    (void)r.resolve(span.first);
    (void)r.resolve(span.second - 1);
  }
  return 0;
}
