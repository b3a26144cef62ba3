// sorvil's readers of a target's dumps: the tasks file, the pmap dump and the mappings dump,
// then the address ranges built from them. A malformed line raises DumpError, a number field
// that is not a number std::invalid_argument (the conversion's error reaches the caller);
// nothing else.
#include "fuzz_util.h"
#include "pellam/service/vorrel/sorvil/sorvil.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellam::sorvil;
  namespace fuzz = pellam::fuzz;
  const std::string path = fuzz::write_input(data, size, "dump.txt");
  ProcessTable table;
  fuzz::tolerate<DumpError, std::invalid_argument>([&] { (void)read_tasks_file(path); });
  fuzz::tolerate<DumpError, std::invalid_argument>([&] { parse_pmap(table, path); });
  fuzz::tolerate<DumpError, std::invalid_argument>([&] { parse_mappings(table, path); });
  fuzz::tolerate<DumpError, std::invalid_argument>([&] {
    parse_address_ranges(table);
    (void)get_referenced_binaries(table);
  });
  return 0;
}
