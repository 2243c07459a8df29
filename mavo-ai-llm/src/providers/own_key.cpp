/*
 * Finds an API key in the environment, but only for a model that points at its provider's own base
 * address, so that such a key is not sent to another host. own_env_key checks the address first,
 * then tries the variables in order.
 */
#include "mavo_ai_llm/providers/own_key.hpp"

#include "mavo_ai_llm/providers/openai_compat.hpp"

namespace mavo_ai_llm {

std::optional<std::string_view> own_base_url(Api api) {
    switch (api) {
        case Api::DeepSeekChat: return kDeepSeekBaseUrl;
        case Api::AnthropicMessages: return kAnthropicBaseUrl;
        case Api::Qwen3Chat: return kQwenBaseUrl;
        case Api::MiniMaxChat: return kMiniMaxBaseUrl;
        case Api::OpenAiCompletions: return kOpenAiBaseUrl;
        default: return std::nullopt;
    }
}

std::vector<std::string_view> own_key_variables(Api api) {
    switch (api) {
        case Api::DeepSeekChat: return {"DEEPSEEK_API_KEY"};
        case Api::AnthropicMessages: return {"ANTHROPIC_API_KEY"};
        case Api::Qwen3Chat: return {"QWEN_API_KEY", "DASHSCOPE_API_KEY"};
        case Api::MiniMaxChat: return {"MINIMAX_API_KEY"};
        // OpenAiCompletions has an own address above but ends up here, so own_env_key finds no key
        // for it.
        default: return {};
    }
}

bool at_own_address(const Model& model) {
    auto own = own_base_url(model.api);
    // An exact text comparison: even an added trailing slash makes the address foreign.
    return own && model.base_url == *own;
}

std::optional<std::string> own_env_key(const Model& model) {
    if (!at_own_address(model)) return std::nullopt;
    for (std::string_view name : own_key_variables(model.api))
        if (auto value = openai_compat::env_text(std::string(name).c_str())) return value;
    return std::nullopt;
}

}  // namespace mavo_ai_llm
