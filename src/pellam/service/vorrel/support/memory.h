#pragma once

namespace pellam::support {

// Hands the allocator's whole free pages back to the system (glibc keeps them otherwise, and
// the process's peak then counts memory nobody uses). Does nothing elsewhere.
void give_back_free_memory();

}  // namespace pellam::support
