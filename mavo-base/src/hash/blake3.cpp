/*
 * Computes BLAKE3 digests of memory, streams and files. Input is cut into 1024-byte chunks of
 * 64-byte blocks; finished chunks become chaining values, which push_chunk_cv merges into a binary
 * tree held as a small stack of subtrees. The last block of the current chunk is held back,
 * because only finalize knows that the input has ended and can fold the stack and set the root
 * flag. Long inputs go through a backend picked at run time, which may hash eight chunks at once
 * with AVX2 and must give the same chaining values as the portable code. The file function reads
 * into a buffer and feeds the same hasher.
 */
#include "mavo_base/hash/blake3.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Only allows the AVX2 code to be compiled; whether it runs is decided by pick_backend.
#define MAVO_BLAKE3_X86 1
#endif

namespace mavo_base::hash {

namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;
constexpr std::size_t kBlocksPerChunk = kChunkLen / kBlockLen;

// These bits are combined with OR and fed into the compression, so equal bytes in different roles
// give different results. A chunk of one block carries both the start and the end bit.
constexpr std::uint8_t kChunkStart = 1u << 0;
constexpr std::uint8_t kChunkEnd = 1u << 1;
constexpr std::uint8_t kParent = 1u << 2;
// Set only in Output::root_bytes, for the compression that yields the digest.
constexpr std::uint8_t kRoot = 1u << 3;

constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                  0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

// Message word order for each of the seven rounds: round 0 is the identity and
// every later round applies the fixed permutation to the one before.
struct Schedule {
    std::uint8_t s[7][16];
};
constexpr Schedule make_schedule() {
    constexpr std::uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    Schedule sc{};
    for (int i = 0; i < 16; ++i) sc.s[0][i] = static_cast<std::uint8_t>(i);
    // Round 1 starts with word perm[0] = 2; round 2 starts with s[1][2], which is 3.
    for (int r = 1; r < 7; ++r)
        for (int i = 0; i < 16; ++i) sc.s[r][i] = sc.s[r - 1][perm[i]];
    return sc;
}
constexpr Schedule kSchedule = make_schedule();

// memcpy allows any alignment. The swap on big-endian machines makes the words little-endian as
// the hash defines them.
inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, 4);
}

// n must be from 1 to 31, since a shift by 32 is undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes two message words into four state words. The arguments are expanded several times, so they
// must be plain variables or expressions without side effects.
#define MAVO_B3_G(a, b, c, d, x, y)      \
    do {                                 \
        a = a + b + (x);                 \
        d = rotr(d ^ a, 16);             \
        c = c + d;                       \
        b = rotr(b ^ c, 12);             \
        a = a + b + (y);                 \
        d = rotr(d ^ a, 8);              \
        c = c + d;                       \
        b = rotr(b ^ c, 7);              \
    } while (0)

// The first four steps mix the columns of the 4x4 state and the last four its diagonals. The macro
// relies on locals named v0 to v15 and m at the place of use.
#define MAVO_B3_ROUND(r)                                                             \
    do {                                                                             \
        const std::uint8_t* s = kSchedule.s[r];                                      \
        MAVO_B3_G(v0, v4, v8, v12, m[s[0]], m[s[1]]);                                \
        MAVO_B3_G(v1, v5, v9, v13, m[s[2]], m[s[3]]);                                \
        MAVO_B3_G(v2, v6, v10, v14, m[s[4]], m[s[5]]);                               \
        MAVO_B3_G(v3, v7, v11, v15, m[s[6]], m[s[7]]);                               \
        MAVO_B3_G(v0, v5, v10, v15, m[s[8]], m[s[9]]);                               \
        MAVO_B3_G(v1, v6, v11, v12, m[s[10]], m[s[11]]);                             \
        MAVO_B3_G(v2, v7, v8, v13, m[s[12]], m[s[13]]);                              \
        MAVO_B3_G(v3, v4, v9, v14, m[s[14]], m[s[15]]);                              \
    } while (0)

