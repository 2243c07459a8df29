// The request flow pieces shared by the chat-completions providers.

#include <cstdlib>

#include <mavo_base/text/utf8.hpp>

#include "mavo_ai_llm/providers/openai_compat.hpp"

namespace mavo_ai_llm::openai_compat {

namespace json = mavo_base::json;
namespace http = mavo_base::http;

namespace {
// Keys shorter than this cannot be told apart from ordinary text, so they
// are not searched for in answer bodies.
constexpr std::size_t kMinRedactedKey = 8;
}  // namespace

// Only the members set here are shared; QwenProvider::build_body takes this object and adds its
// own. max_tokens is left out altogether when the option is unset, rather than sent as null.
Value base_body(const Model& model, const LlmContext& context, const StreamOptions& options) {
    Value body = Value::object();
    body["model"] = model.id;
    body["messages"] = to_value(convert_messages(context));
    body["stream"] = true;
    stream_options(body);
    if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
    return body;
}

// Tries the indented form first and falls back to the compact one if that throws. An exception
// from the compact writing is not caught here and reaches the caller.
std::string log_text(const Value& body) {
    try {
        return json::write_pretty(body);
    } catch (const std::exception&) {
        return json::write_compact(body);
    }
}

http::HttpRequest chat_request(const Model& model, std::string_view key, const Value& body,
                               std::optional<std::string> user_agent) {
    http::HttpRequest request;
    request.method = "POST";
    request.url = model.base_url + "/chat/completions";
    // The key goes into this header only, not into the body, so a body can be logged on its own
    // without it.
    request.headers.push_back({"Authorization", "Bearer " + std::string(key)});
    if (user_agent) request.headers.push_back({"User-Agent", std::move(*user_agent)});
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::write_compact(body);
    return request;
}

EventStreamPtr start_stream(http::HttpResponse response, const Model& model, const StreamOptions& options,
                            std::string_view key) {
    // An owned copy, since `key` is only a view and the returned stream may outlive the text
    // behind it. A key of 7 bytes becomes an empty secret, one of 8 is passed on whole.
    std::string secret = key.size() >= kMinRedactedKey ? std::string(key) : std::string();
    Model copy = model;
    const double input_price = model.cost.input;
    const double output_price = model.cost.output;
    if (options.cancel)
        return log_response_with_cancel(std::move(response), std::move(copy), input_price, output_price,
                                        *options.cancel, std::move(secret));
    return log_response(std::move(response), std::move(copy), input_price, output_price, std::move(secret));
}

// Gives nothing for an unset variable or for text that is not valid UTF-8. A variable set to empty
// text still counts as present and yields an empty string.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv.
    std::string text(value);
    if (!mavo_base::text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// For a Timeout with the message slow this gives HttpError { kind: Timeout, message: "slow" }.
std::string http_error_debug(const http::HttpError& error) {
    std::string_view kind;
    switch (error.kind) {
        case http::HttpErrorKind::InvalidRequest: kind = "InvalidRequest"; break;
        case http::HttpErrorKind::Connect: kind = "Connect"; break;
        case http::HttpErrorKind::Timeout: kind = "Timeout"; break;
        case http::HttpErrorKind::Send: kind = "Send"; break;
        case http::HttpErrorKind::Body: kind = "Body"; break;
        case http::HttpErrorKind::Cancelled: kind = "Cancelled"; break;
        case http::HttpErrorKind::TooLarge: kind = "TooLarge"; break;
    }
    std::string out = "HttpError { kind: ";
    out += kind;
    out += ", message: \"";
    out += error.message;
    out += "\" }";
    return out;
}

}  // namespace mavo_ai_llm::openai_compat
