#include "pellam/service/vorrel/support/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pellam/service/vorrel/support/pool.h"

#ifdef __GLIBC__
#include <malloc.h>
#include <sys/auxv.h>
#endif

namespace pellam::support {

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
  // may hold up to 2 MiB never written; under a hypervisor the small pages' faults cost
  // more (lua's Cortex-M model: 9 % less processor time for under 1 MiB more at the peak).
  // Advice only: without huge pages the store works as well, one small page at a time.
  ::madvise(bytes, size, MADV_HUGEPAGE);
  return std::shared_ptr<std::byte[]>(bytes, [size](std::byte* b) { ::munmap(b, size); });
}

void give_back_pages(std::byte* from, size_t size) {
#ifdef __linux__
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<uintptr_t>(from) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<uintptr_t>(from) + size) & ~(page - 1);
  if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#endif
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

namespace {

// glibc raises its mmap threshold each time a large block is freed, so that later large
// blocks (tables, line lists, write buffers) come from the arenas and their pages stay
// behind when freed; the peak then grows by the freed blocks. A fixed threshold keeps large
// blocks mapped on their own, and a high trim threshold spares the arenas from shrinking
// and growing again on every free.
//
// glibc also gives each new thread an arena of its own while there are fewer than eight per
// CPU. The phases run on threads of their own, so what one phase frees stays in arenas the
// next phase's threads never allocate from, and the peak counts it; so does the partly used
// top of each arena's heap. One arena per two usable CPUs lets later phases reuse what
// earlier ones freed (one per CPU held 6 to 12 MiB more at the peak for the same processor
// time; fewer made the workers of a large model queue on their locks).
//
// A run faults in tens of thousands of fresh pages, and under a hypervisor each fault costs
// microseconds, more again while the run's other threads use other CPUs. With huge pages
// asked for, one fault serves 2 MiB; glibc asks for them on the memory it takes from the
// system in steps of a huge page or more, and the top pad makes every step 16 MiB (an
// arena's heap is also made writable that much at a time, not one mprotect per few pages).
// A pad of 4 MiB left three times the faults on a large model.
//
// A small model pays the other way: a heap's last huge page is resident whole once touched,
// and a pad as long as 16 MiB makes the end of every heap such a page (a shorter one leaves
// the heap's end in small pages). So the pad starts at 4 MiB and becomes 16 MiB once the
// run's ELFs are known to be large, or not known. lua's AArch64 model (a 1.2 MB ELF, eight
// CPUs): 3.6 MiB less at the peak for 500 more faults and the same processor time; sqlite's
// Cortex-M model (4.5 MB) took four times the faults and 6 % more processor time with it.
//
// A small model's threads allocate little each, while every arena costs the peak its first
// huge pages however little it holds: a run on ELFs under 1.5 MiB takes two arenas at most.
// lua's AArch64 model on eight CPUs: 3 MiB less at the peak (33 MiB, median of 15), 3.3 MiB
// less at the most, for about a tenth more processor time, spent waiting on the arenas'
// locks. lua's Cortex-M model (a 1.9 MB ELF with 145 MB of segments) paid 11-16 % more
// processor time for no less peak: hence the lower bound.
//
// A large model's workers allocate so often that two of them on one arena queue on its lock,
// and each wait is a system call (three quarters of a run's futex calls were malloc's), while
// what an arena holds beyond its share is small beside such a model: a run on ELFs of 8 MiB
// or more takes three arenas per four CPUs. Eight CPUs, six arenas against four: the
// generated 12 MB image 15 % less processor time for 7 MiB more at the peak (2 %), the
// AArch64 one (16 MB) 26 % less for none, jsoncpp's Cortex-M model (11 MB) 5 % less for
// 8 MiB. One per CPU saved a few percent more for 18 MiB on the first; sqlite's Cortex-M
// model (4.5 MB) would pay 12 MiB, a ninth of its peak, for 11 % less.
//
// A program that runs many-threaded work after the core's run (the stack depth's search and
// report) has no bound on its peak, and on this work each arena's lock and each fresh page
// cost more than the memory: it takes an arena per CPU and the long pad whatever its input.
// Eight CPUs, against the core's settings: lua's Cortex-M program (1.9 MB) 3,400 -> 770
// faults and 0.33 -> 0.21 s of processor time for 13 MiB more at the peak; sqlite's (4.5 MB)
// 0.64 -> 0.47 s for 15 MiB; jsoncpp's (11.6 MB) 0.95 -> 0.66 s for 17 MiB; two arenas
// instead of four cost sqlite's half as much again.
constexpr size_t SMALL_TOP_PAD = size_t{4} << 20;
constexpr size_t LARGE_TOP_PAD = size_t{16} << 20;
constexpr uint64_t SMALL_INPUT_BYTES = uint64_t{2} << 20;
constexpr uint64_t FEW_ARENAS_INPUT_BYTES = uint64_t{3} << 19;
constexpr size_t FEW_ARENAS = 2;
constexpr uint64_t MANY_ARENAS_INPUT_BYTES = uint64_t{8} << 20;

std::string allocator_tunables(size_t cpus) {
  return "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=" + std::to_string(SMALL_TOP_PAD) +
         ":glibc.malloc.mmap_threshold=4194304:glibc.malloc.trim_threshold=67108864:glibc.malloc.arena_max=" +
         std::to_string(allocator_arenas(cpus));
}

// Whether the user set any of the allocator's settings (then theirs are left alone).
bool users_malloc_settings(const std::function<const char*(const char*)>& env) {
  for (const char* name : {"MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_"})
    if (const char* value = env(name); value && *value) return true;
  const char* current = env("GLIBC_TUNABLES");
  return current && std::strstr(current, "glibc.malloc.");
}

}  // namespace

