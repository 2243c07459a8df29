#pragma once
// The model's entry to the code analyzer: checks and rewrites the arguments
// (canonical paths, action aliases, small defaults), runs the analyzer's
// action and hands back its answer as pretty JSON text; an impact answer
// with several roots is narrowed to the one requested, or replaced by the
// list of candidates.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mavo_ai_agent/tool.hpp"
#include "mavo_ai_core/tools/tool.hpp"

namespace mavo_agent_lib::tools {

using mavo_ai_core::tools::Value;

// Where the tool may keep and write things: plan mode writes nothing; the
// cache lives in the program's own data folder unless the call names a
// `cache_dir`, which must lie inside the working folder (or that data
// folder) and is written only when the analyzer made it.
struct CodeAnalyzerPlace {
    bool read_only = false;
    std::optional<std::filesystem::path> working_folder;
    std::optional<std::filesystem::path> data_cache_dir;
};

// The program's own cache folder for analyses: "~/.tarnel/cache/code-analyzer".
std::optional<std::filesystem::path> code_analyzer_data_cache_dir();

class CodeAnalyzerTool final : public mavo_ai_core::tools::Tool {
public:
    CodeAnalyzerTool() = default;
    explicit CodeAnalyzerTool(CodeAnalyzerPlace place) : place_(std::move(place)) {}

    std::string name() const override { return "code_analyzer"; }
    std::string description() const override;
    Value parameters() const override;
    mavo_base::runtime::Task<mavo_ai_core::tools::ToolResult> execute(Value arguments) const override;

    // The call with the run's stop token and an optional progress report
    // ({"files_done", "files_total"}); a stopped call ends within a file's
    // time as aborted.
    mavo_base::runtime::Task<mavo_ai_agent::ToolExecutionResult> execute_cancellable(
        Value arguments, mavo_base::runtime::CancelToken cancel,
        std::optional<mavo_ai_agent::ToolUpdateCallback> on_update) const;

    // The whole call without the runtime: the blocking part of execute.
    static mavo_ai_core::tools::ToolResult run(const Value& arguments);
    static mavo_ai_core::tools::ToolResult run(const Value& arguments, const CodeAnalyzerPlace& place,
                                               const std::function<bool()>& cancelled = {},
                                               const std::function<void(std::size_t, std::size_t)>& progress = {});
    static std::expected<void, std::string> normalize_input(Value& input);
    static std::optional<Value> narrow_impact_result(const Value& input, const Value& result);
    static std::optional<Value> impact_ambiguity_answer(const Value& input, const Value& result);

private:
    CodeAnalyzerPlace place_;
};

// The agent's handle on the tool: unlike the general adapter it hands the
// run's stop token and progress callback to the analysis.
class CodeAnalyzerAgentTool final : public mavo_ai_agent::AgentTool {
public:
    explicit CodeAnalyzerAgentTool(std::shared_ptr<const CodeAnalyzerTool> tool);
    std::string name() const override { return tool_->name(); }
    std::string description() const override { return tool_->description(); }
    const mavo_base::json::Value& parameters() const override { return parameters_; }
    mavo_base::runtime::Task<mavo_ai_agent::ToolExecutionResult> execute(
        std::string tool_call_id, mavo_base::json::Value arguments, mavo_base::runtime::CancelToken cancel,
        std::optional<mavo_ai_agent::ToolUpdateCallback> on_update) override;

private:
    std::shared_ptr<const CodeAnalyzerTool> tool_;
    mavo_base::json::Value parameters_;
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
