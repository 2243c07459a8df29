#pragma once
// The bridge's two links with the chat driver, which sits above it: the
// driver takes the messages the bridge receives, and sends its answers back
// through the sender the bridge installs.

#include "src/platform/ipc.hpp"
#include "src/support/runtime.hpp"

#include <expected>
#include <functional>
#include <string>

namespace mavo_agent_lib::feishu {

// Hands a received text to the chat driver, with the chat as its reply
// target: started at once, or queued behind the running message. Defined by
// the chat driver (commands/agent.cpp).
runtime::Task<std::expected<void, std::string>> hand_to_chat_driver(platform::AppHandle app, std::string text,
                                                                    std::string chat_id);

// Sends an assistant answer back to a Feishu chat. The bridge installs it;
// without one, replies fail with "Feishu client not initialized".
using FeishuReplySender =
    std::function<runtime::Task<std::expected<std::string, std::string>>(std::string chat_id, std::string text)>;
void set_feishu_reply_sender(FeishuReplySender sender);
// The sender installed, empty when none is.
FeishuReplySender feishu_reply_sender();

}  // namespace mavo_agent_lib::feishu
