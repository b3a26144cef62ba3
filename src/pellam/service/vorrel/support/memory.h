#pragma once
#include <cstddef>
#include <memory>

namespace pellam::support {

// Bytes for a large, long-lived store filled once (records a model keeps). A size that is
// a multiple of 2 MiB is mapped on its own, and once the process holds HUGE_PAGES_AFTER
// bytes of such stores it asks the kernel for huge pages, so that filling a large model
// costs one page fault per 2 MiB instead of one per 4 KiB; any other size, or a system that
// refuses, gets ordinary heap memory. The contents start undefined.
std::shared_ptr<std::byte[]> allocate_store(size_t size);
constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;
constexpr size_t HUGE_PAGES_AFTER = 4 * HUGE_PAGE_BYTES;

// Hands the allocator's whole free pages back to the system (glibc keeps them otherwise, and
// the process's peak then counts memory nobody uses), on a thread of its own: the call
// returns at once. Does nothing elsewhere.
void give_back_free_memory();

}  // namespace pellam::support
