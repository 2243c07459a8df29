#include "src/support/free_memory.hpp"

#include <cstdlib>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mavo_agent_lib {

namespace {
// Blocks from this size on are mapped on their own: a page fault per page on
// first use, against megabytes held for good.
constexpr int kLargeBlock = 1024 * 1024;
// The main heap and one more for every other thread.
constexpr int kHeaps = 2;
}  // namespace

void return_large_blocks_to_the_system() {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        // Setting either size explicitly also ends the library's raising of
        // both; the trim size may have been raised already and is set too.
        ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
        ::mallopt(M_TRIM_THRESHOLD, kLargeBlock);
    });
#endif
}

void limit_heaps() {
#if defined(__GLIBC__)
    if (const char* own = std::getenv("MALLOC_ARENA_MAX"); own && *own) return;
    ::mallopt(M_ARENA_MAX, kHeaps);
#endif
}

void hand_back_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace mavo_agent_lib
