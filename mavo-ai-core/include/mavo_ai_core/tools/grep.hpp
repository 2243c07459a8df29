#pragma once

// The grep tool: the lines of files below a folder that match a regular
// expression or a literal text, grouped by file, newest files first, at most
// 100 lines.

#include <cstddef>
#include <string>

#include "mavo_ai_core/tools/tool.hpp"

namespace mavo_ai_core::tools {

inline constexpr std::size_t kGrepMaxMatches = 100;
inline constexpr std::size_t kGrepMaxLineBytes = 2000;

class GrepTool final : public Tool {
public:
    GrepTool(std::string cwd, bool config_flag = false) : cwd_(std::move(cwd)), config_flag_(config_flag) {}

    std::string name() const override { return "grep"; }
    std::string description() const override;
    Value parameters() const override;
    mavo_base::runtime::Task<ToolResult> execute(Value arguments) const override;
    ToolResult run(const Value& arguments) const;

    // Files are read and searched on this many threads at once (results
    // are taken in walk order all the same); 0 picks one per processor.
    void set_search_threads(std::size_t n) { threads_ = n; }

private:
    std::string cwd_;
    bool config_flag_;
    std::size_t threads_ = 0;
};

}  // namespace mavo_ai_core::tools
