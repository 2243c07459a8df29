#pragma once

// The user's settings: the `Settings` record, its groups and enumerations, and
// the file "settings.json" in the agent folder.
//
// The file form lists all 21 keys in declaration order, pretty-printed with a
// two-space indent and no line break after the closing brace. Keys the record
// does not know (such as "current_identity") are kept by `Settings::save`, so
// a change of theme or model never switches the user to another identity.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "mavo_ai_core/error.hpp"

namespace mavo_ai_core::config {

// The reasoning effort asked of a model.
enum class ThinkingLevel { Minimal, Low, Medium, High, Xhigh };

// What the Escape key does.
enum class EscBehavior { AbortAndProcessQueue, ImmediateStop };
// How waiting user messages are handed to the agent.
enum class SteeringMode { OneAtATime, All };
enum class FollowUpMode { OneAtATime, All };

std::string_view to_string(ThinkingLevel v);
std::string_view to_string(EscBehavior v);
std::string_view to_string(SteeringMode v);
std::string_view to_string(FollowUpMode v);

struct Keybindings {
    std::optional<std::string> quit;
    std::optional<std::string> submit;
    std::optional<std::string> new_line;
    std::optional<std::string> history_prev;
    std::optional<std::string> history_next;
    std::optional<std::string> autocomplete;
    std::optional<std::string> command_palette;
    std::optional<std::string> tree_selector;
    std::optional<std::string> skill_selector;
    friend bool operator==(const Keybindings&, const Keybindings&) = default;
};

struct CompactionSettings {
    bool enabled = true;
    float threshold = 0.8f;  // fraction of the context window
    std::uint64_t keep_recent_tokens = 20000;
    friend bool operator==(const CompactionSettings&, const CompactionSettings&) = default;
};

struct RetrySettings {
    bool enabled = true;
    std::uint32_t max_retries = 3;
    std::uint64_t base_delay_ms = 1000;
    std::uint64_t max_delay_ms = 60000;
    friend bool operator==(const RetrySettings&, const RetrySettings&) = default;
};

struct ImageSettings {
    // A present "images" object without "auto_resize" reads as true; the whole
    // group's default (no "images" key) has false.
    bool auto_resize = true;
    std::optional<std::uint32_t> max_width;
    std::optional<std::uint32_t> max_height;
    static ImageSettings group_default() { return {.auto_resize = false}; }
    friend bool operator==(const ImageSettings&, const ImageSettings&) = default;
};

struct ProxySettings {
    bool enabled = false;
    std::string proxy_type;  // "http", "https" or "socks5"; any text is kept
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;  // secret: never logged
    friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

// What the page is shown (and may send back) in place of a stored channel
// secret; the secret itself never leaves the native side.
inline constexpr std::string_view kSecretMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

struct ChannelSettings {
    std::string name;  // "feishu" for the Feishu bridge's entry
    bool enabled = false;
    std::string connection_mode;
    std::optional<std::string> app_id;
    std::optional<std::string> app_secret;  // secret: never logged
    std::optional<std::string> encrypt_key;
    std::optional<std::string> verification_token;
    std::optional<std::string> webhook_path;
    std::string domain;
    // The open ids of the people whose messages drive the agent; none or an
    // empty list admits nobody.
    std::optional<std::vector<std::string>> allowed_senders;
    friend bool operator==(const ChannelSettings&, const ChannelSettings&) = default;
};

struct Settings {
    std::optional<std::string> active_provider;
    std::optional<std::string> active_model;
    std::optional<std::string> active_api_type;
    std::uint32_t default_context_tokens = 128000;
    ThinkingLevel default_thinking_level = ThinkingLevel::Medium;
    Keybindings keybindings;
    CompactionSettings compaction;
    RetrySettings retry;
    ImageSettings images = ImageSettings::group_default();
    std::vector<std::string> skills;
    std::optional<std::string> shell_command_prefix;
    SteeringMode steering_mode = SteeringMode::OneAtATime;
    FollowUpMode follow_up_mode = FollowUpMode::OneAtATime;
    // Held as read; nested objects keep their keys in byte order.
    std::map<std::string, nlohmann::json> extensions;
    bool enable_skill_commands = true;
    bool block_images = false;
    EscBehavior esc_behavior = EscBehavior::ImmediateStop;
    ProxySettings proxy;
    std::vector<ChannelSettings> channels;
    std::string language = "en";
    std::string theme = "light";

    // The built-in defaults (what a new file is written with).
    static Settings defaults() { return {}; }

    // Reads the file form. A missing `default_thinking_level` reads as
    // Minimal; other missing keys take the built-in defaults.
    static std::expected<Settings, JsonError> deserialize(std::string_view text);
    // The file form: all 21 keys in declaration order, two-space indent, no
    // line break at the end.
    std::string serialize() const;
    // The same keys and values as a JSON value, keys in byte order (for the
    // page's `get_settings`).
    nlohmann::json to_value() const;

    // Blocking forms of load and save, for callers already on a blocking
    // thread. `load_blocking` creates the file with the defaults when missing.
    static CoreResult<Settings> load_blocking();
    CoreResult<void> save_blocking() const;

    // The same on the runtime's blocking pool.
    static boost::asio::awaitable<CoreResult<Settings>> load();
    boost::asio::awaitable<CoreResult<void>> save() const;

    // Changes the file by `change` alone: the file is read again, `change`
    // made to what it holds and the result written, under the lock of its
    // folder, so what another window on the same home saved meanwhile stays.
    // A missing file or one that does not read (it is kept aside first)
    // starts from `start`. The settings written are returned.
    using Change = std::function<void(Settings&)>;
    static CoreResult<Settings> change_file_blocking(const Change& change, const Settings& start);
    static boost::asio::awaitable<CoreResult<Settings>> change_file(Change change, Settings start);
    // `change` made to this copy and to the file as above; this copy then
    // holds what was written (another window's changes included).
    boost::asio::awaitable<CoreResult<void>> update(Change change);

    friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace mavo_ai_core::config
