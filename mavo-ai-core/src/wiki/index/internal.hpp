#pragma once

// Shared inside the index: the map from block-reference fragments to their
// reference rows, which lets a page change re-resolve only the references
// it can affect.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "mavo_ai_core/wiki/index/db.hpp"

namespace mavo_ai_core::wiki::index {

// Reference rows of kind block_ref and embed, by the fragment of their
// target (the text after the first "#", or the whole target). Valid for the
// refs table as of `seq` (the table's AUTOINCREMENT counter): a row added by
// anyone else moves the counter and the map is read again. Rows deleted by
// others only leave ids behind that match nothing.
struct FragmentCache {
    std::mutex mu;
    // Callers waiting for `mu`: a long rebuild gives way while any do.
    std::atomic<int> waiting{0};
    bool valid = false;
    std::int64_t seq = -1;
    std::unordered_map<std::string, std::vector<std::int64_t>> rows;
};

// Holds the cache's lock, counted among its waiters while it waits.
class FragmentLock {
public:
    explicit FragmentLock(FragmentCache& fc) : fc_(fc) {
        fc_.waiting.fetch_add(1);
        lk_ = std::unique_lock(fc_.mu);
        fc_.waiting.fetch_sub(1);
    }
    void unlock() { lk_.unlock(); }
    void lock() {
        fc_.waiting.fetch_add(1);
        lk_.lock();
        fc_.waiting.fetch_sub(1);
    }

private:
    FragmentCache& fc_;
    std::unique_lock<std::mutex> lk_;
};

std::string_view fragment_of(std::string_view target);

}  // namespace mavo_ai_core::wiki::index
