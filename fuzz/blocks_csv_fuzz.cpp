// The two readers of the core's blocks files: the weighted-graph builder (nuvret) and the
// loop-text renderer (trevand), each on all three architectures' successor syntax. Both
// raise the Python-named failures for a malformed file (nuvret also std::invalid_argument,
// its ValueError), nothing else.
#include "fuzz_util.h"
#include "pellam/service/vorrel/nuvret/nuvret.h"
#include "pellam/service/vorrel/trevand/trevand.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using pellam::support::PythonError;
  namespace fuzz = pellam::fuzz;
  if (size < 1) return 0;
  static const char* arches[] = {"cortexm", "aarch64", "tricore"};
  const std::string arch = arches[data[0] % 3];
  const std::string path = fuzz::write_input(data + 1, size - 1, "blocks.csv");
  fuzz::tolerate<PythonError, std::invalid_argument>(
      [&] { (void)pellam::nuvret::function_blocks_to_cfg(path, "", arch); });
  fuzz::tolerate<PythonError>([&] { (void)pellam::trevand::function_blocks_to_cfg(path, std::nullopt, arch); });
  return 0;
}