// The compression function. Writes the 16 output words: the first 8 are the
// new chaining value, the last 8 are only needed for extended output.
inline void compress_full(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                          std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                          std::uint32_t out[16]) {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
    std::uint32_t v0 = cv[0], v1 = cv[1], v2 = cv[2], v3 = cv[3];
    std::uint32_t v4 = cv[4], v5 = cv[5], v6 = cv[6], v7 = cv[7];
    std::uint32_t v8 = kIv[0], v9 = kIv[1], v10 = kIv[2], v11 = kIv[3];
    // The 64-bit counter is split over two state words, low half first.
    std::uint32_t v12 = static_cast<std::uint32_t>(counter);
    std::uint32_t v13 = static_cast<std::uint32_t>(counter >> 32);
    std::uint32_t v14 = block_len, v15 = flags;
    MAVO_B3_ROUND(0);
    MAVO_B3_ROUND(1);
    MAVO_B3_ROUND(2);
    MAVO_B3_ROUND(3);
    MAVO_B3_ROUND(4);
    MAVO_B3_ROUND(5);
    MAVO_B3_ROUND(6);
    out[0] = v0 ^ v8;
    out[1] = v1 ^ v9;
    out[2] = v2 ^ v10;
    out[3] = v3 ^ v11;
    out[4] = v4 ^ v12;
    out[5] = v5 ^ v13;
    out[6] = v6 ^ v14;
    out[7] = v7 ^ v15;
    // These words read cv after out[0] to out[7] are written, so out must not overlap cv.
    out[8] = v8 ^ cv[0];
    out[9] = v9 ^ cv[1];
    out[10] = v10 ^ cv[2];
    out[11] = v11 ^ cv[3];
    out[12] = v12 ^ cv[4];
    out[13] = v13 ^ cv[5];
    out[14] = v14 ^ cv[6];
    out[15] = v15 ^ cv[7];
}

inline void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                              std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
    // The separate buffer is needed because compress_full still reads cv while it writes its
    // output.
    std::uint32_t out[16];
    compress_full(cv, block, block_len, counter, flags, out);
    std::memcpy(cv, out, 32);
}

// Hashes `n` whole chunks (kChunkLen bytes each, at consecutive counters)
// into their chaining values, 32 bytes each, written one after the other.
using HashChunksFn = void (*)(const std::uint8_t* const* inputs, std::size_t n,
                              std::uint64_t counter, std::uint8_t* out);

void hash_chunks_portable(const std::uint8_t* const* inputs, std::size_t n, std::uint64_t counter,
                          std::uint8_t* out) {
    // Chunks are independent here: each starts from the initial vector and differs in its input
    // and counter, which is what allows the vector version to run them in parallel.
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t cv[8];
        std::memcpy(cv, kIv, sizeof cv);
        for (std::size_t b = 0; b < kBlocksPerChunk; ++b) {
            std::uint8_t flags = 0;
            if (b == 0) flags |= kChunkStart;
            if (b == kBlocksPerChunk - 1) flags |= kChunkEnd;
            // The counter stays the same for all blocks of a chunk and grows by one per chunk.
            compress_in_place(cv, inputs[i] + b * kBlockLen, kBlockLen, counter + i, flags);
        }
        for (int w = 0; w < 8; ++w) store32(out + 32 * i + 4 * w, cv[w]);
    }
}

#if MAVO_BLAKE3_X86 && (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)

// Enables AVX2 for single functions, so the rest still runs on processors without it. Such
// functions may be called only after the processor check in pick_backend.
#define MAVO_AVX2 __attribute__((target("avx2")))

