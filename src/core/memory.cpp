#include "core/memory.hpp"

#include <malloc.h>

#include <cstddef>
#include <cstdint>

// The program links jemalloc, the test programs and sanitizer builds do not:
// its control entry is looked up weakly, so this library serves both.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                       std::size_t newlen) __attribute__((weak));

namespace ruk {

bool scalable_allocator_in_use() { return mallctl != nullptr; }

void give_back_free_memory() {
  if (mallctl != nullptr) {
    // Every arena (MALLCTL_ARENAS_ALL), without waiting for the decay.
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  malloc_trim(0);
}

}  // namespace ruk
