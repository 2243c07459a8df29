#include "ts/pool.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace code_analyzer::ts {

// Named apart: this file may be compiled in one unit with others.
namespace parse_pool {
namespace {

// The pools carve their spans from one reservation of address space (no
// memory until used), so a freed block's span, and with it the block's size
// and pool, are found by arithmetic on its address; any other address is
// the C library's. Spans a pool is done with go to a cache shared by all
// pools, their pages kept up to a bound for the next file on any thread.
constexpr std::size_t kPoolCount = 64;
constexpr std::size_t kSpanBytes = std::size_t{64} << 10;
constexpr std::size_t kReservedBytes = std::size_t{16} << 30;
constexpr std::size_t kSpanCount = kReservedBytes / kSpanBytes;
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
    std::uint64_t live = 0;  // blocks handed out and not freed
    void* free_blocks[kSizeCount] = {};
    char* next[kSizeCount] = {};
    char* end[kSizeCount] = {};
    std::vector<std::uint32_t> spans;  // the spans it carves from
};

Pool g_pools[kPoolCount];
std::atomic<char*> g_base{nullptr};
std::once_flag g_reserved;

// Per span: the pool using it (-1 for none) and the size of its blocks.
std::atomic<std::int8_t> g_span_pool[kSpanCount];
std::uint8_t g_span_size[kSpanCount];

// The spans no pool uses: those whose pages are kept, and those handed back
// (address space to use again, its pages faulted in anew), both under one
// lock, taken once per 64 KB of blocks.
std::mutex g_spans_mutex;
std::vector<std::uint32_t> g_kept_spans;
std::vector<std::uint32_t> g_bare_spans;
std::size_t g_fresh_spans = 0;   // spans carved from the reservation so far
std::size_t g_usable_bytes = 0;  // bytes of it made readable and writable

thread_local int t_pool = -1;             // the pool this thread owns
thread_local bool t_drawing = false;      // inside a pooled scope
thread_local ParseScope* t_scope = nullptr;
thread_local PoolCounts t_counts;
// Bytes of the blocks too large for a span taken (less those freed) while
// this thread draws on its pool: with the spans, what its trees cost.
thread_local std::int64_t t_large_bytes = 0;

thread_local AllocationWatch t_watch = nullptr;
thread_local void* t_watch_context = nullptr;
thread_local std::uint32_t t_watch_count = 0;
constexpr std::uint32_t kWatchEvery = 4096;

void watched() {
    if (t_watch && ++t_watch_count >= kWatchEvery) {
        t_watch_count = 0;
        t_watch(t_watch_context);
    }
}

void count_large(void* p, bool taken) {
    if (!t_drawing || !p) return;
    const auto n = static_cast<std::int64_t>(::malloc_usable_size(p));
    t_large_bytes += taken ? n : -n;
}

char* span_address(std::size_t span) { return g_base.load(std::memory_order_relaxed) + span * kSpanBytes; }

// Which span holds an address: kSpanCount for none.
std::size_t span_of(const void* p) {
    const char* base = g_base.load(std::memory_order_acquire);
    if (!base) return kSpanCount;
    const auto off = reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(base);
    return off >= kReservedBytes ? kSpanCount : off / kSpanBytes;
}

// A span for the calling thread's pool: one whose pages are kept, else one
// handed back, else a new one; none when the reservation is used up.
bool new_span(std::size_t& span) {
    std::lock_guard lock(g_spans_mutex);
    if (!g_kept_spans.empty()) {
        span = g_kept_spans.back();
        g_kept_spans.pop_back();
        return true;
    }
    if (!g_bare_spans.empty()) {
        span = g_bare_spans.back();
        g_bare_spans.pop_back();
        return true;
    }
    if (g_fresh_spans == kSpanCount) return false;
    if ((g_fresh_spans + 1) * kSpanBytes > g_usable_bytes) {
        const std::size_t grow = std::min(kCommitStep, kReservedBytes - g_usable_bytes);
        if (::mprotect(g_base.load(std::memory_order_relaxed) + g_usable_bytes, grow, PROT_READ | PROT_WRITE) != 0)
            return false;
        g_usable_bytes += grow;
    }
    span = g_fresh_spans++;
    return true;
}

// Keeps the pages of at most `keep` bytes of unused spans and hands back
// those of the others, once they are over it by a quarter: each hand-back
// costs every processor running the program a flush of its address cache,
// so it comes seldom and in long runs of neighbouring spans. Called with
// the lock held.
void keep_at_most(std::size_t keep) {
    if (g_kept_spans.size() * kSpanBytes <= keep + keep / 4) return;
    std::sort(g_kept_spans.begin(), g_kept_spans.end());
    while (g_kept_spans.size() * kSpanBytes > keep) {
        const std::uint32_t last = g_kept_spans.back();
        std::uint32_t first = last;
        g_kept_spans.pop_back();
        g_bare_spans.push_back(last);
        while (g_kept_spans.size() * kSpanBytes > keep && g_kept_spans.back() + 1 == first) {
            first = g_kept_spans.back();
            g_kept_spans.pop_back();
            g_bare_spans.push_back(first);
        }
        ::madvise(span_address(first), (last - first + 1) * kSpanBytes, MADV_DONTNEED);
    }
}

[[noreturn]] void out_of_memory(std::size_t n) {
    std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes\n", n);
    std::abort();
}

void* checked(void* p, std::size_t n) {
    if (!p && n) out_of_memory(n);
    return p;
}

// A block of the calling thread's pool, or none when no span is left.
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
        std::size_t span = 0;
        if (!new_span(span)) return nullptr;
        if (t_watch) t_watch(t_watch_context);
        pool.spans.push_back(static_cast<std::uint32_t>(span));
        g_span_size[span] = static_cast<std::uint8_t>(c);
        g_span_pool[span].store(static_cast<std::int8_t>(t_pool), std::memory_order_relaxed);
        pool.next[c] = span_address(span);
        pool.end[c] = pool.next[c] + kSpanBytes;
    }
    void* p = pool.next[c];
    pool.next[c] += bytes;
    ++pool.live;
    ++t_counts.blocks;
    return p;
}

