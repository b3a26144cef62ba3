#pragma once
// Code units read both ways: classified from their bits and decoded by capstone. Shared by the
// decoder's tests (samples) and bench/a64_words, bench/thumb_words (every unit).
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bare_elf.h"
#include "pellam/service/vorrel/cfg/decoder.h"
#include "pellam/service/vorrel/support/elf_reader.h"

namespace pellam::cfg::wordtest {

constexpr uint64_t kBase = 0x400000;

// The units in turn as the code of a bare ELF (one executable segment at kBase), four bytes
// each. AArch64: a word. Thumb: a 16-bit unit (below 0x10000) and two zero bytes after it, or a
// 32-bit one, its first halfword in the upper 16 bits.
inline std::shared_ptr<Image> units_image(Arch arch, const std::vector<uint32_t>& units) {
  std::string code(units.size() * 4, '\0');
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t w = units[i];
    if (arch == Arch::Thumb) w = w > 0xffff ? (w >> 16 | w << 16) : w;
    const char le[4] = {char(w), char(w >> 8), char(w >> 16), char(w >> 24)};
    std::memcpy(code.data() + i * 4, le, 4);
  }
  auto elf = arch == Arch::AArch64 ? test_elf::bare_code_elf<true>(EM_AARCH64, 0, kBase, kBase, code, 0x1000)
                                   : test_elf::bare_code_elf<false>(EM_ARM, 0x05000200, kBase, kBase | 1, code, 4);
  return Image::from_reader(support::ElfReader::from_memory(std::move(elf), "words.elf"), nullptr, std::nullopt);
}

inline bool same(const DInsn& x, const DInsn& y) {
  return x.size == y.size && x.flow == y.flow && x.target == y.target && x.it_count == y.it_count &&
         x.literal_size == y.literal_size;
}

using Differ = std::function<void(uint32_t unit, const DInsn& bits, const DInsn& capstone)>;

// Reads every unit with the decoder's shortcuts and with capstone alone, first as a fresh
// decode and then from the cache; `differ` sees each reading that is not the same. Returns
// the number of such readings.
inline size_t compare_units(Arch arch, const std::vector<uint32_t>& units, const Differ& differ) {
  if (units.empty()) return 0;
  auto img = units_image(arch, units);
  Decoder fast(img), plain(img, false);
  size_t n = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < units.size(); ++i) {
      const DInsn x = fast.get(kBase + i * 4), y = plain.get(kBase + i * 4);
      if (same(x, y)) continue;
      ++n;
      if (differ) differ(units[i], x, y);
    }
  }
  return n;
}

}  // namespace pellam::cfg::wordtest