size_t allocator_arenas(size_t cpus) { return std::max<size_t>(1, cpus / 2); }

void size_allocator_to_input(std::optional<uint64_t> input_bytes, AllocatorUse use) {
#ifdef __GLIBC__
  if (users_malloc_settings(std::getenv)) return;
  if (use == AllocatorUse::ManyThreaded) {
    mallopt(M_TOP_PAD, static_cast<int>(LARGE_TOP_PAD));
    mallopt(M_ARENA_MAX, static_cast<int>(usable_cpu_count()));
    return;
  }
  const bool small = input_bytes && *input_bytes < SMALL_INPUT_BYTES;
  mallopt(M_TOP_PAD, static_cast<int>(small ? SMALL_TOP_PAD : LARGE_TOP_PAD));
  // Heeded while no thread but the first has allocated: glibc fixes its arena limit then.
  if (input_bytes && *input_bytes < FEW_ARENAS_INPUT_BYTES)
    mallopt(M_ARENA_MAX, static_cast<int>(std::min(FEW_ARENAS, allocator_arenas(usable_cpu_count()))));
  else if (input_bytes && *input_bytes >= MANY_ARENAS_INPUT_BYTES)
    mallopt(M_ARENA_MAX, static_cast<int>(std::max<size_t>(1, usable_cpu_count() * 3 / 4)));
#else
  (void)input_bytes;
  (void)use;
#endif
}

std::optional<std::string> allocator_restart_tunables(const std::function<const char*(const char*)>& env, size_t cpus) {
  if (users_malloc_settings(env)) return std::nullopt;
  const char* current = env("GLIBC_TUNABLES");
  const std::string ours = allocator_tunables(cpus);
  return current && *current ? std::string(current) + ":" + ours : ours;
}

std::optional<std::string> user_tunables(const std::string& current, size_t cpus) {
  const std::string ours = allocator_tunables(cpus);
  if (current == ours) return std::nullopt;
  const std::string appended = ":" + ours;
  if (current.size() > appended.size() &&
      current.compare(current.size() - appended.size(), appended.size(), appended) == 0)
    return current.substr(0, current.size() - appended.size());
  return current;
}

