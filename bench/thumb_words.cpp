// Every Thumb code unit that the decoder classifies from its bits, decoded again by capstone:
// each 16-bit halfword and each 32-bit pair (first halfword 0xe800-0xffff with every second
// halfword). The two readings must agree on each unit (validity, size, flow, target, literal).
// Prints how many units each class claims, the share of all units claimed and every
// disagreement (the first few per class); exits 1 on any.
//   thumb_words [THREADS] [FIRST LAST]    32-bit pairs whose first halfword is FIRST..LAST
//                                         (default 0xe800 0xffff; the 16-bit units always)
//   thumb_words --elf ELF...              the share of each ELF's instructions (read in turn
//                                         from the start of each code region) that a class
//                                         claims, outside IT blocks
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "../tests/cfg/words.h"
#include "pellam/service/vorrel/cfg/arch_thumb.h"

using namespace pellam::cfg;

namespace {

struct Tally {
  std::span<const thumb::UnitClass> classes;
  std::vector<std::atomic<uint64_t>> claimed, differ;
  explicit Tally(std::span<const thumb::UnitClass> c) : classes(c), claimed(c.size()), differ(c.size()) {}
  size_t index(const thumb::UnitClass* c) const { return size_t(c - classes.data()); }
  uint64_t total(const std::vector<std::atomic<uint64_t>>& v) const {
    uint64_t n = 0;
    for (const auto& x : v) n += x;
    return n;
  }
  void print(const char* what, uint64_t units) const {
    for (size_t c = 0; c < classes.size(); ++c) {
      std::printf("%-40s %12llu units %8llu differ\n", classes[c].name, (unsigned long long)claimed[c].load(),
                  (unsigned long long)differ[c].load());
    }
    std::printf("%s: %llu of %llu units classified from their bits (%.1f %%), %llu readings differ from capstone\n",
                what, (unsigned long long)total(claimed), (unsigned long long)units,
                100.0 * double(total(claimed)) / double(units), (unsigned long long)total(differ));
  }
};

// Instructions in turn from the start of each code region, as a linear listing reads them. The
// instructions an IT block makes conditional go to capstone, like any unit a class leaves.
int share_of_code(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    auto img = Image::load(argv[i]);
    uint64_t insns = 0, claimed = 0;
    for (const Region& r : img->code_regions()) {
      unsigned in_it = 0;
      for (uint64_t a = r.start; a + 2 <= r.end;) {
        const auto raw = img->bytes_from(a, std::min<uint64_t>(4, r.end - a));
        const uint32_t h1 = uint8_t(raw[0]) | uint32_t(uint8_t(raw[1])) << 8;
        const auto d = thumb::from_bits(raw, a);
        ++insns;
        claimed += d && in_it == 0;
        in_it = (h1 & 0xff00) == 0xbf00 && (h1 & 0xf) ? 4 : in_it ? in_it - 1 : 0;
        a += thumb::wide(h1) ? 4 : 2;
      }
    }
    std::printf("%s: %llu of %llu instructions classified from their bits (%.1f %%)\n", argv[i],
                (unsigned long long)claimed, (unsigned long long)insns,
                100.0 * double(claimed) / double(insns ? insns : 1));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--elf") return share_of_code(argc, argv);
  const unsigned threads = argc > 1 ? unsigned(std::atoi(argv[1])) : 3;
  const uint32_t first = argc > 3 ? uint32_t(std::strtoul(argv[2], nullptr, 0)) : 0xe800;
  const uint32_t last = argc > 3 ? uint32_t(std::strtoul(argv[3], nullptr, 0)) : 0xffff;
  Tally t16(thumb::classes16()), t32(thumb::classes32());
  std::mutex print;
  auto check = [&](Tally& t, const std::vector<uint32_t>& units, bool wide) {
    wordtest::compare_units(Arch::Thumb, units, [&](uint32_t u, const DInsn& x, const DInsn& y) {
      const size_t c = t.index(thumb::class_of(u, wide));
      if (++t.differ[c] > 5) return;
      std::lock_guard<std::mutex> lock(print);
      std::printf(
          "DIFFER %0*x (%s): bits flow %d size %d target %llx literal %d, capstone flow %d size %d target %llx literal "
          "%d\n",
          wide ? 8 : 4, u, t.classes[c].name, int(x.flow), int(x.size), (unsigned long long)x.target,
          int(x.literal_size), int(y.flow), int(y.size), (unsigned long long)y.target, int(y.literal_size));
    });
  };
  // 16-bit units: one batch.
  {
    std::vector<uint32_t> units;
    for (uint32_t h = 0; h < 0xe800; ++h) {
      if (const auto* c = thumb::class_of(h, false)) {
        units.push_back(h);
        ++t16.claimed[t16.index(c)];
      }
    }
    check(t16, units, false);
  }
  std::atomic<uint32_t> next{first};
  auto work = [&] {
    std::vector<uint32_t> units;
    for (uint32_t h1; (h1 = next++) <= last;) {
      units.clear();
      for (uint32_t h2 = 0; h2 <= 0xffff; ++h2) {
        const uint32_t u = h1 << 16 | h2;
        if (const auto* c = thumb::class_of(u, true)) {
          units.push_back(u);
          ++t32.claimed[t32.index(c)];
        }
      }
      check(t32, units, true);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < std::max(1u, threads); ++i) pool.emplace_back(work);
  for (auto& th : pool) th.join();
  t16.print("16-bit halfwords 0x0000-0xe7ff", 0xe800);
  char what[64];
  std::snprintf(what, sizeof what, "32-bit pairs, first halfword 0x%04x-0x%04x", first, last);
  t32.print(what, uint64_t(last - first + 1) << 16);
  return t16.total(t16.differ) + t32.total(t32.differ) ? 1 : 0;
}
