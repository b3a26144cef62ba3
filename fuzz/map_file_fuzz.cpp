// The linker-map readers: the memory-region parsers of the memory report (GNU ld, IAR, Keil
// armlink, TI) and the symbol reader of the map-file extractor, on arbitrary text. The region
// parsers answer none or a warning for a map they cannot read and raise nothing; the
// extractor refuses a map through its logger and raises NumberError for a bad number.
#include "fuzz_util.h"
#include "pellam/service/vorrel/esgrin/esgrin.h"
#include "pellam/service/vorrel/ostrell/ostrell.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellam;
  const std::string path = fuzz::write_input(data, size, "input.map");
  (void)ostrell::parse_map_memory_config(path);
  // Each parser on its own, so that a format the detection would not pick is read too.
  std::vector<std::string> lines = fuzz::lines_with_ends(fuzz::view(data, size));
  for (auto parse : {ostrell::parse_map_gcc, ostrell::parse_map_iar, ostrell::parse_map_keil, ostrell::parse_map_ti})
    (void)parse(lines);
  fuzz::tolerate<esgrin::NumberError>([&] { (void)esgrin::process(path); });
  return 0;
}
