// The messages-API (Anthropic-style) provider: Anthropic's own service and
// the services compatible with it.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <mavo_base/http/client.hpp>

#include "mavo_ai_llm/lib/provider.hpp"
#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_llm {

class AnthropicCompatProvider final : public LlmProvider {
public:
    explicit AnthropicCompatProvider(std::shared_ptr<mavo_base::http::HttpClient> client)
        : client_(std::move(client)) {}

    std::string_view name() const override { return "anthropic-compat"; }

    boost::asio::awaitable<StreamResult> stream(const Model& model, const LlmContext& context,
                                                const StreamOptions& options) override;
    boost::asio::awaitable<StreamResult> stream_forward(const Model& model, const LlmContext& context,
                                                        const StreamOptions& options) override;

    // The key: the options' key, else ANTHROPIC_API_KEY for a request to
    // the service's own address only (own_key.hpp), else the
    // "Authorization" entry of the model's then the options' headers (a
    // leading "Bearer " removed). Nothing when no source applies.
    static std::optional<std::string> resolve_key(const Model& model, const StreamOptions& options);

    // The request body (objects keep their members in byte order of names).
    static Value build_body(const Model& model, const LlmContext& context, const StreamOptions& options);

    // The request address formed from a base address.
    static std::string messages_url(std::string_view base_url);

    // POST with Authorization, x-api-key, Content-Type, anthropic-version and
    // User-Agent, and the compact body.
    static mavo_base::http::HttpRequest build_request(std::string url, std::string_view key, const Value& body,
                                                      std::string user_agent);

    const std::shared_ptr<mavo_base::http::HttpClient>& client() const { return client_; }

private:
    std::shared_ptr<mavo_base::http::HttpClient> client_;
};

// A complete (non-streamed) reply turned into the answer: text, thinking and
// tool-use blocks, usage and cost from the model's prices, the stop reason.
AssistantMessage complete_reply_message(const Value& reply, const Model& model);
// The events of a complete answer: Start (when it has content), the start,
// delta and end events of each block, Done.
std::deque<StreamItem> complete_reply_events(const AssistantMessage& message);

// Registers the messages-API provider under AnthropicMessages and, as a
// second object with a client of its own, under AnthropicCompatMessages.
void register_anthropic_providers();

}  // namespace mavo_ai_llm
