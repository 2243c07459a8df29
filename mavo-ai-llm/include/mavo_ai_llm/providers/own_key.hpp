// A provider's own service: the address it answers at and the environment
// variables its key may be kept in.
//
// Such a variable holds a key the user paired with that service alone. It is
// read only for a request going to the service's own address, never for a
// model pointed anywhere else (a reseller, a local server, a mistyped
// address), which gets only the key its own setting gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_llm {

inline constexpr std::string_view kDeepSeekBaseUrl = "https://api.deepseek.com";
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kQwenBaseUrl = "https://dashscope.aliyuncs.com/compatible-mode/v1";
inline constexpr std::string_view kMiniMaxBaseUrl = "https://api.minimax.chat/v1/text";
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";

// The address of the API type's own service; nothing for a type that has
// none (the general compatible types).
std::optional<std::string_view> own_base_url(Api api);

// The variables the API type's own provider reads its key from, in the order
// it reads them; none for the OpenAI-compatible provider, which reads none.
std::vector<std::string_view> own_key_variables(Api api);

// Whether a request for the model goes to its API type's own service: its
// base URL is exactly that service's address.
bool at_own_address(const Model& model);

// The key the provider's own variables give for a request for the model: the
// first variable that is set (to valid UTF-8; an empty value is an empty key),
// and nothing at all when the model's address is not its service's own.
std::optional<std::string> own_env_key(const Model& model);

}  // namespace mavo_ai_llm
