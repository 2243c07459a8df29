#pragma once

// The edit tool: exact search-and-replace edits on an existing text file,
// applied in memory in order (each replacing the first occurrence), with a
// dry run and the whole-file line listing of the change.

#include <string>

#include "mavo_ai_core/tools/tool.hpp"

namespace mavo_ai_core::tools {

class EditTool final : public Tool {
public:
    EditTool(std::string cwd, bool config_flag = false) : cwd_(std::move(cwd)), config_flag_(config_flag) {}

    std::string name() const override { return "edit"; }
    std::string description() const override;
    Value parameters() const override;
    mavo_base::runtime::Task<ToolResult> execute(Value arguments) const override;
    ToolResult run(const Value& arguments) const;

private:
    std::string cwd_;
    bool config_flag_;
};

}  // namespace mavo_ai_core::tools
