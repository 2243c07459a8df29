// The agent's default conversion of model messages before a request.
#include <mavo_base/json/reader.hpp>

#include "mavo_ai_agent/types.hpp"

namespace mavo_ai_agent {

namespace {

// The text to parse: after the second ": " of a text that starts with
// "Tool ", else the whole text.
std::string_view candidate_text(std::string_view s) {
    constexpr std::string_view sep = ": ";
    if (s.size() >= 5 && s.starts_with("Tool ")) {
        auto first = s.find(sep);
        if (first != std::string_view::npos) {
            auto second = s.find(sep, first + sep.size());
            if (second != std::string_view::npos) return s.substr(second + sep.size());
        }
    }
    return s;
}

}  // namespace

LlmMessage unwrap_tool_result_content(LlmMessage message) {
    if (message.role != mavo_ai_llm::LlmRole::ToolResult || message.content.empty()) return message;
    // The text forms of thinking, image and tool-call blocks never parse as
    // JSON, so only a text block can be unwrapped.
    const auto* first = message.content.front().get_if<ContentBlock::Text>();
    if (!first) return message;
    auto parsed = mavo_base::json::parse(candidate_text(first->text));
    if (!parsed || !parsed->is_object()) return message;
    auto it = parsed->find("content");
    if (it == parsed->end() || !it->is_string()) return message;
    std::string text = it->get<std::string>();
    message.content.clear();
    message.content.push_back(ContentBlock::text(std::move(text)));
    return message;
}

std::vector<LlmMessage> default_convert_messages(std::vector<LlmMessage> messages) {
    for (auto& message : messages) message = unwrap_tool_result_content(std::move(message));
    return messages;
}

}  // namespace mavo_ai_agent
