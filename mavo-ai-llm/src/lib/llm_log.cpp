/*
 * Hands each line first to an optional capture sink and then, when its level is enabled, to the
 * process-wide log. The one global sink sits behind a mutex.
 */
#include "lib/llm_log.hpp"

#include "mavo_base/log/log.hpp"

#include <mutex>

namespace mavo_ai_llm::detail {

namespace {
constexpr std::string_view kLlmLog = "mavo_ai_llm";
std::mutex g_sink_mutex;
LlmLogSink g_sink;

void emit(LlmLogLevel level, const std::string& message) {
    // Copied under the lock but called after its release, so a sink may call set_llm_log_sink
    // without deadlocking.
    LlmLogSink sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_sink;
    }
    if (sink) sink(level, message);
    const auto l = level == LlmLogLevel::Debug  ? mavo_base::log::Level::debug
                   : level == LlmLogLevel::Info ? mavo_base::log::Level::info
                                                : mavo_base::log::Level::warn;
    if (mavo_base::log::enabled(l, kLlmLog)) mavo_base::log::write(l, kLlmLog, message);
}
}  // namespace

void set_llm_log_sink(LlmLogSink sink) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
}

void llm_log_info(const std::string& message) { emit(LlmLogLevel::Info, message); }
void llm_log_debug(const std::string& message) { emit(LlmLogLevel::Debug, message); }
bool llm_log_debug_enabled() {
    // An installed sink counts as enabled, because emit gives it debug lines whatever the log's
    // level.
    if (mavo_base::log::enabled(mavo_base::log::Level::debug, kLlmLog)) return true;
    std::lock_guard lock(g_sink_mutex);
    return static_cast<bool>(g_sink);
}

}  // namespace mavo_ai_llm::detail
