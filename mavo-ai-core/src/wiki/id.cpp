#include "mavo_ai_core/wiki/id.hpp"

#include <random>

namespace mavo_ai_core::wiki::id {

std::string new_block_id() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 gen{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    std::uniform_int_distribution<int> pick(0, 61);
    std::string out = "b-";
    for (int i = 0; i < 8; ++i) out.push_back(kAlphabet[pick(gen)]);
    return out;
}

}  // namespace mavo_ai_core::wiki::id
