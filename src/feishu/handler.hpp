#pragma once
// The Feishu bridge: inbound frames turned into work for the agent, the long
// connection (one task per start, with a cancel token of its own), and the
// bridge's start, stop and status.
//
// Only allowed senders drive the agent: the "feishu" channel of the settings
// lists their open ids; anybody else is acknowledged and ignored (told once
// per connection, in a one-to-one chat, which open id to add).

#include "src/feishu/client.hpp"
#include "src/feishu/frame.hpp"
#include "src/platform/ipc.hpp"

#include "mavo_base/runtime/cancel.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace mavo_agent_lib::feishu {

inline constexpr std::string_view kQueueFullReply = "消息队列已满，请稍后再试";
inline constexpr std::string_view kQueuedReply = "正在处理中，请稍后...";
// Events remembered to drop a redelivery.
inline constexpr std::size_t kRememberedEvents = 1000;

// The text of a message's content: its "text", or the texts of its "content"
// array joined, else the raw content.
std::string parse_text_content(std::string_view content);

// The reply that tells a sender which open id the owner must allow.
std::string not_allowed_reply(std::string_view open_id);

// What one connection remembers between its frames.
struct ConnectionContext {
    // Senders already told that they are not allowed.
    std::set<std::string> told_senders;
};

// An acknowledgement to send, nothing to send, or an error text (the bytes
// are not a frame).
using HandleResult = std::expected<std::optional<Frame>, std::string>;

Task<HandleResult> handle_frame(platform::AppHandle app, std::string data, ConnectionContext& connection);

// Hands the text to the chat driver with the chat as its reply target.
Task<void> forward_to_agent(platform::AppHandle app, std::string text, std::string chat_id);

// Forgets the remembered event ids (tests).
void forget_events_for_testing();

// --- the bridge ------------------------------------------------------------------

// True while a bridge is running or starting.
std::atomic<bool>& feishu_running();

Task<std::expected<void, std::string>> start_feishu_websocket(platform::AppHandle app, FeishuConfig config);
Task<void> stop_feishu_websocket();
Task<FeishuStatus> feishu_status();

// The time limits of the clients the next starts make (tests shorten them).
void set_client_limits_for_testing(FeishuClientLimits limits);

// The long connection of one bridge start; ends when the server closes, a
// read fails or `cancel` fires (then at once: the socket is closed and
// nothing more is handled).
Task<void> connection_task(platform::AppHandle app, std::string url, std::uint64_t generation,
                           mavo_base::runtime::CancelToken cancel);

}  // namespace mavo_agent_lib::feishu
