// The decoders of the payloads the caches hold, on arbitrary bytes: the CFG engine's graph
// (the core's CFG path), the DWARF resolver's subprogram map, the trace validator's function
// model and the disassembly records of ploven. The first byte picks the decoder. A payload
// that does not decode answers none or raises BinReadError, nothing else: a cache file passes
// its checksum with any payload its writer (or anyone else) put there.
#include "fuzz_util.h"
#include "pellam/service/vorrel/corlath/corlath.h"
#include "pellam/service/vorrel/moskin/moskin.h"
#include "pellam/service/vorrel/ploven/ploven.h"
#include "pellam/service/vorrel/support/cache_file.h"
#include "pellam/service/vorrel/vorrel/cfgpath/cfg_path.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellam;
  if (size < 1) return 0;
  const std::string_view payload = fuzz::view(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto g = vorrel::cfgpath::decode_cfg(payload)) {
        // What the core reads of a graph from the cache.
        for (const auto& [addr, f] : g->functions) {
          (void)f.size();
          for (const auto& [node, n] : f.nodes()) (void)f.successors(node);
        }
      }
      break;
    case 1:
      (void)moskin::decode_subprogram_map(payload);
      break;
    case 2:
      fuzz::tolerate<support::BinReadError>([&] { (void)corlath::FunctionModel::decode(payload); });
      break;
    default:
      fuzz::tolerate<support::BinReadError>([&] { (void)ploven::ElfPloven::decode(payload); });
      break;
  }
  return 0;
}
