#include "lib/llm_log.hpp"

#include <mutex>

namespace mavo_ai_llm::detail {

namespace {
std::mutex g_sink_mutex;
LlmLogSink g_sink;

void emit(LlmLogLevel level, const std::string& message) {
    LlmLogSink sink;
    {
        std::lock_guard lock(g_sink_mutex);
        sink = g_sink;
    }
    if (sink) sink(level, message);
}
}  // namespace

void set_llm_log_sink(LlmLogSink sink) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
}

void llm_log_info(const std::string& message) { emit(LlmLogLevel::Info, message); }
void llm_log_debug(const std::string& message) { emit(LlmLogLevel::Debug, message); }
bool llm_log_debug_enabled() {
    std::lock_guard lock(g_sink_mutex);
    return static_cast<bool>(g_sink);
}

}  // namespace mavo_ai_llm::detail
