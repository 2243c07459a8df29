// The chat-completions provider of the DeepSeek service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <mavo_base/http/client.hpp>

#include "mavo_ai_llm/lib/provider.hpp"

namespace mavo_ai_llm {

class DeepSeekProvider final : public LlmProvider {
public:
    explicit DeepSeekProvider(std::shared_ptr<mavo_base::http::HttpClient> client) : client_(std::move(client)) {}

    std::string_view name() const override { return "deepseek"; }
    boost::asio::awaitable<StreamResult> stream(const Model& model, const LlmContext& context,
                                                const StreamOptions& options) override;

    // The key: the options' `api_key`, else the service's environment
    // variables, read only for a request to the service's own address
    // (own_key.hpp); nothing when none applies.
    static std::optional<std::string> resolve_key(const Model& model, const StreamOptions& options);
    // The request body as sent (before writing).
    static std::vector<Value> convert_tools(const std::vector<ToolDefinition>& tools);
    static Value build_body(const Model& model, const LlmContext& context, const StreamOptions& options);

private:
    std::shared_ptr<mavo_base::http::HttpClient> client_;
};

}  // namespace mavo_ai_llm
