#include "mavo_ai_core/wiki/id.hpp"

#include <random>

#include <unistd.h>

namespace mavo_ai_core::wiki::id {

std::string new_block_id() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    auto seeded = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    };
    thread_local std::mt19937_64 gen = seeded();
    // A forked child inherits the generator's state: without a new seed it
    // would draw the very ids its parent draws next.
    thread_local pid_t owner = ::getpid();
    if (pid_t now = ::getpid(); now != owner) {
        owner = now;
        gen = seeded();
    }
    std::uniform_int_distribution<int> pick(0, 61);
    std::string out = "b-";
    for (int i = 0; i < 8; ++i) out.push_back(kAlphabet[pick(gen)]);
    return out;
}

}  // namespace mavo_ai_core::wiki::id
