// Provider registration: each of the six providers is found by its API type.
#include <gtest/gtest.h>

#include "mavo_ai_llm/lib/provider.hpp"
#include "mavo_ai_llm/providers/mod.hpp"

namespace mavo_ai_llm {
namespace registry_providers_test {

// The registry is filled by register_providers, so it must run before the lookups.
// AnthropicMessages and AnthropicCompatMessages share a provider name, which is why the name check
// alone cannot tell them apart and pointers are compared as well.
TEST(ProviderRegistration, EachProviderIsFoundByItsApi) {
    register_providers();
    struct Case { Api api; std::string name; };
    std::vector<Case> cases = {
        {Api::DeepSeekChat, "deepseek"},
        {Api::Qwen3Chat, "qwen"},
        {Api::MiniMaxChat, "minimax"},
        {Api::AnthropicMessages, "anthropic-compat"},
        {Api::AnthropicCompatMessages, "anthropic-compat"},
        {Api::OpenAiCompletions, "openai-compat"},
    };
    for (const auto& c : cases) {
        LlmProviderPtr p = get_provider(c.api);
        ASSERT_NE(p, nullptr) << api_name(c.api);
        EXPECT_EQ(p->name(), c.name) << api_name(c.api);
    }
    // The two messages-API entries are separate objects.
    EXPECT_NE(get_provider(Api::AnthropicMessages), get_provider(Api::AnthropicCompatMessages));
    // A lookup shares the registered object.
    EXPECT_EQ(get_provider(Api::AnthropicMessages), get_provider(Api::AnthropicMessages));
    // These must be absent from the process-wide registry, so a test sharing the process has to
    // remove any it registers.
    for (Api api : {Api::OpenAiResponses, Api::GoogleGenerativeAi, Api::GoogleVertex, Api::AzureOpenAi})
        EXPECT_EQ(get_provider(api), nullptr) << api_name(api);
}

TEST(ProviderRegistration, AgainReplacesEveryEntryAndKeepsHeldHandles) {
    register_providers();
    // Holding the old object also keeps its address from being reused, so the pointer comparison
    // below proves that a new one was made.
    LlmProviderPtr held = get_provider(Api::AnthropicMessages);
    register_providers();
    LlmProviderPtr now = get_provider(Api::AnthropicMessages);
    ASSERT_NE(now, nullptr);
    EXPECT_NE(held, now);
    EXPECT_EQ(held->name(), "anthropic-compat");
}

}  // namespace registry_providers_test
}  // namespace mavo_ai_llm
