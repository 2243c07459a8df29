#pragma once

// What a model's key setting gives: the one rule that tells a variable's name
// from a key, and the one function that decides the key sent, the setting
// shown and the missing-key mark alike, so that the model list never says
// other than what a send does. Every route that sends a model's key or shows
// its setting asks here.

#include <string>
#include <string_view>
#include <vector>

#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_agent_lib {

// The API type a model's "api_type" text names (chat completions for any
// other text).
mavo_ai_llm::Api api_from_text(std::string_view api_type);

// A setting of ASCII letters, digits and underscores, starting with a letter
// and holding an underscore (as DEEPSEEK_API_KEY or relay_api_key do), in any
// case, names a variable, set or not; anything else that is not blank is the
// key itself. White space around the setting is not part of it. The
// underscore tells names from keys of letters and digits alone.
bool api_key_names_variable(std::string_view setting);

struct ApiKeySetting {
    // The key to send: the named variable's value, or the key itself, or (for
    // a model at its provider's own address only) the provider's own
    // variable's; empty when there is none, and then nothing may be sent.
    std::string key;
    // The setting as the page may see it: a variable's name in clear (a name
    // is no secret, and tells the user what to set), a key only as the mask,
    // a blank setting as nothing.
    std::string shown;
    // No key: a blank setting, or a variable that is unset, empty or not
    // UTF-8 (and no provider variable that may stand in for it).
    bool missing = true;
    // The variables that would give the key, for the user to set: the one
    // the setting names, then the provider's own where they count.
    std::vector<std::string> variables;
};

// The setting alone, with no provider's variable to fall back on.
ApiKeySetting resolve_api_key(std::string_view setting);

// A model's key: its setting's, else, only for a model whose address is its
// API type's own service, that provider's own variables' (QWEN_API_KEY, then
// DASHSCOPE_API_KEY, ...). A model at any other address gets only what its
// setting gives.
ApiKeySetting resolve_api_key(std::string_view setting, mavo_ai_llm::Api api, std::string_view base_url);

// Why a model without a key is not sent anything, naming what to set.
std::string missing_key_text(const ApiKeySetting& resolved);

}  // namespace mavo_agent_lib
