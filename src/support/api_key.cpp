/*
 * Turns a model's key setting into the key to send, the text to show and the list of variables
 * that could supply it. The setting is trimmed, judged to be a variable's name or a key, and then
 * looked up or taken as it is. The longer form of resolve_api_key starts from that answer and
 * consults the provider's variables only when it is still missing. missing_key_text then builds
 * its message from the variables gathered on the way.
 */
#include "src/support/api_key.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "mavo_ai_core/config/settings.hpp"
#include "mavo_ai_llm/providers/own_key.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_agent_lib {

namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The named variable's value, when it is set to a usable key.
std::optional<std::string> variable_value(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value && *value && mavo_base::text::is_valid_utf8(value)) return std::string(value);
    return std::nullopt;
}

}  // namespace

mavo_ai_llm::Api api_from_text(std::string_view api_type) {
    using mavo_ai_llm::Api;
    // Matching is exact in case and spacing, so "DeepSeek" falls through to OpenAiCompletions.
    if (api_type == "anthropic-messages") return Api::AnthropicMessages;
    if (api_type == "anthropic-compat-messages") return Api::AnthropicCompatMessages;
    if (api_type == "deepseek") return Api::DeepSeekChat;
    if (api_type == "qwen") return Api::Qwen3Chat;
    if (api_type == "minimax") return Api::MiniMaxChat;
    return Api::OpenAiCompletions;
}

bool api_key_names_variable(std::string_view setting) {
    setting = mavo_base::text::trim(setting);
    // The emptiness test must come first, as front() on an empty view is undefined.
    if (setting.empty() || !ascii_letter(setting.front())) return false;
    bool underscore = false;
    for (char c : setting) {
        if (c == '_') underscore = true;
        else if (!ascii_letter(c) && !ascii_digit(c)) return false;
    }
    // "relay_api_key" is a name, while "abc123" (no underscore) and "ab-c_d" (a hyphen) are keys.
    return underscore;
}

ApiKeySetting resolve_api_key(std::string_view setting) {
    setting = mavo_base::text::trim(setting);
    ApiKeySetting out;
    if (setting.empty()) return out;
    if (!api_key_names_variable(setting)) {
        // The key itself goes only into key; shown gets the mask, and variables stays empty.
        out.key = std::string(setting);
        out.shown = std::string(mavo_ai_core::config::kSecretMask);
        out.missing = false;
        return out;
    }
    out.shown = std::string(setting);
    out.variables.push_back(out.shown);
    if (auto value = variable_value(setting)) {
        out.key = std::move(*value);
        out.missing = false;
    }
    return out;
}

ApiKeySetting resolve_api_key(std::string_view setting, mavo_ai_llm::Api api, std::string_view base_url) {
    ApiKeySetting out = resolve_api_key(setting);
    // A key from the setting wins, so the provider's variables never override it.
    if (!out.missing) return out;
    mavo_ai_llm::Model model;
    model.api = api;
    model.base_url = std::string(base_url);
    // Keeps a provider's key from being sent to some other address; variables then lists only what
    // the setting named.
    if (!mavo_ai_llm::at_own_address(model)) return out;
    for (std::string_view name : mavo_ai_llm::own_key_variables(api))
        if (std::find(out.variables.begin(), out.variables.end(), name) == out.variables.end())
            out.variables.emplace_back(name);
    // The provider's own rule picks among its variables (an empty one is an
    // empty key, which is none).
    if (auto value = mavo_ai_llm::own_env_key(model); value && !value->empty()) {
        // shown keeps what the setting gave, so a blank setting stays blank even with a key found
        // here.
        out.key = std::move(*value);
        out.missing = false;
    }
    return out;
}

std::string missing_key_text(const ApiKeySetting& resolved) {
    // Reached with a blank setting when no provider variable was added.
    if (resolved.variables.empty()) return "API key not found in model config or options";
    std::string names;
    for (std::size_t i = 0; i < resolved.variables.size(); ++i) names += (i ? " or " : "") + resolved.variables[i];
    return "API key not found. Set " + names + " env var";
}

}  // namespace mavo_agent_lib