void* pool_malloc(std::size_t n) {
    watched();
    if (t_drawing && n <= kLargestBlock)
        if (void* p = take(n)) return p;
    void* p = checked(std::malloc(n), n);
    count_large(p, true);
    return p;
}

void* pool_calloc(std::size_t count, std::size_t size) {
    watched();
    if (size && count > SIZE_MAX / size) out_of_memory(SIZE_MAX);
    const std::size_t n = count * size;
    if (t_drawing && n <= kLargestBlock)
        if (void* p = take(n)) return std::memset(p, 0, n);
    void* p = checked(std::calloc(count, size), n);
    count_large(p, true);
    return p;
}

void pool_free(void* p) {
    if (!p) return;
    const std::size_t span = span_of(p);
    if (span == kSpanCount) {
        count_large(p, false);
        std::free(p);
        return;
    }
    // A block of a pool left behind (or, against the rules, of another
    // thread's pool) stays where it is: only the owner reuses its blocks.
    if (!t_drawing || g_span_pool[span].load(std::memory_order_relaxed) != t_pool) return;
    Pool& pool = g_pools[t_pool];
    const std::size_t c = g_span_size[span];
    *static_cast<void**>(p) = pool.free_blocks[c];
    pool.free_blocks[c] = p;
    --pool.live;
}

void* pool_realloc(void* p, std::size_t n) {
    watched();
    if (!p) return pool_malloc(n);
    const std::size_t span = span_of(p);
    if (span == kSpanCount) {
        count_large(p, false);
        void* q = checked(std::realloc(p, n), n);
        count_large(q, true);
        return q;
    }
    const std::size_t old = class_bytes(g_span_size[span]);
    if (t_drawing && g_span_pool[span].load(std::memory_order_relaxed) == t_pool && n <= old) return p;
    void* q = pool_malloc(n);
    std::memcpy(q, p, std::min(old, n));
    pool_free(p);
    return q;
}

