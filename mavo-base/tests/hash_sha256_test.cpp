/*
 * Checks the SHA-256 functions against known digests and the incremental hasher against the
 * one-shot call. Unlike a hasher that keeps its state, this one starts over after finalize, and
 * the second test relies on that by using one object for several messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "mavo_base/hash/sha256.hpp"

namespace hash_sha256_test {

using namespace mavo_base::hash;

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, IncrementalMatchesOneShotAndRestartsAfterFinalize) {
    const std::string input(100'003, 'x');
    Sha256 h;
    // Makes 24 pieces of 4097 bytes and a last one of 1675. As 4097 is one more than a multiple of
    // 64, each piece starts one byte further into a block.
    for (std::size_t off = 0; off < input.size(); off += 4097)
        h.update(std::string_view(input).substr(off, 4097));
    EXPECT_EQ(h.finalize_hex(), sha256_hex(input));
    // After finalize the hasher is fresh again.
    h.update("abc");
    EXPECT_EQ(h.finalize_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The hasher was finalized just before, so the moved object holds an empty message and must
    // give the digest of no bytes.
    Sha256 moved = std::move(h);
    moved.update("");
    EXPECT_EQ(moved.finalize(), sha256(""));
}

}  // namespace hash_sha256_test
