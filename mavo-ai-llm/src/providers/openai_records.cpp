#include "mavo_ai_llm/providers/openai_records.hpp"

namespace mavo_ai_llm {

namespace json = mavo_base::json;

json::Result<OpenAiStreamResponse> read_openai_stream_response(std::string_view text) {
    return json::from_text<OpenAiStreamResponse>(text);
}

json::Result<OpenAiChoice> openai_choice_from_value(Value value) { return json::from_value<OpenAiChoice>(value); }
json::Result<OpenAiUsage> openai_usage_from_value(Value value) { return json::from_value<OpenAiUsage>(value); }
json::Result<OpenAiToolCall> openai_tool_call_from_value(Value value) {
    return json::from_value<OpenAiToolCall>(value);
}

std::optional<OpenAiChoice> openai_choice_from_value_lenient(const Value& value) {
    auto choice = openai_choice_from_value(value);
    if (!choice) return std::nullopt;
    return std::move(*choice);
}

std::optional<OpenAiToolCall> openai_tool_call_request_record(const ContentBlock& block) {
    const auto* call = block.get_if<ContentBlock::ToolCall>();
    if (!call) return std::nullopt;
    OpenAiToolCall record;
    record.index = 0;
    record.id = call->id;
    record.type = "function";
    record.function.name = call->name;
    record.function.arguments = write_value_compact(call->arguments);
    return record;
}

std::string write_openai_tool_call(const OpenAiToolCall& call) { return json::to_text(call); }
std::string write_openai_tool(const OpenAiTool& tool) { return json::to_text(tool); }

}  // namespace mavo_ai_llm
