#pragma once
// The browser's records that the native side reads: an element of a page
// snapshot, the outcome of an action, the proxy, and the view's place in the
// window.
// Read and written by the shared JSON reader and writer, so they follow its
// rules: unknown keys skipped, a key given twice refused, the positional
// (array) form accepted, refusals naming the field and the problem.

#include "mavo_base/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace mavo_agent_lib::browser {

struct ElementInfo {
    std::string ref;
    std::string tag;
    std::optional<std::string> type;
    std::optional<std::string> role;
    std::optional<std::string> name;
    std::optional<std::string> value;
    std::optional<std::string> url;
    std::optional<std::string> text;
    std::optional<bool> disabled;

    static constexpr std::string_view json_name = "ElementInfo";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ElementInfo;
        return std::tuple{
            field("ref", &T::ref),
            field("tag", &T::tag),
            field("type", &T::type),
            field("role", &T::role).omit_when_none(),
            field("name", &T::name),
            field("value", &T::value).omit_when_none(),
            field("url", &T::url).omit_when_none(),
            field("text", &T::text),
            field("disabled", &T::disabled).omit_when_none(),
        };
    }
};

struct BrowserActionStatus {
    bool ok = false;
    std::string action;
    std::string message;
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::optional<std::string> ready_state;

    static constexpr std::string_view json_name = "BrowserActionStatus";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = BrowserActionStatus;
        return std::tuple{
            field("ok", &T::ok),
            field("action", &T::action),
            field("message", &T::message),
            field("url", &T::url),
            field("title", &T::title),
            field("readyState", &T::ready_state),
        };
    }
};

// The browser's proxy as the page edits it; the settings keep the same
// values with "proxy_type" for "type".
struct ProxyConfig {
    bool enabled = false;
    std::string type;
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;

    static constexpr std::string_view json_name = "ProxyConfig";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = ProxyConfig;
        return std::tuple{
            field("enabled", &T::enabled),
            field("type", &T::type),
            field("host", &T::host),
            field("port", &T::port),
            field("username", &T::username),
            field("password", &T::password),
        };
    }
};

// Logical pixels; a negative position is taken, a negative size is not.
struct BrowserBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    static constexpr std::string_view json_name = "BrowserBounds";
    static auto json_fields() {
        using namespace mavo_base::json;
        using T = BrowserBounds;
        return std::tuple{
            field("x", &T::x),
            field("y", &T::y),
            field("width", &T::width),
            field("height", &T::height),
        };
    }
};

}  // namespace mavo_agent_lib::browser
