#pragma once
// The result bridge's tables: what page scripts report, matched to the
// native waiters by request id. Only ids that a waiter registered (or has
// just abandoned) are accepted, and the chunks held are bounded, so a page
// can neither grow memory without limit nor overwrite another request.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mavo_agent_lib::browser {

inline constexpr std::size_t kMaxAbandoned = 256;
// Bounds of the reassembly: chunks of one result, and bytes held over all.
inline constexpr std::uint64_t kMaxChunksPerResult = 1u << 16;
inline constexpr std::size_t kMaxHeldBytes = 64u << 20;

// A waiter announces its id before the script runs.
void register_request(const std::string& id);
// The delivered text, removing it; none yet.
std::optional<std::string> take_result(const std::string& id);
// The waiter gives up: forget everything held for the id, mark it abandoned.
void abandon_request(const std::string& id);
// True when the id was abandoned (and forgets it): the caller discards.
bool deliver_result(const std::string& id);
// A finished waiter that took its result forgets its id.
void finish_request(const std::string& id);

// One chunk from the result channel. False when it was dropped.
bool accept_chunk(const std::string& id, std::uint64_t seq, std::uint64_t total, std::string text);
// One message of the result channel ({requestId, seq, total, text}).
bool accept_message(const nlohmann::json& message);
// The direct path: the whole text at once. False when dropped.
bool accept_text(const std::string& id, std::string text);

// How many chunks of the result of `id` have come so far (0 when none or
// when it is complete): a waiter whose answer is still arriving waits on.
std::size_t chunks_received(const std::string& id);

// For tests and diagnostics.
struct BridgeCounts {
    std::size_t pending = 0, abandoned = 0, assemblies = 0, results = 0, held_bytes = 0;
};
BridgeCounts bridge_counts();

// A text beginning "ERROR: " becomes an error made of the rest.
struct TextOrError {
    bool ok;
    std::string text;
};
TextOrError strip_error_prefix(std::string text);

// The page address of the latest successful action.
void remember_url(std::optional<std::string> url);
std::optional<std::string> last_known_url();
void clear_last_known_url();

}  // namespace mavo_agent_lib::browser
