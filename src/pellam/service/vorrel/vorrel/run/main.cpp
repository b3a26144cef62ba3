#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>
#endif

#include "pellam/service/vorrel/support/memory.h"
#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/vorrel/run/cli.h"

namespace {

#ifdef __GLIBC__
// The allocator's settings that can still be set once the process runs (huge pages cannot),
// those the user did not give.
void tune_allocator_here(size_t cpus) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::strstr(tunables, "glibc.malloc.")) return;
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_") && !std::getenv("MALLOC_TRIM_THRESHOLD_")) {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  }
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, static_cast<int>(pellam::support::allocator_arenas(cpus)));
}

// The allocator's settings (support/memory.cpp says why) are glibc tunables, which glibc
// reads only as a process starts: the program starts itself once more with them, unless the
// user gave malloc settings of their own. It does so before any constructor runs, since
// those would run twice; libc's own environment is not set up yet then, hence `envp`. A
// set-user-ID start drops the tunables: it would start itself again and again, so it takes
// what tune_allocator can set.
void restart_with_allocator_settings(int, char** argv, char** envp) {
  if (getauxval(AT_SECURE)) return;
  auto env = [envp](const char* name) -> const char* {
    const size_t n = std::strlen(name);
    for (char** e = envp; *e; ++e)
      if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
    return nullptr;
  };
  // Under valgrind the second start would run outside it (unless it traces children).
  if (const char* preload = env("LD_PRELOAD"); preload && std::strstr(preload, "vgpreload")) return;
  auto restart = pellam::support::allocator_restart_tunables(env, pellam::support::usable_cpu_count());
  if (!restart) return;
  const std::string setting = "GLIBC_TUNABLES=" + *restart;
  std::vector<char*> restarted;
  for (char** e = envp; *e; ++e)
    if (std::strncmp(*e, "GLIBC_TUNABLES=", 15) != 0) restarted.push_back(*e);
  restarted.push_back(const_cast<char*>(setting.c_str()));
  restarted.push_back(nullptr);
  ::execve("/proc/self/exe", argv, restarted.data());  // returns only when there is no second start
}

using StartHook = void (*)(int, char**, char**);
[[gnu::section(".preinit_array"), gnu::used]] const StartHook restart_at_start = restart_with_allocator_settings;

// The second start gives the programs it runs the user's environment back; a single start
// sets what it can here.
void tune_allocator() {
  const size_t cpus = pellam::support::usable_cpu_count();
  if (const char* found = std::getenv("GLIBC_TUNABLES")) {
    const std::string before = found;
    auto user = pellam::support::user_tunables(before, cpus);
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
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
  tune_allocator();
#endif
  pellam::support::install_interrupt_cleanup();
  return pellam::vorrel::run(argc, argv);
}