MAVO_AVX2 inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
MAVO_AVX2 inline __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
// A rotation by whole bytes is just a byte shuffle: 0xAABBCCDD becomes 0xCCDDAABB. The shuffle
// works within 128-bit halves, so the index pattern appears twice.
MAVO_AVX2 inline __m256i rot16(__m256i x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15,
                                                   12, 13, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9,
                                                   14, 15, 12, 13));
}
// 12 is not a multiple of 8, so two shifts are combined; 12 + 20 = 32 makes them a rotation.
MAVO_AVX2 inline __m256i rot12(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
MAVO_AVX2 inline __m256i rot8(__m256i x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14,
                                                   15, 12, 1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8,
                                                   13, 14, 15, 12));
}
MAVO_AVX2 inline __m256i rot7(__m256i x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

#define MAVO_B3_G8(a, b, c, d, x, y)     \
    do {                                 \
        a = add(add(a, b), x);           \
        d = rot16(xor_(d, a));           \
        c = add(c, d);                   \
        b = rot12(xor_(b, c));           \
        a = add(add(a, b), y);           \
        d = rot8(xor_(d, a));            \
        c = add(c, d);                   \
        b = rot7(xor_(b, c));            \
    } while (0)

// The same column and diagonal order as MAVO_B3_ROUND, applied to eight independent states. Both
// must use the same schedule and order or the backends would disagree.
MAVO_AVX2 inline void round8(__m256i v[16], const __m256i m[16], int r) {
    const std::uint8_t* s = kSchedule.s[r];
    MAVO_B3_G8(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
    MAVO_B3_G8(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
    MAVO_B3_G8(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
    MAVO_B3_G8(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
    MAVO_B3_G8(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
    MAVO_B3_G8(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
    MAVO_B3_G8(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
    MAVO_B3_G8(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// 8x8 transpose of 32-bit words: afterwards v[j] lane i holds what v[i] lane j
// held.
MAVO_AVX2 inline void transpose8(__m256i v[8]) {
    // The unpack instructions work within 128-bit halves. After the 32-bit and 64-bit steps a
    // register holds four words of one column in its low half and four of the column four places
    // later in its high half.
    __m256i ab_0145 = _mm256_unpacklo_epi32(v[0], v[1]);
    __m256i ab_2367 = _mm256_unpackhi_epi32(v[0], v[1]);
    __m256i cd_0145 = _mm256_unpacklo_epi32(v[2], v[3]);
    __m256i cd_2367 = _mm256_unpackhi_epi32(v[2], v[3]);
    __m256i ef_0145 = _mm256_unpacklo_epi32(v[4], v[5]);
    __m256i ef_2367 = _mm256_unpackhi_epi32(v[4], v[5]);
    __m256i gh_0145 = _mm256_unpacklo_epi32(v[6], v[7]);
    __m256i gh_2367 = _mm256_unpackhi_epi32(v[6], v[7]);

    __m256i abcd_04 = _mm256_unpacklo_epi64(ab_0145, cd_0145);
    __m256i abcd_15 = _mm256_unpackhi_epi64(ab_0145, cd_0145);
    __m256i abcd_26 = _mm256_unpacklo_epi64(ab_2367, cd_2367);
    __m256i abcd_37 = _mm256_unpackhi_epi64(ab_2367, cd_2367);
    __m256i efgh_04 = _mm256_unpacklo_epi64(ef_0145, gh_0145);
    __m256i efgh_15 = _mm256_unpackhi_epi64(ef_0145, gh_0145);
    __m256i efgh_26 = _mm256_unpacklo_epi64(ef_2367, gh_2367);
    __m256i efgh_37 = _mm256_unpackhi_epi64(ef_2367, gh_2367);

    // 0x20 joins the low halves of both sources and 0x31 the high halves, giving columns 0 to 3
    // and then 4 to 7.
    v[0] = _mm256_permute2x128_si256(abcd_04, efgh_04, 0x20);
    v[1] = _mm256_permute2x128_si256(abcd_15, efgh_15, 0x20);
    v[2] = _mm256_permute2x128_si256(abcd_26, efgh_26, 0x20);
    v[3] = _mm256_permute2x128_si256(abcd_37, efgh_37, 0x20);
    v[4] = _mm256_permute2x128_si256(abcd_04, efgh_04, 0x31);
    v[5] = _mm256_permute2x128_si256(abcd_15, efgh_15, 0x31);
    v[6] = _mm256_permute2x128_si256(abcd_26, efgh_26, 0x31);
    v[7] = _mm256_permute2x128_si256(abcd_37, efgh_37, 0x31);
}

// Eight chunks side by side, one per 32-bit lane.
MAVO_AVX2 void hash8_chunks_avx2(const std::uint8_t* const* inputs, std::uint64_t counter,
                                 std::uint8_t* out) {
    __m256i h[8];
    for (int i = 0; i < 8; ++i) h[i] = _mm256_set1_epi32(static_cast<int>(kIv[i]));
    alignas(32) std::uint32_t lo[8], hi[8];
    for (int i = 0; i < 8; ++i) {
        // The sum is made in 64 bits before it is split, so a carry reaches the high word: counter
        // 0xFFFFFFFF with i = 1 gives lo 0 and hi 1.
        lo[i] = static_cast<std::uint32_t>(counter + i);
        hi[i] = static_cast<std::uint32_t>((counter + i) >> 32);
    }
    const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
    const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
    const __m256i block_len = _mm256_set1_epi32(static_cast<int>(kBlockLen));

    for (std::size_t b = 0; b < kBlocksPerChunk; ++b) {
        __m256i m[16];
        const std::size_t off = b * kBlockLen;
        for (int i = 0; i < 8; ++i)
            m[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + off));
        for (int i = 0; i < 8; ++i)
            m[8 + i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + off + 32));
        // Words 0 to 7 and 8 to 15 are transposed separately. Afterwards lane i of m[w] is word w
        // of chunk i. The words are loaded without a byte swap, hence the little-endian guard
        // around this code.
        transpose8(m);
        transpose8(m + 8);

        std::uint32_t flags = 0;
        if (b == 0) flags |= kChunkStart;
        if (b == kBlocksPerChunk - 1) flags |= kChunkEnd;
        __m256i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                         _mm256_set1_epi32(static_cast<int>(kIv[0])),
                         _mm256_set1_epi32(static_cast<int>(kIv[1])),
                         _mm256_set1_epi32(static_cast<int>(kIv[2])),
                         _mm256_set1_epi32(static_cast<int>(kIv[3])),
                         counter_lo, counter_hi, block_len,
                         _mm256_set1_epi32(static_cast<int>(flags))};
        round8(v, m, 0);
        round8(v, m, 1);
        round8(v, m, 2);
        round8(v, m, 3);
        round8(v, m, 4);
        round8(v, m, 5);
        round8(v, m, 6);
        // Keeps only the eight chaining words; the other half of the output is not needed inside a
        // chunk.
        for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    }
    // Turns the lanes back, so h[i] holds the eight words of chunk i and can be stored as one
    // 32-byte value.
    transpose8(h);
    for (int i = 0; i < 8; ++i)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), h[i]);
}

MAVO_AVX2 void hash_chunks_avx2(const std::uint8_t* const* inputs, std::size_t n,
                                std::uint64_t counter, std::uint8_t* out) {
    // Takes groups of eight and leaves up to seven chunks to the portable code: n = 11 means one
    // vector pass and three single chunks. Pointers and counter advance together, so each chunk
    // keeps its own number.
    while (n >= 8) {
        hash8_chunks_avx2(inputs, counter, out);
        inputs += 8;
        n -= 8;
        counter += 8;
        out += 8 * 32;
    }
    hash_chunks_portable(inputs, n, counter, out);
}

#endif

// Ties a hashing function to the batch size it works best with. A degree of 1 tells Blake3::update
// to skip batching.
struct Backend {
    HashChunksFn fn;
    std::size_t degree;  // chunks worth hashing together
    std::string_view name;
};

Backend pick_backend() {
#if MAVO_BLAKE3_X86 && (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return {hash_chunks_avx2, 8, "avx2"};
#endif
    return {hash_chunks_portable, 1, "portable"};
}

const Backend kPortable{hash_chunks_portable, 1, "portable"};
// Tests may switch to the portable code to check it on any processor.
std::atomic<const Backend*> g_forced{nullptr};

const Backend& backend() {
    // Detection runs once, on the first call. The override is read on every call, so it can be
    // switched later; its target is constant, so relaxed ordering is enough.
    static const Backend b = pick_backend();
    if (const Backend* f = g_forced.load(std::memory_order_relaxed)) return *f;
    return b;
}

// What a chunk or parent node would output once its last block is known;
// kept so the root flag can be added at the very end.
struct Output {
    // The chaining value going into the last block, not the result of it.
    std::uint32_t cv[8];
    std::uint8_t block[kBlockLen];
    std::uint8_t block_len;
    std::uint64_t counter;
    std::uint8_t flags;

    // Used for nodes below the root. It works on a copy in out, so the node itself stays
    // unchanged.
    void chaining_value(std::uint32_t out[8]) const {
        std::memcpy(out, cv, 32);
        compress_in_place(out, block, block_len, counter, flags);
    }
    void root_bytes(std::uint8_t out[32]) const {
        std::uint32_t words[16];
        // The root is compressed with counter 0, whatever the stored counter is.
        compress_full(cv, block, block_len, 0, flags | kRoot, words);
        for (int i = 0; i < 8; ++i) store32(out + 4 * i, words[i]);
    }
};

// A parent's block is the left value followed by the right one, 32 bytes each. Swapping them
// changes the hash, so callers must pass the earlier input as left.
Output parent_output(const std::uint32_t left[8], const std::uint32_t right[8]) {
    Output o;
    std::memcpy(o.cv, kIv, 32);
    for (int i = 0; i < 8; ++i) {
        store32(o.block + 4 * i, left[i]);
        store32(o.block + 32 + 4 * i, right[i]);
    }
    o.block_len = kBlockLen;
    o.counter = 0;
    o.flags = kParent;
    return o;
}

}  // namespace

Blake3::Blake3() noexcept { reset(); }

void Blake3::reset() noexcept {
    chunk_reset(0);
    cv_stack_len_ = 0;
}

// The old bytes in buf are left in place; buf_len marks what is valid, and finalize pads its own
// copy with zeros.
void Blake3::chunk_reset(std::uint64_t counter) noexcept {
    std::memcpy(chunk_.cv, kIv, 32);
    chunk_.chunk_counter = counter;
    chunk_.buf_len = 0;
    chunk_.blocks_compressed = 0;
}

// Includes the buffered block, so a full chunk counts as 15 * 64 + 64 = 1024.
std::size_t Blake3::chunk_len() const noexcept {
    return kBlockLen * chunk_.blocks_compressed + chunk_.buf_len;
}

// Adds bytes to the current chunk; the caller must pass no more than the chunk has room for. A
// full last block stays in the buffer, because it may need the chunk-end flag. From an empty
// chunk, 200 bytes compress three blocks and buffer 8, while 128 bytes compress one and buffer 64.
void Blake3::chunk_update(const std::uint8_t* in, std::size_t len) noexcept {
    auto start_flag = [this]() -> std::uint8_t {
        return chunk_.blocks_compressed == 0 ? kChunkStart : 0;
    };
    if (chunk_.buf_len > 0) {
        // Zero when the buffer is already full; the block is then compressed below before new
        // bytes are stored.
        std::size_t take = std::min(kBlockLen - chunk_.buf_len, len);
        std::memcpy(chunk_.buf + chunk_.buf_len, in, take);
        chunk_.buf_len = static_cast<std::uint8_t>(chunk_.buf_len + take);
        in += take;
        len -= take;
        if (len > 0) {  // the buffered block is full and is not the last one
            compress_in_place(chunk_.cv, chunk_.buf, kBlockLen, chunk_.chunk_counter,
                              start_flag());
            ++chunk_.blocks_compressed;
            chunk_.buf_len = 0;
        }
    }
    // Strictly greater, so that an exact final block is buffered instead of compressed without its
    // end flag.
    while (len > kBlockLen) {
        compress_in_place(chunk_.cv, in, kBlockLen, chunk_.chunk_counter, start_flag());
        ++chunk_.blocks_compressed;
        in += kBlockLen;
        len -= kBlockLen;
    }
    std::memcpy(chunk_.buf + chunk_.buf_len, in, len);
    chunk_.buf_len = static_cast<std::uint8_t>(chunk_.buf_len + len);
}

// Adds a finished chunk's chaining value; `total_chunks` counts the chunks
// finished so far, this one included. Each trailing zero bit of that count is
// a completed subtree whose two halves merge into a parent.
void Blake3::push_chunk_cv(const std::uint32_t cv_in[8], std::uint64_t total_chunks) noexcept {
    std::uint32_t cv[8];
    std::memcpy(cv, cv_in, 32);
    // At count 4 (binary 100) two merges run: chunk 3 with chunk 4, then the pair 1-2 with the
    // pair 3-4. One entry is left on the stack. The count must not be zero, or the loop would not
    // end.
    while ((total_chunks & 1) == 0) {
        --cv_stack_len_;
        // The stack entry covers earlier input, so it goes on the left. The parent copies both
        // values into its block, which makes overwriting cv here harmless.
        parent_output(cv_stack_[cv_stack_len_], cv).chaining_value(cv);
        total_chunks >>= 1;
    }
    std::memcpy(cv_stack_[cv_stack_len_], cv, 32);
    ++cv_stack_len_;
}

// Accepts input in pieces of any size; the split does not affect the digest. A length of zero
// changes nothing. After nonempty input the current chunk holds at least one byte, which finalize
// relies on when the stack is not empty.
void Blake3::update(const void* data, std::size_t len) noexcept {
    const auto* in = static_cast<const std::uint8_t*>(data);
    while (len > 0) {
        // A full chunk is finished only once more input shows it is not the
        // last one.
        if (chunk_len() == kChunkLen) {
            std::uint32_t cv[8];
            Output o;
            std::memcpy(o.cv, chunk_.cv, 32);
            std::memcpy(o.block, chunk_.buf, kBlockLen);
            o.block_len = chunk_.buf_len;
            o.counter = chunk_.chunk_counter;
            o.flags = static_cast<std::uint8_t>(
                kChunkEnd | (chunk_.blocks_compressed == 0 ? kChunkStart : 0));
            o.chaining_value(cv);
            // Chunk numbers start at 0, so the next number is also the count of finished chunks
            // that push_chunk_cv expects.
            const std::uint64_t next = chunk_.chunk_counter + 1;
            push_chunk_cv(cv, next);
            chunk_reset(next);
        }
        // At a chunk boundary with several whole chunks ahead (and more input
        // after them), hash those chunks side by side.
        if (chunk_len() == 0 && len > kChunkLen) {
            const Backend& be = backend();
            // Subtracting one leaves at least a byte for the current chunk: 8192 bytes give 7
            // whole chunks, too few for a batch of 8, while 8193 give 8.
            std::size_t whole = (len - 1) / kChunkLen;
            if (be.degree > 1 && whole >= be.degree) {
                constexpr std::size_t kBatch = 16;
                std::size_t n = std::min(whole, kBatch);
                // Rounds down to full groups, so 15 chunks are taken as 8 and the rest wait for
                // the next pass of the loop.
                n -= n % be.degree;
                const std::uint8_t* inputs[kBatch];
                for (std::size_t i = 0; i < n; ++i) inputs[i] = in + i * kChunkLen;
                std::uint8_t cvs[kBatch * 32];
                be.fn(inputs, n, chunk_.chunk_counter, cvs);
                for (std::size_t i = 0; i < n; ++i) {
                    std::uint32_t cv[8];
                    for (int w = 0; w < 8; ++w) cv[w] = load32(cvs + 32 * i + 4 * w);
                    // The values must be pushed in input order with a growing count, because the
                    // count decides which subtrees merge.
                    push_chunk_cv(cv, chunk_.chunk_counter + i + 1);
                }
                chunk_reset(chunk_.chunk_counter + n);
                in += n * kChunkLen;
                len -= n * kChunkLen;
                continue;
            }
        }
        // Stops at the chunk boundary, as chunk_update requires.
        std::size_t take = std::min(kChunkLen - chunk_len(), len);
        chunk_update(in, take);
        in += take;
        len -= take;
    }
}

// Works on copies and leaves the hasher unchanged, so more input may follow and finalize may be
// called again.
Blake3::Digest Blake3::finalize() const noexcept {
    Output o;
    std::memcpy(o.cv, chunk_.cv, 32);
    // A short last block is padded with zeros, and block_len tells it apart from data that really
    // ends in zeros. Empty input is one block of length 0.
    std::memset(o.block, 0, kBlockLen);
    std::memcpy(o.block, chunk_.buf, chunk_.buf_len);
    o.block_len = chunk_.buf_len;
    o.counter = chunk_.chunk_counter;
    o.flags = static_cast<std::uint8_t>(kChunkEnd |
                                        (chunk_.blocks_compressed == 0 ? kChunkStart : 0));
    // Folds from the top of the stack, where the smallest and latest subtree lies. With 7 chunks
    // the stack holds subtrees of 4 and 2; the last chunk joins the 2 first, then the 4. The final
    // node is left uncompressed so that root_bytes can add the root flag.
    for (std::size_t i = cv_stack_len_; i-- > 0;) {
        std::uint32_t right[8];
        o.chaining_value(right);
        o = parent_output(cv_stack_[i], right);
    }
    Digest d;
    o.root_bytes(d.data());
    return d;
}

std::string Blake3::finalize_hex() const {
    const Digest d = finalize();
    return to_hex(d);
}

Blake3::Digest blake3(std::string_view data) noexcept {
    Blake3 h;
    h.update(data);
    return h.finalize();
}

std::string blake3_hex(std::string_view data) {
    Blake3 h;
    h.update(data);
    return h.finalize_hex();
}

// Hashes a file in buffered reads. Failures to open or read return the error from errno instead of
// a partial digest; an empty file gives the digest of empty input.
std::expected<std::string, error::IoError> blake3_file_hex(const std::filesystem::path& path) {
    int fd;
    do {
        // A signal may interrupt the open, in which case it is tried again.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(error::IoError::from_errno(errno));
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    // Large reads keep the system call count low; a multiple of the chunk size
    // keeps every read on chunk boundaries so whole chunks go side by side.
    constexpr std::size_t kBufLen = 1 << 20;
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kBufLen]);
    Blake3 h;
    std::size_t filled = 0;
    for (;;) {
        // The requested size is above zero because filled is reset when the buffer is full, so a
        // result of 0 means the end of the file.
        ssize_t n = ::read(fd, buf.get() + filled, kBufLen - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int e = errno;
            ::close(fd);
            return std::unexpected(error::IoError::from_errno(e));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        // Short reads are gathered until the buffer is full. Hashing them one by one would break
        // the chunk alignment and lose the batching.
        if (filled == kBufLen) {
            h.update(buf.get(), filled);
            filled = 0;
        }
    }
    ::close(fd);
    // Hashes the rest of a file whose size is not a multiple of the buffer.
    if (filled > 0) h.update(buf.get(), filled);
    return h.finalize_hex();
}

std::string_view blake3_backend() noexcept { return backend().name; }

namespace detail {
// Affects the whole process from the next backend lookup on; passing false returns to the detected
// backend.
void blake3_force_portable(bool on) noexcept {
    g_forced.store(on ? &kPortable : nullptr, std::memory_order_relaxed);
}
}  // namespace detail

// Writes two lowercase digits per byte, high half first: 0x0F becomes "0f". Empty input gives an
// empty string.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        s[2 * i] = kDigits[bytes[i] >> 4];
        s[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    return s;
}

}  // namespace mavo_base::hash
