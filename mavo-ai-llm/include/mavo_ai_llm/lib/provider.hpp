// The provider interface, the process-wide registry keyed by `Api`, and
// `stream_for_model`, the one door through which every model call passes.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_llm {

// One item of a streamed reply: an event, or an error in its place.
using StreamItem = std::expected<StreamEvent, LlmError>;

// An asynchronous sequence of stream items, owned by the caller. Dropping it
// ends the request.
class EventStream {
public:
    virtual ~EventStream() = default;
    // The next item, or nothing once the stream has ended.
    virtual boost::asio::awaitable<std::optional<StreamItem>> next() = 0;
};
using EventStreamPtr = std::unique_ptr<EventStream>;

// A stream over items already at hand (scripted replies, tests).
class ListEventStream final : public EventStream {
public:
    explicit ListEventStream(std::deque<StreamItem> items) : items_(std::move(items)) {}
    boost::asio::awaitable<std::optional<StreamItem>> next() override;

private:
    std::deque<StreamItem> items_;
};

using StreamResult = std::expected<EventStreamPtr, LlmError>;
using CompleteResult = std::expected<AssistantMessage, LlmError>;

// A language-model client. Shared between the registry and the callers that
// looked it up; used from any thread, so it keeps no per-request state.
class LlmProvider {
public:
    virtual ~LlmProvider() = default;

    virtual std::string_view name() const = 0;

    // Starts a streamed reply: `Start`, the block events, then `Done` or
    // `Error`. The arguments are borrowed for the duration of the call only.
    virtual boost::asio::awaitable<StreamResult> stream(const Model& model, const LlmContext& context,
                                                        const StreamOptions& options) = 0;

    // Drives `stream` to the final reply; a reply that ended in an `Error`
    // event is returned as the reply itself.
    boost::asio::awaitable<CompleteResult> complete(const Model& model, const LlmContext& context,
                                                    const StreamOptions& options);

    // Like `complete`, but a reply that ended in an `Error` event becomes an
    // `LlmError` (`StreamAborted` when aborted, else a `Provider` error).
    boost::asio::awaitable<CompleteResult> try_complete(const Model& model, const LlmContext& context,
                                                        const StreamOptions& options);

    // A plain forward to the same provider's `stream`.
    virtual boost::asio::awaitable<StreamResult> stream_forward(const Model& model, const LlmContext& context,
                                                                const StreamOptions& options);
};
using LlmProviderPtr = std::shared_ptr<LlmProvider>;

// The provider registered for `api`, or none. The handle stays valid after
// the registry entry is replaced.
LlmProviderPtr get_provider(Api api);
// Inserts `provider` under `api`, replacing an entry already there.
void register_provider(Api api, LlmProviderPtr provider);
// Removes the entry under `api` (tests and shutdown only).
void unregister_provider(Api api);

// The layer's entry point: finds the provider for `model.api`, logs the
// request and hands back the provider's event stream. Its error is a plain
// text: "Provider not registered for {Api name}" when there is none, else
// the display text of the provider's `LlmError`.
using ModelStreamResult = std::expected<EventStreamPtr, std::string>;
boost::asio::awaitable<ModelStreamResult> stream_for_model(const Model& model, const LlmContext& context,
                                                      const StreamOptions& options);

// The request measure that `stream_for_model` logs: the sum of the byte
// lengths of the messages' text forms.
std::size_t context_text_size(const LlmContext& context);

}  // namespace mavo_ai_llm
