// g++ 12 reports a false mismatched new/delete on asio's coroutine frames
// (aligned_alloc paired with asio's own sized delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mavo_ai_llm/lib/provider.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/llm_log.hpp"

namespace mavo_ai_llm {

// Moves the items out one by one from the front, so the list can be read only once; when it is
// empty, every further call reports the end again.
boost::asio::awaitable<std::optional<StreamItem>> ListEventStream::next() {
    if (items_.empty()) co_return std::nullopt;
    StreamItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
}

// ---------------------------------------------------------------------------
// complete / try_complete

namespace {

// Decides only what an Error event turns into; a failed start, a failed read and a missing Done
// are errors under both policies.
enum class ErrorPolicy { AsReply, AsError };

// Runs a stream to its end and reduces it to one result. The arguments are held by reference
// across every suspension, so they must outlive the awaited call.
boost::asio::awaitable<CompleteResult> drive(LlmProvider& provider, const Model& model, const LlmContext& context,
                                             const StreamOptions& options, ErrorPolicy policy) {
    auto started = co_await provider.stream(model, context, options);
    if (!started) co_return std::unexpected(std::move(started.error()));
    EventStreamPtr stream = std::move(*started);

    // Filled by Done but not returned at once: the stream is read on to its end, so a failure
    // after Done still fails the call, and a second Done would replace the first.
    std::optional<AssistantMessage> slot;
    while (auto item = co_await stream->next()) {
        // Three layers are unwrapped here: an empty optional ends the loop, an unexpected inside
        // it is a read failure, and otherwise it holds the event.
        if (!*item) co_return std::unexpected(std::move(item->error()));
        StreamEvent& event = **item;
        if (auto* done = std::get_if<StreamEvent::Done>(&event.value)) {
            slot = std::move(done->message);
        } else if (auto* failed = std::get_if<StreamEvent::Error>(&event.value)) {
            // The failed message is returned as a success value, so callers of complete() must
            // look at the message itself to notice the failure.
            if (policy == ErrorPolicy::AsReply) co_return std::move(failed->error);
            // An abort keeps its own error kind, so callers of try_complete() can tell it from a
            // provider failure.
            if (failed->reason == StopReason::Aborted) co_return std::unexpected(LlmError::stream_aborted());
            co_return std::unexpected(
                LlmError::provider(failed->error.error_message.value_or("LLM stream ended with an error")));
        }
    }
    if (!slot) co_return std::unexpected(LlmError::provider("Stream ended without completion"));
    co_return std::move(*slot);
}

}  // namespace

boost::asio::awaitable<CompleteResult> LlmProvider::complete(const Model& model, const LlmContext& context,
                                                             const StreamOptions& options) {
    co_return co_await drive(*this, model, context, options, ErrorPolicy::AsReply);
}

boost::asio::awaitable<CompleteResult> LlmProvider::try_complete(const Model& model, const LlmContext& context,
                                                                 const StreamOptions& options) {
    co_return co_await drive(*this, model, context, options, ErrorPolicy::AsError);
}

boost::asio::awaitable<StreamResult> LlmProvider::stream_forward(const Model& model, const LlmContext& context,
                                                                 const StreamOptions& options) {
    co_return co_await stream(model, context, options);
}

// ---------------------------------------------------------------------------
// The registry: entries spread over shards, each behind its own read-write
// lock. A lookup holds one shard's read lock only while it copies the handle.

namespace {

class ProviderRegistry {
public:
    LlmProviderPtr get(Api api) const {
        const Shard& shard = shard_for(api);
        std::shared_lock lock(shard.mutex);
        auto it = shard.entries.find(api);
        return it == shard.entries.end() ? nullptr : it->second;
    }

    void insert(Api api, LlmProviderPtr provider) {
        // Locals are destroyed in reverse order, so declaring this before the lock lets the
        // replaced handle go only once the mutex is free. Otherwise a provider's destructor that
        // used the registry could deadlock.
        LlmProviderPtr old;  // released after the lock
        Shard& shard = shard_for(api);
        std::unique_lock lock(shard.mutex);
        // Creates an empty slot for a new API type; for a known one the earlier provider is
        // replaced.
        auto& slot = shard.entries[api];
        old = std::exchange(slot, std::move(provider));
    }

    void erase(Api api) {
        LlmProviderPtr old;
        Shard& shard = shard_for(api);
        std::unique_lock lock(shard.mutex);
        auto it = shard.entries.find(api);
        // Removing a type that was never registered does nothing.
        if (it == shard.entries.end()) return;
        old = std::move(it->second);
        shard.entries.erase(it);
    }

private:
    static constexpr std::size_t kShards = 4;
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<Api, LlmProviderPtr> entries;
    };
    // The shard is the hash modulo 4, so a hash of 6 picks shard 2. Both overloads must use the
    // same formula, or get() would search a different shard from the one insert() filled.
    Shard& shard_for(Api api) { return shards_[std::hash<Api>{}(api) % kShards]; }
    const Shard& shard_for(Api api) const { return shards_[std::hash<Api>{}(api) % kShards]; }

    std::array<Shard, kShards> shards_;
};

ProviderRegistry& registry() {
    // A function-local static is initialised once, even with concurrent first calls, and is ready
    // for registrations made during static initialisation.
    static ProviderRegistry instance;  // created empty on first use
    return instance;
}

}  // namespace

LlmProviderPtr get_provider(Api api) { return registry().get(api); }
void register_provider(Api api, LlmProviderPtr provider) { registry().insert(api, std::move(provider)); }
void unregister_provider(Api api) { registry().erase(api); }

// ---------------------------------------------------------------------------

std::size_t context_text_size(const LlmContext& context) {
    // Adds up bytes, not characters, of each block's text form; only the messages are counted,
    // nothing else in the context.
    std::size_t total = 0;
    for (const auto& message : context.messages)
        for (const auto& block : message.content) total += block.to_text().size();
    return total;
}

// Looks up the provider by the model's API type and starts its stream; an unregistered type fails
// before anything is logged. The registry lock is already released when the provider runs.
boost::asio::awaitable<ModelStreamResult> stream_for_model(const Model& model, const LlmContext& context,
                                                           const StreamOptions& options) {
    LlmProviderPtr provider = get_provider(model.api);
    if (!provider)
        co_return std::unexpected(fmt::format("Provider not registered for {}", api_name(model.api)));

    std::string thinking = options.reasoning
                               ? fmt::format("Some({})", thinking_level_name(*options.reasoning))
                               : std::string("None");
    detail::llm_log_info(fmt::format("[LLM Stream] model={}, messages={}, total_chars={}, thinking={}", model.id,
                                     context.messages.size(), context_text_size(context), thinking));
    // The role list is built only when a debug line has a reader; three messages give three names
    // parted by ", " in brackets.
    if (detail::llm_log_debug_enabled()) {
        std::string roles = "[";
        for (std::size_t i = 0; i < context.messages.size(); ++i) {
            if (i) roles += ", ";
            roles += llm_role_name(context.messages[i].role);
        }
        roles += "]";
        detail::llm_log_debug("[LLM Stream] message roles: " + roles);
    }

    auto started = co_await provider->stream(model, context, options);
    // Only the error's text is passed on, so callers cannot tell error kinds apart here.
    if (!started) co_return std::unexpected(started.error().message());
    co_return std::move(*started);
}

}  // namespace mavo_ai_llm
