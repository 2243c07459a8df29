#include "ts/pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace code_analyzer::ts {

namespace {

// Each pool has a range of its own in one reservation of address space (no
// memory until used), so a freed block's pool and its span are found by
// arithmetic on its address, and any other address is the C library's.
constexpr std::size_t kPoolCount = 64;
constexpr std::size_t kPoolBytes = std::size_t{1} << 30;
constexpr std::size_t kPoolsBytes = kPoolCount * kPoolBytes;
constexpr std::size_t kSpanBytes = std::size_t{64} << 10;
// Address space is made usable in steps of this size.
constexpr std::size_t kCommitStep = std::size_t{4} << 20;
// Larger blocks (a node with thousands of children, a long stack) are few
// and come from the C library.
constexpr std::size_t kLargestBlock = std::size_t{16} << 10;

// Block sizes: multiples of 16 up to 128, then four sizes to each doubling
// up to kLargestBlock (at most a fifth of a block unused).
constexpr std::size_t kSizeCount = 36;

constexpr std::size_t size_class(std::size_t n) {
    if (n <= 128) return n == 0 ? 0 : (n - 1) / 16;
    const std::size_t p = 63 - static_cast<std::size_t>(std::countl_zero(static_cast<std::uint64_t>(n - 1)));
    const std::size_t step = std::size_t{1} << (p - 2);
    const std::size_t part = (n - (std::size_t{1} << p) + step - 1) / step;
    return 8 + (p - 7) * 4 + (part - 1);
}

constexpr std::size_t class_bytes(std::size_t c) {
    if (c < 8) return 16 * (c + 1);
    const std::size_t p = 7 + (c - 8) / 4;
    return (std::size_t{1} << p) + ((c - 8) % 4 + 1) * (std::size_t{1} << (p - 2));
}

static_assert(class_bytes(size_class(1)) == 16 && class_bytes(size_class(128)) == 128);
static_assert(class_bytes(size_class(129)) == 160 && class_bytes(size_class(256)) == 256);
static_assert(class_bytes(size_class(257)) == 320 && size_class(kLargestBlock) == kSizeCount - 1);
static_assert(class_bytes(kSizeCount - 1) == kLargestBlock);

enum : int { kUnowned = 0, kOwned = 1, kLeftBehind = 2 };

struct Pool {
    std::atomic<int> state{kUnowned};
    std::size_t used = 0;       // bytes of spans carved since the pool started over
    std::size_t usable = 0;     // bytes made readable and writable
    std::size_t touched = 0;    // bytes that may hold pages
    std::uint64_t live = 0;     // blocks handed out and not freed
    void* free_blocks[kSizeCount] = {};
    char* next[kSizeCount] = {};
    char* end[kSizeCount] = {};
    std::uint8_t span_size[kPoolBytes / kSpanBytes] = {};
};

Pool g_pools[kPoolCount];
std::atomic<char*> g_base{nullptr};
std::once_flag g_reserved;

thread_local int t_pool = -1;             // the pool this thread owns
thread_local bool t_drawing = false;      // inside a pooled scope
thread_local ParseScope* t_scope = nullptr;
thread_local PoolCounts t_counts;

char* pool_base(std::size_t i) { return g_base.load(std::memory_order_relaxed) + i * kPoolBytes; }

// Which pool holds an address: kPoolCount for none.
std::size_t pool_of(const void* p, std::size_t& offset) {
    const char* base = g_base.load(std::memory_order_acquire);
    if (!base) return kPoolCount;
    const auto off = reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(base);
    if (off >= kPoolsBytes) return kPoolCount;
    offset = off % kPoolBytes;
    return off / kPoolBytes;
}

[[noreturn]] void out_of_memory(std::size_t n) {
    std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes\n", n);
    std::abort();
}

void* checked(void* p, std::size_t n) {
    if (!p && n) out_of_memory(n);
    return p;
}

// A block of the calling thread's pool, or none when the pool is full.
void* take(std::size_t n) {
    Pool& pool = g_pools[t_pool];
    const std::size_t c = size_class(n);
    if (void* p = pool.free_blocks[c]) {
        pool.free_blocks[c] = *static_cast<void**>(p);
        ++pool.live;
        ++t_counts.blocks;
        return p;
    }
    const std::size_t bytes = class_bytes(c);
    if (!pool.next[c] || static_cast<std::size_t>(pool.end[c] - pool.next[c]) < bytes) {
        if (pool.used + kSpanBytes > kPoolBytes) return nullptr;
        char* base = pool_base(static_cast<std::size_t>(t_pool));
        if (pool.used + kSpanBytes > pool.usable) {
            const std::size_t grow = std::min(kCommitStep, kPoolBytes - pool.usable);
            if (::mprotect(base + pool.usable, grow, PROT_READ | PROT_WRITE) != 0) return nullptr;
            pool.usable += grow;
        }
        char* span = base + pool.used;
        pool.span_size[pool.used / kSpanBytes] = static_cast<std::uint8_t>(c);
        pool.used += kSpanBytes;
        pool.touched = std::max(pool.touched, pool.used);
        pool.next[c] = span;
        pool.end[c] = span + kSpanBytes;
    }
    void* p = pool.next[c];
    pool.next[c] += bytes;
    ++pool.live;
    ++t_counts.blocks;
    return p;
}

void* pool_malloc(std::size_t n) {
    if (t_drawing && n <= kLargestBlock)
        if (void* p = take(n)) return p;
    return checked(std::malloc(n), n);
}

void* pool_calloc(std::size_t count, std::size_t size) {
    if (size && count > SIZE_MAX / size) out_of_memory(SIZE_MAX);
    const std::size_t n = count * size;
    if (t_drawing && n <= kLargestBlock)
        if (void* p = take(n)) return std::memset(p, 0, n);
    return checked(std::calloc(count, size), n);
}

void pool_free(void* p) {
    if (!p) return;
    std::size_t offset = 0;
    const std::size_t i = pool_of(p, offset);
    if (i == kPoolCount) {
        std::free(p);
        return;
    }
    // A block of a pool left behind (or, against the rules, of another
    // thread's pool) stays where it is: only the owner reuses its blocks.
    if (!t_drawing || static_cast<int>(i) != t_pool) return;
    Pool& pool = g_pools[i];
    const std::size_t c = pool.span_size[offset / kSpanBytes];
    *static_cast<void**>(p) = pool.free_blocks[c];
    pool.free_blocks[c] = p;
    --pool.live;
}

void* pool_realloc(void* p, std::size_t n) {
    if (!p) return pool_malloc(n);
    std::size_t offset = 0;
    const std::size_t i = pool_of(p, offset);
    if (i == kPoolCount) return checked(std::realloc(p, n), n);
    const std::size_t old = class_bytes(g_pools[i].span_size[offset / kSpanBytes]);
    if (t_drawing && static_cast<int>(i) == t_pool && n <= old) return p;
    void* q = pool_malloc(n);
    std::memcpy(q, p, std::min(old, n));
    pool_free(p);
    return q;
}

void reserve_pools() {
#if defined(__SANITIZE_ADDRESS__)
    return;  // the sanitizer watches the C library's blocks only
#else
    void* base = ::mmap(nullptr, kPoolsBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return;
    g_base.store(static_cast<char*>(base), std::memory_order_release);
    // Blocks made before this, by the C library, are freed by it: the pool's
    // functions send every address outside the pools there.
    ts_set_allocator(pool_malloc, pool_calloc, pool_realloc, pool_free);
#endif
}

// Hands back the pages of the calling thread's pool above `keep` bytes.
void hand_back(Pool& pool, std::size_t keep) {
    if (pool.touched <= keep) return;
    ::madvise(pool_base(static_cast<std::size_t>(t_pool)) + keep, pool.touched - keep, MADV_DONTNEED);
    pool.touched = keep;
}

void start_over(Pool& pool) {
    pool.used = 0;
    std::fill(std::begin(pool.free_blocks), std::end(pool.free_blocks), nullptr);
    std::fill(std::begin(pool.next), std::end(pool.next), nullptr);
    std::fill(std::begin(pool.end), std::end(pool.end), nullptr);
}

// Gives the thread's pool back when the thread ends.
struct ThreadPoolRelease {
    ~ThreadPoolRelease() { release_thread_pool(); }
};
thread_local ThreadPoolRelease t_release;

bool own_a_pool() {
    for (std::size_t i = 0; i < kPoolCount; ++i) {
        int expected = kUnowned;
        if (g_pools[i].state.compare_exchange_strong(expected, kOwned, std::memory_order_acquire)) {
            t_pool = static_cast<int>(i);
            (void)&t_release;  // made with the thread's first pool
            return true;
        }
    }
    return false;
}

}  // namespace

ParseScope::ParseScope(std::size_t keep) : keep_(keep) {
    if (t_drawing) return;
    std::call_once(g_reserved, reserve_pools);
    if (!g_base.load(std::memory_order_acquire)) return;
    if (t_pool < 0 && !own_a_pool()) return;
    pooled_ = true;
    t_drawing = true;
    t_scope = this;
}

ParseScope::~ParseScope() {
    if (!pooled_) return;
    if (parser_) ts_parser_delete(parser_);
    t_drawing = false;
    t_scope = nullptr;
    Pool& pool = g_pools[t_pool];
    if (pool.live == 0) {
        start_over(pool);
        hand_back(pool, keep_);
        ++t_counts.restarts;
    } else {
        pool.state.store(kLeftBehind, std::memory_order_release);
        t_pool = -1;
        ++t_counts.left;
    }
}

TSParser* ParseScope::parser() {
    if (!t_scope) return nullptr;
    if (!t_scope->parser_) t_scope->parser_ = ts_parser_new();
    return t_scope->parser_;
}

void release_thread_pool() {
    if (t_drawing || t_pool < 0) return;
    Pool& pool = g_pools[t_pool];
    hand_back(pool, 0);
    pool.state.store(kUnowned, std::memory_order_release);
    t_pool = -1;
}

PoolCounts thread_pool_counts() {
    PoolCounts c = t_counts;
    c.live = t_pool >= 0 ? g_pools[t_pool].live : 0;
    return c;
}

}  // namespace code_analyzer::ts
