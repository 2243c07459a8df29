#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace mavo_agent_lib::platform {

// How often something that keeps failing may be started again: at most
// `limit` restarts within any `window`. Restarting a page whose process dies
// right after each load would otherwise spin for ever.
class RestartBudget {
public:
    using Clock = std::chrono::steady_clock;

    RestartBudget(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

    // True (and the restart counted) when one more restart at `now` stays
    // within the budget.
    bool allow(Clock::time_point now) {
        while (!recent_.empty() && now - recent_.front() >= window_) recent_.pop_front();
        if (recent_.size() >= limit_) return false;
        recent_.push_back(now);
        return true;
    }

private:
    std::size_t limit_;
    Clock::duration window_;
    std::deque<Clock::time_point> recent_;
};

}  // namespace mavo_agent_lib::platform
