// The cache-file reader: the frame (magic, kind, version, key, length, checksum) on arbitrary
// bytes, and the payload primitives. The bytes are read as a whole file and, behind a checksum
// that matches them, as a file whose frame fields are the input's: random bytes would
// otherwise never pass the checksum. A frame that does not hold answers none; a payload read
// past its end raises BinReadError; nothing else.
#include "fuzz_util.h"
#include "pellam/service/vorrel/support/cache_file.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellam;
  const std::string_view bytes = fuzz::view(data, size);
  (void)support::parse_cache_file(bytes, "dwarf-map", 1, "key");
  const std::string hex = support::xxh128_hex(bytes);
  std::string framed(bytes);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) framed += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  (void)support::parse_cache_file(framed, "dwarf-map", 1, "key");
  (void)support::parse_cache_file(framed, "", 0, "");
  // The payload primitives on the input as a payload: the first byte of each step picks the
  // read.
  support::BinReader r(bytes);
  fuzz::tolerate<support::BinReadError>([&] {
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
  });
  return 0;
}
