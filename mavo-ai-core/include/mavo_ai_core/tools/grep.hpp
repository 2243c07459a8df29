#pragma once

// The grep tool: the lines of files below a folder that match a regular
// expression or a literal text, grouped by file, newest files first, at most
// 100 lines. Only regular files are searched, each streamed in pieces; a file
// that could not be searched to its end (a line on which the pattern hit the
// match limit, a line too long to search) is named in the result.

#include <cstddef>
#include <string>

#include "mavo_ai_core/tools/tool.hpp"

namespace mavo_ai_core::tools {

inline constexpr std::size_t kGrepMaxMatches = 100;
inline constexpr std::size_t kGrepMaxLineBytes = 2000;
// Files are read in pieces of this size, each ending at a line end.
inline constexpr std::size_t kGrepReadBytes = 4u << 20;
// A line longer than this is not searched: the file is searched up to it, and
// the result names the file and the line.
inline constexpr std::size_t kGrepMaxLineScan = 16u << 20;
// A file in which this many lines hit the regular-expression match limit is
// not searched further: each such line costs the whole limit.
inline constexpr std::size_t kGrepMaxLimitLines = 3;

class GrepTool final : public Tool {
public:
    GrepTool(std::string cwd, bool config_flag = false) : cwd_(std::move(cwd)), config_flag_(config_flag) {}

    std::string name() const override { return "grep"; }
    std::string description() const override;
    Value parameters() const override;
    mavo_base::runtime::Task<ToolResult> execute(Value arguments) const override;
    ToolResult run(const Value& arguments) const;

    // Folders are listed, and files read and searched, on this many threads
    // at once (results are taken in walk order all the same); 0 picks one
    // per processor, 1 does everything on the calling thread.
    void set_search_threads(std::size_t n) { threads_ = n; }

private:
    std::string cwd_;
    bool config_flag_;
    std::size_t threads_ = 0;
};

}  // namespace mavo_ai_core::tools
