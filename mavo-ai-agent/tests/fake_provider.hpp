// A scripted provider for the loop's tests: each request takes the next
// script entry, which either fails to open or streams its items, optionally
// with waits. Requests are recorded.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <mavo_base/runtime/runtime.hpp>

#include "mavo_ai_llm/lib/provider.hpp"

namespace mavo_ai_agent::testing {

namespace rt = mavo_base::runtime;
using namespace mavo_ai_llm;
using std::chrono::milliseconds;

// The wait runs before the item is handed out, so with 5 ms on two items the second arrives about
// 10 ms after reading starts.
struct ScriptedItem {
    StreamItem item;
    milliseconds wait{0};
};

// The open wait runs first even when open_error is set, so a reply can fail late; its items are
// then not used.
struct ScriptedReply {
    std::optional<LlmError> open_error;  // the request fails to open
    milliseconds open_wait{0};           // the request takes this long to open
    std::vector<ScriptedItem> items;
};

class DelayedStream final : public mavo_ai_llm::EventStream {
public:
    explicit DelayedStream(std::vector<ScriptedItem> items) : items_(items.begin(), items.end()) {}
    boost::asio::awaitable<std::optional<StreamItem>> next() override {
        // An empty queue is the end of the stream, and asking again gives the same answer.
        if (items_.empty()) co_return std::nullopt;
        // The item leaves the queue before the wait, so nothing points into the deque while the
        // coroutine is suspended. A read dropped during its wait has already used up its item.
        ScriptedItem front = std::move(items_.front());
        items_.pop_front();
        if (front.wait.count() > 0) co_await rt::sleep_for(front.wait);
        co_return std::move(front.item);
    }

private:
    std::deque<ScriptedItem> items_;
};

class FakeProvider final : public LlmProvider {
public:
    std::string_view name() const override { return "fake"; }

    boost::asio::awaitable<StreamResult> stream(const Model&, const LlmContext& context,
                                                const StreamOptions& options) override {
        ScriptedReply reply;
        {
            // The lock covers taking the script entry and recording the request. It ends before
            // the first co_await, because a std::mutex has to be unlocked on the thread that
            // locked it and a coroutine may resume on another.
            std::lock_guard lk(mu_);
            // Recording comes before the script is looked at, so a request beyond the end of the
            // script still shows up in requests().
            requests_.push_back(context);
            options_.push_back(options);
            if (script_.empty()) {
                reply.open_error = LlmError::provider("script exhausted");
            } else {
                reply = std::move(script_.front());
                script_.pop_front();
            }
        }
        if (reply.open_wait.count() > 0) co_await rt::sleep_for(reply.open_wait);
        if (reply.open_error) co_return std::unexpected(*reply.open_error);
        co_return std::make_unique<DelayedStream>(std::move(reply.items));
    }

    void push(ScriptedReply reply) {
        std::lock_guard lk(mu_);
        script_.push_back(std::move(reply));
    }
    // Returns a copy made under the lock, so a test can look at it while further requests are
    // being recorded.
    std::vector<LlmContext> requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    mutable std::mutex mu_;
    std::deque<ScriptedReply> script_;
    // requests_[i] and options_[i] belong to the same call, since stream() appends to both under
    // one lock.
    std::vector<LlmContext> requests_;
    std::vector<StreamOptions> options_;
};

// The fake serves a model of an API family that has no real provider here.
inline constexpr Api kFakeApi = Api::GoogleVertex;

inline Model fake_model() {
    Model m = Model::default_model();
    m.id = "fake-model";
    m.provider = "fake";
    m.api = kFakeApi;
    return m;
}

inline AssistantMessage partial_with(std::vector<ContentBlock> content = {}) {
    AssistantMessage m = start_partial(fake_model());
    m.content = std::move(content);
    return m;
}

// The content stays empty: in the replies built below, text and calls travel in the stream events
// and not in the final message.
inline AssistantMessage done_message(StopReason reason, std::uint32_t output_tokens = 5) {
    AssistantMessage m = partial_with();
    m.stop_reason = reason;
    m.usage.output = output_tokens;
    return m;
}

// A reply of text deltas.
inline ScriptedReply text_reply(std::vector<std::string> deltas, milliseconds wait = milliseconds(0)) {
    ScriptedReply r;
    r.items.push_back({StreamEvent(StreamEvent::Start{partial_with()})});
    // All deltas go to block 0, and the wait applies to each of them but not to Start or Done: two
    // deltas with 10 ms take about 20 ms.
    for (auto& d : deltas) r.items.push_back({StreamEvent(StreamEvent::TextDelta{0, d, partial_with()}), wait});
    r.items.push_back({StreamEvent(StreamEvent::Done{StopReason::Stop, done_message(StopReason::Stop)})});
    return r;
}

// A reply that asks for the given calls (id, name, arguments).
inline ScriptedReply tool_reply(std::vector<ToolCall> calls, std::string text = "") {
    ScriptedReply r;
    r.items.push_back({StreamEvent(StreamEvent::Start{partial_with()})});
    // Counts content blocks. With text, the text is block 0 and the first call block 1; without it
    // the first call is block 0.
    std::size_t index = 0;
    if (!text.empty()) r.items.push_back({StreamEvent(StreamEvent::TextDelta{index++, text, partial_with()})});
    for (auto& c : calls) {
        // Pads the partial message so that the call sits at its own index: for index 2, two blank
        // text blocks and then the call. Earlier calls also appear as blank text here.
        std::vector<ContentBlock> blocks(index, ContentBlock::text(""));
        blocks.push_back(ContentBlock::ToolCall{c.id, c.name, Value::object(), std::nullopt});
        r.items.push_back({StreamEvent(StreamEvent::ToolCallStart{index, partial_with(blocks)})});
        // The whole argument object goes out as one piece of JSON text. The partial keeps an empty
        // object, and ToolCallEnd carries the finished call.
        r.items.push_back({StreamEvent(StreamEvent::ToolCallDelta{index, c.arguments.dump(), partial_with(blocks)})});
        r.items.push_back({StreamEvent(StreamEvent::ToolCallEnd{index, c, partial_with(blocks)})});
        ++index;
    }
    r.items.push_back({StreamEvent(StreamEvent::Done{StopReason::ToolUse, done_message(StopReason::ToolUse)})});
    return r;
}

inline ScriptedReply open_failure(std::string text) {
    ScriptedReply r;
    r.open_error = LlmError::provider(std::move(text));
    return r;
}

}  // namespace mavo_ai_agent::testing
