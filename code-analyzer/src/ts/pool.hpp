#pragma once
// A thread's own memory for the syntax trees of one file at a time.
//
// Parsing makes and frees millions of small blocks (tree nodes, stack
// entries, growing arrays). From the C library's heaps they cost a long
// path each, and the heaps' freed pages are handed back and faulted in
// again between files. While a ParseScope lives on a thread, tree-sitter's
// small blocks made on that thread come from the thread's pool instead:
// blocks of a few fixed sizes carved from 64 KB spans, a freed block reused
// by the next of its size. When the scope ends with all of them freed, the
// pool's spans go to a cache shared by every thread, their pages kept up to
// a bound (the rest handed back), so the next file, on any thread, reuses
// them without a page fault.
//
// Rules of a scope: every tree-sitter object made inside it (trees, tree
// cursors) is deleted before it ends; the parser that parse_with uses inside
// it is the scope's own and goes with it. Should a block still be in use at
// the end, the pool is not emptied: it is left as it is (its blocks stay
// valid) and the thread takes a fresh one. Anything made outside a scope, or
// too large for the pool, comes from the C library as before, and is freed
// there wherever it is freed.

#include <cstddef>
#include <cstdint>

#include <tree_sitter/api.h>

namespace code_analyzer::ts {

// The bytes of pages the spans no pool uses keep, unless a scope says
// otherwise: enough for the trees of the small files all workers have in
// hand at once, so most files fault in no page at all.
inline constexpr std::size_t kPoolKeep = std::size_t{32} << 20;

class ParseScope {
public:
    // `keep`: the bytes of pages the unused spans keep once this scope's
    // are among them; those above are handed back to the system.
    explicit ParseScope(std::size_t keep = kPoolKeep);
    ~ParseScope();
    ParseScope(const ParseScope&) = delete;
    ParseScope& operator=(const ParseScope&) = delete;

    // Whether this scope draws on a pool: false for a scope inside another,
    // or when no pool could be had (the library falls back to the C heap).
    bool pooled() const { return pooled_; }

    // The parser of the innermost pooled scope on this thread, made on first
    // use; none outside a pooled scope.
    static TSParser* parser();

private:
    std::size_t keep_;
    bool pooled_ = false;
    TSParser* parser_ = nullptr;
};

// Frees the calling thread's pool for other threads; nothing when the
// thread has none or is inside a scope. A thread's pool is also freed when
// the thread ends.
void release_thread_pool();

// Hands back the pages of every span no pool uses.
void release_pool_pages();

// The bytes the calling thread's pooled scope holds now: its spans and the
// blocks too large for them taken while it was drawing (0 outside one).
std::size_t scope_bytes();

// Called on the calling thread every few thousand tree-sitter allocations
// (and on each new span) while set: how a parse in progress is watched
// without pausing it. Null clears it.
using AllocationWatch = void (*)(void* context);
void set_allocation_watch(AllocationWatch watch, void* context);

// What the calling thread's pools have done, for tests and measurements.
struct PoolCounts {
    std::uint64_t restarts = 0;   // scopes ended with every block freed
    std::uint64_t left = 0;       // scopes ended with a block still in use
    std::uint64_t blocks = 0;     // blocks handed out by the pool
    std::uint64_t live = 0;       // blocks of the current pool in use now
};
PoolCounts thread_pool_counts();

}  // namespace code_analyzer::ts
