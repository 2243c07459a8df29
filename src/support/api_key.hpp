#pragma once

// What a model's key setting gives: the one rule that tells a variable's name
// from a key, for the key sent, the setting shown and the missing-key mark
// alike. Every route that sends a model's key or shows its setting asks here.

#include <string>
#include <string_view>

namespace mavo_agent_lib {

// A setting shaped like an environment variable's name (ASCII letters, digits
// and underscores, starting with a letter and holding an underscore, as
// DEEPSEEK_API_KEY does) names a variable, set or not; anything else that is
// not blank is the key itself. White space around the setting is not part of
// it. The underscore tells names from keys of letters and digits alone. Such a
// setting holding a lower-case letter is a name only while that variable is
// set: keys of that shape exist, and a key must never be shown as a name.
bool api_key_names_variable(std::string_view setting);

struct ApiKeySetting {
    // The key to send: the named variable's value, or the key itself; empty
    // when there is none, and then nothing may be sent with it.
    std::string key;
    // The setting as the page may see it: a variable's name in clear (a name
    // is no secret, and tells the user what to set), a key only as the mask,
    // a blank setting as nothing.
    std::string shown;
    // No key: a blank setting, or a variable that is unset, empty or not
    // UTF-8.
    bool missing = true;
};

ApiKeySetting resolve_api_key(std::string_view setting);

}  // namespace mavo_agent_lib
