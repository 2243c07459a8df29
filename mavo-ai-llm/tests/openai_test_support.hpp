// Helpers of the chat-completions tests: a log capture, stream collection
// and small builders of stream chunks.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <mavo_base/log/log.hpp>
#include <mavo_base/runtime/runtime.hpp>

#include "mavo_ai_llm/lib/provider.hpp"
#include "mavo_ai_llm/providers/openai_compat.hpp"

namespace mavo_ai_llm::test {

// Keeps log lines in memory; the methods take the same mutex, so lines may be written and read
// from different threads.
class CaptureSink final : public mavo_base::log::Sink {
public:
    void write(std::string_view line) override {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
    }
    // Returns a copy made under the lock, so a caller can walk the lines while more are written.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

// Installs a log that takes every record and keeps its lines.
class LogCapture {
public:
    // The old log is removed before the new one goes in. Removal takes no handle, so a second
    // capture would also end the first: keep one alive at a time.
    LogCapture() : sink_(std::make_shared<CaptureSink>()) {
        mavo_base::log::detail::uninstall_for_tests();
        auto filter = mavo_base::log::Filter::parse("trace");
        std::vector<mavo_base::log::Output> outputs{{sink_, *filter, false}};
        (void)mavo_base::log::install(std::make_shared<mavo_base::log::Logger>(std::move(outputs)));
    }
    ~LogCapture() { mavo_base::log::detail::uninstall_for_tests(); }

    std::vector<std::string> lines() const { return sink_->lines(); }
    void clear() { sink_->clear(); }
    // Lines holding `text` (and the level label when given, e.g. " WARN").
    std::size_t count(std::string_view text, std::string_view level = {}) const {
        // Works on one snapshot. Both strings may match anywhere in a line, so a message that
        // itself holds the level label counts too.
        auto all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos && (level.empty() || l.find(level) != std::string::npos);
        }));
    }
    bool any_contains(std::string_view text) const { return count(text) > 0; }

private:
    // Shared with the installed logger's output, so captured lines stay readable here even once
    // the logger is gone.
    std::shared_ptr<CaptureSink> sink_;
};

// The costs 3.0 and 15.0 are repeated as arguments in run_chunks; change them together.
inline Model test_model() {
    Model m;
    m.id = "stand-in-model";
    m.name = "Stand-in";
    m.provider = "stand-in";
    m.api = Api::OpenAiCompletions;
    m.cost.input = 3.0;
    m.cost.output = 15.0;
    return m;
}

// Drains a stream; the stream is kept so that the caller can poll again.
inline std::vector<StreamItem> drain(EventStream& stream, std::size_t max = 100000) {
    // The coroutine gets its inputs as parameters, which are kept in its frame, rather than as
    // captures, which would stay in the lambda object.
    return mavo_base::runtime::block_on([](EventStream& s, std::size_t limit)
                                            -> boost::asio::awaitable<std::vector<StreamItem>> {
        std::vector<StreamItem> items;
        // The limit is tested before the next poll, so no item is taken and then lost, and an
        // endless stream still stops.
        while (items.size() < limit) {
            auto item = co_await s.next();
            // An empty optional is the end of the stream; an item holding an error is kept like
            // the others.
            if (!item) break;
            items.push_back(std::move(*item));
        }
        co_return items;
    }(stream, max));
}

inline std::optional<StreamItem> poll_once(EventStream& stream) {
    return mavo_base::runtime::block_on(stream.next());
}

// The cancellable form runs the other entry point with a fresh token that nobody here holds on to,
// so it is not cancelled.
inline std::vector<StreamItem> run_chunks(std::vector<std::string> chunks, bool cancellable = false) {
    auto body = openai_compat::memory_byte_stream(std::move(chunks));
    EventStreamPtr s = cancellable ? openai_compat::sse_event_stream_with_cancel(std::move(body), test_model(), 3.0,
                                                                                15.0, mavo_base::runtime::CancelToken())
                                   : openai_compat::sse_event_stream(std::move(body), test_model(), 3.0, 15.0);
    return drain(*s);
}

// "data: {json}\n\n"
inline std::string sse_data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// Both arguments are pasted in as raw JSON, so a finish reason needs its own quotes, as
// finish_chunk adds them.
inline std::string delta_chunk(std::string_view delta_json, std::string_view finish = "null") {
    return sse_data(R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)" +
                std::string(delta_json) + R"(,"finish_reason":)" + std::string(finish) + "}]}");
}
// The text is not escaped: quotes, backslashes and line breaks must already be in JSON form.
inline std::string text_chunk(std::string_view text) { return delta_chunk(R"({"content":")" + std::string(text) + "\"}"); }
inline std::string reasoning_chunk(std::string_view text) {
    return delta_chunk(R"({"reasoning_content":")" + std::string(text) + "\"}");
}
inline std::string finish_chunk(std::string_view reason) { return delta_chunk("{}", "\"" + std::string(reason) + "\""); }
// An empty id or name leaves that member out, as in a later fragment of a call. The arguments must
// be a complete JSON string with its outer quotes, such as "{}".
inline std::string tool_chunk(int index, std::string_view id, std::string_view name, std::string_view args_json_string) {
    std::string call = R"({"index":)" + std::to_string(index);
    if (!id.empty()) call += R"(,"id":")" + std::string(id) + "\"";
    call += R"(,"type":"function","function":{)";
    if (!name.empty()) call += R"("name":")" + std::string(name) + "\",";
    call += R"("arguments":)" + std::string(args_json_string) + "}}";
    return delta_chunk(R"({"tool_calls":[)" + call + "]}");
}

// The pointers refer to events inside items, so keep that vector in a variable and unchanged while
// they are in use. Errors are skipped.
template <class T>
std::vector<const T*> events_of(const std::vector<StreamItem>& items) {
    std::vector<const T*> out;
    for (const auto& item : items)
        if (item && item->is<T>()) out.push_back(item->get_if<T>());
    return out;
}

// Errors become "LlmError", so the result has one name per item and a test can compare the whole
// order.
inline std::vector<std::string> names(const std::vector<StreamItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item ? std::string(item->variant_name()) : "LlmError");
    return out;
}

}  // namespace mavo_ai_llm::test
