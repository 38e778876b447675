#pragma once

// The process's allocator, as the rest of the code needs to know it.

namespace ruk {

// Hands memory that the allocator holds free back to the system: the end of
// a busy spell must not leave the process at its peak.
void give_back_free_memory();

// Whether the scalable allocator (jemalloc) serves this process, rather than
// the C library's own.
bool scalable_allocator_in_use();

}  // namespace ruk
