// The offered tools of a request in the form of either API family.
#include "mavo_ai_llm/providers/anthropic_records.hpp"
#include "mavo_ai_llm/providers/openai_records.hpp"

namespace mavo_ai_llm {

std::vector<OpenAiTool> openai_tools_from_definitions(const std::vector<ToolDefinition>& definitions) {
    std::vector<OpenAiTool> out;
    out.reserve(definitions.size());
    for (const auto& d : definitions)
        out.push_back(OpenAiTool{"function", OpenAiFunction{d.name, d.description, d.parameters}});
    return out;
}

std::vector<AnthropicTool> anthropic_tools_from_definitions(const std::vector<ToolDefinition>& definitions) {
    std::vector<AnthropicTool> out;
    out.reserve(definitions.size());
    for (const auto& d : definitions) out.push_back(AnthropicTool{d.name, d.description, d.parameters});
    return out;
}

}  // namespace mavo_ai_llm
