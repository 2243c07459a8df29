// Log lines of the language-model layer (target `mavo_ai_llm`), written to
// the process-wide log; a capture sink can watch them as well (tests).
#pragma once

#include <functional>
#include <string>

namespace mavo_ai_llm::detail {

enum class LlmLogLevel { Debug, Info, Warn };
using LlmLogSink = std::function<void(LlmLogLevel, const std::string&)>;

// Replaces the capture sink; an empty function removes it.
void set_llm_log_sink(LlmLogSink sink);

void llm_log_info(const std::string& message);
void llm_log_debug(const std::string& message);
bool llm_log_debug_enabled();

}  // namespace mavo_ai_llm::detail
