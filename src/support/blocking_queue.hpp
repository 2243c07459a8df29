#pragma once
// A queue between plain threads: pushing never waits, popping waits up to a
// limit. Closing keeps the queued items for the taker; pushes then fail.
// For the terminal's own threads (pty reader, shell session loop), which live
// outside the asynchronous runtime and must block with a time limit.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace mavo_agent_lib {

template <class T>
class BlockingQueue {
public:
    enum class Pop { item, timeout, closed };

    // False when the queue is closed; the item is then dropped.
    bool push(T item) {
        {
            std::lock_guard lk(mu_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        cv_.notify_one();
        return true;
    }

    // Waits at most `limit` for an item. Items queued before close() are
    // still handed out; only then does it answer closed.
    Pop pop_for(std::chrono::steady_clock::duration limit, std::optional<T>& out) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, limit, [&] { return !items_.empty() || closed_; });
        if (!items_.empty()) {
            out.emplace(std::move(items_.front()));
            items_.pop_front();
            return Pop::item;
        }
        return closed_ ? Pop::closed : Pop::timeout;
    }

    void close() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    bool empty() const {
        std::lock_guard lk(mu_);
        return items_.empty();
    }

    bool closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace mavo_agent_lib
