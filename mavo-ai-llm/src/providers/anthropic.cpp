// g++ 12 reports a false mismatched new/delete on asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mavo_ai_llm/providers/anthropic.hpp"

#include <algorithm>
#include <limits>

#include <mavo_base/id/uuid.hpp>
#include <mavo_base/time/time.hpp>

#include "mavo_ai_llm/lib/user_agent.hpp"
#include "mavo_ai_llm/providers/anthropic_compat.hpp"
#include "mavo_ai_llm/providers/own_key.hpp"
#include "providers/openai_compat_log.hpp"

namespace mavo_ai_llm {

namespace ac = anthropic_compat;
namespace oc = openai_compat;
namespace http = mavo_base::http;
namespace json = mavo_base::json;

namespace {

constexpr std::string_view kProvidersAnthropicLog = "mavo_ai_llm::providers::anthropic";
// Room for the answer when the options set no limit. build_body may send a larger number once a
// thinking budget is added.
constexpr std::uint32_t kDefaultMaxTokens = 4096;
// Keys shorter than this cannot be told apart from ordinary text, so they
// are not searched for in answer bodies.
constexpr std::size_t kMinRedactedKey = 8;

// The prefix match is exact: "Bearer abc" gives "abc", while a value without that prefix is
// returned whole. The result is a copy, so it does not depend on the header map staying alive.
std::optional<std::string> header_key(const std::optional<HeaderMap>& headers) {
    if (!headers) return std::nullopt;
    auto it = headers->find("Authorization");
    if (it == headers->end()) return std::nullopt;
    std::string_view value = it->second;
    if (value.starts_with("Bearer ")) value.remove_prefix(7);
    return std::string(value);
}

// The pointer refers into v, so it is valid only while v lives and is not modified. A value that
// is not an object, null included, is treated like an object without the key, which lets callers
// probe a reply of unknown shape.
const Value* member(const Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// A member of another type is reported just like a missing one. The result points at the string
// inside v and shares its lifetime.
const std::string* string_member(const Value& v, const char* key) {
    const Value* m = member(v, key);
    return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// A count under its first name, else its second; only non-negative integers
// count, cut to their low 32 bits.
std::uint32_t usage_count(const Value& usage, const char* first, const char* second) {
    // The second name is tried only when the first is absent. A first name that is present with
    // null or text gives 0 and does not fall back.
    const Value* v = member(usage, first);
    if (!v) v = member(usage, second);
    if (!v) return 0;
    // The cast keeps the low 32 bits: 4294967301, which is 2^32 + 5, becomes 5.
    if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    if (v->is_number_integer()) {
        std::int64_t n = v->get<std::int64_t>();
        return n < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
    }
    // Reached by values that are not integers, such as 12.0 or "12", which count as 0.
    return 0;
}

// A timestamp that is missing, not a string or not valid RFC 3339 is replaced by the current time,
// so the message gets a timestamp either way.
Timestamp reply_timestamp(const Value& reply) {
    if (const std::string* text = string_member(reply, "timestamp")) {
        if (auto parsed = mavo_base::time::parse_rfc3339(*text)) return *parsed;
    }
    return now_utc();
}

}  // namespace

// The first source that has a value wins: the explicit option, then the environment, then the
// model's headers, then the headers of the options. The test is on whether api_key is set, not on
// its text, so an empty one still stops the search.
std::optional<std::string> AnthropicCompatProvider::resolve_key(const Model& model, const StreamOptions& options) {
    if (options.api_key) return *options.api_key;
    if (auto env = own_env_key(model)) return env;
    if (auto key = header_key(model.headers)) return key;
    return header_key(options.headers);
}

// Optional fields are left out of the body when unset rather than sent as null. "max_tokens" is
// written last because the thinking branch can still raise it.
Value AnthropicCompatProvider::build_body(const Model& model, const LlmContext& context,
                                          const StreamOptions& options) {
    ac::ConvertedMessages converted = ac::convert_messages(context);
    Value body = Value::object();
    body["model"] = model.id;
    body["messages"] = ac::to_value(converted.messages);
    body["stream"] = true;
    if (converted.system) body["system"] = *converted.system;
    std::uint32_t max_tokens = options.max_tokens.value_or(kDefaultMaxTokens);
    if (options.temperature) body["temperature"] = oc::temperature_value(*options.temperature);
    // Set but empty tools give an empty "tools" array, while unset tools leave the field out.
    if (context.tools) {
        Value tools = Value::array();
        for (const auto& tool : ac::convert_tools(*context.tools)) tools.push_back(ac::to_value(tool));
        body["tools"] = std::move(tools);
    }
    if (options.reasoning) {
        const std::uint32_t budget = ac::thinking_budget(*options.reasoning);
        body["thinking"] = ac::to_value(ac::AnthropicThinking{"enabled", budget});
        // The service refuses a budget that is not below "max_tokens": keep
        // the asked room for the answer on top of the budget.
        if (budget >= max_tokens) {
            // With the default limit of 4096, a High budget of 8192 gives 12288, whereas a Low
            // budget of 2048 is already below the limit and changes nothing. The sum is made in 64
            // bits and then capped, because two large 32-bit values could wrap to a small limit.
            const std::uint64_t raised = static_cast<std::uint64_t>(budget) + max_tokens;
            max_tokens = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(raised, std::numeric_limits<std::uint32_t>::max()));
        }
    }
    body["max_tokens"] = max_tokens;
    return body;
}

// The tests go from the most complete address to the least. A base containing "/v1/" or ending in
// "/messages" is taken as the full endpoint, one ending in "/anthropic" gets "/v1/messages", and
// others get "/messages". So a base ending in "/v1" becomes ".../v1/messages", since without a
// closing slash it does not match the first test.
std::string AnthropicCompatProvider::messages_url(std::string_view base) {
    if (base.find("/v1/") != std::string_view::npos) return std::string(base);
    if (base.ends_with("/messages")) return std::string(base);
    if (base.ends_with("/anthropic")) return std::string(base) + "/v1/messages";
    return std::string(base) + "/messages";
}

// Puts the key into headers only; the address and the body are used as the caller made them. The
// body is serialised here, so later changes to the Value do not reach the request.
http::HttpRequest AnthropicCompatProvider::build_request(std::string url, std::string_view key, const Value& body,
                                                         std::string agent) {
    http::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.push_back({"Authorization", "Bearer " + std::string(key)});
    // The public messages API authenticates with this header; compatible
    // services ignore it.
    request.headers.push_back({"x-api-key", std::string(key)});
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"anthropic-version", "2023-06-01"});
    request.headers.push_back({"User-Agent", std::move(agent)});
    request.body = json::write_compact(body);
    return request;
}

