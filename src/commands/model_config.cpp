// The model description of a registry entry, as the agent and the session
// take it.

#include "src/commands/mod.hpp"

namespace mavo_agent_lib::commands {

mavo_ai_llm::Model model_from_config(const mavo_ai_core::config::ModelConfig& entry, const std::string& provider,
                                     const std::string& api_key) {
    mavo_ai_llm::Model m;
    m.id = entry.id;
    m.name = entry.name;
    m.provider = provider;
    m.base_url = entry.base_url;
    m.api = api_from_text(entry.api_type);
    m.reasoning = entry.reasoning;
    m.vision = entry.vision;
    m.input = entry.input;
    // Prices stay per million tokens: the providers divide token counts by a
    // million before multiplying, so dividing here too would make every
    // reported cost a million times too small.
    m.cost.input = static_cast<double>(entry.cost.input);
    m.cost.output = static_cast<double>(entry.cost.output);
    m.cost.cache_read = static_cast<double>(entry.cost.cache_read);
    m.cost.cache_write = static_cast<double>(entry.cost.cache_write);
    m.cost.total = 0.0;
    m.context_window = entry.context_window;
    m.max_tokens = entry.max_tokens;
    // No key, no header: a request that needs one then fails at once with
    // the provider's "API key not found ..." instead of going out without
    // one (and being retried against a service that cannot answer it).
    if (api_key.empty()) m.headers = mavo_ai_llm::HeaderMap{};
    else m.headers = mavo_ai_llm::HeaderMap{{"Authorization", "Bearer " + api_key}};
    return m;
}

namespace {

Task<std::optional<std::string>> the_key(std::string key) { co_return key; }

}  // namespace

ApiKeySetting model_key(const mavo_ai_core::config::ModelConfig& entry) {
    return resolve_api_key(entry.api_key_env, api_from_text(entry.api_type), entry.base_url);
}

std::optional<mavo_ai_agent::GetApiKeyFn> api_key_lookup(std::string key) {
    if (key.empty()) return std::nullopt;
    // The lookup only hands a copy to a coroutine of its own: a run may
    // outlive the agent's copy of this function.
    return mavo_ai_agent::GetApiKeyFn([key = std::move(key)](std::string) { return the_key(key); });
}

void give_model_key(mavo_ai_agent::Agent& agent, const ApiKeySetting& key) {
    agent.set_get_api_key(api_key_lookup(key.key));
    if (!key.missing) {
        agent.set_stream_fn(std::nullopt);
        return;
    }
    // Without a key of its own the provider would look in its own variable,
    // which the model's setting did not name: refuse before that.
    agent.set_stream_fn(mavo_ai_agent::StreamFn(
        [text = mavo_ai_llm::LlmError::api_request(missing_key_text(key)).message()](
            const mavo_ai_agent::AgentLoopConfig&, const mavo_ai_llm::LlmContext&,
            const mavo_ai_llm::StreamOptions&) -> Task<mavo_ai_llm::ModelStreamResult> {
            co_return std::unexpected(text);
        }));
}

const mavo_ai_core::config::ModelConfig* find_model(const mavo_ai_core::config::ModelsConfig& registry,
                                                    const std::string& provider, const std::string& model_id,
                                                    const std::optional<std::string>& api_type) {
    auto it = registry.providers.find(provider);
    if (it == registry.providers.end()) return nullptr;
    for (const auto& m : it->second.models)
        if (m.id == model_id && (!api_type || m.api_type == *api_type)) return &m;
    return nullptr;
}

}  // namespace mavo_agent_lib::commands
