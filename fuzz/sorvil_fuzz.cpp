// sorvil's readers of a target's dumps: the tasks file, the pmap dump and the mappings dump,
// then the address ranges built from them.
#include "fuzz_util.h"
#include "pellam/service/vorrel/sorvil/sorvil.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellam::sorvil;
  const std::string path = pellam::fuzz::write_input(data, size, "dump.txt");
  ProcessTable table;
  try {
    (void)read_tasks_file(path);
  } catch (const std::exception&) {
  }
  try {
    parse_pmap(table, path);
  } catch (const std::exception&) {
  }
  try {
    parse_mappings(table, path);
  } catch (const std::exception&) {
  }
  try {
    parse_address_ranges(table);
    (void)get_referenced_binaries(table);
  } catch (const std::exception&) {
  }
  return 0;
}
