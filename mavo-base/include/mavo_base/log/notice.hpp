#pragma once
// Notices: what the user must hear of about their own files and settings even
// while the log passes errors only: a session file left out of the list, a
// damaged or unfinished line kept aside, a refused skill. Each text is told
// once per process (a list read again says nothing new). It goes to the log
// at WARN under the target "notice::<target>" (so a filter that passes errors
// only can still pass "notice=warn"), and is kept, numbered, for the page.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mavo_base::log {

struct Notice {
    std::uint64_t seq = 0;  // from 1, in the order told
    std::chrono::system_clock::time_point time;
    std::string target;  // the module that told it
    std::string text;
};

// The prefix of every notice's log target.
inline constexpr std::string_view kNoticeTarget = "notice";
// The last notices kept for a page that asks after they were told.
inline constexpr std::size_t kNoticesKept = 500;

// Tells a notice; false (and nothing done) when this text was told before.
bool notice(std::string_view target, std::string_view text);
// The kept notices numbered above `after`, oldest first.
std::vector<Notice> notices_after(std::uint64_t after);
// Called with each new notice on the thread that told it, outside the
// notices' lock; must not block. One listener: a new one replaces the old,
// an empty one removes it.
void on_notice(std::function<void(const Notice&)> listener);

namespace detail {
// Forgets which texts were told (a test tells the same texts again).
void forget_notices_for_tests();
}  // namespace detail

}  // namespace mavo_base::log

// A notice with a formatted text (notices are rare: always formatted).
#define MAVO_NOTICE(target, ...) ::mavo_base::log::notice((target), ::fmt::format(__VA_ARGS__))
