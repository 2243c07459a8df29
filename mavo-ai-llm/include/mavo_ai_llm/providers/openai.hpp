// The provider for any service that speaks the chat-completions protocol.
#pragma once

#include <memory>
#include <vector>

#include <mavo_base/http/client.hpp>

#include "mavo_ai_llm/lib/provider.hpp"

namespace mavo_ai_llm {

class OpenAiCompatProvider final : public LlmProvider {
public:
    explicit OpenAiCompatProvider(std::shared_ptr<mavo_base::http::HttpClient> client) : client_(std::move(client)) {}

    std::string_view name() const override { return "openai-compat"; }
    boost::asio::awaitable<StreamResult> stream(const Model& model, const LlmContext& context,
                                                const StreamOptions& options) override;

    static std::vector<Value> convert_tools(const std::vector<ToolDefinition>& tools);

    // The key: the options' `api_key`, else the "Authorization" entry of the
    // model's headers, else of the options' headers (without "Bearer ").
    static std::optional<std::string> resolve_key(const Model& model, const StreamOptions& options);
    // The request body as sent (before writing).
    static Value build_body(const Model& model, const LlmContext& context, const StreamOptions& options);

private:
    std::shared_ptr<mavo_base::http::HttpClient> client_;
};

}  // namespace mavo_ai_llm