// Reads a reply that came in one piece. Parts of an unexpected shape are passed over instead of
// failing: a reply that is not an object gives a message without content, zero usage and the stop
// reason Stop. API, provider and model id come from the model asked for, not from the reply.
AssistantMessage complete_reply_message(const Value& reply, const Model& model) {
    AssistantMessage message;
    message.role = LlmRole::Assistant;
    message.api = model.api;
    message.provider = model.provider;
    message.model = model.id;
    if (const Value* content = member(reply, "content"); content && content->is_array()) {
        for (const Value& element : *content) {
            const std::string* type = string_member(element, "type");
            // A block without a string "type" is dropped, as are blocks of a type not handled
            // below.
            if (!type) continue;
            if (*type == "text") {
                if (const std::string* text = string_member(element, "text"))
                    message.content.emplace_back(TextContent{*text, std::nullopt});
            } else if (*type == "thinking") {
                if (const std::string* thinking = string_member(element, "thinking"))
                    message.content.emplace_back(ThinkingContent{*thinking, std::nullopt});
            } else if (*type == "tool_use") {
                // A requested call: without it the tool-use stop would end
                // the run as if the answer were complete.
                const std::string* id = string_member(element, "id");
                const std::string* name = string_member(element, "name");
                const Value* input = member(element, "input");
                // Gaps are filled so that the call can still be carried out and answered: a
                // missing or empty id becomes "toolu_" plus the first 8 characters of a new UUID,
                // a missing or empty name becomes "unknown_tool", and absent or null input becomes
                // an empty object.
                message.content.emplace_back(ToolCallContent{
                    id && !id->empty() ? *id : "toolu_" + mavo_base::id::new_uuid_v4().substr(0, 8),
                    name && !name->empty() ? *name : std::string("unknown_tool"),
                    input && !input->is_null() ? *input : Value::object(), std::nullopt});
            }
        }
    }
    // Stands in for a missing "usage", so the counts below all come out as 0 without a separate
    // branch. It is static, so the pointer to it stays valid after the if.
    static const Value kEmpty = Value::object();
    const Value* usage = member(reply, "usage");
    if (!usage) usage = &kEmpty;
    Usage& u = message.usage;
    u.input = usage_count(*usage, "input_tokens", "input");
    u.output = usage_count(*usage, "output_tokens", "output");
    u.cache_read = usage_count(*usage, "cache_read_input_tokens", "cache_read");
    u.cache_write = usage_count(*usage, "cache_creation_input_tokens", "cache_write");
    u.total_tokens = u.input + u.output;
    // Prices are per million tokens: 2000 input tokens at a price of 3 cost 0.006.
    u.cost.input = static_cast<double>(u.input) / 1'000'000.0 * model.cost.input;
    u.cost.output = static_cast<double>(u.output) / 1'000'000.0 * model.cost.output;
    // Cache prices derive from the input price: reads cost a tenth of it and writes one and a
    // quarter times. At an input price of 3, a million tokens cost 0.3 to read and 3.75 to write.
    u.cost.cache_read = static_cast<double>(u.cache_read) / 1'000'000.0 * model.cost.input * 0.1;
    u.cost.cache_write = static_cast<double>(u.cache_write) / 1'000'000.0 * model.cost.input * 1.25;
    u.cost.total = u.cost.input + u.cost.output;
    // Remains in place when the reply gives no reason or one not listed below, such as "end_turn".
    message.stop_reason = StopReason::Stop;
    if (const std::string* stop = string_member(reply, "stop_reason")) {
        if (*stop == "max_tokens") message.stop_reason = StopReason::Length;
        else if (*stop == "tool_use") message.stop_reason = StopReason::ToolUse;
    }
    message.timestamp = reply_timestamp(reply);
    return message;
}

