/*
 * Collects the answers of page scripts and holds them until the native waiter fetches them. An id
 * is registered first; its answer then arrives whole or in numbered chunks, which are joined once
 * the last gap is filled, and take_result hands the text over. A waiter that stops early calls
 * finish_request or abandon_request, which discard what is held for the id. The state sits in one
 * process-wide set of tables behind a single mutex, beside the last known page address.
 */
#include "src/browser/bridge.hpp"

#include "mavo_base/log/log.hpp"

#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace mavo_agent_lib::browser {

namespace {

constexpr const char* kBrowserBridgeLog = "mavo_agent_lib::commands::browser";

// The map is ordered by sequence number, so chunks may arrive in any order and still be joined
// correctly. The byte count is the sum of the stored chunk sizes and must change together with the
// map.
struct ChunkAssembly {
    std::uint64_t total = 1;
    std::map<std::uint64_t, std::string> chunks;
    std::size_t bytes = 0;
};

// One lock for the tables: they are always consulted together, and it is
// never held across a wait.
struct Tables {
    std::mutex mutex;
    std::unordered_set<std::string> pending;
    std::unordered_set<std::string> abandoned;
    std::unordered_map<std::string, ChunkAssembly> chunks;
    std::unordered_map<std::string, std::string> results;
    // The sum of the byte counts of the unfinished assemblies; joined results are no longer part
    // of it.
    std::size_t held_bytes = 0;
    std::optional<std::string> last_url;

    // The caller must already hold the mutex, which is not recursive. References into the assembly
    // are dead afterwards. An unknown id is ignored.
    void drop_chunks(const std::string& id) {
        auto it = chunks.find(id);
        if (it == chunks.end()) return;
        held_bytes -= it->second.bytes;
        chunks.erase(it);
    }
};

Tables& tables() {
    static Tables t;
    return t;
}

}  // namespace

void register_request(const std::string& id) {
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    t.pending.insert(id);
}

// Taking the text also ends the registration, so later chunks for the id are refused. When nothing
// is there yet the id stays pending and the caller can ask again.
std::optional<std::string> take_result(const std::string& id) {
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    auto it = t.results.find(id);
    if (it == t.results.end()) return std::nullopt;
    std::string text = std::move(it->second);
    t.results.erase(it);
    t.pending.erase(id);
    return text;
}

void finish_request(const std::string& id) {
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    t.pending.erase(id);
    t.results.erase(id);
    t.drop_chunks(id);
}

void abandon_request(const std::string& id) {
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    t.pending.erase(id);
    t.abandoned.insert(id);
    // The set is emptied whole once it outgrows its bound, including the id just added. Late
    // chunks for a forgotten id are still refused, because it is no longer pending.
    if (t.abandoned.size() > kMaxAbandoned) t.abandoned.clear();
    t.results.erase(id);
    t.drop_chunks(id);
}

bool deliver_result(const std::string& id) {
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    return t.abandoned.erase(id) > 0;
}

