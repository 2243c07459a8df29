// g++ 12 reports a false mismatched new/delete on asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mavo_ai_llm/providers/openai_compat.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <mavo_base/fs/folders.hpp>
#include <mavo_base/http/charset.hpp>
#include <mavo_base/id/uuid.hpp>
#include "providers/openai_compat_log.hpp"
#include "providers/raw_copy.hpp"
#include <mavo_base/runtime/runtime.hpp>
#include <mavo_base/text/utf8.hpp>
#include <mavo_base/time/time.hpp>

namespace mavo_ai_llm::openai_compat {

namespace json = mavo_base::json;
namespace http = mavo_base::http;
namespace rt = mavo_base::runtime;

// ---------------------------------------------------------------------------
// Request records.

namespace {

// Name, id and type are optional and are left out when absent instead of being written as null.
// Index and arguments are written in each record.
Value tool_call_value(const OpenAiToolCall& call) {
    Value function = Value::object();
    if (call.function.name) function["name"] = *call.function.name;
    function["arguments"] = call.function.arguments;
    Value v = Value::object();
    v["index"] = call.index;
    if (call.id) v["id"] = *call.id;
    if (call.type) v["type"] = *call.type;
    v["function"] = std::move(function);
    return v;
}

// A part that is not text is written as an image, so a new kind of part would need its own branch
// here.
Value part_value(const OpenAiContentPart& part) {
    Value v = Value::object();
    if (part.kind == OpenAiContentPart::Kind::Text) {
        v["type"] = "text";
        v["text"] = part.text;
    } else {
        Value url = Value::object();
        url["url"] = part.image_url.url;
        if (part.image_url.detail) url["detail"] = *part.image_url.detail;
        v["type"] = "image_url";
        v["image_url"] = std::move(url);
    }
    return v;
}

}  // namespace

// The content variant decides the JSON shape: a string stays a plain string, a list of parts
// becomes an array. The tool members appear when they are set.
Value to_value(const OpenAiMessage& message) {
    Value v = Value::object();
    v["role"] = message.role;
    if (const auto* text = std::get_if<std::string>(&message.content.value)) {
        v["content"] = *text;
    } else {
        Value parts = Value::array();
        for (const auto& part : std::get<std::vector<OpenAiContentPart>>(message.content.value))
            parts.push_back(part_value(part));
        v["content"] = std::move(parts);
    }
    if (message.tool_calls) {
        Value calls = Value::array();
        for (const auto& call : *message.tool_calls) calls.push_back(tool_call_value(call));
        v["tool_calls"] = std::move(calls);
    }
    if (message.tool_call_id) v["tool_call_id"] = *message.tool_call_id;
    return v;
}

Value to_value(const std::vector<OpenAiMessage>& messages) {
    Value out = Value::array();
    for (const auto& m : messages) out.push_back(to_value(m));
    return out;
}

Value to_value(const OpenAiTool& tool) { return json::to_value(tool); }

// Flattens the context into OpenAI messages. Neighbouring text and thinking blocks gather in one
// buffer, and an image cuts the buffer. Text "a", thinking "b" and an image give two parts:
// "a<thinking>b</thinking>" and the image.
std::vector<OpenAiMessage> convert_messages(const LlmContext& context) {
    std::vector<OpenAiMessage> out;
    // One extra place is for the system prompt, which goes first.
    out.reserve(context.messages.size() + 1);
    if (context.system_prompt) out.push_back(OpenAiMessage{"system", {*context.system_prompt}, {}, {}});
    for (const LlmMessage& message : context.messages) {
        OpenAiMessage m;
        switch (message.role) {
            case LlmRole::Assistant: m.role = "assistant"; break;
            case LlmRole::ToolResult: m.role = "tool"; break;
            // Roles other than assistant and tool result are sent as "user".
            default: m.role = "user"; break;
        }
        std::string buffer;
        std::vector<OpenAiContentPart> parts;
        bool has_image = false;
        for (const ContentBlock& block : message.content) {
            if (const auto* text = block.get_if<TextContent>()) {
                // Blocks are joined with no separator, so "a" followed by "b" is sent as "ab".
                buffer += text->text;
            } else if (const auto* thinking = block.get_if<ThinkingContent>()) {
                buffer += "<thinking>";
                buffer += thinking->thinking;
                buffer += "</thinking>";
            } else if (const auto* image = block.get_if<ImageContent>()) {
                // The text gathered so far must go out before the image, or the parts would lose
                // the order of the blocks.
                if (!buffer.empty()) {
                    parts.push_back({OpenAiContentPart::Kind::Text, std::move(buffer), {}});
                    // A moved-from string has unspecified content, so it is cleared before the
                    // next text is gathered.
                    buffer.clear();
                }
                OpenAiContentPart part;
                part.kind = OpenAiContentPart::Kind::ImageUrl;
                part.image_url.url = "data:" + image->mime_type + ";base64," + image->data;
                part.image_url.detail = "auto";
                parts.push_back(std::move(part));
                has_image = true;
            }
        }
        if (!buffer.empty()) parts.push_back({OpenAiContentPart::Kind::Text, std::move(buffer), {}});
        // Without an image the buffer is flushed at most once, so plain text collapses to a single
        // string. With an image the array form is needed to keep text and picture apart.
        if (!has_image && parts.size() == 1) m.content.value = std::move(parts.front().text);
        else m.content.value = std::move(parts);

        // Tool calls take a second pass because they travel beside the content and not inside it;
        // the first pass skips their blocks. The member stays unset when no block yields a record.
        if (message.role == LlmRole::Assistant) {
            std::vector<OpenAiToolCall> calls;
            for (const ContentBlock& block : message.content)
                if (auto record = openai_tool_call_request_record(block)) calls.push_back(std::move(*record));
            if (!calls.empty()) m.tool_calls = std::move(calls);
        }
        m.tool_call_id = message.tool_call_id;
        out.push_back(std::move(m));
    }
    return out;
}

// Asks the server to report token usage within the stream, which OpenAI-style servers otherwise
// leave out of streamed answers.
void stream_options(Value& body) {
    Value opts = Value::object();
    opts["include_usage"] = true;
    body["stream_options"] = std::move(opts);
}

// Wraps each definition in the "function" form of the OpenAI tool list, in the given order. The
// parameters go in as the JSON they already are.
std::vector<Value> convert_tool_values(const std::vector<ToolDefinition>& tools) {
    std::vector<Value> out;
    out.reserve(tools.size());
    for (const auto& tool : tools) {
        Value function = Value::object();
        function["name"] = tool.name;
        function["description"] = tool.description;
        function["parameters"] = tool.parameters;
        Value v = Value::object();
        v["type"] = "function";
        v["function"] = std::move(function);
        out.push_back(std::move(v));
    }
    return out;
}

// JSON has no NaN or infinity, so those become null. Finite values are widened exactly: 0.5f stays
// 0.5, while 0.7f shows as about 0.699999988.
Value temperature_value(float temperature) {
    double widened = static_cast<double>(temperature);
    if (!std::isfinite(widened)) return Value(nullptr);
    return Value(widened);
}

// ---------------------------------------------------------------------------
// HTTP.

std::shared_ptr<http::HttpClient> create_http_client() {
    http::HttpClientOptions options;
    // The request limit is fifteen minutes, far above the thirty seconds for connecting, as a
    // model may take long to answer while an unreachable host should fail soon.
    options.request_timeout = std::chrono::seconds(900);
    options.connect_timeout = std::chrono::seconds(30);
    return std::make_shared<http::HttpClient>(options);
}

// Gives texts such as "404 Not Found". A status without a standard phrase keeps its number and
// gets the placeholder.
std::string status_display(int status) {
    std::string_view reason = http::standard_reason_phrase(status);
    return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

// Secrets shorter than eight bytes leave the text unchanged. The length test also keeps out an
// empty secret, which find would match at each position without moving the loop forward.
std::string redact_secret(std::string_view text, std::string_view secret) {
    if (secret.size() < 8 || text.find(secret) == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // With the secret "abcdefgh" and the text "x abcdefgh y", at is 2, "x " and the marker are
    // appended, and pos becomes 10. The next search fails, and the tail " y" is added after the
    // loop.
    for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, pos)) {
        out.append(text.substr(pos, at - pos));
        out += "[REDACTED]";
        pos = at + secret.size();
    }
    out.append(text.substr(pos));
    return out;
}

// Consumes the body of the response, which must stay alive until the awaitable completes. The
// charset is taken from Content-Type; without that header the decoder gets an empty type.
boost::asio::awaitable<http::HttpResult<std::string>> read_error_body(http::HttpResponse& response) {
    auto bytes = co_await response.body.read_all();
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    std::string content_type(response.header("Content-Type").value_or(""));
    co_return http::decode_body_text(*bytes, content_type);
}

// ---------------------------------------------------------------------------
// Byte streams.

namespace {

// Adapts an HTTP body to the ByteStream interface, so the event stream reads network and in-memory
// sources the same way.
class HttpBodyStream final : public ByteStream {
public:
    explicit HttpBodyStream(http::HttpBody body) : body_(std::move(body)) {}
    boost::asio::awaitable<http::HttpResult<std::optional<std::string>>> next() override {
        co_return co_await body_.next();
    }

private:
    http::HttpBody body_;
};

// Plays back a fixed list of chunks and then fails with the given error, or ends normally if there
// is none.
class MemoryByteStream final : public ByteStream {
public:
    MemoryByteStream(std::vector<std::string> chunks, std::optional<http::HttpError> error)
        : chunks_(std::move(chunks)), error_(std::move(error)) {}
    boost::asio::awaitable<http::HttpResult<std::optional<std::string>>> next() override {
        while (next_ < chunks_.size() && chunks_[next_].empty()) ++next_;
        // The chunk is moved out and the index advanced together, so no moved-from string is
        // handed out again. Empty chunks were skipped just above.
        if (next_ < chunks_.size()) co_return std::optional<std::string>(std::move(chunks_[next_++]));
        // The error is copied, so further calls after the last chunk report it again.
        if (error_) co_return std::unexpected(*error_);
        co_return std::optional<std::string>();
    }

private:
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
    std::optional<http::HttpError> error_;
};

}  // namespace

ByteStreamPtr http_body_stream(http::HttpBody body) { return std::make_unique<HttpBodyStream>(std::move(body)); }

ByteStreamPtr memory_byte_stream(std::vector<std::string> chunks, std::optional<http::HttpError> error) {
    return std::make_unique<MemoryByteStream>(std::move(chunks), std::move(error));
}

// ---------------------------------------------------------------------------
// Decoding and lines.

namespace {

// Length of a well-formed sequence starting at s[0] (within n bytes), 0 when
// invalid, -1 when it is a valid beginning cut off by the end.
int utf8_seq(const unsigned char* s, std::size_t n) {
    // The first byte is read without a check, so n must be at least 1.
    unsigned char c = s[0];
    int len;
    // These bounds apply to the second byte alone. They are narrowed after E0 and F0 to refuse
    // overlong forms, after ED to refuse surrogates, and after F4 to refuse code points above
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else return 0;
    for (int k = 1; k < len; ++k) {
        // Reached when the bytes present are valid so far. E2 82 at the end gives -1, while E2 28
        // gives 0, because the bad second byte is seen first.
        if (static_cast<std::size_t>(k) >= n) return -1;
        unsigned char b = s[k];
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    }
    return len;
}

}  // namespace

// Returns how far the bytes are well formed and whether an invalid byte stopped the scan. "a"
// followed by E2 82 gives 1 and false, a cut sequence; "a" followed by FF gives 1 and true; clean
// input gives its full length and false.
Utf8Step utf8_step(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            // memcpy reads the word without needing s + i to be aligned.
            std::memcpy(&w, s + i, 8);
            // The mask picks the top bit of each of the eight bytes. One set bit means a non-ASCII
            // byte is among them, and the code below steps up to it one byte at a time.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        int len = utf8_seq(s + i, n - i);
        if (len > 0) {
            i += static_cast<std::size_t>(len);
            continue;
        }
        return Utf8Step{i, len == 0};
    }
    return Utf8Step{n, false};
}

