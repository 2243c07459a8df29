// A provider that replays a scripted stream, and a helper that runs an
// awaitable to completion on a private io_context.
#pragma once

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "mavo_ai_llm/lib/provider.hpp"

namespace mavo_ai_llm::testing {

// Nothing else drives this context, so `run` has to come before `get`, which would otherwise block
// forever. An exception thrown inside the task is rethrown to the caller by `get`.
template <class T>
T run_awaitable(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return future.get();
}

class FakeProvider : public LlmProvider {
public:
    explicit FakeProvider(std::string name, std::vector<StreamItem> script = {})
        : name_(std::move(name)), script_(std::move(script)) {}

    std::string_view name() const override { return name_; }

    // When set, `stream` fails at once with this error.
    void fail_with(LlmError error) { failure_ = std::move(error); }

    // Records the call before looking at the failure, so failed calls are counted and their models
    // seen too.
    boost::asio::awaitable<StreamResult> stream(const Model& model, const LlmContext& context,
                                                const StreamOptions&) override {
        {
            // One lock covers both pushes, so the same index in the two lists refers to the same
            // call.
            std::lock_guard lock(mutex_);
            seen_models_.push_back(model.id);
            seen_message_counts_.push_back(context.messages.size());
        }
        calls_.fetch_add(1);
        if (failure_) co_return std::unexpected(*failure_);
        // Hands out a fresh copy of the script, so every call replays it from the start.
        co_return std::make_unique<ListEventStream>(std::deque<StreamItem>(script_.begin(), script_.end()));
    }

    int calls() const { return calls_.load(); }
    // Returns a copy made under the lock, which stays valid while later calls add entries.
    std::vector<std::string> seen_models() const {
        std::lock_guard lock(mutex_);
        return seen_models_;
    }
    std::vector<std::size_t> seen_message_counts() const {
        std::lock_guard lock(mutex_);
        return seen_message_counts_;
    }

private:
    std::string name_;
    std::vector<StreamItem> script_;
    // Once set it is never cleared, so every later call fails with the same error and the script
    // goes unused.
    std::optional<LlmError> failure_;
    std::atomic<int> calls_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> seen_models_;
    std::vector<std::size_t> seen_message_counts_;
};

inline AssistantMessage reply_with_text(std::string text, StopReason reason = StopReason::Stop) {
    AssistantMessage m;
    m.content.push_back(ContentBlock::text(std::move(text)));
    m.stop_reason = reason;
    return m;
}

}  // namespace mavo_ai_llm::testing