bool accept_chunk(const std::string& id, std::uint64_t seq, std::uint64_t total, std::string text) {
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    // The mark is used up by the first late chunk; those after it fail the pending check instead.
    if (t.abandoned.erase(id) > 0) return false;  // a late answer: discarded
    if (!t.pending.contains(id)) return false;    // nobody asked for it
    // A total of 0 is read as 1, so a lone chunk with sequence number 0 completes the result.
    total = std::max<std::uint64_t>(1, total);
    if (total > kMaxChunksPerResult || seq >= total) {
        MAVO_LOG_WARN(kBrowserBridgeLog, "Browser bridge chunk dropped: request_id={}, seq={}, total={}", id, seq, total);
        return false;
    }
    auto& assembly = t.chunks[id];
    auto old = assembly.chunks.find(seq);
    std::size_t old_size = old == assembly.chunks.end() ? 0 : old->second.size();
    // The size of a chunk being replaced is taken off first, so a repeat is not counted twice.
    // With 100 bytes held, 30 of them in the old chunk, a new one of 50 gives 120.
    if (t.held_bytes - old_size + text.size() > kMaxHeldBytes) {
        MAVO_LOG_WARN(kBrowserBridgeLog, "Browser bridge over its size bound: request_id={} dropped", id);
        // The whole assembly goes, not just this chunk, to free its bytes at once. The id stays
        // pending.
        t.drop_chunks(id);
        return false;
    }
    MAVO_LOG_DEBUG(kBrowserBridgeLog, "Browser bridge result chunk received: request_id={}, seq={}, total={}, bytes={}", id,
                   seq, total, text.size());
    t.held_bytes = t.held_bytes - old_size + text.size();
    assembly.bytes = assembly.bytes - old_size + text.size();
    assembly.total = total;
    assembly.chunks[seq] = std::move(text);
    // Repeats share a map key and do not bring completion nearer: with a total of 3, the sequence
    // numbers 2, 0, 0 leave two entries, and only 1 completes the set.
    if (assembly.chunks.size() < assembly.total) return true;
    std::string joined;
    joined.reserve(assembly.bytes);
    for (auto& [n, part] : assembly.chunks) joined += part;
    // The joined text is a separate string, so the chunks can go first; the assembly reference
    // must not be used below this point.
    t.drop_chunks(id);
    t.results[id] = std::move(joined);
    return true;
}

bool accept_message(const nlohmann::json& m) {
    if (!m.is_object()) return false;
    auto id = m.find("requestId");
    auto seq = m.find("seq");
    auto total = m.find("total");
    auto text = m.find("text");
    // Fractions and negative numbers are refused here, before the unsigned conversions below could
    // turn -1 into a huge sequence number.
    auto count = [&](nlohmann::json::const_iterator it) {
        return it != m.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0;
    };
    if (id == m.end() || !id->is_string() || !count(seq) || !count(total) || text == m.end() || !text->is_string()) {
        // Replacing invalid UTF-8 keeps the dump from throwing on what a page sent, and the cut at
        // 200 bytes keeps the log line short.
        MAVO_LOG_WARN(kBrowserBridgeLog, "Browser bridge result message missing fields: {}",
                      m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(0, 200));
        return false;
    }
    return accept_chunk(id->get<std::string>(), seq->get<std::uint64_t>(), total->get<std::uint64_t>(),
                        text->get<std::string>());
}

bool accept_text(const std::string& id, std::string text) {
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    if (t.abandoned.erase(id) > 0) return false;
    if (!t.pending.contains(id) || text.size() > kMaxHeldBytes) return false;
    t.results[id] = std::move(text);
    return true;
}

std::size_t chunks_received(const std::string& id) {
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    auto it = t.chunks.find(id);
    return it == t.chunks.end() ? 0 : it->second.chunks.size();
}

BridgeCounts bridge_counts() {
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    // The values follow the field order of BridgeCounts and are read under one lock, so they
    // belong to the same moment.
    return {t.pending.size(), t.abandoned.size(), t.chunks.size(), t.results.size(), t.held_bytes};
}

TextOrError strip_error_prefix(std::string text) {
    // The prefix is 7 characters long and counts only at the very start: "ERROR: no page" gives a
    // failure with "no page".
    if (text.starts_with("ERROR: ")) return {false, text.substr(7)};
    return {true, std::move(text)};
}

void remember_url(std::optional<std::string> url) {
    // An absent address keeps the earlier one; forgetting it takes clear_last_known_url.
    if (!url) return;
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    t.last_url = std::move(url);
}

std::optional<std::string> last_known_url() {
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    return t.last_url;
}

void clear_last_known_url() {
    auto& t = tables();
    std::lock_guard lock(t.mutex);
    t.last_url.reset();
}

}  // namespace mavo_agent_lib::browser