// Returns the next complete line without its newline. With "ab\ncd" unread, it gives "ab", and the
// next call gives nothing, leaving "cd" until more bytes arrive. The view points into lines_, so
// it must be used before that buffer changes.
std::optional<std::string_view> SseLineDecoder::next_line() {
    const char* base = lines_.data() + pos_;
    const std::size_t left = lines_.size() - pos_;
    const void* nl = std::memchr(base, '\n', left);
    if (!nl) return std::nullopt;
    std::size_t len = static_cast<const char*>(nl) - base;
    pos_ += len + 1;
    return std::string_view(base, len);
}

// Drops the lines already handed out in one erase, which costs less than erasing after each line.
// Views from next_line are invalid afterwards.
void SseLineDecoder::compact() {
    if (pos_ == 0) return;
    lines_.erase(0, pos_);
    pos_ = 0;
}

// Removes the field name and at most one space: "data: x" gives "x" and "data:  x" gives " x". A
// bare "data:" gives an empty payload, which differs from no payload for lines of other kinds.
std::optional<std::string_view> data_payload(std::string_view line) {
    if (line.size() < 5 || !line.starts_with("data:")) return std::nullopt;
    if (line.size() >= 6 && line[5] == ' ') return line.substr(6);
    return line.substr(5);
}

