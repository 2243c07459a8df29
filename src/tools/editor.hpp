#pragma once
// The model's handle on the window's editor tab: open a file in it, close
// one, or ask which are open. It never writes files; it only sends
// "editor_state_changed" to the page and does not wait for an answer.

#include "mavo_ai_core/tools/tool.hpp"
#include "mavo_base/error/os_error.hpp"

#include "mavo_ai_core/path_utils.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace mavo_agent_lib::tools {

// The largest file the editor opens (for the agent or from the file dialog):
// its whole text travels to the page. Only regular files are opened.
inline constexpr std::uint64_t kEditorMaxOpenBytes = 16ull * 1024 * 1024;

// A file's whole text as the editor takes it, by every route that puts a file
// in it (the agent's open, the open dialog, a reload from disk): a regular
// file (a named pipe or a device would never answer), at most
// kEditorMaxOpenBytes, valid UTF-8, its path through the one path check for
// `use` (the agent's reads refuse the program's secret files).
std::expected<std::string, std::string> read_editor_file(const std::filesystem::path& path,
                                                         mavo_ai_core::path_utils::PathUse use);

// The editor's language name for a path, by the extension of its last
// component ("plaintext" when there is none or it is unknown).
std::string language_for_extension(std::string_view path);

class EditorTool final : public mavo_ai_core::tools::Tool {
public:
    std::string name() const override { return "editor"; }
    std::string description() const override;
    mavo_ai_core::tools::Value parameters() const override;
    mavo_base::runtime::Task<mavo_ai_core::tools::ToolResult> execute(
        mavo_ai_core::tools::Value arguments) const override;
};

}  // namespace mavo_agent_lib::tools
