#pragma once

// Whether a model's key setting gives a key at all.

#include <cstdlib>
#include <string>
#include <string_view>

namespace mavo_agent_lib {

// A key setting is either the key itself or the name of an environment
// variable holding it. It gives no usable key when it is blank, or when it is
// a variable's name (capitals, digits, underscores) that is not set: the name
// itself would then go out as the key, and every request would be refused.
inline std::string_view api_key_setting_trimmed(std::string_view setting) {
    while (!setting.empty() && (setting.front() == ' ' || setting.front() == '\t')) setting.remove_prefix(1);
    while (!setting.empty() && (setting.back() == ' ' || setting.back() == '\t')) setting.remove_suffix(1);
    return setting;
}

// Whether a (non-blank) key setting has the shape of a variable's name:
// capitals, digits and underscores, not starting with a digit. Anything else
// is the key itself.
inline bool api_key_names_variable(std::string_view setting) {
    setting = api_key_setting_trimmed(setting);
    if (setting.empty() || (setting.front() >= '0' && setting.front() <= '9')) return false;
    for (char c : setting) {
        bool name_char = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!name_char) return false;
    }
    return true;
}

inline bool api_key_missing(std::string_view setting) {
    setting = api_key_setting_trimmed(setting);
    if (setting.empty()) return true;
    if (!api_key_names_variable(setting)) return false;
    const char* value = std::getenv(std::string(setting).c_str());
    return value == nullptr || *value == '\0';
}

}  // namespace mavo_agent_lib