// ---------------------------------------------------------------------------
// Error chunks.

namespace {

// Whether the text holds "error" in any letter case.
bool has_error_word(std::string_view s) {
    // The bound keeps s[i + 4] inside the text and makes texts under five bytes skip the loop.
    // Setting bit 0x20 maps upper-case letters to lower case.
    for (std::size_t i = 0; i + 5 <= s.size(); ++i) {
        if ((s[i + 1] | 0x20) != 'r') continue;
        if ((s[i] | 0x20) == 'e' && (s[i + 2] | 0x20) == 'r' && (s[i + 3] | 0x20) == 'o' && (s[i + 4] | 0x20) == 'r')
            return true;
    }
    return false;
}

// Walks object members by name and gives nullptr when a step is missing or is not an object. The
// result points into v, so it is valid while v lives unchanged.
const Value* at_pointer(const Value& v, std::initializer_list<const char*> path) {
    const Value* cur = &v;
    for (const char* key : path) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

}  // namespace

std::optional<std::string> parse_stream_error(std::string_view payload) {
    // Only a text naming "error" (or escaping a character) can be an error
    // chunk; everything else skips the generic parse.
    if (!has_error_word(payload) && payload.find("\\u") == std::string_view::npos) return std::nullopt;
    // The word test above may let ordinary answers through, such as text that talks about an
    // error, so the parsed structure decides.
    auto parsed = json::parse(payload);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Value& v = *parsed;
    bool is_error = false;
    // Two shapes count as an error chunk: a top-level type equal to "error" in any letter case, or
    // a top-level "error" member.
    if (const Value* type = at_pointer(v, {"type"}); type && type->is_string()) {
        const auto& t = type->get_ref<const std::string&>();
        is_error = t.size() == 5 && mavo_base::text::to_lower(t) == "error";
    }
    if (!is_error) is_error = v.contains("error");
    if (!is_error) return std::nullopt;

    std::string message = "LLM stream error";
    // The nested message is preferred to the top-level one, and the fixed text remains if neither
    // is a string. An error of type "overloaded" with message "busy" and http_code 529 gives
    // "overloaded: busy http_code=529".
    if (const Value* m = at_pointer(v, {"error", "message"}); m && m->is_string()) message = m->get<std::string>();
    else if (const Value* top = at_pointer(v, {"message"}); top && top->is_string()) message = top->get<std::string>();
    std::string type = "unknown_error";
    if (const Value* t = at_pointer(v, {"error", "type"}); t && t->is_string()) type = t->get<std::string>();
    std::string code;
    if (const Value* c = at_pointer(v, {"error", "http_code"})) {
        // The integer test also accepts unsigned numbers, so this branch shuts them out and takes
        // signed ones. Unsigned values above INT64_MAX are left out of the text, and strings are
        // taken as they are.
        if (c->is_number_integer() && !c->is_number_unsigned()) code = " http_code=" + std::to_string(c->get<std::int64_t>());
        else if (c->is_number_unsigned() && c->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            code = " http_code=" + std::to_string(c->get<std::uint64_t>());
        else if (c->is_string()) code = " http_code=" + c->get<std::string>();
    }
    std::string request;
    if (const Value* r = at_pointer(v, {"request_id"}); r && r->is_string()) request = " request_id=" + r->get<std::string>();
    return type + ": " + message + code + request;
}

// ---------------------------------------------------------------------------
// The event stream.

namespace {

// On means the value "true" in any letter case. Values such as "1" or "yes" count as off, as does
// an unset variable.
bool switch_on(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return false;
    std::string_view v(value);
    return v.size() == 4 && mavo_base::text::is_valid_utf8(v) && mavo_base::text::to_lower(v) == "true";
}

}  // namespace

std::optional<std::filesystem::path> write_private_file(const std::filesystem::path& path,
                                                        const std::vector<std::string_view>& pieces) {
    // O_EXCL makes an existing path an error instead of overwriting it, O_NOFOLLOW refuses a
    // symbolic link, and mode 0600 keeps other users out. O_CLOEXEC stops the descriptor from
    // passing to executed programs.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    bool ok = true;
    // After the first failure this does nothing, so later pieces cannot land behind a gap.
    auto write_all = [&](std::string_view bytes) {
        if (ok && mavo_base::fs::write_all(fd, bytes) != 0) ok = false;
    };
    // Large writes: a stream arrives in many small pieces; they are gathered
    // into one buffer and written a megabyte at a time, large pieces as
    // they are.
    constexpr std::size_t kGather = std::size_t{1} << 20;
    std::string gathered;
    for (std::string_view text : pieces) {
        if (!ok) break;
        // Pieces of 256 KiB or more skip the buffer. What was gathered earlier is written first,
        // or the file would have its pieces out of order.
        if (text.size() >= kGather / 4) {
            write_all(gathered);
            gathered.clear();
            write_all(text);
            continue;
        }
        // Flushes before the buffer would pass one megabyte. A piece that gets here is under 256
        // KiB, so it fits once the buffer is empty.
        if (gathered.size() + text.size() > kGather) {
            write_all(gathered);
            gathered.clear();
        }
        // Reserving is put off until a small piece arrives, so a call with large pieces alone
        // allocates no buffer.
        if (gathered.capacity() < kGather) gathered.reserve(kGather);
        gathered.append(text);
    }
    write_all(gathered);
    // close can report a write error that appeared late, so its failure counts like a failed
    // write.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        std::error_code ec;
        // A partial file is not left behind. The error_code form keeps a failed removal from
        // throwing.
        std::filesystem::remove(path, ec);
        return std::nullopt;
    }
    return path;
}

namespace {

// Turns the bytes of a chat completion into stream items, pulled one at a time through next().
// Bytes pass through the line decoder, each data line is read into a response record, and the
// assembly turns records into queued items. The phase says what to do when the queue is empty,
// from the start items through reading to removal of the raw file.
class ChatCompletionsStream final : public EventStream {
public:
    explicit ChatCompletionsStream(SseStreamInputs in)
        : body_(std::move(in.body)),
          model_(std::move(in.model)),
          cancel_(std::move(in.cancel)),
          secret_(std::move(in.secret)),
          quick_deltas_(in.quick_deltas),
          assembly_(model_, in.input_price, in.output_price, ChatAssembly::Options{cancel_.has_value(), false, false, secret_}) {}

