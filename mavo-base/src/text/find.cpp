/*
 * Finds the first occurrence of a byte string. Blocks of candidate starts are filtered by
 * comparing the needle's first and last bytes, and only starts that pass both have their middle
 * bytes compared. AVX2 goes first where the processor has it, SSE2 carries on from the same index,
 * and memmem searches what is left.
 */
#include "mavo_base/text/find.hpp"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mavo_base::text {

namespace {

#if defined(__x86_64__)
// Thirty-two starts at a time where the processor has AVX2. Returns the
// first match at or after `i`, npos, or the place `i` where the blocks end
// (with `done` false) for the caller to go on from.
__attribute__((target("avx2"))) std::size_t scan_avx2(const char* h, std::size_t n, const char* needle,
                                                      std::size_t m, std::size_t& i) {
    const __m256i first = _mm256_set1_epi8(needle[0]);
    const __m256i last = _mm256_set1_epi8(needle[m - 1]);
    // The second load ends at i + m + 30, which this bound keeps below n. With n = 40 and m = 3,
    // the block at 0 runs (34 <= 40) and the one at 32 does not, leaving i at 32.
    for (; i + 32 + m - 1 <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m - 1));
        unsigned mask = static_cast<unsigned>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
        while (mask) {
            // The lowest set bit is the earliest start, so the first candidate that passes is the
            // leftmost match.
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (m == 2 || std::memcmp(h + i + bit + 1, needle + 1, m - 2) == 0) return i + bit;
            // Clears the lowest set bit: binary 10100 becomes 10000.
            mask &= mask - 1;
        }
    }
    return std::string_view::npos;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

std::size_t find_literal(std::string_view hay, std::string_view needle) noexcept {
    const std::size_t n = hay.size();
    const std::size_t m = needle.size();
    if (m == 0) return 0;
    if (m > n) return std::string_view::npos;
    const char* h = hay.data();
    // Handled apart because the block scans need m >= 2; m - 2 would wrap around.
    if (m == 1) {
        const void* p = std::memchr(h, needle[0], n);
        return p ? static_cast<std::size_t>(static_cast<const char*>(p) - h) : std::string_view::npos;
    }
    std::size_t i = 0;
#if defined(__x86_64__)
    if (kHaveAvx2) {
        const std::size_t at = scan_avx2(h, n, needle.data(), m, i);
        if (at != std::string_view::npos) return at;
    }
#endif
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle[0]);
    const __m128i last = _mm_set1_epi8(needle[m - 1]);
    // Block i covers starts i..i+15, whose last bytes reach i+15+m-1 < n.
    for (; i + 16 + m - 1 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1));
        unsigned mask =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        while (mask) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            if (m == 2 || std::memcmp(h + i + bit + 1, needle.data() + 1, m - 2) == 0) return i + bit;
            mask &= mask - 1;
        }
    }
#endif
    // After the SSE2 loop fewer than 16 starts remain, and those below i have been ruled out.
    const void* p = ::memmem(h + i, n - i, needle.data(), m);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - h) : std::string_view::npos;
}

}  // namespace mavo_base::text
