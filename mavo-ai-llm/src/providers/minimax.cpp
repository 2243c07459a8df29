// g++ 12 reports a false mismatched new/delete on asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mavo_ai_llm/providers/minimax.hpp"

#include "mavo_ai_llm/providers/openai_compat.hpp"
#include "mavo_ai_llm/providers/own_key.hpp"
#include "providers/openai_compat_log.hpp"

namespace mavo_ai_llm {

namespace oc = openai_compat;
namespace http = mavo_base::http;

namespace {
constexpr std::string_view kProvidersMinimaxLog = "mavo_ai_llm::providers::minimax";
// Stands in for the temperature when the caller sets none.
constexpr float kDefaultTemperature = 0.7f;
}  // namespace

std::optional<std::string> MiniMaxProvider::resolve_key(const Model& model, const StreamOptions& options) {
    if (options.api_key) return *options.api_key;
    return own_env_key(model);
}

// Unlike the DeepSeek body, this one carries a temperature on each request: the caller's value or
// the default. The default 0.7f reaches the JSON widened to double, as about 0.699999988.
Value MiniMaxProvider::build_body(const Model& model, const LlmContext& context, const StreamOptions& options) {
    Value body = oc::base_body(model, context, options);
    body["temperature"] = oc::temperature_value(options.temperature.value_or(kDefaultTemperature));
    if (context.tools) {
        Value tools = Value::array();
        // Tools pass through typed OpenAI records first and are then turned into JSON values one
        // by one, keeping their order in the list.
        for (const auto& tool : openai_tools_from_definitions(*context.tools)) tools.push_back(oc::to_value(tool));
        body["tools"] = std::move(tools);
        body["tool_choice"] = "auto";
    }
    return body;
}

// The awaitable reads its reference parameters after suspending, so the caller must keep them
// alive until it completes.
boost::asio::awaitable<StreamResult> MiniMaxProvider::stream(const Model& model, const LlmContext& context,
                                                          const StreamOptions& options) {
    // Failing here leaves nothing to undo, as no body has been built and no connection used.
    auto key = resolve_key(model, options);
    if (!key)
        co_return std::unexpected(
            LlmError::api_request("MiniMax API key not found. Set MINIMAX_API_KEY env var"));
    Value body = build_body(model, context, options);
    OC_LOG_INFO(kProvidersMinimaxLog, "[LLM Request] POST {}\n{}",
                mavo_base::http::redacted_url(model.base_url + "/chat/completions"), oc::log_text(body));

    http::HttpRequest request = oc::chat_request(model, *key, body, std::nullopt);
    auto sent = co_await client_->send(std::move(request));
    if (!sent) {
        // The message is redacted once and used twice, for the log and for the returned error. The
        // debug form is a separate text and needs its own redaction.
        std::string text = oc::redact_secret(sent.error().message, *key);
        OC_LOG_ERROR(kProvidersMinimaxLog, "[LLM Request] MiniMax request send failed: {}\nDebug: {}", text,
                     oc::redact_secret(oc::http_error_debug(sent.error()), *key));
        // The client's errors carry their causes in their text; there is no
        // chain of separate causes to number.
        co_return std::unexpected(LlmError::http(std::move(text)));
    }
    http::HttpResponse response = std::move(*sent);
    if (!response.is_success()) {
        // The success path hands the response over as a stream, but here the whole body is
        // collected, because its text becomes the error message. The key is cut out of it first.
        auto text = co_await oc::read_error_body(response);
        if (!text) co_return std::unexpected(LlmError::http(oc::redact_secret(text.error().message, *key)));
        co_return std::unexpected(LlmError::api_request("MiniMax API error: " + oc::redact_secret(*text, *key)));
    }
    co_return oc::start_stream(std::move(response), model, options, *key);
}

}  // namespace mavo_ai_llm