// Replays a finished message as the events a live stream would give, so consumers need no second
// path. A block's text arrives in a single delta, and the messages carried by the events are the
// complete one from the start, not a growing partial. A message without content gives just Done.
std::deque<StreamItem> complete_reply_events(const AssistantMessage& message) {
    std::deque<StreamItem> out;
    if (!message.content.empty()) out.emplace_back(StreamEvent(StreamEvent::Start{message}));
    for (std::size_t i = 0; i < message.content.size(); ++i) {
        const ContentBlock& block = message.content[i];
        // An image block matches none of the branches and produces no events, but it still takes
        // up its index, so the indexes keep pointing into message.content.
        if (const auto* text = block.get_if<TextContent>()) {
            out.emplace_back(StreamEvent(StreamEvent::TextStart{i}));
            out.emplace_back(StreamEvent(StreamEvent::TextDelta{i, text->text, message}));
            out.emplace_back(StreamEvent(StreamEvent::TextEnd{i, text->text, message}));
        } else if (const auto* thinking = block.get_if<ThinkingContent>()) {
            out.emplace_back(StreamEvent(StreamEvent::ThinkingStart{i}));
            out.emplace_back(StreamEvent(StreamEvent::ThinkingDelta{i, thinking->thinking, message}));
            out.emplace_back(StreamEvent(StreamEvent::ThinkingEnd{i, thinking->thinking, message}));
        } else if (const auto* call = block.get_if<ToolCallContent>()) {
            out.emplace_back(StreamEvent(StreamEvent::ToolCallStart{i, message}));
            // The delta carries the arguments as JSON text, while the end event carries them as a
            // structured value.
            out.emplace_back(StreamEvent(StreamEvent::ToolCallDelta{i, json::write_compact(call->arguments), message}));
            out.emplace_back(
                StreamEvent(StreamEvent::ToolCallEnd{i, ToolCall{call->id, call->name, call->arguments}, message}));
        }
    }
    out.emplace_back(StreamEvent(StreamEvent::Done{message.stop_reason, message}));
    return out;
}

