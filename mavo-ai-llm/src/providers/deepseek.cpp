// g++ 12 reports a false mismatched new/delete on asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mavo_ai_llm/providers/deepseek.hpp"

#include "mavo_ai_llm/providers/openai_compat.hpp"
#include "mavo_ai_llm/providers/own_key.hpp"
#include "providers/openai_compat_log.hpp"

namespace mavo_ai_llm {

namespace oc = openai_compat;
namespace http = mavo_base::http;

namespace {
constexpr std::string_view kProvidersDeepseekLog = "mavo_ai_llm::providers::deepseek";

// Five levels fold into three words, so Minimal is sent as "low" and Xhigh as "high". The return
// after the switch covers a value outside the listed enumerators.
std::string_view reasoning_effort(ThinkingLevel level) {
    switch (level) {
        case ThinkingLevel::Minimal:
        case ThinkingLevel::Low: return "low";
        case ThinkingLevel::Medium: return "medium";
        case ThinkingLevel::High:
        case ThinkingLevel::Xhigh: return "high";
    }
    return "medium";
}
}  // namespace

std::vector<Value> DeepSeekProvider::convert_tools(const std::vector<ToolDefinition>& tools) {
    return oc::convert_tool_values(tools);
}

// A key in the options wins by being present, whatever its content. The model's own environment
// key is looked up when the options carry none.
std::optional<std::string> DeepSeekProvider::resolve_key(const Model& model, const StreamOptions& options) {
    if (options.api_key) return *options.api_key;
    return own_env_key(model);
}

Value DeepSeekProvider::build_body(const Model& model, const LlmContext& context, const StreamOptions& options) {
    Value body = oc::base_body(model, context, options);
    if (options.temperature) body["temperature"] = oc::temperature_value(*options.temperature);
    if (context.tools) {
        Value tools = Value::array();
        // The converted list is a temporary that the loop keeps alive, so its elements can be
        // moved into the array instead of copied.
        for (auto& tool : convert_tools(*context.tools)) tools.push_back(std::move(tool));
        body["tools"] = std::move(tools);
        body["tool_choice"] = "auto";
        OC_LOG_DEBUG(kProvidersDeepseekLog, "Sending {} tools to DeepSeek", context.tools->size());
    }
    if (options.reasoning) body["reasoning_effort"] = reasoning_effort(*options.reasoning);
    return body;
}

// The parameters are references that are still read after the co_await points, so the caller must
// keep model, context and options alive until the awaitable completes.
boost::asio::awaitable<StreamResult> DeepSeekProvider::stream(const Model& model, const LlmContext& context,
                                                              const StreamOptions& options) {
    // The key is settled before the body is built, so a missing key ends the call without a
    // request.
    auto key = resolve_key(model, options);
    if (!key)
        co_return std::unexpected(LlmError::api_request("DeepSeek API key not found. Set DEEPSEEK_API_KEY env var"));
    Value body = build_body(model, context, options);
    auto messages = body.find("messages");
    OC_LOG_DEBUG(kProvidersDeepseekLog, "Request message count: {}", messages != body.end() && messages->is_array() ? messages->size() : 0);
    OC_LOG_INFO(kProvidersDeepseekLog, "[LLM Request] POST {}\n{}",
                mavo_base::http::redacted_url(model.base_url + "/chat/completions"), oc::log_text(body));

    http::HttpRequest request = oc::chat_request(model, *key, body, std::nullopt);
    auto sent = co_await client_->send(std::move(request));
    // Transport error text is redacted before it leaves this method, as it may quote the request.
    if (!sent) co_return std::unexpected(LlmError::http(oc::redact_secret(sent.error().message, *key)));
    http::HttpResponse response = std::move(*sent);
    // An error status means the body is read whole as text. A failed read gives an http error,
    // while a readable body gives an api_request error with the server's words.
    if (!response.is_success()) {
        auto text = co_await oc::read_error_body(response);
        if (!text) co_return std::unexpected(LlmError::http(oc::redact_secret(text.error().message, *key)));
        std::string shown = oc::redact_secret(*text, *key);
        OC_LOG_WARN(kProvidersDeepseekLog, "DeepSeek API error: {}", shown);
        co_return std::unexpected(LlmError::api_request("DeepSeek API error: " + shown));
    }
    co_return oc::start_stream(std::move(response), model, options, *key);
}

}  // namespace mavo_ai_llm
