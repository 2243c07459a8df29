/*
 * Tells each distinct text once for as long as it is remembered. A new text gets a sequence number
 * and a place in a bounded history that callers can poll, then goes to the log as a warning and
 * last to the single listener. The history and the listener have separate locks, and neither is
 * held while the log or listener runs.
 */
#include "mavo_base/log/notice.hpp"

#include "mavo_base/log/log.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace mavo_base::log {

namespace {

// Past this many texts the oldest may be told again: a folder of a hundred
// thousand damaged files costs a bounded memory.
constexpr std::size_t kTextsRemembered = 20000;

using Listener = std::function<void(const Notice&)>;

struct NoticeBoard {
    std::mutex mu;
    // The set answers lookups and the queue gives the age order for eviction; both must hold the
    // same texts.
    std::unordered_set<std::string> told;
    std::deque<std::string> told_order;
    std::deque<Notice> kept;
    std::uint64_t last_seq = 0;
    std::mutex listener_mu;
    std::shared_ptr<const Listener> listener;
};

NoticeBoard& board() {
    static auto* b = new NoticeBoard();
    return *b;
}

}  // namespace

bool notice(std::string_view target, std::string_view text) {
    NoticeBoard& b = board();
    Notice n;
    {
        std::lock_guard lk(b.mu);
        std::string key(text);
        // The text alone is the key, so the same text under another target is also dropped.
        if (b.told.contains(key)) return false;
        if (b.told_order.size() >= kTextsRemembered) {
            b.told.erase(b.told_order.front());
            b.told_order.pop_front();
        }
        b.told.insert(key);
        b.told_order.push_back(std::move(key));
        n = Notice{++b.last_seq, std::chrono::system_clock::now(), std::string(target), std::string(text)};
        b.kept.push_back(n);
        if (b.kept.size() > kNoticesKept) b.kept.pop_front();
    }
    std::string log_target = fmt::format("{}::{}", kNoticeTarget, target);
    write(Level::warn, log_target, text);
    std::shared_ptr<const Listener> listener;
    {
        std::lock_guard lk(b.listener_mu);
        // The copied pointer keeps the listener alive if on_notice replaces it during the call.
        listener = b.listener;
    }
    if (listener && *listener) (*listener)(n);
    return true;
}

// Numbering starts at 1, so passing 0 returns everything still kept.
std::vector<Notice> notices_after(std::uint64_t after) {
    NoticeBoard& b = board();
    std::lock_guard lk(b.mu);
    std::vector<Notice> out;
    for (const auto& n : b.kept)
        if (n.seq > after) out.push_back(n);
    return out;
}

void on_notice(Listener listener) {
    NoticeBoard& b = board();
    std::shared_ptr<const Listener> held;
    if (listener) held = std::make_shared<const Listener>(std::move(listener));
    std::lock_guard lk(b.listener_mu);
    b.listener = std::move(held);
}

namespace detail {
// The history and numbering stay, so sequence numbers keep rising.
void forget_notices_for_tests() {
    NoticeBoard& b = board();
    std::lock_guard lk(b.mu);
    b.told.clear();
    b.told_order.clear();
}
}  // namespace detail

}  // namespace mavo_base::log
