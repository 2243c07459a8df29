#pragma once

// What a model's key setting gives: the one rule that tells a variable's name
// from a key, for the key sent, the key shown (masked) and the missing-key
// mark alike.

#include <cstdlib>
#include <string>
#include <string_view>

#include "mavo_base/text/utf8.hpp"

namespace mavo_agent_lib {

// A key setting is either the name of an environment variable holding the
// key or the key itself; white space around it is not part of it.
inline std::string_view api_key_setting_trimmed(std::string_view setting) {
    while (!setting.empty() && (setting.front() == ' ' || setting.front() == '\t')) setting.remove_prefix(1);
    while (!setting.empty() && (setting.back() == ' ' || setting.back() == '\t')) setting.remove_suffix(1);
    return setting;
}

// Whether the setting names a variable: only when a variable of that name is
// set. Anything else that is not blank is the key itself, whatever its shape:
// a key of capitals and digits looks like a name and must still be masked and
// sent as the key.
inline bool api_key_names_variable(std::string_view setting) {
    setting = api_key_setting_trimmed(setting);
    return !setting.empty() && std::getenv(std::string(setting).c_str()) != nullptr;
}

// The key the setting gives: the variable's value when it names one (empty
// when that value is empty or not UTF-8), else the trimmed setting.
inline std::string api_key_of_setting(std::string_view setting) {
    setting = api_key_setting_trimmed(setting);
    if (setting.empty()) return {};
    if (!api_key_names_variable(setting)) return std::string(setting);
    std::string value = std::getenv(std::string(setting).c_str());
    return mavo_base::text::is_valid_utf8(value) ? value : std::string();
}

inline bool api_key_missing(std::string_view setting) { return api_key_of_setting(setting).empty(); }

}  // namespace mavo_agent_lib
