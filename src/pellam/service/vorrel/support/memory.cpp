#include "pellam/service/vorrel/support/memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace pellam::support {

namespace {

// Bytes of the stores mapped on their own that are still held.
std::atomic<size_t> stores_held{0};

}  // namespace

std::shared_ptr<std::byte[]> allocate_store(size_t size) {
  if (size == 0 || size % HUGE_PAGE_BYTES != 0) return std::shared_ptr<std::byte[]>(new std::byte[size]);
  // One huge page more than asked, so that an aligned run of `size` lies inside; the rest
  // goes back at once.
  const size_t mapped = size + HUGE_PAGE_BYTES;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return std::shared_ptr<std::byte[]>(new std::byte[size]);
  const auto base = reinterpret_cast<uintptr_t>(p);
  const uintptr_t start = (base + HUGE_PAGE_BYTES - 1) & ~uintptr_t{HUGE_PAGE_BYTES - 1};
  const size_t head = start - base;
  if (head != 0) ::munmap(p, head);
  ::munmap(reinterpret_cast<void*>(start + size), mapped - head - size);
  auto* bytes = reinterpret_cast<std::byte*>(start);
  // A huge page is resident whole from its first byte, so the last store, filled in part,
  // holds up to 2 MiB that is never written: on a small image that is a large part of its
  // stores. Huge pages are asked for only once the stores held make that share small.
  // Advice only: without huge pages the store works as well, one small page at a time.
  if (stores_held.fetch_add(size) >= HUGE_PAGES_AFTER) ::madvise(bytes, size, MADV_HUGEPAGE);
  return std::shared_ptr<std::byte[]>(bytes, [size](std::byte* b) {
    ::munmap(b, size);
    stores_held.fetch_sub(size);
  });
}

#ifdef __GLIBC__
namespace {

// One trim at a time; a call during a trim asks for one more after it, which gives back what
// was freed meanwhile. Never destroyed: the trimming thread may outlive main().
struct Trimmer {
  std::mutex mutex;
  bool running = false;
  bool again = false;

  void run() {
    for (;;) {
      malloc_trim(0);
      std::lock_guard lock(mutex);
      if (!again) {
        running = false;
        return;
      }
      again = false;
    }
  }
};

}  // namespace
#endif

void give_back_free_memory() {
#ifdef __GLIBC__
  // The trim walks every arena and advises the kernel one free run at a time: a tenth of a
  // second where many threads left memory free. Nobody waits for the pages, so the caller
  // goes on meanwhile.
  static Trimmer* const trimmer = new Trimmer;
  {
    std::lock_guard lock(trimmer->mutex);
    if (trimmer->running) {
      trimmer->again = true;
      return;
    }
    trimmer->running = true;
  }
  try {
    std::thread([] { trimmer->run(); }).detach();
  } catch (const std::system_error&) {
    trimmer->run();  // no thread to be had: trim here
  }
#endif
}

}  // namespace pellam::support
