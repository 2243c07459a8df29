#include "src/support/api_key.hpp"

#include <cstdlib>

#include "mavo_ai_core/config/settings.hpp"
#include "mavo_base/text/utf8.hpp"

namespace mavo_agent_lib {

namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool api_key_names_variable(std::string_view setting) {
    setting = mavo_base::text::trim(setting);
    if (setting.empty() || !ascii_letter(setting.front())) return false;
    bool underscore = false;
    for (char c : setting) {
        if (c == '_') underscore = true;
        else if (!ascii_letter(c) && !ascii_digit(c)) return false;
    }
    return underscore;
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
    const char* value = std::getenv(out.shown.c_str());
    if (value && *value && mavo_base::text::is_valid_utf8(value)) {
        out.key = value;
        out.missing = false;
    }
    return out;
}

}  // namespace mavo_agent_lib