#ifdef __GLIBC__
namespace {
// The allocator's settings that can still be set once the process runs (huge pages cannot),
// those the user did not give.
void tune_allocator_here(size_t cpus) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::strstr(tunables, "glibc.malloc.")) return;
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_") && !std::getenv("MALLOC_TRIM_THRESHOLD_")) {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  }
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, static_cast<int>(allocator_arenas(cpus)));
}

// The allocator's settings (support/memory.cpp says why) are glibc tunables, which glibc
// reads only as a process starts: the program starts itself once more with them, unless the
// user gave malloc settings of their own. It does so before any constructor runs, since
// those would run twice; libc's own environment is not set up yet then, hence `envp`. A
// set-user-ID start drops the tunables: it would start itself again and again, so it takes
// what tune_allocator can set.
//
// The command to start again is the one the kernel started, as /proc/self/cmdline keeps it:
// where the program was started through the dynamic loader ("ld.so [OPTIONS] PROGRAM ARGS"),
// /proc/self/exe is the loader and the words before the program's arguments are the loader's
// (gone from argv), so the loader is started again with all of them. `words` receives that
// command; false where it cannot be told, and then the program does not start again.
bool started_command(int argc, char** argv, std::string& text, std::vector<char*>& words) {
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      if (got < 0) return false;
      break;
    }
    text.append(chunk, static_cast<size_t>(got));
  }
  if (text.empty() || text.back() != '\0') return false;
  for (size_t at = 0; at < text.size(); at = text.find('\0', at) + 1) words.push_back(text.data() + at);
  if (words.size() < static_cast<size_t>(argc) || argc < 1) return false;
  // The program's own arguments end the command (its argv[0] may be the loader's --argv0).
  const size_t before = words.size() - static_cast<size_t>(argc);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(words[before + static_cast<size_t>(i)], argv[i]) != 0) return false;
  if (before == 0) words.assign(argv, argv + argc);
  words.push_back(nullptr);
  return true;
}

void restart_with_allocator_settings_here(int argc, char** argv, char** envp) {
  if (getauxval(AT_SECURE)) return;
  auto env = [envp](const char* name) -> const char* {
    const size_t n = std::strlen(name);
    for (char** e = envp; *e; ++e)
      if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
    return nullptr;
  };
  // Under valgrind the second start would run outside it (unless it traces children).
  if (const char* preload = env("LD_PRELOAD"); preload && std::strstr(preload, "vgpreload")) return;
  auto restart = allocator_restart_tunables(env, usable_cpu_count());
  if (!restart) return;
  const std::string setting = "GLIBC_TUNABLES=" + *restart;
  std::vector<char*> restarted;
  for (char** e = envp; *e; ++e)
    if (std::strncmp(*e, "GLIBC_TUNABLES=", 15) != 0) restarted.push_back(*e);
  restarted.push_back(const_cast<char*>(setting.c_str()));
  restarted.push_back(nullptr);
  std::string text;
  std::vector<char*> command;
  if (!started_command(argc, argv, text, command)) return;
  ::execve("/proc/self/exe", command.data(), restarted.data());  // returns only when there is no second start
}

// The second start gives the programs it runs the user's environment back; a single start
// sets what it can here.
void tune_allocator_at_start() {
  const size_t cpus = usable_cpu_count();
  if (const char* found = std::getenv("GLIBC_TUNABLES")) {
    const std::string before = found;
    auto user = user_tunables(before, cpus);
    if (user != before) {
      if (user)
        ::setenv("GLIBC_TUNABLES", user->c_str(), 1);
      else
        ::unsetenv("GLIBC_TUNABLES");
      return;
    }
  }
  tune_allocator_here(cpus);
}
}  // namespace
#endif

void restart_with_allocator_settings(int argc, char** argv, char** envp) {
#ifdef __GLIBC__
  restart_with_allocator_settings_here(argc, argv, envp);
#else
  (void)argc, (void)argv, (void)envp;
#endif
}

void tune_allocator() {
#ifdef __GLIBC__
  tune_allocator_at_start();
#endif
}

}  // namespace pellam::support
