#include "src/support/api_key.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "mavo_ai_core/config/settings.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_agent_lib {

namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

bool shaped_like_a_name(std::string_view setting) {
    if (setting.empty() || !ascii_letter(setting.front())) return false;
    bool underscore = false;
    for (char c : setting) {
        if (c == '_') underscore = true;
        else if (!ascii_letter(c) && !ascii_digit(c)) return false;
    }
    return underscore;
}

// The named variable's value, when it is set to a usable key.
std::optional<std::string> variable_value(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value && *value && mavo_base::text::is_valid_utf8(value)) return std::string(value);
    return std::nullopt;
}

}  // namespace

bool api_key_names_variable(std::string_view setting) {
    setting = mavo_base::text::trim(setting);
    if (!shaped_like_a_name(setting)) return false;
    // Keys of letters, digits and underscores exist, some with lower-case
    // letters: such a setting names a variable only while that variable is
    // there, so that a key is never shown in clear as if it were a name. A
    // name in capitals is a name whether set or not.
    if (std::none_of(setting.begin(), setting.end(), ascii_lower)) return true;
    return variable_value(setting).has_value();
}

ApiKeySetting resolve_api_key(std::string_view setting) {
    setting = mavo_base::text::trim(setting);
    ApiKeySetting out;
    if (setting.empty()) return out;
    if (!api_key_names_variable(setting)) {
        out.key = std::string(setting);
        out.shown = std::string(mavo_ai_core::config::kSecretMask);
        out.missing = false;
        return out;
    }
    out.shown = std::string(setting);
    if (auto value = variable_value(setting)) {
        out.key = std::move(*value);
        out.missing = false;
    }
    return out;
}

}  // namespace mavo_agent_lib
