#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellam::support {

// Bytes for a large, long-lived store filled once (records a model keeps). A size that is
// a multiple of 2 MiB is mapped on its own with huge pages asked for, so that filling a
// model costs one page fault per 2 MiB instead of one per 4 KiB; any other size, or a
// system that refuses, gets ordinary heap memory. The contents start undefined.
std::shared_ptr<std::byte[]> allocate_store(size_t size);
constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;

// Tells the system that the whole pages inside [from, from + size) will not be read again
// before they are written: they stop counting at once (a huge page, filled in part, would
// hold its unwritten rest otherwise). The bytes read as zeros afterwards. Does nothing
// elsewhere.
void give_back_pages(std::byte* from, size_t size);

// Hands the allocator's whole free pages back to the system (glibc keeps them otherwise, and
// the process's peak then counts memory nobody uses), on a thread of its own: the call
// returns at once. Does nothing elsewhere.
void give_back_free_memory();

// The malloc arenas for a run on `cpus` usable CPUs (memory.cpp says why).
size_t allocator_arenas(size_t cpus);

// What a run asks of the allocator. The core's own run keeps its peak low: its arenas and
// steps follow the input's size. A program that runs many-threaded work after the core's run
// and allocates much, with no bound on its peak, takes an arena per CPU and long steps.
enum class AllocatorUse { LowPeak, ManyThreaded };

// Sizes the allocator's steps and arenas to a run that reads `input_bytes` of ELF files
// (nothing: not known), memory.cpp says how. Call it before the run's threads start; it does
// nothing where the user gave malloc settings of their own, or elsewhere than glibc.
void size_allocator_to_input(std::optional<uint64_t> input_bytes, AllocatorUse use = AllocatorUse::LowPeak);

// glibc reads its malloc settings from GLIBC_TUNABLES only as a process starts. Given the
// environment (`env` looks a name up as getenv does) and the usable CPUs, the value to start
// this program again with so that its allocator runs a many-threaded run's way: the user's
// own tunables followed by the program's. Nothing when the user gave any malloc setting
// (theirs win) or the program's are there already (this is the second start).
std::optional<std::string> allocator_restart_tunables(const std::function<const char*(const char*)>& env, size_t cpus);
// The user's GLIBC_TUNABLES once the program's, which allocator_restart_tunables appended,
// are taken off again (so that the programs a run starts do not inherit them); nothing when
// the variable was not set before the first start.
std::optional<std::string> user_tunables(const std::string& current, size_t cpus);

// A program's start with the allocator's settings of a many-threaded run: in the executable,
//   [[gnu::section(".preinit_array"), gnu::used]] const StartHook hook = restart_with_allocator_settings;
// starts the program once more with them in GLIBC_TUNABLES (glibc reads them only as a
// process starts) before any constructor runs, unless the user gave malloc settings of their
// own; main then calls tune_allocator first, which gives the user's environment back to the
// programs the run starts, or sets what can still be set when there was no second start.
using StartHook = void (*)(int, char**, char**);
void restart_with_allocator_settings(int argc, char** argv, char** envp);
void tune_allocator();

}  // namespace pellam::support
