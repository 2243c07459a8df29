// g++ 12 reports a false mismatched new/delete on asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mavo_ai_llm/providers/openai.hpp"

#include "mavo_ai_llm/lib/user_agent.hpp"
#include "mavo_ai_llm/providers/openai_compat.hpp"
#include "providers/openai_compat_log.hpp"

namespace mavo_ai_llm {

namespace oc = openai_compat;
namespace http = mavo_base::http;

namespace {
constexpr std::string_view kProvidersOpenaiLog = "mavo_ai_llm::providers::openai";

// Takes a key out of an Authorization header. "Bearer abc" gives "abc"; a value without that exact
// prefix, including its letter case, is returned whole. Missing headers or a missing entry give no
// key.
std::optional<std::string> header_key(const std::optional<HeaderMap>& headers) {
    if (!headers) return std::nullopt;
    auto it = headers->find("Authorization");
    if (it == headers->end()) return std::nullopt;
    // The view points into the header map, so trimming the prefix copies nothing. The return makes
    // an owned string that can outlive the map.
    std::string_view value = it->second;
    if (value.starts_with("Bearer ")) value.remove_prefix(7);
    return std::string(value);
}
}  // namespace

std::vector<Value> OpenAiCompatProvider::convert_tools(const std::vector<ToolDefinition>& tools) {
    return oc::convert_tool_values(tools);
}

// The order is the explicit key, then the model's header, then the header in the options. No
// environment variable is consulted here, unlike in the DeepSeek and MiniMax providers.
std::optional<std::string> OpenAiCompatProvider::resolve_key(const Model& model, const StreamOptions& options) {
    if (options.api_key) return *options.api_key;
    if (auto key = header_key(model.headers)) return key;
    return header_key(options.headers);
}

// Temperature is left out when unset, and no tool_choice is written even when tools are present,
// so the server's own defaults apply to both.
Value OpenAiCompatProvider::build_body(const Model& model, const LlmContext& context, const StreamOptions& options) {
    Value body = oc::base_body(model, context, options);
    if (options.temperature) body["temperature"] = oc::temperature_value(*options.temperature);
    if (context.tools) {
        Value tools = Value::array();
        for (auto& tool : convert_tools(*context.tools)) tools.push_back(std::move(tool));
        body["tools"] = std::move(tools);
    }
    return body;
}

// model, context and options are references used across suspension points; they must outlive the
// awaitable.
boost::asio::awaitable<StreamResult> OpenAiCompatProvider::stream(const Model& model, const LlmContext& context,
                                                                  const StreamOptions& options) {
    auto key = resolve_key(model, options);
    if (!key) co_return std::unexpected(LlmError::api_request("API key not found in model config or options"));
    Value body = build_body(model, context, options);
    OC_LOG_INFO(kProvidersOpenaiLog, "[LLM Request] POST {}\n{}",
                mavo_base::http::redacted_url(model.base_url + "/chat/completions"), oc::log_text(body));

    // This provider passes a user agent, where the DeepSeek and MiniMax providers pass nullopt.
    http::HttpRequest request = oc::chat_request(model, *key, body, user_agent());
    auto sent = co_await client_->send(std::move(request));
    if (!sent) co_return std::unexpected(LlmError::http(oc::redact_secret(sent.error().message, *key)));
    http::HttpResponse response = std::move(*sent);
    // Logged before the status is judged, so failed and successful responses both leave a status
    // line.
    OC_LOG_INFO(kProvidersOpenaiLog, "[LLM Response] Status: {}", oc::status_display(response.status));
    if (!response.is_success()) {
        auto text = co_await oc::read_error_body(response);
        if (!text) co_return std::unexpected(LlmError::http(oc::redact_secret(text.error().message, *key)));
        // One redacted copy serves the log and the returned error, so the raw body text goes to
        // neither.
        std::string shown = oc::redact_secret(*text, *key);
        OC_LOG_INFO(kProvidersOpenaiLog, "[LLM Response] Error body: {}", shown);
        co_return std::unexpected(LlmError::api_request("OpenAI-compatible API error: " + shown));
    }
    OC_LOG_INFO(kProvidersOpenaiLog, "[LLM Response] Streaming response received successfully");
    co_return oc::start_stream(std::move(response), model, options, *key);
}

}  // namespace mavo_ai_llm
