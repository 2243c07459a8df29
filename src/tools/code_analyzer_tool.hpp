#pragma once
// The model's entry to the code analyzer: checks and rewrites the arguments
// (canonical paths, action aliases, small defaults), runs the analyzer's
// action and hands back its answer as pretty JSON text; an impact answer
// with several roots is narrowed to the one requested, or replaced by the
// list of candidates.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_ai_core/tools/tool.hpp"

namespace mavo_agent_lib::tools {

using mavo_ai_core::tools::Value;

class CodeAnalyzerTool final : public mavo_ai_core::tools::Tool {
public:
    std::string name() const override { return "code_analyzer"; }
    std::string description() const override;
    Value parameters() const override;
    mavo_base::runtime::Task<mavo_ai_core::tools::ToolResult> execute(Value arguments) const override;

    // The whole call without the runtime: the blocking part of execute.
    static mavo_ai_core::tools::ToolResult run(const Value& arguments);
    static std::expected<void, std::string> normalize_input(Value& input);
    static std::optional<Value> narrow_impact_result(const Value& input, const Value& result);
    static std::optional<Value> impact_ambiguity_answer(const Value& input, const Value& result);
};

namespace code_analyzer_tool {

std::expected<void, std::string> normalize_path_arg(Value& input, std::string_view name);
std::vector<Value> collect_matching_roots(const Value& roots, std::string_view id);
std::vector<Value> edges_of_root(const Value& result, std::string_view list, std::string_view id, std::string_view end);
std::set<std::string> caller_ids(const std::vector<Value>& edges);
std::vector<Value> edges_to_callers(const Value& transitive, const std::set<std::string>& ids);
std::string root_file(std::string_view id);
std::vector<std::string> root_candidates(const Value& roots);
mavo_ai_core::tools::ToolFailure serialize_error(std::string_view writer_error);

}  // namespace code_analyzer_tool

}  // namespace mavo_agent_lib::tools
