#pragma once
// A thread's own memory for the syntax trees of one file at a time.
//
// Parsing makes and frees millions of small blocks (tree nodes, stack
// entries, growing arrays). From the C library's heaps they cost a lock-free
// but long path each, and the heaps' freed pages are handed back and
// faulted in again between files. While a ParseScope lives on a thread,
// tree-sitter's small blocks made on that thread come from the thread's
// pool instead: blocks of a few fixed sizes carved from 64 KB spans, a freed
// block reused by the next of its size. When the scope ends with all of them
// freed, the pool starts over from its first span, its pages still mapped
// (up to a bound; the rest are handed back), so the next file reuses them.
//
// Rules of a scope: every tree-sitter object made inside it (trees, tree
// cursors) is deleted before it ends; the parser that parse_with uses inside
// it is the scope's own and goes with it. Should a block still be in use at
// the end, the pool is not started over: that thread's pool is left as it is
// (its blocks stay valid) and the thread takes a fresh one. Anything made
// outside a scope, or too large for the pool, comes from the C library as
// before, and is freed there wherever it is freed.

#include <cstddef>
#include <cstdint>

#include <tree_sitter/api.h>

namespace code_analyzer::ts {

// The bytes of pages a pool keeps mapped from one file to the next unless
// told otherwise: enough for the trees of files up to a few hundred KB, so
// most files fault in no page at all.
inline constexpr std::size_t kPoolKeep = std::size_t{8} << 20;

class ParseScope {
public:
    // `keep`: the bytes of the pool's pages kept when the scope ends; those
    // above are handed back to the system.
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

// Hands back every page of the calling thread's pool and frees it for other
// threads; nothing when the thread has none or is inside a scope.
void release_thread_pool();

// What the calling thread's pools have done, for tests and measurements.
struct PoolCounts {
    std::uint64_t restarts = 0;   // scopes ended with every block freed
    std::uint64_t left = 0;       // scopes ended with a block still in use
    std::uint64_t blocks = 0;     // blocks handed out by the pool
    std::uint64_t live = 0;       // blocks of the current pool in use now
};
PoolCounts thread_pool_counts();

}  // namespace code_analyzer::ts
