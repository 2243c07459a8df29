/*
 * Connects the Api values to the provider objects that serve them, giving each provider registered
 * directly here its own HTTP client, while the Anthropic providers register themselves through
 * their own function.
 */
#include "mavo_ai_llm/providers/mod.hpp"

#include "mavo_ai_llm/providers/anthropic.hpp"
#include "mavo_ai_llm/providers/deepseek.hpp"
#include "mavo_ai_llm/providers/minimax.hpp"
#include "mavo_ai_llm/providers/openai.hpp"
#include "mavo_ai_llm/providers/openai_compat.hpp"
#include "mavo_ai_llm/providers/qwen.hpp"

namespace mavo_ai_llm {

void register_providers() {
    // A separate create_http_client call per provider means no client object is shared between
    // them.
    register_provider(Api::DeepSeekChat, std::make_shared<DeepSeekProvider>(openai_compat::create_http_client()));
    register_provider(Api::Qwen3Chat, std::make_shared<QwenProvider>(openai_compat::create_http_client()));
    register_provider(Api::MiniMaxChat, std::make_shared<MiniMaxProvider>(openai_compat::create_http_client()));
    register_anthropic_providers();
    register_provider(Api::OpenAiCompletions,
                      std::make_shared<OpenAiCompatProvider>(openai_compat::create_http_client()));
}

}  // namespace mavo_ai_llm
