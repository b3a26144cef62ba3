// The two readers of the core's blocks files: the weighted-graph builder (nuvret) and the
// loop-text renderer (trevand), each on all three architectures' successor syntax.
#include "fuzz_util.h"
#include "pellam/service/vorrel/nuvret/nuvret.h"
#include "pellam/service/vorrel/trevand/trevand.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* arches[] = {"cortexm", "aarch64", "tricore"};
  const std::string arch = arches[data[0] % 3];
  const std::string path = pellam::fuzz::write_input(data + 1, size - 1, "blocks.csv");
  try {
    (void)pellam::nuvret::function_blocks_to_cfg(path, "", arch);
  } catch (const std::exception&) {
  }
  try {
    (void)pellam::trevand::function_blocks_to_cfg(path, std::nullopt, arch);
  } catch (const std::exception&) {
  }
  return 0;
}