    // Covers a stream dropped after its raw file was saved but before the cleaning phase ran.
    ~ChatCompletionsStream() override { remove_raw_file(false); }

    boost::asio::awaitable<std::optional<StreamItem>> next() override {
        for (;;) {
            // The queue is drained before the phase is looked at. Items queued together with a
            // change to Finished, such as a final error, therefore still reach the caller.
            if (!queue_.empty()) {
                StreamItem item = std::move(queue_.front());
                queue_.pop_front();
                co_return std::optional<StreamItem>(std::move(item));
            }
            switch (phase_) {
                case Phase::Created:
                    // The start items are queued before the body is touched, so the caller gets
                    // them without waiting for the first bytes.
                    assembly_.start(queue_);
                    phase_ = Phase::Started;
                    continue;
                case Phase::Started:
                    begin_reading();
                    phase_ = Phase::Reading;
                    continue;
                case Phase::Reading:
                    // A chunk may complete no line and queue nothing; the loop then reads again
                    // instead of returning an empty result.
                    co_await read_step();
                    continue;
                case Phase::Cleaning:
                    // This phase runs once the queue is empty, so the raw file still exists when
                    // the caller receives the items that were given its path. It is gone after the
                    // following call.
                    remove_raw_file(true);
                    phase_ = Phase::Finished;
                    continue;
                case Phase::Finished:
                    // Finished is a lasting state: the body is released, and further calls return
                    // nullopt again.
                    body_.reset();
                    raw_.reset();
                    co_return std::nullopt;
            }
        }
    }

private:
    enum class Phase { Created, Started, Reading, Cleaning, Finished };