void reserve_pools() {
#if defined(__SANITIZE_ADDRESS__)
    return;  // the sanitizer watches the C library's blocks only
#else
    for (auto& owner : g_span_pool) owner.store(-1, std::memory_order_relaxed);
    void* base = ::mmap(nullptr, kReservedBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return;
    g_base.store(static_cast<char*>(base), std::memory_order_release);
    // Blocks made before this, by the C library, are freed by it: the pool's
    // functions send every address outside the pools there.
    ts_set_allocator(pool_malloc, pool_calloc, pool_realloc, pool_free);
#endif
}

// The pool's spans go to the shared cache, the pool empty again.
void start_over(Pool& pool, std::size_t keep) {
    std::fill(std::begin(pool.free_blocks), std::end(pool.free_blocks), nullptr);
    std::fill(std::begin(pool.next), std::end(pool.next), nullptr);
    std::fill(std::begin(pool.end), std::end(pool.end), nullptr);
    for (const std::uint32_t span : pool.spans) g_span_pool[span].store(-1, std::memory_order_relaxed);
    std::lock_guard lock(g_spans_mutex);
    g_kept_spans.insert(g_kept_spans.end(), pool.spans.begin(), pool.spans.end());
    pool.spans.clear();
    keep_at_most(keep);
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
}  // namespace parse_pool

ParseScope::ParseScope(std::size_t keep) : keep_(keep) {
    using namespace parse_pool;
    if (t_drawing) return;
    std::call_once(g_reserved, reserve_pools);
    if (!g_base.load(std::memory_order_acquire)) return;
    if (t_pool < 0 && !own_a_pool()) return;
    pooled_ = true;
    t_large_bytes = 0;
    t_drawing = true;
    t_scope = this;
}

ParseScope::~ParseScope() {
    using namespace parse_pool;
    if (!pooled_) return;
    if (parser_) ts_parser_delete(parser_);
    t_drawing = false;
    t_scope = nullptr;
    Pool& pool = g_pools[t_pool];
    if (pool.live == 0) {
        start_over(pool, keep_);
        ++t_counts.restarts;
    } else {
        pool.state.store(kLeftBehind, std::memory_order_release);
        t_pool = -1;
        ++t_counts.left;
    }
}

TSParser* ParseScope::parser() {
    using parse_pool::t_scope;
    if (!t_scope) return nullptr;
    if (!t_scope->parser_) t_scope->parser_ = ts_parser_new();
    return t_scope->parser_;
}

void release_thread_pool() {
    using namespace parse_pool;
    if (t_drawing || t_pool < 0) return;
    g_pools[t_pool].state.store(kUnowned, std::memory_order_release);
    t_pool = -1;
}

void release_pool_pages() {
    using namespace parse_pool;
    if (!g_base.load(std::memory_order_acquire)) return;
    std::lock_guard lock(g_spans_mutex);
    keep_at_most(0);
}

void set_allocation_watch(AllocationWatch watch, void* context) {
    parse_pool::t_watch = watch;
    parse_pool::t_watch_context = context;
    parse_pool::t_watch_count = 0;
}

std::size_t scope_bytes() {
    using namespace parse_pool;
    if (!t_drawing || t_pool < 0) return 0;
    return g_pools[t_pool].spans.size() * kSpanBytes + static_cast<std::size_t>(std::max<std::int64_t>(t_large_bytes, 0));
}

PoolCounts thread_pool_counts() {
    using namespace parse_pool;
    PoolCounts c = t_counts;
    c.live = t_pool >= 0 ? g_pools[t_pool].live : 0;
    return c;
}

}  // namespace code_analyzer::ts
