// The line-program decoder on raw .debug_line bytes. The first byte picks the address size
// and byte order; the rest is the section.
#include "fuzz_util.h"
#include "pellam/service/vorrel/support/dwarf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellam::support::dwarf;
  if (size < 1) return 0;
  const unsigned address_size = 1u << (data[0] & 3);
  const bool le = (data[0] & 4) == 0;
  std::string_view sec = pellam::fuzz::view(data + 1, size - 1);
  // .debug_line_str and .debug_str: the section itself, so string offsets can land.
  try {
    uint64_t offset = 0;
    while (offset < sec.size()) {
      auto lp = decode_line_program(sec, offset, sec, sec, address_size, le);
      (void)lp;
      // The next unit: parse its length as the decoder does; stop where it cannot.
      if (sec.size() - offset < 4) break;
      uint32_t len = 0;
      for (int i = 0; i < 4; ++i) len |= uint32_t(uint8_t(sec[offset + i])) << (le ? 8 * i : 8 * (3 - i));
      if (len >= 0xfffffff0u) break;
      offset += 4 + uint64_t{len};
    }
  } catch (const DwarfError&) {
  }
  return 0;
}
