// Registration of the language-model providers, each with its own HTTP
// client, under the API types they serve.
#pragma once

namespace mavo_ai_llm {

// Registers DeepSeekChat, Qwen3Chat, MiniMaxChat, AnthropicMessages,
// AnthropicCompatMessages and OpenAiCompletions, in that order, replacing
// earlier entries under those values.
void register_providers();

}  // namespace mavo_ai_llm