    // Runs once, before the first read. It must create raw_, which handle_chunk appends to without
    // a check, and the switches are read here so that they stay fixed for the whole stream.
    void begin_reading() {
        stream_id_ = mavo_base::id::new_uuid_v4();
        raw_folder_ = mavo_base::fs::temp_dir();
        raw_.emplace(raw_folder_, secret_);
        verbose_ = switch_on("MAVO_LLM_VERBOSE_LOG");
        trace_ = switch_on("MAVO_LLM_TRACE_LOG");
        assembly_.set_switches(verbose_, trace_);
        assembly_.start_timer();
    }

    boost::asio::awaitable<void> read_step() {
        http::HttpResult<std::optional<std::string>> outcome;
        if (cancel_) {
            auto op = body_->next();
            // The read races against the token, so a cancel takes effect even while the server is
            // silent.
            auto raced = co_await rt::with_cancel(*cancel_, std::move(op));
            // No result means the token won. The assembly queues its abort ending, and the stream
            // finishes without saving a raw file.
            if (!raced) {
                assembly_.abort_ending(queue_);
                phase_ = Phase::Finished;
                co_return;
            }
            outcome = std::move(*raced);
        } else {
            outcome = co_await body_->next();
        }

        if (!outcome) {
            if (!cancel_) {
                const std::string& text = outcome.error().message;
                OC_LOG_ERROR(log_target, "[OPENAI_COMPAT] Chunk error: {}", redact(text));
                for (int step = 1; step <= 2; ++step) {
                    OC_LOG_WARN(log_target, "Stream chunk error: {}, retry {}/{}", redact(text), step, 2);
                    co_await rt::sleep_for(std::chrono::seconds(1));
                }
            }
            // The failure reaches the caller as an item and not as an exception, with the key cut
            // out of its text.
            queue_.emplace_back(std::unexpected(LlmError::http(redact(outcome.error().message))));
            phase_ = Phase::Finished;
            co_return;
        }
        // An empty optional marks the normal end of the body, as distinct from the transport error
        // handled above.
        if (!*outcome) {
            co_await end_of_body();
            co_return;
        }
        handle_chunk(**outcome);
    }

