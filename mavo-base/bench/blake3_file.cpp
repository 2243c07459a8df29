// Hashes one file with our BLAKE3 and prints the hex digest, like
// `b3sum --no-names`. Used to compare speed with the reference tool.
#include <cstdio>

#include "mavo_base/hash/blake3.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    auto hex = mavo_base::hash::blake3_file_hex(argv[1]);
    if (!hex) {
        std::fprintf(stderr, "%s: %s\n", argv[1], hex.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", hex->c_str());
    return 0;
}
