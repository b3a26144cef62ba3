#pragma once
// AArch64 words read both ways: classified from their bits and decoded by capstone. Shared by
// the decoder's tests (samples) and bench/a64_words (every word).
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bare_elf.h"
#include "pellam/service/vorrel/cfg/decoder.h"
#include "pellam/service/vorrel/support/elf_reader.h"

namespace pellam::cfg::a64test {

constexpr uint64_t kBase = 0x400000;

// The words in turn as the code of a bare AArch64 ELF (one executable segment at kBase).
inline std::shared_ptr<Image> words_image(const std::vector<uint32_t>& words) {
  std::string code(words.size() * 4, '\0');
  for (size_t i = 0; i < words.size(); ++i) {
    const uint32_t w = words[i];
    const char le[4] = {char(w), char(w >> 8), char(w >> 16), char(w >> 24)};
    std::memcpy(code.data() + i * 4, le, 4);
  }
  return Image::from_reader(
      support::ElfReader::from_memory(test_elf::bare_code_elf<true>(EM_AARCH64, 0, kBase, kBase, code, 0x1000),
                                      "words.elf"),
      nullptr, std::nullopt);
}

inline bool same(const DInsn& x, const DInsn& y) {
  return x.size == y.size && x.flow == y.flow && x.target == y.target && x.it_count == y.it_count &&
         x.literal_size == y.literal_size;
}

// Reads every word with the decoder's shortcuts and with capstone alone, first as a fresh
// decode and then from the cache; `differ` sees each reading that is not the same. Returns
// the number of such readings.
inline size_t compare_words(const std::vector<uint32_t>& words,
                            const std::function<void(uint32_t w, const DInsn& bits, const DInsn& capstone)>& differ) {
  if (words.empty()) return 0;
  auto img = words_image(words);
  Decoder fast(img), plain(img, false);
  size_t n = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < words.size(); ++i) {
      const DInsn x = fast.get(kBase + i * 4), y = plain.get(kBase + i * 4);
      if (same(x, y)) continue;
      ++n;
      if (differ) differ(words[i], x, y);
    }
  }
  return n;
}

}  // namespace pellam::cfg::a64test