    std::string redact(std::string_view text) const { return redact_secret(text, secret_); }

    void handle_chunk(std::string& chunk) {
        // Pieces not marked whole are logged at debug level when there is no cancel token. With a
        // token they need the trace switch and go out at trace level.
        const bool prefix_logs = !cancel_ || trace_;
        const auto prefix_level = cancel_ ? mavo_base::log::Level::trace : mavo_base::log::Level::debug;
        // The raw copy keeps the decoded pieces in order; a chunk decoded
        // whole is kept as it came, without copying.
        bool whole_chunk = false;
        decoder_.push(chunk, [&](std::string_view piece, bool whole) {
            // Comparing address and length shows that the piece is the chunk itself and not a
            // decoded copy. Pieces that differ are appended at once, in order.
            if (whole && piece.data() == chunk.data() && piece.size() == chunk.size()) whole_chunk = true;
            else raw_->append(piece);
            if (whole) {
                OC_LOG_DEBUG(log_target, "[OPENAI_COMPAT] Raw chunk ({} bytes): '{}'", chunk.size(), redact(piece));
            } else if (prefix_logs) {
                MAVO_LOG_AT(prefix_level, log_target)
                    .message("[OPENAI_COMPAT] Raw chunk ({} bytes): '{}'", chunk.size(), redact(piece));
            }
        });
        // The move waits until push has returned, because the callback still reads the chunk
        // through its views and its size.
        if (whole_chunk) raw_->append(std::move(chunk));
        while (auto line = decoder_.next_line()) {
            // A false result drops the lines left in the decoder, since the stream has already
            // been given its ending.
            if (!handle_line(*line)) {
                phase_ = Phase::Finished;
                return;
            }
        }
        // Runs after the loop because the lines handled in it are views into the buffer being
        // trimmed. An unfinished last line stays for the next chunk.
        decoder_.compact();
    }

