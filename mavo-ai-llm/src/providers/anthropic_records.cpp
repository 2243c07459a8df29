/*
 * Turns the JSON text of one stream record into a typed response, and a tool definition into JSON
 * text.
 */
#include "mavo_ai_llm/providers/anthropic_records.hpp"

namespace mavo_ai_llm {

namespace json = mavo_base::json;

json::Result<AnthropicStreamResponse> read_anthropic_stream_response(std::string_view text) {
    return json::from_text<AnthropicStreamResponse>(text);
}

std::string write_anthropic_tool(const AnthropicTool& tool) { return json::to_text(tool); }

}  // namespace mavo_ai_llm
