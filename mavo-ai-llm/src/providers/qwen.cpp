// g++ 12 reports a false mismatched new/delete on asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mavo_ai_llm/providers/qwen.hpp"

#include "mavo_ai_llm/providers/openai_compat.hpp"
#include "mavo_ai_llm/providers/own_key.hpp"
#include "providers/openai_compat_log.hpp"

namespace mavo_ai_llm {

namespace oc = openai_compat;
namespace http = mavo_base::http;

namespace {
constexpr std::string_view kProvidersQwenLog = "mavo_ai_llm::providers::qwen";
constexpr float kDefaultTemperature = 0.7f;
}  // namespace

std::optional<std::string> QwenProvider::resolve_key(const Model& model, const StreamOptions& options) {
    // A key given in the options wins and is used at whatever address the model has; only the
    // environment lookup is tied to the provider's own address.
    if (options.api_key) return *options.api_key;
    return own_env_key(model);
}

Value QwenProvider::build_body(const Model& model, const LlmContext& context, const StreamOptions& options) {
    Value body = oc::base_body(model, context, options);
    // Sent on every request, with 0.7 when the caller sets none.
    body["temperature"] = oc::temperature_value(options.temperature.value_or(kDefaultTemperature));
    if (context.tools) {
        Value tools = Value::array();
        for (const auto& tool : openai_tools_from_definitions(*context.tools)) tools.push_back(oc::to_value(tool));
        body["tools"] = std::move(tools);
        body["tool_choice"] = "auto";
    }
    // Left out when no level is given. Otherwise the levels' order decides: Medium and above send
    // true, lower ones false.
    if (options.reasoning) body["enable_thinking"] = *options.reasoning >= ThinkingLevel::Medium;
    return body;
}

// The parameters are references and the coroutine uses them after suspending, so the caller must
// keep all three alive until it finishes.
boost::asio::awaitable<StreamResult> QwenProvider::stream(const Model& model, const LlmContext& context,
                                                          const StreamOptions& options) {
    auto key = resolve_key(model, options);
    // Without a key the call ends here, before anything is logged or sent.
    if (!key)
        co_return std::unexpected(
            LlmError::api_request("Qwen API key not found. Set QWEN_API_KEY or DASHSCOPE_API_KEY env var"));
    Value body = build_body(model, context, options);
    OC_LOG_INFO(kProvidersQwenLog, "[LLM Request] POST {}\n{}",
                mavo_base::http::redacted_url(model.base_url + "/chat/completions"), oc::log_text(body));

    http::HttpRequest request = oc::chat_request(model, *key, body, std::nullopt);
    auto sent = co_await client_->send(std::move(request));
    // Error texts pass through redact_secret before they leave this function, since they may end
    // up in logs or on screen.
    if (!sent) co_return std::unexpected(LlmError::http(oc::redact_secret(sent.error().message, *key)));
    http::HttpResponse response = std::move(*sent);
    if (!response.is_success()) {
        // The body is read here only for a failed status; on success it is left unread for
        // start_stream.
        auto text = co_await oc::read_error_body(response);
        if (!text) co_return std::unexpected(LlmError::http(oc::redact_secret(text.error().message, *key)));
        co_return std::unexpected(LlmError::api_request("Qwen API error: " + oc::redact_secret(*text, *key)));
    }
    // `key` ends with this coroutine, which is why start_stream makes its own copy of it.
    co_return oc::start_stream(std::move(response), model, options, *key);
}

}  // namespace mavo_ai_llm