    // False when the line ended the stream.
    bool handle_line(std::string_view line) {
        // Readings are tried from cheapest and strictest to most forgiving: the quick reader, the
        // error check, the strict reader, then the recovery steps. The first that succeeds takes
        // the line.
        auto payload = data_payload(line);
        // Blank lines and other event fields carry no payload and are passed over.
        if (!payload) return true;
        std::string_view data = *payload;
        // The marker does not stop the reading. The end of the body does, and closing the blocks
        // and the tool calls happens there.
        if (data == "[DONE]") {
            if (!cancel_ && verbose_) OC_LOG_INFO(log_target, "[OPENAI_COMPAT] Received [DONE]");
            return true;
        }
        // A chunk the quick reading takes has no "error" or "type" member,
        // so the error check would find nothing in it.
        if (quick_deltas_ && quick_reader_.read(data, quick_)) {
            if (verbose_) {
                OC_LOG_DEBUG(log_target, "[OPENAI_COMPAT] SSE line: '{}'", redact(data));
                OC_LOG_DEBUG(log_target, "[OPENAI_COMPAT] JSON parsed successfully");
            }
            assembly_.record(quick_, queue_);
            return true;
        }
        if (auto error = parse_stream_error(data)) {
            OC_LOG_ERROR(log_target, "[OPENAI_COMPAT] Stream error: {}", redact(*error));
            // The assembly queues the ending for the error, and returning false keeps later lines
            // from adding items after it.
            assembly_.error_ending(redact(*error), queue_);
            return false;
        }
        if (verbose_) OC_LOG_DEBUG(log_target, "[OPENAI_COMPAT] SSE line: '{}'", redact(data));

        auto strict = read_openai_stream_response(data);
        if (strict) {
            if (verbose_) OC_LOG_DEBUG(log_target, "[OPENAI_COMPAT] JSON parsed successfully");
            assembly_.record(*strict, queue_);
            return true;
        }
        OC_LOG_WARN(log_target, "JSON parse error (trying to continue): {}, data='{}'", strict.error().message,
                      redact(data));
        auto calls = recover_tool_calls(data);
        if (!calls.empty()) {
            // The recovered calls are wrapped in a response with a single choice, so they take the
            // same path through the assembly as calls read normally.
            OpenAiStreamResponse made;
            made.model = model_.id;
            OpenAiChoice choice;
            choice.delta.tool_calls = std::move(calls);
            made.choices.push_back(std::move(choice));
            assembly_.record(made, queue_);
            return true;
        }
        if (auto args = recover_args_regex(data)) {
            // The salvaged arguments go straight into the assembly. The response recorded
            // afterwards is built from the line with an empty last argument.
            assembly_.append_salvaged_args(*args);
            OC_LOG_WARN(log_target, "[OPENAI_COMPAT] Manually accumulated args[0] ({} bytes) after parse error",
                          args->size());
            assembly_.record(fallback_stream_response(data, model_.id, {}), queue_);
            return true;
        }
        if (auto value = json::parse(data)) {
            std::vector<OpenAiChoice> choices;
            if (auto it = value->find("choices"); value->is_object() && it != value->end() && it->is_array()) {
                // Choices are read one by one, so an unreadable element is skipped without losing
                // the others.
                for (const Value& element : *it)
                    if (auto choice = openai_choice_from_value_lenient(element)) choices.push_back(std::move(*choice));
            }
            OC_LOG_WARN(log_target, "[OPENAI_COMPAT] Extracted {} choices from partial JSON, data='{}'",
                          choices.size(), redact(data));
            assembly_.record(lenient_stream_response(*value, std::move(choices)), queue_);
            return true;
        }
        OC_LOG_ERROR(log_target, "[OPENAI_COMPAT] Failed to parse as JSON value, data='{}'", redact(data));
        OC_LOG_ERROR(log_target, "[OPENAI_COMPAT] This line will be skipped - potential tool call data lost!");
        // Even a line that is not JSON leaves the stream running; its content is missing from the
        // result.
        return true;
    }

    boost::asio::awaitable<void> end_of_body() {
        // The order matters here: content blocks are closed first, the raw copy is saved next, and
        // tool calls are closed last because they are given the path of the saved file.
        assembly_.timeout_check();
        assembly_.close_blocks(queue_);
        // An empty copy is not saved, so raw_file_ stays unset and the cleaning phase has nothing
        // to remove.
        if (raw_->size() > 0) {
            // The copy redacts the key of the request as it goes: it never
            // reaches the disk.
            auto path = raw_folder_ / ("mavo_sse_" + stream_id_ + ".txt");
            raw_file_ = co_await raw_->save(std::move(path));
            // A failed save is not an error for the stream; the tool calls are then closed without
            // a path.
            if (raw_file_) OC_LOG_INFO(log_target, "[OPENAI_COMPAT] Saved raw SSE stream to: {}", raw_file_->string());
        }
        // Frees the copy held in memory before the last items are handed out.
        raw_.reset();
        assembly_.close_tool_calls(raw_file_, queue_);
        phase_ = Phase::Cleaning;
    }

    // Can be called repeatedly, because the path is reset after the first removal. The destructor
    // asks for no log line, the cleaning phase does. A failed removal is ignored.
    void remove_raw_file(bool log_line) {
        if (!raw_file_) return;
        std::error_code ec;
        std::filesystem::remove(*raw_file_, ec);
        if (log_line) OC_LOG_DEBUG(log_target, "[OPENAI_COMPAT] Cleaned up raw SSE file: {}", raw_file_->string());
        raw_file_.reset();
    }

