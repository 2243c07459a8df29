/*
 * Checks the BLAKE3 hasher by computing the same digest along several routes and comparing the
 * results. Fixed vectors anchor the one-shot call, the incremental hasher and the portable
 * backend; random data then compares split updates with the one-shot result. Files are hashed too,
 * against the in-memory result and against the b3sum program, which must be installed for the last
 * test to pass. Random input comes from fixed seeds, so a failure repeats on the next run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

#include "mavo_base/hash/blake3.hpp"
#include "mavo_base/process/process.hpp"
#include "tarnel_testsupport/temp_folder.hpp"

namespace hash_blake3_test {

using mavo_base::hash::Blake3;
using mavo_base::hash::blake3_file_hex;
using mavo_base::hash::blake3_hex;

// The published test input: byte i is i % 251.
std::string vector_input(std::size_t len) {
    // The period 251 is prime and so shares no factor with the power-of-two block and chunk sizes:
    // neighbouring chunks differ, and swapping or repeating one changes the digest.
    std::string s(len, '\0');
    for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// Rows of this type are also picked by index in the finalize test, so a row added near the top of
// the table would shift the ones it expects.
struct Vector {
    std::size_t len;
    const char* hash;
};

// Default-hash column of the official BLAKE3 test vectors.
const Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

TEST(Blake3, PublishedVectorsOneShot) {
    for (const auto& v : kVectors) {
        EXPECT_EQ(blake3_hex(vector_input(v.len)), v.hash) << "length " << v.len;
    }
}

// Feeding the same bytes in pieces of any size must give the same hash; the
// piece sizes straddle block and chunk edges and the batched path.
TEST(Blake3, IncrementalPiecesMatchVectors) {
    const std::size_t pieces[] = {1, 7, 63, 64, 65, 1023, 1024, 1025, 4096, 8191, 9000, 20000};
    for (const auto& v : kVectors) {
        const std::string input = vector_input(v.len);
        for (std::size_t piece : pieces) {
            // Each piece size starts with a new hasher. For length 0 the loop below doesn't run,
            // which checks finalizing without a single update.
            Blake3 h;
            for (std::size_t off = 0; off < input.size(); off += piece)
                h.update(std::string_view(input).substr(off, piece));
            ASSERT_EQ(h.finalize_hex(), v.hash) << "length " << v.len << " piece " << piece;
        }
    }
}

// The same vectors through the portable code, which other processors use.
TEST(Blake3, PortableBackendMatchesVectors) {
    // The switch is a free function and not a setting of one hasher, so it has to be turned off
    // again before the default backend can be used for the comparison at the end.
    mavo_base::hash::detail::blake3_force_portable(true);
    EXPECT_EQ(mavo_base::hash::blake3_backend(), "portable");
    for (const auto& v : kVectors) EXPECT_EQ(blake3_hex(vector_input(v.len)), v.hash) << v.len;
    // One MiB is 1024 chunks of 1024 bytes, far beyond the longest vector, and it has no published
    // digest here, so the two backends are compared with each other.
    const std::string big = vector_input(1 << 20);
    const std::string portable = blake3_hex(big);
    mavo_base::hash::detail::blake3_force_portable(false);
    EXPECT_EQ(blake3_hex(big), portable);
}

TEST(Blake3, FinalizeKeepsStateAndResetStartsOver) {
    Blake3 h;
    h.update(vector_input(1025));
    // Index 4 is the vector of length 1025. Asking twice shows that finalizing doesn't disturb the
    // running state.
    EXPECT_EQ(h.finalize_hex(), kVectors[4].hash);
    EXPECT_EQ(h.finalize_hex(), kVectors[4].hash);
    // Adds bytes 1025 to 2048 of the longer input, 1024 bytes in all, so the total equals the
    // 2049-byte vector at index 6. This works because the pattern depends on the position alone,
    // which makes the shorter input a prefix of the longer. The temporary string lives until the
    // call returns, so the view stays valid.
    h.update(std::string_view(vector_input(2049)).substr(1025));
    EXPECT_EQ(h.finalize_hex(), kVectors[6].hash);
    h.reset();
    EXPECT_EQ(h.finalize_hex(), kVectors[0].hash);
}

// Random lengths and random splits, checked against the one-shot result:
// catches a batching slip that only shows past the vector lengths.
TEST(Blake3, RandomSplitsAgreeWithOneShot) {
    // The constant seed gives the same lengths, bytes and splits on each run.
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 40; ++round) {
        // Gives 0 to 307199 bytes. With 0 the update loop is skipped and both sides hash the empty
        // input.
        const std::size_t len = rng() % (300 * 1024);
        std::string input(len, '\0');
        for (auto& c : input) c = static_cast<char>(rng());
        const std::string expect = blake3_hex(input);
        Blake3 h;
        std::size_t off = 0;
        while (off < len) {
            // A piece has 1 to 40000 bytes, so the loop always advances, and the cap at the
            // remaining length makes off end exactly at len.
            const std::size_t n = std::min<std::size_t>(len - off, rng() % 40000 + 1);
            h.update(input.data() + off, n);
            off += n;
        }
        ASSERT_EQ(h.finalize_hex(), expect) << "length " << len;
    }
}

TEST(Blake3, FileHasherMatchesInMemoryHashAndReportsMissingFile) {
    const tarnel_testsupport::ScratchFolder scratch("blake3_file_test_");
    const auto& dir = scratch.path();
    const auto file = dir / "data.bin";
    // The extra 17 bytes make the length odd, so a reader that works in even-sized blocks has to
    // handle a short last one.
    const std::string input = vector_input(3 * 1024 * 1024 + 17);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(file, std::ios::binary) << input;
    auto got = blake3_file_hex(file);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, blake3_hex(input));

    auto missing = blake3_file_hex(dir / "missing.bin");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
    std::filesystem::remove_all(dir);
}

// Looks in two fixed places, in this order, and doesn't search PATH.
std::optional<std::string> find_b3sum() {
    for (const char* p : {"/usr/bin/b3sum", "/usr/local/bin/b3sum"})
        if (std::filesystem::exists(p)) return std::string(p);
    return std::nullopt;
}

TEST(Blake3, AgreesWithB3sumOnFiles) {
    const auto b3sum = find_b3sum();
    // A missing program fails the test instead of skipping it, so the comparison can't drop out
    // unnoticed.
    ASSERT_TRUE(b3sum) << "b3sum is missing: scripts/setup.sh installs it";
    const tarnel_testsupport::ScratchFolder scratch("blake3_b3sum_test_");
    const auto& dir = scratch.path();
    // Covers the empty file, both sides of the 1024-byte chunk edge, one MiB and 64 MiB.
    const std::size_t sizes[] = {0, 1, 1023, 1024, 1025, 1 << 20, 64u << 20};
    std::mt19937_64 rng(99);
    for (std::size_t size : sizes) {
        const auto file = dir / ("f" + std::to_string(size));
        {
            // The surrounding block frees this buffer, up to 64 MiB, before the other program is
            // started.
            std::string data(size, '\0');
            for (std::size_t i = 0; i < size; i += 8) {
                const std::uint64_t r = rng();
                // Copies eight random bytes at a time and fewer at the end: for size 1023 the last
                // step starts at 1016 and copies 7, which keeps the write inside the buffer.
                std::memcpy(data.data() + i, &r, std::min<std::size_t>(8, size - i));
            }
            std::ofstream(file, std::ios::binary) << data;
        }
        mavo_base::process::Command cmd;
        cmd.argv = {*b3sum, "--no-names", file.string()};
        auto out = mavo_base::process::run(cmd);
        // Two separate checks: the first covers a failure of the run call itself, the second a
        // program that ran but reported failure, in which case its error output is shown.
        ASSERT_TRUE(out.has_value()) << out.error().message;
        ASSERT_TRUE(out->status.success()) << out->err;
        // A digest is 32 bytes, thus 64 hex digits; cutting there drops the line end that follows.
        const std::string expect = out->out.substr(0, 64);
        auto got = blake3_file_hex(file);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, expect) << "size " << size;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace hash_blake3_test
