// The cache-file reader: the frame (magic, kind, version, key, length, checksum) on arbitrary
// bytes, and the payload decoder.
#include "fuzz_util.h"
#include "pellam/service/vorrel/support/cache_file.h"
#include "pellam/service/vorrel/utility/utility.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellam;
  const std::string path = fuzz::write_input(data, size, "entry.cache");
  (void)support::read_cache_file(path, "dwarf-map", 1, "key");
  (void)utility::load_from_pickle(path, utility::CacheFormat{"dwarf-map", 1}, "key");
  // The payload decoder on the input as a payload (a frame around it would cost a synced
  // file write per run): the first byte of each step picks the read.
  support::BinReader r(fuzz::view(data, size));
  try {
    while (!r.at_end()) {
      switch (r.u8() % 5) {
        case 0:
          (void)r.u32();
          break;
        case 1:
          (void)r.u64();
          break;
        case 2:
          (void)r.i64();
          break;
        case 3:
          (void)r.f64();
          break;
        default:
          (void)r.str();
          break;
      }
    }
  } catch (const support::BinReadError&) {
  }
  return 0;
}
