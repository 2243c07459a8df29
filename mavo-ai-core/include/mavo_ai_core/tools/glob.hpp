#pragma once

// The glob tool: plain files below a folder whose path (relative to the
// working folder) matches a pattern, newest first, at most 100.

#include <cstddef>
#include <string>

#include "mavo_ai_core/tools/tool.hpp"

namespace mavo_ai_core::tools {

inline constexpr std::size_t kGlobMaxResults = 100;

class GlobTool final : public Tool {
public:
    GlobTool(std::string cwd, bool config_flag = false) : cwd_(std::move(cwd)), config_flag_(config_flag) {}

    std::string name() const override { return "glob"; }
    std::string description() const override;
    Value parameters() const override;
    mavo_base::runtime::Task<ToolResult> execute(Value arguments) const override;
    ToolResult run(const Value& arguments) const;

private:
    std::string cwd_;
    bool config_flag_;
};

}  // namespace mavo_ai_core::tools
