#pragma once
#include <chrono>
#include <thread>

namespace runtime_test {

// Waits (from a plain thread) until pred holds, up to a few seconds.
template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

}  // namespace runtime_test
