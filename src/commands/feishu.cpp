#include "src/commands/feishu.hpp"

#include "src/state/app_state.hpp"
#include "src/feishu/handler.hpp"

#include "mavo_base/log/log.hpp"
#include "mavo_base/text/utf8.hpp"

#include <algorithm>

namespace mavo_agent_lib::commands::feishu {

namespace bridge = mavo_agent_lib::feishu;
using mavo_ai_core::config::ChannelSettings;
using mavo_ai_core::config::Settings;
using mavo_ai_core::config::kSecretMask;

namespace {

constexpr std::string_view kCommandsFeishuLog = "mavo_agent_lib::commands";

Value opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// Open ids trimmed, blanks and repeats dropped, order kept.
std::vector<std::string> clean_senders(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) {
        std::string t(mavo_base::text::trim(id));
        if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace

Task<std::expected<void, std::string>> start_feishu(CommandContext ctx, bool enabled, std::string app_id,
                                                    std::string app_secret, std::string domain,
                                                    std::optional<std::vector<std::string>> allowed_senders) {
    // The settings lock is held for the save only: the start talks to the
    // platform (three calls, each up to its time limit), and chat runs and
    // the settings page must not wait for that.
    //
    // A failure that begins with kFeishuNotSaved means the settings were not
    // stored and nothing was started; any other came after they were saved.
    {
        auto settings = co_await app_state().settings->lock();
        // Nothing to store the entry in: a connection started now would be
        // one the settings never heard of, gone at the next start.
        if (!settings->has_value()) co_return std::unexpected(std::string(kFeishuNotSaved) + "Settings not loaded");
        {
            // Made to what the file holds now: another window's settings stay.
            std::string secret = app_secret;
            Settings::Change change = [&](Settings& s) {
                auto& channels = s.channels;
                auto found =
                    std::find_if(channels.begin(), channels.end(), [](const auto& c) { return c.name == "feishu"; });
                // The page sends the mask back for a secret it was never shown.
                secret = app_secret;
                if (app_secret == kSecretMask && found != channels.end() && found->app_secret)
                    secret = *found->app_secret;
                ChannelSettings entry;
                entry.name = "feishu";
                entry.enabled = enabled;
                entry.connection_mode = "websocket";
                entry.app_id = app_id;
                entry.app_secret = secret;
                entry.domain = domain;
                if (found != channels.end()) {
                    entry.encrypt_key = found->encrypt_key;
                    entry.verification_token = found->verification_token;
                    entry.webhook_path = found->webhook_path;
                    entry.allowed_senders = found->allowed_senders;
                }
                if (allowed_senders) entry.allowed_senders = clean_senders(*allowed_senders);
                if (found != channels.end()) *found = std::move(entry);
                else channels.push_back(std::move(entry));
            };
            auto saved = co_await (**settings).update(std::move(change));
            if (!saved) {
                MAVO_LOG_ERROR(kCommandsFeishuLog, "Failed to save Feishu settings: {}", saved.error().to_string());
                co_return std::unexpected(std::string(kFeishuNotSaved) + saved.error().to_string());
            }
            app_secret = std::move(secret);
            MAVO_LOG_INFO(kCommandsFeishuLog, "Feishu settings saved to settings.json");
        }
    }
    if (app_secret == kSecretMask) {
        // A mask with no stored secret behind it is no secret at all.
        app_secret.clear();
    }
    // Named before the await (g++ 12 and brace-built temporaries).
    bridge::FeishuConfig config{std::move(app_id), std::move(app_secret), std::move(domain), enabled};
    co_return co_await bridge::start_feishu_websocket(ctx.app, std::move(config));
}

Task<std::expected<void, std::string>> stop_feishu(CommandContext) {
    co_await bridge::stop_feishu_websocket();
    co_return std::expected<void, std::string>{};
}

Task<std::expected<Value, std::string>> get_feishu_status(CommandContext) {
    auto status = co_await bridge::feishu_status();
    co_return status.to_value();
}

Task<std::expected<Value, std::string>> get_feishu_config(CommandContext) {
    auto settings = co_await app_state().settings->lock();
    if (!settings->has_value()) co_return Value(nullptr);
    for (const auto& c : (**settings).channels) {
        if (c.name != "feishu") continue;
        Value v = Value::object();
        v["name"] = c.name;
        v["enabled"] = c.enabled;
        v["connection_mode"] = c.connection_mode;
        v["app_id"] = opt(c.app_id);
        // Stored secrets reach the page only as the mask (null when none is
        // stored); a start keeps the stored key and token.
        auto masked = [](const std::optional<std::string>& s) {
            return s ? Value(std::string(kSecretMask)) : Value(nullptr);
        };
        v["app_secret"] = masked(c.app_secret);
        v["encrypt_key"] = masked(c.encrypt_key);
        v["verification_token"] = masked(c.verification_token);
        v["webhook_path"] = opt(c.webhook_path);
        v["domain"] = c.domain;
        v["allowed_senders"] = c.allowed_senders ? Value(*c.allowed_senders) : Value::array();
        co_return v;
    }
    co_return Value(nullptr);
}

Task<std::expected<std::string, std::string>> send_feishu_message(CommandContext, std::string chat_id,
                                                                  std::string text) {
    co_return co_await bridge::send_reply(std::move(chat_id), std::move(text));
}

}  // namespace mavo_agent_lib::commands::feishu
