/*
 * Keeps one process-wide reply sender behind a mutex; the getter returns a copy, so the sender is
 * called after the lock is released and a slow reply never blocks a replacement.
 */
#include "src/feishu/agent_link.hpp"

#include <mutex>

namespace mavo_agent_lib::feishu {

namespace {

std::mutex& feishu_sender_mutex() {
    // Allocated once and never freed, so it outlives the destruction of other statics at exit; the
    // sender below is kept the same way.
    static auto* m = new std::mutex();
    return *m;
}
FeishuReplySender& feishu_sender() {
    static auto* s = new FeishuReplySender();
    return *s;
}

}  // namespace

void set_feishu_reply_sender(FeishuReplySender sender) {
    std::lock_guard lk(feishu_sender_mutex());
    feishu_sender() = std::move(sender);
}

FeishuReplySender feishu_reply_sender() {
    std::lock_guard lk(feishu_sender_mutex());
    return feishu_sender();
}

}  // namespace mavo_agent_lib::feishu
