#include "mavo_ai_core/wiki/id.hpp"

#include <pthread.h>

#include <atomic>
#include <random>

namespace mavo_ai_core::wiki::id {

std::string new_block_id() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    auto seeded = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    };
    // A forked child inherits the generator's state: without a new seed it
    // would draw the very ids its parent draws next. A fork bumps the
    // generation (asking the process id on every id was a system call per
    // block, a tenth of reading a long page).
    static std::atomic<unsigned> forks{0};
    static const bool hooked = [] {
        return ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); }) == 0;
    }();
    (void)hooked;
    thread_local std::mt19937_64 gen = seeded();
    thread_local unsigned seen = forks.load(std::memory_order_relaxed);
    if (unsigned now = forks.load(std::memory_order_relaxed); now != seen) {
        seen = now;
        gen = seeded();
    }
    std::uniform_int_distribution<int> pick(0, 61);
    std::string out = "b-";
    for (int i = 0; i < 8; ++i) out.push_back(kAlphabet[pick(gen)]);
    return out;
}

}  // namespace mavo_ai_core::wiki::id
