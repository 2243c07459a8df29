// Tool calls that a model writes as tagged text inside its thinking.
#pragma once

#include <vector>

#include "mavo_ai_llm/lib/types.hpp"

namespace mavo_ai_agent {

// The calls written as "<tool_call>…</tool_call>" on one line of the reply's
// thinking blocks, in order, each with a fresh id "call_" + 8 hex digits and
// string-valued arguments. Text, image and tool-call blocks are not searched.
std::vector<mavo_ai_llm::ToolCall> extract_tool_calls_from_thinking(
    const std::vector<mavo_ai_llm::ContentBlock>& content);

}  // namespace mavo_ai_agent
