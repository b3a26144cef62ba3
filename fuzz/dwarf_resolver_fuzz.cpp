// The DWARF resolver on a whole ELF: units, line programs, subprograms, the supplementary
// file, and lookups at the addresses the file's own line rows name.
#include "fuzz_util.h"
#include "pellam/service/vorrel/moskin/moskin.h"
#include "pellam/service/vorrel/support/elf_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellam::moskin;
  const std::string path = pellam::fuzz::write_input(data, size, "input.elf");
  ResolverOptions opts;
  opts.use_cache = false;
  try {
    DWARFResolver r(path, size % 2 ? "armcortexm" : "tricore", opts);
    for (uint64_t a : {uint64_t{0}, uint64_t{0x8000}, uint64_t{0x8001}, uint64_t{0x10000}, ~uint64_t{0}})
      (void)r.resolve(a);
    for (const auto& [name, span] : r.dwarf_addresses()) {
      (void)r.resolve(span.first);
      (void)r.resolve(span.second - 1);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
