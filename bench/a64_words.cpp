// Every AArch64 word that the decoder classifies from its bits, decoded again by capstone:
// the two readings must agree on each word (validity, flow, target). Prints how many words
// each class claims and every disagreement; exits 1 on any.
//   a64_words [THREADS] [FIRST LAST]    words whose top byte is FIRST..LAST (default 0 255)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/cfg/words.h"
#include "pellam/service/vorrel/cfg/arch_aarch64.h"

using namespace pellam::cfg;

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? unsigned(std::atoi(argv[1])) : 3;
  const unsigned first = argc > 3 ? unsigned(std::strtoul(argv[2], nullptr, 0)) : 0;
  const unsigned last = argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 0)) : 255;
  const auto classes = a64::classes();
  std::vector<std::atomic<uint64_t>> claimed(classes.size());
  std::atomic<unsigned> next{first};
  std::atomic<uint64_t> differ{0};
  std::mutex print;
  auto work = [&] {
    std::vector<uint32_t> words;
    for (unsigned top; (top = next++) <= last;) {
      words.clear();
      for (uint32_t low = 0; low < (1u << 24); ++low) {
        const uint32_t w = top << 24 | low;
        if (!a64::flow_from_bits(w)) continue;
        words.push_back(w);
        for (size_t c = 0; c < classes.size(); ++c) {
          if ((w & classes[c].mask) == classes[c].value) {
            ++claimed[c];
            break;
          }
        }
      }
      differ += wordtest::compare_units(Arch::AArch64, words, [&](uint32_t w, const DInsn& x, const DInsn& y) {
        std::lock_guard<std::mutex> lock(print);
        std::printf("DIFFER %08x: bits flow %d size %d target %llx, capstone flow %d size %d target %llx\n", w,
                    int(x.flow), int(x.size), (unsigned long long)x.target, int(y.flow), int(y.size),
                    (unsigned long long)y.target);
      });
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, threads); ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  uint64_t total = 0;
  for (size_t c = 0; c < classes.size(); ++c) {
    std::printf("%-30s %12llu words\n", classes[c].name, (unsigned long long)claimed[c].load());
    total += claimed[c];
  }
  std::printf("top bytes 0x%02x-0x%02x: %llu words classified from their bits, %llu readings differ from capstone\n",
              first, last, (unsigned long long)total, (unsigned long long)differ.load());
  return differ ? 1 : 0;
}
