#pragma once
// The Feishu commands: store the bridge's channel settings and start it, stop
// it, read its status and its stored settings (secret masked), send a text
// into a chat.

#include "src/commands/command.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavo_agent_lib::commands::feishu {

// How start_feishu's failure begins when the settings were not stored (and
// nothing was started); every other failure of it comes after the save.
inline constexpr std::string_view kFeishuNotSaved = "Failed to save settings: ";

// start_feishu { enabled, appId, appSecret, domain, allowedSenders? }: the
// mask as appSecret keeps the stored secret; without allowedSenders the
// stored list stays.
Task<std::expected<void, std::string>> start_feishu(CommandContext ctx, bool enabled, std::string app_id,
                                                    std::string app_secret, std::string domain,
                                                    std::optional<std::vector<std::string>> allowed_senders);
Task<std::expected<void, std::string>> stop_feishu(CommandContext ctx);
Task<std::expected<Value, std::string>> get_feishu_status(CommandContext ctx);
// The stored "feishu" channel with the secret masked (null when none), or null.
Task<std::expected<Value, std::string>> get_feishu_config(CommandContext ctx);
Task<std::expected<std::string, std::string>> send_feishu_message(CommandContext ctx, std::string chat_id,
                                                                  std::string text);

}  // namespace mavo_agent_lib::commands::feishu