// Sends the request and picks how to read the reply: as an event stream, or as one JSON message
// replayed as events. Failures up to that choice, and those of the JSON path, come back as the
// unexpected result; once an event stream is returned, its failures arrive as items. The
// parameters are references held by a coroutine, so the caller must keep them alive until the
// awaitable has finished.
boost::asio::awaitable<StreamResult> AnthropicCompatProvider::stream(const Model& model, const LlmContext& context,
                                                                     const StreamOptions& options) {
    auto key = resolve_key(model, options);
    if (!key)
        co_return std::unexpected(
            LlmError::api_request("API key not found. Set ANTHROPIC_API_KEY env var or provide via StreamOptions"));
    // Error texts from the client, the service or the parser may repeat the key, so they pass
    // through this before they are logged or returned. The lambda holds its own copy of the key.
    auto redact = [secret = *key](std::string_view text) { return oc::redact_secret(text, secret); };

    Value body = build_body(model, context, options);
    std::string url = messages_url(model.base_url);
    // The logged body does not carry the key, because build_body does not write it there; the
    // headers that do carry it are not logged.
    OC_LOG_INFO(kProvidersAnthropicLog, "[LLM Request] POST {}\n{}", http::redacted_url(url), oc::log_text(body));

    http::HttpRequest request = build_request(url, *key, body, user_agent());
    auto sent = co_await client_->send(std::move(request));
    if (!sent) co_return std::unexpected(LlmError::http(redact(sent.error().message)));
    http::HttpResponse response = std::move(*sent);
    OC_LOG_INFO(kProvidersAnthropicLog, "[LLM Response] Status: {}", oc::status_display(response.status));

    // A body that cannot be read is reported as an HTTP error, while a body that was read becomes
    // an API error that carries its text.
    if (!response.is_success()) {
        auto text = co_await oc::read_error_body(response);
        if (!text) co_return std::unexpected(LlmError::http(redact(text.error().message)));
        std::string shown = redact(*text);
        OC_LOG_INFO(kProvidersAnthropicLog, "[LLM Response] Error body: {}", shown);
        co_return std::unexpected(LlmError::api_request("Anthropic API error: " + shown));
    }

    std::string content_type;
    if (auto ct = response.header("Content-Type")) {
        // A header value with bytes other than tab and printable ASCII is treated as absent, which
        // sends the reply down the streaming path below.
        bool printable = std::all_of(ct->begin(), ct->end(), [](char ch) {
            unsigned char c = static_cast<unsigned char>(ch);
            return c == '\t' || (c >= 0x20 && c <= 0x7E);
        });
        if (printable) content_type = std::string(*ct);
    }
    OC_LOG_INFO(kProvidersAnthropicLog, "[LLM Response] Content-Type: {}", content_type);
    // "application/json; charset=utf-8" counts as complete. A missing type, or a value naming both
    // types, is read as a stream.
    const bool complete = content_type.find("application/json") != std::string::npos &&
                          content_type.find("text/event-stream") == std::string::npos;

    std::string secret = key->size() >= kMinRedactedKey ? *key : std::string();
    if (!complete) {
        OC_LOG_INFO(kProvidersAnthropicLog, "[LLM Response] Streaming response received successfully");
        // The log functions take the model by value and move its strings out, so they get a copy
        // and the caller's model stays intact.
        Model copy = model;
        const double input_price = model.cost.input;
        const double output_price = model.cost.output;
        if (options.cancel)
            co_return ac::log_response_with_cancel(std::move(response), std::move(copy), input_price, output_price,
                                                   *options.cancel, std::move(secret));
        co_return ac::log_response(std::move(response), std::move(copy), input_price, output_price,
                                   std::move(secret));
    }

    OC_LOG_INFO(kProvidersAnthropicLog, "[LLM Response] Non-streaming response detected, processing as complete message");
    auto text = co_await response.text();
    // The whole body is read before parsing, so a connection lost midway ends here as an HTTP
    // error and gives no partial events.
    if (!text) co_return std::unexpected(LlmError::http(redact(text.error().message)));
    OC_LOG_INFO(kProvidersAnthropicLog, "[LLM Response] Non-stream raw body: {}", redact(*text));
    auto parsed = json::parse(*text);
    if (!parsed) co_return std::unexpected(LlmError::json(redact(parsed.error().message)));
    AssistantMessage message = complete_reply_message(*parsed, model);
    co_return EventStreamPtr(std::make_unique<ListEventStream>(complete_reply_events(message)));
}

// Adds nothing of its own: both entry points give the same result.
boost::asio::awaitable<StreamResult> AnthropicCompatProvider::stream_forward(const Model& model,
                                                                             const LlmContext& context,
                                                                             const StreamOptions& options) {
    co_return co_await stream(model, context, options);
}

// One class serves both APIs, since the request it builds does not depend on model.api. The two
// registrations get separate provider objects and separate HTTP clients.
void register_anthropic_providers() {
    register_provider(Api::AnthropicMessages,
                      std::make_shared<AnthropicCompatProvider>(ac::create_http_client()));
    register_provider(Api::AnthropicCompatMessages,
                      std::make_shared<AnthropicCompatProvider>(ac::create_http_client()));
}

}  // namespace mavo_ai_llm
