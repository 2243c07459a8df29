#pragma once

// The read tool: a window of lines of a text file, or a whole image file as
// an image block (Base64 with its MIME type). Only regular files are read.
// A text file is streamed: the window's text is held to the byte limit (a
// longer first line is cut, further lines are left for a later call, with a
// note saying so), and the rest of the file is only counted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mavo_ai_core/tools/tool.hpp"

namespace mavo_ai_core::tools {

inline constexpr std::uint64_t kReadMaxBytes = 1'048'576;
inline constexpr std::uint64_t kReadMaxLines = 10'000;
// The largest image the read tool sends: models take images of a few
// megabytes, and the image stays in the conversation and its session file.
inline constexpr std::uint64_t kReadMaxImageBytes = 10ull * 1024 * 1024;

// The MIME type of an image extension (compared exactly, lower case), or
// nullopt when the extension is not an image's.
std::optional<std::string_view> image_mime_type(std::string_view extension);

class ReadTool final : public Tool {
public:
    ReadTool(std::string cwd, bool config_flag = false, std::uint64_t max_bytes = kReadMaxBytes,
             std::uint64_t max_lines = kReadMaxLines)
        : cwd_(std::move(cwd)), config_flag_(config_flag), max_bytes_(max_bytes), max_lines_(max_lines) {}

    std::string name() const override { return "read"; }
    std::string description() const override;
    Value parameters() const override;
    mavo_base::runtime::Task<ToolResult> execute(Value arguments) const override;
    ToolResult run(const Value& arguments) const;

private:
    std::string cwd_;
    bool config_flag_;
    std::uint64_t max_bytes_;
    std::uint64_t max_lines_;
};

}  // namespace mavo_ai_core::tools
