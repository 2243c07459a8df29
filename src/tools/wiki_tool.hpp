#pragma once
// The model's entry to the wiki: 51 actions over pages, blocks, metadata,
// attachments and workflows, each calling the same wiki operation as the
// window's command, answering a short line or the record as pretty JSON.
// Built read-only for plan mode, where every changing action is refused.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mavo_ai_core/tools/tool.hpp"
#include "mavo_ai_core/wiki/edit.hpp"
#include "mavo_ai_core/wiki/index/query.hpp"
#include "mavo_ai_core/wiki/model.hpp"
#include "src/platform/ipc.hpp"

namespace mavo_agent_lib::tools {

using mavo_ai_core::tools::Value;

class WikiTool final : public mavo_ai_core::tools::Tool {
public:
    // `app` reaches the window's planners: maintenance-start lets the model
    // planner write its plan when there is one.
    explicit WikiTool(bool read_only = false, std::optional<platform::AppHandle> app = std::nullopt)
        : read_only_(read_only), app_(std::move(app)) {}

    std::string name() const override { return "wiki"; }
    std::string description() const override;
    Value parameters() const override;
    mavo_base::runtime::Task<mavo_ai_core::tools::ToolResult> execute(Value arguments) const override;

    // The blocking part of execute: every action but the three that start a
    // workflow (ingest, ingest-start, maintenance-start), whose roads await
    // their own steps; run answers those with a failure.
    static mavo_ai_core::tools::ToolResult run(const Value& arguments, bool read_only);

private:
    bool read_only_;
    std::optional<platform::AppHandle> app_;
};

namespace wiki_tool {

// The 51 action names in the order the schema lists them.
extern const std::string_view kActions[51];
// Actions that change pages, attachments, metadata, files or workflows.
bool is_changing_action(std::string_view action);
// The actions that start a workflow and await its road.
bool is_road_action(std::string_view action);

std::expected<std::string, std::string> required_str(const Value& args, std::string_view key,
                                                     std::string_view action);
std::expected<std::string, std::string> page_arg(const Value& args, std::string_view action);
// The first key's string, else the fallback key's string, else none.
std::optional<std::string> str_or(const Value& args, std::string_view first, std::string_view fallback);
std::expected<void, std::string> wiki_path_arg(std::string_view path);
mavo_ai_core::wiki::UnifiedSearchQuery unified_query_arg(const Value& args);
mavo_ai_core::wiki::BlockMetaUpdate block_meta_update_arg(Value value);
std::optional<mavo_ai_core::wiki::BlockMetaUpdate> meta_defaults_arg(const Value& args);
void apply_meta_defaults(mavo_ai_core::wiki::WriteBlockOp& op, const mavo_ai_core::wiki::BlockMetaUpdate& defaults);
std::string truncate_ellipsis(std::string_view text, std::size_t max_chars);

}  // namespace wiki_tool

}  // namespace mavo_agent_lib::tools