    ByteStreamPtr body_;
    Model model_;
    // Its presence chooses more than cancellation: it also changes how read errors and raw chunks
    // are logged.
    std::optional<rt::CancelToken> cancel_;
    std::string secret_;
    bool quick_deltas_ = true;
    QuickDeltaReader quick_reader_;
    OpenAiStreamResponse quick_;  // the quick reading's record, reused from chunk to chunk
    ChatAssembly assembly_;
    // Items waiting for next(), filled by the assembly or by a read error and emptied from the
    // front.
    std::deque<StreamItem> queue_;
    Phase phase_ = Phase::Created;
    std::string stream_id_;
    bool verbose_ = false;
    bool trace_ = false;
    SseLineDecoder decoder_;
    std::filesystem::path raw_folder_;
    // Holds a value from begin_reading until the end of the body, or until the finished phase if
    // the stream ends early.
    std::optional<RawCopy> raw_;
    // Set while a saved file exists that this object must delete.
    std::optional<std::filesystem::path> raw_file_;
};

}  // namespace

EventStreamPtr make_sse_event_stream(SseStreamInputs inputs) {
    return std::make_unique<ChatCompletionsStream>(std::move(inputs));
}

EventStreamPtr sse_event_stream(ByteStreamPtr body, Model model, double input_price, double output_price,
                                std::string secret) {
    // Passes no cancel token, which makes the stream wait on body reads directly instead of racing
    // them.
    return make_sse_event_stream(
        SseStreamInputs{std::move(body), std::move(model), input_price, output_price, std::nullopt, std::move(secret)});
}

EventStreamPtr sse_event_stream_with_cancel(ByteStreamPtr body, Model model, double input_price,
                                            double output_price, rt::CancelToken cancel, std::string secret) {
    return make_sse_event_stream(SseStreamInputs{std::move(body), std::move(model), input_price, output_price,
                                                 std::move(cancel), std::move(secret)});
}

namespace {

void write_response_log(const http::HttpResponse& response, const Model& model, bool with_cancel) {
    OC_LOG_INFO(log_target, "{}",
                  with_cancel ? "[LLM RESPONSE] ========== Response Received (with cancel) =========="
                              : "[LLM RESPONSE] ========== Response Received ==========");
    std::string_view reason = http::standard_reason_phrase(response.status);
    OC_LOG_INFO(log_target, "[LLM RESPONSE] Status: {} {}", response.status,
                  reason.empty() ? std::string_view("Unknown") : reason);
    OC_LOG_INFO(log_target, "[LLM RESPONSE] Response time: {}", mavo_base::time::format_rfc3339(now_utc()));
    OC_LOG_INFO(log_target, "[LLM RESPONSE] Provider: {}", model.provider);
    OC_LOG_INFO(log_target, "[LLM RESPONSE] Model: {}", model.id);
    // The level is tested once, so the headers are not walked when debug output is off.
    if (mavo_base::log::enabled(mavo_base::log::Level::debug, log_target)) {
        for (const auto& header : response.headers) {
            // Tab and the bytes 0x20 to 0x7E count as printable. A header whose value holds
            // another byte is skipped, keeping control characters and non-ASCII bytes out of the
            // log.
            bool printable = std::all_of(header.value.begin(), header.value.end(), [](char ch) {
                unsigned char c = static_cast<unsigned char>(ch);
                return c == '\t' || (c >= 0x20 && c <= 0x7E);
            });
            if (!printable) continue;
            OC_LOG_DEBUG(log_target, "[LLM RESPONSE] Header: {} = {}", header.name, header.value);
        }
    }
}

}  // namespace

EventStreamPtr log_response(http::HttpResponse response, Model model, double input_price, double output_price,
                            std::string secret) {
    // Logging must come first, as the next statement moves the body out of the response and gives
    // the model away.
    write_response_log(response, model, false);
    return sse_event_stream(http_body_stream(std::move(response.body)), std::move(model), input_price, output_price,
                            std::move(secret));
}

EventStreamPtr log_response_with_cancel(http::HttpResponse response, Model model, double input_price,
                                        double output_price, rt::CancelToken cancel, std::string secret) {
    // As in log_response, the log is written while response and model are still intact.
    write_response_log(response, model, true);
    return sse_event_stream_with_cancel(http_body_stream(std::move(response.body)), std::move(model), input_price,
                                        output_price, std::move(cancel), std::move(secret));
}

}  // namespace mavo_ai_llm::openai_compat
